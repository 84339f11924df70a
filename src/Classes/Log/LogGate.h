#pragma once
// The one rule that keeps the log, the console copy and the log file from
// being flooded, applied where log messages are published: a text longer
// than MaxTextBytes is cut there and ends with " ... (N bytes)" (N the length
// of the whole text), and consecutive repeats of one message (level and text)
// from one origin are folded: the first is published at once, the repeats are
// counted, and one line "<text> (repeated N times)" says how often it came
// when that origin logs something else (right before that line) or when
// RepeatWindow has passed since the first (the timer); a repeat after that
// starts again. Every other line is published at once, in the order it came;
// a line saying that a link came up or went down is never folded.
//
// The engine installs a gate on its bus (TInstalledLogGate); a timer publishes
// the counts of windows that end while their origin says nothing else.

#include "Classes/Values/GlobalTypes.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TSimpleMQBus;
class TPeriodicTask;

struct TLogGateOptions {
  size_t MaxTextBytes = 4096;
  std::chrono::milliseconds RepeatWindow{10000};  // 0: nothing is folded
  size_t MaxTracked = 4096;                       // origins followed at most (the oldest give way)
};

class TLogGate {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TLogGate(TLogGateOptions iOptions = {}, TClock iClock = {});

  // What to publish for iMessage, appended to ioOut in order: the counts of
  // windows that have ended, the count of its origin's repeats when it ends
  // them, then the message (cut) unless it repeats them. Counts are stamped
  // with iMessage's time. Any thread; the order of the calls is the order of
  // the log.
  void Pass(TLogMessage iMessage, std::vector<TLogMessage>& ioOut);
  // The counts of windows that have ended by now (iAll: of every window),
  // stamped now.
  void Flush(std::vector<TLogMessage>& ioOut, bool iAll = false);

  // iText cut to at most iMaxBytes (on a UTF-8 character boundary) followed by
  // " ... (N bytes)"; unchanged when it is not longer.
  static std::string CutText(std::string iText, size_t iMaxBytes);
  // A line saying that a link came up or went down ("Connection to ...
  // established", "Connection lost", "Disconnected", "ECP Connect from ...").
  static bool IsConnectionStateText(std::string_view iText);

  const TLogGateOptions& Options() const { return fOptions; }

private:
  // An origin's last message and its repeats since.
  struct TRun {
    TLogMessage Last;
    std::chrono::steady_clock::time_point Since;
    size_t Repeats = 0;
  };

  // Under fLock.
  void Expire(std::chrono::steady_clock::time_point iNow, bool iAll, TDateTime iStamp, std::vector<TLogMessage>& ioOut);
  void End(std::list<TRun>::iterator iRun, TDateTime iStamp, std::vector<TLogMessage>& ioOut);

  const TLogGateOptions fOptions;
  const TClock fClock;
  std::mutex fLock;
  std::list<TRun> fRuns;  // oldest window first
  std::unordered_map<std::string_view, std::list<TRun>::iterator> fByOrigin;  // keys: the runs' origins
};

// A few lines per burst, for lines a peer can cause at will (its error
// replies, unreadable input) and that differ each time: the first Lines of a
// window are let through, the others are counted until the window (Window
// from its first line) has passed; the next one let through then carries the
// count. Any thread.
class TLogBurst {
public:
  explicit TLogBurst(std::chrono::milliseconds iWindow = std::chrono::seconds(10), size_t iLines = 10);
  // True when a line may be written now; oLeftOut then tells how many were
  // left out since the last one.
  bool Admit(size_t& oLeftOut);
  // iText, followed by " (N more not logged)" when N > 0.
  static std::string WithLeftOut(std::string iText, size_t iLeftOut);

private:
  const std::chrono::milliseconds fWindow;
  const size_t fLines;
  std::mutex fLock;
  bool fAny = false;
  std::chrono::steady_clock::time_point fWindowStart{};
  size_t fInWindow = 0;  // lines let through in the current window
  size_t fLeftOut = 0;
};

// Runs every log message published on a bus through a gate, and publishes the
// counts of ended windows every flush interval; when it goes, the timer stops
// and the counts still open are published. Install before anything is
// published on the bus; it must go before the bus.
class TInstalledLogGate {
public:
  TInstalledLogGate(TSimpleMQBus& iBus, std::shared_ptr<TLogGate> iGate, std::chrono::milliseconds iFlushInterval);
  ~TInstalledLogGate();
  TInstalledLogGate(const TInstalledLogGate&) = delete;
  TInstalledLogGate& operator=(const TInstalledLogGate&) = delete;

  TLogGate& Gate() { return *fGate; }

private:
  void PublishSummaries(bool iAll);

  TSimpleMQBus& fBus;
  std::shared_ptr<TLogGate> fGate;
  std::unique_ptr<TPeriodicTask> fTimer;
};
