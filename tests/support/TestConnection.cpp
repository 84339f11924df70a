/*
 * Implements the test connection type: its settings table, its static parameters, and overrides
 * that delay, fail, hold or record starts, stops and writes. Two process-wide states link
 * instances: the start hold, shared by HoldStarts, ReleaseStarts and WaitUntilStartHeld with
 * DoStart, and the set of links switched off, which DoSwitchLinkOff fills and a DoStop with
 * StopAfterLinkOff waits on. Per instance, fLock and fChanged guard the write log and the gate
 * between DoSetParameter and the test thread.
 */
#include "support/TestConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// The test connections whose link is off, by bus and ID.
std::mutex gLinksOffLock;
std::condition_variable gLinksOffChanged;
// Keyed by bus address and connection ID, so connections of one ID on different buses stay apart.
std::set<std::pair<const void*, std::string>> gLinksOff;

}  // namespace

const TSettingsTable& TTestConnectionConfigData::SettingsTable()
{
  using T = TTestConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Echo", &T::Echo).OmitDefault(),
      Setting("FailStart", &T::FailStart).OmitDefault(),
      Setting("FailParameter", &T::FailParameter).OmitDefault(),
      Setting("WriteDelay", &T::WriteDelay).OmitDefault(),
      Setting("StartDelay", &T::StartDelay).OmitDefault(),
      Setting("HoldStart", &T::HoldStart).OmitDefault(),
      Setting("Parameters", &T::Parameters).OmitDefault(),
      Setting("LinkError", &T::LinkError).OmitDefault(),
      Setting("StopAfterLinkOff", &T::StopAfterLinkOff).OmitDefault(),
  });
  return cTable;
}

void TTestConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Each name is passed as both of the first two arguments, giving one read-write integer
  // parameter per entry.
  for (const std::string& name : Parameters)
    iAdd(TParameterInfo::Create(name, name, "", TParameterValueDefinition::NewInteger(), paReadWrite));
}

TTestConnection::TTestConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
}

namespace {

struct TStartHold {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Held = false;
  bool Waiting = false;
};

TStartHold& StartHold()
{
  static TStartHold hold;
  return hold;
}

} // namespace

void TTestConnection::HoldStarts()
{
  std::lock_guard lock(StartHold().Lock);
  StartHold().Held = true;
  // Waiting is reset so WaitUntilStartHeld reports only a Start that began waiting under this
  // hold; it stays true after ReleaseStarts until the next HoldStarts.
  StartHold().Waiting = false;
}

void TTestConnection::ReleaseStarts()
{
  std::lock_guard lock(StartHold().Lock);
  StartHold().Held = false;
  StartHold().Changed.notify_all();
}

bool TTestConnection::WaitUntilStartHeld(std::chrono::milliseconds iTimeout)
{
  std::unique_lock lock(StartHold().Lock);
  return StartHold().Changed.wait_for(lock, iTimeout, [] { return StartHold().Waiting; });
}

void TTestConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  if (ConfigData().HoldStart) {
    std::unique_lock lock(StartHold().Lock);
    // Waiting turns true only while a hold is on; otherwise the wait below returns at once.
    StartHold().Waiting = StartHold().Held;
    StartHold().Changed.notify_all();
    StartHold().Changed.wait(lock, [] { return !StartHold().Held; });
  }
  {
    std::lock_guard lock(gLinksOffLock);
    gLinksOff.erase({fContext.MessageBus, fConnectionID});  // an earlier test's
  }
  if (ConfigData().StartDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ConfigData().StartDelay));
  if (ConfigData().FailStart) throw std::runtime_error("Test connection refused to start");
  if (!ConfigData().LinkError.empty()) {
    // The start itself succeeds; only the state and the log carry the link error.
    SetState(cssNotConnected);
    Log(llError, ConfigData().LinkError);
  }
}

void TTestConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  std::lock_guard lock(gLinksOffLock);
  gLinksOff.insert({fContext.MessageBus, fConnectionID});
  gLinksOffChanged.notify_all();
}

void TTestConnection::DoStop()
{
  TBaseParameterConnection::DoStop();
  if (const std::string& other = ConfigData().StopAfterLinkOff; !other.empty()) {
    std::unique_lock lock(gLinksOffLock);
    // Woken by DoSwitchLinkOff, which inserts into the set under the same lock and notifies.
    if (!gLinksOffChanged.wait_for(lock, std::chrono::seconds(2),
                                   [&] { return gLinksOff.contains({fContext.MessageBus, other}); })) {
      // Unlocked first, so the log call does not run while holding the lock that DoSwitchLinkOff
      // needs.
      lock.unlock();
      Log(llError, "Stop waited in vain for " + other);
    }
  }
  std::lock_guard lock(fLock);
  fDoStopCalled = true;
}

void TTestConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  {
    std::unique_lock lock(fLock);
    // Checked as the write begins: a write already held at the gate when Stop began is not
    // counted.
    if (IsStopping()) ++fWritesAfterStop;
    // Recorded before the gate, the delay and the refusal, so Writes and WaitForWriteCount include
    // writes that are held, delayed or refused.
    fWrites.push_back(ioInfo);
    fChanged.notify_all();
    if (fGateClosed) {
      fHeldAtGate = true;
      fChanged.notify_all();
      fChanged.wait(lock, [this] { return !fGateClosed; });
      fHeldAtGate = false;
    }
  }
  // The delay and the refusal run after the lock is released, so the test thread can read Writes
  // meanwhile.
  if (ConfigData().WriteDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ConfigData().WriteDelay));
  if (!ConfigData().FailParameter.empty() && ioInfo.Parameter == ConfigData().FailParameter)
    throw std::runtime_error("Write refused");
  if (ConfigData().Echo) {
    ioInfo.Handled = true;
    ioInfo.Echo = true;
  }
}

std::vector<TSetParameterInfo> TTestConnection::Writes() const
{
  std::lock_guard lock(fLock);
  return fWrites;
}

size_t TTestConnection::WriteCount() const
{
  std::lock_guard lock(fLock);
  return fWrites.size();
}

bool TTestConnection::WaitForWriteCount(size_t iCount, std::chrono::milliseconds iTimeout) const
{
  std::unique_lock lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [&] { return fWrites.size() >= iCount; });
}

size_t TTestConnection::WritesAfterStop() const
{
  std::lock_guard lock(fLock);
  return fWritesAfterStop;
}

bool TTestConnection::DoStopCalled() const
{
  std::lock_guard lock(fLock);
  return fDoStopCalled;
}

void TTestConnection::CloseGate()
{
  std::lock_guard lock(fLock);
  // No notify: nothing waits for the gate to close.
  fGateClosed = true;
}

void TTestConnection::OpenGate()
{
  std::lock_guard lock(fLock);
  fGateClosed = false;
  fChanged.notify_all();
}

bool TTestConnection::WaitUntilHeldAtGate(std::chrono::milliseconds iTimeout) const
{
  std::unique_lock lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [this] { return fHeldAtGate; });
}

void RegisterTestConnectionType(TConnectionTypeRegistry& ioRegistry)
{
  ioRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TTestConnection, TTestConnectionConfigData>());
}
