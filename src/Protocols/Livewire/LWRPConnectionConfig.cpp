/*
 * Builds and runs the settings dialog of the LWRP connection: the constructor picks up the setting
 * controls by name, puts a "Retrieve from Device" button under the node counts and adds a "Level
 * Detection" page in front of the MQTT page. DoLoad copies the stored level-detection settings
 * into fLevelDetectConfig and draws the grid from that copy. Each cell edit is written into the
 * copy through LevelCellChanged, and DoSave writes the copy back. fFilling is set whenever the
 * code writes cells itself, so those writes are not read back as user edits. The retrieve button
 * runs RetrievePropertiesJob, whose result reaches ShowRetrievedProperties.
 */
#include "Protocols/Livewire/LWRPConnectionConfig.h"

#include "Classes/Parameters/ParameterInfo.h"

#include <fmt/printf.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Input channels take the first cLWRPLevelChannels rows and output channels the next ones, so
// there are 48 rows for 24 channels per type.
constexpr int cLevelRows = 2 * cLWRPLevelChannels;

QTableWidget* NewLevelGrid()
{
  // The five columns follow the order of the col… enum in the header, and LevelCellChanged
  // switches on that order.
  auto* grid = new QTableWidget(cLevelRows, 5);
  grid->setObjectName(QStringLiteral("vstLevelDetect"));
  grid->setHorizontalHeaderLabels({QStringLiteral("Channel"), QStringLiteral("Silence Level"),
                                   QStringLiteral("Silence Duration (ms)"), QStringLiteral("Clip Level"),
                                   QStringLiteral("Clip Duration (ms)")});
  grid->verticalHeader()->hide();
  grid->setShowGrid(true);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Moving the focus to an editable cell starts editing it at once.
  grid->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  grid->horizontalHeader()->setStretchLastSection(true);
  return grid;
}

QTableWidgetItem* EditableItem(const QString& iText)
{
  auto* item = new QTableWidgetItem(iText);
  // These cells are editable but cannot be checked; only the channel cell carries a check box.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
  return item;
}

}  // namespace

TLWRPConnectionConfigForm::TLWRPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                     TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew)
{
  edPassword = SettingControlAs<QLineEdit>("Password");
  edDestinationCount = SettingControlAs<QLineEdit>("DestinationCount");
  edSourceCount = SettingControlAs<QLineEdit>("SourceCount");
  edGPICount = SettingControlAs<QLineEdit>("GPICount");
  edGPOCount = SettingControlAs<QLineEdit>("GPOCount");
  edMixpointCount = SettingControlAs<QLineEdit>("MixpointCount");
  edInputCount = SettingControlAs<QLineEdit>("InputCount");
  cbInvertLogic = SettingControlAs<QCheckBox>("InvertLogic");
  cbFPSTATEnabled = SettingControlAs<QCheckBox>("FPSTATEnabled");
  cbWriteableGPIs = SettingControlAs<QCheckBox>("WriteableGPIs");
  edFPSTATInterval = SettingControlAs<QLineEdit>("FPSTATInterval");

  // The button goes below the counts it fills.
  auto* nodeLayout = static_cast<QFormLayout*>(SettingGroup("Node Properties")->layout());
  btnRetrieveProperties = new QPushButton(QStringLiteral("Retrieve from Device"));
  btnRetrieveProperties->setObjectName(QStringLiteral("btnRetrieveProperties"));
  int countsEnd = 0;
  QFormLayout::ItemRole role{};
  // Gives the form row of the input count box, so the button row goes directly under it.
  nodeLayout->getWidgetPosition(edInputCount, &countsEnd, &role);
  nodeLayout->insertRow(countsEnd + 1, QString(), btnRetrieveProperties);
  // The action calls the lambda to build a new job each time it runs, so host and port are read
  // afresh on each click.
  fRetrieveProperties = new TDeviceAction(*btnRetrieveProperties, [this] { return RetrievePropertiesJob(); });

  vstLevelDetect = NewLevelGrid();
  tsLevelDetect = new QWidget;
  tsLevelDetect->setObjectName(QStringLiteral("tsLevelDetect"));
  (new QVBoxLayout(tsLevelDetect))->addWidget(vstLevelDetect);
  // indexOf gives the position of the MQTT page, and inserting at that index puts level detection
  // directly in front of it.
  pcMain->insertTab(pcMain->indexOf(tsMQTT), tsLevelDetect, QStringLiteral("Level Detection"));
  connect(vstLevelDetect, &QTableWidget::itemChanged, this,
          Guarded(this, [this](QTableWidgetItem* iItem) { LevelCellChanged(iItem); }));
}

QString TLWRPConnectionConfigForm::LevelText(double iLevel)
{
  // One decimal place; for example -60 gives "-60.0" and -12.34 gives "-12.3".
  return ToQString(fmt::sprintf("%.1f", iLevel));
}

std::optional<double> TLWRPConnectionConfigForm::LevelOfText(const QString& iText)
{
  QString text = iText;
  // A comma is accepted as the decimal sign, so "-12,5" reads as -12.5.
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  double level = 0;
  if (!TryTextToFloat(FromQString(text), level)) return std::nullopt;
  return level;
}

void TLWRPConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT::DoLoad();
  // Cell edits change only this copy; the connection data is untouched until DoSave writes the
  // copy back.
  fLevelDetectConfig = ConfigDataAs<TLWRPConnectionConfigData>().LevelDetectConfig;
  FillLevelGrid();
}

void TLWRPConnectionConfigForm::DoSave()
{
  // A cell still being edited counts: leaving it commits the edit.
  vstLevelDetect->setCurrentIndex(QModelIndex());
  // The commit has to come before the base save and the copy-back, otherwise the value still being
  // typed would be lost.
  TBaseTCPConnectionConfigFormT::DoSave();
  ConfigDataAs<TLWRPConnectionConfigData>().LevelDetectConfig = fLevelDetectConfig;
}

TLWRPLevelConfig& TLWRPConnectionConfigForm::LevelOfRow(int iRow)
{
  // Row / channels picks the type and row % channels the channel index; row 25 maps to output
  // channel 2. at() throws for a row outside 0..47.
  return fLevelDetectConfig.at(static_cast<size_t>(iRow / cLWRPLevelChannels))
      .at(static_cast<size_t>(iRow % cLWRPLevelChannels));
}

void TLWRPConnectionConfigForm::FillLevelGrid()
{
  // setItem below may send itemChanged, and LevelCellChanged must not treat the fill as an edit.
  fFilling = true;
  for (int row = 0; row < cLevelRows; ++row) {
    const TLWRPLevelConfig& level = LevelOfRow(row);
    const auto type = static_cast<TLevelDetectType>(row / cLWRPLevelChannels);
    auto* channel = new QTableWidgetItem(
        ToQString(fmt::sprintf("%s %d", TEnum<TLevelDetectType>::ToCaption(type), row % cLWRPLevelChannels + 1)));
    channel->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    channel->setCheckState(level.Enabled ? Qt::Checked : Qt::Unchecked);
    vstLevelDetect->setItem(row, colChannel, channel);
    vstLevelDetect->setItem(row, colSilenceLevel, EditableItem(LevelText(level.SilenceLevel)));
    vstLevelDetect->setItem(row, colSilenceDuration, EditableItem(QString::number(level.SilenceDuration)));
    vstLevelDetect->setItem(row, colClipLevel, EditableItem(LevelText(level.ClipLevel)));
    vstLevelDetect->setItem(row, colClipDuration, EditableItem(QString::number(level.ClipDuration)));
  }
  fFilling = false;
}

void TLWRPConnectionConfigForm::LevelCellChanged(QTableWidgetItem* iItem)
{
  // Ignores changes made by the code itself and rows outside the grid; LevelOfRow would throw for
  // those rows.
  if (fFilling || !iItem || iItem->row() < 0 || iItem->row() >= cLevelRows) return;
  TLWRPLevelConfig& level = LevelOfRow(iItem->row());
  const auto takeLevel = [&](double& ioLevel) {
    if (const std::optional<double> value = LevelOfText(iItem->text())) ioLevel = *value;
  };
  const auto takeDuration = [&](int32_t& ioDuration) {
    QString text = iItem->text();
    // A comma is replaced here as well, so a duration with a fraction such as "3,5" is passed to
    // TryTextToInt32 and, if that fails, the old value stays.
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    int32_t value = 0;
    if (TryTextToInt32(FromQString(text), value)) ioDuration = value;
  };
  switch (iItem->column()) {
    // In the channel column only the check state counts; its text is never parsed.
    case colChannel: level.Enabled = iItem->checkState() == Qt::Checked; break;
    case colSilenceLevel: takeLevel(level.SilenceLevel); break;
    case colSilenceDuration: takeDuration(level.SilenceDuration); break;
    case colClipLevel: takeLevel(level.ClipLevel); break;
    case colClipDuration: takeDuration(level.ClipDuration); break;
    default: break;
  }
  // The cell shows what is kept (an unreadable text gives way to the old value).
  fFilling = true;
  if (iItem->column() == colSilenceLevel) iItem->setText(LevelText(level.SilenceLevel));
  if (iItem->column() == colClipLevel) iItem->setText(LevelText(level.ClipLevel));
  if (iItem->column() == colSilenceDuration) iItem->setText(QString::number(level.SilenceDuration));
  if (iItem->column() == colClipDuration) iItem->setText(QString::number(level.ClipDuration));
  fFilling = false;
}

TDeviceJob TLWRPConnectionConfigForm::RetrievePropertiesJob()
{
  TDeviceJob job;
  // Host and port are read on the GUI side when the job is built, not inside Work.
  job.Host = FromQString(edHost->text().trimmed());
  job.Port = PortFromText(edPort->text());
  // The work lambda captures host and port by value and never reads the edit boxes. It returns a
  // closure that passes the reply to ShowRetrievedProperties.
  job.Work = [this, host = job.Host, port = job.Port](std::stop_token iStop) -> TDeviceJob::TApply {
    // The action's own limit (10 s) ends the wait; the link's is only a backstop.
    const std::string reply =
        RetrieveLWRPVersionLine(host, port, std::chrono::seconds(10), std::chrono::seconds(30), std::move(iStop));
    return [this, reply] { ShowRetrievedProperties(reply); };
  };
  return job;
}

void TLWRPConnectionConfigForm::ShowRetrievedProperties(const std::string& iReply)
{
  const std::optional<TLWRPNodeCounts> counts = LWRPNodeCountsOfReply(iReply);
  if (!counts) {
    // The raw reply is shown, and the count boxes keep their old text.
    Prompter().ShowMessage(this, ToQString(fmt::sprintf("Unexpected reply: %s", iReply)));
    return;
  }
  // Taken as the node writes them; converted when the dialog is saved.
  edDestinationCount->setText(ToQString(counts->Destinations));
  edSourceCount->setText(ToQString(counts->Sources));
  edGPICount->setText(ToQString(counts->GPIs));
  edGPOCount->setText(ToQString(counts->GPOs));
  edMixpointCount->setText(ToQString(counts->Mixpoints));
  edInputCount->setText(ToQString(counts->Inputs));
}
