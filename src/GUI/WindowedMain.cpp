#include "GUI/WindowedMain.h"

#include "Classes/SingleInstance.h"
#include "GUI/GuiShared.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <cstdlib>
#include <mutex>

bool DisplayAvailable()
{
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void RaiseMainWindow(QWidget& ioWindow)
{
  ioWindow.setWindowState((ioWindow.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  ioWindow.show();
  ioWindow.raise();
  ioWindow.activateWindow();
}

namespace {

// The window a later start raises. Set and cleared on the GUI thread, read on
// the single-instance listener's thread.
class TRaiseTarget {
public:
  void Set(QWidget* iWindow)
  {
    std::lock_guard lock(fLock);
    fWindow = iWindow;
  }
  // Listener thread: post the raise to the window's thread.
  void Raise()
  {
    std::lock_guard lock(fLock);
    if (!fWindow) return;
    QWidget* window = fWindow;
    QMetaObject::invokeMethod(window, [window] { RaiseMainWindow(*window); }, Qt::QueuedConnection);
  }

private:
  std::mutex fLock;
  QWidget* fWindow = nullptr;
};

} // namespace

int RunWindowedMain(int& ioArgc, char** ioArgv, const TMainWindowFactory& iCreateMainWindow)
{
  if (!DisplayAvailable()) {
    std::fprintf(stderr, "Ordalink: no display available (DISPLAY is not set). "
                         "Use \"--mode headless\" to run without a window.\n");
    return 1;
  }

  TRaiseTarget raiseTarget;
  TSingleInstance singleInstance;
  if (!singleInstance.Acquire([&raiseTarget] { raiseTarget.Raise(); })) return 0;

  QApplication application(ioArgc, ioArgv);
  RestoreNumericLocale();
  QApplication::setApplicationName(QStringLiteral("Ordalink"));
  QApplication::setApplicationDisplayName(QStringLiteral("Vantorel Connect"));

  int result = 0;
  {
    std::unique_ptr<QWidget> mainWindow = iCreateMainWindow();
    if (!mainWindow) return 1;
    mainWindow->show();
    raiseTarget.Set(mainWindow.get());
    try {
      result = application.exec();
    } catch (...) {
      raiseTarget.Set(nullptr);
      throw;
    }
    // No raise may be posted to a window on its way out.
    raiseTarget.Set(nullptr);
  }
  singleInstance.Release();
  return result;
}
