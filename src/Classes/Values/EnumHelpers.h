#pragma once
// Texts of enumerations: every enumeration that is stored, logged, offered in a
// drop-down or exposed as a parameter declares one table next to itself, and
// TEnum<T> / TEnumSet<T> answer every lookup from it.
//
// Each value has four texts:
//   Key          what configuration files and log lines store (a file format:
//                written out explicitly, never derived by reflection),
//   ID           what parameter values and pick lists use (defaults to the key),
//   Caption      what the user sees (defaults to the key),
//   Description  (defaults to the key).
//
// Declaring a table (same namespace as the enumeration, found by ADL):
//
//   enum TLogLevel { llInfo, llWarning, llError, llDebug };
//
//   constexpr auto EnumTableOf(TLogLevel)
//   {
//     return MakeEnumTable<TLogLevel>("ll", {
//       {.Value = llInfo, .Key = "Info", .Caption = "Information"},
//       {.Value = llWarning, .Key = "Warning"},
//       {.Value = llError, .Key = "Error"},
//       {.Value = llDebug, .Key = "Debug"},
//     });
//   }
//
// An enumeration nested in a class declares its table as a friend function of
// that class. The table lists every value once, in ordinal order, without gaps. Keys must be
// unique within an enumeration and so must IDs; TEnum<T> checks all of this at
// compile time (a static_assert fires on the first use of a broken table).
//
// Lookups by key and by ID are exact (case-sensitive); only the set readers
// FromIDs / FromIDsFiltered compare IDs without regard to ASCII letter case.
// All operations are read-only and may be called from any thread.

#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Storage/PersistentStorage.h"

// Raised for "Invalid Key", "Invalid ID" and "Value out of bounds".
class EEnumError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One row of an enumeration's table. A text left as nullptr takes the key.
template <typename T>
struct TEnumTableEntry {
  T Value;
  const char* Key = nullptr;
  const char* ID = nullptr;
  const char* Caption = nullptr;
  const char* Description = nullptr;
};

template <typename T, std::size_t N>
struct TEnumTable {
  std::string_view Prefix;
  std::array<TEnumTableEntry<T>, N> Items;
};

template <typename T, std::size_t N>
constexpr TEnumTable<T, N> MakeEnumTable(std::string_view iPrefix, const TEnumTableEntry<T> (&iItems)[N])
{
  TEnumTable<T, N> table{iPrefix, {}};
  for (std::size_t i = 0; i < N; ++i)
    table.Items[i] = iItems[i];
  return table;
}

namespace EnumHelpersDetail {

constexpr std::string_view TextOr(const char* iText, const char* iFallback)
{
  return std::string_view(iText ? iText : (iFallback ? iFallback : ""));
}

template <typename T>
constexpr long long Ordinal(T iValue)
{
  return static_cast<long long>(static_cast<std::underlying_type_t<T>>(iValue));
}

} // namespace EnumHelpersDetail

// Values contiguous and in ordinal order, every key present and non-empty, keys
// unique, IDs unique. Usable in static_assert for any table.
template <typename T, std::size_t N>
constexpr bool EnumTableIsValid(const TEnumTable<T, N>& iTable)
{
  using namespace EnumHelpersDetail;
  if constexpr (N == 0) {
    return false;
  } else {
    const long long first = Ordinal(iTable.Items[0].Value);
    for (std::size_t i = 0; i < N; ++i) {
      if (Ordinal(iTable.Items[i].Value) != first + static_cast<long long>(i))
        return false;
      if (!iTable.Items[i].Key || TextOr(iTable.Items[i].Key, nullptr).empty())
        return false;
    }
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j) {
        if (TextOr(iTable.Items[i].Key, nullptr) == TextOr(iTable.Items[j].Key, nullptr))
          return false;
        if (TextOr(iTable.Items[i].ID, iTable.Items[i].Key) == TextOr(iTable.Items[j].ID, iTable.Items[j].Key))
          return false;
      }
    return true;
  }
}

// One value's texts, as TEnum<T> keeps them.
struct TEnumAttributeInfoItem {
  std::string Key;
  std::string ID;
  std::string Caption;
  std::string Description;
};

// The whole metadata of one enumeration.
struct TEnumAttributeInfo {
  long long MinValue = 0;
  long long MaxValue = -1;
  std::string Prefix;
  std::vector<TEnumAttributeInfoItem> ItemInfo; // indexed by ordinal - MinValue
};

// ASCII case-insensitive equality (the set readers compare IDs this way).
bool EnumSameText(std::string_view iA, std::string_view iB);

template <typename T>
class TEnum {
  static_assert(std::is_enum_v<T>, "TEnum<T> needs an enumeration");

  static constexpr auto kTable = EnumTableOf(T{});
  static_assert(EnumTableIsValid(kTable),
                "enum table: values must be listed in ordinal order without gaps, keys non-empty, "
                "keys and IDs unique");

  struct TData {
    TEnumAttributeInfo Info;
    std::vector<T> Values;
    std::unordered_map<std::string_view, T> ByKey;
    std::unordered_map<std::string_view, T> ByID;
  };

  static const TData& Data()
  {
    // Built once on first use (thread-safe initialisation), read-only afterwards.
    static const TData data = [] {
      using EnumHelpersDetail::TextOr;
      TData d;
      d.Info.MinValue = EnumHelpersDetail::Ordinal(kTable.Items.front().Value);
      d.Info.MaxValue = EnumHelpersDetail::Ordinal(kTable.Items.back().Value);
      d.Info.Prefix = std::string(kTable.Prefix);
      for (const auto& e : kTable.Items) {
        d.Info.ItemInfo.push_back({std::string(TextOr(e.Key, nullptr)), std::string(TextOr(e.ID, e.Key)),
                                   std::string(TextOr(e.Caption, e.Key)),
                                   std::string(TextOr(e.Description, e.Key))});
        d.Values.push_back(e.Value);
        // The maps' keys point at the table's literals, which live for ever.
        d.ByKey.emplace(TextOr(e.Key, nullptr), e.Value);
        d.ByID.emplace(TextOr(e.ID, e.Key), e.Value);
      }
      return d;
    }();
    return data;
  }

  static const TEnumAttributeInfoItem& Item(T iValue)
  {
    const auto& d = Data();
    const long long ord = EnumHelpersDetail::Ordinal(iValue);
    if (ord < d.Info.MinValue || ord > d.Info.MaxValue)
      throw EEnumError("Value out of bounds");
    return d.Info.ItemInfo[static_cast<std::size_t>(ord - d.Info.MinValue)];
  }

  static bool Find(const std::unordered_map<std::string_view, T>& iMap, std::string_view iText, T& oValue)
  {
    const auto it = iMap.find(iText);
    if (it == iMap.end())
      return false;
    oValue = it->second;
    return true;
  }
  static T FindOrThrow(const std::unordered_map<std::string_view, T>& iMap, std::string_view iText,
                       const char* iError)
  {
    T value{};
    if (!Find(iMap, iText, value))
      throw EEnumError(iError);
    return value;
  }

  static std::vector<std::string> Collect(std::string TEnumAttributeInfoItem::*iField)
  {
    std::vector<std::string> result;
    for (const auto& item : Data().Info.ItemInfo)
      result.push_back(item.*iField);
    return result;
  }

public:
  static constexpr std::size_t Count = kTable.Items.size();

  static const TEnumAttributeInfo& GetAttributeInfo() { return Data().Info; }
  static const std::string& GetPrefix() { return Data().Info.Prefix; }
  static long long MinValue() { return Data().Info.MinValue; }
  static long long MaxValue() { return Data().Info.MaxValue; }
  // Every value in ordinal order.
  static const std::vector<T>& Values() { return Data().Values; }

  static long long ToOrd(T iValue) { return EnumHelpersDetail::Ordinal(iValue); }
  static bool TryFromOrd(long long iValue, T& oValue)
  {
    const auto& d = Data();
    if (iValue < d.Info.MinValue || iValue > d.Info.MaxValue)
      return false;
    oValue = d.Values[static_cast<std::size_t>(iValue - d.Info.MinValue)];
    return true;
  }
  static T FromOrd(long long iValue)
  {
    T value{};
    if (!TryFromOrd(iValue, value))
      throw EEnumError("Value out of bounds");
    return value;
  }
  // Index in the table (ordinal - MinValue); "Value out of bounds" for a value outside it.
  static std::size_t IndexOf(T iValue)
  {
    Item(iValue);
    return static_cast<std::size_t>(EnumHelpersDetail::Ordinal(iValue) - Data().Info.MinValue);
  }

  // The texts of a value; a value outside the table raises "Value out of bounds".
  static const std::string& ToKey(T iValue) { return Item(iValue).Key; }
  static const std::string& ToID(T iValue) { return Item(iValue).ID; }
  static const std::string& ToCaption(T iValue) { return Item(iValue).Caption; }
  static const std::string& ToDescription(T iValue) { return Item(iValue).Description; }

  static bool TryFromKey(std::string_view iKey, T& oValue) { return Find(Data().ByKey, iKey, oValue); }
  static T FromKey(std::string_view iKey) { return FindOrThrow(Data().ByKey, iKey, "Invalid Key"); }
  static T FromKeyDef(std::string_view iKey, T iDefault)
  {
    T value{};
    return TryFromKey(iKey, value) ? value : iDefault;
  }

  static bool TryFromID(std::string_view iID, T& oValue) { return Find(Data().ByID, iID, oValue); }
  static T FromID(std::string_view iID) { return FindOrThrow(Data().ByID, iID, "Invalid ID"); }
  static T FromIDDef(std::string_view iID, T iDefault)
  {
    T value{};
    return TryFromID(iID, value) ? value : iDefault;
  }

  // The texts of all values in ordinal order.
  static std::vector<std::string> GetKeys() { return Collect(&TEnumAttributeInfoItem::Key); }
  static std::vector<std::string> GetIDs() { return Collect(&TEnumAttributeInfoItem::ID); }
  static std::vector<std::string> GetCaptions() { return Collect(&TEnumAttributeInfoItem::Caption); }
  static std::vector<std::string> GetDescriptions() { return Collect(&TEnumAttributeInfoItem::Description); }

  // The IDs of all values in ordinal order, each followed by CR LF: the pick list of
  // a string parameter offering this enumeration.
  static std::string GetIDPickList()
  {
    std::string result;
    for (const auto& item : Data().Info.ItemInfo) {
      result += item.ID;
      result += "\r\n";
    }
    return result;
  }

  // A string parameter value definition offering the IDs (GetIDPickList).
  static TParameterValueDefinition ToParameteterValueDefinition()
  {
    TParameterValueDefinition result = TParameterValueDefinition::NewString();
    result.StringPickList = GetIDPickList();
    return result;
  }
};

// A set over one enumeration: bit i stands for the value of ordinal i, so only
// enumerations whose ordinals lie in 0..31 can form sets.
template <typename T>
class TEnumSet {
  static_assert(std::is_enum_v<T>, "TEnumSet<T> needs an enumeration");
  using E = TEnum<T>;

  uint32_t fMask = 0;

  static constexpr uint32_t Bit(T iValue)
  {
    const long long ord = EnumHelpersDetail::Ordinal(iValue);
    return (ord >= 0 && ord < 32) ? (uint32_t{1} << ord) : 0;
  }
  static void CheckRange()
  {
    if (E::MinValue() < 0 || E::MaxValue() > 31)
      throw EEnumError("Value out of bounds");
  }

public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<T> iValues)
  {
    for (T v : iValues)
      fMask |= Bit(v);
  }
  static constexpr TEnumSet FromMask(uint32_t iMask)
  {
    TEnumSet s;
    s.fMask = iMask;
    return s;
  }
  constexpr uint32_t Mask() const { return fMask; }

  constexpr bool Contains(T iValue) const { return (fMask & Bit(iValue)) != 0; }
  constexpr bool Empty() const { return fMask == 0; }
  constexpr TEnumSet& Include(T iValue)
  {
    fMask |= Bit(iValue);
    return *this;
  }
  constexpr TEnumSet& Exclude(T iValue)
  {
    fMask &= ~Bit(iValue);
    return *this;
  }
  friend constexpr TEnumSet operator|(TEnumSet a, TEnumSet b) { return FromMask(a.fMask | b.fMask); }
  friend constexpr TEnumSet operator&(TEnumSet a, TEnumSet b) { return FromMask(a.fMask & b.fMask); }
  friend constexpr TEnumSet operator-(TEnumSet a, TEnumSet b) { return FromMask(a.fMask & ~b.fMask); }
  friend constexpr bool operator==(TEnumSet a, TEnumSet b) = default;

  static TEnumSet AllValues()
  {
    CheckRange();
    TEnumSet s;
    for (T v : E::Values())
      s.Include(v);
    return s;
  }
  static constexpr TEnumSet NoValues() { return {}; }

  // Captions of every value (or of the values in the filter) in ordinal order.
  static std::vector<std::string> CaptionsToStrings() { return CaptionsToStringsFiltered(AllValues()); }
  static std::vector<std::string> CaptionsToStringsFiltered(TEnumSet iFilter)
  {
    std::vector<std::string> result;
    for (T v : E::Values())
      if (iFilter.Contains(v))
        result.push_back(E::ToCaption(v));
    return result;
  }

  // Type-erased holder for generic code; FromValue raises std::bad_any_cast for
  // a holder of anything else.
  static std::any ToValue(TEnumSet iValue) { return iValue; }
  static TEnumSet FromValue(const std::any& iValue) { return std::any_cast<TEnumSet>(iValue); }

  // "-" for the empty set, "All" for every value, else the member keys joined by ",".
  static std::string ToString(TEnumSet iValue)
  {
    if (iValue.Empty())
      return "-";
    if (iValue == AllValues())
      return "All";
    std::string result;
    for (T v : E::Values())
      if (iValue.Contains(v)) {
        if (!result.empty())
          result += ',';
        result += E::ToKey(v);
      }
    return result;
  }

  // The IDs of the members (that are also in the filter) in ordinal order: the
  // string items of the set's JSON array.
  static std::vector<std::string> ToIDs(TEnumSet iValue) { return ToIDsFiltered(iValue, AllValues()); }
  static std::vector<std::string> ToIDsFiltered(TEnumSet iValue, TEnumSet iFilter)
  {
    std::vector<std::string> result;
    for (T v : E::Values())
      if (iValue.Contains(v) && iFilter.Contains(v))
        result.push_back(E::ToID(v));
    return result;
  }

  // The set's JSON form: a new array of the member IDs (that are also in the
  // filter) as strings, in ordinal order.
  static IPersistentArrayPtr ToPersistentArray(TEnumSet iValue) { return ToPersistentArrayFiltered(iValue, AllValues()); }
  static IPersistentArrayPtr ToPersistentArrayFiltered(TEnumSet iValue, TEnumSet iFilter)
  {
    IPersistentArrayPtr result = NewPersistentArray();
    for (const std::string& id : ToIDsFiltered(iValue, iFilter))
      result->AddString(id);
    return result;
  }
  // The set of the values whose ID occurs among the array's string items
  // (without regard to letter case, restricted to the filter); items of other
  // kinds and texts that are no ID are ignored. No array: the empty set.
  static TEnumSet FromPersistentArray(const IPersistentArrayPtr& iArray)
  {
    return FromPersistentArrayFiltered(iArray, AllValues());
  }
  static TEnumSet FromPersistentArrayFiltered(const IPersistentArrayPtr& iArray, TEnumSet iFilter)
  {
    std::vector<std::string> ids;
    if (iArray)
      for (int i = 0; i < iArray->GetCount(); ++i)
        if (const IPersistentStoragePtr item = iArray->GetItem(i); item->GetType() == ptString)
          ids.push_back(item->AsString()->GetValue());
    return FromIDsFiltered(ids, iFilter);
  }

  // The set of the values whose ID occurs among the texts, compared without
  // regard to ASCII letter case; texts that are no ID are ignored.
  template <typename Range>
  static TEnumSet FromIDs(const Range& iIDs)
  {
    return FromIDsFiltered(iIDs, AllValues());
  }
  template <typename Range>
  static TEnumSet FromIDsFiltered(const Range& iIDs, TEnumSet iFilter)
  {
    TEnumSet result;
    for (const auto& text : iIDs)
      for (T v : E::Values())
        if (iFilter.Contains(v) && EnumSameText(text, E::ToID(v)))
          result.Include(v);
    return result;
  }
};
