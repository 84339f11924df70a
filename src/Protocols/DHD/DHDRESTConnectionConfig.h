#pragma once
// The dialog of the "DHDREST" connection type: the rows of the settings table
// ("Network Connection": host, port, token; "Settings": picture folder), with
// a "..." button beside the picture folder that picks it.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/DHD/DHDRESTConnection.h"

class TDHDRESTConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TDHDRESTConnectionConfigData;

  TDHDRESTConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                               TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edPictureFolder;
  QPushButton* btnPictureFolder;
};
