#pragma once
// The table of built-in connection types: the rows every family exports
// beside its code (Protocols/<Family>/<Family>Types.h), gathered from the
// families the build holds (BuiltinFamilies.h, written by
// src/Protocols/CMakeLists.txt), in the order of their places in the type
// picker. It feeds the type registry (RegisterBuiltinConnectionTypes) and the
// window's registration of dialogs and status windows (GUI/App). A type is
// added to its family's row list; a family, by its add_subdirectory line.

#include "BuiltinFamilies.h"
#include "Classes/Connections/TypeRows.h"

using TBuiltinConnectionTypes = typename TJoinTypeRows<TBuiltinFamilyTypes>::type;

// Calls iVisit.template operator()<TTypeRow<...>>() for every row, in the order of their places.
template <class TVisitor>
void ForEachBuiltinType(TVisitor&& iVisit)
{
  ForEachTypeRow<TBuiltinConnectionTypes>(std::forward<TVisitor>(iVisit));
}

// Registers every built-in connection type, in the order of their places.
void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry);
