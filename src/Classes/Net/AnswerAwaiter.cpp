/*
 * Matches answers to requests. Exchange registers a test under fLock and waits on fAnswered, while
 * Offer, Fail and Close fill in fAnswer or fError and wake it. fTurn is held for the whole
 * Exchange, so at most one test is registered at a time. Once fAnswer or fError is set, further
 * frames are refused until the next exchange resets them.
 */
#include "Classes/Net/AnswerAwaiter.h"

#include "Classes/Net/SocketWait.h"

std::string TAnswerAwaiter::Exchange(TIsAnswer iIsAnswer, const std::function<void()>& iSend,
                                     std::chrono::milliseconds iTimeout)
{
  std::lock_guard turn(fTurn);
  {
    std::lock_guard lock(fLock);
    // Checked under the same lock as the reset, so a Close that came earlier fails the exchange
    // before anything is sent.
    if (fClosed) std::rethrow_exception(fClosed);
    fAnswer.reset();
    fError = nullptr;
    // Registered before the request is out: its answer may come before iSend returns.
    fIsAnswer = std::move(iIsAnswer);
  }
  // Whatever ends the exchange, a frame after it is nobody's answer.
  struct TDone {
    TAnswerAwaiter& fAwaiter;
    ~TDone()
    {
      std::lock_guard lock(fAwaiter.fLock);
      // Runs on every exit, including a timeout and an exception from iSend, so Offer refuses
      // frames that arrive late.
      fAwaiter.fIsAnswer = nullptr;
    }
  } done{*this};

  iSend();
  std::unique_lock lock(fLock);
  // The predicate also catches an answer stored before the wait began, and it ignores spurious
  // wake-ups.
  if (!fAnswered.wait_for(lock, iTimeout, [this] { return fAnswer || fError; })) throw ESocketError("Read timeout");
  if (fError) std::rethrow_exception(fError);
  return std::move(*fAnswer);
}

bool TAnswerAwaiter::Offer(const std::string& iFrame)
{
  std::lock_guard lock(fLock);
  if (!fIsAnswer || fAnswer || fError) {
    ++fRefused;
    return false;
  }
  try {
    if (!fIsAnswer(iFrame)) {
      ++fRefused;
      return false;
    }
    fAnswer = iFrame;
  } catch (...) {
    // The frame still counts as taken: true is returned and the waiter rethrows this error.
    fError = std::current_exception();
  }
  fAnswered.notify_all();
  return true;
}

uint64_t TAnswerAwaiter::RefusedFrames() const
{
  std::lock_guard lock(fLock);
  return fRefused;
}

bool TAnswerAwaiter::Fail(std::exception_ptr iError)
{
  std::lock_guard lock(fLock);
  if (!fIsAnswer || fAnswer || fError) return false;
  fError = std::move(iError);
  fAnswered.notify_all();
  return true;
}

void TAnswerAwaiter::Close(std::exception_ptr iError)
{
  std::lock_guard lock(fLock);
  // Set even when no exchange waits, so the next Exchange fails at once.
  fClosed = iError;
  if (!fIsAnswer || fAnswer || fError) return;
  fError = std::move(iError);
  fAnswered.notify_all();
}

void TAnswerAwaiter::Reopen()
{
  std::lock_guard lock(fLock);
  fClosed = nullptr;
}
