#include "support/NetworkNamespace.h"
#include "support/TestUtil.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

namespace {

// Runs ip with iArgs, its output dropped; true when it succeeded.
bool RunIp(std::vector<std::string> iArgs)
{
  // The ip program lives in /usr/sbin or /sbin, which a test's PATH may lack.
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    return std::string();
  }();
  if (path.empty()) return false;
  iArgs.insert(iArgs.begin(), path);
  TChildProcess ip;
  ip.Start(iArgs);
  const int status = ip.Wait(std::chrono::seconds(30));
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool IpToolAvailable()
{
  return RunIp({"-V"});
}

TNetworkNamespace::TNetworkNamespace()
{
  // Names and a /30 of 10/8 from the process ID, so that test programs
  // running side by side do not meet.
  const unsigned id = unsigned(::getpid()) & 0x3fffff;
  fName = fmt::format("ordalink-test-{}", id);
  fOurEnd = fmt::format("olk{}a", id);
  fPeerEnd = fmt::format("olk{}b", id);
  const std::string net = fmt::format("10.{}.{}.", 100 + (id >> 14), (id >> 6) & 0xff);
  const unsigned host = (id & 0x3f) * 4;
  const std::string ourAddress = net + std::to_string(host + 1) + "/30";
  fPeerAddress = net + std::to_string(host + 2);
  RunIp({"netns", "del", fName});  // left over by a test that was killed
  fAvailable = RunIp({"netns", "add", fName}) &&
               RunIp({"link", "add", fOurEnd, "type", "veth", "peer", "name", fPeerEnd}) &&
               RunIp({"link", "set", fPeerEnd, "netns", fName}) &&
               RunIp({"addr", "add", ourAddress, "dev", fOurEnd}) && RunIp({"link", "set", fOurEnd, "up"}) &&
               RunIp({"-n", fName, "addr", "add", fPeerAddress + "/30", "dev", fPeerEnd}) &&
               RunIp({"-n", fName, "link", "set", fPeerEnd, "up"}) &&
               RunIp({"-n", fName, "link", "set", "lo", "up"});
}

TNetworkNamespace::~TNetworkNamespace()
{
  RunIp({"netns", "del", fName});
  RunIp({"link", "del", fOurEnd});  // gone with the namespace, unless the pair never got there
}

void TNetworkNamespace::RunInside(const std::function<void()>& iWork)
{
  std::exception_ptr error;
  std::thread inside([&] {
    try {
      const int fd = ::open(("/var/run/netns/" + fName).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open the namespace " + fName);
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("cannot enter the namespace " + fName);
      iWork();
    } catch (...) {
      error = std::current_exception();
    }
  });
  inside.join();
  if (error) std::rethrow_exception(error);
}

void TNetworkNamespace::HoldLoopback()
{
  // tc comes with ip (iproute2); "ip netns exec" runs it inside.
  if (!RunIp({"netns", "exec", fName, "tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst",
              "1600", "limit", "100000000"}))
    throw std::runtime_error("cannot hold the loopback traffic of " + fName);
}

void TNetworkNamespace::PullCable(bool iPulled)
{
  if (!RunIp({"-n", fName, "link", "set", fPeerEnd, iPulled ? "down" : "up"}))
    throw std::runtime_error("cannot switch " + fPeerEnd);
}

} // namespace testutil
