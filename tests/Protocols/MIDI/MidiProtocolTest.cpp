// MIDI bytes: message lengths by status byte, what the input reports, what a
// write sends or refuses, SysEx text, and how a stored port is found again.

#include "Classes/Values/GlobalTypes.h"
#include "Protocols/MIDI/MidiBackend.h"
#include "Protocols/MIDI/MidiProtocol.h"
#include "Protocols/MIDI/RtMidiBackend.h"

#include <gtest/gtest.h>

namespace {

std::string Hex(const std::optional<std::vector<uint8_t>>& iBytes)
{
  return iBytes ? MidiBytesToText(*iBytes) : "<refused>";
}

}  // namespace

TEST(MidiProtocol, MessageLengthByStatusByte)
{
  const struct {
    uint8_t Status;
    int Length;
  } cases[] = {
      {0x00, 0}, {0x7F, 0},                                   // data bytes
      {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xB5, 3}, {0xEF, 3},  // two data bytes
      {0xC0, 2}, {0xCF, 2}, {0xD3, 2},                        // one data byte
      {0xF0, 0}, {0xF7, 0},                                   // SysEx framing
      {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF4, 1}, {0xF6, 1},
      {0xF8, 1}, {0xFA, 1}, {0xFE, 1}, {0xFF, 1},             // real-time: clock, start, sensing, reset
  };
  for (const auto& c : cases) EXPECT_EQ(MidiMessageLength(c.Status), c.Length) << int(c.Status);
}

TEST(MidiProtocol, ReceivedMessagesAsReports)
{
  const struct {
    std::vector<uint8_t> Bytes;
    std::optional<TMidiShortMessage> Report;
  } cases[] = {
      {{0x90, 0x3C, 0x64}, TMidiShortMessage{144, 60, 100}},  // note-on
      {{0x80, 0x3C, 0x00}, TMidiShortMessage{128, 60, 0}},    // note-off
      {{0xB0, 0x07, 0x40}, TMidiShortMessage{176, 7, 64}},
      {{0xC0, 0x05}, TMidiShortMessage{192, 5, 0}},           // program change: no second data byte
      {{0xF8}, TMidiShortMessage{248, 0, 0}},                 // clock
      {{0xFE}, TMidiShortMessage{254, 0, 0}},                 // active sensing
      {{0x90, 0xBC, 0xE4}, TMidiShortMessage{144, 60, 100}},  // data bytes masked to seven bits
      {{}, std::nullopt},
      {{0x3C, 0x64}, std::nullopt},                           // no status byte
      {{0xF0, 0x7E, 0xF7}, std::nullopt},                     // SysEx
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MidiBytesToText(c.Bytes));
    EXPECT_EQ(DecodeMidiMessage(c.Bytes), c.Report);
  }
}

TEST(MidiProtocol, WritesSendTheStatusLengthOrAreRefused)
{
  const struct {
    int64_t Status, Data1, Value;
    std::string Bytes;
  } cases[] = {
      {176, 7, 64, "B0 07 40"},
      {144, 60, 100, "90 3C 64"},
      {128, 0, 0, "80 00 00"},
      {239, 127, 127, "EF 7F 7F"},
      {192, 5, 99, "C0 05"},  // program change: the value has no byte
      {242, 1, 2, "F2 01 02"},
      {248, 0, 0, "F8"},
      {144, 60, 128, "<refused>"},   // a value byte with the high bit set would be a status
      {144, 60, 300, "<refused>"},
      {144, 60, -1, "<refused>"},
      {144, 60, 4294967295, "<refused>"},
      {144, 128, 1, "<refused>"},
      {144, -1, 1, "<refused>"},
      {127, 1, 1, "<refused>"},  // a data byte is no status
      {0, 0, 0, "<refused>"},
      {240, 1, 1, "<refused>"},  // SysEx start would leave the receiver in a SysEx
      {247, 1, 1, "<refused>"},
      {256, 1, 1, "<refused>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Status << "/" << c.Data1 << " = " << c.Value);
    EXPECT_EQ(Hex(EncodeMidiShortMessage(c.Status, c.Data1, c.Value)), c.Bytes);
  }
}

TEST(MidiProtocol, SysExTextToBytes)
{
  const struct {
    std::string Text;
    std::string Bytes;
  } cases[] = {
      {"F0 7E 7F 06 01 F7", "F0 7E 7F 06 01 F7"},
      {"f07e7f0601f7", "F0 7E 7F 06 01 F7"},
      {"F 0 7E", "F0 7E"},  // blanks go before pairing
      {"F0 7", "F0"},       // an odd last digit is ignored
      {"7", ""},
      {"", ""},
      {"    ", ""},
      {"80 FF 00", "80 FF 00"},  // taken as they are, no framing checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(MidiBytesToText(ParseSysExText(c.Text)), c.Bytes);
  }

  const struct {
    std::string Text;
    std::string Message;
  } errors[] = {
      {"F0 ZZ F7", "'ZZ' is not a valid hexadecimal byte"},
      {"F0\t7E", "'\t7' is not a valid hexadecimal byte"},  // only spaces are blanks
      {"0x7E", "'0x' is not a valid hexadecimal byte"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.Text);
    try {
      ParseSysExText(e.Text);
      ADD_FAILURE() << "no error";
    } catch (const EConnectionError& error) {
      EXPECT_EQ(std::string(error.what()), e.Message);
    }
  }
}

TEST(MidiPorts, StoredPortIsFoundByNameBeforeIndex)
{
  const std::vector<std::string> ports = {"Synth", "Keys", "Synth", "Pads"};
  const struct {
    int32_t Index;
    std::string Name;
    std::optional<unsigned> Port;
  } cases[] = {
      {1, "", 1u},
      {4, "", std::nullopt},
      {-1, "", std::nullopt},
      {0, "Pads", 3u},         // numbering changed: the name wins
      {2, "Synth", 2u},        // two of a name: the stored index decides
      {3, "Synth", 0u},        // ...or the first of the name
      {1, "Gone", std::nullopt},  // never whatever sits at the index now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Index << " " << c.Name);
    EXPECT_EQ(ResolveMidiPort(ports, c.Index, c.Name), c.Port);
  }
}

TEST(MidiPorts, AlsaAddressIsNotPartOfTheStoredName)
{
  const struct {
    std::string Name, Stable;
  } cases[] = {
      {"Synth:Synth MIDI 1 24:0", "Synth:Synth MIDI 1"},
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"Plain", "Plain"},
      {"Ends 24:", "Ends 24:"},
      {"No blank24:0", "No blank24:0"},
      {" 1:2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StableMidiPortName(c.Name), c.Stable) << c.Name;
}
