#pragma once
// The in-process message bus: a table of receivers and an index of what each
// one takes. Publishing hands a message, under the bus's lock, to every
// receiver that takes it (publish) or to one (send-to); the sender is not
// excluded. Since one lock orders all deliveries, that order is the bus order:
// every receiver gets its messages in it.
//
// Receivers only queue what they get (or run a direct handler that only
// queues), so publishing never blocks on handlers. The index keeps the cost of
// a message independent of how many receivers want other kinds or, for records
// with a routing key (writes: the connection ID), other keys.

#include "Classes/Work/BriefLock.h"
#include "Classes/Bus/SimpleMQ.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

class TSimpleMQReceiver;

class TSimpleMQBus {
public:
  using TReceiveCallback = std::function<void(TSimpleMQBus& iSender, const ISimpleMQMessage& iMessage)>;
  // A handler that runs on the publishing thread as the message is delivered.
  using TDirectHandler = std::function<void(const ISimpleMQMessage& iMessage)>;

  TSimpleMQBus();
  // Every receiver must be gone before the bus.
  ~TSimpleMQBus();

  TSimpleMQBus(const TSimpleMQBus&) = delete;
  TSimpleMQBus& operator=(const TSimpleMQBus&) = delete;

  // A receiver that takes every message. The callback runs on the publishing
  // thread under the bus's lock: it must only queue the message, and must not
  // add or remove receivers (publishing from it is allowed: such messages are
  // delivered right after the one in progress).
  TSimpleMQGuid AddReceiver(TReceiveCallback iCallback);
  // Once this returns, nothing of the receiver is called any more.
  void RemoveReceiver(const TSimpleMQGuid& iHandle);

  void Publish(ISimpleMQMessage iMessage);
  void Publish(const TSimpleMQGuid& iSender, TSimpleMQPayloadPtr iPayload);

  // A filter sees every published message of one payload type before it is
  // delivered and appends what is to be delivered instead to ioDeliver (in
  // order: nothing, the message, a changed one, several). It runs under the
  // bus's lock, so what it passes is delivered in the order it decides; it
  // must not publish nor touch receivers. One filter per bus; set it before
  // anything is published.
  using TPublishFilter =
      std::function<void(const ISimpleMQMessage& iMessage, std::vector<ISimpleMQMessage>& ioDeliver)>;
  void SetPublishFilter(std::type_index iType, TPublishFilter iFilter);
  // Publishes without the filter (for the filter's owner, which made the message).
  void PublishUnfiltered(ISimpleMQMessage iMessage);
  // Runs iProduce under the bus's lock, like a filter, and delivers what it
  // appends, in order and without the filter: for the filter's owner, whose
  // own messages then keep their place among those the filter passes.
  using TProduce = std::function<void(std::vector<ISimpleMQMessage>& ioDeliver)>;
  void PublishProduced(const TProduce& iProduce);
  void SendTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload);

  // Publishes the record iData (moved into the message: one allocation).
  template <class T>
  void PublishData(const TSimpleMQGuid& iSender, T iData)
  {
    Publish(std::make_shared<const TSimpleMQDataMessage<T>>(iSender, TSimpleMQGuid{}, std::move(iData)));
  }
  // Sends the record iData to one receiver.
  template <class T>
  void SendDataTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, T iData)
  {
    Publish(std::make_shared<const TSimpleMQDataMessage<T>>(iSender, iReceiver, std::move(iData)));
  }

private:
  friend class TSimpleMQReceiver;

  using TKeyOf = std::string_view (*)(const TSimpleMQPayload<>& iPayload);

  struct TEntry;
  struct TDirect {
    TEntry* Owner;
    std::type_index Type;
    bool Keyed;
    std::string Key;
    TDirectHandler Handler;
  };
  struct TEntry {
    TSimpleMQGuid Handle;
    TReceiveCallback Callback;            // plain receivers (AddReceiver)
    TSimpleMQReceiver* Receiver = nullptr;  // receivers with handlers
    std::vector<std::unique_ptr<TDirect>> Directs;
    std::vector<std::type_index> DirectTypes;  // the types of Directs
    bool TakesAll = false;
    bool Busy = false;        // something queued or in hand, as of the last offer
    bool InBusyList = false;  // listed in fBusy
    uint64_t LastOffer = 0;
  };
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view iKey) const noexcept { return std::hash<std::string_view>()(iKey); }
  };
  struct TKeyedRoutes {
    TKeyOf KeyOf = nullptr;
    std::unordered_map<std::string, std::vector<TDirect*>, TKeyHash, std::equal_to<>> ByKey;
  };

  // For TSimpleMQReceiver (each under the bus's lock).
  TSimpleMQGuid AddReceiverEntry(TSimpleMQReceiver& iReceiver);
  void AddInterest(const TSimpleMQGuid& iHandle, std::type_index iType);
  void AddInterestInAll(const TSimpleMQGuid& iHandle);
  // iKeyOf set: the handler gets only records whose key is iKey.
  void AddDirect(const TSimpleMQGuid& iHandle, std::type_index iType, TKeyOf iKeyOf, std::string iKey,
                 TDirectHandler iHandler);

  TSimpleMQGuid AddEntry(std::unique_ptr<TEntry> iEntry);
  // Runs iBody under the lock, where publishing from a delivery is deferred.
  template <class TBody>
  void UnderDeliveryLock(TBody&& iBody);
  // Delivers iMessage, then what its delivery published (under the lock).
  void DeliverNow(const ISimpleMQMessage& iMessage);
  void Deliver(const ISimpleMQMessage& iMessage);
  void DeliverToReceiver(TEntry& ioEntry, const ISimpleMQMessage& iMessage, bool iAddressed);
  bool RunDirect(TEntry& ioEntry, const ISimpleMQMessage& iMessage);
  static void CallDirect(const TDirect& iDirect, const ISimpleMQMessage& iMessage);
  void Offer(TEntry& ioEntry, const ISimpleMQMessage& iMessage, uint64_t iStamp);

  TBriefLock fLock;  // everything below; held while a message is delivered
  std::unordered_map<TSimpleMQGuid, std::unique_ptr<TEntry>> fEntries;
  std::vector<TEntry*> fTakeAll;
  std::unordered_map<std::type_index, std::vector<TEntry*>> fByType;
  // Receivers with something queued: while busy a receiver takes every
  // message, so that a handler subscribed from a handler still sees the
  // messages that were on their way. Left lazily once a receiver is idle.
  std::vector<TEntry*> fBusy;
  // Direct handlers, owned by their entries.
  std::unordered_map<std::type_index, std::vector<TDirect*>> fDirect;
  std::unordered_map<std::type_index, TKeyedRoutes> fKeyed;
  uint64_t fOfferStamp = 0;
  // Set once before publishing starts; read without the lock.
  std::type_index fFilterType{typeid(void)};
  TPublishFilter fFilter;
};
