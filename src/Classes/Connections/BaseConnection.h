#pragma once
// Roots of the two hierarchies every connection type consists of: the
// configuration data (settings and their JSON form) and the running connection.
//
// Declaring a connection type
// ---------------------------
//   class TFooConnectionConfigData final
//       : public TConnectionConfigDataClass<TFooConnectionConfigData, TBaseParameterConnectionConfigData> {
//   public:
//     static constexpr std::string_view ClassID = "Foo";            // persisted "Type", registry key
//     static constexpr std::string_view ClassCategory = "Generic";  // may come from a family base
//     static constexpr std::string_view ClassDescription = "Foo Device";
//     std::string Host;
//     static const TSettingsTable& SettingsTable();  // the base's rows + "Host" (ConnectionSettings.h)
//   };
//
// Class metadata are static members; ordinary name lookup finds the nearest
// declaration, so a subclass's value wins over its ancestors' and a family base
// can carry the category of all its types ("Other" at the root). The class
// helper supplies the virtual constructor (NewInstance, used by Clone and the
// registry) and the instance's class metadata, so a type cannot forget them: a
// configuration class that does not go through the helper stays abstract.
//
// The connection class derives through TConnectionOf (end of this file), which
// checks the configuration's class once and gives it typed as ConfigData():
//
//   class TFooConnection final : public TConnectionOf<TFooConnectionConfigData, TBaseParameterConnection> {
//   public:
//     using TConnectionOf::TConnectionOf;
//   };
//
// Clocks, intervals and limits come from the context (fContext.Timings,
// fContext.Limits), never from extra constructor arguments: the registry
// builds every connection the same way, and tests set the context instead.
//
// Running a connection
// --------------------
//   auto connection = info.ConnectionClass.Create(context, configData);  // TConnectionPtr
//   connection->Start();     // DoStart, then DoAfterStart; may throw
//   connection->Stop();      // explicit; also done by TConnectionPtr's deleter
//
// A type whose start talks to its peer (a log-in) must not hold its owner,
// who starts the other connections meanwhile: its DoStart calls
// ContinueStartLater, hands the talk to the reactor or the pool, and ends it
// with EndAsyncStart. Start then returns false; DoAfterStart follows the
// successful end, and the owner learns the result through the callback it
// gave Start. A stop before the end abandons the start: the callback is not
// called, and nothing of the start outlives Stop.
//
// Stop runs in a fixed order: the connection's bus receiver stops (no more
// writes are taken, no bus handler runs afterwards), then the link to the
// peer is switched off (DoSwitchLinkOff: the TCP and WebSocket bases end their
// link, which ends every write, exchange and event still waiting on the peer,
// so nothing after it can wait on one), then the delivery of writes ends
// (DoStopDelivery: MQTT bridge, set-parameter queue), then the types release
// their own resources (DoStop, each override calling the inherited one
// first). Only then is the object destroyed. An owner stopping many
// connections takes the first two steps for all of them first (SwitchLinkOff).

#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Values/DateTime.h"
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Log/LogGate.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/TcpProbes.h"
#include "Classes/Net/TlsTrust.h"
#include "Classes/Storage/PersistentStorageInterface.h"
#include "Classes/Bus/SimpleMQBus.h"

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class TSimpleMQBus;
class TSimpleMQThreadReceiver;
class TParameterCache;
class TBaseParameterConnection;
class IMQTTBridge;

// Metadata of one configuration-data class.
struct TConnectionConfigDataClassConfig {
  std::string ID;
  std::string Category;
  std::string Description;
};

// The metadata of configuration-data class T, built once per class.
template <class T>
const TConnectionConfigDataClassConfig& ClassConfigOf()
{
  static const TConnectionConfigDataClassConfig cConfig{
      std::string(T::ClassID), std::string(T::ClassCategory), std::string(T::ClassDescription)};
  return cConfig;
}

class TBaseConnectionConfigData {
public:
  static constexpr std::string_view ClassID = "";
  static constexpr std::string_view ClassCategory = "Other";
  static constexpr std::string_view ClassDescription = "";

  std::string ID;
  std::string Description;
  std::string Location;
  std::string Group;
  bool DebugLog = false;

  virtual ~TBaseConnectionConfigData() = default;
  TBaseConnectionConfigData(const TBaseConnectionConfigData&) = delete;
  TBaseConnectionConfigData& operator=(const TBaseConnectionConfigData&) = delete;

  // Metadata of this object's class.
  virtual const TConnectionConfigDataClassConfig& GetClassConfig() const = 0;
  const std::string& GetTypeID() const { return GetClassConfig().ID; }
  const std::string& GetTypeCategory() const { return GetClassConfig().Category; }
  const std::string& GetTypeDescription() const { return GetClassConfig().Description; }

  // A new configuration of this object's class with the defaults of a new connection.
  virtual std::unique_ptr<TBaseConnectionConfigData> NewInstance() const = 0;

  // The rows of "ID", "Description", "Location", "Group" and "DebugLog".
  static const TSettingsTable& SettingsTable();
  // The settings of this object's class: its base classes' rows first.
  virtual const TSettingsTable& Settings() const = 0;

  // "Type", then every setting in table order.
  IPersistentObjectPtr GetConfig() const;
  // Every setting; missing keys and values of the wrong kind take the defaults.
  // A stored number outside its limits takes the default as well and is kept
  // as the range problem (the connection does not start with it).
  void SetConfig(const IPersistentObjectPtr& iConfig);
  // The message of the first setting whose value is not acceptable, or empty.
  std::string Validate() const { return ValidateSettings(Settings(), *this); }
  // "<Key> <value> is out of range <min>..<max>" for the first stored number
  // the last SetConfig found outside its limits, else for the first integer
  // field outside them; empty when every number is within its limits.
  std::string RangeProblem() const;

  // One MQTT client this connection keeps on a broker while it runs. A broker
  // holds one session per client ID and disconnects the older client when
  // another arrives with the same ID, so two of these must never be equal.
  struct TMQTTClientUse {
    std::string ServerURI;
    std::string ClientID;
    std::string Role;  // "MQTT bridge" or "client", for the message
  };
  // The MQTT clients with a fixed ID this connection opens; iBridge is the
  // global bridge's broker or null when there is no bridge.
  virtual std::vector<TMQTTClientUse> MQTTClientUses(const TMQTTSettings* iBridge) const { return {}; }

  // Copies every setting, the ID included, through the JSON form.
  void Assign(const TBaseConnectionConfigData& iOther);
  std::unique_ptr<TBaseConnectionConfigData> Clone() const;

protected:
  TBaseConnectionConfigData() = default;
  // The defaults of a new connection: ID "<type id in lower case>-XXXXXXXX"
  // (eight upper-case hexadecimal digits), Description = the type description.
  void InitNewConfiguration(const TConnectionConfigDataClassConfig& iClass);

private:
  std::string fStoredRangeProblem;  // from the last SetConfig
};

// The class helper every concrete configuration-data class derives through.
template <class TSelf, class TBase>
class TConnectionConfigDataClass : public TBase {
  static_assert(std::is_base_of_v<TBaseConnectionConfigData, TBase>);

public:
  TConnectionConfigDataClass() { this->InitNewConfiguration(ClassConfigOf<TSelf>()); }

  const TConnectionConfigDataClassConfig& GetClassConfig() const override { return ClassConfigOf<TSelf>(); }
  const TSettingsTable& Settings() const override { return TSelf::SettingsTable(); }
  std::unique_ptr<TBaseConnectionConfigData> NewInstance() const override
  {
    return std::make_unique<TSelf>();
  }
};

// Creates the bridge of a parameter connection whose configuration has the
// bridge on; empty: the bridge stays off for every connection.
using TMQTTBridgeFactory = std::function<std::unique_ptr<IMQTTBridge>(TBaseParameterConnection& iConnection)>;

// Milliseconds on a monotonic clock.
using TTickClock = std::function<int64_t()>;
// The process's monotonic millisecond tick count.
int64_t SystemTickClock();
// The local wall-clock time.
using TLocalClock = std::function<TDateTime()>;

// The clocks and intervals connections run on. The defaults are the program's;
// tests shorten the intervals or drive the clocks by hand.
struct TConnectionTimings {
  TTickClock TickClock = &SystemTickClock;  // due times of timers and pulses
  TLocalClock LocalClock = &NowLocal;       // calendar events
  std::chrono::milliseconds RetryInterval{5000};      // between failed connection attempts
  std::chrono::milliseconds MinReconnectDelay{1000};  // first wait after a link that died young
  std::chrono::milliseconds MaxReconnectDelay{30000}; // ... doubled up to this
  std::chrono::milliseconds ShortLinkTime{5000};      // a link shorter than this died young
  std::chrono::milliseconds StableLinkTime{30000};    // a link this long resets the wait
  std::chrono::milliseconds LossSummaryInterval{60000};  // "Connection lost %s times ..." while flapping
  std::chrono::milliseconds LinkCheckInterval{1000};  // between checks of an established link
  std::chrono::milliseconds ConnectTimeout{10000};    // one connection attempt
  std::chrono::milliseconds NoDataInterval{1000};     // TCP reads: silence per no-data event
  std::chrono::milliseconds ServerRequestTimeout{10000};  // servers: time a client has for a whole request
  std::chrono::milliseconds ServerWriteTimeout{10000};    // servers: time a socket may refuse any byte
  std::chrono::milliseconds ClientWriteTimeout{10000};    // client links: time a peer may take no byte
  TTcpClientProbes ClientProbes;  // client links: keep-alive and the deadline for unacknowledged bytes
  std::chrono::milliseconds DatagramSendTimeout{1000};  // UDP sends: time a datagram may wait for room
  std::chrono::milliseconds ReadTimeout{0};  // silence before a link is rebuilt; 0: the protocol's own
  std::chrono::milliseconds PollIntervalUnit{1000};  // one unit of a poll interval configured in seconds

  // The reconnect policy of every self-reconnecting link of a connection.
  TReconnectPolicy Reconnect() const
  {
    return {.RetryInterval = RetryInterval,
            .MinLostDelay = MinReconnectDelay,
            .MaxLostDelay = MaxReconnectDelay,
            .ShortLinkTime = ShortLinkTime,
            .StableLinkTime = StableLinkTime,
            .LinkCheckInterval = LinkCheckInterval,
            .LossSummaryInterval = LossSummaryInterval};
  }
};

// Bounds on what peers can make a connection hold.
struct TConnectionLimits {
  // Distinct parameters a connection takes from its peer beyond those its
  // configuration declares (such as MQTT topics matched by a wildcard or the
  // elements of an Ember+ tree). High enough for the largest real devices (an
  // Ember+ provider of a large mixing system); a type whose device has a
  // smaller bound sets its own (TBaseParameterConnection::SetDynamicParameterCap).
  size_t MaxDynamicParameters = 250000;
};

// What the engine hands to every connection (copied into it).
struct TConnectionContext {
  TSimpleMQBus* MessageBus = nullptr;        // not owned; outlives every connection
  TParameterCache* ParameterCache = nullptr; // not owned; may be null in tests
  TMQTTSettings MQTTSettings;                // as they were when the connection was created
  TMQTTBridgeFactory MQTTBridgeFactory;
  TConnectionTimings Timings;
  TConnectionLimits Limits;
  // CA file that TLS peers are verified against; empty: the system's trust store.
  std::string TrustStore;
};

class TBaseConnection;

// Stops the connection in order, then destroys it.
struct TConnectionDeleter {
  void operator()(TBaseConnection* iConnection) const noexcept;
};
using TConnectionPtr = std::unique_ptr<TBaseConnection, TConnectionDeleter>;

// Creates connection class T the way the registry does.
template <class T>
TConnectionPtr MakeConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
{
  return TConnectionPtr(std::make_unique<T>(iContext, iConfigData).release());
}

class TBaseConnection {
public:
  // The configuration class this layer runs on (see TConnectionOf).
  using TConfigDataType = TBaseConnectionConfigData;

  virtual ~TBaseConnection();
  TBaseConnection(const TBaseConnection&) = delete;
  TBaseConnection& operator=(const TBaseConnection&) = delete;

  // How a start that went on after Start returned ended: null when the
  // connection runs, else why it failed.
  using TStartEnded = std::function<void(std::exception_ptr iError)>;

  // DoStart, then DoAfterStart. Called once, from the owner's thread; a second
  // call, or one after Stop, raises std::logic_error. True when the
  // connection runs on return. False when its start goes on (the type called
  // ContinueStartLater): iOnStartEnded is called once when it ends, on the
  // thread that ends it, after DoAfterStart; never once the stop has begun.
  // The callback must not stop or destroy the connection (the owner does that
  // on its own thread).
  bool Start(TStartEnded iOnStartEnded = {});
  // The ordered stop (see the top of this file). Idempotent; called from the
  // owner's thread, never from one of the connection's own threads.
  void Stop() noexcept;
  // The first steps of Stop alone: the receiver stops and the link is switched
  // off (every write, request and event waiting on the peer ends). An owner
  // stopping many connections does this for all of them before it stops any
  // further, so that no server, queue or lane of one waits for another's
  // peer. Idempotent; Stop does the rest. Owner's thread, like Stop.
  void SwitchLinkOff() noexcept;
  bool IsStopping() const { return fStopping.load(std::memory_order_acquire); }

  const std::string& GetConnectionID() const { return fConnectionID; }
  TBaseConnectionConfigData& GetConfigData() const { return fConfigData; }
  const TConnectionContext& GetContext() const { return fContext; }
  TConnectionSubState GetState() const { return fState.load(std::memory_order_acquire); }
  bool IsDebugLog() const { return fDebugLog; }

  // Publishes a sub-state change; an unchanged state publishes nothing.
  virtual void SetState(TConnectionSubState iState);

  // An error the running connection stays in (a limit reached): logged at
  // llError and kept, so the connection's state (the status window) shows it
  // until the connection stops. The first one is kept; later ones are only
  // logged. Any thread.
  void ReportStandingError(const std::string& iText);
  // The kept error, empty when there is none. Any thread.
  std::string GetStandingError() const;
  // The text of the last error line logged since the link was last up
  // ("Unable to connect: Network is unreachable"), empty when there is none.
  // Any thread.
  std::string GetLastError() const;
  // The MQTT bridge's errors are logged at llError like the connection's own
  // but kept apart: the bridge failing never hides why the device link is
  // down. The last one stands until the bridge connects again. Any thread.
  void LogBridgeError(std::string_view iText);
  void ClearBridgeError();
  std::string GetBridgeError() const;

  void Log(TLogLevel iLevel, std::string_view iText);
  // For lines a peer can cause at will, each different (its error replies,
  // unreadable input): one line per burst of ioBurst (see TLogBurst).
  void LogBurst(TLogBurst& ioBurst, TLogLevel iLevel, std::string_view iText);
  template <class... TArgs>
  void LogFmt(TLogLevel iLevel, std::string_view iFormat, const TArgs&... iArgs)
  {
    Log(iLevel, fmt::sprintf(iFormat, iArgs...));
  }
  // Debug lines exist only while the connection's "DebugLog" is on; otherwise
  // nothing is formatted.
  void LogDebug(std::string_view iText)
  {
    if (fDebugLog) Log(llDebug, iText);
  }
  template <class... TArgs>
  void LogDebugFmt(std::string_view iFormat, const TArgs&... iArgs)
  {
    if (fDebugLog) Log(llDebug, fmt::sprintf(iFormat, iArgs...));
  }
  // Where a TLS client of the connection tells which trust rule accepted a
  // link: the debug log, or nothing while "DebugLog" is off (a refusal is the
  // client's error, logged once whatever "DebugLog" says).
  TTlsLogProc TlsDebugLog()
  {
    if (!fDebugLog) return {};
    return [this](const std::string& iLine) { Log(llDebug, iLine); };
  }

protected:
  // Keeps iConfigData (not owned: it must outlive the connection), creates the
  // connection's own bus receiver. Starts nothing. A configuration with a
  // number outside its limits (RangeProblem) raises EConnectionError
  // "<type> '<ID>': <Key> <value> is out of range <min>..<max>" first.
  TBaseConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

  // The type opens its device, socket or threads here (inherited one first).
  virtual void DoStart() {}
  // Called in DoStart by a type whose start waits on its peer: the start goes
  // on after DoStart returns and is ended by EndAsyncStart.
  void ContinueStartLater();
  // Ends the start that ContinueStartLater continued: null when it went well
  // (DoAfterStart follows), else the error that fails the start. Any thread,
  // once; ignored once the stop has begun. An end that comes while DoStart
  // still runs is taken up by Start itself when DoStart returns.
  void EndAsyncStart(std::exception_ptr iError) noexcept;
  // Work that must follow the type's start.
  virtual void DoAfterStart() {}
  // Switches the link to the peer off, at once, whatever the peer does; runs
  // after the bus receiver has stopped. Overrides call the inherited one first.
  virtual void DoSwitchLinkOff() {}
  // Ends the delivery of writes; runs after the link is off.
  virtual void DoStopDelivery() {}
  // Releases what the type started; overrides call the inherited one first.
  // Runs after a failed Start as well, so it copes with a half-done DoStart.
  virtual void DoStop() {}

  // Sets the sub-state without publishing (for a type's constructor).
  void SetInitialState(TConnectionSubState iState) { fState.store(iState, std::memory_order_release); }

  // The connection's own receiver, for subscribing in DoStart / DoAfterStart.
  // Null once Stop has begun.
  TSimpleMQThreadReceiver* GetMessageReceiver() const { return fMessageReceiver.get(); }

  // Publishes a record on the bus with the connection's receiver as sender;
  // safe from any of the connection's threads, also while stopping.
  template <class T>
  void PublishData(T iData)
  {
    fContext.MessageBus->PublishData(fReceiverHandle, std::move(iData));
  }

  TConnectionContext fContext;
  TBaseConnectionConfigData& fConfigData;
  const std::string fConnectionID;
  const bool fDebugLog;

  // Removes the receiver from the bus and ends its queue (Stop's first step).
  void StopReceiver() noexcept;

private:
  std::atomic<TConnectionSubState> fState{cssConnected};
  std::mutex fStateLock;
  mutable std::mutex fErrorLock;
  std::string fStandingError;
  std::string fLastError;
  std::string fBridgeError;
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
  TSimpleMQGuid fReceiverHandle{};
  std::atomic<bool> fStopping{false};
  // Where a start stands that may end on another thread; the lock is held
  // while an end runs DoAfterStart and the owner's callback, so a stop either
  // comes after them or abandons the start before them.
  enum class TStartPhase { Idle, InDoStart, EndedInDoStart, GoingOn, Over };
  std::mutex fStartLock;
  TStartPhase fStartPhase = TStartPhase::Idle;
  bool fContinuesLater = false;
  std::exception_ptr fEarlyStartError;  // of an end that came during DoStart
  TStartEnded fOnStartEnded;
  bool fStarted = false;  // owner's thread only, like fStopped
  bool fLinkSwitchedOff = false;
  bool fStopped = false;
};

// The typed base of every concrete connection class. TBase is the family's
// connection base (TBaseConnection, TBaseParameterConnection, a TCP variant);
// TConfigData the configuration class the connection runs on, or a base class
// shared by the types it serves. The configuration's class is checked here,
// once, when the registry (or a test) creates the connection; ConfigData()
// then hands it out typed. Clocks and intervals come from the context:
//
//   class TFooConnection final : public TConnectionOf<TFooConnectionConfigData, TBaseParameterConnection> {
//   public:
//     TFooConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
//         : TConnectionOf(iContext, iConfigData) { ... ConfigData().Host ... }
//   protected:
//     void DoStart() override { ... fContext.Timings.TickClock() ... }
//   };
template <class TConfigData, class TBase>
class TConnectionOf : public TBase {
  static_assert(std::is_base_of_v<TBaseConnection, TBase>, "TBase is a connection base class");
  static_assert(std::is_base_of_v<typename TBase::TConfigDataType, TConfigData>,
                "the configuration class derives from the one its connection base runs on");

public:
  using TConfigDataType = TConfigData;

  // iConfigData must be a TConfigData (std::bad_cast otherwise); it is not
  // owned and must outlive the connection.
  TConnectionOf(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
      : TBase(iContext, dynamic_cast<TConfigData&>(iConfigData))
  {
  }

  const TConfigData& ConfigData() const { return static_cast<const TConfigData&>(this->fConfigData); }
};
