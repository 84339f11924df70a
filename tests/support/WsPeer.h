#pragma once
// A scripted WebSocket server for client tests: the npm ws package in
// tests/peers (ws-server.js) on a free port of 127.0.0.1, plain or TLS,
// driven over a control link. Everything it reports arrives as lines:
// "OPEN <path>[ sni=<name>]", "RECV <text>", "RECVBIN <text>", "CLOSED <code>".
//
//   TWsPeer core;                          // after ORDALINK_REQUIRE(WsPeerAvailable(), ...)
//   core.Command("SEND {\"a\":1}");       // to the newest client
//   ASSERT_TRUE(core.WaitForLine("RECV {\"method\":\"auth\",\"token\":\"t\"}"));

#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <chrono>
#include <string>
#include <vector>

// Whether node and the ws package are installed (scripts/peers-setup).
bool WsPeerAvailable();

class TWsPeer {
public:
  // Plain "ws", or "wss" with this certificate and key.
  explicit TWsPeer(const std::string& iCertFile = "", const std::string& iKeyFile = "");
  ~TWsPeer();
  TWsPeer(const TWsPeer&) = delete;
  TWsPeer& operator=(const TWsPeer&) = delete;

  // 0 when the server did not come up.
  int Port() const { return fPort; }
  // One command line (see ws-server.js).
  void Command(const std::string& iLine);
  // Every line reported so far except the port line, in order.
  std::vector<std::string> Lines() const;
  bool WaitForLine(const std::string& iLine, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) const;
  // How many lines equal iLine / start with iPrefix.
  size_t Count(const std::string& iLine) const;
  size_t CountPrefix(const std::string& iPrefix) const;
  void ClearLines() { fControl.ClearReceived(); }

private:
  testutil::TFakeTcpPeer fControl;
  testutil::TTempDir fDir{"ordalink-wspeer"};
  testutil::TChildProcess fNode;
  int fPort = 0;
};
