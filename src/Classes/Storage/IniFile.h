#pragma once
// A small INI document held in memory: "[Section]" headers and "Key=Value" lines.
//
// Sections and keys are found without regard to ASCII letter case and keep the
// spelling they were first written with; sections and keys keep their order.
// Booleans are stored as "1" / "0"; integers as plain decimal text. Lines that
// are blank, comments (";" or "#") or neither a header nor a key=value pair are
// dropped on load. A value's line breaks are written as blanks, so a value can
// never add lines to the file. Not thread-safe: one owner thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIniDocument {
public:
  // Replaces the content. Invalid UTF-8 becomes U+FFFD; a UTF-8 byte-order mark is skipped.
  void LoadFromString(std::string_view iText);
  std::string SaveToString() const;

  // A missing file gives an empty document and true; false (document emptied)
  // when the file exists but cannot be read.
  bool LoadFromFile(const std::filesystem::path& iFile);
  // Writes a temporary file beside the target, flushes it to disk and renames it
  // over the target, so the file is either the old or the new document. Raises
  // std::system_error on failure (the old file then stays untouched).
  void SaveToFile(const std::filesystem::path& iFile) const;

  bool SectionExists(std::string_view iSection) const;
  bool ValueExists(std::string_view iSection, std::string_view iKey) const;
  std::vector<std::string> ReadSections() const;
  // The keys of a section in order (empty for a missing section).
  std::vector<std::string> ReadSection(std::string_view iSection) const;

  std::string ReadString(std::string_view iSection, std::string_view iKey, std::string_view iDefault) const;
  void WriteString(std::string_view iSection, std::string_view iKey, std::string_view iValue);
  // Decimal text with an optional sign and blanks around it; anything else gives the default.
  int64_t ReadInteger(std::string_view iSection, std::string_view iKey, int64_t iDefault) const;
  void WriteInteger(std::string_view iSection, std::string_view iKey, int64_t iValue);
  // Any integer: non-zero is true; anything else gives the default.
  bool ReadBool(std::string_view iSection, std::string_view iKey, bool iDefault) const;
  void WriteBool(std::string_view iSection, std::string_view iKey, bool iValue);

  void DeleteKey(std::string_view iSection, std::string_view iKey);
  void EraseSection(std::string_view iSection);
  void Clear() { fSections.clear(); }

private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const TSection* FindSection(std::string_view iSection) const;
  TSection* FindSection(std::string_view iSection);
  const std::string* FindValue(std::string_view iSection, std::string_view iKey) const;

  std::vector<TSection> fSections;
};
