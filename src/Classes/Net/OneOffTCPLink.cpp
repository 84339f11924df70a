#include "Classes/Net/OneOffTCPLink.h"

#include "Classes/Lanes/IOStrand.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TTCP = boost::asio::ip::tcp;

// The established link: sends the bytes through the stream connection's
// output (its write deadline included), then lingers for the peer's close.
class TSendLink final : public TStreamConnection {
public:
  TSendLink(TTCP::socket iSocket, const TStreamConnectionOptions& iOptions,
            std::function<void(const std::string&)> iEnded)
      : TStreamConnection(std::move(iSocket), iOptions), fEnded(std::move(iEnded))
  {
  }

private:
  bool OnData(std::span<const uint8_t>) override { return true; }  // an answer is read and dropped
  void OnWriteFailed(const std::string& iError) override
  {
    if (fError.empty()) fError = iError;
  }
  // Only while our bytes are still going out: a close after them is the end we wait for.
  void OnReadEnded(const boost::system::error_code& iError) override
  {
    if (fError.empty())
      fError = iError == boost::asio::error::eof ? std::string("Connection closed by the peer") : iError.message();
  }
  void OnEnded() override
  {
    auto ended = std::move(fEnded);
    fEnded = {};  // lets go of the exchange
    if (ended) ended(fError);
  }

  std::function<void(const std::string&)> fEnded;
  std::string fError;  // the link's strand only
};

class TOneOffSend final : public std::enable_shared_from_this<TOneOffSend> {
public:
  TOneOffSend(TOneOffTCPSend iSend, TStreamConnection::TBuffer iBytes, TOneOffTCPSendDone iDone)
      : fSend(std::move(iSend)), fBytes(std::move(iBytes)), fDone(std::move(iDone)), fStrand(NewIOStrand()),
        fResolver(fStrand), fTimer(fStrand)
  {
  }

  void Start()
  {
    // Set before anything runs on the strand, which resets it; runs at once
    // when the stop was requested already. A weak reference: the exchange
    // must not keep itself alive through its own callback.
    fOnStop.emplace(fSend.Stop, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) boost::asio::post(self->fStrand, [self] { self->Abort(); });
    });
    boost::asio::post(fStrand, [self = shared_from_this()] { self->Begin(); });
  }

private:
  // All below on the strand.
  void Begin()
  {
    if (fAborted) return Complete("Connection aborted");
    fTimer.expires_after(fSend.ConnectTimeout);
    fTimer.async_wait([self = shared_from_this()](const boost::system::error_code& iError) {
      if (iError || self->fLink || self->fCompleted) return;
      self->fTimedOut = true;
      self->CancelConnect();
    });
    if (fSend.Host.empty()) return Complete(::gai_strerror(EAI_NONAME));  // the resolver would take the local host
    boost::system::error_code notAnAddress;
    const auto address = boost::asio::ip::make_address(fSend.Host, notAnAddress);
    if (!notAnAddress) {
      // An address needs no lookup.
      fEndpoints.assign(1, TTCP::endpoint(address, uint16_t(fSend.Port)));
      return TryEndpoint(0);
    }
    fResolver.async_resolve(fSend.Host, std::to_string(fSend.Port),
                            [self = shared_from_this()](const boost::system::error_code& iError,
                                                        const TTCP::resolver::results_type& iResults) {
                              if (self->ConnectEnded()) return;
                              if (iError) return self->Complete(iError.message());
                              for (const auto& entry : iResults) self->fEndpoints.push_back(entry.endpoint());
                              self->TryEndpoint(0);
                            });
  }

  // Ends the exchange when the stop or the connect deadline came first.
  bool ConnectEnded()
  {
    if (fCompleted) return true;
    if (fAborted) Complete("Connection aborted");
    else if (fTimedOut) Complete(std::strerror(ETIMEDOUT));
    return fCompleted;
  }

  void TryEndpoint(size_t iIndex)
  {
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
      if (self->ConnectEnded()) return;
      if (iError) {
        self->fLastError = iError.message();
        self->fSocket.reset();
        return self->TryEndpoint(iIndex + 1);
      }
      self->Connected();
    });
  }

  void CancelConnect()
  {
    fResolver.cancel();
    boost::system::error_code ignored;
    if (fSocket) fSocket->close(ignored);
  }

  void Connected()
  {
    fTimer.cancel();
    TTCP::socket socket = std::move(*fSocket);
    fSocket.reset();
    boost::system::error_code ignored;
    socket.set_option(TTCP::no_delay(true), ignored);
    EnableTcpClientProbes(socket.native_handle(), TTcpClientProbes{});
    TStreamConnectionOptions options;
    options.WriteTimeout = fSend.WriteTimeout;
    options.CloseLingerTimeout = fSend.CloseTimeout;
    options.ReadChunk = 4096;
    // The link runs on this strand, so its end reaches us here.
    fLink = std::make_shared<TSendLink>(std::move(socket), options, [self = shared_from_this()](const std::string& iError) {
      self->Complete(self->fAborted ? std::string("Connection aborted") : iError);
    });
    fLink->Open();
    fLink->Finish(std::move(fBytes));
  }

  void Abort()
  {
    fAborted = true;
    if (fCompleted) return;
    if (fLink) {
      fLink->Close();  // its end completes the exchange
      return;
    }
    fTimer.cancel();
    CancelConnect();  // the handler under way completes the exchange
  }

  void Complete(const std::string& iError)
  {
    if (fCompleted) return;
    fCompleted = true;
    fTimer.cancel();
    fLink.reset();
    fBytes.reset();
    fOnStop.reset();  // waits for nothing but a post under way in the stopping thread
    TOneOffTCPSendDone done = std::move(fDone);
    fDone = {};
    done(iError);
  }

  TOneOffTCPSend fSend;
  TStreamConnection::TBuffer fBytes;
  TOneOffTCPSendDone fDone;
  TIOStrand fStrand;
  TTCP::resolver fResolver;
  boost::asio::steady_timer fTimer;  // the connect deadline
  std::optional<TTCP::socket> fSocket;
  std::vector<TTCP::endpoint> fEndpoints;
  std::string fLastError = "No address";
  std::shared_ptr<TSendLink> fLink;
  bool fAborted = false;
  bool fTimedOut = false;
  bool fCompleted = false;
  std::optional<std::stop_callback<std::function<void()>>> fOnStop;
};

}  // namespace

void SendOverOneOffTCPLink(TOneOffTCPSend iSend, TStreamConnection::TBuffer iBytes, TOneOffTCPSendDone iDone)
{
  std::make_shared<TOneOffSend>(std::move(iSend), std::move(iBytes), std::move(iDone))->Start();
}
