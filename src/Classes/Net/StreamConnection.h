#pragma once
// One TCP link on the I/O reactor, the servers' accepted clients and the TCP
// client's links alike: a socket on a strand of its own, asynchronous reads
// handed to the owner one chunk at a time (the next read starts when the
// owner asks for it, so a slow owner slows its peer, not the memory), an idle
// tick after each silence, and an output queue of shared buffers bounded in
// bytes (a frame encoded once can go to many clients). Nobody ever waits for
// the peer: a send only queues. A peer that takes no byte for the write
// time-out is dropped ("no byte taken for 10 s"); one that lets its queue
// overflow is dropped too, or, where the owner would rather fail the write
// (DropWhenFull off), keeps its link while the send fails. So a peer that
// stops reading costs neither threads, nor memory beyond the bound, nor the
// other peers' time.
//
// A client link may run over TLS: the owner makes the handshake and hands
// the stream over; everything else is the same.
//
// The hooks run on the link's strand, one at a time, and must never block:
// work that may is handed on (see TTCPServer, which runs its handler's calls
// on the worker pool). After OnEnded no hook runs again.

#include "Classes/Net/TcpProbes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}

// Keep-alive on iSocket as iKeepAlive says (see Net/TcpProbes.h).
inline bool EnableTcpKeepAlive(boost::asio::ip::tcp::socket& ioSocket, const TTcpKeepAlive& iKeepAlive)
{
  return EnableTcpKeepAlive(ioSocket.native_handle(), iKeepAlive);
}

// What an output queue of a link holds at most by default.
inline constexpr size_t cDefaultMaxQueuedBytes = 64 * 1024 * 1024;

// "64 MiB", "12 KiB", "300 bytes": an amount of waiting bytes, rounded up.
std::string QueuedBytesText(size_t iBytes);
// "10 s", "0.3 s": a time-out as a log line gives it.
std::string SecondsText(std::chrono::milliseconds iTime);

// Logs, at most a few times per burst, that peers were dropped because they
// stopped reading: "Client 10.0.0.5:51234 dropped for not reading: no byte
// taken for 10 s" (the count of lines left out follows with the next line
// written). One report serves all links of one server or client.
class TNotReadingReport {
public:
  using TLogProc = std::function<void(const std::string& iLine)>;
  // iWho names the peer's role ("Client", "Peer").
  TNotReadingReport(std::string iWho, TLogProc iLog);
  ~TNotReadingReport();
  void Dropped(const std::string& iPeer, const std::string& iHow);

private:
  const std::string fWho;
  const TLogProc fLog;
  std::unique_ptr<class TLogBurst> fBurst;
};

enum TLogLevel : uint8_t;

// The report of a server's clients: warnings through iLog; none when iLog is empty.
std::shared_ptr<TNotReadingReport> ClientNotReadingReport(
    const std::function<void(TLogLevel iLevel, const std::string& iText)>& iLog);

struct TStreamConnectionOptions {
  // Silence after which OnIdle is called (again after each further silence
  // of this length); zero: no tick.
  std::chrono::milliseconds IdleTick{0};
  // Time the socket may refuse every byte before the client is dropped.
  std::chrono::milliseconds WriteTimeout{10000};
  // Bytes (as the sender counts them) and buffers that may wait to be
  // written; beyond either the client is dropped.
  size_t MaxQueuedBytes = cDefaultMaxQueuedBytes;
  size_t MaxQueuedBuffers = 1'000'000;
  // Beyond the bounds the peer is dropped; off: only the send fails (Send
  // returns false while the link stays).
  bool DropWhenFull = true;
  // Told, once per burst, of peers dropped because they stopped reading.
  std::shared_ptr<class TNotReadingReport> NotReading;
  // Time a closing connection reads and drops what the client still sends,
  // after our last bytes, before it closes (see Finish).
  std::chrono::milliseconds CloseLingerTimeout{1000};
  size_t ReadChunk = 64 * 1024;
  // Send writes at once from the calling thread when nothing waits and no
  // write is under way (what the socket does not take goes to the queue), so
  // a broadcast to many idle clients costs one system call per client and no
  // hand-off. OnDrained is then not called for such a send.
  bool DirectSend = false;
  TTcpKeepAlive KeepAlive{};
};

class TStreamConnection : public std::enable_shared_from_this<TStreamConnection> {
public:
  using TSocket = boost::asio::ip::tcp::socket;
  using TBuffer = std::shared_ptr<const std::vector<uint8_t>>;
  using TTlsStream = boost::asio::ssl::stream<TSocket>;

  // iSocket should have a strand of the reactor as its executor (the
  // listener's sockets do); its handlers run there.
  TStreamConnection(TSocket iSocket, TStreamConnectionOptions iOptions);
  // The same over a TLS stream whose handshake is done; iTlsState is what
  // the stream relies on (its context, the peer check) and goes after it.
  // DirectSend does not apply.
  TStreamConnection(std::unique_ptr<TTlsStream> iTls, std::shared_ptr<void> iTlsState,
                    TStreamConnectionOptions iOptions);
  virtual ~TStreamConnection();
  TStreamConnection(const TStreamConnection&) = delete;
  TStreamConnection& operator=(const TStreamConnection&) = delete;

  // Starts reading, with iPending (bytes that already arrived) handed out first.
  void Open(std::vector<uint8_t> iPending = {});
  // Any thread: read the next chunk (after OnData returned false).
  void ResumeReading();
  // Any thread, never blocking. Queues iBuffer; iWeight is what it counts
  // against MaxQueuedBytes. False when the link is closing, or when the
  // queue is full, in which case the peer is dropped (unless DropWhenFull is
  // off: then nothing is queued and Closing() stays false).
  bool Send(TBuffer iBuffer, size_t iWeight);
  bool Send(std::vector<uint8_t> iBytes);
  // Any thread: iBuffer goes ahead of what waits (not of a write under way);
  // it replaces an earlier one that has not gone out yet, so this takes no
  // more than one buffer however often it is called (an answer to the
  // latest ping, say).
  void SendUrgent(TBuffer iBuffer);
  // Any thread: drops what still waits to be written, writes iLast (if any)
  // after a buffer under way, says it is done (shuts the sending side), reads
  // and drops what the client still sends until it closes or the linger
  // time is over, then closes.
  void Finish(TBuffer iLast = nullptr);
  // Any thread: closes at once; pending operations end and OnEnded follows.
  void Close() noexcept;

  // True once Finish or Close was called.
  bool Closing() const;
  // iHook is called once, when the owner of the connection says it is done
  // with it (Release), after its last event; at once when that was before.
  void SetReleaseHook(std::function<void()> iHook);
  size_t QueuedBytes() const;

protected:
  // A chunk arrived. Return true to read on at once, false to wait for ResumeReading.
  virtual bool OnData(std::span<const uint8_t> iData) = 0;
  virtual void OnIdle() {}
  // The queue ran empty after a write.
  virtual void OnDrained() {}
  // A write failed (or timed out: "no byte taken for 10 s"); the connection closes.
  virtual void OnWriteFailed(const std::string& /*iError*/) {}
  // The read side ended (iError: eof when the peer closed, or why the read
  // failed); the connection closes. Not called when our own close ended it.
  virtual void OnReadEnded(const boost::system::error_code& /*iError*/) {}
  // The socket is closed and no operation is under way; called once, last.
  virtual void OnEnded() = 0;

  boost::asio::any_io_executor Executor() { return fSocket.get_executor(); }
  // The TCP socket itself (under the TLS stream, if there is one).
  TSocket& Socket();
  // Calls the release hook (once).
  void Release() noexcept;

private:
  void StartRead();
  void ArmIdle();
  void ReadDone(const boost::system::error_code& iError, size_t iBytes);
  void WriteNext();
  void WriteDone(const boost::system::error_code& iError, size_t iBytes);
  void BeginLinger();
  void DoClose();
  void CheckEnded();
  // The peer takes nothing: says so (once per burst) and closes.
  void DropNotReading(const std::string& iHow);
  std::string PeerText() const;
  template <class TUse>
  void WithStream(TUse&& iUse);

  // Declared in this order so that the TLS stream goes first, then what it
  // relies on; fSocket is the link itself without TLS, else unopened.
  std::shared_ptr<void> fTlsState;
  std::unique_ptr<TTlsStream> fTls;
  TSocket fSocket;
  std::mutex fReleaseLock;
  std::function<void()> fReleaseHook;
  bool fReleased = false;
  const TStreamConnectionOptions fOptions;
  boost::asio::steady_timer fIdleTimer;
  boost::asio::steady_timer fWriteTimer;

  // Strand only.
  std::vector<uint8_t> fReadBuffer;
  std::vector<uint8_t> fPending;
  bool fReading = false;
  bool fReadEnded = false;
  bool fWantRead = false;
  bool fWriting = false;
  bool fLingering = false;
  bool fClosed = false;
  bool fEnded = false;
  static constexpr size_t cMaxBatchBuffers = 64;
  static constexpr size_t cMaxBatchBytes = 256 * 1024;
  std::vector<TBuffer> fBatch;  // the write under way
  size_t fBatchSize = 0;
  size_t fWritten = 0;
  std::vector<boost::asio::const_buffer> fPieces;
  uint64_t fIdleGeneration = 0;
  uint64_t fWriteGeneration = 0;

  // Any thread.
  mutable std::mutex fQueueLock;
  std::deque<std::pair<TBuffer, size_t>> fQueue;
  TBuffer fUrgent;
  size_t fQueuedBytes = 0;
  bool fClosing = false;
  bool fFinishing = false;
  bool fWritePosted = false;
  bool fWriterBusy = false;  // the strand holds a batch that is not fully written
};
