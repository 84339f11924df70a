/*
 * Drives the timer: its thread loops calling the callback, reporting anything it throws under the
 * thread's name, then waiting iInterval ms, until it is terminated.
 */
#include "Classes/SimpleTimer.h"

#include <exception>
#include <utility>

TSimpleTimer::TSimpleTimer(uint32_t iInterval, TTimerCallback iCallback, std::string iName)
    : fThread(
          false,
          [iInterval, callback = std::move(iCallback)](TSimpleThread& iThread) { Run(iThread, iInterval, callback); },
          std::move(iName))
{
}

void TSimpleTimer::Run(TSimpleThread& iThread, uint32_t iInterval, const TTimerCallback& iCallback)
{
  while (!iThread.Terminated()) {
    // One failing tick must not end the timer for good.
    try {
      // An empty callback makes each pass a bare wait.
      if (iCallback)
        iCallback();
    } catch (...) {
      ReportThreadException(iThread.ThreadName(), std::current_exception());
    }
    iThread.WaitForEvent(iInterval);
  }
}
