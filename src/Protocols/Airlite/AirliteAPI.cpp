/*
 * Finds and loads the console library and hands out its function table. AirliteLibraryPath picks
 * the path: the override, then the environment, then the file next to the executable.
 * LoadAirliteAPI opens an absolute path once with dlopen and resolves the nine required and the
 * optional functions. It caches the table by path string behind gLoaderLock, so later calls with
 * the same string get the same pointer.
 */
#include "Protocols/Airlite/AirliteAPI.h"

#include "Classes/Program/CmdLineHelper.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Guards both the override and the cache; every reader and writer of either takes it.
std::mutex gLoaderLock;  // the two below

std::string& PathOverride()
{
  // Constructed on first use, so it exists whichever caller comes first; empty means no override.
  static std::string path;
  return path;
}

// Loaded libraries by path; never unloaded.
std::map<std::string, std::unique_ptr<TAirliteAPI>>& LoadedLibraries()
{
  // Entries are never erased, so a returned pointer stays valid for the rest of the process.
  static std::map<std::string, std::unique_ptr<TAirliteAPI>> libraries;
  return libraries;
}

// On a missing symbol the name joins a comma-separated list and oFunction keeps its value; lacking
// airlite_open and airlite_close gives "airlite_open, airlite_close".
template <class TFunction>
bool Resolve(void* iLibrary, const char* iName, TFunction& oFunction, std::string& ioMissing)
{
  void* symbol = dlsym(iLibrary, iName);
  if (!symbol) {
    if (!ioMissing.empty()) ioMissing += ", ";
    ioMissing += iName;
    return false;
  }
  oFunction = reinterpret_cast<TFunction>(symbol);
  return true;
}

}  // namespace

void SetAirliteLibraryPath(std::string iPath)
{
  std::lock_guard lock(gLoaderLock);
  PathOverride() = std::move(iPath);
}

std::string AirliteLibraryPath()
{
  {
    std::lock_guard lock(gLoaderLock);
    // The lock covers only the override; an empty override or an empty environment variable falls
    // through to the next choice.
    if (!PathOverride().empty()) return PathOverride();
  }
  if (const char* configured = std::getenv("ORDALINK_AIRLITE_LIBRARY"); configured && *configured) return configured;
  return (std::filesystem::path(ExecutableFilePath()).parent_path() / cAirliteLibraryFileName).string();
}

const TAirliteAPI* LoadAirliteAPI(const std::string& iPath, std::string& oError)
{
  std::lock_guard lock(gLoaderLock);
  auto& libraries = LoadedLibraries();
  if (auto found = libraries.find(iPath); found != libraries.end()) return found->second.get();

  // A relative path would be searched for in the library path or taken from
  // the working folder: whoever controls those would choose the code we run.
  if (!std::filesystem::path(iPath).is_absolute()) {
    oError = iPath + ": not an absolute path";
    return nullptr;
  }
  // RTLD_NOW resolves every undefined symbol now, so a library that cannot be completed fails here
  // rather than at a later call; RTLD_LOCAL keeps its symbols from libraries loaded later.
  void* library = dlopen(iPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    // dlerror can return null when no error was recorded, hence the fallback text.
    oError = reason ? reason : iPath + ": cannot be loaded";
    return nullptr;
  }

  auto api = std::make_unique<TAirliteAPI>();
  std::string missing;
  Resolve(library, "airlite_open", api->Open, missing);
  Resolve(library, "airlite_close", api->Close, missing);
  Resolve(library, "airlite_register_callback", api->RegisterCallback, missing);
  Resolve(library, "airlite_unregister_callback", api->UnregisterCallback, missing);
  Resolve(library, "airlite_ctrl_led", api->CtrlLed, missing);
  Resolve(library, "airlite_ctrl_led_blink", api->CtrlLedBlink, missing);
  Resolve(library, "airlite_remote_on", api->RemoteOn, missing);
  Resolve(library, "airlite_remote_cue", api->RemoteCue, missing);
  Resolve(library, "airlite_remote_non_stop", api->RemoteNonStop, missing);
  // Nothing is cached on failure, so a later call retries the load.
  if (!missing.empty()) {
    dlclose(library);
    oError = iPath + ": missing " + missing;
    return nullptr;
  }
  // Optional functions: their misses are collected and dropped, leaving those fields null.
  std::string ignored;
  Resolve(library, "airlite_library_version", api->LibraryVersion, ignored);
  Resolve(library, "airlite_request", api->Request, ignored);
  Resolve(library, "airlite_remote_cue_reset", api->RemoteCueReset, ignored);
  Resolve(library, "airlite_auto_cue_announcer", api->AutoCueAnnouncer, ignored);
  Resolve(library, "airlite_auto_cue_crm", api->AutoCueCrm, ignored);
  Resolve(library, "airlite_remote_comm", api->RemoteComm, ignored);
  Resolve(library, "airlite_remote_cough", api->RemoteCough, ignored);
  Resolve(library, "airlite_authenticate", api->Authenticate, ignored);
  Resolve(library, "airlite_track_state", api->TrackState, ignored);
  Resolve(library, "airlite_get_last_error", api->GetLastError, ignored);
  Resolve(library, "airlite_logging", api->Logging, ignored);
  return libraries.emplace(iPath, std::move(api)).first->second.get();
}
