#pragma once
// The DHD External Control Protocol (ECP): fixed 16-byte frames, the same in
// both directions, over TCP. Pure code over bytes and values: the frame and
// its log text, the catalogue of message IDs with their data lengths per
// direction, the audio-ID functions by console family, the level scaling,
// the frames of label and timed-level writes, the routing of stereo and
// surround outputs as groups of mono outputs, and the queue of logic state
// requests that go out one at a time. The DHD ECP client connection and the
// VirtualCore ECP server carry them.
//
// Frame: d = data length (0..8), 0, message ID (4 bytes, big-endian), 8 data
// bytes (beyond the length 0), 0, 0. Numbers inside the data are big-endian.

#include "Classes/Values/EnumHelpers.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t cDHDECPFrameSize = 16;
inline constexpr size_t cDHDECPMaxData = 8;
inline constexpr int cDHDECPDefaultPort = 2008;

// Message IDs.
inline constexpr uint32_t cECPLogic = 0x110E0000;       // d0-d1 logic, d2 state
inline constexpr uint32_t cECPStart = 0x11020000;       // d0 mixer (16: channel), d1 fader/channel, d2 state
inline constexpr uint32_t cECPPFL = 0x11160000;         // as start
inline constexpr uint32_t cECPLevel = 0x11030000;       // d0, d1 as start, d2-d3 hundredths of a dB
inline constexpr uint32_t cECPLabel = 0x11140000;       // d0-d1 channel, d2 quarter, d3 0, d4-d7 characters
inline constexpr uint32_t cECPPotentiometer = 0x11100000;  // d0-d1 number, d2-d3 hundredths
inline constexpr uint32_t cECPMetering = 0x111D0000;    // subscribe d0 meter, d1 1; values d0..d5
inline constexpr uint32_t cECPCrosspoint = 0x01F50000;  // d0-d3 output, d4-d7 input audio ID

// The mixer byte of a frame that addresses a channel instead of a fader.
inline constexpr uint8_t cECPChannelMixer = 16;

inline constexpr int cDHDECPLogicCount = 4095;
inline constexpr int cDHDECPChannelCount = 250;
inline constexpr int cDHDECPMixerCount = 4;
inline constexpr int cDHDECPFaderCount = 48;
inline constexpr int cDHDECPPotentiometerCount = 512;
inline constexpr int cDHDECPMeterCount = 48;
inline constexpr int cDHDECPTimedLevelMaxTime = 2000;

struct TDHDECPFrame {
  uint8_t DataLength = 0;
  uint32_t MessageID = 0;
  std::array<uint8_t, cDHDECPMaxData> Data{};

  uint8_t D(size_t iIndex) const { return Data[iIndex]; }
  // Big-endian 16-bit numbers at data offset iIndex.
  uint16_t Word(size_t iIndex) const { return static_cast<uint16_t>(Data[iIndex] << 8 | Data[iIndex + 1]); }
  int16_t SignedWord(size_t iIndex) const { return static_cast<int16_t>(Word(iIndex)); }
  uint32_t DoubleWord(size_t iIndex) const
  {
    return uint32_t(Word(iIndex)) << 16 | Word(iIndex + 2);
  }
  bool operator==(const TDHDECPFrame&) const = default;
};

// A frame from a message ID and 0 to 8 data bytes (more is a programming
// error: asserted, and cut to 8).
TDHDECPFrame MakeECPFrame(uint32_t iMessageID, std::initializer_list<uint8_t> iData);
TDHDECPFrame MakeECPFrame(uint32_t iMessageID, std::string_view iData);
// The 16 bytes on the wire.
std::string ECPFrameToBytes(const TDHDECPFrame& iFrame);
// Reads 16 bytes (iBytes must hold exactly that many). A length byte above 8
// is kept as it came: no catalogue entry accepts it.
TDHDECPFrame ECPFrameFromBytes(std::string_view iBytes);
// "110E0000 00 05 01": the ID and the first data-length bytes in upper-case hex.
std::string ECPFrameToString(const TDHDECPFrame& iFrame);

// Big-endian bytes of numbers, for building frames.
inline uint8_t HighByte(int iValue) { return static_cast<uint8_t>((iValue >> 8) & 0xFF); }
inline uint8_t LowByte(int iValue) { return static_cast<uint8_t>(iValue & 0xFF); }

// --- The message catalogue -----------------------------------------------------

enum class TECPDirection {
  ToConsole,    // what a client sends
  FromConsole,  // what a client receives
};

struct TDHDECPMessageInfo {
  uint32_t MessageID;
  const char* Meaning;
  uint16_t ToConsoleLengths;    // bit n set: data length n is valid towards the console
  uint16_t FromConsoleLengths;  // the same for frames from the console
};

// Every message of the protocol with its data lengths per direction.
const std::vector<TDHDECPMessageInfo>& DHDECPMessageCatalogue();
// Whether the frame's ID is in the catalogue with the frame's data length in
// that direction. From the console a crosspoint report is recognised by mask
// (every bit of 0x01F50000 set in the ID, length 8).
bool IsAcceptedECPFrame(const TDHDECPFrame& iFrame, TECPDirection iDirection);
bool IsECPCrosspointReport(const TDHDECPFrame& iFrame);

// --- Audio IDs -----------------------------------------------------------------

using TDHDAudioID = uint32_t;

// A fixed underlying type: a stored value outside the two is read, not undefined.
enum TDHDECPDeviceType : uint8_t { dtSeries52, dtRM4200D };

constexpr auto EnumTableOf(TDHDECPDeviceType)
{
  return MakeEnumTable<TDHDECPDeviceType>("dt", {
      {.Value = dtSeries52, .Key = "Series52", .Caption = "Series 52 (except 52/XR)"},
      {.Value = dtRM4200D, .Key = "RM4200D", .Caption = "RM4200D or 52/XR"},
  });
}

enum TDHDECPSignalType { stMono, stStereo, stSurround, stUnknown };

constexpr auto EnumTableOf(TDHDECPSignalType)
{
  return MakeEnumTable<TDHDECPSignalType>("st", {
      {.Value = stMono, .Key = "Mono"},
      {.Value = stStereo, .Key = "Stereo"},
      {.Value = stSurround, .Key = "Surround"},
      {.Value = stUnknown, .Key = "Unknown"},
  });
}

// The functions take the console family; a value outside the two reads every
// ID as an input of unknown signal type whose base is the ID itself.
bool IsOutputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
bool IsInputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
TDHDECPSignalType GetAudioIDSignalType(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// The first mono channel: the ID with its signal-type bits cleared.
TDHDAudioID GetBaseAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// 1 mono, 2 stereo, 6 surround, 0 unknown.
int GetMonoChannelCount(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// Base, base + 1, ... (GetMonoChannelCount of them).
std::vector<TDHDAudioID> GetMonoAudioIDs(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// The caption suffix of each mono channel ("", or " L", " R", or " FL" ... " RR").
std::vector<std::string> GetChannelSuffixes(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);

// 8 lower-case hex digits.
std::string AudioIDToString(TDHDAudioID iID);
// The 4 bytes, big-endian.
std::array<uint8_t, 4> AudioIDToBytes(TDHDAudioID iID);
// 1 to 8 hex digits of either case, nothing else.
bool TryHexToAudioID(std::string_view iText, TDHDAudioID& oID);
// The same, 0 for a text that is no such number.
TDHDAudioID HexToInt(std::string_view iText);

// --- Values --------------------------------------------------------------------

// Levels and potentiometers go out in hundredths, signed 16-bit.
inline constexpr double cECPLevelLow = -327.68;
inline constexpr double cECPLevelHigh = 327.67;

struct TECPHundredths {
  double Limited;    // the value limited to -327.68..327.67 (the echo)
  int16_t Scaled;    // hundredths, truncated towards zero
};

// The value limited and scaled to hundredths, truncated towards zero; nothing
// for NaN. A product that is an integer but for binary rounding counts as that
// integer (-0.29 gives -29, not the -28 that truncating -28.999999999999996
// would), while a real fraction still truncates (-10.009 gives -1000).
std::optional<TECPHundredths> ECPHundredths(double iValue);

// A timed level "level,time[,flag]" (level with "." as decimal separator, time
// in ms limited to 0..2000, flag 0 or 1); nothing when the text does not match.
struct TECPTimedLevel {
  TECPHundredths Level;
  uint16_t Time;
  bool Flag;
};
std::optional<TECPTimedLevel> ParseECPTimedLevel(std::string_view iText);

// The label frames of a channel: one clearing frame for an empty text, else
// the first 16 characters of the text in Windows-1252, padded with blanks, as
// four quarter frames.
std::vector<TDHDECPFrame> ECPLabelFrames(int iChannel, std::string_view iText);

// --- Aggregated routing --------------------------------------------------------

// One stereo or surround output seen as its group of mono outputs: what the
// console last reported for each, and how a write to the whole signal turns
// into writes to the channels.
class TDHDECPAggregatedRoutingInfo {
public:
  using TSetRoutingCallback = std::function<void(TDHDAudioID iOutput, TDHDAudioID iInput)>;

  TDHDECPAggregatedRoutingInfo(TDHDAudioID iAudioID, TDHDECPDeviceType iDeviceType);

  TDHDAudioID AudioID() const { return fAudioID; }
  const std::vector<TDHDAudioID>& MonoAudioIDs() const { return fMonoAudioIDs; }
  TDHDECPSignalType SignalType() const { return fSignalType; }

  // Records iInput as the source of every mono channel equal to iOutput.
  void UpdateAssignment(TDHDAudioID iOutput, TDHDAudioID iInput);
  // True with the sources in channel order once every channel has been reported.
  bool GetCurrentAssignement(std::vector<TDHDAudioID>& oAssignment) const;

  // A write of iValue to the whole signal: "a+b[+...]" (one hex source per
  // channel) or one hex source whose base and signal type choose the channel
  // sources. Calls iCallback per channel and answers whether the value was
  // usable: a piece that is no hex audio ID, the wrong number of pieces or a
  // source of unknown signal type leave everything unsent.
  bool SetRouting(std::string_view iValue, const TSetRoutingCallback& iCallback) const;

private:
  TDHDAudioID fAudioID;
  std::vector<TDHDAudioID> fMonoAudioIDs;
  TDHDECPDeviceType fDeviceType;
  TDHDECPSignalType fSignalType;
  std::vector<TDHDAudioID> fCurrentAssignment;
  std::vector<bool> fCurrentAssignmentKnown;
};

// --- Logic requests ------------------------------------------------------------

// The logics whose state is asked for after connecting, one request at a
// time: the head is requested, its report requests the next. A head that gets
// no answer within the time-out is given up, so one unanswered request cannot
// hold the rest back. Not thread-safe: the owner locks.
class TDHDECPLogicRequestQueue {
public:
  // Replaces the queue; the head to request now, if any.
  std::optional<int> Restart(const std::vector<int>& iLogics, int64_t iNow);
  // A report of logic iLogic: when it is the head, the head goes and the next
  // one is to be requested.
  std::optional<int> Answered(int iLogic, int64_t iNow);
  // When the head was requested iTimeout ms ago or longer: it goes
  // (oExpired), and the next one is to be requested.
  std::optional<int> Expire(int64_t iNow, int64_t iTimeout, std::optional<int>& oExpired);
  void Clear() { fQueue.clear(); }
  std::optional<int> Head() const;
  size_t Size() const { return fQueue.size(); }

private:
  std::optional<int> Advance(int64_t iNow);

  std::deque<int> fQueue;
  int64_t fHeadRequested = 0;
};
