/*
 * Turns bus batches into calls of typed handlers. Register adds a batch receiver whose callback
 * picks out the messages addressed to this receiver; direct handlers run at once on the dispatch
 * thread, and the rest go to ReceiveMessage. The threaded variant queues those messages on its own
 * async queue, whose thread calls DispatchToHandlers, which matches handlers by the payload's
 * dynamic type. The direct list has its own lock, apart from the handler list and the interest
 * set. A drain token sent to a receiver lets a caller wait until its handler has run on the
 * receiver's thread.
 */
#include "Classes/SimpleMQReceiver.h"

#include <algorithm>

TSimpleMQReceiver::TSimpleMQReceiver(TSimpleMQBus& iBus) : fBus(iBus) {}

TSimpleMQReceiver::~TSimpleMQReceiver()
{
  Unregister();
}

void TSimpleMQReceiver::Register()
{
  // The lambda captures this, so the receiver must be unregistered before it goes; the destructors
  // do that.
  fHandle = fBus.AddBatchReceiver([this](TSimpleMQBus&, const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch) {
    ReceiveMessages(iHandle, iBatch);
  });
}

void TSimpleMQReceiver::ReceiveMessages(const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch)
{
  for (const ISimpleMQMessage& message : iBatch)
    if (IsFor(message, iHandle) && !DeliverDirect(message))
      ReceiveMessage(message);
}

void TSimpleMQReceiver::Unregister()
{
  // Clearing the handle makes a second call a no-op, as when the threaded destructor and then the
  // base destructor both unregister.
  if (!fHandle.IsEmpty())
    fBus.RemoveReceiver(fHandle);
  fHandle = {};
}

void TSimpleMQReceiver::CatchAll(TSimpleMQMessageEvent iHandler)
{
  {
    std::lock_guard lock(fHandlersLock);
    fHandlers.push_back({true, std::type_index(typeid(void)), std::move(iHandler)});
    // fInterestLock is taken inside fHandlersLock. Wants takes fInterestLock alone, so the
    // dispatch thread checking interest never waits for fHandlersLock.
    std::lock_guard interest(fInterestLock);
    fWantsAll = true;
  }
  HandlerAdded();
}

void TSimpleMQReceiver::AddHandler(std::type_index iType, TSimpleMQMessageEvent iHandler)
{
  {
    std::lock_guard lock(fHandlersLock);
    fHandlers.push_back({false, iType, std::move(iHandler)});
    std::lock_guard interest(fInterestLock);
    if (std::find(fInterest.begin(), fInterest.end(), iType) == fInterest.end())
      fInterest.push_back(iType);
  }
  HandlerAdded();
}

void TSimpleMQReceiver::AddDirectHandler(std::type_index iType, TSimpleMQMessageEvent iHandler)
{
  std::lock_guard lock(fDirectLock);
  fDirectHandlers.push_back({false, iType, std::move(iHandler)});
  // The flag lets receivers without direct handlers skip fDirectLock on every message; the list
  // itself is still read under the lock.
  fHasDirect.store(true, std::memory_order_release);
}

bool TSimpleMQReceiver::DeliverDirect(const ISimpleMQMessage& iMessage)
{
  if (!fHasDirect.load(std::memory_order_acquire) || !iMessage)
    return false;
  const std::type_index type = iMessage->PayloadType();
  bool delivered = false;
  std::lock_guard lock(fDirectLock);
  for (THandler& entry : fDirectHandlers) {
    if (entry.Type != type)
      continue;
    // A message counts as delivered once a direct handler of its type exists, even when that
    // handler throws, and it then bypasses the queue.
    delivered = true;
    try {
      entry.Handler(*this, iMessage);
    } catch (...) {
      // As on the receiver's thread: one failing handler costs nobody else the message.
    }
  }
  return delivered;
}

bool TSimpleMQReceiver::Wants(std::type_index iPayloadType) const
{
  std::lock_guard lock(fInterestLock);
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
  for (size_t i = 0; i < count; ++i) {
    THandler& entry = fHandlers[i];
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

TSimpleMQThreadReceiver::TSimpleMQThreadReceiver(TSimpleMQBus& iBus, TAsyncQueueTimings iTimings)
    : TSimpleMQReceiver(iBus),
      fQueue(std::make_unique<TAsyncQueue<ISimpleMQMessage>>(true, "ThreadSimpleMQReceiver", iTimings))
{
  fQueue->SetOnProcessItem([this](TAsyncQueue<ISimpleMQMessage>&, const ISimpleMQMessage& iMessage, bool& ioProcessed) {
    DispatchToHandlers(iMessage);
    ioProcessed = true;
  });
  Register();
}

void TSimpleMQThreadReceiver::HandlerAdded()
{
  // The queue thread is started when a handler is added; messages queued before that wait for it.
  fQueue->Thread().Start();
}

TSimpleMQThreadReceiver::~TSimpleMQThreadReceiver()
{
  // The queue is stopped first. RemoveReceiver returns only when no dispatch runs this receiver's
  // callback, so after it the dispatch thread can no longer enqueue into the queue being freed.
  fQueue->Stop();
  Unregister();
  fQueue.reset();
}

void TSimpleMQThreadReceiver::ReceiveMessage(const ISimpleMQMessage& iMessage)
{
  if (DeliverDirect(iMessage))
    return;
  const ISimpleMQMessage* one = &iMessage;
  fQueue->EnqueueRange(one, one + 1, [this](const ISimpleMQMessage& iItem, bool iIdle) {
    return !iIdle || Wants(iItem->PayloadType());
  });
}

void TSimpleMQThreadReceiver::ReceiveMessages(const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch)
{
  // Messages of types no handler takes are skipped only while the receiver is
  // idle; once something is queued, everything behind it is queued too, so a
  // handler subscribed by an earlier message still sees them.
  // Direct handlers only queue elsewhere and never touch this queue, so they
  // may run under its lock.
  fQueue->EnqueueRange(iBatch.begin(), iBatch.end(), [&](const ISimpleMQMessage& iItem, bool iIdle) {
    return IsFor(iItem, iHandle) && !DeliverDirect(iItem) && (!iIdle || Wants(iItem->PayloadType()));
  });
}

namespace {

struct TDrainSignal {
  std::mutex Lock;
  std::condition_variable Condition;
  bool Done = false;
};

struct TDrainToken {
  std::shared_ptr<TDrainSignal> Signal;
};

} // namespace

void EnableDrainWaits(TSimpleMQReceiver& ioReceiver)
{
  // Without this subscription no handler takes the token's type, so an idle receiver would skip it
  // and every drain wait would time out.
  ioReceiver.SubscribeData<TDrainToken>([](TSimpleMQReceiver&, const TDrainToken& iToken) {
    std::lock_guard<std::mutex> lock(iToken.Signal->Lock);
    iToken.Signal->Done = true;
    iToken.Signal->Condition.notify_all();
  });
}

bool WaitReceiverDrained(TSimpleMQBus& iBus, const TSimpleMQReceiver& iReceiver, std::chrono::milliseconds iTimeout)
{
  auto signal = std::make_shared<TDrainSignal>();
  // The token is addressed to the receiver's handle, so it is queued behind every message the
  // receiver took before it, and its handler runs only after theirs.
  iBus.SendDataTo(TSimpleMQGuid{}, iReceiver.Handle(), TDrainToken{signal});
  std::unique_lock<std::mutex> lock(signal->Lock);
  // Returns false on timeout. The signal is shared, so a token handled later still writes to live
  // memory.
  return signal->Condition.wait_for(lock, iTimeout, [&] { return signal->Done; });
}
