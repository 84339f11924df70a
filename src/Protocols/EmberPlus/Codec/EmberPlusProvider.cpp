/*
 * Implements the provider engine and the per-client state behind it. Each client's GlowReader
 * decodes consumer bytes into callbacks: element callbacks first settle a value write held back
 * from the element before, and GetDirectory commands become TDirectoryAnswer entries that Refill
 * encodes into the client's fOutput a little at a time. Value changes are sent at once or kept in
 * fPendingValues, Enqueue appends encoded packages, and Drop cuts off a client whose backlog or
 * directory requests grow too large. Public calls run inside Operation under the lock, and the
 * outermost one calls FinishOperation to raise time-out, drop and ready events or push bytes
 * through DeliverOne.
 */
#include "Protocols/EmberPlus/Codec/EmberPlusProvider.h"

#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberPlusCommon.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

using namespace emberplus;

// ---------------------------------------------------------------- TEmberPlusProviderClient

TEmberPlusProviderClient::TEmberPlusProviderClient(TEmberPlusProvider& iProvider, void* iHandle)
  : fProvider(iProvider),
    fHandle(iHandle),
    fGlowReader(GlowReaderCallbacks{
      // Every element callback first settles a value write held back by the
      // element before it (see ParameterValueFromClient).
      .OnNode = [this](const GlowNode&, GlowFieldFlags, GlowPathView) { FlushPendingWrite(); },
      .OnParameter = [this](const GlowParameter& p, GlowFieldFlags f, GlowPathView path) {
        ParameterValueFromClient(p, f, path);
      },
      .OnCommand = [this](const GlowCommand& c, GlowPathView path) { CommandReceived(c, path); },
      .OnMatrix = [this](const GlowMatrix&, GlowPathView) { FlushPendingWrite(); },
      .OnConnection = [this](const GlowConnection&, GlowPathView) { FlushPendingWrite(); },
      .OnOtherPackage = [this](std::span<const uint8_t> b) { OtherPackageReceived(b); },
      .OnError = nullptr,
    }),
    fLastPacketReceived(iProvider.Now())
{
}

void TEmberPlusProviderClient::DataReceived(std::span<const uint8_t> iData)
{
  if (iData.empty())
    return;
  // Only a whole frame shows the client alive: bytes of a frame that never
  // ends must not keep its slot.
  const size_t framesBefore = fGlowReader.FramesRead();
  // Decodes all the bytes; the first callback exception comes back as an exception_ptr instead of
  // stopping the decoding.
  auto error = TEmberPlusProvider::ReadAllBytes(fGlowReader, iData);
  // A changed frame count means at least one whole frame arrived, so both flags are reset and a
  // later silence can raise a keep-alive and a time-out again.
  if (fGlowReader.FramesRead() != framesBefore) {
    fLastPacketReceived = fProvider.Now();
    fKeepaliveSent = false;
    fTimeoutSent = false;
  } else {
    CheckReadTimeout();
  }
  try {
    // A write from the last element of this input has no later callback to settle it. Its error is
    // kept only when decoding raised none.
    FlushPendingWrite();
  } catch (...) {
    if (!error)
      error = std::current_exception();
  }
  if (error)
    std::rethrow_exception(error);
}

bool TEmberPlusProviderClient::CheckReadTimeout()
{
  // Seconds are widened before multiplying. Example: ReadTimeout 15 gives 15000 ms; 15000 ms of
  // silence does not fire, 15001 does, and only once until a whole frame resets fTimeoutSent.
  if (fTimeoutSent || fProvider.Now() - fLastPacketReceived <= int64_t{fProvider.fReadTimeout} * 1000)
    return false;
  fTimeoutSent = true;
  // Only the handle is recorded; OnClientTimeout is raised by FinishOperation after the lock is
  // released.
  fProvider.fTimedOut.push_back(fHandle);
  return true;
}

void TEmberPlusProviderClient::NoDataReceived()
{
  // The tick that reports the time-out sends no keep-alive.
  if (CheckReadTimeout())
    return;
  const int64_t idle = fProvider.Now() - fLastPacketReceived;
  // Example: interval 10 gives one request after 10000 ms of silence, kept to one by
  // fKeepaliveSent until a whole frame arrives.
  if (!fKeepaliveSent && idle >= int64_t{fProvider.fKeepaliveInterval} * 1000) {
    fKeepaliveSent = true;
    Queue(s101::KeepAliveRequest(0));
  }
}

bool TEmberPlusProviderClient::IsParameterSubscribed(const TGlowTreeParameter* iParameter) const
{
  return fSubscribedParameters.contains(iParameter);
}

void TEmberPlusProviderClient::SendElement(const TGlowTreeElement& iElement, uint32_t iFieldMask)
{
  GlowOutput output(0);
  output.BeginPackage();
  iElement.WriteGlowOutput(output, iFieldMask);
  Queue(output.FinishPackage());
}

void TEmberPlusProviderClient::Queue(std::vector<uint8_t> iBytes)
{
  // Empty output is skipped so it never marks the client ready.
  if (!iBytes.empty())
    fProvider.Enqueue(*this, std::move(iBytes));
}

void TEmberPlusProviderClient::CommandReceived(const GlowCommand& iCommand, GlowPathView iPath)
{
  // Older consumers send GetDirectory inside a parameter that still carries
  // the value they last saw; that value is an echo, not a write.
  if (fPendingWrite && std::ranges::equal(fPendingWrite->Path, iPath))
    fPendingWrite.reset();
  // Any other held write reaches the owner before the command is handled, keeping arrival order.
  FlushPendingWrite();

  // Other commands are ignored, after the flush.
  if (iCommand.Number != kGlowCommandGetDirectory)
    return;
  TGlowTreeElement* element = nullptr;
  if (!fProvider.fTree->TryFindElementByPath(iPath, element))
    return;
  const uint32_t mask = iCommand.DirFieldMask;
  if (auto* parameter = element->AsParameter()) {
    // Not subscribed: Subscribe stays false, so later value changes do not follow this answer.
    QueueDirectoryAnswer({.Elements = {parameter}, .FieldMask = mask});
    return;
  }
  auto* node = element->AsNode();
  if (node == nullptr)
    return;
  const auto children = node->GetChildren();
  if (children.empty()) {
    // Only the path: tells the consumer that the node is empty.
    QueueDirectoryAnswer({.Elements = {node}, .FieldMask = 0});
    return;
  }
  // Parameters among the children join the subscriptions as Refill sends them.
  TDirectoryAnswer answer{.FieldMask = mask, .Subscribe = true};
  for (auto* child : children)
    if (child->AsMatrix() == nullptr)  // never declared here; matrices are not served
      answer.Elements.push_back(child);
  QueueDirectoryAnswer(std::move(answer));
}

void TEmberPlusProviderClient::QueueDirectoryAnswer(TDirectoryAnswer iAnswer)
{
  // Example: 999,990 elements waiting plus an answer of 20 gives 1,000,010, over the limit, so the
  // client is dropped and nothing is queued.
  if (fPendingDirectoryElements + iAnswer.Elements.size() > TEmberPlusProvider::kMaxPendingDirectoryElements) {
    fProvider.Drop(*this);
    return;
  }
  fPendingDirectoryElements += iAnswer.Elements.size();
  fPendingDirectories.push_back(std::move(iAnswer));
  // Encodes at once as much as the refill mark allows.
  Refill();
}

void TEmberPlusProviderClient::QueueValue(const TGlowTreeParameter& iParameter)
{
  // Held back while the queue is full or older values wait (the tree keeps
  // the value, so only the latest one goes out).
  if (fPendingValueSet.contains(&iParameter))
    return;
  // Sent at once only when no older value waits, so values leave in order of their first change.
  if (fPendingValues.empty() && fOutput.size() < fProvider.fMaxClientQueueBytes) {
    SendElement(iParameter, GlowField::Value);
    return;
  }
  fPendingValues.push_back(&iParameter);
  // The set gives a constant-time duplicate check: repeated changes before sending share one
  // entry, and the value is read from the tree when it is encoded.
  fPendingValueSet.insert(&iParameter);
}

void TEmberPlusProviderClient::Refill()
{
  // Example: with the queue limit set to 16 KiB the mark is 16 KiB, not 64 KiB.
  const size_t mark = std::min(TEmberPlusProvider::kRefillBytes, fProvider.fMaxClientQueueBytes);
  size_t valueIndex = 0;
  // Held values go before directory elements. One package may push fOutput past the mark; the loop
  // stops after it. Enqueue can drop the client on its backlog, which ends the loop.
  while (!fDropped && fOutput.size() < mark && valueIndex < fPendingValues.size()) {
    const auto* parameter = fPendingValues[valueIndex++];
    fPendingValueSet.erase(parameter);
    SendElement(*parameter, GlowField::Value);
  }
  fPendingValues.erase(fPendingValues.begin(), fPendingValues.begin() + static_cast<ptrdiff_t>(valueIndex));
  while (!fDropped && fOutput.size() < mark && !fPendingDirectories.empty()) {
    auto& answer = fPendingDirectories.front();
    auto* element = answer.Elements[answer.Next++];
    // The counter counts only elements not yet encoded, which is what QueueDirectoryAnswer limits.
    --fPendingDirectoryElements;
    // Subscribed as its current value goes out: later changes follow it.
    if (const auto* parameter = element->AsParameter(); parameter != nullptr && answer.Subscribe)
      fSubscribedParameters.insert(parameter);
    SendElement(*element, answer.FieldMask);
    if (answer.Next == answer.Elements.size())
      fPendingDirectories.pop_front();
  }
}

void TEmberPlusProviderClient::ParameterValueFromClient(const GlowParameter& iParameter, uint32_t iFields,
                                                        GlowPathView iPath)
{
  // A previously held write is settled first, so writes reach the owner in arrival order.
  FlushPendingWrite();
  // A parameter without a value field leaves nothing held.
  if ((iFields & GlowField::Value) == 0)
    return;
  // Held back until the next callback: the reader reports an element before
  // its children, so a command that follows at once for the same path belongs
  // to this element.
  fPendingWrite = TPendingWrite{PathFromGlow(iPath), TGlowTreeValue::FromGlowValue(iParameter.Value)};
}

void TEmberPlusProviderClient::FlushPendingWrite()
{
  if (!fPendingWrite)
    return;
  const TPendingWrite write = std::move(*fPendingWrite);
  // Cleared before the lookup so every return below leaves nothing held.
  fPendingWrite.reset();
  TGlowTreeElement* element = nullptr;
  if (!fProvider.fTree->TryFindElementByPath(write.Path, element))
    return;
  auto* parameter = element->AsParameter();
  // Unknown paths, non-parameters and read-only parameters are ignored.
  if (parameter == nullptr || !parameter->IsWritable())
    return;
  if (fProvider.OnParameterValueReceived)
    fProvider.OnParameterValueReceived(fProvider, parameter, write.Value);
}

void TEmberPlusProviderClient::OtherPackageReceived(std::span<const uint8_t> iPackage)
{
  // The size check guards the two indexed bytes; any package other than a keep-alive request is
  // ignored.
  if (iPackage.size() >= 3 && iPackage[1] == s101::kMessageEmber && iPackage[2] == s101::kCommandKeepAliveRequest)
    Queue(s101::KeepAliveResponse(0));
}

// ---------------------------------------------------------------- TEmberPlusProvider

TEmberPlusProvider::TEmberPlusProvider(TMillisecondClock iClock) : TEmberPlusBase(std::move(iClock)) {}

TEmberPlusProvider::~TEmberPlusProvider()
{
  auto lock = LockScope();
  fClients.clear();
}

void TEmberPlusProvider::Operation(const std::function<void()>& iBody)
{
  // The depth counts nested calls so only the outermost one finishes. The body's exception is
  // caught so the depth is always decremented before the lock goes.
  std::exception_ptr error;
  bool outermost = false;
  {
    auto lock = LockScope();
    outermost = fOperationDepth == 0;
    ++fOperationDepth;
    try {
      iBody();
    } catch (...) {
      error = std::current_exception();
    }
    --fOperationDepth;
  }
  // The lock is released here, so events and delivery run outside it. A body exception takes
  // precedence over one from FinishOperation.
  if (outermost) {
    try {
      FinishOperation();
    } catch (...) {
      if (!error)
        error = std::current_exception();
    }
  }
  if (error)
    std::rethrow_exception(error);
}

void TEmberPlusProvider::FinishOperation()
{
  std::vector<void*> timedOut;
  std::vector<void*> dropped;
  std::vector<void*> ready;
  {
    auto lock = LockScope();
    // Swapping empties the lists under the lock; the events below are raised from the local
    // copies.
    timedOut.swap(fTimedOut);
    dropped.swap(fDropped);
    for (auto& [handle, client] : fClients) {
      // Moves the client from pending to signalled, so OnClientOutputReady is raised once until
      // TakeClientOutput clears the flag.
      if (client->fReadyPending) {
        client->fReadyPending = false;
        client->fReadySignalled = true;
        ready.push_back(handle);
      }
    }
  }
  for (void* handle : timedOut)
    if (OnClientTimeout)
      OnClientTimeout(*this, handle);
  for (void* handle : dropped)
    if (OnClientDropped)
      OnClientDropped(*this, handle);
  // Pull mode: the transport takes the bytes; DeliverOne is not used.
  if (OnClientOutputReady) {
    for (void* handle : ready)
      OnClientOutputReady(*this, handle);
    return;
  }
  // Push mode: delivers until no client has bytes to hand out.
  while (DeliverOne()) {
  }
}

bool TEmberPlusProvider::DeliverOne()
{
  void* handle = nullptr;
  TEmberPlusProviderClient* client = nullptr;
  std::vector<uint8_t> bytes;
  {
    auto lock = LockScope();
    // Takes the first client in handle order that is neither dropped nor being delivered by
    // another thread, encoding held work first when its queue is empty.
    for (auto& [h, c] : fClients) {
      if (c->fDropped || c->fDelivering)
        continue;
      if (c->fOutput.empty())
        c->Refill();
      if (!c->fOutput.empty()) {
        handle = h;
        client = c.get();
        break;
      }
    }
    if (client == nullptr)
      return false;
    bytes.swap(client->fOutput);
    // The whole queue is taken, and fDelivering keeps other threads off this client until the send
    // ends, so its bytes go out in order.
    client->fDelivering = true;
  }
  auto release = [&] {
    auto lock = LockScope();
    // The client may have been removed (or replaced) meanwhile.
    auto it = fClients.find(handle);
    // Compared by pointer because RemoveClient or AddClient may have freed or replaced the client
    // during the send.
    if (it != fClients.end() && it->second.get() == client)
      client->fDelivering = false;
  };
  try {
    if (OnClientSendBytes)
      OnClientSendBytes(*this, handle, bytes);
  } catch (...) {
    release();
    throw;
  }
  release();
  return true;
}

void TEmberPlusProvider::Drop(TEmberPlusProviderClient& iClient)
{
  // Repeated drops report the handle once. The client stays in fClients until RemoveClient.
  if (iClient.fDropped)
    return;
  iClient.fDropped = true;
  // Swapping with an empty vector frees the queue's memory, not only its contents.
  std::vector<uint8_t>().swap(iClient.fOutput);
  iClient.fPendingDirectories.clear();
  iClient.fPendingDirectoryElements = 0;
  iClient.fPendingValues.clear();
  iClient.fPendingValueSet.clear();
  fDropped.push_back(iClient.fHandle);
}

void TEmberPlusProvider::Enqueue(TEmberPlusProviderClient& iClient, std::vector<uint8_t> iBytes)
{
  if (iClient.fDropped)
    return;
  // Example: with the 64 MiB backlog limit, 63.9 MiB waiting plus a 0.2 MiB package drops the
  // client.
  if (iClient.fOutput.size() + iBytes.size() > fMaxClientBacklogBytes) {
    Drop(iClient);
    return;
  }
  if (iClient.fOutput.empty())
    iClient.fOutput = std::move(iBytes);
  else
    iClient.fOutput.insert(iClient.fOutput.end(), iBytes.begin(), iBytes.end());
  // Marks ready only when no event is outstanding for bytes not yet taken.
  if (!iClient.fReadySignalled)
    iClient.fReadyPending = true;
}

TEmberPlusProviderClient& TEmberPlusProvider::FindClient(void* iHandle)
{
  auto it = fClients.find(iHandle);
  // Inside Operation this exception leaves only after FinishOperation has run.
  if (it == fClients.end())
    throw EGlowTreeError("Invalid client handle");
  return *it->second;
}

void TEmberPlusProvider::AddClient(void* iHandle)
{
  auto lock = LockScope();
  // Assigning to an existing key frees the old client.
  fClients[iHandle] = std::make_unique<TEmberPlusProviderClient>(*this, iHandle);
}

void TEmberPlusProvider::RemoveClient(void* iHandle)
{
  auto lock = LockScope();
  fClients.erase(iHandle);
}

void TEmberPlusProvider::ClientDataReceived(void* iHandle, std::span<const uint8_t> iData)
{
  Operation([&] {
    auto& client = FindClient(iHandle);
    // A dropped client's input is discarded.
    if (!client.fDropped)
      client.DataReceived(iData);
  });
}

void TEmberPlusProvider::ClientNoDataReceived(void* iHandle)
{
  Operation([&] {
    auto& client = FindClient(iHandle);
    if (!client.fDropped)
      client.NoDataReceived();
  });
}

// Runs outside Operation: nothing is sent to clients. An empty description keeps the existing one.
void TEmberPlusProvider::DeclareParameterWithType(const std::string& iIdentifierPath, const std::string& iDescription,
                                                  EGlowParameterType iType, EGlowAccess iAccess)
{
  auto lock = LockScope();
  auto* parameter = fTree->FindOrCreateParameter(iIdentifierPath);
  if (!iDescription.empty())
    parameter->SetDescription(iDescription);
  parameter->SetAccess(iAccess);
  parameter->SetParameterType(iType);
}

void TEmberPlusProvider::DeclareParameterWithValue(const std::string& iIdentifierPath, const std::string& iDescription,
                                                   const TGlowTreeValue& iValue, EGlowAccess iAccess)
{
  auto lock = LockScope();
  auto* parameter = fTree->FindOrCreateParameter(iIdentifierPath);
  // The value is set without reaching subscribed clients.
  parameter->SetValue(iValue);
  parameter->SetAccess(iAccess);
  if (!iDescription.empty())
    parameter->SetDescription(iDescription);
}

void TEmberPlusProvider::SetParameterValue(const std::string& iIdentifierPath, const TGlowTreeValue& iValue,
                                           bool iAutoCreate)
{
  Operation([&] {
    TGlowTreeElement* element = nullptr;
    // Auto-creation applies only to an unknown path; a known element that is no parameter still
    // throws below.
    if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element)) {
      if (!iAutoCreate)
        throw EGlowTreeError(fmt::format("Unknown parameter: {}", iIdentifierPath));
      element = fTree->FindOrCreateParameter(iIdentifierPath);
    }
    auto* parameter = element->AsParameter();
    if (parameter == nullptr)
      throw EGlowTreeError(fmt::format("Not a parameter: {}", iIdentifierPath));
    parameter->SetValue(iValue);
    // Each subscribed client that is not dropped gets the value queued or held; delivery follows
    // when the operation ends.
    for (auto& [handle, client] : fClients)
      if (!client->fDropped && client->IsParameterSubscribed(parameter))
        client->QueueValue(*parameter);
  });
}

std::vector<uint8_t> TEmberPlusProvider::TakeClientOutput(void* iHandle)
{
  auto lock = LockScope();
  auto it = fClients.find(iHandle);
  if (it == fClients.end())
    return {};
  auto& client = *it->second;
  // Both flags are cleared so the next Enqueue can raise OnClientOutputReady again.
  client.fReadySignalled = false;
  client.fReadyPending = false;
  if (client.fDropped)
    return {};
  // Runs outside Operation: a drop caused here is reported by the next operation's
  // FinishOperation.
  client.Refill();
  // Cleared again because Refill's Enqueue may have set it.
  client.fReadyPending = false;  // the caller takes these bytes now
  return std::exchange(client.fOutput, {});
}

size_t TEmberPlusProvider::QueuedBytes(void* iHandle)
{
  auto lock = LockScope();
  auto it = fClients.find(iHandle);
  // Counts only encoded bytes, not held values or directory elements.
  return it == fClients.end() ? 0 : it->second->fOutput.size();
}

bool TEmberPlusProvider::IsClientSubscribed(void* iHandle, const std::string& iIdentifierPath)
{
  auto lock = LockScope();
  auto it = fClients.find(iHandle);
  TGlowTreeElement* element = nullptr;
  if (it == fClients.end() || !fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    return false;
  // A non-parameter gives nullptr, which never enters the subscriptions, so the answer is false.
  return it->second->IsParameterSubscribed(element->AsParameter());
}
