/*
 * Maps a value written to the connection to its XML command file name, lists the command names
 * found in a folder, and joins names into pick-list text. The three functions keep no state and
 * share only the ".xml" extension in cExtension.
 */
#include "Protocols/GDControlCenter/GDControlCenterProtocol.h"

#include <fmt/printf.h>

#include <stdexcept>
#include <system_error>

namespace {

constexpr std::string_view cExtension = ".xml";

}  // namespace

std::string GDControlCenterCommandFileName(std::string_view iValue)
{
  auto refuse = [&] { return std::invalid_argument(fmt::sprintf("Invalid XML file name: %s", iValue)); };
  // The explicit length 3 keeps the NUL in the set. "a/b", "a\b" and a value with an embedded NUL
  // are refused before any extension is looked at.
  if (iValue.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) throw refuse();
  const size_t dot = iValue.rfind('.');
  // Only the last extension is dropped: "cmd.v1.txt" becomes "cmd.v1.xml" and "power" becomes
  // "power.xml". ".xml" leaves an empty stem and ".." leaves ".", so both are refused below.
  const std::string_view stem = dot == std::string_view::npos ? iValue : iValue.substr(0, dot);
  if (stem.empty() || stem == "." || stem == "..") throw refuse();
  return std::string(stem) + std::string(cExtension);
}

std::vector<std::string> GDControlCenterCommandNames(const std::filesystem::path& iFolder)
{
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(iFolder, error);
  if (error) return names;
  // increment with an error code does not throw. A failing step ends the listing, and the names
  // gathered so far are returned.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::filesystem::path& path = it->path();
    // An entry whose type check fails reports false, so it is kept as a file.
    if (path.extension() != cExtension || it->is_directory(error)) continue;
    names.push_back(path.stem().string());
  }
  return names;
}

std::string GDControlCenterPickList(const std::vector<std::string>& iNames)
{
  std::string text;
  for (const std::string& name : iNames) text += name + "\r\n";
  return text;
}
