/*
 * Three HTTP peers that misbehave, each on its own loopback port from ListenLoopback. The silent
 * server only listens and never accepts, so the kernel alone completes connections. The dribbling
 * and endless servers each run one thread that polls the listening socket, accepts clients as
 * nonblocking sockets, reads and drops their requests, and writes their answer bit by bit. Each
 * destructor sets the atomic stop flag, joins the thread and closes the listening socket; the
 * thread closes its own clients on the way out.
 */
#include "support/SlowHttpPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace testutil {

namespace {

// A listening socket on 127.0.0.1 and its port (0 when it failed).
int ListenLoopback(int iBacklog, int& oPort)
{
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
  // returned even when a later step fails, with oPort left at 0, so the owner still closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  oPort = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, iBacklog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    oPort = ntohs(address.sin_port);
  return fd;
}

}  // namespace

TSilentHttpServer::TSilentHttpServer()
{
  fFd = ListenLoopback(256, fPort);
}

TSilentHttpServer::~TSilentHttpServer()
{
  if (fFd >= 0) ::close(fFd);
}

std::string TSilentHttpServer::Url(const std::string& iTarget) const
{
  return "http://127.0.0.1:" + std::to_string(fPort) + iTarget;
}

TDribblingHttpServer::TDribblingHttpServer(std::chrono::milliseconds iEvery)
{
  fListen = ListenLoopback(16, fPort);
  fThread = std::thread([this, iEvery] { Run(iEvery); });
}

TDribblingHttpServer::~TDribblingHttpServer()
{
  fStop = true;
  fThread.join();
  if (fListen >= 0) ::close(fListen);
}

std::string TDribblingHttpServer::Url(const std::string& iTarget) const
{
  return "http://127.0.0.1:" + std::to_string(fPort) + iTarget;
}

void TDribblingHttpServer::Run(std::chrono::milliseconds iEvery)
{
  struct TClient {
    int Fd;
    int Lines;  // sent to this client
  };
  std::vector<TClient> clients;
  auto nextLine = std::chrono::steady_clock::now();
  while (!fStop) {
    pollfd listen{fListen, POLLIN, 0};
    // The 10 ms poll keeps the loop checking the stop flag and the line clock often, and at most
    // one connection is accepted per pass.
    if (::poll(&listen, 1, 10) > 0) {
      const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) clients.push_back({client, 0});
    }
    if (std::chrono::steady_clock::now() < nextLine) continue;
    // The clock moves in whole steps from its start, not from now, so after a late pass the missed
    // lines follow in the next passes.
    nextLine += iEvery;
    for (auto client = clients.begin(); client != clients.end();) {
      char request[4096];
      while (::recv(client->Fd, request, sizeof request, 0) > 0) {
      }
      // The first line is the status line, then "X-Drip: 1", "X-Drip: 2" and so on; no empty line
      // ever ends the head.
      const std::string line =
          client->Lines == 0 ? "HTTP/1.1 200 OK\r\n" : "X-Drip: " + std::to_string(client->Lines) + "\r\n";
      // A short or failed send (client gone, or its buffer full) drops the client; erase returns
      // the next element, so the iterator is not advanced.
      if (::send(client->Fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(client->Fd);
        client = clients.erase(client);
        continue;
      }
      ++client->Lines;
      ++fLines;
      ++client;
    }
  }
  for (const TClient& client : clients) ::close(client.Fd);
}

TEndlessHttpServer::TEndlessHttpServer(std::string iHead, std::string iRepeated)
    : fHead(std::move(iHead)), fRepeated(std::move(iRepeated))
{
  fListen = ListenLoopback(64, fPort);
  fThread = std::thread([this] { Run(); });
}

TEndlessHttpServer::~TEndlessHttpServer()
{
  fStop = true;
  fThread.join();
  if (fListen >= 0) ::close(fListen);
}

std::unique_ptr<TEndlessHttpServer> TEndlessHttpServer::EndlessChunkedBody()
{
  constexpr size_t kChunk = 32 * 1024;
  return std::make_unique<TEndlessHttpServer>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                              "Transfer-Encoding: chunked\r\n\r\n",
                                              "8000\r\n" + std::string(kChunk, 'x') + "\r\n");
}

std::string TEndlessHttpServer::Url(const std::string& iTarget) const
{
  return "http://127.0.0.1:" + std::to_string(fPort) + iTarget;
}

void TEndlessHttpServer::Run()
{
  // A flood, not a measurement: on a busy machine the program and the other
  // peers of a test go first.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  struct TClient {
    int Fd;
    size_t Sent;  // bytes of the answer sent to this client
  };
  std::vector<TClient> clients;
  // The head, then the repeated part from any offset: the answer's bytes at a position.
  const auto pending = [this](size_t iSent) -> std::string_view {
    // Example: with a 10-byte head and a 4-byte repeated part, after 13 bytes sent the view starts
    // at (13 - 10) % 4 = 3, the last byte of the repeated part, so one send never passes the end
    // of a copy.
    if (iSent < fHead.size()) return std::string_view(fHead).substr(iSent);
    return std::string_view(fRepeated).substr((iSent - fHead.size()) % fRepeated.size());
  };
  while (!fStop) {
    std::vector<pollfd> fds{{fListen, POLLIN, 0}};
    // Clients accepted in this pass are appended after fds is built, so fds[i] still matches
    // clients[i - 1] below and the new ones are polled from the next pass.
    for (const TClient& client : clients) fds.push_back({client.Fd, POLLIN | POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        clients.push_back({client, 0});
        ++fConnections;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      TClient& client = clients[i - 1];
      bool open = !(fds[i].revents & (POLLHUP | POLLERR));
      if (open && (fds[i].revents & POLLIN)) {
        char request[4096];
        // recv gives 0 when the client closed its side; -1 with nothing to read keeps the client.
        open = ::recv(client.Fd, request, sizeof request, 0) != 0;  // the request is read and dropped
      }
      // A few buffers at a time, so that every client and the stop get their turn.
      for (int round = 0; open && (fds[i].revents & POLLOUT) && round < 64; ++round) {
        const std::string_view bytes = pending(client.Sent);
        const ssize_t sent = ::send(client.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
          // Only a full buffer or an interrupted call keeps the client; a 0 return or any other
          // error closes it.
          open = sent < 0 && (errno == EAGAIN || errno == EINTR);
          break;
        }
        client.Sent += size_t(sent);
        fBytes += uint64_t(sent);
      }
      if (!open) {
        ::close(client.Fd);
        // Marked with -1 and removed after the loop, so the indices into clients stay in step with
        // fds while it runs.
        client.Fd = -1;
      }
    }
    std::erase_if(clients, [](const TClient& iClient) { return iClient.Fd < 0; });
  }
  for (const TClient& client : clients) ::close(client.Fd);
}

}  // namespace testutil
