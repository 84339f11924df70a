/*
 * Builds the configuration text by hand with fmt::format: one item per registered type in the
 * registry's order, optionally followed by the two large connections, then joined into one JSON
 * array. Doubled braces in the format strings give literal "{" and "}".
 */
#include "support/engine/AllTypesConfig.h"

#include <cctype>
#include <fmt/format.h>

namespace {

std::string IDOfType(size_t iIndex, const std::string& iType)
{
  // The index is one-based and two digits wide, and every non-alphanumeric character becomes "-":
  // index 1 with type "Ember+" gives "t02-ember-".
  std::string id = fmt::format("t{:02}-", iIndex + 1);
  for (char c : iType) id += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '-';
  return id;
}

// "Logics": {"1": {"Name": "Logic 1"}, ...} for 1 .. 4095.
std::string AllLogics()
{
  std::string logics = "{";
  // Only items after the first get a leading comma, giving {"1": {"Name": "Logic 1"}, "2": ...}.
  for (int n = 1; n <= 4095; ++n) logics += fmt::format("{}\"{}\": {{\"Name\": \"Logic {}\"}}", n > 1 ? ", " : "", n, n);
  return logics + "}";
}

} // namespace

TAllTypesConfig MakeAllTypesConfig(const TConnectionTypeRegistry& iRegistry, bool iFullLogicConnections)
{
  TAllTypesConfig result;
  std::vector<std::string> items;
  const auto& types = iRegistry.GetConnectionTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    // Type IDs are plain words: no escaping needed.
    const std::string id = IDOfType(i, types[i].ID);
    items.push_back(fmt::format("{{\"Type\": \"{}\", \"ID\": \"{}\"}}", types[i].ID, id));
    result.IDs.push_back(id);
  }
  if (iFullLogicConnections) {
    const std::string logics = AllLogics();
    items.push_back(fmt::format("{{\"Type\": \"DHDECP\", \"ID\": \"ecp-full\", \"Logics\": {}}}", logics));
    items.push_back(fmt::format("{{\"Type\": \"VirtualCore\", \"ID\": \"vc-full\", \"Logics\": {}}}", logics));
    result.IDs.push_back("ecp-full");
    result.IDs.push_back("vc-full");
  }
  result.Json = "{\"Connections\": [\n";
  // Every item but the last ends with a comma, so the array stays valid JSON.
  for (size_t i = 0; i < items.size(); ++i) result.Json += items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  result.Json += "]}\n";
  return result;
}
