/*
 * Keeps the data folder and window-state document behind one mutex. InitGlobals resolves the
 * folder, creates it with its Log subfolder and loads the INI from it, then swaps both values in
 * together. The getters throw until then. The folder is the last -rootfolder argument or the XDG
 * data location.
 */
#include "Classes/Program/Globals.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::string gDataFolder;
std::unique_ptr<TIniDocument> gWindowState;

std::string WithTrailingSlash(std::string iPath)
{
  // "/a" and "/a/" both end as "/a/"; an empty path becomes "/".
  if (iPath.empty() || iPath.back() != '/')
    iPath += '/';
  return iPath;
}

std::string AbsoluteFolder(std::string_view iPath)
{
  std::error_code ec;
  // If the working folder cannot be found, the path is kept as given. lexically_normal then drops
  // "." and "..": "data/../x" under /home/u gives "/home/u/x/".
  fs::path path = fs::absolute(fs::path(iPath), ec);
  if (ec)
    path = fs::path(iPath);
  return WithTrailingSlash(path.lexically_normal().string());
}

std::string HomeFolder()
{
  if (const char* home = std::getenv("HOME"); home && *home)
    return home;
  // No entry, or one too big for this buffer, falls back to "/".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

} // namespace

std::string DefaultDataFolder()
{
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    base = xdg;
  else
    base = fs::path(HomeFolder()) / ".local" / "share";
  return WithTrailingSlash((base / "Vantorel" / "Connect").lexically_normal().string());
}

std::string DataFolderFromArguments(std::span<const std::string> iArguments, std::string_view iDefault)
{
  std::string folder(iDefault);
  // The i + 1 bound ignores a trailing "-rootfolder" with no value.
  for (size_t i = 0; i + 1 < iArguments.size(); ++i)
    if (iArguments[i] == "-rootfolder")
      folder = AbsoluteFolder(iArguments[i + 1]);
  return folder;
}

bool CreateDataFolder(std::string_view iFolder)
{
  const fs::path target = fs::path(iFolder) / kLogFolderName;
  // mkdir one level at a time, so only the folders made here get 0700.
  fs::path current;
  bool ok = true;
  for (const auto& part : target.lexically_normal()) {
    current /= part;
    // Root and empty elements are skipped. A failure other than EEXIST is noted but later levels
    // are still tried.
    if (part.empty() || part == "/")
      continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      ok = false;
  }
  std::error_code ec;
  // Success needs the Log subfolder to exist at the end.
  return ok && fs::is_directory(target, ec);
}

void InitGlobals(std::string_view iDataFolder)
{
  const std::string folder = AbsoluteFolder(iDataFolder);
  CreateDataFolder(folder);
  auto document = std::make_unique<TIniDocument>();
  document->LoadFromFile(fs::path(folder) / kWindowStateFileName);
  // File work happens before the lock, and both values are swapped under it, so a folder is never
  // paired with another folder's document.
  std::lock_guard lock(gMutex);
  gDataFolder = folder;
  gWindowState = std::move(document);
}

void InitGlobals(int iArgc, const char* const* iArgv)
{
  std::vector<std::string> arguments;
  for (int i = 1; i < iArgc; ++i)
    arguments.emplace_back(iArgv[i]);
  InitGlobals(DataFolderFromArguments(arguments, DefaultDataFolder()));
}

std::string GetDataFolder()
{
  std::lock_guard lock(gMutex);
  if (gDataFolder.empty())
    throw std::logic_error("The data folder has not been set up");
  return gDataFolder;
}

TIniDocument& WindowStateIni()
{
  // The lock covers only this check; the reference is used unlocked.
  std::lock_guard lock(gMutex);
  if (!gWindowState)
    throw std::logic_error("The window-state file has not been set up");
  return *gWindowState;
}

void SaveWindowStateIni()
{
  TIniDocument& document = WindowStateIni();
  document.SaveToFile(fs::path(GetDataFolder()) / kWindowStateFileName);
}
