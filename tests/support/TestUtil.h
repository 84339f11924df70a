#pragma once
// Small helpers shared by the tests: temporary folders, waiting on conditions,
// child processes and free loopback ports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testutil {

// A fresh folder below the system's temp folder, removed with everything in it
// when the object goes.
class TTempDir {
public:
  explicit TTempDir(const std::string& iPrefix = "ordalink-test");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  std::string operator/(const std::string& iName) const { return (fPath / iName).string(); }

private:
  std::filesystem::path fPath;
};

// Polls iCondition every millisecond or so until it holds or iTimeout passes.
bool WaitUntil(const std::function<bool()>& iCondition,
               std::chrono::milliseconds iTimeout = std::chrono::seconds(10));

// The descriptor of this process's TCP socket linked to iPort on the IPv4
// address iAddress, or -1: for a look at the options of a link a class made.
int SocketLinkedTo(const std::string& iAddress, int iPort);
// An integer socket option of iSocket (-1 when it cannot be read, which fails the test).
int SocketOption(int iSocket, int iLevel, int iName);

// A child process started from an argument vector (no shell). Its standard
// output and error go to iOutputFile when given, else to /dev/null.
class TChildProcess {
public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Throws std::runtime_error when the program cannot be started.
  void Start(const std::vector<std::string>& iArgv, const std::string& iOutputFile = "",
             const std::vector<std::string>& iExtraEnvironment = {});
  // SIGTERM, then SIGKILL after iGrace; returns the wait status (-1 when not running).
  int Stop(std::chrono::milliseconds iGrace = std::chrono::seconds(5));
  // Waits for the child to end by itself; returns its wait status, or -1 on time-out.
  int Wait(std::chrono::milliseconds iTimeout);
  bool Running();
  pid_t Pid() const { return fPid; }

private:
  pid_t fPid = -1;
};

// Runs a program to its end and returns its exit code (output to iOutputFile or /dev/null).
int RunProgram(const std::vector<std::string>& iArgv, const std::string& iOutputFile = "");

// The full path of the program iName found on PATH; empty when there is none.
std::string FindProgram(const std::string& iName);
// True when node is on PATH and every npm package named is installed in
// tests/peers (scripts/peers-setup).
bool NpmPeersAvailable(std::initializer_list<std::string_view> iPackages);

// A TCP port, free a moment ago on every address, outside the range the
// system hands out to sockets bound to port 0 (so no such socket takes it).
int FreeTcpPort();
// True once something accepts connections on 127.0.0.1:iPort.
bool PortAccepts(int iPort);

// The program as built beside the tests.
std::string ProgramPath();
// The threads of this process now.
size_t ProcessThreadCount();
// The threads of this process now whose name begins with iPrefix.
size_t ThreadsNamed(std::string_view iPrefix);
// The descriptors this process holds open now.
size_t OpenDescriptorCount();
// What this process's descriptors point at ("socket:[inode]", "anon_inode:[eventfd]",
// ...), each as often as it is open.
std::multiset<std::string> OpenDescriptorTargets();
// The targets iNow has that iBefore had not, space-separated: a socket opened
// since is new by its inode even where it took a closed one's number.
std::string OpenedSince(const std::multiset<std::string>& iBefore, const std::multiset<std::string>& iNow);
// Raises this process's descriptor limit to at least iNeeded (up to the hard
// limit); false when the hard limit is below it (the caller skips).
bool RaiseDescriptorLimit(size_t iNeeded);

std::string ReadFile(const std::filesystem::path& iPath);
void WriteFile(const std::filesystem::path& iPath, const std::string& iText);

} // namespace testutil
