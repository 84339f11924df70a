/*
 * Adds a Device Properties page to the TCP dialog. A tab bar picks one connection kind, and the
 * count edit and labels memo edit that kind's entry directly in the config data. ShowSelectedType
 * fills the controls under fShowing, so their change signals are not written back. CountChanged
 * and LabelsChanged write straight into SelectedTypeInfo. RetrieveJob reads the properties from
 * the router and returns a step that replaces all kinds and shows the selected one again.
 */
#include "Protocols/Videohub/VideohubConnectionConfig.h"

#include "GUI/ConfigControls.h"
#include "GUI/GuiShared.h"

#include <fmt/printf.h>

#include <algorithm>

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

TVideohubConnectionConfigForm::TVideohubConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew)
{
  tsDeviceProperties = new QWidget;
  auto* layout = new QVBoxLayout(tsDeviceProperties);

  tcConnectionType = new QTabBar;
  // The tab index is used as the index into ConnectionTypeInfo, so the captions must come in the
  // order of TVideohubConnectionType.
  for (const std::string& caption : TEnum<TVideohubConnectionType>::GetCaptions())
    tcConnectionType->addTab(ToQString(caption));
  layout->addWidget(tcConnectionType);

  auto* countRow = new QFormLayout;
  edConnectionTypeCount = NewDigitsOnlyEdit();
  countRow->addRow(QStringLiteral("Count:"), edConnectionTypeCount);
  layout->addLayout(countRow);

  auto* labels = new QGroupBox(QStringLiteral("Labels"));
  auto* labelsLayout = new QVBoxLayout(labels);
  memConnectionTypeLabels = NewMemo();
  labelsLayout->addWidget(memConnectionTypeLabels);
  layout->addWidget(labels, 1);

  btnRetrieveFromDevice = new QPushButton(QStringLiteral("Retrieve from Device"));
  layout->addWidget(btnRetrieveFromDevice, 0, Qt::AlignLeft);

  pcMain->addTab(tsDeviceProperties, QStringLiteral("Device Properties"));

  QObject::connect(tcConnectionType, &QTabBar::currentChanged, this, [this] { ShowSelectedType(); });
  QObject::connect(edConnectionTypeCount, &QLineEdit::textChanged, this, [this] { CountChanged(); });
  QObject::connect(memConnectionTypeLabels, &QPlainTextEdit::textChanged, this, [this] { LabelsChanged(); });
  fRetrieveFromDevice = new TDeviceAction(*btnRetrieveFromDevice, [this] { return RetrieveJob(); });
}

void TVideohubConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT::DoLoad();
  // After the base load, the controls show the current tab's kind.
  ShowSelectedType();
}

TVideohubConnectionTypeInfo& TVideohubConnectionConfigForm::SelectedTypeInfo()
{
  // currentIndex is -1 when there is no current tab. The max with 0 keeps the index valid.
  const int index = std::max(0, tcConnectionType->currentIndex());
  return ConfigDataAs<TVideohubConnectionConfigData>().ConnectionTypeInfo[static_cast<size_t>(index)];
}

void TVideohubConnectionConfigForm::ShowSelectedType()
{
  const TVideohubConnectionTypeInfo& info = SelectedTypeInfo();
  // Setting the texts below raises textChanged. fShowing makes CountChanged and LabelsChanged
  // return, so what is shown is not written back.
  fShowing = true;
  edConnectionTypeCount->setText(QString::number(info.Count));
  SetMemoLines(*memConnectionTypeLabels, info.Labels);
  fShowing = false;
}

void TVideohubConnectionConfigForm::CountChanged()
{
  if (fShowing) return;
  int32_t count = 0;
  // Text that is not an integer counts as 0. Values are clamped to 0..288, so "500" stores 288
  // while the edit still shows 500.
  if (!TryTextToInt32(FromQString(edConnectionTypeCount->text()), count)) count = 0;
  SelectedTypeInfo().Count = std::clamp(count, 0, TVideohubConnectionConfigData::cMaxPortCount);
}

void TVideohubConnectionConfigForm::LabelsChanged()
{
  if (fShowing) return;
  SelectedTypeInfo().Labels = GetMemoLines(*memConnectionTypeLabels);
}

TDeviceJob TVideohubConnectionConfigForm::RetrieveJob()
{
  int32_t port = 0;
  // The port is read from the edit when the job is made. Text that is not an integer stops the job
  // with a message.
  if (!TryTextToInt32(FromQString(edPort->text()), port))
    throw EMessage(fmt::sprintf("'%s' is not a valid integer value", FromQString(edPort->text())));
  // Connect (10 s) and the greeting (5 s).
  TDeviceJob job;
  job.Host = FromQString(edHost->text().trimmed());
  job.Port = port;
  // The 15 s job timeout covers the 10 s connect and the 5 s greeting passed below.
  job.Timeout = std::chrono::seconds(15);
  job.Work = [this, host = job.Host, port](std::stop_token iStop) -> TDeviceJob::TApply {
    // A failure is shown and leaves the page as it was: a half-read greeting
    // would replace the labels with none. A router that keeps talking past
    // the time gives what it said.
    TVideohubPreludeReader reader;
    RetrieveVideohubDeviceProperties(host, port, reader, std::chrono::seconds(10), std::chrono::seconds(5),
                                     std::move(iStop));
    // The properties are captured by value. The returned step replaces every kind at once and then
    // shows the selected kind again.
    return [this, properties = reader.Properties()] {
      ConfigDataAs<TVideohubConnectionConfigData>().ConnectionTypeInfo = properties;
      ShowSelectedType();
    };
  };
  return job;
}
