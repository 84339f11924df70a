#pragma once
// The "IkusNet" connection type: a Prodys Quantum codec (one or two codecs of
// up to ten lines each). Every interval it polls each line (115) and publishes
//
//   codec/C/line/L/status, codec/C/line/L/connected, codec/C/line/L/address,
//   codec/C/line/L/disconnectioncode, codec/C/line/L/calltype      (read)
//
// and per codec it takes the outgoing call's settings and the actions
//
//   codec/C/outgoing/address, codec/C/outgoing/calltype,
//   codec/C/outgoing/callcontent, codec/C/action/call,
//   codec/C/action/callfrombook, codec/C/action/answer,
//   codec/C/action/hangup                                          (write)

#include "Protocols/Prodys/BaseProdysConnection.h"

#include <array>
#include <string>

inline constexpr int cIkusNetMaxCodecs = 2;
inline constexpr int cIkusNetMaxLines = 10;

class TIkusNetConnectionConfigData final : public TProdysConnectionConfigDataClass<TIkusNetConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "IkusNet";
  static constexpr std::string_view ClassDescription = "Quantum/IkusNet";

  // Kept for the dialog; the protocol has no log-in with them.
  std::string User;
  // The protocol never uses it, so it is not written to the configuration file
  // (a password in clear for nothing); one read from an older file is dropped.
  std::string Password;
  int32_t CodecCount = 0;  // used limited to 1..2
  int32_t LineCount = 0;   // lines per codec, used limited to 1..10

  // The codec and line counts as the connection uses them.
  int EffectiveCodecCount() const;
  int EffectiveLineCount() const;

  // The Prodys rows, then "User", "CodecCount" (missing: 2), "LineCount" (missing: 1).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// What was last published of one line.
struct TIkusNetLineInfo {
  uint32_t LastStatus = 0;
  std::string LastAddress;
  uint32_t LastDisconnectionCode = 0;
  uint32_t LastCallType = 0;
};

struct TIkusNetCodecInfo {
  // Written and read in the write queue's runs only (one at a time).
  std::string OutgoingCallAddress;
  _eIkusNetCallContent OutgoingCallContent = IkusNetCallContent_Invalid;
  _eIkusNetIPCallType OutgoingCallType = IkusNetIPCallType_Invalid;
  // The poll task's.
  std::array<TIkusNetLineInfo, cIkusNetMaxLines> LineInfo{};
};

class TIkusNetConnection final : public TConnectionOf<TIkusNetConnectionConfigData, TBaseProdysConnection> {
public:
  TIkusNetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void Login() override;
  void Poll() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  const int fCodecCount;
  const int fLineCount;
  std::array<TIkusNetCodecInfo, cIkusNetMaxCodecs> fCodecInfo{};
};
