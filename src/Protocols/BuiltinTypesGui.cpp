// The Qt side of the table of built-in types: each type's dialog and status
// window.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/ConnectionStatusForm.h"
#include "Protocols/Airlite/AirliteConnectionConfig.h"
#include "Protocols/Barionet/BarionetConnectionConfig.h"
#include "Protocols/BuiltinTypes.h"
#include "Protocols/DHD/DHD2200Connection.h"
#include "Protocols/DHD/DHDControlAPIConnectionConfig.h"
#include "Protocols/DHD/DHDECPConnectionConfig.h"
#include "Protocols/DHD/DHDECPConnectionStatus.h"
#include "Protocols/DHD/DHDRESTConnectionConfig.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnectionConfig.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnectionConfig.h"
#include "Protocols/GDControlCenter/GDControlCenterConnectionConfig.h"
#include "Protocols/HID/BaseHIDConnectionConfig.h"
#include "Protocols/HID/IOWarriorConnectionConfig.h"
#include "Protocols/HID/K8055Connection.h"
#include "Protocols/HTTPClient/HTTPClientConnectionConfig.h"
#include "Protocols/Keyboard/KeyboardConnectionConfig.h"
#include "Protocols/Livewire/LWRPConnectionConfig.h"
#include "Protocols/MIDI/MidiConnectionConfig.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/Prodys/IkusNetConnectionConfig.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"
#include "Protocols/SMTP/SMTPConnectionConfig.h"
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"
#include "Protocols/Shell/ShellConnectionConfig.h"
#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnectionConfig.h"
#include "Protocols/TelosVX/VXLWCPConnectionConfig.h"
#include "Protocols/Timer/TimerConnectionConfig.h"
#include "Protocols/WheatNet/BladeACIConnectionConfig.h"
#include "Protocols/VirtualCore/VirtualCoreConnectionConfig.h"
#include "Protocols/VirtualCore/VirtualCoreConnectionStatus.h"
#include "Protocols/Videohub/VideohubConnectionConfig.h"
#include "Protocols/Webhooks/WebhooksConnectionConfig.h"
#include "Protocols/XMLOutput/XMLOutputConnectionConfig.h"

#include <type_traits>

// Registers one dialog per built-in row, keyed by the row's configuration data type, in the rows'
// order.
void RegisterBuiltinConnectionConfigForms(TConnectionConfigFormRegistry& ioRegistry)
{
  // The lambda is instantiated once per row. if constexpr keeps the branch a row does not take
  // from being compiled for that row, so the static_assert only checks rows that name their own
  // dialog.
  ForEachBuiltinType([&]<class TRow>() {
    using TConfigData = typename TRow::TConfigData;
    using TFamilyForm = TFamilyConfigFormOf<TConfigData>;
    // A row whose dialog slot is TFamilyConfigForm has no dialog of its own. The dialog of its
    // configuration's family, found by TFamilyConfigFormOf, is registered for it instead.
    if constexpr (std::is_same_v<typename TRow::TConfigForm, TFamilyConfigForm>) {
      ioRegistry.Register<TFamilyForm, TConfigData>();
    } else {
      // The build fails when a row's own dialog does not derive from its family's dialog, so the
      // registry never maps a configuration to a dialog outside its family.
      static_assert(std::is_base_of_v<TFamilyForm, typename TRow::TConfigForm>,
                    "a type's own dialog derives from the dialog of its configuration's family");
      ioRegistry.Register<typename TRow::TConfigForm, TConfigData>();
    }
  });
}

// Only rows with a status window of their own are registered. Types left out have none in this
// registry.
void RegisterBuiltinConnectionStatusForms(TConnectionStatusFormRegistry& ioRegistry)
{
  ForEachBuiltinType([&]<class TRow>() {
    // A row whose status slot is TBaseStatusWindow is skipped.
    if constexpr (!std::is_same_v<typename TRow::TStatusForm, TBaseStatusWindow>)
      ioRegistry.Register<typename TRow::TStatusForm, typename TRow::TConfigData>();
  });
}
