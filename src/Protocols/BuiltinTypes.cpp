#include "Protocols/BuiltinTypes.h"

#include "Classes/TypeRegistry.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"
#include "Protocols/Scheduler/SchedulerConnection.h"
#include "Protocols/Timer/TimerConnection.h"

void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry)
{
  ForEachBuiltinType([&]<class TRow>() {
    ioRegistry.RegisterConnectionType(
        TConnectionTypeInfo::Create<typename TRow::TConnection, typename TRow::TConfigData>());
  });
}
