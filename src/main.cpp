// Program start: command line, data folder, crash reporting, then the headless
// console mode or the main window.

#include "Classes/CmdLineHelper.h"
#include "Classes/CrashReport.h"
#include "Classes/Globals.h"
#include "Classes/HeadlessMain.h"
#include "Classes/IdHTTPEx.h"
#include "Classes/MQTTBridge.h"
#include "Classes/ProgramGuards.h"
#include "Classes/SimpleCmdLine.h"
#include "Classes/SingleInstance.h"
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

  // An exception that escapes is printed and written to bugreport.txt.
  return RunGuardedMain([&]() -> int {
    TSimpleCmdLineParser::Initialize(argc, argv);
    // One program drives the devices and owns config.json: while a windowed
    // instance runs, any start, windowed or headless, asks it to raise its
    // window and ends here, before anything is loaded or created. A headless
    // instance does not listen, so it keeps nothing else from starting.
    if (TSingleInstance::AskRunningInstanceToRaise())
      return 0;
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
    // RunWindowedMain takes the single-instance name before anything is
    // loaded (a start racing this one is raised instead).
    return RunWindowedMain(argc, argv, [&]() -> std::unique_ptr<QWidget> {
      return std::make_unique<TMainForm>(std::move(options));
    });
#else
    std::fprintf(stderr, "This build has no main window; start it with --mode headless\n");
    return 2;
#endif
  });
}
