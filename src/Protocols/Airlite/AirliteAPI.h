#pragma once
// The loader of the D&R console library. The library is opened by an
// absolute path only (never through the dynamic linker's search path or the
// working folder): the path set by SetAirliteLibraryPath, else the one in
// the environment variable ORDALINK_AIRLITE_LIBRARY, else "libairlite.so"
// next to the executable. The nine functions the connection calls must all
// be there; the library's other functions are looked up and may be missing.
// A library, once loaded, stays loaded for the rest of the process.

#include "Protocols/Airlite/AirliteLibrary.h"

#include <string>
#include <string_view>

struct TAirliteAPI {
  airlite_open_fn Open = nullptr;
  airlite_close_fn Close = nullptr;
  airlite_register_callback_fn RegisterCallback = nullptr;
  airlite_unregister_callback_fn UnregisterCallback = nullptr;
  airlite_ctrl_led_fn CtrlLed = nullptr;
  airlite_ctrl_led_blink_fn CtrlLedBlink = nullptr;
  airlite_remote_on_fn RemoteOn = nullptr;
  airlite_remote_cue_fn RemoteCue = nullptr;
  airlite_remote_non_stop_fn RemoteNonStop = nullptr;
  // The library's other functions, by name, null where the library lacks one
  // (the connection calls none of them).
  void* LibraryVersion = nullptr;
  void* Request = nullptr;
  void* RemoteCueReset = nullptr;
  void* AutoCueAnnouncer = nullptr;
  void* AutoCueCrm = nullptr;
  void* RemoteComm = nullptr;
  void* RemoteCough = nullptr;
  void* Authenticate = nullptr;
  void* TrackState = nullptr;
  void* GetLastError = nullptr;
  void* Logging = nullptr;
};

// The file name looked for next to the executable.
inline constexpr std::string_view cAirliteLibraryFileName = "libairlite.so";

// Overrides where the library is looked for (empty: back to the default).
void SetAirliteLibraryPath(std::string iPath);
// Where the library is looked for now.
std::string AirliteLibraryPath();

// The library at iPath with its functions, loaded on the first call for that
// path and kept; null when it cannot be loaded or lacks one of the nine
// functions, with the reason in oError.
const TAirliteAPI* LoadAirliteAPI(const std::string& iPath, std::string& oError);
