/*
 * The SMTP connection's dialog and its target editor. The constructor adds the encryption box, the
 * test button and the default body to the groups built from the settings table. It also builds a
 * target list over fTargets, a local copy of the 64 targets. DoLoad copies the stored encryption,
 * default body and targets into the controls, and DoSave writes them back after the base class has
 * saved. The test button runs TestMailJob, which reads the server settings straight from the
 * controls, so unsaved edits are what gets tested.
 */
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
  // Fields go in declaration order (Recipient, Subject, Body); an empty control yields an empty
  // field, which the mail later fills from the defaults.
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
  // Row 2 puts the box right after the group's first two rows, Host and Port in the settings-table
  // order; the index must follow if those rows move.
  server->insertRow(2, QStringLiteral("Encryption:"), cbEncryption);
  btnSendTest = new QPushButton(QStringLiteral("Send Test E-Mail"));
  // Without this, the button could become the dialog's default when focused, and Enter would start
  // a test send.
  btnSendTest->setAutoDefault(false);
  server->addRow(QString(), btnSendTest);
  // Each click runs the job TestMailJob returns; an empty job (prompt cancelled) starts nothing.
  fSendTest = new TDeviceAction(*btnSendTest, [this] { return TestMailJob(); });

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
        // CRLF is replaced first so one Windows line break becomes one blank, not two: "a\r\nb"
        // gives "a b". Lone LF and CR follow.
        body.replace(QLatin1String("\r\n"), QLatin1String(" "));
        body.replace(QLatin1Char('\n'), QLatin1Char(' '));
        body.replace(QLatin1Char('\r'), QLatin1Char(' '));
        return body;
      }
    }
  };
  // Only the Recipient and Subject columns are marked editable below, so any column other than
  // colRecipient writes the subject; the body is edited only through TEditSMTPTargetForm.
  access.SetText = [this](int iRow, int iColumn, const QString& iText) {
    (iColumn == colRecipient ? fTargets[iRow].Recipient : fTargets[iRow].Subject) = FromQString(iText);
  };
  vstTargets = new TTargetList(cSMTPTargetCount,
                               {{QStringLiteral("Recipient"), true}, {QStringLiteral("Subject"), true},
                                {QStringLiteral("Body"), false}},
                               std::string(cfSMTPTarget), "TargetColumns " + ConfigData().ID, std::move(access));
  tsTargets = AddTargetsPage(*pcMain, *vstTargets);
}

TSMTPSettings TSMTPConnectionConfigForm::DialogSettings() const
{
  // Reads the live text of a settings-table control by its key, not the stored config.
  const auto text = [this](std::string_view iKey) { return FromQString(SettingControlAs<QLineEdit>(iKey)->text()); };
  TSMTPSettings settings;
  settings.Host = text("Host");
  try {
    // A port text that PortFromText rejects by throwing falls back to 25, so the test still runs;
    // CheckSMTPServer checks the range later.
    settings.Port = PortFromText(SettingControlAs<QLineEdit>("Port")->text());
  } catch (const std::exception&) {
    settings.Port = 25;
  }
  // currentIndex is -1 when nothing is selected, clamped to 0 ("none"); the cast relies on the
  // items' order matching TSMTPEncryption.
  settings.Encryption = static_cast<TSMTPEncryption>(std::max(0, cbEncryption->currentIndex()));
  settings.User = text("User");
  settings.Password = text("Password");
  settings.SenderAddress = text("SenderAddress");
  settings.CAFile = text("CAFile");
  return settings;
}

TDeviceJob TSMTPConnectionConfigForm::TestMailJob()
{
  // The default recipient is offered in the prompt and may be changed there.
  QString recipient = SettingControlAs<QLineEdit>("DefaultRecipient")->text();
  if (!Prompter().InputText(this, QStringLiteral("Send test e-mail"), QStringLiteral("Recipient address:"), recipient))
    return {};  // no work: nothing starts
  const TSMTPSettings settings = DialogSettings();
  // Connect, greeting, TLS, login and the mail's commands, each with its own
  // response time-out.
  TDeviceJob job;
  job.Host = settings.Host;
  job.Port = settings.Port;
  job.Verb = "send to";
  job.Timeout = std::chrono::seconds(60);
  // Settings and recipient are captured by value because Work runs off the GUI thread. The
  // returned function, which shows the success message, is only reached when SendMailWithSettings
  // returns instead of throwing. Its no-login result is not used here.
  job.Work = [this, settings, recipient = FromQString(recipient)](std::stop_token iStop) -> TDeviceJob::TApply {
    SendMailWithSettings(settings, {recipient, "Test from Ordalink", "If you can read this, e-mail delivery works correctly"},
                         std::move(iStop));
    return [this] {
      Prompter().ShowMessage(this, QStringLiteral("Test e-mail was sent successfully. Please check your inbox."));
    };
  };
  return job;
}

void TSMTPConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& config = ConfigDataAs<TSMTPConnectionConfigData>();
  cbEncryption->setCurrentIndex(static_cast<int>(config.Encryption));
  mmDefaultBody->setPlainText(ToQString(config.DefaultBody));
  // The dialog edits this copy; the config changes only in DoSave.
  fTargets = config.Targets;
  vstTargets->Refresh();
}

void TSMTPConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  // EndEdit comes before fTargets is copied, so what it commits from the list reaches the config.
  vstTargets->EndEdit();
  auto& config = ConfigDataAs<TSMTPConnectionConfigData>();
  config.Encryption = static_cast<TSMTPEncryption>(std::max(0, cbEncryption->currentIndex()));
  config.DefaultBody = FromQString(mmDefaultBody->toPlainText());
  config.Targets = fTargets;
}
