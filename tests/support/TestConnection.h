#pragma once
// A parameter connection type for tests of the engine, the connection bases and
// the user interface. Its configuration decides how it behaves:
//   "Echo"          (bool)   writes are handled and echoed as the parameter's state
//   "FailStart"     (bool)   Start raises "Test connection refused to start"
//   "FailParameter" (string) writes to this parameter raise "Write refused"
//   "WriteDelay"    (number) milliseconds each write takes
//   "StartDelay"    (number) milliseconds Start takes (a device slow to probe)
//   "HoldStart"     (bool)   Start waits while the tests hold starts (HoldStarts)
//   "Parameters"    (array of strings) static read-write integer parameters
//   "LinkError"     (string) starts with its link down and logs this text as an error
//   "StopAfterLinkOff" (string) its stop waits (up to 2 s) until the test connection of
//                   this ID on the same bus has switched its link off, and logs
//                   "Stop waited in vain for <ID>" if it did not (a server whose stop
//                   needs work that another connection's silent peer holds)
// Tests can also hold writes at a gate and watch what reached DoSetParameter.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Connections/TypeRegistry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class TTestConnectionConfigData final
    : public TConnectionConfigDataClass<TTestConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Test";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Test Connection";

  bool Echo = false;
  bool FailStart = false;
  std::string FailParameter;
  int32_t WriteDelay = 0;
  int32_t StartDelay = 0;
  bool HoldStart = false;
  std::vector<std::string> Parameters;
  std::string LinkError;
  std::string StopAfterLinkOff;

  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TTestConnection final : public TConnectionOf<TTestConnectionConfigData, TBaseParameterConnection> {
public:
  TTestConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

  // Writes that reached DoSetParameter, in order.
  std::vector<TSetParameterInfo> Writes() const;
  size_t WriteCount() const;
  bool WaitForWriteCount(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) const;
  // DoSetParameter calls that began after Stop had begun (should stay 0).
  size_t WritesAfterStop() const;
  bool DoStopCalled() const;

  // While the gate is closed, every write waits at its start.
  void CloseGate();
  void OpenGate();
  // True once a write waits at the closed gate.
  bool WaitUntilHeldAtGate(std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) const;

  // While held, the Start of every connection with "HoldStart" waits.
  static void HoldStarts();
  static void ReleaseStarts();
  // True once a Start waits while held.
  static bool WaitUntilStartHeld(std::chrono::milliseconds iTimeout = std::chrono::seconds(20));

  // The connection's receiver, for draining it in tests (null once stopping).
  TSimpleMQThreadReceiver* Receiver() const { return GetMessageReceiver(); }

protected:
  void DoStart() override;
  void DoSwitchLinkOff() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  mutable std::mutex fLock;
  mutable std::condition_variable fChanged;
  std::vector<TSetParameterInfo> fWrites;
  size_t fWritesAfterStop = 0;
  bool fGateClosed = false;
  bool fHeldAtGate = false;
  bool fDoStopCalled = false;
};

void RegisterTestConnectionType(TConnectionTypeRegistry& ioRegistry);
