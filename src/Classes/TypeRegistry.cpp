#include "Classes/TypeRegistry.h"

#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"
#include "Protocols/Scheduler/SchedulerConnection.h"
#include "Protocols/Timer/TimerConnection.h"

#include <fmt/printf.h>

#include <stdexcept>

void TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo iInfo)
{
  if (fIndex.contains(iInfo.ID)) throw std::invalid_argument("Duplicates not allowed");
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

void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry)
{
  // One call per connection module, in this order (the type picker shows it):
  // EmberPlusProvider, DHDECP, Airlite, Webstation, EmberPlusConsumer,
  // VirtualCore, MidiInput, MidiOutput, MQTT, XMLOutput, ProntoNetControl,
  // IkusNet, SMTP, RESTAPI, DHDREST, LWRP, DHD2200, K8055, IOWarrior,
  // StreamDeckHID, BladeACI, HTTPClient, Webhooks, Barionet, Timer, Scheduler,
  // Dummy, GDControlCenter, Keyboard, Shell, VXLWCP, SwitchingManager,
  // Videohub, DHDControlAPI.
  // Each module adds its Register<Name>ConnectionType(ioRegistry) call here at
  // its place in that list.
  RegisterRESTAPIConnectionType(ioRegistry);
  RegisterTimerConnectionType(ioRegistry);
  RegisterSchedulerConnectionType(ioRegistry);
  RegisterDummyConnectionType(ioRegistry);
}
