/*
 * Reads the declared size of a JPEG or BMP from its raw bytes, then has gdk-pixbuf decode the
 * picture and turns the result into a premultiplied canvas image. DecodePixbufPicture tries the
 * two header readers in turn; the one that succeeds fixes both the loader type and the expected
 * size. That size travels in a TLoadCheck to the loader's size callback, which can refuse the
 * picture before its pixels are allocated. The finished pixbuf is compared with the same size once
 * more before its rows are copied.
 */
#include "tavra/cairo/pixbufpictures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include "tavra/cairo/canvas.h"

namespace tavra {

namespace {

// These readers do no bounds check, so the caller must have made sure that the bytes from at
// onwards exist. JPEG stores the high byte first and BMP the low byte first: the bytes 01 02 give
// 258 through Be16 and 513 through Le16.
uint32_t Be16(std::string_view b, size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]); }
uint32_t Le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8); }
uint32_t Le32(std::string_view b, size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// What the loader's header callback saw, and whether it stopped the decoding.
struct TLoadCheck {
  int32_t Width = 0, Height = 0;
  bool Refused = false;
};

// Runs inside gdk_pixbuf_loader_write, once the library has parsed the header. The data pointer is
// the TLoadCheck on DecodePixbufPicture's stack, which outlives the loader's last use.
void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<TLoadCheck*>(data);
  int64_t bytes = 0;
  // The library's own reading of the header must agree with ours, and fit the cap; a size
  // of 0 makes the loader stop before it allocates the picture.
  if (width != check->Width || height != check->Height || !CanvasPixelBytes(width, height, bytes)) {
    check->Refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

bool ReadJpegSize(std::string_view b, int32_t& width, int32_t& height) {
  width = height = 0;
  if (b.size() < 4 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= b.size()) {
    // At the top of each round, at must stand on the FF that opens a marker; anything else means
    // the segment chain is broken.
    if (uint8_t(b[at]) != 0xFF) return false;
    while (at < b.size() && uint8_t(b[at]) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return false;
    const uint8_t marker = uint8_t(b[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no segment length
    if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) return false;  // no frame header before the scan
    // The segment length counts its own two bytes, so adding it to at lands on the next marker. A
    // value below 2 could not cover even those bytes and is rejected.
    const uint32_t length = Be16(b, at);
    if (length < 2) return false;
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning).
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Seven bytes are needed from at: two of length, one of sample precision, two of height, two
      // of width. Height comes before width.
      if (length < 7 || at + 7 > b.size()) return false;
      height = static_cast<int32_t>(Be16(b, at + 3));
      width = static_cast<int32_t>(Be16(b, at + 5));
      return width > 0 && height > 0;
    }
    at += length;
  }
  return false;
}

bool ReadBmpSize(std::string_view b, int32_t& width, int32_t& height) {
  width = height = 0;
  constexpr size_t kInfoSizeAt = 14, kWidthAt = 18, kCoreHeightAt = 20, kHeightAt = 22, kCoreInfoSize = 12;
  if (b.size() < kInfoSizeAt + 4 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t info = Le32(b, kInfoSizeAt);
  // The 12-byte core header stores 16-bit sizes, so its height sits at 20 instead of 22.
  if (info == kCoreInfoSize) {
    if (b.size() < kCoreHeightAt + 2) return false;
    width = static_cast<int32_t>(Le16(b, kWidthAt));
    height = static_cast<int32_t>(Le16(b, kCoreHeightAt));
  } else {
    if (info < 40 || b.size() < kHeightAt + 4) return false;
    const auto w = static_cast<int32_t>(Le32(b, kWidthAt)), h = static_cast<int32_t>(Le32(b, kHeightAt));
    // INT32_MIN has no positive counterpart in 32 bits, so it must be turned away before the
    // negation below.
    if (w <= 0 || h == INT32_MIN) return false;
    width = w;
    height = h < 0 ? -h : h;  // a negative height stores the rows top down
  }
  return width > 0 && height > 0;
}

TTavraImageHandle DecodePixbufPicture(TTavraCanvas* canvas, std::string_view bytes) {
  if (!canvas) return 0;
  TLoadCheck check;
  const char* type = nullptr;
  if (ReadJpegSize(bytes, check.Width, check.Height)) type = "jpeg";
  else if (ReadBmpSize(bytes, check.Width, check.Height)) type = "bmp";
  int64_t pixelBytes = 0;
  // Besides applying the cap, this call fills pixelBytes, which later sizes the conversion buffer.
  if (!type || !CanvasPixelBytes(check.Width, check.Height, pixelBytes)) return 0;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (!loader) return 0;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &check);
  // Fed in chunks, so that a header the library reads differently stops it early.
  constexpr size_t kChunk = 64 * 1024;
  bool ok = true;
  // Refused is set by the callback during a write, so testing it here ends the feeding after the
  // chunk that completed the header.
  for (size_t at = 0; ok && at < bytes.size() && !check.Refused; at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, nullptr);
  }
  GError* error = nullptr;
  // Closed in every case: the loader insists, and a truncated file still shows what it has.
  if (!gdk_pixbuf_loader_close(loader, &error)) g_clear_error(&error);
  TTavraImageHandle image = 0;
  // A failed write drops the picture, but a failed close does not, which lets a truncated file
  // through. The pixbuf belongs to the loader, so it is valid until the unref at the end.
  GdkPixbuf* pixbuf = ok && !check.Refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_width(pixbuf) == check.Width &&
      gdk_pixbuf_get_height(pixbuf) == check.Height) {
    const int w = check.Width, h = check.Height, channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    if (src && channels == (alpha ? 4 : 3)) {
      // The canvas takes premultiplied pixels, blue, green, red, alpha in memory.
      std::vector<uint8_t> pixels(static_cast<size_t>(pixelBytes));
      for (int y = 0; y < h; ++y) {
        // Source rows may be padded, so each row starts from the stride; the target rows are
        // packed at 4 bytes per pixel.
        const guchar* s = src + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* d = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        for (int x = 0; x < w; ++x, s += channels, d += 4) {
          const uint32_t a = alpha ? s[3] : 255;
          // Adding 127 rounds the division to the nearest value: a sample of 200 at alpha 128
          // gives (25600 + 127) / 255 = 100. The source order is red, green, blue, hence s[2] for
          // blue.
          d[0] = static_cast<uint8_t>((s[2] * a + 127) / 255);
          d[1] = static_cast<uint8_t>((s[1] * a + 127) / 255);
          d[2] = static_cast<uint8_t>((s[0] * a + 127) / 255);
          d[3] = static_cast<uint8_t>(a);
        }
      }
      image = canvas->CreateImage(w, h, pixels.data(), int64_t(w) * 4);
    }
  }
  g_object_unref(loader);
  return image;
}

}  // namespace tavra
