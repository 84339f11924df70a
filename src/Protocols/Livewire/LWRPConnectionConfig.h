#pragma once
// The dialog of the "LWRP" connection type: the password and the node's
// properties (from the settings table), "Retrieve from Device", which fills
// the counts from the node's version reply, and the page "Level Detection"
// with one row per input and output channel.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/Livewire/LWRPConnection.h"

#include <optional>

class QCheckBox;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

class TLWRPConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TLWRPConnectionConfigData> {
public:
  // Columns of the level grid.
  enum { colChannel, colSilenceLevel, colSilenceDuration, colClipLevel, colClipDuration };

  TLWRPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                            TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edPassword;
  QLineEdit* edDestinationCount;
  QLineEdit* edSourceCount;
  QLineEdit* edGPICount;
  QLineEdit* edGPOCount;
  QLineEdit* edMixpointCount;
  QLineEdit* edInputCount;
  QPushButton* btnRetrieveProperties;
  QCheckBox* cbInvertLogic;
  QCheckBox* cbFPSTATEnabled;
  QCheckBox* cbWriteableGPIs;
  QLineEdit* edFPSTATInterval;
  QWidget* tsLevelDetect;
  QTableWidget* vstLevelDetect;

  // "Retrieve from Device": asks the node for its version (off the GUI
  // thread) and fills the count boxes from the reply ("Unexpected reply: %s"
  // for another reply, boxes unchanged).
  TDeviceAction* fRetrieveProperties;

  // The text of a level and of a duration cell ("-60.0", "3000").
  static QString LevelText(double iLevel);
  // A level typed into a cell ("," counts as "."); none when unreadable.
  static std::optional<double> LevelOfText(const QString& iText);

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void FillLevelGrid();
  void LevelCellChanged(QTableWidgetItem* iItem);
  TLWRPLevelConfig& LevelOfRow(int iRow);
  TDeviceJob RetrievePropertiesJob();
  void ShowRetrievedProperties(const std::string& iReply);

  TLevelDetectConfig fLevelDetectConfig{};
  bool fFilling = false;  // the grid is being filled: no cell changes to take
};
