#pragma once
// Process-wide state fixed at start-up: the data folder and the window-state
// INI document kept in it.
//
// main() calls InitGlobals(argc, argv) before anything reads the data folder;
// tests call InitGlobals(folder) with a temporary folder. Nothing happens during
// static initialisation. The data folder may be read from any thread once set;
// the window-state document belongs to the GUI thread.

#include "Classes/Storage/IniFile.h"

#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view kWindowStateFileName = "Ordalink.ini";
inline constexpr std::string_view kLogFolderName = "Log";

// "$XDG_DATA_HOME/Vantorel/Connect/", or "~/.local/share/Vantorel/Connect/" when
// that variable is unset, empty or not absolute (as the XDG rules say).
std::string DefaultDataFolder();

// The data folder chosen by the arguments (without the program name): every
// "-rootfolder" (exact spelling) that is followed by another argument sets the
// folder to that argument; the last one wins. The result is absolute, normalised
// and ends with "/"; without "-rootfolder" it is iDefault.
std::string DataFolderFromArguments(std::span<const std::string> iArguments, std::string_view iDefault);

// Creates the folder with all missing parents and its "Log" subfolder. Folders
// made here get mode 0700; existing ones are left as they are. False when a
// folder could not be created (start-up goes on regardless).
bool CreateDataFolder(std::string_view iFolder);

// Fixes the data folder (made absolute, with a trailing "/"), creates it and
// loads the window-state document from it (missing or unreadable: empty). May be
// called again, e.g. by tests, before threads use the data folder.
void InitGlobals(std::string_view iDataFolder);
// The same with the folder chosen from the command line.
void InitGlobals(int iArgc, const char* const* iArgv);

// The data folder, absolute and ending with "/". Raises std::logic_error before
// InitGlobals.
std::string GetDataFolder();

// The window-state document (GUI thread only). Raises std::logic_error before InitGlobals.
TIniDocument& WindowStateIni();
// Writes the window-state document back to "Ordalink.ini" in the data folder
// (at the orderly end of the process). Raises std::system_error when it cannot.
void SaveWindowStateIni();
