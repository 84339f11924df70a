/*
 * Drives the program under test as a headless child process and talks to it over loopback sockets.
 * StartHeadlessProgram writes the configuration and launches the child, retrying while another
 * instance refuses it. The Rest* helpers send one HTTP request per connection and read until the
 * server closes. ProbeRoundTrip combines RestUpdate and RestGet to time how long a value takes to
 * travel from one configured connection to the other. ProcessStatusField reads figures from /proc
 * for the child's pid.
 */
#include "support/HeadlessProgram.h"

#include "support/FakePeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace testutil {

using namespace std::chrono_literals;

// Wraps iConnections in a {"Connections":[...]} object, so an empty string gives an empty list;
// the folder is created first so the write finds it.
void StartHeadlessProgram(TChildProcess& ioChild, const std::filesystem::path& iDir, const std::string& iConnections)
{
  std::filesystem::create_directories(iDir / "root");
  WriteFile(iDir / "root" / "config.json", R"({"Connections":[)" + iConnections + "]}");
  StartHeadlessProgram(ioChild, iDir);
}

void StartHeadlessProgram(TChildProcess& ioChild, const std::filesystem::path& iDir)
{
  // Up to 120 attempts, each at least a second when the start is refused (500 ms wait plus 500 ms
  // pause), so a blocking instance may take about two minutes to go. A -1 from Wait, or an output
  // without the refusal message, ends the loop and leaves ioChild as started.
  for (int attempt = 0; attempt < 120; ++attempt) {
    ioChild.Start({ProgramPath(), "--mode", "headless", "-rootfolder", (iDir / "root").string()},
                  (iDir / "out.txt").string());
    if (ioChild.Wait(500ms) == -1 || ReadFile(iDir / "out.txt").find("Another instance is running") == std::string::npos)
      break;
    std::this_thread::sleep_for(500ms);
  }
}

void ExpectOrderlyHeadlessEnd(TChildProcess& ioChild, const std::filesystem::path& iDir)
{
  const auto terminated = std::chrono::steady_clock::now();
  ::kill(ioChild.Pid(), SIGTERM);
  const int status = ioChild.Wait(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - terminated, 5s);
  // The child's output is appended to the failure message.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(iDir / "out.txt");
}

int ConnectLoopback(int iPort)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in remote = Loopback(iPort);
  // The descriptor is closed on a failed connect, so the caller gets either a connected socket it
  // owns or -1.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string RestExchange(int iPort, const std::string& iRequest)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const sockaddr_in remote = Loopback(iPort);
  // Both directions time out after 2 s, so a silent server makes recv fail and the loop end with
  // what arrived so far.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string reply;
  // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process; a short
  // send counts as failure and yields an empty reply.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
      ::send(fd, iRequest.data(), iRequest.size(), MSG_NOSIGNAL) == ssize_t(iRequest.size())) {
    char buffer[4096];
    // Reads until the peer closes (the requests ask for Connection: close), an error, or the
    // receive timeout.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
  }
  ::close(fd);
  return reply;
}

std::string RestGet(int iPort, const std::string& iPath)
{
  return RestExchange(iPort, "GET " + iPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string RestUpdate(int iPort, const std::string& iParameter, const std::string& iValue)
{
  // The body is sent as is, not URL-encoded; for parameter "probe-out/probe/v" and value "7" it is
  // 46 bytes, the figure put in Content-Length.
  const std::string body = "parameter=" + iParameter + "&force=true&value=" + iValue;
  return RestExchange(iPort, "POST /update HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string MQTTConnectionJson(const std::string& iID, int iPort, const std::string& iMore)
{
  return R"({"Type":"MQTT","ID":")" + iID + R"(","MQTT":{"Enabled":false},"Host":"127.0.0.1","Port":)" +
         std::to_string(iPort) + (iMore.empty() ? "" : "," + iMore) + "}";
}

std::string ProbeConnectionsJson(int iPort)
{
  return MQTTConnectionJson("probe-out", iPort, R"("PublishedTopics":["probe/v"])") + "," +
         MQTTConnectionJson("probe-in", iPort, R"("SubscribedTopics":["probe/v"])");
}

std::optional<std::chrono::milliseconds> ProbeRoundTrip(int iRestPort, const std::string& iValue,
                                                        std::chrono::milliseconds iLimit)
{
  const auto begin = std::chrono::steady_clock::now();
  // The clock starts before the write, so the figure includes the POST itself; any reply without "
  // 200 " in it counts as a refused write.
  if (RestUpdate(iRestPort, "probe-out/probe/v", iValue).find(" 200 ") == std::string::npos) return std::nullopt;
  // Matches the value right after the blank line that ends the head, that is, at the start of the
  // body, checked through WaitUntil until iLimit.
  if (!WaitUntil([&] { return RestGet(iRestPort, "/parameters/probe-in/probe/v").find("\r\n\r\n" + iValue) != std::string::npos; },
                 iLimit))
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

long ProcessStatusField(pid_t iPid, const std::string& iField)
{
  std::istringstream status(ReadFile("/proc/" + std::to_string(iPid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(iField + ":", 0) == 0) return std::stol(line.substr(iField.size() + 1));
  return -1;
}

}  // namespace testutil
