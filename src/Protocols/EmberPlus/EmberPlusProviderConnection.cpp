/*
 * Serves the parameter cache as a Glow tree over TCP and links the tree to the bus in both
 * directions. The constructor declares the tree from the cache, then creates the TCP server and
 * the bus receiver. Server handler calls go to fProvider with the client's address as its handle.
 * The provider's callbacks go back to clients, but only through fClients under fClientsLock, or
 * onto the bus as set-value requests. Bus state changes update the same paths that DeclareTree
 * built.
 */
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"

#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Protocols/EmberPlus/EmberPlusProtocol.h"
#include "Protocols/EmberPlus/Codec/EmberPlusCommon.h"
#include "Protocols/EmberPlus/Codec/EmberPlusProvider.h"

#include <fmt/printf.h>

const TSettingsTable& TEmberPlusProviderConnectionConfigData::SettingsTable()
{
  using T = TEmberPlusProviderConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseConnectionConfigData::SettingsTable(), {
      Setting("Port", &T::Port, 9000).MissingKeepsCurrent().Limits(1, 65535)
          .Caption("Port:").Group("TCP Settings"),
      Setting("BindIP", &T::BindIP).MissingKeepsCurrent().Caption("Bind IP:").Group("TCP Settings"),
      // Seconds; checked on a client's silence (once a second), so 0 floods nobody.
      Setting("KeepaliveInterval", &T::KeepaliveInterval, 10).MissingKeepsCurrent().Limits(0, 86400)
          .Caption("Keepalive Interval (seconds):").Group("TCP Settings"),
      Setting("ReadTimeout", &T::ReadTimeout, 20).MissingKeepsCurrent().Limits(0, 86400)
          .Caption("Read Timeout (seconds):").Group("TCP Settings"),
      Setting("FilterConnection", &T::FilterConnection),  // the dialog's own combo box
      Setting("ParameterFilter", &T::ParameterFilter)
          .Page("Filter").Group("Parameter Filter (Regular Expressions)")
          .Placeholder("One regular expression per line, for example:\n^mixer/fader/"),
  });
  return cTable;
}

namespace {

// paRead maps to Read and paWrite to Write; every other access is served as ReadWrite.
EGlowAccess GlowAccessOf(TParameterAccess iAccess)
{
  switch (iAccess) {
    case paRead: return GlowAccess_Read;
    case paWrite: return GlowAccess_Write;
    default: return GlowAccess_ReadWrite;
  }
}

}  // namespace

// fFilterConnection is copied once and is const, so every callback and update uses the connection
// chosen at creation.
TEmberPlusProviderConnection::TEmberPlusProviderConnection(const TConnectionContext& iContext,
                                                           TBaseConnectionConfigData& iConfigData)
  : TConnectionOf(iContext, iConfigData), fFilterConnection(ConfigData().FilterConnection)
{
  const auto& config = ConfigData();
  // The provider reads time only through this callable, which holds its own copy of the context's
  // tick clock.
  fProvider = std::make_unique<TEmberPlusProvider>([clock = fContext.Timings.TickClock] { return clock(); });
  fProvider->SetKeepaliveInterval(config.KeepaliveInterval);
  fProvider->SetReadTimeout(config.ReadTimeout);
  // Each handle is a TTCPServerClient address given to AddClient. Looking it up in fClients under
  // the lock makes a callback for a client already erased by ClientDisconnected do nothing.
  fProvider->OnClientOutputReady = [this](TEmberPlusProvider&, void* iHandle) {
    std::lock_guard guard(fClientsLock);
    if (auto* client = static_cast<TTCPServerClient*>(iHandle); fClients.contains(client))
      client->OutputReady();
  };
  fProvider->OnClientTimeout = [this](TEmberPlusProvider&, void* iHandle) {
    std::lock_guard guard(fClientsLock);
    if (auto* client = static_cast<TTCPServerClient*>(iHandle); fClients.contains(client)) {
      LogFmt(llError, "Read timeout from %s", client->PeerIP());
      client->Disconnect();
    }
  };
  fProvider->OnClientDropped = [this](TEmberPlusProvider&, void* iHandle) {
    std::lock_guard guard(fClientsLock);
    if (auto* client = static_cast<TTCPServerClient*>(iHandle); fClients.contains(client)) {
      LogFmt(llError, "Write error: %s", "client " + client->PeerIP() + " asks for more than it reads");
      client->Disconnect();
    }
  };
  // With a filter connection the tree root holds that connection's parameters, so path "fader/1"
  // is mixer/fader/1 when the filter is "mixer". Otherwise the path is split after "Connections/",
  // and any other path is ignored.
  fProvider->OnParameterValueReceived = [this](TEmberPlusProvider&, TGlowTreeParameter* iParameter,
                                               const TGlowTreeValue& iValue) {
    TEmberWriteTarget target;
    if (!fFilterConnection.empty()) {
      target = {fFilterConnection, iParameter->IdentifierPath()};
    } else if (auto split = SplitEmberProviderPath(iParameter->IdentifierPath())) {
      target = std::move(*split);
    } else {
      return;
    }
    TParameterInfo info;
    // A write is refused only when the cache knows the parameter and marks it paRead; an unknown
    // parameter or a missing cache lets the write through.
    if (fContext.ParameterCache != nullptr &&
        fContext.ParameterCache->TryGetParameterInfo(target.Connection, target.Parameter, info) &&
        info.Access == paRead) {
      LogDebugFmt("Write to read-only parameter %s/%s refused", target.Connection, target.Parameter);
      return;
    }
    // The Glow value is converted with the parameter's EffectiveFactor, which undoes the scaling
    // EmberWriteValue applies.
    PublishData(TSetParameterValueMessage::Create(target.Connection, target.Parameter,
                                                  GlowValueToParameterValue(iValue, iParameter->EffectiveFactor()),
                                                  ""));
  };
  // This runs before the TCP server and the bus receiver exist, so neither can reach the provider
  // while the tree is being filled.
  DeclareTree();

  TTCPServerOptions options;
  options.BindIP = config.BindIP;
  // A port of 0 passes through here, and GetPort then reports the port the server picked; DoStart
  // rejects anything outside 0..65535.
  options.Port = static_cast<uint16_t>(std::clamp(config.Port, 0, 65535));
  options.WriteTimeout = fContext.Timings.ServerWriteTimeout;
  options.ThreadName = "EmberProvider " + fConnectionID;
  options.Name = "Ember+ provider";
  options.OnLog = [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); };
  fTCPServer = std::make_unique<TTCPServer>(std::move(options), static_cast<ITCPServerHandler&>(*this));

  fParameterMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fContext.MessageBus);
  fParameterMessageReceiver->SetQueueName("EmberProvider " + fConnectionID);
  fParameterMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
    [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { ParameterStateChanged(iMessage); });
}

// The receiver and the server are stopped before any member is destroyed. Members go in reverse
// order, so fClients and fClientsLock would otherwise be gone while server threads could still
// reach the provider's callbacks.
TEmberPlusProviderConnection::~TEmberPlusProviderConnection()
{
  fParameterMessageReceiver.reset();
  fTCPServer->Stop();
}

uint16_t TEmberPlusProviderConnection::GetPort() const
{
  return fTCPServer->GetPort();
}

size_t TEmberPlusProviderConnection::ClientCount() const
{
  return fTCPServer->ClientCount();
}

bool TEmberPlusProviderConnection::PassesFilter(std::string_view iName) const
{
  // Unlike fFilterConnection, the filter list is read from ConfigData on each call.
  return MatchesEmberParameterFilter(ConfigData().ParameterFilter, iName);
}

// With no filter connection, ID "fader/1" of connection "mixer" is filtered as "mixer/fader/1" and
// served at "Connections/mixer/fader/1". With filter "mixer" both the name and the path are
// "fader/1". A known value is declared with that value, and any other parameter is declared with
// its type only.
void TEmberPlusProviderConnection::DeclareTree()
{
  if (fContext.ParameterCache == nullptr)
    return;
  for (const auto& connection : fContext.ParameterCache->GetConnections()) {
    if (!fFilterConnection.empty() && connection != fFilterConnection)
      continue;
    for (const auto& item : fContext.ParameterCache->GetParameterCache(connection)) {
      const std::string name = fFilterConnection.empty() ? connection + "/" + item.Info.ID : item.Info.ID;
      if (!PassesFilter(name))
        continue;
      const std::string path = fFilterConnection.empty() ? std::string(cEmberConnectionsNode) + "/" + name : name;
      const auto access = GlowAccessOf(item.Info.Access);
      // One parameter whose path clashes with another (a/1 and a/1/b) is left
      // out; the rest of the tree is served.
      try {
        if (item.State.ValueKnown)
          fProvider->DeclareParameterWithValue(path, item.Info.Caption,
                                               ParameterValueToGlowValue(item.State.CurrentValue), access);
        else
          fProvider->DeclareParameterWithType(path, item.Info.Caption,
                                              ParameterTypeToGlowType(item.Info.ValueDefinition.ValueType), access);
      } catch (const EGlowTreeError& e) {
        LogFmt(llWarning, "Parameter %s not provided: %s", name, e.what());
      }
    }
  }
}

// This builds names and paths the same way as DeclareTree, so an update reaches the parameter
// declared there. A path that was filtered out or clashed throws EGlowTreeError, which is only
// logged at debug level.
void TEmberPlusProviderConnection::ParameterStateChanged(const TParameterStateChangeMessage& iMessage)
{
  std::string path;
  if (fFilterConnection.empty()) {
    const std::string name = iMessage.Connection + "/" + iMessage.Parameter;
    if (!PassesFilter(name))
      return;
    path = std::string(cEmberConnectionsNode) + "/" + name;
  } else {
    if (iMessage.Connection != fFilterConnection || !PassesFilter(iMessage.Parameter))
      return;
    path = iMessage.Parameter;
  }
  try {
    fProvider->SetParameterValue(path, ParameterValueToGlowValue(iMessage.State.CurrentValue), true);
  } catch (const EGlowTreeError& e) {
    LogDebugFmt("Parameter %s not provided: %s", path, e.what());
  }
}

// The base start runs first, then an out-of-range port throws before the server starts listening.
void TEmberPlusProviderConnection::DoStart()
{
  TBaseConnection::DoStart();
  if (ConfigData().Port < 0 || ConfigData().Port > 65535)
    throw EMessage(fmt::sprintf("Invalid port: %d", ConfigData().Port));
  fTCPServer->Start();
}

// The order is the same as in the destructor: bus updates stop first, then the server.
void TEmberPlusProviderConnection::DoStop()
{
  TBaseConnection::DoStop();
  fParameterMessageReceiver.reset();
  fTCPServer->Stop();
}

// The client goes into fClients before AddClient, so provider callbacks for the new client already
// find it.
void TEmberPlusProviderConnection::ClientConnected(TTCPServerClient& iClient)
{
  LogFmt(llInfo, "Connect from %s", iClient.PeerIP());
  {
    std::lock_guard guard(fClientsLock);
    fClients.insert(&iClient);
  }
  fProvider->AddClient(&iClient);
}

// The client leaves fClients before RemoveClient, so any provider callback racing this removal is
// ignored.
void TEmberPlusProviderConnection::ClientDisconnected(TTCPServerClient& iClient)
{
  LogFmt(llInfo, "Disconnect from %s", iClient.PeerIP());
  {
    std::lock_guard guard(fClientsLock);
    fClients.erase(&iClient);
  }
  fProvider->RemoveClient(&iClient);
}

// These calls pass straight through, with the client's address as the provider's handle.
void TEmberPlusProviderConnection::ClientDataReceived(TTCPServerClient& iClient, std::span<const uint8_t> iData)
{
  fProvider->ClientDataReceived(&iClient, iData);
}

void TEmberPlusProviderConnection::ClientNoDataReceived(TTCPServerClient& iClient)
{
  fProvider->ClientNoDataReceived(&iClient);
}

std::vector<uint8_t> TEmberPlusProviderConnection::TakeClientOutput(TTCPServerClient& iClient)
{
  return fProvider->TakeClientOutput(&iClient);
}

void TEmberPlusProviderConnection::ClientFailed(TTCPServerClient& iClient, const std::string& iError,
                                                bool iWhileWriting)
{
  // A write error is logged without the peer address, and a read error is logged with it; in both
  // cases this method only logs.
  if (iWhileWriting)
    LogFmt(llError, "Write error: %s", iError);
  else
    LogFmt(llError, "%s: %s", iClient.PeerIP(), iError);
}
