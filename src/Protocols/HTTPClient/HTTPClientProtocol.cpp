/*
 * Turns a JSON reply into parameter leaves. FlattenJsonReply parses the text and hands the root to
 * the recursive Flatten, which walks arrays and objects and appends one leaf per scalar.
 * JsonNumberValue picks integer or float for each number.
 */
#include "Protocols/HTTPClient/HTTPClientProtocol.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/format.h>

#include <cmath>

namespace {

void Flatten(const IPersistentStoragePtr& iNode, const std::string& iPath, int iDepth,
             std::vector<THTTPClientLeaf>& ioLeaves)
{
  // The count is checked before the push, so at most cHTTPClientMaxJsonLeaves leaves are kept. The
  // next one raises, and FlattenJsonReply returns nothing.
  const auto add = [&](TParameterValue iValue) {
    if (ioLeaves.size() >= cHTTPClientMaxJsonLeaves)
      throw EHTTPClientReplyError(fmt::format("JSON reply has more than {} values", cHTTPClientMaxJsonLeaves));
    ioLeaves.push_back({iPath, std::move(iValue)});
  };
  // Only arrays and objects check depth. The root has depth 0, so containers may sit at depths
  // 0..63 and one at depth 64 raises.
  const auto enter = [&] {
    if (iDepth >= cHTTPClientMaxJsonDepth)
      throw EHTTPClientReplyError(fmt::format("JSON reply nested deeper than {} levels", cHTTPClientMaxJsonDepth));
  };
  switch (iNode->GetType()) {
    case ptNull: add(TParameterValue::FromString("")); break;
    case ptNumber: add(JsonNumberValue(iNode->AsNumber()->GetValue())); break;
    case ptString: add(TParameterValue::FromString(iNode->AsString()->GetValue())); break;
    case ptBoolean: add(TParameterValue::FromBoolean(iNode->AsBoolean()->GetValue())); break;
    case ptArray: {
      enter();
      const IPersistentArrayPtr array = iNode->AsArray();
      // Example: [5, {"x": true}] under "data" gives "data/0" = 5 and "data/1/x" = true; an empty
      // array adds nothing.
      for (int i = 0; i < array->GetCount(); ++i)
        Flatten(array->GetItem(i), fmt::format("{}/{}", iPath, i), iDepth + 1, ioLeaves);
      break;
    }
    case ptObject: {
      enter();
      const IPersistentObjectPtr object = iNode->AsObject();
      std::vector<std::string> names;
      object->GetNames(names);
      for (const std::string& name : names)
        Flatten(object->GetValue(name), iPath + "/" + name, iDepth + 1, ioLeaves);
      break;
    }
    case ptDateTime: break;  // no node has this kind
  }
}

}  // namespace

TParameterValue JsonNumberValue(double iNumber)
{
  // 2^63 is the first double beyond int64_t; -2^63 is still inside.
  constexpr double cLimit = 9223372036854775808.0;
  // The range test keeps the cast defined. 3.0 becomes integer 3, while 2.5, 1e19, infinity and
  // NaN stay floats.
  if (std::isfinite(iNumber) && std::trunc(iNumber) == iNumber && iNumber >= -cLimit && iNumber < cLimit)
    return TParameterValue::FromInteger(static_cast<int64_t>(iNumber));
  return TParameterValue::FromFloat(iNumber);
}

std::vector<THTTPClientLeaf> FlattenJsonReply(std::string_view iText, std::string_view iRoot)
{
  std::vector<THTTPClientLeaf> leaves;
  Flatten(ParsePersistentStorage(iText), std::string(iRoot), 0, leaves);
  return leaves;
}
