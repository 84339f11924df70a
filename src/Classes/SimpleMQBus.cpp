#include "Classes/SimpleMQBus.h"

#include <algorithm>

TSimpleMQBus::TSimpleMQBus()
    : fDispatchQueue(std::make_unique<TAsyncQueue<ISimpleMQMessage>>(true, "DispatchThread"))
{
  fDispatchQueue->SetOnProcessItem(
      [this](TAsyncQueue<ISimpleMQMessage>&, const ISimpleMQMessage& iMessage, bool& ioProcessed) {
        DispatchMessage(iMessage);
        ioProcessed = true;
      });
  fDispatchQueue->Thread().Start();
}

TSimpleMQBus::~TSimpleMQBus()
{
  fDispatchQueue.reset();
}

TSimpleMQGuid TSimpleMQBus::AddReceiver(TReceiveCallback iCallback)
{
  std::lock_guard lock(fLock);
  TSimpleMQGuid handle;
  do
    handle = TSimpleMQGuid::Create();
  while (std::any_of(fReceivers.begin(), fReceivers.end(), [&](const TEntry& e) { return e.Handle == handle; }));
  fReceivers.push_back({handle, std::move(iCallback)});
  return handle;
}

void TSimpleMQBus::RemoveReceiver(const TSimpleMQGuid& iHandle)
{
  TReceiveCallback removed;  // released outside the lock
  std::lock_guard lock(fLock);
  auto it = std::find_if(fReceivers.begin(), fReceivers.end(), [&](const TEntry& e) { return e.Handle == iHandle; });
  if (it != fReceivers.end()) {
    removed = std::move(it->Callback);
    fReceivers.erase(it);
  }
}

void TSimpleMQBus::Publish(ISimpleMQMessage iMessage)
{
  if (iMessage)
    fDispatchQueue->Enqueue(std::move(iMessage));
}

void TSimpleMQBus::Publish(const TSimpleMQGuid& iSender, TSimpleMQPayloadPtr iPayload)
{
  Publish(std::make_shared<const TSimpleMQMessage>(iSender, TSimpleMQGuid{}, std::move(iPayload)));
}

void TSimpleMQBus::SendTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload)
{
  Publish(std::make_shared<const TSimpleMQMessage>(iSender, iReceiver, std::move(iPayload)));
}

void TSimpleMQBus::DispatchMessage(const ISimpleMQMessage& iMessage)
{
  std::lock_guard lock(fLock);
  const TSimpleMQGuid& target = iMessage->GetReceiver();
  for (TEntry& entry : fReceivers) {
    if (target.IsEmpty() || entry.Handle == target) {
      try {
        entry.Callback(*this, iMessage);
      } catch (...) {
        // A receiver that cannot take a message must not cost the others theirs.
      }
      if (!target.IsEmpty())
        break;
    }
  }
}
