// Program start: command line, data folder, crash reporting, then the headless
// console mode or the main window.

#include "Classes/CmdLineHelper.h"
#include "Classes/CrashReport.h"
#include "Classes/Globals.h"
#include "Classes/HeadlessMain.h"
#include "Classes/IdHTTPEx.h"
#include "Classes/MQTTBridge.h"
#include "Classes/SimpleCmdLine.h"
#include "Classes/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"

#ifdef ORDALINK_HAVE_GUI
#include "GUI/MainWindow.h"
#include "GUI/WindowedMain.h"
#endif

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
  // A peer closing a socket must fail the write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    TSimpleCmdLineParser::Initialize(argc, argv);
    InitGlobals(argc, argv);
    HttpClientGlobalInit();
    InstallCrashReporter(GetDataFolder() + "bugreport.txt");

    TConnectionTypeRegistry registry;
    RegisterBuiltinConnectionTypes(registry);

    TEngineOptions options;
    options.DataFolder = GetDataFolder();
    options.Registry = &registry;
    options.MQTTBridgeFactory = MakeMQTTBridgeFactory();

    if (TSimpleCmdLineParser::GetFlagValue("m", "mode", "") == "headless")
      return RunHeadlessMain(std::move(options), TSimpleCmdLineParser::HasFlag("v", ""));

#ifdef ORDALINK_HAVE_GUI
    // A running windowed instance is raised instead of starting another one
    // (RunWindowedMain checks that before anything is loaded). A headless
    // start is a service and is not kept from running by a window.
    return RunWindowedMain(argc, argv, [&]() -> std::unique_ptr<QWidget> {
      return std::make_unique<TMainForm>(std::move(options));
    });
#else
    std::fprintf(stderr, "This build has no main window; start it with --mode headless\n");
    return 2;
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Ordalink: %s\n", e.what());
    return 1;
  }
}
