#pragma once
// The one reconnect policy of every self-reconnecting link (the TCP client's
// event-driven steps, the WebSocket connections, the MQTT connection, the MQTT
// bridge): when to try again, how often to check a standing link, and the
// "connecting / connected / lost" phase the owner turns into its state and log
// lines. The owner supplies the link itself through hooks and keeps its own
// texts.
//
// A peer that accepts and closes at once must not make a link go round in a
// tight loop nor fill the log: a link that lived less than ShortLinkTime counts
// as lost at once, and the next attempt waits MinLostDelay, doubled for every
// further such link up to MaxLostDelay; a link that stands StableLinkTime
// resets the wait. From the second link in a row that dies young the link is
// "flapping": the owner is told to keep its routine lines (connecting, the
// details of a loss, the loss itself) to itself, and the supervisor reports
// each loss instead as "Connection lost 12 times in the last 40 s", counting
// every loss of the last LossSummaryInterval. The recovery is never left out:
// a link that comes up is always reported as such, so the last line about a
// link always tells its state.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>


struct TReconnectPolicy {
  // After a failed attempt.
  std::chrono::milliseconds RetryInterval{5000};
  // After a link that lived less than ShortLinkTime: the first wait, doubled
  // for every further short link up to MaxLostDelay. A longer link is tried
  // again at once.
  std::chrono::milliseconds MinLostDelay{1000};
  std::chrono::milliseconds MaxLostDelay{30000};
  std::chrono::milliseconds ShortLinkTime{5000};
  // A link that stands this long resets the wait and ends the flapping.
  std::chrono::milliseconds StableLinkTime{30000};
  // How often a standing link is checked.
  std::chrono::milliseconds LinkCheckInterval{1000};
  // While the link is not wanted: how long to sleep before looking again
  // (a wake-up event ends the sleep at once).
  std::chrono::milliseconds IdleInterval{10000};
  // While flapping: the window whose losses a loss line counts.
  std::chrono::milliseconds LossSummaryInterval{60000};
};

// When the next attempt may start, and whether the link is flapping. Used on
// one thread only.
class TReconnectSchedule {
public:
  using TClock = std::chrono::steady_clock;

  explicit TReconnectSchedule(const TReconnectPolicy& iPolicy);

  void Failed(TClock::time_point iNow);
  void Connected(TClock::time_point iNow);
  void Lost(TClock::time_point iNow);
  // While a link stands: true once, when it has stood StableLinkTime and so
  // ended a flapping spell (the wait is reset then too).
  bool Standing(TClock::time_point iNow);
  // Zero when an attempt may start now.
  std::chrono::milliseconds WaitTime(TClock::time_point iNow) const;
  // Links keep dying young: routine lines are left out.
  bool Flapping() const { return fFlapping; }
  // The same in milliseconds, as the owners' timers take it.
  uint32_t WaitTimeMs(TClock::time_point iNow) const { return ToWaitMs(WaitTime(iNow)); }

  static uint32_t ToWaitMs(std::chrono::milliseconds iDuration);

private:
  const TReconnectPolicy fPolicy;
  std::chrono::milliseconds fLostDelay;
  TClock::time_point fNextAttempt{};
  TClock::time_point fConnectedAt{};
  bool fFlapping = false;
  int fShortLinks = 0;      // in a row, since the last stable link
  bool fStableSeen = true;  // the current link has already reset the wait
};

// "Connection lost 1,234 times in the last 60 s" (the count with thousands
// separators, whatever the locale).
std::string LossSummaryText(uint64_t iLosses, std::chrono::milliseconds iWindow);

enum class TLinkPhase {
  lpIdle,       // not wanted (switched off, stopping)
  lpConnecting, // an attempt is under way
  lpConnected,  // the link stands
  lpLost,       // the attempt failed or the link was lost; another attempt follows
};

// What the owner supplies. Every hook runs where the supervisor is stepped,
// one at a time; Connect is the attempt a supervised link makes (the TCP
// client makes its own). iQuiet is true while the link is flapping: the owner
// then leaves out its routine lines ("Connecting to", the details of a loss,
// and "Connection lost", which the loss summary stands for); failures it
// reports as always, and a link that comes up (lpConnected, never quiet) it
// always reports as established.
struct TReconnectHooks {
  // Whether the link is wanted now (the TCP client's switch); empty: always.
  std::function<bool()> Wanted;
  // One attempt; true when the link stands. Logs its own failure.
  std::function<bool(bool iQuiet)> Connect;
  // True while the link stands (logs its own finding of a loss); empty: always.
  std::function<bool(bool iQuiet)> CheckLink;
  // After each successful check (flushing a queue, for example).
  std::function<void()> WhileConnected;
  // Ends a standing link: after a loss, a switch-off or at the end.
  std::function<void()> Disconnect;
  // Every phase change; iWasConnected tells a lost or closed link from a
  // failed attempt or an idle start.
  std::function<void(TLinkPhase iPhase, bool iWasConnected, bool iQuiet)> OnPhase;
  // A loss of a flapping link (LossSummaryText), to be logged as a warning in
  // place of the owner's own loss line; it follows the lpLost report.
  std::function<void(const std::string& iText)> OnLossSummary;
};

class TReconnectSupervisor {
public:
  TReconnectSupervisor(TReconnectPolicy iPolicy, TReconnectHooks iHooks);

  // The policy driven by events: the TCP client on the I/O reactor, and the
  // supervised links (Net/SupervisedLink.h). Next runs the hooks of one pass
  // (checks, phases, summaries) and says what comes next: a wait (the owner
  // calls Next again when it ends or when something changes: a switch, a
  // reported loss), or an attempt, which the owner makes and reports with
  // Attempted. Next and Attempted are called on one thread or strand at a time.
  struct TStep {
    enum class TKind { Wait, Connect } Kind = TKind::Wait;
    uint32_t WaitMs = 0;  // Wait: how long at most
    bool Quiet = false;   // Connect: the link is flapping (leave "Connecting to" out)
  };
  // iRunning false: the owner is ending (as a terminated thread).
  TStep Next(bool iRunning = true);
  // The attempt Next asked for is over; iConnected when the link stands.
  void Attempted(bool iConnected, bool iRunning = true);
  // At the end: ends a standing link and reports lpIdle.
  void Finish();

private:
  using TClock = TReconnectSchedule::TClock;

  bool Wanted(bool iRunning) const;
  void EndLink();
  void Report(TLinkPhase iPhase, bool iWasConnected, bool iQuiet);
  // Notes a loss of a standing link; while flapping it is reported as the
  // count of the window's losses.
  void CountLoss(TClock::time_point iNow, bool iReport);

  const TReconnectPolicy fPolicy;
  const TReconnectHooks fHooks;
  TReconnectSchedule fSchedule;
  bool fConnected = false;
  bool fAttemptQuiet = false;  // the attempt under way was asked for while flapping
  TLinkPhase fPhase = TLinkPhase::lpIdle;
  // The losses of the last LossSummaryInterval, oldest first, since the last
  // stable link (at most cMaxCountedLosses).
  std::deque<TClock::time_point> fLosses;
  static constexpr size_t cMaxCountedLosses = 100000;
};
