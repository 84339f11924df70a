#pragma once
// The data model of converter rules: a rule watches one source parameter and
// writes to destination parameters; rules live in a tree of named folders.
//
// All three records are plain values: copying a folder copies its whole tree.
// Nothing in them changes behind the caller's back (conversions share their
// compiled patterns immutably), so one tree may be read by any number of
// threads at once, e.g. as an immutable snapshot behind a shared_ptr.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Storage/PersistentStorageInterface.h"
#include "Classes/Rules/ValueConversion.h"

struct TRuleDestination {
  // Parameter path: connection ID, "/", parameter name.
  std::string Parameter;
  std::vector<TValueConversion> Conversions;
  // Milliseconds; 0 means none.
  int32_t FeedbackSuppression = 0;

  IPersistentObjectPtr GetConfig() const;
  // Missing keys read as empty. A list or object stored in another form (or a
  // list item that is no object) raises ESettingOutOfRange naming its path
  // ("Conversions/2 ..."); this destination then stays as it was.
  void SetConfig(const IPersistentObjectPtr& iConfig);

  bool operator==(const TRuleDestination&) const = default;
};

struct TConverterRule {
  bool Enabled = true;
  std::string Description;
  bool NoLogging = false;
  std::string Source;
  std::vector<TRuleDestination> Destinations;
  std::vector<TValueConversion> Conversions;
  std::string Condition;
  TValueConversion ConditionFilter{ctFilter};
  std::string LUAScript;

  // An enabled rule with a filter as condition filter, everything else empty.
  static TConverterRule New();
  static TConverterRule NewFromSource(std::string iSource);

  IPersistentObjectPtr GetConfig() const;
  // Reads the whole rule (missing keys take their defaults). A list or object
  // stored in another form raises ESettingOutOfRange naming its path
  // ("Destinations \"ok1/x\" is not a list"); this rule then stays as it was.
  void SetConfig(const IPersistentObjectPtr& iConfig);

  // Enabled and Source equal to iConnection + "/" + iParameter (case-sensitive).
  // The value is not looked at.
  bool Matches(std::string_view iConnection, std::string_view iParameter, const TParameterValue& iValue) const;

  // Paths in Source, Condition and the destinations that begin with
  // iOldID + "/" get iNewID in place of iOldID.
  void ReplaceConnectionID(std::string_view iOldID, std::string_view iNewID);

  bool operator==(const TConverterRule&) const = default;
};

using TConverterRoleCallback = std::function<void(const TConverterRule&)>;

struct TConverterRuleFolder {
  std::string Name;
  std::vector<TConverterRuleFolder> Folders;
  std::vector<TConverterRule> Rules;

  void Clear();

  IPersistentObjectPtr GetConfig() const;
  // Reads the whole tree. A list or object stored in another form anywhere
  // raises ESettingOutOfRange naming its path from this folder
  // ("Folders/1/Rules/2/Destinations ..."); this folder then stays as it was.
  void SetConfig(const IPersistentObjectPtr& iConfig);

  // Every rule of the tree, depth first: the sub-folders in order (each with
  // its own sub-folders before its own rules), then this folder's rules.
  template <typename F>
  void Traverse(F&& iCallback) const
  {
    for (const auto& folder : Folders)
      folder.Traverse(iCallback);
    for (const auto& rule : Rules)
      iCallback(static_cast<const TConverterRule&>(rule));
  }
  void Traverse(const TConverterRoleCallback& iCallback) const { Traverse<const TConverterRoleCallback&>(iCallback); }

  int GetRuleCount() const;

  // TConverterRule::ReplaceConnectionID on every rule of the tree (a renamed
  // connection).
  void ReplaceConnectionID(std::string_view iOldID, std::string_view iNewID);

  bool operator==(const TConverterRuleFolder&) const = default;
};
