#pragma once
// The dialog of the "Videohub" connection type: the TCP settings, and a page
// "Device Properties" with the port count and labels of each kind of port,
// which "Retrieve from Device" reads from the router's greeting.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/Videohub/VideohubConnection.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabBar;

class TVideohubConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TVideohubConnectionConfigData> {
public:
  TVideohubConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsDeviceProperties;
  QTabBar* tcConnectionType;
  QLineEdit* edConnectionTypeCount;
  QPlainTextEdit* memConnectionTypeLabels;
  QPushButton* btnRetrieveFromDevice;

  TDeviceAction* fRetrieveFromDevice;

protected:
  void DoLoad() override;

private:
  TDeviceJob RetrieveJob();
  TVideohubConnectionTypeInfo& SelectedTypeInfo();
  void ShowSelectedType();
  void CountChanged();
  void LabelsChanged();

  bool fShowing = false;  // the boxes are being filled: no changes to take
};
