#include "Classes/SimpleMQReceiver.h"

#include <algorithm>

TSimpleMQReceiver::TSimpleMQReceiver(TSimpleMQBus& iBus) : fBus(iBus) {}

TSimpleMQReceiver::~TSimpleMQReceiver()
{
  Unregister();
}

void TSimpleMQReceiver::Register()
{
  fHandle = fBus.AddBatchReceiver([this](TSimpleMQBus&, const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch) {
    ReceiveMessages(iHandle, iBatch);
  });
}

void TSimpleMQReceiver::ReceiveMessages(const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch)
{
  for (const ISimpleMQMessage& message : iBatch)
    if (IsFor(message, iHandle))
      ReceiveMessage(message);
}

void TSimpleMQReceiver::Unregister()
{
  if (!fHandle.IsEmpty())
    fBus.RemoveReceiver(fHandle);
  fHandle = {};
}

void TSimpleMQReceiver::CatchAll(TSimpleMQMessageEvent iHandler)
{
  std::lock_guard lock(fHandlersLock);
  fHandlers.push_back({true, std::type_index(typeid(void)), std::move(iHandler)});
  std::lock_guard interest(fInterestLock);
  fWantsAll = true;
}

void TSimpleMQReceiver::AddHandler(std::type_index iType, TSimpleMQMessageEvent iHandler)
{
  std::lock_guard lock(fHandlersLock);
  fHandlers.push_back({false, iType, std::move(iHandler)});
  std::lock_guard interest(fInterestLock);
  if (std::find(fInterest.begin(), fInterest.end(), iType) == fInterest.end())
    fInterest.push_back(iType);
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
  fQueue->Thread().Start();
}

TSimpleMQThreadReceiver::~TSimpleMQThreadReceiver()
{
  fQueue->Stop();
  Unregister();
  fQueue.reset();
}

void TSimpleMQThreadReceiver::ReceiveMessage(const ISimpleMQMessage& iMessage)
{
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
  fQueue->EnqueueRange(iBatch.begin(), iBatch.end(), [&](const ISimpleMQMessage& iItem, bool iIdle) {
    return IsFor(iItem, iHandle) && (!iIdle || Wants(iItem->PayloadType()));
  });
}
