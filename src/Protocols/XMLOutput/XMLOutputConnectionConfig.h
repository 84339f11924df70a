#pragma once
// The dialog of the "XMLOutput" connection type: the output file and the XML
// template.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/XMLOutput/XMLOutputConnection.h"

class QPlainTextEdit;

class TXMLOutputConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TXMLOutputConnectionConfigData;

  TXMLOutputConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                 TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbFilename;
  QLineEdit* edFilename;
  QPushButton* btnFilename;  // "...": save dialog
  QGroupBox* gbTemplate;
  QPlainTextEdit* mmTemplate;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void SelectFilename();
};
