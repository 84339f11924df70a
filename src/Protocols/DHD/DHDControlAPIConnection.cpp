/*
 * Keeps the connection's settings and runs its message exchange with the core. When the socket
 * opens, OnConnected sends the auth message. HandleJSON sorts each arriving JSON message with
 * ReadDHDControlAPIMessage into ignored, failed, authenticated, values or RPC. Authentication
 * sends the get, subscribe and external-list messages built from the configuration, while values
 * and RPC payloads become reported parameters. DoSetParameter turns parameter writes into set or
 * RPC messages.
 */
#include "Protocols/DHD/DHDControlAPIConnection.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDControlAPIProtocol.h"

#include <fmt/format.h>


namespace {

// Every list number goes out as a number item of a new "ExternalLists" array, converted to double;
// an empty list still writes an empty array.
void WriteExternalLists(const TDHDControlAPIConnectionConfigData& iData, IPersistentObject& iConfig)
{
  IPersistentArrayPtr array = iConfig.CreateArray("ExternalLists");
  for (const int64_t list : iData.ExternalLists) array->AddNumber(static_cast<double>(list));
}

void ReadExternalLists(TDHDControlAPIConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  // Cleared first, so a read replaces any earlier lists instead of adding to them.
  ioData.ExternalLists.clear();
  const IPersistentArrayPtr array = ReadListSetting(*iConfig, "ExternalLists");
  for (int i = 0; i < array->GetCount(); ++i) {
    const IPersistentStoragePtr item = array->GetItem(i);
    // A list number stored as text would be left out without a word.
    if (item->GetType() != ptNumber) {
      // Cleared again before throwing, so a rejected setting leaves no partial list; the item is
      // named by its 1-based position, so the third item is reported as ExternalLists/3.
      ioData.ExternalLists.clear();
      throw ESettingOutOfRange(NotOfKindMessage(fmt::format("ExternalLists/{}", i + 1), *item, "a number"));
    }
    ioData.ExternalLists.push_back(item->AsNumber()->GetIntValue());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TDHDControlAPIConnectionConfigData

const TSettingsTable& TDHDControlAPIConnectionConfigData::SettingsTable()
{
  using T = TDHDControlAPIConnectionConfigData;
  // Built once, on the first call, from the base connection table extended by these settings, and
  // shared by every later call.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("URL", &T::URL).Caption("URL:").Group("Core Connection"),
      Setting("Token", &T::Token).Caption("Auth Token:").Group("Core Connection").Control(TSettingControl::Password),
      Setting("Subscriptions", &T::Subscriptions).Page("Subscriptions")
          .Placeholder("One node path per line, for example:\n/audio/mixers/0/faders/0"),
      CustomSetting("ExternalLists", &WriteExternalLists, &ReadExternalLists),
      Setting("CAFile", &T::CAFile).OmitDefault().Caption("CA file (optional):").Group("Core Connection"),
  });
  return cTable;
}

std::string TDHDControlAPIConnectionConfigData::GetConnectionURL() const
{
  // The configured URL as typed is turned into the WebSocket address whose path is /api/ws.
  return DHDControlAPIWebSocketURL(URL);
}

// ---------------------------------------------------------------------------
// TDHDControlAPIConnection

void TDHDControlAPIConnection::OnConnected()
{
  // The second argument is the text that appears in place of the real message, so the token shows
  // as *** rather than its value.
  SendJSON(DHDControlAPIAuthMessage(ConfigData().Token), R"({"method":"auth","token":"***"})");
}

void TDHDControlAPIConnection::HandleJSON(const IPersistentStoragePtr& iMessage)
{
  const TDHDControlAPIReceived received = ReadDHDControlAPIMessage(iMessage);
  switch (received.Kind) {
    case TDHDControlAPIReceived::rkIgnored: break;
    case TDHDControlAPIReceived::rkFailed: LogFailure(*iMessage); break;
    case TDHDControlAPIReceived::rkAuthenticated:
      Log(llInfo, "Authenticated");
      // Subscriptions are sent only after the core confirms authentication: a get and a subscribe
      // per non-empty path, then the external list registrations.
      for (const IPersistentObjectPtr& message :
           DHDControlAPISubscribeMessages(ConfigData().Subscriptions, ConfigData().ExternalLists))
        SendJSON(message);
      break;
    case TDHDControlAPIReceived::rkValues:
      // The core names its node paths: those no configuration declares count
      // against the connection's cap.
      for (const auto& update : received.Updates) UpdateReportedParameter(update.Name, update.Value, false);
      break;
    case TDHDControlAPIReceived::rkRpc:
      // Each RPC message overwrites "__rpc/in" with its payload as JSON text, so only the latest
      // one is held.
      UpdateReportedParameter(cDHDControlAPIRpcIn, TParameterValue::FromString(received.RpcPayload), false);
      break;
  }
}

void TDHDControlAPIConnection::LogFailure(const IPersistentStorage& iMessage)
{
  // A core can answer every request with a failure, each one different: the
  // text is built only for the line that is written (and cut when published).
  size_t leftOut = 0;
  // Admit decides whether this failure gets a line and reports how many were left out before it;
  // WithLeftOut adds that count to the written JSON.
  if (fFailureBurst.Admit(leftOut)) Log(llError, TLogBurst::WithLeftOut(iMessage.AsJSon(false, false), leftOut));
}

void TDHDControlAPIConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // The base class sees the write first; whatever it decides, the name is then sent to the core
  // below.
  TConnectionOf::DoSetParameter(ioInfo);
  if (ioInfo.Parameter == cDHDControlAPIRpcOut) {
    // DHDControlAPIRpcMessage parses the written text as JSON and throws for text that is not
    // JSON, so such a write fails before Handled is set.
    SendJSON(DHDControlAPIRpcMessage(ioInfo.Value.ToString()));
    ioInfo.Handled = true;
    ioInfo.Echo = true;  // the written text becomes the state of "__rpc/out"
    return;
  }
  // Any other name, declared or not, becomes a set on "/" + name, e.g. audio/mixers/0 is written
  // to the path /audio/mixers/0.
  SendJSON(DHDControlAPISetMessage(ioInfo.Parameter, ioInfo.Value));
  ioInfo.Handled = true;  // the core reports the new value through its update
}
