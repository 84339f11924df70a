#include "Classes/Connections/BaseWebSocketConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SupervisedLink.h"
#include "Classes/Net/WebSocketClient.h"
#include "Classes/Storage/PersistentStorage.h"

namespace {

TWebSocketClientOptions ClientOptions(const TConnectionContext& iContext,
                                      const TBaseWebSocketConnectionConfigData& iConfigData, TTlsLogProc iTlsLog)
{
  TWebSocketClientOptions options;
  options.TlsLog = std::move(iTlsLog);
  options.CAFile = iConfigData.GetCAFile().empty() ? iContext.TrustStore : iConfigData.GetCAFile();
  options.ConnectTimeout = iContext.Timings.ConnectTimeout;
  options.WriteTimeout = iContext.Timings.ClientWriteTimeout;
  options.Probes = iContext.Timings.ClientProbes;
  if (iContext.Timings.ReadTimeout.count() > 0) options.IdleTimeout = iContext.Timings.ReadTimeout;
  // A message may become one parameter value, which is bounded as well.
  options.MaxMessageSize = 16 * cMaxParameterValueSize;
  options.UserAgent = TIdHTTPEx::ProgramUserAgent();
  options.ThreadName = "WebSocketClient " + iConfigData.ID;
  return options;
}

}  // namespace

// --- TBaseWebSocketConnection -----------------------------------------------------

TBaseWebSocketConnection::TBaseWebSocketConnection(const TConnectionContext& iContext,
                                                   TBaseWebSocketConnectionConfigData& iConfigData)
    : TBaseParameterConnection(iContext, iConfigData),
      fClient(std::make_unique<TWebSocketClient>(ClientOptions(iContext, iConfigData, TlsDebugLog())))
{
  SetInitialState(cssNotConnected);
  fClient->OnMessage = [this](std::string_view iData, bool iText, bool iEndOfMessage) {
    MessageReceived(iData, iText, iEndOfMessage);
  };
  fClient->OnDisconnect = [this](uint16_t iCloseCode) { ClientDisconnected(iCloseCode); };
  fClient->OnError = [this](const std::string& iText) { Log(llError, iText); };
  // The client reports a closed link itself (ClientDisconnected wakes the
  // link): the standing link needs checking only now and then.
  TReconnectPolicy policy = fContext.Timings.Reconnect();
  policy.LinkCheckInterval = fContext.Timings.RetryInterval;
  // The attempt holds no thread while a peer is silent: the client's end of
  // it wakes the link, whose next step takes the outcome.
  fLink = std::make_unique<TSupervisedLink>(
      policy, Hooks(), "ConnectThread " + iConfigData.ID,
      TSupervisedLink::TAsyncAttempt{.Start = [this](bool iQuiet) { StartAttempt(iQuiet); },
                                     .Outcome = [this] { return AttemptOutcome(); }});
}

TBaseWebSocketConnection::~TBaseWebSocketConnection()
{
  // Stop() has ended the link already; this covers a connection that never ran.
  fLink.reset();
  fClient.reset();
}

void TBaseWebSocketConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  fLink->Start();
}

void TBaseWebSocketConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  fLink->EndAttempts();  // before the abort: its failure is no error to log
  fClient->Abort();      // a connect under way ends at once
  fLink->Stop();
  fClient->Close();
}

TReconnectHooks TBaseWebSocketConnection::Hooks()
{
  const auto callLogged = [this](void (TBaseWebSocketConnection::*iHandler)()) {
    try {
      (this->*iHandler)();
    } catch (const std::exception& e) {
      Log(llError, e.what());
    }
  };

  TReconnectHooks hooks;
  hooks.CheckLink = [this](bool) { return fClient->IsOpen(); };
  hooks.Disconnect = [this] { fClient->Close(); };
  hooks.OnPhase = [this, callLogged](TLinkPhase iPhase, bool iWasConnected, bool iQuiet) {
    if (iPhase == TLinkPhase::lpConnected) {
      if (!iQuiet) Log(llInfo, "Connected");
      SetState(cssConnected);
      callLogged(&TBaseWebSocketConnection::OnConnected);
    } else if (iWasConnected) {
      SetState(cssNotConnected);
      callLogged(&TBaseWebSocketConnection::OnDisconnected);
    }
  };
  hooks.OnLossSummary = [this](const std::string& iText) { Log(llWarning, iText); };
  return hooks;
}

void TBaseWebSocketConnection::StartAttempt(bool iQuiet)
{
  const std::string url = GetWebSocketConfigData().GetConnectionURL();
  fShownURL = RedactUrlUserInfo(url);
  if (!iQuiet) LogFmt(llInfo, "Connecting to %s", fShownURL);
  // The link outlives every signal: Close (DoSwitchLinkOff) ends them.
  fClient->StartConnect(url, [link = fLink.get()] { link->Wake(); });
}

std::optional<bool> TBaseWebSocketConnection::AttemptOutcome()
{
  const std::optional<TWebSocketClient::TConnectOutcome> outcome = fClient->TakeConnectOutcome();
  if (!outcome) return std::nullopt;
  if (!outcome->Open && !fLink->Stopping())
    LogFmt(llError, "Error connecting to server %s: %s", fShownURL, outcome->Error);
  return outcome->Open;
}

void TBaseWebSocketConnection::ClientDisconnected(uint16_t iCloseCode)
{
  if (iCloseCode != WebSocketCloseCode::cNormalClosure)
    LogFmt(llError, "Disconnected, error code %s", WebSocketCloseStatusKey(iCloseCode));
  else
    Log(llInfo, "Disconnected");
  // The link stops waiting at once.
  fLink->Wake();
}

void TBaseWebSocketConnection::Send(const std::string& iText, std::string_view iLogText)
{
  LogDebugFmt("Send: %s", iLogText.empty() ? std::string_view(iText) : iLogText);
  fClient->SendText(iText);
}

void TBaseWebSocketConnection::SendJSON(const IPersistentStoragePtr& iMessage, std::string_view iLogText)
{
  Send(iMessage->AsJSon(false, false), iLogText);
}

// --- TBaseJSONWebSocketConnection -------------------------------------------------

void TBaseJSONWebSocketConnection::MessageReceived(std::string_view iData, bool iText, bool iEndOfMessage)
{
  if (!iText) return;
  fBuffer.append(iData);
  if (!iEndOfMessage) return;
  const std::string text = std::move(fBuffer);
  fBuffer.clear();
  LogDebugFmt("Receive: %s", text);
  IPersistentStoragePtr message;
  try {
    message = ParsePersistentStorage(text);
  } catch (const std::exception&) {
    Log(llWarning, "No valid JSON");
    return;
  }
  try {
    HandleJSON(message);
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TBaseJSONWebSocketConnection::OnDisconnected()
{
  TBaseWebSocketConnection::OnDisconnected();
  // The ended link's last event has run; the next link starts clean.
  fBuffer.clear();
}
