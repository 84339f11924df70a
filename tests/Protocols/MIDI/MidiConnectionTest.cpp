// The MIDI connections on the in-process loopback: what the input reports,
// the exact bytes writes send, the SysEx queue with a slow, silent or broken
// device, start failures, and the RtMidi path of this machine.

#include "Classes/Values/GlobalTypes.h"
#include "Protocols/MIDI/MidiConnection.h"
#include "Protocols/MIDI/MidiLoopback.h"
#include "Protocols/MIDI/RtMidiBackend.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// Fixture for the loopback tests: each test gets a fresh loopback with two input and two output
// ports, and the connections it adds open ports on that loopback, as the InputOpen and Sent checks
// show; TConnectionsOnBus supplies AddConnection, Write, States and Logs.
class MidiConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // Index 0 is "In A" / "Out A" and index 1 is "In B" / "Out B"; the DeviceIndex and DeviceName
  // cases below rely on this order.
  std::shared_ptr<TMidiLoopback> fLoopback =
      std::make_shared<TMidiLoopback>(std::vector<std::string>{"In A", "In B"}, std::vector<std::string>{"Out A", "Out B"});
  // Must stay declared after fLoopback, because members are initialised in declaration order;
  // declared first, it would be built from an empty pointer.
  TScopedMidiSystem fScope{fLoopback};

  // "name=value" of every report so far.
  std::vector<std::string> Reports()
  {
    std::vector<std::string> result;
    // The value goes through ToString, so integer reports and SysEx text compare as plain strings,
    // e.g. "144/60=100".
    for (const auto& state : States())
      result.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
    return result;
  }
  std::vector<std::string> WaitForReports(size_t iCount)
  {
    // Waits for the recorded states before reading them, so a whole-list comparison is not made
    // before the reports have arrived.
    WaitForStates(iCount);
    return Reports();
  }
  bool Logged(TLogLevel iLevel, const std::string& iText)
  {
    // Polls until a log line with exactly this level and this full text appears; a partial text
    // match never counts, and the result is false if WaitUntil gives up.
    return WaitUntil([&] {
      for (const TLogMessage& log : Logs())
        if (log.Level == iLevel && log.Text == iText) return true;
      return false;
    });
  }
};

}  // namespace

// A short message is reported as "status/data1=data2" in decimal; e.g. 0x90 0x3C 0x64 gives
// 144/60=100. A message with a single data byte reports 0 as its value. A repeat is reported
// again, and SysEx or bytes without a status byte report nothing.
TEST_F(MidiConnection, InputReportsEveryMessageItsDataTwoOnStatusAndDataOne)
{
  AddConnection<TMidiInputConnection>(R"({"DeviceIndex": 1})").Start();
  ASSERT_TRUE(fLoopback->InputOpen(1));
  const struct {
    std::vector<uint8_t> Bytes;
    std::string Report;  // empty: none
  } messages[] = {
      {{0x90, 0x3C, 0x64}, "144/60=100"},
      {{0x90, 0x3C, 0x64}, "144/60=100"},  // repeated: reported again
      {{0x80, 0x3C, 0x00}, "128/60=0"},
      {{0xC1, 0x05}, "193/5=0"},
      {{0xF8}, "248/0=0"},  // clock and active sensing are not filtered
      {{0xFE}, "254/0=0"},
      {{0xF0, 0x7E, 0xF7}, ""},
      {{0x3C, 0x64}, ""},
      {{0xB0, 0x07, 0x40}, "176/7=64"},
  };
  // Only the non-empty reports are collected, in injection order, so the final comparison also
  // checks the order and that the silent messages add nothing between them.
  std::vector<std::string> expected;
  for (const auto& m : messages) {
    // Inject succeeds only on an open input; the last check shows the unopened port refusing it.
    ASSERT_TRUE(fLoopback->Inject(1, m.Bytes));
    if (!m.Report.empty()) expected.push_back(m.Report);
  }
  EXPECT_EQ(WaitForReports(expected.size()), expected);
  EXPECT_FALSE(fLoopback->Inject(0, {0x90, 0x3C, 0x64}));  // the other port stays closed
}

TEST_F(MidiConnection, StoredPortNameWinsOverAChangedIndexAndTheInputClosesOnStop)
{
  // DeviceName "In B" is resolved before DeviceIndex 0, so port 1 opens and port 0 stays closed.
  auto& input = AddConnection<TMidiInputConnection>(R"({"DeviceIndex": 0, "DeviceName": "In B"})");
  input.Start();
  EXPECT_FALSE(fLoopback->InputOpen(0));
  ASSERT_TRUE(fLoopback->InputOpen(1));
  // The port must already be closed when RemoveConnection returns, because the next check does not
  // wait.
  RemoveConnection(input);
  EXPECT_FALSE(fLoopback->InputOpen(1));
}

// An unknown name or an out-of-range index fails Start with EConnectionError and the lookup
// reason. Index -1 fails earlier, when the connection is added.
TEST_F(MidiConnection, StartFailuresAreConnectionErrors)
{
  const struct {
    std::string Config;
    std::string Message;
  } cases[] = {
      {R"({"DeviceName": "Gone"})", R"(Error opening device: MIDI port "Gone" not found)"},
      {R"({"DeviceIndex": 5})", "Error opening device: MIDI port 5 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    auto& output = AddConnection<TMidiOutputConnection>(c.Config);
    try {
      output.Start();
      ADD_FAILURE() << "started";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the type; the
  // throw comes from AddConnection, before any Start.
  EXPECT_THROW(
      {
        try {
          AddConnection<TMidiInputConnection>(R"({"DeviceIndex": -1})");
        } catch (const EConnectionError& e) {
          EXPECT_EQ(std::string(e.what()), "Device is not set");
          throw;
        }
      },
      EConnectionError);
}

// Writes are "status/data1" plus a value and go to port 1. Refused are: a value outside 0..127,
// data1 128, status 100 (a data byte), 240, 256, an overflowing number and a three-part ID. The
// string "100" is taken as a number, 127.9 is sent as 0x7F, and 192/5 sends two bytes because
// program change has no value byte.
TEST_F(MidiConnection, WritesSendExactBytesAndRefusedOnesSendNothing)
{
  AddConnection<TMidiOutputConnection>(R"({"DeviceIndex": 1})").Start();
  const struct {
    std::string Parameter;
    TParameterValue Value;
    std::string Sent;  // empty: refused, nothing sent, no echo
  } writes[] = {
      {"176/7", TParameterValue::FromInteger(64), "B0 07 40"},
      {"144/60", TParameterValue::FromInteger(300), ""},
      {"144/60", TParameterValue::FromInteger(-1), ""},
      {"144/128", TParameterValue::FromInteger(1), ""},
      {"100/1", TParameterValue::FromInteger(1), ""},
      {"240/1", TParameterValue::FromInteger(1), ""},
      {"256/1", TParameterValue::FromInteger(1), ""},
      {"99999999999/1", TParameterValue::FromInteger(1), ""},
      {"144/60/1", TParameterValue::FromInteger(1), ""},
      {"144/60", TParameterValue::FromString("100"), "90 3C 64"},
      {"192/5", TParameterValue::FromInteger(3), "C0 05"},
      {"248/0", TParameterValue::FromInteger(0), "F8"},
      {"144/60", TParameterValue::FromFloat(127.9), "90 3C 7F"},
  };
  std::vector<std::string> sent, echoes;
  for (const auto& w : writes) {
    Write(w.Parameter, w.Value);
    // Refused writes add to neither list, so any byte sent or state reported for them makes a
    // comparison fail.
    if (w.Sent.empty()) continue;
    sent.push_back(w.Sent);
    // The expected echo carries the integer form of the written value, whatever its type was.
    echoes.push_back(w.Parameter + "=" + std::to_string(w.Value.ToInteger()));
  }
  // The bytes are awaited first, then the echoes, then the whole sent log is compared; port 0 must
  // have received nothing.
  ASSERT_TRUE(fLoopback->WaitForSent(1, sent.size()));
  EXPECT_EQ(WaitForReports(echoes.size()), echoes);
  EXPECT_EQ(fLoopback->Sent(1), sent);
  EXPECT_TRUE(fLoopback->Sent(0).empty());
}

// With completions held, a SysEx stays in flight until CompleteSysEx, and the next SysEx waits for
// it. A blank or empty text sends nothing and is not reported, so only two echoes are expected.
TEST_F(MidiConnection, TwoSysExGoOutInOrderEachOnceOneInFlightAtATime)
{
  fLoopback->HoldSysExCompletions(true);
  AddConnection<TMidiOutputConnection>(R"({"DeviceIndex": 0})").Start();
  Write("sysex", TParameterValue::FromString("F0 7E 7F 06 01 F7"));
  Write("sysex", TParameterValue::FromString("F0 43 10 4C F7"));
  Write("sysex", TParameterValue::FromString("   "));  // nothing to send
  Write("sysex", TParameterValue::FromString(""));
  ASSERT_TRUE(fLoopback->WaitForSent(0, 1));
  EXPECT_EQ(fLoopback->Sent(0), std::vector<std::string>{"sysex F0 7E 7F 06 01 F7"});  // the second waits

  // Releases the first SysEx; only then may the second go out.
  ASSERT_TRUE(fLoopback->CompleteSysEx());
  ASSERT_TRUE(fLoopback->WaitForSent(0, 2));
  ASSERT_TRUE(fLoopback->CompleteSysEx());
  EXPECT_EQ(WaitForReports(2), (std::vector<std::string>{"sysex=F0 7E 7F 06 01 F7", "sysex=F0 43 10 4C F7"}));
  // A short message is not held up by a SysEx in flight.
  Write("176/7", TParameterValue::FromInteger(1));
  ASSERT_TRUE(fLoopback->WaitForSent(0, 3));
  EXPECT_EQ(fLoopback->Sent(0),
            (std::vector<std::string>{"sysex F0 7E 7F 06 01 F7", "sysex F0 43 10 4C F7", "B0 07 01"}));
}

TEST_F(MidiConnection, SysExThatNeverCompletesDoesNotBlockTheQueue)
{
  fLoopback->HoldSysExCompletions(true);
  // After 30 ms without a completion the connection stops waiting and sends the next SysEx; the
  // warning carries that figure in milliseconds.
  fLoopback->SetSysExTimeout(30ms);
  AddConnection<TMidiOutputConnection>(R"({"DeviceIndex": 0})").Start();
  Write("sysex", TParameterValue::FromString("F0 01 F7"));
  Write("sysex", TParameterValue::FromString("F0 02 F7"));
  ASSERT_TRUE(fLoopback->WaitForSent(0, 2));
  EXPECT_EQ(fLoopback->Sent(0), (std::vector<std::string>{"sysex F0 01 F7", "sysex F0 02 F7"}));
  EXPECT_TRUE(Logged(llWarning, "SysEx message not completed by the device within 30 ms; sending the next one"));
  // A late completion of the abandoned message does not release the one in flight.
  Write("sysex", TParameterValue::FromString("F0 03 F7"));
  ASSERT_TRUE(fLoopback->CompleteSysEx());
  ASSERT_TRUE(fLoopback->WaitForSent(0, 3));
}

TEST_F(MidiConnection, SendFailuresAreLoggedAndNotEchoed)
{
  AddConnection<TMidiOutputConnection>(R"({"DeviceIndex": 0})").Start();
  fLoopback->FailSends(true);
  Write("176/7", TParameterValue::FromInteger(64));
  EXPECT_TRUE(Logged(llWarning, "Error setting 176/7: Error sending MIDI message B0 07 40: device removed"));
  Write("sysex", TParameterValue::FromString("F0 01 F7"));
  EXPECT_TRUE(Logged(llWarning, "Error setting sysex: Error sending SysEx: device removed"));
  // Malformed hex fails while the text is parsed, with the parser's message.
  Write("sysex", TParameterValue::FromString("F0 ZZ F7"));
  EXPECT_TRUE(Logged(llWarning, "Error setting sysex: 'ZZ' is not a valid hexadecimal byte"));

  // The failed SysEx left nothing in flight: the next one goes out at once.
  fLoopback->FailSends(false);
  // Both writes are expected to go out without any completion, which shows the failed SysEx left
  // nothing in flight.
  Write("sysex", TParameterValue::FromString("F0 02 F7"));
  Write("176/7", TParameterValue::FromInteger(65));
  ASSERT_TRUE(fLoopback->WaitForSent(0, 2));
  EXPECT_EQ(WaitForReports(2).size(), 2u);
  // The SysEx and the short message may be reported in either order, so the reports are sorted
  // before comparing.
  std::vector<std::string> reports = Reports();
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"176/7=65", "sysex=F0 02 F7"}));
}

// Three SysEx are queued with completions held, so only the first reaches the port. Removing the
// connection drops the other two, and the port log shows nothing between that one send and the
// close.
TEST_F(MidiConnection, SysExQueueStopsBeforeThePortCloses)
{
  fLoopback->HoldSysExCompletions(true);
  auto& output = AddConnection<TMidiOutputConnection>(R"({"DeviceIndex": 0})");
  output.Start();
  for (int i = 1; i <= 3; ++i) Write("sysex", TParameterValue::FromString("F0 0" + std::to_string(i) + " F7"));
  ASSERT_TRUE(fLoopback->WaitForSent(0, 1));
  RemoveConnection(output);
  EXPECT_EQ(fLoopback->OutputLog(0), (std::vector<std::string>{"open", "sysex F0 01 F7", "close"}));
  EXPECT_FALSE(fLoopback->CompleteSysEx());  // the completion went with the port
}

TEST_F(MidiConnection, ConfigurationKeysAndDeclaredParameters)
{
  // A default config has DeviceIndex 0. GetConfig writes the common keys first, then DeviceIndex
  // and DeviceName.
  TMidiOutputConnectionConfigData config;
  EXPECT_EQ(config.DeviceIndex, 0);
  config.ID = "out";
  config.DeviceIndex = 2;
  config.DeviceName = "Synth";
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false),
            R"({"Type":"MidiOutput","ID":"out","Description":"MIDI Output","MQTT":{"Enabled":false},)"
            R"("DeviceIndex":2,"DeviceName":"Synth"})");
  // SetConfig leaves a member unchanged when its key is missing.
  config.SetConfig(ParsePersistentStorage(R"({"ID":"out"})")->AsObject());  // missing keys keep their values
  EXPECT_EQ(config.DeviceIndex, 2);
  EXPECT_EQ(config.DeviceName, "Synth");
  config.SetConfig(ParsePersistentStorage(R"({"ID":"out","DeviceIndex":-1,"DeviceName":""})")->AsObject());
  EXPECT_EQ(config.DeviceIndex, -1);
  // An empty DeviceName is left out of the written configuration.
  EXPECT_EQ(config.GetConfig()->FindValue("DeviceName"), nullptr);

  const std::vector<TParameterInfo> out = config.EnumerateParameters();
  // The output declares every status 0..255 times data1 0..127, which is 256 × 128 = 32768
  // parameters, plus "sysex" last.
  ASSERT_EQ(out.size(), 256u * 128u + 1u);
  // A parameter's index is status × 128 + data1; e.g. 255/127 sits at 255 × 128 + 127 = 32767, and
  // sysex at 32768.
  ExpectDeclaredParameters({out[0], out[1], out[128], out[32767], out[32768]},
                           {{"0/0", "Status 0 Data 0", pvtInteger, paWrite},
                            {"0/1", "Status 0 Data 1", pvtInteger, paWrite},
                            {"1/0", "Status 1 Data 0", pvtInteger, paWrite},
                            {"255/127", "Status 255 Data 127", pvtInteger, paWrite},
                            {"sysex", "SysEx", pvtString, paWrite}});
  // The value range tops out at 127, the largest data byte.
  EXPECT_EQ(out[0].ValueDefinition.IntegerRangeHigh, 127);
  const std::vector<TParameterInfo> in = TMidiInputConnectionConfigData().EnumerateParameters();
  // The input has the same grid of 32768 parameters without "sysex", each read-only; e.g. 144/60
  // is at 144 × 128 + 60 = 18492.
  ASSERT_EQ(in.size(), 256u * 128u);
  EXPECT_EQ(in[144 * 128 + 60].ID, "144/60");
  EXPECT_EQ(in[144 * 128 + 60].Access, paRead);
  CheckRegistration<TMidiInputConnection>("MidiInput", "MIDI", "MIDI Input");
  CheckRegistration<TMidiOutputConnection>("MidiOutput", "MIDI", "MIDI Output");
}

// The existence of ALSA's sequencer device node decides which branch the RtMidi test expects.
static bool HasSequencer() { return std::filesystem::exists("/dev/snd/seq"); }

// The program's own MIDI system. Without a sequencer (as on the build
// machines) opening fails with the system's reason; where ALSA has a
// sequencer the start succeeds and the stop closes the port.
TEST(RtMidiSystem, StartOpensThePortWhereThereIsASequencerElseFailsWithTheReason)
{
  // A bare bus with no loopback installed.
  TConnectionsOnBus bus;
  // Both directions run in one loop; each connection is removed before the next one is added.
  for (const bool output : {false, true}) {
    SCOPED_TRACE(output ? "output" : "input");
    // The static_cast gives the conditional operator a common type, because the two AddConnection
    // calls return different types.
    TBaseConnection& connection = output ? static_cast<TBaseConnection&>(bus.AddConnection<TMidiOutputConnection>(R"({})"))
                                         : bus.AddConnection<TMidiInputConnection>(R"({})");
    if (HasSequencer()) {
      EXPECT_NO_THROW(connection.Start());
    } else {
      try {
        connection.Start();
        ADD_FAILURE() << "started without an ALSA sequencer";
      } catch (const EConnectionError& e) {
        EXPECT_THAT(e.what(), StartsWith("Error opening device: "));
        // The reason after the prefix must not be empty.
        EXPECT_GT(std::string(e.what()).size(), std::string("Error opening device: ").size());
      }
    }
    bus.RemoveConnection(connection);
  }
}

// Index of the first port whose name holds iPart.
static std::optional<unsigned> FindPort(const std::vector<std::string>& iNames, const std::string& iPart)
{
  // A linear substring search where the first match wins, so "Midi Through" also matches names
  // with a port or address suffix.
  for (size_t i = 0; i < iNames.size(); ++i)
    if (iNames[i].find(iPart) != std::string::npos) return unsigned(i);
  return std::nullopt;
}

// A note-on sent through ALSA's "Midi Through" port comes back on its input
// side byte for byte (snd-seq-dummy provides the port where there is no
// MIDI hardware).
TEST(RtMidiSystem, ANoteSentThroughTheSequencerArrivesWhole)
{
  ORDALINK_REQUIRE_HARDWARE(HasSequencer(), testutil::THardware::MidiSequencer);
  auto system = CurrentMidiSystem();
  // The input and output lists are searched separately, so the two indices may differ.
  const auto in = FindPort(system->InputPortNames(), "Midi Through");
  const auto out = FindPort(system->OutputPortNames(), "Midi Through");
  ASSERT_TRUE(in && out) << "the sequencer has no \"Midi Through\" port (load snd-seq-dummy)";

  // The input callback and the wait below both touch received, so every access takes this lock.
  std::mutex lock;
  std::vector<std::vector<uint8_t>> received;
  auto input = system->OpenInput(*in, [&](std::span<const uint8_t> iMessage) {
    std::lock_guard guard(lock);
    received.emplace_back(iMessage.begin(), iMessage.end());
  });
  // The completion callback is left empty because a note-on is not SysEx.
  auto output = system->OpenOutput(*out, [](uint64_t) {});
  const std::vector<uint8_t> noteOn{0x90, 0x3C, 0x64};
  output->Send(noteOn);
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard guard(lock);
    return !received.empty();
  }));
  // The lock is held while the first message is read.
  std::lock_guard guard(lock);
  EXPECT_EQ(received.front(), noteOn);
}
