#pragma once
// The process-wide table of every known parameter of every connection: its
// description and its latest state.
//
// The engine declares the static parameters of each configured connection;
// every TParameterStateChangeMessage on the bus updates a state (creating an
// entry for a parameter nobody declared); connections may declare parameters
// at run time. Readers query the table directly and always get copies, so no
// caller ever holds a reference into it.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Bus/SimpleMQReceiver.h"

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct TParameterCacheItem {
  TParameterInfo Info;
  TParameterState State;
  // Created by a state change or a run-time declaration rather than by the
  // static declaration (and stays so once created).
  bool IsDynamic = false;
};

class TParameterCache {
public:
  // Subscribes to parameter state changes on iMessageBus; the bus must outlive the cache.
  explicit TParameterCache(TSimpleMQBus& iMessageBus);
  // Leaves the bus first, so no update runs while the table goes.
  ~TParameterCache();

  TParameterCache(const TParameterCache&) = delete;
  TParameterCache& operator=(const TParameterCache&) = delete;

  // Declares a connection's static parameters. Each given info replaces the
  // entry's description (its state stays, with the value's type set to the
  // declared type); dynamic entries not in the list are removed; static entries
  // not in the list are kept.
  void SetStaticParameters(const std::string& iConnection, std::vector<TParameterInfo> iParameters);
  // Drops every entry of the connection (their path captions stay).
  void RemoveConnection(std::string_view iConnection);
  // Declares (or redescribes) one parameter at run time, then publishes a
  // TDeclareParameterMessage for it on the bus.
  void DeclareDynamicParameter(const std::string& iConnection, const TParameterInfo& iInfo);

  // The IDs of all connections that have entries, in no particular order.
  std::vector<std::string> GetConnections() const;
  // Copies of the connection's entries in natural order of their IDs; empty
  // for an unknown connection.
  std::vector<TParameterCacheItem> GetParameterCache(std::string_view iConnection) const;
  std::vector<TParameterInfo> GetParametersOfConnection(std::string_view iConnection) const;

  // False when the connection or the parameter is unknown.
  bool TryGetParameterCacheItem(std::string_view iConnection, std::string_view iParameter,
                                TParameterCacheItem& oItem) const;
  bool TryGetParameterInfo(std::string_view iConnection, std::string_view iParameter, TParameterInfo& oInfo) const;
  bool TryGetParameterState(std::string_view iConnection, std::string_view iParameter, TParameterState& oState) const;

  // The caption stored for "connection/parameter", else iDefault. A stored
  // caption may be empty (undeclared parameters); then that empty text is returned.
  std::string GetCaptionOfParameterPath(std::string_view iPath, std::string_view iDefault) const;
  // The longest path (connection ID, "/", parameter ID) in the table, in
  // bytes; empty for an empty table. Views size their path boxes by it.
  std::string GetLongestParameterPath() const;

  // The cache's own bus endpoint (state changes are applied as they are published).
  TSimpleMQThreadReceiver& Receiver() { return *fMessageReceiver; }

private:
  struct TParameterCacheWrapper {
    TParameterCacheItem CacheItem;
    bool Marked = false;  // used only while declaring static parameters
  };

  // Lets lookups by std::string_view go without building a std::string.
  struct TStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view iText) const noexcept { return std::hash<std::string_view>()(iText); }
  };
  template <class T>
  using TStringMap = std::unordered_map<std::string, T, TStringHash, std::equal_to<>>;
  using TConnectionParameters = TStringMap<TParameterCacheWrapper>;

  // Under the exclusive lock. oCreated tells whether the entry is new.
  TParameterCacheWrapper& GetOrCreateWrapper(const std::string& iConnection, const std::string& iParameter,
                                             bool iIsDynamic, bool& oCreated);
  // Under the lock; null when unknown.
  const TParameterCacheWrapper* FindWrapper(std::string_view iConnection, std::string_view iParameter) const;
  void SetPathCaption(const std::string& iConnection, const std::string& iParameter, std::string iCaption);
  // Under the shared lock: iProject's part of one entry, copied into oResult.
  template <class T, class F>
  bool TryCopy(std::string_view iConnection, std::string_view iParameter, T& oResult, F iProject) const;
  template <class T, class F>
  std::vector<T> CollectSorted(std::string_view iConnection, F iProject) const;

  void OnParameterStateChange(const TParameterStateChangeMessage& iMessage);

  // Readers share it; writers hold it alone. Never held while publishing.
  mutable std::shared_mutex fLock;
  TStringMap<TConnectionParameters> fParameterCache;
  TStringMap<std::string> fParameterPathCaptions;
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
};
