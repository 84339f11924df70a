// D&R console events and calls: lamp states, buttons per model, the event
// data, and which changes a button or module event publishes.

#include "Protocols/Airlite/AirliteProtocol.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AirliteProtocol, LampStatesTheirTextsAndLibraryCalls)
{
  const struct {
    TAirliteLEDStatus Status;
    std::string ID, Caption;
    TAirliteLEDCall Call;
  } cases[] = {
      {ledOff, "off", "off", {false, 0}},
      {ledRed, "red", "red", {false, 1}},
      {ledGreen, "green", "green", {false, 2}},
      {ledRedOffSlow, "red/off/slow", "flash red/off (slow)", {true, 1, 0, 0}},
      {ledGreenOffSlow, "green/off/slow", "flash green/off (slow)", {true, 2, 0, 0}},
      {ledRedGreenSlow, "red/green/slow", "flash red/green (slow)", {true, 1, 2, 0}},
      {ledRedOffNormal, "red/off/normal", "flash red/off (normal)", {true, 1, 0, 1}},
      {ledGreenOffNormal, "green/off/normal", "flash green/off (normal)", {true, 2, 0, 1}},
      {ledRedGreenNormal, "red/green/normal", "flash red/green (normal)", {true, 1, 2, 1}},
      {ledRedOffFast, "red/off/fast", "flash red/off (fast)", {true, 1, 0, 2}},
      {ledGreenOffFast, "green/off/fast", "flash green/off (fast)", {true, 2, 0, 2}},
      {ledRedGreenFast, "red/green/fast", "flash red/green (fast)", {true, 1, 2, 2}},
  };
  // Ties the table to the enum, so a lamp state with no row fails here.
  ASSERT_EQ(TEnum<TAirliteLEDStatus>::Count, std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(TEnum<TAirliteLEDStatus>::ToID(c.Status), c.ID);
    EXPECT_EQ(TEnum<TAirliteLEDStatus>::ToCaption(c.Status), c.Caption);
    // Steady states map to a plain colour call (off 0, red 1, green 2). Flashing states map to a
    // blink call with two colours and a speed of 0 slow, 1 normal or 2 fast.
    EXPECT_EQ(AirliteLEDCall(c.Status), c.Call);
  }
  // The key is the enumerator name without its prefix, distinct from both ID and caption.
  EXPECT_EQ(TEnum<TAirliteLEDStatus>::ToKey(ledRedGreenFast), "RedGreenFast");
}

TEST(AirliteProtocol, ButtonsTheirNamesAndWhichModelHasThem)
{
  // A button index is the row, plus 8 for side b: 13 is row 6 on side b, "6b". The row counts 8
  // and 6 passed to AirliteButtonExists stand for the Airlite and the Webstation.
  const struct {
    int Button;
    std::string ID, Caption;
    bool OnAirlite, OnWebstation;
  } cases[] = {
      {0, "1a", "1A", true, true},      {5, "6a", "6A", true, true},    {6, "7a", "7A", true, false},
      {7, "8a", "8A", true, false},     {8, "1b", "1B", true, true},    {13, "6b", "6B", true, true},
      {14, "7b", "7B", true, false},    {15, "8b", "8B", true, false},
      {255, "all", "All Buttons", true, false},  // (255 AND 7) = 7: only eight rows have it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(AirliteButtonID(c.Button), c.ID);
    EXPECT_EQ(AirliteButtonCaption(c.Button), c.Caption);
    EXPECT_EQ(AirliteButtonFromID(c.ID), c.Button);
    EXPECT_EQ(AirliteButtonExists(c.Button, 8), c.OnAirlite);
    EXPECT_EQ(AirliteButtonExists(c.Button, 6), c.OnWebstation);
  }
  // IDs match exactly. Upper case, a trailing space, rows 0, 9 or 10, side c and "All" all give no
  // button.
  for (const char* id : {"", "0a", "9a", "1c", "1A", "10a", "a1", "All", "1a "})
    EXPECT_EQ(AirliteButtonFromID(id), std::nullopt) << id;
}

TEST(AirliteProtocol, ButtonEventsPublishOnlyTheChangesOfExistingButtons)
{
  // Changes are the bits that differ between Last and Now, limited to buttons that exist with Rows
  // rows, listed in bit order: the a side, then the b side.
  const struct {
    uint16_t Last, Now;
    int Rows;
    std::vector<TAirliteChange> Changes;
  } cases[] = {
      {0x0001, 0x0201, 8, {{"button/2b/press", true}}},  // nothing for 1a, still pressed
      {0x0201, 0x0000, 8, {{"button/1a/press", false}, {"button/2b/press", false}}},
      {0x0000, 0xFFFF, 6, {{"button/1a/press", true}, {"button/2a/press", true}, {"button/3a/press", true},
                           {"button/4a/press", true}, {"button/5a/press", true}, {"button/6a/press", true},
                           {"button/1b/press", true}, {"button/2b/press", true}, {"button/3b/press", true},
                           {"button/4b/press", true}, {"button/5b/press", true}, {"button/6b/press", true}}},
      {0x0000, 0xC0C0, 6, {}},  // 7a, 8a, 7b, 8b are not on a Webstation
      {0x0000, 0x8000, 8, {{"button/8b/press", true}}},
      {0x1234, 0x1234, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Last << " -> " << c.Now);
    EXPECT_EQ(AirliteButtonChanges(c.Last, c.Now, c.Rows), c.Changes);
  }
}

namespace {

// Packs each value as four bytes in host byte order, the layout DecodeAirliteEvent reads.
std::vector<std::byte> Int32s(std::initializer_list<int32_t> iValues)
{
  std::vector<std::byte> bytes(iValues.size() * 4);
  size_t i = 0;
  for (int32_t value : iValues) std::memcpy(bytes.data() + 4 * i++, &value, 4);
  return bytes;
}

}  // namespace

TEST(AirliteProtocol, EventDataByCode)
{
  // Button data is the 16-bit mask itself, exactly two bytes.
  const uint16_t buttons = 0x0201;
  std::vector<std::byte> buttonBytes(2);
  std::memcpy(buttonBytes.data(), &buttons, 2);
  auto decoded = DecodeAirliteEvent(aecButtons, buttonBytes);
  ASSERT_TRUE(std::holds_alternative<TAirliteButtonsEvent>(decoded));
  EXPECT_EQ(std::get<TAirliteButtonsEvent>(decoded).Pressed, 0x0201);

  const struct {
    int32_t Code;
    TAirliteModuleKind Kind;
    size_t Values;
  } modules[] = {{96, amkOn, 8}, {98, amkFader, 8}, {106, amkStart, 8}, {97, amkCue, 11}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.Code);
    // Module data is one int32 per value: 8 values make 32 bytes and the cue event's 11 make 44.
    ASSERT_EQ(AirliteEventDataSize(m.Code), m.Values * 4);
    std::vector<std::byte> data = Int32s({1, 0, 2, 1, -1, 0, 0, 1, 1, 1, 1});
    // The same eleven values, cut to each event's length; 2 and -1 decode as inactive.
    data.resize(m.Values * 4);
    decoded = DecodeAirliteEvent(m.Code, data);
    ASSERT_TRUE(std::holds_alternative<TAirliteModuleEvent>(decoded));
    const auto& event = std::get<TAirliteModuleEvent>(decoded);
    EXPECT_EQ(event.Kind, m.Kind);
    std::vector<bool> expected = {true, false, false, true, false, false, false, true, true, true, true};
    expected.resize(m.Values);
    EXPECT_EQ(event.Active, expected);  // only 1 is active
  }

  const struct {
    int32_t Code;
    std::string Parameter;
  } statuses[] = {{101, "status/nonstop"}, {102, "status/micon"}, {105, "status/silence"}};
  for (const auto& s : statuses) {
    // Status data is one int32, and 2 decodes as inactive, like 0.
    for (const int32_t value : {1, 0, 2}) {
      decoded = DecodeAirliteEvent(s.Code, Int32s({value}));
      ASSERT_TRUE(std::holds_alternative<TAirliteStatusEvent>(decoded));
      EXPECT_EQ(std::get<TAirliteStatusEvent>(decoded).Parameter, s.Parameter);
      EXPECT_EQ(std::get<TAirliteStatusEvent>(decoded).Active, value == 1);
    }
  }

  // Unknown codes and data of the wrong size say nothing.
  for (const int32_t code : {0, 33, 35, 99, 100, 103, 104, 107, -1}) {
    EXPECT_EQ(AirliteEventDataSize(code), 0u) << code;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(DecodeAirliteEvent(code, Int32s({1, 1}))));
  }
  // Data of any other size than the code's decodes to nothing: four bytes is too short for a
  // module event and too long for the two-byte button mask.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DecodeAirliteEvent(aecModuleOn, Int32s({1}))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DecodeAirliteEvent(aecButtons, Int32s({1}))));
}

TEST(AirliteProtocol, ModuleEventsPublishChangedChannelsOfTheConsole)
{
  // last starts all false and each call updates it in place, including positions beyond the
  // published rows.
  TAirliteModuleStates last{};
  TAirliteModuleEvent event{amkCue, {true, false, true, false, false, false, true, false, true, true, true}};
  // First event: every active channel; positions beyond the faders are kept, not published.
  EXPECT_EQ(AirliteModuleChanges(last, event, 8),
            (std::vector<TAirliteChange>{{"channel/1/cue", true}, {"channel/3/cue", true}, {"channel/7/cue", true}}));
  // Index 8, channel 9, is stored even though it was not published.
  EXPECT_TRUE(last[8]);
  event.Active = {false, false, true, true, false, false, true, false, false, true, true};
  // With six rows only channels 1 to 6 are compared: channel 1 turned off, 4 turned on and 3
  // stayed on.
  EXPECT_EQ(AirliteModuleChanges(last, event, 6),
            (std::vector<TAirliteChange>{{"channel/1/cue", false}, {"channel/4/cue", true}}));
  EXPECT_FALSE(last[8]);
  // The same event again publishes nothing, on eight rows too, because the previous call stored
  // every position.
  EXPECT_TRUE(AirliteModuleChanges(last, event, 8).empty());
}
