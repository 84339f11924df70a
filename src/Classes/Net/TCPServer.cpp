/*
 * Builds the TCP server from a stream listener plus one TServedClient per admitted socket. The
 * listener's accepted event makes a client, adds it to Clients under Lock and starts its lane
 * runner. Socket callbacks on the reactor only record events under the client's lock and schedule
 * the runner, and Run makes the handler calls from those records, outside the lock. A client that
 * ends calls ClientDisconnected, gives back its admission ticket and removes itself, which wakes
 * Stop waiting on Gone until the list is empty.
 */
#include "Classes/Net/TCPServer.h"

#include "Classes/Lanes/LaneRunner.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/StreamListener.h"
#include "Classes/Work/WorkerPool.h"

#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>

class TServedClient;

struct TTCPServer::TImpl {
  TTCPServerOptions Options;
  ITCPServerHandler& Handler;
  TStreamListener Listener;  // before the clients, whose tickets point to its admission
  // Declared after Options, whose OnLog it uses; one report shared by every client's connection.
  const std::shared_ptr<TNotReadingReport> NotReading = ClientNotReadingReport(Options.OnLog);
  mutable std::mutex Lock;
  std::condition_variable Gone;
  std::list<std::shared_ptr<TServedClient>> Clients;

  TImpl(TTCPServerOptions iOptions, ITCPServerHandler& iHandler);
  void Accepted(TAcceptedClient&& ioClient);
  void Remove(const TServedClient* iClient);
};

// One client: its socket on the reactor, its handler calls on a serial
// runner of the worker pool. Socket events only set flags and ask for a run;
// the run makes the handler calls, in order, one at a time.
class TServedClient final : public TStreamConnection, public TTCPServerClient {
public:
  // The queue bounds are unlimited because output is taken from the handler only while no earlier
  // output is still being written, so at most one handler result is queued.
  TServedClient(TAcceptedClient&& ioClient, TTCPServer::TImpl& iServer)
      : TStreamConnection(std::move(ioClient.Socket),
                          TStreamConnectionOptions{.IdleTick = iServer.Options.IdleTick,
                                                   .WriteTimeout = iServer.Options.WriteTimeout,
                                                   .MaxQueuedBytes = std::numeric_limits<size_t>::max(),
                                                   .MaxQueuedBuffers = std::numeric_limits<size_t>::max(),
                                                   .NotReading = iServer.NotReading}),
        fPeerIP(std::move(ioClient.Peer.Text)), fTicket(std::move(ioClient.Ticket)), fServer(iServer)
  {
  }
  ~TServedClient() override { NameTask(this, {}); }

  void Begin()
  {
    NameTask(this, fServer.Options.ThreadName + " " + fPeerIP);
    // The runner holds only a weak pointer: the client's lifetime is the list entry, and a run
    // after it is gone does nothing.
    auto runner = TLaneRunner::Create([weak = std::weak_ptr(std::static_pointer_cast<TServedClient>(shared_from_this()))] {
      const auto self = weak.lock();
      return self ? self->Run() : TLaneRunner::TNext::Idle();
    });
    {
      std::lock_guard guard(fLock);
      // Set under the lock because Raise reads it from reactor threads; an event raised before
      // this only sets its flag, and the first run scheduled below sees it.
      fRunner = runner;
    }
    runner->Schedule();
  }

  const std::string& PeerIP() const override { return fPeerIP; }

  void OutputReady() override
  {
    Raise([this] { fWantOutput = true; });
  }

  void Disconnect() noexcept override { Close(); }

private:
  // Sets an event under the lock and asks for a run.
  template <class TSet>
  void Raise(TSet iSet)
  {
    std::shared_ptr<TLaneRunner> runner;
    {
      std::lock_guard guard(fLock);
      iSet();
      runner = fRunner;
    }
    if (runner) runner->Schedule();
  }

  bool OnData(std::span<const uint8_t> iData) override
  {
    // Replacing is enough: reading pauses until the handler has the previous bytes, so no
    // unhandled chunk is overwritten.
    Raise([&] { fData.assign(iData.begin(), iData.end()); });
    // The next read starts once the handler has the data.
    return false;
  }
  void OnIdle() override
  {
    Raise([this] { fIdle = true; });
  }
  void OnDrained() override
  {
    Raise([this] {
      fWriting = false;
      fWantOutput = true;
    });
  }
  void OnWriteFailed(const std::string& iError) override
  {
    Raise([&] {
      if (fWriteError.empty()) fWriteError = iError;
    });
  }
  void OnEnded() override
  {
    Raise([this] { fEnded = true; });
  }

  // Reports the first failure only (the others follow from it).
  void Fail(const std::string& iError, bool iWhileWriting)
  {
    // The flag is set before the call, so a throwing ClientFailed is not called again.
    if (std::exchange(fFailed, true)) return;
    try {
      fServer.Handler.ClientFailed(*this, iError, iWhileWriting);
    } catch (...) {
    }
  }

  template <class TCall>
  bool Call(TCall iCall, bool iWhileWriting)
  {
    try {
      iCall();
      return true;
    } catch (const std::exception& e) {
      Fail(e.what(), iWhileWriting);
    } catch (...) {
      Fail("unknown exception", iWhileWriting);
    }
    // Any exception closes the client; the false return makes the caller skip its follow-up (Open,
    // ResumeReading or Send).
    Close();
    return false;
  }

  TLaneRunner::TNext Run()
  {
    ITCPServerHandler& handler = fServer.Handler;
    if (!fConnected) {
      fConnected = true;
      // Open is reached only after ClientConnected returned normally.
      if (Call([&] { handler.ClientConnected(*this); }, false)) Open();
    }
    for (;;) {
      std::vector<uint8_t> data;
      bool idle, output, ended;
      std::string writeError;
      {
        std::lock_guard guard(fLock);
        data.swap(fData);
        idle = std::exchange(fIdle, false);
        // Example: OutputReady leads to a run that takes 100 bytes and sets fWriting; a further
        // OutputReady only sets fWantOutput, until OnDrained clears fWriting and sets fWantOutput
        // again, so the handler is asked again after each write until it returns nothing.
        output = fWantOutput && !fWriting;
        if (output) fWantOutput = false;
        writeError.swap(fWriteError);
        ended = fEnded;
      }
      // A failed write is reported with iWhileWriting set.
      if (!writeError.empty()) Fail(writeError, true);
      if (!data.empty() && !Closing() && Call([&] { handler.ClientDataReceived(*this, data); }, false))
        ResumeReading();
      if (idle && !Closing()) Call([&] { handler.ClientNoDataReceived(*this); }, false);
      if (output && !Closing()) {
        std::vector<uint8_t> bytes;
        if (Call([&] { bytes = handler.TakeClientOutput(*this); }, true) && !bytes.empty()) {
          {
            std::lock_guard guard(fLock);
            // Set before Send, so an OnDrained caused by this write cannot come first and be lost.
            fWriting = true;
          }
          Send(std::move(bytes));
        }
      }
      // The end is handled last in the pass, after any data, idle tick or output taken with it.
      if (ended) {
        try {
          handler.ClientDisconnected(*this);
        } catch (...) {
          // nothing more can be done for a client that is gone
        }
        // The slot is given back only after ClientDisconnected, as the field's rule needs.
        fTicket.Release();
        std::shared_ptr<TLaneRunner> runner;
        {
          std::lock_guard guard(fLock);
          runner = fRunner;
        }
        runner->Stop();
        // The runner lambda's strong pointer keeps this client alive until Run returns, even
        // though Remove drops the list's reference.
        fServer.Remove(this);
        return TLaneRunner::TNext::Idle();
      }
      std::lock_guard guard(fLock);
      // Events raised during the handler calls loop once more; with none left, going idle under
      // the lock means the next Raise schedules a new run.
      if (fData.empty() && !fIdle && !(fWantOutput && !fWriting) && fWriteError.empty() && !fEnded)
        return TLaneRunner::TNext::Idle();
    }
  }

  const std::string fPeerIP;
  TServerAdmission::TTicket fTicket;  // given back after ClientDisconnected
  TTCPServer::TImpl& fServer;
  std::shared_ptr<TLaneRunner> fRunner;
  bool fConnected = false;  // runs only
  bool fFailed = false;     // runs only
  std::mutex fLock;
  std::vector<uint8_t> fData;
  bool fIdle = false;
  bool fWantOutput = false;
  bool fWriting = false;  // output handed to the socket and not yet written
  std::string fWriteError;
  bool fEnded = false;
};

TTCPServer::TImpl::TImpl(TTCPServerOptions iOptions, ITCPServerHandler& iHandler)
    : Options(std::move(iOptions)), Handler(iHandler),
      Listener(TStreamListenerOptions{.BindIP = Options.BindIP,
                                      .Port = Options.Port,
                                      .Limits = Options.Limits,
                                      .Name = Options.Name,
                                      .OnLog = Options.OnLog},
               [this](TAcceptedClient&& ioClient) { Accepted(std::move(ioClient)); })
{
}

void TTCPServer::TImpl::Accepted(TAcceptedClient&& ioClient)
{
  // Listed before Begin, so a client that ends at once is found by Remove and Stop waits for it.
  auto client = std::make_shared<TServedClient>(std::move(ioClient), *this);
  {
    std::lock_guard guard(Lock);
    Clients.push_back(client);
  }
  client->Begin();
}

void TTCPServer::TImpl::Remove(const TServedClient* iClient)
{
  std::lock_guard guard(Lock);
  Clients.remove_if([&](const auto& c) { return c.get() == iClient; });
  // Wakes Stop, which rechecks whether the list is empty.
  Gone.notify_all();
}

TTCPServer::TTCPServer(TTCPServerOptions iOptions, ITCPServerHandler& iHandler)
    : fImpl(std::make_unique<TImpl>(std::move(iOptions), iHandler))
{
}

TTCPServer::~TTCPServer()
{
  Stop();
}

void TTCPServer::Start()
{
  // Does nothing while the listener is active.
  if (fImpl->Listener.Active()) return;
  try {
    fImpl->Listener.Start();
  } catch (const EStreamListenerError& e) {
    throw ETCPServerError(e.what());
  }
}

void TTCPServer::Stop() noexcept
{
  // The listener stops first, so no client joins while Stop waits.
  fImpl->Listener.Stop();
  std::unique_lock lock(fImpl->Lock);
  for (auto& client : fImpl->Clients) client->Disconnect();
  // The wait releases Lock, so ending clients can take it in Remove.
  fImpl->Gone.wait(lock, [&] { return fImpl->Clients.empty(); });
}

uint16_t TTCPServer::GetPort() const
{
  return fImpl->Listener.Port();
}

uint64_t TTCPServer::RefusedCount() const
{
  // Refusals are counted by the listener's admission.
  return fImpl->Listener.Admission().RefusedCount();
}

size_t TTCPServer::ClientCount() const
{
  std::lock_guard guard(fImpl->Lock);
  return fImpl->Clients.size();
}
