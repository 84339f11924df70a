// The Stream Deck connection against fake generation 1 and 2 devices: the
// declared parameters, the start (brightness and every key drawn on a worker
// thread), key reports, state and brightness writes, failed writes, the reset
// at the stop.

#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;
using namespace testutil;

namespace {

class StreamDeck : public ::testing::Test, protected TConnectionsOnBus {
protected:
  StreamDeck() { fContext.Timings.LinkCheckInterval = 20ms; }

  TFakeHIDDevicePtr AddDeck(uint16_t iProductID)
  {
    // Every deck shares one path and serial. Tests that add several decks unplug each one first.
    return fUsb->AddDevice(FakeDeviceInfo("2-1:1.0", cStreamDeckVendorID, iProductID, "CL01"));
  }
  TStreamDeckHIDConnection& Add(uint16_t iProductID)
  {
    // 4057 is 0x0FD9, the vendor ID used in the configuration test.
    return AddConnection<TStreamDeckHIDConnection>(R"({"VendorID": 4057, "ProductID": )" +
                                                   std::to_string(iProductID) + "}");
  }
  // Started, with the start's drawing on the device and forgotten.
  TStreamDeckHIDConnection& Started(uint16_t iProductID, TFakeHIDDevice& ioDeck)
  {
    auto& deck = Add(iProductID);
    deck.Start();
    EXPECT_TRUE(WaitUntil([&] { return deck.StartDrawingDone(); }));
    ioDeck.ClearWrites();
    return deck;
  }
  std::vector<std::pair<std::string, std::string>> Reported()
  {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& state : States()) result.emplace_back(state.Parameter, state.State.CurrentValue.ToString());
    return result;
  }
  // The image slots of the reports written (first page of each image).
  static std::vector<int> ImageSlots(const TStreamDeckModelInfo& iModel, const std::vector<THIDBytes>& iWrites)
  {
    std::vector<int> slots;
    for (const THIDBytes& report : iWrites) {
      const bool firstPage = iModel.Generation == 1 ? report[2] == iModel.FirstPage : report[6] == 0 && report[7] == 0;
      if (firstPage) slots.push_back(iModel.Generation == 1 ? report[5] - 1 : report[2]);
    }
    return slots;
  }

  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

using TReported = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(StreamDeckConfiguration, ParametersOnlyForAKnownModel)
{
  TStreamDeckHIDConnectionConfigData mini;
  mini.VendorID = 0x0FD9;
  mini.ProductID = 0x0063;
  const auto parameters = mini.EnumerateParameters();
  // 31 is brightness plus five parameters for each of the Mini's six keys, numbered from 1.
  ASSERT_EQ(parameters.size(), 31u);
  ExpectDeclaredParameters({parameters.begin(), parameters.begin() + 7},
                           {{"brightness", "Brightness", pvtInteger, paWrite},
                            {"key/1/down", "Key 1 Down", pvtBoolean, paRead},
                            {"key/1/press", "Key 1 Press", pvtTrigger, paRead},
                            {"key/1/state/off", "Key 1 Set State Off", pvtBoolean, paWrite},
                            {"key/1/state/on", "Key 1 Set State On", pvtBoolean, paWrite},
                            {"key/1/state/hot", "Key 1 Set State Hot", pvtBoolean, paWrite},
                            {"key/2/down", "Key 2 Down", pvtBoolean, paRead}});
  EXPECT_EQ(parameters.back().ID, "key/6/state/hot");

  TStreamDeckHIDConnectionConfigData unknown;
  unknown.VendorID = 0x0FD9;
  unknown.ProductID = 0x0061;
  // A product ID with no known model declares nothing.
  EXPECT_TRUE(unknown.EnumerateParameters().empty());
}

TEST_F(StreamDeck, AnUnknownModelFailsToStart)
{
  fUsb->AddDevice(FakeDeviceInfo("2-1:1.0", cStreamDeckVendorID, 0x0061));
  auto& deck = Add(0x0061);
  try {
    deck.Start();
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    // Start throws for an unknown model, and the message must match exactly.
    EXPECT_STREQ(e.what(), "Unable to determine Stream Deck model from VID/PID");
  }
}

TEST_F(StreamDeck, StartSetsFullBrightnessAndDrawsEveryKeyOnAWorkerThread)
{
  const struct {
    uint16_t ProductID;
    TStreamDeckModel Model;
    size_t PagesPerImage;
    THIDBytes Brightness;
  } cases[] = {
      {0x0063, sdmMini, 20, {0x05, 0x55, 0xAA, 0xD1, 0x01, 100}},
      {0x006C, sdmXL, 0, {0x03, 0x08, 100}},
      {0x0060, sdmV1, 2, {0x05, 0x55, 0xAA, 0xD1, 0x01, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ProductID);
    const TStreamDeckModelInfo& model = *StreamDeckModelInfo(c.Model);
    auto device = AddDeck(c.ProductID);
    // Writes are held, so the test can show that Start returns before the drawing reaches the
    // device.
    device->HoldWrites(true);
    auto& deck = Add(c.ProductID);
    deck.Start();  // returns though the device takes no write yet
    EXPECT_FALSE(deck.StartDrawingDone());
    device->HoldWrites(false);
    ASSERT_TRUE(WaitUntil([&] { return deck.StartDrawingDone(); }));
    // During the start, the only feature report is the brightness.
    ASSERT_EQ(device->FeatureReports().size(), 1u);
    const THIDBytes brightness = device->FeatureReports()[0];
    EXPECT_EQ(THIDBytes(brightness.begin(), brightness.begin() + std::ptrdiff_t(c.Brightness.size())), c.Brightness);
    std::vector<int> slots = ImageSlots(model, device->Writes());
    std::vector<int> expected;
    // Keys are drawn in order 0 to KeyCount-1, each to the slot its translation gives.
    for (int key = 0; key < model.KeyCount; ++key) expected.push_back(StreamDeckTranslateKey(model, key));
    EXPECT_EQ(slots, expected);
    if (c.PagesPerImage) {
      // Every image takes the same number of pages: 20 for the Mini and 2 for the V1.
      EXPECT_EQ(device->Writes().size(), c.PagesPerImage * size_t(model.KeyCount));
    }

    RemoveConnection(deck);
    // Removing the connection stops it, and the stop sends the model's reset as a second feature
    // report.
    ASSERT_EQ(device->FeatureReports().size(), 2u) << "reset at the stop";
    EXPECT_EQ(device->FeatureReports()[1], StreamDeckResetReport(model));
    device->Unplug();  // out of the way of the next case
  }
}

TEST_F(StreamDeck, PressingAndReleasingAKeyReportsDownAndOnePress)
{
  auto device = AddDeck(0x006D);  // V2: key bytes from byte 4
  Started(0x006D, *device);
  // The report is four header bytes plus one byte per key. Byte 4+4 is key index 4, which the
  // connection reports as key/5.
  THIDBytes report(4 + 15, 0);
  report[0] = 0x01;
  report[4 + 4] = 1;
  device->PushInput(report);
  device->PushInput(report);  // unchanged: nothing
  report[4 + 4] = 0;
  device->PushInput(report);
  // Reports with another report ID, or too short to hold every key, change nothing.
  device->PushInput({0x02, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});  // another report ID
  device->PushInput({0x01, 0, 0, 0, 1});  // too short
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 3; }));
  // The extra wait gives any wrong state from the ignored reports time to show up.
  std::this_thread::sleep_for(50ms);
  // A press is reported right after its down, and only once. The release reports down false and no
  // press.
  EXPECT_EQ(Reported(), (TReported{{"key/5/down", "true"}, {"key/5/press", "true"}, {"key/5/down", "false"}}));
}

TEST_F(StreamDeck, TheV1ReportsEachRowRightToLeft)
{
  auto device = AddDeck(0x0060);
  Started(0x0060, *device);
  // The V1 report is one ID byte plus 15 key bytes. Each row of five is reversed: device key 0 is
  // the last column of row 1, key 5, and device key 14 is the first column of row 3, key 11.
  THIDBytes report(16, 0);
  report[0] = 0x01;
  report[1 + 0] = 1;   // device key 0: the connection's key 5
  report[1 + 14] = 1;  // device key 14: the connection's key 11
  device->PushInput(report);
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 4; }));
  EXPECT_EQ(Reported(), (TReported{{"key/5/down", "true"}, {"key/5/press", "true"}, {"key/11/down", "true"},
                                   {"key/11/press", "true"}}));
}

TEST_F(StreamDeck, StateWritesRedrawTheirKeyAndOthersChangeNothing)
{
  auto device = AddDeck(0x0063);
  Started(0x0063, *device);
  const TStreamDeckModelInfo& mini = *StreamDeckModelInfo(sdmMini);
  // None of these are valid writes. Keys count from 1, so 0 is out of range, and the Mini has no
  // key 7. State names are case-sensitive, the number overflows, and key/3/color receives a
  // boolean rather than a colour text.
  for (const char* name : {"key/0/state/on", "key/7/state/on", "key/3/state/warm", "key/3/state/ON",
                           "key/3/state/", "key/99999999999/state/on", "key/3/color"})
    Write(name, TParameterValue::FromBoolean(true));
  Write("key/3/state/on", TParameterValue::FromBoolean(true));
  // Writing false to a state still redraws the key.
  Write("key/3/state/hot", TParameterValue::FromBoolean(false));
  Write("key/6/color", TParameterValue::FromString("#FF8000"));
  // Three images of 20 pages each on the Mini.
  ASSERT_TRUE(device->WaitForWrites(3 * 20));
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 3; }));
  // Slots 2, 2 and 5 are keys 3, 3 and 6. None of the invalid writes drew anything.
  EXPECT_EQ(ImageSlots(mini, device->Writes()), (std::vector<int>{2, 2, 5}));
  EXPECT_EQ(Reported(), (TReported{{"key/3/state/on", "true"}, {"key/3/state/hot", "false"}, {"key/6/color", "#FF8000"}}));
}

TEST_F(StreamDeck, BrightnessIsClampedAndATextThatIsNoNumberChangesNothing)
{
  auto device = AddDeck(0x006C);
  Started(0x006C, *device);
  const struct {
    TParameterValue Value;
    std::optional<int> Sent;
  } cases[] = {
      {TParameterValue::FromInteger(150), 100},   {TParameterValue::FromInteger(-20), 0},
      {TParameterValue::FromString(" 42 "), 42},  {TParameterValue::FromString("bright"), std::nullopt},
      {TParameterValue::FromString(""), std::nullopt}, {TParameterValue::FromFloat(55.9), 55},
      {TParameterValue::FromBoolean(true), 1},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value.ToString());
    ClearStates();
    Write("brightness", c.Value);
    Write("key/1/state/off", TParameterValue::FromBoolean(false));  // marks the end of the write before
    ASSERT_TRUE(WaitUntil([&] { return !States().empty() && States().back().Parameter == "key/1/state/off"; }));
    const auto reports = device->FeatureReports();
    // An ignored value sends no feature report, and only the marker's echo arrives.
    if (!c.Sent) {
      EXPECT_EQ(reports.size(), sent);
      EXPECT_EQ(States().size(), 1u);
      continue;
    }
    ASSERT_EQ(reports.size(), ++sent);
    // Byte 2 holds the brightness in the XL report.
    EXPECT_EQ(reports.back()[2], *c.Sent);
    // The echo carries the value actually sent, such as 100 for a written 150.
    EXPECT_EQ(Reported().front(), (std::pair<std::string, std::string>{"brightness", std::to_string(*c.Sent)}));
  }
}

TEST_F(StreamDeck, FailedWritesAreLoggedAndNotEchoed)
{
  auto device = AddDeck(0x0063);
  Started(0x0063, *device);
  // With writes failing, each write logs a warning starting with "Error setting " and is not
  // echoed.
  device->FailWrites(true);
  Write("brightness", TParameterValue::FromInteger(50));
  Write("key/2/state/on", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    const auto logs = Logs();
    return std::count_if(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
             return iLog.Level == llWarning && iLog.Text.starts_with("Error setting ");
           }) == 2;
  }));
  EXPECT_TRUE(States().empty());
}
