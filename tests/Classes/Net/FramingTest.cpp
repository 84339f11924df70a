// The framings as byte tables: every input is fed whole, in 1-byte chunks and
// split at every position, and must give the same frames each way.

#include "Classes/Net/Framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using TFrames = std::vector<std::string>;
using TFactory = std::function<std::unique_ptr<IFraming>()>;

// The frames of iBytes fed at once; the same must come out of any chunking.
TFrames FeedAllWays(const TFactory& iMake, const std::string& iBytes)
{
  // The reference frames come from a single Feed of the whole input on a fresh framing. Every
  // chunked feeding below must give exactly these, which tests whatever state a framing keeps
  // between calls.
  TFrames whole;
  iMake()->Feed(iBytes, whole);

  TFrames bytewise;
  auto framing = iMake();
  // Each byte goes in as its own one-byte view, so every terminator, size field or escape pair is
  // split across calls.
  for (const char c : iBytes) framing->Feed(std::string_view(&c, 1), bytewise);
  EXPECT_EQ(bytewise, whole) << "1-byte chunks of " << testing::PrintToString(iBytes);

  // Splits run from 1 to size-1, so neither half is ever empty. A 5-byte input gives four two-part
  // feeds, each on a new framing; an input of 0 or 1 bytes gives none.
  for (size_t split = 1; split < iBytes.size(); ++split) {
    TFrames two;
    auto f = iMake();
    f->Feed(std::string_view(iBytes).substr(0, split), two);
    f->Feed(std::string_view(iBytes).substr(split), two);
    EXPECT_EQ(two, whole) << "split at " << split << " of " << testing::PrintToString(iBytes);
  }
  // Only the whole-feed result goes back to the caller. Chunking mismatches are reported by
  // EXPECT_EQ and do not stop the table.
  return whole;
}

// One table row: a name shown on failure, the raw bytes fed in, and the frames they must yield.
struct TCase {
  std::string Name;
  std::string Bytes;
  TFrames Frames;
};

void RunTable(const TFactory& iMake, const std::vector<TCase>& iCases)
{
  for (const TCase& c : iCases) EXPECT_EQ(FeedAllWays(iMake, c.Bytes), c.Frames) << c.Name;
}

// Returns a factory, not a framing, because FeedAllWays needs a fresh instance for every feeding.
// The options are captured by value, so the factory outlives this call.
TFactory Lines(TLineTerminator iTerminator, TLineCharset iCharset = TLineCharset::lcUTF8, size_t iMax = 16384)
{
  return [=] {
    return std::make_unique<TLineFraming>(
      TLineFramingOptions{.Terminator = iTerminator, .Charset = iCharset, .MaxLength = iMax});
  };
}

TEST(LineFraming, TerminatorsAsTables)
{
  // Under ltLF, only the single CR right before the LF is dropped. "a\r\r\n" keeps one CR in the
  // line, and a trailing "c" with no terminator yields no frame.
  RunTable(Lines(TLineTerminator::ltLF), {
    {"LF and CR LF", "a\nb\r\nc", {"a", "b"}},
    {"empty lines count", "\n\r\n\n", {"", "", ""}},
    {"a CR inside stays", "a\rb\n", {"a\rb"}},
    {"CR CR LF drops one CR", "a\r\r\n", {"a\r"}},
  });
  // Under ltCR, an LF after the CR is not swallowed; it becomes the first byte of the next line.
  RunTable(Lines(TLineTerminator::ltCR), {
    {"CR ends", "a\rb\r", {"a", "b"}},
    {"LF belongs to the line", "a\r\nb\r", {"a", "\nb"}},
  });
  // Under ltCRLF, a lone CR or LF is ordinary line content; only the two-byte pair ends a line.
  RunTable(Lines(TLineTerminator::ltCRLF), {
    {"only the pair ends", "a\rb\nc\r\n", {"a\rb\nc"}},
    {"CR CR LF", "a\r\r\n", {"a\r"}},
    {"empty line", "\r\n\r\n", {"", ""}},
  });
  // Under ltAny, CR LF ends one line, but LF CR and CR CR each end two lines. So "a\r\n\nb\n\r"
  // gives "a", an empty line, "b" and a final empty line.
  RunTable(Lines(TLineTerminator::ltAny), {
    {"each kind once", "a\rb\nc\r\nd\r\n", {"a", "b", "c", "d"}},
    {"CR LF counts once, LF CR twice", "a\r\n\nb\n\r", {"a", "", "b", ""}},
    {"CR CR is an empty line", "a\r\rb\r", {"a", "", "b"}},
  });
}

TEST(LineFraming, CharacterSets)
{
  // In ASCII, each byte above 0x7F is replaced on its own: the two high input bytes give two
  // replacement sequences around "a" and "b".
  RunTable(Lines(TLineTerminator::ltLF, TLineCharset::lcASCII), {
    {"high bytes become U+FFFD each", "a\xC3\xA4" "b\n", {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
  });
  // In UTF-8, a truncated multibyte sequence becomes one replacement sequence, not one per byte,
  // and valid sequences pass unchanged.
  RunTable(Lines(TLineTerminator::ltLF, TLineCharset::lcUTF8), {
    {"valid UTF-8 stays", "\xC3\xA4\xE2\x82\xAC\n", {"\xC3\xA4\xE2\x82\xAC"}},
    {"maximal subpart repaired", "a\xE2\x82" "b\n", {"a\xEF\xBF\xBD" "b"}},
  });
  RunTable(Lines(TLineTerminator::ltLF, TLineCharset::lcWindows1252), {
    {"table", "\x80\xE4\x9F\x81\n", {"\xE2\x82\xAC\xC3\xA4\xC5\xB8\xC2\x81"}},
  });

  EXPECT_EQ(TLineFraming(TLineFramingOptions{.Charset = TLineCharset::lcASCII}).Encode("\xC3\xA4\xE2\x82\xAC" "x"),
            "??x\r\n");
  EXPECT_EQ(TLineFraming(TLineFramingOptions{.Charset = TLineCharset::lcWindows1252}).Encode("\xE2\x82\xAC\xC3\xA4\xE4\xB8\x80"),
            "\x80\xE4?\r\n");
  // UTF-8 encoding repairs a broken sequence with a replacement sequence instead of writing "?".
  EXPECT_EQ(TLineFraming(TLineFramingOptions{.Charset = TLineCharset::lcUTF8}).Encode("a\xE2\x82" "b"),
            "a\xEF\xBF\xBD" "b\r\n");

  // What each set cannot keep, counted per character; a "?" written is none.
  const struct {
    TLineCharset Charset;
    std::string Text;
    size_t Lost;
  } lost[] = {
      {TLineCharset::lcASCII, "plain? text", 0},
      {TLineCharset::lcASCII, "\xC3\xA4\xE2\x82\xAC" "x\xF0\x9F\x8E\x99", 3},
      {TLineCharset::lcASCII, "a\xE2\x82" "b", 1},  // a broken sequence is one character
      {TLineCharset::lcWindows1252, "\xE2\x82\xAC\xC3\xA4\xE4\xB8\x80?", 1},
      {TLineCharset::lcUTF8, "\xE4\xB8\x80", 0},
  };
  // SCOPED_TRACE attaches each row's text to any failure. For example, the ASCII row with three
  // multibyte sequences and one "x" must count 3.
  for (const auto& c : lost) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TLineFraming::LostCharacters(c.Text, c.Charset), c.Lost);
  }
}

TEST(LineFraming, WritesRefuseLineBreaksAndNul)
{
  // Default options write CR LF. The ltCR framing writes CR, and WriteTerminator overrides what is
  // written whatever Terminator says.
  const TLineFraming crlf;
  EXPECT_EQ(crlf.Encode("SET a"), "SET a\r\n");
  const TLineFraming cr(TLineFramingOptions{.Terminator = TLineTerminator::ltCR});
  EXPECT_EQ(cr.Encode("x"), "x\r");
  const TLineFraming custom(TLineFramingOptions{.WriteTerminator = "\n"});
  EXPECT_EQ(custom.Encode("x"), "x\n");
  // The NUL case needs the explicit length 3; built from the bare literal, the string would stop
  // before the NUL.
  for (const std::string& bad : {std::string("SET a\r\nSET b"), std::string("a\rb"), std::string("a\nb"),
                                std::string("a\0b", 3), std::string("\n")}) {
    try {
      // Each bad line must throw EFramingError with this exact text, including a lone "\n" and a
      // CR LF joining two commands.
      crlf.Encode(bad);
      ADD_FAILURE() << "accepted " << testing::PrintToString(bad);
    } catch (const EFramingError& e) {
      EXPECT_STREQ(e.what(), "Line contains CR, LF or NUL");
    }
  }
}

TEST(LineFraming, OverlongLineIsAnErrorAfterTheLinesBeforeIt)
{
  for (const TLineTerminator terminator :
       {TLineTerminator::ltLF, TLineTerminator::ltCR, TLineTerminator::ltCRLF, TLineTerminator::ltAny}) {
    const auto make = Lines(terminator, TLineCharset::lcUTF8, 4);
    // CR LF ends a line under ltLF, ltCRLF and ltAny alike, so one ending serves those three; ltCR
    // needs a bare CR.
    const std::string end = terminator == TLineTerminator::ltCR ? "\r" : "\r\n";
    // Exactly the limit passes, also in 1-byte chunks with the terminator split.
    EXPECT_EQ(FeedAllWays(make, "abcd" + end), TFrames{"abcd"});

    auto framing = make();
    TFrames frames;
    // The limit is 4, so "abcde" throws, but "ok" has already been appended. Frames finished
    // before the overlong line are kept.
    EXPECT_THROW(framing->Feed("ok" + end + "abcde", frames), EFramingError);
    EXPECT_EQ(frames, TFrames{"ok"});
    // Back in its initial state: the next line is read normally.
    frames.clear();
    // After the error the partial line is discarded, so "x" is read as a whole new line.
    framing->Feed("x" + end, frames);
    EXPECT_EQ(frames, TFrames{"x"});

    // Byte by byte: the error comes with the fifth byte, not later.
    auto bytewise = make();
    frames.clear();
    for (const char c : std::string("abcd")) bytewise->Feed(std::string_view(&c, 1), frames);
    // Four bytes fill the limit exactly without error. The fifth throws at once, without waiting
    // for a terminator.
    EXPECT_THROW(bytewise->Feed("e", frames), EFramingError);
  }
}

TEST(FixedSizeFraming, FramesOfTheSize)
{
  // Eight bytes in frames of 3 give two frames, with "gh" held back for more input; the NUL byte
  // is ordinary payload.
  RunTable([] { return std::make_unique<TFixedSizeFraming>(3); }, {
    {"two frames and a rest", std::string("abc\0ef" "gh", 8), {"abc", std::string("\0ef", 3)}},
    {"nothing", "", {}},
  });
  const TFixedSizeFraming framing(3);
  EXPECT_EQ(framing.Encode("xyz"), "xyz");
  // Encode demands exactly the frame size, and a size of 0 is refused at construction.
  EXPECT_THROW(framing.Encode("xy"), EFramingError);
  EXPECT_THROW(TFixedSizeFraming(0), std::invalid_argument);
}

TEST(LengthPrefixedFraming, FieldWidthsOrdersAndHeaderCounting)
{
  // The default is a 2-byte big-endian size that counts only the payload. A size of 0 yields an
  // empty frame, and a size of 5 with only "ab" yields nothing yet.
  RunTable([] { return std::make_unique<TLengthPrefixedFraming>(); }, {
    {"two frames", std::string("\x00\x02" "ab" "\x00\x00" "\x00\x01" "c", 9), {"ab", "", "c"}},
    {"incomplete", std::string("\x00\x05" "ab", 4), {}},
  });
  RunTable([] { return std::make_unique<TLengthPrefixedFraming>(TLengthPrefixOptions{.FieldSize = 4, .BigEndian = false}); }, {
    {"little endian", std::string("\x03\x00\x00\x00" "xyz", 7), {"xyz"}},
  });
  // With the header counted and a 1-byte field, size 3 covers the field plus "ab". Size 1 is the
  // field alone, so it yields an empty frame.
  RunTable([] { return std::make_unique<TLengthPrefixedFraming>(TLengthPrefixOptions{.FieldSize = 1, .SizeIncludesHeader = true}); }, {
    {"size counts the header", std::string("\x03" "ab" "\x01", 4), {"ab", ""}},
  });

  const TLengthPrefixedFraming be2;
  EXPECT_EQ(be2.Encode("ab"), std::string("\x00\x02" "ab", 4));
  const TLengthPrefixedFraming le4(TLengthPrefixOptions{.FieldSize = 4, .BigEndian = false, .SizeIncludesHeader = true});
  // With the header counted, 2 payload bytes plus the 4-byte field give 6, written low byte first.
  EXPECT_EQ(le4.Encode("ab"), std::string("\x06\x00\x00\x00" "ab", 6));
  const TLengthPrefixedFraming one(TLengthPrefixOptions{.FieldSize = 1, .MaxPayload = 1000});
  // 256 does not fit a one-byte field, so Encode throws even though MaxPayload allows 1000.
  EXPECT_THROW(one.Encode(std::string(256, 'x')), EFramingError); // does not fit the field
  EXPECT_THROW(TLengthPrefixedFraming(TLengthPrefixOptions{.FieldSize = 3}), std::invalid_argument);
}

TEST(LengthPrefixedFraming, ImpossibleSizesAreErrorsBeforeAnyPayload)
{
  TLengthPrefixedFraming limited(TLengthPrefixOptions{.FieldSize = 8, .MaxPayload = 16});
  TFrames frames;
  // 2^63-1 bytes announced: refused at once, nothing allocated for it.
  EXPECT_THROW(limited.Feed(std::string("\x00\x00\x00\x00\x00\x00\x00\x01" "a" "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 17),
                            frames),
               EFramingError);
  EXPECT_EQ(frames, TFrames{"a"});
  // Encode applies the same MaxPayload: 17 bytes exceed 16.
  EXPECT_THROW(limited.Encode(std::string(17, 'x')), EFramingError);

  TLengthPrefixedFraming counted(TLengthPrefixOptions{.FieldSize = 2, .SizeIncludesHeader = true});
  frames.clear();
  // With the header counted, size 1 is below the 2-byte field itself. After that error, size 3
  // means 2 header bytes plus "z".
  EXPECT_THROW(counted.Feed(std::string("\x00\x01", 2), frames), EFramingError); // smaller than its header
  counted.Feed(std::string("\x00\x03" "z", 3), frames);                           // clean again
  EXPECT_EQ(frames, TFrames{"z"});
}

// Code-length-value: the leading bytes come before the size field, which does
// not count them, and stay at the front of the frame.
TEST(LengthPrefixedFraming, LeadingBytesStayInTheFrame)
{
  // Four leading bytes come first, then a 4-byte little-endian size that counts only the payload.
  const TLengthPrefixOptions codeSizeData{.FieldSize = 4, .BigEndian = false, .LeadingBytes = 4};
  RunTable([&] { return std::make_unique<TLengthPrefixedFraming>(codeSizeData); }, {
    {"code, size, data", std::string("\x68\0\0\0" "\x02\0\0\0" "ab" "\x01\0\0\0" "\0\0\0\0", 18),
     {std::string("\x68\0\0\0" "ab", 6), std::string("\x01\0\0\0", 4)}},
    {"leading bytes only", std::string("\x68\0\0", 3), {}},
  });
  // Here the size counts both the leading byte and the field: "T" with size 3 leaves 1 payload
  // byte, and "U" with size 2 leaves none.
  RunTable([] { return std::make_unique<TLengthPrefixedFraming>(
                  TLengthPrefixOptions{.FieldSize = 1, .SizeIncludesHeader = true, .LeadingBytes = 1}); }, {
    {"size counts leading byte and field", std::string("T\x03" "a" "U\x02", 5), {"Ta", "U"}},
  });

  const TLengthPrefixedFraming encoder(codeSizeData);
  // Encode splits the 6-byte frame after its 4 leading bytes and inserts size 2 there, giving 10
  // bytes.
  EXPECT_EQ(encoder.Encode(std::string("\x68\0\0\0" "ab", 6)), std::string("\x68\0\0\0" "\x02\0\0\0" "ab", 10));
  // A frame shorter than the leading bytes cannot be encoded.
  EXPECT_THROW(encoder.Encode("abc"), EFramingError); // shorter than its code

  // The limit counts the payload alone, and a protocol may word the error itself.
  TLengthPrefixedFraming worded(TLengthPrefixOptions{.FieldSize = 4, .BigEndian = false, .MaxPayload = 2,
                                                     .LeadingBytes = 4, .OversizeText = "Too large: {} (at most {})"});
  TFrames frames;
  worded.Feed(std::string("C\0\0\0" "\x02\0\0\0" "ab", 10), frames);
  try {
    // The payload limit is 2, so an announced size of 3 throws before any payload arrives.
    // OversizeText gets the size and then the limit.
    worded.Feed(std::string("C\0\0\0" "\x03\0\0\0", 8), frames);
    ADD_FAILURE() << "no error";
  } catch (const EFramingError& e) {
    EXPECT_STREQ(e.what(), "Too large: 3 (at most 2)");
  }
  EXPECT_EQ(frames, TFrames{std::string("C\0\0\0" "ab", 6)});
  EXPECT_THROW(worded.Encode(std::string("C\0\0\0" "abc", 7)), EFramingError);
}

TEST(ByteStuffedFraming, StartEndEscape)
{
  const auto stx = [] { return std::make_unique<TByteStuffedFraming>(); }; // STX ... ETX, DLE escapes
  // Bytes outside a start-end pair are dropped. A new start inside an open frame discards the
  // partial frame, and an unfinished frame yields nothing.
  RunTable(stx, {
    {"garbage around frames", "xx\x02" "ab\x03" "yy\x02\x03", {"ab", ""}},
    {"escaped specials", "\x02" "a\x10\x03\x10\x10\x10\x02" "b\x03", {"a\x03\x10\x02" "b"}},
    {"a start inside a frame drops the cut frame", "\x02" "cut\x02" "ok\x03", {"ok"}},
    {"unfinished", "\x02" "ab", {}},
  });
  const TByteStuffedFraming encoder;
  // Encode wraps the frame in start and end bytes and escapes each of the three special bytes it
  // contains.
  EXPECT_EQ(encoder.Encode("a\x03\x10\x02" "b"), "\x02" "a\x10\x03\x10\x10\x10\x02" "b\x03");

  // SLIP-like: no start byte, escaped bytes XORed.
  const auto slip = [] {
    return std::make_unique<TByteStuffedFraming>(
      TByteStuffingOptions{.Start = std::nullopt, .End = 0xC0, .Escape = 0xDB, .EscapeXor = 0x20});
  };
  // The escaped bytes are XORed with 0x20, so 0xE0 decodes to 0xC0 and 0xFB to 0xDB. Two end bytes
  // in a row yield no empty frame.
  RunTable(slip, {
    {"frames and empty ones skipped", "\xC0" "ab\xC0\xC0" "c\xDB\xE0\xDB\xFB\xC0", {"ab", "c\xC0\xDB"}},
  });
  EXPECT_EQ(slip()->Encode("c\xC0\xDB"), "c\xDB\xE0\xDB\xFB\xC0");
  // End and Escape must differ, or the constructor throws.
  EXPECT_THROW(TByteStuffedFraming(TByteStuffingOptions{.End = 0x10, .Escape = 0x10}), std::invalid_argument);
}

// S101 of Ember+: BOF ... EOF, every byte from 0xF8 up escaped and XORed, so
// an escape before a special byte is a broken frame.
TEST(ByteStuffedFraming, EscapesFromAThresholdAndDropsBrokenEscapes)
{
  const auto s101 = [] {
    return std::make_unique<TByteStuffedFraming>(TByteStuffingOptions{
      .Start = 0xFE, .End = 0xFF, .Escape = 0xFD, .EscapeXor = 0x20, .EscapeFrom = 0xF8});
  };
  // Every byte from 0xF8 up is escaped and XORed, so 0xF8 becomes 0xFD 0xD8, while 0xF7 is written
  // unchanged.
  EXPECT_EQ(s101()->Encode("a\xF7\xF8\xFD\xFE\xFF"), "\xFE" "a\xF7\xFD\xD8\xFD\xDD\xFD\xDE\xFD\xDF\xFF");
  RunTable(s101, {
    {"escaped bytes", "\xFE" "a\xF7\xFD\xD8\xFD\xDD\xFD\xDE\xFD\xDF\xFF", {"a\xF7\xF8\xFD\xFE\xFF"}},
    {"an escape before the end byte drops the frame", "\xFE" "a\xFD\xFF" "x\xFE" "b\xFF", {"b"}},
    {"an escape before an escape drops the frame up to its end", "\xFE" "a\xFD\xFD" "x\xFF" "y\xFF\xFE" "b\xFF", {"b"}},
    {"a start byte ends the dropping", "\xFE" "a\xFD\xFD" "x\xFE" "b\xFF", {"b"}},
    {"an escape before a start byte cuts the frame", "\xFE" "a\xFD\xFE" "b\xFF", {"b"}},
  });
  // Without a start byte the byte after a broken frame's end opens the next.
  const auto slip = [] {
    return std::make_unique<TByteStuffedFraming>(
      TByteStuffingOptions{.Start = std::nullopt, .End = 0xC0, .Escape = 0xDB, .EscapeXor = 0x20});
  };
  // "a" ends in a broken escape and is dropped. "c" with a doubled escape is dropped up to the
  // next end, so only "b" and "e" remain.
  RunTable(slip, {{"broken escape", "a\xDB\xC0" "b\xC0" "c\xDB\xDB" "d\xC0" "e\xC0", {"b", "e"}}});
}

TEST(ByteStuffedFraming, OverlongFrameIsAnErrorAndTheNextFrameReads)
{
  TByteStuffedFraming framing(TByteStuffingOptions{.MaxLength = 3});
  TFrames frames;
  // MaxLength 3 accepts "abc", but the fourth byte of "abcd" throws after "abc" has been emitted.
  EXPECT_THROW(framing.Feed("\x02" "abc\x03\x02" "abcd", frames), EFramingError);
  EXPECT_EQ(frames, TFrames{"abc"});
  // Input up to the overlong frame's end byte is skipped, and the following frame is read
  // normally.
  framing.Feed("d\x03\x02" "z\x03", frames); // the rest of the overlong frame is skipped
  EXPECT_EQ(frames, (TFrames{"abc", "z"}));
  EXPECT_THROW(framing.Encode("abcd"), EFramingError);
}

TEST(Framings, EncodedFramesDecodeToThemselves)
{
  std::vector<std::unique_ptr<IFraming>> framings;
  framings.push_back(std::make_unique<TFixedSizeFraming>(4));
  framings.push_back(std::make_unique<TLengthPrefixedFraming>());
  framings.push_back(std::make_unique<TLengthPrefixedFraming>(TLengthPrefixOptions{.LeadingBytes = 3}));
  framings.push_back(std::make_unique<TByteStuffedFraming>());
  framings.push_back(std::make_unique<TByteStuffedFraming>(
    TByteStuffingOptions{.Start = std::nullopt, .End = 0xC0, .Escape = 0xDB, .EscapeXor = 0x20}));
  framings.push_back(std::make_unique<TByteStuffedFraming>(
    TByteStuffingOptions{.Start = 0xFE, .End = 0xFF, .Escape = 0xFD, .EscapeXor = 0x20, .EscapeFrom = 0xF8}));
  // The payload holds the special bytes of every byte-stuffed framing listed, plus NUL and 0xFF.
  // Two encoded copies are fed back to back, so each framing must find the boundary between them.
  const std::string payload("\x02\x03\x10\xC0\xDB\x00\xFF" "a", 8);
  for (auto& framing : framings) {
    // The fixed-size framing only accepts exactly 4 bytes, so it gets the payload's first four;
    // every other framing gets all 8.
    const std::string frame = dynamic_cast<TFixedSizeFraming*>(framing.get()) ? payload.substr(0, 4) : payload;
    TFrames frames;
    framing->Feed(framing->Encode(frame) + framing->Encode(frame), frames);
    EXPECT_EQ(frames, (TFrames{frame, frame}));
  }
}

} // namespace
