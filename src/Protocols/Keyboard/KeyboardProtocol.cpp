/*
 * Maps between key texts, virtual-key codes, shortcuts and X key symbols with fixed tables and no
 * state. A code's name comes from fixed ranges for digits, letters, number-pad digits and function
 * keys, and otherwise from a binary search of cVirtualKeys. Parsing strips modifier prefixes and
 * scans for the lowest code whose name matches. Both text writers emit the prefixes in the Shift,
 * Ctrl, Alt order the parser accepts.
 */
#include "Protocols/Keyboard/KeyboardProtocol.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// One named code with its X key symbol; codes covered by the ranges have no entry.
struct TVirtualKey {
  int Code;
  std::string_view Name;
  unsigned long Keysym;
};

// The named virtual keys in ascending code order. Digits and letters are
// filled in by VirtualKeyName/VirtualKeyToKeysym; the number-pad digits carry
// the main digits' names, so a digit key text means the main digit.
constexpr TVirtualKey cVirtualKeys[] = {
    {8, "BkSp", XK_BackSpace},        {9, "Tab", XK_Tab},
    {12, "Num 5", XK_KP_Begin},       {13, "Enter", XK_Return},
    {16, "Shift", XK_Shift_L},        {17, "Ctrl", XK_Control_L},
    {18, "Alt", XK_Alt_L},            {19, "Pause", XK_Pause},
    {20, "Caps Lock", XK_Caps_Lock},  {27, "Esc", XK_Escape},
    {32, "Space", XK_space},          {33, "PgUp", XK_Prior},
    {34, "PgDn", XK_Next},            {35, "End", XK_End},
    {36, "Home", XK_Home},            {37, "Left", XK_Left},
    {38, "Up", XK_Up},                {39, "Right", XK_Right},
    {40, "Down", XK_Down},            {44, "Prnt Scrn", XK_Print},
    {45, "Ins", XK_Insert},           {46, "Del", XK_Delete},
    {91, "Left Windows", XK_Super_L}, {92, "Right Windows", XK_Super_R},
    {93, "Application", XK_Menu},     {106, "Num *", XK_KP_Multiply},
    {107, "Num +", XK_KP_Add},        {109, "Num -", XK_KP_Subtract},
    {110, "Num Del", XK_KP_Decimal},  {111, "Num /", XK_KP_Divide},
    {144, "Num Lock", XK_Num_Lock},   {145, "Scroll Lock", XK_Scroll_Lock},
    {160, "Shift", XK_Shift_L},       {161, "Right Shift", XK_Shift_R},
    {162, "Ctrl", XK_Control_L},      {163, "Right Ctrl", XK_Control_R},
    {164, "Alt", XK_Alt_L},           {165, "Right Alt", XK_Alt_R},
    {186, ";", XK_semicolon},         {187, "=", XK_equal},
    {188, ",", XK_comma},             {189, "-", XK_minus},
    {190, ".", XK_period},            {191, "/", XK_slash},
    {192, "`", XK_grave},             {219, "[", XK_bracketleft},
    {220, "\\", XK_backslash},        {221, "]", XK_bracketright},
    {222, "'", XK_apostrophe},        {226, "\\", XK_less},
};

constexpr std::array<std::string_view, 10> cDigitNames = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 26> cLetterNames = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                           "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                           "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::array<std::string_view, 24> cFunctionNames = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// The binary search needs cVirtualKeys in ascending Code order; an entry placed out of order would
// not be found.
const TVirtualKey* FindVirtualKey(int iCode)
{
  const auto* it = std::lower_bound(std::begin(cVirtualKeys), std::end(cVirtualKeys), iCode,
                                    [](const TVirtualKey& iKey, int iValue) { return iKey.Code < iValue; });
  return it != std::end(cVirtualKeys) && it->Code == iCode ? it : nullptr;
}

std::string Lower(std::string_view iText)
{
  std::string result(iText);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// The lowest code whose name equals iName without case, 0 for none.
int FindKeyCode(std::string_view iName)
{
  if (iName.empty()) return 0;  // an empty name would match every nameless code
  const std::string wanted = Lower(iName);
  // The scan returns the first match, so a duplicate name resolves to the lower code. "shift"
  // gives 16 rather than 160, "\\" gives 220 rather than 226, and "5" gives the main digit 53
  // rather than the number-pad 101.
  for (int code = 8; code <= 597; ++code) {
    const std::string_view name = VirtualKeyName(code);
    if (!name.empty() && Lower(name) == wanted) return code;
  }
  return 0;
}

}  // namespace

std::string_view VirtualKeyName(int iCode)
{
  if (iCode >= '0' && iCode <= '9') return cDigitNames[iCode - '0'];
  if (iCode >= 'A' && iCode <= 'Z') return cLetterNames[iCode - 'A'];
  // The number-pad digits 96..105 share the main digits' names.
  if (iCode >= 96 && iCode <= 105) return cDigitNames[iCode - 96];
  if (iCode >= 112 && iCode <= 135) return cFunctionNames[iCode - 112];
  const TVirtualKey* key = FindVirtualKey(iCode);
  return key ? key->Name : std::string_view();
}

unsigned long VirtualKeyToKeysym(int iCode)
{
  if (iCode >= '0' && iCode <= '9') return XK_0 + (iCode - '0');
  // Letters map to the lower-case key symbols.
  if (iCode >= 'A' && iCode <= 'Z') return XK_a + (iCode - 'A');
  if (iCode >= 96 && iCode <= 105) return XK_KP_0 + (iCode - 96);
  if (iCode >= 112 && iCode <= 135) return XK_F1 + (iCode - 112);
  const TVirtualKey* key = FindVirtualKey(iCode);
  return key ? key->Keysym : 0;
}

TShortCut KeyTextToShortCut(std::string_view iText)
{
  TShortCut modifiers = 0;
  // Each prefix is tried once, in this order. So "ctrl-shift-a" strips only "ctrl-", leaving
  // "shift-a", which names no key and yields 0; "shift-ctrl-a" gives 'A' | scShift | scCtrl.
  for (const auto& [prefix, bit] : {std::pair<std::string_view, TShortCut>{"shift-", scShift},
                                    {"ctrl-", scCtrl}, {"alt-", scAlt}}) {
    if (iText.starts_with(prefix)) {
      modifiers |= bit;
      iText.remove_prefix(prefix.size());
    }
  }
  const int code = FindKeyCode(iText);
  // A text of only prefixes, or with an unknown name, gives 0, and its modifiers are dropped.
  return code == 0 ? TShortCut(0) : static_cast<TShortCut>(modifiers | code);
}

std::string ShortCutToKeyText(TShortCut iShortCut)
{
  std::string result;
  if (iShortCut & scShift) result += "shift-";
  if (iShortCut & scCtrl) result += "ctrl-";
  if (iShortCut & scAlt) result += "alt-";
  // Example: Ctrl with F5 gives "ctrl-f5", which KeyTextToShortCut reads back to the same value.
  return result + Lower(VirtualKeyName(iShortCut & scKeyMask));
}

std::string ShortCutToText(TShortCut iShortCut)
{
  std::string result;
  if (iShortCut & scShift) result += "Shift+";
  if (iShortCut & scCtrl) result += "Ctrl+";
  if (iShortCut & scAlt) result += "Alt+";
  return result + std::string(VirtualKeyName(iShortCut & scKeyMask));
}

std::vector<TKeyStroke> ShortCutKeyStrokes(TShortCut iShortCut)
{
  // The modifier bits are masked off, so a shortcut of only modifiers types nothing.
  const int key = iShortCut & scKeyMask;
  if (key == 0) return {};
  std::vector<TKeyStroke> strokes;
  if (iShortCut & scShift) strokes.push_back({vkLShift, true});
  if (iShortCut & scAlt) strokes.push_back({vkMenu, true});
  if (iShortCut & scCtrl) strokes.push_back({vkControl, true});
  strokes.push_back({key, true});
  // Walks only the presses, from last to first, appending a release for each. Ctrl+A gives 17
  // down, 65 down, 65 up, 17 up.
  for (size_t i = strokes.size(); i-- > 0;) strokes.push_back({strokes[i].VirtualKey, false});
  return strokes;
}

bool AddKeyText(std::vector<std::string>& ioLines, const std::string& iText)
{
  if (iText.empty()) return false;
  const std::string wanted = Lower(iText);
  // Compared lower-cased, so "ctrl-a" blocks "ctrl-A". A new text is appended as given.
  for (const std::string& line : ioLines)
    if (Lower(line) == wanted) return false;
  ioLines.push_back(iText);
  return true;
}
