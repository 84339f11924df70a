/*
 * Shared base of the WheatNet connections. On the configuration side it adds a keep-alive interval
 * and three system parameters to the TCP settings. On the connection side it frames lines, and on
 * each new link sends the system query and starts a periodic keep-alive, which it stops when the
 * link goes. Each received line is parsed and handed to HandleMessage, which publishes SYS
 * replies. Derived types extend HandleMessage and KeepaliveQueryParameters.
 */
#include "Protocols/WheatNet/BaseWheatNetConnection.h"

#include <fmt/printf.h>

#include <algorithm>

const TSettingsTable& TBaseWheatNetConnectionConfigData::SettingsTable()
{
  using T = TBaseWheatNetConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      // Seconds; the keep-alive runs limited to 5..30 s whatever is stored.
      Setting("KeepaliveInterval", &T::KeepaliveInterval, 30).Limits(0, 86400).Caption("Keepalive Interval (seconds):").Group("Network Connection"),
  });
  return cTable;
}

void TBaseWheatNetConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TBaseTCPConnectionConfigData::DoEnumerateParameters(iAdd);
  iAdd(TParameterInfo::Create("system/model", "Device Model", "", TParameterValueDefinition::NewString(), paRead));
  iAdd(TParameterInfo::Create("system/version", "Software Version", "", TParameterValueDefinition::NewString(),
                              paRead));
  iAdd(TParameterInfo::Create("system/autoversion", "Automation Protocol Version", "",
                              TParameterValueDefinition::NewString(), paRead));
}

uint32_t WheatNetKeepaliveIntervalMs(int32_t iSeconds)
{
  // The stored value may lie anywhere in 0..86400, but the period is clamped: 0 gives 5000 ms, 12
  // gives 12000 ms and 60 gives 30000 ms.
  return static_cast<uint32_t>(std::clamp<int32_t>(iSeconds, 5, 30)) * 1000;
}

TBaseWheatNetConnection::TBaseWheatNetConnection(const TConnectionContext& iContext,
                                                 TBaseWheatNetConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData), fBaseWheatNetConfigData(iConfigData)
{
  // A ReadTimeout of zero or less falls back to 60 s, and a larger one is capped at UINT32_MAX ms.
  const auto readTimeout = iContext.Timings.ReadTimeout.count();
  fTCPClient->SetReadTimeout(readTimeout > 0 ? static_cast<uint32_t>(std::min<int64_t>(readTimeout, UINT32_MAX))
                                             : cWheatNetReadTimeout);
  // Lines end at LF (a CR before it is dropped), 7-bit text, written with CR LF.
  SetFraming(std::make_unique<TLineFraming>(
      TLineFramingOptions{.Terminator = TLineTerminator::ltLF, .Charset = TLineCharset::lcASCII}));
}

TBaseWheatNetConnection::~TBaseWheatNetConnection()
{
  // Normally the stop has switched the client off and ended the keep-alive
  // already; the client goes off before the timer that writes through it.
  fTCPClient->SetActive(false);
  fKeepaliveTimer.reset();
}

void TBaseWheatNetConnection::SendMessage(const std::string& iLine)
{
  SendFrame(iLine);
}

void TBaseWheatNetConnection::SendMessages(const std::vector<std::string>& iLines)
{
  SendFrames(iLines);
}

void TBaseWheatNetConnection::ClientNewConnection()
{
  TBaseTCPConnection::ClientNewConnection();
  // Resetting per link lets the first MODEL reply after each connect publish the model again.
  fModelReceived = false;
  SendMessage("<SYS?>");
  // For the base type this is "<SYS?MODEL>". The text is built once and the timer lambda captures
  // a copy of it.
  const std::string keepalive = "<SYS?" + KeepaliveQueryParameters() + ">";
  // The task is kept in fKeepaliveTimer so that ClientDisconnected or the destructor can end it by
  // resetting the pointer.
  fKeepaliveTimer = SchedulePeriodic(
      WheatNetKeepaliveIntervalMs(fBaseWheatNetConfigData.KeepaliveInterval),
      [this, keepalive] {
        // A failed send is swallowed so that the timer callback ends quietly instead of raising on
        // every period while the link is down.
        try {
          SendMessage(keepalive);
        } catch (...) {
          // A lost link is noticed and reported by the client.
        }
      },
      "KeepaliveTimer " + fConnectionID);
}

void TBaseWheatNetConnection::ClientDisconnected()
{
  TBaseTCPConnection::ClientDisconnected();
  fKeepaliveTimer.reset();
}

void TBaseWheatNetConnection::ClientFrameReceived(const std::string& iLine)
{
  TWNIPMessage message;
  try {
    // Both parse error kinds drop the line without calling HandleMessage; other exceptions pass
    // through.
    message = TWNIPMessage::Parse(iLine);
  } catch (const EWNIPParseError&) {
    return;
  } catch (const EWNIPSyntaxError&) {
    return;
  }
  HandleMessage(message);
}

void TBaseWheatNetConnection::HandleMessage(const TWNIPMessage& iMessage)
{
  if (iMessage.Target.Key != "SYS") return;
  std::string value;
  // exchange(true) returns the old flag, so only the first MODEL after a connect is published. The
  // later keep-alive replies, which ask for MODEL again, are ignored.
  if (iMessage.TryGetParameterValue("MODEL", value) && !fModelReceived.exchange(true))
    UpdateParameter("system/model", TParameterValue::FromString(value), false);
  // Version and automation version are published every time a SYS reply carries them.
  if (iMessage.TryGetParameterValue("VERSION", value))
    UpdateParameter("system/version", TParameterValue::FromString(value), false);
  if (iMessage.TryGetParameterValue("AUTO", value))
    UpdateParameter("system/autoversion", TParameterValue::FromString(value), false);
}
