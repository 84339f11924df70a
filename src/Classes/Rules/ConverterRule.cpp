/*
 * Reads and writes converter rules and their folder tree as persistent objects, and renames
 * connection IDs inside rule paths. Each SetConfig fills a fresh local record and moves it into
 * *this only at the end, so a read that throws part-way leaves the target unchanged. A null config
 * is replaced by an empty object, so every key takes its default. The folder methods recurse
 * through ReadObjects and WriteObjects into sub-folders and rules.
 */
#include "Classes/Rules/ConverterRule.h"

#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Storage/PersistentStorage.h"

#include <limits>

namespace {

// The list of records stored under iName (ReadRecordList: a list or an item
// in another form raises its error, naming the path).
template <typename T>
std::vector<T> ReadObjects(const IPersistentObjectPtr& iConfig, std::string_view iName)
{
  // Each item is read into a newly appended default element. If an item throws, the exception
  // leaves and the local vector is discarded with it.
  std::vector<T> result;
  ReadRecordList(*iConfig, iName,
                 [&](int, const IPersistentObjectPtr& iItem) { result.emplace_back().SetConfig(iItem); });
  return result;
}

template <typename T>
void WriteObjects(const IPersistentObjectPtr& iConfig, std::string_view iName, const std::vector<T>& iItems)
{
  // An empty list writes no key at all. On reading, a missing key gives an empty list.
  if (iItems.empty())
    return;
  const IPersistentArrayPtr array = iConfig->CreateArray(iName);
  for (const auto& item : iItems)
    array->Add(item.GetConfig());
}

void WriteConversions(const IPersistentObjectPtr& iConfig, const std::vector<TValueConversion>& iConversions)
{
  // Same rule as WriteObjects: an empty list writes no key.
  if (!iConversions.empty())
    iConfig->SetArray("Conversions", ConversionsToArray(iConversions));
}

std::vector<TValueConversion> ReadConversions(const IPersistentObjectPtr& iConfig)
{
  return ReadObjects<TValueConversion>(iConfig, "Conversions");
}

const IPersistentObjectPtr& OrEmpty(const IPersistentObjectPtr& iConfig, IPersistentObjectPtr& ioEmpty)
{
  // Returns either the caller's pointer or ioEmpty. The caller must keep ioEmpty alive while it
  // uses the reference, which is why each SetConfig holds it as a local.
  if (iConfig)
    return iConfig;
  ioEmpty = NewPersistentObject();
  return ioEmpty;
}

// A path that begins with iOldID + "/" gets iNewID in place of iOldID.
void ReplacePathConnection(std::string& ioPath, std::string_view iOldID, std::string_view iNewID)
{
  // Example with old ID "a": "a/x" becomes "b/x". "ab/x" and a bare "a" stay unchanged, because
  // the character after the ID must be "/".
  if (ioPath.size() > iOldID.size() && ioPath.compare(0, iOldID.size(), iOldID) == 0 && ioPath[iOldID.size()] == '/')
    ioPath.replace(0, iOldID.size(), iNewID);
}

} // namespace

// ---------------------------------------------------------------------------

IPersistentObjectPtr TRuleDestination::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  result->SetStringDef("Parameter", Parameter, "");
  WriteConversions(result, Conversions);
  result->SetNumberDef("FeedbackSuppression", FeedbackSuppression, 0);
  return result;
}

void TRuleDestination::SetConfig(const IPersistentObjectPtr& iConfig)
{
  IPersistentObjectPtr empty;
  const IPersistentObjectPtr& config = OrEmpty(iConfig, empty);
  TRuleDestination r;
  r.Parameter = config->FindString("Parameter", "");
  r.Conversions = ReadConversions(config);
  // The field is 32 bits wide; a larger stored number saturates instead of wrapping.
  const int64_t suppression = config->FindInteger("FeedbackSuppression", 0);
  // Example: a stored 5000000000 becomes 2147483647, and anything below the int32 minimum becomes
  // that minimum.
  r.FeedbackSuppression = static_cast<int32_t>(std::clamp<int64_t>(
      suppression, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  *this = std::move(r);
}

// ---------------------------------------------------------------------------

TConverterRule TConverterRule::New()
{
  // Returns the default-initialised record. ConditionFilter starts as a filter through its member
  // initializer.
  return TConverterRule();
}

TConverterRule TConverterRule::NewFromSource(std::string iSource)
{
  TConverterRule rule = New();
  rule.Source = std::move(iSource);
  return rule;
}

IPersistentObjectPtr TConverterRule::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  // Each setter returns the object, so the calls chain.
  result->SetBooleanDef("Enabled", Enabled, true)
      ->SetBooleanDef("NoLogging", NoLogging, false)
      ->SetStringDef("Description", Description, "")
      ->SetStringDef("Source", Source, "");
  WriteObjects(result, "Destinations", Destinations);
  // The Condition object is written only when there is a condition path or at least one filter
  // value. Otherwise the key is absent and reads back as empty.
  if (!Condition.empty() || !ConditionFilter.FilterValues.empty()) {
    const IPersistentObjectPtr condition = result->CreateObject("Condition");
    condition->SetStringDef("Parameter", Condition, "");
    condition->SetObject("Filter", ConditionFilter.GetConfig());
  }
  WriteConversions(result, Conversions);
  result->SetStringDef("LUAScript", LUAScript, "");
  return result;
}

void TConverterRule::SetConfig(const IPersistentObjectPtr& iConfig)
{
  IPersistentObjectPtr empty;
  const IPersistentObjectPtr& config = OrEmpty(iConfig, empty);
  TConverterRule r = New();
  r.Enabled = config->FindBoolean("Enabled", true);
  r.NoLogging = config->FindBoolean("NoLogging", false);
  r.Description = config->FindString("Description", "");
  r.Source = config->FindString("Source", "");
  r.Destinations = ReadObjects<TRuleDestination>(config, "Destinations");
  const IPersistentObjectPtr condition = ReadObjectSetting(*config, "Condition");
  r.Condition = condition->FindString("Parameter", "");
  if (condition->HasName("Filter")) {
    const IPersistentObjectPtr filter = ReadObjectSetting(*condition, "Filter", "Condition/Filter");
    // The filter is read through a reader labelled "Condition/Filter", and Finish is called once
    // that read is done.
    TSettingRecordsReader reader;
    reader.Read("Condition/Filter", [&] { r.ConditionFilter.SetConfig(filter); });
    reader.Finish();
  }
  // Whatever the stored "Type" said, the condition is tested by a filter.
  r.ConditionFilter.ConversionType = ctFilter;
  r.Conversions = ReadConversions(config);
  r.LUAScript = config->FindString("LUAScript", "");
  *this = std::move(r);
}

bool TConverterRule::Matches(std::string_view iConnection, std::string_view iParameter,
                             const TParameterValue& /*iValue*/) const
{
  // Compared piecewise: this runs for every rule on every change, so no
  // path text is built.
  if (!Enabled || Source.size() != iConnection.size() + 1 + iParameter.size())
    return false;
  const std::string_view source(Source);
  // Example: connection "c1" and parameter "t" need Source "c1/t". The length 2 + 1 + 1 = 4 is
  // checked first, then the three pieces are compared.
  return source.substr(0, iConnection.size()) == iConnection && source[iConnection.size()] == '/' &&
         source.substr(iConnection.size() + 1) == iParameter;
}

void TConverterRule::ReplaceConnectionID(std::string_view iOldID, std::string_view iNewID)
{
  // Each path goes through the same prefix rule. A Source equal to the old ID with no "/" after it
  // is left alone.
  ReplacePathConnection(Source, iOldID, iNewID);
  ReplacePathConnection(Condition, iOldID, iNewID);
  for (auto& destination : Destinations)
    ReplacePathConnection(destination.Parameter, iOldID, iNewID);
}

// ---------------------------------------------------------------------------

void TConverterRuleFolder::Clear()
{
  Name.clear();
  Folders.clear();
  Rules.clear();
}

IPersistentObjectPtr TConverterRuleFolder::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  result->SetStringDef("Name", Name, "");
  WriteObjects(result, "Folders", Folders);
  WriteObjects(result, "Rules", Rules);
  return result;
}

void TConverterRuleFolder::SetConfig(const IPersistentObjectPtr& iConfig)
{
  IPersistentObjectPtr empty;
  const IPersistentObjectPtr& config = OrEmpty(iConfig, empty);
  TConverterRuleFolder r;
  r.Name = config->FindString("Name", "");
  // Each sub-folder's SetConfig reads its own subtree. A throw anywhere unwinds past the local r,
  // so this folder keeps its old contents.
  r.Folders = ReadObjects<TConverterRuleFolder>(config, "Folders");
  r.Rules = ReadObjects<TConverterRule>(config, "Rules");
  *this = std::move(r);
}

int TConverterRuleFolder::GetRuleCount() const
{
  int count = 0;
  // Counts through Traverse, so rules in all nested folders are included.
  Traverse([&count](const TConverterRule&) { ++count; });
  return count;
}

void TConverterRuleFolder::ReplaceConnectionID(std::string_view iOldID, std::string_view iNewID)
{
  // Each path is renamed on its own, so the visiting order does not affect the result.
  for (auto& folder : Folders)
    folder.ReplaceConnectionID(iOldID, iNewID);
  for (auto& rule : Rules)
    rule.ReplaceConnectionID(iOldID, iNewID);
}
