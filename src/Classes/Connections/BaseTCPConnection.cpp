#include "Classes/Connections/BaseTCPConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

uint32_t Milliseconds(std::chrono::milliseconds iInterval)
{
  return static_cast<uint32_t>(std::clamp<int64_t>(iInterval.count(), 0, UINT32_MAX));
}

// The client's intervals: the connection context's.
TTCPClientTimings ClientTimings(const TConnectionContext& iContext)
{
  const TConnectionTimings& timings = iContext.Timings;
  return {.RetryInterval = Milliseconds(timings.RetryInterval),
          .LinkCheckInterval = Milliseconds(timings.LinkCheckInterval),
          .MinLostDelay = Milliseconds(timings.MinReconnectDelay),
          .MaxLostDelay = Milliseconds(timings.MaxReconnectDelay),
          .ShortLinkTime = Milliseconds(timings.ShortLinkTime),
          .StableLinkTime = Milliseconds(timings.StableLinkTime),
          .LossSummaryInterval = Milliseconds(timings.LossSummaryInterval),
          .WriteTimeout = Milliseconds(timings.ClientWriteTimeout),
          .Probes = timings.ClientProbes};
}

}  // namespace

const TSettingsTable& TBaseTCPConnectionConfigData::SettingsTable()
{
  using T = TBaseTCPConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host).Caption("IP/Hostname:").Group("Network Connection"),
      Setting("Port", &T::Port)
          .DefaultFrom([](const TBaseConnectionConfigData& iData) {
            return TSettingValue(int64_t(static_cast<const T&>(iData).GetDefaultPort()));
          })
          .Limits(1, 65535)
          .Caption("Port:")
          .Group("Network Connection"),
  });
  return cTable;
}

TBaseTCPConnection::TBaseTCPConnection(const TConnectionContext& iContext, TBaseTCPConnectionConfigData& iConfigData)
    : TBaseParameterConnection(iContext, iConfigData),
      fTCPClient(std::make_unique<TSimpleTCPClient>(ClientTimings(iContext)))
{
  fTCPClient->SetThreadNamePostfix(fmt::sprintf("%s (%s)", fConnectionID, fConfigData.Description));
  fTCPClient->SetHost(iConfigData.Host);
  fTCPClient->SetPort(iConfigData.Port);
  fTCPClient->SetConnectTimeout(Milliseconds(fContext.Timings.ConnectTimeout));
  fTCPClient->SetIdleInterval(Milliseconds(fContext.Timings.NoDataInterval));
  // The events run only after DoStart has switched the client on, when the
  // whole object exists, so they may dispatch to the type's overrides.
  fTCPClient->OnNewConnection = [this](TSimpleTCPClient&) { ClientNewConnection(); };
  fTCPClient->OnLinkEnd = [this](TSimpleTCPClient&) {
    // On the link's strand, before any byte of the next link: the next link
    // starts with a clean framing, and an exchange under way (or one that
    // starts before the disconnect has run) gets no answer any more.
    if (fFraming) fFraming->Reset();
    fAnswers.Close(std::make_exception_ptr(ELinkInterrupted()));
  };
  fTCPClient->OnDisconnect = [this](TSimpleTCPClient&) {
    fAnswers.Reopen();
    ClientDisconnected();
  };
  fTCPClient->OnStateChange = [this](TSimpleTCPClient&, TTCPConnectionState iState) { ClientStateChange(iState); };
  fTCPClient->OnLog = [this](TSimpleTCPClient&, TTCPLogLevel iLevel, const std::string& iText) {
    ClientLog(iLevel, iText);
  };
  fTCPClient->OnIdle = [this](TSimpleTCPClient&) { ClientNoDataReceived(); };
  fTCPClient->OnReceive = [this](TSimpleTCPClient&, std::string_view iBytes) { FeedFraming(iBytes); };
  SetInitialState(cssNotConnected);
}

TBaseTCPConnection::~TBaseTCPConnection()
{
  // Normally Stop has switched the client off already.
  if (fTCPClient) fTCPClient->SetActive(false);
}

void TBaseTCPConnection::DoStart()
{
  if (!fFraming) throw std::logic_error("A TCP connection needs a framing");
  TBaseParameterConnection::DoStart();
  fTCPClient->SetActive(true);
}

void TBaseTCPConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  fTCPClient->SetActive(false);
}

void TBaseTCPConnection::ClientStateChange(TTCPConnectionState iState)
{
  SetState(iState == TTCPConnectionState::csConnected ? cssConnected : cssNotConnected);
}

void TBaseTCPConnection::ClientLog(TTCPLogLevel iLevel, const std::string& iText)
{
  switch (iLevel) {
  case TTCPLogLevel::llWarning: Log(llWarning, iText); break;
  case TTCPLogLevel::llError: Log(llError, iText); break;
  default: Log(llInfo, iText); break;
  }
}

void TBaseTCPConnection::SetFraming(std::unique_ptr<IFraming> iFraming)
{
  fFraming = std::move(iFraming);
}

void TBaseTCPConnection::SendFrame(std::string_view iFrame)
{
  SendFrames({std::string(iFrame)});
}

void TBaseTCPConnection::SendFrames(const std::vector<std::string>& iFrames)
{
  if (!fFraming) throw std::logic_error("SendFrame without a framing");
  std::string bytes;
  for (const std::string& frame : iFrames) bytes += fFraming->Encode(frame);  // refused before anything is sent
  fTCPClient->WriteBytes(bytes);
}

void TBaseTCPConnection::FeedFraming(std::string_view iBytes)
{
  std::vector<std::string> frames;
  std::exception_ptr error;
  try {
    fFraming->Feed(iBytes, frames);
  } catch (const EFramingError&) {
    error = std::current_exception();
  }
  // The frames completed before a framing error are whole and count. An
  // answer goes to its exchange at once (its sender may be one of the
  // client's events); the others to the type, in order, on the client's event lane.
  std::erase_if(frames, [this](const std::string& iFrame) { return fAnswers.Offer(iFrame); });
  if (!frames.empty()) {
    size_t bytes = 0;
    for (const std::string& frame : frames) bytes += frame.size();
    fTCPClient->RunSerial(
        [this, frames = std::move(frames)] {
          for (const std::string& frame : frames) {
            try {
              ClientFrameReceived(frame);
            } catch (...) {
              // A failing handler loses its frame, not the ones after it.
            }
          }
        },
        bytes);
  }
  if (error) {
    // An exchange under way reports the error itself; otherwise the client
    // logs it ("Read error: %s"). Either way the link drops.
    if (fAnswers.Fail(error)) throw ELinkInterrupted();
    std::rethrow_exception(error);
  }
}
