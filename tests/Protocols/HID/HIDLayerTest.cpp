// The USB HID layer: device selection, report delivery, an unplugged device,
// failing writes, why an open failed (not found, permission, busy, gone), the
// ID texts of the dialog, and the real library on a machine without USB
// devices.

#include "Protocols/HID/BaseHIDConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
using namespace testutil;

namespace {

class TTestHIDConfigData final
    : public TConnectionConfigDataClass<TTestHIDConfigData, TBaseHIDConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "TestHID";
  // Forwarding to the base table means the keys this test type reads and writes are the base HID
  // keys; the configuration test below relies on that for its five trailing names.
  static const TSettingsTable& SettingsTable() { return TBaseHIDConnectionConfigData::SettingsTable(); }
};

// Records the reports the base hands over.
class TReportRecorder final : public TConnectionOf<TTestHIDConfigData, TBaseHIDConnection> {
public:
  using TConnectionOf::TConnectionOf;
  using TBaseHIDConnection::Device;

  // Returns a copy taken under the lock, so the test thread can poll while reports are still being
  // appended.
  std::vector<THIDBytes> Reports()
  {
    std::lock_guard lock(fLock);
    return fReports;
  }

protected:
  // The base calls this once per report; the lock pairs it with Reports(), which the test thread
  // reads concurrently.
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
    // Short intervals let the unplug test see the read error repeat and then see the retry within
    // WaitUntil's limit.
    fContext.Timings.LinkCheckInterval = 20ms;
    fContext.Timings.RetryInterval = 50ms;
  }
  // fUsb is declared before fUseFakes, so the backend exists when the override takes it. Members
  // are destroyed in reverse order, so the override is removed before the backend is released.
  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

}  // namespace

// The IDs are given in decimal: 1984 is 0x07C0 and 5377 is 0x1501, so the first two devices both
// match. With no serial, the first one added is opened. A Path wins over matching IDs (case three)
// and over a Serial that names another device (case four).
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
    // Exactly one handle is open across all three devices, so selection never opens a second
    // candidate.
    EXPECT_EQ(first->OpenHandles() + second->OpenHandles() + other->OpenHandles(), 1);
    RemoveConnection(connection);
    EXPECT_EQ(c.Opened->OpenHandles(), 0) << "closed with the connection";
  }
}

TEST_F(HIDLayer, AFailedStartSaysWhy)
{
  // In the expected texts, each node number matches the device's place in this list (1-3 gives
  // 003, 1-7 gives 007).
  fUsb->AddDevice(FakeDeviceInfo("1-1:1.0", 0x07C0, 0x1501, "A1"));                  // node 001
  fUsb->AddDevice(FakeDeviceInfo("1-2:1.0", 0x0FD9, 0x0060))->Refuse(EACCES);        // node 002
  // Both devices fail with EBUSY; the holder decides the text. "usbfs" reads as another program,
  // "usbhid" names the kernel driver, and no holder (1-7) gives a plain "is busy".
  fUsb->AddDevice(FakeDeviceInfo("1-3:1.0", 0x10CF, 0x5500))->Refuse(EBUSY, "usbfs");
  fUsb->AddDevice(FakeDeviceInfo("1-4:1.0", 0x10CF, 0x5501))->Refuse(EBUSY, "usbhid");
  // Even with Serial "S1" asked for, this device reports permission denied, not "not found",
  // because its serial cannot be read.
  fUsb->AddDevice(FakeDeviceInfo("1-5:1.0", 0x0FD9, 0x006D))->Refuse(EPERM);         // serial unreadable
  // An errno with no special wording falls through to its system text, here "Input/output error".
  fUsb->AddDevice(FakeDeviceInfo("1-6:1.0", 0x07C0, 0x1502))->Refuse(EIO);
  fUsb->AddDevice(FakeDeviceInfo("1-7:1.0", 0x07C0, 0x1503))->Refuse(EBUSY);
  const struct {
    std::string Config, Error;
  } cases[] = {
      {R"({"VendorID": 1984, "ProductID": 5376})", "hid_open: device 07c0:1500 not found (not plugged in)"},
      {R"({"VendorID": 1984, "ProductID": 5377, "Serial": "Z9"})",
       R"(hid_open: device 07c0:1501 with serial "Z9" not found (not plugged in))"},
      {R"({"Path": "9-9:1.0", "VendorID": 1984, "ProductID": 5377})",
       R"(hid_open_path: no device at "9-9:1.0" (not plugged in))"},
      {R"({"VendorID": 4057, "ProductID": 96})", "hid_open: permission denied on /dev/bus/usb/001/002 (device 0fd9:0060)"},
      {R"({"Path": "1-2:1.0"})", "hid_open_path: permission denied on /dev/bus/usb/001/002 (device 0fd9:0060)"},
      {R"({"VendorID": 4057, "ProductID": 109, "Serial": "S1"})",
       "hid_open: permission denied on /dev/bus/usb/001/005 (device 0fd9:006d)"},
      {R"({"VendorID": 4303, "ProductID": 21760})",
       "hid_open: device 10cf:5500 is busy: another program has claimed it (/dev/bus/usb/001/003)"},
      {R"({"VendorID": 4303, "ProductID": 21761})",
       R"(hid_open: device 10cf:5501 is busy: the kernel driver "usbhid" holds it (/dev/bus/usb/001/004))"},
      {R"({"VendorID": 1984, "ProductID": 5379})", "hid_open: device 07c0:1503 is busy (/dev/bus/usb/001/007)"},
      {R"({"VendorID": 1984, "ProductID": 5378})",
       "hid_open: /dev/bus/usb/001/006 (device 07c0:1502): Input/output error"},
  };
  // The hex in the messages is the decimal config turned round: 4303 and 21761 become 10cf:5501.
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

// The backend lists one device but opens nothing and answers with a generic error text. The real
// node probe then finds the node missing, and that decides the message rather than the library's
// text.
TEST_F(HIDLayer, ADeviceUnpluggedBetweenListingAndOpeningIsNamed)
{
  // Listed by the library, but its node vanished before the open.
  class TVanishing final : public IHIDBackend {
  public:
    std::vector<THIDDeviceInfo> Enumerate(uint16_t, uint16_t) override
    {
      return {FakeDeviceInfo("3-1.4:1.2", 0x0FD9, 0x0080)};
    }
    std::unique_ptr<IHIDDeviceHandle> Open(uint16_t, uint16_t, const std::string&) override { return nullptr; }
    std::unique_ptr<IHIDDeviceHandle> OpenPath(const std::string&) override { return nullptr; }
    std::string Error() override { return "unknown error"; }
    std::string DeviceNode(const std::string& iPath) override
    {
      // ":1.2" at the end of the path gives interface 2.
      EXPECT_EQ(HIDPathInterface(iPath), 2);
      return "/nonexistent/bus/usb/003/009";  // the real probe finds nothing there
    }
  };
  // This replaces the fixture's fake backend for this test only.
  THIDBackendOverride vanishing(std::make_shared<TVanishing>());
  try {
    OpenHIDDevice(0x0FD9, 0x0080, "");
    ADD_FAILURE() << "opened";
  } catch (const EHIDError& e) {
    EXPECT_STREQ(e.what(), "hid_open: device 0fd9:0080 was unplugged (/nonexistent/bus/usb/003/009 is gone)");
  }
}

// Each PushInput is one report. A one-byte report, a report with a zero byte inside and a
// 1500-byte report each arrive as pushed, in order, neither merged nor cut.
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
  // Two identical error entries show that the connection kept retrying after the first failure
  // instead of giving up.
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
  // WriteReport puts the report ID in front of the data, so ID 0 and {FE FF} reach the device as
  // 00 FE FF.
  connection.Device()->WriteReport(0, {0xFE, 0xFF});
  EXPECT_EQ(device->Writes(), (std::vector<THIDBytes>{{0x00, 0xFE, 0xFF}}));
  device->FailWrites(true);
  // The inner catch checks the message and rethrows, so EXPECT_THROW still checks the type. The
  // message is "hid_write: " followed by the device's own text.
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
  // Feature reports go through the same failing path and raise the same type.
  EXPECT_THROW(connection.Device()->SendFeatureReport({0x03, 0x08, 50}), EHIDError);
}

TEST_F(HIDLayer, ConfigurationKeysAreWrittenOnlyAwayFromTheirDefaults)
{
  TTestHIDConfigData data;
  data.ID = "x";
  data.Description = "";
  std::vector<std::string> names;
  data.GetConfig()->GetNames(names);
  // Left at its default, VendorID is not written at all.
  EXPECT_EQ(std::count(names.begin(), names.end(), "VendorID"), 0);
  data.SetConfig(ParsePersistentStorage(
                     R"({"VendorID": 4057, "ProductID": 99, "Serial": "S", "Path": "P", "BestMatch": true})")
                     ->AsObject());
  names.clear();
  data.GetConfig()->GetNames(names);
  // ID and Description come first, so only the last five names are checked. After loading
  // non-default values, all five HID keys are written, in this order.
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VendorID", "ProductID", "Serial", "Path", "BestMatch"}));
  EXPECT_EQ(data.VendorID, 4057);
  EXPECT_TRUE(data.BestMatch);
}

// IDs are up to four hex digits, upper- or lower-case, and shown as four lower-case digits: "63"
// shows as "0063". Five digits keep the low four (0x12345 becomes 0x2345). Nine digits, a sign, a
// leading space or a non-hex character all give 0, which shows as empty text.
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
// device cannot be opened, with the reason.
TEST(HIDLibrary, EnumerationWorksAndAbsentDevicesSayNotFound)
{
  std::vector<THIDDeviceInfo> devices;
  // Vendor and product 0 list every device, and each one listed must carry a path.
  EXPECT_NO_THROW(devices = EnumerateHIDDevices(0, 0));
  for (const auto& device : devices) EXPECT_FALSE(device.Path.empty());
  EXPECT_NO_THROW(devices = EnumerateHIDDevices(0xFFFF, 0xFFFE));
  EXPECT_TRUE(devices.empty());
  try {
    OpenHIDDevice(0xFFFF, 0xFFFE, "");
    ADD_FAILURE() << "opened";
  } catch (const EHIDError& e) {
    EXPECT_STREQ(e.what(), "hid_open: device ffff:fffe not found (not plugged in)");
  }
  // This path names no device on any machine, so opening it must throw.
  EXPECT_THROW(OpenHIDDevicePath("255-255:255.255"), EHIDError);
}

// The device node behind the library's path, found through a sysfs tree.
TEST(HIDLibrary, DeviceNodeFromSysfs)
{
  // Each device directory holds busnum and devnum. Bus 1 and device 17 give /dev/bus/usb/001/017,
  // each number padded to three digits.
  TTempDir sysfs{"ordalink-hid-sysfs"};
  std::filesystem::create_directories(sysfs.Path() / "1-2.3");
  WriteFile(sysfs.Path() / "1-2.3" / "busnum", "1\n");
  WriteFile(sysfs.Path() / "1-2.3" / "devnum", "17\n");
  std::filesystem::create_directories(sysfs.Path() / "2-1");
  WriteFile(sysfs.Path() / "2-1" / "busnum", "2\n");  // no devnum
  const struct {
    std::string Path, Node;
    int Interface;
  } cases[] = {
      {"1-2.3:1.0", "/dev/bus/usb/001/017", 0},
      {"1-2.3:1.2", "/dev/bus/usb/001/017", 2},
      {"2-1:1.0", "", 0},
      {"1-9:1.0", "", 0},
      {"/dev/hidraw0", "", 0},
      {"1-2.3", "", 0},
      {"../1-2.3:1.0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(HIDUSBDeviceNode(c.Path, sysfs.Path()), c.Node);
    EXPECT_EQ(HIDPathInterface(c.Path), c.Interface);
  }
}

TEST(HIDLibrary, ProbingANodeNamesTheErrno)
{
  TTempDir dir{"ordalink-hid-node"};
  EXPECT_EQ(ProbeHIDDeviceNode((dir.Path() / "missing").string(), 0).Error, ENOENT);
  // Not a USB device node: it opens, and there is nothing more to tell.
  WriteFile(dir.Path() / "plain", "");
  // A plain file opens without error and has no holder to name.
  const THIDNodeProbe plain = ProbeHIDDeviceNode((dir.Path() / "plain").string(), 0);
  EXPECT_EQ(plain.Error, 0);
  EXPECT_EQ(plain.Holder, "");
  // Root is skipped because it bypasses file permission bits.
  if (geteuid() != 0) {
    // The file stays readable, so EACCES here shows that the probe asks for write access as well.
    std::filesystem::permissions(dir.Path() / "plain", std::filesystem::perms::owner_read);
    EXPECT_EQ(ProbeHIDDeviceNode((dir.Path() / "plain").string(), 0).Error, EACCES);
  }
}
