#pragma once
// The windowed program: one instance per user session, the Qt application,
// the main window and its event loop.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

// A main window that can be closed without questions: the session ends, or
// the process was asked to stop (SIGTERM, SIGINT). It closes in order.
class ISessionEndHandler {
public:
  virtual ~ISessionEndHandler() = default;
  virtual void EndSession() = 0;
};

// Builds the main window once the application object exists.
using TMainWindowFactory = std::function<std::unique_ptr<QWidget>()>;

// Whether Qt can open a window here: a display is named (DISPLAY,
// WAYLAND_DISPLAY) or a platform plugin is chosen (QT_QPA_PLATFORM).
bool DisplayAvailable();

// Runs the windowed program and returns the process's exit code:
// 1. without a display: a clear error on standard error, exit code 1;
// 2. when another windowed instance runs, asks it to restore and raise its
//    main window and returns 0 at once (nothing is loaded);
// 3. creates QApplication (application name "Ordalink", display name
//    "Vantorel Connect"), puts LC_NUMERIC back to "C", builds the main window
//    with iCreateMainWindow, shows it and runs the event loop until it closes.
//    A later start raises this window. SIGTERM and SIGINT end the session of
//    the window (ISessionEndHandler, else a plain close).
// The caller has fixed the data folder and the crash reporter before.
int RunWindowedMain(int& ioArgc, char** ioArgv, const TMainWindowFactory& iCreateMainWindow);

// Brings a main window to the front: restores it from minimised or hidden,
// raises and activates it (GUI thread).
void RaiseMainWindow(QWidget& ioWindow);
