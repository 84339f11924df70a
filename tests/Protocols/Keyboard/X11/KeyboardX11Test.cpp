// Keyboard connection on a private X server: hot keys pressed through XTEST
// (also with Num Lock on, and with a combination another client holds) and
// the key output as a window with the focus sees it.

#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/EngineOnFolder.h"
#include "support/Xvfb.h"
#include "Protocols/Keyboard/KeyboardConnection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// One private X server for the whole suite; DISPLAY names it.
class TSharedXvfb {
public:
  static TSharedXvfb& Instance()
  {
    static TSharedXvfb sServer;
    return sServer;
  }
  bool Running() const { return fRunning; }
  const std::string& Error() const { return fError; }

private:
  TSharedXvfb()
  {
    if (testutil::FindProgram("Xvfb").empty()) {
      fError = "Xvfb is not installed (Debian package xvfb)";
      return;
    }
    fRunning = fServer.Start(fDir / "xvfb.log");
    if (fRunning)
      setenv("DISPLAY", fServer.Display().c_str(), 1);
    else
      fError = fServer.Error();
  }
  testutil::TTempDir fDir{"ordalink-keyboard-x"};
  xsession::TXvfb fServer;
  std::string fError;
  bool fRunning = false;
};

// The test's own client: presses keys through XTEST and owns a window.
class TXTestClient {
public:
  TXTestClient() : fDisplay(XOpenDisplay(nullptr)) {}
  ~TXTestClient()
  {
    if (fDisplay) XCloseDisplay(fDisplay);
  }
  Display* Handle() const { return fDisplay; }

  void Key(KeySym iKey, bool iDown)
  {
    XTestFakeKeyEvent(fDisplay, XKeysymToKeycode(fDisplay, iKey), iDown, CurrentTime);
    XSync(fDisplay, False);
  }
  // Presses the key with the modifiers held, then lets all go.
  void Press(KeySym iKey, std::initializer_list<KeySym> iModifiers = {})
  {
    for (KeySym modifier : iModifiers) Key(modifier, true);
    Key(iKey, true);
    Key(iKey, false);
    for (auto it = std::rbegin(iModifiers); it != std::rend(iModifiers); ++it) Key(*it, false);
  }
  bool NumLockOn()
  {
    unsigned state = 0;
    XkbGetIndicatorState(fDisplay, XkbUseCoreKbd, &state);
    return (state & 2) != 0;  // Num Lock is the second indicator
  }

private:
  Display* fDisplay;
};

class KeyboardOnX : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(TSharedXvfb::Instance().Running(), "a private X server (Xvfb): " << TSharedXvfb::Instance().Error());
    fClient = std::make_unique<TXTestClient>();  // DISPLAY names the private server by now
    ASSERT_NE(fClient->Handle(), nullptr);
  }

  size_t CountOf(const std::string& iParameter)
  {
    const auto states = States();
    return std::count_if(states.begin(), states.end(), [&](const auto& s) { return s.Parameter == iParameter; });
  }
  // Presses the marker hot key and waits for it, so every report of what was
  // pressed before has arrived.
  void Settle()
  {
    const size_t before = CountOf("input/f9");
    fClient->Press(XK_F9);
    ASSERT_TRUE(WaitUntil([&] { return CountOf("input/f9") > before; }));
  }

  std::unique_ptr<TXTestClient> fClient;
};

}  // namespace

TEST_F(KeyboardOnX, HotKeyFiresOnceWithAndWithoutNumLock)
{
  // The unparsable first line still takes id 0, so ctrl-f5 is id 1.
  auto& keyboard = AddConnection<TKeyboardConnection>(R"({"InputKeys": ["ctrl-shift-x", "ctrl-f5", "f9"]})");
  keyboard.Start();
  for (bool numLock : {false, true}) {
    SCOPED_TRACE(numLock ? "Num Lock on" : "Num Lock off");
    if (fClient->NumLockOn() != numLock) fClient->Press(XK_Num_Lock);
    ASSERT_EQ(fClient->NumLockOn(), numLock);
    ClearStates();
    fClient->Press(XK_F5, {XK_Control_L});
    fClient->Press(XK_F5);                          // no hot key
    fClient->Press(XK_F5, {XK_Control_L, XK_Shift_L});  // another combination
    Settle();
    EXPECT_EQ(CountOf("input/ctrl-f5"), 1u);
    for (const auto& state : States()) EXPECT_EQ(state.State.CurrentValue.ValueType, pvtTrigger) << state.Parameter;
  }
  if (fClient->NumLockOn()) fClient->Press(XK_Num_Lock);
}

TEST_F(KeyboardOnX, CombinationHeldByAnotherClientIsLoggedAndOthersWork)
{
  // Another program holds Ctrl+F6 (Num Lock off only: any overlap is refused).
  Display* other = fClient->Handle();
  XGrabKey(other, XKeysymToKeycode(other, XK_F6), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  auto& keyboard = AddConnection<TKeyboardConnection>(R"({"InputKeys": ["ctrl-f6", "f9"]})");
  keyboard.Start();
  Settle();
  const auto logs = Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const TLogMessage& m) {
    return m.Level == llWarning && m.Text.find("ctrl-f6") != std::string::npos;
  }));
  XUngrabKey(other, XKeysymToKeycode(other, XK_F6), ControlMask, DefaultRootWindow(other));
  XSync(other, False);
}

TEST_F(KeyboardOnX, KeyOutputReachesTheFocusedWindow)
{
  Display* display = fClient->Handle();
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  do XNextEvent(display, &event);
  while (event.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);

  auto& keyboard = AddConnection<TKeyboardConnection>(R"({"OutputKeys": ["ctrl-alt-del", "shift-a"]})");
  keyboard.Start();
  Write("output/ctrl-alt-del", TParameterValue::FromBoolean(false));  // false types nothing
  Write("output/f5", TParameterValue::FromTrigger());                 // not in the list
  Write("output/ctrl-alt-del", TParameterValue::FromTrigger());
  Write("output/shift-a", TParameterValue::FromBoolean(true));

  struct TSeen {
    bool Down;
    KeySym Key;
    bool operator==(const TSeen&) const = default;
  };
  const std::vector<TSeen> expected = {
      {true, XK_Alt_L},  {true, XK_Control_L},  {true, XK_Delete}, {false, XK_Delete}, {false, XK_Control_L},
      {false, XK_Alt_L}, {true, XK_Shift_L},    {true, XK_a},      {false, XK_a},      {false, XK_Shift_L}};
  std::vector<TSeen> seen;
  EXPECT_TRUE(WaitUntil([&] {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (event.type == KeyPress || event.type == KeyRelease)
        seen.push_back({event.type == KeyPress, XkbKeycodeToKeysym(display, event.xkey.keycode, 0, 0)});
    }
    return seen.size() >= expected.size();
  })) << seen.size() << " key events";
  EXPECT_EQ(seen, expected);
  // Typed writes are echoed (after the keys are out: wait for the echo); the
  // refused ones, written before the last, are not.
  EXPECT_EQ(Names(WaitForStates(2)), (std::vector<std::string>{"output/ctrl-alt-del", "output/shift-a"}));
  XDestroyWindow(display, window);
  XSync(display, False);
}

TEST_F(KeyboardOnX, HotKeyDrivesARuleThroughTheEngine)
{
  testutil::TTempDir dir;
  TEngineOnFolder engine(dir, R"json({
    "Connections": [
      {"Type": "Keyboard", "ID": "k", "MQTT": {"Enabled": false}, "InputKeys": ["ctrl-f8"]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["pressed,S"]}
    ],
    "ConverterRules": {"Rules": [{"Source": "k/input/ctrl-f8", "Destinations": [{"Parameter": "d/pressed", "Conversions": [{"Type": "FixedValue", "Value": "yes"}]}]}]}
  })json");
  ASSERT_TRUE(WaitUntil([&] {
    fClient->Press(XK_F8, {XK_Control_L});
    return engine.Value("d", "pressed") == "yes";
  }));
}
