/*
 * Drives every reconnect decision from the owner's calls: TReconnectSchedule keeps the timing
 * state (next attempt, the doubling delay after short links, the run of short links, the flapping
 * flag), and TReconnectSupervisor steps it. The owner calls Next, which checks through the hooks
 * whether the link is wanted and still standing, reports phase changes and returns a wait or a
 * Connect step; the owner then reports the attempt with Attempted, which feeds Connected or Failed
 * into the schedule. A loss of a standing link goes through Lost and, while flapping, into a
 * windowed count. Finish ends a standing link at shutdown.
 */
#include "Classes/Net/ReconnectSupervisor.h"

#include <algorithm>

// --- TReconnectSchedule ---------------------------------------------------------

TReconnectSchedule::TReconnectSchedule(const TReconnectPolicy& iPolicy)
    : fPolicy(iPolicy), fLostDelay(std::min(iPolicy.MinLostDelay, iPolicy.MaxLostDelay))
{
}

void TReconnectSchedule::Failed(TClock::time_point iNow)
{
  // A failed attempt always waits RetryInterval; it touches neither the lost delay nor the
  // flapping state.
  fNextAttempt = iNow + fPolicy.RetryInterval;
}

void TReconnectSchedule::Connected(TClock::time_point iNow)
{
  fConnectedAt = iNow;
  // Re-arms Standing so that this link resets the wait once it has stood StableLinkTime.
  fStableSeen = false;
}

bool TReconnectSchedule::Standing(TClock::time_point iNow)
{
  // fStableSeen starts true, so before the first Connected this never fires.
  if (fStableSeen || iNow - fConnectedAt < fPolicy.StableLinkTime) return false;
  fStableSeen = true;
  fLostDelay = std::min(fPolicy.MinLostDelay, fPolicy.MaxLostDelay);
  fShortLinks = 0;
  const bool ended = fFlapping;
  fFlapping = false;
  return ended;
}

void TReconnectSchedule::Lost(TClock::time_point iNow)
{
  // A link that stood StableLinkTime but was not checked since still resets the delay and the run
  // of short links before this loss is judged.
  Standing(iNow);
  if (iNow - fConnectedAt >= fPolicy.ShortLinkTime) {
    fNextAttempt = iNow;  // a link that served a while: try again at once
    return;
  }
  // One short link is a state change worth its lines; the second in a row
  // makes the link flapping.
  fFlapping = ++fShortLinks >= 2;
  // With the default policy and links of 2 s each: the first loss waits 1 s (delay becomes 2 s);
  // the second sets flapping and waits 2 s (then 4 s); the delay stops growing at 30 s.
  fNextAttempt = iNow + fLostDelay;
  fLostDelay = std::min(fLostDelay * 2, fPolicy.MaxLostDelay);
}

uint32_t TReconnectSchedule::ToWaitMs(std::chrono::milliseconds iDuration)
{
  // Negative durations become 0, and anything past 32 bits becomes UINT32_MAX.
  return static_cast<uint32_t>(std::clamp<int64_t>(iDuration.count(), 0, int64_t(UINT32_MAX)));
}

std::chrono::milliseconds TReconnectSchedule::WaitTime(TClock::time_point iNow) const
{
  if (iNow >= fNextAttempt) return std::chrono::milliseconds(0);
  // Rounding up keeps a wait of 0.4 ms from reading as 0, which Next would take as "attempt now"
  // before fNextAttempt.
  return std::chrono::ceil<std::chrono::milliseconds>(fNextAttempt - iNow);
}

std::string LossSummaryText(uint64_t iLosses, std::chrono::milliseconds iWindow)
{
  std::string digits = std::to_string(iLosses);
  // Commas go in from the right: "1234567" gets one at 4, then at 1, giving "1,234,567".
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  // A single loss spans an empty window, so it reads "in the last 1 s".
  const int64_t seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(iWindow).count());
  return "Connection lost " + digits + (iLosses == 1 ? " time" : " times") + " in the last " +
         std::to_string(seconds) + " s";
}

// --- TReconnectSupervisor ---------------------------------------------------------

TReconnectSupervisor::TReconnectSupervisor(TReconnectPolicy iPolicy, TReconnectHooks iHooks)
    : fPolicy(iPolicy), fHooks(std::move(iHooks)), fSchedule(fPolicy)
{
}

bool TReconnectSupervisor::Wanted(bool iRunning) const
{
  return iRunning && (!fHooks.Wanted || fHooks.Wanted());
}

void TReconnectSupervisor::EndLink()
{
  if (fHooks.Disconnect) fHooks.Disconnect();
  fConnected = false;
}

void TReconnectSupervisor::Report(TLinkPhase iPhase, bool iWasConnected, bool iQuiet)
{
  fPhase = iPhase;
  if (fHooks.OnPhase) fHooks.OnPhase(iPhase, iWasConnected, iQuiet);
}

void TReconnectSupervisor::CountLoss(TClock::time_point iNow, bool iReport)
{
  // Drops losses older than the window and keeps the deque below cMaxCountedLosses before this one
  // is added.
  while (!fLosses.empty() && (iNow - fLosses.front() > fPolicy.LossSummaryInterval || fLosses.size() >= cMaxCountedLosses))
    fLosses.pop_front();
  fLosses.push_back(iNow);
  if (!iReport || !fHooks.OnLossSummary) return;
  fHooks.OnLossSummary(
      LossSummaryText(fLosses.size(), std::chrono::ceil<std::chrono::milliseconds>(iNow - fLosses.front())));
}

TReconnectSupervisor::TStep TReconnectSupervisor::Next(bool iRunning)
{
  const auto wait = [](uint32_t iMs) { return TStep{TStep::TKind::Wait, iMs, false}; };
  for (;;) {
    if (!Wanted(iRunning)) {
      fLosses.clear();  // a new spell starts with the next switch-on
      if (fConnected) {
        EndLink();
        Report(TLinkPhase::lpIdle, true, false);
      } else if (fPhase != TLinkPhase::lpIdle) {
        Report(TLinkPhase::lpIdle, false, false);
      }
      return wait(TReconnectSchedule::ToWaitMs(fPolicy.IdleInterval));
    }

    const bool quiet = fSchedule.Flapping();
    if (fConnected) {
      if (fHooks.CheckLink && !fHooks.CheckLink(quiet)) {
        EndLink();
        const auto now = TClock::now();
        fSchedule.Lost(now);
        // If the link is no longer wanted, the next pass takes the not-wanted branch, which sees
        // lpIdle already reported and only returns the idle wait.
        if (!Wanted(iRunning)) {
          Report(TLinkPhase::lpIdle, true, false);
          continue;
        }
        // From the loss that makes the link flapping on, the count stands
        // for the owner's loss line.
        const bool summed = fSchedule.Flapping();
        // Flapping is read after Lost, so the second short link in a row is already reported
        // quietly and summed.
        Report(TLinkPhase::lpLost, true, summed);
        CountLoss(now, summed);
        continue;
      }
      if (fSchedule.Standing(TClock::now())) fLosses.clear();  // the spell is over
      if (fHooks.WhileConnected) fHooks.WhileConnected();
      return wait(TReconnectSchedule::ToWaitMs(fPolicy.LinkCheckInterval));
    }

    const auto now = TClock::now();
    // Waits until the time the schedule set after a loss or a failed attempt.
    if (const uint32_t ms = fSchedule.WaitTimeMs(now); ms > 0) return wait(ms);
    Report(TLinkPhase::lpConnecting, false, quiet);
    // Kept so that Attempted reports a failed or abandoned attempt with the same quietness as its
    // lpConnecting report.
    fAttemptQuiet = quiet;
    return {TStep::TKind::Connect, 0, quiet};
  }
}

void TReconnectSupervisor::Attempted(bool iConnected, bool iRunning)
{
  if (iConnected) {
    fConnected = true;
    fSchedule.Connected(TClock::now());
    Report(TLinkPhase::lpConnected, false, false);  // a recovery is always told
    return;
  }
  if (!Wanted(iRunning)) {
    Report(TLinkPhase::lpIdle, false, fAttemptQuiet); // switched off during the attempt
    return;
  }
  // A failed attempt is not counted as a loss and adds nothing to the loss summary.
  fSchedule.Failed(TClock::now());
  Report(TLinkPhase::lpLost, false, fAttemptQuiet);
}

void TReconnectSupervisor::Finish()
{
  // Like Next's not-wanted branch, but fLosses is kept.
  if (fConnected) {
    EndLink();
    Report(TLinkPhase::lpIdle, true, false);
  } else if (fPhase != TLinkPhase::lpIdle) {
    Report(TLinkPhase::lpIdle, false, false);
  }
}
