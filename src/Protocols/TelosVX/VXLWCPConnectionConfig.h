#pragma once
// The dialog of the "VXLWCP" connection type: the network rows, the group
// "Authentication" (user, masked password; rows of the settings table) and
// the group "Settings" with the studio ID (an empty box stores 0: no studio
// is selected) and the line count (a box without a number keeps the old count).

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/TelosVX/VXLWCPConnection.h"

class QGroupBox;

class TVXLWCPConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TVXLWCPConnectionConfigData> {
public:
  TVXLWCPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                              TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edUser;
  QLineEdit* edPassword;
  QGroupBox* gbSettings;
  QLineEdit* edStudioID;
  QLineEdit* edLineCount;

protected:
  void DoLoad() override;
  void DoSave() override;
};
