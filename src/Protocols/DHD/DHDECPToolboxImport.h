#pragma once
// Import of the captions and audio IDs that the console's configuration tool
// exports (".dpx": an INI file). Sections "Logic.<device>" name the devices
// of the project; for the chosen device "Channels.<device>.<part>",
// "Logic.<device>", "Potentiometer.<device>" and "Audio.<device>" hold keys
// "0x<hex>" with the captions. Pure code over the document; the dialog picks
// the file and the device and shows the results.

#include "Classes/Storage/IniFile.h"
#include "Protocols/DHD/DHDECPConnection.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view cDHDToolboxNotAnExport = "This does not appear to be a valid logic export file.";
inline constexpr std::string_view cDHDToolboxSelectDevice =
    "This Toolbox project contains multiple devices. Please select the core that corresponds to this connection.";
inline constexpr std::string_view cDHDToolboxLoaded = "Loaded %d captions and AudioIDs.";

// The export's text: UTF-8 or UTF-16 after a byte-order mark, else Windows-1252.
TIniDocument ParseDHDToolboxExport(std::string_view iBytes);
// The same from a file; std::runtime_error when it cannot be read.
TIniDocument LoadDHDToolboxExport(const std::filesystem::path& iFile);

// The devices of the project: the rest of every section name starting with
// "Logic." (letter case counts), in file order. Empty: not an export.
std::vector<std::string> DHDToolboxDevices(const TIniDocument& iExport);

// Takes the captions of device iDevice into the element tables of ioConfig:
// the names of logics, channels and potentiometers are replaced (descriptions,
// requests, logic bases of channels not named in the export and meters stay);
// the routing list becomes the export's audio IDs, each keeping the
// description and request of an entry with the same audio ID (the last such
// entry); every right channel is cleared, since the pairing of mono inputs
// belongs to the export it was made for. Returns how many captions and audio
// IDs were taken.
int ImportDHDToolboxData(const TIniDocument& iExport, const std::string& iDevice,
                         TDHDECPConnectionConfigData& ioConfig);
