#include "Protocols/HID/HID.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <hidapi.h>

#include <cwchar>
#include <utility>

namespace {

// hidapi's wide texts as UTF-8 (wchar_t holds UTF-32 here).
std::string WideToUtf8(const wchar_t* iText)
{
  std::string result;
  if (!iText) return result;
  for (; *iText; ++iText) {
    char32_t c = static_cast<char32_t>(*iText);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (c >> 18));
      result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

// UTF-8 as a wide text; a malformed sequence gives U+FFFD.
std::wstring Utf8ToWide(const std::string& iText)
{
  std::wstring result;
  size_t i = 0;
  while (i < iText.size()) {
    const auto lead = static_cast<unsigned char>(iText[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    bool valid = length != 0 && i + length <= iText.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(iText[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      result += L'\uFFFD';
      ++i;
      continue;
    }
    result += static_cast<wchar_t>(c);
    i += length;
  }
  return result;
}

std::string ErrorText(const wchar_t* iText)
{
  std::string text = WideToUtf8(iText);
  return text.empty() ? "unknown error" : text;
}

class THidapiHandle final : public IHIDDeviceHandle {
public:
  explicit THidapiHandle(hid_device* iDevice) : fDevice(iDevice) {}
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
  std::string Error() override { return ErrorText(hid_error(fDevice)); }

private:
  hid_device* const fDevice;
};

// hidapi keeps one library state for the process; hid_init before every
// enumeration and open is harmless once it has run.
class THidapiBackend final : public IHIDBackend {
public:
  std::vector<THIDDeviceInfo> Enumerate(uint16_t iVendorID, uint16_t iProductID) override
  {
    hid_init();
    std::vector<THIDDeviceInfo> result;
    hid_device_info* list = hid_enumerate(iVendorID, iProductID);
    for (const hid_device_info* item = list; item; item = item->next) {
      THIDDeviceInfo info;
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

  std::unique_ptr<IHIDDeviceHandle> Open(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial) override
  {
    hid_init();
    const std::wstring serial = Utf8ToWide(iSerial);
    hid_device* device = hid_open(iVendorID, iProductID, iSerial.empty() ? nullptr : serial.c_str());
    if (!device) return nullptr;
    return std::make_unique<THidapiHandle>(device);
  }

  std::unique_ptr<IHIDDeviceHandle> OpenPath(const std::string& iPath) override
  {
    hid_init();
    hid_device* device = hid_open_path(iPath.c_str());
    if (!device) return nullptr;
    return std::make_unique<THidapiHandle>(device);
  }

  std::string Error() override { return ErrorText(hid_error(nullptr)); }
};

std::mutex gBackendLock;
std::shared_ptr<IHIDBackend> gBackend;  // null: hidapi

}  // namespace

std::shared_ptr<IHIDBackend> CurrentHIDBackend()
{
  std::lock_guard lock(gBackendLock);
  if (!gBackend) gBackend = std::make_shared<THidapiBackend>();
  return gBackend;
}

THIDBackendOverride::THIDBackendOverride(std::shared_ptr<IHIDBackend> iBackend)
{
  std::lock_guard lock(gBackendLock);
  fPrevious = std::exchange(gBackend, std::move(iBackend));
}

THIDBackendOverride::~THIDBackendOverride()
{
  std::lock_guard lock(gBackendLock);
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
  if (!handle) throw EHIDError(fmt::sprintf("hid_open: %s", backend->Error()));
  return handle;
}

std::unique_ptr<IHIDDeviceHandle> OpenHIDDevicePath(const std::string& iPath)
{
  const std::shared_ptr<IHIDBackend> backend = CurrentHIDBackend();
  std::unique_ptr<IHIDDeviceHandle> handle = backend->OpenPath(iPath);
  if (!handle) throw EHIDError(fmt::sprintf("hid_open_path: %s", backend->Error()));
  return handle;
}

std::string HIDBytesToHex(const THIDBytes& iBytes)
{
  std::string text;
  text.reserve(iBytes.size() * 3);
  for (uint8_t byte : iBytes) {
    if (!text.empty()) text += ' ';
    fmt::format_to(std::back_inserter(text), "{:02X}", byte);
  }
  return text;
}

// ---------------------------------------------------------------------------
// THIDDevice

THIDDevice::THIDDevice(std::unique_ptr<IHIDDeviceHandle> iHandle) : fDevice(std::move(iHandle))
{
  if (!fDevice) throw std::invalid_argument("THIDDevice needs an open handle");
}

THIDDevice::~THIDDevice() = default;

void THIDDevice::SetNonBlockingRead(bool iValue)
{
  fDevice->SetNonBlocking(iValue);
}

THIDBytes THIDDevice::Read(int iTimeout)
{
  fBuffer.resize(cBufferSize);
  const int count = fDevice->ReadTimeout(fBuffer.data(), fBuffer.size(), iTimeout);
  if (count < 0) throw EHIDError(fmt::sprintf("hid_read_timeout: %s", fDevice->Error()));
  return THIDBytes(fBuffer.begin(), fBuffer.begin() + std::min<size_t>(size_t(count), fBuffer.size()));
}

void THIDDevice::Write(const THIDBytes& iData)
{
  std::lock_guard lock(fWriteLock);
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
  report.reserve(iData.size() + 1);
  report.push_back(iID);
  report.insert(report.end(), iData.begin(), iData.end());
  Write(report);
}

void THIDDevice::SendFeatureReport(const THIDBytes& iData)
{
  std::lock_guard lock(fWriteLock);
  if (fDevice->SendFeatureReport(iData.data(), iData.size()) < 0)
    throw EHIDError(fmt::sprintf("hid_send_feature_report: %s", fDevice->Error()));
}
