// How fast the windowed program is on air with a real configuration: one
// connection of each built-in type with its defaults (peers unreachable),
// plus one DHD ECP and one VirtualCore connection declaring all 4095 logics.
// The main window of the program is built in this process, on the display
// the environment names (Xvfb, or QT_QPA_PLATFORM=offscreen).
//
//   build/default/bench/ordalink_window_start [runs=3]
//   build/default/bench/ordalink_window_start --write-config <file>   (the configuration only, to time
//                                                                      the program itself against it)
//   build/default/bench/ordalink_window_start --screenshot <file.png> (the main window at its default size
//                                                                      showing the VirtualCore's logic wall)
//
// The window starts its connections as the program's does: on the engine's
// own thread while the window comes up. Per run, in ms from the start of the
// window's construction (which loads the configuration): "Application
// starting" (the file is loaded), the window constructed, the window shown
// and painted, the first and the last "Connection started" (log time stamps),
// and the time to open each status window (select it in the list, build,
// fill and paint it); the slowest one is named. Prints one line per run; the
// figures and the command go into bench/RESULTS.md. Nothing is judged here.
// The cold start of the program as a process is ordalink_program_start.

#include "Classes/Values/DateTime.h"
#include "Classes/Program/Globals.h"
#include "GUI/GuiShared.h"
#include "GUI/LogView.h"
#include "App/BuiltinForms.h"
#include "App/MainWindow.h"
#include "Protocols/DHD/DHDECPConnectionStatus.h"
#include "Protocols/BuiltinTypes.h"
#include "support/engine/AllTypesConfig.h"
#include "support/TestUtil.h"

#include <QApplication>
#include <QTabWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration iDuration)
{
  return std::chrono::duration<double, std::milli>(iDuration).count();
}

// Answers every question and dialog with its default, silently.
class TQuietPrompter : public IPrompter {
public:
  bool Confirm(QWidget*, const QString&, bool iYesIsDefault) override { return iYesIsDefault; }
  void ShowError(QWidget*, const QString& iText) override { std::fprintf(stderr, "error: %s\n", qPrintable(iText)); }
  void ShowMessage(QWidget*, const QString&) override {}
  bool InputText(QWidget*, const QString&, const QString&, QString&) override { return false; }
  int ExecDialog(QDialog&) override { return 0; }
};

void ProcessEventsFor(std::chrono::milliseconds iTime)
{
  const auto end = Clock::now() + iTime;
  while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void Run(int iRun, const TConnectionTypeRegistry& iRegistry, const TAllTypesConfig& iConfig)
{
  testutil::TTempDir dir("ordalink-window-start");
  std::ofstream(dir / "config.json") << iConfig.Json;
  TEngineOptions options;
  options.DataFolder = dir.Path().string() + "/";
  options.Registry = &iRegistry;
  options.LogDrainTimeout = std::chrono::milliseconds(500);

  const TDateTime wallStart = NowLocal();
  const auto start = Clock::now();
  auto window = std::make_unique<TMainForm>(std::move(options), MakeBuiltinFormRegistries(), nullptr,
                                           TMainForm::smInBackground);
  const double constructed = Ms(Clock::now() - start);
  window->show();
  while (!window->windowHandle() || !window->windowHandle()->isExposed()) QCoreApplication::processEvents();
  window->repaint();
  const double shown = Ms(Clock::now() - start);

  // Log time stamps of the starts (the log view holds the newest 1000).
  while (window->Engine().StartingInBackground()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ProcessEventsFor(std::chrono::milliseconds(300));
  TLogMessageModel& log = window->fLogTreeView->LogModel();
  double firstStarted = -1, lastStarted = -1, loaded = -1;
  int startedCount = 0;
  for (size_t i = 0; i < log.Count(); ++i) {
    const TLogMessage& message = log.Entry(i).Message;
    const double at = std::chrono::duration<double, std::milli>(message.Timestamp - wallStart).count();
    if (message.Text == "Application starting") loaded = at;
    if (message.Text != "Connection started") continue;
    if (firstStarted < 0) firstStarted = at;
    lastStarted = std::max(lastStarted, at);
    ++startedCount;
  }

  // Each status window: selected in the list, filled and painted.
  double slowest = 0, total = 0;
  std::string slowestID, large;
  for (const std::string& id : iConfig.IDs) {
    const auto openStart = Clock::now();
    window->SelectConnections({id});
    TBaseConnectionStatusForm* form = window->StatusFormOf(id);
    while (!form->ParametersFilled()) QCoreApplication::processEvents();
    form->repaint();
    const double took = Ms(Clock::now() - openStart);
    total += took;
    if (form->vstParameters->topLevelItemCount() > 1000)
      large += " " + id + "=" + std::to_string(static_cast<int>(took + 0.5)) + "ms/" +
               std::to_string(form->vstParameters->topLevelItemCount()) + "rows";
    if (took > slowest) {
      slowest = took;
      slowestID = id;
    }
  }
  std::printf("run %d: connections=%zu loaded_ms=%.0f constructed_ms=%.0f window_ms=%.0f first_started_ms=%.0f "
              "last_started_ms=%.0f started=%d status_open_max_ms=%.0f (%s) status_open_mean_ms=%.1f large:%s\n",
              iRun, iConfig.IDs.size(), loaded, constructed, shown, firstStarted, lastStarted, startedCount, slowest,
              slowestID.c_str(), total / static_cast<double>(iConfig.IDs.size()), large.c_str());
  std::fflush(stdout);
  window.reset();
}

// The window at its default size with the VirtualCore's logic wall on
// screen: logics set and cleared in turn, every third one left unknown, the
// unnamed cell 0 unbound.
int Screenshot(const TConnectionTypeRegistry& iRegistry, const TAllTypesConfig& iConfig, const char* iFile)
{
  testutil::TTempDir dir("ordalink-window-shot");
  std::ofstream(dir / "config.json") << iConfig.Json;
  TEngineOptions options;
  options.DataFolder = dir.Path().string() + "/";
  options.Registry = &iRegistry;
  options.LogDrainTimeout = std::chrono::milliseconds(500);
  TMainForm window(std::move(options), MakeBuiltinFormRegistries());
  window.show();
  for (int n = 1; n <= 4095; ++n)
    if (n % 3 != 0)
      window.Engine().SendSetParameterValue(TSetParameterValueMessage::Create(
          "vc-full", "logic/" + std::to_string(n), TParameterValue::FromBoolean(n % 3 == 1), ""));
  window.SelectConnections({"vc-full"});
  auto* form = dynamic_cast<TLogicWallStatusForm*>(window.StatusFormOf("vc-full"));
  if (!form) return 1;
  form->pcMain->setCurrentIndex(form->pcMain->count() - 1);
  ProcessEventsFor(std::chrono::milliseconds(1000));
  return window.grab().save(QString::fromLocal8Bit(iFile)) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc > 2 && std::string(argv[1]) == "--write-config") {
    TConnectionTypeRegistry registry;
    RegisterBuiltinConnectionTypes(registry);
    std::ofstream(argv[2]) << MakeAllTypesConfig(registry, true).Json;
    return 0;
  }
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testutil::TTempDir data("ordalink-window-start-data");
  InitGlobals(data.Path().string());
  int qtArgc = 1;
  char name[] = "ordalink_window_start";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  RestoreNumericLocale();
  TQuietPrompter prompter;
  TPrompterOverride use(prompter);

  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TAllTypesConfig config = MakeAllTypesConfig(registry, true);
  if (argc > 2 && std::string(argv[1]) == "--screenshot") return Screenshot(registry, config, argv[2]);
  std::printf("platform=%s\n", qPrintable(QGuiApplication::platformName()));
  for (int run = 1; run <= runs; ++run) Run(run, registry, config);
  return 0;
}
