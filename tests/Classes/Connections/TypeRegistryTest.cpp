// The connection type registry: registration order, exact lookups, errors, and
// creating configuration and connection through the registered classes.

#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "support/TestConnection.h"

#include <gtest/gtest.h>

namespace {

// Family base shared by both console configurations. It sets a category but no ClassID, so it is
// never registered itself, yet it is the configuration type that TConsoleConnection is built for.
class TConsoleConfigData : public TBaseParameterConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "D&R";
};

// Registered console type: its ClassID and ClassDescription become the ID and Description that the
// listing test reads back.
class TAirliteConfigData final : public TConnectionConfigDataClass<TAirliteConfigData, TConsoleConfigData> {
public:
  static constexpr std::string_view ClassID = "Airlite";
  static constexpr std::string_view ClassDescription = "Airlite";
};

class TWebstationConfigData final : public TConnectionConfigDataClass<TWebstationConfigData, TConsoleConfigData> {
public:
  static constexpr std::string_view ClassID = "Webstation";
  static constexpr std::string_view ClassDescription = "Webstation";
};

// Derives from the plain base rather than TConsoleConfigData, so it lies outside the console
// family; the last test relies on this.
class TPlainConfigData final : public TConnectionConfigDataClass<TPlainConfigData, TBaseConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Plain";
};

// One connection class serving both console types.
class TConsoleConnection final : public TConnectionOf<TConsoleConfigData, TBaseParameterConnection> {
public:
  using TConnectionOf::TConnectionOf;
};

// Registration order is the listing order: Airlite, Webstation, then the test type, three entries
// in all.
TConnectionTypeRegistry ConsoleRegistry()
{
  TConnectionTypeRegistry registry;
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TConsoleConnection, TAirliteConfigData>());
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TConsoleConnection, TWebstationConfigData>());
  RegisterTestConnectionType(registry);
  return registry;
}

}  // namespace

TEST(TypeRegistry, ListsTypesInRegistrationOrderWithTheirMetadata)
{
  const TConnectionTypeRegistry registry = ConsoleRegistry();
  const std::vector<TConnectionTypeInfo>& types = registry.GetConnectionTypes();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].ID, "Airlite");
  EXPECT_EQ(types[0].Category, "D&R");
  EXPECT_EQ(types[0].Description, "Airlite");
  EXPECT_EQ(types[1].ID, "Webstation");
  EXPECT_EQ(types[1].Category, "D&R");
  EXPECT_EQ(types[2].ID, "Test");

  EXPECT_TRUE(types[0].ConnectionClass == types[1].ConnectionClass);
  EXPECT_FALSE(types[0].ConfigDataClass == types[1].ConfigDataClass);
}

TEST(TypeRegistry, LookupIsExactAndUnknownTypesRaise)
{
  const TConnectionTypeRegistry registry = ConsoleRegistry();
  TConnectionTypeInfo info;
  EXPECT_TRUE(registry.TryGetConnectionTypeInfo("Airlite", info));
  EXPECT_EQ(info.ID, "Airlite");
  // Lookup compares IDs exactly, so lower-case, upper-case and empty spellings all miss: Try
  // answers false and Find a null pointer.
  EXPECT_FALSE(registry.TryGetConnectionTypeInfo("airlite", info));
  EXPECT_FALSE(registry.TryGetConnectionTypeInfo("", info));
  EXPECT_EQ(registry.FindConnectionTypeInfo("AIRLITE"), nullptr);

  try {
    // Unlike Try and Find, Get throws EMessage on a miss, with the requested ID in its text.
    registry.GetConnectionTypeInfo("DHDECP");
    FAIL() << "no error for an unknown type";
  } catch (const EMessage& e) {
    EXPECT_STREQ(e.what(), "Unknown connection type: DHDECP");
  }
}

TEST(TypeRegistry, SecondRegistrationOfAnIdIsRefused)
{
  TConnectionTypeRegistry registry = ConsoleRegistry();
  try {
    // ConsoleRegistry has already registered the test type, so this call must throw and leave
    // three entries.
    RegisterTestConnectionType(registry);
    FAIL() << "duplicate accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
  }
  EXPECT_EQ(registry.GetConnectionTypes().size(), 3u) << "the refused type is not listed";
}

TEST(TypeRegistry, BuiltinRegistrationGivesUniqueIds)
{
  TConnectionTypeRegistry registry;
  EXPECT_NO_THROW(RegisterBuiltinConnectionTypes(registry));
  // If two entries shared an ID, at most one of them could be the entry Find returns, so this
  // address check fails for the other.
  for (const TConnectionTypeInfo& info : registry.GetConnectionTypes())
    EXPECT_EQ(registry.FindConnectionTypeInfo(info.ID), &info);
}

TEST(TypeRegistry, CreatesConfigurationAndConnectionThroughTheClasses)
{
  const TConnectionTypeRegistry registry = ConsoleRegistry();
  const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo("Webstation");
  // The configuration is made through the class reference stored in the type info, and the cast
  // proves that it is the Webstation class.
  std::unique_ptr<TBaseConnectionConfigData> config = info.ConfigDataClass.Create();
  ASSERT_NE(dynamic_cast<TWebstationConfigData*>(config.get()), nullptr);
  EXPECT_EQ(config->GetTypeID(), "Webstation");
  config->ID = "web1";

  // The bus and the configuration are declared before the connection and outlive it, because the
  // connection keeps the configuration object itself.
  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  TConnectionPtr connection = info.ConnectionClass.Create(context, *config);
  auto* console = dynamic_cast<TConsoleConnection*>(connection.get());
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(&console->ConfigData(), config.get());  // typed, the object it was created with
  EXPECT_EQ(connection->GetConnectionID(), "web1");
  connection->Start();
  connection.reset();  // the deleter stops it first
}

TEST(TypeRegistry, ConnectionRefusesConfigurationOfAnotherFamily)
{
  TPlainConfigData config;
  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  // TPlainConfigData is not a TConsoleConfigData, so Create is expected to throw std::bad_cast,
  // the standard exception for a failed reference dynamic_cast.
  EXPECT_THROW(TConnectionClassRef::Of<TConsoleConnection>().Create(context, config), std::bad_cast);
}
