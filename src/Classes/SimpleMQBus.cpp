/*
 * Keeps the receiver table and delivers published messages from one dispatch thread. Publish and
 * SendTo only enqueue on the async queue, and that queue's thread hands each batch to
 * DispatchBatch. Receivers are tried in table order: a batch receiver gets the whole batch, and a
 * per-message receiver gets only the messages addressed to everyone or to its handle. fLock guards
 * the table during registration, during removal and for the whole of each dispatch.
 */
#include "Classes/SimpleMQBus.h"

#include <algorithm>

TSimpleMQBus::TSimpleMQBus()
    : fDispatchQueue(std::make_unique<TAsyncQueue<ISimpleMQMessage>>(true, "DispatchThread"))
{
  fDispatchQueue->SetOnProcessBatch(
      [this](TAsyncQueue<ISimpleMQMessage>&, const TSimpleMQBatch& iBatch) { DispatchBatch(iBatch); });
  fDispatchQueue->Thread().Start();
}

TSimpleMQBus::~TSimpleMQBus()
{
  // Ends the dispatch queue inside the body, while fReceivers and fLock still exist for a dispatch
  // that is still running.
  fDispatchQueue.reset();
}

TSimpleMQGuid TSimpleMQBus::AddReceiver(TReceiveCallback iCallback)
{
  return AddEntry({{}, std::move(iCallback), {}});
}

TSimpleMQGuid TSimpleMQBus::AddBatchReceiver(TReceiveBatchCallback iCallback)
{
  return AddEntry({{}, {}, std::move(iCallback)});
}

TSimpleMQGuid TSimpleMQBus::AddEntry(TEntry iEntry)
{
  std::lock_guard lock(fLock);
  // A new random handle is drawn until it differs from every registered one, so two receivers
  // never share a handle, even after a random collision.
  do
    iEntry.Handle = TSimpleMQGuid::Create();
  while (std::any_of(fReceivers.begin(), fReceivers.end(), [&](const TEntry& e) { return e.Handle == iEntry.Handle; }));
  fReceivers.push_back(std::move(iEntry));
  return fReceivers.back().Handle;
}

void TSimpleMQBus::RemoveReceiver(const TSimpleMQGuid& iHandle)
{
  TEntry removed;  // its callbacks are released outside the lock
  std::lock_guard lock(fLock);
  auto it = std::find_if(fReceivers.begin(), fReceivers.end(), [&](const TEntry& e) { return e.Handle == iHandle; });
  if (it != fReceivers.end()) {
    removed = std::move(*it);
    fReceivers.erase(it);
  }
}

void TSimpleMQBus::Publish(ISimpleMQMessage iMessage)
{
  // A null message is dropped here, so DispatchBatch can dereference every message it gets.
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

void TSimpleMQBus::DispatchBatch(const TSimpleMQBatch& iBatch)
{
  // The table stays locked for the whole batch: a receiver removed meanwhile
  // gets nothing once RemoveReceiver has returned.
  std::lock_guard lock(fLock);
  // A receiver that throws loses the rest of this batch, but the receivers after it are still
  // served.
  for (TEntry& entry : fReceivers) {
    try {
      if (entry.BatchCallback) {
        entry.BatchCallback(*this, entry.Handle, iBatch);
        continue;
      }
      for (const ISimpleMQMessage& message : iBatch) {
        const TSimpleMQGuid& target = message->GetReceiver();
        if (target.IsEmpty() || target == entry.Handle)
          entry.Callback(*this, message);
      }
    } catch (...) {
      // A receiver that cannot take a message must not cost the others theirs.
    }
  }
}
