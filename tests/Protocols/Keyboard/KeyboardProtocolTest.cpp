// Keyboard connection without an X server: the key-text grammar, captions,
// the strokes of the key output, the declared parameters, and the clear
// start error when there is no display.

#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "Protocols/Keyboard/KeyboardConnection.h"
#include "Protocols/Keyboard/KeyboardProtocol.h"
#include "Protocols/Keyboard/X11Keyboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Key codes that the texts below must parse to: A by its letter, and the others as the numbers the
// grammar gives "del" and "f5".
constexpr int vkA = 'A', vkDel = 46, vkF5 = 116;

// Sets or clears an environment variable for the scope.
class TEnvironmentOverride {
public:
  // Remembers any current value before changing it so that the destructor can put it back; a null
  // iValue unsets the variable instead of setting it.
  TEnvironmentOverride(const char* iName, const char* iValue) : fName(iName)
  {
    // The value is copied into the std::string, because setenv below may change the storage that
    // getenv's pointer refers to.
    if (const char* old = std::getenv(iName)) fOld = old;
    if (iValue) setenv(iName, iValue, 1);
    else unsetenv(iName);
  }
  // Restores the remembered value, or unsets the variable if it was not set, so that later cases
  // and tests see the environment as it was.
  ~TEnvironmentOverride()
  {
    if (fOld) setenv(fName, fOld->c_str(), 1);
    else unsetenv(fName);
  }

private:
  const char* fName;
  std::optional<std::string> fOld;
};

}  // namespace

// Each text either parses to the modifier bits ORed with one key code, or to 0 if the grammar
// refuses it. Prefixes must be lower case, appear at most once each, and come in the order shift,
// ctrl, alt. Exactly one key name must follow them, with nothing after it.
TEST(KeyTextToShortCut, Grammar)
{
  const struct {
    const char* Text;
    TShortCut Expected;
  } cases[] = {
      {"shift-a", TShortCut(scShift | vkA)},
      {"shift-A", TShortCut(scShift | vkA)},  // key names without case, prefixes with
      {"ctrl-f5", TShortCut(scCtrl | vkF5)},
      {"shift-ctrl-alt-del", TShortCut(scShift | scCtrl | scAlt | vkDel)},
      {"ctrl-alt-del", TShortCut(scCtrl | scAlt | vkDel)},
      {"a", TShortCut(vkA)},
      {"F24", TShortCut(135)},
      {"bksp", TShortCut(8)},
      {"num lock", TShortCut(144)},
      {"5", TShortCut('5')},        // the main digit, not the number pad's
      {"shift", TShortCut(16)},     // the first code of a shared name
      {"\\", TShortCut(220)},
      {"ctrl-shift-a", 0},          // prefixes out of order
      {"alt-ctrl-x", 0},
      {"Ctrl-a", 0},                // prefixes are case-sensitive
      {"", 0},
      {"ctrl-", 0},                 // no key name at all
      {"f25", 0},
      {"ctrl-f5 ", 0},
      {"shift-shift-a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyTextToShortCut(c.Text), c.Expected) << '"' << c.Text << '"';
}

// Each shortcut has two spellings. One is the lower-case, hyphen-joined key text that the parser
// reads back. The other is the caption, with capitalised names joined by plus signs.
TEST(KeyTextToShortCut, TextsAndCaptions)
{
  const struct {
    TShortCut ShortCut;
    const char* KeyText;
    const char* Caption;
  } cases[] = {
      {TShortCut(scCtrl | vkF5), "ctrl-f5", "Ctrl+F5"},
      {TShortCut(scShift | scCtrl | scAlt | vkDel), "shift-ctrl-alt-del", "Shift+Ctrl+Alt+Del"},
      {TShortCut(scShift | vkA), "shift-a", "Shift+A"},
      {TShortCut(33), "pgup", "PgUp"},
      {TShortCut(scAlt | 106), "alt-num *", "Alt+Num *"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortCutToKeyText(c.ShortCut), c.KeyText);
    EXPECT_EQ(ShortCutToText(c.ShortCut), c.Caption);
  }
}

// Every named code from 8 to 597 is written out with three modifier sets and parsed back. The
// parsed key only has to carry the same name, because a name shared by several codes parses to the
// first of them (see "shift" above).
TEST(KeyTextToShortCut, EveryNamedKeyRoundTripsAndHasAnXKey)
{
  for (int code = 8; code <= 597; ++code) {
    if (VirtualKeyName(code).empty()) continue;
    for (TShortCut modifiers : {TShortCut(0), scShift, TShortCut(scCtrl | scAlt)}) {
      const TShortCut parsed = KeyTextToShortCut(ShortCutToKeyText(static_cast<TShortCut>(modifiers | code)));
      EXPECT_EQ(parsed & ~scKeyMask, modifiers) << code;
      EXPECT_EQ(VirtualKeyName(parsed & scKeyMask), VirtualKeyName(code)) << code;
    }
    // Every named key must also map to a nonzero X keysym, so that X11 output can type any key the
    // grammar accepts.
    EXPECT_NE(VirtualKeyToKeysym(code), 0u) << code;
  }
}

// Modifiers go down before the key and come up after it in reverse order. Alt is sent as vkMenu,
// before Ctrl, and Shift is sent as vkLShift.
TEST(ShortCutKeyStrokes, ModifiersAroundTheKey)
{
  using S = TKeyStroke;
  EXPECT_EQ(ShortCutKeyStrokes(TShortCut(scCtrl | scAlt | vkDel)),
            (std::vector<S>{{vkMenu, true}, {vkControl, true}, {vkDel, true},
                            {vkDel, false}, {vkControl, false}, {vkMenu, false}}));
  EXPECT_EQ(ShortCutKeyStrokes(TShortCut(scShift | vkA)),
            (std::vector<S>{{vkLShift, true}, {vkA, true}, {vkA, false}, {vkLShift, false}}));
  EXPECT_EQ(ShortCutKeyStrokes(TShortCut(vkF5)), (std::vector<S>{{vkF5, true}, {vkF5, false}}));
  EXPECT_TRUE(ShortCutKeyStrokes(scCtrl).empty());  // modifiers without a key type nothing
}

// Texts that differ only in case count as duplicates, and an empty text is refused. Only a new
// text is appended, at the end, and only then does the call return true.
TEST(AddKeyText, AppendsOnlyNewTexts)
{
  std::vector<std::string> lines{"ctrl-f5", "Shift-A"};
  EXPECT_FALSE(AddKeyText(lines, "CTRL-F5"));
  EXPECT_FALSE(AddKeyText(lines, "shift-a"));
  EXPECT_FALSE(AddKeyText(lines, ""));
  EXPECT_TRUE(AddKeyText(lines, "alt-x"));
  EXPECT_EQ(lines, (std::vector<std::string>{"ctrl-f5", "Shift-A", "alt-x"}));
}

class KeyboardConnection : public ::testing::Test, protected TConnectionsOnBus {};

// Only texts that parse declare a trigger, so "ctrl-shift-a" and "nothing" declare none. "shift-A"
// and "shift-a" each declare one under their own spelling, with the same caption.
TEST_F(KeyboardConnection, DeclaresTriggersForTheTextsThatNameKeys)
{
  auto& keyboard = AddConnection<TKeyboardConnection>(
      R"({"InputKeys": ["ctrl-shift-a", "ctrl-f5", "shift-A", "shift-a"], "OutputKeys": ["ctrl-alt-del", "nothing"]})");
  const auto& config = static_cast<const TKeyboardConnectionConfigData&>(keyboard.GetConfigData());
  ExpectDeclaredParameters(config.EnumerateParameters(), {
                                                             {"input/ctrl-f5", "Ctrl+F5", pvtTrigger, paRead},
                                                             {"input/shift-A", "Shift+A", pvtTrigger, paRead},
                                                             {"input/shift-a", "Shift+A", pvtTrigger, paRead},
                                                             {"output/ctrl-alt-del", "Ctrl+Alt+Del", pvtTrigger, paWrite},
                                                         });
  // The lists are stored as written, unparsable texts included.
  EXPECT_EQ(config.InputKeys.front(), "ctrl-shift-a");
  EXPECT_EQ(config.OutputKeys.back(), "nothing");
}

// Three ways to have no usable display: DISPLAY unset, a name without a number, and a socket that
// does not exist. In each case Start must throw EX11Error with a message that mentions X and the
// display.
TEST_F(KeyboardConnection, StartWithoutDisplayFailsClearly)
{
  for (const char* display : {static_cast<const char*>(nullptr), ":", "unix:/nonexistent/socket"}) {
    // The override lasts for one loop pass, so DISPLAY is restored before the next case.
    TEnvironmentOverride noDisplay("DISPLAY", display);
    auto& keyboard = AddConnection<TKeyboardConnection>(R"({"InputKeys": ["ctrl-f5"]})");
    try {
      keyboard.Start();
      ADD_FAILURE() << "started without an X display";
    } catch (const EX11Error& e) {
      EXPECT_NE(std::string(e.what()).find("X"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
    }
    // Removed inside the loop so that each case starts a connection of its own.
    RemoveConnection(keyboard);
  }
}
