#pragma once
// The dialogs of the MIDI connection types: the parameter connection dialog
// with the group "MIDI Device", a drop-down of the ports of the type's
// direction. The port is stored by its position and its name; a port that is
// no longer there stays configured until another one is chosen.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/MIDI/MidiConnection.h"

class QComboBox;
class QGroupBox;

class TBaseMidiConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TBaseMidiConnectionConfigData;

  TBaseMidiConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbDevice;
  QComboBox* cbDeviceIndex;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  bool fDeviceChosen = false;  // the user picked an entry since the last load
};

class TMidiInputConnectionConfigForm final : public TBaseMidiConnectionConfigForm {
public:
  using TConfigDataBase = TMidiInputConnectionConfigData;
  using TBaseMidiConnectionConfigForm::TBaseMidiConnectionConfigForm;
};

class TMidiOutputConnectionConfigForm final : public TBaseMidiConnectionConfigForm {
public:
  using TConfigDataBase = TMidiOutputConnectionConfigData;
  using TBaseMidiConnectionConfigForm::TBaseMidiConnectionConfigForm;
};
