/*
 * Adds the Timers and Pulse grid pages to the parameter dialog and keeps working copies of the
 * timer and pulse settings in step with them. DoLoad copies the config data into fTimers and
 * fPulses and fills the grids. Each cell edit then reaches TimerCellChanged or PulseCellChanged
 * through itemChanged, and those write into the copies. DoSave copies the copies back into the
 * config data. fFilling is set while FillGrids runs, so the items it creates are not taken as
 * edits.
 */
#include "Protocols/Timer/TimerConnectionConfig.h"

#include "Classes/Parameters/ParameterInfo.h"

#include <QHeaderView>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QTableWidget* NewGrid(const QStringList& iColumns)
{
  // One row per timer. The row header is hidden because column 0 already shows the 1-based number.
  auto* grid = new QTableWidget(cTimerCount, static_cast<int>(iColumns.size()));
  grid->setHorizontalHeaderLabels(iColumns);
  grid->verticalHeader()->hide();
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Moving the focus to an editable cell starts editing it at once.
  grid->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  grid->horizontalHeader()->setStretchLastSection(true);
  return grid;
}

QWidget* PageWith(QWidget* iContent)
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(iContent);
  return page;
}

QTableWidgetItem* ReadOnlyItem(const QString& iText)
{
  auto* item = new QTableWidgetItem(iText);
  // ItemIsEditable is left out, so the number column cannot be edited.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

QTableWidgetItem* IntervalItem(int32_t iInterval)
{
  auto* item = new QTableWidgetItem(QString::number(iInterval));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
  return item;
}

// A new interval text is taken when it is an integer; otherwise the cell
// shows the old value again.
void TakeInterval(QTableWidgetItem& ioItem, int32_t& ioInterval)
{
  // When the text is rejected, setText puts the old number back. That raises itemChanged again and
  // comes back here once more with the old value.
  int32_t value = 0;
  if (TryTextToInt32(FromQString(ioItem.text()), value))
    ioInterval = value;
  else
    ioItem.setText(QString::number(ioInterval));
}

} // namespace

TTimerConnectionConfigForm::TTimerConnectionConfigForm(QWidget* iParent,
                                                       const TConnectionFormEnvironment& iEnvironment,
                                                       TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  sgTimers = NewGrid({QStringLiteral("Timer"), QStringLiteral("Default Interval (ms)")});
  sgPulse = NewGrid({QStringLiteral("Timer"), QStringLiteral("Enabled"), QStringLiteral("Interval (ms)")});
  tsTimers = PageWith(sgTimers);
  tsPulse = PageWith(sgPulse);
  // Timers and Pulse go in front of the MQTT page, in that order.
  const int bridgePage = pcMain->indexOf(tsMQTT);
  pcMain->insertTab(bridgePage, tsTimers, QStringLiteral("Timers"));
  pcMain->insertTab(bridgePage + 1, tsPulse, QStringLiteral("Pulse"));

  // Both handlers get every changed cell and pick the field by its column.
  connect(sgTimers, &QTableWidget::itemChanged, this,
          Guarded(this, [this](QTableWidgetItem* iItem) { TimerCellChanged(iItem); }));
  connect(sgPulse, &QTableWidget::itemChanged, this,
          Guarded(this, [this](QTableWidgetItem* iItem) { PulseCellChanged(iItem); }));
}

void TTimerConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TTimerConnectionConfigData>();
  fTimers = data.TimerConfig;
  fPulses = data.PulseConfig;
  FillGrids();
}

void TTimerConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TTimerConnectionConfigData>();
  data.TimerConfig = fTimers;
  data.PulseConfig = fPulses;
}

void TTimerConnectionConfigForm::FillGrids()
{
  // setItem raises itemChanged for each new item. The handlers return while this flag is set, so
  // filling does not write the copies.
  fFilling = true;
  for (int row = 0; row < cTimerCount; ++row) {
    const QString number = QString::number(row + 1);
    sgTimers->setItem(row, colTimerNumber, ReadOnlyItem(number));
    sgTimers->setItem(row, colTimerInterval, IntervalItem(fTimers[row].Interval));

    sgPulse->setItem(row, colPulseNumber, ReadOnlyItem(number));
    // The Enabled cell is checkable but not editable, so its text stays fixed. Toggling the check
    // raises itemChanged, and PulseCellChanged reads the new check state.
    auto* enabled = new QTableWidgetItem(QStringLiteral("Enabled"));
    enabled->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    enabled->setCheckState(fPulses[row].Enabled ? Qt::Checked : Qt::Unchecked);
    sgPulse->setItem(row, colPulseEnabled, enabled);
    sgPulse->setItem(row, colPulseInterval, IntervalItem(fPulses[row].Interval));
  }
  fFilling = false;
}

void TTimerConnectionConfigForm::TimerCellChanged(QTableWidgetItem* iItem)
{
  if (fFilling || !iItem || iItem->column() != colTimerInterval) return;
  // Row r is timer r + 1, and it indexes fTimers directly.
  TakeInterval(*iItem, fTimers.at(static_cast<size_t>(iItem->row())).Interval);
}

void TTimerConnectionConfigForm::PulseCellChanged(QTableWidgetItem* iItem)
{
  if (fFilling || !iItem) return;
  // A change in the number column matches neither branch and leaves the pulse as it is.
  TTimerPulseConfig& pulse = fPulses.at(static_cast<size_t>(iItem->row()));
  if (iItem->column() == colPulseEnabled)
    pulse.Enabled = iItem->checkState() == Qt::Checked;
  else if (iItem->column() == colPulseInterval)
    TakeInterval(*iItem, pulse.Interval);
}
