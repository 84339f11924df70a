/*
 * Decides whether each new client may stay and keeps the counts behind that decision. Admit checks
 * the total and per-address bounds under one mutex and hands out a move-only ticket; releasing the
 * ticket calls Leave, which gives back both counts. Refusals pile up per bound text, and
 * TakeRefusalReport turns them into log lines at most once per report interval. Admit,
 * CountRefusal and Tick build these lines under the lock but log them only after releasing it.
 * Accept and setup failures map to a pause, and a burst of them logs a single error line.
 */
#include "Classes/Net/ServerAdmission.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

// A null address, or a family other than AF_INET and AF_INET6, gives empty text and no loopback
// flag.
TPeerAddress PeerAddressOf(const sockaddr* iAddress)
{
  TPeerAddress peer;
  char text[INET6_ADDRSTRLEN] = {};
  if (iAddress == nullptr) return peer;
  if (iAddress->sa_family == AF_INET) {
    sockaddr_in v4;
    // The copy reads sizeof(sockaddr_in) bytes, so the caller's storage must be at least that
    // large.
    std::memcpy(&v4, iAddress, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    peer.Loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  } else if (iAddress->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, iAddress, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4;
      // Bytes 12 to 15 of a mapped address hold the IPv4 address in network order, so byte 12 is
      // its first octet.
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      peer.Loopback = v6.sin6_addr.s6_addr[12] == 127;
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      peer.Loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
  }
  peer.Text = text;
  return peer;
}

// ---------------------------------------------------------------------------

TServerAdmission::TTicket::TTicket(TTicket&& iOther) noexcept
  : fOwner(std::exchange(iOther.fOwner, nullptr)), fAddress(std::move(iOther.fAddress))
{
}

TServerAdmission::TTicket& TServerAdmission::TTicket::operator=(TTicket&& iOther) noexcept
{
  if (this != &iOther) {
    // The ticket's own slot is given back before it takes over the other ticket's slot.
    Release();
    fOwner = std::exchange(iOther.fOwner, nullptr);
    fAddress = std::move(iOther.fAddress);
  }
  return *this;
}

void TServerAdmission::TTicket::Release() noexcept
{
  if (fOwner == nullptr) return;
  // fOwner is cleared before Leave runs, so a second Release or the destructor cannot give the
  // slot back twice.
  std::exchange(fOwner, nullptr)->Leave(fAddress);
}

TServerAdmission::TServerAdmission(std::string iName, TServerLimits iLimits, TServerLogEvent iLog)
  : fName(std::move(iName)), fLimits(iLimits), fLog(std::move(iLog)),
    fTotalBound(fmt::format("at most {} clients in all", iLimits.MaxClients)),
    fShareBound(fmt::format("at most {} clients per address", iLimits.MaxClientsPerAddress))
{
}

TServerAdmission::TTicket TServerAdmission::Admit(const TPeerAddress& iPeer)
{
  std::vector<std::string> report;
  {
    std::lock_guard guard(fLock);
    // A loopback peer skips the share check unless ShareAppliesToLoopback is set, but it still
    // counts against the total.
    const bool shared = !iPeer.Loopback || fLimits.ShareAppliesToLoopback;
    const auto it = fClientsPerAddress.find(iPeer.Text);
    const size_t fromPeer = it == fClientsPerAddress.end() ? 0 : it->second;
    // The total is checked first, so a peer over both bounds is counted only against fTotalBound;
    // for example, with MaxClients 100, 100 clients and 8 from this peer, the refusal goes to the
    // total bound.
    if (fClients >= fLimits.MaxClients) {
      Refused(iPeer.Text, fTotalBound);
    } else if (shared && fromPeer >= fLimits.MaxClientsPerAddress) {
      Refused(iPeer.Text, fShareBound);
    } else {
      ++fClients;
      ++fClientsPerAddress[iPeer.Text];
      // A successful admit collects no report, so pending refusals wait for the next refusal or
      // Tick.
      return TTicket(this, iPeer.Text);
    }
    // Lines are taken under the lock but logged after it, so fLock is never held while the log
    // callback runs.
    report = TakeRefusalReport(TClock::now());
  }
  LogAll(llWarning, report);
  return {};
}

void TServerAdmission::CountRefusal(const std::string& iAddress, const std::string& iBound)
{
  std::vector<std::string> report;
  {
    std::lock_guard guard(fLock);
    Refused(iAddress, iBound);
    report = TakeRefusalReport(TClock::now());
  }
  LogAll(llWarning, report);
}

void TServerAdmission::Refused(const std::string& iAddress, const std::string& iBound)
{
  ++fRefusedTotal;
  TUnreported& unreported = fUnreported[iBound];
  ++unreported.Count;
  unreported.LastAddress = iAddress;
}

void TServerAdmission::Leave(const std::string& iAddress) noexcept
{
  std::lock_guard guard(fLock);
  --fClients;
  // An address is erased when its count reaches zero, so the map holds only addresses with live
  // clients.
  if (auto it = fClientsPerAddress.find(iAddress); it != fClientsPerAddress.end() && --it->second == 0)
    fClientsPerAddress.erase(it);
}

std::vector<std::string> TServerAdmission::TakeRefusalReport(TClock::time_point iNow)
{
  if (fUnreported.empty()) return {};
  // The first report goes out at once; later ones wait until cReportInterval has passed since the
  // last one, and counts keep growing in between.
  if (fRefusalReported && iNow - fLastRefusalReport < cReportInterval) return {};
  fRefusalReported = true;
  fLastRefusalReport = iNow;
  std::vector<std::string> lines;
  for (const auto& [bound, unreported] : fUnreported)
    lines.push_back(fmt::format("{}: {} {} refused ({}), the last from {}", fName, unreported.Count,
                                unreported.Count == 1 ? "connection" : "connections", bound, unreported.LastAddress));
  fUnreported.clear();
  return lines;
}

void TServerAdmission::Tick()
{
  std::vector<std::string> report;
  {
    std::lock_guard guard(fLock);
    report = TakeRefusalReport(TClock::now());
  }
  LogAll(llWarning, report);
}

std::chrono::milliseconds TServerAdmission::AcceptFailed(int iError)
{
  switch (iError) {
    // These errors mean the process is short of resources, so the listener would stay readable and
    // accept would fail again at once.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ResourceShortage(std::strerror(iError));
    default:
      // The connection went before it was taken (ECONNABORTED and the like),
      // or nothing was waiting.
      return std::chrono::milliseconds(0);
  }
}

std::chrono::milliseconds TServerAdmission::ClientSetupFailed(const std::string& iWhy)
{
  return ResourceShortage(iWhy);
}

std::chrono::milliseconds TServerAdmission::ResourceShortage(const std::string& iWhat)
{
  bool report;
  {
    std::lock_guard guard(fLock);
    const auto now = TClock::now();
    // fLastShortage moves on every failure, so failures arriving less than cReportInterval apart
    // log only once in total.
    report = !fShortageSeen || now - fLastShortage >= cReportInterval;
    fShortageSeen = true;
    fLastShortage = now;
  }
  if (report)
    Log(llError, fmt::format("{}: cannot take new clients: {}; accepting pauses for {} ms at a time", fName, iWhat,
                             cPause.count()));
  return cPause;
}

size_t TServerAdmission::ClientCount() const
{
  std::lock_guard guard(fLock);
  return fClients;
}

uint64_t TServerAdmission::RefusedCount() const
{
  std::lock_guard guard(fLock);
  return fRefusedTotal;
}

void TServerAdmission::LogAll(TLogLevel iLevel, const std::vector<std::string>& iLines) const noexcept
{
  for (const std::string& line : iLines) Log(iLevel, line);
}

void TServerAdmission::Log(TLogLevel iLevel, const std::string& iText) const noexcept
{
  try {
    if (fLog) fLog(iLevel, iText);
  } catch (...) {
    // a log that fails must not take the server with it
  }
}
