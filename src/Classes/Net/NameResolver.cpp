/*
 * Resolves host names asynchronously with c-ares on a boost::asio strand. Lookup and Cancel may be
 * called from any thread; they post to the strand, where TState keeps one entry per lookup with
 * its completion and deadline timer. c-ares reports sockets to watch through OnSocketState; the
 * descriptor watch and the retry timer drive Process, and OnAnswer hands results to Complete,
 * which removes the entry and runs its completion. Close, run on destruction, drops the remaining
 * entries without running their completions and destroys the channel.
 */
#include "Classes/Net/NameResolver.h"

#include "Classes/Net/DescriptorWatch.h"
#include "Classes/Net/IOReactor.h"
#include "Classes/Work/SimpleThread.h"

#include <ares.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
  // Whole seconds read as seconds: 5000 ms gives "no answer within 5 s", 1500 ms stays in ms.
  if (iDeadline.count() % 1000 == 0)
    return fmt::format("no answer within {} s", iDeadline.count() / 1000);
  return fmt::format("no answer within {} ms", iDeadline.count());
}

void InitialiseLibrary()
{
  // The static runs ares_library_init once per process; a failed result is kept, so every later
  // call throws again.
  static const int result = ares_library_init(ARES_LIB_INIT_ALL);
  if (result != ARES_SUCCESS)
    throw std::runtime_error(std::string("Name resolver setup failed: ") + ares_strerror(result));
}

} // namespace

// Everything below the public object lives here, shared with the handlers
// still queued on the reactor, so that none of them outlives what it uses.
struct TNameResolver::TState : std::enable_shared_from_this<TNameResolver::TState> {
  // One pending lookup: the name for messages, the completion still to run and its own deadline
  // timer.
  struct TEntry {
    std::string Host;
    TDone Done;
    std::unique_ptr<asio::steady_timer> Deadline;
  };

  // What c-ares hands back to its completion: which lookup it was.
  struct TQuery {
    // Weak, so an answer arriving after the state is gone is dropped.
    std::weak_ptr<TState> State;
    uint64_t Id;
  };

  explicit TState(asio::io_context& iContext) : Context(iContext), Strand(asio::make_strand(iContext)), Timer(iContext)
  {
  }

  // Watches c-ares' sockets; made once the state is shared.
  void Begin()
  {
    // Holds the state weakly so the watch does not keep it alive; a readable descriptor goes to
    // c-ares as the read socket, otherwise as the write one.
    Sockets = TDescriptorWatch::Make(Context, Strand, [weak = weak_from_this()](int iFd, bool iRead, bool) {
      if (const auto self = weak.lock())
        self->Process(iRead ? iFd : ARES_SOCKET_BAD, iRead ? ARES_SOCKET_BAD : iFd);
    });
  }

  asio::io_context& Context;
  asio::strand<asio::io_context::executor_type> Strand;
  // The members below are touched on the strand only (and by the constructor).
  ares_channel Channel = nullptr;
  // c-ares' retry and time-out clock, separate from each entry's deadline.
  asio::steady_timer Timer;
  std::shared_ptr<TDescriptorWatch> Sockets;
  std::unordered_map<uint64_t, TEntry> Entries;
  bool Closed = false;
  // Any thread.
  std::atomic<uint64_t> NextId{0};
  // Counts lookups from Lookup until Complete or Close, including those still queued for the
  // strand.
  std::atomic<size_t> Pending{0};

  template <class F>
  void Post(F&& iHandler)
  {
    asio::post(Strand, std::forward<F>(iHandler));
  }

  // --- c-ares' callbacks (inside a c-ares call, so on the strand) ---

  static void OnSocketState(void* iSelf, ares_socket_t iFd, int iReadable, int iWritable)
  {
    // A socket that cannot be watched ends its queries at c-ares' own time-out.
    static_cast<TState*>(iSelf)->Sockets->Set(iFd, iReadable != 0, iWritable != 0);
  }

  static void OnAnswer(void* iQuery, int iStatus, int, ares_addrinfo* iResult)
  {
    // Owns the TQuery allocated in Add, so it is freed on every path out.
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
        // An address listed twice is kept once, in first-seen order.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
          addresses.push_back(address);
      }
    }
    if (iResult)
      ares_freeaddrinfo(iResult);
    const std::shared_ptr<TState> self = query->State.lock();
    // ARES_EDESTRUCTION comes from ares_destroy in Close, after the entries are already gone.
    if (!self || iStatus == ARES_EDESTRUCTION)
      return;
    if (iStatus != ARES_SUCCESS)
      return self->Complete(query->Id, ares_strerror(iStatus), {});
    // Success without an IPv4 or IPv6 address counts as no data.
    if (addresses.empty())
      return self->Complete(query->Id, ares_strerror(ARES_ENODATA), {});
    self->Complete(query->Id, {}, std::move(addresses));
  }

  // --- on the strand ---

  // Lets c-ares read, write or retry, then sets the clock to its next retry.
  void Process(ares_socket_t iRead, ares_socket_t iWrite)
  {
    // After Close the channel is destroyed, so late socket events or timer ticks must not reach
    // c-ares.
    if (Closed)
      return;
    ares_process_fd(Channel, iRead, iWrite);
    SetTimer();
  }

  void SetTimer()
  {
    timeval wait{};
    // ares_timeout yields null when no query is outstanding; the clock then stops.
    if (Closed || !ares_timeout(Channel, nullptr, &wait)) {
      Timer.cancel();
      return;
    }
    Timer.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
    // Setting the expiry cancels the previous wait, whose handler sees an error and does nothing.
    Timer.async_wait(asio::bind_executor(Strand, [state = shared_from_this()](const boost::system::error_code& iError) {
      if (!iError)
        state->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }));
  }

  void Add(uint64_t iId, std::string iHost, std::chrono::milliseconds iDeadline, TDone iDone)
  {
    // A lookup posted before Close but run after it: only its count is undone, and its completion
    // never runs.
    if (Closed) {
      Pending.fetch_sub(1);
      return;
    }
    TEntry& entry = Entries[iId];
    entry.Host = std::move(iHost);
    entry.Done = std::move(iDone);
    // The deadline bounds the whole lookup whatever c-ares retries; if it fires first, a later
    // answer finds no entry.
    entry.Deadline = std::make_unique<asio::steady_timer>(Strand, iDeadline);
    entry.Deadline->async_wait([state = shared_from_this(), iId, iDeadline](const boost::system::error_code& iError) {
      if (!iError)
        state->Complete(iId, DeadlineText(iDeadline), {});
    });
    // Failing inputs still go through Complete so the count and the deadline are handled.
    if (entry.Host.empty())
      return Complete(iId, "no host name", {});
    // A numeric address is returned as is, without a query.
    if (const std::optional<TAddress> address = Literal(entry.Host))
      return Complete(iId, {}, {*address});
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares may answer at once (a hosts-file name), from inside this call.
    ares_getaddrinfo(Channel, entry.Host.c_str(), nullptr, &hints, &TState::OnAnswer,
                     new TQuery{weak_from_this(), iId});
    // Arms c-ares' retry clock for the query just sent.
    SetTimer();
  }

  void Complete(uint64_t iId, const std::string& iCause, std::vector<TAddress> iAddresses)
  {
    const auto found = Entries.find(iId);
    // No entry when the lookup already completed, was cancelled, timed out or was closed, so each
    // completion runs at most once.
    if (found == Entries.end())
      return;
    // Removed before the call, so the map no longer holds this lookup while Done runs.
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
    // Dropped entries never reach Complete, so their count is removed here.
    Pending.fetch_sub(Entries.size());
    for (auto& [id, entry] : Entries)
      entry.Deadline->cancel();
    Entries.clear();
    Timer.cancel();
    Sockets->Clear();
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
  // Begin needs the state to be owned by a shared_ptr already, for weak_from_this.
  fState->Begin();
  InitialiseLibrary();
  ares_options options{};
  options.sock_state_cb = &TState::OnSocketState;
  // OnSocketState casts this pointer back to the TState.
  options.sock_state_cb_data = fState.get();
  // The hosts file first, then the name servers, as the C library does.
  char lookups[] = "fb";
  options.lookups = lookups;
  const int result = ares_init_options(&fState->Channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
  if (result != ARES_SUCCESS)
    throw std::runtime_error(std::string("Name resolver setup failed: ") + ares_strerror(result));
  if (!iOptions.Servers.empty()) {
    const int set = ares_set_servers_ports_csv(fState->Channel, iOptions.Servers.c_str());
    // A throwing constructor runs no destructor and no Close, so the channel is destroyed here.
    if (set != ARES_SUCCESS) {
      ares_destroy(fState->Channel);
      throw std::runtime_error(std::string("Name servers not taken: ") + ares_strerror(set));
    }
  }
}

TNameResolver::~TNameResolver()
{
  // Blocks until Close has run on the strand; handlers still queued keep the state itself alive.
  RunOnStrandAndWait(fState->Context, fState->Strand, [state = fState] { state->Close(); });
}

std::optional<TNameResolver::TAddress> TNameResolver::Literal(std::string_view iHost)
{
  boost::system::error_code notAnAddress;
  // Accepts IPv4 and IPv6 text; anything else is a name to look up.
  const TAddress address = asio::ip::make_address(iHost, notAnAddress);
  if (notAnAddress)
    return std::nullopt;
  return address;
}

uint64_t TNameResolver::Lookup(std::string iHost, std::chrono::milliseconds iDeadline, TDone iDone)
{
  const uint64_t id = fState->NextId.fetch_add(1) + 1;
  // Counted before posting, so Pending includes lookups still waiting for the strand.
  fState->Pending.fetch_add(1);
  fState->Post([state = fState, id, host = std::move(iHost), iDeadline, done = std::move(iDone)]() mutable {
    state->Add(id, std::move(host), iDeadline, std::move(done));
  });
  return id;
}

void TNameResolver::Cancel(uint64_t iLookup)
{
  // An id already finished or unknown finds no entry and nothing happens; otherwise the completion
  // runs with the "lookup abandoned" cause.
  fState->Post([state = fState, iLookup] {
    if (!state->Closed)
      state->Complete(iLookup, "lookup abandoned", {});
  });
}

size_t TNameResolver::Pending() const
{
  return fState->Pending.load();
}
