#pragma once
// The "DHD2200" connection type: a DHD RM2200D console over TCP through its
// binary protocol (DHD2200Protocol.h).
//
//   main/lcd/1, main/lcd/2, main/button/<id>                 (read)
//   fader/N/source, fader/N/on, fader/N/cue                  (read and write)
//   fader/N/button/<id>, fader/N/led/<id>, fader/N/status/<id>  (read)

#include "Classes/Connections/BaseTCPConnection.h"
#include "Protocols/DHD/DHD2200Protocol.h"

#include <mutex>

class TDHD2200ConnectionConfigData final : public TTCPConnectionConfigDataClass<TDHD2200ConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "DHD2200";
  static constexpr std::string_view ClassCategory = "DHD";
  static constexpr std::string_view ClassDescription = "DHD RM2200D";
  static constexpr int DefaultPort = 2200;

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TDHD2200Connection final : public TConnectionOf<TDHD2200ConnectionConfigData, TBaseTCPConnection> {
public:
  TDHD2200Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  // Forgets the faders' last reports and asks for every fader's status and
  // for the sources.
  void ClientNewConnection() override;
  void ClientFrameReceived(const std::string& iFrame) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // The receiver is reset and fed by the client's events, which run one at a
  // time; the lock keeps it sound whatever thread they run on.
  std::mutex fReceiverLock;
  TDHD2200Receiver fReceiver;
};
