#pragma once
// The one table of the built-in connection types, in the order of the type
// table (the type picker shows the types of a category in this order). It
// feeds the type registry (RegisterBuiltinConnectionTypes, this folder's core
// library) and the dialog and status-window registries
// (RegisterBuiltinConnectionConfigForms / RegisterBuiltinConnectionStatusForms,
// BuiltinTypesGui.cpp in the Qt library), so a type is added in one place:
//
//   TBuiltinType<TFooConnection, TFooConnectionConfigData>                       // the family's dialog
//   TBuiltinType<TFooConnection, TFooConnectionConfigData, TFooConnectionConfigForm>  // its own dialog
//
// Without a dialog of its own a type gets the dialog of its family (the base,
// parameter-connection or TCP dialog) with the rows of its settings table;
// its own dialog must derive from that family's dialog. Names only are needed
// here, so the headless build never sees a Qt class.
//
// The full order: EmberPlusProvider, DHDECP, Airlite, Webstation,
// EmberPlusConsumer, VirtualCore, MidiInput, MidiOutput, MQTT, XMLOutput,
// ProntoNetControl, IkusNet, SMTP, RESTAPI, DHDREST, LWRP, DHD2200, K8055,
// IOWarrior, StreamDeckHID, BladeACI, HTTPClient, Webhooks, Barionet, Timer,
// Scheduler, Dummy, GDControlCenter, Keyboard, Shell, VXLWCP,
// SwitchingManager, Videohub, DHDControlAPI. A new type takes its place in it.

#include <tuple>

class TConnectionTypeRegistry;

class TAirliteConnection;
class TAirliteConnectionConfigData;
class TWebstationConnectionConfigData;
class TAirliteConnectionConfigForm;
class TMidiInputConnection;
class TMidiInputConnectionConfigData;
class TMidiInputConnectionConfigForm;
class TMidiOutputConnection;
class TMidiOutputConnectionConfigData;
class TMidiOutputConnectionConfigForm;
class TDHDECPConnection;
class TDHDECPConnectionConfigData;
class TDHDECPConnectionConfigForm;
class TDHDECPConnectionStatusForm;
class TVirtualCoreConnection;
class TVirtualCoreConnectionConfigData;
class TVirtualCoreConnectionConfigForm;
class TVirtualCoreConnectionStatusForm;
class TEmberPlusProviderConnection;
class TEmberPlusProviderConnectionConfigData;
class TEmberPlusProviderConnectionConfigForm;
class TEmberPlusConsumerConnection;
class TEmberPlusConsumerConnectionConfigData;
class TEmberPlusConsumerConnectionConfigForm;
class TMQTTConnection;
class TMQTTConnectionConfigData;
class TXMLOutputConnection;
class TXMLOutputConnectionConfigData;
class TXMLOutputConnectionConfigForm;
class TProntoNetControlConnection;
class TProntoNetControlConnectionConfigData;
class TIkusNetConnection;
class TIkusNetConnectionConfigData;
class TIkusNetConnectionConfigForm;
class TSMTPConnection;
class TSMTPConnectionConfigData;
class TSMTPConnectionConfigForm;
class TRESTAPIConnection;
class TRESTAPIConnectionConfigData;
class TRESTAPIConnectionConfigForm;
class TDHDRESTConnection;
class TDHDRESTConnectionConfigData;
class TDHDRESTConnectionConfigForm;
class TLWRPConnection;
class TLWRPConnectionConfigData;
class TLWRPConnectionConfigForm;
class TDHD2200Connection;
class TDHD2200ConnectionConfigData;
class TK8055Connection;
class TK8055ConnectionConfigData;
class TIOWarriorConnection;
class TIOWarriorConnectionConfigData;
class TIOWarriorConnectionConfigForm;
class TStreamDeckHIDConnection;
class TStreamDeckHIDConnectionConfigData;
class TBaseHIDConnectionConfigForm;
class TBladeACIConnection;
class TBladeACIConnectionConfigData;
class TBladeACIConnectionConfigForm;
class TBarionetConnection;
class TBarionetConnectionConfigData;
class TBarionetConnectionConfigForm;
class THTTPClientConnection;
class THTTPClientConnectionConfigData;
class THTTPClientConnectionConfigForm;
class TWebhooksConnection;
class TWebhooksConnectionConfigData;
class TWebhooksConnectionConfigForm;
class TTimerConnection;
class TTimerConnectionConfigData;
class TTimerConnectionConfigForm;
class TSchedulerConnection;
class TSchedulerConnectionConfigData;
class TSchedulerConnectionConfigForm;
class TDummyConnection;
class TDummyConnectionConfigData;
class TVideohubConnection;
class TVideohubConnectionConfigData;
class TVideoHubConnectionConfigForm;
class TGDControlCenterConnection;
class TGDControlCenterConnectionConfigData;
class TGDControlCenterConnectionConfigForm;
class TVXLWCPConnection;
class TVXLWCPConnectionConfigData;
class TVXLWCPConnectionConfigForm;
class TKeyboardConnection;
class TKeyboardConnectionConfigData;
class TKeyboardConnectionConfigForm;
class TShellConnection;
class TShellConnectionConfigData;
class TShellConnectionConfigForm;
class TSwitchingManagerConnection;
class TSwitchingManagerConnectionConfigData;
class TSwitchingManagerConnectionConfigForm;
class TDHDControlAPIConnection;
class TDHDControlAPIConnectionConfigData;
class TDHDControlAPIConnectionConfigForm;

// The dialog of the configuration's family, with the settings table's rows.
struct TFamilyConfigForm;
// The base status window.
struct TBaseStatusWindow;

template <class TConnectionClass, class TConfigDataClass, class TConfigFormClass = TFamilyConfigForm,
          class TStatusFormClass = TBaseStatusWindow>
struct TBuiltinType {
  using TConnection = TConnectionClass;
  using TConfigData = TConfigDataClass;
  using TConfigForm = TConfigFormClass;
  using TStatusForm = TStatusFormClass;
};

using TBuiltinConnectionTypes = std::tuple<
    TBuiltinType<TEmberPlusProviderConnection, TEmberPlusProviderConnectionConfigData, TEmberPlusProviderConnectionConfigForm>,
    TBuiltinType<TDHDECPConnection, TDHDECPConnectionConfigData, TDHDECPConnectionConfigForm, TDHDECPConnectionStatusForm>,
    TBuiltinType<TAirliteConnection, TAirliteConnectionConfigData, TAirliteConnectionConfigForm>,
    TBuiltinType<TAirliteConnection, TWebstationConnectionConfigData, TAirliteConnectionConfigForm>,
    TBuiltinType<TEmberPlusConsumerConnection, TEmberPlusConsumerConnectionConfigData, TEmberPlusConsumerConnectionConfigForm>,
    TBuiltinType<TVirtualCoreConnection, TVirtualCoreConnectionConfigData, TVirtualCoreConnectionConfigForm, TVirtualCoreConnectionStatusForm>,
    TBuiltinType<TMidiInputConnection, TMidiInputConnectionConfigData, TMidiInputConnectionConfigForm>,
    TBuiltinType<TMidiOutputConnection, TMidiOutputConnectionConfigData, TMidiOutputConnectionConfigForm>,
    TBuiltinType<TMQTTConnection, TMQTTConnectionConfigData>,
    TBuiltinType<TXMLOutputConnection, TXMLOutputConnectionConfigData, TXMLOutputConnectionConfigForm>,
    TBuiltinType<TProntoNetControlConnection, TProntoNetControlConnectionConfigData>,
    TBuiltinType<TIkusNetConnection, TIkusNetConnectionConfigData, TIkusNetConnectionConfigForm>,
    TBuiltinType<TSMTPConnection, TSMTPConnectionConfigData, TSMTPConnectionConfigForm>,
    TBuiltinType<TRESTAPIConnection, TRESTAPIConnectionConfigData, TRESTAPIConnectionConfigForm>,
    TBuiltinType<TDHDRESTConnection, TDHDRESTConnectionConfigData, TDHDRESTConnectionConfigForm>,
    TBuiltinType<TLWRPConnection, TLWRPConnectionConfigData, TLWRPConnectionConfigForm>,
    TBuiltinType<TDHD2200Connection, TDHD2200ConnectionConfigData>,
    TBuiltinType<TK8055Connection, TK8055ConnectionConfigData>,
    TBuiltinType<TIOWarriorConnection, TIOWarriorConnectionConfigData, TIOWarriorConnectionConfigForm>,
    TBuiltinType<TStreamDeckHIDConnection, TStreamDeckHIDConnectionConfigData, TBaseHIDConnectionConfigForm>,
    TBuiltinType<TBladeACIConnection, TBladeACIConnectionConfigData, TBladeACIConnectionConfigForm>,
    TBuiltinType<THTTPClientConnection, THTTPClientConnectionConfigData, THTTPClientConnectionConfigForm>,
    TBuiltinType<TWebhooksConnection, TWebhooksConnectionConfigData, TWebhooksConnectionConfigForm>,
    TBuiltinType<TBarionetConnection, TBarionetConnectionConfigData, TBarionetConnectionConfigForm>,
    TBuiltinType<TTimerConnection, TTimerConnectionConfigData, TTimerConnectionConfigForm>,
    TBuiltinType<TSchedulerConnection, TSchedulerConnectionConfigData, TSchedulerConnectionConfigForm>,
    TBuiltinType<TDummyConnection, TDummyConnectionConfigData>,
    TBuiltinType<TGDControlCenterConnection, TGDControlCenterConnectionConfigData, TGDControlCenterConnectionConfigForm>,
    TBuiltinType<TKeyboardConnection, TKeyboardConnectionConfigData, TKeyboardConnectionConfigForm>,
    TBuiltinType<TShellConnection, TShellConnectionConfigData, TShellConnectionConfigForm>,
    TBuiltinType<TVXLWCPConnection, TVXLWCPConnectionConfigData, TVXLWCPConnectionConfigForm>,
    TBuiltinType<TSwitchingManagerConnection, TSwitchingManagerConnectionConfigData, TSwitchingManagerConnectionConfigForm>,
    TBuiltinType<TVideohubConnection, TVideohubConnectionConfigData, TVideoHubConnectionConfigForm>,
    TBuiltinType<TDHDControlAPIConnection, TDHDControlAPIConnectionConfigData, TDHDControlAPIConnectionConfigForm>>;

// Calls iVisit.template operator()<TBuiltinType<...>>() for every row, in order.
template <class TVisitor>
void ForEachBuiltinType(TVisitor&& iVisit)
{
  [&]<class... TRows>(std::tuple<TRows...>*) { (iVisit.template operator()<TRows>(), ...); }(
      static_cast<TBuiltinConnectionTypes*>(nullptr));
}

// Registers every built-in connection type, in the table's order.
void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry);
