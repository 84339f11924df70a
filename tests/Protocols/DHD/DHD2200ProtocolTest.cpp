// The RM2200D protocol as tables: frames on the wire both ways (escaping of
// the length and the data, noise, restarts, broken escapes), what the
// console's frames mean (only changed lamps are reported) and the frames of
// writes.

#include "Protocols/DHD/DHD2200Protocol.h"

#include <gtest/gtest.h>

namespace {

std::string Bytes(std::initializer_list<int> iBytes)
{
  std::string result;
  for (const int b : iBytes) result += static_cast<char>(b);
  return result;
}

std::string Hex(std::string_view iBytes)
{
  std::string text;
  for (const char c : iBytes) {
    char part[4];
    std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned>(static_cast<uint8_t>(c)));
    text += part;
  }
  return text;
}

std::string UpdatesText(const std::vector<TDHD2200Update>& iUpdates)
{
  std::string text;
  for (const TDHD2200Update& update : iUpdates) text += update.Parameter + "=" + update.Value.ToString() + " ";
  return text;
}

}  // namespace

TEST(DHD2200Framing, EncodesStartEscapedLengthAndEscapedData)
{
  const struct {
    std::string Frame, Wire;
  } cases[] = {
      {Bytes({0xC9, 0x01}), Bytes({0xFD, 0x02, 0xC9, 0x01})},
      {Bytes({0xCB, 0x03, 0x01, 0x2C}), Bytes({0xFD, 0x04, 0xCB, 0x03, 0x01, 0x2C})},
      // Every byte from 0xF8 up, 0xFD among them, goes out as F8, byte - F0.
      {Bytes({0xCB, 0x03, 0xFD, 0xF8}), Bytes({0xFD, 0x04, 0xCB, 0x03, 0xF8, 0x0D, 0xF8, 0x08})},
      {Bytes({0xF7, 0xFF}), Bytes({0xFD, 0x02, 0xF7, 0xF8, 0x0F})},
  };
  TDHD2200Framing framing;
  for (const auto& c : cases) EXPECT_EQ(Hex(framing.Encode(c.Frame)), Hex(c.Wire));

  // The length is escaped too: 250 data bytes announce themselves as F8 0A.
  const std::string wire = framing.Encode(std::string(250, 'a'));
  EXPECT_EQ(Hex(wire.substr(0, 3)), "FD F8 0A ");
  EXPECT_EQ(wire.size(), 253u);
  EXPECT_EQ(framing.Encode(std::string(255, 'a')).size(), 258u);
  EXPECT_THROW(framing.Encode(std::string(256, 'a')), EFramingError);
}

TEST(DHD2200Framing, CutsTheStreamIntoFramesInAnyChunking)
{
  const struct {
    const char* Case;
    std::string Wire;
    std::vector<std::string> Frames;
  } cases[] = {
      {"one frame", Bytes({0xFD, 0x02, 0xC9, 0x01}), {Bytes({0xC9, 0x01})}},
      {"noise before and between", "xy" + Bytes({0xFD, 0x01, 0x47, 0x00, 0xF8, 0xFD, 0x01, 0x49}),
       {Bytes({0x47}), Bytes({0x49})}},
      {"escaped data", Bytes({0xFD, 0x04, 0xCB, 0x02, 0xF8, 0x0D, 0xF8, 0x08}), {Bytes({0xCB, 0x02, 0xFD, 0xF8})}},
      {"escaped length", Bytes({0xFD, 0xF8, 0x0A}) + std::string(250, 'b'), {std::string(250, 'b')}},
      {"length 0 is ignored", Bytes({0xFD, 0x00, 0x47, 0xFD, 0x01, 0x4A}), {Bytes({0x4A})}},
      {"a bare FD inside a frame restarts framing",
       Bytes({0xFD, 0x06, 0xC9, 0x03, 0x00, 0xFD, 0x04, 0xCB, 0x04, 0x00, 0x07}), {Bytes({0xCB, 0x04, 0x00, 0x07})}},
      {"a bare FD in place of the length restarts too", Bytes({0xFD, 0xFD, 0x01, 0x47}), {Bytes({0x47})}},
      {"an escape followed by FD restarts", Bytes({0xFD, 0x03, 0x49, 0xF8, 0xFD, 0x01, 0x4A}), {Bytes({0x4A})}},
      {"a broken escape drops the frame",
       Bytes({0xFD, 0x03, 0x49, 0xF8, 0x20, 0x01, 0x02, 0x03}) + Bytes({0xFD, 0x01, 0x4A}), {Bytes({0x4A})}},
      {"a cut frame at the end is kept back", Bytes({0xFD, 0x01, 0x47, 0xFD, 0x05, 0x4B}), {Bytes({0x47})}},
  };
  for (const auto& c : cases) {
    TDHD2200Framing whole, bytewise;
    std::vector<std::string> wholeFrames, bytewiseFrames;
    whole.Feed(c.Wire, wholeFrames);
    for (const char b : c.Wire) bytewise.Feed(std::string_view(&b, 1), bytewiseFrames);
    EXPECT_EQ(wholeFrames, c.Frames) << c.Case;
    EXPECT_EQ(bytewiseFrames, c.Frames) << c.Case;
  }
}

TEST(DHD2200Framing, ResetForgetsACutFrame)
{
  TDHD2200Framing framing;
  std::vector<std::string> frames;
  framing.Feed(Bytes({0xFD, 0x03, 0x4A}), frames);
  framing.Reset();
  framing.Feed(Bytes({0x01, 0x01, 0xFD, 0x01, 0x49}), frames);
  EXPECT_EQ(frames, std::vector<std::string>{Bytes({0x49})});
}

TEST(DHD2200Receiver, ConsoleFramesBecomeParameterValues)
{
  const struct {
    std::string Frame;
    std::string Updates;
  } cases[] = {
      {Bytes({0x47, 0x08, 0x01, 0x01}), "main/button/default=true "},
      {Bytes({0x47, 0x08, 0x20, 0x00}), "main/button/talk2=false "},
      {Bytes({0x47, 0x08, 0x21, 0x01}), ""},  // key 33
      {Bytes({0x47, 0x08, 0x00, 0x01}), ""},
      {Bytes({0x47, 0x02, 34, 0x01}), "fader/4/button/cue=true "},  // 34 div 10 + 1, 34 mod 10
      {Bytes({0x47, 0x00, 0, 0x02}), ""},                            // button 0
      {Bytes({0x47, 0x03, 155, 0x00}), "fader/16/button/on=false "},
      {Bytes({0x47, 0x01, 30, 0x01}), ""},
      {Bytes({0x47, 0x01, 36, 0x01}), ""},   // button 6
      {Bytes({0x47, 0x01, 160, 0x01}), ""},  // fader 17
      {Bytes({0x47, 0x04, 1, 0x01}), ""},    // group 4
      {Bytes({0x47, 0x08, 0x01}), ""},       // short
      {Bytes({0x47, 0x08, 0x01, 0x01, 0x00}), ""},
      {Bytes({0xCB, 0x03, 0x01, 0x2C}), "fader/3/source=300 "},
      {Bytes({0xCB, 0x10, 0xFD, 0x00}), "fader/16/source=64768 "},
      {Bytes({0xCB, 0x00, 0x01, 0x2C}), ""},
      {Bytes({0xCB, 0x11, 0x01, 0x2C}), ""},
      {Bytes({0xCB, 0x03, 0x01}), ""},
      {Bytes({0x4B, 0x01, 0x05}) + "Hallo", "main/lcd/1=Hallo "},
      {Bytes({0x4B, 0x02, 0x03}) + "Hallo", "main/lcd/2=Hal "},
      {Bytes({0x4B, 0x02, 0x10}) + "Hi", "main/lcd/2=Hi "},  // the count exceeds the bytes present
      {Bytes({0x4B, 0x01, 0x05}), "main/lcd/1= "},
      {Bytes({0x4B, 0x01, 0x02, 0xE4, 0x80}), "main/lcd/1=\xC3\xA4\xE2\x82\xAC "},  // ANSI text
      {Bytes({0x4B, 0x03, 0x01}) + "x", ""},
      {Bytes({0x4B, 0x01}), ""},
      {Bytes({0x4A, 0x01, 0x01}), ""},
      {Bytes({0x00}), ""},
  };
  for (const auto& c : cases) {
    TDHD2200Receiver receiver;
    EXPECT_EQ(UpdatesText(receiver.Receive(c.Frame)), c.Updates) << Hex(c.Frame);
  }
}

TEST(DHD2200Receiver, FaderStatusPublishesAllBitsFirstThenOnlyChangedOnes)
{
  TDHD2200Receiver receiver;
  // LEDs: cue (bit 12) and channel on (bit 14); status: input mute and faderstart.
  const std::string first = UpdatesText(receiver.Receive(Bytes({0xC9, 0x05, 0x50, 0x00, 0x00, 0x05})));
  EXPECT_EQ(first,
            "fader/5/led/inputlevel=false fader/5/led/inputerror=false fader/5/led/cfout=false "
            "fader/5/led/gain=false fader/5/led/panbal=false fader/5/led/program1=false "
            "fader/5/led/program2=false fader/5/led/eq=false fader/5/led/dyn=false fader/5/led/aux1=false "
            "fader/5/led/aux2=false fader/5/led/select=false fader/5/led/cue=true fader/5/cue=true "
            "fader/5/led/onbutton=false fader/5/led/channelon=true fader/5/on=true "
            "fader/5/status/inputmute=true fader/5/status/timer=false fader/5/status/faderstart=true "
            "fader/5/status/loadsetup=false ");

  // Only the cue LED changed.
  EXPECT_EQ(UpdatesText(receiver.Receive(Bytes({0xC9, 0x05, 0x40, 0x00, 0x00, 0x05}))),
            "fader/5/led/cue=false fader/5/cue=false ");
  // Nothing changed; bit 15 is no lamp; another fader is new.
  EXPECT_EQ(UpdatesText(receiver.Receive(Bytes({0xC9, 0x05, 0xC0, 0x00, 0x00, 0x05}))), "");
  EXPECT_EQ(UpdatesText(receiver.Receive(Bytes({0xC9, 0x05, 0x40, 0x01, 0x00, 0x0D}))),
            "fader/5/led/inputlevel=true fader/5/status/loadsetup=true ");
  EXPECT_EQ(receiver.Receive(Bytes({0xC9, 0x06, 0x00, 0x00, 0x00, 0x00})).size(), 21u);

  // Out of range or the wrong length: no report, nothing remembered.
  EXPECT_TRUE(receiver.Receive(Bytes({0xC9, 0x11, 0x00, 0x00, 0x00, 0x00})).empty());
  EXPECT_TRUE(receiver.Receive(Bytes({0xC9, 0x00, 0x00, 0x00, 0x00, 0x00})).empty());
  EXPECT_TRUE(receiver.Receive(Bytes({0xC9, 0x05, 0x00, 0x00, 0x00})).empty());

  // After a reset (a new link) everything is published again.
  receiver.Reset();
  EXPECT_EQ(receiver.Receive(Bytes({0xC9, 0x05, 0x40, 0x01, 0x00, 0x0D})).size(), 21u);
}

TEST(DHD2200Writes, FramesOfWrites)
{
  const struct {
    std::string Parameter;
    TParameterValue Value;
    std::string Frame;  // "" when not handled
    bool Echo;
  } cases[] = {
      {"fader/1/on", TParameterValue::FromBoolean(true), Bytes({0x4A, 0x01, 0x01}), true},
      {"fader/16/on", TParameterValue::FromInteger(0), Bytes({0x4A, 0x10, 0x00}), true},
      {"fader/2/cue", TParameterValue::FromBoolean(true), Bytes({0x49, 0x02, 0x01}), true},
      {"fader/02/cue", TParameterValue::FromInteger(0), Bytes({0x49, 0x02, 0x00}), true},
      {"fader/3/source", TParameterValue::FromInteger(300), Bytes({0xCB, 0x03, 0x01, 0x2C}), false},
      {"fader/3/source", TParameterValue::FromInteger(0x1FDF8), Bytes({0xCB, 0x03, 0xFD, 0xF8}), false},  // low 16 bits
      {"fader/0/on", TParameterValue::FromBoolean(true), "", false},
      {"fader/17/on", TParameterValue::FromBoolean(true), "", false},
      {"fader/99999999999999999999/on", TParameterValue::FromBoolean(true), "", false},
      {"fader/+1/on", TParameterValue::FromBoolean(true), "", false},
      {"fader//on", TParameterValue::FromBoolean(true), "", false},
      {"fader/1/on/x", TParameterValue::FromBoolean(true), "", false},
      {"fader/1/led/cue", TParameterValue::FromBoolean(true), "", false},
      {"xfader/1/on", TParameterValue::FromBoolean(true), "", false},
      {"main/lcd/1", TParameterValue::FromString("x"), "", false},
  };
  for (const auto& c : cases) {
    const std::optional<TDHD2200Write> write = DHD2200WriteFrame(c.Parameter, c.Value);
    if (c.Frame.empty()) {
      EXPECT_FALSE(write) << c.Parameter;
      continue;
    }
    ASSERT_TRUE(write) << c.Parameter;
    EXPECT_EQ(Hex(write->Frame), Hex(c.Frame)) << c.Parameter;
    EXPECT_EQ(write->Echo, c.Echo) << c.Parameter;
  }
}

TEST(DHD2200Writes, ConnectSequenceAsksForEveryFaderThenTheSources)
{
  const std::vector<std::string> frames = DHD2200ConnectFrames();
  ASSERT_EQ(frames.size(), 17u);
  for (int fader = 1; fader <= 16; ++fader) EXPECT_EQ(Hex(frames[fader - 1]), Hex(Bytes({0xC9, fader})));
  EXPECT_EQ(Hex(frames.back()), Hex(Bytes({0xCB, 0x00})));
}
