#include "Protocols/MQTT/MQTTConnection.h"

#include "Classes/CharsetConversion.h"
#include "Classes/MQTTBridge.h"
#include "Classes/PersistentStorage.h"
#include "Classes/SimpleThread.h"
#include "lib/paho-mqtt/PahoMQTTClient.h"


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

void WriteStrings(const IPersistentObjectPtr& iConfig, std::string_view iName, const std::vector<std::string>& iList)
{
  IPersistentArrayPtr array = iConfig->CreateArray(iName);
  for (const std::string& entry : iList) array->AddString(entry);
}

std::vector<std::string> ReadStrings(const IPersistentObjectPtr& iConfig, std::string_view iName)
{
  std::vector<std::string> result;
  IPersistentArrayPtr array;
  if (!iConfig->FindArray(iName, array)) return result;
  for (int i = 0; i < array->GetCount(); ++i) {
    IPersistentStoragePtr item = array->GetItem(i);
    if (item->GetType() == ptString) result.push_back(item->AsString()->GetValue());
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMQTTConnectionConfigData

IPersistentObjectPtr TMQTTConnectionConfigData::GetConfig() const
{
  IPersistentObjectPtr result = TBaseParameterConnectionConfigData::GetConfig();
  result->SetString("Host", Host);
  result->SetNumber("Port", Port);
  result->SetBoolean("UseSSL", UseSSL);
  result->SetString("ClientID", ClientID);
  result->SetString("User", User);
  result->SetString("Password", Password);
  WriteStrings(result, "SubscribedTopics", SubscribedTopics);
  WriteStrings(result, "PublishedTopics", PublishedTopics);
  result->SetBoolean("AllowAnyPublish", AllowAnyPublish);
  return result;
}

void TMQTTConnectionConfigData::SetConfig(const IPersistentObjectPtr& iConfig)
{
  TBaseParameterConnectionConfigData::SetConfig(iConfig);
  Host = iConfig->FindString("Host", "");
  Port = static_cast<int32_t>(iConfig->FindInteger("Port", Port));
  UseSSL = iConfig->FindBoolean("UseSSL", false);
  ClientID = iConfig->FindString("ClientID", "");
  User = iConfig->FindString("User", "");
  Password = iConfig->FindString("Password", "");
  SubscribedTopics = ReadStrings(iConfig, "SubscribedTopics");
  PublishedTopics = ReadStrings(iConfig, "PublishedTopics");
  AllowAnyPublish = iConfig->FindBoolean("AllowAnyPublish", false);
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
    : TMQTTConnection(iContext, iConfigData, TMQTTConnectionOptions{})
{
}

TMQTTConnection::TMQTTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                 TMQTTConnectionOptions iOptions)
    : TBaseParameterConnection(iContext, iConfigData),
      fMQTTConfigData(dynamic_cast<const TMQTTConnectionConfigData&>(iConfigData)),
      fOptions(std::move(iOptions))
{
  for (const std::string& topic : fMQTTConfigData.PublishedTopics)
    if (IsPublishableTopic(topic)) fPublishedTopics.insert(topic);
  for (const std::string& topic : TMQTTConnectionConfigData::TopicList(fMQTTConfigData.SubscribedTopics))
    fStaticTopics.insert(topic);
  for (const std::string& filter : fMQTTConfigData.SubscribedTopics)
    if (IsSubscribableFilter(filter)) fFilters.push_back(filter);

  fClient = NewMQTTClient({.URI = MQTTServerURI(fMQTTConfigData.UseSSL, fMQTTConfigData.Host, fMQTTConfigData.Port),
                           .ClientID = fMQTTConfigData.ClientID,
                           .User = fMQTTConfigData.User,
                           .Password = fMQTTConfigData.Password,
                           .TrustStore = fOptions.TrustStore,
                           .ConnectTimeout = fOptions.Timings.ConnectTimeout,
                           .OnMessage = [this](const std::string& iTopic,
                                               const std::string& iPayload) { OnMessageArrived(iTopic, iPayload); },
                           .OnLost = [this](const std::string& iReason) { OnConnectionLost(iReason); }});

  fConnectThread = std::make_unique<TSimpleThread>(
      true, [this](TSimpleThread& iThread) { Run(iThread); }, "ConnectThread " + fConnectionID);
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

std::string TMQTTConnection::BridgeClientIDClash(const TMQTTConnectionConfigData& iConfig, const TMQTTSettings& iBridge)
{
  // An empty client ID makes the client pick a random one.
  if (iConfig.ClientID.empty() || !iConfig.MQTTEnabled) return {};
  if (MQTTServerURI(iConfig.UseSSL, iConfig.Host, iConfig.Port) != MQTTServerURI(iBridge.UseTLS, iBridge.Host, iBridge.Port))
    return {};
  if (TMQTTBridge::MakeClientID(iBridge, iConfig.MQTTClientID, iConfig.ID) != iConfig.ClientID) return {};
  return fmt::format("The client ID \"{}\" is also the client ID of this connection's MQTT bridge on the same broker; "
                     "the broker would disconnect one for the other without end. Choose another client ID",
                     Utf8Sanitize(iConfig.ClientID));
}

void TMQTTConnection::DoStart()
{
  // Refused at start: the two clients would evict each other for ever.
  if (GetMQTTBridge() != nullptr)
    if (const std::string clash = BridgeClientIDClash(fMQTTConfigData, GetContext().MQTTSettings); !clash.empty())
      throw std::runtime_error(clash);
  TBaseParameterConnection::DoStart();
  // A broker drops a client that subscribes to an invalid filter, and the
  // connection would go round for ever: such entries are left out.
  for (const std::string& filter : fMQTTConfigData.SubscribedTopics)
    if (!IsSubscribableFilter(filter))
      LogFmt(llWarning, "\"%s\" is not a valid topic filter", Utf8Sanitize(filter));
  fConnectThread->Start();
}

void TMQTTConnection::DoStop()
{
  TBaseParameterConnection::DoStop();
  Shutdown();
}

void TMQTTConnection::Shutdown() noexcept
{
  // The thread disconnects on its way out; destroying the client then ends the
  // library's threads, so no callback follows.
  if (fConnectThread) fConnectThread->Stop();
  fClient.reset();
  fConnectThread.reset();
}

void TMQTTConnection::Run(TSimpleThread& iThread)
{
  using TClock = TMQTTReconnectSchedule::TClock;
  TMQTTReconnectSchedule schedule(fOptions.Timings.RetryInterval, fOptions.Timings.MinReconnectDelay);
  while (!iThread.Terminated()) {
    // The state before fLost: the lost callback sets them the other way round.
    // A loss is reported here, on this thread (OnConnectionLost).
    if (GetState() == cssConnected) fClient->CheckConnection();
    const bool connected = GetState() == cssConnected;
    if (fLost.exchange(false)) schedule.Lost(TClock::now());
    if (!connected) {
      if (const uint32_t wait = schedule.WaitTimeMs(TClock::now()); wait > 0) {
        iThread.WaitForEvent(wait);
        continue;
      }
      Log(llInfo, "MQTT client connecting");
      try {
        fClient->Connect();
      } catch (const std::exception& e) {
        LogFmt(llError, "MQTT client connection failed: %s", e.what());
        schedule.Failed(TClock::now());
        continue;
      }
      Log(llInfo, "MQTT client connected");
      schedule.Connected(TClock::now());
      SetState(cssConnected);
      if (!fFilters.empty()) {
        try {
          fClient->SubscribeMany(fFilters);
        } catch (const std::exception& e) {
          LogFmt(llError, "Error subscribing to topics: %s", e.what());
        }
      }
    }
    if (GetState() == cssConnected)
      iThread.WaitForEvent(TMQTTReconnectSchedule::ToWaitMs(fOptions.Timings.LinkCheckInterval));
  }
  try {
    fClient->Disconnect(0);
  } catch (...) {
    // not connected: nothing to end
  }
}

void TMQTTConnection::OnMessageArrived(const std::string& iTopic, const std::string& iPayload)
{
  std::string name = Utf8Sanitize(iTopic);
  if (!fStaticTopics.contains(name)) {
    // Topics from wildcard filters become parameters of their own; a broker
    // with very many of them must not grow the parameter table without end.
    std::lock_guard lock(fDynamicLock);
    if (!fDynamicTopics.contains(name)) {
      if (fDynamicTopics.size() >= fOptions.MaxDynamicParameters) {
        if (!fDynamicLimitReported) {
          fDynamicLimitReported = true;
          LogFmt(llWarning, "More than %d topics received, messages on further topics are ignored",
                 fOptions.MaxDynamicParameters);
        }
        return;
      }
      fDynamicTopics.insert(name);
    }
  }
  // Every message counts, also a repeated equal value.
  UpdateParameter(name, TParameterValue::FromString(Utf8Sanitize(iPayload)), false);
}

void TMQTTConnection::OnConnectionLost(const std::string& iReason)
{
  // On the connect thread (CheckConnection); the next attempt follows the
  // reconnect schedule.
  LogFmt(llError, "Connection lost: %s", Utf8Sanitize(iReason));
  fLost.store(true);
  SetState(cssNotConnected);
}

void TMQTTConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (GetState() != cssConnected) return;  // not kept for later
  const std::string& topic = ioInfo.Parameter;
  // Topics are case-sensitive: "Studio/On" is not "studio/on".
  const bool allowed =
      fPublishedTopics.contains(topic) || (fMQTTConfigData.AllowAnyPublish && IsPublishableTopic(topic));
  if (!allowed) return;
  fClient->Publish(topic, ioInfo.Value.ToString(), 0, false);
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

void RegisterMQTTConnectionType(TConnectionTypeRegistry& ioRegistry)
{
  ioRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TMQTTConnection, TMQTTConnectionConfigData>());
}
