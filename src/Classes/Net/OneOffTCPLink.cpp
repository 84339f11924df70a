#include "Classes/Net/OneOffTCPLink.h"

#include "Classes/Net/TCPConnectAttempt.h"

#include <boost/asio/post.hpp>

#include <memory>
#include <optional>

namespace {

// The established link: sends the bytes through the stream connection's
// output (its write deadline included), then lingers for the peer's close.
class TSendLink final : public TStreamConnection {
public:
  TSendLink(TTCPConnectAttempt::TTCP::socket iSocket, const TStreamConnectionOptions& iOptions,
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
      : fSend(std::move(iSend)), fBytes(std::move(iBytes)), fDone(std::move(iDone)), fStrand(NewIOStrand())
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
    fConnect = TTCPConnectAttempt::Start(
        fStrand, fSend.Host, fSend.Port, fSend.ConnectTimeout,
        [self = shared_from_this()](const std::string& iError, std::optional<TTCPConnectAttempt::TTCP::socket> iSocket) {
          self->fConnect.reset();
          if (!iError.empty()) return self->Complete(iError);
          self->Connected(std::move(*iSocket));
        });
  }

  void Connected(TTCPConnectAttempt::TTCP::socket iSocket)
  {
    if (fAborted) return Complete("Connection aborted");
    TStreamConnectionOptions options;
    options.WriteTimeout = fSend.WriteTimeout;
    options.CloseLingerTimeout = fSend.CloseTimeout;
    options.ReadChunk = 4096;
    // The link runs on this strand, so its end reaches us here.
    fLink = std::make_shared<TSendLink>(std::move(iSocket), options, [self = shared_from_this()](const std::string& iError) {
      self->Complete(self->fAborted ? std::string("Connection aborted") : iError);
    });
    fLink->Open();
    fLink->Finish(std::move(fBytes));
  }

  void Abort()
  {
    fAborted = true;
    if (fCompleted) return;
    if (fConnect) fConnect->Cancel();  // its end completes the exchange
    if (fLink) fLink->Close();         // so does the link's
  }

  void Complete(const std::string& iError)
  {
    if (fCompleted) return;
    fCompleted = true;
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
  std::shared_ptr<TTCPConnectAttempt> fConnect;  // while connecting
  std::shared_ptr<TSendLink> fLink;              // once connected
  bool fAborted = false;
  bool fCompleted = false;
  std::optional<std::stop_callback<std::function<void()>>> fOnStop;
};

}  // namespace

void SendOverOneOffTCPLink(TOneOffTCPSend iSend, TStreamConnection::TBuffer iBytes, TOneOffTCPSendDone iDone)
{
  std::make_shared<TOneOffSend>(std::move(iSend), std::move(iBytes), std::move(iDone))->Start();
}
