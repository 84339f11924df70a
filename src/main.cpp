// Program start: command line, data folder, crash reporting, then the headless
// console mode or the main window.

#include "Classes/Program/CmdLineHelper.h"
#include "Classes/Program/CrashReport.h"
#include "Classes/Program/Globals.h"
#include "Classes/Program/HeadlessMain.h"
#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Program/ProgramGuards.h"
#include "Classes/Program/SimpleCmdLine.h"
#include "Classes/Program/SingleInstance.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"

#ifdef ORDALINK_HAVE_GUI
#include "App/WindowedModule.h"

#include <dlfcn.h>

#include <filesystem>
#endif

#include <csignal>
#include <cstdio>
#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef ORDALINK_HAVE_GUI
namespace {

// Opens the windowed part (Qt and the main window) from the program's folder
// and runs it; a headless run never gets here, so it never loads Qt.
int RunWindowedModule(int& ioArgc, char** ioArgv, TEngineOptions iOptions)
{
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string path = (program.parent_path() / cWindowedModuleFile).string();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "Ordalink: the main window cannot be loaded: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<TWindowedModuleEntry>(dlsym(module, cWindowedModuleEntry));
  if (!entry) {
    std::fprintf(stderr, "Ordalink: the main window cannot be loaded: %s\n", dlerror());
    return 1;
  }
  // The module stays loaded until the process ends: Qt keeps handlers in it.
  return entry(&ioArgc, ioArgv, &iOptions);
}

}  // namespace
#endif

int main(int argc, char** argv)
{
  // A peer closing a socket must fail the write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Large buffers (a reply's body, up to 8 MiB) go back to the system when
  // freed. Left to itself glibc raises its mmap threshold after the first
  // such free and keeps the later ones in its heaps: twenty pollers reading
  // large replies held over 100 MB more than they used.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif

  // An exception that escapes is printed and written to bugreport.txt.
  return RunGuardedMain([&]() -> int {
    TSimpleCmdLineParser::Initialize(argc, argv);
    // One program drives the devices and owns config.json: while a windowed
    // instance runs, any start, windowed or headless, asks it to raise its
    // window and ends here, before anything is loaded or created, saying so on
    // standard error. A headless instance does not listen, so it keeps nothing
    // else from starting.
    if (TSingleInstance::AskRunningInstanceToRaise()) {
      std::fprintf(stderr, "%s\n", cAnotherInstanceRunning);
      return 0;
    }
    InitGlobals(argc, argv);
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
    // The module's RunWindowedMain takes the single-instance name before
    // anything is loaded (a start racing this one is raised instead).
    return RunWindowedModule(argc, argv, std::move(options));
#else
    std::fprintf(stderr, "This build has no main window; start it with --mode headless\n");
    return 2;
#endif
  });
}
