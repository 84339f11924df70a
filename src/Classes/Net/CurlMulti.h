#pragma once
// Runs libcurl transfers (the HTTP client's requests) on the program's one
// I/O reactor: libcurl's multi-socket interface, its sockets watched by Asio
// and its one timer an Asio timer, every libcurl call on one strand. A
// transfer that waits on a server holds no thread, however many wait. The
// HTTP client hands each transfer its host's addresses (CURLOPT_RESOLVE,
// looked up by the program's resolver, NameResolver.h), so libcurl starts no
// lookup thread of its own.
//
//   TCurlMulti& multi = TCurlMulti::Shared();
//   const uint64_t id = multi.Start(easy, [](CURLcode iResult) { ... });  // easy: a CURL* set up
//   multi.Cancel(id);  // any thread: the transfer ends now (CURLE_ABORTED_BY_CALLBACK)
//
// The easy handle is the caller's: it must live until the completion has
// been called, and nothing but the driver touches it meanwhile. Its
// callbacks (write, header, TLS context) run on the driver's strand, as does
// the completion: they must not block (a completion hands what it has to a
// lane of the worker pool).

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>

class TCurlMulti {
public:
  // The result code of the transfer (CURLcode).
  using TDone = std::function<void(int iResult)>;

  // The driver on the program's reactor.
  static TCurlMulti& Shared();

  explicit TCurlMulti(boost::asio::io_context& iContext);
  // Ends every transfer still running (their completions are not called)
  // and waits until the strand has let go of libcurl.
  ~TCurlMulti();
  TCurlMulti(const TCurlMulti&) = delete;
  TCurlMulti& operator=(const TCurlMulti&) = delete;

  // Any thread. Hands the easy handle (CURL*) to the driver; iDone is called
  // once, on the strand, when the transfer ended (CURLE_OK or the error),
  // also after Cancel. Returns the transfer's id for Cancel.
  uint64_t Start(void* iEasy, TDone iDone);
  // Any thread: ends the transfer at once, iDone reporting
  // CURLE_ABORTED_BY_CALLBACK; nothing when it has ended already.
  void Cancel(uint64_t iTransfer);

  // Any thread: lets a transfer that its write callback paused
  // (CURL_WRITEFUNC_PAUSE) go on, behind what the strand has queued
  // meanwhile, so that a reply arriving without end takes turns with the
  // others. Nothing when it has ended already.
  void Resume(uint64_t iTransfer);

  // Transfers started and not yet completed (diagnostics and tests).
  size_t Running() const;

private:
  struct TState;
  std::shared_ptr<TState> fState;
};
