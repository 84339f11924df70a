#pragma once
// The "HTTPClient" connection type: fetches one URL with GET, every
// PollingInterval ms (the periodic task "PollTimer <ID>" on the request pool) and on each write of the
// trigger "poll", and reports the reply: the whole body on "data" (parse mode
// None) or one parameter per JSON leaf below "data" (parse mode JSON; see
// HTTPClientProtocol.h). Only changed values are reported. A failed fetch
// (transport error, time-out, status 300 or above, a reply that is no JSON or
// beyond the limits) is logged and reports nothing.
//
// Credentials: with a token the request carries "Authorization: Bearer
// <token>" and nothing else; otherwise a user name answers the server's Basic
// or Digest challenge with the password. Never both: one request has one
// Authorization header.

#include "Classes/Connections/BaseRequestConnection.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/HTTPClient/HTTPClientProtocol.h"

#include <memory>
#include <mutex>
#include <string>

class THTTPClientConnectionConfigData final
    : public TConnectionConfigDataClass<THTTPClientConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "HTTPClient";
  static constexpr std::string_view ClassCategory = "Generic";
  static constexpr std::string_view ClassDescription = "HTTP Client";
  static constexpr int32_t DefaultPollingInterval = 5000;

  std::string URL;
  std::string AuthUser;
  std::string AuthPassword;
  std::string AuthToken;
  bool PollingEnabled = true;
  int32_t PollingInterval = DefaultPollingInterval;  // ms between fetches (100..86400000)
  THTTPClientParseMode ParseMode = pmNone;
  std::string CAFile;  // trusted besides the system's store for HTTPS; empty: none

  // The seven keys always, "ParseMode" by its key; then "CAFile" when set.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// Time limits of a fetch (tests shorten them).
// How long a fetch may go without a byte moving, unless the context's
// ReadTimeout says otherwise.
inline constexpr int cHTTPClientReadTimeout = 10000;  // ms

class THTTPClientConnection final
    : public TConnectionOf<THTTPClientConnectionConfigData, TBaseRequestConnection> {
public:
  THTTPClientConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~THTTPClientConnection() override;

  // One fetch and its reports; raises what the fetch raised. Fetches never
  // overlap. Any thread.
  void Poll();

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // The timer's fetch: errors go to the log.
  void PollLogged() noexcept;

  const int fReadTimeout;  // ms
  std::mutex fPollingLock;
  std::unique_ptr<TPeriodicTask> fPollTimer;  // only with polling enabled
};
