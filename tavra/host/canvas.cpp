/*
 * Builds shared canvas behaviour from primitives such as DrawImage, CreateImage, TextWidth and
 * ClipPath: tiling, picture loading, text measuring, gradient path fills and bitmap export.
 * Encoded pictures are decoded to pixels, checked for size and turned into image handles by
 * CreateImage, with 0 meaning failure. Several methods do nothing or report failure, and the code
 * here falls back when they do, as tiling does without an offscreen surface. The BMP and PNG
 * writers take rows of four-byte pixels and raise ETavraCanvasError when a write fails. Text
 * widths are cached by font and then by text, and a font's widths must go when the font does.
 */
#include "tavra/host/canvas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <zlib.h>

#include "tavra/base/unicode.h"
#include "tavra/images/apng.h"
#include "tavra/images/gif.h"
#include "tavra/images/webp.h"
#include "tavra/images/webpanim.h"

namespace tavra {

namespace {

// BMP file layout: the file header, then the 40-byte information header.
namespace bmp {
constexpr int64_t kFileHeaderSize = 14;
constexpr int64_t kInfoHeaderSize = 40;
constexpr int64_t kDataOffset = kFileHeaderSize + kInfoHeaderSize;
}  // namespace bmp

// Low byte first, whatever the machine's own order: 0x1234 is written as 34 12. Bits above the
// lower 16 are dropped.
void PutLe16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xffff);
  PutLe16(out, v >> 16);
}
// PNG numbers go high byte first: 13 is written as 00 00 00 0d.
void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Checking after each write stops a writer at the first error. What was written before it stays in
// the stream.
void WriteOrRaise(std::ostream& stream, const void* data, int64_t size) {
  stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!stream) throw ETavraCanvasError("the bitmap could not be written");
}

// Checks what both writers share: a row of width x 4 bytes inside stride.
void CheckRows(int32_t width, int64_t stride) {
  // The product is taken in 64 bits so that a large width cannot overflow. Padding is allowed: 3
  // pixels need 12 bytes, so a stride of 16 passes.
  if (stride < static_cast<int64_t>(width) * 4)
    throw ETavraCanvasError("bitmap rows of " + std::to_string(stride) + " bytes cannot hold " +
                            std::to_string(width) + " pixels");
}

// The length field counts the data alone, while the checksum covers the type and the data but not
// the length. The type must point to at least 4 characters.
void WritePngChunk(std::ostream& stream, const char* type, const uint8_t* data, uint32_t size) {
  std::string head;
  PutBe32(head, size);
  head.append(type, 4);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  // Skipped for an empty chunk, since crc32 given a null pointer returns its initial value and
  // would lose the checksum of the type.
  if (size) crc = crc32(crc, data, size);
  std::string tail;
  PutBe32(tail, static_cast<uint32_t>(crc));
  WriteOrRaise(stream, head.data(), static_cast<int64_t>(head.size()));
  if (size) WriteOrRaise(stream, data, size);
  WriteOrRaise(stream, tail.data(), static_cast<int64_t>(tail.size()));
}

bool AllFinite(std::initializer_list<float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// Reads a whole regular file of at most maxBytes bytes. On failure bytes is left empty, but an
// empty file also gives true with no bytes, so callers that need content test for that too.
bool ReadLocalPicture(const std::string& path, std::string& bytes, int64_t maxBytes) {
  bytes.clear();
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read below.
  // Directories, devices and FIFOs are refused here.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxBytes;
  if (ok) {
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is tried again; other read errors end the loop and fail the
      // call.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      if (static_cast<int64_t>(bytes.size()) + n > maxBytes) {  // the file grew past the cap
        ok = false;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!ok) bytes.clear();
  return ok;
}

// Returns the byte offset of the character boundary whose prefix width is nearest to distance. The
// binary search needs widths that do not shrink as the prefix grows. With widths 10, 20, 30 and
// distance 16, the first boundary at least that wide is the second; the gaps are 6 and 4, so the
// offset after the second character is returned.
int64_t PrefixIndexAtX(std::string_view text, float distance,
                       const std::function<float(std::string_view prefix)>& prefixWidth) {
  // Written as a negation so that NaN also gives 0.
  if (!(distance > 0) || text.empty()) return 0;
  // Byte length of the text up to the end of each character.
  std::vector<int64_t> bounds;
  // The decoder's position counts from 1 and moves past each character, so pos - 1 is the bytes
  // consumed so far: a one-byte letter followed by a two-byte one gives 1 and 3.
  for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
    Utf8Decode(text, pos);
    bounds.push_back(pos - 1);
  }
  const int64_t n = static_cast<int64_t>(bounds.size());
  auto width = [&](int64_t i) { return prefixWidth(text.substr(0, static_cast<size_t>(bounds[i]))); };
  // The first boundary at least as wide as target, or n.
  auto firstAtLeast = [&](float target, int64_t hi) {
    int64_t lo = 0;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (width(mid) >= target) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  int64_t best = 0;
  // Offset 0 is the first candidate: its prefix is empty, so its gap is the whole distance.
  float bestGap = std::fabs(distance);
  auto consider = [&](int64_t i) {
    const float gap = std::fabs(distance - width(i));
    // The strict comparison gives a tie to the earlier boundary: with widths 10 and 20 and
    // distance 15, the caret goes after the first character.
    if (gap < bestGap) {
      bestGap = gap;
      best = bounds[i];
    }
  };
  const int64_t k = firstAtLeast(distance, n);
  if (k > 0) {
    // The shortest prefix as wide as the one just before the distance.
    const float w = width(k - 1);
    // Zero-width characters make neighbouring prefixes equally wide. With widths 10, 10, 20 and
    // distance 12, k is 2 and this search finds index 0, not 1.
    consider(firstAtLeast(w, k - 1));
  }
  // When the distance lies beyond the whole text, k equals n and there is no boundary to the right
  // to consider.
  if (k < n) consider(k);
  return best;
}

TTavraCanvas::~TTavraCanvas() { ClearTextWidthCache(); }

void TTavraCanvas::PushOpacity(float) {}
void TTavraCanvas::PopOpacity() {}
void TTavraCanvas::PushMask(TTavraImageHandle, float, float, float, float) {}
void TTavraCanvas::PopMask() {}
bool TTavraCanvas::SetBlendMode(int32_t) { return false; }
void TTavraCanvas::ResetBlendMode() {}

void TTavraCanvas::SetLineCapJoin(uint8_t cap, uint8_t join) {
  lineCap_ = cap;
  lineJoin_ = join;
}

void TTavraCanvas::SetDashPattern(const std::vector<float>& dashes, float offset) {
  dashes_ = dashes;
  dashOffset_ = offset;
}

void TTavraCanvas::ClearDashPattern() {
  dashes_.clear();
  dashOffset_ = 0;
}

bool TTavraCanvas::LoadFontData(const void*, int64_t, uint64_t& handle) {
  handle = 0;
  return false;
}
void TTavraCanvas::UnloadFontData(uint64_t) {}

// Converts a baseline to the top edge that DrawText is given: baseline 100 with an ascent of 12
// draws at y 88.
void TTavraCanvas::DrawTextAtBaseline(std::string_view text, TTavraFontHandle font, const TTavraFontMetrics& metrics,
                                      TTavraWebColor color, float x, float y) {
  DrawText(text, font, color, x, y - metrics.Ascent, 1000000, metrics.Height);
}

void TTavraCanvas::StrokeText(std::string_view, TTavraFontHandle, const TTavraFontMetrics&, TTavraWebColor, float,
                              float, float) {}

bool TTavraCanvas::GetImageAspectRatio(TTavraImageHandle, float& ratio) {
  ratio = 0;
  return false;
}

// Covers the area at ax, ay with cells of tw by th, placed so that a cell corner falls on ox, oy.
// Edge cells may reach outside the area and nothing here clips them, so a caller who needs exact
// edges must set a clip. Large cell counts are first reduced by drawing a block of cells into one
// offscreen image and tiling that instead.
void TTavraCanvas::DrawImageTiled(TTavraImageHandle image, float ox, float oy, float tw, float th, float ax, float ay,
                                  float aw, float ah) {
  // NaN would pass the size tests below, because every comparison with it is false, and would then
  // reach the integer casts.
  if (image == 0 || !AllFinite({ox, oy, tw, th, ax, ay, aw, ah})) return;
  if (tw <= 0 || th <= 0 || aw <= 0 || ah <= 0) return;
  // Two extra cells allow for partly covered ones at both edges: an area 100 wide with tiles 10
  // wide counts as 12.
  const double cols = static_cast<double>(aw) / tw + 2;
  const double rows = static_cast<double>(ah) / th + 2;

  if (cols * rows > 4096) {
    // The block holds no more cells than the area needs, and the limit also falls as the tile
    // grows, so large tiles are repeated fewer times. The outer max keeps at least one cell.
    const double nx = std::ceil(std::max(1.0, std::min({cols, kSuperTileCells, kSuperTileCells / tw})));
    const double ny = std::ceil(std::max(1.0, std::min({rows, kSuperTileCells, kSuperTileCells / th})));
    float sx = 1, sy = 1;
    GetDeviceScale(sx, sy);
    // The negated test replaces NaN as well as scales below 1, so the block is not rendered at
    // less than one pixel per unit.
    if (!(sx >= 1)) sx = 1;
    if (!(sy >= 1)) sy = 1;
    const double width = std::ceil(std::min(kSuperTilePixels, std::max(1.0, nx * tw * sx)));
    const double height = std::ceil(std::min(kSuperTilePixels, std::max(1.0, ny * th * sy)));
    // A block of one cell would leave the count as it was and the recursion would make no
    // progress. If no offscreen surface can be had, control falls through to the direct loop.
    if (nx * ny > 1 && BeginOffscreen(static_cast<int32_t>(width), static_cast<int32_t>(height))) {
      // Fits the cells exactly to the rounded and capped pixel size. If 25 units at device scale
      // 1.5 become 38 pixels, the factor is 38 / 25 = 1.52.
      Transform(static_cast<float>(width / (nx * tw)), 0, 0, static_cast<float>(height / (ny * th)), 0, 0);
      for (int32_t i = 0; i < static_cast<int32_t>(ny); ++i)
        for (int32_t j = 0; j < static_cast<int32_t>(nx); ++j) DrawImage(image, j * tw, i * th, tw, th);
      const TTavraImageHandle super = EndOffscreen();
      if (super == 0) return;
      // The origin stays the same, so the larger tiles line up with the small ones. The block
      // image can be deleted only after this call, which draws from it.
      DrawImageTiled(super, ox, oy, static_cast<float>(nx * tw), static_cast<float>(ny * th), ax, ay, aw, ah);
      DeleteImage(super);
      return;
    }
  }
  if (cols * rows > 1000000) {
    // Stretch the cells so that about 1000 a direction are drawn.
    if (cols > 1000) tw = aw / 998;
    // Dividing by 998 leaves room for the two edge cells, which brings the count to 1000. A
    // direction with fewer cells keeps its tile size.
    if (rows > 1000) th = ah / 998;
  }
  // The fraction of a cell by which the area starts inside the pattern. fmod keeps the sign of its
  // first argument, hence the correction: with ax 0, ox 5 and tw 20, -0.25 becomes 0.75, so startX
  // is -15 and the next cell begins at 5.
  double fx = std::fmod(static_cast<double>(ax - ox) / tw, 1.0);
  if (fx < 0) fx += 1;
  double fy = std::fmod(static_cast<double>(ay - oy) / th, 1.0);
  if (fy < 0) fy += 1;
  const double startX = ax - fx * tw;
  const double startY = ay - fy * th;
  // Counted from startX, not from ax: an area 100 wide that starts its cells at -15 with tiles of
  // 20 needs 115 / 20, rounded up to 6.
  const int64_t n = static_cast<int64_t>(std::ceil((static_cast<double>(ax) + aw - startX) / tw));
  const int64_t m = static_cast<int64_t>(std::ceil((static_cast<double>(ay) + ah - startY) / th));
  // Each position is computed from its index in double precision, so rounding errors do not build
  // up across many cells.
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j)
      DrawImage(image, static_cast<float>(startX + j * static_cast<double>(tw)),
                static_cast<float>(startY + i * static_cast<double>(th)), tw, th);
}

TTavraCanvas::TTavraCanvas() {
  decoders_.WebP = [](std::string_view bytes, int32_t& width, int32_t& height, std::vector<uint8_t>& pixels) {
    uint8_t* decoded = nullptr;
    if (!DecodeWebPPremultiplied(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()),
                                 width, height, decoded) ||
        !decoded)
      return false;
    // The pixels are copied into the caller's vector so that the decoder's own buffer can be
    // released right here.
    pixels.assign(decoded, decoded + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    FreeWebPPixels(decoded);
    return true;
  };
}

// Picks a decoder by testing the stream's content and returns null if no test matches, decoding
// fails or there are no frames.
std::unique_ptr<TTavraAnimatedImage> TTavraCanvas::LoadAnimation(TTavraStream* stream) {
  if (!stream) return nullptr;
  TTavraRawAnimation raw;
  bool decoded = false;
  if (IsGifStream(stream)) decoded = DecodeGif(stream, raw);
  else if (IsApngStream(stream)) decoded = DecodeApng(stream, raw);
  else if (IsAnimatedWebPStream(stream)) decoded = DecodeAnimatedWebP(stream, raw);
  if (!decoded || raw.Frames.empty()) return nullptr;
  std::vector<TTavraDecodedFrame> frames;
  frames.reserve(raw.Frames.size());
  for (auto& frame : raw.Frames) {
    TTavraDecodedFrame f;
    // Each frame is given the size of the whole animation; CreateAnimationFrames then checks that
    // its pixel buffer is large enough for that.
    f.Width = raw.Width;
    f.Height = raw.Height;
    f.Pixels = std::move(frame.Pixels);
    f.Delay = frame.Delay;
    frames.push_back(std::move(f));
  }
  raw.Frames.clear();
  std::vector<TTavraCanvasFrame> images;
  // Nothing needs freeing here: on failure CreateAnimationFrames has already deleted the images it
  // made.
  if (!CreateAnimationFrames(frames, images)) return nullptr;
  auto animation = std::make_unique<TTavraAnimatedImage>();
  animation->Width = raw.Width;
  animation->Height = raw.Height;
  animation->LoopCount = raw.LoopCount;
  for (const auto& image : images) animation->AddFrame(image.Image, image.Delay);
  return animation;
}

TTavraImageHandle TTavraCanvas::LoadImageStream(std::string_view) { return 0; }

TTavraImageHandle TTavraCanvas::LoadWebPFile(const std::string& fileName) {
  std::string bytes;
  // A file that is read successfully may still be empty, so that is tested separately.
  if (!ReadLocalPicture(fileName, bytes) || bytes.empty() || !decoders_.WebP) return 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  if (!decoders_.WebP(bytes, width, height, pixels)) return 0;
  // The buffer must hold the whole picture before CreateImage is given a pointer into it: 100 x 50
  // pixels need 20000 bytes.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(pixels.size()) < int64_t(width) * height * 4) return 0;
  return CreateImage(width, height, pixels.data(), int64_t(width) * 4);
}

// Gives one still image for the bytes, or 0. The formats with frames are tested first, because an
// animated WebP also carries the RIFF and WEBP marks and would otherwise go to the still decoder.
// A GIF with a single frame takes the animation path too.
TTavraImageHandle TTavraCanvas::DecodeRasterImage(std::string_view bytes) {
  if (bytes.empty()) return 0;
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  if (IsGifStream(&stream) || IsApngStream(&stream) || IsAnimatedWebPStream(&stream)) {
    std::unique_ptr<TTavraAnimatedImage> animation = LoadAnimation(&stream);
    if (!animation || animation->FrameCount() < 1) return 0;
    // The first frame stays; the others are the canvas's to free.
    TTavraImageHandle first = 0;
    for (int32_t i = 0; i < animation->FrameCount(); ++i) {
      const TTavraImageHandle frame = animation->GetFrame(i).Image;
      if (i == 0) first = frame;
      else DeleteImage(frame);
    }
    // Cleared once each handle has been kept or deleted, so the animation no longer lists them
    // when it is destroyed on return.
    animation->ClearFrames();
    return first;
  }
  // A RIFF file has its tag at byte 0, a four-byte size, and the form type at byte 8, so fewer
  // than 12 bytes cannot match.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WEBP") != 0 || !decoders_.WebP)
    return 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  if (!decoders_.WebP(bytes, width, height, pixels)) return 0;
  if (width <= 0 || height <= 0 || static_cast<int64_t>(pixels.size()) < int64_t(width) * height * 4) return 0;
  return CreateImage(width, height, pixels.data(), int64_t(width) * 4);
}

TTavraImageHandle TTavraCanvas::LoadSvgData(const char*, int64_t) { return 0; }
// The false answer sends DrawImageTiled to its direct loop.
bool TTavraCanvas::BeginOffscreen(int32_t, int32_t) { return false; }
TTavraImageHandle TTavraCanvas::EndOffscreen() { return 0; }

void TTavraCanvas::GetDeviceScale(float& scaleX, float& scaleY) {
  scaleX = 1;
  scaleY = 1;
}

void TTavraCanvas::SaveBitmapPngFile(const std::string& fileName) {
  std::ofstream stream(fileName, std::ios::binary | std::ios::trunc);
  if (!stream) throw ETavraCanvasError("cannot create " + fileName + ": " + std::strerror(errno));
  SaveBitmapPng(stream);
  // Buffered bytes may reach the file only at this flush. Without it, a full disk could show up in
  // the destructor, where the error would go unnoticed.
  stream.flush();
  if (!stream) throw ETavraCanvasError("cannot write " + fileName);
}

void TTavraCanvas::SaveBitmapBmpFile(const std::string& fileName) {
  std::ofstream stream(fileName, std::ios::binary | std::ios::trunc);
  if (!stream) throw ETavraCanvasError("cannot create " + fileName + ": " + std::strerror(errno));
  SaveBitmapBmp(stream);
  stream.flush();
  if (!stream) throw ETavraCanvasError("cannot write " + fileName);
}

void TTavraCanvas::DiscardPath() { BeginPath(); }
// The path acts as a clip and the gradient is painted as a plain rectangle with zero corner radii;
// FillPathGradient chooses that rectangle.
void TTavraCanvas::FillPathLinearGradient(const TTavraLinearGradientLayer& layer, int32_t fillRule) {
  FillPathGradient(fillRule, layer.UseMatrix ? &layer.Matrix : nullptr, [&](float x, float y, float w, float h) {
    FillLinearGradient(TTavraBorderRadii{}, layer, x, y, w, h);
  });
}

void TTavraCanvas::FillPathRadialGradient(const TTavraRadialGradientLayer& layer, int32_t fillRule) {
  FillPathGradient(fillRule, layer.UseMatrix ? &layer.Matrix : nullptr, [&](float x, float y, float w, float h) {
    FillRadialGradient(TTavraBorderRadii{}, layer, x, y, w, h);
  });
}

// Nothing is stroked, but the path is still ended, so that its segments do not become part of the
// next one.
void TTavraCanvas::StrokePathLinearGradient(const TTavraLinearGradientLayer&, float) { DiscardPath(); }
void TTavraCanvas::StrokePathRadialGradient(const TTavraRadialGradientLayer&, float) { DiscardPath(); }
void TTavraCanvas::Transform(float, float, float, float, float, float) {}
bool TTavraCanvas::SupportsTransform() { return true; }
void TTavraCanvas::SetViewportSize(int32_t, int32_t) {}
void TTavraCanvas::SetScale(float scale) { scale_ = scale; }

// Returns the cached width or measures and stores it. Texts longer than kMaxCachedTextBytes are
// measured each time, which keeps long keys out of the cache.
float TTavraCanvas::MeasureText(std::string_view text, TTavraFontHandle font) {
  if (text.size() > kMaxCachedTextBytes) return TextWidth(text, font);
  auto& widths = textWidthCache_[font];
  const std::string key(text);
  if (const auto it = widths.find(key); it != widths.end()) return it->second;
  const float width = TextWidth(text, font);
  // A full cache is emptied for this font alone; the widths of other fonts stay. Clearing comes
  // before the insert, so the new width is kept.
  if (widths.size() >= kTextWidthCacheLimit) widths.clear();
  widths.emplace(key, width);
  return width;
}

void TTavraCanvas::ReleaseFont(TTavraFontHandle font) {
  // If a later font were given the same handle value, entries left here would return the old
  // font's widths for it.
  textWidthCache_.erase(font);
  DeleteFont(font);
}

void TTavraCanvas::ClearTextWidthCache() { textWidthCache_.clear(); }

size_t TTavraCanvas::CachedTextCount(TTavraFontHandle font) const {
  // Uses find because operator[] would add an entry for an unknown font and cannot be called on a
  // const map.
  const auto it = textWidthCache_.find(font);
  return it == textWidthCache_.end() ? 0 : it->second.size();
}

int64_t TTavraCanvas::CaretIndexAtX(std::string_view text, TTavraFontHandle font, float distance) {
  // Measures with TextWidth directly, so the prefixes tried by the search do not fill the
  // MeasureText cache.
  return PrefixIndexAtX(text, distance, [&](std::string_view prefix) { return TextWidth(prefix, font); });
}

void TTavraCanvas::FillRoundRectUniform(TTavraWebColor color, float x, float y, float width, float height,
                                        float radius) {
  TTavraBorderRadii radii;
  radii.TopLeftX = radii.TopLeftY = radii.TopRightX = radii.TopRightY = radius;
  radii.BottomRightX = radii.BottomRightY = radii.BottomLeftX = radii.BottomLeftY = radius;
  FillRoundRect(radii, color, x, y, width, height);
}

// Paints a gradient through the current path. The clip is set before the transform, so the matrix
// shapes the gradient but not the path. The saved state is restored at the end, which removes both
// the clip and the matrix.
void TTavraCanvas::FillPathGradient(int32_t fillRule, const TTavraMatrix* transform,
                                    const std::function<void(float, float, float, float)>& fill) {
  SaveState();
  ClipPath(fillRule);
  if (transform) {
    Transform(transform->a, transform->b, transform->c, transform->d, transform->e, transform->f);
    // This rectangle is in the matrix's own coordinates and spans -1 to 2 on both axes; without a
    // matrix, the one below spans a million units each way from the origin.
    fill(-1, -1, 3, 3);
  } else {
    fill(-1000000, -1000000, 2000000, 2000000);
  }
  RestoreState();
}

// Makes one canvas image per frame, all or none: at the first failure the images made so far are
// deleted and the list is emptied. The decoded pixels are changed in place and released, so the
// input cannot be used again afterwards.
bool TTavraCanvas::CreateAnimationFrames(std::vector<TTavraDecodedFrame>& decoded,
                                         std::vector<TTavraCanvasFrame>& frames) {
  frames.clear();
  auto fail = [&] {
    for (const TTavraCanvasFrame& f : frames) DeleteImage(f.Image);
    frames.clear();
    return false;
  };
  for (TTavraDecodedFrame& frame : decoded) {
    if (frame.Width <= 0 || frame.Height <= 0) return fail();
    const int64_t bytes = int64_t(frame.Width) * frame.Height * 4;
    if (static_cast<int64_t>(frame.Pixels.size()) < bytes) return fail();
    // Decoders give straight alpha; canvas images take premultiplied colours.
    uint8_t* p = frame.Pixels.data();
    // Opaque pixels need no change. Otherwise each colour byte is scaled by alpha: 200 at alpha
    // 128 becomes (25600 + 127) / 255 = 100, and alpha 0 gives 0. The alpha byte itself is kept.
    for (int64_t i = 0; i < bytes; i += 4) {
      const uint32_t a = p[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
    }
    const TTavraImageHandle image = CreateImage(frame.Width, frame.Height, p, int64_t(frame.Width) * 4);
    // Swapping with an empty vector gives the memory back at once, which clear() need not do; long
    // animations would otherwise hold both copies of every frame.
    std::vector<uint8_t>().swap(frame.Pixels);
    if (image == 0) return fail();
    frames.push_back({image, frame.Delay});
  }
  return true;
}

// Null pixels or an empty size write nothing and raise nothing, so the stream is then left as it
// was.
void TTavraCanvas::WriteBmp(std::ostream& stream, const uint8_t* pixels, int32_t width, int32_t height,
                            int64_t stride) {
  if (!pixels || width <= 0 || height <= 0) return;
  CheckRows(width, stride);
  // Sizes in 64 bits: the header's 32-bit fields must hold them, or the file would lie.
  const int64_t rowBytes = int64_t(width) * 4;
  int64_t size = 0, fileSize = 0;
  // One pixel gives 4 + 54 = 58 bytes. A picture of 30000 x 30000 still fits in the 32-bit field,
  // while 40000 x 40000 needs 6.4 billion bytes and is refused before anything is written.
  if (__builtin_mul_overflow(rowBytes, int64_t(height), &size) ||
      __builtin_add_overflow(size, bmp::kDataOffset, &fileSize) || fileSize > int64_t(UINT32_MAX))
    throw ETavraCanvasError("a bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is too large for a BMP file");
  std::string header;
  header += "BM";
  PutLe32(header, static_cast<uint32_t>(fileSize));
  PutLe32(header, 0);
  PutLe32(header, static_cast<uint32_t>(bmp::kDataOffset));
  PutLe32(header, static_cast<uint32_t>(bmp::kInfoHeaderSize));
  PutLe32(header, static_cast<uint32_t>(width));
  PutLe32(header, static_cast<uint32_t>(height));  // positive: rows stored bottom-up
  // One plane, 32 bits a pixel, and then 0 for no compression.
  PutLe16(header, 1);
  PutLe16(header, 32);
  PutLe32(header, 0);
  PutLe32(header, static_cast<uint32_t>(size));
  // The four remaining fields, for resolution and palette, are zero and bring the header to the 54
  // bytes stated as the data offset.
  for (int i = 0; i < 4; ++i) PutLe32(header, 0);
  WriteOrRaise(stream, header.data(), static_cast<int64_t>(header.size()));
  // Starts at the last row in memory, as the positive height requires. Only rowBytes are written,
  // so stride padding is left out, and rows of 4-byte pixels already meet BMP's four-byte
  // alignment.
  for (int64_t row = height - 1; row >= 0; --row) WriteOrRaise(stream, pixels + row * stride, rowBytes);
}

// Converts one row at a time and feeds it to deflate, so no second copy of the picture is needed.
// Each filled or final output buffer becomes an IDAT chunk. Input pixels are blue, green, red,
// alpha with premultiplied colours; PNG wants red, green, blue and straight alpha.
void TTavraCanvas::WritePng(std::ostream& stream, const uint8_t* pixels, int32_t width, int32_t height,
                            int64_t stride) {
  if (!pixels || width <= 0 || height <= 0) return;
  CheckRows(width, stride);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  WriteOrRaise(stream, kSignature, 8);
  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filter 0, no interlace
  WritePngChunk(stream, "IHDR", reinterpret_cast<const uint8_t*>(ihdr.data()), static_cast<uint32_t>(ihdr.size()));

  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw ETavraCanvasError("the PNG encoder could not start");
  // The extra byte in front holds the row's filter type.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4 + 1);
  std::vector<uint8_t> out(1 << 16);
  try {
    // Runs one pass more than there are rows: for a height of 2, passes 0 and 1 feed rows and pass
    // 2 gives no input and finishes the stream.
    for (int32_t y = 0; y <= height; ++y) {
      const bool last = y == height;
      if (!last) {
        const uint8_t* src = pixels + int64_t(y) * stride;
        row[0] = 0;  // no filter
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t* p = src + int64_t(x) * 4;
          uint8_t b = p[0], g = p[1], r = p[2];
          const uint32_t a = p[3];
          // Undoes the premultiplication with rounding: 100 at alpha 128 becomes (25500 + 64) /
          // 128 = 199. The cap matters when a colour byte exceeds its alpha, as 200 at alpha 100
          // would give 510. Alpha 0 is skipped to avoid dividing by zero.
          if (a > 0 && a < 255) {
            b = static_cast<uint8_t>(std::min<uint32_t>(255, (b * 255u + a / 2) / a));
            g = static_cast<uint8_t>(std::min<uint32_t>(255, (g * 255u + a / 2) / a));
            r = static_cast<uint8_t>(std::min<uint32_t>(255, (r * 255u + a / 2) / a));
          }
          uint8_t* q = row.data() + 1 + int64_t(x) * 4;
          q[0] = r;
          q[1] = g;
          q[2] = b;
          q[3] = static_cast<uint8_t>(a);
        }
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
      } else {
        z.next_in = nullptr;
        z.avail_in = 0;
      }
      int status;
      // A full output buffer means more may be waiting, so deflate is called again; the last pass
      // also goes on until the stream ends. Such a call may find nothing to do and return
      // Z_BUF_ERROR, which is harmless, so only Z_STREAM_ERROR raises.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) throw ETavraCanvasError("the PNG encoder failed");
        const uint32_t produced = static_cast<uint32_t>(out.size() - z.avail_out);
        if (produced) WritePngChunk(stream, "IDAT", out.data(), produced);
      } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
    }
  } catch (...) {
    // A failed write also lands here, so the compressor's memory is released before the error goes
    // on to the caller.
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  WritePngChunk(stream, "IEND", nullptr, 0);
}

}  // namespace tavra
