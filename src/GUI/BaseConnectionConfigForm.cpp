/*
 * Builds and runs the dialog that edits one connection's configuration on a clone of the caller's
 * data. The constructor lays out the General tab and, from the type's settings table, one control
 * per dialog row, recorded in fSettingControls; Init must then be called once, which loads the
 * clone into the controls and picks the tab to open. TryOk validates the controls, saves them into
 * the clone, checks ranges on a freshly stored copy, and only then copies the clone into the
 * caller's object; EditJson lets the clone be edited as JSON. Derived forms add status and MQTT
 * fields by extending DoLoad and DoSave, and the registry picks the form factory for a
 * configuration type.
 */
#include "GUI/BaseConnectionConfigForm.h"

#include "Classes/Program/Globals.h"
#include "GUI/ConfigControls.h"
#include "GUI/Icons.h"
#include "GUI/JsonEditor.h"
#include "GUI/WindowFit.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>

namespace {

// Distinct values (an empty one counts), sorted without regard to case.
QStringList SortedDistinct(const std::vector<std::string>& iValues)
{
  // The contains check keeps the first copy of each exact value; values differing only in case
  // ("Lab", "lab") both stay, and stable_sort leaves them in the order first seen.
  QStringList result;
  for (const std::string& value : iValues) {
    QString text = ToQString(value);
    if (!result.contains(text)) result << text;
  }
  std::stable_sort(result.begin(), result.end(), [](const QString& iA, const QString& iB) {
    return QString::compare(iA, iB, Qt::CaseInsensitive) < 0;
  });
  return result;
}

// Fills an editable combo box's list without touching the text it shows.
void FillKeepingText(QComboBox& ioBox, const QStringList& iItems)
{
  // clear() also wipes the edit text, so the text is kept first; index -1 leaves no item selected,
  // so that setEditText shows the old text rather than the first item.
  const QString text = ioBox.currentText();
  ioBox.clear();
  ioBox.addItems(iItems);
  ioBox.setCurrentIndex(-1);
  ioBox.setEditText(text);
}

void SetComboText(QComboBox& ioBox, const std::string& iText)
{
  ioBox.setEditText(ToQString(iText));
}

QString IntegerBoxText(const TSettingRow& iRow, int64_t iValue)
{
  // A BlankZero row shows zero as an empty box; SettingControlValue reads an empty box back as 0.
  if (iValue == 0 && iRow.ControlKind() == TSettingControl::BlankZero) return {};
  return QString::number(iValue);
}

} // namespace

// ---------------------------------------------------------------------------
// TBaseConnectionConfigForm

TBaseConnectionConfigForm::TBaseConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                     TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : QDialog(iParent),
      fEngine(iEnvironment.Engine),
      fOriginalConfigData(iConfigData),
      fConfigData(iConfigData.Clone()),
      fIsNew(iIsNew),
      fPreferencesSection("ConnectionConfig_" + iConfigData.GetTypeID())
{
  // Locations and groups of the given connections feed the two combo lists once Init fills them;
  // null entries are skipped.
  for (const TBaseConnectionConfigData* connection : iEnvironment.Connections) {
    if (!connection) continue;
    fLocations.push_back(connection->Location);
    fGroups.push_back(connection->Group);
  }

  setWindowTitle(QStringLiteral("Edit Connection"));
  setMinimumSize(480, 512);
  setSizeGripEnabled(true);

  pcMain = new QTabWidget;
  pcMain->setObjectName(QStringLiteral("pcMain"));
  tsGeneral = new QWidget;
  pcMain->addTab(tsGeneral, QStringLiteral("General"));
  GeneralPageLayout = new QVBoxLayout(tsGeneral);

  gbGeneral = new QGroupBox(QStringLiteral("General"));
  GeneralLayout = new QFormLayout(gbGeneral);
  edID = new QLineEdit;
  edDescription = new QLineEdit;
  cbLocation = new QComboBox;
  cbLocation->setEditable(true);
  cbLocation->setInsertPolicy(QComboBox::NoInsert);
  cbGroup = new QComboBox;
  cbGroup->setEditable(true);
  cbGroup->setInsertPolicy(QComboBox::NoInsert);
  cbDebugLog = new QCheckBox(QStringLiteral("Enable extended debug logging"));
  GeneralLayout->addRow(QStringLiteral("ID:"), edID);
  GeneralLayout->addRow(QStringLiteral("Description:"), edDescription);
  GeneralLayout->addRow(QStringLiteral("Location:"), cbLocation);
  GeneralLayout->addRow(QStringLiteral("Group:"), cbGroup);
  GeneralLayout->addRow(QString(), cbDebugLog);
  GeneralPageLayout->addWidget(gbGeneral);
  GeneralPageLayout->addStretch();
  // Runs after the General group and its stretch are added, because rows for the General page are
  // inserted above that stretch.
  BuildSettingRows();

  btnEditConfig = new QPushButton(GetSvgIcon("json"), QStringLiteral("Edit JSON..."));
  btnEditConfig->setAutoDefault(false);
  const TDialogButtons buttons = LayoutDialog(*this, pcMain);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  buttons.Bar->insertWidget(0, btnEditConfig);

  connect(edID, &QLineEdit::textChanged, this, Guarded(this, [this] { IDChanged(); }));
  connect(btnOk, &QPushButton::clicked, this, Guarded(this, [this] { TryOk(); }));
  connect(btnEditConfig, &QPushButton::clicked, this, Guarded(this, [this] { EditJson(); }));
}

TBaseConnectionConfigForm::~TBaseConnectionConfigForm()
{
  // The tab and bounds are only saved when Init ran; the position only once the dialog has been
  // shown, so a dialog never shown does not overwrite saved bounds.
  if (!fInitialized) return;
  try {
    TIniDocument& ini = WindowStateIni();
    ini.WriteInteger(fPreferencesSection, "ActiveTab", pcMain->currentIndex());
    if (!fFirstShow) SaveFormPosition(ini, fPreferencesSection, *this);
  } catch (...) {
    // A destructor must not throw; the layout is only a convenience.
  }
}

void TBaseConnectionConfigForm::Init()
{
  // A second Init throws; TryOk and EditJson throw unless Init ran.
  if (fInitialized) throw std::logic_error("configuration dialog initialised twice");
  fInitialized = true;
  // The page kept in fLastPage is moved behind any tabs added after it.
  if (fLastPage) {
    const QString caption = pcMain->tabText(pcMain->indexOf(fLastPage));
    pcMain->removeTab(pcMain->indexOf(fLastPage));
    pcMain->addTab(fLastPage, caption);
  }
  // Loading happens here, after construction, when the controls of derived forms exist too.
  DoLoad();
  // The lists are filled after DoLoad, and FillKeepingText keeps the loaded text in the box.
  FillKeepingText(*cbLocation, SortedDistinct(fLocations));
  FillKeepingText(*cbGroup, SortedDistinct(fGroups));
  int page = pcMain->currentIndex();
  if (fIsNew) {
    page = 0;
  } else {
    // A saved tab index is used only while it is in range, so a settings table with fewer pages
    // falls back to the current tab; a new connection always opens on the first.
    const int64_t stored = WindowStateIni().ReadInteger(fPreferencesSection, "ActiveTab", page);
    if (stored >= 0 && stored < pcMain->count()) page = static_cast<int>(stored);
  }
  pcMain->setCurrentIndex(page);
  // The size it opens at when no bounds were remembered (the first showing
  // restores those): every column and tab in sight.
  FitWindowToContent(*this);
}

void TBaseConnectionConfigForm::showEvent(QShowEvent* iEvent)
{
  // Runs once, on the first showing: bounds are restored then, after Init's fitting.
  if (fFirstShow) {
    fFirstShow = false;
    GuardedRun(this, [this] {
      WidenToShowTitle(*this);
      RestoreFormPosition(fPreferencesSection, *this);
      DoFirstShow();
      // The first field of the page in sight takes the keys, not the tab row
      // ahead of it (the dialog's first widget).
      if (!focusWidget() || focusWidget() == pcMain->tabBar())
        for (QWidget* w = pcMain->currentWidget()->nextInFocusChain(); w && pcMain->currentWidget()->isAncestorOf(w);
             w = w->nextInFocusChain())
          if (w->isEnabled() && w->isVisibleTo(this) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
            // Only an enabled, visible control that accepts Tab focus gets the focus.
            w->setFocus(Qt::TabFocusReason);
            break;
          }
    });
  }
  QDialog::showEvent(iEvent);
}

void TBaseConnectionConfigForm::DoLoad()
{
  TBaseConnectionConfigData& data = *fConfigData;
  edID->setText(ToQString(data.ID));
  edDescription->setText(ToQString(data.Description));
  SetComboText(*cbLocation, data.Location);
  SetComboText(*cbGroup, data.Group);
  cbDebugLog->setChecked(data.DebugLog);
  for (const TSettingControlEntry& entry : fSettingControls) {
    const TSettingValue value = entry.Row->Get(data);
    // The control's widget type decides which variant alternative is read; an Integer row's line
    // edit goes through IntegerBoxText for the blank-zero rule.
    if (auto* check = qobject_cast<QCheckBox*>(entry.Control))
      check->setChecked(std::get<bool>(value));
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(entry.Control))
      SetMemoLines(*memo, std::get<std::vector<std::string>>(value));
    else if (auto* edit = qobject_cast<QLineEdit*>(entry.Control))
      edit->setText(entry.Row->Kind() == TSettingKind::Integer ? IntegerBoxText(*entry.Row, std::get<int64_t>(value))
                                                               : ToQString(std::get<std::string>(value)));
  }
  UpdateCaption();
}

void TBaseConnectionConfigForm::DoSave()
{
  TBaseConnectionConfigData& data = *fConfigData;
  data.ID = FromQString(edID->text());
  data.Description = FromQString(edDescription->text());
  data.Location = FromQString(cbLocation->currentText());
  data.Group = FromQString(cbGroup->currentText());
  data.DebugLog = cbDebugLog->isChecked();
  for (const TSettingControlEntry& entry : fSettingControls) {
    TSettingValue value;
    try {
      value = SettingControlValue(entry);
    } catch (const EMessage&) {
      // An empty message only records the field, so that TryOk can bring it into view before the
      // exception goes on.
      FieldError(*entry.Control, {});
      throw;
    }
    entry.Row->Set(data, value);
  }
}

std::string TBaseConnectionConfigForm::Validate()
{
  // Returns the first problem found, with its field recorded; an empty string means every control
  // passed.
  if (edID->text().isEmpty()) return FieldError(*edID, "ID must not be empty.");
  for (const TSettingControlEntry& entry : fSettingControls) {
    TSettingValue value;
    try {
      value = SettingControlValue(entry);
    } catch (const EMessage&) {
      continue;  // an integer box without a number: saving reports it
    }
    if (std::string message = entry.Row->Validate(value); !message.empty()) return FieldError(*entry.Control, message);
  }
  return {};
}

std::string TBaseConnectionConfigForm::FieldError(QWidget& iField, std::string iMessage)
{
  // Returns the message so callers can write return FieldError(...).
  fErrorField = &iField;
  return iMessage;
}

void TBaseConnectionConfigForm::ShowErrorField()
{
  QWidget* field = fErrorField.data();
  // Cleared on reading, so a later error does not bring back this field.
  fErrorField.clear();
  if (!field) return;
  // The page that holds the field, then the field itself (the message box
  // gives the focus back to it when it closes).
  for (int i = 0; i < pcMain->count(); ++i)
    if (QWidget* page = pcMain->widget(i); page->isAncestorOf(field)) pcMain->setCurrentIndex(i);
  field->setFocus();
  if (auto* box = qobject_cast<QLineEdit*>(field)) box->selectAll();
}

void TBaseConnectionConfigForm::BuildSettingRows()
{
  // Rows without a dialog row get no control, and Custom rows leave the switch by continue, so
  // control is set for each row that reaches the code after it.
  for (const TSettingRow& row : fConfigData->Settings()) {
    if (!row.HasDialogRow()) continue;
    QWidget* page = SettingPage(row.PageName());
    auto* pageLayout = static_cast<QVBoxLayout*>(page->layout());
    const QString caption = ToQString(row.CaptionText());

    QWidget* control = nullptr;
    switch (row.Kind()) {
      case TSettingKind::Boolean: control = new QCheckBox(caption); break;
      case TSettingKind::Integer: control = NewIntegerEdit(row.Min(), row.Max()); break;
      case TSettingKind::String:
        control = row.ControlKind() == TSettingControl::Password ? NewPasswordEdit() : new QLineEdit;
        break;
      case TSettingKind::StringList: control = NewMemo(); break;
      case TSettingKind::Custom: continue;
    }
    // The object name is the row key.
    control->setObjectName(ToQString(row.Key()));
    const QString placeholder = ToQString(row.PlaceholderText());
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) memo->setPlaceholderText(placeholder);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setPlaceholderText(placeholder);
    fSettingControls.push_back({&row, control});

    if (row.GroupName().empty()) {
      // Straight on the page, above the general page's stretch.
      int at = page == tsGeneral ? pageLayout->count() - 1 : pageLayout->count();
      // A Boolean row's caption is its check box text, so it gets no separate label.
      if (!caption.isEmpty() && row.Kind() != TSettingKind::Boolean) {
        auto* label = new QLabel(caption);
        label->setBuddy(control);
        pageLayout->insertWidget(at++, label);
      }
      pageLayout->insertWidget(at, control);
      continue;
    }
    // A group box is created for the first row naming it and found again by its caption for later
    // rows.
    QGroupBox* group = SettingGroup(row.GroupName());
    if (!group) {
      group = new QGroupBox(ToQString(row.GroupName()));
      new QFormLayout(group);
      fSettingGroups.emplace_back(row.GroupName(), group);
      pageLayout->insertWidget(page == tsGeneral ? pageLayout->count() - 1 : pageLayout->count(), group);
    }
    auto* form = static_cast<QFormLayout*>(group->layout());
    if (row.Kind() == TSettingKind::Boolean)
      form->addRow(QString(), control);
    else
      form->addRow(caption, control);
  }
}

// Tabs are matched by their caption; a page made here gets the vertical layout that
// BuildSettingRows casts its layout to.
QWidget* TBaseConnectionConfigForm::SettingPage(const std::string& iPage)
{
  const QString name = ToQString(iPage);
  for (int i = 0; i < pcMain->count(); ++i)
    if (pcMain->tabText(i) == name) return pcMain->widget(i);
  auto* page = new QWidget;
  new QVBoxLayout(page);
  pcMain->addTab(page, name);
  return page;
}

TSettingValue TBaseConnectionConfigForm::SettingControlValue(const TSettingControlEntry& iEntry) const
{
  if (auto* check = qobject_cast<QCheckBox*>(iEntry.Control)) return check->isChecked();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(iEntry.Control)) return GetMemoLines(*memo);
  const QString text = static_cast<QLineEdit*>(iEntry.Control)->text();
  if (iEntry.Row->Kind() == TSettingKind::Integer) {
    const auto* box = static_cast<QLineEdit*>(iEntry.Control);
    // Without BlankZero, a box holding no number throws, which DoSave reports and Validate skips;
    // with BlankZero such a box counts as 0.
    if (iEntry.Row->ControlKind() != TSettingControl::BlankZero) return int64_t(IntegerFromBox(*box));
    try {
      return int64_t(IntegerFromBox(*box));
    } catch (const EMessage&) {
      return int64_t(0);
    }
  }
  return FromQString(text);
}

QWidget* TBaseConnectionConfigForm::SettingControl(std::string_view iKey) const
{
  // Linear search; the first row with the key wins, null when none has it.
  for (const TSettingControlEntry& entry : fSettingControls)
    if (entry.Row->Key() == iKey) return entry.Control;
  return nullptr;
}

QGroupBox* TBaseConnectionConfigForm::SettingGroup(std::string_view iCaption) const
{
  for (const auto& [caption, group] : fSettingGroups)
    if (caption == iCaption) return group;
  return nullptr;
}

void TBaseConnectionConfigForm::IDChanged()
{
  UpdateCaption();
}

void TBaseConnectionConfigForm::UpdateCaption()
{
  // For example "Edit Connection - <type description> - Hall" for ID "Hall".
  setWindowTitle(ToQString(
      fmt::sprintf("Edit Connection - %s - %s", fConfigData->GetTypeDescription(), FromQString(edID->text()))));
}

bool TBaseConnectionConfigForm::TryOk()
{
  if (!fInitialized) throw std::logic_error("configuration dialog used before Init");
  // Cleared so that only a field found in this attempt is shown.
  fErrorField.clear();
  const std::string message = Validate();
  if (!message.empty()) {
    ShowErrorField();
    Prompter().ShowMessage(this, ToQString(message));
    return false;
  }
  // DoSave may fail (a box that holds no number): the caller's object is
  // written only after it succeeded.
  try {
    DoSave();
  } catch (...) {
    ShowErrorField();
    throw;
  }
  // Numbers the type keeps in its own form (grids, records) are checked in
  // the stored form, as the connection's start checks them.
  std::unique_ptr<TBaseConnectionConfigData> stored = fConfigData->NewInstance();
  // The clone's settings go through GetConfig and SetConfig into a new instance, so the range
  // check sees what a stored configuration would hold.
  stored->SetConfig(fConfigData->GetConfig());
  if (const std::string problem = stored->RangeProblem(); !problem.empty()) {
    // The first control whose row reports a range problem is brought into view; when none does,
    // only the message is shown.
    for (const TSettingControlEntry& entry : fSettingControls)
      if (!entry.Row->CheckRange(*stored).empty()) {
        FieldError(*entry.Control, {});
        break;
      }
    ShowErrorField();
    Prompter().ShowMessage(this, ToQString(problem));
    return false;
  }
  // The caller's object changes only here, after validation, saving and the range check all
  // passed.
  fOriginalConfigData.Assign(*fConfigData);
  accept();
  return true;
}

void TBaseConnectionConfigForm::EditJson()
{
  if (!fInitialized) throw std::logic_error("configuration dialog used before Init");
  // Saves first so the editor starts from what the controls show; a box holding no number throws
  // here as in TryOk.
  DoSave();
  TConfigEditorForm editor(this, fConfigData->GetConfig());
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  // Loaded into a fresh copy first, so that a failure leaves the clone as it was.
  std::unique_ptr<TBaseConnectionConfigData> edited = fConfigData->NewInstance();
  edited->SetConfig(editor.Config());
  // A number out of range would come back as its default: say so and keep the clone.
  if (const std::string problem = edited->RangeProblem(); !problem.empty()) {
    Prompter().ShowMessage(this, ToQString(problem));
    return;
  }
  // The clone is replaced only after the range check, and the controls are reloaded from it.
  fConfigData = std::move(edited);
  DoLoad();
}

// ---------------------------------------------------------------------------
// TBaseParameterConnectionConfigForm

TBaseParameterConnectionConfigForm::TBaseParameterConnectionConfigForm(QWidget* iParent,
                                                                       const TConnectionFormEnvironment& iEnvironment,
                                                                       TBaseConnectionConfigData& iConfigData,
                                                                       bool iIsNew)
    : TBaseConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  cbStatusParameters = new QCheckBox(QStringLiteral("Enable status parameters"));
  // Added after the rows that BuildSettingRows placed in the General group, so it is listed last
  // there.
  GeneralLayout->addRow(QString(), cbStatusParameters);

  tsMQTT = new QWidget;
  pcMain->addTab(tsMQTT, QStringLiteral("MQTT Bridge"));
  KeepPageLast(tsMQTT);
  auto* intro = new QLabel(QStringLiteral(
      "When enabled, the connection will publish parameter changes and listen for parameter updates on the MQTT "
      "broker defined in the global settings."));
  intro->setWordWrap(true);
  cbMQTTEnabled = new QCheckBox(QStringLiteral("Enable MQTT Bridge"));
  auto* settings = new QGroupBox(QStringLiteral("Settings"));
  auto* form = new QFormLayout(settings);
  edMQTTClientID = new QLineEdit;
  edMQTTTopicPrefix = new QLineEdit;
  form->addRow(QStringLiteral("Client ID:"), edMQTTClientID);
  form->addRow(QStringLiteral("Topic Prefix:"), edMQTTTopicPrefix);
  auto* page = new QVBoxLayout(tsMQTT);
  page->addWidget(intro);
  page->addWidget(cbMQTTEnabled);
  page->addWidget(settings);
  page->addStretch();

  // The client ID feeds the topic prefix's placeholder, so each edit updates it.
  connect(edMQTTClientID, &QLineEdit::textChanged, this, Guarded(this, [this] { UpdatePlaceholders(); }));
}

void TBaseParameterConnectionConfigForm::DoLoad()
{
  TBaseConnectionConfigForm::DoLoad();
  auto& data = ConfigDataAs<TBaseParameterConnectionConfigData>();
  cbMQTTEnabled->setChecked(data.MQTTEnabled);
  edMQTTClientID->setText(ToQString(data.MQTTClientID));
  edMQTTTopicPrefix->setText(ToQString(data.MQTTTopicPrefix));
  cbStatusParameters->setChecked(data.StatusParameters);
  // Placeholders follow the loaded ID and client ID.
  UpdatePlaceholders();
}

void TBaseParameterConnectionConfigForm::DoSave()
{
  TBaseConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TBaseParameterConnectionConfigData>();
  data.MQTTEnabled = cbMQTTEnabled->isChecked();
  data.MQTTClientID = FromQString(edMQTTClientID->text());
  data.MQTTTopicPrefix = FromQString(edMQTTTopicPrefix->text());
  data.StatusParameters = cbStatusParameters->isChecked();
}

void TBaseParameterConnectionConfigForm::IDChanged()
{
  TBaseConnectionConfigForm::IDChanged();
  UpdatePlaceholders();
}

void TBaseParameterConnectionConfigForm::UpdatePlaceholders()
{
  UpdateCaption();
  edMQTTClientID->setPlaceholderText(edID->text());
  // ID "Hall" with an empty client ID gives both placeholders "Hall"; client ID "hall-gw" gives
  // the prefix placeholder "hall-gw".
  edMQTTTopicPrefix->setPlaceholderText(edMQTTClientID->text().isEmpty() ? edID->text() : edMQTTClientID->text());
}

// ---------------------------------------------------------------------------
// TCP

int PortFromText(const QString& iText)
{
  return IntegerFromText(iText, QStringLiteral("Port"));
}

TBaseTCPConnectionConfigFormBase::TBaseTCPConnectionConfigFormBase(QWidget* iParent,
                                                                   const TConnectionFormEnvironment& iEnvironment,
                                                                   TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew),
      gbNetwork(SettingGroup("Network Connection")),
      edHost(SettingControlAs<QLineEdit>("Host")),
      edPort(SettingControlAs<QLineEdit>("Port"))
{
  // The settings table of a TCP connection must have a "Host" and a "Port" row and a "Network
  // Connection" group.
  if (!gbNetwork || !edHost || !edPort)
    throw std::logic_error("a TCP dialog needs the rows of \"Host\" and \"Port\" in the settings table");
}

// ---------------------------------------------------------------------------
// Registry

TConnectionConfigFormFactory TConnectionConfigFormRegistry::FindFormClass(std::type_index iConfigDataClass) const
{
  // The first entry whose type matches exactly wins; a type with no entry gets the plain base
  // dialog.
  for (const TEntry& entry : fEntries)
    if (entry.ConfigDataClass == iConfigDataClass) return entry.Factory;
  return &CreateConnectionConfigForm<TBaseConnectionConfigForm>;
}

std::unique_ptr<TBaseConnectionConfigForm> TConnectionConfigFormRegistry::CreateForm(
    QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
    bool iIsNew) const
{
  return FindFormClass(iConfigData)(iParent, iEnvironment, iConfigData, iIsNew);
}
