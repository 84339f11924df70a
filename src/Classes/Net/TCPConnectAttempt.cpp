/*
 * Connects one TCP client, with every member touched on fStrand and the object kept alive by the
 * shared_from_this captures of its handlers. Begin arms one deadline timer for the whole attempt,
 * then takes a literal address directly or asks the shared resolver. TryEndpoint tries the
 * endpoints in order, keeping the last error, and Complete calls fDone exactly once. Cancel and
 * the timer only set a flag and close whatever is open; the handler woken by that calls Ended,
 * which turns the flag into the final error.
 */
#include "Classes/Net/TCPConnectAttempt.h"

#include "Classes/Net/NameResolver.h"
#include "Classes/Net/TcpProbes.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

std::shared_ptr<TTCPConnectAttempt> TTCPConnectAttempt::Start(TIOStrand iStrand, std::string iHost, int iPort,
                                                              std::chrono::milliseconds iTimeout, TDone iDone)
{
  auto attempt = std::make_shared<TTCPConnectAttempt>(std::move(iStrand), std::move(iHost), iPort, std::move(iDone));
  // Posted rather than called, so Begin runs on the strand and the caller holds the attempt before
  // any callback can run.
  boost::asio::post(attempt->fStrand, [attempt, iTimeout] { attempt->Begin(iTimeout); });
  return attempt;
}

TTCPConnectAttempt::TTCPConnectAttempt(TIOStrand iStrand, std::string iHost, int iPort, TDone iDone)
    : fStrand(std::move(iStrand)), fHost(std::move(iHost)), fPort(iPort), fDone(std::move(iDone)), fTimer(fStrand)
{
}

void TTCPConnectAttempt::Begin(std::chrono::milliseconds iTimeout)
{
  // A Cancel that came before Begin completes here with "Connection aborted" and nothing is
  // started.
  if (Ended()) return;
  fTimer.expires_after(iTimeout);
  fTimer.async_wait([self = shared_from_this()](const boost::system::error_code& iError) {
    // An error here is the cancel done by Complete or Cancel; a finished attempt is left alone.
    if (iError || self->fCompleted) return;
    self->fTimedOut = true;
    // A lookup under way ends by its own deadline (the same), naming the host.
    if (self->fLookup != 0) return;
    boost::system::error_code ignored;
    if (self->fSocket) self->fSocket->close(ignored);  // its handler ends the attempt
  });
  // Early completions also cancel the timer just armed, in Complete.
  if (fHost.empty()) return Complete(::gai_strerror(EAI_NONAME));  // the resolver would take the local host
  if (fPort < 1 || fPort > 65535) return Complete("Invalid port " + std::to_string(fPort));
  if (const auto address = TNameResolver::Literal(fHost)) {
    fEndpoints.assign(1, TTCP::endpoint(*address, uint16_t(fPort)));
    return TryEndpoint(0);
  }
  // The lookup's deadline is the attempt's: a name server that never answers
  // is named as the cause, not the peer.
  fLookup = TNameResolver::Shared().Lookup(
      fHost, iTimeout,
      [self = shared_from_this()](const std::string& iError, std::vector<TNameResolver::TAddress> iAddresses) {
        // The resolver's callback is moved onto the strand before any member is read or written.
        boost::asio::post(self->fStrand, [self, iError, addresses = std::move(iAddresses)] {
          self->fLookup = 0;
          // A lookup error is reported as it is, so an attempt whose lookup ran out of time names
          // the host; after a cancel, Ended below gives "Connection aborted" instead. An empty
          // address list reaches TryEndpoint and ends with "No address".
          if (!iError.empty() && !self->fCancelled) return self->Complete(iError);
          if (self->Ended()) return;
          for (const auto& address : addresses) self->fEndpoints.emplace_back(address, uint16_t(self->fPort));
          self->TryEndpoint(0);
        });
      });
}

bool TTCPConnectAttempt::Ended()
{
  if (fCompleted) return true;
  // Example: after Cancel closes the socket, the connect handler sees an abort error, and this
  // reports "Connection aborted" instead of that error.
  if (fCancelled) Complete("Connection aborted");
  else if (fTimedOut) Complete(std::strerror(ETIMEDOUT));
  return fCompleted;
}

void TTCPConnectAttempt::TryEndpoint(size_t iIndex)
{
  // All endpoints failed: the last one's error, or "No address" when there were none.
  if (iIndex >= fEndpoints.size()) return Complete(fLastError);
  const TTCP::endpoint endpoint = fEndpoints[iIndex];
  // Opened here so that the descriptor is not inherited by child processes.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    fLastError = std::strerror(errno);
    return TryEndpoint(iIndex + 1);
  }
  fSocket.emplace(fStrand);
  boost::system::error_code error;
  fSocket->assign(endpoint.protocol(), fd, error);
  if (error) {
    ::close(fd);
    fLastError = error.message();
    return TryEndpoint(iIndex + 1);
  }
  fSocket->async_connect(endpoint, [self = shared_from_this(), iIndex](const boost::system::error_code& iError) {
    if (self->Ended()) return;
    if (iError) {
      self->fLastError = iError.message();
      // Cleared before the next endpoint, so a timer firing now closes only the socket actually in
      // use.
      self->fSocket.reset();
      return self->TryEndpoint(iIndex + 1);
    }
    // Moved out so the attempt no longer holds the socket it hands over.
    std::optional<TTCP::socket> socket = std::move(self->fSocket);
    self->fSocket.reset();
    boost::system::error_code ignored;
    socket->set_option(TTCP::no_delay(true), ignored);
    EnableTcpClientProbes(socket->native_handle(), TTcpClientProbes{});
    self->Complete({}, std::move(socket));
  });
}

void TTCPConnectAttempt::Cancel()
{
  if (fCompleted) return;
  fCancelled = true;
  fTimer.cancel();
  if (fLookup != 0) TNameResolver::Shared().Cancel(fLookup);
  boost::system::error_code ignored;
  if (fSocket) fSocket->close(ignored);
  // A step under way ends the attempt from its handler; none before Begin ran.
  if (!fSocket) boost::asio::post(fStrand, [self = shared_from_this()] { self->Ended(); });
}

void TTCPConnectAttempt::Complete(const std::string& iError, std::optional<TTCP::socket> iSocket)
{
  if (fCompleted) return;
  fCompleted = true;
  fTimer.cancel();
  // Moved out and cleared before the call, so a second Complete finds fCompleted set and the
  // attempt keeps nothing fDone captured.
  TDone done = std::move(fDone);
  fDone = {};
  done(iError, std::move(iSocket));
}
