// DHD ECP wire format: frames byte for byte, the catalogue's length checks,
// audio IDs per console family, level scaling, timed levels, labels, the
// routing of stereo and surround outputs and the logic request queue.

#include "Protocols/DHD/DHDECPProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::string Bytes(std::initializer_list<int> iBytes)
{
  std::string result;
  for (const int b : iBytes) result += static_cast<char>(b);
  return result;
}

}  // namespace

// A frame serialises as its length byte, a zero byte, the ID with the most significant byte first,
// then the data, padded with zeros to 16 bytes. For example, three data bytes give 03 00 11 0E 00
// 00 followed by 00 05 01 at offsets 6..8. Reading those bytes back must give an equal frame.
TEST(DHDECPFrame, IsSixteenBytesWithABigEndianIDAndZeroPadding)
{
  const TDHDECPFrame frame = MakeECPFrame(0x110E0000, {0x00, 0x05, 0x01});
  EXPECT_EQ(ECPFrameToBytes(frame), Bytes({0x03, 0x00, 0x11, 0x0E, 0x00, 0x00, 0x00, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ECPFrameToString(frame), "110E0000 00 05 01");
  EXPECT_EQ(ECPFrameFromBytes(ECPFrameToBytes(frame)), frame);

  // Eight data bytes fill offsets 6..13; 14 and 15 stay 0.
  const TDHDECPFrame full = MakeECPFrame(0x01F50000, {0x00, 0x00, 0x80, 0x00, 0xAB, 0xCD, 0xEF, 0x12});
  EXPECT_EQ(ECPFrameToBytes(full),
            Bytes({0x08, 0x00, 0x01, 0xF5, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0xAB, 0xCD, 0xEF, 0x12, 0, 0}));
  EXPECT_EQ(ECPFrameToString(full), "01F50000 00 00 80 00 AB CD EF 12");
  // DoubleWord(4) reads data bytes 4..7 with the most significant byte first. Here those are AB CD
  // EF 12, so the result is 0xABCDEF12.
  EXPECT_EQ(full.DoubleWord(4), 0xABCDEF12u);

  // Bytes beyond the length of a received frame are not part of it.
  const TDHDECPFrame received =
      ECPFrameFromBytes(Bytes({0x02, 0x00, 0x11, 0x0E, 0x00, 0x00, 0x00, 0x05, 0x77, 0, 0, 0, 0, 0, 0, 0}));
  // The length byte 2 limits the data to 00 05, so the 0x77 at offset 8 is dropped and the frame
  // equals one made with two data bytes.
  EXPECT_EQ(received, MakeECPFrame(0x110E0000, {0x00, 0x05}));
}

// The catalogue judges the ID and the data length together for one direction. The same ID can be
// accepted with one length towards the console and another from it. For example, 0x110E0000 is
// accepted with two bytes only towards the console and with three bytes only from it.
TEST(DHDECPFrame, CatalogueAcceptsOnlyTheLengthsOfEachDirection)
{
  struct {
    uint32_t ID;
    std::string Data;
    TECPDirection Direction;
    bool Accepted;
  } const cases[] = {
      {0x110E0000, Bytes({0, 5, 1}), TECPDirection::FromConsole, true},
      {0x110E0000, Bytes({0, 5}), TECPDirection::FromConsole, false},  // a request, not a report
      {0x110E0000, Bytes({0, 5}), TECPDirection::ToConsole, true},
      {0x11160000, Bytes({0, 1, 1, 0}), TECPDirection::FromConsole, true},
      {0x11160000, Bytes({0, 1, 1}), TECPDirection::FromConsole, false},
      {0x11160000, Bytes({0, 1, 1}), TECPDirection::ToConsole, true},
      {0x11030000, Bytes({2}), TECPDirection::ToConsole, true},
      {0x11030000, Bytes({16, 3, 0xFD, 0x76, 1, 0xF4, 1}), TECPDirection::ToConsole, true},
      {0x11030000, Bytes({16, 3, 0xFD, 0x76, 1, 0xF4, 1}), TECPDirection::FromConsole, false},
      {0x11140000, Bytes({0, 1, 0, 0, 'a', 'b', 'c', 'd'}), TECPDirection::FromConsole, false},
      {0x111D0000, Bytes({3, 50, 0, 0, 0, 0}), TECPDirection::FromConsole, true},
      {0x111D0000, Bytes({3, 1}), TECPDirection::FromConsole, false},
      {0x01F50000, Bytes({0, 0, 0x80, 0, 0, 0, 0, 8}), TECPDirection::FromConsole, true},
      // Crosspoint reports are recognised by mask.
      {0x01F5FFFF, Bytes({0, 0, 0x80, 0, 0, 0, 0, 8}), TECPDirection::FromConsole, true},
      {0x01F5FFFF, Bytes({0, 0, 0x80, 0}), TECPDirection::FromConsole, false},
      {0x01F40000, Bytes({0, 0, 0x80, 0, 0, 0, 0, 8}), TECPDirection::FromConsole, false},
      {0x12345678, Bytes({}), TECPDirection::ToConsole, false},
  };
  for (const auto& c : cases) {
    // The frame's text form labels each row, so a failing case can be told apart in the output.
    SCOPED_TRACE(ECPFrameToString(MakeECPFrame(c.ID, c.Data)));
    EXPECT_EQ(IsAcceptedECPFrame(MakeECPFrame(c.ID, c.Data), c.Direction), c.Accepted);
  }

  // A length byte above 8 matches nothing.
  const TDHDECPFrame overlong = ECPFrameFromBytes(Bytes({0x09, 0, 0x01, 0xF5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A length byte of 9 is more than the eight data bytes a frame can hold, so neither direction
  // accepts the frame.
  EXPECT_FALSE(IsAcceptedECPFrame(overlong, TECPDirection::FromConsole));
  EXPECT_FALSE(IsAcceptedECPFrame(overlong, TECPDirection::ToConsole));
}

// Each row gives an audio ID and a console family, then the expected direction, signal type, base
// ID, mono channel IDs and name suffixes. The same 0x00408000 reads as a stereo output on
// dtSeries52 but as a mono input on dtRM4200D. The cast value 7 yields an unknown type, with the
// ID as its own base.
TEST(DHDECPAudioID, IsReadByConsoleFamily)
{
  struct {
    TDHDAudioID ID;
    TDHDECPDeviceType Device;
    bool Output;
    TDHDECPSignalType Type;
    TDHDAudioID Base;
    std::vector<TDHDAudioID> Mono;
    std::vector<std::string> Suffixes;
  } const cases[] = {
      {0x00408000, dtSeries52, true, stStereo, 0x00008000, {0x00008000, 0x00008001}, {" L", " R"}},
      {0x00408000, dtRM4200D, false, stMono, 0x00408000, {0x00408000}, {""}},
      {0x00000008, dtSeries52, false, stMono, 0x00000008, {0x00000008}, {""}},
      {0x00808000,
       dtSeries52,
       true,
       stSurround,
       0x00008000,
       {0x8000, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005},
       {" FL", " FR", " C", " LF", " RL", " RR"}},
      {0x00C00010, dtSeries52, false, stUnknown, 0x00000010, {}, {}},
      {0x00001400, dtRM4200D, true, stStereo, 0x00000400, {0x00000400, 0x00000401}, {" L", " R"}},
      {0x00001400, static_cast<TDHDECPDeviceType>(7), false, stUnknown, 0x00001400, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AudioIDToString(c.ID) + " " + std::to_string(c.Device));
    EXPECT_EQ(IsOutputAudioID(c.ID, c.Device), c.Output);
    // Input and output are expected to be exact opposites in every row, including rows of unknown
    // signal type.
    EXPECT_EQ(IsInputAudioID(c.ID, c.Device), !c.Output);
    EXPECT_EQ(GetAudioIDSignalType(c.ID, c.Device), c.Type);
    EXPECT_EQ(GetBaseAudioID(c.ID, c.Device), c.Base);
    // The channel count must equal the length of the mono ID list, which is zero when the type is
    // unknown.
    EXPECT_EQ(GetMonoChannelCount(c.ID, c.Device), static_cast<int>(c.Mono.size()));
    EXPECT_EQ(GetMonoAudioIDs(c.ID, c.Device), c.Mono);
    EXPECT_EQ(GetChannelSuffixes(c.ID, c.Device), c.Suffixes);
  }
  EXPECT_EQ(TEnum<TDHDECPDeviceType>::ToCaption(dtRM4200D), "RM4200D or 52/XR");
  EXPECT_EQ(TEnum<TDHDECPSignalType>::ToKey(stSurround), "Surround");
}

TEST(DHDECPAudioID, TextForms)
{
  // The text form is always eight lowercase hex digits, with leading zeros kept.
  EXPECT_EQ(AudioIDToString(0x0012A000), "0012a000");
  EXPECT_EQ(AudioIDToString(0xFFFFFFFF), "ffffffff");
  // The bytes come most significant first, the same order frames use for IDs.
  EXPECT_EQ(AudioIDToBytes(0x0012A0FE), (std::array<uint8_t, 4>{0x00, 0x12, 0xA0, 0xFE}));
  struct {
    std::string Text;
    bool Valid;
    TDHDAudioID ID;
  } const cases[] = {
      {"0012A000", true, 0x0012A000}, {"0012a000", true, 0x0012A000}, {"8", true, 8},
      {"xyz", false, 0},             {"", false, 0},                  {"123456789", false, 0},
      {"-1", false, 0},               {"0x10", false, 0},              {" 10", false, 0},
  };
  // The parser takes one to eight hex digits in either case. It rejects empty text, a ninth digit,
  // a sign, a 0x prefix and a leading blank.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TDHDAudioID id = 0xDEAD;
    // Only the return value of TryHexToAudioID is checked here. HexToInt is expected to give 0 for
    // every text the parser rejects.
    EXPECT_EQ(TryHexToAudioID(c.Text, id), c.Valid);
    EXPECT_EQ(HexToInt(c.Text), c.ID);
  }
}

// ECPHundredths multiplies by 100 into int16 Scaled, clamped to -32768..32767. Limited is the
// input clamped to -327.68..327.67 in the original unit, not the truncated value. For example,
// -0.29 * 100 is -28.999999999999996 in binary yet must give -29, while -10.009 gives -1000.9,
// which truncates towards zero to -1000.
TEST(DHDECPValues, LevelsScaleToHundredthsWithoutLosingOneToBinaryRounding)
{
  struct {
    double Value;
    int16_t Scaled;
    double Limited;
  } const cases[] = {
      {-0.29, -29, -0.29},       // -28.999999999999996 must not truncate to -28
      {0.29, 29, 0.29},          {-10.009, -1000, -10.009},  // a real fraction still truncates
      {-10.0, -1000, -10.0},     {1.005, 100, 1.005},        {0.07, 7, 0.07},
      {400, 32767, 327.67},      {-400, -32768, -327.68},    {327.67, 32767, 327.67},
      {std::numeric_limits<double>::infinity(), 32767, 327.67},
      {-std::numeric_limits<double>::infinity(), -32768, -327.68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // Every finite or infinite input yields a value; infinities clamp to the ends of the range.
    const std::optional<TECPHundredths> v = ECPHundredths(c.Value);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Scaled, c.Scaled);
    EXPECT_DOUBLE_EQ(v->Limited, c.Limited);
  }
  // NaN has no scaled form, so the result is empty.
  EXPECT_FALSE(ECPHundredths(std::nan("")));
}

// ParseECPTimedLevel reads "level,time[,flag]". The level is scaled like ECPHundredths, the time
// is clamped to 2000, and the flag may only be 0 or 1. For example, "400,2001" clamps both fields
// to 32767 and 2000. It rejects a missing time, a flag of 2, a trailing newline, an exponent, NaN
// and a leading plus.
TEST(DHDECPValues, TimedLevels)
{
  struct {
    std::string Text;
    bool Valid;
    int16_t Level;
    uint16_t Time;
    bool Flag;
  } const cases[] = {
      {"-6.5,500,1", true, -650, 500, true}, {"-6.5,500", true, -650, 500, false}, {"-6.5,500,0", true, -650, 500, false},
      {"-0.29,0", true, -29, 0, false},      {"2,99999999999", true, 200, 2000, false}, {"400,2001", true, 32767, 2000, false},
      {"-6.5", false, 0, 0, false},          {"-6.5,500,2", false, 0, 0, false},        {"6,5,1\n", false, 0, 0, false},
      {"1e2,5", false, 0, 0, false},         {"NAN,5", false, 0, 0, false},             {"+1,5", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::optional<TECPTimedLevel> timed = ParseECPTimedLevel(c.Text);
    ASSERT_EQ(timed.has_value(), c.Valid);
    if (!timed) continue;
    EXPECT_EQ(timed->Level.Scaled, c.Level);
    EXPECT_EQ(timed->Time, c.Time);
    EXPECT_EQ(timed->Flag, c.Flag);
  }
}

// ECPLabelFrames encodes the label in Windows-1252, where é is the single byte 0xE9. It sends the
// first 16 bytes as four quarters of four characters. Each frame has length 8 and ID 0x11140000,
// then the object 300 as 01 2C, then the quarter index 0..3, a zero byte and the characters. "Café
// Studio One 12345" is 21 bytes long, so "12345" is cut off.
TEST(DHDECPValues, LabelsGoOutAsFourQuartersInWindows1252)
{
  const std::vector<TDHDECPFrame> frames = ECPLabelFrames(300, "Caf\u00e9 Studio One 12345");
  ASSERT_EQ(frames.size(), 4u);
  std::string bytes;
  for (const TDHDECPFrame& frame : frames) bytes += ECPFrameToBytes(frame);
  const std::string header = Bytes({0x08, 0x00, 0x11, 0x14, 0x00, 0x00, 0x01, 0x2C});
  EXPECT_EQ(bytes, header + Bytes({0, 0}) + "Caf\xE9" + Bytes({0, 0}) +  //
                       header + Bytes({1, 0}) + " Stu" + Bytes({0, 0}) +   //
                       header + Bytes({2, 0}) + "dio " + Bytes({0, 0}) +   //
                       header + Bytes({3, 0}) + "One " + Bytes({0, 0}));

  // Short labels are padded with blanks; an empty one clears the label.
  EXPECT_EQ(ECPLabelFrames(5, "A")[3], MakeECPFrame(0x11140000, {0, 5, 3, 0, ' ', ' ', ' ', ' '}));
  // An empty label yields a single frame that carries only the two object bytes.
  EXPECT_EQ(ECPLabelFrames(5, ""), std::vector<TDHDECPFrame>{MakeECPFrame(0x11140000, {0, 5})});
}

namespace {

using TCalls = std::vector<std::pair<TDHDAudioID, TDHDAudioID>>;

// SetRouting's answer and the channel writes it asked for.
std::pair<bool, TCalls> Route(const TDHDECPAggregatedRoutingInfo& iOutput, std::string_view iValue)
{
  TCalls calls;
  // The callback records each channel write in order, so the test can check both the count and the
  // sequence.
  const bool handled =
      iOutput.SetRouting(iValue, [&](TDHDAudioID iChannel, TDHDAudioID iInput) { calls.emplace_back(iChannel, iInput); });
  return {handled, calls};
}

}  // namespace

// A value is either one source ID or one ID per channel joined by '+'. For the stereo output
// 0x00408000 on dtSeries52, the channels are 0x8000 and 0x8001. A stereo source fills base and
// base + 1, a mono source fills both channels, and surround channels beyond a stereo source get 0.
// A wrong piece count, a bad piece or a source of unknown type is rejected with no write at all,
// so the whole value is checked before any write.
TEST(DHDECPAggregatedRouting, WholeSignalWritesBecomeChannelWrites)
{
  const TDHDECPAggregatedRoutingInfo stereo(0x00408000, dtSeries52);
  const TDHDECPAggregatedRoutingInfo surround(0x00808000, dtSeries52);
  struct {
    const TDHDECPAggregatedRoutingInfo* Output;
    std::string Value;
    bool Handled;
    TCalls Calls;
  } const cases[] = {
      {&stereo, "00400008", true, {{0x8000, 8}, {0x8001, 9}}},     // stereo source: base, base + 1
      {&stereo, "00000008", true, {{0x8000, 8}, {0x8001, 8}}},     // mono source on both
      {&stereo, "00000008+0000000A", true, {{0x8000, 8}, {0x8001, 0xA}}},
      {&stereo, "00000008+0000000a+0000000b", false, {}},          // three pieces for two channels
      {&stereo, "00000008+xyz", false, {}},                        // a piece that is no audio ID
      {&stereo, "00000008+", false, {}},
      {&stereo, "00C00008", false, {}},                            // a source of unknown signal type
      {&stereo, "routing", false, {}},
      {&surround, "00400008", true, {{0x8000, 8}, {0x8001, 9}, {0x8002, 0}, {0x8003, 0}, {0x8004, 0}, {0x8005, 0}}},
      {&surround, "1+2+3+4+5+6", true, {{0x8000, 1}, {0x8001, 2}, {0x8002, 3}, {0x8003, 4}, {0x8004, 5}, {0x8005, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const auto [handled, calls] = Route(*c.Output, c.Value);
    EXPECT_EQ(handled, c.Handled);
    EXPECT_EQ(calls, c.Calls);
  }
}

// UpdateAssignment records a reported source for one of the output's channels and ignores IDs
// outside them. GetCurrentAssignement stays false until every channel has a report. Later reports
// overwrite earlier ones.
TEST(DHDECPAggregatedRouting, AssignmentIsKnownOnceEveryChannelWasReported)
{
  TDHDECPAggregatedRoutingInfo stereo(0x00408000, dtSeries52);
  std::vector<TDHDAudioID> sources;
  stereo.UpdateAssignment(0x8000, 8);
  stereo.UpdateAssignment(0x9000, 1);  // not one of its channels
  // Only 0x8000 has been reported so far; 0x9000 does not count towards 0x8001.
  EXPECT_FALSE(stereo.GetCurrentAssignement(sources));
  stereo.UpdateAssignment(0x8001, 9);
  ASSERT_TRUE(stereo.GetCurrentAssignement(sources));
  EXPECT_EQ(sources, (std::vector<TDHDAudioID>{8, 9}));
  stereo.UpdateAssignment(0x8000, 0x20);
  ASSERT_TRUE(stereo.GetCurrentAssignement(sources));
  EXPECT_EQ(sources, (std::vector<TDHDAudioID>{0x20, 9}));
}

// Restart replaces the queue and returns the first logic to request. Answered returns the next
// head only when the answer is for the current head. Expire drops a head once the timeout has
// elapsed, reports it through expired, and returns the next head.
TEST(DHDECPLogicRequestQueue, RequestsOneAtATimeAndGivesUpAnUnansweredHead)
{
  TDHDECPLogicRequestQueue queue;
  EXPECT_EQ(queue.Restart({10, 12, 14}, 1000), 10);
  EXPECT_EQ(queue.Answered(11, 1100), std::nullopt);  // another logic leaves the queue as it is
  EXPECT_EQ(queue.Head(), 10);
  EXPECT_EQ(queue.Answered(10, 1200), 12);

  std::optional<int> expired;
  // This is 4999 ms after 12 became head at 1200, one short of the 5000 timeout.
  EXPECT_EQ(queue.Expire(1200 + 4999, 5000, expired), std::nullopt);
  EXPECT_EQ(expired, std::nullopt);
  // At 6200, 12 has waited the full 5000 ms, so it is given up and 14 becomes head with 6200 as
  // its request time.
  EXPECT_EQ(queue.Expire(1200 + 5000, 5000, expired), 14);
  EXPECT_EQ(expired, 12);
  // The next head has its own time from when it was requested.
  EXPECT_EQ(queue.Expire(6200 + 4999, 5000, expired), std::nullopt);
  EXPECT_EQ(queue.Answered(14, 7000), std::nullopt);
  EXPECT_EQ(queue.Size(), 0u);
  // An empty queue never expires anything, and expired is reset to empty.
  EXPECT_EQ(queue.Expire(99999, 5000, expired), std::nullopt);
  EXPECT_EQ(expired, std::nullopt);

  // A new link starts afresh.
  EXPECT_EQ(queue.Restart({3}, 0), 3);
  // An empty list leaves nothing to request.
  EXPECT_EQ(queue.Restart({}, 0), std::nullopt);
}
