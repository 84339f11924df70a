#include "Protocols/VirtualCore/VirtualCoreECPServer.h"

#include "Classes/SimpleThread.h"
#include "Protocols/DHD/DHDECPProtocol.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using TClock = std::chrono::steady_clock;

// One client; touched only on the I/O thread.
struct TClient {
  TClient(tcp::socket iSocket, std::string iAddress, TServerAdmission::TTicket iTicket)
      : Socket(std::move(iSocket)), Address(std::move(iAddress)), Ticket(std::move(iTicket))
  {
  }
  tcp::socket Socket;
  std::string Address;
  TServerAdmission::TTicket Ticket;
  TClock::time_point LastReceived = TClock::now();
  std::array<char, cDHDECPFrameSize> Input{};
  std::deque<std::string> Output;  // frames waiting behind the write in flight
  std::string InFlight;            // what the write in flight sends
  bool Writing = false;
  bool Closed = false;
};
using TClientPtr = std::shared_ptr<TClient>;

}  // namespace

struct TVirtualCoreECPServer::TImpl {
  TImpl(TECPServerOptions iOptions, TLogicEvent iOnLogic, TLogEvent iOnLog)
      : Options(std::move(iOptions)), OnLogic(std::move(iOnLogic)), OnLog(std::move(iOnLog)),
        Admission(Options.Name, Options.Limits, [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); })
  {
  }

  void Accept();
  void Accepted(tcp::socket iSocket);
  void PauseAccepting(std::chrono::milliseconds iPause);
  // Runs DropIdleClients every tick.
  void Sweep();
  // Drops clients idle too long, reports refusals.
  void DropIdleClients();
  void Read(const TClientPtr& iClient);
  void Write(const TClientPtr& iClient);
  // By value: the list's own pointer goes while the client is closed.
  void Close(TClientPtr iClient, const char* iWhy);
  void Log(TLogLevel iLevel, const std::string& iText)
  {
    try {
      if (OnLog) OnLog(iLevel, iText);
    } catch (...) {
    }
  }

  TECPServerOptions Options;  // changed only while stopped
  const TLogicEvent OnLogic;
  const TLogEvent OnLog;
  asio::io_context IO;
  std::unique_ptr<tcp::acceptor> Acceptor;
  TServerAdmission Admission;     // before the clients, whose tickets point to it
  asio::steady_timer SweepTimer{IO};
  asio::steady_timer PauseTimer{IO};
  std::list<TClientPtr> Clients;  // I/O thread only
  std::atomic<size_t> ClientCount{0};
  std::atomic<uint16_t> Port{0};
  std::atomic<bool> Active{false};
  std::thread Thread;
  std::mutex StartStopLock;
};

void TVirtualCoreECPServer::TImpl::Accept()
{
  Acceptor->async_accept([this](const boost::system::error_code& iError, tcp::socket iSocket) {
    if (iError == asio::error::operation_aborted || !Acceptor->is_open()) return;
    if (iError) {
      // Short of descriptors: the listener stays readable, so wait a moment
      // rather than spin on it.
      const auto pause = Admission.AcceptFailed(iError.value());
      if (pause.count() > 0) {
        PauseAccepting(pause);
        return;
      }
    } else {
      try {
        Accepted(std::move(iSocket));
      } catch (const std::exception& e) {
        PauseAccepting(Admission.ClientSetupFailed(e.what()));
        return;
      }
    }
    Accept();
  });
}

void TVirtualCoreECPServer::TImpl::PauseAccepting(std::chrono::milliseconds iPause)
{
  PauseTimer.expires_after(iPause);
  PauseTimer.async_wait([this](const boost::system::error_code& iError) {
    if (!iError && Acceptor->is_open()) Accept();
  });
}

void TVirtualCoreECPServer::TImpl::Accepted(tcp::socket iSocket)
{
  boost::system::error_code ec;
  const tcp::endpoint remote = iSocket.remote_endpoint(ec);
  if (ec) return;  // gone already
  const TPeerAddress peer = PeerAddressOf(remote.data());
  TServerAdmission::TTicket ticket = Admission.Admit(peer);
  if (!ticket) {
    iSocket.close(ec);
    return;
  }
  // Throwing (no memory) closes the socket and gives the slot back on the way out.
  auto client = std::make_shared<TClient>(std::move(iSocket), peer.Text, std::move(ticket));
  Clients.push_back(client);
  client->Socket.set_option(tcp::no_delay(true), ec);
  ClientCount = Clients.size();
  Log(llInfo, fmt::format("ECP Connect from {}", client->Address));
  Read(client);
}

void TVirtualCoreECPServer::TImpl::Sweep()
{
  const auto interval = std::clamp<TClock::duration>(Options.IdleTimeout / 4, std::chrono::milliseconds(10),
                                                     std::chrono::seconds(1));
  SweepTimer.expires_after(interval);
  SweepTimer.async_wait([this](const boost::system::error_code& iError) {
    if (iError || !Acceptor->is_open()) return;
    try {
      DropIdleClients();
    } catch (const std::exception& e) {
      Log(llError, std::string("ECP server: ") + e.what());
    }
    Sweep();
  });
}

void TVirtualCoreECPServer::TImpl::DropIdleClients()
{
  Admission.Tick();
  const auto giveUp = TClock::now() - Options.IdleTimeout;
  const auto ms = Options.IdleTimeout.count();
  const std::string why = ms % 1000 == 0 ? fmt::format("nothing received for {} s", ms / 1000)
                                         : fmt::format("nothing received for {} ms", ms);
  // A copy: dropping a client changes the list.
  const std::list<TClientPtr> clients = Clients;
  for (const TClientPtr& client : clients) {
    if (client->LastReceived < giveUp) Close(client, why.c_str());
  }
}

void TVirtualCoreECPServer::TImpl::Read(const TClientPtr& iClient)
{
  asio::async_read(iClient->Socket, asio::buffer(iClient->Input),
                   [this, iClient](const boost::system::error_code& iError, size_t) {
                     if (iClient->Closed) return;
                     if (iError) {
                       Close(iClient, nullptr);
                       return;
                     }
                     iClient->LastReceived = TClock::now();
                     const TDHDECPFrame frame =
                         ECPFrameFromBytes(std::string_view(iClient->Input.data(), iClient->Input.size()));
                     // Only a logic set counts; a state request gets no answer.
                     if (frame.MessageID == cECPLogic && frame.DataLength == 3) {
                       try {
                         OnLogic(frame.Word(0), frame.D(2) == 1);
                       } catch (...) {
                         // the logic core's failure is not the client's
                       }
                     }
                     Read(iClient);
                   });
}

void TVirtualCoreECPServer::TImpl::Write(const TClientPtr& iClient)
{
  if (iClient->Writing || iClient->Closed || iClient->Output.empty()) return;
  // Everything waiting goes in one write.
  iClient->InFlight.clear();
  for (const std::string& frame : iClient->Output) iClient->InFlight += frame;
  iClient->Output.clear();
  iClient->Writing = true;
  asio::async_write(iClient->Socket, asio::buffer(iClient->InFlight),
                    [this, iClient](const boost::system::error_code& iError, size_t) {
                      iClient->Writing = false;
                      if (iClient->Closed) return;
                      if (iError) {
                        Close(iClient, nullptr);
                        return;
                      }
                      Write(iClient);
                    });
}

void TVirtualCoreECPServer::TImpl::Close(TClientPtr iClient, const char* iWhy)
{
  if (iClient->Closed) return;
  iClient->Closed = true;
  boost::system::error_code ec;
  iClient->Socket.shutdown(tcp::socket::shutdown_both, ec);
  iClient->Socket.close(ec);
  iClient->Ticket.Release();
  Clients.remove(iClient);
  ClientCount = Clients.size();
  if (iWhy) Log(llWarning, fmt::format("ECP client {} dropped: {}", iClient->Address, iWhy));
  Log(llInfo, fmt::format("ECP Disconnect from {}", iClient->Address));
}

TVirtualCoreECPServer::TVirtualCoreECPServer(TECPServerOptions iOptions, TLogicEvent iOnLogic, TLogEvent iOnLog)
    : fImpl(std::make_unique<TImpl>(std::move(iOptions), std::move(iOnLogic), std::move(iOnLog)))
{
}

TVirtualCoreECPServer::~TVirtualCoreECPServer()
{
  Stop();
}

void TVirtualCoreECPServer::Configure(std::string iBindIP, uint16_t iPort)
{
  std::lock_guard lock(fImpl->StartStopLock);
  if (fImpl->Active) throw std::logic_error("ECP server: configured while running");
  fImpl->Options.BindIP = std::move(iBindIP);
  fImpl->Options.Port = iPort;
}

void TVirtualCoreECPServer::Start()
{
  TImpl& impl = *fImpl;
  std::lock_guard lock(impl.StartStopLock);
  if (impl.Active) return;
  boost::system::error_code ec;
  asio::ip::address address;
  if (!impl.Options.BindIP.empty()) {
    address = asio::ip::make_address(impl.Options.BindIP, ec);
    if (ec) throw std::runtime_error(fmt::format("Invalid bind address {}: {}", impl.Options.BindIP, ec.message()));
  }
  const auto bind = [&](const asio::ip::address& iAddress, bool iDualStack) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl.IO);
    const tcp::endpoint endpoint(iAddress, impl.Options.Port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && iDualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return acceptor;
  };
  // Every interface: IPv4 too through an IPv6 socket, or IPv4 alone where
  // the host has no IPv6.
  std::unique_ptr<tcp::acceptor> acceptor = impl.Options.BindIP.empty()
                                                ? bind(asio::ip::address_v6::any(), true)
                                                : bind(address, false);
  if (ec && impl.Options.BindIP.empty()) acceptor = bind(asio::ip::address_v4::any(), false);
  if (ec)
    throw std::runtime_error(fmt::format("Could not bind socket {}:{}: {}",
                                         impl.Options.BindIP.empty() ? "*" : impl.Options.BindIP, impl.Options.Port,
                                         ec.message()));
  impl.Port = acceptor->local_endpoint(ec).port();
  impl.Acceptor = std::move(acceptor);
  impl.IO.restart();
  impl.Accept();
  impl.Sweep();
  impl.Active = true;
  impl.Thread = std::thread([&impl] {
    NameCurrentThread(impl.Options.ThreadName);
    // A handler that throws is reported; the server serves on until it is stopped.
    for (bool done = false; !done;) {
      try {
        impl.IO.run();
        done = true;
      } catch (...) {
        ReportThreadException(impl.Options.ThreadName, std::current_exception());
      }
    }
    NameCurrentThread("");
  });
}

void TVirtualCoreECPServer::Stop()
{
  TImpl& impl = *fImpl;
  std::lock_guard lock(impl.StartStopLock);
  if (!impl.Active) return;
  impl.Active = false;
  // Closing on the I/O thread ends every pending operation; then the loop runs dry.
  asio::post(impl.IO, [&impl] {
    boost::system::error_code ec;
    impl.Acceptor->close(ec);
    impl.SweepTimer.cancel();
    impl.PauseTimer.cancel();
    while (!impl.Clients.empty()) impl.Close(impl.Clients.front(), nullptr);
  });
  impl.Thread.join();
  impl.Acceptor.reset();
}

bool TVirtualCoreECPServer::Active() const
{
  return fImpl->Active;
}

uint16_t TVirtualCoreECPServer::Port() const
{
  return fImpl->Port;
}

size_t TVirtualCoreECPServer::ClientCount() const
{
  return fImpl->ClientCount;
}

uint64_t TVirtualCoreECPServer::RefusedCount() const
{
  return fImpl->Admission.RefusedCount();
}

void TVirtualCoreECPServer::Broadcast(int iLogic, bool iValue)
{
  TImpl& impl = *fImpl;
  if (!impl.Active) return;
  std::string frame =
      ECPFrameToBytes(MakeECPFrame(cECPLogic, {HighByte(iLogic), LowByte(iLogic), uint8_t(iValue ? 1 : 0)}));
  asio::post(impl.IO, [&impl, frame = std::move(frame)] {
    // A copy: dropping a client changes the list.
    const std::list<TClientPtr> clients = impl.Clients;
    for (const TClientPtr& client : clients) {
      if (client->Output.size() >= impl.Options.MaxQueuedFrames) {
        impl.Close(client, "it does not read");
        continue;
      }
      client->Output.push_back(frame);
      impl.Write(client);
    }
  });
}
