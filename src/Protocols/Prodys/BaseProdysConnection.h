#pragma once
// Base of the Prodys codec connections (ProntoNet, Quantum/IkusNet): one TCP
// link cut into frames by the length-prefixed framing, on which every exchange
// is a request and its one answer, one exchange at a time so the poll and the
// writes never interleave; a periodic task ("WorkerThread") that polls the
// codec every PollInterval seconds while the link is up.
//
// Every request is answered by exactly the next frame, whatever its code: an
// answer with another code is its request's all the same and is skipped by
// the one who asked (a value it does not carry is not published; a command it
// does not acknowledge is not echoed), and the link stays. A frame that comes
// while no request waits for one (a second answer, a report nobody asked for)
// is dropped with a debug line: kept, it would be taken by the next request,
// and every request after it by the answer of the one before. So one stray
// frame costs at most the exchanges that follow it back to back (the rest of
// a poll): the first pause in which no request waits drops the spare answer,
// and the link is in step again. An answer that does not come within the
// response time-out or a size beyond the limit drops the link, and the
// reconnect starts clean, so a late answer is never taken for the next
// request's.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Values/EnumHelpers.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/Prodys/ProdysProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TBaseProdysConnectionConfigData : public TBaseTCPConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "Prodys";

  int32_t PollInterval = 2;  // seconds

  // The TCP rows, then "PollInterval" in the group "Network Connection".
  static const TSettingsTable& SettingsTable();
};

// The class helper of the Prodys types (default port 50031).
template <class TSelf>
class TProdysConnectionConfigDataClass : public TTCPConnectionConfigDataClass<TSelf, TBaseProdysConnectionConfigData> {
public:
  static constexpr int DefaultPort = 50031;
};

// How long a codec may take to answer, unless the context's ReadTimeout says otherwise.
inline constexpr uint32_t cProdysResponseTimeout = 5000;  // ms

// The parameter value of an enumerated number: its ID, or the number itself
// when the codec sends a value the enumeration does not know.
template <class TEnumType>
TParameterValue ProdysEnumValue(uint32_t iValue)
{
  TEnumType value;
  if (TEnum<TEnumType>::TryFromOrd(static_cast<long long>(iValue), value))
    return TParameterValue::FromString(TEnum<TEnumType>::ToID(value));
  return TParameterValue::FromInteger(int64_t(iValue));
}

// The 0-based index of the 1-based number in iDigits (a line or a codec of a
// write's name) when it lies in 1..iCount.
std::optional<uint32_t> ProdysIndexOfNumber(std::string_view iDigits, size_t iCount);

class TBaseProdysConnection : public TBaseTCPConnection {
public:
  using TConfigDataType = TBaseProdysConnectionConfigData;
  ~TBaseProdysConnection() override;

protected:
  TBaseProdysConnection(const TConnectionContext& iContext, TBaseProdysConnectionConfigData& iConfigData);

  // One exchange: the request, then its answer (the next frame, whatever its
  // code: the caller checks it). ENotConnected without a link. A socket
  // error, a time-out or an oversized answer drops the link and raises.
  // "send: %s" (debug) once the frame has gone out, "receive: %s" for its answer.
  TReceivedPacket SendReceive(const TReceivedPacket& iRequest);
  // SendReceive, then the acknowledgement; a missing one is logged as a warning.
  bool SendCommand(const TReceivedPacket& iRequest);
  // A write that is one command: handled, echoed when acknowledged.
  void CarryOutCommand(TSetParameterInfo& ioInfo, const TReceivedPacket& iRequest);

  // In the client's event when the link is up, before the first poll.
  virtual void Login() {}
  // From the periodic poll task, every PollInterval; an exception drops the link.
  virtual void Poll() {}
  // True until the first poll has completed: then every value is published.
  bool FirstPoll() const { return fFirstPoll.load(); }

  void ClientNewConnection() override;
  void ClientDisconnected() override;
  // Frames that came while no request waited: dropped.
  void ClientFrameReceived(const std::string& iFrame) override;

private:
  // One poll of the periodic task; after a failure the link is dropped and
  // the task stays quiet until the next link brings a new one.
  void PollTick();

  const TBaseProdysConnectionConfigData& fBaseProdysConfigData;
  const std::chrono::milliseconds fResponseTimeout;
  std::unique_ptr<TPeriodicTask> fWorker;  // while a link is up
  std::atomic<bool> fPolling{false};       // the current link's poll has not failed
  std::atomic<bool> fFirstPoll{true};
};
