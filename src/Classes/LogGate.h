#pragma once
// The one rule that keeps the log, the console copy and the log file from
// being flooded, applied where log messages are published: a text longer
// than MaxTextBytes is cut there and ends with " ... (N bytes)" (N the length
// of the whole text), and the same message (origin, level and text) repeated
// within RepeatWindow of its first appearance is published once; when the
// window ends, one more line says how often it came meanwhile:
// "<text> (repeated N times)".
//
// The engine installs a gate on its bus (TInstalledLogGate); a timer publishes
// the summaries of windows that end while nothing else is logged.

#include "Classes/GlobalTypes.h"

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
  std::chrono::milliseconds RepeatWindow{10000};  // 0: every message is published
  size_t MaxTracked = 4096;                       // messages remembered at most (the oldest give way)
};

class TLogGate {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TLogGate(TLogGateOptions iOptions = {}, TClock iClock = {});

  // What to publish for iMessage, appended to ioOut in order: the summaries of
  // windows that have ended, then the message (cut) unless it repeats one
  // published within the window. Any thread.
  void Pass(TLogMessage iMessage, std::vector<TLogMessage>& ioOut);
  // The summaries of windows that have ended by now (iAll: of every window).
  void Flush(std::vector<TLogMessage>& ioOut, bool iAll = false);

  // iText cut to at most iMaxBytes (on a UTF-8 character boundary) followed by
  // " ... (N bytes)"; unchanged when it is not longer.
  static std::string CutText(std::string iText, size_t iMaxBytes);

  const TLogGateOptions& Options() const { return fOptions; }

private:
  struct TEntry {
    std::string Key;
    TLogMessage First;
    std::chrono::steady_clock::time_point Since;
    size_t Repeats = 0;
  };

  // Under fLock.
  void Expire(std::chrono::steady_clock::time_point iNow, bool iAll, std::vector<TLogMessage>& ioOut);
  void Retire(std::list<TEntry>::iterator iEntry, std::vector<TLogMessage>& ioOut);

  const TLogGateOptions fOptions;
  const TClock fClock;
  std::mutex fLock;
  std::list<TEntry> fEntries;  // oldest window first
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> fIndex;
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
// summaries of ended windows every flush interval; when it goes, the timer
// stops and the summaries still open are published. Install before anything
// is published on the bus; it must go before the bus.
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
