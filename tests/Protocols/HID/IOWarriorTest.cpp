// IOWarrior: pin tables of the 16-, 32- and 50-pin boards, input and output
// reports against a fake board, driven pins, and the choice of interface 0.

#include "Protocols/HID/IOWarriorConnection.h"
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

// Fixture whose connections use a fake HID backend. fUseFakes is declared after fUsb, so fUsb is
// already constructed when it is passed to fUseFakes.
class IOWarrior : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // This is set in the constructor, so every connection the tests add later gets the 20 ms link
  // check interval.
  IOWarrior() { fContext.Timings.LinkCheckInterval = 20ms; }

  // A board with both interfaces, the special-mode one listed first.
  TFakeHIDDevicePtr AddBoard(uint16_t iProductID, std::string iSerial = "0000ABCD")
  {
    // Both entries share the serial and product ID and differ only in the path suffix and
    // interface number. For "0000ABCD" the paths are "0000ABCD:1.1" (interface 1) and
    // "0000ABCD:1.0" (interface 0). Only the interface-0 device is returned, so inputs pushed to
    // it and writes read from it reach the test only if the connection opens interface 0.
    fUsb->AddDevice(FakeDeviceInfo(iSerial + ":1.1", cIOWarriorVendorID, iProductID, iSerial, 1));
    return fUsb->AddDevice(FakeDeviceInfo(iSerial + ":1.0", cIOWarriorVendorID, iProductID, iSerial, 0));
  }
  TIOWarriorConnection& Start(uint16_t iProductID)
  {
    // The product ID goes into the JSON in decimal through std::to_string, so 0x1501 becomes 5377.
    // No serial or path is given.
    auto& connection = AddConnection<TIOWarriorConnection>(
        R"({"VendorID": 1984, "ProductID": )" + std::to_string(iProductID) + "}");
    connection.Start();
    return connection;
  }
  std::vector<std::pair<std::string, bool>> Reported()
  {
    std::vector<std::pair<std::string, bool>> result;
    // Keeps the order in which states arrived and reduces each value to a boolean. The tests then
    // compare whole sequences, so a missing report or an extra one both fail.
    for (const auto& state : States()) result.emplace_back(state.Parameter, state.State.CurrentValue.ToBoolean());
    return result;
  }

  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

using TReported = std::vector<std::pair<std::string, bool>>;

}  // namespace

// 0x1502 has no pin table here, so it gives zero pins, zero ports and zero parameters. The 50-pin
// board needs seven ports: six full ports of 8 pins and a seventh with 2 pins, so its last ID is
// pin/6/1.
TEST(IOWarriorBoards, PinsAndParametersByProductID)
{
  const struct {
    int ProductID, Pins, Ports;
    std::string Last;
  } cases[] = {
      {0x1501, 16, 2, "pin/1/7"}, {0x1500, 32, 4, "pin/3/7"}, {0x1503, 50, 7, "pin/6/1"}, {0x1502, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ProductID);
    TIOWarriorConnectionConfigData config;
    config.ProductID = c.ProductID;
    EXPECT_EQ(config.GetPinCount(), c.Pins);
    EXPECT_EQ(IOWarriorPortCount(c.Pins), c.Ports);
    const auto parameters = config.EnumerateParameters();
    ASSERT_EQ(parameters.size(), size_t(c.Pins));
    // The zero-pin case has no front or back element, so it must stop before the parameters are
    // indexed.
    if (c.Pins == 0) continue;
    // The label is cut out of the ID. substr(4,1) is the port digit and substr(6,1) the pin digit,
    // so "pin/3/7" gives "Port 3 Pin 7". This works only for single-digit ports and pins, which is
    // true of every case.
    ExpectDeclaredParameters({parameters.front(), parameters.back()},
                             {{"pin/0/0", "Port 0 Pin 0", pvtBoolean, paReadWrite},
                              {c.Last, "Port " + c.Last.substr(4, 1) + " Pin " + c.Last.substr(6, 1), pvtBoolean,
                               paReadWrite}});
  }
}

// The steps share one pins object, so their effects add up. Output bytes are active-low: a driven
// pin clears its bit and an undriven pin leaves it at 1. Pin 3/7 clears bit 7 of port 3 (0x7F),
// pin 2/3 clears bit 3 of port 2 (0xF7), and releasing pin 0/0 restores 0xFF.
TEST(IOWarriorPins, OutputReportsClearTheDrivenBits)
{
  TIOWarriorPins pins(32);
  const struct {
    int Port, Pin;
    bool Driven;
    std::vector<uint8_t> Ports;
  } steps[] = {
      {0, 0, true, {0xFE, 0xFF, 0xFF, 0xFF}},
      {3, 7, true, {0xFE, 0xFF, 0xFF, 0x7F}},
      {0, 0, false, {0xFF, 0xFF, 0xFF, 0x7F}},
      {2, 3, true, {0xFF, 0xFF, 0xF7, 0x7F}},
  };
  for (const auto& step : steps) {
    pins.SetDriven(step.Port, step.Pin, step.Driven);
    EXPECT_EQ(pins.OutputPorts(), step.Ports);
  }
}

TEST(IOWarriorPins, WhichPinsExist)
{
  const struct {
    int Pins, Port, Pin;
    bool Exists;
  } cases[] = {
      {50, 6, 0, true},  {50, 6, 1, true},   {50, 6, 2, false}, {50, 7, 0, false}, {16, 1, 7, true},
      {16, 2, 0, false}, {16, -1, 0, false}, {16, 0, 8, false}, {32, 3, 7, true},  {0, 0, 0, false},
  };
  // Port 6 of the 50-pin board has only pins 0 and 1. A negative port, pin 8 and every pin of a
  // 0-pin table all return false.
  for (const auto& c : cases) EXPECT_EQ(TIOWarriorPins(c.Pins).HasPin(c.Port, c.Pin), c.Exists) << c.Pins << " " << c.Port << "/" << c.Pin;
}

// Each input report carries one byte per port, and a 0 bit means grounded, which is reported as
// true. 0xF7 on port 1 clears bit 3, giving pin/1/3 true. The all-0xFF report releases it, giving
// false. {0xFE, 0x7F} grounds pin 0/0 and pin 1/7 together. Only changes are reported, port 0
// before port 1.
TEST_F(IOWarrior, GroundingAndReleasingPinsReportsThemActiveLow)
{
  auto board = AddBoard(0x1501);
  Start(0x1501);
  board->PushInput({0xFF, 0xF7});  // pin 3 of port 1 grounded
  board->PushInput({0xFF, 0xFF});
  board->PushInput({0xFE, 0x7F});  // two pins at once
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 4; }));
  EXPECT_EQ(Reported(), (TReported{{"pin/1/3", true}, {"pin/1/3", false}, {"pin/0/0", true}, {"pin/1/7", true}}));
}

// A 16-pin board takes exactly two bytes per report. The one-byte and three-byte reports each get
// a warning and change no state. Only the well-formed {0xFF, 0xFE} grounds pin 1/0. The logs are
// searched with find, so extra log lines do not fail the test.
TEST_F(IOWarrior, ReportsOfTheWrongLengthAreLoggedAndIgnored)
{
  auto board = AddBoard(0x1501);
  Start(0x1501);
  board->PushInput({0xFE});
  board->PushInput({0xFE, 0xFF, 0xFF});
  board->PushInput({0xFF, 0xFE});
  ASSERT_TRUE(WaitUntil([&] { return !States().empty(); }));
  EXPECT_EQ(Reported(), (TReported{{"pin/1/0", true}}));
  std::vector<std::pair<TLogLevel, std::string>> logs;
  for (const auto& log : Logs()) logs.emplace_back(log.Level, log.Text);
  // Every report is logged at debug level, though the connection's debug log is off.
  const std::vector<std::pair<TLogLevel, std::string>> expected = {
      {llDebug, "FE"}, {llWarning, "Invalid report length: FE"},
      {llDebug, "FE FF FF"}, {llWarning, "Invalid report length: FE FF FF"},
      {llDebug, "FF FE"}};
  for (const auto& entry : expected)
    EXPECT_NE(std::find(logs.begin(), logs.end(), entry), logs.end()) << entry.second;
}

// Each write sends a leading 0x00 and then all four port bytes. The state of earlier writes is
// kept, so the second write still has bit 0 of port 0 cleared as well as bit 7 of port 3. Each
// accepted write is echoed as a state.
TEST_F(IOWarrior, WritesSendTheWholeOutputStateAndDrivenPinsAreNotReported)
{
  auto board = AddBoard(0x1500);
  Start(0x1500);
  Write("pin/0/0", TParameterValue::FromBoolean(true));
  Write("pin/3/7", TParameterValue::FromString("true"));
  ASSERT_TRUE(board->WaitForWrites(2));
  EXPECT_EQ(board->Writes(), (std::vector<THIDBytes>{{0x00, 0xFE, 0xFF, 0xFF, 0xFF}, {0x00, 0xFE, 0xFF, 0xFF, 0x7F}}));
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 2; }));
  EXPECT_EQ(Reported(), (TReported{{"pin/0/0", true}, {"pin/3/7", true}})) << "echoes";
  ClearStates();

  // Bits 0/0 and 3/7 read low only because they are driven, so they are left out. Only pin 1/0,
  // grounded from outside, is reported.
  board->PushInput({0xFE, 0xFE, 0xFF, 0x7F});  // the driven pins read low, and pin 1/0 is grounded
  ASSERT_TRUE(WaitUntil([&] { return !States().empty(); }));
  EXPECT_EQ(Reported(), (TReported{{"pin/1/0", true}}));
  ClearStates();

  // Integer 0 counts as false. It releases the pin and sets bit 0 of port 0 back to 1 in the next
  // write.
  Write("pin/0/0", TParameterValue::FromInteger(0));  // released
  ASSERT_TRUE(board->WaitForWrites(3));
  EXPECT_EQ(board->Writes().back(), (THIDBytes{0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
  board->PushInput({0xFE, 0xFE, 0xFF, 0x7F});  // pin 0/0 still low: now reported
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 2; }));
  // The echo of the release (queue thread) and the input (read thread), in either order.
  TReported reported = Reported();
  // Sorting puts false before true, so the comparison does not depend on which thread reported
  // first.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (TReported{{"pin/0/0", false}, {"pin/0/0", true}}));
}

TEST_F(IOWarrior, WritesOutsideTheBoardChangeNothing)
{
  auto board = AddBoard(0x1503);
  Start(0x1503);
  // Writes to pins outside the 50-pin table and to malformed names send nothing. The cases are a
  // pin past port 6's two pins, port 7, pin 8, a non-numeric port, a port number too large for the
  // range and a trailing slash.
  for (const char* name : {"pin/6/2", "pin/7/0", "pin/0/8", "pin/x/1", "pin/99999999999/0", "pin/0/0/"})
    Write(name, TParameterValue::FromBoolean(true));
  Write("pin/6/1", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(board->WaitForWrites(1));
  // The only write is the one for pin/6/1: a leading 0x00, six ports at 0xFF and port 6 at 0xFD
  // (bit 1 cleared). Exact equality also shows that the invalid names sent nothing.
  EXPECT_EQ(board->Writes(), (std::vector<THIDBytes>{{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}}));
  ASSERT_TRUE(WaitUntil([&] { return !States().empty(); }));
  EXPECT_EQ(Reported(), (TReported{{"pin/6/1", true}}));
}

TEST_F(IOWarrior, AFailedWriteIsLoggedAndNotEchoed)
{
  auto board = AddBoard(0x1501);
  Start(0x1501);
  // While writes fail, the write must leave a warning that contains the backend's error text and
  // no echo state.
  board->FailWrites(true);
  Write("pin/0/1", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    const auto logs = Logs();
    return std::any_of(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
      return iLog.Level == llWarning && iLog.Text.find("hid_write: write refused") != std::string::npos;
    });
  }));
  // An echo appears only after a write succeeds, so a refused write leaves States() empty.
  EXPECT_TRUE(States().empty());
}

TEST_F(IOWarrior, WithoutAPathThePinInterfaceOfTheSerialIsOpened)
{
  auto other = AddBoard(0x1501, "00001111");
  auto board = AddBoard(0x1501, "00002222");
  // 5377 is 0x1501 in decimal, the product ID of both boards. The serial alone picks the board
  // because no path is given.
  auto& connection = AddConnection<TIOWarriorConnection>(R"({"VendorID": 1984, "ProductID": 5377, "Serial": "00002222"})");
  connection.Start();
  // Only the selected serial's interface-0 device is opened. The returned board is the interface-0
  // entry, and the check on InterfaceNumber confirms it.
  EXPECT_EQ(board->OpenHandles(), 1);
  EXPECT_EQ(other->OpenHandles(), 0);
  EXPECT_EQ(board->Info().InterfaceNumber, 0);
}
