#include "Protocols/BuiltinTypes.h"

#include "Classes/TypeRegistry.h"
#include "Protocols/Airlite/AirliteConnection.h"
#include "Protocols/Barionet/BarionetConnection.h"
#include "Protocols/DHD/DHD2200Connection.h"
#include "Protocols/DHD/DHDControlAPIConnection.h"
#include "Protocols/DHD/DHDECPConnection.h"
#include "Protocols/DHD/DHDRESTConnection.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"
#include "Protocols/HID/IOWarriorConnection.h"
#include "Protocols/HID/K8055Connection.h"
#include "Protocols/HTTPClient/HTTPClientConnection.h"
#include "Protocols/Keyboard/KeyboardConnection.h"
#include "Protocols/Livewire/LWRPConnection.h"
#include "Protocols/MIDI/MidiConnection.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"
#include "Protocols/SMTP/SMTPConnection.h"
#include "Protocols/Scheduler/SchedulerConnection.h"
#include "Protocols/Shell/ShellConnection.h"
#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"
#include "Protocols/TelosVX/VXLWCPConnection.h"
#include "Protocols/Timer/TimerConnection.h"
#include "Protocols/WheatNet/BladeACIConnection.h"
#include "Protocols/VirtualCore/VirtualCoreConnection.h"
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
