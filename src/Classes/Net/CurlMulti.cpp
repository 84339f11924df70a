#include "Classes/Net/CurlMulti.h"

#include "Classes/Net/DescriptorWatch.h"
#include "Classes/Net/IOReactor.h"
#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Work/SimpleThread.h"

#include <curl/curl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <unordered_map>

namespace asio = boost::asio;

// Everything below the public object lives here, shared with the handlers
// still queued on the reactor, so that none of them outlives what it uses.
struct TCurlMulti::TState : std::enable_shared_from_this<TCurlMulti::TState> {
  struct TEntry {
    CURL* Easy = nullptr;
    TDone Done;
  };

  explicit TState(asio::io_context& iContext) : Context(iContext), Strand(asio::make_strand(iContext)), Timer(iContext)
  {
  }

  // Watches libcurl's sockets; made once the state is shared.
  void Begin()
  {
    Sockets = TDescriptorWatch::Make(Context, Strand, [weak = weak_from_this()](int iFd, bool iRead, bool iFailed) {
      if (const auto self = weak.lock()) self->Action(iFd, iFailed ? CURL_CSELECT_ERR : iRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    });
  }

  asio::io_context& Context;
  asio::strand<asio::io_context::executor_type> Strand;
  // The members below are touched on the strand only.
  CURLM* Multi = nullptr;
  asio::steady_timer Timer;
  std::shared_ptr<TDescriptorWatch> Sockets;
  std::unordered_map<uint64_t, TEntry> Entries;
  bool Closed = false;
  // Any thread.
  std::atomic<uint64_t> NextId{0};
  std::atomic<size_t> Running{0};

  template <class F>
  void Post(F&& iHandler)
  {
    asio::post(Strand, std::forward<F>(iHandler));
  }

  // --- libcurl's callbacks (inside a curl_multi call, so on the strand) ---

  static int OnSocket(CURL*, curl_socket_t iFd, int iWhat, void* iSelf, void*)
  {
    auto* self = static_cast<TState*>(iSelf);
    const bool read = iWhat == CURL_POLL_IN || iWhat == CURL_POLL_INOUT;
    const bool write = iWhat == CURL_POLL_OUT || iWhat == CURL_POLL_INOUT;
    // A socket that cannot be watched fails its transfer.
    return self->Sockets->Set(iFd, read, write) ? 0 : -1;
  }

  static int OnTimer(CURLM*, long iTimeoutMs, void* iSelf)
  {
    auto* self = static_cast<TState*>(iSelf);
    if (iTimeoutMs < 0) {
      self->Timer.cancel();
      return 0;
    }
    self->Timer.expires_after(std::chrono::milliseconds(iTimeoutMs));
    self->Timer.async_wait(asio::bind_executor(self->Strand, [state = self->shared_from_this()](
                                                                 const boost::system::error_code& iError) {
      if (!iError)
        state->Action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // --- on the strand ---

  void Action(curl_socket_t iFd, int iEvents)
  {
    if (Closed)
      return;
    int running = 0;
    curl_multi_socket_action(Multi, iFd, iEvents, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(Multi, &queued)) {
      if (message->msg == CURLMSG_DONE)
        Finish(message->easy_handle, message->data.result);
    }
  }

  void Add(uint64_t iId, CURL* iEasy, TDone iDone)
  {
    if (Closed)
      return;
    curl_easy_setopt(iEasy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(iId)));
    Entries.emplace(iId, TEntry{iEasy, std::move(iDone)});
    // libcurl answers through the timer callback (a time-out of 0: start).
    if (curl_multi_add_handle(Multi, iEasy) != CURLM_OK)
      Complete(iId, CURLE_FAILED_INIT);
  }

  void Finish(CURL* iEasy, CURLcode iResult)
  {
    void* id = nullptr;
    curl_easy_getinfo(iEasy, CURLINFO_PRIVATE, &id);
    Complete(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id)), iResult);
  }

  // Takes the transfer out of the multi handle and reports its end.
  void Complete(uint64_t iId, CURLcode iResult)
  {
    const auto found = Entries.find(iId);
    if (found == Entries.end())
      return;
    curl_multi_remove_handle(Multi, found->second.Easy);
    TDone done = std::move(found->second.Done);
    Entries.erase(found);
    Running.fetch_sub(1);
    try {
      if (done)
        done(iResult);
    } catch (...) {
      // A completion catches its own errors; one that does not must not
      // take the reactor's thread down.
      ReportThreadException("CurlMulti", std::current_exception());
    }
  }

  void Close()
  {
    Closed = true;
    for (auto& [id, entry] : Entries)
      curl_multi_remove_handle(Multi, entry.Easy);
    Running.fetch_sub(Entries.size());
    Entries.clear();
    Timer.cancel();
    Sockets->Clear();
    curl_multi_cleanup(Multi);
    Multi = nullptr;
  }
};

TCurlMulti& TCurlMulti::Shared()
{
  // The reactor first: it is then destroyed after the driver.
  static TCurlMulti multi(TIOReactor::Shared().Context());
  return multi;
}

TCurlMulti::TCurlMulti(asio::io_context& iContext) : fState(std::make_shared<TState>(iContext))
{
  fState->Begin();
  HttpClientGlobalInit();
  fState->Multi = curl_multi_init();
  if (!fState->Multi)
    throw std::runtime_error("HTTP client setup failed");
  curl_multi_setopt(fState->Multi, CURLMOPT_SOCKETFUNCTION, &TState::OnSocket);
  curl_multi_setopt(fState->Multi, CURLMOPT_SOCKETDATA, fState.get());
  curl_multi_setopt(fState->Multi, CURLMOPT_TIMERFUNCTION, &TState::OnTimer);
  curl_multi_setopt(fState->Multi, CURLMOPT_TIMERDATA, fState.get());
}

TCurlMulti::~TCurlMulti()
{
  RunOnStrandAndWait(fState->Context, fState->Strand, [state = fState] { state->Close(); });
}

uint64_t TCurlMulti::Start(void* iEasy, TDone iDone)
{
  const uint64_t id = fState->NextId.fetch_add(1) + 1;
  fState->Running.fetch_add(1);
  fState->Post([state = fState, id, easy = static_cast<CURL*>(iEasy), done = std::move(iDone)]() mutable {
    state->Add(id, easy, std::move(done));
  });
  return id;
}

void TCurlMulti::Cancel(uint64_t iTransfer)
{
  fState->Post([state = fState, iTransfer] {
    if (!state->Closed)
      state->Complete(iTransfer, CURLE_ABORTED_BY_CALLBACK);
  });
}

void TCurlMulti::Resume(uint64_t iTransfer)
{
  fState->Post([state = fState, iTransfer] {
    if (state->Closed)
      return;
    const auto found = state->Entries.find(iTransfer);
    if (found == state->Entries.end())
      return;
    // The bytes held back are handed over now; should that end the transfer
    // (a bound reached), it ends here, as libcurl would not look at it again.
    const CURLcode result = curl_easy_pause(found->second.Easy, CURLPAUSE_CONT);
    if (result != CURLE_OK) {
      state->Complete(iTransfer, result);
      return;
    }
    // libcurl marks the transfer to run at once: run it now (the socket may
    // have nothing more to wake it).
    state->Action(CURL_SOCKET_TIMEOUT, 0);
  });
}

size_t TCurlMulti::Running() const
{
  return fState->Running.load();
}
