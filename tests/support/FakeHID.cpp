/*
 * Implements scripted HID devices and a backend that lists and opens them. A test adds devices to
 * the backend, which finds them by vendor, product, serial or path and hands out handles; each
 * handle forwards reads, writes and feature reports to its device and counts itself open until
 * destroyed. Every device keeps its state under one mutex and signals one condition variable
 * whenever something a waiter checks changes. Reads block until input, unplugging or their
 * timeout, writes block while held, and the test's Wait methods block until a count is reached or
 * five seconds pass.
 */
#include "support/FakeHID.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace {

// Upper bound for each Wait method; past it they return false, so a stuck test fails instead of
// hanging.
constexpr auto cWaitLimit = std::chrono::seconds(5);

// Constructing it counts an open on the device and destroying it counts a close, so OpenHandles
// falls only when the handle is released. Its shared pointer keeps the device alive after Unplug.
class TFakeHIDHandle final : public IHIDDeviceHandle {
public:
  explicit TFakeHIDHandle(TFakeHIDDevicePtr iDevice) : fDevice(std::move(iDevice)) { fDevice->Opened(); }
  ~TFakeHIDHandle() override { fDevice->Closed(); }

  // Accepted and ignored: reads still wait up to their timeout.
  int SetNonBlocking(bool) override { return 0; }
  int ReadTimeout(uint8_t* ioBuffer, size_t iLength, int iMilliseconds) override
  {
    return fDevice->Read(ioBuffer, iLength, iMilliseconds);
  }
  int Write(const uint8_t* iData, size_t iLength) override { return fDevice->Write(iData, iLength, false); }
  int SendFeatureReport(const uint8_t* iData, size_t iLength) override { return fDevice->Write(iData, iLength, true); }
  // The text depends only on unplugging, so a write failed by FailWrites reports a refusal.
  std::string Error() override { return fDevice->Unplugged() ? "device disconnected" : "write refused"; }

private:
  TFakeHIDDevicePtr fDevice;
};

}  // namespace

// Pushed reports queue in order and each is read once; the notify wakes a reader blocked in Read.
void TFakeHIDDevice::PushInput(THIDBytes iReport)
{
  {
    std::lock_guard lock(fLock);
    fInput.push_back(std::move(iReport));
  }
  fChanged.notify_all();
}

// Unlike pushed reports, this one is copied on every read and never used up.
void TFakeHIDDevice::SetStreamedInput(THIDBytes iReport)
{
  {
    std::lock_guard lock(fLock);
    fStreamedInput = std::move(iReport);
  }
  fChanged.notify_all();
}

std::vector<THIDBytes> TFakeHIDDevice::Writes() const
{
  std::lock_guard lock(fLock);
  return fWrites;
}

std::vector<THIDBytes> TFakeHIDDevice::FeatureReports() const
{
  std::lock_guard lock(fLock);
  return fFeatureReports;
}

void TFakeHIDDevice::ClearWrites()
{
  std::lock_guard lock(fLock);
  fWrites.clear();
  fFeatureReports.clear();
}

// The predicate is checked at once, so writes that already arrived satisfy it without a new
// notification.
bool TFakeHIDDevice::WaitForWrites(size_t iCount) const
{
  std::unique_lock lock(fLock);
  return fChanged.wait_for(lock, cWaitLimit, [&] { return fWrites.size() >= iCount; });
}

bool TFakeHIDDevice::WaitForFeatureReports(size_t iCount) const
{
  std::unique_lock lock(fLock);
  return fChanged.wait_for(lock, cWaitLimit, [&] { return fFeatureReports.size() >= iCount; });
}

// Read increments fReaders and notifies before it waits, which is what wakes this.
bool TFakeHIDDevice::WaitForReader() const
{
  std::unique_lock lock(fLock);
  return fChanged.wait_for(lock, cWaitLimit, [&] { return fReaders > 0; });
}

// Releasing notifies so writes blocked in Write go on.
void TFakeHIDDevice::HoldWrites(bool iHold)
{
  {
    std::lock_guard lock(fLock);
    fHoldWrites = iHold;
  }
  fChanged.notify_all();
}

// No notify: no wait predicate reads this flag.
void TFakeHIDDevice::FailWrites(bool iFail)
{
  std::lock_guard lock(fLock);
  fFailWrites = iFail;
}

void TFakeHIDDevice::Unplug()
{
  {
    std::lock_guard lock(fLock);
    fUnplugged = true;
  }
  fChanged.notify_all();
}

bool TFakeHIDDevice::Unplugged() const
{
  std::lock_guard lock(fLock);
  return fUnplugged;
}

// Open and OpenPath fail while the stored error is non-zero, so Refuse(0) makes the device
// openable again.
void TFakeHIDDevice::Refuse(int iErrno, std::string iHolder)
{
  std::lock_guard lock(fLock);
  fRefusal = {iErrno, std::move(iHolder)};
}

THIDNodeProbe TFakeHIDDevice::Probe() const
{
  std::lock_guard lock(fLock);
  return fRefusal;
}

int TFakeHIDDevice::OpenCount() const
{
  std::lock_guard lock(fLock);
  return fOpenCount;
}

int TFakeHIDDevice::OpenHandles() const
{
  std::lock_guard lock(fLock);
  return fOpenHandles;
}

// Waits at most iMilliseconds (negative counts as zero). Unplugging wins even over queued input
// and gives -1; pushed reports come before the streamed one; with neither, 0 is returned. A report
// longer than iLength is cut: a 64-byte report into an 8-byte buffer gives 8 and the rest is lost.
int TFakeHIDDevice::Read(uint8_t* ioBuffer, size_t iLength, int iMilliseconds)
{
  std::unique_lock lock(fLock);
  ++fReaders;
  fChanged.notify_all();
  fChanged.wait_for(lock, std::chrono::milliseconds(std::max(iMilliseconds, 0)),
                    [&] { return fUnplugged || !fInput.empty() || !fStreamedInput.empty(); });
  --fReaders;
  if (fUnplugged) return -1;
  THIDBytes report;
  if (!fInput.empty()) {
    report = std::move(fInput.front());
    fInput.pop_front();
  } else if (!fStreamedInput.empty()) {
    report = fStreamedInput;
  } else {
    return 0;
  }
  const size_t count = std::min(iLength, report.size());
  std::memcpy(ioBuffer, report.data(), count);
  return static_cast<int>(count);
}

// The copy is made before locking and is what OnWrite receives.
int TFakeHIDDevice::Write(const uint8_t* iData, size_t iLength, bool iFeature)
{
  THIDBytes report(iData, iData + iLength);
  {
    std::unique_lock lock(fLock);
    // No time limit: a held write waits until HoldWrites(false) or Unplug.
    fChanged.wait(lock, [&] { return !fHoldWrites || fUnplugged; });
    // A failed write records nothing, so Writes and the Wait methods never see it.
    if (fUnplugged || fFailWrites) return -1;
    (iFeature ? fFeatureReports : fWrites).push_back(report);
  }
  fChanged.notify_all();
  // Runs after the lock is released, so OnWrite can call PushInput on this device without
  // deadlock; feature reports never reach it.
  if (!iFeature && OnWrite) OnWrite(report);
  return static_cast<int>(iLength);
}

void TFakeHIDDevice::Opened()
{
  std::lock_guard lock(fLock);
  ++fOpenCount;
  ++fOpenHandles;
}

void TFakeHIDDevice::Closed()
{
  std::lock_guard lock(fLock);
  --fOpenHandles;
}

// Nodes number from 1 in the order added: the third device gets /dev/bus/usb/001/003. The count is
// read under the backend's lock, so two concurrent adds cannot get the same number.
TFakeHIDDevicePtr TFakeHIDBackend::AddDevice(THIDDeviceInfo iInfo)
{
  auto device = std::make_shared<TFakeHIDDevice>(std::move(iInfo));
  std::lock_guard lock(fLock);
  device->SetNode(fmt::format("/dev/bus/usb/001/{:03d}", fDevices.size() + 1));
  fDevices.push_back(device);
  return device;
}

// A zero vendor or product ID matches any; unplugged devices are left out.
std::vector<THIDDeviceInfo> TFakeHIDBackend::Enumerate(uint16_t iVendorID, uint16_t iProductID)
{
  std::lock_guard lock(fLock);
  std::vector<THIDDeviceInfo> result;
  for (const TFakeHIDDevicePtr& device : fDevices) {
    const THIDDeviceInfo& info = device->Info();
    if (device->Unplugged() || (iVendorID && info.VendorID != iVendorID) ||
        (iProductID && info.ProductID != iProductID))
      continue;
    result.push_back(info);
  }
  return result;
}

// The first live device matching vendor and product (and serial, when one is given) decides: if
// its probe reports an error, the open fails instead of trying a later match.
std::unique_ptr<IHIDDeviceHandle> TFakeHIDBackend::Open(uint16_t iVendorID, uint16_t iProductID,
                                                        const std::string& iSerial)
{
  std::lock_guard lock(fLock);
  for (const TFakeHIDDevicePtr& device : fDevices) {
    const THIDDeviceInfo& info = device->Info();
    if (device->Unplugged() || info.VendorID != iVendorID || info.ProductID != iProductID) continue;
    if (!iSerial.empty() && info.SerialNumber != iSerial) continue;
    if (device->Probe().Error != 0) return nullptr;
    return std::make_unique<TFakeHIDHandle>(device);
  }
  return nullptr;
}

std::unique_ptr<IHIDDeviceHandle> TFakeHIDBackend::OpenPath(const std::string& iPath)
{
  std::lock_guard lock(fLock);
  for (const TFakeHIDDevicePtr& device : fDevices)
    if (!device->Unplugged() && device->Info().Path == iPath && device->Probe().Error == 0)
      return std::make_unique<TFakeHIDHandle>(device);
  return nullptr;
}

// Finds unplugged devices too; an unknown path gives an empty string.
std::string TFakeHIDBackend::DeviceNode(const std::string& iPath)
{
  std::lock_guard lock(fLock);
  for (const TFakeHIDDevicePtr& device : fDevices)
    if (device->Info().Path == iPath) return device->Node();
  return {};
}

// The interface is not used. Both an unplugged device and an unknown node report ENOENT.
THIDNodeProbe TFakeHIDBackend::ProbeDeviceNode(const std::string& iNode, int)
{
  std::lock_guard lock(fLock);
  for (const TFakeHIDDevicePtr& device : fDevices)
    if (device->Node() == iNode) return device->Unplugged() ? THIDNodeProbe{ENOENT, {}} : device->Probe();
  return {ENOENT, {}};
}
