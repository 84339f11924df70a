#include "support/SlowHttpPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testutil {

namespace {

// A listening socket on 127.0.0.1 and its port (0 when it failed).
int ListenLoopback(int iBacklog, int& oPort)
{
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
    if (::poll(&listen, 1, 10) > 0) {
      const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) clients.push_back({client, 0});
    }
    if (std::chrono::steady_clock::now() < nextLine) continue;
    nextLine += iEvery;
    for (auto client = clients.begin(); client != clients.end();) {
      char request[4096];
      while (::recv(client->Fd, request, sizeof request, 0) > 0) {
      }
      const std::string line =
          client->Lines == 0 ? "HTTP/1.1 200 OK\r\n" : "X-Drip: " + std::to_string(client->Lines) + "\r\n";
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

}  // namespace testutil
