#pragma once
// What the D&R console library's events carry and what its calls take, as
// pure functions: buttons and their names, the lamp states, the decoding of
// an event's data and the changes an event makes to the kept states.
//
// Buttons: index 0..7 are rows 1..8 of column A, 8..15 rows 1..8 of column B,
// 255 all buttons; a button exists on a console when (index AND 7) is below
// its number of button rows.

#include "Classes/Values/EnumHelpers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

inline constexpr int cAirliteAllButtons = 255;
inline constexpr int cAirliteButtonCount = 16;
inline constexpr int cAirliteModulePositions = 256;

// "%da" / "%db" / "all"; empty for an index that is no button.
std::string AirliteButtonID(int iButton);
// "%dA" / "%dB" / "All Buttons".
std::string AirliteButtonCaption(int iButton);
// The index of a button ID ("1a".."8a", "1b".."8b", "all").
std::optional<int> AirliteButtonFromID(std::string_view iID);
bool AirliteButtonExists(int iButton, int iButtonRowCount);

enum TAirliteLEDStatus {
  ledOff,
  ledRed,
  ledGreen,
  ledRedOffSlow,
  ledGreenOffSlow,
  ledRedGreenSlow,
  ledRedOffNormal,
  ledGreenOffNormal,
  ledRedGreenNormal,
  ledRedOffFast,
  ledGreenOffFast,
  ledRedGreenFast
};

constexpr auto EnumTableOf(TAirliteLEDStatus)
{
  return MakeEnumTable<TAirliteLEDStatus>("led", {
      {.Value = ledOff, .Key = "Off", .ID = "off", .Caption = "off"},
      {.Value = ledRed, .Key = "Red", .ID = "red", .Caption = "red"},
      {.Value = ledGreen, .Key = "Green", .ID = "green", .Caption = "green"},
      {.Value = ledRedOffSlow, .Key = "RedOffSlow", .ID = "red/off/slow", .Caption = "flash red/off (slow)"},
      {.Value = ledGreenOffSlow, .Key = "GreenOffSlow", .ID = "green/off/slow", .Caption = "flash green/off (slow)"},
      {.Value = ledRedGreenSlow, .Key = "RedGreenSlow", .ID = "red/green/slow", .Caption = "flash red/green (slow)"},
      {.Value = ledRedOffNormal, .Key = "RedOffNormal", .ID = "red/off/normal", .Caption = "flash red/off (normal)"},
      {.Value = ledGreenOffNormal, .Key = "GreenOffNormal", .ID = "green/off/normal",
       .Caption = "flash green/off (normal)"},
      {.Value = ledRedGreenNormal, .Key = "RedGreenNormal", .ID = "red/green/normal",
       .Caption = "flash red/green (normal)"},
      {.Value = ledRedOffFast, .Key = "RedOffFast", .ID = "red/off/fast", .Caption = "flash red/off (fast)"},
      {.Value = ledGreenOffFast, .Key = "GreenOffFast", .ID = "green/off/fast", .Caption = "flash green/off (fast)"},
      {.Value = ledRedGreenFast, .Key = "RedGreenFast", .ID = "red/green/fast", .Caption = "flash red/green (fast)"},
  });
}

// The library call of a lamp state: a steady colour (0 off, 1 red, 2 green)
// or a blink between two colours at a speed (0 slow, 1 normal, 2 fast).
struct TAirliteLEDCall {
  bool Blink = false;
  int32_t Colour1 = 0;
  int32_t Colour2 = 0;  // blink only
  int32_t Speed = 0;    // blink only
  friend bool operator==(const TAirliteLEDCall&, const TAirliteLEDCall&) = default;
};
TAirliteLEDCall AirliteLEDCall(TAirliteLEDStatus iStatus);

// Event codes.
enum TAirliteEventCode : int32_t {
  aecButtons = 34,
  aecModuleOn = 96,
  aecModuleCue = 97,
  aecModuleFader = 98,
  aecNonStop = 101,
  aecMicOn = 102,
  aecModuleStart = 106,
  aecSilence = 105,
};

// The kinds of module state the console reports.
enum TAirliteModuleKind { amkOn, amkFader, amkStart, amkCue };
inline constexpr int cAirliteModuleKindCount = 4;
// "on", "fader", "start", "cue": the last part of the channel parameters.
std::string_view AirliteModuleKindName(TAirliteModuleKind iKind);

// Bytes of event data the library hands over for an event code: the 16-bit
// button field, 8 module values of 32 bits (11 for cue), one 32-bit status
// value; 0 for codes the connection ignores.
size_t AirliteEventDataSize(int32_t iCode);

struct TAirliteButtonsEvent {
  uint16_t Pressed = 0;  // bit b: button b
};
struct TAirliteModuleEvent {
  TAirliteModuleKind Kind = amkOn;
  std::vector<bool> Active;  // by module position from 0
};
struct TAirliteStatusEvent {
  std::string_view Parameter;  // "status/nonstop", "status/micon", "status/silence"
  bool Active = false;
};
using TAirliteEvent = std::variant<std::monostate, TAirliteButtonsEvent, TAirliteModuleEvent, TAirliteStatusEvent>;

// An event's data (AirliteEventDataSize(iCode) bytes in host byte order, as
// the library lays them out) as what it reports; monostate for an ignored
// code or data of the wrong size.
TAirliteEvent DecodeAirliteEvent(int32_t iCode, std::span<const std::byte> iData);

// One Boolean a change publishes.
struct TAirliteChange {
  std::string Parameter;
  bool Value = false;
  friend bool operator==(const TAirliteChange&, const TAirliteChange&) = default;
};

// The button presses and releases between two button fields, for the buttons
// that exist, in index order.
std::vector<TAirliteChange> AirliteButtonChanges(uint16_t iLast, uint16_t iNow, int iButtonRowCount);

using TAirliteModuleStates = std::array<bool, cAirliteModulePositions>;
// The channels whose state changed, position p being channel p + 1, for the
// channels 1..iFaderCount; ioLast takes the new states of every position.
std::vector<TAirliteChange> AirliteModuleChanges(TAirliteModuleStates& ioLast, const TAirliteModuleEvent& iEvent,
                                                 int iFaderCount);
