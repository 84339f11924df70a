// K8055: packet bytes, and the connection against a simulated board that
// streams its inputs and keeps the outputs it was sent.

#include "Protocols/HID/K8055Connection.h"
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

// The board's input byte for inputs 1..5 (bit 0 = input 1).
uint8_t BoardInputByte(uint8_t iInputs)
{
  // Maps input index i (input i+1) to its bit in the board's byte. For example, inputs 1 and 5
  // (0x11) become bits 4 and 7 (0x90), and input 3 (0x04) becomes bit 0 (0x01).
  static constexpr int cBitOfInput[5] = {4, 5, 0, 6, 7};
  uint8_t raw = 0;
  for (int i = 0; i < 5; ++i)
    if (iInputs & (1u << i)) raw = uint8_t(raw | (1u << cBitOfInput[i]));
  return raw;
}

// A K8055 at one address: streams its inputs, keeps what it was sent.
class TSimulatedK8055 {
public:
  // The product ID is cK8055FirstProductID plus the address, and the path is "3-<address>", so
  // boards at different addresses stay distinct.
  TSimulatedK8055(TFakeHIDBackend& ioUsb, int iAddress)
      : fAddress(iAddress),
        fDevice(ioUsb.AddDevice(FakeDeviceInfo("3-" + std::to_string(iAddress), cK8055VendorID, uint16_t(cK8055FirstProductID + iAddress))))
  {
    // Streams an all-off packet from the start, so a connection always has a valid input packet to
    // read from the first poll.
    SetInputs(0, 0, 0);
  }
  void SetInputs(uint8_t iDigital, uint8_t iAnalog1, uint8_t iAnalog2)
  {
    // The packet has eight bytes: the digital byte, an address mark of address+1, the two analog
    // bytes and four zeros. The parser test below accepts this layout.
    fDevice->SetStreamedInput({BoardInputByte(iDigital), uint8_t(fAddress + 1), iAnalog1, iAnalog2, 0, 0, 0, 0});
  }
  // The outputs of the last packet written.
  TK8055Outputs Outputs() const
  {
    // Returns all zeros when nothing has been written yet. The EXPECTs record a malformed packet
    // as a failure but still return its bytes 2 to 4.
    const auto writes = fDevice->Writes();
    if (writes.empty()) return {};
    const THIDBytes& last = writes.back();
    EXPECT_EQ(last.size(), 9u);
    EXPECT_EQ(last[0], 0x00);
    EXPECT_EQ(last[1], cK8055SetOutputCommand);
    return {last[2], last[3], last[4]};
  }
  TFakeHIDDevice& Device() { return *fDevice; }

private:
  int fAddress;
  TFakeHIDDevicePtr fDevice;
};

class K8055 : public ::testing::Test, protected TConnectionsOnBus {
protected:
  K8055() { fContext.Timings.LinkCheckInterval = 20ms; }

  TK8055Connection& Start(int iAddress)
  {
    // A poll interval of 5 instead of the default 50 lets input changes show up quickly in the
    // waits.
    auto& connection = AddConnection<TK8055Connection>(
        R"({"CardAddress": )" + std::to_string(iAddress) + R"(, "PollInterval": 5})");
    connection.Start();
    return connection;
  }
  std::vector<std::pair<std::string, std::string>> Reported()
  {
    std::vector<std::pair<std::string, std::string>> result;
    // The values are compared as strings, so booleans read "true"/"false" and integers read as
    // their digits.
    for (const auto& state : States()) result.emplace_back(state.Parameter, state.State.CurrentValue.ToString());
    return result;
  }
  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

using TReported = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Every output report has 9 bytes: 0x00, the command 0x05, the digital byte, analog 1, analog 2
// and four zero bytes. The values are copied unchanged, for example 0x81 and 128.
TEST(K8055Packets, OutputReportBytes)
{
  const struct {
    TK8055Outputs Outputs;
    THIDBytes Report;
  } cases[] = {
      {{0x00, 0, 0}, {0x00, 0x05, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {{0x04, 0, 0}, {0x00, 0x05, 0x04, 0x00, 0x00, 0, 0, 0, 0}},
      {{0xFF, 200, 200}, {0x00, 0x05, 0xFF, 200, 200, 0, 0, 0, 0}},
      {{0x81, 0, 128}, {0x00, 0x05, 0x81, 0, 128, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(K8055OutputReport(c.Outputs), c.Report);
}

// A packet is accepted only if it has exactly 8 bytes and its second byte is a mark for the
// requested address, for example 4 for board 3. 0xF1 sets bits 0, 4, 5, 6 and 7, which are all
// five inputs, giving 0x1F. Bits 1 to 3 belong to no input and are dropped.
TEST(K8055Packets, InputBitsOfEachInputAndTheAddressMark)
{
  const struct {
    THIDBytes Packet;
    int Address;
    std::optional<uint8_t> Digital;
  } cases[] = {
      {{0x10, 1, 7, 9, 0, 0, 0, 0}, 0, 0x01},   // input 1 = bit 4
      {{0x20, 1, 0, 0, 0, 0, 0, 0}, 0, 0x02},   // input 2 = bit 5
      {{0x01, 1, 0, 0, 0, 0, 0, 0}, 0, 0x04},   // input 3 = bit 0
      {{0x40, 1, 0, 0, 0, 0, 0, 0}, 0, 0x08},   // input 4 = bit 6
      {{0x80, 1, 0, 0, 0, 0, 0, 0}, 0, 0x10},   // input 5 = bit 7
      {{0xF1, 4, 0, 0, 0, 0, 0, 0}, 3, 0x1F},   // all five, board 3
      {{0x0E, 2, 0, 0, 0, 0, 0, 0}, 1, 0x00},   // bits that are no input
      {{0x10, 12, 0, 0, 0, 0, 0, 0}, 1, 0x01},  // the K8055N's mark
      {{0x10, 2, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},  // another board's packet
      {{0x10, 1, 0, 0, 0, 0, 0}, 0, std::nullopt},     // short
      {{0x10, 1, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},  // long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HIDBytesToHex(c.Packet));
    const auto inputs = ParseK8055InputPacket(c.Packet, c.Address);
    ASSERT_EQ(inputs.has_value(), c.Digital.has_value());
    if (inputs) {
      EXPECT_EQ(inputs->Digital, *c.Digital);
    }
  }
  // The analog values come straight from bytes 2 and 3.
  const auto analog = ParseK8055InputPacket({0x00, 1, 7, 250, 0, 0, 0, 0}, 0);
  EXPECT_EQ(analog->Analog1, 7);
  EXPECT_EQ(analog->Analog2, 250);
}

TEST(K8055Configuration, KeysDefaultsAndParameters)
{
  TK8055ConnectionConfigData config;
  EXPECT_EQ(config.CardAddress, 0);
  EXPECT_EQ(config.PollInterval, 50);
  std::vector<std::string> names;
  config.GetConfig()->GetNames(names);
  // The connection's own two keys come last, after the inherited ones.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"CardAddress", "PollInterval"}));
  const auto parameters = config.EnumerateParameters();
  // The 19 parameters follow from the sampled indexes: 5 digital inputs (0–4), 8 digital outputs
  // (5–12), "all" (13), 2 analog inputs (14–15), 2 analog outputs (16–17) and "all" (18).
  ASSERT_EQ(parameters.size(), 19u);
  ExpectDeclaredParameters({parameters[0], parameters[5], parameters[13], parameters[14], parameters[16],
                            parameters[18]},
                           {{"digital/in/1", "Digital Input 1", pvtBoolean, paRead},
                            {"digital/out/1", "Digital Out 1", pvtBoolean, paWrite},
                            {"digital/out/all", "All Digital Out", pvtBoolean, paWrite},
                            {"analog/in/1", "Analog Input 1", pvtInteger, paRead},
                            {"analog/out/1", "Analog Output 1", pvtInteger, paWrite},
                            {"analog/out/all", "All Analog Out", pvtInteger, paWrite}});
}

// Each write changes one channel and keeps the others from earlier steps. digital/out/3 is bit 2
// (0x04) and out/8 is bit 7 (0x80). On an analog output, a boolean becomes 255 or 0. The "all"
// parameters set both analog bytes or all eight digital bits.
TEST_F(K8055, WritesChangeOneChannelOfTheBoardsOutputs)
{
  TSimulatedK8055 board(*fUsb, 0);
  Start(0);
  const struct {
    std::string Name;
    TParameterValue Value;
    TK8055Outputs After;
  } steps[] = {
      {"digital/out/3", TParameterValue::FromBoolean(true), {0x04, 0, 0}},
      {"digital/out/8", TParameterValue::FromString("1"), {0x84, 0, 0}},
      {"digital/out/3", TParameterValue::FromInteger(0), {0x80, 0, 0}},
      {"analog/out/2", TParameterValue::FromInteger(128), {0x80, 0, 128}},
      {"analog/out/1", TParameterValue::FromBoolean(true), {0x80, 255, 128}},
      {"analog/out/1", TParameterValue::FromBoolean(false), {0x80, 0, 128}},
      {"analog/out/all", TParameterValue::FromInteger(200), {0x80, 200, 200}},
      {"analog/out/all", TParameterValue::FromBoolean(false), {0x80, 0, 0}},
      {"digital/out/all", TParameterValue::FromBoolean(true), {0xFF, 0, 0}},
      {"digital/out/all", TParameterValue::FromBoolean(false), {0x00, 0, 0}},
  };
  size_t writes = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name + " " + step.Value.ToString());
    Write(step.Name, step.Value);
    // The pre-increment makes each step wait for one more packet than the step before, so each
    // write sends its own packet.
    ASSERT_TRUE(board.Device().WaitForWrites(++writes));
    EXPECT_EQ(board.Outputs(), step.After);
  }
  // Each of the 10 writes is echoed, and the first echo is the first write.
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= std::size(steps); }));
  EXPECT_EQ(Reported().front(), (std::pair<std::string, std::string>{"digital/out/3", "true"})) << "echoed";
}

TEST_F(K8055, WritesOutsideTheChannelsOrValuesChangeNothing)
{
  TSimulatedK8055 board(*fUsb, 0);
  Start(0);
  Write("analog/out/2", TParameterValue::FromInteger(100));
  ASSERT_TRUE(board.Device().WaitForWrites(1));
  // Each of these is refused without a packet. The cases are analog values outside 0–255, digital
  // outputs 0, 9 and 10, a third analog output, and a write to an input.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, TParameterValue>>{{"analog/out/2", TParameterValue::FromInteger(300)},
                                                            {"analog/out/2", TParameterValue::FromInteger(-5)},
                                                            {"analog/out/all", TParameterValue::FromInteger(256)},
                                                            {"digital/out/9", TParameterValue::FromBoolean(true)},
                                                            {"digital/out/0", TParameterValue::FromBoolean(true)},
                                                            {"analog/out/3", TParameterValue::FromInteger(5)},
                                                            {"digital/out/10", TParameterValue::FromBoolean(true)},
                                                            {"digital/in/1", TParameterValue::FromBoolean(true)}})
    Write(name, value);
  // The valid write is checked last. The test relies on writes being handled in order, so when its
  // packet arrives the refused writes have been handled.
  Write("digital/out/1", TParameterValue::FromBoolean(true));  // the end mark
  ASSERT_TRUE(board.Device().WaitForWrites(2));
  EXPECT_EQ(board.Device().Writes().size(), 2u);
  // Analog 2 still holds 100 from the first write, and only the two accepted writes are echoed.
  EXPECT_EQ(board.Outputs(), (TK8055Outputs{0x01, 0, 100}));
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 2; }));
  EXPECT_EQ(Reported(), (TReported{{"analog/out/2", "100"}, {"digital/out/1", "true"}}));
}

// The inputs are set before Start, so the first poll already sees them. Off inputs and zero analog
// values are not reported at first; only input 3 and analog 2 at 77 are. Later, only the changes
// are reported: inputs 1 and 5 on, input 3 off and analog 1. Analog 2 stays at 77 and is not
// reported again.
TEST_F(K8055, PollsReportInputsAsTheyChange_OffAndZeroAtFirstAreNotReported)
{
  TSimulatedK8055 board(*fUsb, 2);
  board.SetInputs(0x04, 0, 77);  // input 3 on, analog 2 at 77
  Start(2);
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 2; }));
  EXPECT_EQ(Reported(), (TReported{{"digital/in/3", "true"}, {"analog/in/2", "77"}}));
  ClearStates();
  board.SetInputs(0x11, 5, 77);  // input 3 off, inputs 1 and 5 on, analog 1 at 5
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 4; }));
  EXPECT_EQ(Reported(), (TReported{{"digital/in/1", "true"}, {"digital/in/3", "false"}, {"digital/in/5", "true"},
                                   {"analog/in/1", "5"}}));
}

// The only board is at address 1, so opening address 0 fails and Start throws with this message.
TEST_F(K8055, ABoardAtAnotherAddressFailsTheStart)
{
  TSimulatedK8055 board(*fUsb, 1);
  auto& connection = AddConnection<TK8055Connection>(R"({"CardAddress": 0})");
  try {
    connection.Start();
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenDevice(0): -1");
  }
}

TEST_F(K8055, TwoBoardsSideBySideKeepTheirOwnOutputs)
{
  // Each connection works only on its own board. The two writes to k3 add up to digital 0x02 with
  // analog 1 at 9, and board 0 gets only its own bit.
  TSimulatedK8055 board0(*fUsb, 0), board3(*fUsb, 3);
  auto& first = AddConnection<TK8055Connection>(R"({"ID": "k0", "CardAddress": 0, "PollInterval": 5})");
  auto& second = AddConnection<TK8055Connection>(R"({"ID": "k3", "CardAddress": 3, "PollInterval": 5})");
  first.Start();
  second.Start();
  WriteTo("k0", "digital/out/1", TParameterValue::FromBoolean(true));
  WriteTo("k3", "digital/out/2", TParameterValue::FromBoolean(true));
  WriteTo("k3", "analog/out/1", TParameterValue::FromInteger(9));
  ASSERT_TRUE(board0.Device().WaitForWrites(1));
  ASSERT_TRUE(board3.Device().WaitForWrites(2));
  EXPECT_EQ(board0.Outputs(), (TK8055Outputs{0x01, 0, 0}));
  EXPECT_EQ(board3.Outputs(), (TK8055Outputs{0x02, 9, 0}));
}

TEST_F(K8055, AnUnpluggedBoardIsAConnectionProblem_FailedWritesAreNotEchoed)
{
  TSimulatedK8055 board(*fUsb, 0);
  auto& connection = Start(0);
  ASSERT_TRUE(WaitUntil([&] { return connection.GetState() == cssConnected; }));
  // Unplugging must move the connection to not-connected before the write is tried.
  board.Device().Unplug();
  ASSERT_TRUE(WaitUntil([&] { return connection.GetState() == cssNotConnected; }));
  Write("digital/out/1", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    const auto logs = Logs();
    return std::any_of(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
      return iLog.Level == llWarning && iLog.Text.find("hid_write: device disconnected") != std::string::npos;
    });
  }));
  EXPECT_TRUE(States().empty());
  const auto logs = Logs();
  // rfind with position 0 is a prefix test. The read error must be logged once while the board
  // stays unplugged, even though polling goes on.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const TLogMessage& iLog) { return iLog.Text.rfind("Read error: ", 0) == 0; }),
            1)
      << "logged once, not on every poll";
}
