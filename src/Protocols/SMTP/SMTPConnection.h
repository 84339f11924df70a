#pragma once
// The "SMTP" connection type: a write to "target/N" queues one e-mail built
// from target N (empty fields from the defaults), with the write's details
// filled into subject and body. The "EmailQueue" lane sends the mails one at
// a time, so writes never wait for the mail server, and a mail's session
// waits on the reactor, so no thread waits either; a mail that fails is
// logged and dropped. Stopping the connection ends a send in progress.

#include "Classes/Connections/BaseRequestConnection.h"
#include "Protocols/SMTP/SMTPMailSender.h"

#include <array>
#include <chrono>
#include <memory>

template <class T>
class TPoolLane;

inline constexpr int cSMTPTargetCount = 64;

struct TSMTPTarget {
  std::string Recipient;  // one address or a comma-separated list
  std::string Subject;
  std::string Body;

  // "Recipient", "Subject", "Body", each only when not empty.
  IPersistentObjectPtr GetConfig() const;
  void SetConfig(const IPersistentObjectPtr& iConfig);
  // "recipient (subject)", the recipient alone, or the subject.
  std::string GetSummary() const;
  bool operator==(const TSMTPTarget&) const = default;
};

using TSMTPTargetArray = std::array<TSMTPTarget, cSMTPTargetCount>;

class TSMTPConnectionConfigData final
    : public TConnectionConfigDataClass<TSMTPConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "SMTP";
  static constexpr std::string_view ClassCategory = "Notifications";
  static constexpr std::string_view ClassDescription = "SMTP";

  // The mail server, stored directly in the connection's object.
  std::string Host;
  int32_t Port = 25;
  TSMTPEncryption Encryption = encNone;
  std::string User;
  std::string Password;  // stored as the configuration file holds it
  std::string SenderAddress;
  std::string CAFile;    // trusted besides the system's store for TLS
  std::string DefaultRecipient;
  std::string DefaultSubject;
  std::string DefaultBody;
  TSMTPTargetArray Targets{};

  // The base rows, then the server ("Host", "Port", "Encryption", "User",
  // "Password", "SenderAddress", "CAFile"), the defaults and "Targets".
  static const TSettingsTable& SettingsTable();

  TSMTPSettings SMTPSettings() const;

protected:
  // "target/N" (string, write) for every N, configured or not.
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// The mail a write to target iNumber (1-based) sends: the target's fields or
// the defaults, subject and body expanded by iExpand.
TEmailInfo SMTPMailForTarget(const TSMTPConnectionConfigData& iConfig, int iNumber,
                             const std::function<std::string(std::string_view)>& iExpand);

// Sends one mail with the settings and waits for the outcome (the dialog's
// test button). True when the mail went without a login although
// credentials are set (the server offers none).
bool SendMailWithSettings(const TSMTPSettings& iSettings, const TEmailInfo& iMail, std::stop_token iStop = {});

class TSMTPConnection final : public TConnectionOf<TSMTPConnectionConfigData, TBaseRequestConnection> {
public:
  // Mails waiting beyond this many are dropped with a warning.
  static constexpr size_t cMaxQueuedMails = 1000;

  TSMTPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TSMTPConnection() override;

protected:
  void DoStopDelivery() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  void SendQueued(TPoolLane<TEmailInfo>& ioLane, const TEmailInfo& iMail);
  // The outcome of a mail's session, in the log.
  void MailSent(const TEmailInfo& iMail, const TSMTPSessionResult& iResult);

  // A whole session may take this many response time-outs.
  static constexpr int cSessionAnswers = 4;

  std::chrono::milliseconds fResponseTimeout;
  bool fToldNoLogin = false;  // in the e-mail lane only (one item at a time)
  std::unique_ptr<TPoolLane<TEmailInfo>> fEmailQueue;
};
