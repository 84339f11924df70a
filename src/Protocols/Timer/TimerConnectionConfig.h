#pragma once
// The dialog of the "Timer" connection type: the intervals of the sixteen
// timers (page "Timers") and the sixteen pulses (page "Pulse").

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Timer/TimerConnection.h"

class QTableWidget;
class QTableWidgetItem;

class TTimerConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TTimerConnectionConfigData;

  // Columns of the two grids.
  enum { colTimerNumber, colTimerInterval };
  enum { colPulseNumber, colPulseEnabled, colPulseInterval };

  TTimerConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                             TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsTimers;
  QTableWidget* sgTimers;
  QWidget* tsPulse;
  QTableWidget* sgPulse;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void FillGrids();
  void TimerCellChanged(QTableWidgetItem* iItem);
  void PulseCellChanged(QTableWidgetItem* iItem);

  TTimerTimerConfigArray fTimers{};
  TTimerPulseConfigArray fPulses{};
  bool fFilling = false;  // the grids are being filled: no cell changes to take
};
