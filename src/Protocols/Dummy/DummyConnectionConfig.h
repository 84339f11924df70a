#pragma once
// The dialog of the "Dummy" connection type: one parameter line per text line
// on the page "Parameters".

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Dummy/DummyConnection.h"

class QPlainTextEdit;

class TDummyConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TDummyConnectionConfigData;

  TDummyConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                             TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsParameters;
  QPlainTextEdit* mmParameters;

protected:
  void DoLoad() override;
  void DoSave() override;
};

void RegisterDummyConnectionConfigForm(TConnectionConfigFormRegistry& ioRegistry);
