#include "Protocols/Prodys/BaseProdysConnection.h"

#include <fmt/printf.h>

#include <charconv>

std::optional<uint32_t> ProdysIndexOfNumber(std::string_view iDigits, size_t iCount)
{
  size_t number = 0;
  const auto [end, error] = std::from_chars(iDigits.data(), iDigits.data() + iDigits.size(), number);
  if (error != std::errc() || end != iDigits.data() + iDigits.size() || number < 1 || number > iCount)
    return std::nullopt;
  return static_cast<uint32_t>(number - 1);
}

const TSettingsTable& TBaseProdysConnectionConfigData::SettingsTable()
{
  using T = TBaseProdysConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      // Seconds; at 0 the worker would ask the codec without pause (thousands
      // of requests a second).
      Setting("PollInterval", &T::PollInterval, int32_t(2))
          .Limits(1, 3600)
          .Caption("Poll interval (seconds):")
          .Group("Network Connection"),
  });
  return cTable;
}

namespace {

std::chrono::milliseconds ResponseTimeout(const TConnectionContext& iContext)
{
  const std::chrono::milliseconds readTimeout = iContext.Timings.ReadTimeout;
  return readTimeout.count() > 0 ? readTimeout : std::chrono::milliseconds(cProdysResponseTimeout);
}

}  // namespace

TBaseProdysConnection::TBaseProdysConnection(const TConnectionContext& iContext,
                                             TBaseProdysConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData),
      fBaseProdysConfigData(iConfigData),
      fResponseTimeout(ResponseTimeout(iContext))
{
  SetFraming(std::make_unique<TLengthPrefixedFraming>(ProdysFramingOptions()));
}

TBaseProdysConnection::~TBaseProdysConnection()
{
  // The link and with it the worker end before the types' records go.
  fTCPClient->SetActive(false);
}

TReceivedPacket TBaseProdysConnection::SendReceive(const TReceivedPacket& iRequest)
{
  const auto send = [&] {
    SendFrame(ProdysFramedPacket(iRequest));
    LogDebugFmt("send: %s", iRequest.ToString());
  };
  try {
    const TReceivedPacket response =
        ProdysPacketOfFrame(fAnswers.Exchange([](const std::string&) { return true; }, send, fResponseTimeout));
    LogDebugFmt("receive: %s", response.ToString());
    return response;
  } catch (const ENotConnected&) {
    throw;
  } catch (...) {
    fTCPClient->AbortLink();
    throw;
  }
}

bool TBaseProdysConnection::SendCommand(const TReceivedPacket& iRequest)
{
  const bool acknowledged = SendReceive(iRequest).IsAckForCommand(iRequest.Code);
  if (!acknowledged) LogFmt(llWarning, "Missing ACK on command %.8x", iRequest.Code);
  return acknowledged;
}

void TBaseProdysConnection::CarryOutCommand(TSetParameterInfo& ioInfo, const TReceivedPacket& iRequest)
{
  ioInfo.Handled = true;
  ioInfo.Echo = SendCommand(iRequest);
}

void TBaseProdysConnection::ClientNewConnection()
{
  TBaseTCPConnection::ClientNewConnection();
  // Logged in before the first poll goes out.
  try {
    Login();
  } catch (const ELinkInterrupted&) {
    return;  // switched off or lost: the interrupter says why
  } catch (const std::exception& e) {
    Log(llError, e.what());
    fTCPClient->AbortLink();
    return;
  }
  fPolling = true;
  const int64_t interval = std::max<int64_t>(0, fBaseProdysConfigData.PollInterval);
  fWorker = SchedulePeriodic(
      static_cast<uint32_t>(std::min<int64_t>(interval * fContext.Timings.PollIntervalUnit.count(), UINT32_MAX)),
      [this] { PollTick(); }, "WorkerThread");
}

void TBaseProdysConnection::ClientDisconnected()
{
  // The link's waits are interrupted already, so a poll under way ends at once.
  fPolling = false;
  fWorker.reset();
  // Whether a frame was left over behind the last poll, no pause will show.
  fHeldPoll.reset();
  TBaseTCPConnection::ClientDisconnected();
}

void TBaseProdysConnection::ClientFrameReceived(const std::string& iFrame)
{
  LogDebugFmt("dropped, no request waits: %s", ProdysPacketOfFrame(iFrame).ToString());
}

void TBaseProdysConnection::PollTick()
{
  if (!fPolling)
    return;
  // Read once: a frame dropped from here on counts against the new poll.
  const uint64_t dropped = fAnswers.RefusedFrames();
  PublishHeldPoll(dropped);
  fDroppedAtPollStart = dropped;
  try {
    Poll();
    return;
  } catch (const ELinkInterrupted&) {
    // The link is going down: the interrupter says why.
  } catch (const ENotConnected&) {
  } catch (const std::exception& e) {
    // SendReceive may have dropped the link already: the reason is said all
    // the same, and a new task comes with the new link.
    Log(llError, e.what());
    fTCPClient->AbortLink();
  } catch (...) {
    fTCPClient->AbortLink();
  }
  fPolling = false;
}

void TBaseProdysConnection::HoldPoll(TProdysPolledValues iValues, std::function<void()> iKeepRecords)
{
  fHeldPoll = THeldPoll{std::move(iValues), std::move(iKeepRecords), fDroppedAtPollStart};
}

void TBaseProdysConnection::PublishHeldPoll(uint64_t iDroppedNow)
{
  if (!fHeldPoll) return;
  THeldPoll poll = std::move(*fHeldPoll);
  fHeldPoll.reset();
  if (iDroppedNow != poll.DroppedBefore) {
    LogDebug("poll not published: a frame came that no request waited for");
    return;
  }
  poll.KeepRecords();
  for (TProdysPolledValue& value : poll.Values) UpdateParameter(value.Name, std::move(value.Value), false);
  fFirstPoll = false;
}
