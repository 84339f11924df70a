#pragma once
// The command files of the ControlCenter-IP matrix: one prepared XML file per
// command in a folder, named by the value written to "send". Pure functions
// over names and the folder listing; the connection sends the file's bytes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The file a written value names: the value with its extension replaced by
// ".xml" (or ".xml" appended). Only a bare name from the folder is accepted:
// a value with a path delimiter, a NUL, nothing before the extension or the
// name "." or ".." raises std::invalid_argument "Invalid XML file name: %s".
std::string GDControlCenterCommandFileName(std::string_view iValue);

// The names without extension of the folder's "*.xml" entries that are not
// folders, in the order the file system lists them; none for an empty,
// missing or unreadable folder.
std::vector<std::string> GDControlCenterCommandNames(const std::filesystem::path& iFolder);

// The pick list text of the names: each line ended by CR LF.
std::string GDControlCenterPickList(const std::vector<std::string>& iNames);
