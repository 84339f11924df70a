/*
 * Implements the shared test helpers on POSIX calls and Linux's /proc: a folder that removes
 * itself, a polling wait, a child-process wrapper, PATH and port lookups, and counts of this
 * process's threads and descriptors. TChildProcess keeps one pid in fPid, where -1 means no child.
 * Start refuses a second child, and Running, Wait and Stop set fPid back to -1 once the child is
 * reaped, so the destructor's Stop does nothing after an earlier successful Wait. WaitUntil is the
 * polling loop that Wait and callers elsewhere share. FreeTcpPort probes ports with a bind that is
 * released at once, so a port is only known free at the moment of the probe.
 */
#include "support/TestUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

// Start copies the parent's environment from here, so the child inherits it.
extern char** environ;

namespace testutil {

TTempDir::TTempDir(const std::string& iPrefix)
{
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; a failure throws,
  // so no object with an unusable path exists.
  std::string pattern = (std::filesystem::temp_directory_path() / (iPrefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fPath = pattern;
}

TTempDir::~TTempDir()
{
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  std::error_code ignored;
  std::filesystem::remove_all(fPath, ignored);
}

bool WaitUntil(const std::function<bool()>& iCondition, std::chrono::milliseconds iTimeout)
{
  const auto end = std::chrono::steady_clock::now() + iTimeout;
  for (;;) {
    if (iCondition()) return true;
    // One last check after the deadline lets a condition that became true during the final sleep
    // still count; a zero timeout therefore checks twice.
    if (std::chrono::steady_clock::now() >= end) return iCondition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TChildProcess::~TChildProcess()
{
  Stop();
}

int SocketLinkedTo(const std::string& iAddress, int iPort)
{
  in_addr wanted{};
  // inet_pton accepts only a dotted IPv4 address, so a host name such as "localhost" gives -1
  // here.
  if (::inet_pton(AF_INET, iAddress.c_str(), &wanted) != 1) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    int fd = -1;
    const char* name = entry->d_name;
    // "." and ".." fail to parse as numbers, and the directory stream's own descriptor is skipped.
    if (std::from_chars(name, name + std::strlen(name), fd).ec != std::errc() || fd == ::dirfd(fds)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails on non-sockets and unconnected sockets, so only connected IPv4 peers are
    // compared; port and address are both compared in network byte order.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (peer.sin_port == htons(uint16_t(iPort)) && peer.sin_addr.s_addr == wanted.s_addr) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

int SocketOption(int iSocket, int iLevel, int iName)
{
  int value = -1;
  socklen_t size = sizeof value;
  // EXPECT_EQ only records a failure and carries on, so the -1 preset in value is what comes back.
  EXPECT_EQ(::getsockopt(iSocket, iLevel, iName, &value, &size), 0) << std::strerror(errno);
  return value;
}

void TChildProcess::Start(const std::vector<std::string>& iArgv, const std::string& iOutputFile,
                          const std::vector<std::string>& iExtraEnvironment)
{
  if (fPid > 0) throw std::runtime_error("child already running");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from /dev/null; its output file is opened in append mode and created with mode
  // 0600 when missing, and the dup2 makes standard error share that same open file.
  const std::string output = iOutputFile.empty() ? "/dev/null" : iOutputFile;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  std::vector<char*> argv;
  // The pointers stay valid because iArgv outlives the spawn call.
  for (const auto& a : iArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  // Extra entries follow the inherited ones and nothing is removed, so a name given here that is
  // already set appears twice.
  for (const auto& e : iExtraEnvironment) environment.push_back(e);
  std::vector<char*> envp;
  // envp points into the strings of environment, which must not change until the spawn.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no slash, and returns an error number instead of
  // setting errno, hence strerror(rc).
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + iArgv[0] + ": " + std::strerror(rc));
  fPid = pid;
}

bool TChildProcess::Running()
{
  if (fPid <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs; only a reaped child clears fPid, and any other result
  // counts as running.
  const pid_t rc = ::waitpid(fPid, &status, WNOHANG);
  if (rc == fPid) {
    fPid = -1;
    return false;
  }
  return true;
}

int TChildProcess::Wait(std::chrono::milliseconds iTimeout)
{
  if (fPid <= 0) return -1;
  int status = -1;
  const bool ended = WaitUntil(
    [&] {
      const pid_t rc = ::waitpid(fPid, &status, WNOHANG);
      // A waitpid error also ends the wait: fPid is then cleared and status keeps its -1.
      return rc == fPid || rc < 0;
    },
    iTimeout);
  if (!ended) return -1;
  fPid = -1;
  return status;
}

int TChildProcess::Stop(std::chrono::milliseconds iGrace)
{
  if (fPid <= 0) return -1;
  ::kill(fPid, SIGTERM);
  // Only a timed-out Wait leaves fPid set; the blocking waitpid then reaps the killed child so
  // none is left behind.
  const pid_t pid = fPid;
  int status = Wait(iGrace);
  if (status == -1 && fPid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    fPid = -1;
  }
  return status;
}

int RunProgram(const std::vector<std::string>& iArgv, const std::string& iOutputFile)
{
  TChildProcess child;
  child.Start(iArgv, iOutputFile);
  const int status = child.Wait(std::chrono::minutes(2));
  if (status == -1) return -1;
  // A child ended by a signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives
  // 137. On the two-minute time-out the destructor stops the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FindProgram(const std::string& iName)
{
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Splits PATH at colons; an empty or relative entry fails the slash check below, so
    // "/usr/bin::bin" tries /usr/bin only.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!folder.starts_with('/')) continue;  // relative entries depend on the working folder
    const std::string candidate = (std::filesystem::path(folder) / iName).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool NpmPeersAvailable(std::initializer_list<std::string_view> iPackages)
{
  const std::filesystem::path modules = std::filesystem::path(ORDALINK_TEST_DATA_DIR) / "peers" / "node_modules";
  for (std::string_view package : iPackages)
    if (!std::filesystem::exists(modules / package / "package.json")) return false;
  // node is looked up last, after every package folder is found.
  return !FindProgram("node").empty();
}

namespace {

// Whether a TCP port is free on every address (the program binds 0.0.0.0).
bool TcpPortBindable(int iPort)
{
  // SOCK_CLOEXEC keeps the probe socket out of any child spawned meanwhile by another thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16_t(iPort));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeTcpPort()
{
  // Below the system's ephemeral range (32768 and up by default): a port
  // handed out there could be taken again, between this call and the bind
  // that follows, by any socket bound to port 0 or any outgoing link of the
  // tests running beside this one.
  static std::atomic<unsigned> sequence{0};
  // The seed mixes the pid, a per-process call counter and the clock, so parallel test processes
  // and repeated calls start at different ports; unsigned arithmetic wraps silently.
  const unsigned seed = unsigned(::getpid()) * 7919u + sequence.fetch_add(1) * 104729u +
                        unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned i = 0; i < 500; ++i) {
    // Ports stay in 20000..31999. With seed 5 and i = 1: 5 + 2654435761 = 2654435766, which modulo
    // 12000 is 11766, giving port 31766.
    const int port = 20000 + int((seed + i * 2654435761u) % 12000u);
    if (TcpPortBindable(port)) return port;
  }
  // After 500 failed probes the kernel picks the port on loopback instead, from its own range for
  // port 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool PortAccepts(int iPort)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(iPort));
  // The connect succeeds only while something listens there; on loopback a closed port is refused
  // at once.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::filesystem::path& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  std::stringstream text;
  // A missing or unreadable file yields an empty string rather than an exception.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& iPath, const std::string& iText)
{
  std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
  out << iText;
  // The check after writing also catches a file that could not be opened, since the stream is then
  // already bad.
  if (!out) throw std::runtime_error("cannot write " + iPath.string());
}

size_t ProcessThreadCount()
{
  size_t count = 0;
  // /proc/self/task holds one entry per thread, and the iterator skips "." and "..".
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

size_t ThreadsNamed(std::string_view iPrefix)
{
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // comm holds the thread's name cut to 15 bytes on Linux, so a longer prefix never matches.
    if (std::getline(comm, name) && name.starts_with(iPrefix)) ++count;
  }
  return count;
}

std::string ProgramPath()
{
  return (std::filesystem::path(ORDALINK_BINARY_DIR) / "src" / "ordalink").string();
}

size_t OpenDescriptorCount()
{
  size_t count = 0;
  // The iterator's own open descriptor on /proc/self/fd is counted too.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

std::multiset<std::string> OpenDescriptorTargets()
{
  std::multiset<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) targets.insert(target.string()); // a descriptor closed meanwhile is left out
  }
  return targets;
}

std::string OpenedSince(const std::multiset<std::string>& iBefore, const std::multiset<std::string>& iNow)
{
  std::vector<std::string> added;
  // set_difference respects repeats: with "socket:[5]" twice now and once before, one copy is
  // reported as added.
  std::set_difference(iNow.begin(), iNow.end(), iBefore.begin(), iBefore.end(), std::back_inserter(added));
  std::string text;
  for (const auto& target : added) text += (text.empty() ? "" : " ") + target;
  return text;
}

bool RaiseDescriptorLimit(size_t iNeeded)
{
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur >= iNeeded)
    return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < iNeeded)
    return false;
  // An unlimited hard limit takes exactly iNeeded, otherwise the soft limit goes up to the hard
  // one: soft 1024, hard 4096 and 2000 needed give 4096.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(iNeeded) : limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace testutil
