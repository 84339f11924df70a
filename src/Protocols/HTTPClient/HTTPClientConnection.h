#pragma once
// The "HTTPClient" connection type: fetches one URL with GET, every
// PollingInterval ms after the last fetch ended (the periodic task
// "PollTimer <ID>") and on each write of the trigger "poll" (the next fetch at
// once; without polling the write fetches itself), and reports the reply: the whole body on "data" (parse mode
// None) or one parameter per JSON leaf below "data" (parse mode JSON; see
// HTTPClientProtocol.h). Only changed values are reported. Fetches never
// overlap, and a fetch waits on the reactor, not on a thread. A failed fetch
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

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TIdHTTPEx;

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

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // Starts one fetch; iOnEnd gets the client once the fetch ended (null
  // error: a reply is in). Raises when the fetch cannot start.
  using TFetchEnd = std::function<void(const std::shared_ptr<TIdHTTPEx>& iHttp, std::exception_ptr iError)>;
  void StartFetch(TFetchEnd iOnEnd);
  // Reports a fetch's reply; raises what the fetch or the reply raised.
  void Report(TIdHTTPEx& iHttp, std::exception_ptr iError);
  // The timer's fetch: it finishes the "poll" writes waiting for it, or logs
  // its error.
  void StartTimedFetch(const TPeriodicTask::TSuspend& iSuspend);

  const int fReadTimeout;  // ms
  std::mutex fPollingLock;
  std::vector<TWriteCompletion> fPollWrites;  // "poll" writes waiting for the next timed fetch
  std::unique_ptr<TPeriodicTask> fPollTimer;  // only with polling enabled
};
