// The real program, headless, with a REST API, an Ember+ provider and a
// VirtualCore ECP server, under a descriptor limit set in the child: 1,100
// idle connections against each server (or WebSocket requests against the
// REST API). The process must stay alive, not spin, write a few clear lines
// instead of one per client, and the REST API must answer again; with the
// usual limit the three servers' bounds leave room for each other.

#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

sockaddr_in Loopback(int iPort)
{
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(iPort));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  return remote;
}

// Non-blocking connects from 127.0.0.1; the kernel completes them whether
// the server accepts or not.
std::vector<int> OpenIdleConnections(int iPort, size_t iCount)
{
  std::vector<int> fds;
  const sockaddr_in remote = Loopback(iPort);
  for (size_t i = 0; i < iCount; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    fds.push_back(fd);
  }
  return fds;
}

// Connections from 127.0.0.1 that each ask for a WebSocket (and then stay).
std::vector<int> OpenWebSocketRequests(int iPort, size_t iCount)
{
  static constexpr std::string_view cRequest =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> fds;
  const sockaddr_in remote = Loopback(iPort);
  for (size_t i = 0; i < iCount; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0)
      (void)!::send(fd, cRequest.data(), cRequest.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// The reply to one GET, or "" when the server did not answer in time.
std::string Get(int iPort, const std::string& iPath)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in remote = Loopback(iPort);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string request = "GET " + iPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t iPid)
{
  std::string stat = ReadFile("/proc/" + std::to_string(iPid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t CountLines(const std::string& iText, std::string_view iPart1, std::string_view iPart2 = {})
{
  size_t count = 0;
  std::istringstream lines(iText);
  for (std::string line; std::getline(lines, line);)
    if (line.find(iPart1) != std::string::npos && line.find(iPart2) != std::string::npos) ++count;
  return count;
}

TEST(DescriptorExhaustion, ServersSurviveAThousandIdleClientsEach)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(::access("/usr/bin/prlimit", X_OK) == 0, "prlimit (Debian package util-linux)");

  struct Case {
    int DescriptorLimit;
    // The REST API's flood: WebSocket requests (else connections that send nothing).
    bool WebSockets;
    // With the usual limit, every server's bounds together leave room: no
    // shortage, whatever the clients do.
    bool RoomForAll;
    // Idle clients of its own are dropped at the header deadline, so the REST
    // API answers while the flood holds; WebSockets from loopback may take
    // all its slots (loopback has no share), so it answers once they go.
    bool AnswersDuringFlood;
  };
  for (const Case& c : {Case{1024, false, true, true}, Case{1024, true, true, false}, Case{200, false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.DescriptorLimit) + (c.WebSockets ? " WebSockets" : " idle"));
#ifdef __SANITIZE_ADDRESS__
    // Out of descriptors, the sanitizers' own memory checks (they need a
    // pipe) fail and report false errors that end the program.
    if (!c.RoomForAll) continue;
#endif
    TTempDir dir("ordalink-descriptors");
    const int restPort = FreeTcpPort();
    const int emberPort = FreeTcpPort();
    const int ecpPort = FreeTcpPort();
    std::filesystem::create_directories(dir.Path() / "root");
    WriteFile(dir.Path() / "root" / "config.json",
              R"({"Connections":[{"Type":"Dummy","ID":"d","Parameters":["x,I,1"],"MQTT":{"Enabled":false}},)"
              R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "},"
              R"({"Type":"EmberPlusProvider","ID":"ember","Port":)" + std::to_string(emberPort) + "},"
              R"({"Type":"VirtualCore","ID":"vc","MQTT":{"Enabled":false},"ECPServerEnabled":true,"ECPServerPort":)" +
                  std::to_string(ecpPort) + "}]}");
    const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
    TChildProcess child;
    child.Start({"/usr/bin/prlimit", "--nofile=" + std::to_string(c.DescriptorLimit), "--", program, "--mode",
                 "headless", "-rootfolder", (dir.Path() / "root").string()},
                (dir.Path() / "out.txt").string());
    const std::string read = "/parameters/d/x";
    ASSERT_TRUE(WaitUntil([&] { return Get(restPort, read).find("\r\n\r\n1") != std::string::npos; }, 30s))
        << output();
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(emberPort) && PortAccepts(ecpPort); }, 30s)) << output();

    std::vector<int> attackers;
    for (int port : {ecpPort, emberPort})
      for (int fd : OpenIdleConnections(port, 1100)) attackers.push_back(fd);
    for (int fd : c.WebSockets ? OpenWebSocketRequests(restPort, 1100) : OpenIdleConnections(restPort, 1100))
      attackers.push_back(fd);
    ASSERT_EQ(attackers.size(), 3300u);
    // Each server says that it turns clients away (or, short of descriptors,
    // that it cannot take them), in a line, not a line per client. The REST
    // API turns none of its idle clients away: it stops accepting while its
    // clients still sending a header are at their bound and drops each at the
    // header deadline, so the kernel's backlog holds the rest.
    const bool restRefuses = c.WebSockets;
    for (const char* server : {"ECP server: ", "Ember+ provider: ", "REST API: "}) {
      if (c.RoomForAll && !restRefuses && std::string_view(server) == "REST API: ") continue;
      EXPECT_TRUE(WaitUntil(
          [&] {
            const std::string log = output();
            return CountLines(log, server, " refused ") > 0 ||
                   (!c.RoomForAll && CountLines(log, server, "cannot take new clients") > 0);
          },
          30s))
          << server << "\n" << output();
    }
    ASSERT_TRUE(child.Running());
    if (c.AnswersDuringFlood) {
      // The REST API answers while the ECP server and the Ember+ provider are full.
      EXPECT_TRUE(WaitUntil([&] { return Get(restPort, read).find("\r\n\r\n1") != std::string::npos; }, 30s))
          << output();
    }
    // Held open, the flood costs no CPU: nothing spins on a readable listener.
    // The backlog of refusals may still be draining (slowly in a sanitizer
    // build), so some 2 s window within 30 s must stay under 1 s of CPU; a
    // spinning thread would take a whole core in every window.
    long spent = 0;
    for (int window = 0; window < 15; ++window) {
      const long before = CpuTicks(child.Pid());
      std::this_thread::sleep_for(2s);
      spent = CpuTicks(child.Pid()) - before;
      if (spent < sysconf(_SC_CLK_TCK)) break;
    }
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK)) << "ticks in the last 2 s: " << spent;

    for (int fd : attackers) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return Get(restPort, read).find("\r\n\r\n1") != std::string::npos; }, 30s))
        << output();
    ASSERT_TRUE(child.Running()) << output();
    const std::string log = output();
    const size_t shortages = CountLines(log, "cannot take new clients");
    if (c.RoomForAll) {
      EXPECT_EQ(shortages, 0u) << log;
      // Each server names its bounds.
      EXPECT_GE(CountLines(log, "ECP server: ", "refused (at most 64 clients in all)"), 1u) << log;
      EXPECT_GE(CountLines(log, "Ember+ provider: ", "refused (at most 100 clients in all)"), 1u) << log;
      if (restRefuses) {
        EXPECT_GE(CountLines(log, "REST API: ", "refused (at most 512 clients in all)"), 1u) << log;
      }
    } else {
      EXPECT_GE(shortages, 1u) << log;
    }
    // A line per burst, not per client.
    for (const char* server : {"ECP server: ", "Ember+ provider: ", "REST API: "}) {
      SCOPED_TRACE(server);
      EXPECT_LE(CountLines(log, server, "cannot take new clients"), 10u) << log;
      EXPECT_LE(CountLines(log, server, " refused "), 10u) << log;
    }
    // It still ends in order.
    ::kill(child.Pid(), SIGTERM);
    const int status = child.Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output();
  }
}

}  // namespace
