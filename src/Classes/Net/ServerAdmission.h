#pragma once
// The door of every listening server: who gets in, and what happens when the
// process runs out of descriptors.
//
// A server holds at most MaxClients clients, and one peer address at most
// MaxClientsPerAddress of them, so a few addresses cannot take every slot.
// Loopback peers are exempt from the share (a local reverse proxy brings
// every client through one address) but not from the total. A client turned
// away is counted against the bound that turned it away; the counts are
// logged at once for the first refusal and then at most once per report
// interval, one line per bound, each naming its bound.
//
// When accept() or setting up a client fails for lack of descriptors,
// memory or threads, the server pauses accepting for a moment instead of
// spinning on a listener that stays readable; the failure is logged once per
// burst (failures less than a report interval apart).

#include "Classes/Values/GlobalTypes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sockaddr;

struct TServerLimits {
  size_t MaxClients = 100;
  size_t MaxClientsPerAddress = 8;
  // Loopback peers count against the share too (tests use 127.0.0.x as
  // separate hosts).
  bool ShareAppliesToLoopback = false;
};

// A peer's address as it is logged and compared: an IPv4 peer on a dual-stack
// socket is shown as IPv4 ("127.0.0.1", not "::ffff:127.0.0.1").
struct TPeerAddress {
  std::string Text;
  bool Loopback = false;
};
// iAddress: an AF_INET or AF_INET6 socket address.
TPeerAddress PeerAddressOf(const sockaddr* iAddress);

using TServerLogEvent = std::function<void(TLogLevel iLevel, const std::string& iText)>;

class TServerAdmission {
public:
  using TClock = std::chrono::steady_clock;

  // A client's slot; given back when the ticket is released or destroyed.
  class TTicket {
  public:
    TTicket() = default;
    TTicket(TTicket&& iOther) noexcept;
    TTicket& operator=(TTicket&& iOther) noexcept;
    ~TTicket() { Release(); }
    explicit operator bool() const { return fOwner != nullptr; }
    void Release() noexcept;

  private:
    friend class TServerAdmission;
    TTicket(TServerAdmission* iOwner, std::string iAddress) : fOwner(iOwner), fAddress(std::move(iAddress)) {}
    TServerAdmission* fOwner = nullptr;
    std::string fAddress;
  };

  // iName starts every log line ("ECP server", "REST API", ...).
  TServerAdmission(std::string iName, TServerLimits iLimits, TServerLogEvent iLog);
  TServerAdmission(const TServerAdmission&) = delete;
  TServerAdmission& operator=(const TServerAdmission&) = delete;

  // A slot for a client from iPeer, or an empty ticket when a bound is
  // reached (the refusal is counted). Tickets must not outlive the admission.
  TTicket Admit(const TPeerAddress& iPeer);
  // A client turned away by a bound of the server's own; iBound names it as
  // the log line shows it ("at most 128 HTTP connections served at once").
  void CountRefusal(const std::string& iAddress, const std::string& iBound);
  // accept() failed with errno iError. Returns how long to stop accepting:
  // zero for a failure of that one connection, the pause when the process
  // is short of descriptors or memory.
  std::chrono::milliseconds AcceptFailed(int iError);
  // An accepted client could not be set up (no descriptor, thread or memory
  // for it); its socket has been closed. Returns the pause.
  std::chrono::milliseconds ClientSetupFailed(const std::string& iWhy);
  // Logs refusals counted since the last report once the interval has
  // passed; the servers call it now and then (their accept tick).
  void Tick();

  size_t ClientCount() const;
  // Every refusal since the admission was made.
  uint64_t RefusedCount() const;
  const TServerLimits& Limits() const { return fLimits; }

  static constexpr std::chrono::milliseconds cPause{250};
  static constexpr std::chrono::seconds cReportInterval{10};

private:
  void Leave(const std::string& iAddress) noexcept;
  // With fLock held.
  void Refused(const std::string& iAddress, const std::string& iBound);
  // With fLock held: the report lines due now, one per bound that refused.
  std::vector<std::string> TakeRefusalReport(TClock::time_point iNow);
  void LogAll(TLogLevel iLevel, const std::vector<std::string>& iLines) const noexcept;
  std::chrono::milliseconds ResourceShortage(const std::string& iWhat);
  void Log(TLogLevel iLevel, const std::string& iText) const noexcept;

  const std::string fName;
  const TServerLimits fLimits;
  const TServerLogEvent fLog;
  const std::string fTotalBound;  // the bounds as their refusal lines name them
  const std::string fShareBound;
  mutable std::mutex fLock;
  size_t fClients = 0;
  std::map<std::string, size_t> fClientsPerAddress;
  uint64_t fRefusedTotal = 0;
  struct TUnreported {
    uint64_t Count = 0;
    std::string LastAddress;
  };
  std::map<std::string, TUnreported> fUnreported;  // by the bound's text
  TClock::time_point fLastRefusalReport{};
  bool fRefusalReported = false;
  TClock::time_point fLastShortage{};
  bool fShortageSeen = false;
};
