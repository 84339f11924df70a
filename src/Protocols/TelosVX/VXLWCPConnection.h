#pragma once
// The "VXLWCP" connection type: a Telos VX talk-show system over LWCP
// (default port 20518). On every new link it logs in with the configured user
// and password; a successful login selects the configured studio (when its
// ID is above 0). Server, studio and line events become parameters, writes
// become call-control commands.
//
//   server/id, server/version, server/caps, server/lwcp_version, server/zone, server/uid  (read)
//   mode/talent, mode/producer                        (write) triggers
//   studio/id, studio/show/id                         (read-write) integers: select a studio / show
//   studio/name, studio/show/name, studio/next, studio/pnext, studio/busy_all,
//   studio/mute, studio/show/locked                   (read)
//   studio/auto_answer                                (read-write) Boolean
//   studio/take                                       (write) takes the next call
//   line/N/...  (N = 1..LineCount) state, callstate, name, local, remote, hybrid,
//               time, comment, direction, cause, ssid, rport (read); call (write,
//               the number to dial); take, drop, lock, unlock, hold, hold_ready
//               (write triggers)

#include "Protocols/TelosVX/BaseLWCPConnection.h"

#include <cstdint>

class TVXLWCPConnectionConfigData final
    : public TTCPConnectionConfigDataClass<TVXLWCPConnectionConfigData, TBaseLWCPConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "VXLWCP";
  static constexpr std::string_view ClassDescription = "Telos VX/LWCP";
  static constexpr int DefaultPort = 20518;

  std::string User;
  std::string Password;
  int32_t StudioID = 1;  // a stored configuration without the key has 0: no studio is selected
  int32_t LineCount = 0;

  // More lines than a VX system has: a count beyond it is taken as this, so a
  // mistyped count cannot make the parameter list endless.
  static constexpr int32_t cMaxLineCount = 1000;
  // Lines 1..LinesInUse() have parameters and take line events.
  int32_t LinesInUse() const;

  // The TCP rows, then "User", "Password", "StudioID", "LineCount" (always written).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TVXLWCPConnection final : public TConnectionOf<TVXLWCPConnectionConfigData, TBaseLWCPConnection> {
public:
  TVXLWCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  // "login cc" with user and password (a client event, the link is up).
  void ClientNewConnection() override;
  void HandleMessage(const std::string& iCommand, const std::string& iObject,
                     const TLWCPPropertyList& iProperties) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  void HandleServerIndication(const TLWCPPropertyList& iProperties);
  void HandleStudioEvent(const TLWCPPropertyList& iProperties);
  void HandleLineEvent(int iLine, const TLWCPPropertyList& iProperties);

  // The studio a login selects; writing "studio/id" does not change it.
  const int32_t fStudioID;
};
