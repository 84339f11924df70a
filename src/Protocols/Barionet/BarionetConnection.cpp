/*
 * Stores the Barionet configuration, declares its parameters from the I/O counts and runs the
 * device link either through the TCP base class or through its own UDP transport. Text from either
 * path reaches HandleLine, which turns each report of BarionetLineReports into a parameter update.
 * Writes become setio commands sent on whichever path the configuration selects.
 * RetrieveBarionetIOList opens a TCP link of its own to ask the device for its counts.
 */
#include "Protocols/Barionet/BarionetConnection.h"

#include "Classes/Net/IOReactor.h"
#include "Classes/Net/UdpTransport.h"
#include "Classes/Storage/PersistentStorage.h"

#include <boost/asio/ip/udp.hpp>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace {

// Serves both as the connect time-out and as the overall limit on waiting for the iolist reply.
constexpr uint32_t cRetrieveConnectTimeout = 10000;  // ms

// Types with a count of 0 are left out of the stored object; ReadIOList reads a missing key back
// as 0.
void WriteIOList(const TBarionetConnectionConfigData& iData, IPersistentObject& iConfig)
{
  IPersistentObjectPtr list = iConfig.CreateObject("IOList");
  for (int i = 0; i < cBarionetIOTypeCount; ++i)
    if (iData.IOList.Counts[i] != 0) list->SetNumber(cBarionetIOTypeKeys[i], iData.IOList.Counts[i]);
}

void ReadIOList(TBarionetConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  TSettingRecordsReader reader;
  // The list starts as an empty object, so when the step below does not assign it, every count
  // read from it takes the default 0.
  IPersistentObjectPtr list = NewPersistentObject();
  reader.Read("", [&] { list = ReadObjectSetting(*iConfig, "IOList"); });
  for (int i = 0; i < cBarionetIOTypeCount; ++i) {
    // Reset first, so a count whose read step does not complete stays 0 instead of keeping an
    // earlier value.
    iData.IOList.Counts[i] = 0;
    reader.Read("IOList", [&] {
      // Each count is limited to 0..cBarionetMaxIOCount, with 0 as the default.
      iData.IOList.Counts[i] =
          static_cast<int32_t>(ReadLimitedInteger(*list, cBarionetIOTypeKeys[i], 0, 0, cBarionetMaxIOCount));
    });
  }
  reader.Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// TBarionetConnectionConfigData

const TSettingsTable& TBarionetConnectionConfigData::SettingsTable()
{
  using T = TBarionetConnectionConfigData;
  // Built once on the first call and extends the TCP table's rows.
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      Setting("UDPMode", &T::UDPMode, false).Caption("Use UDP with local port:").Group("Network Connection"),
      Setting("UDPPort", &T::UDPPort, DefaultUDPPort).Limits(1, 65535).Caption("Local UDP Port:").Group("Network Connection"),
      CustomSetting<T>("IOList", &WriteIOList, &ReadIOList),
  });
  return cTable;
}

void TBarionetConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  struct TDeclaration {
    TBarionetIOType Type;
    const char* Name;
    const char* Caption;
    TParameterValueDefinition (*Definition)();
    TParameterAccess Access;
  };
  static constexpr TDeclaration cDeclarations[] = {
      {iotAnalogIn, "analog/in/%d", "Analog Input %d", &TParameterValueDefinition::NewFloat, paRead},
      {iotDigitalIn, "digital/in/%d", "Digital Input %d", &TParameterValueDefinition::NewBoolean, paRead},
      {iotAnalogOut, "analog/out/%d", "Analog Output %d", &TParameterValueDefinition::NewFloat, paWrite},
      {iotDigitalOut, "digital/out/%d", "Digital Output %d", &TParameterValueDefinition::NewBoolean, paWrite},
      {iotIROut, "ir/%d", "IR Output %d", &TParameterValueDefinition::NewBoolean, paWrite},
      {iotRelay, "relay/%d", "Relay %d", &TParameterValueDefinition::NewBoolean, paReadWrite},
      {iotTemperature, "temperature/%d", "Temperature Sensor %d", &TParameterValueDefinition::NewFloat, paRead},
  };
  // Each type's parameters are numbered from 1 to its count; a relay count of 2 gives "relay/1"
  // and "relay/2", both readable and writable.
  for (const TDeclaration& declaration : cDeclarations)
    for (int i = 1; i <= IOList[declaration.Type]; ++i)
      iAdd(TParameterInfo::Create(fmt::sprintf(declaration.Name, i), fmt::sprintf(declaration.Caption, i), "",
                                  declaration.Definition(), declaration.Access));
}

// ---------------------------------------------------------------------------
// TBarionetConnection

TBarionetConnection::TBarionetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  // Only the TCP link goes through this framing; UDP datagrams are decoded in DatagramReceived.
  SetFraming(std::make_unique<TLineFraming>(BarionetLineFramingOptions()));
  // "raw/N" is reported for any address N the device names; its I/O
  // addresses are 16-bit.
  SetDynamicParameterCap(65536);
}

TBarionetConnection::~TBarionetConnection()
{
  // Normally DoStop has closed it already.
  if (fUDPServer) fUDPServer->Stop();
}

int TBarionetConnection::UDPLocalPort() const
{
  // Always 0 in TCP mode, since the transport is created only by a UDP start.
  return fUDPServer ? fUDPServer->LocalPort() : 0;
}

void TBarionetConnection::DoStart()
{
  // TCP mode hands the whole start to the TCP base; UDP mode starts only the parameter base, so no
  // TCP link is made.
  if (!ConfigData().UDPMode) {
    TBaseTCPConnection::DoStart();
    return;
  }
  TBaseParameterConnection::DoStart();
  TUdpTransportOptions options;
  options.BindAddress = "0.0.0.0";
  // Notifications arrive on UDPPort, and commands go to Host:Port.
  options.LocalPort = ConfigData().UDPPort;
  options.RemoteHost = ConfigData().Host;
  options.RemotePort = ConfigData().Port;
  options.ThreadNamePostfix = fmt::sprintf("%s (%s)", fConnectionID, ConfigData().Description);
  options.SendTimeout = fContext.Timings.DatagramSendTimeout;
  fUDPServer = std::make_unique<TUdpTransport>(options);
  fUDPServer->OnMessage = [this](const TTransportMessage& iMessage) { DatagramReceived(iMessage); };
  // The device's name is looked up at the start and after a failed send;
  // until it is known, no datagram is taken as the device's and writes fail.
  fUDPServer->OnError = [this](const std::string& iError) { Log(llError, iError); };
  fUDPServer->Start();
  // Connected is set once the socket runs; no reply from the device is awaited.
  SetState(cssConnected);
}

void TBarionetConnection::DoStop()
{
  // The set-parameter queue has ended before (DoStopDelivery), so no write
  // reaches the socket while it is closed.
  TBaseTCPConnection::DoStop();
  // The TCP base's stop runs in both modes; the UDP transport is stopped afterwards, if one was
  // created.
  if (fUDPServer) fUDPServer->Stop();
}

void TBarionetConnection::DatagramReceived(const TTransportMessage& iMessage)
{
  // Only the configured device may change parameters; anyone else on the
  // network is ignored.
  if (!fUDPServer->IsRemoteAddress(iMessage.PeerAddress)) return;
  // Decoded as ASCII, like the TCP lines.
  std::string text = TLineFraming::DecodeText(iMessage.Bytes, TLineCharset::lcASCII);
  // One line end after the notification is part of the datagram, not of it.
  if (text.ends_with('\n')) text.pop_back();
  // Example: "text\r\n" and "text\n" both become "text", and "text\n\n" keeps one line end.
  if (text.ends_with('\r')) text.pop_back();
  HandleLine(text);
}

void TBarionetConnection::ClientFrameReceived(const std::string& iFrame)
{
  HandleLine(iFrame);
}

void TBarionetConnection::HandleLine(const std::string& iLine)
{
  for (const TBarionetReport& report : BarionetLineReports(iLine, ConfigData().IOList))
    UpdateReportedParameter(report.Parameter, report.Value, false);  // "raw/N" for any address N
}

void TBarionetConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // A parameter for which BarionetWriteAddress gives no address is left unhandled.
  const std::optional<int32_t> address = BarionetWriteAddress(ioInfo.Parameter, ConfigData().IOList);
  if (!address) return;
  SendCommand(BarionetSetIOCommand(*address, BarionetCommandValue(ioInfo.Value)));
  // Handled and Echo are set only after SendCommand returns, so a throw from it leaves both unset.
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

void TBarionetConnection::SendCommand(const std::string& iCommand)
{
  if (ConfigData().UDPMode) {
    // Before the UDP start there is no transport, so a write throws ENotConnected.
    if (!fUDPServer) throw ENotConnected();
    fUDPServer->Send(iCommand);
  } else {
    SendFrame(iCommand);  // followed by CR; "Not connected" while the link is down
  }
}

// ---------------------------------------------------------------------------

TBarionetIOList RetrieveBarionetIOList(const std::string& iHost, int iPort, uint32_t iReadTimeoutMs,
                                       std::stop_token iStop)
{
  // The link is separate from any running connection, and the stop token can end the connect.
  const std::unique_ptr<TTCPLink> link = ConnectTCPLink(iHost, iPort, cRetrieveConnectTimeout, 0, std::move(iStop));
  link->WriteLn("iolist");
  TLineFraming framing(BarionetLineFramingOptions());
  std::vector<std::string> lines;
  // A device that keeps talking without ever answering still ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cRetrieveConnectTimeout);
  for (size_t next = 0;;) {
    // Scanning resumes at next, so each line is checked once while the framing keeps appending to
    // the same vector.
    for (; next < lines.size(); ++next) {
      if (!lines[next].starts_with("io,")) continue;
      const std::optional<TBarionetIOList> list = ParseBarionetIOListReply(lines[next]);
      // The first "io," line decides the result; one that cannot be parsed ends the query instead
      // of waiting for another.
      if (!list) throw std::runtime_error(fmt::sprintf("Cannot parse reply: %s", lines[next]));
      return *list;
    }
    const std::string bytes = link->ReadAvailable(iReadTimeoutMs);
    // No bytes within iReadTimeoutMs, or a read returning after the deadline, gives a read
    // time-out; the deadline is checked only when a read returns.
    if (bytes.empty() || std::chrono::steady_clock::now() > deadline) throw std::runtime_error("Error: Read timeout");
    framing.Feed(bytes, lines);
  }
}
