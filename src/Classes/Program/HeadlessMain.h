#pragma once
// The console mode: runs the engine without any window and prints every log
// message (and, verbose, every parameter change) as one line on standard output.

#include "Classes/Engine/Engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class TSimpleMQThreadReceiver;

class THeadlessMainApp {
public:
  // Receives each finished console line (without line break). Empty: standard
  // output, flushed per line.
  using TLineSink = std::function<void(const std::string& iLine)>;

  THeadlessMainApp(TEngineOptions iOptions, bool iVerbose, TLineSink iSink = {});
  ~THeadlessMainApp();
  THeadlessMainApp(const THeadlessMainApp&) = delete;
  THeadlessMainApp& operator=(const THeadlessMainApp&) = delete;

  // Initialize, start the enabled connections, then wait until iStop returns
  // true (asked about once a second, or sooner when iWait returns early),
  // calling iAlive after each round (the freeze watchdog's alive signal);
  // Finalize runs on every way out.
  void Run(const std::function<bool()>& iWaitForStop, const std::function<void()>& iAlive = {});

  TEngine& Engine() { return *fEngine; }

  // "yyyy-mm-dd hh:nn:ss  <level, 16> <origin, 24> <text>"; in origin and
  // text, tabs and line breaks are blanks and other control characters removed.
  static std::string FormatLogLine(const TLogMessage& iMessage);

private:
  void PrintLogMessage(const TLogMessage& iMessage);
  void PrintParameterChange(const TParameterStateChangeMessage& iMessage);

  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
  int fVerbosity;
  TLineSink fSink;
};

// The program's headless mode: blocks SIGTERM and SIGINT in every thread and
// ends in order (Finalize, log drained) when one of them arrives. A freeze
// watchdog writes a bug report when the loop stays silent for iFreezeTimeout.
// Returns the process exit code.
int RunHeadlessMain(TEngineOptions iOptions, bool iVerbose,
                    std::chrono::milliseconds iFreezeTimeout = std::chrono::milliseconds(60'000));
