/*
 * Runs one TCP or TLS link on its strand. Send, SendUrgent, Finish and Close may come from any
 * thread: under fQueueLock they fill the queue and post WriteNext or DoClose to the strand. There,
 * WriteNext gathers a batch and WriteDone writes it piece by piece under a write time-out.
 * StartRead and ReadDone read a chunk at a time, with an idle timer beside them. Finish ends in
 * BeginLinger, which shuts the sending side and drains input until DoClose. CheckEnded calls
 * OnEnded once, when the link is closed and no read or write is under way. Timer handlers compare
 * a generation counter, so a wait that is already stale does nothing.
 */
#include "Classes/Net/StreamConnection.h"

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Log/LogGate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace asio = boost::asio;

std::string QueuedBytesText(size_t iBytes)
{
  constexpr size_t cKiB = 1024;
  constexpr size_t cMiB = 1024 * 1024;
  // The amount is rounded up: 1048577 bytes gives "2 MiB", and 64*1024*1024 gives "64 MiB".
  if (iBytes >= cMiB) return fmt::format("{} MiB", (iBytes + cMiB - 1) / cMiB);
  if (iBytes >= cKiB) return fmt::format("{} KiB", (iBytes + cKiB - 1) / cKiB);
  return fmt::format("{} bytes", iBytes);
}

std::string SecondsText(std::chrono::milliseconds iTime)
{
  // Whole seconds print without a fraction: 10000 ms gives "10 s", and 300 ms gives "0.3 s"
  // through {:g}.
  if (iTime.count() % 1000 == 0) return fmt::format("{} s", iTime.count() / 1000);
  return fmt::format("{:g} s", double(iTime.count()) / 1000.0);
}

TNotReadingReport::TNotReadingReport(std::string iWho, TLogProc iLog)
    : fWho(std::move(iWho)), fLog(std::move(iLog)), fBurst(std::make_unique<TLogBurst>())
{
}

TNotReadingReport::~TNotReadingReport() = default;

std::shared_ptr<TNotReadingReport> ClientNotReadingReport(
    const std::function<void(TLogLevel iLevel, const std::string& iText)>& iLog)
{
  if (!iLog) return nullptr;
  // The levelled log becomes a one-argument line log, always at warning level.
  return std::make_shared<TNotReadingReport>("Client", [iLog](const std::string& iLine) { iLog(llWarning, iLine); });
}

void TNotReadingReport::Dropped(const std::string& iPeer, const std::string& iHow)
{
  size_t leftOut = 0;
  // Admit decides whether this line goes out in the current burst; leftOut counts the lines held
  // back before it, and WithLeftOut appends that count.
  if (!fLog || !fBurst->Admit(leftOut)) return;
  try {
    fLog(TLogBurst::WithLeftOut(fmt::format("{} {} dropped for not reading: {}", fWho, iPeer, iHow), leftOut));
  } catch (...) {
    // the log's trouble must not keep the link
  }
}

TStreamConnection::TStreamConnection(TSocket iSocket, TStreamConnectionOptions iOptions)
    : fSocket(std::move(iSocket)), fOptions(iOptions), fIdleTimer(fSocket.get_executor()),
      fWriteTimer(fSocket.get_executor())
{
  // Without it a peer that vanished (power cut, cable pulled) would hold its
  // slot for as long as nothing is written to it.
  EnableTcpKeepAlive(fSocket, fOptions.KeepAlive);
}

TStreamConnection::TStreamConnection(std::unique_ptr<TTlsStream> iTls, std::shared_ptr<void> iTlsState,
                                     TStreamConnectionOptions iOptions)
    : fTlsState(std::move(iTlsState)), fTls(std::move(iTls)), fSocket(fTls->get_executor()), fOptions(iOptions),
      fIdleTimer(fSocket.get_executor()), fWriteTimer(fSocket.get_executor())
{
  // fSocket is unopened here, so keep-alive goes on the TCP socket under the TLS stream; fSocket
  // only lends its executor, which is the stream's own.
  EnableTcpKeepAlive(Socket(), fOptions.KeepAlive);
}

TStreamConnection::~TStreamConnection() = default;

TStreamConnection::TSocket& TStreamConnection::Socket()
{
  return fTls ? fTls->next_layer() : fSocket;
}

template <class TUse>
void TStreamConnection::WithStream(TUse&& iUse)
{
  // The generic lambda is instantiated for both stream types, so reads and writes have one code
  // path.
  if (fTls)
    iUse(*fTls);
  else
    iUse(fSocket);
}

void TStreamConnection::Open(std::vector<uint8_t> iPending)
{
  // Posted to the strand, because every strand-only field is touched only there.
  asio::post(fSocket.get_executor(), [self = shared_from_this(), pending = std::move(iPending)]() mutable {
    if (self->fClosed) return;
    self->fReadBuffer.resize(self->fOptions.ReadChunk);
    if (pending.empty()) {
      self->StartRead();
      return;
    }
    // Kept in a member, so the span handed to OnData stays valid after this handler returns.
    self->fPending = std::move(pending);
    // If OnData returns false, reading waits for ResumeReading.
    if (self->OnData(self->fPending)) self->StartRead();
  });
}

void TStreamConnection::ResumeReading()
{
  asio::post(fSocket.get_executor(), [self = shared_from_this()] { self->StartRead(); });
}

void TStreamConnection::StartRead()
{
  // Only one read is under way at a time, so a ResumeReading that comes after reading has
  // restarted does nothing.
  if (fClosed || fReadEnded || fReading) return;
  fReading = true;
  // While lingering there is no idle tick: the linger timer bounds the wait instead.
  if (!fLingering) ArmIdle();
  WithStream([&](auto& ioStream) {
    ioStream.async_read_some(asio::buffer(fReadBuffer),
                             [self = shared_from_this()](const boost::system::error_code& iError, size_t iBytes) {
                               self->ReadDone(iError, iBytes);
                             });
  });
}

void TStreamConnection::ArmIdle()
{
  if (fOptions.IdleTick.count() <= 0) return;
  // Each arm bumps the generation. A handler that was already queued when the timer was cancelled
  // or re-armed sees a newer value and returns.
  const uint64_t generation = ++fIdleGeneration;
  fIdleTimer.expires_after(fOptions.IdleTick);
  fIdleTimer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& iError) {
    if (iError || generation != self->fIdleGeneration || !self->fReading || self->fClosed || self->fLingering)
      return;
    self->OnIdle();
    // Re-armed as long as the read is still pending, so OnIdle comes once per further IdleTick of
    // silence.
    if (!self->fClosed && self->fReading) self->ArmIdle();
  });
}

void TStreamConnection::ReadDone(const boost::system::error_code& iError, size_t iBytes)
{
  fReading = false;
  // The bump also voids an idle handler that is already queued, which cancel cannot stop.
  ++fIdleGeneration;
  fIdleTimer.cancel();
  if (fLingering) {
    // Closing: what the client still sends is dropped until it closes too.
    if (iError || iBytes == 0 || fClosed) {
      DoClose();
      CheckEnded();
    } else {
      // The chunk is discarded; the next read goes into the same buffer.
      StartRead();
    }
    return;
  }
  // A read of zero bytes counts as eof.
  if (iError || iBytes == 0) {
    fReadEnded = true;
    if (!fClosed) {
      OnReadEnded(iError ? iError : asio::error::eof);
      // OnReadEnded runs only when the close is not our own; our own close came through DoClose
      // with fClosed already set.
      DoClose();
    }
    CheckEnded();
    return;
  }
  // A chunk that arrives after our own close is discarded without OnData.
  if (fClosed) {
    CheckEnded();
    return;
  }
  if (OnData(std::span<const uint8_t>(fReadBuffer.data(), iBytes))) StartRead();
}

bool TStreamConnection::Send(TBuffer iBuffer, size_t iWeight)
{
  // An empty buffer counts as sent.
  if (!iBuffer || iBuffer->empty()) return true;
  bool overflow = false;
  bool post = false;
  {
    std::lock_guard guard(fQueueLock);
    if (fClosing) return false;
    // Only when nothing is queued, posted, held in a batch or finishing, so a direct send can
    // never overtake earlier data. MSG_DONTWAIT keeps the caller from blocking, and MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    if (fOptions.DirectSend && !fTls && !fWriterBusy && !fWritePosted && !fFinishing && fQueue.empty() && !fUrgent) {
      // The socket is not closed meanwhile: closing takes this lock first.
      const ssize_t sent = ::send(fSocket.native_handle(), iBuffer->data(), iBuffer->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == ssize_t(iBuffer->size())) return true;
      if (sent > 0) {
        // The rest waits in the queue like any other buffer.
        iBuffer = std::make_shared<const std::vector<uint8_t>>(iBuffer->begin() + sent, iBuffer->end());
        iWeight = iBuffer->size();
      }
      // Nothing taken (the socket is full, or failed: the strand's write then
      // finds out and closes): the whole buffer goes the usual way.
    }
    // With 63 MiB queued against the 64 MiB default, a 2 MiB send overflows. Either bound, bytes
    // or buffer count, is enough.
    if (fQueuedBytes + iWeight > fOptions.MaxQueuedBytes || fQueue.size() >= fOptions.MaxQueuedBuffers) {
      if (!fOptions.DropWhenFull) return false;
      overflow = true;
    } else {
      fQueuedBytes += iWeight;
      fQueue.emplace_back(std::move(iBuffer), iWeight);
      // Only the first send since the last WriteNext posts it; later ones ride in the same batch.
      post = !std::exchange(fWritePosted, true);
    }
  }
  if (overflow) {
    // The client does not take what it is sent: drop it rather than let its
    // queue grow without end.
    asio::post(fSocket.get_executor(), [self = shared_from_this()] {
      self->DropNotReading(QueuedBytesText(self->fOptions.MaxQueuedBytes) + " waiting");
    });
    Close();
    return false;
  }
  if (post) asio::post(fSocket.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  return true;
}

void TStreamConnection::SendUrgent(TBuffer iBuffer)
{
  if (!iBuffer || iBuffer->empty()) return;
  bool post = false;
  {
    std::lock_guard guard(fQueueLock);
    if (fClosing) return;
    // Replaces any earlier urgent buffer that has not gone out yet.
    fUrgent = std::move(iBuffer);
    post = !std::exchange(fWritePosted, true);
  }
  if (post) asio::post(fSocket.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
}

bool TStreamConnection::Send(std::vector<uint8_t> iBytes)
{
  const size_t size = iBytes.size();
  return Send(std::make_shared<const std::vector<uint8_t>>(std::move(iBytes)), size);
}

void TStreamConnection::WriteNext()
{
  {
    std::lock_guard guard(fQueueLock);
    // Cleared under the lock, so any Send from here on posts WriteNext again.
    fWritePosted = false;
    // While a write is under way, WriteDone picks up the queue when the write ends.
    if (fWriting || fClosed || (fQueue.empty() && !fUrgent)) return;
    // What waits goes out in one write, up to a bound.
    fBatchSize = 0;
    if (fUrgent) {
      fBatchSize += fUrgent->size();
      fBatch.push_back(std::move(fUrgent));
      fUrgent.reset();
    }
    // At least one buffer is always taken, however big. Further buffers are added while the batch
    // is under 256 KiB and under 64 buffers: with five 100 KiB buffers, three go out (300 KiB).
    // fQueuedBytes drops by each buffer's weight, not its size.
    while (!fQueue.empty() && fBatch.size() < cMaxBatchBuffers && (fBatch.empty() || fBatchSize < cMaxBatchBytes)) {
      fBatchSize += fQueue.front().first->size();
      fQueuedBytes -= fQueue.front().second;
      fBatch.push_back(std::move(fQueue.front().first));
      fQueue.pop_front();
    }
    // Keeps direct sends away until the whole batch has gone out.
    fWriterBusy = true;
  }
  fWriting = true;
  fWritten = 0;
  // The first async write starts through WriteDone, as if 0 bytes had just been written.
  WriteDone({}, 0);
}

void TStreamConnection::WriteDone(const boost::system::error_code& iError, size_t iBytes)
{
  // Any progress, or failure, voids the time-out armed for the piece before.
  ++fWriteGeneration;
  fWriteTimer.cancel();
  if (iError) {
    fWriting = false;
    fBatch.clear();
    {
      std::lock_guard guard(fQueueLock);
      fWriterBusy = false;  // closing: fClosing keeps direct sends away
    }
    // OnWriteFailed is skipped when the link had already been closed on our side.
    if (!fClosed) {
      OnWriteFailed(iError.message());
      DoClose();
    }
    CheckEnded();
    return;
  }
  fWritten += iBytes;
  if (fClosed) {
    fWriting = false;
    fBatch.clear();
    CheckEnded();
    return;
  }
  if (fWritten < fBatchSize) {
    // Written piece by piece: each piece the client takes gives it another
    // write time-out, one that takes nothing is dropped when it runs out.
    const uint64_t generation = fWriteGeneration;
    fWriteTimer.expires_after(fOptions.WriteTimeout);
    fWriteTimer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& iTimerError) {
      if (iTimerError || generation != self->fWriteGeneration || !self->fWriting || self->fClosed) return;
      const std::string how = "no byte taken for " + SecondsText(self->fOptions.WriteTimeout);
      self->OnWriteFailed(how);
      self->DropNotReading(how);
    });
    fPieces.clear();
    // The pieces are rebuilt from what is left. With three 100-byte buffers and 150 bytes written,
    // the first is skipped, the second goes from offset 50 with 50 bytes, and the third goes
    // whole.
    size_t skip = fWritten;
    for (const TBuffer& buffer : fBatch) {
      if (skip >= buffer->size()) {
        skip -= buffer->size();
        continue;
      }
      fPieces.emplace_back(buffer->data() + skip, buffer->size() - skip);
      skip = 0;
    }
    WithStream([&](auto& ioStream) {
      ioStream.async_write_some(fPieces, [self = shared_from_this()](const boost::system::error_code& iWriteError,
                                                                     size_t iWritten) {
        self->WriteDone(iWriteError, iWritten);
      });
    });
    return;
  }
  fWriting = false;
  fBatch.clear();
  bool empty;
  bool finishing;
  {
    std::lock_guard guard(fQueueLock);
    empty = fQueue.empty() && !fUrgent;
    finishing = fFinishing;
    // fWriterBusy stays true when more waits, so direct sends stay off until the next batch is
    // out.
    fWriterBusy = !empty;
  }
  // Finishing is looked at only once the queue is empty, so the last buffer given to Finish is
  // written before the linger.
  if (!empty)
    WriteNext();
  else if (finishing)
    BeginLinger();
  else
    OnDrained();
}

void TStreamConnection::Finish(TBuffer iLast)
{
  {
    std::lock_guard guard(fQueueLock);
    if (fClosing) return;
    // fClosing refuses all further sends. iLast carries weight 0 because the byte count was just
    // reset.
    fClosing = true;
    fFinishing = true;
    fQueue.clear();
    fUrgent.reset();
    fQueuedBytes = 0;
    if (iLast && !iLast->empty()) fQueue.emplace_back(std::move(iLast), 0);
  }
  asio::post(fSocket.get_executor(), [self = shared_from_this()] {
    // During a write, WriteDone sees the queue and fFinishing itself when the write ends.
    if (self->fClosed || self->fWriting) return;  // the write under way goes on with the queue
    bool empty;
    {
      std::lock_guard guard(self->fQueueLock);
      empty = self->fQueue.empty();
    }
    if (empty)
      self->BeginLinger();
    else
      self->WriteNext();
  });
}

void TStreamConnection::BeginLinger()
{
  if (fClosed || fLingering) return;
  // Closing a socket with unread input resets the connection, and the reset
  // can destroy our last bytes before the client has read them. So say we
  // are done, then drop what the client still sends until it closes too.
  fLingering = true;
  boost::system::error_code ignored;
  // Sends our FIN; the errors from the shutdown are of no use here.
  Socket().shutdown(TSocket::shutdown_send, ignored);
  // The peer has closed already, so there is nothing to drain.
  if (fReadEnded) {
    DoClose();
    return;
  }
  ++fIdleGeneration;
  fIdleTimer.cancel();
  // The linger time-out uses the write timer with a fresh generation. No write is under way here,
  // so the timer is free.
  const uint64_t generation = ++fWriteGeneration;
  fWriteTimer.expires_after(fOptions.CloseLingerTimeout);
  fWriteTimer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& iError) {
    if (iError || generation != self->fWriteGeneration) return;
    self->DoClose();
  });
  // Finish can arrive before Open's handler has sized the buffer.
  if (fReadBuffer.empty()) fReadBuffer.resize(4096);
  // If a read is already pending, this does nothing; its ReadDone sees fLingering.
  StartRead();
}

void TStreamConnection::Close() noexcept
{
  try {
    {
      std::lock_guard guard(fQueueLock);
      // Close only marks and empties the queue under the lock; the socket itself is closed on the
      // strand.
      fClosing = true;
      fQueue.clear();
      fUrgent.reset();
      fQueuedBytes = 0;
    }
    asio::post(fSocket.get_executor(), [self = shared_from_this()] { self->DoClose(); });
  } catch (...) {
    // out of memory for the handler: the connection ends with its peer
  }
}

void TStreamConnection::DoClose()
{
  if (fClosed) return;
  fClosed = true;
  {
    std::lock_guard guard(fQueueLock);
    fClosing = true;
    fQueue.clear();
    fUrgent.reset();
    fQueuedBytes = 0;
  }
  boost::system::error_code ignored;
  // Closing the socket aborts any pending read or write. Their handlers come back with errors, and
  // the last one to finish calls CheckEnded.
  Socket().shutdown(TSocket::shutdown_both, ignored);
  Socket().close(ignored);
  ++fIdleGeneration;
  ++fWriteGeneration;
  fIdleTimer.cancel();
  fWriteTimer.cancel();
  // With nothing pending, the link ends here.
  CheckEnded();
}

void TStreamConnection::DropNotReading(const std::string& iHow)
{
  // Only the first reason counts: a link closed already was not dropped now.
  if (fClosed) return;
  if (fOptions.NotReading) fOptions.NotReading->Dropped(PeerText(), iHow);
  DoClose();
}

std::string TStreamConnection::PeerText() const
{
  boost::system::error_code error;
  const auto peer = (fTls ? fTls->next_layer() : fSocket).remote_endpoint(error);
  if (error) return "?";
  const auto address = peer.address();
  // An IPv6 peer prints in brackets, as "[::1]:8080".
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(peer.port());
}

void TStreamConnection::CheckEnded()
{
  // OnEnded runs once, only after the close and only after the last operation has come back.
  if (!fClosed || fReading || fWriting || fEnded) return;
  fEnded = true;
  OnEnded();
}

bool TStreamConnection::Closing() const
{
  std::lock_guard guard(fQueueLock);
  return fClosing;
}

size_t TStreamConnection::QueuedBytes() const
{
  std::lock_guard guard(fQueueLock);
  return fQueuedBytes;
}

void TStreamConnection::SetReleaseHook(std::function<void()> iHook)
{
  {
    std::lock_guard guard(fReleaseLock);
    // The hook is stored until Release. If Release has happened already, the hook runs below,
    // outside the lock.
    if (!fReleased) {
      fReleaseHook = std::move(iHook);
      return;
    }
  }
  iHook();
}

void TStreamConnection::Release() noexcept
{
  std::function<void()> hook;
  {
    std::lock_guard guard(fReleaseLock);
    // A second Release returns here, so the hook runs no more than once.
    if (std::exchange(fReleased, true)) return;
    hook = std::move(fReleaseHook);
  }
  try {
    if (hook) hook();
  } catch (...) {
    // the owner's bookkeeping must not take the connection's thread with it
  }
}
