/*
 * Ties the Videohub connection type to line framing and the block parsing of VideohubProtocol, and
 * stores its device properties. Received lines go through fBlockReader, and each completed block's
 * updates are reported as parameters. Writes become line groups sent in a single call. The
 * "DeviceProperties" setting is written per connection kind and read back through a
 * TSettingRecordsReader. RetrieveVideohubDeviceProperties uses the same framing and block reading
 * on a link of its own, for the dialog.
 */
#include "Protocols/Videohub/VideohubConnection.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Lines end at LF; a CR before it is dropped, so LF and CR LF routers both
// work. Writes end their lines with CR LF.
std::unique_ptr<IFraming> NewVideohubFraming()
{
  TLineFramingOptions options;
  options.Terminator = TLineTerminator::ltLF;
  options.Charset = TLineCharset::lcUTF8;
  return std::make_unique<TLineFraming>(options);
}

std::string ItemText(const IPersistentStoragePtr& iItem)
{
  // A null item gives an empty label. A string gives its value, and any other type gives its JSON
  // text, so each array entry still yields one label.
  if (!iItem) return {};
  if (iItem->GetType() == TPersistentType::ptString) return iItem->AsString()->GetValue();
  return iItem->AsJSon(false, false);
}

void WriteDeviceProperties(const TVideohubConnectionConfigData& iData, IPersistentObject& iConfig)
{
  IPersistentObjectPtr properties = iConfig.CreateObject("DeviceProperties");
  // Every kind is written under its enum key, even with a Count of 0 and no labels.
  for (size_t i = 0; i < cVideohubConnectionTypeCount; ++i) {
    const auto kind = static_cast<TVideohubConnectionType>(i);
    const TVideohubConnectionTypeInfo& info = iData.ConnectionTypeInfo[kind];
    IPersistentObjectPtr type = properties->CreateObject(TEnum<TVideohubConnectionType>::ToKey(kind));
    type->SetNumber("Count", info.Count);
    IPersistentArrayPtr labels = type->CreateArray("Labels");
    for (const std::string& label : info.Labels) labels->AddString(label);
  }
}

void ReadDeviceProperties(TVideohubConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  TSettingRecordsReader reader;
  // properties and type start as empty objects, so the lookups below have an object to read when
  // the read step leaves them unassigned.
  IPersistentObjectPtr properties = NewPersistentObject();
  reader.Read("", [&] { properties = ReadObjectSetting(*iConfig, "DeviceProperties"); });
  for (size_t i = 0; i < cVideohubConnectionTypeCount; ++i) {
    const auto kind = static_cast<TVideohubConnectionType>(i);
    IPersistentObjectPtr type = NewPersistentObject();
    reader.Read("DeviceProperties",
                [&] { type = ReadObjectSetting(*properties, TEnum<TVideohubConnectionType>::ToKey(kind)); });
    TVideohubConnectionTypeInfo& info = iData.ConnectionTypeInfo[kind];
    // Count and Labels are reset before reading, so no values from earlier data survive a failed
    // read.
    info.Count = 0;
    reader.Read(fmt::format("DeviceProperties/{}", TEnum<TVideohubConnectionType>::ToKey(kind)), [&] {
      // A missing Count reads as 0, and the value is limited to 0..cMaxPortCount (288).
      info.Count = static_cast<int>(ReadLimitedInteger(*type, "Count", 0, 0, TVideohubConnectionConfigData::cMaxPortCount));
    });
    info.Labels.clear();
    reader.Read(fmt::format("DeviceProperties/{}", TEnum<TVideohubConnectionType>::ToKey(kind)), [&] {
      const IPersistentArrayPtr labels = ReadListSetting(*type, "Labels");
      // Labels keep the array order, so label k belongs to port k.
      for (int i = 0; i < labels->GetCount(); ++i) info.Labels.push_back(ItemText(labels->GetItem(i)));
    });
  }
  reader.Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// TVideohubConnectionConfigData

const TSettingsTable& TVideohubConnectionConfigData::SettingsTable()
{
  // Built once: the TCP rows plus one custom row that writes and reads all kinds together.
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      CustomSetting("DeviceProperties", &WriteDeviceProperties, &ReadDeviceProperties),
  });
  return cTable;
}

void TVideohubConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Only outputs become parameters. Outputs beyond the label list get an empty description, for
  // example output 2 when Count is 3 and there are 2 labels.
  const TVideohubConnectionTypeInfo& outputs = ConnectionTypeInfo[ctOutputs];
  for (int k = 0; k < outputs.Count; ++k) {
    const std::string label = k < static_cast<int>(outputs.Labels.size()) ? outputs.Labels[k] : std::string();
    iAdd(TParameterInfo::Create(VideohubRoutingParameter(k), fmt::format("Output {} Routing", k), label,
                                TParameterValueDefinition::NewInteger(), paReadWrite));
    iAdd(TParameterInfo::Create(VideohubLockParameter(k), fmt::format("Output {} Locked", k), label,
                                TParameterValueDefinition::NewString(), paReadWrite));
  }
}

// ---------------------------------------------------------------------------
// TVideohubConnection

TVideohubConnection::TVideohubConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  SetFraming(NewVideohubFraming());
}

void TVideohubConnection::ClientDisconnected()
{
  // The old link's frames have all been handled: a half-read block belongs to it.
  fBlockReader.Reset();
}

void TVideohubConnection::ClientFrameReceived(const std::string& iLine)
{
  // AddLine gives a block only once its last line has arrived. Until then the lines are held in
  // fBlockReader.
  std::optional<TVideohubBlock> block = fBlockReader.AddLine(iLine);
  if (!block) return;
  // The router repeats its state with every change: report every value.
  // Port numbers come from the router: names beyond the configured ports
  // count against the cap.
  for (const TVideohubUpdate& update : VideohubBlockUpdates(*block))
    UpdateReportedParameter(update.Name, update.Value, false);
}

void TVideohubConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  const std::vector<std::string> lines = VideohubWriteLines(ioInfo.Parameter, ioInfo.Value);
  // When there are no lines, nothing is sent.
  if (lines.empty()) return;
  // Header, body line and the empty line in one write: nothing between them.
  SendFrames(lines);
  // Not marked handled: the new state arrives with the router's next block.
}

// ---------------------------------------------------------------------------
// Retrieval for the dialog

void RetrieveVideohubDeviceProperties(const std::string& iHost, int iPort, TVideohubPreludeReader& ioReader,
                                      std::chrono::milliseconds iConnectTimeout, std::chrono::milliseconds iReadTime,
                                      std::stop_token iStop)
{
  using TClock = std::chrono::steady_clock;
  const std::unique_ptr<TTCPLink> link =
      ConnectTCPLink(iHost, iPort, static_cast<uint32_t>(std::max<int64_t>(iConnectTimeout.count(), 1)), 0,
                     std::move(iStop));
  // The deadline is taken after connecting, so iReadTime covers reading only.
  const auto deadline = TClock::now() + iReadTime;
  std::unique_ptr<IFraming> framing = NewVideohubFraming();
  TVideohubBlockReader blocks;
  std::vector<std::string> lines;
  while (!ioReader.Finished()) {
    // The time left is worked out again on each round, and ReadAvailable waits at most that long.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) break;
    std::string bytes;
    try {
      bytes = link->ReadAvailable(static_cast<uint32_t>(left));
    } catch (const ESocketClosedError&) {
      // A close before the greeting ends becomes an ESocketError with its own message. Other
      // errors from ReadAvailable pass through unchanged.
      throw ESocketError("The router closed the connection before it had sent its properties");
    }
    // lines is reused across rounds. It is cleared so each round handles only the lines framed
    // from its own bytes.
    lines.clear();
    framing->Feed(bytes, lines);
    for (const std::string& line : lines)
      if (std::optional<TVideohubBlock> block = blocks.AddLine(line)) ioReader.AddBlock(*block);
  }
  // A router that accepted and said nothing of its ports has answered nothing.
  if (!ioReader.Finished() && !ioReader.TookProperties()) throw ESocketError("Read timeout");
}
