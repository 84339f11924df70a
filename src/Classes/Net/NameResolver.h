#pragma once
// The program's one name resolver, on the I/O reactor: c-ares, its sockets
// watched by Asio and its retry clock an Asio timer, every c-ares call on one
// strand. Lookups run side by side, each with a deadline of its own; a
// lookup that is cancelled or runs past its deadline is answered at once
// (c-ares may still finish the query later, unheard). Names are looked up as
// the C library would: /etc/hosts first, then the name servers of
// /etc/resolv.conf. An IP address needs no lookup.
//
//   const uint64_t id = TNameResolver::Shared().Lookup("mixer.studio", 10s,
//       [](const std::string& iError, std::vector<boost::asio::ip::address> iAddresses) { ... });
//   TNameResolver::Shared().Cancel(id);  // any thread: iDone says the lookup was abandoned
//
// No thread waits on a name server, however many lookups wait.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TNameResolver {
public:
  using TAddress = boost::asio::ip::address;
  // Called once, on the resolver's strand (it must not block): the host's
  // addresses, or why there are none: "Cannot resolve <host>: <cause>".
  using TDone = std::function<void(const std::string& iError, std::vector<TAddress> iAddresses)>;

  struct TOptions {
    // Name servers as "address:port,..." instead of those of /etc/resolv.conf.
    std::string Servers;
  };

  // The resolver on the program's reactor.
  static TNameResolver& Shared();

  // The address iHost spells, or none when it is a name to look up. Lookup
  // answers an address with itself; callers that can go on at once ask this
  // first.
  static std::optional<TAddress> Literal(std::string_view iHost);

  explicit TNameResolver(boost::asio::io_context& iContext, const TOptions& iOptions = {});
  // Drops every lookup under way (their completions are not called) and
  // waits until the strand has let go of c-ares.
  ~TNameResolver();
  TNameResolver(const TNameResolver&) = delete;
  TNameResolver& operator=(const TNameResolver&) = delete;

  // Any thread. Looks iHost up; iDone reports the outcome within iDeadline.
  // Returns the lookup's id for Cancel.
  uint64_t Lookup(std::string iHost, std::chrono::milliseconds iDeadline, TDone iDone);
  // Any thread: the lookup ends at once, iDone reporting "Cannot resolve
  // <host>: lookup abandoned"; nothing when it has ended already.
  void Cancel(uint64_t iLookup);

  // Lookups started and not yet answered (diagnostics and tests).
  size_t Pending() const;

private:
  struct TState;
  std::shared_ptr<TState> fState;
};
