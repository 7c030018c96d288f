/*
 * Reads a PNG chunk by chunk and builds the full picture for each animation step. A frame control
 * chunk opens a frame, the data chunks after it are joined, and the next frame control or the end
 * chunk closes it. Closing inflates, unfilters and converts the data, blends it onto a canvas
 * shared by the frames, stores the result and then applies the frame's disposal. The chunk loop
 * keeps its state in one context, so header, palette and transparency must come before the frames
 * that use them. A separate probe looks only at chunk headers and puts the stream back.
 */
#include "tavra/images/apng.h"

#include <array>
#include <cstring>

#include "tavra/images/inflate.h"

namespace tavra {

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Bounds the probe, so a long file without an acTL is not walked to its end.
constexpr int kMaxChunksBeforeActl = 32;

namespace IhdrField {
// Byte offsets inside the chunk's data; kSize is the least length the parser accepts.
constexpr int kWidth = 0, kHeight = 4, kBitDepth = 8, kColorType = 9, kInterlace = 12, kSize = 13;
}
namespace ActlField {
constexpr int kFrameCount = 0, kPlayCount = 4, kSize = 8;
}
// After the 4-byte sequence number.
namespace FctlField {
constexpr int kWidth = 4, kHeight = 8, kX = 12, kY = 16, kDelayNum = 20, kDelayDen = 22, kDispose = 24,
              kBlend = 25, kSize = 26;
}
// An fdAT chunk starts with a sequence number that is not image data and must be cut off before
// the rest joins the compressed stream.
constexpr int kFdatSequenceBytes = 4;
// Any other dispose value leaves the canvas as drawn, and any blend value but kBlendOver calls
// BlitFrame with its last argument false.
constexpr uint8_t kDisposeBackground = 1, kDisposePrevious = 2, kBlendOver = 1;

// Each byte is widened before the shift; as a plain int, a top byte of 128 or more would be
// shifted into the sign bit.
inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline bool IsType(const uint8_t* t, const char* name) { return std::memcmp(t, name, 4) == 0; }

struct TFrameControl {
  int32_t Width = 0, Height = 0, X = 0, Y = 0;
  // In milliseconds, already worked out from the chunk's fraction.
  int32_t Delay = 0;
  uint8_t Dispose = 0, Blend = 0;
};

// What must outlive a single chunk: the image format, the transparency data, the canvas and the
// frames finished so far.
struct TTavraApngContext {
  int32_t CanvasWidth = 0, CanvasHeight = 0;
  int BitDepth = 0, ColorType = 0, Interlace = 0;
  bool HasPalette = false;
  std::array<uint8_t, 1024> Palette{};  // R, G, B, A
  int PaletteCount = 0;
  bool HasGreyKey = false;
  uint32_t GreyKey = 0;
  bool HasRgbKey = false;
  uint32_t RedKey = 0, GreenKey = 0, BlueKey = 0;
  // Set when an fcTL came before the first IDAT. Otherwise the IDAT picture is only a fallback for
  // plain PNG readers and is left out of the animation.
  bool IdatIsFrame = false;
  bool IdatSeen = false;
  // Set when AppendRawFrame takes no more frames; reading then ends without an error and the
  // earlier frames are kept.
  bool Stopped = false;
  bool HasHeader = false;
  // Canvas carries the picture from frame to frame; Previous holds the copy taken for a frame that
  // must be undone afterwards.
  TTavraFrameBuffer Canvas, Previous;
  TTavraRawAnimFrameArray Frames;
};

bool ParseIhdr(TTavraApngContext& c, const std::vector<uint8_t>& d) {
  if (d.size() < size_t(IhdrField::kSize)) return false;
  // A size of 2^31 or more turns negative in the cast and is refused by the test for w and h
  // below.
  int32_t w = int32_t(Be32(&d[IhdrField::kWidth])), h = int32_t(Be32(&d[IhdrField::kHeight]));
  int depth = d[IhdrField::kBitDepth], type = d[IhdrField::kColorType];
  if (w <= 0 || h <= 0 || d[IhdrField::kInterlace] != 0) return false;
  // PNG allows only certain depths for each colour type: grey takes 1 to 16, palette stops at 8,
  // and the types with several channels take 8 or 16.
  bool ok = false;
  switch (type) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!ok) return false;
  c.CanvasWidth = w;
  c.CanvasHeight = h;
  c.BitDepth = depth;
  c.ColorType = type;
  c.Interlace = 0;
  return true;
}

bool ParseFctl(const std::vector<uint8_t>& d, TFrameControl& f) {
  if (d.size() < size_t(FctlField::kSize)) return false;
  f.Width = int32_t(Be32(&d[FctlField::kWidth]));
  f.Height = int32_t(Be32(&d[FctlField::kHeight]));
  f.X = int32_t(Be32(&d[FctlField::kX]));
  f.Y = int32_t(Be32(&d[FctlField::kY]));
  uint32_t num = Be16(&d[FctlField::kDelayNum]), den = Be16(&d[FctlField::kDelayDen]);
  // The APNG rule for a zero denominator is hundredths of a second, so 3/0 gives 30 ms. The
  // largest product, 65535 * 1000, fits in 32 bits, and the division rounds down: 1/30 gives 33.
  if (den == 0) den = 100;
  f.Delay = int32_t(num * 1000 / den);
  f.Dispose = d[FctlField::kDispose];
  f.Blend = d[FctlField::kBlend];
  // Only emptiness is refused here; whether the frame lies inside the canvas is tested in
  // DecodeFrame.
  return f.Width > 0 && f.Height > 0;
}

int Channels(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Picks whichever of left, above and upper left is nearest to a + b - c, with ties going to a,
// then b. For 10, 20 and 15 the estimate is 15, so c wins. The tie order is part of the PNG format
// and must not change.
inline uint8_t Paeth(int a, int b, int c) {
  int p = a + b - c, pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return pb <= pc ? uint8_t(b) : uint8_t(c);
}

// Undoes the PNG filters in place; rows are (rowBytes + 1) long, filter byte first.
bool Unfilter(std::vector<uint8_t>& data, uint64_t rowBytes, int64_t height, int bpp) {
  // An exact length is required, as the loops below index rows without further checks.
  if (data.size() != (rowBytes + 1) * uint64_t(height)) return false;
  const uint8_t* prev = nullptr;
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = data.data() + uint64_t(y) * (rowBytes + 1);
    uint8_t filter = row[0];
    uint8_t* cur = row + 1;
    for (uint64_t i = 0; i < rowBytes; ++i) {
      // The left neighbour is bpp bytes back and already restored, so bytes must be handled from
      // left to right. Neighbours outside the image count as 0.
      int a = i >= uint64_t(bpp) ? cur[i - bpp] : 0;
      int b = prev ? prev[i] : 0;
      int cc = (prev && i >= uint64_t(bpp)) ? prev[i - bpp] : 0;
      switch (filter) {
        case 0: break;
        case 1: cur[i] = uint8_t(cur[i] + a); break;
        case 2: cur[i] = uint8_t(cur[i] + b); break;
        // The sum is made in int, so 200 and 100 average to 150 instead of wrapping at 256.
        case 3: cur[i] = uint8_t(cur[i] + ((a + b) >> 1)); break;
        case 4: cur[i] = uint8_t(cur[i] + Paeth(a, b, cc)); break;
        default: return false;
      }
    }
    // The next row's filter refers to restored bytes, so prev points at the row just finished.
    prev = cur;
  }
  return true;
}

// Inflates, unfilters and converts one frame's data to width x height B, G, R, A pixels.
bool DecodeImageData(const TTavraApngContext& c, const std::vector<uint8_t>& compressed, int32_t width,
                     int32_t height, TTavraFrameBuffer& out) {
  const int channels = Channels(c.ColorType), depth = c.BitDepth;
  // Filters work on whole bytes: 1-bit grey gives 1 and 16-bit RGBA gives 8.
  int bpp = (depth * channels + 7) / 8;
  if (bpp < 1) bpp = 1;
  // 64-bit throughout: a width of 2^26 at 16 bits and 4 channels passes 32 bits.
  const uint64_t rowBytes = (uint64_t(width) * uint64_t(channels) * uint64_t(depth) + 7) / 8;
  // Each row has one filter byte in front. Ten 1-bit pixels take 2 bytes, so 3 a row.
  const uint64_t expected = (rowBytes + 1) * uint64_t(height);
  if (expected > uint64_t(INT64_MAX)) return false;
  std::vector<uint8_t> raw;
  if (!InflateBytes(compressed, raw, int64_t(expected))) return false;
  if (!Unfilter(raw, rowBytes, height, bpp)) return false;
  if (c.ColorType == 3 && !c.HasPalette) return false;
  // Starts as transparent black, which is what a pixel keeps when its palette index is out of
  // range.
  out.assign(size_t(uint64_t(width) * uint64_t(height) * 4), 0);
  const int bytesPerSample = depth == 16 ? 2 : 1;
  const int maxSample = (1 << (depth < 8 ? depth : 8)) - 1;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = raw.data() + uint64_t(y) * (rowBytes + 1) + 1;
    uint8_t* d = out.data() + uint64_t(y) * uint64_t(width) * 4;
    for (int64_t x = 0; x < width; ++x, d += 4) {
      // Sample n of this pixel: unpacked below 8 bits (most significant first), the whole
      // 16-bit value at depth 16.
      auto sample = [&](int n) -> uint32_t {
        uint64_t index = uint64_t(x) * channels + n;
        if (depth < 8) {
          uint64_t bit = index * depth;
          // At depth 2, pixel 1 starts at bit 2 and is shifted right by 8 - 2 - 2 = 4. From the
          // byte 0x1B that gives 1.
          return (row[bit >> 3] >> (8 - depth - (bit & 7))) & maxSample;
        }
        if (depth == 8) return row[index];
        return Be16(row + index * 2);
      };
      auto high = [&](uint32_t s) -> uint8_t { return bytesPerSample == 2 ? uint8_t(s >> 8) : uint8_t(s); };
      switch (c.ColorType) {
        case 0: {
          uint32_t g = sample(0);
          // Stretches small samples over the full range: at depth 2, a value of 2 becomes 2 * 255
          // / 3 = 170.
          uint8_t v = depth < 8 ? uint8_t(g * 255 / uint32_t(maxSample)) : high(g);
          d[0] = d[1] = d[2] = v;
          // The key is compared with the raw sample, not the 8-bit result. At depth 16, 0x1234 and
          // 0x1200 both show as 0x12, yet only an exact match turns transparent.
          d[3] = (c.HasGreyKey && c.GreyKey == g) ? 0 : 255;
          break;
        }
        case 2: {
          uint32_t r = sample(0), g = sample(1), b = sample(2);
          d[0] = high(b), d[1] = high(g), d[2] = high(r);
          d[3] = (c.HasRgbKey && r == c.RedKey && g == c.GreenKey && b == c.BlueKey) ? 0 : 255;
          break;
        }
        case 3: {
          uint32_t i = sample(0);
          if (int(i) < c.PaletteCount) {
            d[0] = c.Palette[i * 4 + 2], d[1] = c.Palette[i * 4 + 1], d[2] = c.Palette[i * 4], d[3] = c.Palette[i * 4 + 3];
          }
          break;
        }
        case 4: {
          uint8_t g = high(sample(0));
          d[0] = d[1] = d[2] = g;
          d[3] = high(sample(1));
          break;
        }
        case 6:
          d[0] = high(sample(2)), d[1] = high(sample(1)), d[2] = high(sample(0)), d[3] = high(sample(3));
          break;
        default: return false;
      }
    }
  }
  return true;
}

bool DecodeFrame(TTavraApngContext& c, const TFrameControl& f, const std::vector<uint8_t>& data) {
  // The size is tested before it is subtracted, so the difference cannot be negative, and X +
  // Width is never formed, which could overflow.
  if (f.X < 0 || f.Y < 0 || f.Width > c.CanvasWidth || f.X > c.CanvasWidth - f.Width || f.Height > c.CanvasHeight ||
      f.Y > c.CanvasHeight - f.Height || data.empty())
    return false;
  TTavraFrameBuffer pixels;
  if (!DecodeImageData(c, data, f.Width, f.Height, pixels)) return false;
  if (c.Canvas.empty() && !AllocFrameBuffer(c.Canvas, c.CanvasWidth, c.CanvasHeight)) return false;
  uint8_t dispose = f.Dispose;
  // Before the first frame there is no earlier picture to go back to, so its area is cleared
  // instead.
  if (dispose == kDisposePrevious && c.Frames.empty()) dispose = kDisposeBackground;
  // The copy must be taken before the blit, or it would already contain the frame it is meant to
  // undo.
  if (dispose == kDisposePrevious) CopyFrameBuffer(c.Canvas, c.Previous);
  BlitFrame(c.Canvas, c.CanvasWidth, pixels, f.X, f.Y, f.Width, f.Height, f.Blend == kBlendOver);
  // Stored before disposal, since disposal prepares the canvas for the next frame and would wipe
  // this one from the picture.
  if (!AppendRawFrame(c.Canvas, f.Delay, c.Frames)) {
    c.Stopped = true;
    return true;
  }
  if (dispose == kDisposeBackground)
    ClearFrameRect(c.Canvas, c.CanvasWidth, c.CanvasHeight, f.X, f.Y, f.Width, f.Height);
  else if (dispose == kDisposePrevious)
    RestoreFrameBuffer(c.Canvas, c.Previous);
  return true;
}

}  // namespace

bool IsApngStream(TTavraStream* stream) {
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  bool found = false;
  uint8_t sig[8];
  if (stream->Read(sig, 8) == 8 && std::memcmp(sig, kPngSignature, 8) == 0) {
    for (int i = 0; i < kMaxChunksBeforeActl; ++i) {
      uint8_t head[8];
      if (stream->Read(head, 8) != 8) break;
      if (IsType(head + 4, "IDAT") || IsType(head + 4, "IEND")) break;
      if (IsType(head + 4, "acTL")) {
        found = true;
        break;
      }
      // Skips the chunk's data and its 4-byte CRC. The length is widened to 64 bits first, so a
      // large one does not become a backward seek.
      if (!stream->Seek(int64_t(Be32(head)) + 4)) break;
    }
  }
  // Reached from each break above, so a failed probe restores the position as well.
  stream->SetPosition(start);
  return found;
}

bool DecodeApng(TTavraStream* stream, TTavraRawAnimation& animation) {
  animation.Clear();
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  uint8_t sig[8];
  if (stream->Read(sig, 8) != 8 || std::memcmp(sig, kPngSignature, 8) != 0) {
    stream->SetPosition(start);
    return false;
  }
  TTavraApngContext c;
  // pending means that an fcTL has been parsed and its frame's data is still being gathered.
  bool animated = false, error = false, pending = false;
  uint32_t frameLimit = 0, plays = 0;
  TFrameControl frame;
  std::vector<uint8_t> frameData, data;
  for (;;) {
    uint8_t head[8];
    // A stream that ends early is not an error: frames already closed are kept, and the one still
    // pending is dropped.
    if (stream->Read(head, 8) != 8) break;
    uint64_t length = Be32(head);
    // Compared with the bytes that remain before the buffer grows, so a false length cannot cause
    // a huge allocation.
    if (int64_t(length) > stream->GetSize() - stream->GetPosition()) break;
    data.resize(size_t(length));
    if (stream->Read(data.data(), int64_t(length)) != int64_t(length)) break;
    const uint8_t* type = head + 4;
    if (IsType(type, "IHDR")) {
      // The canvas is allocated with the first frame, so a header alone costs nothing. A
      // second header would resize the canvas under frames already made at the old size.
      if (c.HasHeader || !ParseIhdr(c, data) || int64_t(c.CanvasWidth) * c.CanvasHeight > kMaxFramePixels) {
        error = true;
        break;
      }
      c.HasHeader = true;
    } else if (IsType(type, "PLTE")) {
      c.PaletteCount = int(std::min<uint64_t>(length / 3, 256));
      for (int i = 0; i < c.PaletteCount; ++i) {
        c.Palette[size_t(i) * 4] = data[size_t(i) * 3];
        c.Palette[size_t(i) * 4 + 1] = data[size_t(i) * 3 + 1];
        c.Palette[size_t(i) * 4 + 2] = data[size_t(i) * 3 + 2];
        // Entries are opaque until a tRNS chunk says otherwise. That chunk touches only entries
        // already loaded, so it has an effect only after the palette.
        c.Palette[size_t(i) * 4 + 3] = 255;
      }
      c.HasPalette = true;
    } else if (IsType(type, "tRNS")) {
      if (c.ColorType == 0 && length >= 2) {
        c.HasGreyKey = true;
        c.GreyKey = Be16(&data[0]);
      } else if (c.ColorType == 2 && length >= 6) {
        c.HasRgbKey = true;
        c.RedKey = Be16(&data[0]), c.GreenKey = Be16(&data[2]), c.BlueKey = Be16(&data[4]);
      } else if (c.ColorType == 3) {
        // A short table is allowed; the entries it does not reach keep 255.
        for (uint64_t i = 0; i < length && int64_t(i) < c.PaletteCount; ++i) c.Palette[i * 4 + 3] = data[i];
      }
    } else if (IsType(type, "acTL")) {
      if (length < uint64_t(ActlField::kSize)) {
        error = true;
        break;
      }
      frameLimit = Be32(&data[ActlField::kFrameCount]);
      plays = Be32(&data[ActlField::kPlayCount]);
      animated = true;
    } else if (IsType(type, "fcTL")) {
      // A new fcTL means the previous frame's data is complete, so that frame is decoded before
      // its control values are overwritten.
      if (pending) {
        if (!c.HasHeader || !DecodeFrame(c, frame, frameData)) {
          error = true;
          break;
        }
        if (c.Stopped) break;
      }
      frameData.clear();
      pending = false;
      if (!ParseFctl(data, frame)) {
        error = true;
        break;
      }
      pending = true;
      if (!c.IdatSeen) c.IdatIsFrame = true;
    } else if (IsType(type, "IDAT")) {
      c.IdatSeen = true;
      // The data of one frame may be split over several chunks, which form a single compressed
      // stream and must be joined in file order.
      if (pending && c.IdatIsFrame) frameData.insert(frameData.end(), data.begin(), data.end());
    } else if (IsType(type, "fdAT")) {
      if (pending && length > uint64_t(kFdatSequenceBytes))
        frameData.insert(frameData.end(), data.begin() + kFdatSequenceBytes, data.end());
    } else if (IsType(type, "IEND")) {
      // No fcTL follows the last frame, so the end chunk has to close it.
      if (pending && (!c.HasHeader || !DecodeFrame(c, frame, frameData))) error = true;
      break;
    }
    if (!stream->Seek(4)) break;  // the CRC, never compared
  }
  if (error || !animated || c.Frames.empty()) return false;
  // The declared count only trims: 5 decoded frames with a count of 3 leave 3, while a count of 0
  // or one above the decoded number changes nothing.
  if (frameLimit != 0 && frameLimit < c.Frames.size()) c.Frames.resize(frameLimit);
  animation.Width = c.CanvasWidth;
  animation.Height = c.CanvasHeight;
  animation.LoopCount = int32_t(plays);
  animation.Frames = std::move(c.Frames);
  return true;
}

}  // namespace tavra
