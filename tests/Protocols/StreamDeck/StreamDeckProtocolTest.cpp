// Stream Deck formats: the model table, key reports, feature reports, the
// pages of one key image, the BMP writer's headers and the turns of an
// asymmetric raster.

#include "Protocols/StreamDeck/StreamDeckImage.h"
#include "Protocols/StreamDeck/StreamDeckProtocol.h"
#include "support/Requirements.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace {

const TStreamDeckModelInfo& Model(TStreamDeckModel iModel)
{
  // Dereferences the info pointer unchecked, so it is called here only with models that have an
  // entry; the models test guards the same lookup against a null result for unknown models.
  return *StreamDeckModelInfo(iModel);
}

// Byte i holds i * 7 + 3 cut to 8 bits: bytes 0, 1 and 2 are 3, 10 and 17, and byte 37 wraps from
// 262 to 6. Since 7 is odd, any 256 bytes in a row are all different, so a page joined at a wrong
// offset changes the joined result.
TStreamDeckBytes Counting(size_t iSize)
{
  TStreamDeckBytes bytes(iSize);
  for (size_t i = 0; i < iSize; ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}

// Payload is read only from generation 2 headers; for generation 1 it stays 0 because the page is
// value-initialised.
struct TPage {
  int Number;
  size_t Payload;
  bool Last;
};

// Header fields of the pages, and the file put back together from them.
std::vector<TPage> ReadPages(const TStreamDeckModelInfo& iModel, int iSlot, const std::vector<TStreamDeckBytes>& iReports,
                             TStreamDeckBytes& oFile)
{
  std::vector<TPage> pages;
  for (const TStreamDeckBytes& report : iReports) {
    // EXPECT rather than ASSERT, so a bad header is reported and the remaining pages are still
    // read.
    EXPECT_EQ(report.size(), iModel.ReportSize);
    EXPECT_EQ(report[0], 0x02);
    TPage page{};
    if (iModel.Generation == 1) {
      EXPECT_EQ(report[1], 0x01);
      // Generation 1 carries the key slot one-based in byte 5 and the page number in byte 2, with
      // byte 4 set to 1 on the last page.
      EXPECT_EQ(report[5], iSlot + 1);
      page.Number = report[2];
      page.Last = report[4] == 1;
    } else {
      EXPECT_EQ(report[1], 0x07);
      // Generation 2 carries the slot zero-based in byte 2, the last-page flag in byte 3, and the
      // payload length and page number as little-endian 16-bit values in bytes 4-5 and 6-7.
      EXPECT_EQ(report[2], iSlot);
      page.Last = report[3] == 1;
      page.Payload = size_t(report[4]) | size_t(report[5]) << 8;
      page.Number = report[6] | report[7] << 8;
    }
    pages.push_back(page);
  }
  return pages;
}

}  // namespace

TEST(StreamDeckModels, IdentifiedByVendorAndProduct)
{
  const struct {
    int Vendor, Product;
    TStreamDeckModel Model;
    int Keys, ImageSize;
  } cases[] = {
      {0x0FD9, 0x0060, sdmV1, 15, 72},  {0x0FD9, 0x006D, sdmV2, 15, 72}, {0x0FD9, 0x0063, sdmMini, 6, 80},
      {0x0FD9, 0x006C, sdmXL, 32, 96},  {0x0FD9, 0x0061, sdmUnknown, 0, 0}, {0x07C0, 0x0060, sdmUnknown, 0, 0},
      {0, 0, sdmUnknown, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Product);
    // The other-vendor and 0x0061 rows show that a model is known only when vendor and product
    // both match a known pair.
    EXPECT_EQ(IdentifyStreamDeckModel(c.Vendor, c.Product), c.Model);
    const TStreamDeckModelInfo* info = StreamDeckModelInfo(c.Model);
    // A null info counts as 0 keys and 0 image size, which matches the sdmUnknown rows.
    EXPECT_EQ(info ? info->KeyCount : 0, c.Keys);
    EXPECT_EQ(info ? info->ImageSize : 0, c.ImageSize);
  }
}

TEST(StreamDeckKeyReports, LongEnoughReportsGiveOneStatePerKey)
{
  const struct {
    TStreamDeckModel Model;
    TStreamDeckBytes Report;
    std::optional<std::vector<bool>> States;
  } cases[] = {
      {sdmMini, {1, 0, 1, 0, 0, 0, 2}, std::vector<bool>{false, true, false, false, false, false}},
      {sdmMini, {1, 0, 1, 0, 0, 0}, std::nullopt},
      {sdmMini, {1, 1, 1, 1, 1, 1, 1, 1, 1}, std::vector<bool>(6, true)},
      {sdmV2, {1, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       std::vector<bool>{true, false, false, false, false, false, false, false, false, false, false, false, false,
                         false, true}},
      {sdmV2, {1, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  // Mini key states start at byte 1, so 6 keys need 7 bytes and a 6-byte report gives nullopt. A
  // byte of 2 reads as released while 1 reads as pressed. The V2 rows put 15 states from byte 4
  // on, so 19 bytes parse and 18 do not.
  for (const auto& c : cases) EXPECT_EQ(ParseStreamDeckKeyReport(Model(c.Model), c.Report), c.States);

  // A generation 1 report of 16 bytes parses on a 15-key model; one of 15 does not.
  EXPECT_TRUE(ParseStreamDeckKeyReport(Model(sdmV1), TStreamDeckBytes(16, 0)));
  // 1 leading byte plus 15 key bytes makes the 16 that generation 1 needs.
  EXPECT_FALSE(ParseStreamDeckKeyReport(Model(sdmV1), TStreamDeckBytes(15, 0)));
}

TEST(StreamDeckKeyReports, TheV1ReversesEachRowOfFive)
{
  std::vector<int> v1, xl;
  for (int key = 0; key < 15; ++key) v1.push_back(StreamDeckTranslateKey(Model(sdmV1), key));
  for (int key = 0; key < 32; ++key) xl.push_back(StreamDeckTranslateKey(Model(sdmXL), key));
  // Key 0 maps to 4 and key 5 to 9, so each row of five is mirrored; the XL order must come back
  // unchanged.
  EXPECT_EQ(v1, (std::vector<int>{4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 14, 13, 12, 11, 10}));
  std::vector<int> identity(32);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(xl, identity);
}

TEST(StreamDeckFeatureReports, BrightnessAndResetBytes)
{
  auto head = [](const TStreamDeckBytes& iReport, size_t iCount) {
    return TStreamDeckBytes(iReport.begin(), iReport.begin() + std::ptrdiff_t(iCount));
  };
  const struct {
    TStreamDeckBytes Report;
    size_t Size;
    TStreamDeckBytes Head;
  } cases[] = {
      {StreamDeckBrightnessReport(Model(sdmMini), 150), 17, {0x05, 0x55, 0xAA, 0xD1, 0x01, 100, 0}},
      {StreamDeckBrightnessReport(Model(sdmV1), -20), 17, {0x05, 0x55, 0xAA, 0xD1, 0x01, 0, 0}},
      {StreamDeckBrightnessReport(Model(sdmV2), 42), 32, {0x03, 0x08, 42, 0}},
      {StreamDeckBrightnessReport(Model(sdmXL), 1000), 32, {0x03, 0x08, 100, 0}},
      {StreamDeckResetReport(Model(sdmV1)), 17, {0x0B, 0x63, 0}},
      {StreamDeckResetReport(Model(sdmXL)), 32, {0x03, 0x02, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.Report.size(), c.Size);
    EXPECT_EQ(head(c.Report, c.Head.size()), c.Head);
    EXPECT_TRUE(std::all_of(c.Report.begin() + std::ptrdiff_t(c.Head.size()), c.Report.end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(StreamDeckImageReports, PagesByModel)
{
  const struct {
    TStreamDeckModel Model;
    int Slot;
    size_t FileSize;
    std::vector<size_t> Payloads;
    int FirstPage;
  } cases[] = {
      {sdmXL, 31, 2500, {1016, 1016, 468}, 0},
      {sdmV2, 0, 1016, {1016}, 0},
      {sdmV2, 3, 1017, {1016, 1}, 0},
      {sdmMini, 5, 19254, std::vector<size_t>(19, 1008), 0},
      {sdmV1, 14, 15606, {7803, 7803}, 1},
      {sdmV1, 0, 15607, {7803, 7803, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FileSize);
    const TStreamDeckModelInfo& model = Model(c.Model);
    std::vector<size_t> payloads = c.Payloads;
    // 19 * 1008 = 19152, and 19254 - 19152 leaves 102 for page 20.
    if (c.Model == sdmMini) payloads.push_back(102);  // 20 pages, the last with the rest
    const TStreamDeckBytes file = Counting(c.FileSize);
    const std::vector<TStreamDeckBytes> reports = StreamDeckImageReports(model, c.Slot, file);
    TStreamDeckBytes unused;
    // The out-parameter is required by ReadPages' signature but is not read here.
    const std::vector<TPage> pages = ReadPages(model, c.Slot, reports, unused);
    ASSERT_EQ(pages.size(), payloads.size());
    TStreamDeckBytes joined;
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].Number, c.FirstPage + int(i));
      EXPECT_EQ(pages[i].Last, i + 1 == pages.size());
      if (model.Generation == 2) {
        EXPECT_EQ(pages[i].Payload, payloads[i]);
      }
      // The payload begins right after the model's header, whatever its length.
      const auto payload = reports[i].begin() + std::ptrdiff_t(model.HeaderSize);
      joined.insert(joined.end(), payload, payload + std::ptrdiff_t(payloads[i]));
      // Zero-filled behind the payload, and the header's unlisted bytes are 0.
      EXPECT_TRUE(std::all_of(payload + std::ptrdiff_t(payloads[i]), reports[i].end(), [](uint8_t b) { return b == 0; }));
      if (model.Generation == 1) {
        EXPECT_TRUE(std::all_of(reports[i].begin() + 6, reports[i].begin() + 16, [](uint8_t b) { return b == 0; }));
      }
    }
    // Joined payloads equal the whole file only if no byte was lost, repeated or reordered across
    // pages.
    EXPECT_EQ(joined, file);
  }
}

TEST(StreamDeckImages, BmpHeadersOfTheKeySizes)
{
  const struct {
    int Size;
    size_t FileSize;
  } cases[] = {{72, 15606}, {80, 19254}};
  for (const auto& c : cases) {
    TKeyImage image(c.Size, c.Size);
    image.Fill(0x0000FF);
    const std::vector<uint8_t> file = EncodeBmp24(image);
    ASSERT_EQ(file.size(), c.FileSize);
    const auto le32 = [&](size_t iAt) {
      return uint32_t(file[iAt]) | uint32_t(file[iAt + 1]) << 8 | uint32_t(file[iAt + 2]) << 16 |
             uint32_t(file[iAt + 3]) << 24;
    };
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(le32(2), c.FileSize);
    // The 54-byte header is a 14-byte file header followed by a 40-byte info header. The checks
    // read the pixel offset, the info size, the width, the height, 1 plane, 24 bits per pixel, no
    // compression and the pixel data size.
    EXPECT_EQ(le32(10), 54u);
    EXPECT_EQ(le32(14), 40u);
    EXPECT_EQ(le32(18), uint32_t(c.Size));
    EXPECT_EQ(le32(22), uint32_t(c.Size));
    EXPECT_EQ(file[26] | file[27] << 8, 1);
    EXPECT_EQ(file[28] | file[29] << 8, 24);
    EXPECT_EQ(le32(30), 0u);
    EXPECT_EQ(le32(34), c.FileSize - 54);
    // Pixels are blue, green, red: pure red is 00 00 FF.
    EXPECT_EQ((std::vector<uint8_t>(file.begin() + 54, file.begin() + 57)), (std::vector<uint8_t>{0, 0, 0xFF}));
  }
}

TEST(StreamDeckImages, TurnsOfAnAsymmetricRaster)
{
  // Three wide, two high: every pixel its own colour.
  TKeyImage image(3, 2);
  // Values 1, 2, 3, 11, 12 and 13 are all distinct, so any misplaced pixel shows up.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.SetPixel(x, y, TKeyColor(10 * y + x + 1));
  const TKeyImage turned = image.Rotated180();
  const TKeyImage transposed = image.Transposed();
  ASSERT_EQ(transposed.Width(), 2);
  ASSERT_EQ(transposed.Height(), 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // A half turn sends (x, y) to (width-1-x, height-1-y), while a transpose sends it to (y, x)
      // and swaps width and height.
      EXPECT_EQ(turned.Pixel(2 - x, 1 - y), image.Pixel(x, y));
      EXPECT_EQ(transposed.Pixel(y, x), image.Pixel(x, y));
    }
}

// Key texts are UTF-8: one glyph per character ("\u00E4" is one; its bytes
// read one by one would be two).
TEST(StreamDeckImages, KeyTextIsReadAsUtf8)
{
  std::unique_ptr<TKeyTextRenderer> renderer;
  // The constructor throws EKeyTextError when no font is found; the requirement below then reports
  // what is missing instead of crashing on a null renderer.
  try {
    renderer = std::make_unique<TKeyTextRenderer>("Arial", 14);
  } catch (const EKeyTextError&) {
  }
  ORDALINK_REQUIRE(renderer != nullptr, "a font through fontconfig (Debian package fonts-liberation)");
  // The four-byte string is two characters, so it must measure wider than the two-byte single
  // character.
  EXPECT_LT(renderer->TextWidth("\xC3\xA4"), renderer->TextWidth("\xC3\x83\xC2\xA4"));
  // Widths add up across a one-byte and a two-byte character, so a multi-byte character counts as
  // one glyph next to ASCII.
  EXPECT_EQ(renderer->TextWidth("a\xC3\xA4"), renderer->TextWidth("a") + renderer->TextWidth("\xC3\xA4"));
  // A three-byte character still yields a visible glyph.
  EXPECT_GT(renderer->TextWidth("\xE2\x82\xAC"), 0);
}
