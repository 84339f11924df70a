#include "Classes/Connections/BaseConnection.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Program/PlatformIntf.h"
#include "Classes/Bus/SimpleMQReceiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <random>

namespace {

std::string AsciiLowerCase(std::string_view iText)
{
  std::string result(iText);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

// 0 .. 2147483646, from a generator seeded once per thread.
uint32_t RandomConfigurationNumber()
{
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(generator);
}

}  // namespace

int64_t SystemTickClock()
{
  return static_cast<int64_t>(
      std::min<uint64_t>(GetTickCount64(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// ---------------------------------------------------------------------------
// TBaseConnectionConfigData

void TBaseConnectionConfigData::InitNewConfiguration(const TConnectionConfigDataClassConfig& iClass)
{
  ID = fmt::format("{}-{:08X}", AsciiLowerCase(iClass.ID), RandomConfigurationNumber());
  Description = iClass.Description;
  Location.clear();
  Group.clear();
  DebugLog = false;
}

const TSettingsTable& TBaseConnectionConfigData::SettingsTable()
{
  using T = TBaseConnectionConfigData;
  static const TSettingsTable cTable{
      Setting("ID", &T::ID).OmitDefault().NewValueVaries(),
      Setting("Description", &T::Description).OmitDefault().NewValueVaries(),
      Setting("Location", &T::Location).OmitDefault(),
      Setting("Group", &T::Group).OmitDefault(),
      Setting("DebugLog", &T::DebugLog).OmitDefault(),
  };
  return cTable;
}

IPersistentObjectPtr TBaseConnectionConfigData::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  result->SetString("Type", GetTypeID());
  WriteSettings(Settings(), *this, *result);
  return result;
}

void TBaseConnectionConfigData::SetConfig(const IPersistentObjectPtr& iConfig)
{
  fStoredRangeProblem = ReadSettings(Settings(), *this, iConfig);
}

std::string TBaseConnectionConfigData::RangeProblem() const
{
  if (!fStoredRangeProblem.empty()) return fStoredRangeProblem;
  return CheckSettingRanges(Settings(), *this);
}

void TBaseConnectionConfigData::Assign(const TBaseConnectionConfigData& iOther)
{
  if (&iOther == this) return;
  SetConfig(iOther.GetConfig());
}

std::unique_ptr<TBaseConnectionConfigData> TBaseConnectionConfigData::Clone() const
{
  std::unique_ptr<TBaseConnectionConfigData> result = NewInstance();
  result->Assign(*this);
  return result;
}

// ---------------------------------------------------------------------------
// TBaseConnection

void TConnectionDeleter::operator()(TBaseConnection* iConnection) const noexcept
{
  if (!iConnection) return;
  iConnection->Stop();
  std::default_delete<TBaseConnection>()(iConnection);
}

TBaseConnection::TBaseConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : fContext(iContext),
      fConfigData(iConfigData),
      fConnectionID(iConfigData.ID),
      fDebugLog(iConfigData.DebugLog)
{
  if (!fContext.MessageBus) throw std::invalid_argument("Connection created without a message bus");
  // Checked before any type's constructor can size something from a number.
  if (const std::string problem = iConfigData.RangeProblem(); !problem.empty())
    throw EConnectionError(fmt::format("{} '{}': {}", iConfigData.GetTypeID(), fConnectionID, problem));
  fMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fContext.MessageBus);
  fReceiverHandle = fMessageReceiver->Handle();
}

TBaseConnection::~TBaseConnection()
{
  // Owners stop first (TConnectionPtr does). Without a stop (a constructor of a
  // subclass failed) only the base part is left to end.
  StopReceiver();
}

bool TBaseConnection::Start(TStartEnded iOnStartEnded)
{
  if (fStarted || fStopped) throw std::logic_error("Connection started twice or after its stop");
  fStarted = true;
  {
    std::lock_guard lock(fStartLock);
    fStartPhase = TStartPhase::InDoStart;
    fOnStartEnded = std::move(iOnStartEnded);
  }
  try {
    DoStart();
  } catch (...) {
    std::lock_guard lock(fStartLock);
    fStartPhase = TStartPhase::Over;
    throw;
  }
  std::exception_ptr early;
  {
    std::lock_guard lock(fStartLock);
    if (fStartPhase == TStartPhase::InDoStart && fContinuesLater) {
      fStartPhase = TStartPhase::GoingOn;
      return false;
    }
    // Either nothing goes on, or what went on has ended already: the start
    // ends here, as an ordinary one.
    early = std::exchange(fEarlyStartError, nullptr);
    fStartPhase = TStartPhase::Over;
  }
  if (early) std::rethrow_exception(early);
  DoAfterStart();
  return true;
}

void TBaseConnection::ContinueStartLater()
{
  std::lock_guard lock(fStartLock);
  if (fStartPhase != TStartPhase::InDoStart) throw std::logic_error("ContinueStartLater outside DoStart");
  fContinuesLater = true;
}

void TBaseConnection::EndAsyncStart(std::exception_ptr iError) noexcept
{
  std::lock_guard lock(fStartLock);
  if (fStartPhase == TStartPhase::InDoStart) {
    fEarlyStartError = iError;
    fStartPhase = TStartPhase::EndedInDoStart;
    return;
  }
  if (fStartPhase != TStartPhase::GoingOn) return;  // abandoned by a stop, or ended before
  fStartPhase = TStartPhase::Over;
  if (!iError) {
    try {
      DoAfterStart();
    } catch (...) {
      iError = std::current_exception();
    }
  }
  if (!fOnStartEnded) return;
  try {
    fOnStartEnded(iError);
  } catch (...) {
    // The owner's callback reports; it has nobody to report to.
  }
}

void TBaseConnection::SwitchLinkOff() noexcept
{
  if (fLinkSwitchedOff || fStopped) return;
  fLinkSwitchedOff = true;
  fStopping.store(true, std::memory_order_release);
  {
    // A start still going on is abandoned; one that is ending finishes first.
    std::lock_guard lock(fStartLock);
    fStartPhase = TStartPhase::Over;
  }
  // No write is taken and no bus handler runs once the receiver has stopped.
  StopReceiver();
  try {
    DoSwitchLinkOff();
  } catch (const std::exception& e) {
    LogFmt(llError, "Error stopping connection: %s", e.what());
  } catch (...) {
    Log(llError, "Error stopping connection");
  }
}

void TBaseConnection::Stop() noexcept
{
  if (fStopped) return;
  SwitchLinkOff();
  fStopped = true;
  try {
    DoStopDelivery();
    DoStop();
  } catch (const std::exception& e) {
    LogFmt(llError, "Error stopping connection: %s", e.what());
  } catch (...) {
    Log(llError, "Error stopping connection");
  }
}

void TBaseConnection::StopReceiver() noexcept
{
  // Destroying the receiver removes it from the bus and ends its queue after
  // the handler in progress; the handle stays usable as a sender.
  fMessageReceiver.reset();
}

void TBaseConnection::SetState(TConnectionSubState iState)
{
  std::lock_guard lock(fStateLock);
  if (fState.load(std::memory_order_relaxed) == iState) return;
  fState.store(iState, std::memory_order_release);
  if (iState == cssConnected) {
    // A link that is up again has nothing left to explain.
    std::lock_guard errorLock(fErrorLock);
    fLastError.clear();
  }
  PublishData(TConnectionSubStateMessage::Create(fConnectionID, iState));
}

void TBaseConnection::Log(TLogLevel iLevel, std::string_view iText)
{
  if (iLevel == llError) {
    // Kept before the line goes out: whoever reads the line may ask for it.
    std::lock_guard lock(fErrorLock);
    fLastError.assign(iText);
  }
  PublishData(TLogMessage::Create(iLevel, fConnectionID, std::string(iText), nullptr));
}

std::string TBaseConnection::GetLastError() const
{
  std::lock_guard lock(fErrorLock);
  return fLastError;
}

void TBaseConnection::LogBridgeError(std::string_view iText)
{
  {
    std::lock_guard lock(fErrorLock);
    fBridgeError.assign(iText);
  }
  PublishData(TLogMessage::Create(llError, fConnectionID, std::string(iText), nullptr));
}

void TBaseConnection::ClearBridgeError()
{
  std::lock_guard lock(fErrorLock);
  fBridgeError.clear();
}

std::string TBaseConnection::GetBridgeError() const
{
  std::lock_guard lock(fErrorLock);
  return fBridgeError;
}

void TBaseConnection::ReportStandingError(const std::string& iText)
{
  {
    std::lock_guard lock(fErrorLock);
    if (fStandingError.empty()) fStandingError = iText;
  }
  Log(llError, iText);
}

std::string TBaseConnection::GetStandingError() const
{
  std::lock_guard lock(fErrorLock);
  return fStandingError;
}

void TBaseConnection::LogBurst(TLogBurst& ioBurst, TLogLevel iLevel, std::string_view iText)
{
  size_t leftOut = 0;
  if (ioBurst.Admit(leftOut)) Log(iLevel, TLogBurst::WithLeftOut(std::string(iText), leftOut));
}
