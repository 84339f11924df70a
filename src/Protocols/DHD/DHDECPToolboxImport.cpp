/*
 * Reads the console configuration tool's export into an INI document, choosing the text encoding
 * from a byte-order mark, lists the project's devices from its section names, and copies one
 * device's captions into the connection's logic, channel, potentiometer and routing tables. A
 * document from ParseDHDToolboxExport or LoadDHDToolboxExport feeds both DHDToolboxDevices and
 * ImportDHDToolboxData, whose device name picks the sections read. Keys are read as "0x" plus hex
 * and masked to the element's range; keys that fail either test are skipped.
 */
#include "Protocols/DHD/DHDECPToolboxImport.h"

#include "Classes/Text/Regex.h"
#include "Classes/Text/Charset.h"
#include "Classes/Text/Utf8.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

// The number after "0x" in a key; nothing for other keys and for keys whose
// rest is no hexadecimal number.
std::optional<uint32_t> KeyNumber(const std::string& iKey)
{
  TDHDAudioID number = 0;
  if (!iKey.starts_with("0x") || !TryHexToAudioID(std::string_view(iKey).substr(2), number)) return std::nullopt;
  return number;
}

std::string UpToSemicolon(const std::string& iValue)
{
  // Without ';' find gives npos and the whole value stays; "Mic 1;x" gives "Mic 1".
  return iValue.substr(0, iValue.find(';'));
}

}  // namespace

TIniDocument ParseDHDToolboxExport(std::string_view iBytes)
{
  std::string text;
  // The mark is dropped before converting; FF FE and FE FF pass different flags to Utf16ToUtf8,
  // and text without a mark is read as Windows-1252.
  if (iBytes.starts_with("\xEF\xBB\xBF")) text = Utf8Sanitize(iBytes.substr(3));
  else if (iBytes.starts_with("\xFF\xFE")) text = Utf16ToUtf8(iBytes.substr(2), false);
  else if (iBytes.starts_with("\xFE\xFF")) text = Utf16ToUtf8(iBytes.substr(2), true);
  else text = Cp1252ToUtf8(iBytes);
  TIniDocument document;
  document.LoadFromString(text);
  return document;
}

TIniDocument LoadDHDToolboxExport(const std::filesystem::path& iFile)
{
  std::ifstream stream(iFile, std::ios::binary);
  if (!stream) throw std::runtime_error(fmt::format("Cannot open {}", iFile.string()));
  // Binary mode hands the byte-order mark and line ends to the parser unchanged.
  const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Reaching end of file sets only eof and fail; bad() reports a real read error.
  if (stream.bad()) throw std::runtime_error(fmt::format("Cannot read {}", iFile.string()));
  return ParseDHDToolboxExport(bytes);
}

std::vector<std::string> DHDToolboxDevices(const TIniDocument& iExport)
{
  std::vector<std::string> devices;
  for (const std::string& section : iExport.ReadSections())
    if (section.starts_with("Logic.")) devices.push_back(section.substr(6));
  return devices;
}

int ImportDHDToolboxData(const TIniDocument& iExport, const std::string& iDevice,
                         TDHDECPConnectionConfigData& ioConfig)
{
  int taken = 0;
  // Clearing first leaves elements the export does not name without a caption.
  for (auto& logic : ioConfig.LogicConfig) logic.Name.clear();
  for (auto& channel : ioConfig.ChannelConfig) channel.Name.clear();
  for (auto& potentiometer : ioConfig.PotentiometerConfig) potentiometer.Name.clear();

  // Channel captions; several channel sections mark theirs with their part's name.
  const std::string channelPrefix = "Channels." + iDevice + ".";
  std::vector<std::string> channelSections;
  for (const std::string& section : iExport.ReadSections())
    if (section.starts_with(channelPrefix)) channelSections.push_back(section);
  for (const std::string& section : channelSections) {
    // With one part there is no suffix; with two or more, section "Channels.Core.A" names its
    // channels "Name (A)".
    const std::string suffix =
        channelSections.size() >= 2 ? fmt::format(" ({})", section.substr(channelPrefix.size())) : "";
    for (const std::string& key : iExport.ReadSection(section)) {
      const std::optional<uint32_t> number = KeyNumber(key);
      if (!number) continue;
      // Only the low 12 bits number the channel: key 0x1005 gives channel 5 at index 4.
      const uint32_t channel = *number & 0xFFF;
      if (channel < 1 || channel > cDHDECPChannelCount) continue;
      ioConfig.ChannelConfig[channel - 1].Name = UpToSemicolon(iExport.ReadString(section, key, "")) + suffix;
      ++taken;
    }
  }

  static const TRegex cFaderStart("FS \\(Ch\\) Ch (\\d+):");
  const std::string logicSection = "Logic." + iDevice;
  for (const std::string& key : iExport.ReadSection(logicSection)) {
    const std::optional<uint32_t> number = KeyNumber(key);
    // Logic 0 is skipped because logics are stored at number - 1.
    if (!number || (*number & 0xFFF) == 0) continue;
    const int logic = static_cast<int>(*number & 0xFFF);
    const std::string value = iExport.ReadString(logicSection, key, "");
    ioConfig.LogicConfig[logic - 1].Name = value;
    ++taken;
    const TRegexMatch match = cFaderStart.Match(value);
    int32_t channel = 0;
    // A caption containing "FS (Ch) Ch 12:" makes this logic channel 12's logic base; a later such
    // logic overwrites it.
    if (match.Success && TryTextToInt32(match.Groups[1], channel) && channel >= 1 && channel <= cDHDECPChannelCount)
      ioConfig.ChannelConfig[channel - 1].LogicBase = logic;
  }

  const std::string potentiometerSection = "Potentiometer." + iDevice;
  for (const std::string& key : iExport.ReadSection(potentiometerSection)) {
    const std::optional<uint32_t> number = KeyNumber(key);
    if (!number) continue;
    const uint32_t potentiometer = *number & 0xFFFF;
    if (potentiometer < 1 || potentiometer > cDHDECPPotentiometerCount) continue;
    ioConfig.PotentiometerConfig[potentiometer - 1].Name = iExport.ReadString(potentiometerSection, key, "");
    ++taken;
  }

  // The export's audio IDs replace the list; the description and request the
  // user set on an ID stay, right channels start empty.
  std::map<TDHDAudioID, const TDHDECPRoutingConfig*> previous;
  // Duplicate old audio IDs overwrite each other's slot; the pointers stay valid until
  // RoutingConfig is replaced at the end.
  for (const TDHDECPRoutingConfig& entry : ioConfig.RoutingConfig) previous[entry.AudioID] = &entry;
  std::vector<TDHDECPRoutingConfig> routing;
  const std::string audioSection = "Audio." + iDevice;
  for (const std::string& key : iExport.ReadSection(audioSection)) {
    const std::optional<uint32_t> number = KeyNumber(key);
    const std::string value = iExport.ReadString(audioSection, key, "");
    // A key with an empty caption adds no routing entry.
    if (!number || value.empty()) continue;
    TDHDECPRoutingConfig entry;
    entry.AudioID = *number;
    entry.Name = UpToSemicolon(value);
    if (const auto found = previous.find(entry.AudioID); found != previous.end()) {
      entry.Description = found->second->Description;
      entry.Request = found->second->Request;
    }
    routing.push_back(std::move(entry));
    ++taken;
  }
  ioConfig.RoutingConfig = std::move(routing);
  return taken;
}
