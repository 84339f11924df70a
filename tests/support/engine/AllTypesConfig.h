#pragma once
// A configuration with one connection of every registered type, each with its
// defaults (only "Type" and "ID" given), as a new user's first try of the
// program would have it; optionally with one DHD ECP and one VirtualCore
// connection more that declare every one of their 4095 logics by name.

#include "Classes/Connections/TypeRegistry.h"

#include <string>
#include <vector>

struct TAllTypesConfig {
  std::string Json;                  // the configuration file's text
  std::vector<std::string> IDs;      // the connections, in the file's order
};

// IDs are "t01-<type>" ... in the registry's order, then "ecp-full" and
// "vc-full" when iFullLogicConnections.
TAllTypesConfig MakeAllTypesConfig(const TConnectionTypeRegistry& iRegistry, bool iFullLogicConnections);
