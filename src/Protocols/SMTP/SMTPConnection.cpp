/*
 * Persists the SMTP connection's settings and its numbered mail targets, and sends a mail for each
 * write to a target parameter. DoSetParameter builds the mail with SMTPMailForTarget, where a
 * target's empty fields fall back to the connection defaults and the subject and body get the
 * written values filled in. It then queues the mail on a bounded pool lane. The lane hands each
 * mail to SendQueued, which suspends the lane while an asynchronous session runs, so mails go out
 * one after another. The lane resumes with MailSent, which logs the outcome.
 */
#include "Protocols/SMTP/SMTPConnection.h"

#include "Classes/Lanes/PoolLane.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Regex.h"
#include "Classes/Text/LineBreaks.h"

#include <fmt/format.h>

#include <utility>

// ---------------------------------------------------------------------------
// TSMTPTarget

IPersistentObjectPtr TSMTPTarget::GetConfig() const
{
  IPersistentObjectPtr config = NewPersistentObject();
  config->SetStringDef("Recipient", Recipient, "");
  config->SetStringDef("Subject", Subject, "");
  config->SetStringDef("Body", Body, "");
  return config;
}

void TSMTPTarget::SetConfig(const IPersistentObjectPtr& iConfig)
{
  // Missing keys read as empty, so a saved empty field and an absent one load alike.
  Recipient = iConfig->FindString("Recipient", "");
  Subject = iConfig->FindString("Subject", "");
  Body = iConfig->FindString("Body", "");
}

std::string TSMTPTarget::GetSummary() const
{
  // A recipient R with a subject S gives "R (S)"; with only one of them set, that one alone; with
  // neither, an empty summary.
  if (!Recipient.empty() && !Subject.empty()) return fmt::format("{} ({})", Recipient, Subject);
  if (!Recipient.empty()) return Recipient;
  return Subject;
}

// ---------------------------------------------------------------------------
// TSMTPConnectionConfigData

namespace {

using T = TSMTPConnectionConfigData;

void WriteEncryption(const T& iData, IPersistentObject& iConfig)
{
  switch (iData.Encryption) {
    case encSTARTTLS: iConfig.SetString("Encryption", "STARTTLS"); break;
    case encSSL: iConfig.SetString("Encryption", "SSL"); break;
    // No encryption writes no key, and ReadEncryption maps a missing or unknown text back to
    // encNone.
    case encNone: break;
  }
}

void ReadEncryption(T& iData, const IPersistentObjectPtr& iConfig)
{
  const std::string text = iConfig->FindString("Encryption", "");
  iData.Encryption = text == "STARTTLS" ? encSTARTTLS : text == "SSL" ? encSSL : encNone;
}

void WriteDefaultBody(const T& iData, IPersistentObject& iConfig)
{
  // The body is stored through EscapeLineBreaks and read back through UnescapeLineBreaks, so the
  // two must stay inverse for a body to survive a save.
  iConfig.SetStringDef("DefaultBody", EscapeLineBreaks(iData.DefaultBody), "");
}

void ReadDefaultBody(T& iData, const IPersistentObjectPtr& iConfig)
{
  iData.DefaultBody = UnescapeLineBreaks(iConfig->FindString("DefaultBody", ""));
}

}  // namespace

const TSettingsTable& TSMTPConnectionConfigData::SettingsTable()
{
  // Built once, on first use; Encryption and DefaultBody need their own readers and writers, while
  // the rest map a field straight to a key.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host).OmitDefault().Caption("SMTP server:").Group("SMTP Server"),
      Setting("Port", &T::Port, int32_t(25)).OmitDefault().Limits(1, 65535).Caption("Port:").Group("SMTP Server"),
      CustomSetting("Encryption", &WriteEncryption, &ReadEncryption),
      Setting("User", &T::User).OmitDefault().Caption("Auth User:").Group("SMTP Server"),
      Setting("Password", &T::Password).OmitDefault().Caption("Password:").Group("SMTP Server")
          .Control(TSettingControl::Password),
      Setting("SenderAddress", &T::SenderAddress).OmitDefault().Caption("From address:").Group("SMTP Server"),
      Setting("CAFile", &T::CAFile).OmitDefault().Caption("CA file (optional):").Group("SMTP Server"),
      Setting("DefaultRecipient", &T::DefaultRecipient).OmitDefault().Caption("Recipients:").Page("Template")
          .Group("Default Values"),
      Setting("DefaultSubject", &T::DefaultSubject).OmitDefault().Caption("Subject:").Page("Template")
          .Group("Default Values"),
      CustomSetting("DefaultBody", &WriteDefaultBody, &ReadDefaultBody),
      RecordArraySetting("Targets", &T::Targets),
  });
  return cTable;
}

TSMTPSettings TSMTPConnectionConfigData::SMTPSettings() const
{
  // Aggregate initialization: the order must follow the members of TSMTPSettings.
  return {Host, Port, Encryption, User, Password, SenderAddress, CAFile};
}

void TSMTPConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Parameters are numbered from 1 while Targets is indexed from 0; each parameter is write-only
  // and described by its target's summary.
  for (int n = 1; n <= cSMTPTargetCount; ++n)
    iAdd(TParameterInfo::Create(fmt::format("target/{}", n), fmt::format("Target {}", n), Targets[n - 1].GetSummary(),
                                TParameterValueDefinition::NewString(), paWrite));
}

TEmailInfo SMTPMailForTarget(const TSMTPConnectionConfigData& iConfig, int iNumber,
                             const std::function<std::string(std::string_view)>& iExpand)
{
  // iNumber counts from 1 and must lie within the targets; DoSetParameter takes it from
  // TargetNumber(cSMTPTargetCount).
  const TSMTPTarget& target = iConfig.Targets[iNumber - 1];
  // A target field left empty takes the connection default: an empty target subject with the
  // default "Alarm" gives "Alarm", which is then expanded.
  const auto either = [](const std::string& iOwn, const std::string& iDefault) -> const std::string& {
    return iOwn.empty() ? iDefault : iOwn;
  };
  // The recipient is taken as configured: a written value never chooses it.
  return {either(target.Recipient, iConfig.DefaultRecipient), iExpand(either(target.Subject, iConfig.DefaultSubject)),
          iExpand(either(target.Body, iConfig.DefaultBody))};
}

bool SendMailWithSettings(const TSMTPSettings& iSettings, const TEmailInfo& iMail, std::stop_token iStop)
{
  TSMTPSessionOptions options;
  options.Stop = std::move(iStop);
  return SendMailAndWait(iSettings, iMail, std::move(options));
}

// ---------------------------------------------------------------------------
// TSMTPConnection

TSMTPConnection::TSMTPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fResponseTimeout(iContext.Timings.ReadTimeout.count() > 0 ? iContext.Timings.ReadTimeout
                                                                : TSMTPSessionOptions::cDefaultResponseTimeout),
      fEmailQueue(std::make_unique<TPoolLane<TEmailInfo>>(true, "EmailQueue", TPoolLaneTimings{}, RequestPool()))
{
  // A full lane makes Enqueue fail, and DoSetParameter then drops the mail with a warning.
  fEmailQueue->SetCapacity(cMaxQueuedMails);
  fEmailQueue->SetOnProcessItem([this](TPoolLane<TEmailInfo>& ioLane, const TEmailInfo& iMail, bool& ioProcessed) {
    SendQueued(ioLane, iMail);
    // The item counts as processed whatever the outcome, so the lane never retries a failed mail.
    ioProcessed = true;
  });
  fEmailQueue->Start();
}

TSMTPConnection::~TSMTPConnection()
{
  fEmailQueue.reset();  // stops the e-mail lane (after a run under way) before the base goes
}

void TSMTPConnection::DoStopDelivery()
{
  TConnectionOf::DoStopDelivery();
  fEmailQueue->Stop();  // the link is off: a send under way has ended; queued mails are dropped
}

void TSMTPConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // A parameter that names no target leaves the write unhandled.
  const std::optional<int> number = ioInfo.TargetNumber(cSMTPTargetCount);
  if (!number) return;
  const int n = *number;
  TEmailInfo mail =
      SMTPMailForTarget(ConfigData(), n, [&ioInfo](std::string_view iText) { return ioInfo.ReplaceValues(iText); });
  if (!fEmailQueue->Enqueue(std::move(mail))) {
    LogFmt(llWarning, "E-mail queue full: mail of target %d dropped", n);
    return;
  }
  // Handled and Echo are set once the mail is queued, before it is sent; the outcome of the send
  // never changes them.
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

void TSMTPConnection::SendQueued(TPoolLane<TEmailInfo>& ioLane, const TEmailInfo& iMail)
{
  // Mails still queued after requests have ended are skipped without opening a session.
  if (RequestsEnded()) return;
  TSMTPSessionOptions options;
  options.ResponseTimeout = fResponseTimeout;
  // A server that dribbles its answers, each within the response time-out,
  // still cannot keep a session for longer than a few of them.
  options.SessionTimeout = cSessionAnswers * fResponseTimeout;
  options.Stop = RequestStopToken();
  options.TlsLog = TlsDebugLog();
  try {
    // The mail's session waits on the reactor; the next mail waits for it
    // without a thread. Its outcome is logged from the lane.
    const TLaneContinuation sent = ioLane.Suspend();
    StartMailSession(ConfigData().SMTPSettings(), iMail, std::move(options),
                     [this, sent, mail = iMail, request = TrackRequest()](const TSMTPSessionResult& iResult) {
                       sent.Resume([this, mail, iResult](bool&) { MailSent(mail, iResult); });
                     });
  } catch (const std::exception& e) {
    LogFmt(llError, "Error sending e-mail to %s: %s", iMail.Recipient, e.what());
  }
}

void TSMTPConnection::MailSent(const TEmailInfo& iMail, const TSMTPSessionResult& iResult)
{
  if (!iResult.Error.empty()) {
    // A session ended by the stop token is logged at debug level only, not as an error.
    if (iResult.Aborted) return LogDebug("E-mail to " + iMail.Recipient + " ended by the stop");
    return LogFmt(llError, "Error sending e-mail to %s: %s", iMail.Recipient, iResult.Error);
  }
  // std::exchange sets the flag and returns its old value, so the warning appears once per
  // connection object.
  if (iResult.WithoutLogin && !std::exchange(fToldNoLogin, true))
    LogFmt(llWarning, "SMTP server %s offers no login: e-mails are sent without the configured user", ConfigData().Host);
}
