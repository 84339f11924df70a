#pragma once
// The listening side of every server (the HTTP/WebSocket server, the TCP
// server under the Ember+ provider, the ECP server): binds the configured
// address, accepts on the I/O reactor and lets in whom the shared admission
// admits (a total, a per-address share, a pause when descriptors run out);
// its owner may hold accepting for a while (see MayAccept).
// No thread of its own: accepting and the admission's tick run on a strand of
// the reactor, and every accepted socket gets a strand of its own.

#include "Classes/Net/ServerAdmission.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EStreamListenerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The addresses a configured bind address stands for: a literal address, or
// every address a host name resolves to; blanks around it are ignored, and
// empty means every local IPv4 address. Throws EStreamListenerError
// ("Could not resolve the bind address ...").
std::vector<boost::asio::ip::address> ResolveBindAddress(std::string_view iBindIP);

struct TStreamListenerOptions {
  // An address or a host name; surrounding blanks are ignored. Empty: every
  // local address.
  std::string BindIP;
  uint16_t Port = 0;  // 0: any free port
  // Empty BindIP: one IPv6 socket that takes IPv4 peers too (IPv4 alone
  // where the host has no IPv6), instead of every IPv4 address.
  bool DualStack = false;
  TServerLimits Limits;
  // Begins the admission's log lines (refusals, descriptor shortage).
  std::string Name;
  TServerLogEvent OnLog;
  // Asked on the reactor before each accept; must not block. False holds
  // accepting: new clients wait in the kernel's backlog (they are not
  // refused) until the owner calls ResumeAccepting and this says true.
  std::function<bool()> MayAccept;
};

// An accepted socket on a strand of its own. The strand is its concrete
// executor type, so its handlers are dispatched without type erasure; it
// moves into a plain tcp::socket where that is wanted.
using TStrandSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::strand<boost::asio::io_context::executor_type>>;

// An admitted client.
struct TAcceptedClient {
  TStrandSocket Socket;
  TPeerAddress Peer;
  uint16_t PeerPort = 0;
  TServerAdmission::TTicket Ticket;  // the client's slot, until released
};

class TStreamListener {
public:
  // Runs on an I/O thread and must not block; an exception counts as a
  // client that could not be set up (accepting pauses a moment).
  using TAcceptedEvent = std::function<void(TAcceptedClient&& ioClient)>;
  // A client turned away by the admission, before its socket is closed
  // (e.g. to send it a short refusal without blocking).
  using TRefusedEvent = std::function<void(TStrandSocket& ioSocket)>;

  TStreamListener(TStreamListenerOptions iOptions, TAcceptedEvent iOnAccepted, TRefusedEvent iOnRefused = {});
  // Stops first.
  ~TStreamListener();
  TStreamListener(const TStreamListener&) = delete;
  TStreamListener& operator=(const TStreamListener&) = delete;

  // Binds every address and starts accepting. Throws EStreamListenerError
  // naming the address ("Could not bind socket ...").
  void Start();
  // Stops accepting and closes the listening sockets; once it returns no
  // accepted event runs. Clients already accepted are their owner's.
  void Stop() noexcept;
  // Any thread, never blocking: accepting held by MayAccept goes on if it
  // now may.
  void ResumeAccepting();
  bool Active() const;
  uint16_t Port() const;
  // Outlives every ticket the owner holds as long as the listener lives.
  TServerAdmission& Admission();
  const TServerAdmission& Admission() const;

private:
  struct TCore;
  std::shared_ptr<TCore> fCore;
};
