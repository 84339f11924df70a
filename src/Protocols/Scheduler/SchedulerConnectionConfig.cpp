/*
 * Builds two Qt dialogs for the Scheduler connection: an editor for one event and the connection
 * page that lists all events. The editor's constructor reads a TSchedulerEvent into radio-button
 * modes, set texts and date and time pickers. RefillDay and RefillTime then keep the six set texts
 * in step with the chosen mode, and GetEvent reads the event back from those texts and pickers.
 * The connection form keeps its own copy of the event array in fEvents. DoLoad fills it and the
 * table, the Enabled check boxes and the editor change it, and DoSave writes it back to the config
 * data.
 */
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"

#include "Classes/Values/DateTime.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <optional>

namespace {

// Whether the set holds exactly iLow..iHigh.
bool IsRange(const TByteSet& iSet, int iLow, int iHigh)
{
  // Builds the reference set member by member, so a set with an extra or missing member compares
  // unequal. For example, IsRange({1..7}, 1, 7) is true but IsRange({1..6}, 1, 7) is false.
  TByteSet range;
  for (int v = iLow; v <= iHigh; ++v) range.set(static_cast<size_t>(v));
  return iSet == range;
}

std::optional<int> SingleMember(const TByteSet& iSet)
{
  // Only a one-member set has a single value: {5} gives 5, while an empty set or {1,2} gives
  // nullopt.
  if (CountOfByteSet(iSet) != 1) return std::nullopt;
  return FirstOfByteSet(iSet);
}

QString SetText(const TByteSet& iSet)
{
  return ToQString(ByteSetToString(iSet));
}

TByteSet SetOf(const QLineEdit& iBox)
{
  // This is the counterpart of SetText, so GetEvent reads every set back from the texts that the
  // Refill methods maintain.
  return ParseByteSet(FromQString(iBox.text()));
}

QDateEdit* NewDatePicker()
{
  auto* picker = new QDateEdit;
  // The popup calendar and the year-month-day format apply to every date picker in the editor.
  picker->setCalendarPopup(true);
  picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  return picker;
}

QTimeEdit* NewTimePicker()
{
  auto* picker = new QTimeEdit;
  picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  return picker;
}

// The picked date plus the picked time of day; the zero time when it cannot be formed.
TDateTime Combine(const QDateEdit& iDate, const QTimeEdit& iTime)
{
  const QDate date = iDate.date();
  const QTime time = iTime.time();
  TDateTimeFields fields;
  fields.Year = date.year();
  fields.Month = date.month();
  fields.Day = date.day();
  fields.Hour = time.hour();
  fields.Minute = time.minute();
  fields.Second = time.second();
  return EncodeDateTime(fields).value_or(TDateTime{});
}

void ShowDateTime(TDateTime iTime, QDateEdit& ioDate, QTimeEdit& ioTime)
{
  // The zero TDateTime never reaches here: the constructor calls this only for limits greater than
  // it.
  const TDateTimeFields fields = DecodeDateTime(iTime);
  ioDate.setDate(QDate(fields.Year, fields.Month, fields.Day));
  ioTime.setTime(QTime(fields.Hour, fields.Minute, fields.Second));
}

QWidget* Row(std::initializer_list<QWidget*> iWidgets)
{
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  // Zero margins and the trailing stretch keep a row's widgets packed to the left inside its grid
  // cell.
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* widget : iWidgets) layout->addWidget(widget);
  layout->addStretch();
  return row;
}

// "label" followed by the box, as one row.
QWidget* Labelled(const QString& iLabel, QWidget* iBox)
{
  return Row({new QLabel(iLabel), iBox});
}

} // namespace

// ---------------------------------------------------------------------------
// TEditSchedulerEventForm

TEditSchedulerEventForm::TEditSchedulerEventForm(QWidget* iParent, const TSchedulerEvent& iEvent, QDate iToday)
    : QDialog(iParent), fEnabled(iEvent.Enabled)
{
  // fEnabled keeps the event's flag because the dialog has no control for it, and GetEvent copies
  // it back unchanged. Radio buttons with the same parent group box are auto-exclusive in Qt, so
  // the day group and the time group each hold one checked mode.
  setWindowTitle(QStringLiteral("Edit Scheduler Event"));
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);

  edDescription = new QLineEdit;
  layout->addWidget(Labelled(QStringLiteral("Description"), edDescription));

  gbDay = new QGroupBox(QStringLiteral("Day"));
  auto* day = new QGridLayout(gbDay);
  rbEachDay = new QRadioButton(QStringLiteral("each day"));
  rbEachWeekday = new QRadioButton(QStringLiteral("each"));
  // Index i of cbWeekdays is weekday number i + 1 in the sets, so Monday is 1 and Sunday is 7.
  static const char* const cWeekdayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  auto* weekdays = new QWidget;
  auto* weekdayLayout = new QHBoxLayout(weekdays);
  weekdayLayout->setContentsMargins(0, 0, 0, 0);
  for (size_t i = 0; i < cbWeekdays.size(); ++i) {
    cbWeekdays[i] = new QCheckBox(QString::fromLatin1(cWeekdayNames[i]));
    weekdayLayout->addWidget(cbWeekdays[i]);
  }
  rbOnceDate = new QRadioButton(QStringLiteral("only once, on"));
  dpOnceDate = NewDatePicker();
  rbUserDay = new QRadioButton(QStringLiteral("user defined:"));
  edDays = new QLineEdit;
  edMonths = new QLineEdit;
  edWeekdays = new QLineEdit;
  // Column 0 holds the mode buttons and column 1 the controls each mode uses; RefillDay enables
  // only the current mode's controls.
  day->addWidget(rbEachDay, 0, 0);
  day->addWidget(rbEachWeekday, 1, 0);
  day->addWidget(weekdays, 1, 1);
  day->addWidget(rbOnceDate, 2, 0);
  day->addWidget(Row({dpOnceDate}), 2, 1);
  day->addWidget(rbUserDay, 3, 0);
  day->addWidget(Row({new QLabel(QStringLiteral("days:")), edDays, new QLabel(QStringLiteral("months:")), edMonths,
                      new QLabel(QStringLiteral("weekdays:")), edWeekdays}),
                 3, 1);
  layout->addWidget(gbDay);

  gbTime = new QGroupBox(QStringLiteral("Time"));
  auto* time = new QGridLayout(gbTime);
  rbEachHour = new QRadioButton(QStringLiteral("each hour, at"));
  edEachHourMinutes = new QLineEdit;
  edEachHourSeconds = new QLineEdit;
  rbOnceTime = new QRadioButton(QStringLiteral("only once, at"));
  tpOnceTime = NewTimePicker();
  rbUserTime = new QRadioButton(QStringLiteral("user defined:"));
  edHours = new QLineEdit;
  edMinutes = new QLineEdit;
  edSeconds = new QLineEdit;
  time->addWidget(rbEachHour, 0, 0);
  time->addWidget(Row({edEachHourMinutes, new QLabel(QStringLiteral("minutes and")), edEachHourSeconds,
                       new QLabel(QStringLiteral("seconds"))}),
                  0, 1);
  time->addWidget(rbOnceTime, 1, 0);
  time->addWidget(Row({tpOnceTime}), 1, 1);
  time->addWidget(rbUserTime, 2, 0);
  time->addWidget(Row({new QLabel(QStringLiteral("hours:")), edHours, new QLabel(QStringLiteral("minutes:")), edMinutes,
                       new QLabel(QStringLiteral("seconds:")), edSeconds}),
                  2, 1);
  layout->addWidget(gbTime);

  gbExpiration = new QGroupBox(QStringLiteral("Expiration"));
  auto* expiration = new QGridLayout(gbExpiration);
  cbNotBefore = new QCheckBox(QStringLiteral("Do not execute before"));
  dpNotBeforeDate = NewDatePicker();
  tpNotBeforeTime = NewTimePicker();
  cbNotAfter = new QCheckBox(QStringLiteral("Do not execute after"));
  dpNotAfterDate = NewDatePicker();
  tpNotAfterTime = NewTimePicker();
  expiration->addWidget(cbNotBefore, 0, 0);
  expiration->addWidget(Row({dpNotBeforeDate, tpNotBeforeTime}), 0, 1);
  expiration->addWidget(cbNotAfter, 1, 0);
  expiration->addWidget(Row({dpNotAfterDate, tpNotAfterTime}), 1, 1);
  layout->addWidget(gbExpiration);
  layout->addStretch();

  // LayoutDialog supplies the OK and Cancel buttons; only OK is connected here, to accept.
  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

  edDescription->setText(ToQString(iEvent.Description));
  // The set texts start as the event's own sets. The initial RefillDay and RefillTime calls below
  // may then overwrite them for the chosen mode.
  edDays->setText(SetText(iEvent.Day));
  edMonths->setText(SetText(iEvent.Month));
  edWeekdays->setText(SetText(iEvent.Weekday));
  edHours->setText(SetText(iEvent.Hour));
  edMinutes->setText(SetText(iEvent.Minute));
  edSeconds->setText(SetText(iEvent.Second));

  // Day mode.
  dpOnceDate->setDate(iToday);
  // A once date needs exactly one day and one month, and the year comes from the event. For
  // example, Day {24}, Month {12} and Year 2030 give 2030-12-24, while Day {1,15} gives an invalid
  // QDate.
  const std::optional<int> onlyDay = SingleMember(iEvent.Day);
  const std::optional<int> onlyMonth = SingleMember(iEvent.Month);
  const QDate onceDate = onlyDay && onlyMonth ? QDate(iEvent.Year, *onlyMonth, *onlyDay) : QDate();
  // The checks go from most to least general. All days, months and weekdays means each day. All
  // days and months with only some weekdays means each weekday; for example, Weekday {1,3} checks
  // Monday and Wednesday. Next comes a valid once date, and anything else is user defined.
  if (IsRange(iEvent.Day, 1, 31) && IsRange(iEvent.Month, 1, 12) && IsRange(iEvent.Weekday, 1, 7)) {
    rbEachDay->setChecked(true);
  } else if (IsRange(iEvent.Day, 1, 31) && IsRange(iEvent.Month, 1, 12)) {
    rbEachWeekday->setChecked(true);
    for (size_t i = 0; i < cbWeekdays.size(); ++i) cbWeekdays[i]->setChecked(iEvent.Weekday[i + 1]);
  } else if (onceDate.isValid()) {
    // Without a year (or with a day the month lacks) there is no date to show:
    // such an event stays with its set texts.
    rbOnceDate->setChecked(true);
    dpOnceDate->setDate(onceDate);
  } else {
    rbUserDay->setChecked(true);
  }

  // Time mode.
  tpOnceTime->setTime(QTime(0, 0));
  const std::optional<int> onlyHour = SingleMember(iEvent.Hour);
  const std::optional<int> onlyMinute = SingleMember(iEvent.Minute);
  const std::optional<int> onlySecond = SingleMember(iEvent.Second);
  // Like the date, a once time needs a single hour, minute and second. QTime rejects out-of-range
  // parts, so Hour {25} falls through to user defined.
  const QTime onceTime =
      onlyHour && onlyMinute && onlySecond ? QTime(*onlyHour, *onlyMinute, *onlySecond) : QTime();
  // Every hour with one minute and one second means each hour. For example, Hour 0-23, Minute {15}
  // and Second {0} fill the two boxes with 15 and 0.
  if (IsRange(iEvent.Hour, 0, 23) && onlyMinute && onlySecond) {
    rbEachHour->setChecked(true);
    edEachHourMinutes->setText(QString::number(*onlyMinute));
    edEachHourSeconds->setText(QString::number(*onlySecond));
  } else if (onceTime.isValid()) {
    rbOnceTime->setChecked(true);
    tpOnceTime->setTime(onceTime);
  } else {
    rbUserTime->setChecked(true);
  }

  // Expiration.
  const TDateTime none{};
  // An unset limit leaves its box unchecked and its pickers on today 00:00 (not before) or
  // tomorrow 00:00 (not after). GetEvent ignores these pickers unless the box is checked.
  cbNotBefore->setChecked(iEvent.NotBefore > none);
  if (iEvent.NotBefore > none) {
    ShowDateTime(iEvent.NotBefore, *dpNotBeforeDate, *tpNotBeforeTime);
  } else {
    dpNotBeforeDate->setDate(iToday);
    tpNotBeforeTime->setTime(QTime(0, 0));
  }
  cbNotAfter->setChecked(iEvent.NotAfter > none);
  if (iEvent.NotAfter > none) {
    ShowDateTime(iEvent.NotAfter, *dpNotAfterDate, *tpNotAfterTime);
  } else {
    dpNotAfterDate->setDate(iToday.addDays(1));
    tpNotAfterTime->setTime(QTime(0, 0));
  }

  // Running the refills once, before any signal is connected, syncs the texts with the chosen
  // modes and sets which controls are enabled. The setChecked calls above fired no refills because
  // nothing was connected yet.
  RefillDay();
  RefillTime();
  UpdateExpiration();

  // refillDay takes the bool of toggled, and dateChanged passes a QDate, so the date picker gets
  // its own lambda. refillTime takes nothing, so it fits toggled, timeChanged and textChanged
  // alike.
  const auto refillDay = [this](bool) { RefillDay(); };
  const auto refillTime = [this] { RefillTime(); };
  // Switching a mode emits toggled on both the old and the new button. Each refill reads the
  // currently checked button, so both calls give the same result.
  for (QRadioButton* button : {rbEachDay, rbEachWeekday, rbOnceDate, rbUserDay})
    connect(button, &QRadioButton::toggled, this, refillDay);
  for (QCheckBox* box : cbWeekdays) connect(box, &QCheckBox::toggled, this, refillDay);
  connect(dpOnceDate, &QDateEdit::dateChanged, this, [this] { RefillDay(); });
  for (QRadioButton* button : {rbEachHour, rbOnceTime, rbUserTime})
    connect(button, &QRadioButton::toggled, this, refillTime);
  connect(tpOnceTime, &QTimeEdit::timeChanged, this, refillTime);
  // Typing in the each-hour boxes copies the values into the minute and second texts at once.
  connect(edEachHourMinutes, &QLineEdit::textChanged, this, refillTime);
  connect(edEachHourSeconds, &QLineEdit::textChanged, this, refillTime);
  connect(cbNotBefore, &QCheckBox::toggled, this, [this] { UpdateExpiration(); });
  connect(cbNotAfter, &QCheckBox::toggled, this, [this] { UpdateExpiration(); });
}

TEditSchedulerEventForm::TDayMode TEditSchedulerEventForm::DayMode() const
{
  // With no day button checked, this falls back to user defined.
  if (rbEachDay->isChecked()) return dmEachDay;
  if (rbEachWeekday->isChecked()) return dmEachWeekday;
  if (rbOnceDate->isChecked()) return dmOnce;
  return dmUserDefined;
}

TEditSchedulerEventForm::TTimeMode TEditSchedulerEventForm::TimeMode() const
{
  if (rbEachHour->isChecked()) return tmEachHour;
  if (rbOnceTime->isChecked()) return tmOnce;
  return tmUserDefined;
}

void TEditSchedulerEventForm::RefillDay()
{
  // RefillDay shares the fRefilling guard with RefillTime, so neither runs inside the other.
  if (fRefilling) return;
  fRefilling = true;
  const TDayMode mode = DayMode();
  switch (mode) {
    case dmEachDay:
      edDays->setText(QStringLiteral("1-31"));
      edMonths->setText(QStringLiteral("1-12"));
      edWeekdays->setText(QStringLiteral("1-7"));
      break;
    // Builds the weekday set from the checked boxes. For example, Tuesday and Friday give {2,5},
    // and no checked boxes give an empty set.
    case dmEachWeekday: {
      TByteSet weekdays;
      for (size_t i = 0; i < cbWeekdays.size(); ++i)
        if (cbWeekdays[i]->isChecked()) weekdays.set(i + 1);
      edDays->setText(QStringLiteral("1-31"));
      edMonths->setText(QStringLiteral("1-12"));
      edWeekdays->setText(SetText(weekdays));
      break;
    }
    // The picked date, for example 2030-12-24, gives days 24, months 12 and every weekday;
    // GetEvent takes the year.
    case dmOnce:
      edDays->setText(QString::number(dpOnceDate->date().day()));
      edMonths->setText(QString::number(dpOnceDate->date().month()));
      edWeekdays->setText(QStringLiteral("1-7"));
      break;
    // User defined keeps whatever the texts hold.
    case dmUserDefined: break;
  }
  // Only the current mode's controls stay enabled, so the set texts can be edited only in
  // user-defined mode.
  for (QCheckBox* box : cbWeekdays) box->setEnabled(mode == dmEachWeekday);
  dpOnceDate->setEnabled(mode == dmOnce);
  for (QLineEdit* box : {edDays, edMonths, edWeekdays}) box->setEnabled(mode == dmUserDefined);
  fRefilling = false;
}

void TEditSchedulerEventForm::RefillTime()
{
  // Setting edEachHourMinutes and edEachHourSeconds below emits textChanged, which is connected to
  // RefillTime. The guard keeps those signals from re-entering while the first call runs.
  if (fRefilling) return;
  fRefilling = true;
  const TTimeMode mode = TimeMode();
  switch (mode) {
    case tmEachHour:
      edHours->setText(QStringLiteral("0-23"));
      // Each hour copies the box texts as typed, without parsing; GetEvent parses them later.
      edMinutes->setText(edEachHourMinutes->text());
      edSeconds->setText(edEachHourSeconds->text());
      break;
    case tmOnce: {
      const QTime time = tpOnceTime->time();
      edHours->setText(QString::number(time.hour()));
      edMinutes->setText(QString::number(time.minute()));
      edSeconds->setText(QString::number(time.second()));
      // Once and user defined mirror the minute and second texts back into the each-hour boxes, so
      // switching to each hour starts from the current values.
      edEachHourMinutes->setText(edMinutes->text());
      edEachHourSeconds->setText(edSeconds->text());
      break;
    }
    case tmUserDefined:
      edEachHourMinutes->setText(edMinutes->text());
      edEachHourSeconds->setText(edSeconds->text());
      break;
  }
  edEachHourMinutes->setEnabled(mode == tmEachHour);
  edEachHourSeconds->setEnabled(mode == tmEachHour);
  tpOnceTime->setEnabled(mode == tmOnce);
  for (QLineEdit* box : {edHours, edMinutes, edSeconds}) box->setEnabled(mode == tmUserDefined);
  fRefilling = false;
}

void TEditSchedulerEventForm::UpdateExpiration()
{
  dpNotBeforeDate->setEnabled(cbNotBefore->isChecked());
  tpNotBeforeTime->setEnabled(cbNotBefore->isChecked());
  dpNotAfterDate->setEnabled(cbNotAfter->isChecked());
  tpNotAfterTime->setEnabled(cbNotAfter->isChecked());
}

TSchedulerEvent TEditSchedulerEventForm::GetEvent() const
{
  TSchedulerEvent event;
  event.Enabled = fEnabled;
  event.Description = FromQString(edDescription->text());
  // Only a once date keeps its year. Every other mode stores 0, which the constructor reads back
  // as having no once date.
  event.Year = DayMode() == dmOnce ? dpOnceDate->date().year() : 0;
  // All sets come from the texts whatever the mode, since the refills keep the texts matching the
  // mode.
  event.Month = SetOf(*edMonths);
  event.Day = SetOf(*edDays);
  event.Weekday = SetOf(*edWeekdays);
  event.Hour = SetOf(*edHours);
  event.Minute = SetOf(*edMinutes);
  event.Second = SetOf(*edSeconds);
  // An unchecked limit is stored as the zero TDateTime, which the constructor reads back as unset.
  event.NotBefore = cbNotBefore->isChecked() ? Combine(*dpNotBeforeDate, *tpNotBeforeTime) : TDateTime{};
  event.NotAfter = cbNotAfter->isChecked() ? Combine(*dpNotAfterDate, *tpNotAfterTime) : TDateTime{};
  return event;
}

// ---------------------------------------------------------------------------
// TSchedulerConnectionConfigForm

TSchedulerConnectionConfigForm::TSchedulerConnectionConfigForm(QWidget* iParent,
                                                               const TConnectionFormEnvironment& iEnvironment,
                                                               TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The table has one row per event and three columns. NoEditTriggers keeps the cells read-only,
  // while the Enabled item's user-checkable flag still lets its box be toggled.
  lvEvents = new QTableWidget(cSchedulerEventCount, 3);
  lvEvents->setHorizontalHeaderLabels(
      {QStringLiteral("Event"), QStringLiteral("Enabled"), QStringLiteral("Description")});
  lvEvents->verticalHeader()->hide();
  lvEvents->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvEvents->setSelectionMode(QAbstractItemView::SingleSelection);
  lvEvents->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvEvents->horizontalHeader()->setStretchLastSection(true);
  tsEvents = new QWidget;
  auto* layout = new QVBoxLayout(tsEvents);
  layout->addWidget(lvEvents);
  // The Events page goes in just before the base form's MQTT tab.
  pcMain->insertTab(pcMain->indexOf(tsMQTT), tsEvents, QStringLiteral("Events"));

  connect(lvEvents, &QTableWidget::itemChanged, this,
          Guarded(this, [this](QTableWidgetItem* iItem) { CellChanged(iItem); }));
  // Rows are 0-based and EditEvent takes 1-based event numbers, so row 0 opens event 1.
  connect(lvEvents, &QTableWidget::cellDoubleClicked, this,
          Guarded(this, [this](int iRow, int) { EditEvent(iRow + 1); }));
}

void TSchedulerConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  // Events are edited in this copy; the config data changes only in DoSave.
  fEvents = ConfigDataAs<TSchedulerConnectionConfigData>().Events;
  for (int row = 0; row < cSchedulerEventCount; ++row) FillRow(row);
}

void TSchedulerConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  ConfigDataAs<TSchedulerConnectionConfigData>().Events = fEvents;
}

void TSchedulerConnectionConfigForm::FillRow(int iRow)
{
  // at() throws for a row outside the array instead of reading past it.
  const TSchedulerEvent& event = fEvents.at(static_cast<size_t>(iRow));
  // fFilling makes CellChanged ignore any itemChanged raised while the row's items are being
  // replaced.
  fFilling = true;
  auto* number = new QTableWidgetItem(QString::number(iRow + 1));
  number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  lvEvents->setItem(iRow, colEvent, number);
  auto* enabled = new QTableWidgetItem(QStringLiteral("Enabled"));
  // Only the Enabled column is user-checkable. Its text stays "Enabled" and the check state
  // carries the flag.
  enabled->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  enabled->setCheckState(event.Enabled ? Qt::Checked : Qt::Unchecked);
  lvEvents->setItem(iRow, colEnabled, enabled);
  auto* description = new QTableWidgetItem(ToQString(event.Description));
  description->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  lvEvents->setItem(iRow, colDescription, description);
  fFilling = false;
}

void TSchedulerConnectionConfigForm::CellChanged(QTableWidgetItem* iItem)
{
  if (fFilling || !iItem || iItem->column() != colEnabled) return;
  // Only a check change in the Enabled column reaches fEvents; the other columns are display-only.
  fEvents.at(static_cast<size_t>(iItem->row())).Enabled = iItem->checkState() == Qt::Checked;
}

void TSchedulerConnectionConfigForm::EditEvent(int iEvent)
{
  // Numbers outside 1..cSchedulerEventCount are ignored.
  if (iEvent < 1 || iEvent > cSchedulerEventCount) return;
  const size_t index = static_cast<size_t>(iEvent - 1);
  TEditSchedulerEventForm editor(this, fEvents[index]);
  // On Cancel, the event and its row stay as they were.
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  // The editor's event replaces the whole entry, including Enabled, which the editor carried over
  // unchanged.
  fEvents[index] = editor.GetEvent();
  FillRow(iEvent - 1);
}
