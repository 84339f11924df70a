#pragma once
// A bus receiver whose handlers run on the GUI thread. The core knows no GUI
// toolkit: the GUI side passes a "post to GUI" function that arranges for
// DeliverPending() to run on the GUI thread soon. It is called on the publishing
// thread when the first message is waiting; messages that arrive before the
// drain are picked up by that same drain, so one post drains everything.
//
// Create and destroy the receiver on the GUI thread. The posted call must not
// outlive the receiver (with Qt: post with a context object the receiver's
// owner destroys along with it).

#include "Classes/Bus/SimpleMQReceiver.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

class TSimpleMQVCLReceiver : public TSimpleMQReceiver {
public:
  using TPostToGui = std::function<void()>;

  TSimpleMQVCLReceiver(TSimpleMQBus& iBus, TPostToGui iPostToGui);
  // Leaves the bus first, then drops pending messages without handling them.
  ~TSimpleMQVCLReceiver() override;

  // GUI thread: runs the handlers for every pending message, oldest first,
  // until none is left.
  void DeliverPending();
  // GUI thread: the same, but stops after iMaxMessages messages or once
  // iBudget has passed (at least one message runs). True when messages are
  // left: the wake-up stays claimed, so no new post comes and the caller must
  // call again (a GUI returns to its event loop between the calls, so input is
  // handled during a burst).
  bool DeliverSome(size_t iMaxMessages, std::chrono::steady_clock::duration iBudget);
  size_t PendingCount() const;

protected:
  bool ReceiveMessage(const ISimpleMQMessage& iMessage) override;

private:
  TPostToGui fPostToGui;
  mutable std::mutex fPendingLock;  // guards the four below
  std::deque<ISimpleMQMessage> fPendingMessages;
  size_t fPendingBytes = 0;  // of fPendingMessages (MessageBytes)
  bool fWakePosted = false;
  int fDrainDepth = 0;  // > 0 while handlers run (nested drains from modal loops count)
};
