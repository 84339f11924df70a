/*
 * Parses the Dummy type's configuration lines into parameters and serves writes to them.
 * GetEffectiveParameters is the one parser; the parameter list, the constructor's name map and
 * DoStart's initial reports each re-run it on the same lines. Plain parameters accept any write
 * and echo it back without keeping state. Extended strings keep their text in
 * fExtendedParameterValues, change it through the operations value, append, backspace and clear,
 * and always report the result under "name/value".
 */
#include "Protocols/Dummy/DummyConnection.h"

#include "Classes/Text/Blanks.h"
#include "Classes/Text/Utf8.h"

#include <unordered_set>

namespace {

// The non-empty pieces between commas.
std::vector<std::string_view> SplitPieces(std::string_view iLine)
{
  // Walks up to pos == size, so a last piece without a trailing comma is still taken. Tracing
  // "a,,I": "a" is taken, the empty piece between the two commas is skipped, then "I" is taken.
  // Pieces are not trimmed here.
  std::vector<std::string_view> result;
  size_t pos = 0;
  while (pos <= iLine.size()) {
    size_t comma = iLine.find(',', pos);
    if (comma == std::string_view::npos) comma = iLine.size();
    if (comma > pos) result.push_back(iLine.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return result;
}

// The letter must match exactly after trimming. "E", "S", an unknown letter and an empty type all
// give a string definition; oExtended is set only for "E".
TParameterValueDefinition DefinitionOfType(std::string_view iType, bool& oExtended)
{
  oExtended = false;
  if (iType == "B") return TParameterValueDefinition::NewBoolean();
  if (iType == "I") return TParameterValueDefinition::NewInteger();
  if (iType == "F") return TParameterValueDefinition::NewFloat();
  if (iType == "T") return TParameterValueDefinition::NewTrigger();
  oExtended = iType == "E";
  return TParameterValueDefinition::NewString();
}

constexpr std::string_view cValueOperation = "value";

}  // namespace

// The names set keeps only the first line of each name, and result keeps the order of those first
// lines.
std::vector<TDummyParameterInfo> GetEffectiveParameters(const std::vector<std::string>& iLines)
{
  std::vector<TDummyParameterInfo> result;
  std::unordered_set<std::string> names;
  for (const std::string& line : iLines) {
    const std::vector<std::string_view> pieces = SplitPieces(line);
    if (pieces.empty()) continue;
    // The name is trimmed, so "flag " and "flag" count as the same name.
    std::string name(TrimBlanks(pieces[0]));
    if (!names.insert(name).second) continue;  // the first line of a name wins

    TDummyParameterInfo info;
    const std::string_view type = pieces.size() > 1 ? TrimBlanks(pieces[1]) : std::string_view();
    TParameterValueDefinition definition = DefinitionOfType(type, info.Extended);
    // A value exists only when a third non-empty piece exists; "a,I," has two pieces and no value.
    // The text is assigned into a value created with the definition's type, so "level,I,5" stores
    // the integer 5.
    if (pieces.size() > 2) {
      info.ValueKnown = true;
      info.Value = TParameterValue::Create(definition.ValueType);
      info.Value.Assign(TParameterValue::FromString(std::string(TrimBlanks(pieces[2]))));
    }
    info.ParameterInfo = TParameterInfo::Create(std::move(name), "", "", std::move(definition), paReadWrite);
    result.push_back(std::move(info));
  }
  return result;
}

// ---------------------------------------------------------------------------
// TDummyConnectionConfigData

const TSettingsTable& TDummyConnectionConfigData::SettingsTable()
{
  // The page "Parameters" shows one line per text line, blank lines included
  // (the connection skips them).
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Parameters", &TDummyConnectionConfigData::Parameters).Page("Parameters")
          .Placeholder("One per line: name,type,value (type B, I, F, S, E or T)\nstudio/onair,B,false"),
  });
  return cTable;
}

void TDummyConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // A plain parameter is listed as parsed. An extended one becomes four parameters: "/value"
  // readable and writable, and "/append", "/backspace" and "/clear" write-only.
  for (const TDummyParameterInfo& parameter : GetEffectiveParameters(Parameters)) {
    if (!parameter.Extended) {
      iAdd(parameter.ParameterInfo);
      continue;
    }
    const std::string& name = parameter.ParameterInfo.ID;
    iAdd(TParameterInfo::Create(name + "/value", "", "", TParameterValueDefinition::NewString(), paReadWrite));
    iAdd(TParameterInfo::Create(name + "/append", "Append String", "", TParameterValueDefinition::NewString(),
                                paWrite));
    iAdd(TParameterInfo::Create(name + "/backspace", "Backspace", "", TParameterValueDefinition::NewTrigger(),
                                paWrite));
    iAdd(TParameterInfo::Create(name + "/clear", "Clear Value", "", TParameterValueDefinition::NewTrigger(),
                                paWrite));
  }
}

// ---------------------------------------------------------------------------
// TDummyConnection

TDummyConnection::TDummyConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  // The name map is built once from the configuration at construction; DoSetParameter resolves
  // names against it.
  for (TDummyParameterInfo& parameter : GetEffectiveParameters(ConfigData().Parameters))
    fEffectiveParameters.emplace(parameter.ParameterInfo.ID, std::move(parameter));
}

// The base start runs first. After it, only lines with an initial value are reported.
void TDummyConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  // Report in line order, so a start always looks the same.
  for (const TDummyParameterInfo& line : GetEffectiveParameters(ConfigData().Parameters)) {
    if (!line.ValueKnown) continue;
    const std::string& name = line.ParameterInfo.ID;
    if (!line.Extended) {
      UpdateParameter(name, line.Value, false);
      continue;
    }
    // An extended parameter's initial value was created as a string, so ToString returns its text.
    // Storing that text lets later appends and backspaces start from it.
    std::string text = line.Value.ToString();
    UpdateParameter(name + "/" + std::string(cValueOperation), TParameterValue::FromString(text), false);
    fExtendedParameterValues[name] = std::move(text);
  }
}

// Plain names are matched first and handled as a whole.
void TDummyConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  const std::string& name = ioInfo.Parameter;
  if (auto plain = fEffectiveParameters.find(name); plain != fEffectiveParameters.end() && !plain->second.Extended) {
    // Reported as written, without conversion to the declared type.
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    return;
  }

  // An extended parameter's name may hold "/" itself: the operation is what
  // follows the last one.
  const size_t slash = name.rfind('/');
  // A name without a slash that is not a plain parameter stays unhandled.
  if (slash == std::string::npos) return;
  // "a/b/append" with the extended parameter "a/b" gives base "a/b" and operation "append". An
  // unknown base, a plain base or an unknown operation leaves the write unhandled.
  const std::string_view base = std::string_view(name).substr(0, slash);
  const std::string_view operation = std::string_view(name).substr(slash + 1);
  const auto parameter = fEffectiveParameters.find(base);
  if (parameter == fEffectiveParameters.end() || !parameter->second.Extended) return;

  auto stored = fExtendedParameterValues.find(base);
  // The text is edited in a copy. When the append limit throws, the stored text stays unchanged.
  std::string current = stored != fExtendedParameterValues.end() ? stored->second : std::string();
  if (operation == cValueOperation) {
    current = ioInfo.Value.ToString();
  } else if (operation == "append") {
    const std::string tail = ioInfo.Value.ToString();
    // Checked before appending, so the stored text never exceeds cMaxParameterValueSize.
    if (current.size() + tail.size() > cMaxParameterValueSize)
      throw EMessage(fmt::format("the value would grow beyond the limit of {} bytes", cMaxParameterValueSize));
    current += tail;
  } else if (operation == "backspace" || operation == "clear") {
    if (current.empty()) return;  // nothing to take away: unhandled
    // "clear" empties the text. "backspace" keeps RemoveLastUtf8Character's result of the current
    // text.
    current = operation == "clear" ? std::string() : RemoveLastUtf8Character(current);
  } else {
    return;
  }
  // The new text is reported under "/value" and then stored, creating the entry on the first
  // write.
  ioInfo.Handled = true;
  UpdateParameter(std::string(base) + "/" + std::string(cValueOperation), TParameterValue::FromString(current),
                  false);
  if (stored != fExtendedParameterValues.end())
    stored->second = std::move(current);
  else
    fExtendedParameterValues.emplace(std::string(base), std::move(current));
}
