#pragma once
// Records what connections publish on a bus, so tests can assert on exactly
// what was (and was not) published once the bus has delivered everything.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

class TBusRecorder {
public:
  explicit TBusRecorder(TSimpleMQBus& iBus) : fProbe(iBus), fReceiver(iBus)
  {
    fReceiver.SubscribeData<TParameterStateChangeMessage>(
        [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iData) {
          std::lock_guard lock(fLock);
          fStates.push_back(iData);
        });
    fReceiver.SubscribeData<TConnectionSubStateMessage>(
        [this](TSimpleMQReceiver&, const TConnectionSubStateMessage& iData) {
          std::lock_guard lock(fLock);
          fSubStates.push_back(iData);
        });
    fReceiver.SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iData) {
      std::lock_guard lock(fLock);
      fLogs.push_back(iData);
    });
  }

  // Everything published before this call has been recorded.
  void Drain() { ASSERT_TRUE(fProbe.WaitDrained(fReceiver)); }

  std::vector<TParameterStateChangeMessage> States()
  {
    std::lock_guard lock(fLock);
    return fStates;
  }
  std::vector<TConnectionSubStateMessage> SubStates()
  {
    std::lock_guard lock(fLock);
    return fSubStates;
  }
  std::vector<TLogMessage> Logs()
  {
    std::lock_guard lock(fLock);
    return fLogs;
  }
  void Clear()
  {
    std::lock_guard lock(fLock);
    fStates.clear();
    fSubStates.clear();
    fLogs.clear();
  }

private:
  std::mutex fLock;
  std::vector<TParameterStateChangeMessage> fStates;
  std::vector<TConnectionSubStateMessage> fSubStates;
  std::vector<TLogMessage> fLogs;
  TBusProbe fProbe;
  // Last: its thread ends before the records it writes go.
  TSimpleMQThreadReceiver fReceiver;
};
