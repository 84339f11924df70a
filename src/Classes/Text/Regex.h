#pragma once
// Regular expressions (PCRE2 syntax) over UTF-8 text.
//
// A TRegex is compiled once (with JIT where the platform has it) and may then be
// used by any number of threads at the same time. Subjects may hold invalid
// UTF-8; such bytes simply never match a character. A match that runs into
// PCRE2's backtracking or JIT stack limits counts as no match.
//
// CachedRegex() hands out shared compiled patterns, so code that gets its
// pattern as text (rule filters, protocol parsers) compiles each pattern once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A pattern that does not compile; the text names PCRE2's reason and the offset.
class ERegexError : public std::runtime_error {
public:
  ERegexError(std::string iReason, size_t iOffset);
  // PCRE2's message, and the byte offset in the pattern where compiling stopped.
  const std::string& Reason() const { return fReason; }
  size_t Offset() const { return fOffset; }

private:
  std::string fReason;
  size_t fOffset;
};

struct TRegexMatch {
  bool Success = false;
  std::string Value;               // the whole match (group 0)
  size_t Index = 0;                // byte offset of the match in the subject
  std::vector<std::string> Groups; // group 0 first, then every group; unset groups are empty
};

class TRegex {
public:
  // iOptions: PCRE2 compile options (PCRE2_CASELESS, PCRE2_MULTILINE, ...), added
  // to UTF mode. Raises ERegexError for a pattern that does not compile.
  explicit TRegex(std::string_view iPattern, uint32_t iOptions = 0);
  ~TRegex();
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  const std::string& Pattern() const { return fPattern; }
  // Number of capturing groups (without group 0).
  size_t GroupCount() const { return fGroupCount; }

  bool IsMatch(std::string_view iText) const;
  // The first match at or after the byte offset iStart.
  TRegexMatch Match(std::string_view iText, size_t iStart = 0) const;

private:
  struct TCode;
  std::string fPattern;
  std::unique_ptr<TCode> fCode;
  size_t fGroupCount = 0;
};

// A compiled pattern from a process-wide cache (thread-safe; bounded, so patterns
// built from changing texts cannot make it grow without end). Raises ERegexError
// like the TRegex constructor.
std::shared_ptr<const TRegex> CachedRegex(std::string_view iPattern, uint32_t iOptions = 0);

// The first match of a pattern in the text (compiled patterns are cached).
// Raises ERegexError for a pattern that does not compile.
TRegexMatch RegexMatch(std::string_view iText, std::string_view iPattern);
// True and all groups of the first match (group 0, the whole match, first); false
// and an empty list when the pattern does not match.
bool RegexMatchGroups(std::string_view iText, std::string_view iPattern, std::vector<std::string>& oGroups);
