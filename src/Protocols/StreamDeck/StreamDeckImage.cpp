/*
 * Keeps key images as packed RGB bytes, turns them, writes them as BMP or JPEG files and draws
 * text on them. TKeyImage stores three bytes per pixel, rows top to bottom, and converts to and
 * from TKeyColor with red in the low byte. The encoders read that buffer directly: BMP reverses
 * row and byte order, and JPEG passes rows as they are. TKeyTextRenderer finds a font file through
 * fontconfig and blends FreeType's antialiased glyphs onto an image.
 */
#include "Protocols/StreamDeck/StreamDeckImage.h"

#include "Classes/Text/Utf8.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>

#include <algorithm>

namespace {

uint8_t Red(TKeyColor iColor) { return uint8_t(iColor & 0xFF); }
uint8_t Green(TKeyColor iColor) { return uint8_t((iColor >> 8) & 0xFF); }
uint8_t Blue(TKeyColor iColor) { return uint8_t((iColor >> 16) & 0xFF); }

// Appends the lowest iSize bytes of iValue, least significant first; e.g. 54 with size 4 gives 36
// 00 00 00 in hex.
void PutLE(std::vector<uint8_t>& ioBytes, uint32_t iValue, int iSize)
{
  for (int i = 0; i < iSize; ++i) ioBytes.push_back(uint8_t(iValue >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------------------
// TKeyImage

TKeyImage::TKeyImage(int iWidth, int iHeight)
    : fWidth(std::max(iWidth, 0)), fHeight(std::max(iHeight, 0)), fRgb(size_t(fWidth) * size_t(fHeight) * 3, 0)
{
}

TKeyColor TKeyImage::Pixel(int iX, int iY) const
{
  // The byte offset of (x, y) is (y·width + x)·3, and at() throws std::out_of_range only when that
  // offset passes the buffer's end.
  const size_t at = (size_t(iY) * size_t(fWidth) + size_t(iX)) * 3;
  return TKeyColor(fRgb.at(at)) | TKeyColor(fRgb.at(at + 1)) << 8 | TKeyColor(fRgb.at(at + 2)) << 16;
}

void TKeyImage::SetPixel(int iX, int iY, TKeyColor iColor)
{
  const size_t at = (size_t(iY) * size_t(fWidth) + size_t(iX)) * 3;
  fRgb.at(at) = Red(iColor);
  fRgb.at(at + 1) = Green(iColor);
  fRgb.at(at + 2) = Blue(iColor);
}

void TKeyImage::Fill(TKeyColor iColor)
{
  for (size_t at = 0; at < fRgb.size(); at += 3) {
    fRgb[at] = Red(iColor);
    fRgb[at + 1] = Green(iColor);
    fRgb[at + 2] = Blue(iColor);
  }
}

TKeyImage TKeyImage::Rotated180() const
{
  TKeyImage result(fWidth, fHeight);
  for (int y = 0; y < fHeight; ++y)
    for (int x = 0; x < fWidth; ++x) result.SetPixel(fWidth - 1 - x, fHeight - 1 - y, Pixel(x, y));
  return result;
}

TKeyImage TKeyImage::Transposed() const
{
  TKeyImage result(fHeight, fWidth);
  for (int y = 0; y < fHeight; ++y)
    for (int x = 0; x < fWidth; ++x) result.SetPixel(y, x, Pixel(x, y));
  return result;
}

// ---------------------------------------------------------------------------
// Files

std::vector<uint8_t> EncodeBmp24(const TKeyImage& iImage)
{
  // Each row is padded to a multiple of four bytes: width 5 gives 15 bytes rounded to 16, while
  // width 72 gives 216 unchanged.
  const uint32_t rowSize = (uint32_t(iImage.Width()) * 3 + 3) & ~3u;
  const uint32_t pixelBytes = rowSize * uint32_t(iImage.Height());
  constexpr uint32_t cHeaders = 14 + 40;
  constexpr uint32_t cPixelsPerMetre = 3780;  // 96 dots per inch
  std::vector<uint8_t> file;
  file.reserve(cHeaders + pixelBytes);
  file.push_back('B');
  file.push_back('M');
  PutLE(file, cHeaders + pixelBytes, 4);
  PutLE(file, 0, 4);  // reserved
  PutLE(file, cHeaders, 4);
  PutLE(file, 40, 4);
  PutLE(file, uint32_t(iImage.Width()), 4);
  PutLE(file, uint32_t(iImage.Height()), 4);  // positive: rows bottom-up
  PutLE(file, 1, 2);                          // planes
  PutLE(file, 24, 2);                         // bits per pixel
  PutLE(file, 0, 4);                          // uncompressed
  PutLE(file, pixelBytes, 4);
  PutLE(file, cPixelsPerMetre, 4);
  PutLE(file, cPixelsPerMetre, 4);
  PutLE(file, 0, 4);  // colours used
  PutLE(file, 0, 4);  // important colours
  const std::vector<uint8_t>& rgb = iImage.Rgb();
  // The last image row is written first to match the positive height, and each pixel goes out as
  // blue, green, red.
  for (int y = iImage.Height() - 1; y >= 0; --y) {
    const size_t row = size_t(y) * size_t(iImage.Width()) * 3;
    for (int x = 0; x < iImage.Width(); ++x) {
      const size_t at = row + size_t(x) * 3;
      file.push_back(rgb[at + 2]);
      file.push_back(rgb[at + 1]);
      file.push_back(rgb[at]);
    }
    for (uint32_t pad = uint32_t(iImage.Width()) * 3; pad < rowSize; ++pad) file.push_back(0);
  }
  return file;
}

namespace {

// Manager must stay the first member: libjpeg hands back only the jpeg_error_mgr pointer, and
// JpegErrorExit casts it to the whole struct to reach Jump and Message.
struct TJpegErrorManager {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default exit on fatal errors. It formats the message into the struct and then
// jumps back to the setjmp in CompressJpeg instead of returning.
void JpegErrorExit(j_common_ptr iInfo)
{
  auto* errors = reinterpret_cast<TJpegErrorManager*>(iInfo->err);
  (*iInfo->err->format_message)(iInfo, errors->Message);
  std::longjmp(errors->Jump, 1);
}

// Only plain data lives in this frame across the setjmp; the caller owns the
// buffer and the message.
bool CompressJpeg(const TKeyImage& iImage, int iQuality, unsigned char** oBuffer, unsigned long* oSize,
                  TJpegErrorManager& ioErrors)
{
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&ioErrors.Manager);
  ioErrors.Manager.error_exit = &JpegErrorExit;
  // setjmp gives zero on the first pass. A later longjmp from JpegErrorExit lands here with 1, and
  // the compressor is destroyed before failure is reported.
  if (setjmp(ioErrors.Jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // With *oBuffer null, jpeg_mem_dest allocates the output itself and fills in *oBuffer and
  // *oSize; the caller frees it.
  jpeg_mem_dest(&info, oBuffer, oSize);
  info.image_width = JDIMENSION(iImage.Width());
  info.image_height = JDIMENSION(iImage.Height());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, iQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const unsigned char* rgb = iImage.Rgb().data();
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a non-const row pointer. Each scanline is width·3 bytes, taken from the top
    // row down.
    auto* row = const_cast<JSAMPROW>(rgb + size_t(info.next_scanline) * size_t(iImage.Width()) * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeJpeg(const TKeyImage& iImage, int iQuality)
{
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  TJpegErrorManager errors{};
  const bool done = CompressJpeg(iImage, iQuality, &buffer, &size, errors);
  std::vector<uint8_t> file;
  if (done && buffer) file.assign(buffer, buffer + size);
  // The buffer is freed on both paths before any throw, and freeing a null pointer does nothing.
  std::free(buffer);
  if (!done) throw std::runtime_error(std::string("JPEG: ") + errors.Message);
  return file;
}

// ---------------------------------------------------------------------------
// TKeyTextRenderer

struct TKeyTextRenderer::TFreeType {
  FT_Library Library = nullptr;
  FT_Face Face = nullptr;
  ~TFreeType()
  {
    // The face is released before the library that created it.
    if (Face) FT_Done_Face(Face);
    if (Library) FT_Done_FreeType(Library);
  }
};

namespace {

// The file fontconfig picks for a family name.
std::string MatchFontFile(const std::string& iFamily)
{
  // A fresh fontconfig configuration is loaded and destroyed on each call, which the constructor
  // makes once per renderer.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) throw EKeyTextError("fontconfig: no configuration");
  std::string file;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(iFamily.c_str()));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* path = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
        file = reinterpret_cast<const char*>(path);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  // An empty path, whether from a failed parse, no match or no file entry, becomes EKeyTextError.
  if (file.empty()) throw EKeyTextError("fontconfig: no font for " + iFamily);
  return file;
}

}  // namespace

TKeyTextRenderer::TKeyTextRenderer(const std::string& iFamily, int iPointSize)
    : fFreeType(std::make_unique<TFreeType>()), fFontFile(MatchFontFile(iFamily))
{
  // fFreeType is built before fFontFile by member order, so if any step here throws, its
  // destructor releases whatever library and face were made.
  if (FT_Init_FreeType(&fFreeType->Library)) throw EKeyTextError("FreeType cannot start");
  if (FT_New_Face(fFreeType->Library, fFontFile.c_str(), 0, &fFreeType->Face))
    throw EKeyTextError("FreeType cannot load " + fFontFile);
  // Sizes are in 26.6 fixed point, hence ·64. At 96 dots per inch, 24 points give 24·96/72 = 32
  // pixels per em.
  if (FT_Set_Char_Size(fFreeType->Face, 0, FT_F26Dot6(iPointSize) * 64, 96, 96))
    throw EKeyTextError("FreeType cannot size " + fFontFile);
}

TKeyTextRenderer::~TKeyTextRenderer() = default;

int TKeyTextRenderer::TextWidth(std::string_view iText)
{
  FT_Pos width = 0;
  // Characters that fail to load add nothing. Advances are 26.6 values, so adding 32 and shifting
  // by 6 rounds to whole pixels, e.g. 1000 units gives 16.
  for (size_t pos = 0; pos < iText.size();)
    if (!FT_Load_Char(fFreeType->Face, DecodeUtf8(iText, pos), FT_LOAD_DEFAULT))
      width += fFreeType->Face->glyph->advance.x;
  return int((width + 32) >> 6);
}

int TKeyTextRenderer::TextHeight() const
{
  const FT_Size_Metrics& metrics = fFreeType->Face->size->metrics;
  return int((metrics.ascender - metrics.descender + 32) >> 6);
}

void TKeyTextRenderer::Draw(TKeyImage& ioImage, int iX, int iY, std::string_view iText, TKeyColor iColor)
{
  FT_Face face = fFreeType->Face;
  // The line's top is iY, so the baseline sits one rounded ascent below it. The pen keeps 26.6
  // precision between glyphs.
  const int baseline = iY + int((face->size->metrics.ascender + 32) >> 6);
  FT_Pos penX = FT_Pos(iX) << 6;
  // One glyph per character, not per byte of its UTF-8 form.
  for (size_t pos = 0; pos < iText.size();) {
    if (FT_Load_Char(face, DecodeUtf8(iText, pos), FT_LOAD_RENDER)) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    const int left = int(penX >> 6) + glyph->bitmap_left;
    const int top = baseline - glyph->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = top + int(row);
      // Pixels outside the image are clipped, so text wider than the key still draws its visible
      // part.
      if (y < 0 || y >= ioImage.Height()) continue;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        const int x = left + int(column);
        if (x < 0 || x >= ioImage.Width()) continue;
        const unsigned coverage = bitmap.buffer[ptrdiff_t(row) * bitmap.pitch + column];
        if (coverage == 0) continue;
        const TKeyColor under = ioImage.Pixel(x, y);
        const auto blend = [&](int iShift) {
          const unsigned a = (iColor >> iShift) & 0xFF, b = (under >> iShift) & 0xFF;
          // Each channel mixes text and background by coverage, with rounding. Text 255 over 0 at
          // coverage 128 gives (32640 + 127) / 255 = 128.
          return TKeyColor((a * coverage + b * (255 - coverage) + 127) / 255) << iShift;
        };
        ioImage.SetPixel(x, y, blend(0) | blend(8) | blend(16));
      }
    }
    penX += glyph->advance.x;
  }
}

void TKeyTextRenderer::DrawCentred(TKeyImage& ioImage, std::string_view iText, TKeyColor iColor)
{
  // Integer halves: on a 72-pixel key a 26-pixel-wide number starts at x = 23. A text wider than
  // the image gets a negative start and is clipped.
  Draw(ioImage, (ioImage.Width() - TextWidth(iText)) / 2, (ioImage.Height() - TextHeight()) / 2, iText, iColor);
}
