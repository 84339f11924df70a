#pragma once
// Key combinations of the "Keyboard" connection type as pure functions: the
// key texts users write ("shift-a", "ctrl-f5", "shift-ctrl-alt-del"), the
// 16-bit shortcut value they stand for, its caption ("Ctrl+F5"), and the X
// key symbols the hot keys and the key output use.
//
// Key names are the Windows virtual-key names in English, frozen in a table,
// so a configuration means the same keys on every machine and in every
// language.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bits 0..12 the virtual-key code, then Shift, Ctrl and Alt; 0 is no key.
using TShortCut = uint16_t;
inline constexpr TShortCut scShift = 0x2000;
inline constexpr TShortCut scCtrl = 0x4000;
inline constexpr TShortCut scAlt = 0x8000;
inline constexpr TShortCut scKeyMask = 0x1FFF;

// Virtual-key codes the key output presses for the modifiers.
inline constexpr int vkMenu = 18;
inline constexpr int vkControl = 17;
inline constexpr int vkLShift = 160;

// The English name of a virtual-key code ("F5", "Del", "A", "Num Lock");
// empty for a code without a name.
std::string_view VirtualKeyName(int iCode);

// The shortcut of a key text: optional prefixes "shift-", "ctrl-", "alt-"
// (case-sensitive, only in this order), then a key name compared without
// case with the names of the codes 8..597 in ascending order. 0 when the
// text names no key.
TShortCut KeyTextToShortCut(std::string_view iText);
// "shift-", "ctrl-", "alt-" for the set bits, then the lower-cased key name.
std::string ShortCutToKeyText(TShortCut iShortCut);
// The caption form: "Shift+", "Ctrl+", "Alt+" and the key name ("Ctrl+F5").
std::string ShortCutToText(TShortCut iShortCut);

// One key event of the key output: a virtual-key code pressed or released.
struct TKeyStroke {
  int VirtualKey = 0;
  bool Down = true;
  bool operator==(const TKeyStroke&) const = default;
};
// The strokes that type a combination: Shift (left), Alt, Ctrl and the key
// pressed in this order, then released in the reverse order. Empty for 0.
std::vector<TKeyStroke> ShortCutKeyStrokes(TShortCut iShortCut);

// The X key symbol of a virtual-key code (0 when the key has none).
unsigned long VirtualKeyToKeysym(int iCode);

// Appends iText to the lines unless it is empty or a line already holds it
// (compared without case); true when it was appended.
bool AddKeyText(std::vector<std::string>& ioLines, const std::string& iText);
