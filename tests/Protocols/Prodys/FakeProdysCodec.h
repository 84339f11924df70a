#pragma once
// A scripted Prodys codec on a TFakeTcpPeer: it cuts the bytes it receives
// into frames (code and size little-endian, then the data), records every
// request and answers each through a script. The bytes are built here by
// hand, apart from the connection's own encoder.

#include "Protocols/Prodys/BaseProdysConnection.h"
#include "support/FakePeer.h"
#include "support/ParameterValueText.h"
#include "support/TestUtil.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace prodystest {

// Little-endian 32-bit number.
inline std::string LE(uint32_t iValue)
{
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(char((iValue >> (8 * i)) & 0xFF));
  return bytes;
}

inline std::string Frame(uint32_t iCode, const std::string& iData)
{
  return LE(iCode) + LE(uint32_t(iData.size())) + iData;
}

inline std::string Ack(uint32_t iCode) { return Frame(iCode, LE(iCode) + LE(1)); }

// iText followed by zero bytes up to iSize.
inline std::string Padded(std::string iText, size_t iSize)
{
  iText.resize(iSize, '\0');
  return iText;
}

struct TRequest {
  uint32_t Code = 0;
  std::string Data;
  uint32_t Number() const  // the first 32-bit field
  {
    uint32_t value = 0;
    for (int i = 3; i >= 0 && size_t(i) < Data.size(); --i) value = value << 8 | uint8_t(Data[size_t(i)]);
    return value;
  }
};

class TFakeProdysCodec {
public:
  // The answer's bytes; nothing: no answer at all.
  using TScript = std::function<std::optional<std::string>(const TRequest& iRequest)>;

  explicit TFakeProdysCodec(TScript iScript) : fScript(std::move(iScript))
  {
    fPeer.SetByteRule([this](std::string& ioPending) {
      std::string answer;
      while (ioPending.size() >= 8) {
        const TRequest header{0, ioPending.substr(0, 8)};
        const uint32_t code = header.Number();
        const uint32_t size = TRequest{0, ioPending.substr(4, 4)}.Number();
        if (ioPending.size() < 8 + size) break;
        TRequest request{code, ioPending.substr(8, size)};
        ioPending.erase(0, 8 + size);
        std::optional<std::string> reply;
        {
          std::lock_guard lock(fLock);
          fRequests.push_back(request);
          reply = fScript(request);
        }
        if (reply) answer += *reply;
      }
      return answer;
    });
  }

  int Port() const { return fPeer.Port(); }
  testutil::TFakeTcpPeer& Peer() { return fPeer; }

  void SetScript(TScript iScript)
  {
    std::lock_guard lock(fLock);
    fScript = std::move(iScript);
  }
  std::vector<TRequest> Requests() const
  {
    std::lock_guard lock(fLock);
    return fRequests;
  }
  void ClearRequests()
  {
    std::lock_guard lock(fLock);
    fRequests.clear();
  }
  // Waits until a request matches.
  bool WaitForRequest(const std::function<bool(const TRequest&)>& iMatch)
  {
    return testutil::WaitUntil([&] {
      for (const TRequest& request : Requests())
        if (iMatch(request)) return true;
      return false;
    });
  }
  bool WaitForRequests(size_t iCount)
  {
    return testutil::WaitUntil([&] { return Requests().size() >= iCount; });
  }
  size_t CountOf(const std::function<bool(const TRequest&)>& iMatch) const
  {
    size_t count = 0;
    for (const TRequest& request : Requests()) count += iMatch(request);
    return count;
  }
  // Waits until iMore requests beyond those seen so far match.
  bool WaitForMoreRequests(const std::function<bool(const TRequest&)>& iMatch, size_t iMore)
  {
    const size_t target = CountOf(iMatch) + iMore;
    return testutil::WaitUntil([&] { return CountOf(iMatch) >= target; });
  }

private:
  mutable std::mutex fLock;
  TScript fScript;
  std::vector<TRequest> fRequests;
  testutil::TFakeTcpPeer fPeer;  // last: its thread ends before the rest goes
};

// Short retries and time-out; PollInterval 1 polls every 10 ms.
inline void UseTestTimings(TConnectionContext& ioContext)
{
  ioContext.Timings.RetryInterval = std::chrono::milliseconds(50);
  ioContext.Timings.LinkCheckInterval = std::chrono::milliseconds(50);
  ioContext.Timings.ReadTimeout = std::chrono::milliseconds(300);
  ioContext.Timings.PollIntervalUnit = std::chrono::milliseconds(10);
}

// The latest value reported for each parameter, as "type text", of a
// TConnectionsOnBus.
template <class TFixture>
std::map<std::string, std::string> LatestValues(TFixture& ioFixture)
{
  std::map<std::string, std::string> values;
  for (const auto& state : ioFixture.States())
    values[state.Parameter] = testutil::TypedValueText(state.State.CurrentValue);
  return values;
}

// Waits until a connection with "DebugLog" on has read the frame iCode with
// iData: taken as an answer ("receive: ...") or dropped as nobody's.
template <class TFixture>
bool WaitFrameRead(TFixture& ioFixture, uint32_t iCode, const std::string& iData)
{
  const std::string packet = TReceivedPacket::Create(iCode, iData).ToString();
  return testutil::WaitUntil([&] {
    for (const TLogMessage& log : ioFixture.Logs())
      if (log.Text == "receive: " + packet || log.Text == "dropped, no request waits: " + packet) return true;
    return false;
  });
}

template <class TFixture>
bool WaitLatestValue(TFixture& ioFixture, const std::string& iName, const std::string& iValue)
{
  return testutil::WaitUntil([&] { return LatestValues(ioFixture)[iName] == iValue; });
}

}  // namespace prodystest
