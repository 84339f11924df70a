#include "Classes/Engine/Engine.h"

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Log/LogWriter.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Text/TextCompare.h"
#include "Classes/Text/Utf8.h"
#include "Classes/Connections/TypeRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

std::string CompactTimestamp(TDateTime iTime)
{
  const TDateTimeFields f = DecodeDateTime(iTime);
  return fmt::sprintf("%.04d%.02d%.02d%.02d%.02d%.02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

} // namespace

IPersistentStoragePtr DeepClone(const IPersistentStoragePtr& iNode)
{
  if (!iNode) return nullptr;
  switch (iNode->GetType()) {
  case ptArray: {
    IPersistentArrayPtr source = std::const_pointer_cast<IPersistentStorage>(iNode)->AsArray();
    IPersistentArrayPtr copy = NewPersistentArray();
    for (int i = 0; i < source->GetCount(); ++i) copy->Add(DeepClone(source->GetItem(i)));
    return copy;
  }
  case ptObject: {
    IPersistentObjectPtr source = std::const_pointer_cast<IPersistentStorage>(iNode)->AsObject();
    IPersistentObjectPtr copy = NewPersistentObject();
    std::vector<std::string> names;
    source->GetNames(names);
    for (const auto& name : names) copy->Add(name, DeepClone(source->GetValue(name)));
    return copy;
  }
  default:
    return iNode->Clone();
  }
}

TEngine::TEngine(TEngineOptions iOptions) : fOptions(std::move(iOptions))
{
  if (!fOptions.Registry) throw std::logic_error("TEngine needs a connection type registry");
  if (!fOptions.DataFolder.empty() && fOptions.DataFolder.back() != '/') fOptions.DataFolder += '/';

  fMessageBus = std::make_unique<TSimpleMQBus>();
  fLogGate = std::make_unique<TInstalledLogGate>(*fMessageBus, std::make_shared<TLogGate>(fOptions.LogGate),
                                                 fOptions.LogGateFlushInterval);
  fLogWriter = std::make_unique<TLogWriter>(*fMessageBus, fOptions.DataFolder + "Log/");
  EnableDrainWaits(fLogWriter->Receiver());
  fParameterCache = std::make_unique<TParameterCache>(*fMessageBus);
  fMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fMessageBus);

  TRuleEvaluator::TCollaborators collaborators;
  collaborators.GetParameterState = [this](const std::string& iConnection,
                                           const std::string& iParameter) -> std::optional<TParameterState> {
    TParameterState state;
    if (fParameterCache->TryGetParameterState(iConnection, iParameter, state)) return state;
    return std::nullopt;
  };
  collaborators.SendSetParameterValue = [this](TSetParameterValueMessage iMessage) {
    SendSetParameterValue(std::move(iMessage));
  };
  collaborators.Log = [this](TLogMessage iMessage) { fMessageBus->PublishData(TSimpleMQGuid{}, std::move(iMessage)); };
  collaborators.TickCount = fOptions.TickCount;
  fRuleEvaluator = std::make_unique<TRuleEvaluator>(std::move(collaborators));
  fConverterMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fMessageBus);
  EnableDrainWaits(*fConverterMessageReceiver);
  fConverterMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        fRuleEvaluator->HandleParameterStateChange(iMessage);
      });

  const std::string kelm = fOptions.DataFolder + "config-kelm.json";
  fConfigFilename = std::filesystem::exists(kelm) ? kelm : fOptions.DataFolder + "config.json";
  fConfigBackupFolder = fOptions.DataFolder + "backup/";
  LoadConfig();

  fSettings.SetConfig(fConfigTree->FindObjectOrEmpty("Settings"));
  fConnectionContext.Timings = fOptions.ConnectionTimings;
  fConnectionContext.MessageBus = fMessageBus.get();
  fConnectionContext.ParameterCache = fParameterCache.get();
  fConnectionContext.MQTTSettings = fSettings.MQTTSettings;
  fConnectionContext.MQTTBridgeFactory = fOptions.MQTTBridgeFactory;
}

TEngine::~TEngine()
{
  // Connections first (they publish while stopping), then the converter
  // receiver before the cache and evaluator it reads, then the rest; the log
  // writer goes last once it has written everything published so far. A
  // rule script still running is ended first, so nothing waits on it.
  AbandonBackgroundStart();
  fRuleEvaluator->RequestStop();
  // As Finalize does: every link off before any connection stops further.
  std::vector<TConnectionObjects> unfinished;
  for (auto& [id, entry] : fConnections)
    for (TConnectionObjects& objects : TakeUnfinishedStarts(*entry)) unfinished.push_back(std::move(objects));
  for (TConnectionObjects& objects : unfinished) objects.Connection->SwitchLinkOff();
  for (auto& [id, entry] : fConnections)
    if (entry->ActiveConnection) entry->ActiveConnection->SwitchLinkOff();
  unfinished.clear();
  fConnections.clear();
  fConverterMessageReceiver.reset();
  fRuleEvaluator.reset();
  fParameterCache.reset();
  fMessageReceiver.reset();
  fLogGate.reset();  // publishes the repeat counts still open
  DrainLog();
  fLogWriter.reset();
  fMessageBus.reset();
}

void TEngine::DrainLog()
{
  WaitReceiverDrained(*fMessageBus, fLogWriter->Receiver(), fOptions.LogDrainTimeout);
}

TDateTime TEngine::Now() const
{
  return fOptions.Clock ? fOptions.Clock() : NowLocal();
}

void TEngine::LoadConfig()
{
  fConfigTree = NewPersistentObject();
  if (!std::filesystem::exists(fConfigFilename)) return;
  try {
    IPersistentStoragePtr loaded = LoadStorageFromFile(fConfigFilename);
    if (!loaded || loaded->GetType() != ptObject) throw EMessage("The configuration is not a JSON object");
    // The connection list and the settings in another form would load as
    // none, and the first save would drop them: the file is unreadable.
    ReadListSetting(*loaded->AsObject(), "Connections");
    const IPersistentObjectPtr mqtt =
        ReadObjectSetting(*ReadObjectSetting(*loaded->AsObject(), "Settings"), "MQTT", "Settings/MQTT");
    // A port stored as text would read as 1883 (a number past the range
    // saturates where the settings are read).
    ReadLimitedInteger(*mqtt, "Port", 1883, INT64_MIN, INT64_MAX, "Settings/MQTT/Port");
    fConfigTree = loaded->AsObject();
  } catch (const std::exception& e) {
    const std::string kept = KeepUnreadableConfig();
    Notify(fmt::sprintf("Error loading configuration from %s: %s", fConfigFilename, e.what()) + "\n\n" + kept);
  }
}

std::string TEngine::KeepUnreadableConfig()
{
  // The file's bytes are copied before any save can overwrite them.
  const std::string copy = fConfigFilename + ".unreadable-" + CompactTimestamp(Now());
  std::error_code error;
  std::filesystem::copy_file(fConfigFilename, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    LogFmt(llError, "The configuration file could not be copied to %s: %s", copy, error.message());
    return fmt::sprintf("The file could not be copied to %s: %s.", copy, error.message());
  }
  LogFmt(llWarning, "A copy of the configuration file was kept as %s", copy);
  return fmt::sprintf("A copy of the file was kept as %s.", copy);
}

void TEngine::Notify(const std::string& iText) const
{
  if (fOptions.Notifier)
    fOptions.Notifier(iText);
  else
    std::fprintf(stderr, "%s\n", iText.c_str());
}

void TEngine::Initialize()
{
  WaitForBackgroundStart();
  DeclareLoadedParameters(LoadRulesAndConnections());
}

void TEngine::InitializeAndStartInBackground(std::function<void()> iOnStarted)
{
  WaitForBackgroundStart();
  std::vector<TEngineConnectionInfo*> loaded = LoadRulesAndConnections();
  auto start = [this, loaded = std::move(loaded), onStarted = std::move(iOnStarted)] {
    NameCurrentThread("EngineStartup");
    try {
      DeclareLoadedParameters(loaded);
      DoStartEnabledConnections();
    } catch (...) {
      // A start reports its own failure; nothing may end the process here.
    }
    fStartingInBackground.store(false, std::memory_order_release);
    try {
      if (onStarted) onStarted();
    } catch (...) {
    }
    NameCurrentThread("");
  };
  fStartingInBackground.store(true, std::memory_order_release);
  try {
    fBackgroundStart = std::thread(std::move(start));
  } catch (...) {
    fStartingInBackground.store(false, std::memory_order_release);
    throw;
  }
}

void TEngine::WaitForBackgroundStart()
{
  if (fBackgroundStart.joinable() && fBackgroundStart.get_id() != std::this_thread::get_id()) fBackgroundStart.join();
}

void TEngine::AbandonBackgroundStart()
{
  fBackgroundStartAbandoned.store(true, std::memory_order_release);
  WaitForBackgroundStart();
}

std::vector<TEngineConnectionInfo*> TEngine::LoadRulesAndConnections()
{
  Log(llInfo, "Application starting");

  // A rule set that cannot be read is reported (log and notice, naming the
  // path of what is wrong) and runs as no rules at all, never with a part of
  // a rule dropped.
  auto readRules = [](TConverterRuleFolder& oFolder, const IPersistentObjectPtr& iStored, const std::string& iPath) {
    TSettingRecordsReader reader;
    reader.Read(iPath, [&] { oFolder.SetConfig(iStored); });
    reader.Finish();
  };
  auto reportRules = [this](const std::exception& iError, const std::string& iConsequence) {
    const std::string text = fmt::sprintf("Error loading converter rules: %s", iError.what());
    Log(llError, text);
    Notify(fmt::sprintf("Error loading configuration from %s: %s", fConfigFilename, text) + iConsequence);
  };
  TConverterRuleFolder rules;
  if (fConfigTree->HasName("ConverterRules")) {
    try {
      readRules(rules, ReadObjectSetting(*fConfigTree, "ConverterRules"), "ConverterRules");
    } catch (const std::exception& e) {
      // The stored rules stay in the file until rules are set again (a save
      // keeps them); that change replaces them, so the file is copied first.
      rules.Clear();
      fRulesUnreadable = true;
      reportRules(e, "\n\nThe program runs without converter rules. " + KeepUnreadableConfig() +
                         " The next change of the rules replaces the stored rules.");
    }
  } else {
    // Older files keep their rules as connection items of the type "Converter".
    IPersistentArrayPtr items = fConfigTree->FindArrayOrEmpty("Connections");
    for (int i = 0; i < items->GetCount(); ++i) {
      IPersistentStoragePtr item = items->GetItem(i);
      if (!item || item->GetType() != ptObject) continue;
      IPersistentObjectPtr object = item->AsObject();
      if (object->FindString("Type", "") != "Converter") continue;
      try {
        TConverterRuleFolder folder;
        readRules(folder, object, fmt::format("Connections/{}", i + 1));
        folder.Name = object->FindString("ID", "") + " - " + object->FindString("Description", "");
        rules.Folders.push_back(std::move(folder));
      } catch (const std::exception& e) {
        // The item stays in the connection list, so its rules are not lost.
        reportRules(e, "");
      }
    }
  }
  fRuleEvaluator->SetConverterRules(std::move(rules));

  std::vector<TEngineConnectionInfo*> loaded;
  IPersistentArrayPtr items = fConfigTree->FindArrayOrEmpty("Connections");
  loaded.reserve(static_cast<size_t>(items->GetCount()));
  for (int i = 0; i < items->GetCount(); ++i) {
    try {
      IPersistentStoragePtr item = items->GetItem(i);
      if (!item) throw EMessage("Interface not supported");
      IPersistentObjectPtr object = item->AsObject();
      AddConnectionFromConfig(object, object->FindBoolean("Enabled", true));
      loaded.push_back(fConnections.at(object->FindString("ID", "")).get());
    } catch (const std::exception& e) {
      LogFmt(llError, "Error loading connection: %s", e.what());
    }
  }
  return loaded;
}

void TEngine::DeclareLoadedParameters(const std::vector<TEngineConnectionInfo*>& iEntries)
{
  for (TEngineConnectionInfo* entry : iEntries) {
    UpdateStaticParameters(*entry);
    entry->DeclaredAtLoad = true;
  }
}

void TEngine::AddConnectionFromConfig(const IPersistentObjectPtr& iConfig, bool iEnabled)
{
  const std::string id = iConfig->FindString("ID", "");
  if (id.empty()) throw EMessage("ID must not be empty");
  if (fConnections.count(id)) throw EMessage(fmt::sprintf("A connection with ID %s already exists.", id));
  auto entry = std::make_unique<TEngineConnectionInfo>();
  entry->Config = DeepClone(iConfig)->AsObject();
  entry->Info = TConnectionInfo::FromConfig(entry->Config);
  entry->Enabled = iEnabled;
  fConnections.emplace(id, std::move(entry));
}

void TEngine::StartEnabledConnections()
{
  WaitForBackgroundStart();
  DoStartEnabledConnections();
}

void TEngine::DoStartEnabledConnections()
{
  // What the starts hand to the receivers wakes the worker pool once per
  // group of connections instead of once per message.
  constexpr int kConnectionsPerWake = 64;
  TDeferredSignals held;
  int started = 0;
  for (auto& [id, entry] : fConnections) {
    if (fBackgroundStartAbandoned.load(std::memory_order_acquire)) break;
    if (entry->Enabled && entry->State != csRunning && !StartGoesOn(*entry)) {
      DoStartConnection(*entry);
      if (++started % kConnectionsPerWake == 0) TDeferredSignals::HandOn();
    }
  }
}

void TEngine::Finalize()
{
  AbandonBackgroundStart();
  Log(llInfo, "Application closing");
  // No rule script may hold the converter thread from here on: one stuck
  // inside a C call is left behind after a grace.
  fRuleEvaluator->RequestStop();
  // Two passes: every link is switched off (requests and log-ins under way
  // aborted) before any connection stops its servers, queues and lanes, so
  // that no stop waits for work held up by another connection's silent peer.
  // A start still going on is abandoned: it never ran, so it logs no stop.
  std::vector<TConnectionObjects> unfinished;
  for (auto& [id, entry] : fConnections)
    for (TConnectionObjects& objects : TakeUnfinishedStarts(*entry)) unfinished.push_back(std::move(objects));
  for (TConnectionObjects& objects : unfinished) objects.Connection->SwitchLinkOff();
  for (auto& [id, entry] : fConnections)
    if (entry->State == csRunning && entry->ActiveConnection) entry->ActiveConnection->SwitchLinkOff();
  unfinished.clear();
  for (auto& [id, entry] : fConnections)
    if (entry->State == csRunning) DoStopConnection(*entry);
  // So that what the rules report while they stop (a script left behind)
  // reaches the log before it is drained.
  WaitReceiverDrained(*fMessageBus, *fConverterMessageReceiver,
                      TLuaScriptWorker::cDefaultStuckGrace + std::chrono::seconds(1));
}

TEngineConnectionInfo& TEngine::Entry(const std::string& iID) const
{
  auto it = fConnections.find(iID);
  if (it == fConnections.end()) throw EEngineItemNotFound();
  return *it->second;
}

std::vector<TConnectionInfo> TEngine::GetConnections() const
{
  std::vector<TConnectionInfo> result;
  result.reserve(fConnections.size());
  for (const auto& [id, entry] : fConnections) result.push_back(entry->Info);
  std::stable_sort(result.begin(), result.end(),
                   [](const TConnectionInfo& a, const TConnectionInfo& b) { return NaturalCompare(a.ID, b.ID) < 0; });
  return result;
}

TConnectionStateInfo TEngine::GetConnectionState(const std::string& iID) const
{
  const TEngineConnectionInfo& entry = Entry(iID);
  std::lock_guard lock(fStateLock);
  TConnectionStateInfo result;
  result.IsEnabled = entry.Enabled;
  result.State = entry.State;
  result.Starting = entry.Enabled && (entry.StartingConnection != nullptr ||
                                      (entry.State == csStopped && StartingInBackground()));
  result.ErrorMessage = entry.ErrorMessage;
  result.SubState = entry.ActiveConnection ? entry.ActiveConnection->GetState() : cssNotConnected;
  if (entry.ActiveConnection) {
    result.ErrorMessage = entry.ActiveConnection->GetStandingError();
    result.LastError = entry.ActiveConnection->GetLastError();
    result.BridgeError = entry.ActiveConnection->GetBridgeError();
  }
  return result;
}

IPersistentObjectPtr TEngine::GetConnectionConfig(const std::string& iID) const
{
  return DeepClone(Entry(iID).Config)->AsObject();
}

bool TEngine::TryGetConnectionInfo(const std::string& iID, TConnectionInfo& oConnectionInfo) const
{
  auto it = fConnections.find(iID);
  if (it == fConnections.end()) return false;
  oConnectionInfo = it->second->Info;
  return true;
}

TConnectionInfo TEngine::GetConnectionInfo(const std::string& iID) const
{
  return Entry(iID).Info;
}

TConnectionInfo TEngine::AddConnection(const IPersistentObjectPtr& iConfig)
{
  WaitForBackgroundStart();
  if (fConnections.count(iConfig->FindString("ID", ""))) throw EMessage("Duplicates not allowed");
  AddConnectionFromConfig(iConfig, false);
  TEngineConnectionInfo& entry = Entry(iConfig->FindString("ID", ""));
  SaveConfig();
  UpdateStaticParameters(entry);
  return entry.Info;
}

TConnectionInfo TEngine::RenameConnection(const std::string& iOldID, const IPersistentObjectPtr& iNewConfig)
{
  WaitForBackgroundStart();
  const std::string newID = iNewConfig->FindString("ID", "");
  TConnectionInfo existing;
  if (TryGetConnectionInfo(newID, existing))
    throw EMessage(fmt::sprintf("A connection with ID %s already exists.", newID));
  const bool wasEnabled = GetConnectionState(iOldID).IsEnabled;
  const IPersistentObjectPtr oldConfig = GetConnectionConfig(iOldID);

  try {
    RemoveConnection(iOldID);
    AddConnection(iNewConfig);
  } catch (...) {
    // Put the old connection back as it was (each step on its own: when the
    // configuration file cannot be written every save fails, but the table
    // of connections still changes before the save).
    TConnectionInfo info;
    if (TryGetConnectionInfo(newID, info)) try {
        RemoveConnection(newID);
      } catch (...) {
      }
    if (!TryGetConnectionInfo(iOldID, info)) try {
        AddConnection(oldConfig);
      } catch (...) {
      }
    // StartConnection marks the connection enabled and saves before it
    // starts it; when only that save failed, a second call starts it.
    for (int attempt = 0; attempt < 2 && wasEnabled && TryGetConnectionInfo(iOldID, info) &&
                          GetConnectionState(iOldID).State != csRunning;
         ++attempt)
      try {
        StartConnection(iOldID);
      } catch (...) {
      }
    throw;
  }

  TConverterRuleFolder rules = GetConverterRules();
  rules.ReplaceConnectionID(iOldID, newID);
  SetConverterRules(std::move(rules));
  if (wasEnabled) StartConnection(newID);
  return GetConnectionInfo(newID);
}

void TEngine::RemoveConnection(const std::string& iID)
{
  WaitForBackgroundStart();
  TEngineConnectionInfo& entry = Entry(iID);
  if (entry.Enabled) StopConnection(iID);
  EndUnfinishedStarts(entry);
  fConnections.erase(iID);
  SaveConfig();
}

void TEngine::StartConnection(const std::string& iID)
{
  WaitForBackgroundStart();
  TEngineConnectionInfo& entry = Entry(iID);
  if (entry.State == csRunning || StartGoesOn(entry))
    throw std::logic_error(fmt::sprintf("Connection %s is already running", iID));
  if (!entry.Enabled) {
    entry.Enabled = true;
    SaveConfig();
  }
  DoStartConnection(entry);
}

void TEngine::StopConnection(const std::string& iID)
{
  WaitForBackgroundStart();
  TEngineConnectionInfo& entry = Entry(iID);
  EndUnfinishedStarts(entry);
  if (entry.State == csRunning) {
    DoStopConnection(entry);
  } else {
    SetState(entry, csStopped);
    std::lock_guard lock(fStateLock);
    entry.ErrorMessage.clear();
  }
  entry.Enabled = false;
  SaveConfig();
}

void TEngine::SetConnectionConfig(const std::string& iID, const IPersistentObjectPtr& iNewConfig)
{
  WaitForBackgroundStart();
  TEngineConnectionInfo& entry = Entry(iID);
  // Renaming is removal plus addition; changing the ID here would leave the
  // dictionary key and the stored ID apart.
  if (iNewConfig->FindString("ID", "") != iID)
    throw std::logic_error(fmt::sprintf("The configuration of %s cannot change its ID", iID));
  LogFmt(llInfo, "Received new configuration for connection %s", iID);

  auto withoutPlacement = [](const IPersistentObjectPtr& iConfig) {
    IPersistentObjectPtr copy = iConfig->Clone()->AsObject();
    copy->DeleteValue("Location");
    copy->DeleteValue("Group");
    return copy;
  };
  const bool changed = !withoutPlacement(entry.Config)->Equals(withoutPlacement(iNewConfig));

  if (entry.Enabled && changed) {
    EndUnfinishedStarts(entry);
    if (entry.State == csRunning) DoStopConnection(entry);
  }
  entry.Config = DeepClone(iNewConfig)->AsObject();
  entry.Info = TConnectionInfo::FromConfig(entry.Config);
  if (entry.Enabled && changed)
    DoStartConnection(entry);
  else if (changed)
    UpdateStaticParameters(entry);
  SaveConfig();
}

TConverterRuleFolder TEngine::GetConverterRules() const
{
  return *fRuleEvaluator->GetConverterRules();
}

void TEngine::SetConverterRules(TConverterRuleFolder iValue)
{
  // The start in the background changes neither the rules nor what the save
  // writes (configurations and enabled flags), so the rules need not wait.
  fRuleEvaluator->SetConverterRules(std::move(iValue));
  fRulesUnreadable = false;
  SaveConfig();
}

void TEngine::SetSettings(const TGlobalSettings& iValue)
{
  WaitForBackgroundStart();
  fSettings = iValue;
  fConnectionContext.MQTTSettings = iValue.MQTTSettings;
  // Running connections keep their broker; a bridge still without one takes it.
  std::vector<IMQTTBridge*> bridges;
  {
    // A start ending on another thread moves its connection, but only this
    // thread frees connections: the bridges stay valid after the lock.
    std::lock_guard lock(fStateLock);
    for (const auto& [id, entry] : fConnections)
      for (const TConnectionPtr* connection : {&entry->ActiveConnection, &entry->StartingConnection})
        if (auto* parameters = dynamic_cast<TBaseParameterConnection*>(connection->get()))
          if (IMQTTBridge* bridge = parameters->GetMQTTBridge()) bridges.push_back(bridge);
  }
  for (IMQTTBridge* bridge : bridges) bridge->SettingsChanged(iValue.MQTTSettings);
  SaveConfig();
}

void TEngine::SendSetParameterValue(TSetParameterValueMessage iMessage)
{
  fMessageReceiver->PublishData(std::move(iMessage));
}

void TEngine::Log(TLogLevel iLevel, std::string iText)
{
  fMessageBus->PublishData(TSimpleMQGuid{}, TLogMessage::Create(iLevel, "", std::move(iText)));
}

void TEngine::LogConnection(TLogLevel iLevel, const std::string& iConnection, std::string iText)
{
  fMessageBus->PublishData(TSimpleMQGuid{}, TLogMessage::Create(iLevel, iConnection, std::move(iText)));
}

void TEngine::SetState(TEngineConnectionInfo& ioEntry, TConnectionState iState)
{
  {
    std::lock_guard lock(fStateLock);
    if (ioEntry.State == iState) return;
    ioEntry.State = iState;
  }
  fMessageReceiver->PublishData(TConnectionStateMessage::Create(ioEntry.Info.ID, iState));
}

void TEngine::DoStartConnection(TEngineConnectionInfo& ioEntry)
{
  const std::string& id = ioEntry.Info.ID;
  EndUnfinishedStarts(ioEntry);  // what a start that failed later left
  // Made aside and entered once started: a reader on another thread never
  // sees a connection half made.
  std::unique_ptr<TBaseConnectionConfigData> configData;
  TConnectionPtr connection;
  try {
    const TConnectionTypeInfo* type = fOptions.Registry->FindConnectionTypeInfo(ioEntry.Info.ConnectionType);
    if (!type) throw EConnectionError(fmt::sprintf("Unsupported connection type: %s", ioEntry.Info.ConnectionType));
    configData = type->ConfigDataClass.Create();
    configData->SetConfig(ioEntry.Config);
    CheckMQTTClientIDs(ioEntry, *configData);
    if (!ioEntry.DeclaredAtLoad) UpdateStaticParameters(ioEntry);
    ioEntry.DeclaredAtLoad = false;
    connection = type->ConnectionClass.Create(fConnectionContext, *configData);
    // Entered as starting before Start: a start that goes on may end on
    // another thread before Start has returned here.
    TBaseConnection* const starting = connection.get();
    {
      std::lock_guard lock(fStateLock);
      ioEntry.StartingConfigData = std::move(configData);
      ioEntry.StartingConnection = std::move(connection);
    }
    const bool started = starting->Start([this, &ioEntry, starting](std::exception_ptr iError) {
      AsyncStartEnded(ioEntry, starting, std::move(iError));
    });
    if (!started) return;  // AsyncStartEnded enters it
    {
      std::lock_guard lock(fStateLock);
      ioEntry.ActiveConfigData = std::move(ioEntry.StartingConfigData);
      ioEntry.ActiveConnection = std::move(ioEntry.StartingConnection);
      ioEntry.ErrorMessage.clear();
    }
    SetState(ioEntry, csRunning);
    LogConnection(llInfo, id, "Connection started");
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(fStateLock);
      ioEntry.ErrorMessage = e.what();
      // Start failed at once: its callback is never called.
      if (ioEntry.StartingConnection) {
        connection = std::move(ioEntry.StartingConnection);
        configData = std::move(ioEntry.StartingConfigData);
      }
    }
    SetState(ioEntry, csError);
    connection.reset();
    configData.reset();
    LogConnectionFmt(llError, id, "Error starting connection: %s", e.what());
  }
}

void TEngine::AsyncStartEnded(TEngineConnectionInfo& ioEntry, const TBaseConnection* iConnection,
                              std::exception_ptr iError)
{
  std::string error;
  if (iError) try {
      std::rethrow_exception(iError);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  // The whole result under one lock, so that the engine's thread, abandoning
  // the start, never finds it half entered.
  std::lock_guard ending(fStartEndLock);
  {
    std::lock_guard lock(fStateLock);
    if (ioEntry.StartingConnection.get() != iConnection) return;  // abandoned
    if (iError) {
      ioEntry.FailedConfigData = std::move(ioEntry.StartingConfigData);
      ioEntry.FailedConnection = std::move(ioEntry.StartingConnection);
      ioEntry.ErrorMessage = error;
    } else {
      ioEntry.ActiveConfigData = std::move(ioEntry.StartingConfigData);
      ioEntry.ActiveConnection = std::move(ioEntry.StartingConnection);
      ioEntry.ErrorMessage.clear();
    }
  }
  if (iError) {
    SetState(ioEntry, csError);
    LogConnectionFmt(llError, ioEntry.Info.ID, "Error starting connection: %s", error);
  } else {
    SetState(ioEntry, csRunning);
    LogConnection(llInfo, ioEntry.Info.ID, "Connection started");
  }
}

std::vector<TEngine::TConnectionObjects> TEngine::TakeUnfinishedStarts(TEngineConnectionInfo& ioEntry)
{
  std::vector<TConnectionObjects> result;
  std::lock_guard ending(fStartEndLock);
  std::lock_guard lock(fStateLock);
  if (ioEntry.StartingConnection)
    result.push_back({std::move(ioEntry.StartingConfigData), std::move(ioEntry.StartingConnection)});
  if (ioEntry.FailedConnection)
    result.push_back({std::move(ioEntry.FailedConfigData), std::move(ioEntry.FailedConnection)});
  return result;
}

bool TEngine::StartGoesOn(const TEngineConnectionInfo& iEntry) const
{
  std::lock_guard lock(fStateLock);
  return iEntry.StartingConnection != nullptr;
}

void TEngine::CheckMQTTClientIDs(const TEngineConnectionInfo& iEntry,
                                 const TBaseConnectionConfigData& iConfigData) const
{
  // A broker disconnects the older of two clients with one ID, and both
  // reconnect at once: they would evict each other for as long as they run.
  const TMQTTSettings* bridge = fOptions.MQTTBridgeFactory ? &fConnectionContext.MQTTSettings : nullptr;
  const auto uses = iConfigData.MQTTClientUses(bridge);
  if (uses.empty()) return;
  std::lock_guard lock(fStateLock);  // a start ending on another thread moves its objects
  for (const auto& [otherID, other] : fConnections) {
    if (other.get() == &iEntry) continue;
    const TBaseConnectionConfigData* theirConfig =
        other->ActiveConnection     ? other->ActiveConfigData.get()
        : other->StartingConnection ? other->StartingConfigData.get()
                                    : nullptr;
    if (!theirConfig) continue;
    for (const auto& theirs : theirConfig->MQTTClientUses(bridge))
      for (const auto& ours : uses)
        if (ours.ServerURI == theirs.ServerURI && ours.ClientID == theirs.ClientID)
          throw EConnectionError(fmt::format(
              "The MQTT client ID \"{}\" of this connection's {} is also the client ID of the {} of connection "
              "\"{}\" on the same broker; the broker would disconnect one for the other without end. Choose "
              "another client ID",
              Utf8Sanitize(ours.ClientID), ours.Role, theirs.Role, Utf8Sanitize(otherID)));
  }
}

void TEngine::DoStopConnection(TEngineConnectionInfo& ioEntry)
{
  TConnectionObjects running;
  {
    std::lock_guard lock(fStateLock);
    running = {std::move(ioEntry.ActiveConfigData), std::move(ioEntry.ActiveConnection)};
  }
  running.Connection.reset();  // stops it; then its configuration goes
  running.ConfigData.reset();
  {
    std::lock_guard lock(fStateLock);
    ioEntry.ErrorMessage.clear();
  }
  SetState(ioEntry, csStopped);
  LogConnection(llInfo, ioEntry.Info.ID, "Connection stopped");
}

void TEngine::UpdateStaticParameters(TEngineConnectionInfo& ioEntry)
{
  ioEntry.DeclaredAtLoad = false;
  try {
    fParameterCache->RemoveConnection(ioEntry.Info.ID);
    const TConnectionTypeInfo* type = fOptions.Registry->FindConnectionTypeInfo(ioEntry.Info.ConnectionType);
    if (!type) return;
    std::unique_ptr<TBaseConnectionConfigData> data = type->ConfigDataClass.Create();
    if (auto* parameters = dynamic_cast<TBaseParameterConnectionConfigData*>(data.get())) {
      parameters->SetConfig(ioEntry.Config);
      fParameterCache->SetStaticParameters(ioEntry.Info.ID, parameters->EnumerateParameters());
    }
  } catch (...) {
    // Then the connection simply has no static parameters in the cache.
  }
}

void TEngine::HoldSaves()
{
  ++fSaveHolds;
}

void TEngine::SaveHeld()
{
  if (fSaveHolds == 0) throw std::logic_error("SaveHeld without HoldSaves");
  if (--fSaveHolds > 0 || !std::exchange(fSaveHeld, false)) return;
  SaveConfig();
}

void TEngine::SaveConfig()
{
  if (fSaveHolds > 0) {
    fSaveHeld = true;
    return;
  }
  fConfigTree->SetValue("Settings", fSettings.GetConfig());

  std::vector<const TEngineConnectionInfo*> entries;
  for (const auto& [id, entry] : fConnections) entries.push_back(entry.get());
  std::stable_sort(entries.begin(), entries.end(), [](const TEngineConnectionInfo* a, const TEngineConnectionInfo* b) {
    return NaturalCompare(a->Info.ID, b->Info.ID) < 0;
  });
  // A new array (keeping the key's place), with each item a copy of its
  // connection's top level only: a stored configuration is never changed in
  // place (it is replaced whole), so the items may share its members. Deep
  // copies took most of the time of a save of a large configuration.
  IPersistentArrayPtr connections = NewPersistentArray();
  fConfigTree->SetArray("Connections", connections);
  for (const TEngineConnectionInfo* entry : entries) {
    IPersistentObjectPtr item = entry->Config->Clone()->AsObject();
    if (entry->Enabled)
      item->DeleteValue("Enabled");
    else
      item->SetBoolean("Enabled", false);
    connections->Add(item);
  }

  if (!fRulesUnreadable) fConfigTree->SetValue("ConverterRules", fRuleEvaluator->GetConverterRules()->GetConfig());

  const TDateTime now = Now();
  if (!fBackupWritten || now - fLastConfigBackup >= std::chrono::hours(1)) {
    fLastConfigBackup = now;
    fBackupWritten = true;
    ::mkdir(fConfigBackupFolder.c_str(), 0700);
    fConfigTree->Save(fConfigBackupFolder + "config." + CompactTimestamp(now) + ".json");
  }
  fConfigTree->Save(fConfigFilename);
}
