/*
 * Builds the DHDECP connection dialog's Elements page, where each element table gets a grid whose
 * model reads and writes cells through per-column callbacks into the form's own copy of the tables
 * (fElements). DoLoad copies the tables from the config data into that copy and resets every grid
 * model. DoSave copies them back after the base form saves. Importing a toolbox export writes into
 * the same copy, then rebuilds the mono input map and refreshes the grids. The routing grid uses
 * one model for both its Outputs and Inputs tabs, hiding rows and columns per tab, and its
 * right-channel cells use the mono input map both for display and for the picker.
 */
#include "Protocols/DHD/DHDECPConnectionConfig.h"

#include "GUI/ItemPicker.h"
#include "Protocols/DHD/DHDECPToolboxImport.h"

#include <fmt/printf.h>

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <charconv>
#include <functional>
#include <optional>

// One column of an element grid: how a row's cell reads and stores its text,
// and whether it holds the row's check box.
struct TDHDECPGridColumn {
  QString Caption;
  // Display text of a row; it is also the edit text when EditText is empty.
  std::function<std::string(int)> Text;
  std::function<void(int, const std::string&)> Store = {};     // empty: read-only
  std::function<std::string(int)> EditText = {};               // empty: Text
  std::function<bool(int)> Editable = {};                      // empty: every row (with Store)
  std::function<std::optional<bool>(int)> Checked = {};        // nullopt: no box on that row
  // Called only on rows where Checked yields a value; it receives whether the box is now checked.
  std::function<void(int, bool)> SetChecked = {};
};

// A grid over an element table: the rows come from iRowCount, the cells from
// the columns. Stores go straight into the dialog's copy of the table.
class TDHDECPElementGridModel : public QAbstractTableModel {
public:
  // The row count is asked for on each call, so a table whose size changes (routing) shows its new
  // size after Refresh.
  TDHDECPElementGridModel(std::function<int()> iRowCount, std::vector<TDHDECPGridColumn> iColumns, QObject* iParent)
      : QAbstractTableModel(iParent), fRowCount(std::move(iRowCount)), fColumns(std::move(iColumns))
  {
  }

  // Flat table: a valid parent has no rows or columns, as Qt expects of a non-tree model.
  int rowCount(const QModelIndex& iParent = {}) const override { return iParent.isValid() ? 0 : fRowCount(); }
  int columnCount(const QModelIndex& iParent = {}) const override
  {
    return iParent.isValid() ? 0 : static_cast<int>(fColumns.size());
  }

  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override
  {
    // Only horizontal display captions come from the columns; other headers and roles fall back to
    // the base class.
    if (iOrientation == Qt::Horizontal && iRole == Qt::DisplayRole && iSection >= 0 &&
        iSection < columnCount())
      return fColumns[static_cast<size_t>(iSection)].Caption;
    return QAbstractTableModel::headerData(iSection, iOrientation, iRole);
  }

  QVariant data(const QModelIndex& iIndex, int iRole) const override
  {
    if (!iIndex.isValid()) return {};
    const TDHDECPGridColumn& column = Column(iIndex);
    const int row = iIndex.row();
    switch (iRole) {
    case Qt::DisplayRole: return ToQString(column.Text(row));
    // Edit text can differ from display text: the right-channel column shows the ID with its
    // caption but edits the bare hex ID.
    case Qt::EditRole: return ToQString(column.EditText ? column.EditText(row) : column.Text(row));
    // Rows where Checked returns nullopt get no check state, so Qt draws no box there, as on input
    // rows of the Req. column.
    case Qt::CheckStateRole:
      if (column.Checked)
        if (const std::optional<bool> checked = column.Checked(row))
          return *checked ? Qt::Checked : Qt::Unchecked;
      return {};
    default: return {};
    }
  }

  bool setData(const QModelIndex& iIndex, const QVariant& iValue, int iRole) override
  {
    if (!iIndex.isValid()) return false;
    const TDHDECPGridColumn& column = Column(iIndex);
    const int row = iIndex.row();
    // Text reaches Store only where IsEditable allows, the same test that sets ItemIsEditable in
    // flags().
    if (iRole == Qt::EditRole && IsEditable(column, row)) {
      column.Store(row, FromQString(iValue.toString()));
    } else if (iRole == Qt::CheckStateRole && column.SetChecked && column.Checked && column.Checked(row)) {
      column.SetChecked(row, iValue.toInt() == Qt::Checked);
    } else {
      return false;
    }
    // The whole row is announced as changed, since a store may alter other cells of that row.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    return true;
  }

  Qt::ItemFlags flags(const QModelIndex& iIndex) const override
  {
    if (!iIndex.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const TDHDECPGridColumn& column = Column(iIndex);
    if (IsEditable(column, iIndex.row())) result |= Qt::ItemIsEditable;
    // As in setData, a box is offered where Checked has a value, whether true or false.
    if (column.Checked && column.Checked(iIndex.row())) result |= Qt::ItemIsUserCheckable;
    return result;
  }

  // After the table changed underneath (load, import).
  void Refresh()
  {
    // Nothing happens between begin and end; views drop what they cached and reread counts and
    // cells from the current table.
    beginResetModel();
    endResetModel();
  }

private:
  const TDHDECPGridColumn& Column(const QModelIndex& iIndex) const
  {
    return fColumns[static_cast<size_t>(iIndex.column())];
  }
  static bool IsEditable(const TDHDECPGridColumn& iColumn, int iRow)
  {
    // Editing needs a Store; an empty Editable callback means every row.
    return iColumn.Store && (!iColumn.Editable || iColumn.Editable(iRow));
  }

  std::function<int()> fRowCount;
  std::vector<TDHDECPGridColumn> fColumns;
};

namespace {

std::string NumberText(int iNumber)
{
  return std::to_string(iNumber);
}

// The integer the text starts with as a whole, else 0.
int32_t IntegerOrZero(const std::string& iText)
{
  int32_t value = 0;
  const auto [end, error] = std::from_chars(iText.data(), iText.data() + iText.size(), value);
  // The parse must succeed and consume the whole text: "12" gives 12, while "12a", "" and
  // out-of-range numbers give 0.
  return error == std::errc() && end == iText.data() + iText.size() ? value : 0;
}

std::string MonoInputText(TDHDAudioID iID, const std::string& iCaption)
{
  return fmt::sprintf("%s - %s", AudioIDToString(iID), iCaption);
}

}  // namespace

// ---------------------------------------------------------------------------
// TRightChannelEditLink

TRightChannelEditLink::TRightChannelEditLink(const TDHDECPMonoInputs& iMonoInputs, QObject* iParent)
    : TInputAndButtonEditLink(iParent), fMonoInputs(iMonoInputs)
{
}

// Offers "(none)" at index 0, then each mono input; ids runs parallel to items, so the chosen
// index maps back to an audio ID, and the current box text preselects its matching input, else
// "(none)".
void TRightChannelEditLink::ButtonClick()
{
  // No editor is open, so there is no box to fill.
  if (!fEdit) return;
  const TDHDAudioID current = HexToInt(FromQString(fEdit->text()));
  std::vector<std::string> items{"(none)"};
  std::vector<TDHDAudioID> ids{0};
  int index = 0;
  for (const auto& [id, caption] : fMonoInputs) {  // the map keeps them sorted by audio ID
    // The index is taken before push_back, so it is the position the match gets; the second input
    // sits at 2, after "(none)".
    if (id == current) index = static_cast<int>(items.size());
    items.push_back(MonoInputText(id, caption));
    ids.push_back(id);
  }
  if (!SelectSingleItemPreset("Select Right Channel", items, index)) return;
  // fEdit is checked again after the modal picker, and the range guard keeps the ids access in
  // bounds.
  if (!fEdit || index < 0 || index >= static_cast<int>(ids.size())) return;
  // Choosing "(none)" empties the box, the same way an unset right channel (0) shows through
  // EditText.
  fEdit->setText(index == 0 ? QString() : ToQString(AudioIDToString(ids[static_cast<size_t>(index)])));
}

// ---------------------------------------------------------------------------
// TDHDECPConnectionConfigForm

TDHDECPConnectionConfigForm::TDHDECPConnectionConfigForm(QWidget* iParent,
                                                         const TConnectionFormEnvironment& iEnvironment,
                                                         TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew),
      fElements(std::make_unique<TDHDECPConnectionConfigData>())
{
  // Every grid callback captures e by reference, so all reads and stores go to fElements, which
  // lives as long as the form.
  TDHDECPConnectionConfigData& e = *fElements;

  // Items go in caption order, so a combo index equals the enum index that DoLoad and DoSave
  // convert with.
  cbLevelNotification = new QComboBox;
  for (const std::string& caption : TEnum<TDHDECPLevelNotification>::GetCaptions())
    cbLevelNotification->addItem(ToQString(caption));
  // The combo becomes the first row of the Settings group's form layout; without that group it is
  // not placed.
  if (QGroupBox* settings = SettingGroup("Settings"))
    static_cast<QFormLayout*>(settings->layout())
        ->insertRow(0, QStringLiteral("Fader level notification:"), cbLevelNotification);

  tsElements = new QWidget;
  auto* elementsLayout = new QVBoxLayout(tsElements);
  pcElements = new QTabWidget;
  elementsLayout->addWidget(pcElements, 1);
  btnLoadToolboxData = new QPushButton(QStringLiteral("Load Toolbox Data..."));
  elementsLayout->addWidget(btnLoadToolboxData, 0, Qt::AlignLeft);
  // The Elements page becomes the second main tab.
  pcMain->insertTab(1, tsElements, QStringLiteral("Elements"));
  connect(btnLoadToolboxData, &QPushButton::clicked, this, Guarded(this, [this] { ChooseToolboxFile(); }));

  // Logics: row r is logic r + 1, the number column's box sets Request, and only Description is
  // editable.
  vtLogics = AddGridPage(
      QStringLiteral("Logics"),
      new TDHDECPElementGridModel(
          [] { return cDHDECPLogicCount; },
          {{.Caption = QStringLiteral("Logic"),
            .Text = [](int r) { return NumberText(r + 1); },
            .Checked = [&e](int r) { return std::optional<bool>(e.LogicConfig[r].Request); },
            .SetChecked = [&e](int r, bool c) { e.LogicConfig[r].Request = c; }},
           {.Caption = QStringLiteral("Toolbox Caption"), .Text = [&e](int r) { return e.LogicConfig[r].Name; }},
           {.Caption = QStringLiteral("Description"),
            .Text = [&e](int r) { return e.LogicConfig[r].Description; },
            .Store = [&e](int r, const std::string& t) { e.LogicConfig[r].Description = t; }}},
          this),
      nullptr, QStringLiteral("Check a logic to request its state at startup."));

  // Channels: a LogicBase of 0 shows as empty, and text that is not a whole integer stores 0, so
  // clearing the cell resets it.
  vtChannels = AddGridPage(
      QStringLiteral("Channels"),
      new TDHDECPElementGridModel(
          [] { return cDHDECPChannelCount; },
          {{.Caption = QStringLiteral("Channel"), .Text = [](int r) { return NumberText(r + 1); }},
           {.Caption = QStringLiteral("Toolbox Caption"), .Text = [&e](int r) { return e.ChannelConfig[r].Name; }},
           {.Caption = QStringLiteral("Description"),
            .Text = [&e](int r) { return e.ChannelConfig[r].Description; },
            .Store = [&e](int r, const std::string& t) { e.ChannelConfig[r].Description = t; }},
           {.Caption = QStringLiteral("Logic Base"),
            .Text = [&e](int r) { return e.ChannelConfig[r].LogicBase == 0 ? std::string() : NumberText(e.ChannelConfig[r].LogicBase); },
            .Store = [&e](int r, const std::string& t) { e.ChannelConfig[r].LogicBase = IntegerOrZero(t); }}},
          this));

  // Faders use one grid for all mixers: the tab bar picks which mixer's table the cells use, read
  // on every call through tcFaders->currentIndex().
  tcFaders = new QTabBar;
  for (int m = 1; m <= cDHDECPMixerCount; ++m) tcFaders->addTab(ToQString(fmt::sprintf("Mixer %d", m)));
  vtFaders = AddGridPage(
      QStringLiteral("Faders"),
      new TDHDECPElementGridModel(
          [] { return cDHDECPFaderCount; },
          {{.Caption = QStringLiteral("Fader"), .Text = [](int r) { return NumberText(r + 1); }},
           {.Caption = QStringLiteral("Description"),
            .Text = [this, &e](int r) { return e.FaderConfig[tcFaders->currentIndex()][r].Description; },
            .Store = [this, &e](int r, const std::string& t) {
              e.FaderConfig[tcFaders->currentIndex()][r].Description = t;
            }}},
          this),
      tcFaders);
  // fModels[2] is the fader model, the third page AddGridPage added; switching the mixer resets it
  // so every cell rereads from the new mixer's table.
  connect(tcFaders, &QTabBar::currentChanged, this, [this] { fModels[2]->Refresh(); });

  vtPotentiometers = AddGridPage(
      QStringLiteral("Potentiometers"),
      new TDHDECPElementGridModel(
          [] { return cDHDECPPotentiometerCount; },
          {{.Caption = QStringLiteral("Channel"), .Text = [](int r) { return NumberText(r + 1); }},
           {.Caption = QStringLiteral("Toolbox Caption"), .Text = [&e](int r) { return e.PotentiometerConfig[r].Name; }},
           {.Caption = QStringLiteral("Description"),
            .Text = [&e](int r) { return e.PotentiometerConfig[r].Description; },
            .Store = [&e](int r, const std::string& t) { e.PotentiometerConfig[r].Description = t; }}},
          this));

  // Metering: the ID column's box toggles Enabled, and unlike the other grids the toolbox caption
  // is editable.
  vtMetering = AddGridPage(
      QStringLiteral("Metering"),
      new TDHDECPElementGridModel(
          [] { return cDHDECPMeterCount; },
          {{.Caption = QStringLiteral("ID"),
            .Text = [](int r) { return NumberText(r + 1); },
            .Checked = [&e](int r) { return std::optional<bool>(e.MeteringConfig[r].Enabled); },
            .SetChecked = [&e](int r, bool c) { e.MeteringConfig[r].Enabled = c; }},
           {.Caption = QStringLiteral("Toolbox Caption"),
            .Text = [&e](int r) { return e.MeteringConfig[r].Name; },
            .Store = [&e](int r, const std::string& t) { e.MeteringConfig[r].Name = t; }},
           {.Caption = QStringLiteral("Description"),
            .Text = [&e](int r) { return e.MeteringConfig[r].Description; },
            .Store = [&e](int r, const std::string& t) { e.MeteringConfig[r].Description = t; }},
           {.Caption = QStringLiteral("Mode"),
            .Text = [&e](int r) { return TEnum<TDHDMeteringMode>::ToCaption(e.MeteringConfig[r].Mode); },
            .Store = [&e](int r, const std::string& t) {
              // A caption that is not listed keeps the mode.
              const std::vector<std::string> captions = TEnum<TDHDMeteringMode>::GetCaptions();
              // Matching is by position: the caption at index i is turned into enum ordinal i by
              // TryFromOrd.
              for (size_t i = 0; i < captions.size(); ++i)
                if (captions[i] == t) TEnum<TDHDMeteringMode>::TryFromOrd(static_cast<int>(i), e.MeteringConfig[r].Mode);
            }}},
          this));
  QStringList modeCaptions;
  for (const std::string& caption : TEnum<TDHDMeteringMode>::GetCaptions()) modeCaptions << ToQString(caption);
  // Column 3 is Mode; its editor offers the same captions joined by newlines, so a picked entry is
  // one the Store loop recognizes.
  vtMetering->setItemDelegateForColumn(3, new TComboListBoxEditLink(modeCaptions.join('\n'), vtMetering));

  // Output status and signal type are judged from the row's AudioID and the device type; only mono
  // inputs may edit a right channel.
  auto isOutput = [&e](int r) { return IsOutputAudioID(e.RoutingConfig[r].AudioID, e.DeviceType); };
  auto isMonoInput = [&e, isOutput](int r) {
    return !isOutput(r) && GetAudioIDSignalType(e.RoutingConfig[r].AudioID, e.DeviceType) == stMono;
  };
  tcRouting = new QTabBar;
  tcRouting->addTab(QStringLiteral("Outputs"));
  tcRouting->addTab(QStringLiteral("Inputs"));
  // The routing row count comes from the table's current size, which an import can change; the
  // model is kept to hook its reset below.
  fRoutingModel = new TDHDECPElementGridModel(
      [&e] { return static_cast<int>(e.RoutingConfig.size()); },
      {{.Caption = QStringLiteral("AudioID"), .Text = [&e](int r) { return AudioIDToString(e.RoutingConfig[r].AudioID); }},
       {.Caption = QStringLiteral("Type"),
        .Text = [&e](int r) {
          return TEnum<TDHDECPSignalType>::ToKey(GetAudioIDSignalType(e.RoutingConfig[r].AudioID, e.DeviceType));
        }},
       {.Caption = QStringLiteral("Toolbox Caption"), .Text = [&e](int r) { return e.RoutingConfig[r].Name; }},
       {.Caption = QStringLiteral("Description"),
        .Text = [&e](int r) { return e.RoutingConfig[r].Description; },
        .Store = [this, &e](int r, const std::string& t) {
          e.RoutingConfig[r].Description = t;
          // An input's caption in the mono map comes from its entry, so a description change
          // rebuilds the map.
          RebuildMonoInputs();
        }},
       {.Caption = QStringLiteral("Right Channel"),
        .Text = [this, &e](int r) -> std::string {
          const TDHDAudioID right = e.RoutingConfig[r].RightChannel;
          // An unset right channel (0) shows as empty, and an ID that is not among the mono inputs
          // shows as "?".
          if (right == 0) return {};
          const auto found = fMonoInputs.find(right);
          return found == fMonoInputs.end() ? "?" : MonoInputText(right, found->second);
        },
        .Store = [&e](int r, const std::string& t) { e.RoutingConfig[r].RightChannel = HexToInt(t); },
        .EditText = [&e](int r) {
          const TDHDAudioID right = e.RoutingConfig[r].RightChannel;
          return right == 0 ? std::string() : AudioIDToString(right);
        },
        .Editable = isMonoInput},
       {.Caption = QStringLiteral("Req."),
        .Text = [](int) { return std::string(); },
        .Checked = [&e, isOutput](int r) {
          // Only output rows carry a Request box; input rows return nullopt and get none.
          return isOutput(r) ? std::optional<bool>(e.RoutingConfig[r].Request) : std::nullopt;
        },
        .SetChecked = [&e](int r, bool c) { e.RoutingConfig[r].Request = c; }}},
      this);
  vtRouting = AddGridPage(QStringLiteral("Routing"), fRoutingModel, tcRouting,
                          QStringLiteral("Check an output AudioID to request its source at startup."));
  // The edit link holds a reference to fMonoInputs, so later rebuilds reach its picker without
  // recreating it.
  fRightChannelEditLink = new TRightChannelEditLink(fMonoInputs, vtRouting);
  vtRouting->setItemDelegateForColumn(rcRightChannel, fRightChannelEditLink);
  connect(tcRouting, &QTabBar::currentChanged, this, [this] { ApplyRoutingFilter(); });
  // The filter is applied on a tab switch and after each reset, since a reset can change which
  // rows exist.
  connect(fRoutingModel, &QAbstractItemModel::modelReset, this, [this] { ApplyRoutingFilter(); });

  // The settings row of the crosspoint notification moves under the routing grid.
  cbCrosspointNotification = SettingControlAs<QCheckBox>("CrosspointNotification");
  if (cbCrosspointNotification) {
    // The routing page is the last tab AddGridPage added, so count() - 1 finds it.
    QWidget* routingPage = pcElements->widget(pcElements->count() - 1);
    routingPage->layout()->addWidget(cbCrosspointNotification);
  }
}

TDHDECPConnectionConfigForm::~TDHDECPConnectionConfigForm() = default;

// Builds one tab of pcElements: an optional widget above (a mixer or routing tab bar), the grid,
// and an optional hint. Models are recorded in fModels in page order, which the fixed fader index
// in the constructor depends on.
QTableView* TDHDECPConnectionConfigForm::AddGridPage(const QString& iCaption, TDHDECPElementGridModel* iModel,
                                                     QWidget* iAbove, const QString& iHint)
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  if (iAbove) layout->addWidget(iAbove);
  auto* view = new QTableView;
  view->setModel(iModel);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
  view->setSelectionBehavior(QAbstractItemView::SelectItems);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  // Focusing a cell starts editing it.
  view->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  layout->addWidget(view, 1);
  if (!iHint.isEmpty()) layout->addWidget(new QLabel(iHint));
  pcElements->addTab(page, iCaption);
  fModels.push_back(iModel);
  return view;
}

void TDHDECPConnectionConfigForm::DoLoad()
{
  // The base load fills the network and settings rows first; then the six element tables are
  // copied into the grids' copy.
  TBaseTCPConnectionConfigFormT::DoLoad();
  const auto& data = ConfigDataAs<TDHDECPConnectionConfigData>();
  fElements->LogicConfig = data.LogicConfig;
  fElements->ChannelConfig = data.ChannelConfig;
  fElements->FaderConfig = data.FaderConfig;
  fElements->PotentiometerConfig = data.PotentiometerConfig;
  fElements->MeteringConfig = data.MeteringConfig;
  fElements->RoutingConfig = data.RoutingConfig;
  // The combo holds the captions in enum order, so IndexOf gives the row.
  cbLevelNotification->setCurrentIndex(static_cast<int>(TEnum<TDHDECPLevelNotification>::IndexOf(data.LevelNotification)));
  // No keep-alive logic shows as an empty box.
  if (QLineEdit* keepalive = SettingControlAs<QLineEdit>("KeepaliveLogic"); keepalive && data.KeepaliveLogic == 0)
    keepalive->clear();
  // The mono map must be rebuilt before the grids refresh, since the Right Channel cells read it.
  RebuildMonoInputs();
  RefreshGrids();
}

void TDHDECPConnectionConfigForm::DoSave()
{
  // An empty keep-alive box is written as 0 before the base save reads the settings rows, the
  // inverse of DoLoad's clearing.
  if (QLineEdit* keepalive = SettingControlAs<QLineEdit>("KeepaliveLogic"); keepalive && keepalive->text().isEmpty())
    keepalive->setText(QStringLiteral("0"));
  TBaseTCPConnectionConfigFormT::DoSave();
  auto& data = ConfigDataAs<TDHDECPConnectionConfigData>();
  // The element tables are copied back whole, so edits and imports made in the grids take effect
  // only here.
  data.LogicConfig = fElements->LogicConfig;
  data.ChannelConfig = fElements->ChannelConfig;
  data.FaderConfig = fElements->FaderConfig;
  data.PotentiometerConfig = fElements->PotentiometerConfig;
  data.MeteringConfig = fElements->MeteringConfig;
  data.RoutingConfig = fElements->RoutingConfig;
  // The combo index is turned back into the enum ordinal.
  TEnum<TDHDECPLevelNotification>::TryFromOrd(cbLevelNotification->currentIndex(), data.LevelNotification);
}

void TDHDECPConnectionConfigForm::ChooseToolboxFile()
{
  QFileDialog dialog(this, QStringLiteral("Load Toolbox Data"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters({QStringLiteral("Ext. DHD AudioID/LogicID Export (*.dpx)"), QStringLiteral("Any file (*)")});
  dialog.setDefaultSuffix(QStringLiteral("dpx"));
  // Cancelling or selecting nothing returns without importing.
  if (Prompter().ExecDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  LoadToolboxData(dialog.selectedFiles().first().toStdString());
}

void TDHDECPConnectionConfigForm::LoadToolboxData(const std::filesystem::path& iFile)
{
  // An unreadable file raises, per the header; a readable file without devices gets the error
  // message instead.
  const TIniDocument exported = LoadDHDToolboxExport(iFile);
  const std::vector<std::string> devices = DHDToolboxDevices(exported);
  if (devices.empty()) {
    Prompter().ShowError(this, ToQString(std::string(cDHDToolboxNotAnExport)));
    return;
  }
  // A single device is taken without asking.
  int device = 0;
  if (devices.size() > 1 &&
      !SelectSingleItem("Select Device", devices, device, std::string(cDHDToolboxSelectDevice)))
    return;
  // The import writes into fElements, and its returned count goes into the message.
  const int count = ImportDHDToolboxData(exported, devices[static_cast<size_t>(device)], *fElements);
  RebuildMonoInputs();
  RefreshGrids();
  Prompter().ShowMessage(this, ToQString(fmt::sprintf(std::string(cDHDToolboxLoaded), count)));
}

void TDHDECPConnectionConfigForm::RebuildMonoInputs()
{
  // The map is rebuilt from scratch so that removed or changed entries do not linger; for a
  // duplicate audio ID, the later entry's caption wins.
  fMonoInputs.clear();
  for (const TDHDECPRoutingConfig& entry : fElements->RoutingConfig)
    if (IsInputAudioID(entry.AudioID, fElements->DeviceType) &&
        GetAudioIDSignalType(entry.AudioID, fElements->DeviceType) == stMono)
      fMonoInputs[entry.AudioID] = entry.GetCaption();
}

void TDHDECPConnectionConfigForm::ApplyRoutingFilter()
{
  // Tab 0 is Outputs, which shows Req. and hides Right Channel, and Inputs is the reverse; each
  // row shows only on the tab matching its output status.
  const bool outputs = tcRouting->currentIndex() == 0;
  vtRouting->setColumnHidden(rcRequest, !outputs);
  vtRouting->setColumnHidden(rcRightChannel, outputs);
  for (int r = 0; r < static_cast<int>(fElements->RoutingConfig.size()); ++r)
    vtRouting->setRowHidden(r, IsOutputAudioID(Routing(r).AudioID, fElements->DeviceType) != outputs);
}

void TDHDECPConnectionConfigForm::RefreshGrids()
{
  for (TDHDECPElementGridModel* model : fModels) model->Refresh();
}
