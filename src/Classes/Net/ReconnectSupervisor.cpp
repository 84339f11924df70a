#include "Classes/Net/ReconnectSupervisor.h"

#include <algorithm>

// --- TReconnectSchedule ---------------------------------------------------------

TReconnectSchedule::TReconnectSchedule(const TReconnectPolicy& iPolicy)
    : fPolicy(iPolicy), fLostDelay(std::min(iPolicy.MinLostDelay, iPolicy.MaxLostDelay))
{
}

void TReconnectSchedule::Failed(TClock::time_point iNow)
{
  fNextAttempt = iNow + fPolicy.RetryInterval;
}

void TReconnectSchedule::Connected(TClock::time_point iNow)
{
  fConnectedAt = iNow;
  fStableSeen = false;
}

bool TReconnectSchedule::Standing(TClock::time_point iNow)
{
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
  Standing(iNow);
  if (iNow - fConnectedAt >= fPolicy.ShortLinkTime) {
    fNextAttempt = iNow;  // a link that served a while: try again at once
    return;
  }
  // One short link is a state change worth its lines; the second in a row
  // makes the link flapping.
  fFlapping = ++fShortLinks >= 2;
  fNextAttempt = iNow + fLostDelay;
  fLostDelay = std::min(fLostDelay * 2, fPolicy.MaxLostDelay);
}

uint32_t TReconnectSchedule::ToWaitMs(std::chrono::milliseconds iDuration)
{
  return static_cast<uint32_t>(std::clamp<int64_t>(iDuration.count(), 0, int64_t(UINT32_MAX)));
}

std::chrono::milliseconds TReconnectSchedule::WaitTime(TClock::time_point iNow) const
{
  if (iNow >= fNextAttempt) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(fNextAttempt - iNow);
}

std::string LossSummaryText(uint64_t iLosses, std::chrono::milliseconds iWindow)
{
  std::string digits = std::to_string(iLosses);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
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

void TReconnectSupervisor::CountLoss(TClock::time_point iNow)
{
  if (fLosses++ == 0) fLossesSince = iNow;
}

void TReconnectSupervisor::Summarize(TClock::time_point iNow, bool iForce)
{
  if (fLosses == 0) return;
  const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(iNow - fLossesSince);
  if (!iForce && elapsed < fPolicy.LossSummaryInterval) return;
  const std::string text = LossSummaryText(fLosses, iForce ? elapsed : fPolicy.LossSummaryInterval);
  fLosses = 0;
  if (fHooks.OnLossSummary) fHooks.OnLossSummary(text);
}

uint32_t TReconnectSupervisor::Bounded(uint32_t iWaitMs, TClock::time_point iNow) const
{
  if (fLosses == 0) return iWaitMs;
  const auto due = fLossesSince + fPolicy.LossSummaryInterval;
  const uint32_t untilDue =
      due <= iNow ? 0 : TReconnectSchedule::ToWaitMs(std::chrono::ceil<std::chrono::milliseconds>(due - iNow));
  return std::min(iWaitMs, std::max<uint32_t>(untilDue, 1));
}

TReconnectSupervisor::TStep TReconnectSupervisor::Next(bool iRunning)
{
  const auto wait = [](uint32_t iMs) { return TStep{TStep::TKind::Wait, iMs, false}; };
  for (;;) {
    Summarize(TClock::now(), false);
    if (!Wanted(iRunning)) {
      // Switched off: the owner may be stopping and going away as soon as its
      // link is idle, so the losses counted so far are dropped here instead
      // of being reported through a hook.
      fLosses = 0;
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
        if (fSchedule.Flapping()) CountLoss(now);
        Report(Wanted(iRunning) ? TLinkPhase::lpLost : TLinkPhase::lpIdle, true, quiet);
        continue;
      }
      if (fSchedule.Standing(TClock::now())) Summarize(TClock::now(), true);
      if (fHooks.WhileConnected) fHooks.WhileConnected();
      return wait(Bounded(TReconnectSchedule::ToWaitMs(fPolicy.LinkCheckInterval), TClock::now()));
    }

    const auto now = TClock::now();
    if (const uint32_t ms = fSchedule.WaitTimeMs(now); ms > 0) return wait(Bounded(ms, now));
    Report(TLinkPhase::lpConnecting, false, quiet);
    fAttemptQuiet = quiet;
    return {TStep::TKind::Connect, 0, quiet};
  }
}

void TReconnectSupervisor::Attempted(bool iConnected, bool iRunning)
{
  if (iConnected) {
    fConnected = true;
    fSchedule.Connected(TClock::now());
    Report(TLinkPhase::lpConnected, false, fAttemptQuiet);
    return;
  }
  if (!Wanted(iRunning)) {
    Report(TLinkPhase::lpIdle, false, fAttemptQuiet); // switched off during the attempt
    return;
  }
  fSchedule.Failed(TClock::now());
  Report(TLinkPhase::lpLost, false, fAttemptQuiet);
}

void TReconnectSupervisor::Finish()
{
  Summarize(TClock::now(), true);
  if (fConnected) {
    EndLink();
    Report(TLinkPhase::lpIdle, true, false);
  } else if (fPhase != TLinkPhase::lpIdle) {
    Report(TLinkPhase::lpIdle, false, false);
  }
}
