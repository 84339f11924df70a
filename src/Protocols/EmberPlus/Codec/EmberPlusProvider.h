// Serving side of Ember+ without a transport: a tree of nodes and parameters
// that the owner declares and updates, one client per connected consumer
// (identified by the transport's opaque handle), GetDirectory answers from
// the tree, value changes to the clients that have seen the parameter, value
// writes from clients to the owner, and keep-alive and time-out per client.
//
// Outgoing bytes never leave under the engine's lock: each client has a
// queue of encoded bytes, filled under the lock and handed out when the
// outermost engine operation has released it. What a client has not read yet
// is bounded, not the size of one answer: directory answers are encoded a
// few packages at a time as the client takes its bytes, and value changes
// that find the queue full are kept as "latest value due" per parameter.
// So a slow reader gets everything in time, one stalled consumer holds back
// neither the other clients nor the thread that sets values, and the
// transport drops only a client that stops reading.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberGlow.h"
#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"
#include "Protocols/EmberPlus/Codec/EmberPlusBase.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

class TEmberPlusProvider;

class TEmberPlusProviderClient {
public:
  TEmberPlusProviderClient(TEmberPlusProvider& iProvider, void* iHandle);
  TEmberPlusProviderClient(const TEmberPlusProviderClient&) = delete;
  TEmberPlusProviderClient& operator=(const TEmberPlusProviderClient&) = delete;

  void* Handle() const { return fHandle; }
  // An empty array is ignored. Exceptions of callbacks leave after the rest of
  // the bytes were decoded (the first one). The read time-out runs from the
  // last whole frame: bytes that end none (a frame trickled in and never
  // finished) do not extend it, and are checked against it as they come.
  void DataReceived(std::span<const uint8_t> iData);
  void NoDataReceived();
  bool IsParameterSubscribed(const TGlowTreeParameter* iParameter) const;
  // One package with the element's fields of the mask, queued for the client.
  void SendElement(const TGlowTreeElement& iElement, uint32_t iFieldMask);

private:
  friend class TEmberPlusProvider;

  // Elements of one directory answer not yet encoded.
  struct TDirectoryAnswer {
    std::vector<TGlowTreeElement*> Elements = {};
    uint32_t FieldMask = 0;
    bool Subscribe = false;  // parameters among them join the subscriptions when sent
    size_t Next = 0;
  };

  // Encodes held-back values and directory elements while the queue is below
  // its refill mark.
  void Refill();
  bool HasPendingWork() const { return !fPendingValues.empty() || !fPendingDirectories.empty(); }
  void QueueValue(const TGlowTreeParameter& iParameter);
  void QueueDirectoryAnswer(TDirectoryAnswer iAnswer);

  void CommandReceived(const emberplus::GlowCommand& iCommand, emberplus::GlowPathView iPath);
  void ParameterValueFromClient(const emberplus::GlowParameter& iParameter, uint32_t iFields,
                                emberplus::GlowPathView iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);
  // Hands a held value write to the owner (see ParameterValueFromClient).
  void FlushPendingWrite();
  void Queue(std::vector<uint8_t> iBytes);
  // Reports the time-out once it is due (true then).
  bool CheckReadTimeout();

  struct TPendingWrite {
    TGlowPath Path;
    TGlowTreeValue Value;
  };

  TEmberPlusProvider& fProvider;
  void* fHandle;
  emberplus::GlowReader fGlowReader;
  std::unordered_set<const TGlowTreeParameter*> fSubscribedParameters;
  int64_t fLastPacketReceived;  // the last whole frame (or the connect)
  bool fKeepaliveSent = false;
  bool fTimeoutSent = false;
  std::optional<TPendingWrite> fPendingWrite;
  std::deque<TDirectoryAnswer> fPendingDirectories;
  size_t fPendingDirectoryElements = 0;
  std::vector<const TGlowTreeParameter*> fPendingValues;  // latest value due, in order of the first change
  std::unordered_set<const TGlowTreeParameter*> fPendingValueSet;

  // Outgoing queue (guarded by the provider's lock).
  std::vector<uint8_t> fOutput;
  bool fDelivering = false;      // a thread is handing this client's bytes out
  bool fReadySignalled = false;  // OnClientOutputReady raised, output not yet taken
  bool fReadyPending = false;    // OnClientOutputReady due when the operation ends
  bool fDropped = false;
};

class TEmberPlusProvider : public TEmberPlusBase {
public:
  using TClientSendBytesEvent =
    std::function<void(TEmberPlusProvider& iSender, void* iHandle, const std::vector<uint8_t>& iData)>;
  using TClientEvent = std::function<void(TEmberPlusProvider& iSender, void* iHandle)>;
  using TParameterValueEvent =
    std::function<void(TEmberPlusProvider& iSender, TGlowTreeParameter* iParameter, const TGlowTreeValue& iValue)>;

  // Encoded bytes a client may have waiting before further value changes
  // are held back as "latest value due" (one package may go beyond it).
  static constexpr size_t kDefaultMaxClientQueueBytes = 4 * 1024 * 1024;
  // Encoded bytes a client may have waiting at all (keep-alive answers and
  // single packages are queued whatever the mark above); a client beyond it
  // does not read and is dropped.
  static constexpr size_t kDefaultMaxClientBacklogBytes = 64 * 1024 * 1024;
  // Directory answers are encoded while less than this is waiting.
  static constexpr size_t kRefillBytes = 64 * 1024;
  // Directory elements a client may have asked for and not yet taken; a
  // client that asks for more than it reads is dropped.
  static constexpr size_t kMaxPendingDirectoryElements = 1'000'000;

  explicit TEmberPlusProvider(TMillisecondClock iClock = MillisecondClock);
  ~TEmberPlusProvider() override;

  // Seconds. No "off" value: with 0 a keep-alive request follows every
  // received packet on the first idle tick.
  int32_t KeepaliveInterval() const { return fKeepaliveInterval; }
  void SetKeepaliveInterval(int32_t iSeconds) { fKeepaliveInterval = iSeconds; }
  int32_t ReadTimeout() const { return fReadTimeout; }
  void SetReadTimeout(int32_t iSeconds) { fReadTimeout = iSeconds; }
  size_t MaxClientQueueBytes() const { return fMaxClientQueueBytes; }
  void SetMaxClientQueueBytes(size_t iBytes) { fMaxClientQueueBytes = iBytes; }
  size_t MaxClientBacklogBytes() const { return fMaxClientBacklogBytes; }
  void SetMaxClientBacklogBytes(size_t iBytes) { fMaxClientBacklogBytes = iBytes; }

  // A handle already present gets a new client (the old one is freed).
  void AddClient(void* iHandle);
  // An unknown handle changes nothing.
  void RemoveClient(void* iHandle);
  // Throw EGlowTreeError "Invalid client handle" for a handle never added or
  // already removed. A dropped client's bytes and ticks are ignored.
  void ClientDataReceived(void* iHandle, std::span<const uint8_t> iData);
  void ClientNoDataReceived(void* iHandle);

  void DeclareParameterWithType(const std::string& iIdentifierPath, const std::string& iDescription,
                                EGlowParameterType iType, EGlowAccess iAccess);
  void DeclareParameterWithValue(const std::string& iIdentifierPath, const std::string& iDescription,
                                 const TGlowTreeValue& iValue, EGlowAccess iAccess);
  // Sets the value and sends it to every client subscribed to the parameter
  // (also when it did not change). Throws "Unknown parameter: %s" (without
  // iAutoCreate) and "Not a parameter: %s".
  void SetParameterValue(const std::string& iIdentifierPath, const TGlowTreeValue& iValue, bool iAutoCreate);

  // Takes the bytes waiting for the client, encoding held-back answers and
  // values first (empty for an unknown handle, or when nothing is due); used
  // with OnClientOutputReady: call it again until it is empty.
  std::vector<uint8_t> TakeClientOutput(void* iHandle);
  size_t QueuedBytes(void* iHandle);
  bool IsClientSubscribed(void* iHandle, const std::string& iIdentifierPath);

  // Delivery, outside the lock. With OnClientOutputReady assigned the
  // transport pulls: the event says that a client's queue has bytes (raised
  // once until TakeClientOutput empties it; it must not block) and the
  // client's own writer takes them. Otherwise the bytes go to OnClientSendBytes
  // in order, by the thread whose operation queued them, one thread per
  // client at a time.
  TClientSendBytesEvent OnClientSendBytes;
  TClientEvent OnClientOutputReady;
  // A client has sent no whole frame for longer than ReadTimeout.
  TClientEvent OnClientTimeout;
  // A client asked for far more than it read; it gets nothing more and the
  // transport should disconnect it (RemoveClient).
  TClientEvent OnClientDropped;
  // Raised under the lock: a client wrote a value. The tree is not changed.
  TParameterValueEvent OnParameterValueReceived;

private:
  friend class TEmberPlusProviderClient;

  // Runs one engine operation under the lock; the outermost one then hands
  // out queued bytes and raises the client events with the lock released.
  // The body's first exception leaves after that.
  void Operation(const std::function<void()>& iBody);
  TEmberPlusProviderClient& FindClient(void* iHandle);
  void Enqueue(TEmberPlusProviderClient& iClient, std::vector<uint8_t> iBytes);
  // The client gets nothing more; OnClientDropped follows.
  void Drop(TEmberPlusProviderClient& iClient);
  void FinishOperation();
  bool DeliverOne();

  std::map<void*, std::unique_ptr<TEmberPlusProviderClient>> fClients;
  int32_t fKeepaliveInterval = 10;
  int32_t fReadTimeout = 15;
  size_t fMaxClientQueueBytes = kDefaultMaxClientQueueBytes;
  size_t fMaxClientBacklogBytes = kDefaultMaxClientBacklogBytes;
  int fOperationDepth = 0;
  std::vector<void*> fTimedOut;  // events due when the operation ends
  std::vector<void*> fDropped;
};
