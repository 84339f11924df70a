#include "App/WindowedMain.h"

#include "Classes/Program/SingleInstance.h"
#include "GUI/GuiShared.h"
#include "GUI/PostToGuiThread.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/signalfd.h>
#include <unistd.h>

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
    PostToGuiThread(window, [window] { RaiseMainWindow(*window); });
  }

private:
  std::mutex fLock;
  QWidget* fWindow = nullptr;
};

// SIGTERM and SIGINT as events of the GUI thread. The signals are blocked in
// every thread (the mask is set before any thread starts and is inherited),
// so they are only taken through the descriptor.
class TStopSignalNotifier {
public:
  TStopSignalNotifier()
  {
    sigemptyset(&fSignals);
    sigaddset(&fSignals, SIGTERM);
    sigaddset(&fSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &fSignals, nullptr);
    fDescriptor = ::signalfd(-1, &fSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~TStopSignalNotifier()
  {
    fNotifier.reset();
    if (fDescriptor >= 0) ::close(fDescriptor);
  }
  TStopSignalNotifier(const TStopSignalNotifier&) = delete;
  TStopSignalNotifier& operator=(const TStopSignalNotifier&) = delete;

  // Once the application exists: iOnSignal runs on the GUI thread per signal.
  void Listen(std::function<void()> iOnSignal)
  {
    if (fDescriptor < 0) return;
    fNotifier = std::make_unique<QSocketNotifier>(fDescriptor, QSocketNotifier::Read);
    QObject::connect(fNotifier.get(), &QSocketNotifier::activated, [this, onSignal = std::move(iOnSignal)] {
      signalfd_siginfo info{};
      bool any = false;
      while (::read(fDescriptor, &info, sizeof info) == ssize_t(sizeof info)) any = true;
      if (any) onSignal();
    });
  }

private:
  sigset_t fSignals{};
  int fDescriptor = -1;
  std::unique_ptr<QSocketNotifier> fNotifier;
};

} // namespace

int RunWindowedMain(int& ioArgc, char** ioArgv, const TMainWindowFactory& iCreateMainWindow)
{
  if (!DisplayAvailable()) {
    std::fprintf(stderr, "Ordalink: no display available (DISPLAY is not set). "
                         "Use \"--mode headless\" to run without a window.\n");
    return 1;
  }

  TStopSignalNotifier stopSignals;  // before any thread is started
  TRaiseTarget raiseTarget;
  TSingleInstance singleInstance;
  if (!singleInstance.Acquire([&raiseTarget] { raiseTarget.Raise(); })) {
    std::fprintf(stderr, "%s\n", cAnotherInstanceRunning);
    return 0;
  }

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
    QPointer<QWidget> window = mainWindow.get();
    stopSignals.Listen([window] {
      if (!window) return;
      if (auto* handler = dynamic_cast<ISessionEndHandler*>(window.data()))
        handler->EndSession();
      else
        window->close();
    });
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
