#pragma once
// The dialog of the USB HID connection types: the parameter connection's
// dialog with the group "Device" (vendor and product ID in hexadecimal,
// serial number, path) and "Select Device...", which lists the connected
// devices that pass the type's filter and fills the fields from the one
// picked.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/HID/BaseHIDConnection.h"

class TBaseHIDConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TBaseHIDConnectionConfigData;

  TBaseHIDConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                               TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbDevice;
  QLineEdit* edVendorID;
  QLineEdit* edProductID;
  QLineEdit* edSerial;
  QLineEdit* edPath;
  QPushButton* btnSelectDevice;

  // "Select Device...": the list, the choice, the fields.
  void SelectDevice();
  // The texts the list shows, one per device that passes the filter.
  std::vector<std::string> DeviceListTexts(std::vector<THIDDeviceInfo>& oDevices);

protected:
  void DoLoad() override;
  void DoSave() override;
  // Whether the list shows the device (every device in the base).
  virtual bool AcceptDevice(const THIDDeviceInfo& iDevice) { return true; }

  uint16_t fFilterVendorID = 0;   // 0: any
  uint16_t fFilterProductID = 0;  // 0: any
};
