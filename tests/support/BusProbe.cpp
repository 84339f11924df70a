#include "support/BusProbe.h"

#include <condition_variable>

namespace {

struct TProbeSignal {
  std::mutex Lock;
  std::condition_variable Condition;
  bool Done = false;

  void Set()
  {
    {
      std::lock_guard lock(Lock);
      Done = true;
    }
    Condition.notify_all();
  }
};

// The sentinel payload.
struct TBusProbeToken {
  std::shared_ptr<TProbeSignal> Signal;
};

}  // namespace

TBusProbe::TBusProbe(TSimpleMQBus& iBus) : fBus(iBus) {}

TBusProbe::~TBusProbe() = default;

bool TBusProbe::WaitDrained(TSimpleMQReceiver& iReceiver, std::chrono::milliseconds iTimeout,
                            const std::function<void()>& iPump)
{
  bool install;
  {
    std::lock_guard lock(fLock);
    install = fInstalled.insert(iReceiver.Handle()).second;
  }
  // Outside the probe's lock: subscribing waits for the receiver's running
  // handler, which may itself be using this probe.
  if (install)
    iReceiver.SubscribeData<TBusProbeToken>(
        [](TSimpleMQReceiver&, const TBusProbeToken& iToken) { iToken.Signal->Set(); });
  auto signal = std::make_shared<TProbeSignal>();
  fBus.SendDataTo(TSimpleMQGuid{}, iReceiver.Handle(), TBusProbeToken{signal});
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  std::unique_lock lock(signal->Lock);
  while (!signal->Done) {
    if (iPump) {
      lock.unlock();
      iPump();
      lock.lock();
      if (signal->Done)
        break;
      // Short slices: the pump must run again when the GUI side is posted to.
      signal->Condition.wait_for(lock, std::chrono::milliseconds(2));
    } else {
      signal->Condition.wait_until(lock, deadline);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return signal->Done;
  }
  return true;
}

bool TBusProbe::WaitDispatched(std::chrono::milliseconds iTimeout)
{
  {
    std::lock_guard lock(fLock);
    if (!fOwnReceiver)
      fOwnReceiver = std::make_unique<TSimpleMQThreadReceiver>(fBus);
  }
  return WaitDrained(*fOwnReceiver, iTimeout);
}
