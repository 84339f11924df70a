/*
 * Mirrors a parameter connection's values to an MQTT broker and turns broker messages under
 * "<prefix>/set/" into parameter writes on that connection. Publish queues prefixed messages,
 * bounded by count and bytes; when the bound is hit the queue switches to overflow mode and keeps
 * only the newest value of each topic until it drains. A TSupervisedLink drives connect attempts
 * through StartAttempt and AttemptOutcome, checks the link through Hooks and calls Flush while
 * connected. fStopLock guards fLink and fClient, fQueueLock guards the queue; Stop takes them in
 * that order, and Publish releases fQueueLock before it takes fStopLock.
 */
#include "Classes/Connections/MQTTBridge.h"

#include "Classes/Net/MQTTClient.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Net/SupervisedLink.h"
#include "Classes/Text/Utf8.h"

#include <fmt/printf.h>

#include <algorithm>
#include <exception>

namespace {

// Invalid topics are reported once each; beyond this many names the
// warnings stop (a misbehaving type could invent names without end).
constexpr size_t cMaxWarnedTopics = 1000;

// Strips every leading and trailing '/' and blank and leaves inner ones alone, so " /a/b/ " gives
// "a/b"; a text made only of those characters gives an empty string.
std::string TrimSlashesAndBlanks(const std::string& iText)
{
  const size_t first = iText.find_first_not_of("/ ");
  if (first == std::string::npos) return {};
  const size_t last = iText.find_last_not_of("/ ");
  return iText.substr(first, last - first + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// TMQTTBridge: naming

std::string TMQTTBridge::MakeTopicPrefix(const TMQTTSettings& iSettings, const std::string& iTopicPrefix,
                                         const std::string& iConnectionClientID, const std::string& iConnectionID)
{
  // The first non-empty of topic prefix, client ID and connection ID follows the settings' prefix.
  // With Prefix "plant" and client ID "dev1" the result is "plant/dev1"; with an empty Prefix no
  // slash is added, and a topic prefix "/x/" gives "x".
  std::string result = iSettings.Prefix;
  if (!result.empty()) result += '/';
  if (!iTopicPrefix.empty())
    result += iTopicPrefix;
  else if (!iConnectionClientID.empty())
    result += iConnectionClientID;
  else
    result += iConnectionID;
  return TrimSlashesAndBlanks(result);
}

// ---------------------------------------------------------------------------
// TMQTTBridge

TMQTTBridge::TMQTTBridge(TBaseParameterConnection& iConnection, const TMQTTSettings& iSettings,
                         TMQTTBridgeOptions iOptions)
    : fConnection(iConnection), fOptions(std::move(iOptions))
{
  TakeSettings(iSettings);
}

void TMQTTBridge::TakeSettings(const TMQTTSettings& iSettings)
{
  const TBaseParameterConnectionConfigData& config = fConnection.GetParameterConnectionConfigData();
  const std::string& id = fConnection.GetConnectionID();
  fPrefix = MakeTopicPrefix(iSettings, config.MQTTTopicPrefix, config.MQTTClientID, id);
  // OnMessageArrived and OnMessageTooLarge match incoming topics against this prefix.
  fSetPrefix = fPrefix + "/set/";
  // Without a host no client is made; fNoBroker makes Publish drop values instead of queuing them
  // for a flush that cannot happen.
  if (iSettings.Host.empty()) {
    // Trying "tcp://:1883" every few seconds would only repeat the failure.
    fNoBroker.store(true, std::memory_order_release);
    return;
  }
  // The callbacks capture this and lead back to OnMessageArrived, OnMessageTooLarge and
  // OnConnectionLost. The settings' CAFile, when set, takes the place of the options' trust store.
  fClient = NewMQTTClient({.URI = MQTTBridgeServerURI(iSettings),
                           .ClientID = MQTTBridgeClientID(iSettings, config.MQTTClientID, id),
                           .User = iSettings.User,
                           .Password = iSettings.Password,
                           .TrustStore = iSettings.CAFile.empty() ? fOptions.TrustStore : iSettings.CAFile,
                           .TlsLog = fConnection.TlsDebugLog(),
                           .ConnectTimeout = fOptions.Timings.ConnectTimeout,
                           .MaxQueuedBytes = cMaxClientQueuedBytes,
                           .MaxPayload = cMaxParameterValueSize,
                           .OnMessage = [this](std::string_view iTopic,
                                               std::string_view iPayload) { OnMessageArrived(iTopic, iPayload); },
                           .OnTooLarge = [this](std::string_view iTopic,
                                                size_t iPayloadSize) { OnMessageTooLarge(iTopic, iPayloadSize); },
                           .OnLost = [this](const std::string& iReason) { OnConnectionLost(iReason); }});
  // Cleared only once a client exists, so Publish starts queuing only when something can flush the
  // queue.
  fNoBroker.store(false, std::memory_order_release);
}

TMQTTBridge::~TMQTTBridge()
{
  // Stop ends the link and destroys the client, so no callback capturing this can run once the
  // members are gone.
  Stop();
}

const std::string& TMQTTBridge::ClientID() const
{
  // A static empty string, because the result is returned by reference and must outlive the call.
  static const std::string cNone;
  return fClient ? fClient->ClientID() : cNone;
}

const std::string& TMQTTBridge::ServerURI() const
{
  static const std::string cNone;
  return fClient ? fClient->URI() : cNone;
}

size_t TMQTTBridge::QueuedCount() const
{
  std::lock_guard lock(fQueueLock);
  return fQueue.size();
}

void TMQTTBridge::Start()
{
  std::lock_guard lock(fStopLock);
  // Start does nothing while a link runs, while a start is already pending, or after Stop.
  if (fLink || fStartWanted || fStopped.load()) return;
  if (!fClient) {
    // Remembered so that SettingsChanged starts the link once a host is set.
    fStartWanted = true;
    fConnection.Log(llWarning,
                    "MQTT bridge: no broker host is set in the MQTT settings; nothing is mirrored until one is set");
    return;
  }
  StartLink();
}

void TMQTTBridge::SettingsChanged(const TMQTTSettings& iSettings)
{
  std::lock_guard lock(fStopLock);
  // Acts only while there is no client, so the first settings with a host are taken; changes after
  // that are not applied here.
  if (fClient || fStopped.load() || iSettings.Host.empty()) return;
  TakeSettings(iSettings);
  if (fStartWanted) StartLink();
}

void TMQTTBridge::StartLink()
{
  // The link retries at the reconnect interval, starting each attempt with StartAttempt and
  // polling AttemptOutcome until it gives a result.
  fLink = std::make_unique<TSupervisedLink>(
      fOptions.Timings.Reconnect, Hooks(), "MQTTConnectThread " + fConnection.GetConnectionID(),
      TSupervisedLink::TAsyncAttempt{.Start = [this](bool iQuiet) { StartAttempt(iQuiet); },
                                     .Outcome = [this] { return AttemptOutcome(); }});
  // The client lives no longer than the link (Stop).
  fClient->OnProgress = [link = fLink.get()] { link->Wake(); };
  // A stop drops what waits for the broker.
  fLink->OnEnd = [this] {
    // OnEnd drops what waits for the broker and marks the bridge disconnected.
    fClient->Abandon();
    fConnected.store(false);
  };
  fLink->Start();
}

void TMQTTBridge::EndAttempts() noexcept
{
  std::lock_guard lock(fStopLock);
  // Unlike Stop, this keeps the link and client objects; it only ends the attempts and closes the
  // socket.
  if (fLink) fLink->EndAttempts();
  // The socket closes now, whatever it waits for.
  if (fClient) fClient->Abandon();
}

void TMQTTBridge::Stop() noexcept
{
  std::lock_guard lock(fStopLock);
  // Set first and under fStopLock, so a concurrent Start, SettingsChanged or Publish sees the
  // stop.
  fStopped.store(true, std::memory_order_release);
  if (fLink) fLink->EndAttempts();
  if (fClient) fClient->Abandon();
  // The link disconnects at its end; destroying the client afterwards
  // abandons an attempt under way, and no callback can follow.
  if (fLink) fLink->Stop();
  fClient.reset();
  fLink.reset();
  fConnected.store(false);
  // Taken while fStopLock is still held; Publish never holds fQueueLock while taking fStopLock, so
  // the two cannot wait on each other.
  std::lock_guard queueLock(fQueueLock);
  fQueue.clear();
  fQueueBytes = 0;
  fOverflowIndex.clear();
  fOverflow = false;
}

void TMQTTBridge::Publish(const TMQTTMessage& iMessage)
{
  if (fStopped.load(std::memory_order_acquire) || fNoBroker.load(std::memory_order_acquire)) return;
  std::string topic = fPrefix + "/" + iMessage.Topic;
  // Warnings are keyed by the unprefixed name and capped at cMaxWarnedTopics, so each bad name is
  // logged once.
  if (!IsPublishableTopic(topic)) {
    // A name that is no valid topic would make the broker drop the whole
    // bridge; leave this one value out instead.
    bool report = false;
    {
      std::lock_guard lock(fQueueLock);
      if (fWarnedTopics.size() < cMaxWarnedTopics) report = fWarnedTopics.insert(iMessage.Topic).second;
    }
    if (report)
      fConnection.LogFmt(llWarning, "MQTT bridge: \"%s\" is not a valid topic, not published",
                         Utf8Sanitize(topic));
    return;
  }

  bool warnOverflow = false;
  bool overflowByCount = false;
  {
    std::lock_guard lock(fQueueLock);
    // Checked again under the lock, so no value is queued after Stop has cleared the queue.
    if (fStopped.load(std::memory_order_relaxed)) return;
    // Each entry counts its topic, its payload and the entry itself; a 20-byte topic with a
    // 10-byte payload counts sizeof(TQueued) + 30.
    const size_t bytes = sizeof(TQueued) + topic.size() + iMessage.Payload.size();
    if (!fOverflow && Full(bytes)) {
      overflowByCount = fQueue.size() >= fOptions.MaxQueuedMessages;
      // From here until the queue has drained, only the newest value of a
      // topic is kept.
      fOverflow = true;
      warnOverflow = true;
      // A topic queued more than once is indexed at its last Seq, because later entries overwrite
      // earlier ones; the index always points at the newest entry.
      for (const TQueued& item : fQueue) fOverflowIndex[item.Message.Topic] = item.Seq;
    }
    if (fOverflow) {
      auto it = fOverflowIndex.find(topic);
      if (it != fOverflowIndex.end()) {
        // Seqs are consecutive from fFrontSeq, so the position is their difference: with fFrontSeq
        // 100 and Seq 103 the entry is fQueue[3].
        TQueued& item = fQueue[size_t(it->second - fFrontSeq)];
        // Only the payload changes, so the byte count moves by the payload difference.
        fQueueBytes = fQueueBytes - item.Message.Payload.size() + iMessage.Payload.size();
        item.Message.Payload = iMessage.Payload;
        item.Message.Retain = iMessage.Retain;
        // The revision lets Flush see that the entry it sent was replaced meanwhile and must not
        // be popped.
        ++item.Revision;
      } else {
        while (!fQueue.empty() && Full(bytes)) PopFront();
        fOverflowIndex.emplace(topic, fNextSeq);
        // Resetting fFrontSeq when the queue is empty keeps position = Seq - fFrontSeq.
        if (fQueue.empty()) fFrontSeq = fNextSeq;
        fQueue.push_back({TMQTTMessage::Create(std::move(topic), iMessage.Payload, 0, iMessage.Retain), fNextSeq++, 0});
        fQueueBytes += bytes;
      }
    } else {
      if (fQueue.empty()) fFrontSeq = fNextSeq;
      fQueue.push_back({TMQTTMessage::Create(std::move(topic), iMessage.Payload, 0, iMessage.Retain), fNextSeq++, 0});
      fQueueBytes += bytes;
    }
  }
  // Logged outside the lock, once each time overflow mode begins.
  if (warnOverflow)
    fConnection.LogFmt(llWarning,
                       "MQTT bridge: more than %s waiting for the broker, keeping the newest value of each topic",
                       overflowByCount ? fmt::format("{} values", fOptions.MaxQueuedMessages)
                                       : fmt::format("{} bytes", fOptions.MaxQueuedBytes));
  // Not connected: the link keeps its retry rhythm and flushes after connecting.
  if (fConnected.load(std::memory_order_acquire)) {
    std::lock_guard lock(fStopLock);
    // Taken under fStopLock so fLink cannot be reset while it is woken.
    if (fLink) fLink->Wake();
  }
}

bool TMQTTBridge::Full(size_t iBytes) const
{
  // The min keeps the room at 0 instead of wrapping when the queued bytes exceed the bound. With a
  // bound of 1000 and 900 queued, the room is 100, so a 150-byte entry is full.
  const size_t room = fOptions.MaxQueuedBytes - std::min(fQueueBytes, fOptions.MaxQueuedBytes);
  return fQueue.size() >= fOptions.MaxQueuedMessages || iBytes > room;
}

void TMQTTBridge::PopFront()
{
  // Under fQueueLock.
  const TMQTTMessage& front = fQueue.front().Message;
  fQueueBytes -= std::min(fQueueBytes, sizeof(TQueued) + front.Topic.size() + front.Payload.size());
  if (fOverflow) {
    auto it = fOverflowIndex.find(fQueue.front().Message.Topic);
    // The index entry is erased only if it points at this entry; an older duplicate leaves the
    // newer one indexed.
    if (it != fOverflowIndex.end() && it->second == fFrontSeq) fOverflowIndex.erase(it);
  }
  fQueue.pop_front();
  ++fFrontSeq;
  // A drained queue ends overflow mode.
  if (fQueue.empty() && fOverflow) {
    fOverflow = false;
    fOverflowIndex.clear();
  }
}

TReconnectHooks TMQTTBridge::Hooks()
{
  TReconnectHooks hooks;
  // A failed subscription clears fConnected here. CheckConnection reports a loss through
  // OnConnectionLost, which clears it too, so the result reflects both checks.
  hooks.CheckLink = [this](bool) {
    // A loss is reported here, on the link's step (OnConnectionLost).
    if (fConnected.load(std::memory_order_acquire) && Subscribed()) fClient->CheckConnection();
    return fConnected.load(std::memory_order_acquire);
  };
  hooks.WhileConnected = [this] { Flush(); };
  hooks.OnLossSummary = [this](const std::string& iText) { fConnection.Log(llWarning, "MQTT bridge: " + iText); };
  return hooks;
}

void TMQTTBridge::StartAttempt(bool iQuiet)
{
  if (!iQuiet) fConnection.Log(llInfo, "MQTT bridge connecting");
  const std::string filter = fPrefix + "/set/#";
  std::vector<std::string> subscriptions;
  // An invalid filter means connecting with no subscription at all, rather than having the broker
  // refuse the connection.
  if (IsSubscribableFilter(filter)) subscriptions.push_back(filter);
  fClient->StartConnect(std::move(subscriptions));
}

std::optional<bool> TMQTTBridge::AttemptOutcome()
{
  const std::optional<TMQTTClient::TConnectOutcome> outcome = fClient->TakeConnectOutcome();
  // No outcome yet: the link keeps waiting and asks again.
  if (!outcome) return std::nullopt;
  if (!outcome->Error.empty()) {
    if (!fLink->Stopping()) fConnection.LogBridgeError(fmt::sprintf("MQTT bridge connection failed: %s", outcome->Error));
    return false;
  }
  fConnection.Log(llInfo, "MQTT bridge connected");  // a recovery is always told
  fConnection.ClearBridgeError();
  const std::string filter = fPrefix + "/set/#";
  if (!IsSubscribableFilter(filter))
    fConnection.LogFmt(llWarning, "MQTT bridge: \"%s\" is not a valid topic filter, no writes are taken",
                       Utf8Sanitize(filter));
  fClient->StartSubscriptions();  // after the connected line
  // A new connection releases a queue held by a refused publish.
  fFlushHeld = false;
  // Set last, after subscribing, so Flush and CheckLink start only on a complete connection.
  fConnected.store(true, std::memory_order_release);
  return true;
}

bool TMQTTBridge::Subscribed()
{
  const std::optional<std::string> error = fClient->TakeSubscribeOutcome();
  // No subscription outcome yet, or one without an error, counts as subscribed.
  if (!error || error->empty()) return true;
  fConnection.LogBridgeError(fmt::sprintf("MQTT bridge connection failed: %s", *error));
  // Without its subscription the bridge would look connected but never take a
  // write: start over.
  fConnected.store(false, std::memory_order_release);
  fClient->Abandon();
  return false;
}

void TMQTTBridge::Flush()
{
  while (!fFlushHeld && !fLink->Stopping() && fConnected.load(std::memory_order_acquire)) {
    TQueued item;
    {
      std::lock_guard lock(fQueueLock);
      if (fQueue.empty()) return;
      // Copied out, so the publish runs without fQueueLock and Publish can go on queuing.
      item = fQueue.front();
    }
    // Without room in the client the flush goes on when it reports some (OnProgress).
    if (!fClient->CanPublish(item.Message.Topic.size() + item.Message.Payload.size())) return;
    try {
      // A publisher given in the options replaces the client's own Publish.
      if (fOptions.Publisher) {
        fOptions.Publisher(*fClient, item.Message);
      } else {
        const std::vector<uint8_t>& payload = item.Message.Payload;
        fClient->Publish(item.Message.Topic,
                         std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                         item.Message.Retain);
      }
    } catch (const std::exception& e) {
      // With the connection gone, the entry stays queued and is sent after reconnecting.
      if (!fClient->CheckConnection()) {
        fConnected.store(false, std::memory_order_release);  // kept for the next connection
        return;
      }
      // Refused while the link stands: the message stays first in the queue
      // and is sent, with everything behind it and in order, after the next
      // successful connect. The queue's bound holds meanwhile.
      fConnection.LogFmt(llWarning, "MQTT bridge: publishing \"%s\" failed: %s", item.Message.Topic, e.what());
      fFlushHeld = true;
      return;
    }
    std::lock_guard lock(fQueueLock);
    // A value replaced meanwhile (overflow) is sent again with its new payload.
    if (!fQueue.empty() && fQueue.front().Seq == item.Seq && fQueue.front().Revision == item.Revision) PopFront();
  }
}

void TMQTTBridge::OnMessageArrived(std::string_view iTopic, std::string_view iPayload)
{
  if (fStopped.load(std::memory_order_acquire)) return;
  // The parameter name is what follows the set prefix: with prefix "plant/dev1" the topic
  // "plant/dev1/set/Speed" writes "Speed".
  if (!iTopic.starts_with(fSetPrefix)) return;
  fConnection.QueueSetParameter(TSetParameterInfo::Create(Utf8Sanitize(iTopic.substr(fSetPrefix.size())),
                                                          TParameterValue::FromString(Utf8Sanitize(iPayload))));
}

void TMQTTBridge::OnMessageTooLarge(std::string_view iTopic, size_t iPayloadSize)
{
  // Skipped by the client as it arrived; said as a write of that size is.
  if (fStopped.load(std::memory_order_acquire) || !iTopic.starts_with(fSetPrefix)) return;
  // Logged in the same form as a failed write.
  fConnection.LogFmt(llWarning, "Error setting %s: %s", Utf8Sanitize(iTopic.substr(fSetPrefix.size())),
                     fmt::format("the value has {} bytes, more than the limit of {} bytes", iPayloadSize,
                                 cMaxParameterValueSize));
}

void TMQTTBridge::OnConnectionLost(const std::string& iReason)
{
  // On the link's step (CheckConnection).
  fConnection.LogBridgeError(fmt::sprintf("MQTT bridge connection lost: %s", Utf8Sanitize(iReason)));
  // CheckLink then returns false, and the link starts a new attempt.
  fConnected.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------

TMQTTBridgeFactory MakeMQTTBridgeFactory(TMQTTBridgeOptions iOptions)
{
  // Each bridge gets its own copy of the options and takes the MQTT settings from the connection's
  // context.
  return [options = std::move(iOptions)](TBaseParameterConnection& iConnection) -> std::unique_ptr<IMQTTBridge> {
    return std::make_unique<TMQTTBridge>(iConnection, iConnection.GetContext().MQTTSettings, options);
  };
}
