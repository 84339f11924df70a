#pragma once
// The dialog of the "EmberPlusConsumer" connection type: the network rows and
// the filter page come from the settings table; the group "Network
// Connection" adds the matrix support.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"

class TEmberPlusConsumerConnectionConfigForm
    : public TBaseTCPConnectionConfigFormT<TEmberPlusConsumerConnectionConfigData> {
public:
  TEmberPlusConsumerConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                         TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbEmberPlusOptions;
  QComboBox* cbMatrixSupport;  // the captions of the matrix supports, in enumeration order

protected:
  void DoLoad() override;
  void DoSave() override;
};
