#pragma once
// The "Barionet" connection type: a Barix Barionet I/O device through its
// ASCII protocol (BarionetProtocol.h), over one TCP link (lines end at CR, LF
// or CR LF; commands end with CR) or with UDP datagrams (commands to
// Host:Port, notifications on the local UDPPort, taken only from Host).
//
//   analog/in/N, digital/in/N, temperature/N   (read)
//   relay/N                                    (read and write)
//   digital/out/N, analog/out/N, ir/N          (write; analog and IR writes are not carried out)
//   raw/N                                      (every notification; a write sends setio to address N)

#include "Classes/Connections/BaseTCPConnection.h"
#include "Protocols/Barionet/BarionetProtocol.h"


#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

class TUdpTransport;
struct TTransportMessage;

class TBarionetConnectionConfigData final
    : public TTCPConnectionConfigDataClass<TBarionetConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Barionet";
  static constexpr std::string_view ClassCategory = "Barix";
  static constexpr std::string_view ClassDescription = "Barionet (ASCII)";
  static constexpr int DefaultPort = 12302;
  static constexpr int32_t DefaultUDPPort = 7777;

  bool UDPMode = false;
  int32_t UDPPort = DefaultUDPPort;
  TBarionetIOList IOList;

  // After "Host" and "Port": "UDPMode", "UDPPort" and "IOList" (one number per
  // type whose count is not 0; the dialog's "I/O Ports" group shows them).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TBarionetConnection final : public TConnectionOf<TBarionetConnectionConfigData, TBaseTCPConnection> {
public:
  TBarionetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TBarionetConnection() override;

  // UDP mode: the local port actually bound (UDPPort 0 takes a free one), 0
  // before the start.
  int UDPLocalPort() const;

  // One notification line from the device (TCP line or UDP datagram text).
  void HandleLine(const std::string& iLine);

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void ClientFrameReceived(const std::string& iFrame) override;

private:
  void DatagramReceived(const TTransportMessage& iMessage);
  void SendCommand(const std::string& iCommand);

  std::unique_ptr<TUdpTransport> fUDPServer;
};

// Asks the device at iHost:iPort for its I/O counts ("iolist"), as the
// dialog's "Retrieve from Device" does: connect time-out 10 s, each reply line
// (ending at CR) waited for at most iReadTimeoutMs. Throws std::runtime_error
// with the text to show ("Error: Read timeout", "Cannot parse reply: %s", the
// network error). A stop request on iStop ends it at once.
TBarionetIOList RetrieveBarionetIOList(const std::string& iHost, int iPort, uint32_t iReadTimeoutMs = 1000,
                                       std::stop_token iStop = {});
