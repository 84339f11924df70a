#include "Classes/Connections/BaseParameterConnection.h"

#include "Classes/Lanes/PoolLane.h"
#include "Classes/Net/MQTTClientTools.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>

namespace {

void ReplaceAll(std::string& ioText, std::string_view iFrom, std::string_view iTo)
{
  size_t pos = 0;
  while ((pos = ioText.find(iFrom, pos)) != std::string::npos) {
    ioText.replace(pos, iFrom.size(), iTo);
    pos += iTo.size();
  }
}

std::atomic<int64_t> gUpdateSeq{0};

}  // namespace

// ---------------------------------------------------------------------------
// TSetParameterInfo

TSetParameterInfo TSetParameterInfo::Create(std::string iParameter, const TParameterValue& iValue)
{
  TSetParameterInfo result;
  result.Parameter = std::move(iParameter);
  result.Value = iValue;
  result.EchoValue = iValue;
  result.Timestamp = NowLocal();
  return result;
}

TSetParameterInfo TSetParameterInfo::CreateFromMessage(const TSetParameterValueMessage& iMessage)
{
  TSetParameterInfo result;
  result.Parameter = iMessage.Parameter;
  result.Value = iMessage.Value;
  result.SourceConnection = iMessage.SourceConnection;
  result.SourceParameter = iMessage.SourceParameter;
  result.SourceValue = iMessage.SourceValue;
  result.Description = iMessage.Description;
  result.EchoValue = iMessage.Value;
  result.Timestamp = iMessage.Timestamp;
  return result;
}

bool TSetParameterInfo::Matches(const TWritePattern& iPattern, TRegexMatch& oMatch) const
{
  oMatch = iPattern.Match(Parameter);
  return oMatch.Success;
}

bool TSetParameterInfo::Matches(std::string_view iPattern, TRegexMatch& oMatch) const
{
  oMatch = CachedRegex(iPattern, cWritePatternOptions)->Match(Parameter);
  return oMatch.Success;
}

std::optional<int> TSetParameterInfo::TargetNumber(int iCount) const
{
  static const TWritePattern cTarget("target/(\\d+)");
  TRegexMatch match;
  if (!Matches(cTarget, match)) return std::nullopt;
  const std::string& digits = match.Groups[1];
  int n = 0;
  // A number too large for an int is out of range too.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc() || n < 1 || n > iCount)
    return std::nullopt;
  return n;
}

std::string TSetParameterInfo::ReplaceValues(std::string_view iText) const
{
  std::string result(iText);
  ReplaceAll(result, "$DESCRIPTION", Description);
  ReplaceAll(result, "$PARAMETER", Parameter);
  ReplaceAll(result, "$VALUE", Value.ToString());
  ReplaceAll(result, "$SOURCECONNECTION", SourceConnection);
  ReplaceAll(result, "$SOURCEPARAMETER", SourceParameter);
  ReplaceAll(result, "$SOURCEVALUE", SourceValue.ToString());
  ReplaceAll(result, "$TIMESTAMP", DateTimeToISO8601(Timestamp, false));
  return result;
}

// ---------------------------------------------------------------------------
// TBaseParameterConnectionConfigData

std::vector<TBaseConnectionConfigData::TMQTTClientUse> TBaseParameterConnectionConfigData::MQTTClientUses(
    const TMQTTSettings* iBridge) const
{
  if (!iBridge || !MQTTEnabled) return {};
  return {{MQTTBridgeServerURI(*iBridge), MQTTBridgeClientID(*iBridge, MQTTClientID, ID), "MQTT bridge"}};
}

std::vector<TParameterInfo> TBaseParameterConnectionConfigData::EnumerateParameters() const
{
  std::vector<TParameterInfo> result;
  if (StatusParameters)
    result.push_back(TParameterInfo::Create(std::string(cStatusConnectedParameter), "Connected", "",
                                            TParameterValueDefinition::NewBoolean(), paRead));
  DoEnumerateParameters([&result](TParameterInfo iInfo) { result.push_back(std::move(iInfo)); });
  return result;
}

const TSettingsTable& TBaseParameterConnectionConfigData::SettingsTable()
{
  using T = TBaseParameterConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseConnectionConfigData::SettingsTable(), {
      // A new configuration has the bridge off; one that does not mention it has it on.
      Setting("Enabled", &T::MQTTEnabled, true).NewValue(false).OmitDefault().InObject("MQTT"),
      Setting("ClientID", &T::MQTTClientID).OmitDefault().InObject("MQTT"),
      Setting("TopicPrefix", &T::MQTTTopicPrefix).OmitDefault().InObject("MQTT"),
      Setting("StatusParameters", &T::StatusParameters).OmitDefault(),
  });
  return cTable;
}

// ---------------------------------------------------------------------------
// TBaseParameterConnection

TBaseParameterConnection::TBaseParameterConnection(const TConnectionContext& iContext,
                                                   TBaseParameterConnectionConfigData& iConfigData)
    : TBaseConnection(iContext, iConfigData), fDynamicParameterCap(iContext.Limits.MaxDynamicParameters)
{
  if (iConfigData.MQTTEnabled && fContext.MQTTBridgeFactory)
    fMQTTBridge = fContext.MQTTBridgeFactory(*this);
}

TBaseParameterConnection::~TBaseParameterConnection()
{
  // Normally Stop has done all of this already; it is repeated for an object
  // whose subclass failed to construct, in the same order.
  StopReceiver();
  StopWriteDelivery();
}

void TBaseParameterConnection::SetDynamicParameterCap(size_t iCap)
{
  fDynamicParameterCap = std::min(fContext.Limits.MaxDynamicParameters, iCap);
}

bool TBaseParameterConnection::TakeDynamicParameter(std::string_view iName)
{
  {
    std::lock_guard lock(fDynamicParameterLock);
    if (fDynamicParameters.contains(iName)) return true;
    if (fDynamicParameters.size() < fDynamicParameterCap) {
      fDynamicParameters.emplace(iName);
      return true;
    }
    if (fDynamicParameterCapReported) return false;
    fDynamicParameterCapReported = true;
  }
  ReportStandingError(fmt::sprintf(
      "Parameter limit reached: the device reported more than %d parameters; \"%s\" and further new ones are ignored",
      static_cast<int64_t>(fDynamicParameterCap), Utf8Sanitize(iName)));
  return false;
}

bool TBaseParameterConnection::IsStaticParameter(std::string_view iName)
{
  std::call_once(fStaticNamesMade, [this] {
    for (const TParameterInfo& info : GetParameterConnectionConfigData().EnumerateParameters())
      fStaticNames.insert(info.ID);
  });
  return fStaticNames.contains(iName);
}

void TBaseParameterConnection::UpdateReportedParameter(std::string_view iName, const TParameterValue& iValue,
                                                       bool iOnlyIfChanged)
{
  if (IsStaticParameter(iName) || TakeDynamicParameter(iName)) UpdateParameter(iName, iValue, iOnlyIfChanged);
}

size_t TBaseParameterConnection::DynamicParameterCount() const
{
  std::lock_guard lock(fDynamicParameterLock);
  return fDynamicParameters.size();
}

int64_t TBaseParameterConnection::NextUpdateSeq()
{
  return gUpdateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TBaseParameterConnection::ReportValueTooLarge(std::string_view iName, size_t iSize)
{
  LogFmt(llWarning, "Value of %s dropped: %d bytes, more than the limit of %d bytes", Utf8Sanitize(iName), iSize,
         cMaxParameterValueSize);
}

void TBaseParameterConnection::UpdateParameter(std::string_view iName, const TParameterValue& iValue,
                                               bool iOnlyIfChanged)
{
  if (iValue.StringValue.size() > cMaxParameterValueSize) return ReportValueTooLarge(iName, iValue.StringValue.size());
  if (iOnlyIfChanged) {
    std::lock_guard lock(fLastValueLock);
    auto it = fLastValueCache.find(iName);
    if (it != fLastValueCache.end()) {
      if (it->second.Equals(iValue)) return;
      it->second = iValue;
    } else {
      fLastValueCache.emplace(std::string(iName), iValue);
    }
  }

  TParameterState state;
  state.CurrentValue = iValue;
  state.ValueKnown = true;
  state.StateUpdated = NowLocal();
  state.UpdateSeq = NextUpdateSeq();
  PublishData(TParameterStateChangeMessage::Create(fConnectionID, std::string(iName), std::move(state)));

  if (fMQTTBridge) {
    const std::string text = iValue.ToString();
    fMQTTBridge->Publish(TMQTTMessage::Create(fmt::format("status/{}", iName),
                                              std::vector<uint8_t>(text.begin(), text.end()), 0, false));
  }
}

void TBaseParameterConnection::SetState(TConnectionSubState iState)
{
  // One lock around both, so the status parameter never disagrees with the
  // sub-state when two threads report at once.
  std::lock_guard lock(fStatusLock);
  TBaseConnection::SetState(iState);
  if (!GetParameterConnectionConfigData().StatusParameters) return;
  const bool connected = iState == cssConnected;
  if (fLastStateSent && connected == fLastConnectionState) return;
  fLastConnectionState = connected;
  fLastStateSent = true;
  UpdateParameter(cStatusConnectedParameter, TParameterValue::FromBoolean(connected), false);
}

void TBaseParameterConnection::DoAfterStart()
{
  TBaseConnection::DoAfterStart();
  {
    auto queue =
        std::make_unique<TPoolLane<TQueuedWrite>>(true, "UpdateQueue " + fConnectionID, TPoolLaneTimings{}, WritePool());
    queue->SetOnProcessItem([this](TPoolLane<TQueuedWrite>& iLane, const TQueuedWrite& iItem, bool& ioProcessed) {
      fWriteLane = &iLane;
      ProcessSetParameter(iItem);
      fWriteLane = nullptr;
      ioProcessed = true;  // writes are never retried
    });
    queue->SetCapacity(cMaxQueuedWrites);
    queue->SetByteCapacity(cMaxQueuedWriteBytes, &QueuedWriteBytes);
    std::lock_guard lock(fQueueLock);
    fSetParameterQueue = std::move(queue);
  }
  fTakingWrites.store(true, std::memory_order_release);
  // The bus hands this handler only the writes addressed to this connection
  // (exact, case-sensitive: a write for "DHD1" never reaches "dhd1"), on the
  // writer's thread: one hand-off from the writer to the write queue.
  GetMessageReceiver()->SubscribeDataDirectFor<TSetParameterValueMessage>(
      fConnectionID,
      [this](TSimpleMQReceiver&, const std::shared_ptr<const TSetParameterValueMessage>& iMessage) {
        TQueuedWrite write(iMessage);
        QueueWrite(std::move(write));
      });
  // The write queue (a lane on WritePool()) starts with the first write
  // (QueueWrite), so a connection nothing writes to never asks for a run.
  if (fMQTTBridge) fMQTTBridge->Start();
}

size_t TBaseParameterConnection::QueuedWriteBytes(const TQueuedWrite& iWrite)
{
  if (const auto* message = std::get_if<std::shared_ptr<const TSetParameterValueMessage>>(&iWrite))
    return sizeof(TSetParameterValueMessage) + (*message)->ByteSize();
  const TSetParameterInfo& info = std::get<TSetParameterInfo>(iWrite);
  return sizeof(TSetParameterInfo) + info.Parameter.size() + info.Value.StringValue.size() +
         info.SourceConnection.size() + info.SourceParameter.size() + info.SourceValue.StringValue.size() +
         info.Description.size() + info.EchoValue.StringValue.size();
}

bool TBaseParameterConnection::QueueSetParameter(TSetParameterInfo iInfo)
{
  TQueuedWrite write(std::move(iInfo));
  return QueueWrite(std::move(write));
}

bool TBaseParameterConnection::QueueWrite(TQueuedWrite&& ioWrite)
{
  if (!fTakingWrites.load(std::memory_order_acquire)) return false;
  // ioWrite is moved from only when it is queued: these stay valid otherwise.
  const auto* message = std::get_if<std::shared_ptr<const TSetParameterValueMessage>>(&ioWrite);
  const std::string& parameter = message ? (*message)->Parameter : std::get<TSetParameterInfo>(ioWrite).Parameter;
  const TParameterValue& value = message ? (*message)->Value : std::get<TSetParameterInfo>(ioWrite).Value;
  if (value.StringValue.size() > cMaxParameterValueSize) {
    LogFmt(llWarning, "Error setting %s: %s", parameter,
           fmt::format("the value has {} bytes, more than the limit of {} bytes", value.StringValue.size(),
                       cMaxParameterValueSize));
    return false;
  }
  using TResult = TPoolLane<TQueuedWrite>::TEnqueueResult;
  std::unique_lock lock(fQueueLock);
  if (!fSetParameterQueue) return false;
  // The queue holds at most cMaxQueuedWrites writes of cMaxQueuedWriteBytes
  // bytes together: when the device does not keep up (or the broker floods
  // us), drop rather than grow without bound, and say so once per overflow.
  if (fSetParameterQueue->EnqueueIf(std::move(ioWrite), [](bool) { return true; }) == TResult::Full) {
    const bool report = !fQueueFullReported;
    fQueueFullReported = true;
    ++fDroppedWrites;
    lock.unlock();
    if (report) LogFmt(llWarning, "Error setting %s: %s", parameter, "too many writes queued");
    return false;
  }
  fSetParameterQueue->Start();  // does nothing once it runs
  // An overflow ends once the queue has room to spare again: a queue full of
  // large writes that still takes small ones must not say so for every write.
  if (fQueueFullReported && (fSetParameterQueue->Count() >= cMaxQueuedWrites / 2 ||
                             fSetParameterQueue->Bytes() >= cMaxQueuedWriteBytes / 2))
    return true;
  const size_t dropped = fDroppedWrites;
  fDroppedWrites = 0;
  fQueueFullReported = false;
  lock.unlock();
  if (dropped > 0) LogFmt(llWarning, "%d writes dropped: too many writes queued", dropped);
  return true;
}

void TBaseParameterConnection::ProcessSetParameter(const TQueuedWrite& iItem)
{
  // DoSetParameter works on its own copy of the write.
  // Writes still queued when the stop began go unhandled, like those the
  // queue drops when it stops (the link is off by now).
  if (IsStopping()) return;
  TSetParameterInfo info = std::holds_alternative<TSetParameterInfo>(iItem)
                               ? std::get<TSetParameterInfo>(iItem)
                               : TSetParameterInfo::CreateFromMessage(*std::get<1>(iItem));
  EndWrite(info, [this](TSetParameterInfo& ioInfo) {
    DoSetParameter(ioInfo);
    if (const auto deferred = std::exchange(fDeferredWrite, nullptr)) {
      // The completion's step ends the write: it takes the write as it stands.
      *deferred = std::move(ioInfo);
      ioInfo.Handled = false;
    }
  });
}

void TBaseParameterConnection::EndWrite(TSetParameterInfo& ioInfo,
                                        const std::function<void(TSetParameterInfo&)>& iStep)
{
  try {
    iStep(ioInfo);
    if (ioInfo.Handled && ioInfo.Echo) UpdateParameter(ioInfo.Parameter, ioInfo.EchoValue, false);
  } catch (const std::exception& e) {
    fDeferredWrite.reset();
    LogWriteError(ioInfo.Parameter, e.what());
  } catch (...) {
    fDeferredWrite.reset();
    LogWriteError(ioInfo.Parameter, "unknown error");
  }
}

void TBaseParameterConnection::LogWriteError(const std::string& iParameter, const std::string& iError)
{
  // A write that the stop ended (its request aborted) failed for no fault
  // of its own.
  if (IsStopping())
    LogDebugFmt("Write of %s ended by the stop: %s", iParameter, iError);
  else
    LogFmt(llWarning, "Error setting %s: %s", iParameter, iError);
}

TWriteCompletion TBaseParameterConnection::DeferWrite()
{
  if (!fWriteLane) throw std::logic_error("DeferWrite outside DoSetParameter");
  TWriteCompletion completion;
  completion.fContinuation = fWriteLane->Suspend();
  completion.fWrite = std::make_shared<std::optional<TSetParameterInfo>>();
  completion.fOwner = this;
  fDeferredWrite = completion.fWrite;
  return completion;
}

void TWriteCompletion::Finish(TStep iStep) const
{
  if (!fOwner) return;
  fContinuation.Resume([owner = fOwner, write = fWrite, step = std::move(iStep)](bool&) {
    // The lane runs this only while the connection takes writes.
    // A write whose DoSetParameter failed after deferring it has ended.
    if (owner->IsStopping() || !*write) return;
    owner->EndWrite(**write, step);
  });
}

TWorkerPool& TBaseParameterConnection::WritePool() const
{
  return TWorkerPool::Shared();
}

void TBaseParameterConnection::DoSwitchLinkOff()
{
  if (fMQTTBridge) fMQTTBridge->EndAttempts();
}

void TBaseParameterConnection::DoStopDelivery()
{
  TBaseConnection::DoStopDelivery();
  StopWriteDelivery();
}

void TBaseParameterConnection::StopWriteDelivery() noexcept
{
  fTakingWrites.store(false, std::memory_order_release);
  // The bridge first: it feeds the queue.
  if (fMQTTBridge) fMQTTBridge->Stop();
  std::unique_ptr<TPoolLane<TQueuedWrite>> queue;
  {
    std::lock_guard lock(fQueueLock);
    queue = std::move(fSetParameterQueue);
  }
  // Waits for a DoSetParameter in progress; queued writes are dropped unhandled.
  if (queue) queue->Stop();
}
