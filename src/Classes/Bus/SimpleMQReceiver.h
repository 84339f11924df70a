#pragma once
// A bus endpoint with a list of handlers. Handlers subscribe by payload type
// and run, one message at a time in bus order, on the receiver's own lane
// (TSimpleMQThreadReceiver) or on the GUI thread (TSimpleMQVCLReceiver).
// An exception raised by a handler is dropped and the next handler runs.
//
// The bus learns from the receiver which payload types its handlers take and
// offers it only those. While it has something queued or a handler running it
// takes everything, so that a handler subscribed from inside a handler still
// sees the messages that were already on their way to it.
//
// A receiver's queue holds at most cMaxQueuedMessages messages and
// cMaxQueuedBytes bytes: beyond that, messages are dropped, with one warning
// when a burst of drops begins and the count once the queue takes messages
// again with room to spare.

#include "Classes/Lanes/PoolLane.h"
#include "Classes/Bus/SimpleMQBus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

class TSimpleMQReceiver {
public:
  using TSimpleMQMessageEvent = std::function<void(TSimpleMQReceiver& iSender, const ISimpleMQMessage& iMessage)>;
  template <class T>
  using TSimpleMQPayloadEvent = std::function<void(TSimpleMQReceiver& iSender, const T& iPayload)>;
  template <class T>
  using TSimpleMQPayloadDataEvent = std::function<void(TSimpleMQReceiver& iSender, const T& iData)>;
  template <class T>
  using TSimpleMQSharedDataEvent =
      std::function<void(TSimpleMQReceiver& iSender, const std::shared_ptr<const T>& iData)>;

  virtual ~TSimpleMQReceiver();

  TSimpleMQReceiver(const TSimpleMQReceiver&) = delete;
  TSimpleMQReceiver& operator=(const TSimpleMQReceiver&) = delete;

  // iHandler is called for every message delivered to this receiver. May be
  // called from a handler of this receiver (it then applies from the next message).
  void CatchAll(TSimpleMQMessageEvent iHandler);

  // iHandler is called for messages whose payload is a T (subclasses included).
  template <class T>
  void Subscribe(TSimpleMQPayloadEvent<T> iHandler)
  {
    static_assert(std::is_base_of_v<TSimpleMQPayload<>, T>, "payloads derive from TSimpleMQPayload<>");
    if constexpr (std::is_final_v<T>) {
      AddHandler(std::type_index(typeid(T)),
                 [handler = std::move(iHandler)](TSimpleMQReceiver& iSender, const ISimpleMQMessage& iMessage) {
                   handler(iSender, static_cast<const T&>(*iMessage->GetPayload()));
                 });
    } else {
      // Subclasses may arrive: match by cast, and take every message.
      CatchAll([handler = std::move(iHandler)](TSimpleMQReceiver& iSender, const ISimpleMQMessage& iMessage) {
        if (const auto* payload = dynamic_cast<const T*>(iMessage->GetPayload().get()))
          handler(iSender, *payload);
      });
    }
  }

  // iHandler is called with the record of every TSimpleMQPayload<T> message.
  template <class T>
  void SubscribeData(TSimpleMQPayloadDataEvent<T> iHandler)
  {
    Subscribe<TSimpleMQPayload<T>>(
        [handler = std::move(iHandler)](TSimpleMQReceiver& iSender, const TSimpleMQPayload<T>& iPayload) {
          handler(iSender, iPayload.fData);
        });
  }

  // iHandler is called with the record of every TSimpleMQPayload<T> message
  // delivered to this receiver, on the publishing thread under the bus's lock,
  // as the message is delivered (so still in bus order); such messages never
  // reach the receiver's own queue. For handlers that only hand the record on
  // to a queue of their own or update a table under a short lock: they must
  // not block, nor subscribe, nor add or remove receivers. Saves a thread hop.
  template <class T>
  void SubscribeDataDirect(TSimpleMQPayloadDataEvent<T> iHandler)
  {
    AddDirectHandler(std::type_index(typeid(TSimpleMQPayload<T>)), nullptr, {}, WrapDirect<T>(std::move(iHandler)));
  }

  // The same for the records of one routing key only (T names its key with
  // BusRoutingKey(), for example the connection a write is addressed to): the
  // bus finds these handlers by the key, so records for other keys cost this
  // receiver nothing. Keys compare exactly (case-sensitive). The handler gets
  // the record shared with its message, so it may keep it without a copy.
  template <CSimpleMQRoutedRecord T>
  void SubscribeDataDirectFor(std::string iKey, TSimpleMQSharedDataEvent<T> iHandler)
  {
    AddDirectHandler(
        std::type_index(typeid(TSimpleMQPayload<T>)),
        [](const TSimpleMQPayload<>& iPayload) -> std::string_view {
          return static_cast<const TSimpleMQPayload<T>&>(iPayload).fData.BusRoutingKey();
        },
        std::move(iKey),
        [this, handler = std::move(iHandler)](const ISimpleMQMessage& iMessage) {
          const T& data = static_cast<const TSimpleMQPayload<T>&>(*iMessage->Payload()).fData;
          handler(*this, std::shared_ptr<const T>(iMessage, &data));
        });
  }

  // The bus operations with this receiver as sender.
  void Publish(TSimpleMQPayloadPtr iPayload);
  void SendTo(const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload);
  template <class T>
  void PublishData(T iData)
  {
    fBus.PublishData<T>(fHandle, std::move(iData));
  }
  template <class T>
  void SendDataTo(const TSimpleMQGuid& iReceiver, T iData)
  {
    fBus.SendDataTo<T>(fHandle, iReceiver, std::move(iData));
  }

  TSimpleMQBus& Bus() const { return fBus; }
  // This receiver's GUID on the bus.
  const TSimpleMQGuid& Handle() const { return fHandle; }

  // Messages a receiver holds at most, and their bytes (ISimpleMQMessage::
  // ByteSize); more are dropped (see above).
  static constexpr size_t cMaxQueuedMessages = 100000;
  static constexpr size_t cMaxQueuedBytes = ::cMaxQueuedBytes;
  static size_t MessageBytes(const ISimpleMQMessage& iMessage);

protected:
  friend class TSimpleMQBus;

  explicit TSimpleMQReceiver(TSimpleMQBus& iBus);

  // Publishing thread, under the bus's lock: queue the message when some
  // handler takes its type or while the receiver is busy. Returns whether the
  // receiver is busy afterwards (holds messages or runs a handler).
  virtual bool ReceiveMessage(const ISimpleMQMessage& iMessage) = 0;
  // Under the bus's lock, from ReceiveMessage: counts a message dropped for a
  // full queue (iDropped) or one taken; warns when drops begin and reports
  // their count once the queue takes messages again with room to spare
  // (iHasRoom: below half of both bounds). Without that, a queue full of
  // large messages that still takes small ones would say so for every drop.
  void NoteQueueOutcome(bool iDropped, const std::string& iQueueName, bool iHasRoom = true);
  // Drops are being counted (NoteQueueOutcome).
  bool Dropping() const { return fDropped > 0; }
  static bool HasRoom(size_t iCount, size_t iBytes)
  {
    return iCount < cMaxQueuedMessages / 2 && iBytes < cMaxQueuedBytes / 2;
  }

  // Derived classes register once their queue exists and unregister before it
  // goes, so the bus never calls into a half-built or half-destroyed receiver.
  void Register();
  void Unregister();

  // Runs the handlers for one message on the calling thread.
  void DispatchToHandlers(const ISimpleMQMessage& iMessage);
  // Whether some handler takes payloads of this type.
  bool Wants(std::type_index iPayloadType) const;
  // After a handler for the receiver's own queue was added.
  virtual void HandlerAdded() {}

private:
  struct THandler {
    bool AnyType;
    std::type_index Type;
    TSimpleMQMessageEvent Handler;
  };

  template <class T>
  TSimpleMQBus::TDirectHandler WrapDirect(TSimpleMQPayloadDataEvent<T> iHandler)
  {
    return [this, handler = std::move(iHandler)](const ISimpleMQMessage& iMessage) {
      handler(*this, static_cast<const TSimpleMQPayload<T>&>(*iMessage->Payload()).fData);
    };
  }

  void AddHandler(std::type_index iType, TSimpleMQMessageEvent iHandler);
  void AddDirectHandler(std::type_index iType, TSimpleMQBus::TKeyOf iKeyOf, std::string iKey,
                        TSimpleMQBus::TDirectHandler iHandler);

  TSimpleMQBus& fBus;
  TSimpleMQGuid fHandle;
  std::recursive_mutex fHandlersLock;  // held while handlers run
  std::deque<THandler> fHandlers;      // deque: appending keeps running handlers in place
  mutable std::mutex fInterestLock;
  bool fWantsAll = false;
  std::vector<std::type_index> fInterest;
  // Overflow bookkeeping, touched only under the bus's lock.
  size_t fDropped = 0;
};

// Runs its handlers one message at a time on a lane of the shared
// worker pool (Lanes/PoolLane.h), named "ThreadSimpleMQReceiver" in diagnostics.
class TSimpleMQThreadReceiver : public TSimpleMQReceiver {
public:
  explicit TSimpleMQThreadReceiver(TSimpleMQBus& iBus, TPoolLaneTimings iTimings = {});
  // Stops the queue after the message in progress, leaves the bus, then drops
  // what is still queued without calling handlers. Never destroy a receiver
  // from one of its own handlers.
  ~TSimpleMQThreadReceiver() override;

  // Names the receiver's queue in diagnostics.
  void SetQueueName(std::string iName) { fQueue->SetName(std::move(iName)); }
  // Handling has started (with the first handler).
  bool Started() const { return fQueue->Started(); }
  std::shared_ptr<const TLaneRunner> Runner() const { return fQueue->Runner(); }

protected:
  bool ReceiveMessage(const ISimpleMQMessage& iMessage) override;
  // The queue starts with the first handler: until then nothing is ever
  // queued (no message is wanted while idle), so a receiver used only to send,
  // or only with direct handlers, costs nothing.
  void HandlerAdded() override;

private:
  std::unique_ptr<TPoolLane<ISimpleMQMessage>> fQueue;
};

// Waiting until a receiver has handled everything published before the wait
// (an orderly shutdown drains its log and console receivers this way). The
// receiver must have been prepared once with EnableDrainWaits.
void EnableDrainWaits(TSimpleMQReceiver& ioReceiver);
// True once iReceiver handled a sentinel sent now; false after iTimeout.
bool WaitReceiverDrained(TSimpleMQBus& iBus, const TSimpleMQReceiver& iReceiver, std::chrono::milliseconds iTimeout);
