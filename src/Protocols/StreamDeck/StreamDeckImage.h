#pragma once
// Key images of the Stream Deck: a small RGB raster, the turns and flips the
// models need, a 24-bit BMP writer, JPEG through libjpeg-turbo, and centred
// text drawn with FreeType in a font found through fontconfig.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A colour as 32 bits: red in the low byte, then green, then blue.
using TKeyColor = uint32_t;

class TKeyImage {
public:
  TKeyImage(int iWidth, int iHeight);

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  TKeyColor Pixel(int iX, int iY) const;
  void SetPixel(int iX, int iY, TKeyColor iColor);
  void Fill(TKeyColor iColor);
  // Red, green, blue per pixel, rows top to bottom.
  const std::vector<uint8_t>& Rgb() const { return fRgb; }

  // Turned 180°: (x, y) -> (w-1-x, h-1-y).
  TKeyImage Rotated180() const;
  // Mirrored top to bottom, then turned 90° clockwise: (x, y) -> (y, x).
  TKeyImage Transposed() const;

private:
  int fWidth, fHeight;
  std::vector<uint8_t> fRgb;
};

// A Windows BMP file: 14-byte file header, 40-byte information header,
// 24 bits per pixel, uncompressed, rows bottom-up (each padded to 4 bytes).
std::vector<uint8_t> EncodeBmp24(const TKeyImage& iImage);
// A baseline JPEG file of 24-bit colour; raises std::runtime_error when the
// encoder fails.
std::vector<uint8_t> EncodeJpeg(const TKeyImage& iImage, int iQuality = 90);

class EKeyTextError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Draws text in one font and size. Not thread-safe: one user at a time.
class TKeyTextRenderer {
public:
  // The font fontconfig finds for iFamily ("Arial": Liberation Sans where
  // installed); iPointSize at 96 dots per inch. Raises EKeyTextError when no
  // font can be loaded.
  TKeyTextRenderer(const std::string& iFamily, int iPointSize);
  ~TKeyTextRenderer();
  TKeyTextRenderer(const TKeyTextRenderer&) = delete;
  TKeyTextRenderer& operator=(const TKeyTextRenderer&) = delete;

  // The file of the font in use.
  const std::string& FontFile() const { return fFontFile; }
  // Width of the UTF-8 text (sum of the advances of its characters) and height
  // of a line (ascent + descent), in pixels.
  int TextWidth(std::string_view iText);
  int TextHeight() const;
  // Draws the text with its line's top left at (iX, iY), blended onto the image.
  void Draw(TKeyImage& ioImage, int iX, int iY, std::string_view iText, TKeyColor iColor);
  // At x = (width - text width) div 2, y = (height - text height) div 2.
  void DrawCentred(TKeyImage& ioImage, std::string_view iText, TKeyColor iColor);

private:
  struct TFreeType;
  std::unique_ptr<TFreeType> fFreeType;
  std::string fFontFile;
};
