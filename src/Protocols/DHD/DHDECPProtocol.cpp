/*
 * Implements the ECP wire layer: converts frames to and from their 16 wire bytes and a hex log
 * line, checks frames against a static catalogue of per-direction length bitmasks, decodes audio
 * IDs per console family into base ID, signal type and mono channels, scales levels to signed
 * hundredths and builds label frames. Most of it is stateless; TDHDECPAggregatedRoutingInfo
 * collects per-channel reports until every channel is known and expands whole-signal writes into
 * per-channel callbacks, and TDHDECPLogicRequestQueue paces logic requests, with Answered and
 * Expire both moving on through Advance, which restamps the request time.
 */
#include "Protocols/DHD/DHDECPProtocol.h"

#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Text/Regex.h"
#include "Classes/Text/Charset.h"
#include "Classes/Text/Hex.h"

#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>

// ---------------------------------------------------------------------------
// Frames

TDHDECPFrame MakeECPFrame(uint32_t iMessageID, std::string_view iData)
{
  assert(iData.size() <= cDHDECPMaxData);
  TDHDECPFrame frame;
  frame.MessageID = iMessageID;
  // Without the assert in release builds, the min cuts longer data to 8 bytes instead of writing
  // past Data.
  frame.DataLength = static_cast<uint8_t>(std::min(iData.size(), cDHDECPMaxData));
  for (size_t i = 0; i < frame.DataLength; ++i) frame.Data[i] = static_cast<uint8_t>(iData[i]);
  return frame;
}

TDHDECPFrame MakeECPFrame(uint32_t iMessageID, std::initializer_list<uint8_t> iData)
{
  std::string bytes;
  for (const uint8_t b : iData) bytes += static_cast<char>(b);
  // Goes through the string_view overload so both forms share one length check; {0x00, 0x05, 0x01}
  // gives DataLength 3.
  return MakeECPFrame(iMessageID, bytes);
}

std::string ECPFrameToBytes(const TDHDECPFrame& iFrame)
{
  // Starting from 16 zero bytes leaves byte 1, unused data bytes and bytes 14 and 15 at 0 with no
  // further writes.
  std::string bytes(cDHDECPFrameSize, '\0');
  bytes[0] = static_cast<char>(iFrame.DataLength);
  // i = 0 takes bits 31..24 into byte 2, so 0x110E0000 goes out as 11 0E 00 00 in bytes 2..5.
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<char>((iFrame.MessageID >> (24 - 8 * i)) & 0xFF);
  for (size_t i = 0; i < std::min<size_t>(iFrame.DataLength, cDHDECPMaxData); ++i)
    bytes[6 + i] = static_cast<char>(iFrame.Data[i]);
  return bytes;
}

TDHDECPFrame ECPFrameFromBytes(std::string_view iBytes)
{
  assert(iBytes.size() == cDHDECPFrameSize);
  // Reading each char as uint8_t keeps bytes above 0x7F from sign-extending in the shifts below.
  const auto byte = [&](size_t iIndex) { return static_cast<uint8_t>(iBytes[iIndex]); };
  TDHDECPFrame frame;
  frame.DataLength = byte(0);
  frame.MessageID = uint32_t(byte(2)) << 24 | uint32_t(byte(3)) << 16 | uint32_t(byte(4)) << 8 | byte(5);
  // Bytes beyond the length are not part of the message.
  for (size_t i = 0; i < std::min<size_t>(frame.DataLength, cDHDECPMaxData); ++i) frame.Data[i] = byte(6 + i);
  return frame;
}

std::string ECPFrameToString(const TDHDECPFrame& iFrame)
{
  std::string text = fmt::format("{:08X}", iFrame.MessageID);
  AppendHexBytes(iFrame.Data, 0, std::min<size_t>(iFrame.DataLength, cDHDECPMaxData), text);
  return text;
}

// ---------------------------------------------------------------------------
// Catalogue

namespace {

// Bit n is set for each allowed length n: Lengths({2, 3}) gives 0b1100 = 12; lengths up to 8 fit
// in 16 bits.
constexpr uint16_t Lengths(std::initializer_list<int> iLengths)
{
  uint16_t mask = 0;
  for (const int length : iLengths) mask = static_cast<uint16_t>(mask | 1u << length);
  return mask;
}

}  // namespace

const std::vector<TDHDECPMessageInfo>& DHDECPMessageCatalogue()
{
  // A 0 mask means the message is never valid in that direction, as for labels and potentiometers
  // from the console.
  static const std::vector<TDHDECPMessageInfo> cCatalogue = {
      {cECPLogic, "logic state", Lengths({2, 3}), Lengths({3})},
      {cECPStart, "start", Lengths({3}), Lengths({3})},
      {cECPPFL, "PFL", Lengths({3}), Lengths({4})},
      {cECPLevel, "level", Lengths({1, 4, 7}), Lengths({4})},
      {cECPLabel, "channel label", Lengths({2, 8}), 0},
      {cECPPotentiometer, "potentiometer", Lengths({4}), 0},
      {cECPMetering, "metering", Lengths({2}), Lengths({6})},
      {cECPCrosspoint, "routing crosspoint", Lengths({1, 4, 8}), Lengths({8})},
  };
  return cCatalogue;
}

bool IsECPCrosspointReport(const TDHDECPFrame& iFrame)
{
  // Any ID containing every bit of cECPCrosspoint counts, so 0x01F50000 and 0x01FF0000 both
  // qualify when the length is 8.
  return (iFrame.MessageID & cECPCrosspoint) == cECPCrosspoint && iFrame.DataLength == 8;
}

bool IsAcceptedECPFrame(const TDHDECPFrame& iFrame, TECPDirection iDirection)
{
  // Tested before the catalogue so a report whose ID differs from the exact catalogue entry is
  // still accepted.
  if (iDirection == TECPDirection::FromConsole && IsECPCrosspointReport(iFrame)) return true;
  // The length byte can be up to 255; stopping here also keeps the shift below within range.
  if (iFrame.DataLength > cDHDECPMaxData) return false;
  for (const TDHDECPMessageInfo& info : DHDECPMessageCatalogue()) {
    if (info.MessageID != iFrame.MessageID) continue;
    // The first entry with the ID decides; for cECPLevel to the console, length 4 gives (mask >>
    // 4) & 1 = 1, length 3 gives 0.
    const uint16_t lengths = iDirection == TECPDirection::ToConsole ? info.ToConsoleLengths : info.FromConsoleLengths;
    return (lengths >> iFrame.DataLength & 1) != 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Audio IDs

bool IsOutputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  switch (iDeviceType) {
  // 0x00008001 is an output on Series 52 (bit 15) but an input on RM4200D, whose flag is bit 10
  // (0x400).
  case dtSeries52: return (iID & (1u << 15)) != 0;
  case dtRM4200D: return (iID & (1u << 10)) != 0;
  }
  return false;
}

bool IsInputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  return !IsOutputAudioID(iID, iDeviceType);
}

TDHDECPSignalType GetAudioIDSignalType(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  switch (iDeviceType) {
  case dtSeries52: {
    static constexpr TDHDECPSignalType cTypes[] = {stMono, stStereo, stSurround, stUnknown};
    // Bits 22-23 index the table: 0x00400010 >> 22 & 3 = 1, stereo; value 3 is unknown.
    return cTypes[(iID >> 22) & 3];
  }
  case dtRM4200D: return (iID & (1u << 12)) != 0 ? stStereo : stMono;
  }
  return stUnknown;
}

TDHDAudioID GetBaseAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  switch (iDeviceType) {
  // Clearing bits 22-23 removes the type field read above, so 0x00400010 has base 0x00000010.
  case dtSeries52: return iID & 0xFF3FFFFFu;
  case dtRM4200D: return iID & ~(1u << 12);
  }
  return iID;
}

namespace {

// References to function-local statics, valid for the program's life; the vector's size doubles as
// the channel count.
const std::vector<std::string>& SuffixesOf(TDHDECPSignalType iType)
{
  static const std::vector<std::string> cMono = {""};
  static const std::vector<std::string> cStereo = {" L", " R"};
  static const std::vector<std::string> cSurround = {" FL", " FR", " C", " LF", " RL", " RR"};
  static const std::vector<std::string> cNone;
  switch (iType) {
  case stMono: return cMono;
  case stStereo: return cStereo;
  case stSurround: return cSurround;
  case stUnknown: break;
  }
  return cNone;
}

}  // namespace

int GetMonoChannelCount(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  return static_cast<int>(SuffixesOf(GetAudioIDSignalType(iID, iDeviceType)).size());
}

std::vector<TDHDAudioID> GetMonoAudioIDs(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  const TDHDAudioID base = GetBaseAudioID(iID, iDeviceType);
  std::vector<TDHDAudioID> ids;
  // Channels are consecutive IDs from the base: Series 52 surround ID 0x00800020 gives 0x20
  // through 0x25.
  for (int i = 0; i < GetMonoChannelCount(iID, iDeviceType); ++i) ids.push_back(base + static_cast<TDHDAudioID>(i));
  return ids;
}

std::vector<std::string> GetChannelSuffixes(TDHDAudioID iID, TDHDECPDeviceType iDeviceType)
{
  return SuffixesOf(GetAudioIDSignalType(iID, iDeviceType));
}

std::string AudioIDToString(TDHDAudioID iID)
{
  return fmt::format("{:08x}", iID);
}

std::array<uint8_t, 4> AudioIDToBytes(TDHDAudioID iID)
{
  return {static_cast<uint8_t>(iID >> 24), static_cast<uint8_t>(iID >> 16), static_cast<uint8_t>(iID >> 8),
          static_cast<uint8_t>(iID)};
}

bool TryHexToAudioID(std::string_view iText, TDHDAudioID& oID)
{
  return TryHexToUInt32(iText, oID);
}

TDHDAudioID HexToInt(std::string_view iText)
{
  TDHDAudioID id = 0;
  // 0 stands for both the ID 0 and unreadable text; callers needing the difference use
  // TryHexToAudioID.
  return TryHexToAudioID(iText, id) ? id : 0;
}

// ---------------------------------------------------------------------------
// Values

std::optional<TECPHundredths> ECPHundredths(double iValue)
{
  // NaN would pass through clamp unchanged and has no integer value, so it is refused here.
  if (std::isnan(iValue)) return std::nullopt;
  // 400 is limited to 327.67 and scales to 32767, the int16 maximum.
  const double limited = std::clamp(iValue, cECPLevelLow, cECPLevelHigh);
  const double scaled = limited * 100.0;
  // A decimal value such as -0.29 is stored slightly off (-0.28999...), so its
  // product lands just beside the integer it stands for.
  const double nearest = std::round(scaled);
  // The tolerance is relative to the magnitude (at least 1e-9): -28.999999999999996 rounds to -29,
  // while -1000.9 is a real fraction and truncates to -1000.
  const double hundredths = std::fabs(scaled - nearest) <= 1e-9 * std::max(1.0, std::fabs(scaled)) ? nearest
                                                                                                 : std::trunc(scaled);
  return TECPHundredths{limited, TruncFloatToInteger<int16_t>(hundredths)};
}

std::optional<TECPTimedLevel> ParseECPTimedLevel(std::string_view iText)
{
  // DOLLAR_ENDONLY stops $ from matching before a trailing newline, so "1,5\n" is refused.
  static const TRegex cPattern("^(-?\\d+(\\.\\d+)?),(\\d+)(,[01])?$", PCRE2_DOLLAR_ENDONLY);
  const TRegexMatch match = cPattern.Match(iText);
  if (!match.Success) return std::nullopt;
  double level = 0;
  if (!TryTextToFloat(match.Groups[1], level)) return std::nullopt;
  const std::optional<TECPHundredths> hundredths = ECPHundredths(level);
  if (!hundredths) return std::nullopt;
  // Digits only: a number too long for 32 bits is far above the limit.
  int32_t time = 0;
  if (!TryTextToInt32(match.Groups[3], time)) time = cDHDECPTimedLevelMaxTime;
  // "-3.5,100,1" gives Scaled -350, Time 100, Flag true; "1,5000" gives Time 2000 and Flag false.
  return TECPTimedLevel{*hundredths, static_cast<uint16_t>(std::clamp(time, 0, cDHDECPTimedLevelMaxTime)),
                        match.Groups.size() > 4 && match.Groups[4] == ",1"};
}

std::vector<TDHDECPFrame> ECPLabelFrames(int iChannel, std::string_view iText)
{
  // The clearing frame carries only the two channel bytes, length 2, which the catalogue allows
  // towards the console.
  if (iText.empty()) return {MakeECPFrame(cECPLabel, {HighByte(iChannel), LowByte(iChannel)})};
  // Converting before cutting makes the limit 16 one-byte characters rather than 16 UTF-8 bytes.
  std::string label = Utf8ToCp1252(iText).substr(0, 16);
  label.resize(16, ' ');
  std::vector<TDHDECPFrame> frames;
  for (int quarter = 0; quarter < 4; ++quarter) {
    // Each frame has length 8; quarter 2 of channel 5 carries label characters 8..11.
    std::string data{static_cast<char>(HighByte(iChannel)), static_cast<char>(LowByte(iChannel)),
                     static_cast<char>(quarter), '\0'};
    data += label.substr(static_cast<size_t>(quarter) * 4, 4);
    frames.push_back(MakeECPFrame(cECPLabel, data));
  }
  return frames;
}

// ---------------------------------------------------------------------------
// TDHDECPAggregatedRoutingInfo

TDHDECPAggregatedRoutingInfo::TDHDECPAggregatedRoutingInfo(TDHDAudioID iAudioID, TDHDECPDeviceType iDeviceType)
    : fAudioID(iAudioID),
      fMonoAudioIDs(GetMonoAudioIDs(iAudioID, iDeviceType)),
      fDeviceType(iDeviceType),
      fSignalType(GetAudioIDSignalType(iAudioID, iDeviceType)),
      fCurrentAssignment(fMonoAudioIDs.size(), 0),
      fCurrentAssignmentKnown(fMonoAudioIDs.size(), false)
{
}

void TDHDECPAggregatedRoutingInfo::UpdateAssignment(TDHDAudioID iOutput, TDHDAudioID iInput)
{
  // Matched by value, so a report for an output outside this group changes nothing.
  for (size_t i = 0; i < fMonoAudioIDs.size(); ++i)
    if (fMonoAudioIDs[i] == iOutput) {
      fCurrentAssignment[i] = iInput;
      fCurrentAssignmentKnown[i] = true;
    }
}

bool TDHDECPAggregatedRoutingInfo::GetCurrentAssignement(std::vector<TDHDAudioID>& oAssignment) const
{
  // While any channel is unreported, oAssignment is left untouched and the answer is false.
  if (std::find(fCurrentAssignmentKnown.begin(), fCurrentAssignmentKnown.end(), false) !=
      fCurrentAssignmentKnown.end())
    return false;
  oAssignment = fCurrentAssignment;
  return true;
}

bool TDHDECPAggregatedRoutingInfo::SetRouting(std::string_view iValue, const TSetRoutingCallback& iCallback) const
{
  const size_t channels = fMonoAudioIDs.size();
  // On a stereo output "10+11" sends 10 to the left mono output and 11 to the right.
  if (iValue.find('+') != std::string_view::npos) {
    std::vector<TDHDAudioID> sources;
    for (size_t start = 0;;) {
      const size_t plus = iValue.find('+', start);
      TDHDAudioID source = 0;
      // An empty piece, from "10++11" or a trailing "+", fails the hex parse.
      if (!TryHexToAudioID(iValue.substr(start, plus == std::string_view::npos ? plus : plus - start), source))
        return false;
      sources.push_back(source);
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
    // All pieces are parsed before the first callback, so a bad value sends nothing.
    if (sources.size() != channels) return false;
    for (size_t j = 0; j < channels; ++j) iCallback(fMonoAudioIDs[j], sources[j]);
    return true;
  }

  TDHDAudioID source = 0;
  // A mono output, with one channel, refuses the single-source form.
  if (!TryHexToAudioID(iValue, source) || channels < 2) return false;
  const TDHDECPSignalType sourceType = GetAudioIDSignalType(source, fDeviceType);
  if (sourceType == stUnknown) return false;
  const TDHDAudioID base = GetBaseAudioID(source, fDeviceType);
  iCallback(fMonoAudioIDs[0], base);
  // A mono source feeds both channels with its base; Series 52 stereo source 0x00400010 gives 0x10
  // left, 0x11 right.
  iCallback(fMonoAudioIDs[1], sourceType == stMono ? base : base + 1);
  // A surround output takes a stereo or mono source on its front pair; the
  // other channels are cleared.
  if (fSignalType == stSurround)
    for (size_t j = 2; j < channels; ++j) iCallback(fMonoAudioIDs[j], 0);
  return true;
}

// ---------------------------------------------------------------------------
// TDHDECPLogicRequestQueue

std::optional<int> TDHDECPLogicRequestQueue::Restart(const std::vector<int>& iLogics, int64_t iNow)
{
  fQueue.assign(iLogics.begin(), iLogics.end());
  // Expire measures the new head's time-out from this stamp.
  fHeadRequested = iNow;
  return Head();
}

std::optional<int> TDHDECPLogicRequestQueue::Head() const
{
  if (fQueue.empty()) return std::nullopt;
  return fQueue.front();
}

std::optional<int> TDHDECPLogicRequestQueue::Advance(int64_t iNow)
{
  // Callers have already checked that the queue is not empty.
  fQueue.pop_front();
  fHeadRequested = iNow;
  return Head();
}

std::optional<int> TDHDECPLogicRequestQueue::Answered(int iLogic, int64_t iNow)
{
  // A report of any logic but the head leaves the queue and its timer unchanged.
  if (fQueue.empty() || fQueue.front() != iLogic) return std::nullopt;
  return Advance(iNow);
}

std::optional<int> TDHDECPLogicRequestQueue::Expire(int64_t iNow, int64_t iTimeout, std::optional<int>& oExpired)
{
  oExpired.reset();
  // Head requested at 1000 with time-out 500: at 1499 nothing happens; at 1500 it goes to oExpired
  // and the next head is stamped 1500.
  if (fQueue.empty() || iNow - fHeadRequested < iTimeout) return std::nullopt;
  oExpired = fQueue.front();
  return Advance(iNow);
}
