#pragma once
// The dialog of the D&R console types: the parameter connection dialog with
// the group "Network Connection to Controller Software" (host and the two
// UDP ports, from the settings table; a port box that holds no number keeps
// the dialog open).

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Airlite/AirliteConnection.h"

class TAirliteConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TBaseAirliteConnectionConfigData;

  TAirliteConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                               TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbNetwork;
  QLineEdit* edHost;
  QLineEdit* edSendPort;
  QLineEdit* edReceivePort;
};
