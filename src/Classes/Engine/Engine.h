#pragma once
// The one central object of a running program: it owns the message bus, the
// log writer, the parameter cache, the configuration tree, the configured
// connections and the converter rules; it starts and stops connections,
// declares their static parameters and saves the configuration file (with
// hourly backups) after every change made through its operations.
//
// Operations are called from one thread (the GUI thread, or the main thread
// in headless mode). Rule evaluation runs on the engine's converter receiver.
// A window that must not wait for the start hands it to a thread of its own
// (InitializeAndStartInBackground); until that has ended, every operation
// that changes connections or settings waits for it (a window queues its
// commands instead, StartingInBackground), and reads see each connection
// either before or after its start (GetConnectionState: Starting before).
//
// A connection whose start talks to its peer (a log-in) holds up no other
// start: its start ends later, on the thread that ends it, which then enters
// the connection as running (or failed) with the same state message and log
// line an ordinary start gives. Until then the connection shows as Starting;
// stopping it, changing it or ending the program abandons the start.

#include "Classes/Connections/BaseConnection.h"
#include "Classes/Rules/ConverterRule.h"
#include "Classes/Values/DateTime.h"
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Log/LogGate.h"
#include "Classes/Storage/PersistentStorageInterface.h"
#include "Classes/Rules/RuleEvaluation.h"

#include <fmt/printf.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TSimpleMQBus;
class TSimpleMQThreadReceiver;
class TLogWriter;
class TParameterCache;
class TConnectionTypeRegistry;

// One configured connection.
struct TEngineConnectionInfo {
  TConnectionInfo Info;
  bool Enabled = false;
  // Set on the engine's thread, and by a start that ends on another one.
  std::atomic<TConnectionState> State{csStopped};
  std::string ErrorMessage;
  // The engine's own copy, replaced whole and never changed in place (the
  // saved tree shares its members).
  IPersistentObjectPtr Config;
  // While running; the connection goes before its configuration data.
  std::unique_ptr<TBaseConnectionConfigData> ActiveConfigData;
  TConnectionPtr ActiveConnection;
  // While a start goes on after the engine's call returned (a log-in).
  std::unique_ptr<TBaseConnectionConfigData> StartingConfigData;
  TConnectionPtr StartingConnection;
  // A start that failed on another thread leaves its connection here: only
  // the engine's thread stops and frees connections.
  std::unique_ptr<TBaseConnectionConfigData> FailedConfigData;
  TConnectionPtr FailedConnection;
  // The cache holds the static parameters declared from Config when the
  // configuration was loaded, and the connection has not run since: its
  // first start need not declare them again.
  bool DeclaredAtLoad = false;
};

struct TEngineOptions {
  // The data folder, ending with "/"; the log writer uses its "Log" subfolder.
  std::string DataFolder;
  // The connection types (not owned; outlives the engine).
  const TConnectionTypeRegistry* Registry = nullptr;
  // Reports a configuration that cannot be read: a dialog in the GUI, standard
  // error in headless mode. Never blocks a service. Empty: standard error.
  std::function<void(const std::string& iText)> Notifier;
  // Local wall-clock time for backup names and their hourly rhythm. Empty: NowLocal.
  std::function<TDateTime()> Clock;
  // Creates the MQTT bridge of a connection whose configuration has it on (the
  // bridge reads the global settings from the connection's context). Empty:
  // connections run without a bridge.
  TMQTTBridgeFactory MQTTBridgeFactory;
  // Monotonic milliseconds for feedback suppression. Empty: the steady clock.
  TRuleEvaluator::TTickClock TickCount;
  // How long destruction waits for the log writer to write the last lines.
  std::chrono::milliseconds LogDrainTimeout{2000};
  // How log messages are cut and their repeats folded (LogGate.h), and how
  // often the counts of ended repeat windows are published.
  TLogGateOptions LogGate;
  std::chrono::milliseconds LogGateFlushInterval{1000};
  // The intervals every connection runs on (tests shorten them).
  TConnectionTimings ConnectionTimings;
};

class TEngine {
public:
  // Creates bus, log writer, parameter cache and receivers, and loads the
  // configuration file ("config-kelm.json" when it exists, else "config.json").
  explicit TEngine(TEngineOptions iOptions);
  // Stops every receiver before freeing what it reads, then drains the log.
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  // Logs "Application starting", reads the rules and the connections.
  void Initialize();
  void StartEnabledConnections();
  // Initialize, then StartEnabledConnections, for a caller that must not
  // wait for them: the rules and the list of connections are read here (so
  // GetConnections answers at once); declaring the static parameters and
  // starting the enabled connections, in the order the two would, run on the
  // thread "EngineStartup". iOnStarted runs on that thread when it is done.
  void InitializeAndStartInBackground(std::function<void()> iOnStarted);
  // Whether the background start still runs; waiting for its end.
  bool StartingInBackground() const { return fStartingInBackground.load(std::memory_order_acquire); }
  void WaitForBackgroundStart();
  // The program ends: the start in the background starts no further
  // connection (the one it is starting finishes), and this waits for it.
  void AbandonBackgroundStart();
  // Logs "Application closing" and stops every running connection.
  void Finalize();

  std::vector<TConnectionInfo> GetConnections() const;
  TConnectionStateInfo GetConnectionState(const std::string& iID) const;
  IPersistentObjectPtr GetConnectionConfig(const std::string& iID) const;
  bool TryGetConnectionInfo(const std::string& iID, TConnectionInfo& oConnectionInfo) const;
  TConnectionInfo GetConnectionInfo(const std::string& iID) const;

  TConnectionInfo AddConnection(const IPersistentObjectPtr& iConfig);
  void RemoveConnection(const std::string& iID);
  void StartConnection(const std::string& iID);
  void StopConnection(const std::string& iID);
  void SetConnectionConfig(const std::string& iID, const IPersistentObjectPtr& iNewConfig);
  // Gives connection iOldID the configuration iNewConfig under its new "ID":
  // the old connection is removed and the new one added, every rule's source,
  // condition and destinations are rewritten to the new ID, and the
  // connection starts again when it was enabled. An ID in use raises
  // EMessage "A connection with ID %s already exists."; when removing or
  // adding fails, the old connection is put back as it was (restarted when it
  // was enabled) and the error is raised again. Returns the new connection.
  TConnectionInfo RenameConnection(const std::string& iOldID, const IPersistentObjectPtr& iNewConfig);

  TConverterRuleFolder GetConverterRules() const;
  void SetConverterRules(TConverterRuleFolder iValue);
  TGlobalSettings Settings() const { return fSettings; }
  void SetSettings(const TGlobalSettings& iValue);

  // Operations between HoldSaves and SaveHeld do not save each; SaveHeld
  // saves once when any of them would have (commands carried out one after
  // another write a large configuration once, not once each). Calls nest: the
  // outermost SaveHeld saves. Its error goes to its caller.
  void HoldSaves();
  void SaveHeld();

  void SendSetParameterValue(TSetParameterValueMessage iMessage);

  TSimpleMQBus& MessageBus() const { return *fMessageBus; }
  TParameterCache& ParameterCache() const { return *fParameterCache; }
  const std::string& ConfigFilename() const { return fConfigFilename; }
  const std::string& ConfigBackupFolder() const { return fConfigBackupFolder; }

  void Log(TLogLevel iLevel, std::string iText);
  void LogConnection(TLogLevel iLevel, const std::string& iConnection, std::string iText);
  template <class... TArgs>
  void LogFmt(TLogLevel iLevel, std::string_view iFormat, const TArgs&... iArgs)
  {
    Log(iLevel, fmt::sprintf(iFormat, iArgs...));
  }
  template <class... TArgs>
  void LogConnectionFmt(TLogLevel iLevel, const std::string& iConnection, std::string_view iFormat,
                        const TArgs&... iArgs)
  {
    LogConnection(iLevel, iConnection, fmt::sprintf(iFormat, iArgs...));
  }

private:
  TEngineConnectionInfo& Entry(const std::string& iID) const;
  void LoadConfig();
  // Copies the configuration file aside as "<file>.unreadable-<time>" (what
  // the program could not read in it would be lost at the next save); the
  // sentence for the notice that says where (or why not).
  std::string KeepUnreadableConfig();
  // Shows a load error: the notifier, else standard error.
  void Notify(const std::string& iText) const;
  // Initialize without the declarations: the loaded connections, in the
  // configuration's order.
  std::vector<TEngineConnectionInfo*> LoadRulesAndConnections();
  void DeclareLoadedParameters(const std::vector<TEngineConnectionInfo*>& iEntries);
  void DoStartEnabledConnections();
  void AddConnectionFromConfig(const IPersistentObjectPtr& iConfig, bool iEnabled);
  void DoStartConnection(TEngineConnectionInfo& ioEntry);
  // The end of a start that went on after DoStartConnection returned (the
  // connection's thread); nothing when the start was abandoned meanwhile.
  void AsyncStartEnded(TEngineConnectionInfo& ioEntry, const TBaseConnection* iConnection, std::exception_ptr iError);
  // A connection and its configuration (the connection is freed first).
  struct TConnectionObjects {
    std::unique_ptr<TBaseConnectionConfigData> ConfigData;
    TConnectionPtr Connection;
  };
  // Takes what a start going on and a failed one left of the entry; the start
  // going on is abandoned (its end changes nothing any more). The caller
  // switches their links off and frees them.
  std::vector<TConnectionObjects> TakeUnfinishedStarts(TEngineConnectionInfo& ioEntry);
  // The same for one entry, freeing them at once.
  void EndUnfinishedStarts(TEngineConnectionInfo& ioEntry) { TakeUnfinishedStarts(ioEntry); }
  bool StartGoesOn(const TEngineConnectionInfo& iEntry) const;
  // Throws when a running connection already uses one of the MQTT client IDs
  // this one would open on the same broker.
  void CheckMQTTClientIDs(const TEngineConnectionInfo& iEntry, const TBaseConnectionConfigData& iConfigData) const;
  void DoStopConnection(TEngineConnectionInfo& ioEntry);
  void SetState(TEngineConnectionInfo& ioEntry, TConnectionState iState);
  void UpdateStaticParameters(TEngineConnectionInfo& ioEntry);
  void SaveConfig();
  TDateTime Now() const;
  void DrainLog();

  TEngineOptions fOptions;
  std::string fConfigFilename;
  std::string fConfigBackupFolder;
  IPersistentObjectPtr fConfigTree;
  TDateTime fLastConfigBackup{};
  bool fBackupWritten = false;
  bool fRulesUnreadable = false;
  int fSaveHolds = 0;
  bool fSaveHeld = false;

  std::unique_ptr<TSimpleMQBus> fMessageBus;
  std::unique_ptr<TInstalledLogGate> fLogGate;
  std::unique_ptr<TLogWriter> fLogWriter;
  std::unique_ptr<TParameterCache> fParameterCache;
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
  std::unique_ptr<TRuleEvaluator> fRuleEvaluator;
  std::unique_ptr<TSimpleMQThreadReceiver> fConverterMessageReceiver;
  TConnectionContext fConnectionContext;
  std::map<std::string, std::unique_ptr<TEngineConnectionInfo>> fConnections;
  // Guards what a start in the background changes and the operations read
  // meanwhile: each entry's State, ErrorMessage and active objects.
  mutable std::mutex fStateLock;
  // Held by a start ending on another thread while it enters its result
  // (objects, state message, log line), and by the engine's thread while it
  // abandons a start: the two never interleave. Taken before fStateLock.
  std::mutex fStartEndLock;
  std::thread fBackgroundStart;
  std::atomic<bool> fStartingInBackground{false};
  // Set when the program ends: the start in the background starts no further connection.
  std::atomic<bool> fBackgroundStartAbandoned{false};
  TGlobalSettings fSettings;
};

// The error of an operation naming a connection that does not exist.
class EEngineItemNotFound : public std::out_of_range {
public:
  EEngineItemNotFound() : std::out_of_range("Item not found") {}
};

// A full copy of a JSON tree (Clone copies one level only).
IPersistentStoragePtr DeepClone(const IPersistentStoragePtr& iNode);
