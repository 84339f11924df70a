#pragma once
// The dialog of the "Scheduler" connection type (page "Events": the 64 events
// with their enabled flags and descriptions) and the editor of one event.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Scheduler/SchedulerConnection.h"

#include <QDate>
#include <QDialog>

#include <array>

class QDateEdit;
class QGroupBox;
class QRadioButton;
class QTableWidget;
class QTableWidgetItem;
class QTimeEdit;

// "Edit Scheduler Event": an event's sets through simple modes ("each day",
// "each hour, at", ...) or as set texts ("user defined:"), plus the window of
// earliest and latest execution.
class TEditSchedulerEventForm : public QDialog {
public:
  enum TDayMode { dmEachDay, dmEachWeekday, dmOnce, dmUserDefined };
  enum TTimeMode { tmEachHour, tmOnce, tmUserDefined };

  // iToday: what the date pickers show where the event names no date.
  TEditSchedulerEventForm(QWidget* iParent, const TSchedulerEvent& iEvent,
                          QDate iToday = QDate::currentDate());

  // A new event filled from the controls; Enabled is the edited event's.
  TSchedulerEvent GetEvent() const;

  TDayMode DayMode() const;
  TTimeMode TimeMode() const;

  QLineEdit* edDescription;

  QGroupBox* gbDay;
  QRadioButton* rbEachDay;
  QRadioButton* rbEachWeekday;
  std::array<QCheckBox*, 7> cbWeekdays;  // Monday ... Sunday
  QRadioButton* rbOnceDate;
  QDateEdit* dpOnceDate;
  QRadioButton* rbUserDay;
  QLineEdit* edDays;
  QLineEdit* edMonths;
  QLineEdit* edWeekdays;

  QGroupBox* gbTime;
  QRadioButton* rbEachHour;
  QLineEdit* edEachHourMinutes;
  QLineEdit* edEachHourSeconds;
  QRadioButton* rbOnceTime;
  QTimeEdit* tpOnceTime;
  QRadioButton* rbUserTime;
  QLineEdit* edHours;
  QLineEdit* edMinutes;
  QLineEdit* edSeconds;

  QGroupBox* gbExpiration;
  QCheckBox* cbNotBefore;
  QDateEdit* dpNotBeforeDate;
  QTimeEdit* tpNotBeforeTime;
  QCheckBox* cbNotAfter;
  QDateEdit* dpNotAfterDate;
  QTimeEdit* tpNotAfterTime;

  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void LoadEvent(QDate iToday);
  // The set texts of a group from its mode; only the mode's controls enabled.
  void RefillDay();
  void RefillTime();
  void UpdateExpiration();

  bool fEnabled;
  bool fRefilling = false;
};

class TSchedulerConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TSchedulerConnectionConfigData;

  enum { colEvent, colEnabled, colDescription };

  TSchedulerConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                 TBaseConnectionConfigData& iConfigData, bool iIsNew);

  // Opens the editor for event iEvent (1..64); "OK" replaces the event.
  void EditEvent(int iEvent);

  QWidget* tsEvents;
  QTableWidget* lvEvents;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void FillRow(int iRow);
  void CellChanged(QTableWidgetItem* iItem);

  TSchedulerEventArray fEvents{};
  bool fFilling = false;
};
