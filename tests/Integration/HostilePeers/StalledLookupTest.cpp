// A name server that takes queries and never answers, against the real
// program started headless with a resolv.conf and a hosts file of its own (a
// mount namespace of its own binds them over /etc's): twenty connections of
// every kind that looks a name up, all by names that server is asked for,
// beside healthy peers by address and one by a hosts-file name, and a web
// hook by address that redirects to such a name. Every healthy
// write or round trip still arrives within 2 s, the log names the host that
// cannot be resolved ("Cannot resolve"), and SIGTERM ends the program in
// order within 5 s.

#include "support/FakePeer.h"
#include "support/HeadlessProgram.h"
#include "support/HttpTestServer.h"
#include "support/MosquittoBroker.h"
#include "support/Requirements.h"
#include "support/SmtpPeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace stalledlookup {

// The silent name server's address (loopback: the program's own namespace
// shares the test's network).
constexpr const char* kNameServer = "127.0.0.153";

// A UDP socket on kNameServer:53 that nobody reads: queries arrive, no answer
// and no "port unreachable" ever leaves.
class TSilentNameServer {
public:
  TSilentNameServer()
  {
    fSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, kNameServer, &address.sin_addr);
    fBound = fSocket >= 0 && ::bind(fSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~TSilentNameServer()
  {
    if (fSocket >= 0) ::close(fSocket);
  }
  bool Bound() const { return fBound; }

private:
  int fSocket = -1;
  bool fBound = false;
};

// A kind of connection that looks its peer's name up: its settings ($HOST is
// the name, $UDPPORT a free local port) and a parameter written to it (empty:
// it works on its own, polling or connecting).
struct TByNameRow {
  const char* Type;
  const char* Settings;
  const char* Write;
};

void Replace(std::string& ioText, const std::string& iWhat, const std::string& iWith)
{
  if (const size_t at = ioText.find(iWhat); at != std::string::npos) ioText.replace(at, iWhat.size(), iWith);
}

} // namespace stalledlookup

TEST(StalledLookup, ConnectionsByNameAtASilentNameServerHoldNoHealthyPeerNorTheStop)
{
  using namespace stalledlookup;
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(SmtpPeerAvailable(), "node with the npm package smtp-server in tests/peers (scripts/peers-setup)");
  const std::string unshare = FindProgram("unshare");
  ORDALINK_REQUIRE(!unshare.empty() && RunProgram({unshare, "--mount", "true"}) == 0,
                   "a mount namespace of the test's own (unshare --mount, run as root)");
  TSilentNameServer nameServer;
  ORDALINK_REQUIRE(nameServer.Bound(), "UDP port 53 of " << kNameServer << " (run as root)");

  const TByNameRow kinds[] = {
      {"Videohub", R"("Host":"$HOST","Port":9990,"DeviceProperties":{"Outputs":{"Count":1}})", "output/0/routing"},
      {"HTTPClient", R"("URL":"http://$HOST:8080/status","PollingInterval":1000)", ""},
      {"SMTP", R"("Host":"$HOST","SenderAddress":"studio@example.com","DefaultRecipient":"desk@example.com")", "target/1"},
      {"Webhooks", R"("Targets":[{"URL":"http://$HOST/hook"}])", "target/1"},
      {"DHDControlAPI", R"("URL":"ws://$HOST:8080/api/ws","Token":"t")", ""},
      {"Barionet", R"("Host":"$HOST","UDPMode":true,"UDPPort":$UDPPORT,"IOList":{"Relay":1})", "relay/1"},
      {"MQTT", R"("Host":"$HOST","Port":1883,"PublishedTopics":["a/v"])", "a/v"},
  };
  constexpr int kByName = 20;

  TTempDir dir("ordalink-lookup");
  // A lookup by the system's resolver waits up to 30 s for the silent server.
  WriteFile(dir.Path() / "resolv.conf", std::string("nameserver ") + kNameServer + "\noptions timeout:30 attempts:1\n");
  WriteFile(dir.Path() / "hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 mail.healthy.studio.test\n");

  // Healthy peers: a router, a web hook and an MQTT broker by address, a mail server by a hosts-file name.
  TMosquittoBroker broker;
  broker.Start();
  TFakeTcpPeer router;
  THttpTestServer hooks;
  // A web hook by address that sends its requests on to a name.
  THttpTestServer movedHook;
  movedHook.SetHandler(
      [](const THttpTestRequest&) { return THttpTestReply::Redirect(307, "http://moved.studio.test:8080/hook"); });
  TSmtpPeer mail(R"({"mode": "plain"})");
  ASSERT_NE(mail.Port(), 0);
  const int restPort = FreeTcpPort();
  std::string connections =
      R"({"Type":"Dummy","ID":"d","Parameters":["in,I,0","out,I,0"],"MQTT":{"Enabled":false}},)"
      R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "},"
      R"({"Type":"Videohub","ID":"router","MQTT":{"Enabled":false},"DeviceProperties":{"Outputs":{"Count":1}},)"
      R"("Host":"127.0.0.1","Port":)" + std::to_string(router.Port()) + "},"
      R"({"Type":"Webhooks","ID":"hook","MQTT":{"Enabled":false},"Targets":[{"URL":")" + hooks.Url("/hook") + R"("}]},)"
      R"({"Type":"Webhooks","ID":"moved","MQTT":{"Enabled":false},"Targets":[{"URL":")" + movedHook.Url("/hook") + R"("}]},)"
      R"({"Type":"Webhooks","ID":"moved2","MQTT":{"Enabled":false},"Targets":[{"URL":")" + movedHook.Url("/hook") + R"("}]},)"
      R"({"Type":"SMTP","ID":"mail","MQTT":{"Enabled":false},"Host":"mail.healthy.studio.test","Port":)" +
      std::to_string(mail.Port()) + R"(,"SenderAddress":"studio@example.com","DefaultRecipient":"desk@example.com"},)" +
      ProbeConnectionsJson(broker.Port());
  for (int i = 0; i < kByName; ++i) {
    const TByNameRow& kind = kinds[i % std::size(kinds)];
    std::string settings = kind.Settings;
    Replace(settings, "$HOST", "device" + std::to_string(i) + ".studio.test");
    Replace(settings, "$UDPPORT", std::to_string(FreeTcpPort()));
    connections += R"(,{"Type":")" + std::string(kind.Type) + R"(","ID":"n)" + std::to_string(i) +
                   R"(","MQTT":{"Enabled":false},)" + settings + "}";
  }
  std::filesystem::create_directories(dir.Path() / "root");
  WriteFile(dir.Path() / "root" / "config.json",
            R"({"Connections":[)" + connections +
                R"(],"ConverterRules":{"Folders":[{"Name":"f","Rules":[)"
                R"({"Source":"d/in","Destinations":[{"Parameter":"d/out"}]}]}]}})");
  const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };

  // The program's own /etc/resolv.conf and /etc/hosts, in a mount namespace of its own.
  TChildProcess child;
  child.Start({unshare, "--mount", "/bin/sh", "-c",
               R"(mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@")", "sh",
               (dir.Path() / "resolv.conf").string(), (dir.Path() / "hosts").string(), program, "--mode", "headless",
               "-rootfolder", (dir.Path() / "root").string()},
              (dir.Path() / "out.txt").string());
  ASSERT_TRUE(WaitUntil([&] { return RestGet(restPort, "/parameters/d/out").find("\r\n\r\n0") != std::string::npos; }, 120s))
      << output();
  ASSERT_TRUE(router.WaitForConnections(1, 30s)) << output();

  // A connection's writes take turns: each redirected connection is written once.
  const auto movedAt = std::chrono::steady_clock::now();
  EXPECT_NE(RestUpdate(restPort, "moved/target/1", "1").find(" 200 "), std::string::npos);
  const auto writeByName = [&] {
    for (int i = 0; i < kByName; ++i) {
      if (const char* write = kinds[i % std::size(kinds)].Write; *write) {
        EXPECT_NE(RestUpdate(restPort, "n" + std::to_string(i) + "/" + write, "1").find(" 200 "), std::string::npos);
      }
    }
  };
  writeByName();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string value = std::to_string(round);
    const auto fired = std::chrono::steady_clock::now();
    const size_t hooksBefore = hooks.Requests().size();
    const size_t mailsBefore = mail.Mails().size();
    EXPECT_NE(RestUpdate(restPort, "d/in", value).find(" 200 "), std::string::npos);
    EXPECT_NE(RestUpdate(restPort, "router/output/0/routing", value).find(" 200 "), std::string::npos);
    EXPECT_NE(RestUpdate(restPort, "hook/target/1", value).find(" 200 "), std::string::npos);
    EXPECT_NE(RestUpdate(restPort, "mail/target/1", value).find(" 200 "), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return RestGet(restPort, "/parameters/d/out").find("\r\n\r\n" + value) != std::string::npos; }, 2s))
        << "the rule";
    EXPECT_TRUE(router.WaitForReceived("VIDEO OUTPUT ROUTING:\r\n0 " + value + "\r\n", 2s)) << "the router by address";
    EXPECT_TRUE(WaitUntil([&] { return hooks.Requests().size() > hooksBefore; }, 2s)) << "the web hook by address";
    EXPECT_TRUE(WaitUntil([&] { return mail.Mails().size() > mailsBefore; }, 2s)) << "the mail server by hosts-file name";
    EXPECT_TRUE(ProbeRoundTrip(restPort, "r" + value, 2s)) << "the MQTT broker by address";
    EXPECT_LT(std::chrono::steady_clock::now() - fired, 2s + 500ms);
    writeByName();
  }
  // The connections' connect time-out (10 s) ends their lookups.
  EXPECT_TRUE(WaitUntil([&] { return output().find("Cannot resolve device") != std::string::npos; }, 30s)) << output();
  // Past the redirected request's time-out (10 s), while the lookup of the
  // name it was sent on to goes on (30 s), healthy requests still go out at once.
  ASSERT_EQ(movedHook.Requests().size(), 1u);
  std::this_thread::sleep_until(movedAt + 11s);
  for (const char* value : {"a", "b"}) {
    const size_t hooksBefore = hooks.Requests().size();
    EXPECT_NE(RestUpdate(restPort, "hook/target/1", value).find(" 200 "), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return hooks.Requests().size() > hooksBefore; }, 2s)) << "the web hook after " << value;
  }
  // The stop comes while a redirected request looks its new host up.
  EXPECT_NE(RestUpdate(restPort, "moved2/target/1", "1").find(" 200 "), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return movedHook.Requests().size() == 2; }, 2s));

  const auto terminated = std::chrono::steady_clock::now();
  ::kill(child.Pid(), SIGTERM);
  const int status = child.Wait(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - terminated, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output();
  EXPECT_NE(output().find("Application closing"), std::string::npos);
}
