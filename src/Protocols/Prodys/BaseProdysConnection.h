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
// and every request after it by the answer of the one before.
//
// The answers do not say which line or codec they are about, so a stray
// frame that comes just before an answer is taken by that request, and the
// answers behind it shift to the requests after it until a pause drops the
// one left over; that may be after the last request of the poll. So a poll
// publishes nothing while it runs: its values are held until the next poll
// begins, and published then only when no frame was dropped since the held
// poll began (the pause behind it included). A poll with a dropped frame is
// not published at all; the next one compares with what was last published
// and publishes afresh. A stray frame costs the poll it lands in (and one
// that lands in a pause, the poll before it), never a value under another
// line's or codec's name, and every value reaches the bus one poll interval
// after it was read. An answer that does not come within the response
// time-out or a size beyond the limit drops the link, and the reconnect
// starts clean, so a late answer is never taken for the next request's.
// Commands are single exchanges and are carried out at once.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Values/EnumHelpers.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/Prodys/ProdysProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A value one poll found, published with the rest of its poll.
struct TProdysPolledValue {
  std::string Name;
  TParameterValue Value;
};
using TProdysPolledValues = std::vector<TProdysPolledValue>;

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
  // From the periodic poll task, every PollInterval: asks the codec and hands
  // what it found to HoldPoll; an exception drops the link.
  virtual void Poll() {}
  // The values one poll found, and iKeepRecords, which makes the type's
  // records of what was published take them. Held until the next poll
  // begins; then, when no frame was dropped since this poll began, the
  // records are kept and the values published in order, else both are
  // dropped (see the top of this file). A lost link drops them too.
  void HoldPoll(TProdysPolledValues iValues, std::function<void()> iKeepRecords);
  // True until a poll has been published: then every value is published.
  bool FirstPoll() const { return fFirstPoll.load(); }
  // For a poll: true when iAll or iValue differs from ioLast, which then takes it.
  template <class T>
  static bool TakeIfChanged(bool iAll, T& ioLast, const T& iValue)
  {
    if (!iAll && ioLast == iValue) return false;
    ioLast = iValue;
    return true;
  }

  void ClientNewConnection() override;
  void ClientDisconnected() override;
  // Frames that came while no request waited: dropped.
  void ClientFrameReceived(const std::string& iFrame) override;

private:
  // One poll of the periodic task; after a failure the link is dropped and
  // the task stays quiet until the next link brings a new one.
  void PollTick();
  // Publishes the held poll when no frame was dropped since it began
  // (iDroppedNow: fAnswers' refused frames now).
  void PublishHeldPoll(uint64_t iDroppedNow);

  struct THeldPoll {
    TProdysPolledValues Values;
    std::function<void()> KeepRecords;
    uint64_t DroppedBefore = 0;  // fAnswers' refused frames when the poll began
  };

  const TBaseProdysConnectionConfigData& fBaseProdysConfigData;
  const std::chrono::milliseconds fResponseTimeout;
  std::unique_ptr<TPeriodicTask> fWorker;  // while a link is up
  std::atomic<bool> fPolling{false};       // the current link's poll has not failed
  std::atomic<bool> fFirstPoll{true};
  // The poll task's own (and ClientDisconnected's once the task has ended).
  uint64_t fDroppedAtPollStart = 0;
  std::optional<THeldPoll> fHeldPoll;
};
