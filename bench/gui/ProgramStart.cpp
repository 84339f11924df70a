// How fast the windowed program comes up as a process, cold: a restart on air
// is a new process, so this times from exec, not from the window's
// construction (that is ordalink_window_start, in process).
//
//   build/default/bench/ordalink_program_start [rounds=5] [program=build/default/src/ordalink]
//
// On a private Xvfb (no window manager: a window is mapped when it asks to
// be), each round starts, one after the other, each as a new process with a
// new data folder:
//   plain   a plain Qt main window (ordalink_plain_window), the floor;
//   empty   the program with an empty configuration;
//   full    the program with one connection of each built-in type (defaults,
//           peers unreachable, devices absent) plus a DHD ECP and a
//           VirtualCore connection naming all 4,095 logics (36 connections).
// "mapped" is the time from exec to the X server's MapNotify of the main
// window (watched on the root window); "started" the log time stamp of the
// last "Connection started" against the wall clock at exec, "outcomes" the
// time by which every connection had logged its start or its start error.
// Prints one line per round, the load average, and the medians; nothing is
// judged here (the figures and the command go into bench/RESULTS.md).

#include "Classes/Values/DateTime.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "support/engine/AllTypesConfig.h"
#include "support/TestUtil.h"
#include "support/Xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration iDuration)
{
  return std::chrono::duration<double, std::milli>(iDuration).count();
}

int IgnoreXError(Display*, XErrorEvent*)
{
  return 0;
}

// Watches the root window for top-level windows being mapped.
class TMapWatcher {
public:
  explicit TMapWatcher(const std::string& iDisplay)
  {
    XSetErrorHandler(&IgnoreXError);
    fDisplay = XOpenDisplay(iDisplay.c_str());
    if (!fDisplay) return;
    fNetWmName = XInternAtom(fDisplay, "_NET_WM_NAME", False);
    fUtf8 = XInternAtom(fDisplay, "UTF8_STRING", False);
    XSelectInput(fDisplay, DefaultRootWindow(fDisplay), SubstructureNotifyMask);
    XSync(fDisplay, False);
  }
  ~TMapWatcher()
  {
    if (fDisplay) XCloseDisplay(fDisplay);
  }
  TMapWatcher(const TMapWatcher&) = delete;
  TMapWatcher& operator=(const TMapWatcher&) = delete;

  bool Connected() const { return fDisplay != nullptr; }

  // Forgets what happened so far (windows of earlier processes).
  void Reset()
  {
    Drain(Clock::now());
    fMapped.clear();
  }

  // The time at which a top-level window whose title starts with iTitle was
  // mapped (its title may come before or after the map); nothing on time-out.
  std::optional<Clock::time_point> WaitForMapped(const std::string& iTitle, Clock::time_point iDeadline)
  {
    for (;;) {
      for (const auto& [window, at] : fMapped)
        if (Title(window).rfind(iTitle, 0) == 0) return at;
      if (Clock::now() >= iDeadline) return std::nullopt;
      Drain(iDeadline);
    }
  }

private:
  // Takes the events that arrive until one is there or iDeadline passes.
  void Drain(Clock::time_point iDeadline)
  {
    XFlush(fDisplay);
    if (!XPending(fDisplay)) {
      pollfd descriptor{ConnectionNumber(fDisplay), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - Clock::now()).count();
      ::poll(&descriptor, 1, static_cast<int>(std::clamp<long long>(left, 0, 50)));
    }
    while (XPending(fDisplay)) {
      XEvent event;
      XNextEvent(fDisplay, &event);
      const auto at = Clock::now();
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        fMapped.emplace_back(event.xmap.window, at);
        // A title set after the map is seen on the next look.
        XSelectInput(fDisplay, event.xmap.window, PropertyChangeMask);
      }
    }
  }

  std::string Title(Window iWindow)
  {
    std::string title;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(fDisplay, iWindow, fNetWmName, 0, 1024, False, fUtf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(fDisplay, iWindow, &name) && name) {
        title = name;
        XFree(name);
      }
    }
    return title;
  }

  Display* fDisplay = nullptr;
  Atom fNetWmName = None;
  Atom fUtf8 = None;
  std::vector<std::pair<Window, Clock::time_point>> fMapped;
};

// What the log files of one run say about the starts, in ms after iExec.
struct TStarts {
  int Started = 0;
  int Failed = 0;
  double LastStarted = -1;
  double LastOutcome = -1;
};

TStarts ReadStarts(const std::filesystem::path& iLogFolder, TDateTime iExec)
{
  TStarts result;
  if (!std::filesystem::exists(iLogFolder)) return result;
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(iLogFolder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_discarded() || !record.is_object()) continue;
      const std::string text = record.value("Message", "");
      const bool started = text == "Connection started";
      if (!started && text.rfind("Error starting connection: ", 0) != 0) continue;
      if (!seen.insert(record.value("Origin", "")).second) continue;
      const TDateTime at = ISO8601ToDateTime(record.value("Timestamp", ""), TDateTime{});
      const double ms = std::chrono::duration<double, std::milli>(at - iExec).count();
      result.LastOutcome = std::max(result.LastOutcome, ms);
      if (started) {
        ++result.Started;
        result.LastStarted = std::max(result.LastStarted, ms);
      } else {
        ++result.Failed;
      }
    }
  }
  return result;
}

struct TRun {
  double Mapped = -1;
  TStarts Starts;
};

// One process: exec, its main window mapped, every start logged, SIGTERM.
TRun RunOnce(TMapWatcher& ioWatcher, const std::vector<std::string>& iArgv, const std::string& iTitle,
             const std::filesystem::path& iOutput, const std::filesystem::path& iLogFolder, int iConnections)
{
  ioWatcher.Reset();
  TRun run;
  testutil::TChildProcess process;
  const TDateTime wallExec = NowLocal();
  const auto exec = Clock::now();
  process.Start(iArgv, iOutput.string());
  if (const auto mapped = ioWatcher.WaitForMapped(iTitle, exec + 60s)) run.Mapped = Ms(*mapped - exec);
  if (iConnections > 0)
    testutil::WaitUntil(
        [&] {
          const TStarts starts = ReadStarts(iLogFolder, wallExec);
          return starts.Started + starts.Failed >= iConnections;
        },
        60s);
  run.Starts = ReadStarts(iLogFolder, wallExec);
  process.Stop(10s);
  return run;
}

double Median(std::vector<double> iValues)
{
  if (iValues.empty()) return -1;
  std::sort(iValues.begin(), iValues.end());
  const size_t middle = iValues.size() / 2;
  return iValues.size() % 2 ? iValues[middle] : (iValues[middle - 1] + iValues[middle]) / 2;
}

std::string LoadAverage()
{
  std::string text = testutil::ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

} // namespace

int main(int argc, char** argv)
{
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string program = argc > 2 ? argv[2] : std::string(ORDALINK_BINARY_DIR) + "/src/ordalink";
  const std::string plain = std::string(ORDALINK_BINARY_DIR) + "/bench/ordalink_plain_window";
  if (testutil::FindProgram("Xvfb").empty()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 2;
  }

  testutil::TTempDir dir("ordalink-program-start");
  xsession::TXvfb xvfb;
  if (!xvfb.Start(dir.Path() / "xvfb.txt")) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.Error().c_str());
    return 2;
  }
  TMapWatcher watcher(xvfb.Display());
  if (!watcher.Connected()) {
    std::fprintf(stderr, "cannot open display %s\n", xvfb.Display().c_str());
    return 2;
  }
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TAllTypesConfig full = MakeAllTypesConfig(registry, true);
  const int connections = static_cast<int>(full.IDs.size());

  std::printf("program %s, display %s, %d connections, load average at the start %s\n", program.c_str(),
              xvfb.Display().c_str(), connections, LoadAverage().c_str());
  std::vector<double> plainMapped, emptyMapped, fullMapped, fullStarted, fullOutcomes;
  for (int round = 1; round <= rounds; ++round) {
    const auto roundDir = dir.Path() / ("round" + std::to_string(round));
    std::filesystem::create_directories(roundDir / "empty");
    std::filesystem::create_directories(roundDir / "full");
    testutil::WriteFile(roundDir / "empty" / "config.json", "{\"Connections\": []}\n");
    testutil::WriteFile(roundDir / "full" / "config.json", full.Json);

    const TRun p = RunOnce(watcher, {plain}, "Plain Qt window", roundDir / "plain.txt", {}, 0);
    const TRun e = RunOnce(watcher, {program, "-rootfolder", (roundDir / "empty").string()}, "Vantorel Connect",
                           roundDir / "empty.txt", roundDir / "empty" / "Log", 0);
    const TRun f = RunOnce(watcher, {program, "-rootfolder", (roundDir / "full").string()}, "Vantorel Connect",
                           roundDir / "full.txt", roundDir / "full" / "Log", connections);
    std::printf("round %d: plain mapped %.0f ms | empty mapped %.0f ms | full mapped %.0f ms, last \"Connection "
                "started\" %.0f ms, all %d outcomes %.0f ms (%d started, %d failed) | load %s\n",
                round, p.Mapped, e.Mapped, f.Mapped, f.Starts.LastStarted, connections, f.Starts.LastOutcome,
                f.Starts.Started, f.Starts.Failed, LoadAverage().c_str());
    std::fflush(stdout);
    if (f.Mapped < 0 || f.Starts.Started + f.Starts.Failed < connections)
      std::fprintf(stderr, "round %d incomplete; program output:\n%s\n", round,
                   testutil::ReadFile(roundDir / "full.txt").c_str());
    plainMapped.push_back(p.Mapped);
    emptyMapped.push_back(e.Mapped);
    fullMapped.push_back(f.Mapped);
    fullStarted.push_back(f.Starts.LastStarted);
    fullOutcomes.push_back(f.Starts.LastOutcome);
  }
  std::printf("median of %d: plain mapped %.0f ms | empty mapped %.0f ms | full mapped %.0f ms, last \"Connection "
              "started\" %.0f ms, all outcomes %.0f ms | load average at the end %s\n",
              rounds, Median(plainMapped), Median(emptyMapped), Median(fullMapped), Median(fullStarted),
              Median(fullOutcomes), LoadAverage().c_str());
  return 0;
}
