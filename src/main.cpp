// Program start: command line, data folder, crash reporting, then the headless
// console mode or the main window.

#include "Classes/CmdLineHelper.h"
#include "Classes/CrashReport.h"
#include "Classes/Globals.h"
#include "Classes/HeadlessMain.h"
#include "Classes/IdHTTPEx.h"
#include "Classes/SimpleCmdLine.h"
#include "Classes/SingleInstance.h"
#include "Classes/TypeRegistry.h"

#ifdef ORDALINK_HAVE_GUI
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

    // A running windowed instance is raised instead of starting another one.
    if (TSingleInstance::AskRunningInstanceToRaise()) return 0;

    TConnectionTypeRegistry registry;
    RegisterBuiltinConnectionTypes(registry);

    TEngineOptions options;
    options.DataFolder = GetDataFolder();
    options.Registry = &registry;

    if (TSimpleCmdLineParser::GetFlagValue("m", "mode", "") == "headless")
      return RunHeadlessMain(std::move(options), TSimpleCmdLineParser::HasFlag("v", ""));

#ifdef ORDALINK_HAVE_GUI
    return RunWindowedMain(argc, argv, std::move(options));
#else
    std::fprintf(stderr, "This build has no main window; start it with --mode headless\n");
    return 2;
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Ordalink: %s\n", e.what());
    return 1;
  }
}
