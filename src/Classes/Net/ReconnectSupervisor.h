#pragma once
// The one reconnect policy of every self-reconnecting link (the TCP client's
// connect thread, the MQTT connection, the MQTT bridge): when to try again,
// how often to check a standing link, and the "connecting / connected / lost"
// phase the owner turns into its state and log lines. The owner supplies the
// link itself through hooks and keeps its own texts.

#include <chrono>
#include <cstdint>
#include <functional>

class TSimpleThread;

struct TReconnectPolicy {
  // After a failed attempt.
  std::chrono::milliseconds RetryInterval{5000};
  // First attempt after a standing link was lost: 0 tries again at once. A
  // delay above 0 is doubled for every link that did not last a retry
  // interval, up to the retry interval, so two clients that knock each other
  // off (one MQTT client ID) do not loop tightly.
  std::chrono::milliseconds MinLostDelay{0};
  // How often a standing link is checked.
  std::chrono::milliseconds LinkCheckInterval{1000};
  // While the link is not wanted: how long to sleep before looking again
  // (a wake-up event ends the sleep at once).
  std::chrono::milliseconds IdleInterval{10000};
};

// When the next attempt may start. Used on one thread only.
class TReconnectSchedule {
public:
  using TClock = std::chrono::steady_clock;

  TReconnectSchedule(std::chrono::milliseconds iRetryInterval, std::chrono::milliseconds iMinLostDelay);

  void Failed(TClock::time_point iNow);
  void Connected(TClock::time_point iNow);
  void Lost(TClock::time_point iNow);
  // Zero when an attempt may start now.
  std::chrono::milliseconds WaitTime(TClock::time_point iNow) const;
  std::chrono::milliseconds RetryInterval() const { return fRetryInterval; }
  // The same in the form TSimpleThread::WaitForEvent takes.
  uint32_t WaitTimeMs(TClock::time_point iNow) const { return ToWaitMs(WaitTime(iNow)); }

  static uint32_t ToWaitMs(std::chrono::milliseconds iDuration);

private:
  std::chrono::milliseconds fRetryInterval;
  std::chrono::milliseconds fMinLostDelay;
  std::chrono::milliseconds fLostDelay;
  TClock::time_point fNextAttempt{};
  TClock::time_point fConnectedAt{};
};

enum class TLinkPhase {
  lpIdle,       // not wanted (switched off, stopping)
  lpConnecting, // an attempt is under way
  lpConnected,  // the link stands
  lpLost,       // the attempt failed or the link was lost; another attempt follows
};

// What the owner supplies. Every hook runs on the supervising thread; only
// Connect is required.
struct TReconnectHooks {
  // Whether the link is wanted now (the TCP client's switch); empty: always.
  std::function<bool()> Wanted;
  // One attempt; true when the link stands. Logs its own failure.
  std::function<bool()> Connect;
  // True while the link stands (logs its own finding of a loss); empty: always.
  std::function<bool()> CheckLink;
  // After each successful check (flushing a queue, for example).
  std::function<void()> WhileConnected;
  // Ends a standing link: after a loss, a switch-off or at the end.
  std::function<void()> Disconnect;
  // Every phase change; iWasConnected tells a lost or closed link from a
  // failed attempt or an idle start.
  std::function<void(TLinkPhase iPhase, bool iWasConnected)> OnPhase;
};

class TReconnectSupervisor {
public:
  TReconnectSupervisor(TReconnectPolicy iPolicy, TReconnectHooks iHooks);

  // The body of the connect thread: runs until the thread is terminated, then
  // ends a standing link and reports lpIdle. The thread's wake-up event cuts
  // every wait short (a switch, a reported loss, new work).
  void Run(TSimpleThread& iThread);

private:
  bool Wanted(TSimpleThread& iThread) const;
  void Report(TLinkPhase iPhase, bool iWasConnected);

  const TReconnectPolicy fPolicy;
  const TReconnectHooks fHooks;
  TLinkPhase fPhase = TLinkPhase::lpIdle;
};
