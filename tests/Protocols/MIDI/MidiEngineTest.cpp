// MIDI connections in a running engine: a note from the input drives a rule
// into a Dummy, and a Dummy value drives a rule that sends a control change.

#include "Classes/Engine/Engine.h"
#include "Protocols/MIDI/MidiLoopback.h"
#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(MidiEngine, NoteInDrivesARuleAndARuleSendsAControlChange)
{
  auto loopback = std::make_shared<TMidiLoopback>(std::vector<std::string>{"Keys"}, std::vector<std::string>{"Synth"});
  TScopedMidiSystem scope(loopback);
  TTempDir dir{"ordalink-midi"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "MidiInput", "ID": "keys", "DeviceIndex": 0, "DeviceName": "Keys"},
      {"Type": "MidiOutput", "ID": "synth", "DeviceIndex": 0, "DeviceName": "Synth"},
      {"Type": "Dummy", "ID": "d", "Parameters": ["velocity,I", "volume,I"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "keys/144/60", "Destinations": [{"Parameter": "d/velocity"}]},
      {"Source": "d/volume", "Destinations": [{"Parameter": "synth/176/7"}]}
    ]}
  })json");

  ASSERT_TRUE(WaitUntil([&] { return loopback->InputOpen(0); }));
  ASSERT_TRUE(loopback->Inject(0, {0x90, 0x3C, 0x64}));
  EXPECT_TRUE(WaitUntil([&] { return running.Value("d", "velocity") == "100"; }));

  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "volume", TParameterValue::FromInteger(64), ""));
  ASSERT_TRUE(loopback->WaitForSent(0, 1));
  EXPECT_EQ(loopback->Sent(0), std::vector<std::string>{"B0 07 40"});
  EXPECT_TRUE(WaitUntil([&] { return running.Value("synth", "176/7") == "64"; }));  // the echo
}
