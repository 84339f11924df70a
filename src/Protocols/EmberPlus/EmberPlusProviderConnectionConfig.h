#pragma once
// The dialog of the "EmberPlusProvider" connection type: the TCP rows and the
// parameter filter come from the settings table; the served connection is
// picked from the configured connections or typed.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"

class TEmberPlusProviderConnectionConfigForm : public TBaseConnectionConfigForm {
public:
  using TConfigDataBase = TEmberPlusProviderConnectionConfigData;

  TEmberPlusProviderConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                         TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsFilter;
  QGroupBox* gbFilterConnection;
  QComboBox* cbFilterConnection;  // editable; lists the IDs of the configured connections

protected:
  void DoLoad() override;
  void DoSave() override;
};
