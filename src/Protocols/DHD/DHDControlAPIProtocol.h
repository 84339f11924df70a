#pragma once
// The DHD Control API wire format: JSON objects, one per WebSocket text
// message. Pure functions: addresses, the messages we send, and what a
// received message asks for.
//
//   sent:     {"method":"auth","token":T}
//             {"method":"get","path":P}, {"method":"subscribe","path":P}
//             {"method":"rpc","payload":{"method":"registerextlist","params":{"list":N}}}
//             {"method":"set","path":"/"+name,"payload":value}
//             {"method":"rpc","payload":...}
//   received: {"method":"auth"|"get"|"update"|"rpc"|..., "path":..., "payload":..., "success":...}
//
// A received value tree becomes parameters named by their paths: every
// number a float, strings and Booleans as they are, array items by their
// index from 0, object members by their name, nulls and nameless scalars
// left out.

#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Storage/PersistentStorageInterface.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The parameters of the free-form RPC messages: what came in, what goes out.
inline constexpr std::string_view cDHDControlAPIRpcIn = "__rpc/in";
inline constexpr std::string_view cDHDControlAPIRpcOut = "__rpc/out";

// The WebSocket address of a core: the scheme "http" becomes "ws", "https"
// becomes "wss" (exact, lower case), a URL without one gets "ws", any other
// stays; the path becomes "/api/ws" (query, user information and fragment
// kept).
std::string DHDControlAPIWebSocketURL(std::string_view iURL);
// The REST address of the node tree: the scheme "ws" (or none) becomes
// "http", "wss" becomes "https"; the path "/api/rest/" with the query
// "token=" and the URL-encoded token (fragment dropped).
std::string DHDControlAPIRestURL(std::string_view iURL, std::string_view iToken);

IPersistentObjectPtr DHDControlAPIAuthMessage(const std::string& iToken);
// What follows a successful authentication: a get and a subscribe per
// non-empty path, in list order, then a registerextlist RPC per list number.
std::vector<IPersistentObjectPtr> DHDControlAPISubscribeMessages(const std::vector<std::string>& iPaths,
                                                                 const std::vector<int64_t>& iExternalLists);
// A write: path "/" + name, the value's JSON form (a trigger as null).
IPersistentObjectPtr DHDControlAPISetMessage(std::string_view iName, const TParameterValue& iValue);
// An RPC with the payload parsed from iPayloadText; raises
// EPersistentStorageError for text that is not JSON.
IPersistentObjectPtr DHDControlAPIRpcMessage(std::string_view iPayloadText);

using TDHDControlAPIUpdateProc = std::function<void(const std::string& iName, const TParameterValue& iValue)>;

// Calls iUpdate for every value of the tree under iPrefix (see the top).
void FlattenDHDControlAPIValue(const std::string& iPrefix, const IPersistentStoragePtr& iNode,
                               const TDHDControlAPIUpdateProc& iUpdate);

struct TDHDControlAPIReceived {
  enum TKind {
    rkIgnored,        // not an object, unknown method, or missing members
    rkFailed,         // "success" false: logged in full, nothing else done
    rkAuthenticated,  // the subscriptions follow
    rkValues,         // Updates
    rkRpc,            // RpcPayload holds the payload as compact JSON text
  };
  TKind Kind = rkIgnored;
  struct TUpdate {
    std::string Name;
    TParameterValue Value;
  };
  std::vector<TUpdate> Updates;
  std::string RpcPayload;
};

TDHDControlAPIReceived ReadDHDControlAPIMessage(const IPersistentStoragePtr& iMessage);
