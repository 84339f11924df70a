/*
 * Listens for TCP clients on every address of the bind name and hands each accepted socket, on a
 * strand of its own, to OnAccepted or OnRefused, after TServerAdmission has judged it. The
 * listener is a thin handle: the shared TCore holds the acceptors, their pause timers and the tick
 * timer on one strand, and its queued handlers keep it alive. Start binds on the caller's thread
 * and then posts the first accepts. Each accept queues the next, after a pause when descriptors
 * run short. Stop flips Stopped under EventLock and waits for the strand to close everything.
 */
#include "Classes/Net/StreamListener.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/BindAddress.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An empty host binds the IPv4 wildcard, and a literal address is used as it stands. A name is
// resolved passively, and any address the resolver lists more than once is bound only once.
std::vector<asio::ip::address> ResolveBindAddress(std::string_view iBindIP)
{
  const std::string host(BindAddressHost(iBindIP));
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  if (host.empty()) {
    addresses.push_back(asio::ip::address_v4::any());
  } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
    addresses.push_back(literal);
  } else {
    asio::io_context context;
    tcp::resolver resolver(context);
    const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
    if (ec) throw EStreamListenerError(fmt::format("Could not resolve the bind address {}: {}", host, ec.message()));
    for (const auto& entry : results) {
      const auto address = entry.endpoint().address();
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
  }
  return addresses;
}

// Handlers hold shared_from_this, so the core outlives the listener while they are queued.
struct TStreamListener::TCore : std::enable_shared_from_this<TStreamListener::TCore> {
  TCore(TStreamListenerOptions iOptions, TAcceptedEvent iOnAccepted, TRefusedEvent iOnRefused)
      : Options(std::move(iOptions)), OnAccepted(std::move(iOnAccepted)), OnRefused(std::move(iOnRefused)),
        Admission(Options.Name, Options.Limits, Options.OnLog), Strand(NewIOStrand()),
        TickTimer(Strand)
  {
  }

  const TStreamListenerOptions Options;
  const TAcceptedEvent OnAccepted;
  const TRefusedEvent OnRefused;
  TServerAdmission Admission;
  TIOStrand Strand;
  asio::steady_timer TickTimer;
  // Strand only, after Start.
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  std::vector<std::unique_ptr<asio::steady_timer>> PauseTimers;
  std::vector<bool> Held;  // accepting waits for ResumeAccepting
  uint16_t BoundPort = 0;
  // Taken around every accepted event, so that Stop can promise none runs
  // once it has returned.
  std::mutex EventLock;
  // Starts true: no event runs until Start has bound and cleared it.
  bool Stopped = true;

  void Bind();
  void Accept(size_t iIndex);
  void Accepted(size_t iIndex, const boost::system::error_code& iError, TStrandSocket iSocket);
  void Resume(size_t iIndex, std::chrono::milliseconds iPause);
  void ResumeHeld();
  void Tick();
  void CloseAll();
};

void TStreamListener::TCore::Bind()
{
  // Every address of a name is bound, on one port; one that this host does
  // not have (e.g. IPv6 switched off) is left out while another one binds.
  auto addresses = ResolveBindAddress(Options.BindIP);
  // Dual stack applies only to the wildcard. The IPv6 socket with v6_only off takes IPv4 too, and
  // IPv4 alone is tried only if IPv6 fails.
  const bool dualStack = Options.DualStack && BindAddressHost(Options.BindIP).empty();
  if (dualStack) addresses = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  // Port 0 lets the first bind pick a port; local_endpoint reads it back, and later addresses bind
  // that same port.
  uint16_t port = Options.Port;
  std::string firstFailure;
  boost::system::error_code ec;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_unique<tcp::acceptor>(Strand);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // Off only in dual stack. Otherwise an IPv6 wildcard socket would also claim IPv4 and collide
    // with the IPv4 bind.
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = acceptor->local_endpoint(ec).port();
    if (!ec) {
      Acceptors.push_back(std::move(acceptor));
      PauseTimers.push_back(std::make_unique<asio::steady_timer>(Strand));
      Held.push_back(false);
      if (dualStack) break;  // IPv4 comes through the IPv6 socket
      continue;
    }
    const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string failure = fmt::format("Could not bind socket {}:{}: {}", text, port, ec.message());
    // Only a missing address or address family is skipped; any other error, such as a port in use,
    // drops every acceptor and throws.
    const bool notHere = ec.category() == boost::system::system_category() &&
                         (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT);
    if (!notHere) {
      Acceptors.clear();
      PauseTimers.clear();
      Held.clear();
      throw EStreamListenerError(failure);
    }
    if (firstFailure.empty()) firstFailure = failure;
  }
  // If every address failed as missing, the first failure is reported.
  if (Acceptors.empty()) throw EStreamListenerError(firstFailure);
  BoundPort = port;
}

void TStreamListener::TCore::Accept(size_t iIndex)
{
  if (iIndex >= Acceptors.size() || !Acceptors[iIndex]->is_open()) return;
  // Asked before each accept: a false answer holds this acceptor until ResumeAccepting.
  Held[iIndex] = Options.MayAccept && !Options.MayAccept();
  if (Held[iIndex]) return;
  // Each client's socket on a strand of its own.
  Acceptors[iIndex]->async_accept(
      NewIOStrand(),
      asio::bind_executor(Strand, [self = shared_from_this(), iIndex](const boost::system::error_code& iError,
                                                                     TStrandSocket iSocket) {
        self->Accepted(iIndex, iError, std::move(iSocket));
      }));
}

void TStreamListener::TCore::Resume(size_t iIndex, std::chrono::milliseconds iPause)
{
  // A pause of zero or less accepts again at once.
  if (iPause.count() <= 0) {
    Accept(iIndex);
    return;
  }
  // Short of descriptors: the waiting client stays in the backlog, and
  // trying again at once would spin.
  PauseTimers[iIndex]->expires_after(iPause);
  PauseTimers[iIndex]->async_wait([self = shared_from_this(), iIndex](const boost::system::error_code& iError) {
    if (!iError) self->Accept(iIndex);
  });
}

void TStreamListener::TCore::ResumeHeld()
{
  for (size_t i = 0; i < Held.size(); ++i)
    if (Held[i]) Accept(i);
}

void TStreamListener::TCore::Accepted(size_t iIndex, const boost::system::error_code& iError, TStrandSocket iSocket)
{
  // An abort comes from CloseAll; no further accept is started.
  if (iError == asio::error::operation_aborted) return;
  if (iError) {
    // Admission picks the pause from the errno, for example when descriptors run out.
    Resume(iIndex, Admission.AcceptFailed(iError.value()));
    return;
  }
  std::chrono::milliseconds pause{0};
  try {
    boost::system::error_code ec;
    const auto remote = iSocket.remote_endpoint(ec);
    if (!ec) {  // else already gone
      TAcceptedClient client{std::move(iSocket), PeerAddressOf(remote.data()), remote.port(), {}};
      // An empty ticket means the peer is refused.
      client.Ticket = Admission.Admit(client.Peer);
      // Held across the event, so Stop waits for a running OnAccepted and the next event already
      // sees Stopped.
      std::lock_guard guard(EventLock);
      if (Stopped) {
        // Stopped while this client was being set up: the socket is closed and no event runs.
        client.Socket.close(ec);
      } else if (!client.Ticket) {
        if (OnRefused) OnRefused(client.Socket);
        client.Socket.close(ec);
      } else {
        OnAccepted(std::move(client));
      }
    }
  } catch (const std::exception& e) {
    // Nothing may end accepting but a stop.
    pause = Admission.ClientSetupFailed(e.what());
  }
  // Each accepted client, refused or failed, queues the next accept.
  Resume(iIndex, pause);
}

void TStreamListener::TCore::Tick()
{
  Admission.Tick();
  // Admission ticks once a second until CloseAll cancels the timer.
  TickTimer.expires_after(std::chrono::seconds(1));
  TickTimer.async_wait([self = shared_from_this()](const boost::system::error_code& iError) {
    if (!iError) self->Tick();
  });
}

void TStreamListener::TCore::CloseAll()
{
  boost::system::error_code ignored;
  // Closing the acceptors aborts pending accepts, and their handlers see operation_aborted.
  for (auto& acceptor : Acceptors) acceptor->close(ignored);
  for (auto& timer : PauseTimers) timer->cancel();
  TickTimer.cancel();
  Acceptors.clear();
  PauseTimers.clear();
  Held.clear();
}

// ---------------------------------------------------------------------------

TStreamListener::TStreamListener(TStreamListenerOptions iOptions, TAcceptedEvent iOnAccepted, TRefusedEvent iOnRefused)
    : fCore(std::make_shared<TCore>(std::move(iOptions), std::move(iOnAccepted), std::move(iOnRefused)))
{
}

TStreamListener::~TStreamListener()
{
  Stop();
}

void TStreamListener::Start()
{
  if (Active()) return;
  // Bound on the calling thread (the error goes to the caller); the
  // acceptors are not yet in use on the strand.
  fCore->Bind();
  {
    std::lock_guard guard(fCore->EventLock);
    fCore->Stopped = false;
  }
  asio::post(fCore->Strand, [core = fCore] {
    // Every bound acceptor starts accepting, and the admission tick starts with them.
    for (size_t i = 0; i < core->Acceptors.size(); ++i) core->Accept(i);
    core->Tick();
  });
}

void TStreamListener::Stop() noexcept
{
  {
    std::lock_guard guard(fCore->EventLock);
    if (fCore->Stopped) return;
    fCore->Stopped = true;
  }
  // The sockets are closed on their strand; the caller waits for it, so that
  // the port is free when Stop returns.
  if (fCore->Strand.running_in_this_thread()) {
    fCore->CloseAll();
    return;
  }
  try {
    std::promise<void> closed;
    auto done = closed.get_future();
    // closed lives on this stack frame, and the wait below keeps it there until the handler has
    // set it.
    asio::post(fCore->Strand, [core = fCore, &closed] {
      core->CloseAll();
      closed.set_value();
    });
    done.wait();
  } catch (...) {
    // no memory for the handler: the sockets close when the strand next runs
  }
}

void TStreamListener::ResumeAccepting()
{
  asio::post(fCore->Strand, [core = fCore] { core->ResumeHeld(); });
}

bool TStreamListener::Active() const
{
  std::lock_guard guard(fCore->EventLock);
  return !fCore->Stopped;
}

uint16_t TStreamListener::Port() const
{
  // Written by Bind on the thread that called Start.
  return fCore->BoundPort;
}

TServerAdmission& TStreamListener::Admission()
{
  return fCore->Admission;
}

const TServerAdmission& TStreamListener::Admission() const
{
  return fCore->Admission;
}
