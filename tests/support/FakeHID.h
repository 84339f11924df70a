#pragma once
// Scripted USB HID devices for tests, in place of the HID library:
//
//   auto usb = std::make_shared<TFakeHIDBackend>();
//   THIDBackendOverride useFakes(usb);
//   auto board = usb->AddDevice(FakeDeviceInfo("1-1:1.0", 0x07C0, 0x1501));
//   board->PushInput({0xFF, 0xF7});              // an input report the device sends
//   board->WaitForWrites(1);                     // what the connection wrote
//   board->Unplug();                             // reads and writes fail from now on
//   board->Refuse(EACCES);                       // the system refuses opening it
//
// Every device has a USB device node, "/dev/bus/usb/001/<n>" with n counting
// the devices added from 1.
// A device answers writes through its OnWrite hook (a simulated board).

#include "Protocols/HID/HID.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The record of a fake device.
inline THIDDeviceInfo FakeDeviceInfo(std::string iPath, uint16_t iVendorID, uint16_t iProductID,
                                     std::string iSerial = {}, int32_t iInterface = 0)
{
  THIDDeviceInfo info;
  info.Path = std::move(iPath);
  info.VendorID = iVendorID;
  info.ProductID = iProductID;
  info.SerialNumber = std::move(iSerial);
  info.InterfaceNumber = iInterface;
  return info;
}

class TFakeHIDDevice {
public:
  explicit TFakeHIDDevice(THIDDeviceInfo iInfo) : fInfo(std::move(iInfo)) {}

  const THIDDeviceInfo& Info() const { return fInfo; }

  // An input report for the next read.
  void PushInput(THIDBytes iReport);
  // A device that streams its state: every read finding no pushed report
  // gets this one at once (empty: reads wait for pushed reports).
  void SetStreamedInput(THIDBytes iReport);
  // Output reports written so far (report ID first), and feature reports.
  std::vector<THIDBytes> Writes() const;
  std::vector<THIDBytes> FeatureReports() const;
  void ClearWrites();
  // Waits (a few seconds at most) until at least iCount writes / feature reports arrived.
  bool WaitForWrites(size_t iCount) const;
  bool WaitForFeatureReports(size_t iCount) const;
  // Whether a reader is waiting in a read right now (the read thread runs).
  bool WaitForReader() const;

  // While held, writes and feature reports wait (until released or unplugged).
  void HoldWrites(bool iHold);
  // From now on, writes (and feature reports) fail; reads still work.
  void FailWrites(bool iFail);
  // The device is gone: reads and writes fail, it is no longer listed or opened.
  void Unplug();
  bool Unplugged() const;
  // From now on the system refuses opening the device with iErrno (0: it no
  // longer does); iHolder names the driver holding it when busy.
  void Refuse(int iErrno, std::string iHolder = {});
  THIDNodeProbe Probe() const;
  const std::string& Node() const { return fNode; }
  void SetNode(std::string iNode) { fNode = std::move(iNode); }
  // Handles opened on it so far, and those still open.
  int OpenCount() const;
  int OpenHandles() const;

  // Called with every written report (under no lock): a simulated board's answer.
  std::function<void(const THIDBytes&)> OnWrite;

  // --- the handle's side ---
  int Read(uint8_t* ioBuffer, size_t iLength, int iMilliseconds);
  int Write(const uint8_t* iData, size_t iLength, bool iFeature);
  void Opened();
  void Closed();

private:
  const THIDDeviceInfo fInfo;
  mutable std::mutex fLock;
  mutable std::condition_variable fChanged;
  std::deque<THIDBytes> fInput;
  THIDBytes fStreamedInput;
  std::vector<THIDBytes> fWrites;
  std::vector<THIDBytes> fFeatureReports;
  bool fFailWrites = false;
  bool fHoldWrites = false;
  bool fUnplugged = false;
  THIDNodeProbe fRefusal;
  std::string fNode;
  int fReaders = 0;
  int fOpenCount = 0;
  int fOpenHandles = 0;
};

using TFakeHIDDevicePtr = std::shared_ptr<TFakeHIDDevice>;

class TFakeHIDBackend final : public IHIDBackend {
public:
  TFakeHIDDevicePtr AddDevice(THIDDeviceInfo iInfo);

  std::vector<THIDDeviceInfo> Enumerate(uint16_t iVendorID, uint16_t iProductID) override;
  std::unique_ptr<IHIDDeviceHandle> Open(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial) override;
  std::unique_ptr<IHIDDeviceHandle> OpenPath(const std::string& iPath) override;
  std::string Error() override { return "No HID device found"; }
  std::string DeviceNode(const std::string& iPath) override;
  THIDNodeProbe ProbeDeviceNode(const std::string& iNode, int iInterface) override;

private:
  std::mutex fLock;
  std::vector<TFakeHIDDevicePtr> fDevices;
};
