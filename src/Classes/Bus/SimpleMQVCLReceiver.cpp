/*
 * Holds bus messages for handlers that run on the GUI thread. ReceiveMessage, on the publishing
 * thread, appends to a bounded deque and posts one wake-up whenever the deque goes from idle to
 * pending. DeliverSome pops messages under fPendingLock and runs the handlers with the lock
 * released. fWakePosted and fDrainDepth tie the two sides together.
 */
#include "Classes/Bus/SimpleMQVCLReceiver.h"

#include <algorithm>
#include <cstdint>
#include <utility>

TSimpleMQVCLReceiver::TSimpleMQVCLReceiver(TSimpleMQBus& iBus, TPostToGui iPostToGui)
    : TSimpleMQReceiver(iBus), fPostToGui(std::move(iPostToGui))
{
  // Registered only after fPostToGui is set, so the bus cannot call ReceiveMessage before a
  // wake-up can be posted.
  Register();
}

TSimpleMQVCLReceiver::~TSimpleMQVCLReceiver()
{
  Unregister();
}

bool TSimpleMQVCLReceiver::ReceiveMessage(const ISimpleMQMessage& iMessage)
{
  bool post = false;
  {
    std::lock_guard lock(fPendingLock);
    // An idle receiver with no handler for this type does not queue it. fDrainDepth keeps a
    // receiver whose handlers are running taking everything.
    if (fPendingMessages.empty() && fDrainDepth == 0 && !Wants(iMessage->PayloadType()))
      return false;
    const size_t bytes = MessageBytes(iMessage);
    // Subtracting instead of adding keeps the sum from overflowing: with 10 bytes of room left, an
    // 11-byte message counts as full.
    const bool full = fPendingMessages.size() >= cMaxQueuedMessages || bytes > cMaxQueuedBytes - fPendingBytes;
    NoteQueueOutcome(full, "GUI", full || HasRoom(fPendingMessages.size(), fPendingBytes));
    if (full)
      return true;
    fPendingMessages.push_back(iMessage);
    fPendingBytes += bytes;
    if (!fWakePosted) {
      fWakePosted = true;
      post = true;
    }
  }
  // Posted outside fPendingLock. Only the message that found no wake-up pending posts one.
  if (post && fPostToGui) {
    try {
      fPostToGui();
    } catch (...) {
      // Allow the next message to try again.
      std::lock_guard lock(fPendingLock);
      fWakePosted = false;
    }
  }
  return true;
}

void TSimpleMQVCLReceiver::DeliverPending()
{
  DeliverSome(SIZE_MAX, std::chrono::steady_clock::duration::max());
}

bool TSimpleMQVCLReceiver::DeliverSome(size_t iMaxMessages, std::chrono::steady_clock::duration iBudget)
{
  struct TDepth {
    TSimpleMQVCLReceiver& Owner;
    ~TDepth()
    {
      std::lock_guard lock(Owner.fPendingLock);
      --Owner.fDrainDepth;
    }
  };
  {
    std::lock_guard lock(fPendingLock);
    ++fDrainDepth;
  }
  // Decrements fDrainDepth on every exit from the loop, including a return from inside it.
  TDepth depth{*this};
  const bool timed = iBudget != std::chrono::steady_clock::duration::max();
  const auto deadline = timed ? std::chrono::steady_clock::now() + iBudget : std::chrono::steady_clock::time_point::max();
  for (size_t delivered = 0;; ++delivered) {
    ISimpleMQMessage message;
    {
      std::lock_guard lock(fPendingLock);
      if (fPendingMessages.empty()) {
        fWakePosted = false;
        return false;
      }
      // The deadline counts only after one message has run, so a timed call with messages pending
      // always delivers at least one.
      if (delivered >= iMaxMessages || (delivered > 0 && timed && std::chrono::steady_clock::now() >= deadline)) {
        fWakePosted = true;  // the caller comes back for the rest
        return true;
      }
      message = std::move(fPendingMessages.front());
      fPendingMessages.pop_front();
      fPendingBytes -= std::min(fPendingBytes, MessageBytes(message));
    }
    DispatchToHandlers(message);
  }
}

size_t TSimpleMQVCLReceiver::PendingCount() const
{
  std::lock_guard lock(fPendingLock);
  return fPendingMessages.size();
}
