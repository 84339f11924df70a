/*
 * Wraps PCRE2 for UTF-8 subjects. The constructor compiles the pattern into a TCode, whose
 * destructor frees it. Each match call creates and frees its own match data, so calls on one const
 * TRegex share no mutable state. CachedRegex keeps compiled patterns keyed by options and text
 * under a mutex. RegexMatch and RegexMatchGroups always go through that cache.
 */
#include "Classes/Text/Regex.h"

#include <pcre2.h>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

// Holds the pcre2 handle so the header needs no PCRE2 types.
struct TRegex::TCode {
  pcre2_code* Code = nullptr;
  ~TCode() { pcre2_code_free(Code); }
};

namespace {

struct TMatchDataDeleter {
  void operator()(pcre2_match_data* iData) const { pcre2_match_data_free(iData); }
};
using TMatchData = std::unique_ptr<pcre2_match_data, TMatchDataDeleter>;

} // namespace

ERegexError::ERegexError(std::string iReason, size_t iOffset)
  : std::runtime_error(fmt::format("{} at offset {}", iReason, iOffset)), fReason(std::move(iReason)), fOffset(iOffset)
{
}

TRegex::TRegex(std::string_view iPattern, uint32_t iOptions)
  : fPattern(iPattern), fCode(std::make_unique<TCode>())
{
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UTF mode and tolerance of invalid UTF are added to whatever options the caller passes.
  fCode->Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(fPattern.data()), fPattern.size(),
                              iOptions | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!fCode->Code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // The reported offset is where compiling stopped in the pattern's bytes.
    throw ERegexError(reinterpret_cast<const char*>(message), offset);
  }
  // JIT is an optimisation only: without it the interpreter runs the same pattern.
  pcre2_jit_compile(fCode->Code, PCRE2_JIT_COMPLETE);
  uint32_t count = 0;
  // The capture count fixes how many entries Match gives Groups.
  pcre2_pattern_info(fCode->Code, PCRE2_INFO_CAPTURECOUNT, &count);
  fGroupCount = count;
}

TRegex::~TRegex() = default;

bool TRegex::IsMatch(std::string_view iText) const
{
  // IsMatch needs only success, so match data for a single pair is enough.
  TMatchData data(pcre2_match_data_create(1, nullptr));
  if (!data)
    throw std::bad_alloc();
  const int rc = pcre2_match(fCode->Code, reinterpret_cast<PCRE2_SPTR>(iText.data()), iText.size(), 0, 0,
                             data.get(), nullptr);
  // A zero result would still be a match with too few pairs stored; only negative results mean no
  // match or a hit limit.
  return rc >= 0;
}

TRegexMatch TRegex::Match(std::string_view iText, size_t iStart) const
{
  TRegexMatch result;
  // iStart equal to the size is allowed, since an empty match can occur at the end.
  if (iStart > iText.size())
    return result;
  // Match data sized from the pattern has room for every group.
  TMatchData data(pcre2_match_data_create_from_pattern(fCode->Code, nullptr));
  if (!data)
    throw std::bad_alloc();
  const int rc = pcre2_match(fCode->Code, reinterpret_cast<PCRE2_SPTR>(iText.data()), iText.size(), iStart, 0,
                             data.get(), nullptr);
  if (rc < 0)
    return result; // no match, or a limit was reached
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  result.Success = true;
  result.Groups.resize(fGroupCount + 1);
  // rc counts up to the highest group that took part; later ones stay empty.
  for (int i = 0; i < rc && static_cast<size_t>(i) <= fGroupCount; ++i) {
    const PCRE2_SIZE begin = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    // An unset group keeps an empty string, as does a pair whose start lies after its end.
    if (begin != PCRE2_UNSET && end != PCRE2_UNSET && begin <= end)
      result.Groups[i].assign(iText.substr(begin, end - begin));
  }
  result.Index = ovector[0];
  result.Value = result.Groups[0];
  return result;
}

std::shared_ptr<const TRegex> CachedRegex(std::string_view iPattern, uint32_t iOptions)
{
  // Enough for every pattern of a large configuration; past it the cache starts
  // afresh (holders keep their shared patterns alive).
  constexpr size_t kMaxEntries = 1024;
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const TRegex>> cache;

  std::string key;
  key.reserve(iPattern.size() + 9);
  // The key is the options as eight hex digits, a colon, then the pattern: options 8 with "a+"
  // give "00000008:a+". Fixed width keeps different options apart.
  key.append(fmt::format("{:08x}:", iOptions)).append(iPattern);
  {
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(key); it != cache.end())
      return it->second;
  }
  // Compile outside the lock; two threads racing on a new pattern both compile,
  // and the first one stored wins.
  auto regex = std::make_shared<const TRegex>(iPattern, iOptions);
  std::lock_guard lock(mutex);
  // At 1024 entries the whole map is dropped before the insert; shared pointers already handed out
  // stay valid.
  if (cache.size() >= kMaxEntries)
    cache.clear();
  // emplace keeps an existing entry, so a thread that lost the race returns the stored pattern and
  // discards its own.
  return cache.emplace(std::move(key), std::move(regex)).first->second;
}

TRegexMatch RegexMatch(std::string_view iText, std::string_view iPattern)
{
  return CachedRegex(iPattern)->Match(iText);
}

bool RegexMatchGroups(std::string_view iText, std::string_view iPattern, std::vector<std::string>& oGroups)
{
  TRegexMatch match = RegexMatch(iText, iPattern);
  // On failure the groups are replaced with an empty list rather than left as they were.
  oGroups = match.Success ? std::move(match.Groups) : std::vector<std::string>{};
  return match.Success;
}
