/*
 * Lets receivers register one entry on the bus, keep their own handler list and set of wanted
 * types, and run the matching handlers for each message they get. The thread receiver queues
 * incoming messages into a pool lane bounded by count and bytes, whose thread dispatches them; it
 * starts the lane once a handler exists. Queue overflows are reported as log records published on
 * the bus. A pair of helpers sends a token to a receiver and waits until its thread handles it,
 * which means everything queued before the token has been handled.
 */
#include "Classes/Bus/SimpleMQReceiver.h"

#include "Classes/Values/GlobalTypes.h"

#include <fmt/format.h>

#include <algorithm>

TSimpleMQReceiver::TSimpleMQReceiver(TSimpleMQBus& iBus) : fBus(iBus) {}

TSimpleMQReceiver::~TSimpleMQReceiver()
{
  // A no-op if a derived destructor has already unregistered.
  Unregister();
}

void TSimpleMQReceiver::Register()
{
  // Must run before handlers are added: with an empty handle the bus finds no entry, and the
  // interest is never indexed there.
  fHandle = fBus.AddReceiverEntry(*this);
}

void TSimpleMQReceiver::Unregister()
{
  if (!fHandle.IsEmpty())
    fBus.RemoveReceiver(fHandle);
  // Clearing the handle makes a second call, such as the base destructor after the derived one, do
  // nothing.
  fHandle = {};
}

void TSimpleMQReceiver::CatchAll(TSimpleMQMessageEvent iHandler)
{
  {
    // Lock order is fHandlersLock, then fInterestLock. The bus is called only after both are
    // released, because the bus calls Wants, which takes fInterestLock, while holding its own
    // lock.
    std::lock_guard lock(fHandlersLock);
    fHandlers.push_back({true, std::type_index(typeid(void)), std::move(iHandler)});
    std::lock_guard interest(fInterestLock);
    fWantsAll = true;
  }
  fBus.AddInterestInAll(fHandle);
  HandlerAdded();
}

void TSimpleMQReceiver::AddHandler(std::type_index iType, TSimpleMQMessageEvent iHandler)
{
  {
    std::lock_guard lock(fHandlersLock);
    fHandlers.push_back({false, iType, std::move(iHandler)});
    std::lock_guard interest(fInterestLock);
    // Each type is listed once, however many handlers it has.
    if (std::find(fInterest.begin(), fInterest.end(), iType) == fInterest.end())
      fInterest.push_back(iType);
  }
  fBus.AddInterest(fHandle, iType);
  HandlerAdded();
}

void TSimpleMQReceiver::AddDirectHandler(std::type_index iType, TSimpleMQBus::TKeyOf iKeyOf, std::string iKey,
                                         TSimpleMQBus::TDirectHandler iHandler)
{
  // The handler runs on the publishing thread under the bus's lock, not on this receiver's thread.
  fBus.AddDirect(fHandle, iType, iKeyOf, std::move(iKey), std::move(iHandler));
}

void TSimpleMQReceiver::NoteQueueOutcome(bool iDropped, const std::string& iQueueName, bool iHasRoom)
{
  // ReceiveMessage runs under the bus's lock, so this publication is deferred until after the
  // current message. Only the first drop of a run publishes; for example, five drops give one "is
  // full" warning and later one "dropped 5 messages" report.
  if (iDropped) {
    // The log receiver itself may be the one that is full: then this warning
    // is dropped too and only counted; the count follows once it drains.
    if (fDropped++ == 0)
      fBus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llWarning, "",
                                                             fmt::format("Message queue {} is full: messages are dropped",
                                                                         iQueueName)));
    return;
  }
  // The summary waits until the queue has room again, so it can be queued itself.
  if (fDropped == 0 || !iHasRoom)
    return;
  const size_t dropped = fDropped;
  fDropped = 0;
  fBus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llWarning, "",
                                                         fmt::format("Message queue {} dropped {} messages", iQueueName,
                                                                     dropped)));
}

bool TSimpleMQReceiver::Wants(std::type_index iPayloadType) const
{
  std::lock_guard lock(fInterestLock);
  // A catch-all receiver wants every type.
  return fWantsAll || std::find(fInterest.begin(), fInterest.end(), iPayloadType) != fInterest.end();
}

void TSimpleMQReceiver::DispatchToHandlers(const ISimpleMQMessage& iMessage)
{
  if (!iMessage)
    return;
  const std::type_index type = iMessage->PayloadType();
  std::lock_guard lock(fHandlersLock);
  // Handlers added by a handler apply from the next message on.
  const size_t count = fHandlers.size();
  // Indexes are used rather than iterators, and the handler count is taken beforehand.
  for (size_t i = 0; i < count; ++i) {
    THandler& entry = fHandlers[i];
    // CatchAll handlers match any payload type.
    if (!entry.AnyType && entry.Type != type)
      continue;
    try {
      entry.Handler(*this, iMessage);
    } catch (...) {
      // Dropped on purpose: one failing handler must not cost the others the message.
    }
  }
}

void TSimpleMQReceiver::Publish(TSimpleMQPayloadPtr iPayload)
{
  fBus.Publish(fHandle, std::move(iPayload));
}

void TSimpleMQReceiver::SendTo(const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload)
{
  fBus.SendTo(fHandle, iReceiver, std::move(iPayload));
}

TSimpleMQThreadReceiver::TSimpleMQThreadReceiver(TSimpleMQBus& iBus, TPoolLaneTimings iTimings)
    : TSimpleMQReceiver(iBus),
      fQueue(std::make_unique<TPoolLane<ISimpleMQMessage>>(true, "ThreadSimpleMQReceiver", iTimings))
{
  // Runs on the lane's thread; every item counts as processed, whatever the handlers did.
  fQueue->SetOnProcessItem([this](TPoolLane<ISimpleMQMessage>&, const ISimpleMQMessage& iMessage, bool& ioProcessed) {
    DispatchToHandlers(iMessage);
    ioProcessed = true;
  });
  fQueue->SetCapacity(cMaxQueuedMessages);
  fQueue->SetByteCapacity(cMaxQueuedBytes, &MessageBytes);
  // Handlers only hand work on (queues, the bus): what they wake is woken
  // once per burst, not once per message.
  fQueue->SetHoldSignals(true);
  // Registered last, so the bus cannot offer a message before the lane's callback and limits are
  // set.
  Register();
}

size_t TSimpleMQReceiver::MessageBytes(const ISimpleMQMessage& iMessage)
{
  // A null message counts as zero bytes.
  return iMessage ? iMessage->ByteSize() : 0;
}

void TSimpleMQThreadReceiver::HandlerAdded()
{
  fQueue->Start();
}

TSimpleMQThreadReceiver::~TSimpleMQThreadReceiver()
{
  // The order matters: the lane stops, then the bus entry goes (after that, ReceiveMessage is
  // never called), and only then is the queue freed, so the bus never reaches a freed queue.
  fQueue->Stop();
  Unregister();
  fQueue.reset();
}

bool TSimpleMQThreadReceiver::ReceiveMessage(const ISimpleMQMessage& iMessage)
{
  using TResult = TPoolLane<ISimpleMQMessage>::TEnqueueResult;
  // A busy lane accepts everything, which matches the bus's rule for busy receivers; an idle lane
  // accepts only wanted types. Refused returns false, so the bus counts the receiver as idle.
  const TResult result =
      fQueue->EnqueueIf(iMessage, [&](bool iIdle) { return !iIdle || Wants(iMessage->PayloadType()); });
  if (result == TResult::Refused)
    return false;
  const bool dropped = result == TResult::Full;
  // The usual case, taken with nothing dropped before, costs no name.
  if (dropped || Dropping())
    NoteQueueOutcome(dropped, fQueue->Name(), dropped || HasRoom(fQueue->Count(), fQueue->Bytes()));
  // Queued or dropped, the receiver counts as busy.
  return true;
}

namespace {

struct TDrainSignal {
  std::mutex Lock;
  std::condition_variable Condition;
  bool Done = false;
};

struct TDrainToken {
  // Shared ownership keeps the signal alive after a timed-out waiter has returned, while the token
  // may still be queued.
  std::shared_ptr<TDrainSignal> Signal;
};

} // namespace

void EnableDrainWaits(TSimpleMQReceiver& ioReceiver)
{
  // The handler runs on the receiver's thread in queue order, so Done implies that every message
  // queued before the token has been dispatched.
  ioReceiver.SubscribeData<TDrainToken>([](TSimpleMQReceiver&, const TDrainToken& iToken) {
    std::lock_guard<std::mutex> lock(iToken.Signal->Lock);
    iToken.Signal->Done = true;
    iToken.Signal->Condition.notify_all();
  });
}

bool WaitReceiverDrained(TSimpleMQBus& iBus, const TSimpleMQReceiver& iReceiver, std::chrono::milliseconds iTimeout)
{
  auto signal = std::make_shared<TDrainSignal>();
  // The token is addressed to the receiver. Without EnableDrainWaits, an idle receiver refuses it,
  // and a busy one queues it with no handler, so the wait runs to the timeout.
  iBus.SendDataTo(TSimpleMQGuid{}, iReceiver.Handle(), TDrainToken{signal});
  // A caller that holds wake-ups back must not wait for a thread it did not wake.
  TDeferredSignals::HandOn();
  std::unique_lock<std::mutex> lock(signal->Lock);
  // Returns false on timeout, true once the token has been handled.
  return signal->Condition.wait_for(lock, iTimeout, [&] { return signal->Done; });
}
