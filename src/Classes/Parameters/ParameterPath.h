#pragma once
// Parameter paths: "connection/parameter/name".

#include <string>
#include <string_view>

// Splits "connection/parameter/name" at the first "/". False, with both parts
// empty, when there is no "/" or the text starts with it. "x/" gives "x" and "".
bool SplitParameterPath(std::string_view iPath, std::string& oConnectionID, std::string& oParameterName);
