#include "Protocols/VirtualCore/VirtualCoreECPServer.h"

#include "Classes/Lanes/PoolLane.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/StreamListener.h"
#include "Classes/Work/WorkerPool.h"
#include "Protocols/DHD/DHDECPProtocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

}  // namespace

class TECPServedClient;

struct TVirtualCoreECPServer::TImpl {
  TImpl(TECPServerOptions iOptions, TLogicEvent iOnLogic, TLogEvent iOnLog);
  ~TImpl();

  void Accepted(TAcceptedClient&& ioClient);
  void Remove(const TECPServedClient* iClient);
  // A client's logic frames, for the logic core; iClient reads on once they are handled.
  void QueueLogic(std::shared_ptr<TECPServedClient> iClient, std::vector<std::pair<int, bool>> iLogics);
  struct TLogicBatch {
    std::shared_ptr<TECPServedClient> Client;
    std::vector<std::pair<int, bool>> Logics;
  };
  void RunLogic(const TLogicBatch& iBatch);
  // The lane of the logic core, made anew at each stop.
  std::unique_ptr<TPoolLane<TLogicBatch>> NewLogicLane();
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
  const std::shared_ptr<TNotReadingReport> NotReading = ClientNotReadingReport(OnLog);
  // Made at the first Start after a configuration; its admission outlives the clients' tickets.
  std::unique_ptr<TStreamListener> Listener;
  std::unique_ptr<TPoolLane<TLogicBatch>> LogicLane;
  std::mutex StartStopLock;
  bool Active = false;  // under Lock
  mutable std::mutex Lock;
  std::condition_variable Gone;
  std::list<std::shared_ptr<TECPServedClient>> Clients;
};

// One client, on its strand.
class TECPServedClient final : public TStreamConnection {
public:
  TECPServedClient(TAcceptedClient&& ioClient, TVirtualCoreECPServer::TImpl& iServer)
      : TStreamConnection(std::move(ioClient.Socket), StreamOptions(iServer.Options, iServer.NotReading)),
        Address(std::move(ioClient.Peer.Text)), fServer(iServer), fTicket(std::move(ioClient.Ticket))
  {
  }

  // Any thread. Queues a frame; false when the client does not read and is dropped.
  bool Queue(const TBuffer& iFrame) { return Closing() || Send(iFrame, iFrame->size()); }

  const std::string Address;

private:
  static TStreamConnectionOptions StreamOptions(const TECPServerOptions& iOptions,
                                                std::shared_ptr<TNotReadingReport> iNotReading)
  {
    TStreamConnectionOptions options;
    options.NotReading = std::move(iNotReading);
    // A frame begun is checked this often.
    options.IdleTick = std::chrono::duration_cast<std::chrono::milliseconds>(std::clamp<TClock::duration>(
        iOptions.FrameTimeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1)));
    options.KeepAlive.Idle = iOptions.KeepAliveIdle;
    options.MaxQueuedBytes = iOptions.MaxQueuedFrames * cDHDECPFrameSize;
    options.MaxQueuedBuffers = iOptions.MaxQueuedFrames;
    options.ReadChunk = 4096;
    return options;
  }

  bool OnData(std::span<const uint8_t> iData) override
  {
    if (fInput.empty()) fFrameBegun = TClock::now();
    fInput.append(iData.begin(), iData.end());
    std::vector<std::pair<int, bool>> logics;
    size_t used = 0;
    for (; fInput.size() - used >= cDHDECPFrameSize; used += cDHDECPFrameSize) {
      fFrameBegun = TClock::now();  // the next one begins in this chunk, if at all
      const TDHDECPFrame frame = ECPFrameFromBytes(std::string_view(fInput).substr(used, cDHDECPFrameSize));
      // Only a logic set counts; a state request gets no answer.
      if (frame.MessageID == cECPLogic && frame.DataLength == 3) logics.emplace_back(frame.Word(0), frame.D(2) == 1);
    }
    fInput.erase(0, used);
    if (CheckFrameTime()) return false;
    if (logics.empty()) return true;
    // Reads on once the logic core has had these.
    fServer.QueueLogic(std::static_pointer_cast<TECPServedClient>(shared_from_this()), std::move(logics));
    return false;
  }

  void OnIdle() override { CheckFrameTime(); }

  // Drops a client whose frame, once begun, is not whole within the frame
  // time. A client that sends nothing is fine: it listens.
  bool CheckFrameTime()
  {
    if (fDropped) return true;  // a tick or a read may come before the close ends the link
    if (fInput.empty() || TClock::now() - fFrameBegun < fServer.Options.FrameTimeout) return false;
    fDropped = true;
    const auto ms = fServer.Options.FrameTimeout.count();
    fServer.Log(llWarning, fmt::format("ECP client {} dropped: a frame begun was not whole within {}", Address,
                                       ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms)));
    Close();
    return true;
  }

  void OnEnded() override
  {
    fTicket.Release();
    fServer.Log(llInfo, fmt::format("ECP Disconnect from {}", Address));
    fServer.Remove(this);
  }

  TVirtualCoreECPServer::TImpl& fServer;
  TServerAdmission::TTicket fTicket;
  std::string fInput;  // a frame's first bytes
  TClock::time_point fFrameBegun{};  // when the frame in fInput began
  bool fDropped = false;              // said and closed once
};

TVirtualCoreECPServer::TImpl::TImpl(TECPServerOptions iOptions, TLogicEvent iOnLogic, TLogEvent iOnLog)
    : Options(std::move(iOptions)), OnLogic(std::move(iOnLogic)), OnLog(std::move(iOnLog))
{
  LogicLane = NewLogicLane();
  NameTask(this, Options.ThreadName);
}

TVirtualCoreECPServer::TImpl::~TImpl()
{
  LogicLane->Stop();
  NameTask(this, {});
}

void TVirtualCoreECPServer::TImpl::Accepted(TAcceptedClient&& ioClient)
{
  boost::system::error_code ec;
  ioClient.Socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  auto client = std::make_shared<TECPServedClient>(std::move(ioClient), *this);
  {
    std::lock_guard guard(Lock);
    Clients.push_back(client);
  }
  Log(llInfo, fmt::format("ECP Connect from {}", client->Address));
  client->Open();
}

void TVirtualCoreECPServer::TImpl::Remove(const TECPServedClient* iClient)
{
  std::lock_guard guard(Lock);
  Clients.remove_if([&](const auto& c) { return c.get() == iClient; });
  Gone.notify_all();
}

std::unique_ptr<TPoolLane<TVirtualCoreECPServer::TImpl::TLogicBatch>> TVirtualCoreECPServer::TImpl::NewLogicLane()
{
  // Named with the server (NameTask in the constructor).
  auto lane = std::make_unique<TPoolLane<TLogicBatch>>(true, std::string());
  // One client's batch per run: the pool's other work goes first between them.
  lane->SetItemsPerRun(1);
  lane->SetOnProcessItem([this](TPoolLane<TLogicBatch>&, const TLogicBatch& iBatch, bool&) { RunLogic(iBatch); });
  lane->Start();
  return lane;
}

void TVirtualCoreECPServer::TImpl::QueueLogic(std::shared_ptr<TECPServedClient> iClient,
                                              std::vector<std::pair<int, bool>> iLogics)
{
  LogicLane->Enqueue({std::move(iClient), std::move(iLogics)});
}

void TVirtualCoreECPServer::TImpl::RunLogic(const TLogicBatch& iBatch)
{
  for (const auto& [logic, value] : iBatch.Logics) {
    if (iBatch.Client->Closing()) break;
    try {
      OnLogic(logic, value);
    } catch (...) {
      // the logic core's failure is not the client's
    }
  }
  iBatch.Client->ResumeReading();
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
  if (Active()) throw std::logic_error("ECP server: configured while running");
  if (fImpl->Options.BindIP == iBindIP && fImpl->Options.Port == iPort) return;
  fImpl->Options.BindIP = std::move(iBindIP);
  fImpl->Options.Port = iPort;
  // The next Start binds the new address.
  fImpl->Listener.reset();
}

void TVirtualCoreECPServer::Start()
{
  TImpl& impl = *fImpl;
  std::lock_guard lock(impl.StartStopLock);
  if (Active()) return;
  if (!impl.Listener) {
    TStreamListenerOptions options{.BindIP = impl.Options.BindIP,
                                   .Port = impl.Options.Port,
                                   .DualStack = true,
                                   .Limits = impl.Options.Limits,
                                   .Name = impl.Options.Name,
                                   .OnLog = [&impl](TLogLevel iLevel, const std::string& iText) { impl.Log(iLevel, iText); }};
    impl.Listener = std::make_unique<TStreamListener>(
        std::move(options), [&impl](TAcceptedClient&& ioClient) { impl.Accepted(std::move(ioClient)); });
  }
  try {
    impl.Listener->Start();
  } catch (const EStreamListenerError& e) {
    // Made again with the next configuration.
    impl.Listener.reset();
    throw std::runtime_error(e.what());
  }
  std::lock_guard guard(impl.Lock);
  impl.Active = true;
}

void TVirtualCoreECPServer::Stop()
{
  TImpl& impl = *fImpl;
  std::lock_guard lock(impl.StartStopLock);
  if (!impl.Listener || !impl.Listener->Active()) return;
  impl.Listener->Stop();
  std::unique_lock guard(impl.Lock);
  impl.Active = false;
  for (const auto& client : impl.Clients) client->Close();
  impl.Gone.wait(guard, [&] { return impl.Clients.empty(); });
  guard.unlock();
  // A batch under way ends at its client's close; those waiting go.
  impl.LogicLane->Close();
  impl.LogicLane = impl.NewLogicLane();
}

bool TVirtualCoreECPServer::Active() const
{
  std::lock_guard guard(fImpl->Lock);
  return fImpl->Active;
}

uint16_t TVirtualCoreECPServer::Port() const
{
  return fImpl->Listener ? fImpl->Listener->Port() : 0;
}

size_t TVirtualCoreECPServer::ClientCount() const
{
  std::lock_guard guard(fImpl->Lock);
  return fImpl->Clients.size();
}

uint64_t TVirtualCoreECPServer::RefusedCount() const
{
  return fImpl->Listener ? fImpl->Listener->Admission().RefusedCount() : 0;
}

void TVirtualCoreECPServer::Broadcast(int iLogic, bool iValue)
{
  TImpl& impl = *fImpl;
  const std::string frame =
      ECPFrameToBytes(MakeECPFrame(cECPLogic, {HighByte(iLogic), LowByte(iLogic), uint8_t(iValue ? 1 : 0)}));
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(frame.begin(), frame.end());
  std::vector<std::string> dropped;
  {
    // In the order of the client list; broadcasts from several threads reach
    // every client in the same order.
    std::lock_guard guard(impl.Lock);
    if (!impl.Active) return;
    for (const auto& client : impl.Clients)
      if (!client->Queue(bytes)) dropped.push_back(client->Address);
  }
  for (const std::string& address : dropped)
    impl.Log(llWarning, fmt::format("ECP client {} dropped: it does not read", address));
}
