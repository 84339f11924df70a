#pragma once
// Messages of the in-process bus: a sender, a receiver (empty = every receiver)
// and a shared, immutable payload object. There are no topics; receivers pick
// messages by the payload's type.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

// 128-bit identifier of a bus endpoint; the all-zero value is the empty GUID.
struct TSimpleMQGuid {
  uint64_t Hi = 0;
  uint64_t Lo = 0;

  bool IsEmpty() const { return Hi == 0 && Lo == 0; }
  friend bool operator==(const TSimpleMQGuid&, const TSimpleMQGuid&) = default;
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string ToString() const;
  // A new random (version 4) GUID.
  static TSimpleMQGuid Create();
};

template <>
struct std::hash<TSimpleMQGuid> {
  size_t operator()(const TSimpleMQGuid& iGuid) const noexcept { return std::hash<uint64_t>()(iGuid.Hi ^ (iGuid.Lo * 0x9E3779B97F4A7C15ull)); }
};

// TSimpleMQPayload<> is the base of every payload; TSimpleMQPayload<T> holds a
// copy of one record of type T (final, so that a receiver can match it by its
// exact type).
template <class T = void>
class TSimpleMQPayload;

template <>
class TSimpleMQPayload<void> {
public:
  virtual ~TSimpleMQPayload() = default;
};

template <class T>
class TSimpleMQPayload final : public TSimpleMQPayload<void> {
public:
  explicit TSimpleMQPayload(T iData) : fData(std::move(iData)) {}
  const T& Data() const { return fData; }

  const T fData;
};

using TSimpleMQPayloadPtr = std::shared_ptr<const TSimpleMQPayload<>>;

// A record type may name the key the bus routes it by (for example the
// connection a write is addressed to) with a member BusRoutingKey(); handlers
// subscribed for one key then get only the records carrying that key.
// A record type may tell how many bytes it holds beyond its own size (texts,
// values) with a member ByteSize(); queues bounded in bytes count messages by it.
template <class T>
concept CSimpleMQSizedRecord = requires(const T& iRecord) {
  { iRecord.ByteSize() } -> std::convertible_to<size_t>;
};

template <class T>
concept CSimpleMQRoutedRecord = requires(const T& iRecord) {
  { iRecord.BusRoutingKey() } -> std::convertible_to<std::string_view>;
};

class TSimpleMQMessage : public std::enable_shared_from_this<TSimpleMQMessage> {
public:
  TSimpleMQMessage(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload)
      : fSender(iSender),
        fReceiver(iReceiver),
        fPayloadOwner(std::move(iPayload)),
        fPayload(fPayloadOwner.get()),
        fPayloadType(fPayload ? std::type_index(typeid(*fPayload)) : std::type_index(typeid(void))),
        fByteSize(sizeof(TSimpleMQMessage))
  {
  }
  virtual ~TSimpleMQMessage() = default;

  // The bytes the message holds, as far as its record tells (for queues
  // bounded in bytes); a message shared by several queues counts in each.
  size_t ByteSize() const { return fByteSize; }

  const TSimpleMQGuid& GetSender() const { return fSender; }
  // The empty GUID: addressed to every receiver.
  const TSimpleMQGuid& GetReceiver() const { return fReceiver; }
  // May be null when a caller published no payload. Shares the message's
  // ownership when the payload lives inside the message.
  TSimpleMQPayloadPtr GetPayload() const
  {
    if (fPayloadOwner || !fPayload)
      return fPayloadOwner;
    return TSimpleMQPayloadPtr(shared_from_this(), fPayload);
  }
  // The payload without touching reference counts (valid while the message is).
  const TSimpleMQPayload<>* Payload() const { return fPayload; }
  // The dynamic type of the payload (typeid(void) without one).
  std::type_index PayloadType() const { return fPayloadType; }

protected:
  // For messages that carry their payload inside themselves (one allocation).
  TSimpleMQMessage(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, const TSimpleMQPayload<>& iPayload,
                   std::type_index iPayloadType, size_t iByteSize)
      : fSender(iSender), fReceiver(iReceiver), fPayload(&iPayload), fPayloadType(iPayloadType), fByteSize(iByteSize)
  {
  }

private:
  const TSimpleMQGuid fSender;
  const TSimpleMQGuid fReceiver;
  const TSimpleMQPayloadPtr fPayloadOwner;  // empty when the payload lives in a derived message
  const TSimpleMQPayload<>* const fPayload;
  const std::type_index fPayloadType;
  const size_t fByteSize;
};

template <class T>
struct TSimpleMQPayloadHolder {
  explicit TSimpleMQPayloadHolder(T iData) : fHeld(std::move(iData)) {}
  const TSimpleMQPayload<T> fHeld;
};

// A message and its record payload in one allocation. The payload is a base
// built before the message part, which then only takes its address.
template <class T>
class TSimpleMQDataMessage final : private TSimpleMQPayloadHolder<T>, public TSimpleMQMessage {
public:
  TSimpleMQDataMessage(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, T iData)
      : TSimpleMQPayloadHolder<T>(std::move(iData)),
        TSimpleMQMessage(iSender, iReceiver, this->fHeld, std::type_index(typeid(TSimpleMQPayload<T>)),
                         RecordBytes(this->fHeld.fData))
  {
  }

private:
  static size_t RecordBytes(const T& iData)
  {
    if constexpr (CSimpleMQSizedRecord<T>)
      return sizeof(TSimpleMQDataMessage) + iData.ByteSize();
    else
      return sizeof(TSimpleMQDataMessage);
  }
};

// Messages are reference-counted and immutable once made.
using ISimpleMQMessage = std::shared_ptr<const TSimpleMQMessage>;
