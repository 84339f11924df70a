#include "Classes/Net/NameResolver.h"

#include "Classes/Net/IOReactor.h"
#include "Classes/Work/SimpleThread.h"

#include <ares.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <netinet/in.h>
#include <sys/socket.h>

namespace asio = boost::asio;

namespace {

std::string CannotResolve(const std::string& iHost, const std::string& iCause)
{
  return fmt::format("Cannot resolve {}: {}", iHost, iCause);
}

std::string DeadlineText(std::chrono::milliseconds iDeadline)
{
  if (iDeadline.count() % 1000 == 0)
    return fmt::format("no answer within {} s", iDeadline.count() / 1000);
  return fmt::format("no answer within {} ms", iDeadline.count());
}

void InitialiseLibrary()
{
  static const int result = ares_library_init(ARES_LIB_INIT_ALL);
  if (result != ARES_SUCCESS)
    throw std::runtime_error(std::string("Name resolver setup failed: ") + ares_strerror(result));
}

} // namespace

// Everything below the public object lives here, shared with the handlers
// still queued on the reactor, so that none of them outlives what it uses.
struct TNameResolver::TState : std::enable_shared_from_this<TNameResolver::TState> {
  // A socket c-ares asked us to watch. The descriptor is c-ares': it is let
  // go (never closed) when c-ares stops using it.
  struct TSocket {
    TSocket(asio::io_context& iContext, ares_socket_t iFd) : Fd(iContext, iFd), Native(iFd) {}
    asio::posix::stream_descriptor Fd;
    const ares_socket_t Native;
    bool WantRead = false;
    bool WantWrite = false;
    bool ReadArmed = false;
    bool WriteArmed = false;
    bool Removed = false;
  };

  struct TEntry {
    std::string Host;
    TDone Done;
    std::unique_ptr<asio::steady_timer> Deadline;
  };

  // What c-ares hands back to its completion: which lookup it was.
  struct TQuery {
    std::weak_ptr<TState> State;
    uint64_t Id;
  };

  explicit TState(asio::io_context& iContext) : Context(iContext), Strand(asio::make_strand(iContext)), Timer(iContext)
  {
  }

  asio::io_context& Context;
  asio::strand<asio::io_context::executor_type> Strand;
  // The members below are touched on the strand only (and by the constructor).
  ares_channel Channel = nullptr;
  asio::steady_timer Timer;
  std::unordered_map<ares_socket_t, std::shared_ptr<TSocket>> Sockets;
  std::unordered_map<uint64_t, TEntry> Entries;
  bool Closed = false;
  // Any thread.
  std::atomic<uint64_t> NextId{0};
  std::atomic<size_t> Pending{0};

  template <class F>
  void Post(F&& iHandler)
  {
    asio::post(Strand, std::forward<F>(iHandler));
  }

  // --- c-ares' callbacks (inside a c-ares call, so on the strand) ---

  static void OnSocketState(void* iSelf, ares_socket_t iFd, int iReadable, int iWritable)
  {
    auto* self = static_cast<TState*>(iSelf);
    if (!iReadable && !iWritable) {
      self->Forget(iFd);
      return;
    }
    std::shared_ptr<TSocket>& socket = self->Sockets[iFd];
    if (!socket) {
      try {
        socket = std::make_shared<TSocket>(self->Context, iFd);
      } catch (const std::exception&) {
        // Unwatched, the query ends at c-ares' own time-out.
        self->Sockets.erase(iFd);
        return;
      }
    }
    socket->WantRead = iReadable != 0;
    socket->WantWrite = iWritable != 0;
    self->Arm(socket);
  }

  static void OnAnswer(void* iQuery, int iStatus, int, ares_addrinfo* iResult)
  {
    const std::unique_ptr<TQuery> query(static_cast<TQuery*>(iQuery));
    std::vector<TAddress> addresses;
    if (iStatus == ARES_SUCCESS && iResult) {
      for (const ares_addrinfo_node* node = iResult->nodes; node; node = node->ai_next) {
        TAddress address;
        if (node->ai_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
          address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (node->ai_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
          asio::ip::address_v6::bytes_type bytes;
          std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
          address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
        } else {
          continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
          addresses.push_back(address);
      }
    }
    if (iResult)
      ares_freeaddrinfo(iResult);
    const std::shared_ptr<TState> self = query->State.lock();
    if (!self || iStatus == ARES_EDESTRUCTION)
      return;
    if (iStatus != ARES_SUCCESS)
      return self->Complete(query->Id, ares_strerror(iStatus), {});
    if (addresses.empty())
      return self->Complete(query->Id, ares_strerror(ARES_ENODATA), {});
    self->Complete(query->Id, {}, std::move(addresses));
  }

  // --- on the strand ---

  void Forget(ares_socket_t iFd)
  {
    const auto found = Sockets.find(iFd);
    if (found == Sockets.end())
      return;
    found->second->Removed = true;
    // Cancels the waits (their handlers see Removed) and unregisters the
    // descriptor from the reactor without closing it.
    found->second->Fd.release();
    Sockets.erase(found);
  }

  void Arm(const std::shared_ptr<TSocket>& iSocket)
  {
    if (iSocket->WantRead)
      Watch(iSocket, asio::posix::stream_descriptor::wait_read, &TSocket::ReadArmed, true);
    if (iSocket->WantWrite)
      Watch(iSocket, asio::posix::stream_descriptor::wait_write, &TSocket::WriteArmed, false);
  }

  void Watch(const std::shared_ptr<TSocket>& iSocket, asio::posix::stream_descriptor::wait_type iWait,
             bool TSocket::*iArmed, bool iRead)
  {
    if ((*iSocket).*iArmed)
      return;
    (*iSocket).*iArmed = true;
    iSocket->Fd.async_wait(iWait, asio::bind_executor(Strand, [state = shared_from_this(), iSocket, iArmed,
                                                               iRead](const boost::system::error_code&) {
                             (*iSocket).*iArmed = false;
                             if (iSocket->Removed || state->Closed)
                               return;
                             state->Process(iRead ? iSocket->Native : ARES_SOCKET_BAD,
                                            iRead ? ARES_SOCKET_BAD : iSocket->Native);
                             if (!iSocket->Removed)
                               state->Arm(iSocket);
                           }));
  }

  // Lets c-ares read, write or retry, then sets the clock to its next retry.
  void Process(ares_socket_t iRead, ares_socket_t iWrite)
  {
    if (Closed)
      return;
    ares_process_fd(Channel, iRead, iWrite);
    SetTimer();
  }

  void SetTimer()
  {
    timeval wait{};
    if (Closed || !ares_timeout(Channel, nullptr, &wait)) {
      Timer.cancel();
      return;
    }
    Timer.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
    Timer.async_wait(asio::bind_executor(Strand, [state = shared_from_this()](const boost::system::error_code& iError) {
      if (!iError)
        state->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }));
  }

  void Add(uint64_t iId, std::string iHost, std::chrono::milliseconds iDeadline, TDone iDone)
  {
    if (Closed) {
      Pending.fetch_sub(1);
      return;
    }
    TEntry& entry = Entries[iId];
    entry.Host = std::move(iHost);
    entry.Done = std::move(iDone);
    entry.Deadline = std::make_unique<asio::steady_timer>(Strand, iDeadline);
    entry.Deadline->async_wait([state = shared_from_this(), iId, iDeadline](const boost::system::error_code& iError) {
      if (!iError)
        state->Complete(iId, DeadlineText(iDeadline), {});
    });
    if (entry.Host.empty())
      return Complete(iId, "no host name", {});
    boost::system::error_code notAnAddress;
    const TAddress address = asio::ip::make_address(entry.Host, notAnAddress);
    if (!notAnAddress)
      return Complete(iId, {}, {address});
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares may answer at once (a hosts-file name), from inside this call.
    ares_getaddrinfo(Channel, entry.Host.c_str(), nullptr, &hints, &TState::OnAnswer,
                     new TQuery{weak_from_this(), iId});
    SetTimer();
  }

  void Complete(uint64_t iId, const std::string& iCause, std::vector<TAddress> iAddresses)
  {
    const auto found = Entries.find(iId);
    if (found == Entries.end())
      return;
    TEntry entry = std::move(found->second);
    Entries.erase(found);
    Pending.fetch_sub(1);
    entry.Deadline->cancel();
    try {
      entry.Done(iCause.empty() ? std::string() : CannotResolve(entry.Host, iCause), std::move(iAddresses));
    } catch (...) {
      // A completion catches its own errors; one that does not must not
      // take the reactor's thread down.
      ReportThreadException("NameResolver", std::current_exception());
    }
  }

  void Close()
  {
    Closed = true;
    Pending.fetch_sub(Entries.size());
    for (auto& [id, entry] : Entries)
      entry.Deadline->cancel();
    Entries.clear();
    Timer.cancel();
    for (auto& [fd, socket] : Sockets) {
      socket->Removed = true;
      socket->Fd.release();
    }
    Sockets.clear();
    // Its queries end with ARES_EDESTRUCTION, unheard.
    if (Channel)
      ares_destroy(Channel);
    Channel = nullptr;
  }
};

TNameResolver& TNameResolver::Shared()
{
  // The reactor first: it is then destroyed after the resolver.
  static TNameResolver resolver(TIOReactor::Shared().Context());
  return resolver;
}

TNameResolver::TNameResolver(asio::io_context& iContext, const TOptions& iOptions)
    : fState(std::make_shared<TState>(iContext))
{
  InitialiseLibrary();
  ares_options options{};
  options.sock_state_cb = &TState::OnSocketState;
  options.sock_state_cb_data = fState.get();
  // The hosts file first, then the name servers, as the C library does.
  char lookups[] = "fb";
  options.lookups = lookups;
  const int result = ares_init_options(&fState->Channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
  if (result != ARES_SUCCESS)
    throw std::runtime_error(std::string("Name resolver setup failed: ") + ares_strerror(result));
  if (!iOptions.Servers.empty()) {
    const int set = ares_set_servers_ports_csv(fState->Channel, iOptions.Servers.c_str());
    if (set != ARES_SUCCESS) {
      ares_destroy(fState->Channel);
      throw std::runtime_error(std::string("Name servers not taken: ") + ares_strerror(set));
    }
  }
}

TNameResolver::~TNameResolver()
{
  if (fState->Context.stopped()) {
    fState->Close();
    return;
  }
  std::promise<void> closed;
  fState->Post([state = fState, &closed] {
    state->Close();
    closed.set_value();
  });
  closed.get_future().wait();
}

uint64_t TNameResolver::Lookup(std::string iHost, std::chrono::milliseconds iDeadline, TDone iDone)
{
  const uint64_t id = fState->NextId.fetch_add(1) + 1;
  fState->Pending.fetch_add(1);
  fState->Post([state = fState, id, host = std::move(iHost), iDeadline, done = std::move(iDone)]() mutable {
    state->Add(id, std::move(host), iDeadline, std::move(done));
  });
  return id;
}

void TNameResolver::Cancel(uint64_t iLookup)
{
  fState->Post([state = fState, iLookup] {
    if (!state->Closed)
      state->Complete(iLookup, "lookup abandoned", {});
  });
}

size_t TNameResolver::Pending() const
{
  return fState->Pending.load();
}
