#include "Classes/Net/MQTTClient.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/MQTTPackets.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/TCPConnectAttempt.h"
#include "Classes/Net/UrlAuthority.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using TTCP = TTCPConnectAttempt::TTCP;
using TBuffer = TStreamConnection::TBuffer;

// The binding's error forms, where the situation is the one they name.
std::string PublishError(int iCode)
{
  // Only -4 (queue full) gets its own text; any other code yields the disconnected (-3) form.
  return iCode == -4 ? "MQTTClient_publish: The maximum number of messages allowed to be simultaneously in-flight "
                       "has been reached (-4)"
                     : "MQTTClient_publish: The client is disconnected (-3)";
}

struct TBrokerAddress {
  std::string Host;  // an IPv6 address without brackets
  int Port = 0;
  bool Tls = false;
};

TBrokerAddress ParseBrokerURI(const std::string& iURI)
{
  TBrokerAddress broker;
  if (iURI.starts_with("ssl://"))
    broker.Tls = true;
  else if (!iURI.starts_with("tcp://"))
    throw EMQTTException(
        "MQTTClient_createWithOptions: Protocol prefix in serverURI should be tcp:// or ssl:// (-14)");
  const auto url = ParseUrlAuthority(iURI);
  if (!url) throw EMQTTException(fmt::format("Invalid broker address \"{}\"", iURI));
  broker.Host = url->HostName;
  broker.Port = broker.Tls ? 8883 : 1883;
  if (url->Port && !url->Port->empty()) {
    const std::string_view digits = *url->Port;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), broker.Port);
    if (error != std::errc() || end != digits.data() + digits.size())
      throw EMQTTException(fmt::format("Invalid port in \"{}\"", iURI));
  }
  return broker;
}

// "host:port" as a log line names a broker (an IPv6 address in brackets).
std::string BrokerText(const TBrokerAddress& iBroker)
{
  // An IPv6 host is recognised by its colons: host "::1" with port 1883 gives "[::1]:1883".
  return iBroker.Host.find(':') == std::string::npos ? fmt::format("{}:{}", iBroker.Host, iBroker.Port)
                                                     : fmt::format("[{}]:{}", iBroker.Host, iBroker.Port);
}

// Wraps an encoded packet so the link can hold it by shared pointer while it waits in the queue.
TBuffer Shared(std::vector<uint8_t> iBytes)
{
  return std::make_shared<const std::vector<uint8_t>>(std::move(iBytes));
}

// What a TLS link relies on besides its stream.
struct TTlsState {
  // Members are destroyed in reverse order, so Check (built from *Trust) goes before Context and
  // Trust; the whole state rides along as the stream connection's iState.
  std::unique_ptr<TTlsTrust> Trust;
  std::unique_ptr<ssl::context> Context;
  std::unique_ptr<TTlsPeerCheck> Check;
};

// The link to the broker: the reactor's stream connection, its hooks on the
// client's strand.
class TBrokerLink final : public TStreamConnection {
public:
  struct THooks {
    std::function<bool(std::span<const uint8_t>)> Data;
    std::function<void(const std::string&)> Ended;  // why the link ended, once
    std::function<void()> Drained;
  };

  TBrokerLink(TTCP::socket iSocket, TStreamConnectionOptions iOptions, THooks iHooks)
      : TStreamConnection(std::move(iSocket), iOptions), fHooks(std::move(iHooks))
  {
  }
  TBrokerLink(std::unique_ptr<TTlsStream> iTls, std::shared_ptr<void> iState, TStreamConnectionOptions iOptions,
              THooks iHooks)
      : TStreamConnection(std::move(iTls), std::move(iState), iOptions), fHooks(std::move(iHooks))
  {
  }

private:
  // With no Data hook, as after OnEnded cleared them, this answers false, the same answer Received
  // gives outside its reading stages.
  bool OnData(std::span<const uint8_t> iData) override { return fHooks.Data ? fHooks.Data(iData) : false; }
  void OnDrained() override
  {
    if (fHooks.Drained) fHooks.Drained();
  }
  void OnWriteFailed(const std::string& iError) override { EndWith("Write error: " + iError); }
  void OnReadEnded(const boost::system::error_code& iError) override
  {
    // This exact text of the orderly close is matched in LinkEnded, so changing it here changes
    // the message shown when a broker hangs up before CONNACK.
    const bool closed = iError == asio::error::eof || iError == ssl::error::stream_truncated;
    EndWith(closed ? std::string("The broker closed the connection") : "Read error: " + iError.message());
  }
  void OnEnded() override
  {
    EndWith("Connection closed");
    fHooks = {};  // lets go of the client
  }
  void EndWith(const std::string& iReason)
  {
    // Only the first of a write failure, a read end or OnEnded is reported; later reasons are
    // dropped.
    if (fEndReported || !fHooks.Ended) return;
    fEndReported = true;
    fHooks.Ended(iReason);
  }

  THooks fHooks;
  bool fEndReported = false;
};

}  // namespace

// Everything that runs on the strand, and what other threads read under fLock.
class TMQTTClient::TCore final : public std::enable_shared_from_this<TCore> {
public:
  struct TSettings {
    TBrokerAddress Broker;
    std::string ClientID;
    std::string User;
    std::string Password;
    std::string TrustStore;
    TTlsLogProc TlsLog;
    std::chrono::milliseconds ConnectTimeout;
    uint16_t KeepAlive = 20;
    std::chrono::milliseconds WriteTimeout;
    size_t MaxQueuedBytes = 0;
    size_t MaxPayload = 0;
    std::vector<std::string> Subscriptions;
  };
  struct TEvents {
    std::function<void(std::string_view, std::string_view)> Message;
    std::function<void(std::string_view, size_t)> TooLarge;
    std::function<void()> Progress;
  };

  // Both timers are bound to the strand, so their handlers run there alongside the link's hooks.
  explicit TCore(TBrokerAddress iBroker) : fBroker(std::move(iBroker)), fStrand(NewIOStrand()), fDeadline(fStrand), fPing(fStrand) {}

  // --- Any thread ---

  void SetEvents(TEvents iEvents)
  {
    std::lock_guard lock(fEventLock);
    fEvents = std::move(iEvents);
  }
  // No event runs after this returned.
  void DropEvents()
  {
    std::lock_guard lock(fEventLock);
    fEvents = {};
  }

  // Clearing the guarded state before posting means the Take calls return nothing from an earlier
  // attempt. The generation is bumped first, so that attempt's pending handlers already ignore
  // themselves.
  void Start(TSettings iSettings)
  {
    const uint64_t generation = ++fGeneration;
    {
      std::lock_guard lock(fLock);
      fOutcome.reset();
      fSubscribeOutcome.reset();
      fSessionOpen = false;
      fLost.reset();
      if (fLink) fLink->Close();
      fLink.reset();
    }
    asio::post(fStrand, [self = shared_from_this(), settings = std::move(iSettings), generation]() mutable {
      // A later Start or Abandon, made before this ran, wins; this start then does nothing.
      if (generation != self->fGeneration.load()) return;
      self->EndAttempt();  // of an earlier start
      self->fSettings = std::move(settings);
      self->Begin(TMQTTProtocol::mpV311, generation);
    });
  }

  // Asks for the subscriptions of the attempt that connected (a later
  // attempt's start drops the request).
  void StartSubscriptions()
  {
    // The generation is captured at post time, so a start made in between drops this request.
    asio::post(fStrand, [self = shared_from_this(), generation = fGeneration.load()] {
      if (generation == self->fGeneration.load()) self->Subscribe();
    });
  }

  std::optional<TConnectOutcome> TakeOutcome()
  {
    std::lock_guard lock(fLock);
    return std::exchange(fOutcome, std::nullopt);
  }
  std::optional<std::string> TakeSubscribeOutcome()
  {
    std::lock_guard lock(fLock);
    return std::exchange(fSubscribeOutcome, std::nullopt);
  }

  // The reason the link was lost, once; nothing while it stands or after a
  // disconnect asked for.
  std::optional<std::string> TakeLoss(bool& oOpen)
  {
    // oOpen reports whether a session was open before this call. After a loss, the first call
    // returns the reason with oOpen true, and the next returns nothing with oOpen false.
    std::lock_guard lock(fLock);
    oOpen = fSessionOpen;
    if (!fSessionOpen || !fLost) return std::nullopt;
    fSessionOpen = false;
    return std::exchange(fLost, std::nullopt);
  }
  bool Connected() const
  {
    std::lock_guard lock(fLock);
    return fSessionOpen && !fLost;
  }

  void Publish(std::string_view iTopic, std::string_view iPayload, bool iRetain)
  {
    std::shared_ptr<TBrokerLink> link;
    {
      std::lock_guard lock(fLock);
      // Publishing needs a session that is open and not lost; a link still waiting for CONNACK
      // counts as none, giving -3.
      if (fSessionOpen && !fLost) link = fLink;
    }
    if (!link) throw EMQTTException(PublishError(-3));
    std::vector<uint8_t> packet;
    try {
      packet = EncodeMQTTPublish(iTopic, iPayload, iRetain);
    } catch (const EMQTTPacketError& e) {
      throw EMQTTException(fmt::format("MQTTClient_publish: {}", e.what()));
    }
    const size_t size = packet.size();
    // Send answers false when the queue lacks room; a link already closing is reported as
    // disconnected instead of full.
    if (link->Send(Shared(std::move(packet)), size)) return;
    throw EMQTTException(PublishError(link->Closing() ? -3 : -4));
  }

  bool CanPublish(size_t iBytes)
  {
    std::shared_ptr<TBrokerLink> link;
    {
      std::lock_guard lock(fLock);
      link = fLink;
    }
    if (!link) return true;  // Publish says why not
    // The flag is raised before QueuedBytes is read, so a drain that lands right after the read
    // still raises OnProgress.
    fRoomWanted.store(true, std::memory_order_release);
    const size_t queued = link->QueuedBytes();
    // An empty queue always admits the caller. Otherwise, with the default 64 MiB limit, 60 MiB
    // queued and 5 MiB asked, the answer is false.
    return queued == 0 || queued + iBytes <= fMaxQueuedBytes.load(std::memory_order_relaxed);
  }

  void Disconnect()
  {
    std::shared_ptr<TBrokerLink> link;
    {
      std::lock_guard lock(fLock);
      // Clearing fSessionOpen first means the loss that follows is neither recorded by Lose nor
      // reported by TakeLoss.
      fSessionOpen = false;
      link = fLink;
    }
    if (!link) return;
    // The broker closes on DISCONNECT; a broker that does not is closed on.
    link->Send(EncodeMQTTDisconnect());
    // On the strand, expires_after also cancels any wait still on fDeadline, such as a pending
    // subscription's, so that wait's handler returns without reporting.
    asio::post(fStrand, [self = shared_from_this(), link] {
      self->fDeadline.expires_after(self->fSettings.WriteTimeout);
      self->fDeadline.async_wait([link](const boost::system::error_code& iError) {
        // A cancelled wait, as from EndAttempt, leaves the link to CloseLink instead.
        if (!iError) link->Close();
      });
    });
  }

  // The generation bump comes first, so every strand handler already queued for this attempt does
  // nothing. The link is closed on the calling thread without waiting for the strand.
  void Abandon() noexcept
  {
    ++fGeneration;
    std::shared_ptr<TBrokerLink> link;
    {
      std::lock_guard lock(fLock);
      fSessionOpen = false;
      link = std::move(fLink);
      fLink.reset();
    }
    if (link) link->Close();
    try {
      asio::post(fStrand, [self = shared_from_this()] { self->EndAttempt(); });
    } catch (...) {
      // out of memory for the handler: the attempt ends on its deadline
    }
  }

  // Waits for the attempt's outcome (and the subscriptions'), for Connect.
  TConnectOutcome WaitForOutcome(bool iSubscriptions)
  {
    std::unique_lock lock(fLock);
    // Report notifies fChanged after each change made under fLock, which wakes this wait.
    fChanged.wait(lock, [&] { return fOutcome.has_value(); });
    TConnectOutcome outcome = *std::exchange(fOutcome, std::nullopt);
    if (!outcome.Error.empty() || !iSubscriptions) return outcome;
    // Posting does not take fLock, so calling this while holding it is fine; Subscribe takes fLock
    // on the strand only after this thread waits and releases it.
    StartSubscriptions();
    // A loss during subscribing sets both fields when a session is open, and the subscription
    // outcome is preferred.
    fChanged.wait(lock, [&] { return fSubscribeOutcome.has_value() || fLost.has_value(); });
    if (fSubscribeOutcome) return {*std::exchange(fSubscribeOutcome, std::nullopt)};
    return {*fLost};
  }

private:
  // --- The strand ---

  void Begin(TMQTTProtocol iProtocol, uint64_t iGeneration)
  {
    fProtocol = iProtocol;
    // The limit is copied to an atomic so that CanPublish can read it from any thread.
    fMaxQueuedBytes.store(fSettings.MaxQueuedBytes, std::memory_order_relaxed);
    // One deadline covers the TCP connect, the TLS handshake and the CONNACK together.
    fDeadline.expires_after(fSettings.ConnectTimeout);
    fDeadline.async_wait([self = shared_from_this(), iGeneration](const boost::system::error_code& iError) {
      // The connect ends on its own time-out, which says more.
      if (iError || iGeneration != self->fGeneration.load() || self->fStage == TStage::Idle ||
          self->fStage == TStage::Connecting)
        return;
      // ConnectTimeout is whole seconds from StartConnect, so 10 s prints "within 10 s"; ceil
      // rounds any fraction up.
      self->Fail(fmt::format("No answer from the broker within {} s",
                             std::chrono::ceil<std::chrono::seconds>(self->fSettings.ConnectTimeout).count()));
    });
    fStage = TStage::Connecting;
    fConnect = TTCPConnectAttempt::Start(
        fStrand, fBroker.Host, fBroker.Port, fSettings.ConnectTimeout,
        [self = shared_from_this(), iGeneration](const std::string& iError, std::optional<TTCP::socket> iSocket) {
          // The finished attempt is released even when its result is stale.
          self->fConnect.reset();
          if (iGeneration != self->fGeneration.load()) return;
          if (!iError.empty()) {
            // A name that does not resolve is said as such by the attempt.
            return self->Fail(iError.starts_with("Cannot resolve")
                                  ? iError
                                  : fmt::format("Cannot connect to the broker {}: {}", BrokerText(self->fBroker), iError));
          }
          if (self->fBroker.Tls) return self->Handshake(std::move(*iSocket), iGeneration);
          self->Open(std::move(*iSocket), nullptr, nullptr);
        });
  }

  // Any setup throw or SNI failure fails the attempt before a handshake starts. fHandshaking lets
  // EndAttempt close the socket under a handshake that is still pending.
  void Handshake(TTCP::socket iSocket, uint64_t iGeneration)
  {
    fStage = TStage::Handshake;
    auto state = std::make_shared<TTlsState>();
    std::unique_ptr<TStreamConnection::TTlsStream> stream;
    try {
      state->Trust = std::make_unique<TTlsTrust>(fSettings.TrustStore);
      state->Context = std::make_unique<ssl::context>(ssl::context::tls_client);
      state->Trust->Configure(state->Context->native_handle());
      state->Check = std::make_unique<TTlsPeerCheck>(*state->Trust, fSettings.TlsLog);
      stream = std::make_unique<TStreamConnection::TTlsStream>(std::move(iSocket), *state->Context);
      if (!SetTlsServerName(stream->native_handle(), fBroker.Host)) return Fail("TLS setup failed");
      state->Check->Attach(stream->native_handle(), fBroker.Host);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    fHandshaking = stream.get();
    auto* raw = stream.get();
    // The raw pointer is taken before the stream moves into the handler, which owns it until the
    // handshake completes.
    raw->async_handshake(ssl::stream_base::client, [self = shared_from_this(), state, stream = std::move(stream),
                                                    iGeneration](const boost::system::error_code& iError) mutable {
      self->fHandshaking = nullptr;
      // EndAttempt sets the stage to Idle, so a handshake aborted by it stops here.
      if (iGeneration != self->fGeneration.load() || self->fStage != TStage::Handshake) return;
      if (iError) {
        // The rule's verdict says more than the handshake's error.
        if (!state->Check->Refusal().empty()) return self->Fail(state->Check->Refusal());
        return self->Fail(fmt::format("TLS connection to {} failed: {}", BrokerText(self->fBroker), iError.message()));
      }
      // A TLS link passes no plain socket, only the stream and the state that must outlive it.
      self->Open(std::nullopt, std::move(stream), std::move(state));
    });
  }

  void Open(std::optional<TTCP::socket> iPlain, std::unique_ptr<TStreamConnection::TTlsStream> iTls,
            std::shared_ptr<TTlsState> iTlsState)
  {
    TStreamConnectionOptions options;
    options.WriteTimeout = fSettings.WriteTimeout;
    options.MaxQueuedBytes = fSettings.MaxQueuedBytes;
    options.DropWhenFull = false;  // the publish fails; the write time-out judges the broker
    options.DirectSend = true;     // a publish leaves from its writer's thread when nothing waits
    // The current generation is loaded here, and checked again under fLock below, so a Start or
    // Abandon on another thread since Begin closes this link unused.
    const uint64_t generation = fGeneration.load();
    // CloseLink also bumps fLinkNumber, so hooks of a link closed by a 3.1 retry or EndAttempt
    // fail the check in call.
    const uint64_t linkNumber = ++fLinkNumber;
    const std::weak_ptr<TCore> weak = weak_from_this();
    // Only the current link of the current attempt reaches the client.
    const auto call = [weak, generation, linkNumber](auto iAction) {
      // The weak pointer keeps a link from holding its client alive; after the client is gone,
      // hooks do nothing.
      if (const auto self = weak.lock();
          self && generation == self->fGeneration.load() && linkNumber == self->fLinkNumber)
        iAction(*self);
    };
    TBrokerLink::THooks hooks{
        .Data = [call](std::span<const uint8_t> iData) {
          bool more = false;
          call([&](TCore& iSelf) { more = iSelf.Received(iData); });
          return more;
        },
        .Ended = [call](const std::string& iReason) { call([&](TCore& iSelf) { iSelf.LinkEnded(iReason); }); },
        .Drained = [call] { call([](TCore& iSelf) { iSelf.Drained(); }); }};
    std::shared_ptr<TBrokerLink> link =
        iTls ? std::make_shared<TBrokerLink>(std::move(iTls), std::move(iTlsState), options, std::move(hooks))
             : std::make_shared<TBrokerLink>(std::move(*iPlain), options, std::move(hooks));
    // Each link gets a fresh reader, so partial bytes from an earlier link never mix with the new
    // one.
    fReader.emplace(fSettings.MaxPayload);
    {
      std::lock_guard lock(fLock);
      if (generation != fGeneration.load()) {
        link->Close();
        return;
      }
      fLink = link;
    }
    fStage = TStage::AwaitConnAck;
    TMQTTConnectRequest request{.Protocol = fProtocol,
                                .ClientID = fSettings.ClientID,
                                .User = fSettings.User,
                                .Password = fSettings.Password,
                                .KeepAliveSeconds = fSettings.KeepAlive,
                                .CleanSession = true};
    try {
      // Encoding can throw EMQTTPacketError; fLink is already set, so Fail's EndAttempt closes
      // this link.
      link->Send(EncodeMQTTConnect(request));
    } catch (const EMQTTPacketError& e) {
      return Fail(e.what());
    }
    link->Open();
  }

  bool Received(std::span<const uint8_t> iData)
  {
    // Returns false outside the reading stages. After feeding, the answer reflects the stage Take
    // may have changed: Idle after a refusal, Connecting after a 3.1 retry.
    if (fStage != TStage::AwaitConnAck && fStage != TStage::Standing) return false;
    // Any byte counts as an answer for the keep-alive check.
    fHeardSincePing = true;
    try {
      fReader->Feed(iData, [this](const TMQTTIncoming& iPacket) { Take(iPacket); });
    } catch (const EMQTTPacketError& e) {
      // Malformed data before CONNACK fails the attempt; on a standing link it is reported as a
      // loss.
      if (fStage == TStage::AwaitConnAck) Fail(e.what());
      else Lose(e.what());
      return false;
    }
    return fStage == TStage::AwaitConnAck || fStage == TStage::Standing;
  }

  void Take(const TMQTTIncoming& iPacket)
  {
    using TKind = TMQTTIncoming::TKind;
    if (fStage == TStage::AwaitConnAck) {
      // The throw returns through Feed to Received, which fails the attempt.
      if (iPacket.Kind != TKind::ConnAck) throw EMQTTPacketError("Malformed packet: no CONNACK first");
      return ConnAcked(iPacket.ReturnCode);
    }
    // Packets still parsed in the same Feed after a failure or retry are ignored here.
    if (fStage != TStage::Standing) return;  // the link is ending
    switch (iPacket.Kind) {
    case TKind::Publish: Emit([&](TEvents& iEvents) {
        if (iEvents.Message) iEvents.Message(iPacket.Topic, iPacket.Payload);
      });
      break;
    case TKind::OversizedPublish: Emit([&](TEvents& iEvents) {
        if (iEvents.TooLarge) iEvents.TooLarge(iPacket.Topic, iPacket.PayloadSize);
      });
      break;
    case TKind::SubAck: SubAcked(iPacket); break;
    case TKind::ConnAck: throw EMQTTPacketError("Malformed packet: a second CONNACK");
    default: break;  // PINGRESP: heard (fHeardSincePing); acknowledgements we never asked for
    }
  }

  void ConnAcked(uint8_t iCode)
  {
    // MQTT return code 1 means an unacceptable protocol version. The retry uses the same
    // generation, and Begin re-arms the deadline with a full ConnectTimeout.
    if (iCode == 1 && fProtocol == TMQTTProtocol::mpV311) {
      // A broker of 3.1 only: the same attempt again in its version.
      CloseLink();
      const uint64_t generation = fGeneration.load();
      return Begin(TMQTTProtocol::mpV31, generation);
    }
    if (iCode != 0) return Fail(MQTTConnAckRefusalText(iCode));
    // Cancelling frees fDeadline for the subscription's time-out.
    fDeadline.cancel();
    fStage = TStage::Standing;
    ArmPing();
    // The outcome and fSessionOpen change together under fLock, so no owner sees one without the
    // other.
    Report([](TCore& iSelf) {
      iSelf.fSessionOpen = true;
      iSelf.fOutcome = TConnectOutcome{};
    });
  }

  // The strand, once the owner has taken the connected outcome: the
  // attempt's subscriptions, in one request.
  void Subscribe()
  {
    // At most one SUBACK is awaited at a time; with no filters, nothing is sent and no
    // subscription outcome is ever reported.
    if (fStage == TStage::Standing && !fSubscribing && !fSettings.Subscriptions.empty()) {
      fSubscribing = true;
      ++fPacketId;
      // Packet IDs skip 0, which MQTT does not allow: after 65535 the counter wraps to 0 and
      // becomes 1.
      if (fPacketId == 0) fPacketId = 1;
      std::shared_ptr<TBrokerLink> link = CurrentLink();
      if (link) link->Send(EncodeMQTTSubscribe(fPacketId, fSettings.Subscriptions));
      fDeadline.expires_after(fSettings.ConnectTimeout);
      fDeadline.async_wait([self = shared_from_this(), generation = fGeneration.load()](const boost::system::error_code& iError) {
        if (iError || generation != self->fGeneration.load() || !self->fSubscribing) return;
        self->fSubscribing = false;
        self->Report([&](TCore& iSelf) {
          iSelf.fSubscribeOutcome = fmt::format("MQTTClient_subscribeMany: no answer from the broker within {} s",
                                                std::chrono::ceil<std::chrono::seconds>(iSelf.fSettings.ConnectTimeout).count());
        });
      });
    }
  }

  void SubAcked(const TMQTTIncoming& iPacket)
  {
    // A SUBACK with another packet ID, or one arriving after the time-out, is ignored.
    if (!fSubscribing || iPacket.PacketId != fPacketId) return;
    fSubscribing = false;
    fDeadline.cancel();
    std::string refused;
    // In a SUBACK, 0x80 marks a failed filter. For filters a, b, c with grants 0, 0x80, 0x80,
    // refused becomes "\"b\", \"c\"".
    for (size_t i = 0; i < iPacket.GrantedQoS.size() && i < fSettings.Subscriptions.size(); ++i)
      if (iPacket.GrantedQoS[i] == 0x80) refused += (refused.empty() ? "\"" : ", \"") + fSettings.Subscriptions[i] + "\"";
    // This throw reaches Received, which loses the link. fSubscribing is already cleared, so the
    // owner learns of it through the loss rather than a subscription outcome.
    if (iPacket.GrantedQoS.size() != fSettings.Subscriptions.size())
      throw EMQTTPacketError("Malformed packet: SUBACK does not answer every filter");
    Report([&](TCore& iSelf) {
      iSelf.fSubscribeOutcome = refused.empty() ? std::string()
                                                : "MQTTClient_subscribeMany: the broker refused " + refused;
    });
  }

  // Keep-alive: a PINGREQ each interval; one that brought back no byte at
  // all by the next ends the link.
  void ArmPing()
  {
    fHeardSincePing = true;
    // Reads as at least one second, although StartConnect already clamps KeepAlive to 1–65535.
    fPing.expires_after(std::chrono::seconds(std::max<int>(1, fSettings.KeepAlive)));
    fPing.async_wait([self = shared_from_this(), generation = fGeneration.load()](const boost::system::error_code& iError) {
      if (iError || generation != self->fGeneration.load() || self->fStage != TStage::Standing) return;
      // With KeepAlive 20, the PINGREQ goes out at t=20 and the flag is cleared; no byte by t=40
      // ends the link.
      if (!self->fHeardSincePing)
        return self->Lose(fmt::format("No answer from the broker to PINGREQ within {} s", self->fSettings.KeepAlive));
      if (const auto link = self->CurrentLink()) link->SendUrgent(Shared(EncodeMQTTPingRequest()));
      self->ArmPing();
      // This runs after ArmPing set the flag, so it stays false from the sent PINGREQ until a byte
      // arrives.
      self->fHeardSincePing = false;
    });
  }

  void Drained()
  {
    // The exchange raises at most one OnProgress for each CanPublish call that asked for room.
    if (fRoomWanted.exchange(false, std::memory_order_acq_rel)) Progress();
  }

  void LinkEnded(const std::string& iReason)
  {
    if (fStage == TStage::Standing) return Lose(iReason);
    if (fStage == TStage::AwaitConnAck)
      return Fail(iReason == "The broker closed the connection" ? "The broker closed the connection without an answer"
                                                                : iReason);
  }

  // The attempt ends without a link.
  void Fail(const std::string& iError)
  {
    // A second failure of an ended attempt is ignored, and a standing link goes through Lose
    // instead.
    if (fStage == TStage::Idle || fStage == TStage::Standing) return;
    EndAttempt();
    Report([&](TCore& iSelf) { iSelf.fOutcome = TConnectOutcome{iError}; });
  }

  // The standing link is lost.
  void Lose(const std::string& iReason)
  {
    if (fStage != TStage::Standing) return;
    // Read before EndAttempt clears it.
    const bool subscribing = fSubscribing;
    EndAttempt();
    Report([&](TCore& iSelf) {
      // After Disconnect, fSessionOpen is false, so an intended close records no loss.
      if (iSelf.fSessionOpen) iSelf.fLost = iReason;
      if (subscribing) iSelf.fSubscribeOutcome = "MQTTClient_subscribeMany: " + iReason;
    });
  }

  // Safe to repeat: every step is a cancel, a close or a reset.
  void EndAttempt()
  {
    fStage = TStage::Idle;
    fSubscribing = false;
    fDeadline.cancel();
    fPing.cancel();
    if (fConnect) fConnect->Cancel();
    fConnect.reset();
    if (fHandshaking) {
      boost::system::error_code ignored;
      // Closing the socket aborts the pending handshake, whose handler then sees the stage is Idle
      // and returns.
      fHandshaking->next_layer().close(ignored);
    }
    CloseLink();
  }

  void CloseLink()
  {
    ++fLinkNumber;
    std::shared_ptr<TBrokerLink> link;
    {
      std::lock_guard lock(fLock);
      link = std::move(fLink);
      fLink.reset();
    }
    // The link is closed outside fLock.
    if (link) link->Close();
  }

  std::shared_ptr<TBrokerLink> CurrentLink()
  {
    std::lock_guard lock(fLock);
    return fLink;
  }

  // Changes what the owner reads, then tells it.
  template <class TChange>
  void Report(TChange&& iChange)
  {
    {
      std::lock_guard lock(fLock);
      iChange(*this);
    }
    // Waiters are notified after the lock is released, and OnProgress runs after that, also
    // outside fLock.
    fChanged.notify_all();
    Progress();
  }

  void Progress()
  {
    Emit([](TEvents& iEvents) {
      if (iEvents.Progress) iEvents.Progress();
    });
  }

  template <class TAction>
  void Emit(TAction&& iAction)
  {
    // Holding fEventLock while a handler runs serialises events and makes DropEvents wait for one
    // in progress.
    std::lock_guard lock(fEventLock);
    try {
      iAction(fEvents);
    } catch (...) {
      // an event handler's failure stays with it
    }
  }

  enum class TStage { Idle, Connecting, Handshake, AwaitConnAck, Standing };

  const TBrokerAddress fBroker;
  TIOStrand fStrand;
  // Attempts and stops count up: handlers of an earlier one do nothing.
  std::atomic<uint64_t> fGeneration{0};
  // Set by CanPublish and cleared by Drained.
  std::atomic<bool> fRoomWanted{false};
  std::atomic<size_t> fMaxQueuedBytes{0};

  // Strand only.
  TSettings fSettings;
  TStage fStage = TStage::Idle;
  TMQTTProtocol fProtocol = TMQTTProtocol::mpV311;
  asio::steady_timer fDeadline;  // the attempt's, then the subscription's
  asio::steady_timer fPing;
  std::shared_ptr<TTCPConnectAttempt> fConnect;
  TStreamConnection::TTlsStream* fHandshaking = nullptr;  // owned by the handshake's handler
  std::optional<TMQTTPacketReader> fReader;
  // Bumped by Open and CloseLink; hooks compare against it.
  uint64_t fLinkNumber = 0;
  // The ID of the last SUBSCRIBE sent.
  uint16_t fPacketId = 0;
  bool fSubscribing = false;
  bool fHeardSincePing = true;

  // Any thread.
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  std::shared_ptr<TBrokerLink> fLink;
  std::optional<TConnectOutcome> fOutcome;
  std::optional<std::string> fSubscribeOutcome;
  bool fSessionOpen = false;  // connected by an attempt, not ended by Disconnect or a reported loss
  std::optional<std::string> fLost;

  std::mutex fEventLock;  // held while an event runs
  TEvents fEvents;
};

// ---------------------------------------------------------------------------
// TMQTTClient

TMQTTClient::TMQTTClient(const std::string& iURI, const std::string& iClientID)
    : fURI(iURI), fClientID(iClientID.empty() ? RandomClientID() : iClientID),
      fCore(std::make_shared<TCore>(ParseBrokerURI(iURI)))
{
}

// Abandon stops the strand's work first; DropEvents then waits for any event still running.
TMQTTClient::~TMQTTClient()
{
  Abandon();
  fCore->DropEvents();
}

void TMQTTClient::StartConnect(std::vector<std::string> iSubscriptions)
{
  // The handlers are copied here, so changes made after StartConnect take effect only at the next
  // start.
  fCore->SetEvents({.Message = OnMessageArrived, .TooLarge = OnMessageTooLarge, .Progress = OnProgress});
  // Broker stays empty; TCore keeps the address parsed in the constructor. Out-of-range values are
  // clamped: ConnectTimeout 0 becomes 1 s, and KeepaliveInterval 100000 becomes 65535.
  TCore::TSettings settings{.Broker = {},
                            .ClientID = fClientID,
                            .User = Username,
                            .Password = Password,
                            .TrustStore = TrustStore,
                            .TlsLog = TlsLog,
                            .ConnectTimeout = std::chrono::seconds(std::max(1, ConnectTimeout)),
                            .KeepAlive = uint16_t(std::clamp(KeepaliveInterval, 1, 65535)),
                            .WriteTimeout = std::chrono::seconds(std::max(1, WriteTimeout)),
                            .MaxQueuedBytes = MaxQueuedBytes,
                            .MaxPayload = MaxPayload,
                            .Subscriptions = std::move(iSubscriptions)};
  fCore->Start(std::move(settings));
}

std::optional<TMQTTClient::TConnectOutcome> TMQTTClient::TakeConnectOutcome()
{
  return fCore->TakeOutcome();
}

void TMQTTClient::StartSubscriptions()
{
  fCore->StartSubscriptions();
}

std::optional<std::string> TMQTTClient::TakeSubscribeOutcome()
{
  return fCore->TakeSubscribeOutcome();
}

bool TMQTTClient::CheckConnection()
{
  bool open = false;
  const std::optional<std::string> lost = fCore->TakeLoss(open);
  // Returns false when a loss was taken; exceptions from OnConnectionLost are swallowed.
  if (!lost) return open;
  if (OnConnectionLost) {
    try {
      OnConnectionLost(*lost);
    } catch (...) {
    }
  }
  return false;
}

bool TMQTTClient::IsConnected() const
{
  return fCore->Connected();
}

void TMQTTClient::Publish(std::string_view iTopic, std::string_view iPayload, bool iRetain)
{
  fCore->Publish(iTopic, iPayload, iRetain);
}

bool TMQTTClient::CanPublish(size_t iBytes)
{
  return fCore->CanPublish(iBytes);
}

void TMQTTClient::Disconnect()
{
  fCore->Disconnect();
}

void TMQTTClient::Abandon() noexcept
{
  fCore->Abandon();
}

void TMQTTClient::Connect(std::vector<std::string> iSubscriptions)
{
  // Subscription waiting happens only with at least one filter; an empty list returns right after
  // CONNACK.
  const bool subscribing = !iSubscriptions.empty();
  StartConnect(std::move(iSubscriptions));
  const TConnectOutcome outcome = fCore->WaitForOutcome(subscribing);
  if (!outcome.Error.empty()) throw EMQTTException(outcome.Error);
}

std::string TMQTTClient::RandomClientID()
{
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 generator{std::random_device{}()};
  // sizeof counts the terminating NUL, so the range 0..61 covers the 62 characters.
  std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
  // 23 characters is the client ID length every MQTT 3.1.1 server must accept.
  std::string id(23, '0');
  for (char& c : id) c = kChars[pick(generator)];
  return id;
}

bool TMQTTClient::IsValidTopic(const std::string& iTopic)
{
  // Any '#' or '+' anywhere rejects the topic, for example "a/+" or "a#b".
  return !iTopic.empty() && iTopic.find_first_of("#+") == std::string::npos;
}

bool TMQTTClient::IsValidTopicFilter(const std::string& iTopic)
{
  if (iTopic.empty()) return false;
  const size_t hash = iTopic.find('#');
  if (hash != std::string::npos) {
    // find returns the first '#', and it must be last, so at most one is allowed: "a/#" and "#"
    // pass, "a#" and "a/#/b" fail.
    if (hash != iTopic.size() - 1) return false;
    if (hash > 0 && iTopic[hash - 1] != '/') return false;
  }
  for (size_t i = iTopic.find('+'); i != std::string::npos; i = iTopic.find('+', i + 1)) {
    if (i > 0 && iTopic[i - 1] != '/') return false;
    // '+' must fill a whole level: "+", "a/+/b" and "+/x" pass, "a+/b" and "a/+b" fail.
    if (i + 1 < iTopic.size() && iTopic[i + 1] != '/') return false;
  }
  return true;
}
