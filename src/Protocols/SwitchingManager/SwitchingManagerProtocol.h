#pragma once
// The texts of the Switching Manager REST API, without any transport: request
// paths and bodies, the login digest, reply parsing and the values written to
// the extender parameters.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSwitchingManagerExtenderInfo {
  std::string ID;
  std::string Name;
  bool IsRemote = false;
  friend bool operator==(const TSwitchingManagerExtenderInfo&, const TSwitchingManagerExtenderInfo&) = default;
};
using TSwitchingManagerExtenderInfoArray = std::vector<TSwitchingManagerExtenderInfo>;

struct TSwitchingManagerScenarioInfo {
  std::string ID;
  std::string Name;
  friend bool operator==(const TSwitchingManagerScenarioInfo&, const TSwitchingManagerScenarioInfo&) = default;
};
using TSwitchingManagerScenarioInfoArray = std::vector<TSwitchingManagerScenarioInfo>;

inline constexpr std::string_view cSwitchingManagerDefaultURL = "http://127.0.0.1:5000";
inline constexpr std::string_view cSwitchingManagerDefaultChannels = " video video1 usbhid usb2.0 audio serial";

inline constexpr std::string_view cSwitchingManagerAuthenticatePath = "/Users/authenticate";
inline constexpr std::string_view cSwitchingManagerExtendersPath = "/Extenders";
inline constexpr std::string_view cSwitchingManagerExtendersForUserPath = "/Extenders/getextendersforuser";
inline constexpr std::string_view cSwitchingManagerConnectionsPath = "/Switching/connections";
inline constexpr std::string_view cSwitchingManagerScenariosPath = "/Scenario/getScenarios";

// The MD5 digest of the UTF-8 bytes of the password: 32 lower-case hex digits.
std::string SwitchingManagerPasswordDigest(std::string_view iPassword);

// {"username": ..., "password": <digest>}
IPersistentObjectPtr SwitchingManagerAuthenticateBody(std::string_view iUser, std::string_view iPassword);
// {"sourceId": ..., "destinationIds": [...], "channels": [...]}, all strings.
IPersistentObjectPtr SwitchingManagerConnectBody(std::string_view iSourceID,
                                                 const std::vector<std::string>& iDestinationIDs,
                                                 const std::vector<std::string>& iChannels);

// Paths with an ID in their query; the ID is URL-encoded, so it cannot add
// query fields or change the path.
std::string SwitchingManagerExtenderInfoPath(std::string_view iID);
std::string SwitchingManagerApplyScenarioPath(std::string_view iID);

// A reply body: its JSON tree, or a JSON string holding the text when it is
// not JSON (an empty body is the empty string).
IPersistentStoragePtr ParseSwitchingManagerReply(std::string_view iText);
// The "token" of a login reply; empty when there is none.
std::string SwitchingManagerToken(const IPersistentStoragePtr& iReply);
// The items of an ID list reply as texts (numbers written as numbers are
// taken too; other items are skipped). Raises std::runtime_error when the
// reply is not an array.
std::vector<std::string> SwitchingManagerIDList(const IPersistentStoragePtr& iReply);
// An extender info object: "DeviceId", "Settings"."Name", "Info"."IsRemote"
// (missing values empty or false).
TSwitchingManagerExtenderInfo SwitchingManagerExtenderFromInfo(const IPersistentStoragePtr& iInfo);
// The "id" and "name" of each object of a scenario list reply. Raises
// std::runtime_error when the reply is not an array.
TSwitchingManagerScenarioInfoArray SwitchingManagerScenariosFromReply(const IPersistentStoragePtr& iReply);

// A value written to an extender parameter: "IDs" or "IDs;channels". IDs
// are separated by "," or blanks, channels likewise; empty pieces dropped.
// No channel named gives those of iDefaultChannels. Nothing for more than
// one ";".
struct TSwitchingManagerWriteValue {
  std::vector<std::string> IDs;
  std::vector<std::string> Channels;
  friend bool operator==(const TSwitchingManagerWriteValue&, const TSwitchingManagerWriteValue&) = default;
};
std::optional<TSwitchingManagerWriteValue> ParseSwitchingManagerWriteValue(std::string_view iText,
                                                                           std::string_view iDefaultChannels);
