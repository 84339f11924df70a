// The one TLS trust rule through every kind of TLS client the program has:
// libcurl (HTTPS; SMTP and webhooks go the same way), Beast (WSS) and our MQTT
// client, each against a real server: the test HTTPS server, the npm ws
// peer and mosquitto. The device reached as 127.0.0.1 presents a
// self-signed certificate made for 127.0.0.2.

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Net/TlsTrust.h"
#include "Classes/Net/WebSocketClient.h"
#include "Classes/Net/MQTTClient.h"
#include "support/HttpTestServer.h"
#include "support/MosquittoBroker.h"
#include "support/TlsTestCertificates.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace {

using testutil::TTlsTestCertificates;

// What the client under test saw of one attempt.
struct TOutcome {
  // True only when the client's call returned without its error exception and, for WSS and MQTT,
  // the client then reported itself open or connected.
  bool Linked = false;
  // The exception's message when the attempt was refused; stays empty on success.
  std::string Error;
  // The lines the client handed to its TLS log during this one attempt.
  std::vector<std::string> TlsLines;
};

// A client kind: links to a server presenting iCert/iKey with iCAFile.
using TLinkProc = std::function<TOutcome(const std::string& iCert, const std::string& iKey, const std::string& iCAFile)>;

// Gathers the client's TLS log lines behind a mutex, so the proc may be called from a thread other
// than the test's. The proc captures this, and each Link function declares its TLog before the
// client, so the client goes first.
struct TLog {
  std::mutex Lock;
  std::vector<std::string> Lines;
  TTlsLogProc Proc()
  {
    return [this](const std::string& iLine) {
      std::lock_guard lock(Lock);
      Lines.push_back(iLine);
    };
  }
  // Returns a copy taken under the lock; the lines are not cleared, so a second call sees them
  // again.
  std::vector<std::string> Take()
  {
    std::lock_guard lock(Lock);
    return Lines;
  }
};

// Starts a fresh test server with the given certificate and tries one GET. Only EIdTLSError counts
// as a refusal; any other exception escapes to the test. The server must see exactly one request
// on success and none on refusal, which shows the refusal came before any HTTP was sent.
TOutcome LinkHttps(const std::string& iCert, const std::string& iKey, const std::string& iCAFile)
{
  THttpTestServer server(iCert, iKey);
  TLog log;
  TOutcome outcome;
  TIdHTTPEx client;
  client.CaFile = iCAFile;
  client.TlsLog = log.Proc();
  try {
    client.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    outcome.Linked = true;
  } catch (const EIdTLSError& e) {
    outcome.Error = e.what();
  }
  outcome.TlsLines = log.Take();
  EXPECT_EQ(server.Requests().size(), outcome.Linked ? 1u : 0u);
  return outcome;
}

// Connects to a fresh WebSocket peer. A refusal must leave no OPEN in the peer's record, and a
// success exactly one, so the check is made on both ends.
TOutcome LinkWss(const std::string& iCert, const std::string& iKey, const std::string& iCAFile)
{
  TWsPeer peer(iCert, iKey);
  EXPECT_NE(peer.Port(), 0);
  TLog log;
  TOutcome outcome;
  TWebSocketClientOptions options;
  options.CAFile = iCAFile;
  options.TlsLog = log.Proc();
  TWebSocketClient client(options);
  try {
    client.Connect("wss://127.0.0.1:" + std::to_string(peer.Port()) + "/api/ws");
    outcome.Linked = client.IsOpen();
    client.Close();
  } catch (const EWebSocketError& e) {
    outcome.Error = e.what();
  }
  outcome.TlsLines = log.Take();
  EXPECT_EQ(peer.CountPrefix("OPEN"), outcome.Linked ? 1u : 0u);
  return outcome;
}

// The broker needs its certificate before Start, which brings it up in TLS mode. ConnectTimeout
// bounds the connect so that a refused handshake cannot hang the case. Unlike the other two, this
// checks nothing on the server's side.
TOutcome LinkMqtt(const std::string& iCert, const std::string& iKey, const std::string& iCAFile)
{
  testutil::TMosquittoBroker broker(testutil::TMosquittoBroker::TMode::Tls);
  broker.UseCertificate(iCert, iKey);
  broker.Start();
  TLog log;
  TOutcome outcome;
  TMQTTClient client("ssl://127.0.0.1:" + std::to_string(broker.Port()), "");
  client.TrustStore = iCAFile;
  client.TlsLog = log.Proc();
  client.ConnectTimeout = 5;
  try {
    client.Connect();
    outcome.Linked = client.IsConnected();
    client.Disconnect();
  } catch (const EMQTTException& e) {
    outcome.Error = e.what();
  }
  outcome.TlsLines = log.Take();
  return outcome;
}

class TlsTrustRule : public ::testing::Test {
protected:
  // Done once, before any test of the suite creates an HTTP client.
  static void SetUpTestSuite() { HttpClientGlobalInit(); }
};

TEST_F(TlsTrustRule, EveryClientFollowsTheOneRule)
{
  const TTlsTestCertificates& c = TTlsTestCertificates::Get();
  const std::string ca = THttpTestServer::CaFile();
  struct TCase {
    const char* Name;
    std::string Cert, Key, CAFile;
    const char* Says;  // in the debug line or, for a refusal, the error (and only there)
    bool Linked;
  };
  const std::vector<TCase> cases = {
      {"device's own certificate, no CA file", c.DeviceCert, c.DeviceKey, "",
       "TLS certificate \"CN=studio-device\" of 127.0.0.1 refused: self-signed certificate; no CA file is set", false},
      {"device's own certificate pinned", c.DeviceCert, c.DeviceKey, c.DeviceCert,
       "TLS link to 127.0.0.1 accepted: certificate \"CN=studio-device\" is pinned in the CA file", true},
      {"pinned among the CA's certificates", c.DeviceCert, c.DeviceKey, c.CaAndDevice,
       "TLS link to 127.0.0.1 accepted: certificate \"CN=studio-device\" is pinned in the CA file", true},
      {"another device's certificate pinned", c.DeviceCert, c.DeviceKey, c.OtherDeviceCert,
       "TLS certificate \"CN=studio-device\" of 127.0.0.1 refused: self-signed certificate; it is not pinned in the "
       "CA file",
       false},
      {"CA-signed for the address", THttpTestServer::ServerCertFile(), THttpTestServer::ServerKeyFile(), ca,
       "TLS link to 127.0.0.1 accepted: certificate \"CN=127.0.0.1\" chains to a trusted authority and names the host",
       true},
      {"CA-signed for another name", c.WrongNameCert, c.WrongNameKey, ca,
       "TLS certificate \"CN=elsewhere.test\" of 127.0.0.1 refused: IP address mismatch; it is not pinned in the CA "
       "file",
       false},
      // Issuer unknown and another name, but the certificate itself is pinned.
      {"issued certificate pinned itself", c.WrongNameCert, c.WrongNameKey, c.WrongNameCert,
       "TLS link to 127.0.0.1 accepted: certificate \"CN=elsewhere.test\" is pinned in the CA file", true},
  };
  // HTTPS always runs; WSS and MQTT join only when their peers are present. Otherwise the test is
  // marked failed but still runs the clients it has.
  std::vector<std::pair<const char*, TLinkProc>> clients = {{"HTTPS", &LinkHttps}};
  if (WsPeerAvailable()) clients.emplace_back("WSS", &LinkWss);
  else ADD_FAILURE() << "the ws peer is not installed (scripts/peers-setup)";
  if (testutil::MosquittoAvailable()) clients.emplace_back("MQTT", &LinkMqtt);
  else ADD_FAILURE() << "mosquitto is not installed";

  for (const auto& [client, link] : clients) {
    for (const TCase& t : cases) {
      SCOPED_TRACE(std::string(client) + ": " + t.Name);
      // Each case gets its own new server and client, so one case cannot carry state into the
      // next.
      const TOutcome outcome = link(t.Cert, t.Key, t.CAFile);
      EXPECT_EQ(outcome.Linked, t.Linked) << outcome.Error;
      // A refusal must be reported once only: its message starts with the expected text and
      // nothing goes to the TLS log.
      if (!t.Linked) {
        EXPECT_TRUE(outcome.Error.starts_with(t.Says)) << outcome.Error;
        // Said once: a debug line beside the error would keep repeats from folding.
        EXPECT_EQ(outcome.TlsLines, std::vector<std::string>{});
        continue;
      }
      // An accepted link's verdict is the last log line. If no line came at all, this ASSERT ends
      // the whole test, skipping the cases still to come.
      ASSERT_FALSE(outcome.TlsLines.empty());
      EXPECT_TRUE(outcome.TlsLines.back().starts_with(t.Says)) << outcome.TlsLines.back();
    }
  }
}

TEST_F(TlsTrustRule, CaFileThatCannotBeUsedIsNamed)
{
  // A file that holds text but no PEM certificate.
  testutil::TTempDir dir("ordalink-tlstrust");
  testutil::WriteFile(dir / "empty.pem", "no certificate here\n");
  EXPECT_THROW(
      {
        try {
          // Building the trust from such a file throws, and the message names the file's path.
          TTlsTrust trust(dir / "empty.pem");
        } catch (const ETlsTrustError& e) {
          EXPECT_EQ(std::string(e.what()), "CA file \"" + dir / "empty.pem" + "\" holds no certificate");
          // Rethrown after the message is checked, so EXPECT_THROW still sees the error's type.
          throw;
        }
      },
      ETlsTrustError);
  // A file that does not exist throws the same error type.
  EXPECT_THROW(TTlsTrust("/nonexistent/ca.pem"), ETlsTrustError);
}

}  // namespace
