/*
 * Adds the "MIDI Device" group with a port drop-down below the general group of the parameter
 * connection dialog. Each load fills the list from the current MIDI system and selects the
 * configured port by name and index. Saving writes the selection back only when the user picked an
 * entry since that load.
 */
#include "Protocols/MIDI/MidiConnectionConfig.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

TBaseMidiConnectionConfigForm::TBaseMidiConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbDevice = new QGroupBox(QStringLiteral("MIDI Device"));
  auto* layout = new QFormLayout(gbDevice);
  cbDeviceIndex = new QComboBox;
  layout->addRow(cbDeviceIndex);
  GeneralPageLayout->insertWidget(GeneralPageLayout->indexOf(gbGeneral) + 1, gbDevice);
  // activated fires only on a user's choice, not on setCurrentIndex in DoLoad, so loading never
  // marks the port as chosen.
  connect(cbDeviceIndex, &QComboBox::activated, this, [this] { fDeviceChosen = true; });
}

void TBaseMidiConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TBaseMidiConnectionConfigData>();
  std::vector<std::string> names;
  try {
    names = data.PortNames(*CurrentMidiSystem());
  } catch (const EMidiError&) {
    // No MIDI system: an empty list; the configured port stays as it is.
  }
  cbDeviceIndex->clear();
  for (const std::string& name : names) cbDeviceIndex->addItem(QString::fromStdString(name));
  // Shown while no port is chosen: an empty list says why.
  cbDeviceIndex->setPlaceholderText(names.empty() ? QStringLiteral("No MIDI ports found")
                                                  : QStringLiteral("Choose a MIDI port"));
  const std::optional<unsigned> port = ResolveMidiPort(names, data.DeviceIndex, data.DeviceName);
  // An index of -1 selects nothing and shows the placeholder.
  cbDeviceIndex->setCurrentIndex(port ? static_cast<int>(*port) : -1);
  fDeviceChosen = false;
}

void TBaseMidiConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  // An untouched drop-down keeps the stored index and name, so a port missing now is not
  // overwritten with -1.
  if (!fDeviceChosen) return;
  auto& data = ConfigDataAs<TBaseMidiConnectionConfigData>();
  data.DeviceIndex = cbDeviceIndex->currentIndex();
  // With nothing selected, the stored name is cleared too.
  data.DeviceName = data.DeviceIndex >= 0 ? cbDeviceIndex->currentText().toStdString() : std::string();
}
