#pragma once
// USB HID devices: finding, opening, reading and writing them.
//
// Everything goes through one backend whose calls mirror hidapi's (enumerate,
// open by IDs or by path, non-blocking switch, read with time-out, write,
// feature report, error text, close). The program's backend is hidapi's libusb
// variant: the kernel's HID driver ignores some of the boards we talk to (the
// K8055 and the IOWarrior have no hidraw node), so only libusb reaches all of
// them. That variant has no error texts of its own; when an open fails, the
// layer asks the system itself: it finds the device's USB device node
// ("/dev/bus/usb/001/005", through sysfs from the library's path "1-2:1.0"),
// opens it and claims the interface as the library would, and names what
// failed: no such device, permission denied on the node, the device busy (and
// who holds it), or gone. Tests put scripted fake devices in its place with
// THIDBackendOverride.
//
// THIDDevice is one open device: reads return exactly the bytes of one input
// report, writes and feature reports of one device are serialised by its
// write lock, and every failing call raises EHIDError "<call>: <error text>".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using THIDBytes = std::vector<uint8_t>;

// One enumerated device.
struct THIDDeviceInfo {
  std::string Path;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string SerialNumber;  // UTF-8
  uint16_t ReleaseNumber = 0;
  std::string ManufacturerString;
  std::string ProductString;
  uint16_t UsagePage = 0;
  uint16_t Usage = 0;
  int32_t InterfaceNumber = -1;
};

class EHIDError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One open device handle of a backend (hid_device). Closed when destroyed.
// The calls return what hidapi's return: -1 on error.
class IHIDDeviceHandle {
public:
  virtual ~IHIDDeviceHandle() = default;
  virtual int SetNonBlocking(bool iNonBlocking) = 0;
  // Bytes read into ioBuffer, 0 when the time-out passed, -1 on error.
  virtual int ReadTimeout(uint8_t* ioBuffer, size_t iLength, int iMilliseconds) = 0;
  // Bytes written (the first byte is the report ID), -1 on error.
  virtual int Write(const uint8_t* iData, size_t iLength) = 0;
  virtual int SendFeatureReport(const uint8_t* iData, size_t iLength) = 0;
  // The text of the handle's last error.
  virtual std::string Error() = 0;
};

// What the system says about a USB device node the library could not use.
struct THIDNodeProbe {
  int Error = 0;       // errno of opening the node or claiming the interface; 0: usable
  std::string Holder;  // with EBUSY: the driver that holds the interface ("usbfs": another program)
};

// The USB device node ("/dev/bus/usb/001/005") of the device at hidapi's
// libusb path iPath ("<bus>-<port>[.<port>...]:<config>.<interface>"), read
// from the device's "busnum" and "devnum" in iSysfsDevices; empty when the path
// has not that form or sysfs does not know the device.
std::string HIDUSBDeviceNode(const std::string& iPath,
                             const std::filesystem::path& iSysfsDevices = "/sys/bus/usb/devices",
                             const std::filesystem::path& iDeviceRoot = "/dev/bus/usb");
// The interface number in hidapi's libusb path (after the last "."), else 0.
int HIDPathInterface(const std::string& iPath);
// Opens iNode read-write and claims interface iInterface as libusb does (the
// kernel driver holding it is named), then lets both go. A node that is no
// USB device node (no claim possible) counts as usable.
THIDNodeProbe ProbeHIDDeviceNode(const std::string& iNode, int iInterface);

// The library of HID devices (hidapi's calls).
class IHIDBackend {
public:
  virtual ~IHIDBackend() = default;
  // 0 as vendor or product matches any.
  virtual std::vector<THIDDeviceInfo> Enumerate(uint16_t iVendorID, uint16_t iProductID) = 0;
  // The first device that matches (an empty serial matches any); null on failure.
  virtual std::unique_ptr<IHIDDeviceHandle> Open(uint16_t iVendorID, uint16_t iProductID,
                                                 const std::string& iSerial) = 0;
  // Null on failure.
  virtual std::unique_ptr<IHIDDeviceHandle> OpenPath(const std::string& iPath) = 0;
  // The text of the last failure that had no handle (enumeration, open).
  virtual std::string Error() = 0;
  // The device node the device at iPath is reached through; empty when unknown.
  virtual std::string DeviceNode(const std::string& iPath) { return HIDUSBDeviceNode(iPath); }
  // Tries iNode as the library would use it.
  virtual THIDNodeProbe ProbeDeviceNode(const std::string& iNode, int iInterface)
  {
    return ProbeHIDDeviceNode(iNode, iInterface);
  }
};

// The backend in use: hidapi (libusb), unless a test put another in place.
std::shared_ptr<IHIDBackend> CurrentHIDBackend();

// Puts iBackend in place of the current backend while it lives (tests).
class THIDBackendOverride {
public:
  explicit THIDBackendOverride(std::shared_ptr<IHIDBackend> iBackend);
  ~THIDBackendOverride();
  THIDBackendOverride(const THIDBackendOverride&) = delete;
  THIDBackendOverride& operator=(const THIDBackendOverride&) = delete;

private:
  std::shared_ptr<IHIDBackend> fPrevious;
};

// The devices of the current backend in its order; 0 as vendor or product
// matches any. Raises EHIDError "hid_enumerate: %s" when the library fails.
std::vector<THIDDeviceInfo> EnumerateHIDDevices(uint16_t iVendorID, uint16_t iProductID);

// An open handle of the current backend: the first device that matches the
// IDs (and the serial, unless it is empty), or the device at iPath. Raise
// EHIDError "hid_open: %s" / "hid_open_path: %s" saying why: not found (not
// plugged in), permission denied on the device node, busy, unplugged.
std::unique_ptr<IHIDDeviceHandle> OpenHIDDevice(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial);
std::unique_ptr<IHIDDeviceHandle> OpenHIDDevicePath(const std::string& iPath);

// Report bytes as two-digit upper-case hexadecimal values separated by blanks.
std::string HIDBytesToHex(const THIDBytes& iBytes);

class THIDDevice {
public:
  // Size of the read buffer: the longest input report taken.
  static constexpr size_t cBufferSize = 2048;

  explicit THIDDevice(std::unique_ptr<IHIDDeviceHandle> iHandle);
  virtual ~THIDDevice();
  THIDDevice(const THIDDevice&) = delete;
  THIDDevice& operator=(const THIDDevice&) = delete;

  void SetNonBlockingRead(bool iValue);
  // One input report, exactly as long as the device sent it; empty after the
  // time-out. Raises EHIDError "hid_read_timeout: %s".
  THIDBytes Read(int iTimeout);
  // The bytes as they are (first byte = report ID). Raises EHIDError "hid_write: %s".
  void Write(const THIDBytes& iData);
  // The report ID, then iData.
  void WriteReport(uint8_t iID, const THIDBytes& iData);
  // First byte = report ID. Raises EHIDError "hid_send_feature_report: %s".
  void SendFeatureReport(const THIDBytes& iData);

protected:
  // Held by a type that sends several reports that must follow each other.
  std::mutex fWriteLock;
  // Write with fWriteLock already held.
  void WriteLocked(const THIDBytes& iData);

private:
  std::unique_ptr<IHIDDeviceHandle> fDevice;
  THIDBytes fBuffer;  // read thread only
};
