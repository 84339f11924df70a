#include "Protocols/Keyboard/X11Keyboard.h"

#include "Classes/Work/SimpleThread.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// The error code of the last X error raised on this thread (0: none). Xlib
// calls the handler on the thread that reads the error, the thread that made
// the request and waits for it in XSync.
thread_local int tLastXError = 0;

int RecordXError(Display*, XErrorEvent* iEvent)
{
  tLastXError = iEvent->error_code;
  return 0;  // Xlib's default handler would end the process
}

void InstallXErrorHandler()
{
  static std::once_flag sOnce;
  std::call_once(sOnce, [] { XSetErrorHandler(&RecordXError); });
}

// The modifier bit of the key that carries iKeysym (0 when none does).
unsigned ModifierMaskOf(Display* iDisplay, KeySym iKeysym)
{
  const KeyCode code = XKeysymToKeycode(iDisplay, iKeysym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(iDisplay);
  if (!map) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) mask = 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

// Every combination of the given lock bits, 0 first.
std::vector<unsigned> LockVariants(unsigned iLockMasks)
{
  std::vector<unsigned> result{0};
  for (unsigned bit = 1; bit != 0 && bit <= iLockMasks; bit <<= 1) {
    if (!(iLockMasks & bit)) continue;
    const size_t count = result.size();
    for (size_t i = 0; i < count; ++i) result.push_back(result[i] | bit);
  }
  return result;
}

unsigned XModifiers(TShortCut iShortCut)
{
  unsigned result = 0;
  if (iShortCut & scShift) result |= ShiftMask;
  if (iShortCut & scCtrl) result |= ControlMask;
  if (iShortCut & scAlt) result |= Mod1Mask;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// TX11Display

TX11Display::TX11Display()
{
  InstallXErrorHandler();
  const char* name = XDisplayName(nullptr);
  if (!name || !*name) throw EX11Error("No X display: DISPLAY is not set (keyboard access needs an X server)");
  fDisplay = XOpenDisplay(nullptr);
  if (!fDisplay)
    throw EX11Error(std::string("Cannot open the X display \"") + name + "\" (keyboard access needs an X server)");
  XSetIOErrorExitHandler(fDisplay, &TX11Display::IOErrorExit, this);
}

TX11Display::~TX11Display()
{
  if (fDisplay && !Lost()) XCloseDisplay(fDisplay);
}

void TX11Display::IOErrorExit(::_XDisplay*, void* iSelf)
{
  // Returning tells Xlib not to end the process; the connection is dead.
  static_cast<TX11Display*>(iSelf)->fLost.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TX11HotKeyThread

TX11HotKeyThread::TX11HotKeyThread(std::string iThreadName, THotKeyHandler iOnHotKey, TLostHandler iOnLost)
    : fThreadName(std::move(iThreadName)), fOnHotKey(std::move(iOnHotKey)), fOnLost(std::move(iOnLost))
{
  fWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWakeFd < 0) throw EX11Error("Cannot create the wake-up event of the hot-key thread");
  Display* display = fDisplay.Handle();
  fLockMasks = LockMask | ModifierMaskOf(display, XK_Num_Lock) | ModifierMaskOf(display, XK_Scroll_Lock);
  // Key repeat would report a held combination again and again.
  XkbSetDetectableAutoRepeat(display, True, nullptr);
}

TX11HotKeyThread::~TX11HotKeyThread()
{
  Stop();
  if (fWakeFd >= 0) close(fWakeFd);
}

std::vector<int> TX11HotKeyThread::Grab(const std::vector<TX11HotKey>& iKeys)
{
  Display* display = fDisplay.Handle();
  const Window root = DefaultRootWindow(display);
  const std::vector<unsigned> variants = LockVariants(fLockMasks);
  std::vector<int> refused;
  for (const TX11HotKey& key : iKeys) {
    const unsigned long keysym = VirtualKeyToKeysym(key.ShortCut & scKeyMask);
    const unsigned keyCode = keysym ? XKeysymToKeycode(display, keysym) : 0;
    const unsigned modifiers = XModifiers(key.ShortCut);
    if (keyCode == 0) {
      refused.push_back(key.Id);
      continue;
    }
    bool known = false;
    for (const TGrab& grab : fGrabs) known = known || (grab.KeyCode == keyCode && grab.Modifiers == modifiers);
    if (known) continue;  // the combination reports its first line
    XSync(display, False);
    tLastXError = 0;
    for (unsigned variant : variants)
      XGrabKey(display, static_cast<int>(keyCode), modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (tLastXError != 0) {
      // Held by another client (BadAccess): release the variants we did get.
      for (unsigned variant : variants) XUngrabKey(display, static_cast<int>(keyCode), modifiers | variant, root);
      XSync(display, False);
      tLastXError = 0;
      refused.push_back(key.Id);
      continue;
    }
    fGrabs.push_back({keyCode, modifiers, key.Id});
  }
  return refused;
}

void TX11HotKeyThread::Start()
{
  if (fThread) return;
  fThread = std::make_unique<TSimpleThread>(true, [this](TSimpleThread& iThread) { Run(iThread); }, fThreadName);
  fThread->Start();
}

void TX11HotKeyThread::Stop() noexcept
{
  if (!fThread) return;
  fThread->Terminate();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(fWakeFd, &one, sizeof(one));
  fThread->Stop();
  fThread.reset();
}

void TX11HotKeyThread::Run(TSimpleThread& iThread)
{
  Display* display = fDisplay.Handle();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {fWakeFd, POLLIN, 0}};
  while (!iThread.Terminated()) {
    while (!fDisplay.Lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) Dispatch(event.xkey.keycode, event.xkey.state);
    }
    if (fDisplay.Lost()) {
      fOnLost();
      return;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(fWakeFd, &count, sizeof(count));
    }
  }
}

void TX11HotKeyThread::Dispatch(unsigned iKeyCode, unsigned iState)
{
  const unsigned modifiers = iState & (ShiftMask | ControlMask | Mod1Mask);
  for (const TGrab& grab : fGrabs) {
    if (grab.KeyCode == iKeyCode && grab.Modifiers == modifiers) {
      fOnHotKey(grab.Id);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// TX11KeyOutput

TX11KeyOutput::TX11KeyOutput()
{
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(fDisplay.Handle(), &eventBase, &errorBase, &major, &minor))
    throw EX11Error("The X server has no XTEST extension: keys cannot be typed");
}

TX11KeyOutput::~TX11KeyOutput() = default;

bool TX11KeyOutput::Send(const std::vector<TKeyStroke>& iStrokes)
{
  std::lock_guard lock(fLock);
  if (fDisplay.Lost()) return false;
  Display* display = fDisplay.Handle();
  std::vector<unsigned> keyCodes;
  for (const TKeyStroke& stroke : iStrokes) {
    const unsigned long keysym = VirtualKeyToKeysym(stroke.VirtualKey);
    const unsigned keyCode = keysym ? XKeysymToKeycode(display, keysym) : 0;
    if (keyCode == 0) return false;
    keyCodes.push_back(keyCode);
  }
  for (size_t i = 0; i < iStrokes.size(); ++i)
    XTestFakeKeyEvent(display, keyCodes[i], iStrokes[i].Down ? True : False, CurrentTime);
  XSync(display, False);
  tLastXError = 0;
  return !fDisplay.Lost();
}
