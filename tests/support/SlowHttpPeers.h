#pragma once
// HTTP peers that hold a client's request: one that takes connections and
// never answers, one that answers a header line at a time and never ends.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testutil {

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the connections (up to its backlog of 256) and takes the requests, nothing
// ever answers.
class TSilentHttpServer {
public:
  TSilentHttpServer();
  ~TSilentHttpServer();
  TSilentHttpServer(const TSilentHttpServer&) = delete;
  TSilentHttpServer& operator=(const TSilentHttpServer&) = delete;
  int Port() const { return fPort; }
  std::string Url(const std::string& iTarget = "/silent") const;

private:
  int fFd = -1;
  int fPort = 0;
};

// A server on 127.0.0.1 that answers each connection with a status line,
// then one header line every iEvery, never ending the head.
class TDribblingHttpServer {
public:
  explicit TDribblingHttpServer(std::chrono::milliseconds iEvery);
  ~TDribblingHttpServer();
  TDribblingHttpServer(const TDribblingHttpServer&) = delete;
  TDribblingHttpServer& operator=(const TDribblingHttpServer&) = delete;
  int Port() const { return fPort; }
  std::string Url(const std::string& iTarget = "/drip") const;
  // Lines sent to all clients so far.
  int LinesSent() const { return fLines.load(); }

private:
  void Run(std::chrono::milliseconds iEvery);

  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<int> fLines{0};
  std::thread fThread;
};

}  // namespace testutil
