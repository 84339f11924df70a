#pragma once
// A plain TCP client for one short exchange on the calling thread, such as a
// dialog's "Retrieve From Device": connect with a time-out, read what arrives
// until a deadline, write. No reconnecting, no threads; the socket is closed
// when the object goes.

#include <chrono>
#include <string>
#include <string_view>

class TBlockingTCPClient {
public:
  using TClock = std::chrono::steady_clock;

  TBlockingTCPClient() = default;
  ~TBlockingTCPClient();
  TBlockingTCPClient(const TBlockingTCPClient&) = delete;
  TBlockingTCPClient& operator=(const TBlockingTCPClient&) = delete;

  // Resolves iHost and connects to the first address that answers within
  // iTimeout. ESocketError with the reason otherwise.
  void Connect(const std::string& iHost, int iPort, std::chrono::milliseconds iTimeout);
  // The bytes that arrived, waiting at most until iDeadline: empty when the
  // deadline passed first. ESocketError when the peer closed or the link failed.
  std::string ReadUntil(TClock::time_point iDeadline);
  void Write(std::string_view iBytes, std::chrono::milliseconds iTimeout);

private:
  int fSocket = -1;
};
