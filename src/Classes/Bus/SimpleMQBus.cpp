/*
 * Routes messages under the bus's one lock. A message with a receiver goes to that entry alone: to
 * its direct handlers for the payload type if it has any, and otherwise to its queue or callback.
 * A broadcast goes first to the unkeyed and the key-matched direct handlers of its type, then to
 * the catch-all, typed and busy entries. A per-message stamp makes sure each entry is offered the
 * message at most once. Messages published during a delivery on the same thread wait in a
 * thread-local deferred queue and are delivered right after the message in progress, so delivery
 * never re-enters the lock.
 */
#include "Classes/Bus/SimpleMQBus.h"

#include "Classes/Work/RingQueue.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Work/SimpleThread.h"

#include <algorithm>

namespace {

// The bus this thread is delivering on, and where messages published from
// inside that delivery wait (they follow the message in progress).
struct TDeliveryScope {
  // Set only while this thread holds this bus's lock inside UnderDeliveryLock; compared against
  // this to detect re-entrant publishing.
  const TSimpleMQBus* Bus = nullptr;
  TRingQueue<ISimpleMQMessage>* Deferred = nullptr;
};
// Per thread, so a delivery on one thread never defers another thread's publishing.
thread_local TDeliveryScope tDelivery;

// Removes every copy of iItem and keeps the order of the rest.
template <class V, class P>
void EraseValue(std::vector<V>& ioItems, const P& iItem)
{
  ioItems.erase(std::remove(ioItems.begin(), ioItems.end(), iItem), ioItems.end());
}

}  // namespace

TSimpleMQBus::TSimpleMQBus() = default;

TSimpleMQBus::~TSimpleMQBus() = default;

TSimpleMQGuid TSimpleMQBus::AddReceiver(TReceiveCallback iCallback)
{
  auto entry = std::make_unique<TEntry>();
  entry->Callback = std::move(iCallback);
  // Callback receivers see every message; they are never put in fByType or fBusy.
  entry->TakesAll = true;
  return AddEntry(std::move(entry));
}

TSimpleMQGuid TSimpleMQBus::AddReceiverEntry(TSimpleMQReceiver& iReceiver)
{
  auto entry = std::make_unique<TEntry>();
  entry->Receiver = &iReceiver;
  return AddEntry(std::move(entry));
}

TSimpleMQGuid TSimpleMQBus::AddEntry(std::unique_ptr<TEntry> iEntry)
{
  std::lock_guard lock(fLock);
  // Draws again while the GUID is empty, because the empty GUID means "every receiver" as a
  // message target, or while it is already taken.
  do
    iEntry->Handle = TSimpleMQGuid::Create();
  while (iEntry->Handle.IsEmpty() || fEntries.count(iEntry->Handle));
  TEntry& entry = *iEntry;
  fEntries.emplace(entry.Handle, std::move(iEntry));
  if (entry.TakesAll)
    fTakeAll.push_back(&entry);
  return entry.Handle;
}

void TSimpleMQBus::AddInterest(const TSimpleMQGuid& iHandle, std::type_index iType)
{
  std::lock_guard lock(fLock);
  auto it = fEntries.find(iHandle);
  // An entry that takes everything needs no per-type listing, and unknown handles are ignored.
  if (it == fEntries.end() || it->second->TakesAll)
    return;
  std::vector<TEntry*>& receivers = fByType[iType];
  if (std::find(receivers.begin(), receivers.end(), it->second.get()) == receivers.end())
    receivers.push_back(it->second.get());
}

void TSimpleMQBus::AddInterestInAll(const TSimpleMQGuid& iHandle)
{
  std::lock_guard lock(fLock);
  auto it = fEntries.find(iHandle);
  if (it == fEntries.end() || it->second->TakesAll)
    return;
  it->second->TakesAll = true;
  fTakeAll.push_back(it->second.get());
  // Its typed interests are covered now.
  for (auto& [type, receivers] : fByType)
    EraseValue(receivers, it->second.get());
}

void TSimpleMQBus::AddDirect(const TSimpleMQGuid& iHandle, std::type_index iType, TKeyOf iKeyOf, std::string iKey,
                             TDirectHandler iHandler)
{
  std::lock_guard lock(fLock);
  auto it = fEntries.find(iHandle);
  if (it == fEntries.end())
    return;
  TEntry& entry = *it->second;
  // A direct is keyed exactly when a key function was given.
  entry.Directs.push_back(std::make_unique<TDirect>(TDirect{&entry, iType, iKeyOf != nullptr, std::move(iKey), std::move(iHandler)}));
  TDirect* direct = entry.Directs.back().get();
  if (std::find(entry.DirectTypes.begin(), entry.DirectTypes.end(), iType) == entry.DirectTypes.end())
    entry.DirectTypes.push_back(iType);
  if (direct->Keyed) {
    TKeyedRoutes& routes = fKeyed[iType];
    // There is one key function per payload type, shared by all keyed directs of that type; each
    // call replaces it with the newest one.
    routes.KeyOf = iKeyOf;
    routes.ByKey[direct->Key].push_back(direct);
  } else {
    fDirect[iType].push_back(direct);
  }
}

void TSimpleMQBus::RemoveReceiver(const TSimpleMQGuid& iHandle)
{
  std::unique_ptr<TEntry> removed;  // its callbacks are released outside the lock
  // The guard is declared after removed, so it unlocks first and the entry's callbacks and
  // handlers are destroyed outside the lock.
  std::lock_guard lock(fLock);
  auto it = fEntries.find(iHandle);
  if (it == fEntries.end())
    return;
  removed = std::move(it->second);
  fEntries.erase(it);
  TEntry* entry = removed.get();
  // Every index drops the pointer, so no later delivery touches the freed entry.
  EraseValue(fTakeAll, entry);
  EraseValue(fBusy, entry);
  for (auto& [type, receivers] : fByType)
    EraseValue(receivers, entry);
  for (const std::unique_ptr<TDirect>& direct : entry->Directs) {
    if (direct->Keyed) {
      auto& byKey = fKeyed[direct->Type].ByKey;
      auto key = byKey.find(direct->Key);
      if (key != byKey.end()) {
        EraseValue(key->second, direct.get());
        // Keys with no handlers left are erased so that the key map does not keep growing.
        if (key->second.empty())
          byKey.erase(key);
      }
    } else {
      EraseValue(fDirect[direct->Type], direct.get());
    }
  }
}

void TSimpleMQBus::SetPublishFilter(std::type_index iType, TPublishFilter iFilter)
{
  // Not locked: the filter is read without the lock in Publish, so it must be set before any
  // publishing starts.
  fFilterType = iType;
  fFilter = std::move(iFilter);
}

void TSimpleMQBus::Publish(ISimpleMQMessage iMessage)
{
  if (!iMessage)
    return;
  // Only messages of the filter's type that carry a payload go through the filter.
  if (fFilter && iMessage->PayloadType() == fFilterType && iMessage->Payload()) {
    // Through PublishProduced, the filter's output is delivered in the filter's order, or deferred
    // when publishing comes from inside a delivery.
    PublishProduced([&](std::vector<ISimpleMQMessage>& ioDeliver) {
      try {
        fFilter(iMessage, ioDeliver);
      } catch (...) {
        ioDeliver.assign(1, iMessage);  // a filter that fails loses nothing
      }
    });
    return;
  }
  PublishUnfiltered(std::move(iMessage));
}

template <class TBody>
void TSimpleMQBus::UnderDeliveryLock(TBody&& iBody)
{
  TRingQueue<ISimpleMQMessage> deferred;  // allocates only when used
  // The outer scope is kept by value. If a delivery on bus A publishes to bus B, B installs its
  // own scope and then restores A's, and A's deferred queue stays in effect.
  const TDeliveryScope outer = tDelivery;
  struct TRestore {
    const TDeliveryScope& Outer;
    // Runs during unwinding as well, so a throwing body does not leave tDelivery pointing at this
    // frame's deferred queue.
    ~TRestore() { tDelivery = Outer; }
  } restore{outer};
  // The receivers' threads are woken once the lock is released (declared
  // before the lock, so it ends after it): a woken thread does not run into
  // the lock still held, and the lock is held no longer than the routing.
  const TDeferredSignals wakeAfterUnlock;
  std::lock_guard lock(fLock);
  // Set only once the lock is held, so the scope never names a bus this thread is not delivering
  // on.
  tDelivery = {this, &deferred};
  iBody();
}

void TSimpleMQBus::DeliverNow(const ISimpleMQMessage& iMessage)
{
  Deliver(iMessage);
  // What the delivery published follows it.
  TRingQueue<ISimpleMQMessage>& deferred = *tDelivery.Deferred;
  // FIFO, and messages published by deferred ones join the same queue. If message M publishes X
  // and Y, and X publishes Z, the order is M, X, Y, Z.
  while (!deferred.empty()) {
    ISimpleMQMessage next = std::move(deferred.front());
    deferred.pop_front();
    Deliver(next);
  }
}

void TSimpleMQBus::PublishUnfiltered(ISimpleMQMessage iMessage)
{
  if (!iMessage)
    return;
  if (tDelivery.Bus == this) {
    // Published from inside a delivery on this bus (a receiver reporting an
    // overflow, a direct handler): it follows the message in progress.
    tDelivery.Deferred->push_back(std::move(iMessage));
    return;
  }
  UnderDeliveryLock([&] { DeliverNow(iMessage); });
}

void TSimpleMQBus::PublishProduced(const TProduce& iProduce)
{
  std::vector<ISimpleMQMessage> produced;
  // Inside a delivery on this bus the lock is already held by this thread, so the produced
  // messages are only queued.
  if (tDelivery.Bus == this) {
    // Inside a delivery on this bus: under the lock already.
    iProduce(produced);
    for (ISimpleMQMessage& message : produced)
      if (message)
        tDelivery.Deferred->push_back(std::move(message));
    return;
  }
  UnderDeliveryLock([&] {
    iProduce(produced);
    // Each produced message is delivered together with everything its delivery published before
    // the next produced message starts.
    for (const ISimpleMQMessage& message : produced)
      if (message)
        DeliverNow(message);
  });
}

void TSimpleMQBus::Publish(const TSimpleMQGuid& iSender, TSimpleMQPayloadPtr iPayload)
{
  // The empty receiver GUID makes this a broadcast.
  Publish(std::make_shared<const TSimpleMQMessage>(iSender, TSimpleMQGuid{}, std::move(iPayload)));
}

void TSimpleMQBus::SendTo(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload)
{
  Publish(std::make_shared<const TSimpleMQMessage>(iSender, iReceiver, std::move(iPayload)));
}

void TSimpleMQBus::CallDirect(const TDirect& iDirect, const ISimpleMQMessage& iMessage)
{
  try {
    iDirect.Handler(iMessage);
  } catch (...) {
    // As on a receiver's thread: one failing handler costs nobody else the message.
  }
}

void TSimpleMQBus::Deliver(const ISimpleMQMessage& iMessage)
{
  const TSimpleMQGuid& target = iMessage->GetReceiver();
  if (!target.IsEmpty()) {
    // A target that is not registered drops the message without notice.
    auto it = fEntries.find(target);
    // An entry with a direct handler for this type never gets the message in its queue, even when
    // no keyed handler matched.
    if (it != fEntries.end() && !RunDirect(*it->second, iMessage))
      Offer(*it->second, iMessage, ++fOfferStamp);
    return;
  }

  const std::type_index type = iMessage->PayloadType();
  if (auto direct = fDirect.find(type); direct != fDirect.end())
    for (const TDirect* handler : direct->second)
      CallDirect(*handler, iMessage);
  // Keyed routing needs a payload to read the key from; the lookup uses the string_view directly,
  // thanks to the transparent hash and equality.
  if (auto keyed = fKeyed.find(type); keyed != fKeyed.end() && iMessage->Payload()) {
    auto handlers = keyed->second.ByKey.find(keyed->second.KeyOf(*iMessage->Payload()));
    if (handlers != keyed->second.ByKey.end())
      for (const TDirect* handler : handlers->second)
        CallDirect(*handler, iMessage);
  }

  // One stamp covers the whole message. An entry that is in fByType and in fBusy is offered on the
  // first visit, and on the second Offer returns because LastOffer already equals the stamp.
  const uint64_t stamp = ++fOfferStamp;
  for (size_t i = 0; i < fTakeAll.size(); ++i)
    Offer(*fTakeAll[i], iMessage, stamp);
  if (auto receivers = fByType.find(type); receivers != fByType.end())
    for (TEntry* entry : receivers->second)
      Offer(*entry, iMessage, stamp);
  // Busy entries take every message. Entries found idle are swap-removed, and i is not advanced,
  // so the entry moved into slot i is checked next.
  for (size_t i = 0; i < fBusy.size();) {
    TEntry* entry = fBusy[i];
    Offer(*entry, iMessage, stamp);
    if (entry->Busy) {
      ++i;
    } else {
      // Cleared so that a later busy offer lists the entry again.
      entry->InBusyList = false;
      fBusy[i] = fBusy.back();
      fBusy.pop_back();
    }
  }
}

bool TSimpleMQBus::RunDirect(TEntry& ioEntry, const ISimpleMQMessage& iMessage)
{
  const std::type_index type = iMessage->PayloadType();
  // Returns true whenever the entry has any direct handler of this type, which keeps the message
  // out of the entry's queue.
  if (std::find(ioEntry.DirectTypes.begin(), ioEntry.DirectTypes.end(), type) == ioEntry.DirectTypes.end())
    return false;
  for (const std::unique_ptr<TDirect>& direct : ioEntry.Directs) {
    if (direct->Type != type)
      continue;
    if (direct->Keyed) {
      // The entry exists already, because AddDirect created it for this keyed direct.
      TKeyOf keyOf = fKeyed[type].KeyOf;
      if (!iMessage->Payload() || keyOf(*iMessage->Payload()) != direct->Key)
        continue;
    }
    CallDirect(*direct, iMessage);
  }
  return true;
}

void TSimpleMQBus::Offer(TEntry& ioEntry, const ISimpleMQMessage& iMessage, uint64_t iStamp)
{
  // Stamps start at 1 (they are pre-incremented), so the initial LastOffer of 0 never suppresses
  // the first offer.
  if (ioEntry.LastOffer == iStamp)
    return;
  ioEntry.LastOffer = iStamp;
  try {
    if (ioEntry.Callback) {
      ioEntry.Callback(*this, iMessage);
      return;
    }
    // Types with direct handlers never reach the receiver's own queue.
    if (std::find(ioEntry.DirectTypes.begin(), ioEntry.DirectTypes.end(), iMessage->PayloadType()) !=
        ioEntry.DirectTypes.end())
      return;
    // The receiver's answer is the entry's new busy state; false takes it out of fBusy on the next
    // broadcast.
    ioEntry.Busy = ioEntry.Receiver->ReceiveMessage(iMessage);
    if (ioEntry.Busy && !ioEntry.InBusyList) {
      ioEntry.InBusyList = true;
      fBusy.push_back(&ioEntry);
    }
  } catch (...) {
    // A receiver that cannot take a message must not cost the others theirs.
  }
}
