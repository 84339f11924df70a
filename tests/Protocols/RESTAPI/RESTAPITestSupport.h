#pragma once
// Helpers for the REST API server tests: a raw TCP client, a backend that
// records writes, and curl as a real HTTP client.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Protocols/RESTAPI/RESTAPIServer.h"

namespace resttest {

// A blocking TCP client on loopback with read time-outs.
class TRawClient {
public:
  TRawClient() = default;
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  // iLocalAddress: the source address (another 127.x address plays another
  // peer); empty: the system's choice.
  bool Connect(int iPort, const std::string& iAddress = "127.0.0.1", const std::string& iLocalAddress = "");
  void Send(std::string_view iBytes);
  void Send(const std::vector<uint8_t>& iBytes) { Send(std::string_view(reinterpret_cast<const char*>(iBytes.data()), iBytes.size())); }
  // Reads until iBytes holds at least iCount bytes; false on time-out or close.
  bool ReadAtLeast(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  // Reads until iBytes contains iNeedle.
  bool ReadUntil(std::string_view iNeedle, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  // Reads until the peer closes (true) or the time-out passes (false).
  bool WaitClosed(std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  void Close();
  int Fd() const { return fFd; }

  std::string Bytes;  // everything received and not consumed by the caller

private:
  // One read; 0 on close, -1 on time-out or error.
  int ReadSome(std::chrono::milliseconds iTimeout);
  int fFd = -1;
};

// Opens a WebSocket on "/ws": sends the handshake and consumes the 101 answer.
bool OpenWebSocket(TRawClient& ioClient, int iPort, const std::string& iExtraHeaders = "",
                   const std::string& iLocalAddress = "");
// Reads one server frame (unmasked) from ioClient.Bytes, reading more as needed.
bool ReadServerFrame(TRawClient& ioClient, TSimpleWSPacket& oPacket,
                     std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
// A masked client frame.
std::vector<uint8_t> ClientFrame(uint8_t iOpcode, std::string_view iPayload, bool iFin = true);
// The status code of a close frame's payload; 0 when it carries none.
uint16_t CloseCodeOf(const TSimpleWSPacket& iClose);

class TFakeBackend final : public IRESTAPIBackend {
public:
  void AddParameter(const std::string& iConnection, TParameterInfo iInfo);
  void SetState(const std::string& iConnection, const std::string& iParameter, TParameterValue iValue);

  bool TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                           TParameterInfo& oInfo) override;
  bool TryGetParameterState(const std::string& iConnectionID, const std::string& iParameter,
                            TParameterState& oState) override;
  void PublishSetParameterValue(TSetParameterValueMessage iMessage) override;

  std::vector<TSetParameterValueMessage> Published();
  bool WaitPublished(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::map<std::string, TParameterInfo> fInfos;
  std::map<std::string, TParameterState> fStates;
  std::vector<TSetParameterValueMessage> fPublished;
};

struct THttpReply {
  int Code = 0;
  std::string Reason;
  std::multimap<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& iLowerName) const;
};

// Runs curl with the arguments (plus -s -i and a time limit) and parses the
// last reply it printed. Code 0 when curl failed.
THttpReply Curl(const std::vector<std::string>& iArgs);

} // namespace resttest
