// The scheduler's event list and its event editor: which modes the editor
// picks for an event, how the modes fill the set texts, and what "OK" makes.

#include "DialogTestSupport.h"

#include "Classes/Values/DateTime.h"
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimeEdit>

namespace {

// Every editor is given this fixed "today", so the date pickers' defaults and the texts of "only
// once" are predictable.
const QDate cToday(2024, 5, 15);

// Builds an enabled event from set texts such as "1, 3-5" through ParseByteSet; the default year 0
// makes an event without a year.
TSchedulerEvent Event(const std::string& iDay, const std::string& iMonth, const std::string& iWeekday,
                      const std::string& iHour, const std::string& iMinute, const std::string& iSecond,
                      int32_t iYear = 0)
{
  TSchedulerEvent event;
  event.Enabled = true;
  event.Description = "e";
  event.Year = iYear;
  event.Day = ParseByteSet(iDay);
  event.Month = ParseByteSet(iMonth);
  event.Weekday = ParseByteSet(iWeekday);
  event.Hour = ParseByteSet(iHour);
  event.Minute = ParseByteSet(iMinute);
  event.Second = ParseByteSet(iSecond);
  return event;
}

QStringList Fields(const TEditSchedulerEventForm& iForm)
{
  return {iForm.edDays->text(),  iForm.edMonths->text(),  iForm.edWeekdays->text(),
          iForm.edHours->text(), iForm.edMinutes->text(), iForm.edSeconds->text()};
}

// One character per weekday box in cbWeekdays order, 'x' for ticked and '.' for not; Monday plus
// Wednesday to Friday gives "x.xxx..".
QString TickedWeekdays(const TEditSchedulerEventForm& iForm)
{
  QString result;
  for (QCheckBox* box : iForm.cbWeekdays) result += box->isChecked() ? "x" : ".";
  return result;
}

// The editor picks "each day" when the days, months and weekdays all cover their full ranges, and
// "only once" when there is a single hour, minute and second. "Once on a date" needs a year; a day
// and month that do not exist, or hour 25, fall back to user defined, and that event is not given
// back unchanged by OK.
TEST(SchedulerEventEditor, ChoosesTheModesThatDescribeTheEvent)
{
  using F = TEditSchedulerEventForm;
  struct TCase {
    const char* Name;
    TSchedulerEvent Event;
    F::TDayMode Day;
    F::TTimeMode Time;
    QStringList Fields;  // days, months, weekdays, hours, minutes, seconds
    QString Weekdays;    // ticked boxes, Monday first
    QDate Date;          // the "only once, on" picker
    QTime Time2;         // the "only once, at" picker
    bool SameOnOk;       // "OK" without changes gives the event back
  } cases[] = {
      {"daily at 08:30", Event("1-31", "1-12", "1-7", "8", "30", "0"), F::dmEachDay, F::tmOnce,
       {"1-31", "1-12", "1-7", "8", "30", "0"}, ".......", cToday, QTime(8, 30, 0), true},
      {"weekdays 1, 3-5 hourly", Event("1-31", "1-12", "1, 3-5", "0-23", "15", "30"), F::dmEachWeekday, F::tmEachHour,
       {"1-31", "1-12", "1, 3-5", "0-23", "15", "30"}, "x.xxx..", cToday, QTime(0, 0), true},
      {"once on a date", Event("24", "12", "1-7", "8, 20", "0", "0", 2030), F::dmOnce, F::tmUserDefined,
       {"24", "12", "1-7", "8, 20", "0", "0"}, ".......", QDate(2030, 12, 24), QTime(0, 0), true},
      {"a date that does not exist", Event("30", "2", "1-7", "25", "0", "0", 2030), F::dmUserDefined,
       F::tmUserDefined, {"30", "2", "1-7", "25", "0", "0"}, ".......", cToday, QTime(0, 0), false},
      {"one day without a year", Event("24", "12", "1-7", "0", "0", "0"), F::dmUserDefined, F::tmOnce,
       {"24", "12", "1-7", "0", "0", "0"}, ".......", cToday, QTime(0, 0), true},
      {"a new event", TSchedulerEvent{}, F::dmUserDefined, F::tmOnce, {"0-31", "1-12", "1-7", "0", "0", "0"},
       ".......", cToday, QTime(0, 0), true},
      {"half the year, every second", Event("1-31", "1-6", "1-7", "0-23", "0-59", "0-59"), F::dmUserDefined,
       F::tmUserDefined, {"1-31", "1-6", "1-7", "0-23", "0-59", "0-59"}, ".......", cToday, QTime(0, 0), true},
      {"all days, no weekday", Event("1-31", "1-12", "", "12", "0", "0"), F::dmEachWeekday, F::tmOnce,
       {"1-31", "1-12", "", "12", "0", "0"}, ".......", cToday, QTime(12, 0), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The third argument is the date the editor treats as today.
    TEditSchedulerEventForm form(nullptr, c.Event, cToday);
    EXPECT_EQ(form.windowTitle(), "Edit Scheduler Event");
    EXPECT_EQ(form.DayMode(), c.Day);
    EXPECT_EQ(form.TimeMode(), c.Time);
    EXPECT_EQ(Fields(form), c.Fields);
    EXPECT_EQ(TickedWeekdays(form), c.Weekdays);
    EXPECT_EQ(form.dpOnceDate->date(), c.Date);
    EXPECT_EQ(form.tpOnceTime->time(), c.Time2);
    // Only the chosen modes' controls are enabled.
    EXPECT_EQ(form.edDays->isEnabled(), c.Day == F::dmUserDefined);
    EXPECT_EQ(form.cbWeekdays[0]->isEnabled(), c.Day == F::dmEachWeekday);
    EXPECT_EQ(form.dpOnceDate->isEnabled(), c.Day == F::dmOnce);
    EXPECT_EQ(form.edEachHourMinutes->isEnabled(), c.Time == F::tmEachHour);
    EXPECT_EQ(form.tpOnceTime->isEnabled(), c.Time == F::tmOnce);
    EXPECT_EQ(form.edHours->isEnabled(), c.Time == F::tmUserDefined);
    // The == comparison is only made for cases that expect OK without changes to return the same
    // event.
    if (c.SameOnOk) { EXPECT_TRUE(form.GetEvent() == c.Event); }
  }
}

TEST(SchedulerEventEditor, ModesRefillTheSetTexts)
{
  // A default event opens in user defined days and "only once, at" midnight, like the "a new
  // event" case.
  TSchedulerEvent start;  // user defined / only once, at 00:00:00
  start.Enabled = true;
  TEditSchedulerEventForm form(nullptr, start, cToday);

  form.rbEachDay->setChecked(true);
  EXPECT_EQ(Fields(form).mid(0, 3), (QStringList{"1-31", "1-12", "1-7"}));
  form.rbEachWeekday->setChecked(true);
  // Choosing "each weekday" with no box ticked empties the weekday text.
  EXPECT_EQ(form.edWeekdays->text(), "");
  form.cbWeekdays[0]->setChecked(true);
  form.cbWeekdays[1]->setChecked(true);
  form.cbWeekdays[6]->setChecked(true);
  // Boxes 0, 1 and 6 are weekdays 1, 2 and 7; consecutive numbers merge into a range, giving "1-2,
  // 7".
  EXPECT_EQ(Fields(form).mid(0, 3), (QStringList{"1-31", "1-12", "1-2, 7"}));
  form.rbOnceDate->setChecked(true);
  // Choosing "only once, on" fills in the day and month of cToday (15 and 5) and all weekdays.
  EXPECT_EQ(Fields(form).mid(0, 3), (QStringList{"15", "5", "1-7"}));
  form.dpOnceDate->setDate(QDate(2031, 3, 9));
  // Changing the date picker rewrites the texts at once.
  EXPECT_EQ(Fields(form).mid(0, 3), (QStringList{"9", "3", "1-7"}));
  EXPECT_TRUE(form.dpOnceDate->isEnabled());
  EXPECT_FALSE(form.edDays->isEnabled());

  form.rbEachHour->setChecked(true);
  form.edEachHourMinutes->setText("45");
  form.edEachHourSeconds->setText("10");
  EXPECT_EQ(Fields(form).mid(3), (QStringList{"0-23", "45", "10"}));
  form.rbOnceTime->setChecked(true);
  form.tpOnceTime->setTime(QTime(13, 14, 15));
  EXPECT_EQ(Fields(form).mid(3), (QStringList{"13", "14", "15"}));
  // Choosing "only once, at" also copies its minute and second into the "each hour" fields.
  EXPECT_EQ(form.edEachHourMinutes->text(), "14");
  EXPECT_EQ(form.edEachHourSeconds->text(), "15");

  TSchedulerEvent event = form.GetEvent();
  EXPECT_TRUE(event.Enabled);
  // In "only once, on" mode, the year comes from the date picker.
  EXPECT_EQ(event.Year, 2031);
  EXPECT_EQ(ByteSetToString(event.Day), "9");
  EXPECT_EQ(ByteSetToString(event.Month), "3");
  EXPECT_EQ(ByteSetToString(event.Hour), "13");

  // "user defined:" keeps the texts and takes what is typed.
  form.rbUserDay->setChecked(true);
  form.rbUserTime->setChecked(true);
  EXPECT_EQ(Fields(form), (QStringList{"9", "3", "1-7", "13", "14", "15"}));
  form.edDays->setText("1, 15");
  form.edMinutes->setText("0-59");
  form.edSeconds->setText("0, 30");
  event = form.GetEvent();
  // In user defined day mode the year is 0, even though the picker still holds a date.
  EXPECT_EQ(event.Year, 0);
  EXPECT_EQ(ByteSetToString(event.Day), "1, 15");
  EXPECT_EQ(ByteSetToString(event.Minute), "0-59");
  EXPECT_EQ(ByteSetToString(event.Second), "0, 30");
  // "user defined:" hands its minutes and seconds to the "each hour" fields
  // when it is chosen; what is typed afterwards stays its own.
  form.rbOnceTime->setChecked(true);
  form.rbUserTime->setChecked(true);
  form.edMinutes->setText("7");
  form.edSeconds->setText("8");
  form.rbEachHour->setChecked(true);
  // The 14 and 15 were handed over when "user defined" was chosen; the 7 and 8 typed afterwards
  // stay in the user defined boxes.
  EXPECT_EQ(Fields(form).mid(3), (QStringList{"0-23", "14", "15"}));
}

TEST(SchedulerEventEditor, ExpirationWindow)
{
  TSchedulerEvent event;
  // With a default event both limits are off; not-before defaults to cToday at 00:00 and not-after
  // to the following day at 00:00.
  TEditSchedulerEventForm open(nullptr, event, cToday);
  EXPECT_FALSE(open.cbNotBefore->isChecked());
  EXPECT_FALSE(open.dpNotBeforeDate->isEnabled());
  EXPECT_EQ(open.dpNotBeforeDate->date(), cToday);
  EXPECT_EQ(open.tpNotBeforeTime->time(), QTime(0, 0));
  EXPECT_EQ(open.dpNotAfterDate->date(), cToday.addDays(1));
  EXPECT_EQ(open.tpNotAfterTime->time(), QTime(0, 0));
  open.cbNotAfter->setChecked(true);
  EXPECT_TRUE(open.dpNotAfterDate->isEnabled());
  EXPECT_TRUE(open.tpNotAfterTime->isEnabled());
  open.tpNotAfterTime->setTime(QTime(6, 0, 30));
  TSchedulerEvent edited = open.GetEvent();
  // An unticked limit is saved as a default TDateTime.
  EXPECT_EQ(edited.NotBefore, TDateTime{});
  // The not-after picker holds the day after cToday, so the time 06:00:30 is added to that day.
  EXPECT_EQ(DateTimeToISO8601(edited.NotAfter, false), "2024-05-16T06:00:30");

  event.NotBefore = ISO8601ToDateTime("2030-01-02T03:04:05", TDateTime{});
  // A set not-before ticks its box and is split into the date picker and the time picker.
  TEditSchedulerEventForm set(nullptr, event, cToday);
  EXPECT_TRUE(set.cbNotBefore->isChecked());
  EXPECT_TRUE(set.tpNotBeforeTime->isEnabled());
  EXPECT_EQ(set.dpNotBeforeDate->date(), QDate(2030, 1, 2));
  EXPECT_EQ(set.tpNotBeforeTime->time(), QTime(3, 4, 5));
  EXPECT_EQ(set.GetEvent().NotBefore, event.NotBefore);
  set.cbNotBefore->setChecked(false);
  // Unticking the box clears the limit to a default TDateTime.
  EXPECT_EQ(set.GetEvent().NotBefore, TDateTime{});
}

// ---------------------------------------------------------------------------
// The event list

class SchedulerDialog : public DialogTest {
protected:
  // Two events: the first enabled, the second disabled. Hours, minutes and seconds are given as
  // JSON numbers, and sets as strings.
  std::unique_ptr<TBaseConnectionConfigData> fData = Config("Scheduler", R"({"ID": "cal", "Events": [
      {"Enabled": true, "Description": "Morning", "Month": "1-12", "Day": "1-31", "Weekday": "1, 3-5",
       "Hour": 8, "Minute": 30, "Second": 0},
      {"Enabled": false, "Description": "Second", "Month": 6, "Day": 1, "Weekday": "1-7",
       "Hour": 0, "Minute": 0, "Second": 0}]})");

  const TSchedulerEvent& Saved(int iEvent) const
  {
    // iEvent counts from 1; at() throws if the saved list is shorter.
    return dynamic_cast<const TSchedulerConnectionConfigData&>(*fData).Events.at(static_cast<size_t>(iEvent - 1));
  }
};

TEST_F(SchedulerDialog, ListShowsEveryEventAndTheCheckBoxSetsEnabled)
{
  auto form = OpenAs<TSchedulerConnectionConfigForm>(*fData);
  ASSERT_TRUE(form);
  QTableWidget& list = *form->lvEvents;
  // The list always has 64 rows, more than the two configured events. Saved(6) below needs at
  // least six events after OK, so ticking an empty row saves an event for it.
  ASSERT_EQ(list.rowCount(), 64);
  EXPECT_EQ(list.horizontalHeaderItem(0)->text(), "Event");
  EXPECT_EQ(list.horizontalHeaderItem(1)->text(), "Enabled");
  EXPECT_EQ(list.horizontalHeaderItem(2)->text(), "Description");
  EXPECT_EQ(list.item(63, 0)->text(), "64");
  // Cells in the Enabled column carry the text "Enabled" as well as a check box.
  EXPECT_EQ(list.item(0, 1)->text(), "Enabled");
  EXPECT_EQ(list.item(0, 1)->checkState(), Qt::Checked);
  EXPECT_EQ(list.item(1, 1)->checkState(), Qt::Unchecked);
  EXPECT_EQ(list.item(0, 2)->text(), "Morning");

  list.item(0, 1)->setCheckState(Qt::Unchecked);
  list.item(1, 1)->setCheckState(Qt::Checked);
  list.item(5, 1)->setCheckState(Qt::Checked);
  form->btnOk->click();
  EXPECT_FALSE(Saved(1).Enabled);
  EXPECT_TRUE(Saved(2).Enabled);
  EXPECT_TRUE(Saved(6).Enabled);
  EXPECT_EQ(Saved(1).Description, "Morning");
}

TEST_F(SchedulerDialog, DoubleClickEditsTheEventAndOkReplacesIt)
{
  auto form = OpenAs<TSchedulerConnectionConfigForm>(*fData);
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditSchedulerEventForm&>(iDialog);
    EXPECT_EQ(editor.edDescription->text(), "Second");
    editor.edDescription->setText("Edited");
    editor.rbEachDay->setChecked(true);
    editor.rbEachHour->setChecked(true);
    editor.edEachHourMinutes->setText("5");
    editor.btnOk->click();
    return editor.result();
  });
  // Emitting the signal stands in for a double-click on row 1, the second event; the cancelled
  // edit below uses column 0, so the column does not matter.
  emit form->lvEvents->cellDoubleClicked(1, 2);
  EXPECT_EQ(form->lvEvents->item(1, 2)->text(), "Edited");
  // The editor does not touch Enabled, so the row's check box stays unticked.
  EXPECT_EQ(form->lvEvents->item(1, 1)->checkState(), Qt::Unchecked);

  // Cancel in the editor changes nothing.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditSchedulerEventForm&>(iDialog);
    editor.edDescription->setText("Cancelled");
    editor.btnCancel->click();
    return editor.result();
  });
  emit form->lvEvents->cellDoubleClicked(0, 0);
  EXPECT_EQ(form->lvEvents->item(0, 2)->text(), "Morning");

  form->btnOk->click();
  // The expected event starts from TSchedulerEvent defaults and sets only what the editor changed:
  // the description, days 1-31, hours 0-23 and minute 5.
  TSchedulerEvent expected;
  expected.Description = "Edited";
  expected.Day = ParseByteSet("1-31");
  expected.Hour = ParseByteSet("0-23");
  expected.Minute = ParseByteSet("5");
  EXPECT_TRUE(Saved(2) == expected);  // Enabled stays as it was (off)
  EXPECT_EQ(Saved(1).Description, "Morning");
}

// Confirming the editor without changes keeps the weekday text "1, 3-5" exactly as it was in the
// saved JSON.
TEST_F(SchedulerDialog, WeekdaySetConfirmedUnchangedInTheEditorIsStoredAsBefore)
{
  const std::string before = Json(*fData);
  EXPECT_NE(before.find("\"Weekday\":\"1, 3-5\""), std::string::npos) << before;
  auto form = OpenAs<TSchedulerConnectionConfigForm>(*fData);
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditSchedulerEventForm&>(iDialog);
    EXPECT_EQ(editor.edWeekdays->text(), "1, 3-5");
    editor.btnOk->click();
    return editor.result();
  });
  // EditEvent takes the event number counting from 1: 1 opens "Morning", which is in row 0.
  form->EditEvent(1);
  form->btnOk->click();
  EXPECT_EQ(Json(*fData), before);
}

} // namespace
