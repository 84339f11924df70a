/*
 * Provides a dialog that edits one value conversion, a dialog that edits an ordered list of them,
 * and locale-aware number text helpers. The single editor builds one stacked page per conversion
 * family and loads every field from its copy of the conversion. It reads back only the page for
 * the conversion's type and replaces its copy on OK only when that read succeeds. The list editor
 * keeps its own vector, rebuilds the tree from it after every add, edit, delete or drag move, and
 * opens the single editor only for types that have settings.
 */
#include "App/ConversionEditors.h"

#include "Classes/Values/GlobalTypes.h"
#include "GUI/ConfigControls.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/WindowFit.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>

#include <fmt/printf.h>

#include <set>

// FloatingPointShortest gives the fewest digits that read back to the same double, using the
// user's locale separators; for example, 0.5 becomes "0,5" under a German locale.
QString FloatToLocaleText(double iValue)
{
  return QLocale().toString(iValue, 'g', QLocale::FloatingPointShortest);
}

// The trimmed text is parsed with the user's locale first, then with TryTextToFloat if that fails;
// nullopt is returned only when both fail.
std::optional<double> LocaleTextToFloat(const QString& iText)
{
  const QString text = iText.trimmed();
  bool ok = false;
  double value = QLocale().toDouble(text, &ok);
  if (!ok) ok = TryTextToFloat(FromQString(text), value);
  if (!ok) return std::nullopt;
  return value;
}

// Negate and Trigger have no editable fields, so the list editor appends them without opening the
// editor and keeps Edit disabled for them.
bool ConversionHasSettings(TConversionType iType)
{
  return iType != ctNegate && iType != ctTrigger;
}

namespace {

// The pages of the single editor, in the order they are added.
enum TPage { pgValueMapping, pgScale, pgFader, pgFixedValue, pgFilter, pgStringReplace, pgNone };

// The returned page is used directly as the stack index, so the enum order must match the order in
// which the constructor adds pages. Both fader directions share one page.
TPage PageOf(TConversionType iType)
{
  switch (iType) {
  case ctValueMapping: return pgValueMapping;
  case ctScale: return pgScale;
  case ctFaderToDB:
  case ctDBToFader: return pgFader;
  case ctFixedValue: return pgFixedValue;
  case ctFilter: return pgFilter;
  case ctStringReplace: return pgStringReplace;
  case ctNegate:
  case ctTrigger: break;
  }
  // Negate, Trigger and any value not listed above leave the switch and get the blank last page.
  return pgNone;
}

double ReadFloat(const QLineEdit& iEdit)
{
  const std::optional<double> value = LocaleTextToFloat(iEdit.text());
  // The error is built with FieldMessage for this edit and reaches the user through the error box
  // shown by TryOk.
  if (!value)
    throw EMessage(FieldMessage(iEdit, fmt::sprintf("'%s' is not a valid floating point value", FromQString(iEdit.text()))));
  return *value;
}

QLineEdit* NewNamedEdit(const char* iName)
{
  auto* edit = new QLineEdit;
  edit->setObjectName(QString::fromLatin1(iName));
  return edit;
}

// A cell that was never typed into has no item, so it reads as empty text.
QString CellText(const QTableWidget& iGrid, int iRow, int iColumn)
{
  const QTableWidgetItem* item = iGrid.item(iRow, iColumn);
  return item ? item->text() : QString();
}

} // namespace

// ---------------------------------------------------------------------------
// TEditValueConversionForm

TEditValueConversionForm::TEditValueConversionForm(QWidget* iParent, const TValueConversion& iValue)
    : QDialog(iParent), fConversion(iValue)
{
  setWindowTitle(QStringLiteral("Edit Value Conversion"));
  setWindowFlag(Qt::Tool);
  pcPages = new QStackedWidget;

  // Value mapping
  auto* mappingPage = new QWidget;
  auto* mappingLayout = new QVBoxLayout(mappingPage);
  vleValueMapping = new QTableWidget(0, 2);
  vleValueMapping->setObjectName(QStringLiteral("vleValueMapping"));
  vleValueMapping->setHorizontalHeaderLabels({QStringLiteral("From Value"), QStringLiteral("To Value")});
  vleValueMapping->horizontalHeader()->setStretchLastSection(true);
  vleValueMapping->verticalHeader()->hide();
  vleValueMapping->setSelectionMode(QAbstractItemView::SingleSelection);
  mappingLayout->addWidget(vleValueMapping);
  // Rows are added by typing into the empty last row, deleted with Ctrl+Del.
  auto* deleteRow = new QAction(vleValueMapping);
  deleteRow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  deleteRow->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  vleValueMapping->addAction(deleteRow);
  connect(deleteRow, &QAction::triggered, this, Guarded(this, [this] { DeleteMappingRow(); }));
  // AddMappingRow inserts with signals blocked, so appending the new blank row does not re-enter
  // this handler.
  connect(vleValueMapping, &QTableWidget::cellChanged, this, [this](int iRow, int) {
    if (iRow == vleValueMapping->rowCount() - 1) AddMappingRow();
  });
  pcPages->addWidget(mappingPage);

  // Linear scale
  auto* scalePage = new QWidget;
  auto* scaleLayout = new QFormLayout(scalePage);
  edScaleFactor = NewNamedEdit("edScaleFactor");
  edScaleOffset = NewNamedEdit("edScaleOffset");
  scaleLayout->addRow(QStringLiteral("Factor:"), edScaleFactor);
  scaleLayout->addRow(QStringLiteral("Offset:"), edScaleOffset);
  pcPages->addWidget(scalePage);

  // Fader position <-> dB
  auto* faderPage = new QWidget;
  auto* faderLayout = new QFormLayout(faderPage);
  edFaderMin = NewNamedEdit("edFaderMin");
  edFaderMax = NewNamedEdit("edFaderMax");
  edFaderDBMax = NewNamedEdit("edFaderDBMax");
  edFaderDBMin = NewNamedEdit("edFaderDBMin");
  cbFaderCurve = new QComboBox;
  cbFaderCurve->setObjectName(QStringLiteral("cbFaderCurve"));
  for (const std::string& caption : TFaderCurves::CaptionsToStrings()) cbFaderCurve->addItem(ToQString(caption));
  faderLayout->addRow(QStringLiteral("Min Fader Position:"), edFaderMin);
  faderLayout->addRow(QStringLiteral("Max Fader Position:"), edFaderMax);
  faderLayout->addRow(QStringLiteral("Max DB Value:"), edFaderDBMax);
  faderLayout->addRow(QStringLiteral("Min DB Value:"), edFaderDBMin);
  faderLayout->addRow(QStringLiteral("Fader curve:"), cbFaderCurve);
  pcPages->addWidget(faderPage);

  // Fixed value
  auto* fixedPage = new QWidget;
  auto* fixedLayout = new QFormLayout(fixedPage);
  edFixedValue = NewNamedEdit("edFixedValue");
  fixedLayout->addRow(QStringLiteral("Value:"), edFixedValue);
  pcPages->addWidget(fixedPage);

  // Filter
  auto* filterPage = new QWidget;
  auto* filterLayout = new QVBoxLayout(filterPage);
  auto* filterText = new QLabel(QStringLiteral(
      "Enter one or more allowed values in the field below. Processing will only continue if the actual value "
      "matches one of the values from this list. Optionally, processing can continue with a value of true (value "
      "was allowed) or false (value was not allowed)."));
  filterText->setWordWrap(true);
  memFilterValues = NewMemo();
  memFilterValues->setObjectName(QStringLiteral("memFilterValues"));
  cbFilterNegate = new QCheckBox(QStringLiteral("Negate"));
  cbFilterRegExp = new QCheckBox(QStringLiteral("Regular Expression"));
  cbFilterReturnBool = new QCheckBox(QStringLiteral("Return true/false"));
  filterLayout->addWidget(filterText);
  filterLayout->addWidget(memFilterValues);
  filterLayout->addWidget(cbFilterNegate);
  filterLayout->addWidget(cbFilterRegExp);
  filterLayout->addWidget(cbFilterReturnBool);
  pcPages->addWidget(filterPage);

  // String replace
  auto* replacePage = new QWidget;
  auto* replaceLayout = new QFormLayout(replacePage);
  edSearchString = NewNamedEdit("edSearchString");
  edReplaceString = NewNamedEdit("edReplaceString");
  cbStringReplaceRegExp = new QCheckBox(QStringLiteral("Regular Expression"));
  replaceLayout->addRow(QStringLiteral("Search string:"), edSearchString);
  replaceLayout->addRow(QStringLiteral("Replace string:"), edReplaceString);
  replaceLayout->addRow(QString(), cbStringReplaceRegExp);
  pcPages->addWidget(replacePage);

  // This blank page sits at index pgNone.
  pcPages->addWidget(new QWidget);  // types without settings

  const TDialogButtons buttons = LayoutDialog(*this, pcPages);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  connect(btnOk, &QPushButton::clicked, this, Guarded(this, [this] { TryOk(); }));
  // Load runs before FitWindowToContent, so the window is sized for the page chosen for this type.
  Load();
  FitWindowToContent(*this);
  RememberWindowBounds(*this, "EditValueConversion");
}

void TEditValueConversionForm::Load()
{
  const TValueConversion& c = fConversion;
  pcPages->setCurrentIndex(PageOf(c.ConversionType));
  // The window is as large as its one page needs: two number boxes do not
  // open at the size of the mapping table.
  for (int i = 0; i < pcPages->count(); ++i)
    pcPages->widget(i)->setSizePolicy(i == pcPages->currentIndex() ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred)
                                                                   : QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
  // Signals are blocked during the refill so the cellChanged handler does not append a row for
  // each setItem. The single blank typing row is added by hand at the end instead.
  const QSignalBlocker block(vleValueMapping);
  vleValueMapping->setRowCount(0);
  for (const TStringPair& pair : c.ValueMapping) {
    const int row = vleValueMapping->rowCount();
    vleValueMapping->insertRow(row);
    vleValueMapping->setItem(row, 0, new QTableWidgetItem(ToQString(pair.Key)));
    vleValueMapping->setItem(row, 1, new QTableWidgetItem(ToQString(pair.Value)));
  }
  vleValueMapping->insertRow(vleValueMapping->rowCount());
  // Fields of every page are filled whatever the type is, but ReadPage reads back only the current
  // page.
  edScaleFactor->setText(FloatToLocaleText(c.ScaleFactor));
  edScaleOffset->setText(FloatToLocaleText(c.ScaleOffset));
  edFaderMin->setText(FloatToLocaleText(c.FaderMin));
  edFaderMax->setText(FloatToLocaleText(c.FaderMax));
  edFaderDBMax->setText(FloatToLocaleText(c.FaderDBMax));
  edFaderDBMin->setText(FloatToLocaleText(c.FaderDBMin));
  // The combo index and the TFaderCurve value are cast directly here and in ReadPage, so the
  // caption list and the enum must be in the same order.
  cbFaderCurve->setCurrentIndex(static_cast<int>(c.FaderCurve));
  edFixedValue->setText(ToQString(c.FixedValue));
  SetMemoLines(*memFilterValues, c.FilterValues);
  cbFilterNegate->setChecked(c.FilterNegate);
  cbFilterRegExp->setChecked(c.FilterRegExp);
  cbFilterReturnBool->setChecked(c.FilterReturnBool);
  edSearchString->setText(ToQString(c.SearchString));
  edReplaceString->setText(ToQString(c.ReplaceString));
  cbStringReplaceRegExp->setChecked(c.StringReplaceRegExp);
}

void TEditValueConversionForm::AddMappingRow()
{
  const QSignalBlocker block(vleValueMapping);
  vleValueMapping->insertRow(vleValueMapping->rowCount());
}

void TEditValueConversionForm::DeleteMappingRow()
{
  const int row = vleValueMapping->currentRow();
  if (row < 0) return;
  const QSignalBlocker block(vleValueMapping);
  vleValueMapping->removeRow(row);
  // Deleting the only row would leave none, so a blank row is put back to keep a row to type into.
  if (vleValueMapping->rowCount() == 0) vleValueMapping->insertRow(0);
}

TValueConversion TEditValueConversionForm::ReadPage() const
{
  // The read starts from the stored conversion, so fields belonging to other pages keep their
  // values.
  TValueConversion c = fConversion;
  switch (PageOf(c.ConversionType)) {
  case pgValueMapping: {
    std::vector<TStringPair> mapping;
    std::set<std::string> keys;
    for (int row = 0; row < vleValueMapping->rowCount(); ++row) {
      TStringPair pair{FromQString(CellText(*vleValueMapping, row, 0)), FromQString(CellText(*vleValueMapping, row, 1))};
      // Rows with both cells empty, including the trailing typing row, are skipped. A row with an
      // empty key but a value is kept, and a second such row counts as a duplicate.
      if (pair.Key.empty() && pair.Value.empty()) continue;
      // A repeated key aborts the read; for example, rows a→1 and a→2 fail when the second row is
      // reached.
      if (!keys.insert(pair.Key).second)
        throw EMessage(fmt::sprintf("A key with the name of \"%s\" already exists", pair.Key));
      mapping.push_back(std::move(pair));
    }
    c.ValueMapping = std::move(mapping);
    break;
  }
  case pgScale:
    c.ScaleFactor = ReadFloat(*edScaleFactor);
    c.ScaleOffset = ReadFloat(*edScaleOffset);
    break;
  case pgFader:
    // ReadFloat throws at the first bad field, and the copy c is then discarded, so none of the
    // four fader values is committed unless all of them parse.
    c.FaderMin = ReadFloat(*edFaderMin);
    c.FaderMax = ReadFloat(*edFaderMax);
    c.FaderDBMax = ReadFloat(*edFaderDBMax);
    c.FaderDBMin = ReadFloat(*edFaderDBMin);
    // currentIndex is -1 only when no item is chosen, and in that case the stored curve is kept.
    if (cbFaderCurve->currentIndex() >= 0) c.FaderCurve = static_cast<TFaderCurve>(cbFaderCurve->currentIndex());
    break;
  case pgFixedValue: c.FixedValue = FromQString(edFixedValue->text()); break;
  case pgFilter:
    c.FilterValues = GetMemoLines(*memFilterValues);
    c.FilterNegate = cbFilterNegate->isChecked();
    c.FilterRegExp = cbFilterRegExp->isChecked();
    c.FilterReturnBool = cbFilterReturnBool->isChecked();
    break;
  case pgStringReplace:
    c.SearchString = FromQString(edSearchString->text());
    c.ReplaceString = FromQString(edReplaceString->text());
    c.StringReplaceRegExp = cbStringReplaceRegExp->isChecked();
    break;
  case pgNone: break;
  }
  // Any std::exception thrown by CompilePatterns reaches the catch in TryOk, just like a number
  // parse error.
  c.CompilePatterns();
  return c;
}

bool TEditValueConversionForm::TryOk()
{
  // The page is read into a temporary first, so a failed read leaves fConversion unchanged and the
  // dialog open for correction.
  TValueConversion edited;
  try {
    edited = ReadPage();
  } catch (const std::exception& e) {
    Prompter().ShowError(this, ToQString(e.what()));
    return false;
  }
  fConversion = std::move(edited);
  accept();
  return true;
}

QWidget* TEditValueConversionForm::FirstFocus() const
{
  // pgStringReplace and pgNone both take the default branch and focus the OK button.
  switch (PageOf(fConversion.ConversionType)) {
  case pgValueMapping: return vleValueMapping;
  case pgScale: return edScaleFactor;
  case pgFader: return edFaderMin;
  case pgFixedValue: return edFixedValue;
  case pgFilter: return memFilterValues;
  default: return btnOk;
  }
}

void TEditValueConversionForm::showEvent(QShowEvent* iEvent)
{
  QDialog::showEvent(iEvent);
  // Focus is set only on the first show and after the base handler runs, so later shows keep the
  // user's focus.
  if (fFirstShow) {
    fFirstShow = false;
    FirstFocus()->setFocus();
  }
}

// ---------------------------------------------------------------------------
// TConversionListView

void TConversionListView::dropEvent(QDropEvent* iEvent)
{
  // Qt's own move would make the node a child of the target; we only reorder.
  iEvent->ignore();
  // Only drags from this view are handled, and only when a handler is set. The event has already
  // been ignored either way, so Qt never applies its own move, and the list is instead rebuilt
  // from the vector.
  if (iEvent->source() != this || !OnMove) return;
  const QModelIndex target = indexAt(iEvent->position().toPoint());
  const int from = currentIndex().row();
  if (!target.isValid() || from < 0) return;
  // AboveItem means insert before the target; any other indicator, including dropping on the item,
  // inserts after it.
  OnMove(from, target.row(), dropIndicatorPosition() == QAbstractItemView::AboveItem);
}

// ---------------------------------------------------------------------------
// TEditValueConversionsForm

TEditValueConversionsForm::TEditValueConversionsForm(QWidget* iParent,
                                                     const std::vector<TValueConversion>& iConversions)
    : QDialog(iParent), fConversions(iConversions)
{
  setWindowTitle(QStringLiteral("Edit Value Conversions"));
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* toolBar = new QToolBar;
  toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  mnuAdd = new QMenu(this);
  mnuAdd->setObjectName(QStringLiteral("mnuAdd"));
  // One menu entry is created per conversion type, and each entry calls AddConversion with its own
  // type.
  for (TConversionType type : TEnum<TConversionType>::Values()) {
    QAction* item = mnuAdd->addAction(ToQString(TEnum<TConversionType>::ToCaption(type)));
    item->setData(static_cast<int>(type));
    connect(item, &QAction::triggered, this, Guarded(this, [this, type] { AddConversion(type); }));
  }
  btnAdd = new QToolButton;
  btnAdd->setText(QStringLiteral("Add..."));
  btnAdd->setIcon(GetSvgIcon("add-file"));
  btnAdd->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  btnAdd->setMenu(mnuAdd);
  btnAdd->setPopupMode(QToolButton::InstantPopup);
  toolBar->addWidget(btnAdd);
  toolBar->addSeparator();
  acEdit = toolBar->addAction(GetSvgIcon("edit-file"), QStringLiteral("Edit"));
  acDelete = toolBar->addAction(GetSvgIcon("delete-file"), QStringLiteral("Delete"));
  connect(acEdit, &QAction::triggered, this, Guarded(this, [this] { EditFocused(); }));
  connect(acDelete, &QAction::triggered, this, Guarded(this, [this] { DeleteFocused(); }));
  layout->addWidget(toolBar);

  vstConversions = new TConversionListView;
  vstConversions->setObjectName(QStringLiteral("vstConversions"));
  vstConversions->setColumnCount(1);
  vstConversions->setHeaderLabels({QStringLiteral("Description")});
  vstConversions->setColumnWidth(0, 250);
  vstConversions->setRootIsDecorated(false);
  vstConversions->setSelectionMode(QAbstractItemView::SingleSelection);
  vstConversions->setSelectionBehavior(QAbstractItemView::SelectRows);
  vstConversions->setDragDropMode(QAbstractItemView::InternalMove);
  // Drops report row indexes to MoveNode, which reorders fConversions and then rebuilds the tree.
  vstConversions->OnMove = [this](int iFrom, int iTarget, bool iBefore) { MoveNode(iFrom, iTarget, iBefore); };
  connect(vstConversions, &QTreeWidget::currentItemChanged, this, [this] { UpdateActions(); });
  connect(vstConversions, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditFocused(); }));
  layout->addWidget(vstConversions);
  QWidget::setTabOrder(MakeToolBarTabbable(*toolBar), vstConversions);
  AddWidgetKeys(*vstConversions, *acDelete, {QKeySequence(QKeySequence::Delete)});

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // Passing -1 starts with no current row, so Edit and Delete begin disabled.
  Refill(-1);
  FitWindowToContent(*this, 8);
  RememberWindowBounds(*this, "EditValueConversions");
}

void TEditValueConversionsForm::Refill(int iFocused)
{
  // Signals are blocked while the tree is rebuilt, so currentItemChanged does not call
  // UpdateActions on a half-built tree. UpdateActions is called once at the end instead.
  const QSignalBlocker block(vstConversions);
  vstConversions->clear();
  for (const TValueConversion& conversion : fConversions) {
    auto* item = new QTreeWidgetItem(vstConversions, {ToQString(conversion.GetSummary())});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
  }
  if (iFocused >= 0 && iFocused < static_cast<int>(fConversions.size()))
    vstConversions->setCurrentItem(vstConversions->topLevelItem(iFocused));
  else
    vstConversions->setCurrentItem(nullptr);
  UpdateActions();
}

void TEditValueConversionsForm::UpdateActions()
{
  const int row = FocusedRow();
  acDelete->setEnabled(row >= 0);
  // Refill creates one top-level item per vector entry, so the focused row indexes fConversions
  // directly. Edit is enabled only for types that have settings.
  acEdit->setEnabled(row >= 0 && ConversionHasSettings(fConversions[static_cast<size_t>(row)].ConversionType));
}

int TEditValueConversionsForm::FocusedRow() const
{
  QTreeWidgetItem* item = vstConversions->currentItem();
  return item ? vstConversions->indexOfTopLevelItem(item) : -1;
}

void TEditValueConversionsForm::SetFocusedRow(int iRow)
{
  vstConversions->setCurrentItem(iRow >= 0 ? vstConversions->topLevelItem(iRow) : nullptr);
  UpdateActions();
}

bool TEditValueConversionsForm::AddConversion(TConversionType iType)
{
  TValueConversion conversion(iType);
  if (ConversionHasSettings(iType)) {
    TEditValueConversionForm editor(this, conversion);
    // A cancelled editor adds nothing; types without settings are appended at once.
    if (Prompter().ExecDialog(editor) != QDialog::Accepted) return false;
    conversion = editor.Conversion();
  }
  fConversions.push_back(std::move(conversion));
  // The new entry, which is last in the list, becomes the current row.
  Refill(static_cast<int>(fConversions.size()) - 1);
  return true;
}

bool TEditValueConversionsForm::EditFocused()
{
  const int row = FocusedRow();
  if (row < 0 || !ConversionHasSettings(fConversions[static_cast<size_t>(row)].ConversionType)) return false;
  TEditValueConversionForm editor(this, fConversions[static_cast<size_t>(row)]);
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return false;
  // Only an accepted editor replaces the entry, and Refill keeps the same row current.
  fConversions[static_cast<size_t>(row)] = editor.Conversion();
  Refill(row);
  return true;
}

void TEditValueConversionsForm::DeleteFocused()
{
  const int row = FocusedRow();
  if (row < 0) return;
  fConversions.erase(fConversions.begin() + row);
  // After a deletion no row is current.
  Refill(-1);
}

void TEditValueConversionsForm::MoveNode(int iFrom, int iTarget, bool iBefore)
{
  const int count = static_cast<int>(fConversions.size());
  // Out-of-range rows and dropping an item onto itself do nothing.
  if (iFrom < 0 || iFrom >= count || iTarget < 0 || iTarget >= count || iFrom == iTarget) return;
  TValueConversion moved = std::move(fConversions[static_cast<size_t>(iFrom)]);
  fConversions.erase(fConversions.begin() + iFrom);
  // For example, moving row 0 after row 2 of [A,B,C,D]: the removal gives [B,C,D], target 2
  // becomes position 1, and "after" adds one to give 2, producing [B,C,A,D]. Moving row 3 before
  // row 1 keeps position 1, producing [A,D,B,C].
  int position = iTarget > iFrom ? iTarget - 1 : iTarget;  // the target's row after the removal
  if (!iBefore) ++position;
  fConversions.insert(fConversions.begin() + position, std::move(moved));
  // The moved entry becomes the current row.
  Refill(position);
}
