#include "Classes/Lanes/PoolLane.h"

#include <cstdint>

TEventLane::TEventLane(std::string iName) : fLane(true, std::move(iName))
{
  fLane.SetItemsPerRun(cEventsPerRun);
  // Counted without a bound: the owner holds back (HoldBackAbove) instead.
  fLane.SetByteCapacity(SIZE_MAX, [](const TLaneEvent& iEvent) { return iEvent.Bytes; });
  fLane.SetOnProcessItem([](TPoolLane<TLaneEvent>&, const TLaneEvent& iEvent, bool&) {
    try {
      iEvent.Run();
    } catch (...) {
      // the event's own failure; the next ones still run
    }
  });
  fLane.Start();
}
