#include "App/WindowedModule.h"

#include "App/BuiltinForms.h"
#include "Classes/Engine/Engine.h"
#include "App/MainWindow.h"
#include "App/WindowedMain.h"

extern "C" __attribute__((visibility("default"))) int OrdalinkRunWindowed(int* ioArgc, char** ioArgv,
                                                                           TEngineOptions* ioOptions)
{
  // A running windowed instance is raised instead of starting another one
  // (RunWindowedMain checks that before anything is loaded).
  return RunWindowedMain(*ioArgc, ioArgv, [&]() -> std::unique_ptr<QWidget> {
    // The window is shown as soon as it is made; the connections start
    // meanwhile, on the engine's own thread.
    return std::make_unique<TMainForm>(std::move(*ioOptions), MakeBuiltinFormRegistries(), nullptr,
                                       TMainForm::smInBackground);
  });
}

// The entry point keeps its type in step with the declaration the program uses.
static_assert(std::is_same_v<decltype(&OrdalinkRunWindowed), TWindowedModuleEntry>);
