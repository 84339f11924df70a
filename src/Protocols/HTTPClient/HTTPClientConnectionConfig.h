#pragma once
// The dialog of the "HTTPClient" connection type: the server rows come from
// the settings table (group "HTTP Server"); the group "Options" holds the
// polling interval, the polling switch and the parse mode.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/HTTPClient/HTTPClientConnection.h"

class THTTPClientConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = THTTPClientConnectionConfigData;

  THTTPClientConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                  TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbOptions;
  QLineEdit* edPollingInterval;  // digits only; text that is no number saves as 5000
  QCheckBox* cbPollingEnabled;
  QComboBox* cbParseMode;        // the parse modes' captions, in enumeration order

protected:
  void DoLoad() override;
  void DoSave() override;
};
