#pragma once
// HTTP peers that hold a client's request: one that takes connections and
// never answers, one that answers a header line at a time and never ends,
// one whose answer never ends however fast it is read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// A server on 127.0.0.1 that answers each connection with iHead and then
// iRepeated again and again, as fast as the client takes it, until the
// client goes: an endless chunked body (EndlessChunkedBody), or an endless
// header line or header.
class TEndlessHttpServer {
public:
  TEndlessHttpServer(std::string iHead, std::string iRepeated);
  ~TEndlessHttpServer();
  TEndlessHttpServer(const TEndlessHttpServer&) = delete;
  TEndlessHttpServer& operator=(const TEndlessHttpServer&) = delete;
  // "200 OK" with a chunked body of 32 KiB chunks that never ends.
  static std::unique_ptr<TEndlessHttpServer> EndlessChunkedBody();
  int Port() const { return fPort; }
  std::string Url(const std::string& iTarget = "/endless") const;
  // Connections taken so far, and the bytes sent on all of them.
  int Connections() const { return fConnections.load(); }
  uint64_t BytesSent() const { return fBytes.load(); }

private:
  void Run();

  const std::string fHead;
  const std::string fRepeated;
  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<int> fConnections{0};
  std::atomic<uint64_t> fBytes{0};
  std::thread fThread;
};

}  // namespace testutil
