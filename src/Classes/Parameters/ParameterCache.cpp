/*
 * Caches, for each connection, its parameters' descriptions and last states, together with a flat
 * map from "connection/parameter" to caption. Writers take the lock exclusively: static
 * declarations, which replace a connection's set; dynamic declarations, which add or update one
 * entry and are then published on the bus; and state changes, which the bus delivers straight into
 * the publisher's thread. A parameter first seen in a state change is created as dynamic and typed
 * by its reported value. Readers take the lock shared and receive copies, and the list getters
 * sort their copies by NaturalCompare of IDs after releasing it.
 */
#include "Classes/Parameters/ParameterCache.h"

#include "Classes/Text/TextCompare.h"

#include <algorithm>
#include <mutex>

// The receiver exists before the subscription, and the handler reaches the tables through this,
// which is why the destructor drops the receiver first.
TParameterCache::TParameterCache(TSimpleMQBus& iMessageBus)
    : fMessageReceiver(std::make_unique<TSimpleMQThreadReceiver>(iMessageBus))
{
  // Applied as the change is published (in bus order, under the cache's
  // short lock): no thread hop, and readers see a change at once.
  fMessageReceiver->SubscribeDataDirect<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { OnParameterStateChange(iMessage); });
}

TParameterCache::~TParameterCache()
{
  // The handler uses the tables: stop it before they go.
  fMessageReceiver.reset();
}

// Callers hold fLock exclusively. oCreated tells them whether to fill in the type, since a new
// entry starts as a string description with an empty caption.
TParameterCache::TParameterCacheWrapper& TParameterCache::GetOrCreateWrapper(const std::string& iConnection,
                                                                            const std::string& iParameter,
                                                                            bool iIsDynamic, bool& oCreated)
{
  auto connection = fParameterCache.find(iConnection);
  if (connection == fParameterCache.end())
    connection = fParameterCache.emplace(iConnection, TConnectionParameters{}).first;
  TConnectionParameters& parameters = connection->second;
  if (auto found = parameters.find(iParameter); found != parameters.end()) {
    oCreated = false;
    return found->second;
  }
  TParameterCacheWrapper wrapper;
  wrapper.CacheItem.Info = TParameterInfo::CreateForDynamic(iParameter);
  wrapper.CacheItem.IsDynamic = iIsDynamic;
  // The caption is taken before the wrapper is moved into the table.
  std::string caption = wrapper.CacheItem.Info.GetSummary();
  TParameterCacheWrapper& result = parameters.emplace(iParameter, std::move(wrapper)).first->second;
  SetPathCaption(iConnection, iParameter, std::move(caption));
  oCreated = true;
  return result;
}

// Callers hold fLock; null when either the connection or the parameter is absent.
const TParameterCache::TParameterCacheWrapper* TParameterCache::FindWrapper(std::string_view iConnection,
                                                                           std::string_view iParameter) const
{
  auto connection = fParameterCache.find(iConnection);
  if (connection == fParameterCache.end())
    return nullptr;
  auto parameter = connection->second.find(iParameter);
  return parameter == connection->second.end() ? nullptr : &parameter->second;
}

void TParameterCache::SetPathCaption(const std::string& iConnection, const std::string& iParameter,
                                     std::string iCaption)
{
  std::string path;
  path.reserve(iConnection.size() + 1 + iParameter.size());
  // "Mixer" and "Gain" give the key "Mixer/Gain"; an existing caption under that key is replaced.
  path.append(iConnection).append(1, '/').append(iParameter);
  fParameterPathCaptions.insert_or_assign(std::move(path), std::move(iCaption));
}

void TParameterCache::SetStaticParameters(const std::string& iConnection, std::vector<TParameterInfo> iParameters)
{
  std::unique_lock lock(fLock);
  auto connection = fParameterCache.find(iConnection);
  if (connection == fParameterCache.end()) {
    // An empty declaration for an unknown connection creates no entry for it.
    if (iParameters.empty()) return;
    connection = fParameterCache.emplace(iConnection, TConnectionParameters{}).first;
  }
  TConnectionParameters& parameters = connection->second;
  // Dynamic entries survive only when this declaration names them.
  for (auto& [id, wrapper] : parameters)
    wrapper.Marked = wrapper.CacheItem.IsDynamic;

  // Tens of thousands at a time (a MIDI port, a console's logics): a new
  // table gets its room at once (a reserve on a full table could shrink it
  // and rehash every entry), and each description is moved in, not copied.
  if (parameters.empty()) parameters.reserve(iParameters.size());
  // Entries not named keep their state: static ones stay, and a dynamic one that is named loses
  // its mark but keeps IsDynamic, so a later declaration that omits it removes it.
  for (TParameterInfo& info : iParameters) {
    // An existing entry keeps its state; a new one starts from a default state.
    TParameterCacheWrapper& wrapper = parameters.try_emplace(info.ID).first->second;
    // The summary is read before info is moved out on the lines below.
    SetPathCaption(iConnection, info.ID, info.GetSummary());
    // Only the type of the current value is reset; its stored fields are left as they are.
    wrapper.CacheItem.State.CurrentValue.ValueType = info.ValueDefinition.ValueType;
    wrapper.CacheItem.Info = std::move(info);
    wrapper.Marked = false;
  }

  std::erase_if(parameters, [](const auto& iEntry) { return iEntry.second.Marked; });
}

void TParameterCache::RemoveConnection(std::string_view iConnection)
{
  std::unique_lock lock(fLock);
  if (auto connection = fParameterCache.find(iConnection); connection != fParameterCache.end())
    fParameterCache.erase(connection);
}

void TParameterCache::DeclareDynamicParameter(const std::string& iConnection, const TParameterInfo& iInfo)
{
  {
    std::unique_lock lock(fLock);
    bool created;
    TParameterCacheWrapper& wrapper = GetOrCreateWrapper(iConnection, iInfo.ID, true, created);
    // The description is always replaced, but an existing entry keeps its state's type and its
    // static or dynamic kind.
    wrapper.CacheItem.Info = iInfo;
    if (created)
      wrapper.CacheItem.State.CurrentValue.ValueType = iInfo.ValueDefinition.ValueType;
    SetPathCaption(iConnection, iInfo.ID, iInfo.GetSummary());
  }
  // Outside the lock: publishing never waits on the cache.
  fMessageReceiver->PublishData(TDeclareParameterMessage::Create(iConnection, iInfo));
}

void TParameterCache::OnParameterStateChange(const TParameterStateChangeMessage& iMessage)
{
  std::unique_lock lock(fLock);
  bool created;
  TParameterCacheWrapper& wrapper = GetOrCreateWrapper(iMessage.Connection, iMessage.Parameter, true, created);
  // The whole state is replaced, including whether the value is known.
  wrapper.CacheItem.State = iMessage.State;
  // An undeclared parameter is described by the type of what it reports.
  if (created)
    wrapper.CacheItem.Info.ValueDefinition.ValueType = iMessage.State.CurrentValue.ValueType;
}

std::string TParameterCache::GetLongestParameterPath() const
{
  std::shared_lock lock(fLock);
  const std::string* longestConnection = nullptr;
  const std::string* longestParameter = nullptr;
  size_t longest = 0;
  for (const auto& [connection, parameters] : fParameterCache)
    for (const auto& [parameter, wrapper] : parameters)
      if (connection.size() + parameter.size() + 1 > longest) {
        longest = connection.size() + parameter.size() + 1;
        longestConnection = &connection;
        longestParameter = &parameter;
      }
  if (!longestConnection) return {};
  // Built while the lock is still held, as the pointers point into the table.
  return *longestConnection + "/" + *longestParameter;
}

std::vector<std::string> TParameterCache::GetConnections() const
{
  std::shared_lock lock(fLock);
  std::vector<std::string> result;
  result.reserve(fParameterCache.size());
  // Connections whose every entry was removed are still listed.
  for (const auto& [id, parameters] : fParameterCache)
    result.push_back(id);
  return result;
}

namespace {

// These overloads let CollectSorted read the ID both of whole cache items and of descriptions.
const std::string& IdOf(const TParameterCacheItem& iItem)
{
  return iItem.Info.ID;
}
const std::string& IdOf(const TParameterInfo& iInfo)
{
  return iInfo.ID;
}

}  // namespace

template <class T, class F>
std::vector<T> TParameterCache::CollectSorted(std::string_view iConnection, F iProject) const
{
  std::vector<T> copies;
  {
    std::shared_lock lock(fLock);
    auto connection = fParameterCache.find(iConnection);
    // An unknown connection gives an empty list.
    if (connection == fParameterCache.end())
      return copies;
    copies.reserve(connection->second.size());
    for (const auto& [id, wrapper] : connection->second)
      copies.push_back(iProject(wrapper.CacheItem));
  }
  // Sorted outside the lock (the copies are ours), as an index: the compare
  // moves pointers, and every copy is moved once into its place.
  std::vector<T*> order;
  order.reserve(copies.size());
  for (T& copy : copies)
    order.push_back(&copy);
  // std::sort is not stable, so IDs that NaturalCompare rates equal come out in no set order.
  std::sort(order.begin(), order.end(),
            [](const T* iA, const T* iB) { return NaturalCompare(IdOf(*iA), IdOf(*iB)) < 0; });
  std::vector<T> result;
  result.reserve(copies.size());
  for (T* copy : order)
    result.push_back(std::move(*copy));
  return result;
}

std::vector<TParameterCacheItem> TParameterCache::GetParameterCache(std::string_view iConnection) const
{
  return CollectSorted<TParameterCacheItem>(iConnection,
                                            [](const TParameterCacheItem& iItem) { return iItem; });
}

std::vector<TParameterInfo> TParameterCache::GetParametersOfConnection(std::string_view iConnection) const
{
  return CollectSorted<TParameterInfo>(iConnection, [](const TParameterCacheItem& iItem) { return iItem.Info; });
}

template <class T, class F>
bool TParameterCache::TryCopy(std::string_view iConnection, std::string_view iParameter, T& oResult,
                              F iProject) const
{
  std::shared_lock lock(fLock);
  const TParameterCacheWrapper* wrapper = FindWrapper(iConnection, iParameter);
  if (!wrapper)
    return false;
  // Copied under the shared lock; on false oResult is left untouched.
  oResult = iProject(wrapper->CacheItem);
  return true;
}

bool TParameterCache::TryGetParameterCacheItem(std::string_view iConnection, std::string_view iParameter,
                                               TParameterCacheItem& oItem) const
{
  // Returning a reference lets TryCopy assign straight from the cached item, with no temporary
  // copy.
  return TryCopy(iConnection, iParameter, oItem, [](const TParameterCacheItem& iItem) -> const auto& { return iItem; });
}

bool TParameterCache::TryGetParameterInfo(std::string_view iConnection, std::string_view iParameter,
                                          TParameterInfo& oInfo) const
{
  return TryCopy(iConnection, iParameter, oInfo,
                 [](const TParameterCacheItem& iItem) -> const auto& { return iItem.Info; });
}

bool TParameterCache::TryGetParameterState(std::string_view iConnection, std::string_view iParameter,
                                           TParameterState& oState) const
{
  return TryCopy(iConnection, iParameter, oState,
                 [](const TParameterCacheItem& iItem) -> const auto& { return iItem.State; });
}

std::string TParameterCache::GetCaptionOfParameterPath(std::string_view iPath, std::string_view iDefault) const
{
  std::shared_lock lock(fLock);
  auto caption = fParameterPathCaptions.find(iPath);
  // Also answers for paths whose entries were captioned but later left without a caption; iDefault
  // only when the path was never captioned.
  return caption == fParameterPathCaptions.end() ? std::string(iDefault) : caption->second;
}
