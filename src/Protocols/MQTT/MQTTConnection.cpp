#include "Protocols/MQTT/MQTTConnection.h"

#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Net/MQTTClient.h"
#include "Classes/Net/SupervisedLink.h"
#include "Classes/Text/Utf8.h"


#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <chrono>
#include <exception>

namespace {

char LowerAscii(char iChar)
{
  return iChar >= 'A' && iChar <= 'Z' ? char(iChar - 'A' + 'a') : iChar;
}

// Without regard to ASCII case, then by bytes: a total order.
bool TopicLess(const std::string& iA, const std::string& iB)
{
  const bool less = std::lexicographical_compare(iA.begin(), iA.end(), iB.begin(), iB.end(),
                                                 [](char a, char b) { return LowerAscii(a) < LowerAscii(b); });
  if (less) return true;
  const bool greater = std::lexicographical_compare(iB.begin(), iB.end(), iA.begin(), iA.end(),
                                                    [](char a, char b) { return LowerAscii(a) < LowerAscii(b); });
  return !greater && iA < iB;
}

// What the connection takes from its context.
TMQTTConnectionOptions OptionsFrom(const TConnectionContext& iContext)
{
  const TConnectionTimings& timings = iContext.Timings;
  TMQTTConnectionOptions options;
  options.Timings.Reconnect = timings.Reconnect();
  // The client counts whole seconds: round up, at least one.
  options.Timings.ConnectTimeout = static_cast<int>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timings.ConnectTimeout).count()));
  options.TrustStore = iContext.TrustStore;
  return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMQTTConnectionConfigData

const TSettingsTable& TMQTTConnectionConfigData::SettingsTable()
{
  using T = TMQTTConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host).Caption("IP/Hostname:").Group("Broker Connection"),
      // A missing port keeps the current one (1883 for a new configuration).
      Setting("Port", &T::Port, 1883).MissingKeepsCurrent().Limits(1, 65535).Caption("Port:").Group("Broker Connection"),
      Setting("UseSSL", &T::UseSSL).Caption("Use SSL connection").Group("Broker Connection"),
      Setting("ClientID", &T::ClientID).Caption("Client ID (optional):").Group("Broker Connection"),
      Setting("User", &T::User).Caption("User:").Group("Broker Connection"),
      Setting("Password", &T::Password).Caption("Password:").Group("Broker Connection")
          .Control(TSettingControl::Password),
      Setting("SubscribedTopics", &T::SubscribedTopics).Page("Subscribed Topics")
          .Placeholder("One topic filter per line (+: one level, #: the rest)\nstudio/+/fader/#")
          .Check(&TMQTTClient::IsValidTopicFilter, "\"%s\" is not a valid topic filter"),
      Setting("PublishedTopics", &T::PublishedTopics).Page("Published Topics")
          .Placeholder("One topic per line, for example:\nstudio/onair/lamp")
          .Check(&TMQTTClient::IsValidTopic, "\"%s\" is not a valid topic"),
      Setting("AllowAnyPublish", &T::AllowAnyPublish).Caption("Allow dynamic publish to topics not listed here")
          .Page("Published Topics"),
      // A private CA trusted besides the system store; written only when set.
      Setting("CAFile", &T::CAFile).OmitDefault().Caption("CA file (optional):").Group("Broker Connection"),
  });
  return cTable;
}

std::vector<std::string> TMQTTConnectionConfigData::TopicList(const std::vector<std::string>& iEntries)
{
  std::vector<std::string> result;
  for (const std::string& entry : iEntries)
    if (IsPublishableTopic(entry)) result.push_back(entry);
  std::sort(result.begin(), result.end(), TopicLess);
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

void TMQTTConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const std::vector<std::string> published = TopicList(PublishedTopics);
  const std::vector<std::string> subscribed = TopicList(SubscribedTopics);
  auto contains = [](const std::vector<std::string>& iList, const std::string& iTopic) {
    return std::binary_search(iList.begin(), iList.end(), iTopic, TopicLess);
  };
  for (const std::string& topic : subscribed)
    iAdd(TParameterInfo::Create(topic, "", "", TParameterValueDefinition::NewString(),
                                contains(published, topic) ? paReadWrite : paRead));
  for (const std::string& topic : published)
    if (!contains(subscribed, topic))
      iAdd(TParameterInfo::Create(topic, "", "", TParameterValueDefinition::NewString(), paWrite));
}

// ---------------------------------------------------------------------------
// TMQTTConnection

TMQTTConnection::TMQTTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData), fOptions(OptionsFrom(iContext))
{
  for (const std::string& topic : ConfigData().PublishedTopics)
    if (IsPublishableTopic(topic)) fPublishedTopics.insert(topic);
  for (const std::string& topic : TMQTTConnectionConfigData::TopicList(ConfigData().SubscribedTopics))
    fStaticTopics.insert(topic);
  for (const std::string& filter : ConfigData().SubscribedTopics)
    if (IsSubscribableFilter(filter)) fFilters.push_back(filter);

  fClient = NewMQTTClient({.URI = MQTTServerURI(ConfigData().UseSSL, ConfigData().Host, ConfigData().Port),
                           .ClientID = ConfigData().ClientID,
                           .User = ConfigData().User,
                           .Password = ConfigData().Password,
                           .TrustStore = ConfigData().CAFile.empty() ? fOptions.TrustStore : ConfigData().CAFile,
                           .TlsLog = TlsDebugLog(),
                           .ConnectTimeout = fOptions.Timings.ConnectTimeout,
                           .MaxPayload = cMaxParameterValueSize,
                           .OnMessage = [this](std::string_view iTopic,
                                               std::string_view iPayload) { OnMessageArrived(iTopic, iPayload); },
                           .OnTooLarge = [this](std::string_view iTopic,
                                                size_t iPayloadSize) { ReportValueTooLarge(iTopic, iPayloadSize); },
                           .OnLost = [this](const std::string& iReason) { OnConnectionLost(iReason); }});

  fLink = std::make_unique<TSupervisedLink>(
      fOptions.Timings.Reconnect, Hooks(), "ConnectThread " + fConnectionID,
      TSupervisedLink::TAsyncAttempt{.Start = [this](bool iQuiet) { StartAttempt(iQuiet); },
                                     .Outcome = [this] { return AttemptOutcome(); }});
  // The client lives no longer than the link (Shutdown).
  fClient->OnProgress = [link = fLink.get()] { link->Wake(); };
  // A stop drops what waits for the broker.
  fLink->OnEnd = [this] { fClient->Abandon(); };
  SetInitialState(cssNotConnected);
}

TMQTTConnection::~TMQTTConnection()
{
  Shutdown();
}

const std::string& TMQTTConnection::ClientID() const
{
  return fClient->ClientID();
}

std::vector<TBaseConnectionConfigData::TMQTTClientUse> TMQTTConnectionConfigData::MQTTClientUses(
    const TMQTTSettings* iBridge) const
{
  std::vector<TMQTTClientUse> uses = TBaseParameterConnectionConfigData::MQTTClientUses(iBridge);
  if (!ClientID.empty()) uses.push_back({MQTTServerURI(UseSSL, Host, Port), ClientID, "client"});
  return uses;
}

std::string TMQTTConnection::BridgeClientIDClash(const TMQTTConnectionConfigData& iConfig, const TMQTTSettings& iBridge)
{
  // An empty client ID makes the client pick a random one.
  if (iConfig.ClientID.empty() || !iConfig.MQTTEnabled) return {};
  if (MQTTServerURI(iConfig.UseSSL, iConfig.Host, iConfig.Port) != MQTTServerURI(iBridge.UseTLS, iBridge.Host, iBridge.Port))
    return {};
  if (MQTTBridgeClientID(iBridge, iConfig.MQTTClientID, iConfig.ID) != iConfig.ClientID) return {};
  return fmt::format("The client ID \"{}\" is also the client ID of this connection's MQTT bridge on the same broker; "
                     "the broker would disconnect one for the other without end. Choose another client ID",
                     Utf8Sanitize(iConfig.ClientID));
}

void TMQTTConnection::DoStart()
{
  // Refused at start: the two clients would evict each other for ever.
  if (GetMQTTBridge() != nullptr)
    if (const std::string clash = BridgeClientIDClash(ConfigData(), GetContext().MQTTSettings); !clash.empty())
      throw std::runtime_error(clash);
  TBaseParameterConnection::DoStart();
  // A broker drops a client that subscribes to an invalid filter, and the
  // connection would go round for ever: such entries are left out.
  for (const std::string& filter : ConfigData().SubscribedTopics)
    if (!IsSubscribableFilter(filter))
      LogFmt(llWarning, "\"%s\" is not a valid topic filter", Utf8Sanitize(filter));
  fLink->Start();
}

void TMQTTConnection::DoStop()
{
  TBaseParameterConnection::DoStop();
  Shutdown();
}

void TMQTTConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  EndAttempts();
}

void TMQTTConnection::EndAttempts() noexcept
{
  if (fLink) fLink->EndAttempts();
  // The socket closes now, whatever it waits for.
  if (fClient) fClient->Abandon();
}

void TMQTTConnection::Shutdown() noexcept
{
  EndAttempts();
  // The link ends the client's link at its end; destroying the client then
  // ends an attempt under way, and no event follows.
  if (fLink) fLink->Stop();
  fClient.reset();
  fLink.reset();
}

void TMQTTConnection::StartAttempt(bool iQuiet)
{
  if (!iQuiet) Log(llInfo, "MQTT client connecting");
  fClient->StartConnect(fFilters);
}

std::optional<bool> TMQTTConnection::AttemptOutcome()
{
  const std::optional<TMQTTClient::TConnectOutcome> outcome = fClient->TakeConnectOutcome();
  if (!outcome) return std::nullopt;
  if (!outcome->Error.empty()) {
    if (!fLink->Stopping()) LogFmt(llError, "MQTT client connection failed: %s", outcome->Error);
    return false;
  }
  Log(llInfo, "MQTT client connected");  // a recovery is always told
  return true;
}

TReconnectHooks TMQTTConnection::Hooks()
{
  TReconnectHooks hooks;
  hooks.CheckLink = [this](bool) {
    // The connection stays up without its subscription; it is made again
    // after the next connect.
    if (const std::optional<std::string> error = fClient->TakeSubscribeOutcome(); error && !error->empty())
      LogFmt(llError, "Error subscribing to topics: %s", *error);
    // A loss is reported here, on the link's step (OnConnectionLost).
    if (GetState() == cssConnected) fClient->CheckConnection();
    return GetState() == cssConnected;
  };
  hooks.OnPhase = [this](TLinkPhase iPhase, bool, bool) {
    if (iPhase != TLinkPhase::lpConnected) return;
    SetState(cssConnected);
    fClient->StartSubscriptions();  // after the connected line and state
  };
  hooks.OnLossSummary = [this](const std::string& iText) { Log(llWarning, iText); };
  return hooks;
}

void TMQTTConnection::OnMessageArrived(std::string_view iTopic, std::string_view iPayload)
{
  std::string name = Utf8Sanitize(iTopic);
  // Topics from wildcard filters become parameters of their own; a broker
  // with very many of them must not grow the parameter table without end.
  if (!fStaticTopics.contains(name) && !TakeDynamicParameter(name)) return;
  // Every message counts, also a repeated equal value.
  UpdateParameter(name, TParameterValue::FromString(Utf8Sanitize(iPayload)), false);
}

void TMQTTConnection::OnConnectionLost(const std::string& iReason)
{
  // On the link's step (CheckConnection); the next attempt follows the
  // reconnect schedule.
  LogFmt(llError, "Connection lost: %s", Utf8Sanitize(iReason));
  SetState(cssNotConnected);
}

void TMQTTConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (GetState() != cssConnected) return;  // not kept for later
  const std::string& topic = ioInfo.Parameter;
  // Topics are case-sensitive: "Studio/On" is not "studio/on".
  const bool allowed =
      fPublishedTopics.contains(topic) || (ConfigData().AllowAnyPublish && IsPublishableTopic(topic));
  if (!allowed) return;
  fClient->Publish(topic, ioInfo.Value.ToString(), false);
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
