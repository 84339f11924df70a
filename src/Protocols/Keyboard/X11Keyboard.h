#pragma once
// The X11 side of the "Keyboard" connection type: global hot keys grabbed on
// the root window, read by a thread of our own (so they also work in the
// headless program, where no GUI event loop runs), and key strokes typed
// through the XTEST extension.
//
// Each object holds its own connection to the X server, used by one thread
// at a time. X errors never end the process: a grab another client already
// holds only marks that hot key as refused, and a lost server ends the hot-key
// thread with a log line instead of the whole program.

#include "Protocols/Keyboard/KeyboardProtocol.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct _XDisplay;
class TSimpleThread;

class EX11Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A connection to the display named by $DISPLAY; raises EX11Error with a
// clear message when there is none.
class TX11Display {
public:
  TX11Display();
  ~TX11Display();
  TX11Display(const TX11Display&) = delete;
  TX11Display& operator=(const TX11Display&) = delete;

  ::_XDisplay* Handle() const { return fDisplay; }
  // The server went away; every further request is pointless.
  bool Lost() const { return fLost.load(std::memory_order_acquire); }

private:
  static void IOErrorExit(::_XDisplay* iDisplay, void* iSelf);

  ::_XDisplay* fDisplay = nullptr;
  std::atomic<bool> fLost{false};
};

// One hot key: a virtual key with its modifiers, reported by its id.
struct TX11HotKey {
  int Id = 0;
  TShortCut ShortCut = 0;
};

class TX11HotKeyThread {
public:
  using THotKeyHandler = std::function<void(int iId)>;
  using TLostHandler = std::function<void()>;

  // Opens the display (raises EX11Error). The handlers run on the thread.
  TX11HotKeyThread(std::string iThreadName, THotKeyHandler iOnHotKey, TLostHandler iOnLost);
  ~TX11HotKeyThread();

  // Grabs the keys on the root window, each also with Caps Lock, Num Lock and
  // Scroll Lock on; before Start. Returns the ids whose combination could not
  // be grabbed (another client holds it, or the keyboard has no such key).
  // A combination given twice reports the first id.
  std::vector<int> Grab(const std::vector<TX11HotKey>& iKeys);
  void Start();
  // Ends the thread; idempotent.
  void Stop() noexcept;

private:
  struct TGrab {
    unsigned KeyCode;
    unsigned Modifiers;
    int Id;
  };
  void Run(TSimpleThread& iThread);
  void Dispatch(unsigned iKeyCode, unsigned iState);

  TX11Display fDisplay;
  std::string fThreadName;
  THotKeyHandler fOnHotKey;
  TLostHandler fOnLost;
  std::vector<TGrab> fGrabs;
  unsigned fLockMasks = 0;
  int fWakeFd = -1;
  std::unique_ptr<TSimpleThread> fThread;
};

class TX11KeyOutput {
public:
  // Opens the display and checks for XTEST (raises EX11Error).
  TX11KeyOutput();
  ~TX11KeyOutput();

  // Types the strokes in one go; false when a key has no key code on this
  // keyboard (nothing is typed then) or the server is gone. Any thread.
  bool Send(const std::vector<TKeyStroke>& iStrokes);

private:
  std::mutex fLock;
  TX11Display fDisplay;
};
