#pragma once
// The dialog of the "Barionet" connection type: the TCP dialog with the UDP
// rows of the settings table, and the group "I/O Ports" with the count of
// each I/O type, which "Retrieve from Device" asks the device for.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/Barionet/BarionetConnection.h"

#include <array>

class TBarionetConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TBarionetConnectionConfigData> {
public:
  TBarionetConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbIOPorts;
  // One digits-only box per I/O type, in the order of TBarionetIOType.
  std::array<QLineEdit*, cBarionetIOTypeCount> edCounts{};
  QPushButton* btnRetrieve;
  TDeviceAction* fRetrieve;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  TDeviceJob RetrieveJob();
  void ShowCounts(const TBarionetIOList& iList);
};
