/*
 * Implements HID access over hidapi behind a replaceable backend. THidapiBackend and THidapiHandle
 * forward to hidapi; CurrentHIDBackend hands out the process-wide backend under gBackendLock;
 * THIDBackendOverride swaps it for as long as it lives. When an open fails, OpenHIDDevice and
 * OpenHIDDevicePath enumerate candidates and probe their USB device nodes through sysfs and
 * usbdevfs ioctls to build the EHIDError text. THIDDevice wraps one handle, turns negative returns
 * into EHIDError, and serialises writes under fWriteLock.
 */
#include "Protocols/HID/HID.h"

#include "Classes/Text/Hex.h"
#include "Classes/Text/Utf8.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <hidapi.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <system_error>
#include <utility>

namespace {

// hidapi's wide texts as UTF-8 (wchar_t holds UTF-32 here).
std::string WideToUtf8(const wchar_t* iText)
{
  std::string result;
  // A null text, such as a serial hidapi could not read, becomes an empty string.
  if (!iText) return result;
  // Each wchar_t is taken as one code point and appended as UTF-8.
  for (; *iText; ++iText) AppendUtf8(result, static_cast<char32_t>(*iText));
  return result;
}

// The library's error text; empty where it has none (its libusb variant
// answers every call with the same placeholder).
std::string LibraryErrorText(const wchar_t* iText)
{
  std::string text = WideToUtf8(iText);
  return text == "hid_error is not implemented yet" ? std::string() : text;
}

class THidapiHandle final : public IHIDDeviceHandle {
public:
  // The node is kept only so Error can tell an unplugged device from other failures.
  THidapiHandle(hid_device* iDevice, std::string iNode) : fDevice(iDevice), fNode(std::move(iNode)) {}
  // The handle owns the hid_device; destroying it closes the device.
  ~THidapiHandle() override { hid_close(fDevice); }

  int SetNonBlocking(bool iNonBlocking) override { return hid_set_nonblocking(fDevice, iNonBlocking ? 1 : 0); }
  int ReadTimeout(uint8_t* ioBuffer, size_t iLength, int iMilliseconds) override
  {
    return hid_read_timeout(fDevice, ioBuffer, iLength, iMilliseconds);
  }
  int Write(const uint8_t* iData, size_t iLength) override { return hid_write(fDevice, iData, iLength); }
  int SendFeatureReport(const uint8_t* iData, size_t iLength) override
  {
    return hid_send_feature_report(fDevice, iData, iLength);
  }
  std::string Error() override
  {
    std::string text = LibraryErrorText(hid_error(fDevice));
    if (!text.empty()) return text;
    std::error_code error;
    // The error_code overload keeps exists from throwing. A node that no longer exists is reported
    // as an unplugged device.
    if (!fNode.empty() && !std::filesystem::exists(fNode, error)) return "device unplugged (" + fNode + " is gone)";
    return "unknown error";
  }

private:
  hid_device* const fDevice;
  const std::string fNode;  // the USB device node, where known
};

// hidapi keeps one library state for the process; hid_init before every
// enumeration and open is harmless once it has run.
class THidapiBackend final : public IHIDBackend {
public:
  std::vector<THIDDeviceInfo> Enumerate(uint16_t iVendorID, uint16_t iProductID) override
  {
    hid_init();
    std::vector<THIDDeviceInfo> result;
    // A null list (no devices or a failure) skips the loop and gives an empty result.
    hid_device_info* list = hid_enumerate(iVendorID, iProductID);
    for (const hid_device_info* item = list; item; item = item->next) {
      THIDDeviceInfo info;
      // A null path becomes an empty string because std::string cannot be built from a null
      // pointer.
      info.Path = item->path ? item->path : "";
      info.VendorID = item->vendor_id;
      info.ProductID = item->product_id;
      info.SerialNumber = WideToUtf8(item->serial_number);
      info.ReleaseNumber = item->release_number;
      info.ManufacturerString = WideToUtf8(item->manufacturer_string);
      info.ProductString = WideToUtf8(item->product_string);
      info.UsagePage = item->usage_page;
      info.Usage = item->usage;
      info.InterfaceNumber = item->interface_number;
      result.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return result;
  }

  // As hid_open does: the first enumerated device with the IDs and the
  // serial, opened by its path (which the handle keeps for its errors).
  std::unique_ptr<IHIDDeviceHandle> Open(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial) override
  {
    for (const THIDDeviceInfo& device : Enumerate(iVendorID, iProductID))
      if (iSerial.empty() || device.SerialNumber == iSerial) return OpenPath(device.Path);
    return nullptr;
  }

  std::unique_ptr<IHIDDeviceHandle> OpenPath(const std::string& iPath) override
  {
    hid_init();
    hid_device* device = hid_open_path(iPath.c_str());
    if (!device) return nullptr;
    // DeviceNode is the virtual backend call; by default it resolves through sysfs and may return
    // an empty string.
    return std::make_unique<THidapiHandle>(device, DeviceNode(iPath));
  }

  std::string Error() override
  {
    // hid_error with a null device is the library-wide error of the last enumeration or open.
    std::string text = LibraryErrorText(hid_error(nullptr));
    return text.empty() ? "unknown error" : text;
  }
};

std::string DeviceName(const THIDDeviceInfo& iDevice)
{
  // VendorID 0x4D8 and ProductID 0x3F give "device 04d8:003f".
  return fmt::format("device {:04x}:{:04x}", iDevice.VendorID, iDevice.ProductID);
}

// Why the system refuses the first of iCandidates it refuses; empty when it
// refuses none (or knows no node of theirs).
std::string ExplainRefusal(IHIDBackend& iBackend, const std::vector<THIDDeviceInfo>& iCandidates)
{
  for (const THIDDeviceInfo& device : iCandidates) {
    // Going through the backend lets a test backend supply its own nodes and probe results.
    const std::string node = iBackend.DeviceNode(device.Path);
    if (node.empty()) continue;
    const THIDNodeProbe probe = iBackend.ProbeDeviceNode(
        node, device.InterfaceNumber >= 0 ? device.InterfaceNumber : HIDPathInterface(device.Path));
    const std::string name = DeviceName(device);
    switch (probe.Error) {
    // This node is usable, so the next candidate is probed.
    case 0: continue;
    case EACCES:
    case EPERM: return fmt::format("permission denied on {} ({})", node, name);
    case EBUSY:
      if (probe.Holder == "usbfs") return fmt::format("{} is busy: another program has claimed it ({})", name, node);
      if (!probe.Holder.empty())
        return fmt::format("{} is busy: the kernel driver \"{}\" holds it ({})", name, probe.Holder, node);
      return fmt::format("{} is busy ({})", name, node);
    case ENOENT:
    case ENODEV: return fmt::format("{} was unplugged ({} is gone)", name, node);
    // Any other errno is reported with the system's message for it.
    default: return fmt::format("{} ({}): {}", node, name, std::generic_category().message(probe.Error));
    }
  }
  return {};
}

std::mutex gBackendLock;
std::shared_ptr<IHIDBackend> gBackend;  // null: hidapi

}  // namespace

std::shared_ptr<IHIDBackend> CurrentHIDBackend()
{
  std::lock_guard lock(gBackendLock);
  // The hidapi backend is created on first use. Callers get a shared_ptr copy, so a backend stays
  // alive while in use even if an override ends.
  if (!gBackend) gBackend = std::make_shared<THidapiBackend>();
  return gBackend;
}

THIDBackendOverride::THIDBackendOverride(std::shared_ptr<IHIDBackend> iBackend)
{
  std::lock_guard lock(gBackendLock);
  // The previous backend, possibly null, is restored by the destructor. Nested overrides must
  // therefore end in the reverse order of their creation.
  fPrevious = std::exchange(gBackend, std::move(iBackend));
}

THIDBackendOverride::~THIDBackendOverride()
{
  std::lock_guard lock(gBackendLock);
  // Restoring null makes the next CurrentHIDBackend create a fresh hidapi backend.
  gBackend = std::move(fPrevious);
}

std::vector<THIDDeviceInfo> EnumerateHIDDevices(uint16_t iVendorID, uint16_t iProductID)
{
  return CurrentHIDBackend()->Enumerate(iVendorID, iProductID);
}

std::unique_ptr<IHIDDeviceHandle> OpenHIDDevice(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial)
{
  const std::shared_ptr<IHIDBackend> backend = CurrentHIDBackend();
  std::unique_ptr<IHIDDeviceHandle> handle = backend->Open(iVendorID, iProductID, iSerial);
  if (handle) return handle;
  // The error text is read right after the failed open, before Enumerate can replace it.
  const std::string library = backend->Error();
  // A device whose serial cannot be read (no access) may be the one asked for.
  std::vector<THIDDeviceInfo> candidates = backend->Enumerate(iVendorID, iProductID);
  // This keeps devices whose serial matches or could not be read. Asked for "A1", devices "A1" and
  // "" stay and "B2" is dropped.
  std::erase_if(candidates, [&](const THIDDeviceInfo& iDevice) {
    return !iSerial.empty() && !iDevice.SerialNumber.empty() && iDevice.SerialNumber != iSerial;
  });
  std::string why = ExplainRefusal(*backend, candidates);
  // When no probe explains the failure, the text tells a listed device that failed to open from
  // one that is absent.
  if (why.empty()) {
    const std::string name = fmt::format("device {:04x}:{:04x}", iVendorID, iProductID);
    // Only an exact serial match counts as listed, so a device with an unreadable serial leads to
    // "not found".
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const THIDDeviceInfo& iDevice) {
      return iSerial.empty() || iDevice.SerialNumber == iSerial;
    });
    if (listed) why = fmt::format("{} could not be opened: {}", name, library);
    else if (iSerial.empty()) why = name + " not found (not plugged in)";
    else why = fmt::format("{} with serial \"{}\" not found (not plugged in)", name, iSerial);
  }
  throw EHIDError("hid_open: " + why);
}

std::unique_ptr<IHIDDeviceHandle> OpenHIDDevicePath(const std::string& iPath)
{
  const std::shared_ptr<IHIDBackend> backend = CurrentHIDBackend();
  std::unique_ptr<IHIDDeviceHandle> handle = backend->OpenPath(iPath);
  if (handle) return handle;
  const std::string library = backend->Error();
  // All devices are enumerated, and only the one at exactly this path is kept.
  std::vector<THIDDeviceInfo> candidates = backend->Enumerate(0, 0);
  std::erase_if(candidates, [&](const THIDDeviceInfo& iDevice) { return iDevice.Path != iPath; });
  std::string why = ExplainRefusal(*backend, candidates);
  if (why.empty()) {
    if (candidates.empty()) why = fmt::format("no device at \"{}\" (not plugged in)", iPath);
    else why = fmt::format("{} at \"{}\" could not be opened: {}", DeviceName(candidates.front()), iPath, library);
  }
  throw EHIDError("hid_open_path: " + why);
}

std::string HIDUSBDeviceNode(const std::string& iPath, const std::filesystem::path& iSysfsDevices,
                             const std::filesystem::path& iDeviceRoot)
{
  // "<bus>-<port>[.<port>...]:<config>.<interface>": the part before ":" names
  // the device in sysfs.
  const size_t colon = iPath.find(':');
  // Without a colon, substr takes the whole path; the check below then rejects it.
  const std::string device = iPath.substr(0, colon);
  const size_t dash = device.find('-');
  // For example "1-2.3:1.0" gives device "1-2.3". A leading or trailing dash and any character
  // other than digits, "-" and "." return empty.
  if (colon == std::string::npos || dash == std::string::npos || dash == 0 || dash + 1 == device.size() ||
      device.find_first_not_of("0123456789-.") != std::string::npos)
    return {};
  auto readNumber = [&](const char* iName) {
    std::ifstream file(iSysfsDevices / device / iName);
    int value = -1;
    // A missing file or text that is not a number gives -1.
    if (!(file >> value)) return -1;
    return value;
  };
  const int bus = readNumber("busnum");
  const int address = readNumber("devnum");
  // The three-digit bound matches the {:03d} format: bus 1 and devnum 5 give
  // "/dev/bus/usb/001/005".
  if (bus < 0 || bus > 999 || address < 0 || address > 999) return {};
  return (iDeviceRoot / fmt::format("{:03d}", bus) / fmt::format("{:03d}", address)).string();
}

int HIDPathInterface(const std::string& iPath)
{
  const size_t colon = iPath.find(':');
  const size_t dot = iPath.rfind('.');
  // A last dot before the colon means there is no interface part: "1-2.3:1" gives 0.
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return 0;
  int value = 0;
  for (size_t i = dot + 1; i < iPath.size(); ++i) {
    // A non-digit, or a value already above 255 before the next digit, gives 0. "1-2:1.12" gives
    // 12.
    if (iPath[i] < '0' || iPath[i] > '9' || value > 255) return 0;
    value = value * 10 + (iPath[i] - '0');
  }
  return value;
}

THIDNodeProbe ProbeHIDDeviceNode(const std::string& iNode, int iInterface)
{
  THIDNodeProbe result;
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(iNode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // The errno of the open is the answer: for example EACCES when the node is not writable, or
    // ENOENT when it is gone.
    result.Error = errno;
    return result;
  }
  usbdevfs_getdriver driver{};
  driver.interface = static_cast<unsigned int>(iInterface);
  if (::ioctl(fd, USBDEVFS_GETDRIVER, &driver) == 0) {
    // Held by a driver: libusb would detach a kernel driver first, so only
    // another program ("usbfs") or a driver that refused to go is in the way.
    driver.driver[sizeof(driver.driver) - 1] = 0;
    result.Holder = driver.driver;
  }
  unsigned int interface = static_cast<unsigned int>(iInterface);
  // A successful claim means the interface is free. It is released at once so the library can
  // claim it, and any holder found above is dropped.
  if (::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) == 0) {
    ::ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    result.Holder.clear();
  } else if (errno == EBUSY || errno == ENODEV || errno == EACCES || errno == EPERM) {
    result.Error = errno;
  } else {
    result.Holder.clear();  // no USB device node: nothing more to tell
  }
  ::close(fd);
  return result;
}

std::string HIDBytesToHex(const THIDBytes& iBytes)
{
  return HexBytesText(iBytes);
}

// ---------------------------------------------------------------------------
// THIDDevice

THIDDevice::THIDDevice(std::unique_ptr<IHIDDeviceHandle> iHandle) : fDevice(std::move(iHandle))
{
  // A null handle is refused here, so the other methods use fDevice without checking it.
  if (!fDevice) throw std::invalid_argument("THIDDevice needs an open handle");
}

THIDDevice::~THIDDevice() = default;

void THIDDevice::SetNonBlockingRead(bool iValue)
{
  fDevice->SetNonBlocking(iValue);
}

THIDBytes THIDDevice::Read(int iTimeout)
{
  // The buffer is reset to full size on every call because the result copies only the count read.
  fBuffer.resize(cBufferSize);
  const int count = fDevice->ReadTimeout(fBuffer.data(), fBuffer.size(), iTimeout);
  if (count < 0) throw EHIDError(fmt::sprintf("hid_read_timeout: %s", fDevice->Error()));
  // std::min bounds the copy by the buffer size. A count of 0 (time-out) gives an empty report.
  return THIDBytes(fBuffer.begin(), fBuffer.begin() + std::min<size_t>(size_t(count), fBuffer.size()));
}

void THIDDevice::Write(const THIDBytes& iData)
{
  std::lock_guard lock(fWriteLock);
  // WriteLocked lets a derived type that already holds fWriteLock send several reports in a row;
  // std::mutex is not recursive.
  WriteLocked(iData);
}

void THIDDevice::WriteLocked(const THIDBytes& iData)
{
  if (fDevice->Write(iData.data(), iData.size()) < 0)
    throw EHIDError(fmt::sprintf("hid_write: %s", fDevice->Error()));
}

void THIDDevice::WriteReport(uint8_t iID, const THIDBytes& iData)
{
  THIDBytes report;
  // ID 0 with data {1, 2} gives the report {0, 1, 2}.
  report.reserve(iData.size() + 1);
  report.push_back(iID);
  report.insert(report.end(), iData.begin(), iData.end());
  // Write takes fWriteLock, so WriteReport must not be called while that lock is held.
  Write(report);
}

void THIDDevice::SendFeatureReport(const THIDBytes& iData)
{
  std::lock_guard lock(fWriteLock);
  // Feature reports share the write lock, so they never interleave with output reports of the same
  // device.
  if (fDevice->SendFeatureReport(iData.data(), iData.size()) < 0)
    throw EHIDError(fmt::sprintf("hid_send_feature_report: %s", fDevice->Error()));
}
