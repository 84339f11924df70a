#pragma once
// Dialogs of the WheatNet family: the family's dialog adds the keep-alive row
// (from the settings table) and "Retrieve from Device", which asks the device
// for its system information and lets the type fill its boxes; the blade's
// dialog adds its port counts and the SLIO and LIO grids.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/WheatNet/BladeACIConnection.h"

#include <QPushButton>

#include <functional>
#include <span>

class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

// The job of "Retrieve from Device" (10 s connect and read time-outs): sends
// "<SYS?>" to iHost:iPort over a link of its own, reads one line and hands its
// parsed message to iFill on the GUI thread. A reply that does not parse is
// the job's error "Error: Unable to parse reply: ..." and fills nothing. A
// port that is no number raises here; a connection error is the job's error.
TDeviceJob WheatNetDevicePropertiesJob(const QString& iHost, const QString& iPort,
                                       std::function<void(const TWNIPMessage&)> iFill);

// Adds "Retrieve from Device" at the end of the group (its rows form a
// QFormLayout).
QPushButton* AddRetrieveButton(QGroupBox* ioGroup);

template <class TConfig>
class TBaseWheatNetConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TConfig> {
public:
  TBaseWheatNetConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                    TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edKeepaliveInterval;
  QPushButton* btnRetrieveProperties;
  TDeviceAction* fRetrieveProperties;

protected:
  // Fills the type's boxes from the reply of "Retrieve from Device".
  virtual void FillDeviceProperties(const TWNIPMessage& iReply) = 0;
};

// The editable copy of one port array in its grid: "#", "Mode", "Direction",
// "Description"; rows at or beyond the effective count drawn grey.
class TBladeLogicGrid {
public:
  enum { colNumber, colMode, colDirection, colDescription };
  TBladeLogicGrid(QTableWidget* iGrid, std::span<TBladeLogicConfig> iPorts);
  // Shows the ports (after they were replaced).
  void Fill();
  // Rows from iCount on are grey.
  void SetEffectiveCount(int iCount);

private:
  void CellChanged(QTableWidgetItem* iItem);
  QTableWidget* fGrid;
  std::span<TBladeLogicConfig> fPorts;
  bool fFilling = false;
};

class TBladeACIConnectionConfigForm : public TBaseWheatNetConnectionConfigForm<TBladeACIConnectionConfigData> {
public:
  using TConfigDataBase = TBladeACIConnectionConfigData;

  TBladeACIConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);
  ~TBladeACIConnectionConfigForm() override;

  QLineEdit* edSLIOCount;
  QLineEdit* edLIOCount;
  QLineEdit* edUtilityMixerCount;
  QWidget* tsSLIO;
  QLabel* lblSLIOHint;  // shown while the SLIO count is 0
  QTableWidget* vstSLIOConfig;
  QWidget* tsLIO;
  QLabel* lblLIOHint;
  QTableWidget* vstLIOConfig;

protected:
  void DoLoad() override;
  void DoSave() override;
  void FillDeviceProperties(const TWNIPMessage& iReply) override;

private:
  void UpdateEffectiveCounts();

  TBladeSLIOConfigArray fSLIOConfig{};
  TBladeLIOConfigArray fLIOConfig{};
  std::unique_ptr<TBladeLogicGrid> fSLIOGrid;
  std::unique_ptr<TBladeLogicGrid> fLIOGrid;
};

template <class TConfig>
TBaseWheatNetConnectionConfigForm<TConfig>::TBaseWheatNetConnectionConfigForm(
    QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
    bool iIsNew)
    : TBaseTCPConnectionConfigFormT<TConfig>(iParent, iEnvironment, iConfigData, iIsNew)
{
  edKeepaliveInterval = this->template SettingControlAs<QLineEdit>("KeepaliveInterval");
  btnRetrieveProperties = AddRetrieveButton(this->SettingGroup("Device Properties"));
  fRetrieveProperties = new TDeviceAction(*btnRetrieveProperties, [this] {
    return WheatNetDevicePropertiesJob(this->edHost->text(), this->edPort->text(),
                                       [this](const TWNIPMessage& iReply) { FillDeviceProperties(iReply); });
  });
}
