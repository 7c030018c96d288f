#pragma once
// URLs and "data:" URIs: splitting, composing, percent-decoding and resolving a reference
// against a base (RFC 3986's resolution with dot-segment removal); decoding "data:" URIs;
// converting a decoded picture into the premultiplied pixels the canvas takes. None of
// these raises on bad input.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavra {

// An empty part is an absent part.
struct TTavraUrl {
  std::string Text;
  std::string Scheme;
  std::string Authority;  // without "//"
  std::string Path;       // not decoded
  std::string Query;      // without "?"
  std::string Fragment;   // without "#"
};

bool IsUrlSchemeChar(char c);
TTavraUrl ParseUrl(std::string_view text);
TTavraUrl BuildUrl(std::string_view scheme, std::string_view authority, std::string_view path, std::string_view query,
                   std::string_view fragment);
// "%xx" as a byte, "+" as a space.
std::string UrlDecode(std::string_view text);
inline bool UrlHasScheme(const TTavraUrl& u) { return !u.Scheme.empty(); }
inline bool UrlHasAuthority(const TTavraUrl& u) { return !u.Authority.empty(); }
inline bool UrlHasPath(const TTavraUrl& u) { return !u.Path.empty(); }
inline bool UrlHasQuery(const TTavraUrl& u) { return !u.Query.empty(); }
inline bool UrlPathIsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string UrlDirectory(std::string_view path);
std::string JoinUrlPath(std::string_view directory, std::string_view name);
std::string MergeUrlPath(std::string_view basePath, std::string_view referencePath);
// For a path that begins with "/".
std::string RemoveDotSegments(std::string_view path);
TTavraUrl CombineUrl(const TTavraUrl& base, const TTavraUrl& reference);

// The bytes of a "data:" URI. The body is percent-decoded ("+" stays a plus sign); when
// the part before the first "," ends in ";base64" (any ASCII case) the decoded body is
// then read as Base64 (characters outside its alphabet skipped, "=" ends it). False for
// anything else: no "data:" prefix, no ",", or nothing decoded.
bool DecodeDataUri(std::string_view uri, std::string& bytes);
// Appends the percent-decoded bytes of text from the 1-based position start.
void PercentDecodeTo(std::string& out, std::string_view text, int64_t start);

// A decoded picture's colour at (x, y), each channel 16 bits.
struct TTavraRgba16 {
  uint16_t Red = 0, Green = 0, Blue = 0, Alpha = 0;
};

// Rows top to bottom, 4 bytes a pixel (blue, green, red, alpha), colours premultiplied.
struct TTavraPixelBuffer {
  int32_t Width = 0, Height = 0, Stride = 0;
  std::vector<uint8_t> Pixels;  // empty for no picture
};

// Only the high byte of each channel counts; alpha 0 gives transparent black, alpha 255
// keeps the colour, anything else multiplies each colour by alpha / 255, truncating.
TTavraPixelBuffer ImageToPremultipliedPixels(int32_t width, int32_t height,
                                             const std::function<TTavraRgba16(int32_t, int32_t)>& colourAt);

// A raw picture in memory: how one pixel is laid out, and its rows.
struct TTavraRawImageDescription {
  bool IsRgba = true;
  int32_t BitsPerPixel = 32;
  int32_t RedPrecision = 8, GreenPrecision = 8, BluePrecision = 8, AlphaPrecision = 8;
  int32_t RedShift = 0, GreenShift = 8, BlueShift = 16, AlphaShift = 24;
  int32_t MaskBitsPerPixel = 0;
  int32_t PaletteColorCount = 0;
  bool MsbFirst = false;
};

// The fast path for raw pictures: false before any pixel is written when the layout does
// not qualify, false when a row is missing (rows done so far stay).
bool RawImageToPremultiplied(const TTavraRawImageDescription& description,
                             const std::function<const uint8_t*(int32_t row)>& rowStart, TTavraPixelBuffer& buffer);

}  // namespace tavra
