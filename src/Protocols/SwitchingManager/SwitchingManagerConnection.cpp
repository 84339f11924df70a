/*
 * Holds the connection's server settings and the extender and scenario lists that the dialog
 * fetches, offers one write parameter for each of them, and turns writes into Switching Manager
 * calls. DoStart creates the client and logs in asynchronously. RequestRunner hands each of the
 * client's requests to the base class's StartHttpRequest. DoSetParameter checks the written path
 * and value and starts a call, and the end built by EndOfWrite completes the deferred write.
 * DoStop first lets the base class end every request under way, and only then drops the client
 * that the pending callbacks point to.
 */
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Work/WorkerPool.h"
#include "Protocols/SwitchingManager/SwitchingManagerClient.h"

#include <fmt/printf.h>

#include <algorithm>
#include <stdexcept>

namespace {

using T = TSwitchingManagerConnectionConfigData;

// Writes the list as an array of objects with ID, Name and IsRemote, in list order. ReadExtenders
// reads the same keys back.
void WriteExtenders(const T& iData, IPersistentObject& iConfig)
{
  IPersistentArrayPtr extenders = iConfig.CreateArray("Extenders");
  for (const TSwitchingManagerExtenderInfo& extender : iData.Extenders)
    extenders->AddObject()
        ->SetString("ID", extender.ID)
        ->SetString("Name", extender.Name)
        ->SetBoolean("IsRemote", extender.IsRemote);
}

void ReadExtenders(T& iData, const IPersistentObjectPtr& iConfig)
{
  // The list is cleared first so that a read replaces the held extenders instead of appending to
  // them. A missing key reads as an empty string or false.
  iData.Extenders.clear();
  ReadRecordList(*iConfig, "Extenders", [&](int, const IPersistentObjectPtr& iExtender) {
    iData.Extenders.push_back({iExtender->FindString("ID", ""), iExtender->FindString("Name", ""),
                               iExtender->FindBoolean("IsRemote", false)});
  });
}

// Same layout as the extenders, with ID and Name only.
void WriteScenarios(const T& iData, IPersistentObject& iConfig)
{
  IPersistentArrayPtr scenarios = iConfig.CreateArray("Scenarios");
  for (const TSwitchingManagerScenarioInfo& scenario : iData.Scenarios)
    scenarios->AddObject()->SetString("ID", scenario.ID)->SetString("Name", scenario.Name);
}

void ReadScenarios(T& iData, const IPersistentObjectPtr& iConfig)
{
  iData.Scenarios.clear();
  ReadRecordList(*iConfig, "Scenarios", [&](int, const IPersistentObjectPtr& iScenario) {
    iData.Scenarios.push_back({iScenario->FindString("ID", ""), iScenario->FindString("Name", "")});
  });
}

// True only for a nonempty run of ASCII digits: "12" passes, while "", "-1" and "1a" do not.
bool IsDigits(std::string_view iText)
{
  return !iText.empty() && std::all_of(iText.begin(), iText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A string parameter offering the extenders of the other side.
TParameterValueDefinition ExtenderChoice(const TSwitchingManagerExtenderInfoArray& iExtenders, bool iRemote)
{
  // Builds CRLF-separated lines for the extenders of one side. For example, ID "7" named "Desk"
  // adds "7\r\n" to the pick list and "7=Desk\r\n" to the captions. Both stay empty when that side
  // has no extenders.
  TParameterValueDefinition definition = TParameterValueDefinition::NewString();
  for (const TSwitchingManagerExtenderInfo& extender : iExtenders) {
    if (extender.IsRemote != iRemote) continue;
    definition.StringPickList += extender.ID + "\r\n";
    definition.CaptionMapping += extender.ID + "=" + extender.Name + "\r\n";
  }
  return definition;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSwitchingManagerConnectionConfigData

const TSettingsTable& TSwitchingManagerConnectionConfigData::SettingsTable()
{
  static const std::string cGroup = "Switching Manager API";
  // Built once, on first use, by extending the base table. The two lists are stored through the
  // custom read and write helpers above, and CAFile is left out while it is empty.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("URL", &T::URL, std::string(cSwitchingManagerDefaultURL)).Caption("URL:").Group(cGroup),
      Setting("User", &T::User).Caption("User:").Group(cGroup),
      Setting("Password", &T::Password).Caption("Password:").Group(cGroup).Control(TSettingControl::Password),
      Setting("DefaultChannels", &T::DefaultChannels, std::string(cSwitchingManagerDefaultChannels))
          .Caption("Default channels:")
          .Group(cGroup),
      CustomSetting("Extenders", &WriteExtenders, &ReadExtenders),
      CustomSetting("Scenarios", &WriteScenarios, &ReadScenarios),
      Setting("CAFile", &T::CAFile).OmitDefault().Caption("CA file (optional):").Group(cGroup),
  });
  return cTable;
}

const TSwitchingManagerExtenderInfo* TSwitchingManagerConnectionConfigData::FindExtender(std::string_view iID,
                                                                                        bool iIsRemote) const
{
  // A linear search. The same ID on both sides is told apart by iIsRemote.
  for (const TSwitchingManagerExtenderInfo& extender : Extenders)
    if (extender.IsRemote == iIsRemote && extender.ID == iID) return &extender;
  return nullptr;
}

bool TSwitchingManagerConnectionConfigData::HasScenario(std::string_view iID) const
{
  return std::any_of(Scenarios.begin(), Scenarios.end(),
                     [&](const TSwitchingManagerScenarioInfo& iScenario) { return iScenario.ID == iID; });
}

void TSwitchingManagerConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Each side's parameter offers the other side's extenders: a remote extender's source is local,
  // and a local extender's destinations are remote.
  const TParameterValueDefinition localChoice = ExtenderChoice(Extenders, false);
  const TParameterValueDefinition remoteChoice = ExtenderChoice(Extenders, true);
  for (const TSwitchingManagerExtenderInfo& extender : Extenders) {
    if (extender.IsRemote)
      iAdd(TParameterInfo::Create(fmt::sprintf("extender/remote/%s/connect", extender.ID), extender.Name,
                                  fmt::sprintf("Connect Remote Extender %s", extender.Name), localChoice, paWrite));
    else
      iAdd(TParameterInfo::Create(fmt::sprintf("extender/local/%s/connect", extender.ID), extender.Name,
                                  fmt::sprintf("Connect Local Extender %s", extender.Name), remoteChoice, paWrite));
  }
  for (const TSwitchingManagerScenarioInfo& scenario : Scenarios)
    iAdd(TParameterInfo::Create(fmt::sprintf("scenario/%s/apply", scenario.ID), scenario.Name,
                                fmt::sprintf("Apply Scenario %s", scenario.Name),
                                TParameterValueDefinition::NewTrigger(), paWrite));
}

// ---------------------------------------------------------------------------
// TSwitchingManagerConnection

TSwitchingManagerConnection::TSwitchingManagerConnection(const TConnectionContext& iContext,
                                                         TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
}

TSwitchingManagerConnection::~TSwitchingManagerConnection() = default;

void TSwitchingManagerConnection::DoStart()
{
  // The base start runs first, before the client is created and the log-in starts.
  TBaseRequestConnection::DoStart();
  const auto& config = ConfigData();
  fClient = std::make_unique<TSwitchingManagerClient>(config.URL, config.User, config.Password, config.CAFile);
  // The debug hook is set only when debug logging is on at start; otherwise the client logs
  // nothing.
  if (fDebugLog) fClient->OnDebug = [this](const std::string& iMessage) { LogDebug(iMessage); };
  // The log-in waits on the reactor, and the start goes on meanwhile: a
  // silent server holds up neither the owner nor the other starts. Its end
  // starts the write queue and tells the owner, which is no work for the
  // reactor: it goes on on the pool (counted as a request: a stop waits for it).
  ContinueStartLater();
  // The error, which is null on success, is what EndAsyncStart gets. TrackRequest keeps the posted
  // work counted until it has run.
  fClient->Authenticate(RequestRunner(), [this](IPersistentStoragePtr, std::exception_ptr iError) {
    TWorkerPool::Shared().Post([this, iError, request = TrackRequest()] { EndAsyncStart(iError); });
  });
}

void TSwitchingManagerConnection::DoStop()
{
  TBaseRequestConnection::DoStop();  // no request is under way any more
  // The client is destroyed after the base stop because the pending callbacks capture this
  // connection and reach the client through fClient.
  fClient.reset();
}

TSwitchingManagerClient::TRequestRunner TSwitchingManagerConnection::RequestRunner()
{
  // Captures the connection, and each request goes through StartHttpRequest.
  return [this](const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest,
                TSwitchingManagerClient::TRequestEnd iEnd) {
    StartHttpRequest(iHttp, std::move(iRequest), std::move(iEnd));
  };
}

TSwitchingManagerClient::TCallEnd TSwitchingManagerConnection::EndOfWrite()
{
  // DeferWrite is taken while DoSetParameter is still running, so the write stays open after it
  // returns. Finish runs when the call chain ends.
  return [done = DeferWrite()](IPersistentStoragePtr, std::exception_ptr iError) {
    done.Finish([iError](TSetParameterInfo& ioInfo) {
      // Rethrowing inside Finish turns the call's error into the write's failure. Otherwise the
      // write is marked handled and echoed.
      if (iError) std::rethrow_exception(iError);
      ioInfo.Handled = true;
      ioInfo.Echo = true;
    });
  };
}

void TSwitchingManagerConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // Built once. In the extender pattern, group 1 is the side and group 2 is the ID.
  static const TWritePattern cExtender("extender/(remote|local)/(.+)/connect");
  static const TWritePattern cScenario("scenario/(.+)/apply");
  TRegexMatch match;
  if (ioInfo.Matches(cExtender, match)) {
    const bool remote = match.Groups[1] == "remote";
    const std::string& id = match.Groups[2];
    // Configured extenders are written to whatever their IDs look like; a
    // plain number is taken as an extender not fetched yet.
    if (!ConfigData().FindExtender(id, remote) && !IsDigits(id))
      throw std::runtime_error(fmt::sprintf("Unknown %s extender \"%s\"", match.Groups[1], id));
    // A value that is not text is refused before it is parsed.
    if (ioInfo.Value.ValueType != pvtString) throw std::runtime_error("A text value is required");
    // The configured DefaultChannels are passed in. An empty result means the text does not fit
    // the expected form.
    const std::optional<TSwitchingManagerWriteValue> value =
        ParseSwitchingManagerWriteValue(ioInfo.Value.AsString(), ConfigData().DefaultChannels);
    if (!value)
      throw std::runtime_error(
          fmt::sprintf("Invalid value \"%s\": expected extender IDs and channels separated by one \";\"",
                       ioInfo.Value.AsString()));
    // The write ends when the request chain does (EndOfWrite); no thread waits.
    if (remote) {
      // A remote extender takes only the first ID of the value as its source; any further IDs are
      // ignored.
      if (value->IDs.empty()) throw std::runtime_error("No source extender in the value");
      fClient->ConnectExtender(RequestRunner(), value->IDs.front(), {id}, value->Channels, EndOfWrite());
    } else {
      // A local extender takes every ID of the value as a destination.
      fClient->ConnectExtender(RequestRunner(), id, value->IDs, value->Channels, EndOfWrite());
    }
  } else if (ioInfo.Matches(cScenario, match)) {
    // Any other path matches neither branch, and this method does nothing with it.
    const std::string& id = match.Groups[1];
    // Only configured scenarios: a name made up elsewhere never reaches the server.
    if (!ConfigData().HasScenario(id))
      throw std::runtime_error(fmt::sprintf("Unknown scenario \"%s\"", id));
    // The written value itself is not used; only the scenario ID from the path reaches the server.
    fClient->ApplyScenario(RequestRunner(), id, EndOfWrite());
  }
}
