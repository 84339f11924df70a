#pragma once
// The connection types known to the program: type ID ("Type" of a configured
// connection) -> the connection class and the configuration-data class.
//
// The registry is an ordinary object. The program fills one from the table
// of built-in types (RegisterBuiltinConnectionTypes, Protocols/BuiltinTypes.h),
// in the order the type picker lists them; tests build their own:
//
//   registry.RegisterConnectionType(TConnectionTypeInfo::Create<TFooConnection, TFooConnectionConfigData>());
//
// Filled before any connection starts; afterwards read-only, so any thread may
// read it without locking.

#include "Classes/Connections/BaseConnection.h"

#include <string>
#include <string_view>
#include <typeindex>
#include <map>
#include <vector>

// Class reference of a configuration-data class.
struct TConnectionConfigDataClassRef {
  std::type_index Type = typeid(void);
  const TConnectionConfigDataClassConfig* ClassConfig = nullptr;
  std::unique_ptr<TBaseConnectionConfigData> (*CreateFn)() = nullptr;

  // A new configuration with the defaults of a new connection.
  std::unique_ptr<TBaseConnectionConfigData> Create() const { return CreateFn(); }
  friend bool operator==(const TConnectionConfigDataClassRef& iA, const TConnectionConfigDataClassRef& iB)
  {
    return iA.Type == iB.Type;
  }

  template <class T>
  static TConnectionConfigDataClassRef Of()
  {
    static_assert(std::is_base_of_v<TBaseConnectionConfigData, T>);
    return {typeid(T), &ClassConfigOf<T>(), [] { return std::unique_ptr<TBaseConnectionConfigData>(std::make_unique<T>()); }};
  }
};

// Class reference of a connection class.
struct TConnectionClassRef {
  std::type_index Type = typeid(void);
  TConnectionPtr (*CreateFn)(const TConnectionContext&, TBaseConnectionConfigData&) = nullptr;

  // Constructs the connection (nothing is started); iConfigData must outlive it.
  TConnectionPtr Create(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData) const
  {
    return CreateFn(iContext, iConfigData);
  }
  friend bool operator==(const TConnectionClassRef& iA, const TConnectionClassRef& iB) { return iA.Type == iB.Type; }

  template <class T>
  static TConnectionClassRef Of()
  {
    static_assert(std::is_base_of_v<TBaseConnection, T>);
    return {typeid(T), &MakeConnection<T>};
  }
};

struct TConnectionTypeInfo {
  std::string ID;
  std::string Category;
  std::string Description;
  TConnectionClassRef ConnectionClass;
  TConnectionConfigDataClassRef ConfigDataClass;

  template <class TConnection, class TConfigData>
  static TConnectionTypeInfo Create()
  {
    static_assert(!TConfigData::ClassID.empty(), "a registered configuration class declares its ClassID");
    static_assert(std::is_base_of_v<typename TConnection::TConfigDataType, TConfigData>,
                  "the connection class runs on this configuration class (see TConnectionOf)");
    const TConnectionConfigDataClassConfig& config = ClassConfigOf<TConfigData>();
    return {config.ID, config.Category, config.Description, TConnectionClassRef::Of<TConnection>(),
            TConnectionConfigDataClassRef::Of<TConfigData>()};
  }
};

class TConnectionTypeRegistry {
public:
  // Appends the type; an ID registered already raises "Duplicates not allowed".
  void RegisterConnectionType(TConnectionTypeInfo iInfo);
  // Exact, case-sensitive lookup; null for an unknown ID.
  const TConnectionTypeInfo* FindConnectionTypeInfo(std::string_view iType) const;
  bool TryGetConnectionTypeInfo(std::string_view iType, TConnectionTypeInfo& oTypeInfo) const;
  // Raises EMessage "Unknown connection type: %s" for an unknown ID.
  const TConnectionTypeInfo& GetConnectionTypeInfo(std::string_view iType) const;
  // Every type in registration order.
  const std::vector<TConnectionTypeInfo>& GetConnectionTypes() const { return fTypes; }

private:
  std::vector<TConnectionTypeInfo> fTypes;
  std::map<std::string, size_t, std::less<>> fIndex;  // ID -> position in fTypes
};
