#pragma once
// Base of the connections that exchange parameters: a static parameter list
// from the configuration, UpdateParameter to report a value, one queue through
// which writes reach the type's DoSetParameter one at a time, the optional
// status parameter "_status/connected", and the hook of the per-connection
// MQTT bridge.
//
// A type reports values with UpdateParameter (any thread) and carries writes
// out in DoSetParameter (always in a run of the write queue's lane "UpdateQueue <ID>"),
// dispatching on the parameter name with anchored patterns. A write whose work
// goes on elsewhere (a request waiting on the reactor) is deferred
// (DeferWrite): it holds no thread, and the next write waits until it ends.
//
//   static const TWritePattern cFaderOn("fader/(\\d+)/on");
//   TRegexMatch match;
//   if (ioInfo.Matches(cFaderOn, match)) { ... match.Groups[1] ...; ioInfo.Handled = true; }

#include "Classes/Connections/BaseConnection.h"
#include "Classes/Values/DateTime.h"
#include "Classes/Lanes/PoolLane.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Text/Regex.h"

#include <pcre2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

template <class T>
class TPoolLane;
struct TSetParameterInfo;
class TWorkerPool;

// Name of the status parameter of connections with "StatusParameters" on.
inline constexpr std::string_view cStatusConnectedParameter = "_status/connected";

// A pattern for write dispatch: PCRE syntax, case-sensitive, compiled once and
// matched against the whole parameter name. The anchors are compile options,
// not "^...$" around the text, so an alternation cannot escape them and the
// end cannot match before a trailing line feed.
inline constexpr uint32_t cWritePatternOptions = PCRE2_ANCHORED | PCRE2_ENDANCHORED;

class TWritePattern : public TRegex {
public:
  // Raises ERegexError for a pattern that does not compile.
  explicit TWritePattern(std::string_view iPattern) : TRegex(iPattern, cWritePatternOptions) {}
};

// One queued write.
struct TSetParameterInfo {
  std::string Parameter;
  TParameterValue Value;
  std::string SourceConnection;  // empty for writes that no rule made
  std::string SourceParameter;
  TParameterValue SourceValue;
  std::string Description;
  bool Handled = false;  // set by DoSetParameter when it recognised and carried out the write
  bool Echo = false;     // set by DoSetParameter when EchoValue is to be reported at once
  TParameterValue EchoValue;
  TDateTime Timestamp{};

  static TSetParameterInfo Create(std::string iParameter, const TParameterValue& iValue);
  static TSetParameterInfo CreateFromMessage(const TSetParameterValueMessage& iMessage);

  // Whether the whole parameter name matches; oMatch.Groups holds group 0 (the
  // name) and every capture group.
  bool Matches(const TWritePattern& iPattern, TRegexMatch& oMatch) const;
  // The same with a pattern text, compiled once per process.
  bool Matches(std::string_view iPattern, TRegexMatch& oMatch) const;
  // N of a write to "target/N" (decimal digits) with N in 1..iCount: the
  // numbered targets of the types that send or start something per write.
  // None for any other name, a number out of range included.
  std::optional<int> TargetNumber(int iCount) const;

  // The text with "$DESCRIPTION", "$PARAMETER", "$VALUE", "$SOURCECONNECTION",
  // "$SOURCEPARAMETER", "$SOURCEVALUE" and "$TIMESTAMP" replaced, in this order,
  // each everywhere (a replacement holding a later placeholder is replaced too).
  std::string ReplaceValues(std::string_view iText) const;
};

// The per-connection MQTT bridge as the parameter connection drives it. The
// bridge module implements it; the connection context's factory creates one
// for each connection whose configuration has the bridge on.
class IMQTTBridge {
public:
  virtual ~IMQTTBridge() = default;
  // Called once, from DoAfterStart, when the set-parameter queue already runs.
  // Writes taken from the broker go to TBaseParameterConnection::QueueSetParameter.
  virtual void Start() = 0;
  // Ends the bridge's threads (disconnecting the client). Once it returns the
  // bridge calls nothing on the connection any more. Idempotent, and also
  // called for a bridge that was never started (a failed connection start).
  virtual void Stop() noexcept = 0;
  // The first step of a stop (the connection's link is switched off): no new
  // connect attempt starts, so that a stop of many bridges at once waits for
  // no attempt queued behind another. Any thread; Stop follows.
  virtual void EndAttempts() noexcept {}
  // A reported value, topic relative to the bridge's prefix. Called from any
  // thread, also before Start and after Stop (the bridge queues or ignores it).
  virtual void Publish(const TMQTTMessage& iMessage) = 0;
  // The global MQTT settings changed (GUI thread). A bridge keeps the broker
  // it was created with; one that had no broker host takes the new settings.
  virtual void SettingsChanged(const TMQTTSettings& iSettings) {}
};

class TBaseParameterConnectionConfigData : public TBaseConnectionConfigData {
public:
  // Takes the description by value: a temporary is moved all the way in.
  using TAddParameterProc = std::function<void(TParameterInfo iInfo)>;

  bool MQTTEnabled = false;  // a new configuration has the bridge off; a loaded one without "MQTT" on
  std::string MQTTClientID;
  std::string MQTTTopicPrefix;
  bool StatusParameters = false;

  // The connection's static parameters: "_status/connected" first when
  // StatusParameters is on, then what DoEnumerateParameters adds.
  std::vector<TParameterInfo> EnumerateParameters() const;

  // The base rows, then "MQTT" {"Enabled", "ClientID", "TopicPrefix"} and "StatusParameters".
  static const TSettingsTable& SettingsTable();

  // The bridge's client when the bridge is on.
  std::vector<TMQTTClientUse> MQTTClientUses(const TMQTTSettings* iBridge) const override;

protected:
  // Calls iAdd once per static parameter, in listing order.
  virtual void DoEnumerateParameters(const TAddParameterProc& iAdd) const {}
};

// A deferred write (TBaseParameterConnection::DeferWrite): copyable, any
// thread. Finish hands over the step that ends the write; the step runs in the
// write queue's lane (on the pool), with the write, before any later write,
// and sets Handled and Echo or raises, as DoSetParameter does. A completion
// gone without Finish ends the write as it stood (unhandled).
class TWriteCompletion {
public:
  using TStep = std::function<void(TSetParameterInfo& ioInfo)>;
  TWriteCompletion() = default;
  // The first call of any copy counts.
  void Finish(TStep iStep) const;

private:
  friend class TBaseParameterConnection;
  TLaneContinuation fContinuation;
  std::shared_ptr<std::optional<TSetParameterInfo>> fWrite;  // filled when DoSetParameter returns
  class TBaseParameterConnection* fOwner = nullptr;
};

class TBaseParameterConnection : public TBaseConnection {
public:
  using TConfigDataType = TBaseParameterConnectionConfigData;

  ~TBaseParameterConnection() override;

  // Reports a value: unless iOnlyIfChanged finds it equal to the last value
  // reported with the same test, publishes a TParameterStateChangeMessage and
  // hands the value to the MQTT bridge. Any thread. A value larger than
  // cMaxParameterValueSize is dropped with a warning.
  void UpdateParameter(std::string_view iName, const TParameterValue& iValue, bool iOnlyIfChanged);
  // Says that a value of iSize bytes for iName was dropped for its size (a
  // warning), for a type that skips such a value before holding it whole.
  void ReportValueTooLarge(std::string_view iName, size_t iSize);

  // Declares a parameter at run time through the parameter cache.
  // (A template only so that this header needs no definition of the cache.)
  template <class TCache = TParameterCache>
  void DeclareDynamicParameter(const TParameterInfo& iInfo)
  {
    if (TCache* cache = fContext.ParameterCache) cache->DeclareDynamicParameter(fConnectionID, iInfo);
  }

  // Parameters created from the peer's reports (names no static list of the
  // configuration declares) go through here first, so that a peer cannot grow
  // the parameter table without end. True when iName was taken before or is
  // taken now; false once the connection holds its cap of them (the smaller
  // of fContext.Limits.MaxDynamicParameters and the type's own cap): the first
  // refusal is a standing error (ReportStandingError), later ones are silent.
  // Any thread.
  bool TakeDynamicParameter(std::string_view iName);
  // UpdateParameter for a name the peer chose (an element number or a key
  // of its report): a name of the configuration's static list goes straight
  // on, any other only when TakeDynamicParameter takes it. Any thread.
  void UpdateReportedParameter(std::string_view iName, const TParameterValue& iValue, bool iOnlyIfChanged);
  // How many names TakeDynamicParameter has taken.
  size_t DynamicParameterCount() const;
  // The cap TakeDynamicParameter applies.
  size_t DynamicParameterCap() const { return fDynamicParameterCap; }

  // The sub-state, plus "_status/connected" when StatusParameters is on.
  void SetState(TConnectionSubState iState) override;

  // Entry of every write (bus messages for this connection, the MQTT bridge).
  // Writes arriving before the start or after the stop began are dropped
  // (false), as are writes beyond cMaxQueuedWrites or cMaxQueuedWriteBytes (a
  // warning when the drops begin, their count when a write is taken again)
  // and writes whose value
  // is larger than cMaxParameterValueSize (a warning).
  bool QueueSetParameter(TSetParameterInfo iInfo);

  const TBaseParameterConnectionConfigData& GetParameterConnectionConfigData() const
  {
    return static_cast<const TBaseParameterConnectionConfigData&>(fConfigData);
  }
  // Null when the bridge is off.
  IMQTTBridge* GetMQTTBridge() const { return fMQTTBridge.get(); }

  // The next number of the process-wide update sequence (the first is 1).
  static int64_t NextUpdateSeq();

  // Writes queued beyond this many are dropped with a warning.
  static constexpr size_t cMaxQueuedWrites = 100000;
  // ... and beyond this many bytes (values and texts) together.
  static constexpr size_t cMaxQueuedWriteBytes = cMaxQueuedBytes;

protected:
  // Concrete types derive through TConnectionOf, which checks the class of the
  // configuration the registry hands over.
  TBaseParameterConnection(const TConnectionContext& iContext, TBaseParameterConnectionConfigData& iConfigData);

  // Carries one write out (write queue's lane, one at a time, in arrival order).
  // Sets Handled when it recognised the parameter, Echo (and maybe EchoValue)
  // to report the written value at once. An exception is logged as
  // "Error setting %s: %s" and the write is dropped.
  virtual void DoSetParameter(TSetParameterInfo& ioInfo) {}

  // Inside DoSetParameter: the write goes on after DoSetParameter returns,
  // without a thread, until the completion is finished; the queue takes the
  // next write only then. What DoSetParameter set on the write is kept for
  // the completion's step. A write that a stop ends is not an error to log.
  TWriteCompletion DeferWrite();

  void DoAfterStart() override;
  // Overrides call the inherited one.
  void DoSwitchLinkOff() override;
  void DoStopDelivery() override;

  // The pool the write queue runs on: the shared one, unless the type's
  // writes wait on servers (TBaseRequestConnection).
  virtual TWorkerPool& WritePool() const;

  // A type whose device cannot have more than iCap parameters beyond its
  // static list lowers the cap to that (constructor only).
  void SetDynamicParameterCap(size_t iCap);

private:
  struct TStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view iText) const noexcept { return std::hash<std::string_view>()(iText); }
  };

  // A queued write: taken from the broker or a caller as it is, or a bus
  // message kept as it came (made into a TSetParameterInfo on the queue's
  // thread, so the writer's thread copies nothing).
  using TQueuedWrite = std::variant<TSetParameterInfo, std::shared_ptr<const TSetParameterValueMessage>>;

  bool QueueWrite(TQueuedWrite&& ioWrite);
  static size_t QueuedWriteBytes(const TQueuedWrite& iWrite);
  void ProcessSetParameter(const TQueuedWrite& iItem);
  // The end of a write: its echo, or its failure in the log.
  void EndWrite(TSetParameterInfo& ioInfo, const std::function<void(TSetParameterInfo&)>& iStep);
  void LogWriteError(const std::string& iParameter, const std::string& iError);
  void StopWriteDelivery() noexcept;

  std::unique_ptr<IMQTTBridge> fMQTTBridge;
  std::unique_ptr<TPoolLane<TQueuedWrite>> fSetParameterQueue;
  // The lane running DoSetParameter and the write it defers; the lane's run's.
  TPoolLane<TQueuedWrite>* fWriteLane = nullptr;
  std::shared_ptr<std::optional<TSetParameterInfo>> fDeferredWrite;
  friend class TWriteCompletion;
  std::atomic<bool> fTakingWrites{false};
  bool fQueueFullReported = false;  // guarded by fQueueLock
  size_t fDroppedWrites = 0;        // in the current overflow; guarded by fQueueLock

  std::mutex fQueueLock;  // the queue pointer against QueueSetParameter from other threads
  std::mutex fLastValueLock;
  std::unordered_map<std::string, TParameterValue, TStringHash, std::equal_to<>> fLastValueCache;

  // The names of the static list, made on the first reported update.
  bool IsStaticParameter(std::string_view iName);
  std::once_flag fStaticNamesMade;
  std::unordered_set<std::string, TStringHash, std::equal_to<>> fStaticNames;

  mutable std::mutex fDynamicParameterLock;
  std::unordered_set<std::string, TStringHash, std::equal_to<>> fDynamicParameters;
  size_t fDynamicParameterCap;
  bool fDynamicParameterCapReported = false;  // guarded by fDynamicParameterLock

  std::mutex fStatusLock;
  bool fLastConnectionState = false;
  bool fLastStateSent = false;
};
