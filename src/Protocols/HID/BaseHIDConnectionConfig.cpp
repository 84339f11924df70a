/*
 * Adds the "Device" group to the parameter dialog and keeps it in step with the HID config data.
 * DoLoad and DoSave call the base first, then convert the IDs through HIDIDToText and
 * HIDIDFromText, so 0 shows as an empty field and an empty field saves as 0. SelectDevice gets
 * matching lists of texts and device infos from DeviceListTexts, lets the user pick one, and
 * overwrites all four fields from it. fFilterVendorID, fFilterProductID and AcceptDevice let a
 * derived type narrow the list.
 */
#include "Protocols/HID/BaseHIDConnectionConfig.h"

#include "GUI/ItemPicker.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/printf.h>

TBaseHIDConnectionConfigForm::TBaseHIDConnectionConfigForm(QWidget* iParent,
                                                           const TConnectionFormEnvironment& iEnvironment,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbDevice = new QGroupBox(QStringLiteral("Device"));
  auto* layout = new QFormLayout(gbDevice);
  edVendorID = new QLineEdit;
  edProductID = new QLineEdit;
  auto* ids = new QHBoxLayout;
  ids->addWidget(edVendorID);
  ids->addWidget(edProductID);
  layout->addRow(QStringLiteral("Vendor/Product ID:"), ids);
  edSerial = new QLineEdit;
  layout->addRow(QStringLiteral("Serial Number:"), edSerial);
  edPath = new QLineEdit;
  layout->addRow(QStringLiteral("Path:"), edPath);
  btnSelectDevice = new QPushButton(QStringLiteral("Select Device..."));
  // Without this, Enter pressed in one of the fields could press this button as the dialog's
  // default.
  btnSelectDevice->setAutoDefault(false);
  layout->addRow(btnSelectDevice);
  // The group goes directly after gbGeneral on the general page.
  GeneralPageLayout->insertWidget(GeneralPageLayout->indexOf(gbGeneral) + 1, gbDevice);
  connect(btnSelectDevice, &QPushButton::clicked, this, Guarded(this, [this] { SelectDevice(); }));
}

void TBaseHIDConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TBaseHIDConnectionConfigData>();
  edVendorID->setText(QString::fromStdString(HIDIDToText(data.VendorID)));
  edProductID->setText(QString::fromStdString(HIDIDToText(data.ProductID)));
  edSerial->setText(QString::fromStdString(data.Serial));
  edPath->setText(QString::fromStdString(data.Path));
}

void TBaseHIDConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TBaseHIDConnectionConfigData>();
  data.VendorID = HIDIDFromText(edVendorID->text().toStdString());
  data.ProductID = HIDIDFromText(edProductID->text().toStdString());
  data.Serial = edSerial->text().toStdString();
  data.Path = edPath->text().toStdString();
}

std::vector<std::string> TBaseHIDConnectionConfigForm::DeviceListTexts(std::vector<THIDDeviceInfo>& oDevices)
{
  // Texts and oDevices grow together, so text i always describes oDevices[i]. Clearing first keeps
  // that true when the caller reuses the vector.
  oDevices.clear();
  std::vector<std::string> texts;
  // Filter IDs of 0 enumerate every device. Non-zero IDs narrow the list in the backend, before
  // AcceptDevice sees it.
  for (THIDDeviceInfo& device : EnumerateHIDDevices(fFilterVendorID, fFilterProductID)) {
    if (!AcceptDevice(device)) continue;
    // A line looks like "04d8 003f Maker Board 123". Empty strings leave repeated blanks.
    texts.push_back(fmt::sprintf("%.4x %.4x %s %s %s", device.VendorID, device.ProductID,
                                 device.ManufacturerString, device.ProductString, device.SerialNumber));
    oDevices.push_back(std::move(device));
  }
  return texts;
}

void TBaseHIDConnectionConfigForm::SelectDevice()
{
  std::vector<THIDDeviceInfo> devices;
  const std::vector<std::string> texts = DeviceListTexts(devices);
  int index = -1;
  // A cancelled choice or an index outside the list leaves all fields as they were.
  if (!SelectSingleItem("Select Device", texts, index) || index < 0 || size_t(index) >= devices.size()) return;
  const THIDDeviceInfo& device = devices[size_t(index)];
  // This formats directly rather than through HIDIDToText, so an ID of 0 shows as "0000" instead
  // of empty.
  edVendorID->setText(QString::fromStdString(fmt::sprintf("%.4x", device.VendorID)));
  edProductID->setText(QString::fromStdString(fmt::sprintf("%.4x", device.ProductID)));
  edSerial->setText(QString::fromStdString(device.SerialNumber));
  // The path is filled as well. OpenDeviceHandle prefers a non-empty path, so the saved connection
  // opens exactly this device.
  edPath->setText(QString::fromStdString(device.Path));
}
