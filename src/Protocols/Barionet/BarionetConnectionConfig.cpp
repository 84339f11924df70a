#include "Protocols/Barionet/BarionetConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

TBarionetConnectionConfigForm::TBarionetConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT<TBarionetConnectionConfigData>(iParent, iEnvironment, iConfigData, iIsNew)
{
  static constexpr std::array<const char*, cBarionetIOTypeCount> cCaptions = {
      "Analog Inputs:", "Digital Inputs:", "Analog Outputs:", "Digital Outputs:",
      "IR Outputs:",    "Relays:",         "Temperature Sensors:"};
  gbIOPorts = new QGroupBox(QStringLiteral("I/O Ports"));
  auto* layout = new QFormLayout(gbIOPorts);
  for (int i = 0; i < cBarionetIOTypeCount; ++i) {
    edCounts[i] = NewDigitsOnlyEdit();
    layout->addRow(QString::fromUtf8(cCaptions[i]), edCounts[i]);
  }
  btnRetrieve = new QPushButton(QStringLiteral("Retrieve from Device"));
  btnRetrieve->setAutoDefault(false);
  layout->addRow(btnRetrieve);
  // Below the network group, above the stretch.
  GeneralPageLayout->insertWidget(GeneralPageLayout->indexOf(gbNetwork) + 1, gbIOPorts);
  connect(btnRetrieve, &QPushButton::clicked, this, Guarded(this, [this] { RetrieveFromDevice(); }));
}

void TBarionetConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT<TBarionetConnectionConfigData>::DoLoad();
  ShowCounts(ConfigDataAs<TBarionetConnectionConfigData>().IOList);
}

void TBarionetConnectionConfigForm::DoSave()
{
  TBaseTCPConnectionConfigFormT<TBarionetConnectionConfigData>::DoSave();
  auto& data = ConfigDataAs<TBarionetConnectionConfigData>();
  for (int i = 0; i < cBarionetIOTypeCount; ++i) {
    int32_t count = 0;
    if (!TryTextToInt32(edCounts[i]->text().toStdString(), count)) count = 0;  // not a number: none
    data.IOList.Counts[i] = count;
  }
}

void TBarionetConnectionConfigForm::RetrieveFromDevice()
{
  // Raises with the text to show (a port that is no number, the network
  // error, a time-out, a reply that cannot be read).
  const int port = PortFromText(edPort->text());
  ShowCounts(RetrieveBarionetIOList(edHost->text().toStdString(), port));
}

void TBarionetConnectionConfigForm::ShowCounts(const TBarionetIOList& iList)
{
  for (int i = 0; i < cBarionetIOTypeCount; ++i) edCounts[i]->setText(QString::number(iList.Counts[i]));
}
