#pragma once
// The dialog of the "IkusNet" connection type: the TCP dialog with the poll
// interval and the user from the settings table, a masked password box in
// "Authentication" (hidden: the protocol does not use it), and on the page "Settings" the codec and line counts as
// up-downs (1 to 2, 1 to 10).

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Prodys/IkusNetConnection.h"

class QSpinBox;

class TIkusNetConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TIkusNetConnectionConfigData> {
public:
  TIkusNetConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                               TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edPassword;
  QWidget* tsSettings;
  QSpinBox* udCodecCount;
  QSpinBox* udLineCount;

protected:
  void DoLoad() override;
  void DoSave() override;
};
