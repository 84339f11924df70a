/*
 * Builds the VirtualCore dialog's Logics page and the picker used to choose logic sources. Both
 * show the logics through TVirtualCoreLogicTableModel, which reads a TLogicConfigArray by
 * reference and is told of changes through LogicChanged or Reload. The dialog edits its own copy,
 * fLogics. DoLoad copies the configuration in, and each edit of label, concatenation, interlock or
 * sources writes to the focused logic and redraws its row. fSelected holds that logic's number,
 * 1-based, or 0 for none. DoSave copies the array back. While controls are filled from a logic,
 * fLoading is set so that their change signals do not write back into it.
 */
#include "Protocols/VirtualCore/VirtualCoreConnectionConfig.h"

#include "Classes/Parameters/ParameterInfo.h"
#include "GUI/WindowFit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include <algorithm>

namespace {

// The interlock bus numbers offered; 0 is kept for "no interlock", which the grid shows as blank.
constexpr int cInterlockMin = 1;
constexpr int cInterlockMax = cVirtualCoreInterlockCount;

// A spin box whose number is set by its arrows only.
class TArrowsOnlySpinBox final : public QSpinBox {
public:
  // The editor is read-only, so typed text can never leave the box between values; the arrows
  // still step within setRange.
  TArrowsOnlySpinBox() { lineEdit()->setReadOnly(true); }
};

QTableView* NewLogicGrid(TVirtualCoreLogicTableModel* iModel, QAbstractItemView::SelectionMode iSelection)
{
  auto* grid = new QTableView;
  grid->setModel(iModel);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 4);
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(iSelection);
  // No in-place editing: logics change only through the page's own controls, which then redraw the
  // row through the model.
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return grid;
}

QString SourceLogicText(const TLogicConfigArray& iLogics, int iLogic)
{
  // A number outside 1..cVirtualCoreLogicCount is shown with an empty name, e.g. "0 - ", instead
  // of indexing past the array.
  const std::string& name = iLogic >= 1 && iLogic <= cVirtualCoreLogicCount ? iLogics[iLogic - 1].Name : std::string();
  return ToQString(fmt::sprintf("%d - %s", iLogic, name));
}

} // namespace

// ---------------------------------------------------------------------------
// TVirtualCoreLogicTableModel

TVirtualCoreLogicTableModel::TVirtualCoreLogicTableModel(const TLogicConfigArray& iLogics, bool iFull,
                                                         QObject* iParent)
    : QAbstractTableModel(iParent), fLogics(iLogics), fFull(iFull)
{
}

int TVirtualCoreLogicTableModel::rowCount(const QModelIndex& iParent) const
{
  // A flat table: every logic is always one row, with row r showing logic r + 1.
  return iParent.isValid() ? 0 : cVirtualCoreLogicCount;
}

int TVirtualCoreLogicTableModel::columnCount(const QModelIndex& iParent) const
{
  if (iParent.isValid()) return 0;
  // The short form, used by the picker, has two columns; the full form has four.
  return fFull ? 4 : 2;
}

QVariant TVirtualCoreLogicTableModel::data(const QModelIndex& iIndex, int iRole) const
{
  // Only display text is supplied. A row past the last logic yields nothing.
  if (iRole != Qt::DisplayRole || !iIndex.isValid() || iIndex.row() >= cVirtualCoreLogicCount) return {};
  const TLogicConfig& logic = fLogics[static_cast<size_t>(iIndex.row())];
  switch (iIndex.column()) {
    case colNumber: return iIndex.row() + 1;
    case colLabel: return ToQString(logic.Name);
    case colConcatenation:
      // Concatenation matters only for a computed logic, so it stays blank while the logic has no
      // sources.
      return logic.Sources.empty() ? QString() : ToQString(TEnum<TLogicConcatenation>::ToCaption(logic.Concatenation));
    case colInterlock: return logic.Interlock == 0 ? QString() : QString::number(logic.Interlock);
    default: return {};
  }
}

QVariant TVirtualCoreLogicTableModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const
{
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole) return {};
  switch (iSection) {
    case colNumber: return QStringLiteral("#");
    case colLabel: return QStringLiteral("Label");
    case colConcatenation: return QStringLiteral("Conc.");
    case colInterlock: return QStringLiteral("IL Bus");
    default: return {};
  }
}

// Redraws one logic's row across however many columns this model shows; numbers out of range are
// ignored.
void TVirtualCoreLogicTableModel::LogicChanged(int iLogic)
{
  if (iLogic < 1 || iLogic > cVirtualCoreLogicCount) return;
  emit dataChanged(index(iLogic - 1, 0), index(iLogic - 1, columnCount({}) - 1));
}

void TVirtualCoreLogicTableModel::Reload()
{
  // A whole-table redraw for when the referenced array was overwritten. The row count never
  // changes, so no model reset is needed.
  emit dataChanged(index(0, 0), index(cVirtualCoreLogicCount - 1, columnCount({}) - 1));
}

// ---------------------------------------------------------------------------
// TVirtualCoreConnectionSelectLogicSourceForm

TVirtualCoreConnectionSelectLogicSourceForm::TVirtualCoreConnectionSelectLogicSourceForm(
    QWidget* iOwner, const TLogicConfigArray& iLogicConfig, bool iMulti)
    : QDialog(iOwner), fLogics(std::make_unique<TLogicConfigArray>(iLogicConfig))
{
  setWindowTitle(QStringLiteral("Select Source"));
  // The model reads the picker's own copy in fLogics, so it shows the logics as they were when the
  // picker was opened.
  fModel = new TVirtualCoreLogicTableModel(*fLogics, false, this);

  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  gbSource = new QGroupBox(QStringLiteral("Source"));
  // Extended selection serves Sources when adding several sources; single selection serves Source
  // when editing one.
  vstLogics = NewLogicGrid(fModel, iMulti ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  (new QVBoxLayout(gbSource))->addWidget(vstLogics);
  layout->addWidget(gbSource, 1);

  rgCondition = new QGroupBox(QStringLiteral("Condition"));
  auto* conditions = new QGridLayout(rgCondition);
  fConditions = new QButtonGroup(this);
  const std::vector<std::string> captions = TEnum<TLogicCondition>::GetCaptions();
  for (size_t i = 0; i < captions.size(); ++i) {
    auto* button = new QRadioButton(ToQString(captions[i]));
    fConditions->addButton(button, static_cast<int>(i));
    // Buttons are laid out in two columns, two per row. Each button's id is its caption index,
    // which ConditionButton and Condition use as the enum ordinal.
    conditions->addWidget(button, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  // High stays the default until SetSource picks another condition.
  ConditionButton(lcHigh)->setChecked(true);
  layout->addWidget(rgCondition);

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  FitWindowToContent(*this);
  RememberWindowBounds(*this, "VirtualCoreSelectSource");

  connect(vstLogics->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateOk(); });
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // A double click accepts only while Ok is enabled, that is, while a row is selected.
  connect(vstLogics, &QAbstractItemView::doubleClicked, this, [this] {
    if (btnOk->isEnabled()) accept();
  });
  UpdateOk();
}

TVirtualCoreConnectionSelectLogicSourceForm::~TVirtualCoreConnectionSelectLogicSourceForm() = default;

QRadioButton* TVirtualCoreConnectionSelectLogicSourceForm::ConditionButton(TLogicCondition iCondition) const
{
  return static_cast<QRadioButton*>(fConditions->button(static_cast<int>(TEnum<TLogicCondition>::ToOrd(iCondition))));
}

TLogicCondition TVirtualCoreConnectionSelectLogicSourceForm::Condition() const
{
  TLogicCondition condition = lcHigh;
  // The condition starts as lcHigh and is returned as such when TryFromOrd does not replace it.
  TEnum<TLogicCondition>::TryFromOrd(fConditions->checkedId(), condition);
  return condition;
}

TLogicSource TVirtualCoreConnectionSelectLogicSourceForm::Source() const
{
  const QModelIndex current = vstLogics->currentIndex();
  // Uses the current row, not the selection. With no current row, logic 1 is returned.
  return {.Logic = current.isValid() ? current.row() + 1 : 1, .Condition = Condition()};
}

void TVirtualCoreConnectionSelectLogicSourceForm::SetSource(const TLogicSource& iSource)
{
  // Numbers out of range are clamped: 0 selects logic 1, and 5000 selects the last logic.
  const QModelIndex row = fModel->index(std::clamp(iSource.Logic, 1, cVirtualCoreLogicCount) - 1, 0);
  vstLogics->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  vstLogics->scrollTo(row, QAbstractItemView::PositionAtCenter);
  ConditionButton(iSource.Condition)->setChecked(true);
  UpdateOk();
}

std::vector<TLogicSource> TVirtualCoreConnectionSelectLogicSourceForm::Sources() const
{
  QModelIndexList rows = vstLogics->selectionModel()->selectedRows();
  // Sorted by row, so picking logic 9 and then 3 returns 3 first, then 9. Every returned source
  // gets the one checked condition.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<TLogicSource> sources;
  for (const QModelIndex& row : rows) sources.push_back({.Logic = row.row() + 1, .Condition = Condition()});
  return sources;
}

void TVirtualCoreConnectionSelectLogicSourceForm::UpdateOk()
{
  btnOk->setEnabled(vstLogics->selectionModel()->hasSelection());
}

// ---------------------------------------------------------------------------
// TVirtualCoreConnectionConfigForm

TVirtualCoreConnectionConfigForm::TVirtualCoreConnectionConfigForm(QWidget* iParent,
                                                                   const TConnectionFormEnvironment& iEnvironment,
                                                                   TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew),
      fLogics(std::make_unique<TLogicConfigArray>())
{
  cbECPServerEnabled = SettingControlAs<QCheckBox>("ECPServerEnabled");
  edECPServerPort = SettingControlAs<QLineEdit>("ECPServerPort");
  // The port means something only while the server is on.
  connect(cbECPServerEnabled, &QCheckBox::toggled, this, [this] { UpdateECPServerPort(); });

  // The model holds a reference to *fLogics, so the array is created first in the initializer list
  // and lives as long as the form.
  fModel = new TVirtualCoreLogicTableModel(*fLogics, true, this);
  gbLogics = new QGroupBox(QStringLiteral("Logics"));
  vstLogics = NewLogicGrid(fModel, QAbstractItemView::SingleSelection);
  (new QVBoxLayout(gbLogics))->addWidget(vstLogics);

  gbLabel = new QGroupBox(QStringLiteral("Label"));
  edLabel = new QLineEdit;
  (new QVBoxLayout(gbLabel))->addWidget(edLabel);

  gbEditLogic = new QGroupBox(QStringLiteral("Edit Logic Function"));
  auto* editLayout = new QVBoxLayout(gbEditLogic);
  auto* functionRows = new QFormLayout;
  auto* concatenation = new QHBoxLayout;
  rbAnd = new QRadioButton(QStringLiteral("AND"));
  rbOr = new QRadioButton(QStringLiteral("OR"));
  concatenation->addWidget(rbAnd);
  concatenation->addWidget(rbOr);
  concatenation->addStretch();
  functionRows->addRow(QStringLiteral("Concatenation:"), concatenation);
  auto* interlock = new QHBoxLayout;
  cbInterlock = new QCheckBox;
  udInterlock = new TArrowsOnlySpinBox;
  udInterlock->setRange(cInterlockMin, cInterlockMax);
  interlock->addWidget(cbInterlock);
  interlock->addWidget(udInterlock);
  interlock->addStretch();
  functionRows->addRow(QStringLiteral("Interlock Logic Bus No.:"), interlock);
  editLayout->addLayout(functionRows);

  lvSources = new QTreeWidget;
  lvSources->setRootIsDecorated(false);
  lvSources->setHeaderLabels({QStringLiteral("Logic"), QStringLiteral("Condition")});
  lvSources->setSelectionMode(QAbstractItemView::ExtendedSelection);
  editLayout->addWidget(lvSources, 1);
  auto* tools = new QHBoxLayout;
  tbAdd = new QToolButton;
  tbAdd->setText(QStringLiteral("Add..."));
  tbEdit = new QToolButton;
  tbEdit->setText(QStringLiteral("Edit"));
  tbDelete = new QToolButton;
  tbDelete->setText(QStringLiteral("Delete"));
  for (QToolButton* button : {tbAdd, tbEdit, tbDelete}) tools->addWidget(button);
  tools->addStretch();
  editLayout->addLayout(tools);

  auto* right = new QVBoxLayout;
  right->addWidget(gbLabel);
  right->addWidget(gbEditLogic, 1);
  tsLogics = new QWidget;
  auto* page = new QHBoxLayout(tsLogics);
  page->addWidget(gbLogics, 1);
  page->addLayout(right, 1);
  // The Logics page goes just before the base form's MQTT tab.
  pcMain->insertTab(pcMain->indexOf(tsMQTT), tsLogics, QStringLiteral("Logics"));

  // Only a change of the current row focuses a logic; an invalid current index leaves the last
  // logic loaded.
  connect(vstLogics->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& iCurrent) {
            if (iCurrent.isValid()) LogicFocused(iCurrent.row() + 1);
          });
  connect(edLabel, &QLineEdit::textChanged, this, [this](const QString& iText) {
    // Skipped while LoadSelectedLogic fills the box, otherwise loading a logic would write its
    // name back and redraw its row. Also skipped with no logic focused, where EditSelected would
    // index -1.
    if (fLoading || fSelected == 0) return;
    EditSelected().Name = FromQString(iText);
    SelectedChanged();
  });
  connect(rbAnd, &QRadioButton::clicked, this, [this] {
    if (fLoading || fSelected == 0) return;
    EditSelected().Concatenation = lcAnd;
    SelectedChanged();
  });
  connect(rbOr, &QRadioButton::clicked, this, [this] {
    if (fLoading || fSelected == 0) return;
    EditSelected().Concatenation = lcOr;
    SelectedChanged();
  });
  connect(cbInterlock, &QCheckBox::clicked, this, [this] { InterlockClicked(); });
  // The check box and the spin box both go through InterlockClicked, which stores the bus number
  // only while the box is checked.
  connect(udInterlock, &QSpinBox::valueChanged, this, [this] { InterlockClicked(); });
  connect(lvSources, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateControlStates(); });
  connect(lvSources, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditSource(); }));
  connect(tbAdd, &QToolButton::clicked, this, Guarded(this, [this] { AddSources(); }));
  connect(tbEdit, &QToolButton::clicked, this, Guarded(this, [this] { EditSource(); }));
  connect(tbDelete, &QToolButton::clicked, this, Guarded(this, [this] { DeleteSources(); }));
  UpdateControlStates();
}

TVirtualCoreConnectionConfigForm::~TVirtualCoreConnectionConfigForm() = default;

void TVirtualCoreConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  // Runs after the base load has set the check box, so the port box's enabled state matches the
  // loaded setting.
  UpdateECPServerPort();
  *fLogics = ConfigDataAs<TVirtualCoreConnectionConfigData>().LogicConfig;
  // fLogics is overwritten in place, so the model keeps its reference and only needs every row
  // redrawn.
  fModel->Reload();
  // fSelected survives a load, so the focused logic is shown again from the new data.
  LoadSelectedLogic();
}

void TVirtualCoreConnectionConfigForm::DoSave()
{
  // A port box that holds no number keeps the port saved before.
  int32_t port = 0;
  // The saved port is put back into the box before the base save reads the controls, so "abc" in
  // the box keeps the earlier port, e.g. 2008.
  if (!TryTextToInt32(FromQString(edECPServerPort->text()), port))
    edECPServerPort->setText(QString::number(ConfigDataAs<TVirtualCoreConnectionConfigData>().ECPServerPort));
  TBaseParameterConnectionConfigForm::DoSave();
  // Logic edits live only in fLogics until this copy.
  ConfigDataAs<TVirtualCoreConnectionConfigData>().LogicConfig = *fLogics;
}

void TVirtualCoreConnectionConfigForm::UpdateECPServerPort()
{
  const bool on = cbECPServerEnabled->isChecked();
  edECPServerPort->setEnabled(on);
  // The caption is found through the form layout holding the port box. In any other layout, only
  // the box itself is switched.
  if (auto* rows = qobject_cast<QFormLayout*>(edECPServerPort->parentWidget()->layout()))
    if (QWidget* label = rows->labelForField(edECPServerPort)) label->setEnabled(on);
}

void TVirtualCoreConnectionConfigForm::FocusLogic(int iLogic)
{
  // Selecting a different row raises currentRowChanged, which loads that logic through
  // LogicFocused.
  if (iLogic < 1 || iLogic > cVirtualCoreLogicCount) return;
  const QModelIndex row = fModel->index(iLogic - 1, 0);
  vstLogics->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  vstLogics->scrollTo(row);
}

void TVirtualCoreConnectionConfigForm::LogicFocused(int iLogic)
{
  fSelected = iLogic;
  LoadSelectedLogic();
}

void TVirtualCoreConnectionConfigForm::LoadSelectedLogic()
{
  // Setting these controls raises their change signals; fLoading makes the handlers ignore them.
  fLoading = true;
  // With no logic focused, the controls keep their old contents, and UpdateControlStates disables
  // them.
  if (fSelected != 0) {
    const TLogicConfig& logic = (*fLogics)[fSelected - 1];
    edLabel->setText(ToQString(logic.Name));
    (logic.Concatenation == lcOr ? rbOr : rbAnd)->setChecked(true);
    cbInterlock->setChecked(logic.Interlock > 0);
    // An interlock of 0 means none: the box is unchecked and the spin box shows cInterlockMin, so
    // turning the interlock on later starts at bus 1.
    udInterlock->setValue(logic.Interlock > 0 ? logic.Interlock : cInterlockMin);
  }
  FillSources();
  fLoading = false;
  UpdateControlStates();
}

void TVirtualCoreConnectionConfigForm::FillSources()
{
  lvSources->clear();
  if (fSelected == 0) return;
  // Each source is shown by number and by the name currently in fLogics, so a renamed logic
  // appears under its new name at the next fill.
  for (const TLogicSource& source : (*fLogics)[fSelected - 1].Sources) {
    auto* item = new QTreeWidgetItem(lvSources);
    item->setText(0, SourceLogicText(*fLogics, source.Logic));
    item->setText(1, ToQString(TEnum<TLogicCondition>::ToCaption(source.Condition)));
  }
}

void TVirtualCoreConnectionConfigForm::UpdateControlStates()
{
  const bool selected = fSelected != 0;
  for (QWidget* control : std::initializer_list<QWidget*>{edLabel, rbAnd, rbOr, cbInterlock, lvSources, tbAdd})
    control->setEnabled(selected);
  // The spin box is enabled only while a logic is focused and its interlock box is checked.
  udInterlock->setEnabled(selected && cbInterlock->isChecked());
  const size_t sources = selected ? lvSources->selectedItems().size() : 0;
  // Edit needs exactly one selected source; Delete needs one or more.
  tbEdit->setEnabled(sources == 1);
  tbDelete->setEnabled(sources >= 1);
}

TLogicConfig& TVirtualCoreConnectionConfigForm::EditSelected()
{
  // Precondition: fSelected is in 1..cVirtualCoreLogicCount. Every caller here checks fSelected !=
  // 0 first, and fSelected comes from a row number + 1.
  return (*fLogics)[fSelected - 1];
}

void TVirtualCoreConnectionConfigForm::SelectedChanged()
{
  fModel->LogicChanged(fSelected);
}

void TVirtualCoreConnectionConfigForm::InterlockClicked()
{
  // States are updated even while loading, so checking the box during a load still enables or
  // disables the spin box.
  UpdateControlStates();
  if (fLoading || fSelected == 0) return;
  // Unchecked stores 0; checked stores the spin value, e.g. 12.
  EditSelected().Interlock = cbInterlock->isChecked() ? udInterlock->value() : 0;
  SelectedChanged();
}

std::vector<int> TVirtualCoreConnectionConfigForm::SelectedSourceIndexes() const
{
  std::vector<int> indexes;
  // List rows map one to one onto the focused logic's Sources, because FillSources adds them in
  // order. The indexes are sorted so callers can work from the highest one down.
  for (QTreeWidgetItem* item : lvSources->selectedItems()) indexes.push_back(lvSources->indexOfTopLevelItem(item));
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

void TVirtualCoreConnectionConfigForm::AddSources()
{
  if (fSelected == 0) return;
  // The picker gets a copy of the current edits, so labels changed but not yet saved already show
  // in it.
  TVirtualCoreConnectionSelectLogicSourceForm picker(this, *fLogics, true);
  if (Prompter().ExecDialog(picker) != QDialog::Accepted) return;
  std::vector<TLogicSource>& sources = EditSelected().Sources;
  // Picked sources are appended after the existing ones, in logic order.
  for (const TLogicSource& source : picker.Sources()) sources.push_back(source);
  FillSources();
  SelectedChanged();
  UpdateControlStates();
}

void TVirtualCoreConnectionConfigForm::EditSource()
{
  const std::vector<int> selected = SelectedSourceIndexes();
  if (fSelected == 0 || selected.size() != 1) return;
  const size_t index = static_cast<size_t>(selected.front());
  std::vector<TLogicSource>& sources = EditSelected().Sources;
  // Skips a selected row that has no matching source.
  if (index >= sources.size()) return;
  TVirtualCoreConnectionSelectLogicSourceForm picker(this, *fLogics, false);
  picker.SetSource(sources[index]);
  if (Prompter().ExecDialog(picker) != QDialog::Accepted) return;
  sources[index] = picker.Source();
  FillSources();
  // FillSources cleared the list, so the edited row is selected again.
  lvSources->topLevelItem(static_cast<int>(index))->setSelected(true);
  SelectedChanged();
}

void TVirtualCoreConnectionConfigForm::DeleteSources()
{
  const std::vector<int> selected = SelectedSourceIndexes();
  if (fSelected == 0 || selected.empty()) return;
  std::vector<TLogicSource>& sources = EditSelected().Sources;
  // Erasing from the highest index down keeps the lower indexes valid: deleting rows 1 and 3
  // removes 3 first, then 1.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it)
    if (static_cast<size_t>(*it) < sources.size()) sources.erase(sources.begin() + *it);
  FillSources();
  SelectedChanged();
  UpdateControlStates();
}
