/*
 * Splits a path at its first slash, so "a/b/c" gives connection "a" and parameter "b/c".
 */
#include "Classes/Parameters/ParameterPath.h"

bool SplitParameterPath(std::string_view iPath, std::string& oConnectionID, std::string& oParameterName)
{
  const size_t slash = iPath.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    oConnectionID.clear();
    oParameterName.clear();
    return false;
  }
  oConnectionID.assign(iPath.substr(0, slash));
  oParameterName.assign(iPath.substr(slash + 1));
  return true;
}
