/*
 * Folds consecutive repeats of a log message per origin and caps text length before log messages
 * reach the bus's subscribers. TLogGate keeps one run per origin in a list ordered oldest first,
 * plus a map from origin to run. Pass cuts the text, ends every run whose window has passed, and
 * then either counts a repeat or ends the origin's previous run and opens a new one.
 * TInstalledLogGate feeds each published log message through Pass inside a bus publish filter, and
 * a periodic task calls Flush. TLogBurst is a separate per-window line limiter.
 */
#include "Classes/Log/LogGate.h"

#include "Classes/Values/DateTime.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Work/PeriodicTask.h"
#include "Classes/Text/NumberText.h"
#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <iterator>

TLogGate::TLogGate(TLogGateOptions iOptions, TClock iClock)
    : fOptions(iOptions), fClock(iClock ? std::move(iClock) : TClock(&std::chrono::steady_clock::now))
{
}

std::string TLogGate::CutText(std::string iText, size_t iMaxBytes)
{
  return CutLogText(std::move(iText), iMaxBytes);
}

bool TLogGate::IsConnectionStateText(std::string_view iText)
{
  // Matched only as prefixes, so "Connection to " covers any line that starts that way.
  static constexpr std::string_view cPrefixes[] = {
      "Connection to ",  // "... established"
      "Connection lost", "Connection closed", "Connection started", "Connection stopped", "Connecting to ",
      "Connected", "Disconnected", "Connect from ", "Disconnect from ", "ECP Connect from ", "ECP Disconnect from ",
      "MQTT bridge connecting", "MQTT bridge connected", "MQTT bridge connection lost", "MQTT client connecting",
      "MQTT client connected",
  };
  return std::any_of(std::begin(cPrefixes), std::end(cPrefixes),
                     [&](std::string_view iPrefix) { return iText.starts_with(iPrefix); });
}

void TLogGate::End(std::list<TRun>::iterator iRun, TDateTime iStamp, std::vector<TLogMessage>& ioOut)
{
  // A run that never repeated ends silently; Repeats 1 gives "(repeated 1 time)", 3 gives
  // "(repeated 3 times)".
  if (iRun->Repeats > 0) {
    TLogMessage count = TLogMessage::Create(iRun->Last.Level, iRun->Last.Origin,
                                            iRun->Last.Text + " (repeated " + GroupedCount(iRun->Repeats) +
                                                (iRun->Repeats == 1 ? " time)" : " times)"));
    count.Timestamp = iStamp;
    ioOut.push_back(std::move(count));
  }
  // The map key is a view into this run's Last.Origin, so the map entry must go before the list
  // node that owns the string.
  fByOrigin.erase(iRun->Last.Origin);
  fRuns.erase(iRun);
}

void TLogGate::Expire(std::chrono::steady_clock::time_point iNow, bool iAll, TDateTime iStamp,
                      std::vector<TLogMessage>& ioOut)
{
  // Runs are appended in call order, so the loop can stop at the first run still inside its
  // window; with a 10000 ms window, a run opened at t=0 ends at t=10000.
  while (!fRuns.empty() && (iAll || iNow - fRuns.front().Since >= fOptions.RepeatWindow))
    End(fRuns.begin(), iStamp, ioOut);
}

void TLogGate::Pass(TLogMessage iMessage, std::vector<TLogMessage>& ioOut)
{
  iMessage.Text = CutText(std::move(iMessage.Text), fOptions.MaxTextBytes);
  // With a zero or negative window, only the cut applies: no lock is taken and nothing is tracked.
  if (fOptions.RepeatWindow <= std::chrono::milliseconds(0)) {
    ioOut.push_back(std::move(iMessage));
    return;
  }
  const auto now = fClock();
  std::lock_guard lock(fLock);
  // Counts of ended windows go out ahead of this message and carry its timestamp.
  Expire(now, false, iMessage.Timestamp, ioOut);
  if (auto it = fByOrigin.find(iMessage.Origin); it != fByOrigin.end()) {
    TRun& run = *it->second;
    if (run.Last.Level == iMessage.Level && run.Last.Text == iMessage.Text && !IsConnectionStateText(iMessage.Text)) {
      ++run.Repeats;
      return;
    }
    // The origin says something else: its count goes first.
    End(it->second, iMessage.Timestamp, ioOut);
  }
  // A connection line opens no run, so after the End above its origin is untracked and the next
  // line starts fresh.
  if (!IsConnectionStateText(iMessage.Text)) {
    // At capacity the oldest run ends early and its count is published; MaxTracked 0 acts as 1.
    if (fRuns.size() >= std::max<size_t>(fOptions.MaxTracked, 1)) End(fRuns.begin(), iMessage.Timestamp, ioOut);
    TLogMessage last = iMessage;
    last.Data = nullptr;  // only the text is repeated in the count
    fRuns.push_back(TRun{std::move(last), now, 0});
    const auto run = std::prev(fRuns.end());
    // std::list nodes never move, so the string_view key stays valid until End erases both.
    fByOrigin.emplace(run->Last.Origin, run);
  }
  ioOut.push_back(std::move(iMessage));
}

void TLogGate::Flush(std::vector<TLogMessage>& ioOut, bool iAll)
{
  const auto now = fClock();
  // Windows are timed on the monotonic clock, but the counts are stamped with local wall time.
  const TDateTime stamp = NowLocal();
  std::lock_guard lock(fLock);
  Expire(now, iAll, stamp, ioOut);
}

TLogBurst::TLogBurst(std::chrono::milliseconds iWindow, size_t iLines)
    : fWindow(iWindow), fLines(std::max<size_t>(iLines, 1))
{
}

bool TLogBurst::Admit(size_t& oLeftOut)
{
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(fLock);
  // A new window starts at the first call, or at the first call after Window has passed, whether
  // or not that line is admitted.
  if (!fAny || now - fWindowStart >= fWindow) {
    fAny = true;
    fWindowStart = now;
    fInWindow = 0;
  }
  if (fInWindow >= fLines) {
    ++fLeftOut;
    return false;
  }
  ++fInWindow;
  oLeftOut = fLeftOut;
  fLeftOut = 0;
  return true;
}

std::string TLogBurst::WithLeftOut(std::string iText, size_t iLeftOut)
{
  if (iLeftOut > 0) iText += " (" + std::to_string(iLeftOut) + " more not logged)";
  return iText;
}

TInstalledLogGate::TInstalledLogGate(TSimpleMQBus& iBus, std::shared_ptr<TLogGate> iGate,
                                     std::chrono::milliseconds iFlushInterval)
    : fBus(iBus), fGate(std::move(iGate))
{
  // The gate decides under the bus's lock, so the lines go out in the order
  // it passes them, its own counts included.
  fBus.SetPublishFilter(std::type_index(typeid(TSimpleMQPayload<TLogMessage>)),
                        [gate = fGate](const ISimpleMQMessage& iMessage, std::vector<ISimpleMQMessage>& ioDeliver) {
                          // The filter is registered only for TSimpleMQPayload<TLogMessage>, which
                          // is what makes this static_cast valid.
                          const auto& log = static_cast<const TSimpleMQPayload<TLogMessage>&>(*iMessage->Payload());
                          std::vector<TLogMessage> out;
                          // When Pass only counts a repeat, out stays empty and nothing is
                          // delivered; any counts reuse the original sender and receiver.
                          gate->Pass(log.fData, out);
                          for (TLogMessage& message : out)
                            ioDeliver.push_back(std::make_shared<const TSimpleMQDataMessage<TLogMessage>>(
                                iMessage->GetSender(), iMessage->GetReceiver(), std::move(message)));
                        });
  // Zero or negative intervals become 1 ms, and huge ones are capped at UINT32_MAX ms.
  const auto interval = static_cast<uint32_t>(std::clamp<int64_t>(iFlushInterval.count(), 1, UINT32_MAX));
  fTimer = SchedulePeriodic(interval, [this] { PublishSummaries(false); }, "LogGate");
}

TInstalledLogGate::~TInstalledLogGate()
{
  // The timer, which captures this, is stopped before the final flush so no tick runs during or
  // after destruction.
  fTimer.reset();
  PublishSummaries(true);
}

void TInstalledLogGate::PublishSummaries(bool iAll)
{
  // Counts produced by the timer or destructor have empty sender and receiver GUIDs.
  fBus.PublishProduced([&](std::vector<ISimpleMQMessage>& ioDeliver) {
    std::vector<TLogMessage> out;
    fGate->Flush(out, iAll);
    for (TLogMessage& message : out)
      ioDeliver.push_back(
          std::make_shared<const TSimpleMQDataMessage<TLogMessage>>(TSimpleMQGuid{}, TSimpleMQGuid{}, std::move(message)));
  });
}
