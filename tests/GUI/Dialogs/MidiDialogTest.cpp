// The MIDI dialogs: the port list of the type's direction, the configured
// port found by name, a choice stored by position and name, and a port that
// is gone staying configured until another one is chosen.

#include "DialogTestSupport.h"

#include "Protocols/MIDI/MidiConnectionConfig.h"
#include "Protocols/MIDI/MidiLoopback.h"

#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>

TEST_F(DialogTest, MidiDialogsListTheirPortsAndStoreTheChoiceByPositionAndName)
{
  auto loopback = std::make_shared<TMidiLoopback>(std::vector<std::string>{"Keys", "Pads"},
                                                  std::vector<std::string>{"Synth", "Drums", "Bass"});
  TScopedMidiSystem scope(loopback);

  auto items = [](const QComboBox& iBox) {
    QStringList result;
    for (int i = 0; i < iBox.count(); ++i) result << iBox.itemText(i);
    return result;
  };

  auto input = Config("MidiInput", R"({"ID": "in", "DeviceIndex": 0, "DeviceName": "Pads"})");
  auto inputForm = OpenAs<TMidiInputConnectionConfigForm>(*input);
  ASSERT_TRUE(inputForm);
  EXPECT_EQ(inputForm->gbDevice->title(), "MIDI Device");
  EXPECT_EQ(items(*inputForm->cbDeviceIndex), (QStringList{"Keys", "Pads"}));
  EXPECT_EQ(inputForm->cbDeviceIndex->currentIndex(), 1);  // by name

  auto output = Config("MidiOutput", R"({"ID": "out", "DeviceIndex": 2, "DeviceName": "Gone"})");
  auto outputForm = OpenAs<TMidiOutputConnectionConfigForm>(*output);
  ASSERT_TRUE(outputForm);
  EXPECT_EQ(items(*outputForm->cbDeviceIndex), (QStringList{"Synth", "Drums", "Bass"}));
  EXPECT_EQ(outputForm->cbDeviceIndex->currentIndex(), -1);
  outputForm->btnOk->click();  // nothing chosen: the gone port stays configured
  auto& saved = dynamic_cast<TMidiOutputConnectionConfigData&>(*output);
  EXPECT_EQ(saved.DeviceIndex, 2);
  EXPECT_EQ(saved.DeviceName, "Gone");

  outputForm = OpenAs<TMidiOutputConnectionConfigForm>(*output);
  outputForm->cbDeviceIndex->setCurrentIndex(1);
  emit outputForm->cbDeviceIndex->activated(1);
  outputForm->btnOk->click();
  EXPECT_EQ(saved.DeviceIndex, 1);
  EXPECT_EQ(saved.DeviceName, "Drums");
}
