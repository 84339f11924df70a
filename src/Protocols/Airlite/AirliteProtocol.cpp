/*
 * Translates between the console library's raw event data and the connection's Boolean parameters.
 * Button indices map to IDs and captions and back, and lamp states map to the library's colour and
 * blink arguments. DecodeAirliteEvent checks the data size from AirliteEventDataSize before
 * reading anything, then yields one kind of the event variant. AirliteButtonChanges and
 * AirliteModuleChanges compare a new event with the last kept state and list only what differs, so
 * the caller must keep that state from one event to the next.
 */
#include "Protocols/Airlite/AirliteProtocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

std::string AirliteButtonID(int iButton)
{
  if (iButton == cAirliteAllButtons) return "all";
  if (iButton < 0 || iButton >= cAirliteButtonCount) return {};
  // Example: index 10 gives 10 % 8 + 1 = 3 and column 'b', so "3b"; index 2 gives "3a".
  return fmt::format("{}{}", iButton % 8 + 1, iButton < 8 ? 'a' : 'b');
}

std::string AirliteButtonCaption(int iButton)
{
  if (iButton == cAirliteAllButtons) return "All Buttons";
  if (iButton < 0 || iButton >= cAirliteButtonCount) return {};
  return fmt::format("{}{}", iButton % 8 + 1, iButton < 8 ? 'A' : 'B');
}

std::optional<int> AirliteButtonFromID(std::string_view iID)
{
  if (iID == "all") return cAirliteAllButtons;
  // Only a digit 1..8 followed by a lower-case 'a' or 'b' is accepted; "9a", "1c", "1A" and "10a"
  // all give nullopt.
  if (iID.size() != 2 || iID[0] < '1' || iID[0] > '8') return std::nullopt;
  const int row = iID[0] - '1';
  if (iID[1] == 'a') return row;
  if (iID[1] == 'b') return row + 8;
  return std::nullopt;
}

bool AirliteButtonExists(int iButton, int iButtonRowCount)
{
  // Only the row in the low three bits counts, so both columns of a row exist together. With 6
  // rows, index 13 (13 & 7 = 5) exists and index 14 (6) does not; cAirliteAllButtons gives 255 & 7
  // = 7, so it exists only with 8 rows.
  return (iButton & 7) < iButtonRowCount;
}

TAirliteLEDCall AirliteLEDCall(TAirliteLEDStatus iStatus)
{
  switch (iStatus) {
    case ledOff: return {false, 0};
    case ledRed: return {false, 1};
    case ledGreen: return {false, 2};
    case ledRedOffSlow: return {true, 1, 0, 0};
    case ledGreenOffSlow: return {true, 2, 0, 0};
    case ledRedGreenSlow: return {true, 1, 2, 0};
    case ledRedOffNormal: return {true, 1, 0, 1};
    case ledGreenOffNormal: return {true, 2, 0, 1};
    case ledRedGreenNormal: return {true, 1, 2, 1};
    case ledRedOffFast: return {true, 1, 0, 2};
    case ledGreenOffFast: return {true, 2, 0, 2};
    case ledRedGreenFast: return {true, 1, 2, 2};
  }
  // Reached only for a value outside the enumeration; the default call is a steady colour 0.
  return {};
}

std::string_view AirliteModuleKindName(TAirliteModuleKind iKind)
{
  switch (iKind) {
    case amkOn: return "on";
    case amkFader: return "fader";
    case amkStart: return "start";
    case amkCue: return "cue";
  }
  return {};
}

namespace {

std::optional<TAirliteModuleKind> ModuleKindOf(int32_t iCode)
{
  switch (iCode) {
    case aecModuleOn: return amkOn;
    case aecModuleFader: return amkFader;
    case aecModuleStart: return amkStart;
    case aecModuleCue: return amkCue;
    default: return std::nullopt;
  }
}

std::string_view StatusParameterOf(int32_t iCode)
{
  switch (iCode) {
    case aecNonStop: return "status/nonstop";
    case aecMicOn: return "status/micon";
    case aecSilence: return "status/silence";
    default: return {};
  }
}

// memcpy reads the iIndex-th 32-bit value without needing aligned data; the caller has already
// checked the span's size.
int32_t Int32At(std::span<const std::byte> iData, size_t iIndex)
{
  int32_t value = 0;
  std::memcpy(&value, iData.data() + iIndex * sizeof(int32_t), sizeof(int32_t));
  return value;
}

}  // namespace

size_t AirliteEventDataSize(int32_t iCode)
{
  if (iCode == aecButtons) return sizeof(uint16_t);
  // Cue carries 11 values and the other module kinds 8, so 44 or 32 bytes with 4-byte values.
  if (const auto kind = ModuleKindOf(iCode)) return (*kind == amkCue ? 11 : 8) * sizeof(int32_t);
  if (!StatusParameterOf(iCode).empty()) return sizeof(int32_t);
  return 0;
}

TAirliteEvent DecodeAirliteEvent(int32_t iCode, std::span<const std::byte> iData)
{
  const size_t size = AirliteEventDataSize(iCode);
  // An unknown code, or data shorter or longer than expected, yields monostate instead of a
  // partial read.
  if (size == 0 || iData.size() != size) return {};
  if (iCode == aecButtons) {
    TAirliteButtonsEvent event;
    std::memcpy(&event.Pressed, iData.data(), sizeof(event.Pressed));
    return event;
  }
  if (const auto kind = ModuleKindOf(iCode)) {
    TAirliteModuleEvent event;
    event.Kind = *kind;
    // Only a value of exactly 1 counts as active; 0, 2 or any other number is inactive, and the
    // status event below uses the same rule.
    for (size_t i = 0; i < size / sizeof(int32_t); ++i) event.Active.push_back(Int32At(iData, i) == 1);
    return event;
  }
  return TAirliteStatusEvent{StatusParameterOf(iCode), Int32At(iData, 0) == 1};
}

std::vector<TAirliteChange> AirliteButtonChanges(uint16_t iLast, uint16_t iNow, int iButtonRowCount)
{
  std::vector<TAirliteChange> result;
  for (int b = 0; b < cAirliteButtonCount; ++b) {
    // Buttons on rows this console lacks are skipped even when their bit changes.
    if (!AirliteButtonExists(b, iButtonRowCount)) continue;
    // Example: iLast 0x0001 and iNow 0x0101 differ only in bit 8, giving one change,
    // "button/1b/press" true.
    const bool was = (iLast >> b) & 1;
    const bool is = (iNow >> b) & 1;
    if (was != is) result.push_back({fmt::format("button/{}/press", AirliteButtonID(b)), is});
  }
  return result;
}

std::vector<TAirliteChange> AirliteModuleChanges(TAirliteModuleStates& ioLast, const TAirliteModuleEvent& iEvent,
                                                 int iFaderCount)
{
  std::vector<TAirliteChange> result;
  // Only positions present in both are compared; an 8-value event updates positions 0..7 of the
  // 256 kept states.
  const size_t count = std::min(iEvent.Active.size(), ioLast.size());
  for (size_t p = 0; p < count; ++p) {
    const bool active = iEvent.Active[p];
    // Positions at or beyond the fader count are stored but not published, so a later change there
    // is still measured against its last state.
    if (active != ioLast[p] && static_cast<int>(p) < iFaderCount)
      result.push_back({fmt::format("channel/{}/{}", p + 1, AirliteModuleKindName(iEvent.Kind)), active});
    ioLast[p] = active;
  }
  return result;
}
