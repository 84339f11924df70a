// The USB HID layer: device selection, report delivery, an unplugged device,
// failing writes, the ID texts of the dialog, and the real library on a
// machine without USB devices.

#include "Protocols/HID/BaseHIDConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;
using namespace testutil;

namespace {

class TTestHIDConfigData final
    : public TConnectionConfigDataClass<TTestHIDConfigData, TBaseHIDConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "TestHID";
  static const TSettingsTable& SettingsTable() { return TBaseHIDConnectionConfigData::SettingsTable(); }
};

// Records the reports the base hands over.
class TReportRecorder final : public TConnectionOf<TTestHIDConfigData, TBaseHIDConnection> {
public:
  using TConnectionOf::TConnectionOf;
  using TBaseHIDConnection::Device;

  std::vector<THIDBytes> Reports()
  {
    std::lock_guard lock(fLock);
    return fReports;
  }

protected:
  void DoReportReceived(const THIDBytes& iReport) override
  {
    std::lock_guard lock(fLock);
    fReports.push_back(iReport);
  }

private:
  std::mutex fLock;
  std::vector<THIDBytes> fReports;
};

class HIDLayer : public ::testing::Test, protected TConnectionsOnBus {
protected:
  HIDLayer()
  {
    fContext.Timings.LinkCheckInterval = 20ms;
    fContext.Timings.RetryInterval = 50ms;
  }
  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

}  // namespace

TEST_F(HIDLayer, PathBeatsIdsAndSerialSelectsOneOfTwoEqualDevices)
{
  auto first = fUsb->AddDevice(FakeDeviceInfo("1-1:1.0", 0x07C0, 0x1501, "A1"));
  auto second = fUsb->AddDevice(FakeDeviceInfo("1-2:1.0", 0x07C0, 0x1501, "B2"));
  auto other = fUsb->AddDevice(FakeDeviceInfo("2-1:1.0", 0x0FD9, 0x0063));
  const struct {
    std::string Config;
    TFakeHIDDevicePtr Opened;
  } cases[] = {
      {R"({"VendorID": 1984, "ProductID": 5377})", first},
      {R"({"VendorID": 1984, "ProductID": 5377, "Serial": "B2"})", second},
      {R"({"VendorID": 1984, "ProductID": 5377, "Path": "2-1:1.0"})", other},
      {R"({"Path": "1-2:1.0", "Serial": "A1"})", second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    auto& connection = AddConnection<TReportRecorder>(c.Config);
    connection.Start();
    EXPECT_EQ(c.Opened->OpenHandles(), 1);
    EXPECT_EQ(first->OpenHandles() + second->OpenHandles() + other->OpenHandles(), 1);
    RemoveConnection(connection);
    EXPECT_EQ(c.Opened->OpenHandles(), 0) << "closed with the connection";
  }
}

TEST_F(HIDLayer, AStartWithoutItsDeviceFailsWithTheLibraryText)
{
  fUsb->AddDevice(FakeDeviceInfo("1-1:1.0", 0x07C0, 0x1501, "A1"));
  const struct {
    std::string Config, Error;
  } cases[] = {
      {R"({"VendorID": 1984, "ProductID": 5376})", "hid_open: No HID device found"},
      {R"({"VendorID": 1984, "ProductID": 5377, "Serial": "Z9"})", "hid_open: No HID device found"},
      {R"({"Path": "9-9:1.0", "VendorID": 1984, "ProductID": 5377})", "hid_open_path: No HID device found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    auto& connection = AddConnection<TReportRecorder>(c.Config);
    try {
      connection.Start();
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
}

TEST_F(HIDLayer, ReportsArriveWhole_TimeOutsDeliverNothing)
{
  auto device = fUsb->AddDevice(FakeDeviceInfo("p", 1, 2));
  auto& connection = AddConnection<TReportRecorder>(R"({"Path": "p"})");
  connection.Start();
  ASSERT_TRUE(device->WaitForReader());
  std::this_thread::sleep_for(60ms);  // several read time-outs pass
  EXPECT_TRUE(connection.Reports().empty());
  const THIDBytes longReport(1500, 0xA5);
  device->PushInput({0x01});
  device->PushInput({0x01, 0x00, 0x01});
  device->PushInput(longReport);
  ASSERT_TRUE(WaitUntil([&] { return connection.Reports().size() == 3; }));
  EXPECT_EQ(connection.Reports(), (std::vector<THIDBytes>{{0x01}, {0x01, 0x00, 0x01}, longReport}));
}

TEST_F(HIDLayer, AnUnpluggedDeviceIsAConnectionProblemLoggedUntilTheStop)
{
  auto device = fUsb->AddDevice(FakeDeviceInfo("p", 1, 2));
  auto& connection = AddConnection<TReportRecorder>(R"({"Path": "p"})");
  connection.Start();
  ASSERT_TRUE(device->WaitForReader());
  EXPECT_EQ(connection.GetState(), cssConnected);
  device->Unplug();
  ASSERT_TRUE(WaitUntil([&] {
    const auto logs = Logs();
    return std::count_if(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
             return iLog.Level == llError && iLog.Text == "Read error: hid_read_timeout: device disconnected";
           }) >= 2;
  }));
  EXPECT_EQ(connection.GetState(), cssNotConnected);
  RemoveConnection(connection);  // the retry wait ends at once
}

TEST_F(HIDLayer, FailingWritesRaiseWithTheDeviceText)
{
  auto device = fUsb->AddDevice(FakeDeviceInfo("p", 1, 2));
  auto& connection = AddConnection<TReportRecorder>(R"({"Path": "p"})");
  connection.Start();
  connection.Device()->WriteReport(0, {0xFE, 0xFF});
  EXPECT_EQ(device->Writes(), (std::vector<THIDBytes>{{0x00, 0xFE, 0xFF}}));
  device->FailWrites(true);
  EXPECT_THROW(
      {
        try {
          connection.Device()->Write({0x00, 0x01});
        } catch (const EHIDError& e) {
          EXPECT_STREQ(e.what(), "hid_write: write refused");
          throw;
        }
      },
      EHIDError);
  EXPECT_THROW(connection.Device()->SendFeatureReport({0x03, 0x08, 50}), EHIDError);
}

TEST_F(HIDLayer, ConfigurationKeysAreWrittenOnlyAwayFromTheirDefaults)
{
  TTestHIDConfigData data;
  data.ID = "x";
  data.Description = "";
  std::vector<std::string> names;
  data.GetConfig()->GetNames(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "VendorID"), 0);
  data.SetConfig(ParsePersistentStorage(
                     R"({"VendorID": 4057, "ProductID": 99, "Serial": "S", "Path": "P", "BestMatch": true})")
                     ->AsObject());
  names.clear();
  data.GetConfig()->GetNames(names);
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VendorID", "ProductID", "Serial", "Path", "BestMatch"}));
  EXPECT_EQ(data.VendorID, 4057);
  EXPECT_TRUE(data.BestMatch);
}

TEST(HIDIDText, HexadecimalBothWays)
{
  const struct {
    std::string Text;
    int32_t ID;
    std::string Shown;
  } cases[] = {
      {"07c0", 1984, "07c0"}, {"1501", 5377, "1501"}, {"0FD9", 0x0FD9, "0fd9"}, {"63", 0x63, "0063"},
      {"xyz", 0, ""},         {"", 0, ""},            {"12345", 0x2345, "2345"}, {" 07c0", 0, ""},
      {"-1", 0, ""},          {"123456789", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(HIDIDFromText(c.Text), c.ID);
    EXPECT_EQ(HIDIDToText(HIDIDFromText(c.Text)), c.Shown);
  }
}

// The real hidapi library, whatever is plugged into this machine: listing
// works, and a device no maker has (vendor 0xFFFF) or a path that names no
// device cannot be opened.
TEST(HIDLibrary, EnumerationWorksAndAbsentDevicesFailCleanly)
{
  std::vector<THIDDeviceInfo> devices;
  EXPECT_NO_THROW(devices = EnumerateHIDDevices(0, 0));
  for (const auto& device : devices) EXPECT_FALSE(device.Path.empty());
  EXPECT_NO_THROW(devices = EnumerateHIDDevices(0xFFFF, 0xFFFE));
  EXPECT_TRUE(devices.empty());
  EXPECT_THROW(OpenHIDDevice(0xFFFF, 0xFFFE, ""), EHIDError);
  EXPECT_THROW(OpenHIDDevicePath("255-255:255.255"), EHIDError);
}
