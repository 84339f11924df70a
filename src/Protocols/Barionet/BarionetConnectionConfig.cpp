/*
 * Extends the TCP connection dialog with an "I/O Ports" group, holding one digits-only count edit
 * per I/O type and a "Retrieve from Device" button, and ties the local UDP port row to the UDP
 * check box. DoLoad and DoSave first let the base class handle the other settings, then copy the
 * counts between the edits and IOList. The retrieve job reads the counts from the device through a
 * stoppable work step and shows them through the same ShowCounts.
 */
#include "Protocols/Barionet/BarionetConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

TBarionetConnectionConfigForm::TBarionetConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT<TBarionetConnectionConfigData>(iParent, iEnvironment, iConfigData, iIsNew)
{
  // Index i labels edCounts[i], which DoSave stores in Counts[i], so the order must match the I/O
  // type indices.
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
  // Not auto-default, so pressing Enter in an edit does not start a retrieve.
  btnRetrieve->setAutoDefault(false);
  layout->addRow(btnRetrieve);
  // Below the network group, above the stretch.
  GeneralPageLayout->insertWidget(GeneralPageLayout->indexOf(gbNetwork) + 1, gbIOPorts);
  fRetrieve = new TDeviceAction(*btnRetrieve, [this] { return RetrieveJob(); });

  // The local port is used only with UDP: its row follows the check box.
  auto* udp = SettingControlAs<QCheckBox>("UDPMode");
  QWidget* port = SettingControl("UDPPort");
  if (!udp || !port) throw std::logic_error("the Barionet settings table lacks the UDP rows");
  // The label is found through the network group's form layout; a null label is allowed for below.
  QWidget* portLabel = static_cast<QFormLayout*>(gbNetwork->layout())->labelForField(port);
  auto follow = [port, portLabel](bool iUDP) {
    port->setEnabled(iUDP);
    if (portLabel) portLabel->setEnabled(iUDP);
  };
  connect(udp, &QCheckBox::toggled, this, follow);
  // Applied once now, since toggled fires only on later changes.
  follow(udp->isChecked());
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
    // An empty box, or digits beyond the 32-bit range, saves 0, so that type gets no parameters.
    if (!TryTextToInt32(edCounts[i]->text().toStdString(), count)) count = 0;  // not a number: none
    data.IOList.Counts[i] = count;
  }
}

TDeviceJob TBarionetConnectionConfigForm::RetrieveJob()
{
  // A port that is no number raises here; the network error, a time-out or a
  // reply that cannot be read come from the work.
  TDeviceJob job;
  job.Host = edHost->text().trimmed().toStdString();
  // PortFromText throws for a port that is no number, before any work starts.
  job.Port = PortFromText(edPort->text());
  // The work captures copies of host and port and reads no widgets; only the step it returns
  // touches the edits.
  job.Work = [this, host = job.Host, port = job.Port](std::stop_token iStop) -> TDeviceJob::TApply {
    const TBarionetIOList list = RetrieveBarionetIOList(host, port, 1000, std::move(iStop));
    return [this, list] { ShowCounts(list); };
  };
  return job;
}

void TBarionetConnectionConfigForm::ShowCounts(const TBarionetIOList& iList)
{
  for (int i = 0; i < cBarionetIOTypeCount; ++i) edCounts[i]->setText(QString::number(iList.Counts[i]));
}
