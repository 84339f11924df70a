#pragma once
// The dialog of the "DHDECP" connection type: the network and settings rows
// come from the settings table; the page "Elements" edits the element tables
// in grids (one row per element, edited in place) and imports the captions
// and audio IDs of the console's configuration export.
//
// The grids work on a copy of the element tables that DoLoad fills and
// DoSave writes back whole.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/CellEditors.h"
#include "Protocols/DHD/DHDECPConnection.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

class QTabBar;
class QTableView;
class TDHDECPElementGridModel;

// The mono inputs of the routing list: audio ID -> caption.
using TDHDECPMonoInputs = std::map<TDHDAudioID, std::string>;

// The "Right Channel" cell: the box holds the right channel in hex; "..."
// offers "(none)" and every mono input.
class TRightChannelEditLink : public TInputAndButtonEditLink {
public:
  TRightChannelEditLink(const TDHDECPMonoInputs& iMonoInputs, QObject* iParent);

protected:
  void ButtonClick() override;

private:
  const TDHDECPMonoInputs& fMonoInputs;
};

class TDHDECPConnectionConfigForm : public TBaseTCPConnectionConfigFormT<TDHDECPConnectionConfigData> {
public:
  TDHDECPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                              TBaseConnectionConfigData& iConfigData, bool iIsNew);
  ~TDHDECPConnectionConfigForm() override;

  // Takes the captions and audio IDs of the export iFile into the grids; asks
  // for the device when the project holds several. An unreadable file raises.
  void LoadToolboxData(const std::filesystem::path& iFile);

  QComboBox* cbLevelNotification;  // the level notification captions, in value order
  QWidget* tsElements;
  QTabWidget* pcElements;
  QTableView* vtLogics;
  QTableView* vtChannels;
  QTabBar* tcFaders;  // "Mixer 1" .. "Mixer 4"
  QTableView* vtFaders;
  QTableView* vtPotentiometers;
  QTableView* vtMetering;
  QTabBar* tcRouting;  // "Outputs", "Inputs"
  QTableView* vtRouting;
  QCheckBox* cbCrosspointNotification;
  QPushButton* btnLoadToolboxData;
  TRightChannelEditLink* fRightChannelEditLink;

  // Routing grid columns.
  enum TRoutingColumn { rcAudioID, rcType, rcName, rcDescription, rcRightChannel, rcRequest, rcCount };

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  QTableView* AddGridPage(const QString& iCaption, TDHDECPElementGridModel* iModel, QWidget* iAbove = nullptr,
                          const QString& iHint = {});
  // Shows "Load Toolbox Data..."'s file dialog and imports the chosen file.
  void ChooseToolboxFile();
  void RebuildMonoInputs();
  // The routing grid's rows and columns for the selected tab.
  void ApplyRoutingFilter();
  void RefreshGrids();
  TDHDECPRoutingConfig& Routing(int iRow) { return fElements->RoutingConfig[static_cast<size_t>(iRow)]; }

  std::unique_ptr<TDHDECPConnectionConfigData> fElements;  // only the element tables are used
  TDHDECPMonoInputs fMonoInputs;
  std::vector<TDHDECPElementGridModel*> fModels;
  TDHDECPElementGridModel* fRoutingModel = nullptr;
};
