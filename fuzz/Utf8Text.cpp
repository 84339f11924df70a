// Arbitrary bytes through the UTF-8 routines. The repair gives valid UTF-8 and
// leaves valid input as it is; decoding and encoding again reproduces the
// repaired text; the validity check, the sequence lengths, the cut points and
// the removal of the last character agree with the decoder; UTF-16 and
// Windows-1252 conversions give valid UTF-8, and Windows-1252 writes one byte
// per character.
#include "Classes/Text/Charset.h"
#include "Classes/Text/Utf8.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Require(bool iCondition)
{
  if (!iCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view bytes = fuzzinput::Text(data, size);
  const std::string repaired = Utf8Sanitize(bytes);
  const bool valid = IsValidUtf8(bytes);
  Require(IsValidUtf8(repaired));
  Require(valid == (repaired == bytes));
  fuzzinput::RequireRepaired(repaired);

  // Decoding walks the bytes in steps that are whole sequences or maximal
  // subparts; encoding what it read gives the repaired text.
  std::string encoded;
  size_t characters = 0;
  for (size_t pos = 0; pos < bytes.size(); ++characters) {
    const size_t start = pos;
    bool wellFormed = false;
    const char32_t cp = DecodeUtf8(bytes, pos, wellFormed);
    Require(pos > start && pos <= bytes.size() && pos - start <= 4);
    Require(Utf8SequenceLength(bytes, start) == (wellFormed ? pos - start : 0));
    Require(wellFormed || cp == kReplacementCharacter);
    const size_t before = encoded.size();
    AppendUtf8(encoded, cp);
    if (wellFormed) Require(encoded.compare(before, std::string::npos, bytes.substr(start, pos - start)) == 0);
  }
  Require(encoded == repaired);

  // Windows-1252 writes one byte per character, ill-formed subparts included.
  Require(Utf8ToCp1252(bytes).size() == characters);
  Require(IsValidUtf8(Cp1252ToUtf8(bytes)));
  Require(IsValidUtf8(Utf16ToUtf8(bytes, false)) && IsValidUtf8(Utf16ToUtf8(bytes, true)));

  // Cuts never split a character of valid text, and removing the last
  // character of valid text leaves valid text.
  if (!repaired.empty()) {
    const size_t cut = Utf8CutPoint(repaired, data[0] % (repaired.size() + 1));
    Require(IsValidUtf8(std::string_view(repaired).substr(0, cut)));
    const std::string shorter = RemoveLastUtf8Character(repaired);
    Require(shorter.size() < repaired.size() && repaired.starts_with(shorter) && IsValidUtf8(shorter));
    Require(NextUtf8Boundary(repaired, 0) == Utf8SequenceLength(repaired, 0));
  }
  const std::string shorter = RemoveLastUtf8Character(bytes);
  Require(bytes.starts_with(shorter) && (bytes.empty() || shorter.size() < bytes.size()));
  return 0;
}
