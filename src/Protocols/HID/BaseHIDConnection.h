#pragma once
// Base of the USB HID connection types: the device selection every type
// shares (path, else vendor/product ID and serial), the open device, and a
// read thread ("HID ReadThread <ID>") that hands each input report to the
// type's DoReportReceived.
//
// A read that fails (the device was unplugged) is logged as "Read error: %s",
// turns the connection's state to not connected and is tried again after the
// retry interval; the next read that works turns it back.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Work/SimpleThread.h"
#include "Protocols/HID/HID.h"

#include <cstdint>
#include <memory>
#include <string>

// Each HID type derives through TConnectionConfigDataClass<TSelf, TBaseHIDConnectionConfigData>.
class TBaseHIDConnectionConfigData : public TBaseParameterConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "USB";

  std::string Path;
  int32_t VendorID = 0;   // 0..0xFFFF
  int32_t ProductID = 0;  // 0..0xFFFF
  std::string Serial;
  bool BestMatch = false;  // kept in the configuration; nothing depends on it

  // After the parameter connection's rows, each written only when it is not
  // its default: "VendorID", "ProductID", "Serial", "Path", "BestMatch". The
  // HID dialog shows them in its group "Device".
  static const TSettingsTable& SettingsTable();
};

// A vendor or product ID as the dialog shows it: four lower-case hexadecimal
// digits, empty for 0.
std::string HIDIDToText(int32_t iID);
// The dialog's text of an ID: hexadecimal (up to eight digits, kept to 16
// bits); anything else is 0.
int32_t HIDIDFromText(std::string_view iText);

class TBaseHIDConnection : public TBaseParameterConnection {
public:
  using TConfigDataType = TBaseHIDConnectionConfigData;

  ~TBaseHIDConnection() override;

  const TBaseHIDConnectionConfigData& GetHIDConfigData() const
  {
    return static_cast<const TBaseHIDConnectionConfigData&>(fConfigData);
  }

protected:
  TBaseHIDConnection(const TConnectionContext& iContext, TBaseHIDConnectionConfigData& iConfigData)
      : TBaseParameterConnection(iContext, iConfigData)
  {
  }

  // Opens the device (OpenDeviceHandle, CreateDevice), switches non-blocking
  // reads on and starts the read thread. An open failure fails the start
  // with the library's text.
  void DoStart() override;
  // The read thread ends (within one read time-out), then the device closes.
  void DoStop() override;

  // The handle of the configured device: the path when there is one, else the
  // first device with the IDs (and the serial, when one is given).
  virtual std::unique_ptr<IHIDDeviceHandle> OpenDeviceHandle();
  // The device object of the type over the open handle.
  virtual std::unique_ptr<THIDDevice> CreateDevice(std::unique_ptr<IHIDDeviceHandle> iHandle);
  // One input report of at least one byte (read thread).
  virtual void DoReportReceived(const THIDBytes& iReport) {}

  // Null before the start and after the stop.
  THIDDevice* Device() const { return fDevice.get(); }

private:
  void ReadLoop(TSimpleThread& iThread);

  std::unique_ptr<THIDDevice> fDevice;
  std::unique_ptr<TSimpleThread> fReadThread;  // stops before fDevice goes
};
