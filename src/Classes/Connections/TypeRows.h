#pragma once
// Rows of the table of connection types. Each family lists its own types in
// Protocols/<Family>/<Family>Types.h:
//
//   using TFooTypes = std::tuple<
//       TTypeRow<225, TFooConnection, TFooConnectionConfigData>,                        // the family's dialog
//       TTypeRow<226, TFooConnection, TFooBarConnectionConfigData, TFooConnectionConfigForm>>;  // its own dialog
//
// The number is the type's place in the type picker (which lists the types of
// a category in the order of their places); places are unique over the whole
// table and spaced, so a new type slots in between without renumbering.
// Without a dialog of its own a type gets the dialog of its family (the base,
// parameter-connection or TCP dialog) with the rows of its settings table;
// its own dialog must derive from that family's dialog. Only names are needed
// here, so the connection side never sees a Qt class.

#include "Classes/Connections/TypeRegistry.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

// The dialog of the configuration's family, with the settings table's rows.
struct TFamilyConfigForm;
// The base status window.
struct TBaseStatusWindow;

template <int iPlace, class TConnectionClass, class TConfigDataClass, class TConfigFormClass = TFamilyConfigForm,
          class TStatusFormClass = TBaseStatusWindow>
struct TTypeRow {
  static constexpr int Place = iPlace;
  using TConnection = TConnectionClass;
  using TConfigData = TConfigDataClass;
  using TConfigForm = TConfigFormClass;
  using TStatusForm = TStatusFormClass;
};

// The rows of several families' tuples as one tuple.
template <class TTupleOfRowTuples>
struct TJoinTypeRows;
template <class... TRowTuples>
struct TJoinTypeRows<std::tuple<TRowTuples...>> {
  using type = decltype(std::tuple_cat(std::declval<TRowTuples>()...));
};

// Calls iVisit.template operator()<TRow>() for every row of TRows, in the
// order of their places.
template <class TRows, class TVisitor>
void ForEachTypeRow(TVisitor&& iVisit)
{
  using TVisitorType = std::remove_reference_t<TVisitor>;
  [&]<class... TRow>(std::tuple<TRow...>*) {
    static_assert(
        [] {
          std::array<int, sizeof...(TRow)> places{TRow::Place...};
          std::sort(places.begin(), places.end());
          return std::adjacent_find(places.begin(), places.end()) == places.end();
        }(),
        "every type has a place of its own in the type picker");
    using TCall = void (*)(TVisitorType&);
    std::array<std::pair<int, TCall>, sizeof...(TRow)> calls{
        std::pair<int, TCall>{TRow::Place, [](TVisitorType& ioVisit) { ioVisit.template operator()<TRow>(); }}...};
    std::sort(calls.begin(), calls.end(), [](const auto& iA, const auto& iB) { return iA.first < iB.first; });
    for (const auto& [place, call] : calls) call(iVisit);
  }(static_cast<TRows*>(nullptr));
}

// Registers the types of TRows (complete classes needed) in the order of their places.
template <class TRows>
void RegisterTypeRows(TConnectionTypeRegistry& ioRegistry)
{
  ForEachTypeRow<TRows>([&]<class TRow>() {
    ioRegistry.RegisterConnectionType(
        TConnectionTypeInfo::Create<typename TRow::TConnection, typename TRow::TConfigData>());
  });
}
