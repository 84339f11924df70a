/*
 * Holds an INI document as ordered sections, each an ordered list of key/value pairs, with every
 * name matched by SameText. LoadFromString parses text into it and SaveToString writes it out; the
 * file variants wrap these, and saving goes through WriteFileAtomically. Readers fall back to a
 * default when the section, key or number is missing, while writers flatten line breaks and trim
 * blanks as the parser would.
 */
#include "Classes/Storage/IniFile.h"

#include "Classes/Storage/AtomicFile.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/TextCompare.h"
#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// Each CR or LF becomes a blank, so a stored name or value cannot start a line of its own in the
// saved text; "a\nb" is stored as "a b".
std::string OneLine(std::string_view iText)
{
  std::string result(iText);
  std::replace_if(result.begin(), result.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return result;
}

// Decimal text with an optional sign and blanks around it.
bool ParseInteger(std::string_view iText, int64_t& oValue)
{
  std::string_view digits = TrimBlanks(iText);
  // from_chars takes a minus sign but not a plus, so one '+' is removed first.
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), oValue);
  // The whole text must be consumed and fit in int64_t: "12a", "99999999999999999999" and a blank
  // text all fail.
  return ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
}

} // namespace

const TIniDocument::TSection* TIniDocument::FindSection(std::string_view iSection) const
{
  const auto it =
    std::find_if(fSections.begin(), fSections.end(), [&](const TSection& s) { return SameText(s.Name, iSection); });
  return it == fSections.end() ? nullptr : &*it;
}

TIniDocument::TSection* TIniDocument::FindSection(std::string_view iSection)
{
  return const_cast<TSection*>(std::as_const(*this).FindSection(iSection));
}

const std::string* TIniDocument::FindValue(std::string_view iSection, std::string_view iKey) const
{
  const TSection* section = FindSection(iSection);
  if (!section)
    return nullptr;
  for (const auto& [key, value] : section->Values)
    if (SameText(key, iKey))
      return &value;
  return nullptr;
}

void TIniDocument::LoadFromString(std::string_view iText)
{
  fSections.clear();
  // A leading UTF-8 byte-order mark is dropped before sanitizing.
  const std::string text = Utf8Sanitize(iText.starts_with("\xEF\xBB\xBF") ? iText.substr(3) : iText);
  std::string_view rest = text;
  TSection* current = nullptr;
  while (!rest.empty()) {
    // Either CR or LF ends a line, so CR LF leaves an empty line between them, which is skipped.
    const size_t end = rest.find_first_of("\r\n");
    const std::string_view line = TrimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#')
      continue;
    // A bracketed line opens a section; a repeated name reopens the earlier one, so its keys merge
    // into it.
    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = TrimBlanks(line.substr(1, line.size() - 2));
      current = FindSection(name);
      if (!current)
        current = &fSections.emplace_back(TSection{std::string(name), {}});
      continue;
    }
    const size_t equals = line.find('=');
    // Lines before any section and lines without '=' are ignored; the first '=' splits, so "a=b=c"
    // gives key a and value b=c.
    if (!current || equals == std::string_view::npos)
      continue;
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    if (key.empty())
      continue;
    // A repeated key: the first one counts, as a lookup would find it.
    if (std::none_of(current->Values.begin(), current->Values.end(), [&](const auto& kv) { return SameText(kv.first, key); }))
      current->Values.emplace_back(std::string(key), std::string(TrimBlanks(line.substr(equals + 1))));
  }
}

std::string TIniDocument::SaveToString() const
{
  std::string result;
  for (const auto& section : fSections) {
    // A blank line separates sections; comments and ignored lines of the loaded text are not kept.
    if (!result.empty())
      result += '\n';
    result += '[';
    result += section.Name;
    result += "]\n";
    for (const auto& [key, value] : section.Values) {
      result += key;
      result += '=';
      result += value;
      result += '\n';
    }
  }
  return result;
}

bool TIniDocument::LoadFromFile(const std::filesystem::path& iFile)
{
  fSections.clear();
  std::error_code ec;
  // A missing file leaves the document empty and counts as success; a failed check, a file that is
  // not regular, or a failed read returns false.
  if (!std::filesystem::exists(iFile, ec))
    return !ec;
  if (!std::filesystem::is_regular_file(iFile, ec))
    return false;
  std::ifstream in(iFile, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad())
    return false;
  LoadFromString(content.str());
  return true;
}

void TIniDocument::SaveToFile(const std::filesystem::path& iFile) const
{
  try {
    WriteFileAtomically(iFile.string(), SaveToString());
  } catch (const std::system_error& e) {
    // Rethrown with the same error code, and the message names the file.
    throw std::system_error(e.code(), "Cannot write " + iFile.string());
  }
}

bool TIniDocument::SectionExists(std::string_view iSection) const
{
  return FindSection(iSection) != nullptr;
}

bool TIniDocument::ValueExists(std::string_view iSection, std::string_view iKey) const
{
  return FindValue(iSection, iKey) != nullptr;
}

std::vector<std::string> TIniDocument::ReadSections() const
{
  std::vector<std::string> result;
  for (const auto& section : fSections)
    result.push_back(section.Name);
  return result;
}

std::vector<std::string> TIniDocument::ReadSection(std::string_view iSection) const
{
  std::vector<std::string> result;
  if (const TSection* section = FindSection(iSection))
    for (const auto& kv : section->Values)
      result.push_back(kv.first);
  return result;
}

std::string TIniDocument::ReadString(std::string_view iSection, std::string_view iKey, std::string_view iDefault) const
{
  const std::string* value = FindValue(iSection, iKey);
  return value ? *value : std::string(iDefault);
}

void TIniDocument::WriteString(std::string_view iSection, std::string_view iKey, std::string_view iValue)
{
  TSection* section = FindSection(iSection);
  // A new section is appended with its name trimmed and flattened.
  if (!section)
    section = &fSections.emplace_back(TSection{OneLine(TrimBlanks(iSection)), {}});
  // Stored as a reload would read it back.
  std::string value = OneLine(iValue);
  // "  5\n" becomes "  5 " and then "5".
  value = std::string(TrimBlanks(value));
  for (auto& [key, old] : section->Values)
    if (SameText(key, iKey)) {
      // An existing key keeps its spelling and its place; only the value changes.
      old = std::move(value);
      return;
    }
  section->Values.emplace_back(OneLine(TrimBlanks(iKey)), std::move(value));
}

int64_t TIniDocument::ReadInteger(std::string_view iSection, std::string_view iKey, int64_t iDefault) const
{
  const std::string* text = FindValue(iSection, iKey);
  if (!text)
    return iDefault;
  int64_t value = 0;
  // A value that is not a whole decimal number, such as "1.5" or "0x10", gives iDefault.
  return ParseInteger(*text, value) ? value : iDefault;
}

void TIniDocument::WriteInteger(std::string_view iSection, std::string_view iKey, int64_t iValue)
{
  WriteString(iSection, iKey, std::to_string(iValue));
}

bool TIniDocument::ReadBool(std::string_view iSection, std::string_view iKey, bool iDefault) const
{
  const std::string* text = FindValue(iSection, iKey);
  int64_t value = 0;
  // Any integer but 0 is true, so "2" and "-1" read as true; "yes" is no number and gives
  // iDefault.
  return (text && ParseInteger(*text, value)) ? value != 0 : iDefault;
}

void TIniDocument::WriteBool(std::string_view iSection, std::string_view iKey, bool iValue)
{
  WriteString(iSection, iKey, iValue ? "1" : "0");
}

void TIniDocument::DeleteKey(std::string_view iSection, std::string_view iKey)
{
  // Every key that matches is removed, not just the first.
  if (TSection* section = FindSection(iSection))
    std::erase_if(section->Values, [&](const auto& kv) { return SameText(kv.first, iKey); });
}

void TIniDocument::EraseSection(std::string_view iSection)
{
  // Every matching section is removed; the others keep their order.
  std::erase_if(fSections, [&](const TSection& s) { return SameText(s.Name, iSection); });
}
