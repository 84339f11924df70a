/*
 * Provides the dialogs that edit one converter rule and one of its destinations, plus helpers for
 * clipboard actions and for picking a parameter path. The rule dialog copies the rule's
 * destinations, conversions and condition filter into its own fields in Load. Nested dialogs
 * (destination, conversion list, filter, parameter picker) and the list's clipboard commands edit
 * those copies. GetRule then builds a new rule from the original plus the copies and the boxes.
 * Every change to the destination list goes through Refill, which rebuilds the tree from
 * fDestinations, restores the selection and focus by row index, and re-enables the actions.
 * Captions and width samples come from the engine's parameter cache when an engine is given.
 */
#include "App/RuleEditors.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Rules/LuaHost.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "GUI/Clipboard.h"
#include "GUI/StaticTextDelegate.h"
#include "GUI/ConfigControls.h"
#include "App/ConversionEditors.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/JsonEditor.h"
#include "GUI/ParameterPicker.h"
#include "GUI/WindowFit.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextCursor>
#include <QToolBar>
#include <QTreeWidget>

#include <algorithm>
#include <charconv>

namespace {

// Joins the filter's values with ", ", so {"1", "2"} shows as "1, 2"; a filter with no values
// shows an empty text.
QString FilterText(const TValueConversion& iFilter)
{
  QStringList values;
  for (const std::string& value : iFilter.FilterValues) values << ToQString(value);
  return values.join(QStringLiteral(", "));
}

// Auto-default is turned off so that, in a dialog, this button never becomes the one Enter presses
// when it has focus.
QPushButton* NewButton(const char* iCaption)
{
  auto* button = new QPushButton(QString::fromLatin1(iCaption));
  button->setAutoDefault(false);
  return button;
}

// A box with a button at its right.
QWidget* WithButton(QWidget* iBox, QPushButton* iButton)
{
  // Zero margins keep the box and its button aligned with the plain rows of the same form layout.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(iBox);
  layout->addWidget(iButton);
  return row;
}

std::string CaptionOf(TEngine* iEngine, const QString& iPath, std::string_view iDefault)
{
  // Without an engine there is no cache, so the default comes back unchanged; with one, iDefault
  // is handed to the cache as the text for a path it cannot caption.
  if (!iEngine) return std::string(iDefault);
  return iEngine->ParameterCache().GetCaptionOfParameterPath(FromQString(iPath), iDefault);
}

// Under a path box: the parameter's caption, "?" for a path the cache does
// not know, nothing while the box is empty.
QString PathCaption(TEngine* iEngine, const QString& iPath)
{
  // A box holding only spaces counts as empty and shows no caption at all, rather than "?".
  return iPath.trimmed().isEmpty() ? QString() : ToQString(CaptionOf(iEngine, iPath, "?"));
}

// What a path box must show whole: the longest path the engine knows, or
// any of iPaths when longer.
QString PathWidthSample(TEngine* iEngine, std::initializer_list<std::string_view> iPaths)
{
  // Starts from the cache's longest path, or empty without an engine; for example, a longest known
  // path of 20 characters and a rule source of 30 makes the source the sample.
  std::string sample = iEngine ? iEngine->ParameterCache().GetLongestParameterPath() : std::string();
  for (std::string_view path : iPaths)
    if (path.size() > sample.size()) sample = path;
  return ToQString(sample);
}

// The conversion list editor on ioConversions; true when changed.
bool EditConversionList(QWidget* iParent, std::vector<TValueConversion>& ioConversions)
{
  // The editor works on its own copy; on Cancel, ioConversions is left exactly as it was.
  TEditValueConversionsForm editor(iParent, ioConversions);
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return false;
  ioConversions = editor.GetConversions();
  return true;
}

} // namespace

TClipboardActions AddClipboardActions(QWidget& ioList)
{
  // Shows the added actions as the list's context menu; the widget shortcut context makes Ctrl+C,
  // Ctrl+X and Ctrl+V fire only while the list itself has focus, not in the dialog's text boxes.
  ioList.setContextMenuPolicy(Qt::ActionsContextMenu);
  auto make = [&](const char* iCaption, Qt::Key iKey) {
    auto* action = new QAction(QString::fromLatin1(iCaption), &ioList);
    action->setShortcut(QKeySequence(Qt::CTRL | iKey));
    action->setShortcutContext(Qt::WidgetShortcut);
    ioList.addAction(action);
    return action;
  };
  TClipboardActions result;
  result.Copy = make("Copy", Qt::Key_C);
  result.Cut = make("Cut", Qt::Key_X);
  result.Paste = make("Paste", Qt::Key_V);
  return result;
}

bool SelectParameterPath(QWidget* iParent, TEngine* iEngine, std::string& ioPath, TParameterAccess iAccess,
                         const QString& iCaption)
{
  // Without an engine no picker opens and ioPath is left untouched; the same holds when the picker
  // is cancelled.
  if (!iEngine) return false;
  TSelectParameterPathForm picker(iParent, *iEngine, ioPath, iAccess);
  picker.setWindowTitle(iCaption);
  if (Prompter().ExecDialog(picker) != QDialog::Accepted) return false;
  ioPath = picker.GetParameterPath();
  return true;
}

// ---------------------------------------------------------------------------
// TEditConverterRuleDestinationForm

TEditConverterRuleDestinationForm::TEditConverterRuleDestinationForm(QWidget* iParent, TEngine* iEngine,
                                                                     const TRuleDestination& iDestination)
    : QDialog(iParent), fEngine(iEngine), fDestination(iDestination), fConversions(iDestination.Conversions)
{
  // fDestination keeps the fields this dialog does not show, which GetDestination carries over;
  // fConversions is the copy that the conversion editor changes.
  setWindowTitle(QStringLiteral("Edit Destination"));
  auto* group = new QGroupBox(QStringLiteral("Destination"));
  auto* form = new QFormLayout(group);
  edParameter = new QLineEdit;
  btnSelectParameter = NewButton("Select...");
  lblParameterCaption = new QLabel;
  edConversions = NewSummaryEdit();
  btnEditConversions = NewButton("Edit...");
  edFeedbackSuppression = NewDigitsOnlyEdit();
  auto* suppression = new QWidget;
  auto* suppressionLayout = new QHBoxLayout(suppression);
  suppressionLayout->setContentsMargins(0, 0, 0, 0);
  suppressionLayout->addWidget(edFeedbackSuppression);
  suppressionLayout->addWidget(new QLabel(QStringLiteral("milliseconds")));
  suppressionLayout->addStretch();
  form->addRow(QStringLiteral("Parameter:"), WithButton(edParameter, btnSelectParameter));
  form->addRow(QString(), lblParameterCaption);
  form->addRow(QStringLiteral("Conversions:"), WithButton(edConversions, btnEditConversions));
  form->addRow(QStringLiteral("Suppress Feedback:"), suppression);

  // OK accepts at once, because this dialog has no check before it closes.
  const TDialogButtons buttons = LayoutDialog(*this, group);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // The caption follows every change of the path box, whether typed, pasted or set by the picker.
  connect(edParameter, &QLineEdit::textChanged, this, Guarded(this, [this] { UpdateCaption(); }));
  connect(btnSelectParameter, &QPushButton::clicked, this, Guarded(this, [this] { SelectParameter(); }));
  connect(btnEditConversions, &QPushButton::clicked, this, Guarded(this, [this] { EditConversions(); }));

  edParameter->setText(ToQString(fDestination.Parameter));
  // A suppression of zero or less leaves the box empty, and GetDestination reads an empty box back
  // as 0.
  if (fDestination.FeedbackSuppression > 0) edFeedbackSuppression->setText(QString::number(fDestination.FeedbackSuppression));
  edConversions->setText(ToQString(GetConversionsSummary(fConversions)));
  // setText signals only on an actual change, so the label is set here explicitly for a text that
  // did not change, such as an empty parameter.
  UpdateCaption();
  SetTextWidthSample(*edParameter, PathWidthSample(fEngine, {fDestination.Parameter}));
  FitWindowToContent(*this);
  RememberWindowBounds(*this, "EditConverterRuleDestination");
}

void TEditConverterRuleDestinationForm::UpdateCaption()
{
  // Unlike PathCaption, an unknown path shows nothing here rather than "?", because the default
  // passed is empty.
  lblParameterCaption->setText(ToQString(CaptionOf(fEngine, edParameter->text(), "")));
}

void TEditConverterRuleDestinationForm::SelectParameter()
{
  std::string path = FromQString(edParameter->text());
  // The picker asks for a writable parameter; when it is cancelled, the box keeps its text.
  if (SelectParameterPath(this, fEngine, path, paWrite, QStringLiteral("Select Destination Parameter")))
    edParameter->setText(ToQString(path));
}

void TEditConverterRuleDestinationForm::EditConversions()
{
  // The summary is refreshed only when the list editor was accepted.
  if (EditConversionList(this, fConversions)) edConversions->setText(ToQString(GetConversionsSummary(fConversions)));
}

TRuleDestination TEditConverterRuleDestinationForm::GetDestination() const
{
  // Starts from the destination the dialog was given, so its fields that are not shown survive the
  // edit.
  TRuleDestination result = fDestination;
  result.Parameter = FromQString(edParameter->text());
  result.Conversions = fConversions;
  const std::string text = FromQString(edFeedbackSuppression->text());
  int32_t value = 0;
  // The whole text must parse as a 32-bit integer: "250" gives 250, while "" or "99999999999" fail
  // to parse and give 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  result.FeedbackSuppression = (error == std::errc() && end == text.data() + text.size()) ? value : 0;
  return result;
}

// ---------------------------------------------------------------------------
// TEditConverterRuleForm

TEditConverterRuleForm::TEditConverterRuleForm(QWidget* iParent, TEngine* iEngine, const TConverterRule& iRule)
    : QDialog(iParent), fEngine(iEngine), fRule(iRule)
{
  // The General tab stacks the Source, Condition, Destinations and Options groups; the LUA script
  // gets its own tab.
  setWindowTitle(QStringLiteral("Edit Rule"));
  pcMain = new QTabWidget;
  auto* general = new QWidget;
  auto* generalLayout = new QVBoxLayout(general);
  pcMain->addTab(general, QStringLiteral("General"));

  auto* gbSource = new QGroupBox(QStringLiteral("Source"));
  auto* sourceForm = new QFormLayout(gbSource);
  edSource = new QLineEdit;
  btnSelectSource = NewButton("Select...");
  lblSourceCaption = new QLabel;
  edConversions = NewSummaryEdit();
  btnEditConversions = NewButton("Edit...");
  sourceForm->addRow(QStringLiteral("Parameter:"), WithButton(edSource, btnSelectSource));
  sourceForm->addRow(QString(), lblSourceCaption);
  sourceForm->addRow(QStringLiteral("Conversions:"), WithButton(edConversions, btnEditConversions));
  generalLayout->addWidget(gbSource);

  auto* gbCondition = new QGroupBox(QStringLiteral("Condition"));
  auto* conditionForm = new QFormLayout(gbCondition);
  edCondition = new QLineEdit;
  btnSelectCondition = NewButton("Select...");
  lblCondition = new QLabel;
  edConditionFilter = NewSummaryEdit();
  btnEditConditionFilter = NewButton("Edit...");
  conditionForm->addRow(QStringLiteral("Parameter:"), WithButton(edCondition, btnSelectCondition));
  conditionForm->addRow(QString(), lblCondition);
  conditionForm->addRow(QStringLiteral("Filter:"), WithButton(edConditionFilter, btnEditConditionFilter));
  generalLayout->addWidget(gbCondition);

  auto* gbDestinations = new QGroupBox(QStringLiteral("Destinations"));
  auto* destinationsLayout = new QVBoxLayout(gbDestinations);
  auto* toolBar = new QToolBar;
  toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  acAdd = toolBar->addAction(GetSvgIcon("add-file"), QStringLiteral("Add"));
  toolBar->addSeparator();
  acEdit = toolBar->addAction(GetSvgIcon("edit-file"), QStringLiteral("Edit"));
  acDelete = toolBar->addAction(GetSvgIcon("delete-file"), QStringLiteral("Delete"));
  destinationsLayout->addWidget(toolBar);
  vstDestinations = new QTreeWidget;
  vstDestinations->setObjectName(QStringLiteral("vstDestinations"));
  vstDestinations->setColumnCount(1);
  vstDestinations->setHeaderHidden(true);
  vstDestinations->setRootIsDecorated(false);
  vstDestinations->setSelectionMode(QAbstractItemView::SingleSelection);
  // A click on a row that is already selected, or the edit key, edits the path in place; the
  // itemChanged handler below writes it back into fDestinations.
  vstDestinations->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  vstDestinations->setTextElideMode(Qt::ElideMiddle);
  // The delegate draws each row's conversion summary, which Refill stores under cStaticTextRole.
  TStaticTextDelegate::Install(*vstDestinations);
  const TClipboardActions clipboard = AddClipboardActions(*vstDestinations);
  acCopy = clipboard.Copy;
  acCut = clipboard.Cut;
  acPaste = clipboard.Paste;
  destinationsLayout->addWidget(vstDestinations);
  // Lets Tab walk from the tool bar's buttons into the list.
  QWidget::setTabOrder(MakeToolBarTabbable(*toolBar), vstDestinations);
  // Insert adds and Delete deletes while the list has focus, matching the tool bar actions.
  AddWidgetKeys(*vstDestinations, *acAdd, {QKeySequence(Qt::Key_Insert)});
  AddWidgetKeys(*vstDestinations, *acDelete, {QKeySequence(QKeySequence::Delete)});
  generalLayout->addWidget(gbDestinations);

  auto* gbOptions = new QGroupBox(QStringLiteral("Options"));
  auto* optionsForm = new QFormLayout(gbOptions);
  edDescription = new QLineEdit;
  cbEnabled = new QCheckBox(QStringLiteral("Enable this rule"));
  cbNoLogging = new QCheckBox(QStringLiteral("Disable logging"));
  optionsForm->addRow(QStringLiteral("Description:"), edDescription);
  optionsForm->addRow(QString(), cbEnabled);
  optionsForm->addRow(QString(), cbNoLogging);
  generalLayout->addWidget(gbOptions);

  memLUAScript = new QPlainTextEdit;
  memLUAScript->setLineWrapMode(QPlainTextEdit::NoWrap);
  pcMain->addTab(memLUAScript, QStringLiteral("LUA Script"));

  btnEditJson = new QPushButton(GetSvgIcon("json"), QStringLiteral("Edit JSON..."));
  btnEditJson->setAutoDefault(false);
  const TDialogButtons buttons = LayoutDialog(*this, pcMain);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  // Edit JSON is placed first in the button bar, to the left of OK and Cancel.
  buttons.Bar->insertWidget(0, btnEditJson);

  // OK goes through TryOk, so the dialog is accepted only when the script compiles.
  connect(btnOk, &QPushButton::clicked, this, Guarded(this, [this] { TryOk(); }));
  connect(btnEditJson, &QPushButton::clicked, this, Guarded(this, [this] { EditJson(); }));
  connect(edSource, &QLineEdit::textChanged, this, Guarded(this, [this] {
            lblSourceCaption->setText(PathCaption(fEngine, edSource->text()));
          }));
  connect(edCondition, &QLineEdit::textChanged, this, Guarded(this, [this] {
            lblCondition->setText(PathCaption(fEngine, edCondition->text()));
          }));
  connect(btnSelectSource, &QPushButton::clicked, this, Guarded(this, [this] { SelectSource(); }));
  connect(btnSelectCondition, &QPushButton::clicked, this, Guarded(this, [this] { SelectCondition(); }));
  connect(btnEditConversions, &QPushButton::clicked, this, Guarded(this, [this] { EditConversions(); }));
  connect(btnEditConditionFilter, &QPushButton::clicked, this, Guarded(this, [this] { EditConditionFilter(); }));
  connect(acAdd, &QAction::triggered, this, Guarded(this, [this] { AddDestination(); }));
  connect(acEdit, &QAction::triggered, this, Guarded(this, [this] { EditDestination(); }));
  connect(acDelete, &QAction::triggered, this, Guarded(this, [this] { DeleteDestinations(); }));
  connect(acCopy, &QAction::triggered, this, Guarded(this, [this] { CopyDestinations(); }));
  connect(acCut, &QAction::triggered, this, Guarded(this, [this] { CutDestinations(); }));
  connect(acPaste, &QAction::triggered, this, Guarded(this, [this] { PasteDestinations(); }));
  connect(vstDestinations, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditDestination(); }));
  // The actions follow both the selection and the current row, because Edit and Delete depend on
  // the focused row, and Copy and Cut on the selection.
  connect(vstDestinations, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
  // "Paste" follows what the clipboard holds, whoever put it there.
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { UpdateActions(); });
  connect(vstDestinations, &QTreeWidget::currentItemChanged, this, [this] { UpdateActions(); });
  // Refill blocks the list's signals, so this handler sees only in-place edits by the user; the
  // bounds check skips rows that fDestinations does not have.
  connect(vstDestinations, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* iItem, int) {
    // An accepted in-place edit of the path.
    const int row = vstDestinations->indexOfTopLevelItem(iItem);
    if (row >= 0 && row < static_cast<int>(fDestinations.size()))
      fDestinations[static_cast<size_t>(row)].Parameter = FromQString(iItem->text(0));
  });
  // Load runs before the width sample, so the boxes already hold the rule's paths when the window
  // is fitted.
  Load();
  const QString sample = PathWidthSample(fEngine, {fRule.Source, fRule.Condition});
  // Source and condition share one sample, so both boxes get the same width.
  for (QLineEdit* box : {edSource, edCondition}) SetTextWidthSample(*box, sample);
  FitWindowToContent(*this, 6);
  RememberWindowBounds(*this, "EditConverterRule");
}

// Returns false and leaves the dialog open when the script fails to compile; otherwise it accepts
// the dialog.
bool TEditConverterRuleForm::TryOk()
{
  // Compiled only, never run: a script that does not compile would fail on
  // every change of its source, on air.
  if (const auto error = CheckLuaSyntax(FromQString(memLUAScript->toPlainText()))) {
    pcMain->setCurrentWidget(memLUAScript);
    if (error->Line > 0) {
      const QTextBlock line = memLUAScript->document()->findBlockByNumber(error->Line - 1);
      if (line.isValid()) memLUAScript->setTextCursor(QTextCursor(line));
    }
    memLUAScript->setFocus();
    Prompter().ShowError(this, error->Line > 0 ? QStringLiteral("The LUA script does not compile: line %1: %2")
                                                     .arg(error->Line)
                                                     .arg(ToQString(error->Message))
                                               : QStringLiteral("The LUA script does not compile: %1")
                                                     .arg(ToQString(error->Message)));
    return false;
  }
  accept();
  return true;
}

// Fills every box and copy from fRule; both the constructor and EditJson call it, and it discards
// any earlier unsaved edits.
void TEditConverterRuleForm::Load()
{
  cbEnabled->setChecked(fRule.Enabled);
  cbNoLogging->setChecked(fRule.NoLogging);
  edSource->setText(ToQString(fRule.Source));
  edDescription->setText(ToQString(fRule.Description));
  fDestinations = fRule.Destinations;
  // No row is selected or focused after a load.
  Refill({}, -1);
  edCondition->setText(ToQString(fRule.Condition));
  fConditionFilter = fRule.ConditionFilter;
  // The copy is forced to the filter type and its patterns are compiled, whatever type the stored
  // rule's filter had.
  fConditionFilter.ConversionType = ctFilter;
  fConditionFilter.CompilePatterns();
  fConversions = fRule.Conversions;
  memLUAScript->setPlainText(ToQString(fRule.LUAScript));
  // The captions also for texts that did not change.
  lblSourceCaption->setText(PathCaption(fEngine, edSource->text()));
  lblCondition->setText(PathCaption(fEngine, edCondition->text()));
  UpdateSummaries();
}

void TEditConverterRuleForm::UpdateSummaries()
{
  edConditionFilter->setText(FilterText(fConditionFilter));
  edConversions->setText(ToQString(GetConversionsSummary(fConversions)));
}

// Starting from fRule keeps any rule fields the dialog has no control for.
TConverterRule TEditConverterRuleForm::GetRule() const
{
  TConverterRule rule = fRule;
  rule.Source = FromQString(edSource->text());
  rule.Enabled = cbEnabled->isChecked();
  rule.NoLogging = cbNoLogging->isChecked();
  rule.Description = FromQString(edDescription->text());
  rule.Destinations = fDestinations;
  rule.Condition = FromQString(edCondition->text());
  rule.ConditionFilter = fConditionFilter;
  rule.Conversions = fConversions;
  rule.LUAScript = FromQString(memLUAScript->toPlainText());
  return rule;
}

// Rows out of range in iSelected or iFocused are ignored, and -1 focuses nothing; UpdateActions
// runs once, after the signals are unblocked.
void TEditConverterRuleForm::Refill(const std::vector<int>& iSelected, int iFocused)
{
  {
    // Blocking signals keeps the rebuild from reaching the itemChanged handler for every new row,
    // and from updating the actions part-way through.
    const QSignalBlocker block(vstDestinations);
    vstDestinations->clear();
    for (const TRuleDestination& destination : fDestinations) {
      auto* item = new QTreeWidgetItem(vstDestinations, {ToQString(destination.Parameter)});
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
      if (!destination.Conversions.empty()) {
        const QString summary = ToQString(GetConversionsSummary(destination.Conversions));
        item->setData(0, cStaticTextRole, summary);
        item->setToolTip(0, summary);
      }
    }
    const int count = static_cast<int>(fDestinations.size());
    if (iFocused >= 0 && iFocused < count)
      vstDestinations->setCurrentItem(vstDestinations->topLevelItem(iFocused), 0, QItemSelectionModel::NoUpdate);
    vstDestinations->clearSelection();
    for (int row : iSelected)
      if (row >= 0 && row < count) vstDestinations->topLevelItem(row)->setSelected(true);
  }
  UpdateActions();
}

// The rows come back sorted in ascending order, which DeleteDestinations relies on to erase from
// the back.
std::vector<int> TEditConverterRuleForm::SelectedRows() const
{
  std::vector<int> rows;
  for (QTreeWidgetItem* item : vstDestinations->selectedItems()) rows.push_back(vstDestinations->indexOfTopLevelItem(item));
  std::sort(rows.begin(), rows.end());
  return rows;
}

int TEditConverterRuleForm::FocusedDestination() const
{
  QTreeWidgetItem* item = vstDestinations->currentItem();
  return item ? vstDestinations->indexOfTopLevelItem(item) : -1;
}

// Selects and focuses only that row.
void TEditConverterRuleForm::SetFocusedDestination(int iRow)
{
  Refill({iRow}, iRow);
}

void TEditConverterRuleForm::UpdateActions()
{
  const bool focused = FocusedDestination() >= 0;
  const bool selected = !vstDestinations->selectedItems().isEmpty();
  acEdit->setEnabled(focused);
  // Delete needs only a focused row, because DeleteDestinations falls back to that row when
  // nothing is selected.
  acDelete->setEnabled(focused);
  acCopy->setEnabled(selected);
  acCut->setEnabled(selected);
  // Paste accepts either full destinations or bare parameter paths, the two formats
  // CopyDestinations writes.
  acPaste->setEnabled(ClipboardHasFormat(cfConverterConnectionRuleDestination) || ClipboardHasFormat(cfParameter));
}

void TEditConverterRuleForm::SelectSource()
{
  std::string path = FromQString(edSource->text());
  if (SelectParameterPath(this, fEngine, path, paRead, QStringLiteral("Select Source Parameter")))
    edSource->setText(ToQString(path));
}

void TEditConverterRuleForm::SelectCondition()
{
  std::string path = FromQString(edCondition->text());
  if (SelectParameterPath(this, fEngine, path, paRead, QStringLiteral("Select Condition Parameter")))
    edCondition->setText(ToQString(path));
}

void TEditConverterRuleForm::EditConversions()
{
  if (EditConversionList(this, fConversions)) UpdateSummaries();
}

void TEditConverterRuleForm::EditConditionFilter()
{
  TEditValueConversionForm editor(this, fConditionFilter);
  editor.setWindowTitle(QStringLiteral("Edit Condition Value Filter"));
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  fConditionFilter = editor.Conversion();
  UpdateSummaries();
}

// The picker comes first and then the destination dialog; cancelling either adds nothing. An
// accepted destination goes to the end of the list, selected and focused.
void TEditConverterRuleForm::AddDestination()
{
  std::string path;
  if (!SelectParameterPath(this, fEngine, path, paWrite, QStringLiteral("Add Destination Parameter"))) return;
  TRuleDestination destination;
  destination.Parameter = path;
  TEditConverterRuleDestinationForm editor(this, fEngine, destination);
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  fDestinations.push_back(editor.GetDestination());
  const int row = static_cast<int>(fDestinations.size()) - 1;
  Refill({row}, row);
  vstDestinations->setFocus();
}

void TEditConverterRuleForm::EditDestination()
{
  const int row = FocusedDestination();
  if (row < 0) return;
  TEditConverterRuleDestinationForm editor(this, fEngine, fDestinations[static_cast<size_t>(row)]);
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  fDestinations[static_cast<size_t>(row)] = editor.GetDestination();
  // The current selection is kept across the edit, and the edited row stays focused.
  Refill(SelectedRows(), row);
}

void TEditConverterRuleForm::DeleteDestinations()
{
  // With nothing selected, the focused row is deleted; afterwards nothing is selected or focused.
  std::vector<int> rows = SelectedRows();
  if (rows.empty() && FocusedDestination() >= 0) rows.push_back(FocusedDestination());
  // Erasing from the highest row down keeps the lower indexes valid: rows {1, 3} erase 3 first,
  // then 1.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) fDestinations.erase(fDestinations.begin() + *it);
  Refill({}, -1);
}

void TEditConverterRuleForm::CopyDestinations()
{
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) return;
  // Two parallel arrays are written: the full configurations for pasting into a rule list, and the
  // bare paths for a list that takes parameters.
  IPersistentArrayPtr objects = NewPersistentArray();
  IPersistentArrayPtr paths = NewPersistentArray();
  for (int row : rows) {
    const TRuleDestination& destination = fDestinations[static_cast<size_t>(row)];
    objects->Add(destination.GetConfig());
    paths->AddString(destination.Parameter);
  }
  TClipboardWriter writer;
  writer.SetJSON(cfConverterConnectionRuleDestination, objects);
  writer.SetJSON(cfParameter, paths);
  // Plain text is added only for a single row, so other programs receive exactly one path.
  if (rows.size() == 1) writer.SetPlainText(fDestinations[static_cast<size_t>(rows[0])].Parameter);
  writer.Close();
  // Refreshed here as well as through the clipboard signal, so Paste becomes enabled at once.
  UpdateActions();
}

void TEditConverterRuleForm::CutDestinations()
{
  // Copy leaves the list unchanged, so Delete removes exactly the rows that were just copied.
  CopyDestinations();
  DeleteDestinations();
}

void TEditConverterRuleForm::PasteDestinations()
{
  // Everything is read before the list changes, so a bad clipboard changes nothing.
  std::vector<TRuleDestination> pasted;
  // Full destinations are preferred over bare paths when the clipboard holds both formats.
  if (ClipboardHasFormat(cfConverterConnectionRuleDestination)) {
    const IPersistentArrayPtr items = ClipboardGetJSON(cfConverterConnectionRuleDestination)->AsArray();
    for (int i = 0; i < items->GetCount(); ++i) {
      TRuleDestination destination;
      destination.SetConfig(items->GetItem(i)->AsObject());
      pasted.push_back(std::move(destination));
    }
  } else if (ClipboardHasFormat(cfParameter)) {
    const IPersistentArrayPtr items = ClipboardGetJSON(cfParameter)->AsArray();
    for (int i = 0; i < items->GetCount(); ++i) {
      TRuleDestination destination;
      destination.Parameter = items->GetItem(i)->AsString()->GetValue();
      pasted.push_back(std::move(destination));
    }
  } else {
    return;
  }
  // Inserts before the focused row, or at the end when there is none; with 3 rows, focus on row 1
  // and 2 pasted, the new rows become 1 and 2, both are selected, and the focus moves to row 3.
  const int focused = FocusedDestination();
  const int at = focused >= 0 ? focused : static_cast<int>(fDestinations.size());
  fDestinations.insert(fDestinations.begin() + at, pasted.begin(), pasted.end());
  std::vector<int> selected;
  for (int i = 0; i < static_cast<int>(pasted.size()); ++i) selected.push_back(at + i);
  // The focus stays on the node it was on, now after the pasted ones.
  Refill(selected, focused >= 0 ? at + static_cast<int>(pasted.size()) : -1);
}

void TEditConverterRuleForm::EditJson()
{
  // The editor starts from the dialog's current state, unsaved edits included, rather than from
  // the stored rule.
  TConfigEditorForm editor(this, GetRule().GetConfig());
  // A text that is no rule (a list stored as one text, say) is refused while
  // the editor is open.
  TConverterRule edited = fRule;
  // Each text the editor validates is applied to a copy of fRule, so when the dialog is accepted
  // the copy holds the last text it accepted.
  editor.Validate = [&edited](const IPersistentObjectPtr& iConfig) { edited.SetConfig(iConfig); };
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  fRule = std::move(edited);
  // Reloading replaces every box and copy with the edited rule.
  Load();
}
