/*
 * Checks the MD5 helpers: known vectors written as upper-case hex, incremental hashing that must
 * match a one-shot hash for any split of the input, and a context that refuses input after
 * finishing until it is started again.
 */
#include "Classes/Text/md5.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Md5Vector {
  std::string Input;
  const char* Hex;
};

// The test suite of RFC 1321, appendix A.5.
const Md5Vector kRfcVectors[] = {
  {"", "D41D8CD98F00B204E9800998ECF8427E"},
  {"a", "0CC175B9C0F1B6A831C399E269772661"},
  {"abc", "900150983CD24FB0D6963F7D28E17F72"},
  {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
  {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
  {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
  {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
   "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Md5, RfcVectorsInUpperCaseHex)
{
  for (const auto& v : kRfcVectors)
    EXPECT_EQ(Md5DigestToHex(Md5OfAnsiString(v.Input)), v.Hex) << '"' << v.Input << '"';
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest)
{
  // Lengths around the 56- and 64-byte padding boundaries matter most.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    std::string data(length, '\0');
    // The pattern repeats only every 256 bytes, so a misplaced piece changes the digest.
    for (size_t i = 0; i < length; ++i) data[i] = char(i * 7 + 3);
    const auto whole = Md5OfBuffer(data.data(), data.size());
    for (size_t piece : {1, 3, 17, 63, 64, 65}) {
      TMd5Context context;
      Md5Init(context);
      // Piece sizes include 1, sizes that do not divide 64, and 64 itself, so pieces straddle the
      // block edges in every way; the last piece is cut to what remains.
      for (size_t pos = 0; pos < length; pos += piece)
        Md5Update(context, data.data() + pos, std::min(piece, length - pos));
      EXPECT_EQ(Md5Final(context), whole) << "length " << length << " piece " << piece;
    }
  }
}

TEST(Md5, FinalClearsTheContext)
{
  TMd5Context context;
  Md5Init(context);
  Md5Update(context, "abc", 3);
  Md5Final(context);
  // Md5Final leaves the context inactive, so a forgotten Md5Init shows up as an exception instead
  // of a wrong digest.
  EXPECT_FALSE(context.Active());
  // A finished context takes no more bytes until it is started again.
  EXPECT_THROW(Md5Update(context, "abc", 3), std::logic_error);
  Md5Init(context);
  Md5Update(context, "abc", 3);
  EXPECT_EQ(Md5DigestToHex(Md5Final(context)), "900150983CD24FB0D6963F7D28E17F72");
}

} // namespace
