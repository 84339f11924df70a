/*
 * Keeps registered types in a vector, indexed by ID through a map of positions. All three lookups
 * go through FindConnectionTypeInfo and differ only in how an unknown ID is reported: null, false
 * or EMessage.
 */
#include "Classes/Connections/TypeRegistry.h"

#include <fmt/printf.h>

#include <stdexcept>

void TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo iInfo)
{
  // Checked before anything changes, so a duplicate leaves both containers untouched.
  if (fIndex.contains(iInfo.ID)) throw std::invalid_argument("Duplicates not allowed");
  // Taken before push_back, the current size is the new entry's index; the third type gets 2.
  fIndex.emplace(iInfo.ID, fTypes.size());
  fTypes.push_back(std::move(iInfo));
}

const TConnectionTypeInfo* TConnectionTypeRegistry::FindConnectionTypeInfo(std::string_view iType) const
{
  auto it = fIndex.find(iType);
  return it == fIndex.end() ? nullptr : &fTypes[it->second];
}

bool TConnectionTypeRegistry::TryGetConnectionTypeInfo(std::string_view iType, TConnectionTypeInfo& oTypeInfo) const
{
  const TConnectionTypeInfo* info = FindConnectionTypeInfo(iType);
  if (!info) return false;
  oTypeInfo = *info;
  return true;
}

const TConnectionTypeInfo& TConnectionTypeRegistry::GetConnectionTypeInfo(std::string_view iType) const
{
  const TConnectionTypeInfo* info = FindConnectionTypeInfo(iType);
  if (!info) throw EMessage(fmt::sprintf("Unknown connection type: %s", std::string(iType)));
  return *info;
}
