/*
 * Provides the helpers the REST API server tests share: a blocking loopback TCP client, WebSocket
 * handshake and frame helpers built on it, a backend fake that records writes, and a wrapper that
 * runs curl and parses its reply. TRawClient keeps every received byte in Bytes, and the frame
 * helpers consume from its front, so callers must read in protocol order. TFakeBackend guards its
 * maps and its publish log with one mutex. Tests can block on WaitPublished until the server
 * thread has called PublishSetParameterValue often enough.
 */
#include "RESTAPITestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/TestUtil.h"

namespace resttest {

TRawClient::~TRawClient()
{
  // Closing here means a client that goes out of scope never leaves its socket open.
  Close();
}

bool TRawClient::Connect(int iPort, const std::string& iAddress, const std::string& iLocalAddress)
{
  // Closing first lets one object reconnect without leaking the earlier descriptor.
  Close();
  const bool v6 = iAddress.find(':') != std::string::npos;
  fFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fFd < 0) return false;
  // A source address is bound only for IPv4. The zero-initialised sin_port is 0, so the system
  // still picks the local port.
  if (!iLocalAddress.empty() && !v6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, iLocalAddress.c_str(), &local.sin_addr);
    if (::bind(fFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      Close();
      return false;
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(iPort));
    ::inet_pton(AF_INET6, iAddress.c_str(), &a.sin6_addr);
    rc = ::connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(iPort));
    ::inet_pton(AF_INET, iAddress.c_str(), &a.sin_addr);
    rc = ::connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // On a failed connect the descriptor is closed, so Fd() reads -1 afterwards.
  if (rc != 0) {
    Close();
    return false;
  }
  return true;
}

void TRawClient::Send(std::string_view iBytes)
{
  // send may accept only part of the data, so the loop advances the view by what was taken. It
  // stops quietly on the first error or zero return.
  while (!iBytes.empty()) {
    // MSG_NOSIGNAL makes a write to a peer that has gone away fail with an error instead of
    // raising SIGPIPE in the test process.
    const ssize_t n = ::send(fFd, iBytes.data(), iBytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    iBytes.remove_prefix(static_cast<size_t>(n));
  }
}

int TRawClient::ReadSome(std::chrono::milliseconds iTimeout)
{
  pollfd p{fFd, POLLIN, 0};
  // poll returning 0 (time-out) or a negative value (error) both yield -1, and nothing is read.
  if (::poll(&p, 1, static_cast<int>(iTimeout.count())) <= 0) return -1;
  char buffer[65536];
  const ssize_t n = ::recv(fFd, buffer, sizeof(buffer), 0);
  if (n < 0) return 0;  // reset counts as closed
  // When recv returns 0 on an orderly close, nothing is appended and 0 is returned.
  Bytes.append(buffer, static_cast<size_t>(n));
  return static_cast<int>(n);
}

bool TRawClient::ReadAtLeast(size_t iCount, std::chrono::milliseconds iTimeout)
{
  // The deadline is fixed once and the remaining time is recomputed on each pass, so many small
  // reads still finish within iTimeout in total.
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (Bytes.size() < iCount) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // On close or time-out the answer depends only on what has already arrived.
    if (ReadSome(left) <= 0) return Bytes.size() >= iCount;
  }
  return true;
}

bool TRawClient::ReadUntil(std::string_view iNeedle, std::chrono::milliseconds iTimeout)
{
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (Bytes.find(iNeedle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // On close or time-out the search is made once more, because the last read may have completed
    // the needle.
    if (ReadSome(left) <= 0) return Bytes.find(iNeedle) != std::string::npos;
  }
  return true;
}

// Any data that arrives while waiting is appended to Bytes, and the wait goes on. Only a close (0)
// ends it with true.
bool TRawClient::WaitClosed(std::chrono::milliseconds iTimeout)
{
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ReadSome(left);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void TRawClient::Close()
{
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
}

bool OpenWebSocket(TRawClient& ioClient, int iPort, const std::string& iExtraHeaders, const std::string& iLocalAddress)
{
  // The handshake always goes to IPv4 loopback. iLocalAddress lets a test appear as a different
  // 127.x peer.
  if (!ioClient.Connect(iPort, "127.0.0.1", iLocalAddress)) return false;
  ioClient.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                iExtraHeaders + "\r\n");
  // The wait stops at the blank line that ends the response head, whatever status the server
  // answers with.
  if (!ioClient.ReadUntil("\r\n\r\n")) return false;
  const size_t end = ioClient.Bytes.find("\r\n\r\n") + 4;
  const std::string head = ioClient.Bytes.substr(0, end);
  // Only the head is removed. Frame bytes the server sent right after the 101 stay in Bytes for
  // ReadServerFrame.
  ioClient.Bytes.erase(0, end);
  // rfind with position 0 is a prefix test, so only a response whose status line starts with
  // "HTTP/1.1 101" counts as success.
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

bool ReadServerFrame(TRawClient& ioClient, TSimpleWSPacket& oPacket, std::chrono::milliseconds iTimeout)
{
  if (!ioClient.ReadAtLeast(2, iTimeout)) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(ioClient.Bytes.data());
  if ((b[1] & 0x80) != 0) return false;  // server frames are never masked
  size_t header = 2;
  uint64_t length = b[1] & 0x7F;
  // A 7-bit length of 126 announces a 16-bit length in bytes 2..3, and 127 announces a 64-bit
  // length in bytes 2..9. Server frames carry no mask key, so the header ends there.
  if (length == 126) header = 4;
  if (length == 127) header = 10;
  if (!ioClient.ReadAtLeast(header, iTimeout)) return false;
  // The pointer is fetched again after every ReadAtLeast, because appending to Bytes can move its
  // storage.
  b = reinterpret_cast<const uint8_t*>(ioClient.Bytes.data());
  if (length >= 126) {
    length = 0;
    // The extended length is big-endian. For example, bytes 0x01 0x00 after a 126 give 256.
    for (size_t i = 2; i < header; ++i) length = (length << 8) | b[i];
  }
  if (!ioClient.ReadAtLeast(header + length, iTimeout)) return false;
  b = reinterpret_cast<const uint8_t*>(ioClient.Bytes.data());
  // FIN and the RSV bits are not checked, so each frame becomes its own packet, fragment or not,
  // with the opcode taken from the low four bits.
  oPacket = TSimpleWSPacket::Create(b[0] & 0x0F);
  oPacket.Payload.assign(b + header, b + header + length);
  // The frame is consumed, so the next call starts at the following frame.
  ioClient.Bytes.erase(0, header + length);
  return true;
}

std::vector<uint8_t> ClientFrame(uint8_t iOpcode, std::string_view iPayload, bool iFin)
{
  // A fixed mask key gives byte-for-byte repeatable frames.
  static const std::array<uint8_t, 4> cKey{0x11, 0x8e, 0x42, 0xf3};
  std::vector<uint8_t> frame;
  AppendWebSocketFrame(frame, iOpcode, std::span(reinterpret_cast<const uint8_t*>(iPayload.data()), iPayload.size()),
                       &cKey);
  // Clearing the top bit drops FIN but keeps the opcode, which is how a test builds the non-final
  // fragments of a message.
  if (!iFin) frame[0] &= 0x7F;
  return frame;
}

uint16_t CloseCodeOf(const TSimpleWSPacket& iClose)
{
  // A close payload shorter than two bytes carries no code, and 0 is returned for it.
  if (iClose.Payload.size() < 2) return 0;
  // The code is big-endian. For example, bytes 0x03 0xE8 give 3*256+232 = 1000.
  return static_cast<uint16_t>((iClose.Payload[0] << 8) | iClose.Payload[1]);
}

// ---------------------------------------------------------------------------

void TFakeBackend::AddParameter(const std::string& iConnection, TParameterInfo iInfo)
{
  std::lock_guard guard(fLock);
  // Both maps are keyed by "connection/parameter", so connection "c" and parameter "p" share the
  // key "c/p".
  const std::string path = iConnection + "/" + iInfo.ID;
  fInfos[path] = iInfo;
  // try_emplace keeps a state already set through SetState, even when the info is added again.
  fStates.try_emplace(path);
}

void TFakeBackend::SetState(const std::string& iConnection, const std::string& iParameter, TParameterValue iValue)
{
  std::lock_guard guard(fLock);
  // operator[] creates the state if missing, so a parameter can have a state without any info.
  TParameterState& state = fStates[iConnection + "/" + iParameter];
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = true;
}

bool TFakeBackend::TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                                       TParameterInfo& oInfo)
{
  std::lock_guard guard(fLock);
  auto it = fInfos.find(iConnectionID + "/" + iParameter);
  if (it == fInfos.end()) return false;
  oInfo = it->second;
  return true;
}

bool TFakeBackend::TryGetParameterState(const std::string& iConnectionID, const std::string& iParameter,
                                        TParameterState& oState)
{
  std::lock_guard guard(fLock);
  auto it = fStates.find(iConnectionID + "/" + iParameter);
  if (it == fStates.end()) return false;
  oState = it->second;
  return true;
}

void TFakeBackend::PublishSetParameterValue(TSetParameterValueMessage iMessage)
{
  {
    std::lock_guard guard(fLock);
    fPublished.push_back(std::move(iMessage));
  }
  // The notify happens after the lock is released, so a woken waiter can take the lock at once.
  fChanged.notify_all();
}

std::vector<TSetParameterValueMessage> TFakeBackend::Published()
{
  std::lock_guard guard(fLock);
  // A copy is returned, so callers can inspect it while the server keeps publishing.
  return fPublished;
}

bool TFakeBackend::WaitPublished(size_t iCount, std::chrono::milliseconds iTimeout)
{
  std::unique_lock lock(fLock);
  // The predicate form survives spurious wake-ups and returns immediately if enough messages are
  // already logged. At the time-out it returns the predicate's value.
  return fChanged.wait_for(lock, iTimeout, [&] { return fPublished.size() >= iCount; });
}

// ---------------------------------------------------------------------------

std::string THttpReply::Header(const std::string& iLowerName) const
{
  auto it = Headers.find(iLowerName);
  return it == Headers.end() ? std::string() : it->second;
}

THttpReply Curl(const std::vector<std::string>& iArgs)
{
  testutil::TTempDir dir("ordalink-curl");
  const std::string out = dir / "reply";
  // With -i the status lines and headers go into the output file ahead of the body. A curl exit
  // status other than 0 returns the default reply with Code 0.
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20", "-o", out};
  argv.insert(argv.end(), iArgs.begin(), iArgs.end());
  THttpReply reply;
  if (testutil::RunProgram(argv) != 0) return reply;
  std::string text = testutil::ReadFile(out);
  // Skip interim replies (curl prints all of them).
  for (;;) {
    const size_t end = text.find("\r\n\r\n");
    // Without a complete head, the reply is returned as parsed so far.
    if (end == std::string::npos) return reply;
    std::istringstream head(text.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream status(line);
    std::string version;
    status >> version >> reply.Code;
    std::getline(status, reply.Reason);
    if (!reply.Reason.empty() && reply.Reason.front() == ' ') reply.Reason.erase(0, 1);
    // The headers are cleared on each pass, so only the final response's headers remain.
    reply.Headers.clear();
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Names are lower-cased to match what Header expects. A multimap keeps repeated headers such
      // as several Set-Cookie lines.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.Headers.emplace(name, value);
    }
    text.erase(0, end + 4);
    if (reply.Code >= 200) break;
  }
  // Whatever follows the final head is the body, unchanged.
  reply.Body = text;
  return reply;
}

} // namespace resttest
