#pragma once
// The REST API server: HTTP routes for reading and writing parameters, the
// "/ws" WebSocket channel that pushes parameter changes and takes writes, and
// optional static files from a document root. It reads parameters and
// publishes writes through a backend, so the connection plugs in the
// parameter cache and the bus while tests plug in their own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/WebSocketServer.h"

class TRegex;

struct TRESTAPISettings {
  std::string BindIP;  // empty: every local address
  uint16_t Port = 17011;
  std::string DocumentRoot;  // empty: no static files
  std::string AuthUser;
  std::string AuthPassword;
  std::string AuthToken;
  std::vector<std::string> WebSocketParameters;  // expressions selecting what is pushed
};

class IRESTAPIBackend {
public:
  virtual ~IRESTAPIBackend() = default;
  virtual bool TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                                   TParameterInfo& oInfo) = 0;
  virtual bool TryGetParameterState(const std::string& iConnectionID, const std::string& iParameter,
                                    TParameterState& oState) = 0;
  // Called on the worker pool, several at once.
  virtual void PublishSetParameterValue(TSetParameterValueMessage iMessage) = 0;
};

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEquals(std::string_view iA, std::string_view iB);
// Whether a request with this "Authorization" header value may pass: with no
// user and no token every request passes; Basic credentials must match the
// user and password, "Bearer <token>" the token.
bool RESTAPIAuthorize(const TRESTAPISettings& iSettings, std::string_view iAuthorization);
// The file a decoded request path names below the document root, after
// resolving "..", symbolic links and the like; false unless it is a regular
// file inside the root.
bool ResolveStaticFile(const std::string& iDocumentRoot, std::string_view iPath, std::string& oFileName);
// The JSON reply of a value: a number, Boolean or string ("null" for a value
// without a JSON form, such as a trigger or a float that is not a number).
std::string ParameterValueToJson(const TParameterValue& iValue);
// The pushed object {"p": path, "v": value text}, compact and unescaped.
std::string ParameterPushToJson(std::string_view iPath, const TParameterValue& iValue);
// Reads a client's {"p": ..., "v": ...}; false for anything else.
bool ParseWebSocketWrite(std::string_view iText, std::string& oConnectionID, std::string& oParameter,
                         TParameterValue& oValue);

class TRESTAPIServer {
public:
  // iHTTPOptions: limits and timeouts; its address and port come from iSettings.
  TRESTAPIServer(TRESTAPISettings iSettings, IRESTAPIBackend& iBackend, THTTPServerOptions iHTTPOptions = {},
                 TWebSocketConnectionOptions iWebSocketOptions = {});
  ~TRESTAPIServer();
  TRESTAPIServer(const TRESTAPIServer&) = delete;
  TRESTAPIServer& operator=(const TRESTAPIServer&) = delete;

  // Throws EHTTPServerError when the port cannot be bound.
  void Start();
  // Ends every request and WebSocket; returns once all have ended.
  void Stop() noexcept;
  uint16_t GetPort() const;
  size_t WebSocketCount() const;
  // Open connections (pending ones and WebSockets included).
  size_t HTTPConnectionCount() const;
  // Connections turned away by a bound since the server was made.
  uint64_t RefusedCount() const;

  // Pushes a change to every WebSocket when the path passes the filter.
  void ParameterChanged(const std::string& iConnectionID, const std::string& iParameter,
                        const TParameterState& iState);
  bool PassesFilter(std::string_view iPath) const;

private:
  // Before the body: a request without valid credentials gets 401 at once.
  bool CheckCredentials(THTTPServerContext& ioContext) const;
  bool HandleQuickRequest(THTTPServerContext& ioContext);
  void HandleRequest(THTTPServerContext& ioContext);
  void HandleUpdate(THTTPServerContext& ioContext);
  void HandleRead(THTTPServerContext& ioContext, const std::string& iConnectionID, const std::string& iParameter);
  void HandleStaticFile(THTTPServerContext& ioContext);
  void HandleWebSocketText(const std::string& iText);

  TRESTAPISettings fSettings;
  IRESTAPIBackend& fBackend;
  std::vector<std::shared_ptr<const TRegex>> fFilters;
  bool fFilterAll;
  std::unique_ptr<TSimpleWSServer> fWSServer;
  std::unique_ptr<THTTPServer> fHTTPServer;
};
