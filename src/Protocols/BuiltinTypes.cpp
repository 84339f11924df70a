#include "Protocols/BuiltinTypes.h"

#include "Classes/TypeRegistry.h"
#include "Protocols/Barionet/BarionetConnection.h"
#include "Protocols/DHD/DHD2200Connection.h"
#include "Protocols/DHD/DHDRESTConnection.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"
#include "Protocols/HTTPClient/HTTPClientConnection.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"
#include "Protocols/Scheduler/SchedulerConnection.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"
#include "Protocols/Timer/TimerConnection.h"
#include "Protocols/WheatNet/BladeACIConnection.h"
#include "Protocols/Videohub/VideohubConnection.h"
#include "Protocols/Webhooks/WebhooksConnection.h"
#include "Protocols/XMLOutput/XMLOutputConnection.h"

void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry)
{
  ForEachBuiltinType([&]<class TRow>() {
    ioRegistry.RegisterConnectionType(
        TConnectionTypeInfo::Create<typename TRow::TConnection, typename TRow::TConfigData>());
  });
}
