#include "support/TestConnection.h"

#include "Classes/PersistentStorage.h"

#include <stdexcept>
#include <thread>

IPersistentObjectPtr TTestConnectionConfigData::GetConfig() const
{
  IPersistentObjectPtr result = TBaseParameterConnectionConfigData::GetConfig();
  result->SetBooleanDef("Echo", Echo, false);
  result->SetBooleanDef("FailStart", FailStart, false);
  result->SetStringDef("FailParameter", FailParameter, "");
  result->SetNumberDef("WriteDelay", WriteDelay, 0);
  if (!Parameters.empty()) {
    IPersistentArrayPtr parameters = result->CreateArray("Parameters");
    for (const std::string& name : Parameters) parameters->AddString(name);
  }
  return result;
}

void TTestConnectionConfigData::SetConfig(const IPersistentObjectPtr& iConfig)
{
  TBaseParameterConnectionConfigData::SetConfig(iConfig);
  Echo = iConfig->FindBoolean("Echo", false);
  FailStart = iConfig->FindBoolean("FailStart", false);
  FailParameter = iConfig->FindString("FailParameter", "");
  WriteDelay = static_cast<int>(iConfig->FindInteger("WriteDelay", 0));
  Parameters.clear();
  IPersistentArrayPtr parameters;
  if (iConfig->FindArray("Parameters", parameters))
    for (int i = 0; i < parameters->GetCount(); ++i)
      if (parameters->GetItem(i)->GetType() == ptString)
        Parameters.push_back(parameters->GetItem(i)->AsString()->GetValue());
}

void TTestConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  for (const std::string& name : Parameters)
    iAdd(TParameterInfo::Create(name, name, "", TParameterValueDefinition::NewInteger(), paReadWrite));
}

TTestConnection::TTestConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TBaseParameterConnection(iContext, iConfigData),
      fTestConfig(dynamic_cast<const TTestConnectionConfigData&>(iConfigData))
{
}

void TTestConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  if (fTestConfig.FailStart) throw std::runtime_error("Test connection refused to start");
}

void TTestConnection::DoStop()
{
  TBaseParameterConnection::DoStop();
  std::lock_guard lock(fLock);
  fDoStopCalled = true;
}

void TTestConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  {
    std::unique_lock lock(fLock);
    if (IsStopping()) ++fWritesAfterStop;
    fWrites.push_back(ioInfo);
    fChanged.notify_all();
    if (fGateClosed) {
      fHeldAtGate = true;
      fChanged.notify_all();
      fChanged.wait(lock, [this] { return !fGateClosed; });
      fHeldAtGate = false;
    }
  }
  if (fTestConfig.WriteDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fTestConfig.WriteDelay));
  if (!fTestConfig.FailParameter.empty() && ioInfo.Parameter == fTestConfig.FailParameter)
    throw std::runtime_error("Write refused");
  if (fTestConfig.Echo) {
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
