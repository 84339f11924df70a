#include "Protocols/SMTP/SMTPConnectionConfig.h"

#include "GUI/GuiShared.h"
#include "GUI/TargetList.h"
#include "GUI/Clipboard.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>

// ---------------------------------------------------------------------------
// TEditSMTPTargetForm

TEditSMTPTargetForm::TEditSMTPTargetForm(QWidget* iParent, const TSMTPTarget& iTarget) : QDialog(iParent)
{
  setWindowTitle(QStringLiteral("Edit SMTP Target"));
  auto* group = new QGroupBox(QStringLiteral("E-Mail Settings (leave empty to use defaults)"));
  auto* form = new QFormLayout(group);
  edRecipient = new QLineEdit(ToQString(iTarget.Recipient));
  form->addRow(QStringLiteral("Recipients:"), edRecipient);
  edSubject = new QLineEdit(ToQString(iTarget.Subject));
  form->addRow(QStringLiteral("Subject:"), edSubject);
  mmBody = new QPlainTextEdit(ToQString(iTarget.Body));
  form->addRow(QStringLiteral("Body:"), mmBody);
  const TDialogButtons buttons = LayoutDialog(*this, group);
  connect(buttons.Ok, &QPushButton::clicked, this, &QDialog::accept);
}

TSMTPTarget TEditSMTPTargetForm::Target() const
{
  return {FromQString(edRecipient->text()), FromQString(edSubject->text()), FromQString(mmBody->toPlainText())};
}

// ---------------------------------------------------------------------------
// TSMTPConnectionConfigForm

TSMTPConnectionConfigForm::TSMTPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                     TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The server group (rows from the settings table): encryption after the port.
  auto* server = static_cast<QFormLayout*>(SettingGroup("SMTP Server")->layout());
  cbEncryption = new QComboBox;
  cbEncryption->addItems({QStringLiteral("none"), QStringLiteral("STARTTLS"), QStringLiteral("SSL")});
  server->insertRow(2, QStringLiteral("Encryption:"), cbEncryption);
  btnSendTest = new QPushButton(QStringLiteral("Send Test E-Mail"));
  btnSendTest->setAutoDefault(false);
  server->addRow(QString(), btnSendTest);
  connect(btnSendTest, &QPushButton::clicked, this, Guarded(this, [this] { SendTestMail(); }));

  auto* defaults = static_cast<QFormLayout*>(SettingGroup("Default Values")->layout());
  mmDefaultBody = new QPlainTextEdit;
  defaults->addRow(QStringLiteral("Body:"), mmDefaultBody);

  TTargetList::TAccess access = RecordTargetAccess<TEditSMTPTargetForm>(this, fTargets);
  access.Text = [this](int iRow, int iColumn) -> QString {
    const TSMTPTarget& target = fTargets[iRow];
    switch (iColumn) {
      case colRecipient: return ToQString(target.Recipient);
      case colSubject: return ToQString(target.Subject);
      default: {
        QString body = ToQString(target.Body);
        body.replace(QLatin1String("\r\n"), QLatin1String(" "));
        body.replace(QLatin1Char('\n'), QLatin1Char(' '));
        body.replace(QLatin1Char('\r'), QLatin1Char(' '));
        return body;
      }
    }
  };
  access.SetText = [this](int iRow, int iColumn, const QString& iText) {
    (iColumn == colRecipient ? fTargets[iRow].Recipient : fTargets[iRow].Subject) = FromQString(iText);
  };
  vstTargets = new TTargetList(cSMTPTargetCount,
                               {{QStringLiteral("Recipient"), true}, {QStringLiteral("Subject"), true},
                                {QStringLiteral("Body"), false}},
                               std::string(cfSMTPTarget), "TargetColumns " + ConfigData().ID, std::move(access));
  tsTargets = AddTargetsPage(*pcMain, *vstTargets);
}

TSMTPConnectionConfigForm::~TSMTPConnectionConfigForm()
{
  if (fTestMail.joinable()) {
    fTestMail.request_stop();  // ends the send at once
    fTestMail.join();
  }
}

TSMTPSettings TSMTPConnectionConfigForm::DialogSettings() const
{
  const auto text = [this](std::string_view iKey) { return FromQString(SettingControlAs<QLineEdit>(iKey)->text()); };
  TSMTPSettings settings;
  settings.Host = text("Host");
  try {
    settings.Port = PortFromText(SettingControlAs<QLineEdit>("Port")->text());
  } catch (const std::exception&) {
    settings.Port = 25;
  }
  settings.Encryption = static_cast<TSMTPEncryption>(std::max(0, cbEncryption->currentIndex()));
  settings.User = text("User");
  settings.Password = text("Password");
  settings.SenderAddress = text("SenderAddress");
  settings.CAFile = text("CAFile");
  return settings;
}

void TSMTPConnectionConfigForm::SendTestMail()
{
  if (fTestMailRunning) return;
  QString recipient = SettingControlAs<QLineEdit>("DefaultRecipient")->text();
  if (!Prompter().InputText(this, QStringLiteral("Send test e-mail"), QStringLiteral("Recipient address:"), recipient))
    return;
  if (fTestMail.joinable()) fTestMail.join();  // the last one has ended already
  fTestMailRunning = true;
  btnSendTest->setEnabled(false);
  fTestMail = std::jthread([this, settings = DialogSettings(), recipient = FromQString(recipient)](std::stop_token iStop) {
    std::string error;
    try {
      SendMailWithSettings(settings, {recipient, "Test from Ordalink", "If you can read this, e-mail delivery works correctly"},
                           iStop);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (iStop.stop_requested()) return;  // the dialog is going
    // Back on the GUI thread; dropped when the dialog is gone by then.
    QMetaObject::invokeMethod(this, [this, error] { TestMailDone(error); }, Qt::QueuedConnection);
  });
}

void TSMTPConnectionConfigForm::TestMailDone(const std::string& iError)
{
  fTestMailRunning = false;
  btnSendTest->setEnabled(true);
  if (iError.empty())
    Prompter().ShowMessage(this, QStringLiteral("Test e-mail was sent successfully. Please check your inbox."));
  else
    Prompter().ShowError(this, ToQString(iError));
}

void TSMTPConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& config = ConfigDataAs<TSMTPConnectionConfigData>();
  cbEncryption->setCurrentIndex(static_cast<int>(config.Encryption));
  mmDefaultBody->setPlainText(ToQString(config.DefaultBody));
  fTargets = config.Targets;
  vstTargets->Refresh();
}

void TSMTPConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  vstTargets->EndEdit();
  auto& config = ConfigDataAs<TSMTPConnectionConfigData>();
  config.Encryption = static_cast<TSMTPEncryption>(std::max(0, cbEncryption->currentIndex()));
  config.DefaultBody = FromQString(mmDefaultBody->toPlainText());
  config.Targets = fTargets;
}
