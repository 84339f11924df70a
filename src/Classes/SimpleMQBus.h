#pragma once
// The in-process message bus: a table of receivers and one dispatch thread
// ("DispatchThread") that hands every message, in arrival order, to every
// receiver (publish) or to one (send-to). The sender is not excluded.
// Publishing never blocks on handlers: receivers only queue what they get.

#include "Classes/AsyncQueue.h"
#include "Classes/SimpleMQ.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Messages the dispatch thread took in one step, oldest first.
using TSimpleMQBatch = std::deque<ISimpleMQMessage>;

class TSimpleMQBus {
public:
  using TReceiveCallback = std::function<void(TSimpleMQBus& iSender, const ISimpleMQMessage& iMessage)>;
  // Gets a whole batch, including messages addressed to other receivers, and
  // the handle the callback is registered under; the callee picks the
  // messages for itself (empty receiver GUID or that handle).
  using TReceiveBatchCallback =
      std::function<void(TSimpleMQBus& iSender, const TSimpleMQGuid& iHandle, const TSimpleMQBatch& iBatch)>;

  TSimpleMQBus();
  // Stops the dispatch thread after the message in progress; undelivered
  // messages are dropped. Every receiver must be gone before the bus.
  ~TSimpleMQBus();

  TSimpleMQBus(const TSimpleMQBus&) = delete;
  TSimpleMQBus& operator=(const TSimpleMQBus&) = delete;

  // The callback runs on the dispatch thread under the table's lock: it must
  // only queue the message, and must not add or remove receivers.
  TSimpleMQGuid AddReceiver(TReceiveCallback iCallback);
  // The same for a receiver that takes a batch at a time (one lock and one
  // wake-up per batch instead of per message).
  TSimpleMQGuid AddBatchReceiver(TReceiveBatchCallback iCallback);
  // Once this returns, the callback is not called any more.
  void RemoveReceiver(const TSimpleMQGuid& iHandle);

  void Publish(ISimpleMQMessage iMessage);
  void Publish(const TSimpleMQGuid& iSender, TSimpleMQPayloadPtr iPayload);
  void SendTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload);

  // Publishes a copy of the record iData to every receiver.
  template <class T>
  void PublishData(const TSimpleMQGuid& iSender, T iData)
  {
    Publish(iSender, std::make_shared<const TSimpleMQPayload<T>>(std::move(iData)));
  }
  // Sends a copy of the record iData to one receiver.
  template <class T>
  void SendDataTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, T iData)
  {
    SendTo(iSender, iReceiver, std::make_shared<const TSimpleMQPayload<T>>(std::move(iData)));
  }

private:
  struct TEntry {
    TSimpleMQGuid Handle;
    TReceiveCallback Callback;
    TReceiveBatchCallback BatchCallback;
  };

  TSimpleMQGuid AddEntry(TEntry iEntry);
  void DispatchBatch(const TSimpleMQBatch& iBatch);

  std::mutex fLock;  // the receiver table
  std::vector<TEntry> fReceivers;
  std::unique_ptr<TAsyncQueue<ISimpleMQMessage>> fDispatchQueue;
};
