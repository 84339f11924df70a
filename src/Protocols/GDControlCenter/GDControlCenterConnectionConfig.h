#pragma once
// The dialog of the "GDControlCenter" connection type: the network rows of the
// settings table and the group "Folder with XML Files" with a folder picker.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"

class TGDControlCenterConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TGDControlCenterConnectionConfigData;

  TGDControlCenterConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                       TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbXMLFolder;
  QLineEdit* edXMLFolder;
  QPushButton* btnXMLFolder;  // "...": folder selection

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void SelectXMLFolder();
};
