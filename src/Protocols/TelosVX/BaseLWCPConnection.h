#pragma once
// The LWCP family: connections that speak LWCP over one TCP link, one message
// per text line, made of a command, an object and a property list
// (LWCPParser.h):
//
//   event studio.line#2 state=IDLE, callstate=IDLE, name=""
//
// A line that is not "command object properties" is logged "Unexpected input:
// %s" and one whose properties do not parse "Parse error: %s", both at debug
// level whatever the connection's debug logging; the line is then dropped.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Protocols/TelosVX/LWCPParser.h"

#include <string>
#include <string_view>

class TBaseLWCPConnectionConfigData : public TBaseTCPConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "Axia/Telos";
};

class TBaseLWCPConnection : public TBaseTCPConnection {
public:
  using TConfigDataType = TBaseLWCPConnectionConfigData;

protected:
  TBaseLWCPConnection(const TConnectionContext& iContext, TBaseLWCPConnectionConfigData& iConfigData);

  // One line: framed, parsed and handed to HandleMessage (a client event).
  void ClientFrameReceived(const std::string& iLine) override;

  // Sends "command object" or "command object properties" through the
  // link's locked write. Raises "Not connected" without a link, and refuses a
  // line holding CR, LF or NUL (nothing is sent). The debug log shows the
  // line with the value of every "password" property replaced by "***".
  void SendMessage(std::string_view iCommand, std::string_view iObject, const TLWCPPropertyList& iProperties);

  // A message the family's framing and parser accepted (a client event).
  virtual void HandleMessage(const std::string& iCommand, const std::string& iObject,
                             const TLWCPPropertyList& iProperties) = 0;

  const TBaseLWCPConnectionConfigData& fBaseLWCPConfigData;
  // What the peer sends that cannot be used (unreadable lines, error
  // replies): one log line per burst, whatever the peer floods us with.
  TLogBurst fPeerErrorBurst;
};

// The line SendMessage writes.
std::string LWCPMessageLine(std::string_view iCommand, std::string_view iObject, const TLWCPPropertyList& iProperties);
