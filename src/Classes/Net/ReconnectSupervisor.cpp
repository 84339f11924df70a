#include "Classes/Net/ReconnectSupervisor.h"

#include "Classes/SimpleThread.h"

#include <algorithm>

// --- TReconnectSchedule ---------------------------------------------------------

TReconnectSchedule::TReconnectSchedule(std::chrono::milliseconds iRetryInterval, std::chrono::milliseconds iMinLostDelay)
    : fRetryInterval(iRetryInterval), fMinLostDelay(std::min(iMinLostDelay, iRetryInterval)), fLostDelay(fMinLostDelay)
{
}

void TReconnectSchedule::Failed(TClock::time_point iNow)
{
  fNextAttempt = iNow + fRetryInterval;
}

void TReconnectSchedule::Connected(TClock::time_point iNow)
{
  fConnectedAt = iNow;
}

void TReconnectSchedule::Lost(TClock::time_point iNow)
{
  if (iNow - fConnectedAt >= fRetryInterval) fLostDelay = fMinLostDelay; // it was a healthy link
  fNextAttempt = iNow + fLostDelay;
  fLostDelay = std::min(fLostDelay * 2, fRetryInterval);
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

// --- TReconnectSupervisor ---------------------------------------------------------

TReconnectSupervisor::TReconnectSupervisor(TReconnectPolicy iPolicy, TReconnectHooks iHooks)
    : fPolicy(iPolicy), fHooks(std::move(iHooks))
{
}

bool TReconnectSupervisor::Wanted(TSimpleThread& iThread) const
{
  return !iThread.Terminated() && (!fHooks.Wanted || fHooks.Wanted());
}

void TReconnectSupervisor::Report(TLinkPhase iPhase, bool iWasConnected)
{
  fPhase = iPhase;
  if (fHooks.OnPhase) fHooks.OnPhase(iPhase, iWasConnected);
}

void TReconnectSupervisor::Run(TSimpleThread& iThread)
{
  using TClock = TReconnectSchedule::TClock;
  TReconnectSchedule schedule(fPolicy.RetryInterval, fPolicy.MinLostDelay);
  bool connected = false;
  auto endLink = [&] {
    if (fHooks.Disconnect) fHooks.Disconnect();
    connected = false;
  };

  while (!iThread.Terminated()) {
    if (!Wanted(iThread)) {
      if (connected) {
        endLink();
        Report(TLinkPhase::lpIdle, true);
      } else if (fPhase != TLinkPhase::lpIdle) {
        Report(TLinkPhase::lpIdle, false);
      }
      iThread.WaitForEvent(TReconnectSchedule::ToWaitMs(fPolicy.IdleInterval));
      continue;
    }

    if (connected) {
      if (fHooks.CheckLink && !fHooks.CheckLink()) {
        endLink();
        schedule.Lost(TClock::now());
        Report(Wanted(iThread) ? TLinkPhase::lpLost : TLinkPhase::lpIdle, true);
        continue;
      }
      if (fHooks.WhileConnected) fHooks.WhileConnected();
      iThread.WaitForEvent(TReconnectSchedule::ToWaitMs(fPolicy.LinkCheckInterval));
      continue;
    }

    if (const uint32_t wait = schedule.WaitTimeMs(TClock::now()); wait > 0) {
      iThread.WaitForEvent(wait);
      continue;
    }
    Report(TLinkPhase::lpConnecting, false);
    if (fHooks.Connect()) {
      connected = true;
      schedule.Connected(TClock::now());
      Report(TLinkPhase::lpConnected, false);
      continue;
    }
    if (!Wanted(iThread)) {
      Report(TLinkPhase::lpIdle, false); // switched off during the attempt
      continue;
    }
    schedule.Failed(TClock::now());
    Report(TLinkPhase::lpLost, false);
  }

  if (connected) {
    endLink();
    Report(TLinkPhase::lpIdle, true);
  } else if (fPhase != TLinkPhase::lpIdle) {
    Report(TLinkPhase::lpIdle, false);
  }
}
