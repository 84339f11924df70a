// SMTP connection against a real SMTP server (the npm smtp-server, messages
// read back with mailparser): plain, STARTTLS and TLS with a CA made for the
// test, authentication mechanisms, refused recipients, a silent server, and
// a mail sent through the running engine by a rule.

#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/EngineOnFolder.h"
#include "support/SmtpPeer.h"
#include "support/TestUtil.h"
#include "support/TlsTestCertificates.h"
#include "Protocols/SMTP/SMTPConnection.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;

namespace {

// A CA and a server certificate for 127.0.0.1 signed by it, made by openssl.
struct TTestCA {
  // Paths are built with operator/ on the temporary directory; the key and certificate files exist
  // only if the constructor's openssl runs succeed.
  testutil::TTempDir Dir{"ordalink-smtp-ca"};
  std::string CA = Dir / "ca.pem", Key = Dir / "server.key", Cert = Dir / "server.pem";
  // True only when all three openssl runs return 0. The && chain stops at the first failure, so
  // later steps never run against missing files.
  bool Made = false;

  TTestCA()
  {
    const std::string caKey = Dir / "ca.key", csr = Dir / "server.csr", ext = Dir / "server.ext";
    testutil::WriteFile(ext, "subjectAltName=IP:127.0.0.1\n");
    Made = testutil::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out",
                                 CA, "-days", "2", "-subj", "/CN=Ordalink Test CA"}) == 0 &&
           testutil::RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", Key, "-out", csr,
                                 "-subj", "/CN=127.0.0.1"}) == 0 &&
           testutil::RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", CA, "-CAkey", caKey,
                                 "-CAcreateserial", "-out", Cert, "-days", "2", "-extfile", ext}) == 0;
  }
};

// The function-local static makes the CA once, on first use in the test process, and shares it
// with every test that calls TestCA. Callers check Made before using its files.
TTestCA& TestCA()
{
  static TTestCA sCA;
  return sCA;
}

// A missing field reads as "(none)", so a check such as the date header's "!= (none)" shows the
// field is present.
std::string Text(const IPersistentObjectPtr& iObject, std::string_view iName)
{
  return iObject->FindString(iName, "(none)");
}

class SMTPConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    // Every test of this fixture needs the node SMTP peer; the message names what must be
    // installed.
    ORDALINK_REQUIRE(SmtpPeerAvailable(), "node with the npm packages smtp-server and mailparser in tests/peers (scripts/peers-setup)");
  }
  // The connection's JSON for a server on iPort, with extra keys.
  static std::string Config(int iPort, const std::string& iExtra = "")
  {
    return R"({"Host": "127.0.0.1", "Port": )" + std::to_string(iPort) +
           R"(, "SenderAddress": "studio@example.org", "DefaultRecipient": "desk@example.org",
              "DefaultSubject": "Level $VALUE", "DefaultBody": "Parameter $PARAMETER\\nis $VALUE")" + iExtra + "}";
  }
  // Keeps the llError entries of Logs in log order. Errors add up across the loop cases of a test,
  // so callers compare counts and use back().
  std::vector<std::string> Errors()
  {
    std::vector<std::string> result;
    for (const TLogMessage& log : Logs())
      if (log.Level == llError) result.push_back(log.Text);
    return result;
  }
  bool WaitForErrors(size_t iCount)
  {
    // True once at least iCount errors are logged. It gives up after 30 s, so a missing error
    // fails the assertion instead of stalling the test.
    return WaitUntil([&] { return Errors().size() >= iCount; }, 30s);
  }
};

}  // namespace

// The lower-case "starttls" is not one of the accepted words, so Encryption stays encNone, and the
// absent "Port" gives 25.
TEST(SMTPConfiguration, StoredFormAndDefaults)
{
  TSMTPConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(R"({"ID": "m", "Host": "mail", "Encryption": "starttls",
      "DefaultBody": "one\\n\\ntwo", "Targets": [{"Recipient": "a@x"}, {}, {"Subject": "S", "Body": "B"}]})")->AsObject());
  EXPECT_EQ(config.Encryption, encNone);  // only the exact words count
  EXPECT_EQ(config.Port, 25);
  // The stored two-character escape \n becomes "\n\r" in memory, and GetConfig writes it back as
  // \n (checked below).
  EXPECT_EQ(config.DefaultBody, "one\n\r\n\rtwo");
  // Targets[2] names only Subject and Body, so its recipient stays empty; the middle {} leaves
  // Targets[1] all empty.
  EXPECT_EQ(config.Targets[2], (TSMTPTarget{"", "S", "B"}));

  // Both non-default encryptions are written in upper case, and the body and targets survive the
  // round trip unchanged, including the empty target as {}.
  for (const auto& [encryption, text] : {std::pair{encSTARTTLS, "\"Encryption\":\"STARTTLS\""},
                                         std::pair{encSSL, "\"Encryption\":\"SSL\""}}) {
    config.Encryption = encryption;
    const std::string json = config.GetConfig()->AsJSon(false, false);
    EXPECT_NE(json.find(text), std::string::npos) << json;
    EXPECT_NE(json.find(R"("DefaultBody":"one\\n\\ntwo","Targets":[{"Recipient":"a@x"},{},{"Subject":"S","Body":"B"}])"),
              std::string::npos)
        << json;
  }
  config.Encryption = encNone;
  // encNone is stored by leaving the key out entirely.
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false).find("Encryption"), std::string::npos);

  const auto parameters = config.EnumerateParameters();
  // There is one parameter per target, numbered from 1: index 63 has ID "target/64". The
  // description is the target's recipient when set (index 0 → "a@x"), otherwise its subject (index
  // 2 → "S").
  ASSERT_EQ(parameters.size(), 64u);
  EXPECT_EQ(parameters[0].Description, "a@x");
  EXPECT_EQ(parameters[2].Description, "S");
  EXPECT_EQ(parameters[63].ID, "target/64");
  EXPECT_EQ(parameters[63].Caption, "Target 64");
}

TEST(SMTPConfiguration, MailOfATargetTakesTheDefaultsFieldByField)
{
  TSMTPConnectionConfigData config;
  config.DefaultRecipient = "desk@x";
  config.DefaultSubject = "Default $VALUE";
  config.DefaultBody = "Body $VALUE";
  // Targets are indexed from 0, but SMTPMailForTarget takes target numbers from 1. Case 3 (index
  // 2) has nothing of its own, so all three fields come from the defaults. expand replaces only
  // the first $VALUE, with "7".
  config.Targets[0] = {"$VALUE@x", "", ""};
  config.Targets[1] = {"", "Own $VALUE", ""};
  const auto expand = [](std::string_view iText) {
    std::string text(iText);
    if (const size_t at = text.find("$VALUE"); at != std::string::npos) text.replace(at, 6, "7");
    return text;
  };
  const struct {
    int Target;
    TEmailInfo Expected;
  } cases[] = {
      {1, {"$VALUE@x", "Default 7", "Body 7"}},  // the recipient is never expanded
      {2, {"desk@x", "Own 7", "Body 7"}},
      {3, {"desk@x", "Default 7", "Body 7"}},
  };
  for (const auto& c : cases) {
    const TEmailInfo mail = SMTPMailForTarget(config, c.Target, expand);
    EXPECT_EQ(mail.Recipient, c.Expected.Recipient);
    EXPECT_EQ(mail.Subject, c.Expected.Subject);
    EXPECT_EQ(mail.Body, c.Expected.Body);
  }
}

// Each case runs a fresh peer and connection. It writes 42 to target/5, which has no fields of its
// own, so the defaults give subject "Level 42" and body "Parameter target/5\nis 42".
TEST_F(SMTPConnection, SendsOverPlainStartTlsAndTls)
{
  ASSERT_TRUE(TestCA().Made);
  // The peer's TLS key and certificate, as a JSON fragment appended to its options.
  const std::string keys = R"(, "key": ")" + TestCA().Key + R"(", "cert": ")" + TestCA().Cert + "\"";
  const struct {
    const char* Mode;
    const char* Encryption;
    bool Secure;
  } cases[] = {
      {"plain", "", false},
      {"starttls", "STARTTLS", true},
      {"tls", "SSL", true},
      {"starttls", "", false},  // no encryption asked: no upgrade either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + "/" + c.Encryption);
    TSmtpPeer peer(std::string(R"({"mode": ")") + c.Mode + "\"" + keys + "}");
    // A zero port means the peer did not start; its output is printed to show why.
    ASSERT_NE(peer.Port(), 0) << peer.Output();
    auto& mail = AddConnection<TSMTPConnection>(
        Config(peer.Port(), std::string(R"(, "Encryption": ")") + c.Encryption + R"(", "CAFile": ")" + TestCA().CA + "\""));
    mail.Start();
    Write("target/5", TParameterValue::FromInteger(42));
    ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
    const IPersistentObjectPtr got = peer.Mails()[0];
    // The default passed is the opposite of the expected value, so a missing "secure" field fails
    // the check instead of passing it.
    EXPECT_EQ(got->FindBoolean("secure", !c.Secure), c.Secure);
    EXPECT_EQ(Text(got, "from"), "studio@example.org");
    EXPECT_EQ(Text(got, "subject"), "Level 42");
    EXPECT_EQ(Text(got, "text"), "Parameter target/5\nis 42");  // the stored line break is one break
    const IPersistentObjectPtr headers = got->FindObjectOrEmpty("headers");
    EXPECT_NE(Text(headers, "message-id").find("@example.org>"), std::string::npos);
    EXPECT_EQ(Text(headers, "mime-version"), "1.0");
    EXPECT_NE(Text(headers, "date"), "(none)");
    // Each round removes its connection before the next case adds one, so only that case's
    // connection writes to target/5.
    RemoveConnection(mail);
  }
  // No case, including the one without an upgrade, logged an error.
  EXPECT_TRUE(Errors().empty());
}

// No CAFile is configured here, so a certificate signed by the test CA is not accepted.
TEST_F(SMTPConnection, CertificateIsVerified)
{
  ASSERT_TRUE(TestCA().Made);
  const std::string keys = R"(, "key": ")" + TestCA().Key + R"(", "cert": ")" + TestCA().Cert + "\"";
  const struct {
    const char* Mode;
    const char* Extra;
  } cases[] = {
      {"tls", R"(, "Encryption": "SSL")"},            // not signed by a CA we trust
      {"starttls", R"(, "Encryption": "STARTTLS")"},
      {"plain", R"(, "Encryption": "STARTTLS")"},      // the server cannot upgrade: nothing goes out in clear
  };
  // Errors accumulate over the loop, so the expected total grows by one each case, and the newest
  // error is read with back().
  size_t expectedErrors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    TSmtpPeer peer(std::string(R"({"mode": ")") + c.Mode + "\"" + keys + "}");
    auto& mail = AddConnection<TSMTPConnection>(Config(peer.Port(), c.Extra));
    mail.Start();
    Write("target/1", TParameterValue::FromInteger(1));
    ASSERT_TRUE(WaitForErrors(++expectedErrors));
    EXPECT_TRUE(Errors().back().starts_with("Error sending e-mail to desk@example.org: ")) << Errors().back();
    RemoveConnection(mail);
    // The failed session delivered nothing to the peer.
    EXPECT_TRUE(peer.Mails().empty());
  }
}

// A mail server with its own self-signed certificate for another address is
// reached once that certificate is in "CAFile".
TEST_F(SMTPConnection, PinnedCertificateReachesAServerWithItsOwnCertificate)
{
  // The device certificate is self-signed for CN=studio-device. The first connection has no CAFile
  // and is refused. The second names that same certificate as its CAFile and gets through.
  const auto& certificates = testutil::TTlsTestCertificates::Get();
  TSmtpPeer peer(R"({"mode": "tls", "key": ")" + certificates.DeviceKey + R"(", "cert": ")" + certificates.DeviceCert +
                 "\"}");
  ASSERT_NE(peer.Port(), 0) << peer.Output();
  auto& refused = AddConnection<TSMTPConnection>(Config(peer.Port(), R"(, "Encryption": "SSL")"));
  refused.Start();
  Write("target/1", TParameterValue::FromInteger(1));
  ASSERT_TRUE(WaitForErrors(1));
  EXPECT_EQ(Errors()[0], "Error sending e-mail to desk@example.org: TLS certificate \"CN=studio-device\" of 127.0.0.1 "
                         "refused: self-signed certificate; no CA file is set");
  RemoveConnection(refused);
  AddConnection<TSMTPConnection>(
      Config(peer.Port(), R"(, "Encryption": "SSL", "CAFile": ")" + certificates.DeviceCert + "\""))
      .Start();
  // The value 2 tells the delivered mail apart from the refused write of 1: the subject must be
  // "Level 2".
  Write("target/1", TParameterValue::FromInteger(2));
  ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
  EXPECT_EQ(Text(peer.Mails()[0], "subject"), "Level 2");
}

// The envelope carries bare addresses; the header keeps the display names.
TEST_F(SMTPConnection, RecipientsWithDisplayNames)
{
  TSmtpPeer peer(R"({"mode": "plain"})");
  ASSERT_NE(peer.Port(), 0) << peer.Output();
  // The second display name holds a comma, so the list must split only at commas outside quotes,
  // giving three envelope addresses.
  AddConnection<TSMTPConnection>(
      Config(peer.Port(), R"(, "Targets": [{"Recipient": )"
                          R"("\"Studio Desk\" <desk@example.org>, \"Doe, John\" <j@example.org>, plain@example.org"}])"))
      .Start();
  Write("target/1", TParameterValue::FromInteger(7));
  ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
  EXPECT_TRUE(Errors().empty());
  const IPersistentObjectPtr got = peer.Mails()[0];
  EXPECT_EQ(Text(got, "from"), "studio@example.org");
  IPersistentArrayPtr to;
  ASSERT_TRUE(got->FindArray("to", to));
  std::vector<std::string> envelope;
  // The peer's "to" array holds the envelope recipients: bare addresses, without display names.
  for (int i = 0; i < to->GetCount(); ++i) envelope.push_back(to->GetItem(i)->AsString()->GetValue());
  EXPECT_EQ(envelope, (std::vector<std::string>{"desk@example.org", "j@example.org", "plain@example.org"}));
  const std::string header = Text(got->FindObjectOrEmpty("headers"), "to");
  EXPECT_NE(header.find("Studio Desk"), std::string::npos) << header;
  EXPECT_NE(header.find("Doe, John"), std::string::npos) << header;
}

// One session per mail: the mechanism comes from that session's EHLO reply.
TEST_F(SMTPConnection, AuthenticatesWithAMechanismThatUsesTheCredentials)
{
  ASSERT_TRUE(TestCA().Made);
  // Mode defaults to "plain"; only the last case uses STARTTLS. That case also sets Encryption and
  // the CAFile so the upgrade can be verified.
  const struct {
    const char* Methods;
    const char* Password;
    const char* Used;   // empty: the mail fails
    const char* Error;  // how it fails (the start of the reason)
    const char* Mode = "plain";
  } cases[] = {
      {R"(["PLAIN"])", "secret", "PLAIN:editor", ""},
      {R"(["LOGIN"])", "secret", "LOGIN:editor", ""},
      {R"(["CRAM-MD5"])", "secret", "CRAM-MD5:editor", ""},
      {R"(["PLAIN", "LOGIN", "CRAM-MD5"])", "secret", "CRAM-MD5:editor", ""},  // the one that hides the password
      {R"(["PLAIN", "LOGIN"])", "secret", "LOGIN:editor", ""},                   // LOGIN comes before PLAIN
      {R"(["XOAUTH2"])", "secret", "", "no supported login mechanism (server offers XOAUTH2)"},
      {R"(["CRAM-SHA1"])", "secret", "", "no supported login mechanism (server offers CRAM-SHA1)"},
      {R"(["PLAIN"])", "wrong", "", "Login denied: 535 "},
      {R"(["PLAIN", "LOGIN"])", "secret", "LOGIN:editor", "", "starttls"},  // one TLS handshake, then the login
  };
  size_t expectedErrors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Methods) + " " + c.Password);
    const bool tls = std::string_view(c.Mode) == "starttls";
    // The peer accepts only editor/secret and offers exactly the mechanisms in authMethods.
    TSmtpPeer peer(std::string(R"({"mode": ")") + c.Mode +
                   R"(", "user": "editor", "password": "secret", "key": ")" + TestCA().Key + R"(", "cert": ")" +
                   TestCA().Cert + R"(", "authMethods": )" + c.Methods + "}");
    auto& mail = AddConnection<TSMTPConnection>(
        Config(peer.Port(), std::string(R"(, "User": "editor", "Password": ")") + c.Password + "\"" +
                                (tls ? R"(, "Encryption": "STARTTLS", "CAFile": ")" + TestCA().CA + "\"" : "")));
    mail.Start();
    Write("target/1", TParameterValue::FromInteger(1));
    // A non-empty Used means the mail must arrive, logged in with that mechanism. An empty one
    // means a new error starting with Error.
    if (*c.Used) {
      ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
      EXPECT_EQ(Text(peer.Mails()[0], "user"), c.Used);
      EXPECT_EQ(peer.Mails()[0]->FindBoolean("secure", !tls), tls);
    } else {
      // As in the certificate test, the error count grows by one only in the failing cases.
      ASSERT_TRUE(WaitForErrors(++expectedErrors));
      EXPECT_TRUE(Errors().back().starts_with(std::string("Error sending e-mail to desk@example.org: ") + c.Error))
          << Errors().back();
      EXPECT_TRUE(peer.Mails().empty());
    }
    // Delivered or given up, the session ends in order.
    EXPECT_TRUE(WaitUntil([&] { return peer.Quits() == 1; }, 20s)) << peer.Output();
    RemoveConnection(mail);
    EXPECT_EQ(peer.Connects(), 1u);  // no session of its own to ask for the mechanisms
  }
  // The password never reaches the log.
  for (const TLogMessage& log : Logs()) EXPECT_EQ(log.Text.find("secret"), std::string::npos) << log.Text;
}

// A server without AUTH takes the mails without a login; the log says so once.
TEST_F(SMTPConnection, CredentialsForAServerWithoutLoginSendAndSaySoOnce)
{
  // The peer advertises no AUTH, while the connection is given a user and password.
  TSmtpPeer peer(R"({"mode": "plain", "noAuth": true})");
  ASSERT_NE(peer.Port(), 0) << peer.Output();
  AddConnection<TSMTPConnection>(Config(peer.Port(), R"(, "User": "editor", "Password": "secret")")).Start();
  Write("target/1", TParameterValue::FromInteger(1));
  Write("target/2", TParameterValue::FromInteger(2));
  ASSERT_TRUE(peer.WaitForMails(2)) << peer.Output();
  // The second mail also went out without a login, not only the first.
  EXPECT_EQ(Text(peer.Mails()[1], "user"), "");
  EXPECT_TRUE(Errors().empty());
  size_t told = 0;
  // Each match adds 1 through bool-to-integer conversion. Two mails must leave exactly one such
  // warning.
  for (const TLogMessage& log : Logs())
    told += log.Level == llWarning &&
            log.Text == "SMTP server 127.0.0.1 offers no login: e-mails are sent without the configured user";
  EXPECT_EQ(told, 1u);
}

TEST_F(SMTPConnection, RefusedRecipientFailsThatMailAndTheNextOneGoesOut)
{
  // The peer refuses any recipient containing "nobody". Target 1 mixes ok@x and nobody@x, so that
  // whole mail fails, while target 2, with only ok@x, is delivered. Target 3 is not written.
  TSmtpPeer peer(R"({"mode": "plain", "rejectRcpt": "nobody"})");
  AddConnection<TSMTPConnection>(Config(peer.Port(), R"(, "Targets": [{"Recipient": "ok@x, nobody@x"}, {"Recipient": "ok@x"}, {"Recipient": ""}])"))
      .Start();
  Write("target/1", TParameterValue::FromInteger(1));
  Write("target/2", TParameterValue::FromInteger(2));
  ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
  ASSERT_TRUE(WaitForErrors(1));
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Error sending e-mail to ok@x, nobody@x: ")) << errors[0];
  EXPECT_EQ(Text(peer.Mails()[0], "subject"), "Level 2");
  // Two QUITs: one for the session that failed at the recipient, one for the delivered mail.
  EXPECT_TRUE(WaitUntil([&] { return peer.Quits() == 2; }, 20s)) << peer.Output();  // also the session given up
  // Both writes were taken (and echoed), whatever the server said later.
  EXPECT_EQ(Names(States()), (std::vector<std::string>{"target/1", "target/2"}));
}

TEST_F(SMTPConnection, LineBreaksInValuesNeverReachAHeader)
{
  TSmtpPeer peer(R"({"mode": "plain"})");
  AddConnection<TSMTPConnection>(Config(peer.Port(), R"(, "Targets": [{"Subject": "Alarm $VALUE"}])")).Start();
  // CR LF inside the value is the case under test. Each CR and each LF becomes a space, so
  // "on\r\nBcc…" turns into "on  Bcc…" in the subject.
  Write("target/1", TParameterValue::FromString("on\r\nBcc: thief@evil.example\r\nX-Injected: yes"));
  ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
  const IPersistentObjectPtr got = peer.Mails()[0];
  // Only the configured default recipient is in the envelope; the Bcc text added none.
  EXPECT_EQ(got->FindArrayOrEmpty("to")->GetCount(), 1);
  const IPersistentObjectPtr headers = got->FindObjectOrEmpty("headers");
  EXPECT_FALSE(headers->HasName("bcc"));
  EXPECT_FALSE(headers->HasName("x-injected"));
  EXPECT_EQ(Text(got, "subject"), "Alarm on  Bcc: thief@evil.example  X-Injected: yes");
}

TEST_F(SMTPConnection, SilentServerTimesOutAndCannotHoldTheStop)
{
  TSmtpPeer silent(R"({"mode": "silent"})");
  // Short, yet long enough that the whole session's deadline (four answers'
  // time) cannot pass first while a loaded machine connects.
  fContext.Timings.ReadTimeout = 1000ms;
  auto& quick = AddConnection<TSMTPConnection>(Config(silent.Port()));
  quick.Start();
  Write("target/1", TParameterValue::FromInteger(1));
  ASSERT_TRUE(WaitForErrors(1));
  // The message cites the configured read time-out of 1000 ms.
  EXPECT_EQ(Errors()[0], "Error sending e-mail to desk@example.org: No answer from the SMTP server within 1000 ms");
  RemoveConnection(quick);  // it has the next one's ID

  // With a time-out far beyond the test's, only the stop can end the send.
  fContext.Timings.ReadTimeout = 24h;
  auto& waiting = AddConnection<TSMTPConnection>(Config(silent.Port()));
  waiting.Start();
  Write("target/1", TParameterValue::FromInteger(2));
  // A second connect to the silent peer shows this send has started and is waiting for an answer
  // before the connection is removed.
  ASSERT_TRUE(WaitUntil([&] { return silent.Connects() >= 2; }, 20s));
  RemoveConnection(waiting);
  EXPECT_EQ(Errors().size(), 1u) << Errors().back();  // a send ended by the stop is no delivery error
}

// Each line within the response time-out, the reply never whole: the
// session's own deadline ends it.
TEST_F(SMTPConnection, DribblingServerEndsAtTheSessionDeadline)
{
  TSmtpPeer dribbling(R"({"mode": "dribble"})");
  // With 300 ms per answer, the session deadline is four answers' time: 4 × 300 = 1200 ms, as the
  // expected message says.
  fContext.Timings.ReadTimeout = 300ms;
  AddConnection<TSMTPConnection>(Config(dribbling.Port())).Start();
  Write("target/1", TParameterValue::FromInteger(1));
  ASSERT_TRUE(WaitForErrors(1));
  EXPECT_EQ(Errors()[0], "Error sending e-mail to desk@example.org: The SMTP session took longer than 1200 ms");
}

// Builds an engine from a folder configuration: an SMTP connection "m" and a Dummy "d" with an
// integer parameter "fader", both with MQTT disabled. A converter rule routes d/fader to
// m/target/1.
TEST(SMTPEngine, RuleSendsAMail)
{
  ORDALINK_REQUIRE(SmtpPeerAvailable(), "node with the npm packages smtp-server and mailparser in tests/peers (scripts/peers-setup)");
  TSmtpPeer peer(R"({"mode": "plain"})");
  testutil::TTempDir dir;
  TEngineOnFolder engine(dir, R"json({
    "Connections": [
      {"Type": "SMTP", "ID": "m", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": )json" +
                                    std::to_string(peer.Port()) + R"json(,
       "SenderAddress": "studio@example.org", "Targets": [{"Recipient": "desk@example.org", "Subject": "Fader $VALUE"}]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["fader,I"]}
    ],
    "ConverterRules": {"Rules": [{"Source": "d/fader", "Destinations": [{"Parameter": "m/target/1"}]}]}
  })json");
  // The value 3 set on d/fader reaches target/1 through the rule, so that target's own subject
  // "Fader $VALUE" becomes "Fader 3".
  engine.Engine().SendSetParameterValue(TSetParameterValueMessage::Create("d", "fader", TParameterValue::FromInteger(3), ""));
  ASSERT_TRUE(peer.WaitForMails(1)) << peer.Output();
  EXPECT_EQ(Text(peer.Mails()[0], "subject"), "Fader 3");
}
