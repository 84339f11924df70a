#pragma once
// Lets a bus test wait until messages have gone through, instead of sleeping.
// A sentinel is sent to the receiver through the bus; a receiver sees its
// messages in bus order, so once it handles the sentinel it has handled every
// message that was published before the wait began.

#include "Classes/Bus/SimpleMQReceiver.h"
#include "support/TestUtil.h"  // WaitUntil

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

class TBusProbe {
public:
  explicit TBusProbe(TSimpleMQBus& iBus);
  ~TBusProbe();

  // True once iReceiver has handled everything published before this call.
  // For a GUI-thread receiver pass iPump (e.g. its DeliverPending), which is
  // called on this thread while waiting.
  bool WaitDrained(TSimpleMQReceiver& iReceiver, std::chrono::milliseconds iTimeout = std::chrono::seconds(20),
                   const std::function<void()>& iPump = {});
  // True once the dispatch thread has passed everything published before this call.
  bool WaitDispatched(std::chrono::milliseconds iTimeout = std::chrono::seconds(20));

private:
  TSimpleMQBus& fBus;
  std::unique_ptr<TSimpleMQThreadReceiver> fOwnReceiver;
  std::mutex fLock;
  std::unordered_set<TSimpleMQGuid> fInstalled;
};

// Bus tests wait on conditions with the shared helper.
using testutil::WaitUntil;
