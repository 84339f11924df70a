/*
 * Keeps one instance per user by binding a stream socket in the abstract namespace, named by the
 * identifier plus the user ID. Acquire either wins the bind and starts a listener thread, or
 * connects to the winner and sends it a one-line raise request. The listener waits on the socket
 * and on a self-pipe. Release writes a byte to the pipe to wake the listener, joins it and closes
 * the descriptors; the destructor calls Release.
 */
#include "Classes/Program/SingleInstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

const char* const kMainWindowIdentifier = "com.vantorel.connect.MainWindow";

namespace {

constexpr char kRaiseRequest[] = "raise\n";

// Abstract-namespace address: a leading NUL, then the name (no file on disk,
// nothing left behind by a crash).
socklen_t MakeAddress(const std::string& iName, sockaddr_un& oAddress)
{
  std::memset(&oAddress, 0, sizeof oAddress);
  oAddress.sun_family = AF_UNIX;
  // Example: sun_path holds 108 bytes, so at most 107 name bytes follow the leading NUL.
  const size_t length = std::min(iName.size(), sizeof oAddress.sun_path - 1);
  std::memcpy(oAddress.sun_path + 1, iName.data(), length);
  // The length counts exactly the bytes used, because abstract names are delimited by this length
  // and not by a terminating NUL.
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
}

} // namespace

// A suffix such as ".1000" keeps the sockets of two users apart.
TSingleInstance::TSingleInstance(std::string iIdentifier)
  : fName(std::move(iIdentifier) + "." + std::to_string(::getuid()))
{
}

TSingleInstance::~TSingleInstance()
{
  Release();
}

bool TSingleInstance::Acquire(std::function<void()> iOnRaise)
{
  sockaddr_un address;
  const socklen_t length = MakeAddress(fName, address);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true; // no local sockets: do not keep the program from starting
  // Only the first process can bind the name. The listen backlog of 4 bounds how many raise
  // requests can queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
    // Without the wake pipe, Release could not stop a listener, so no thread is started. The
    // program still runs as the sole instance but does not answer raise requests.
    if (::pipe2(fWakePipe, O_CLOEXEC) != 0) {
      ::close(fd);
      return true;
    }
    fListenFd = fd;
    fOnRaise = std::move(iOnRaise);
    // The thread captures this, so the object must stay in place while it runs. Copy and
    // assignment are deleted.
    fThread = std::thread([this] { ListenLoop(); });
    return true;
  }
  ::close(fd);

  // The name is taken: ask its owner to raise its window.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The name is held by another process, so false is returned even when no client socket can be
  // made.
  if (client < 0) return false;
  // connect can fail if the owner exits in between. False is returned either way.
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0)
    (void)!::send(client, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL);
  ::close(client);
  return false;
}

bool TSingleInstance::AskRunningInstanceToRaise(const std::string& iIdentifier)
{
  sockaddr_un address;
  const socklen_t length = MakeAddress(iIdentifier + "." + std::to_string(::getuid()), address);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return false;
  // Unlike Acquire, the result tells whether an instance actually accepted the connection.
  const bool answered = ::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (answered) (void)!::send(client, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL);
  ::close(client);
  return answered;
}

void TSingleInstance::Release()
{
  // Only a started listener needs waking. The byte on the pipe makes its poll return, so join does
  // not wait forever.
  if (fThread.joinable()) {
    (void)!::write(fWakePipe[1], "x", 1);
    fThread.join();
  }
  // Every descriptor is reset to -1, so a second Release, such as the destructor's after an
  // explicit call, closes nothing twice.
  for (int* fd : {&fListenFd, &fWakePipe[0], &fWakePipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TSingleInstance::ListenLoop()
{
  for (;;) {
    // Rebuilt on each turn because poll writes into revents.
    pollfd fds[2] = {{fListenFd, POLLIN, 0}, {fWakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe ends the loop.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the short request with a bound on time, so a silent client cannot block us.
    char buffer[16] = {};
    pollfd clientPoll{client, POLLIN, 0};
    // recv reads at most 15 bytes into a zeroed buffer, so the text stays NUL-terminated. It must
    // begin with "raise\n" for fOnRaise to run.
    if (::poll(&clientPoll, 1, 1000) > 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer - 1, 0);
      if (got > 0 && std::strncmp(buffer, kRaiseRequest, sizeof kRaiseRequest - 1) == 0 && fOnRaise) {
        try {
          fOnRaise();
        } catch (...) {
          // A failing raise must not end the listener.
        }
      }
    }
    ::close(client);
  }
}
