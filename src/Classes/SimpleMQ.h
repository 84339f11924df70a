#pragma once
// Messages of the in-process bus: a sender, a receiver (empty = every receiver)
// and a shared, immutable payload object. There are no topics; receivers pick
// messages by the payload's type.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

class TSimpleMQMessage {
public:
  TSimpleMQMessage(const TSimpleMQGuid& iSender, const TSimpleMQGuid& iReceiver, TSimpleMQPayloadPtr iPayload)
      : fSender(iSender),
        fReceiver(iReceiver),
        fPayload(std::move(iPayload)),
        fPayloadType(fPayload ? std::type_index(typeid(*fPayload)) : std::type_index(typeid(void)))
  {
  }

  const TSimpleMQGuid& GetSender() const { return fSender; }
  // The empty GUID: addressed to every receiver.
  const TSimpleMQGuid& GetReceiver() const { return fReceiver; }
  // May be null when a caller published no payload.
  const TSimpleMQPayloadPtr& GetPayload() const { return fPayload; }
  // The dynamic type of the payload (typeid(void) without one).
  std::type_index PayloadType() const { return fPayloadType; }

private:
  const TSimpleMQGuid fSender;
  const TSimpleMQGuid fReceiver;
  const TSimpleMQPayloadPtr fPayload;
  const std::type_index fPayloadType;
};

// Messages are reference-counted and immutable once made.
using ISimpleMQMessage = std::shared_ptr<const TSimpleMQMessage>;
