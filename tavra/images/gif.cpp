/*
 * Turns a GIF byte stream into composited canvas frames. DecodeGif reads the header and the global
 * palette, then walks the blocks: an extension only updates the shared context, while an image is
 * unpacked by LzwDecode, drawn on the one persistent canvas, copied to the frame list and then
 * disposed of. Delay, disposal and transparency from a graphic control extension hold for the next
 * image and are reset after it. An image that fails ends the walk, and the frames gathered so far
 * are still delivered.
 */
#include "tavra/images/gif.h"

#include <array>
#include <cstring>

namespace tavra {

namespace {

// Logical screen descriptor, after the 6-byte signature.
namespace ScreenField {
constexpr int kWidth = 0, kHeight = 2, kPacked = 4, kSize = 7;
}
// Image descriptor, after the 0x2C separator.
namespace ImageField {
constexpr int kLeft = 0, kTop = 2, kWidth = 4, kHeight = 6, kPacked = 8, kSize = 9;
}
constexpr uint8_t kColorTableFlag = 0x80, kInterlaceFlag = 0x40;
constexpr uint8_t kExtensionIntroducer = 0x21, kImageSeparator = 0x2C;
constexpr uint8_t kGraphicControlLabel = 0xF9, kApplicationLabel = 0xFF;

inline int32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

struct TTavraGifContext {
  TTavraStream* Stream = nullptr;
  int32_t CanvasWidth = 0, CanvasHeight = 0;
  bool HasGlobalTable = false;
  std::array<uint8_t, 768> GlobalTable{};
  int32_t LoopCount = 1;
  TTavraFrameBuffer Canvas, Previous;
  bool HasControl = false;
  int32_t Delay = 0;
  int32_t Disposal = 0;
  // Palette indices run from 0 to 255, so -1 matches none and no pixel is left out.
  int32_t Transparent = -1;
  TTavraRawAnimFrameArray Frames;

  void ResetControl() {
    HasControl = false;
    Delay = 0;
    Disposal = 0;
    Transparent = -1;
  }
};

bool ReadExact(TTavraStream* s, void* buf, int64_t n) { return s->Read(buf, n) == n; }

bool ReadByte(TTavraStream* s, uint8_t& b) { return s->Read(&b, 1) == 1; }

// Size bytes and seeks until a size byte 0; false when the data ends first.
bool SkipSubBlocks(TTavraStream* s) {
  for (;;) {
    uint8_t size;
    if (!ReadByte(s, size)) return false;
    if (size == 0) return true;
    if (!s->Seek(size)) return false;
  }
}

bool ReadColorTable(TTavraStream* s, int entries, std::array<uint8_t, 768>& table) {
  // Clearing first makes indices beyond a short table black. entries is a power of two from 2 to
  // 256, so at most 768 bytes are read.
  table.fill(0);
  return ReadExact(s, table.data(), entries * 3);
}

void ReadExtension(TTavraGifContext& c) {
  TTavraStream* s = c.Stream;
  uint8_t label;
  if (!ReadByte(s, label)) return;
  if (label == kGraphicControlLabel) {
    uint8_t size;
    if (!ReadByte(s, size)) return;
    if (size != 4) {
      // With an unexpected size, the block and the sub-blocks behind it are passed over and the
      // pending control values stay as they were.
      if (s->Seek(size)) SkipSubBlocks(s);
      return;
    }
    uint8_t block[5];
    if (!ReadExact(s, block, 5)) return;  // the fifth byte is the terminator, whatever it holds
    c.HasControl = true;
    // Bits 2 to 4 hold the disposal and bit 0 the transparency flag: 0x09 gives disposal 2 with
    // block[3] as the transparent index.
    c.Disposal = (block[0] >> 2) & 7;
    // The file counts hundredths of a second, so 10 becomes 100 ms.
    c.Delay = Le16(block + 1) * 10;
    c.Transparent = (block[0] & 1) ? block[3] : -1;
    return;
  }
  if (label == kApplicationLabel) {
    uint8_t size;
    if (!ReadByte(s, size)) return;
    if (size != 11) {
      if (s->Seek(size)) SkipSubBlocks(s);
      return;
    }
    uint8_t id[11];
    if (!ReadExact(s, id, 11)) return;
    if (std::memcmp(id, "NETSCAPE2.0", 11) != 0) {
      SkipSubBlocks(s);
      return;
    }
    for (;;) {
      uint8_t sub;
      if (!ReadByte(s, sub) || sub == 0) return;
      if (sub == 3) {
        uint8_t data[3];
        if (!ReadExact(s, data, 3)) return;
        // Data bytes 1, 5, 0 set five plays. Sub-blocks of another length or with another first
        // byte are passed over until the terminator.
        if (data[0] == 1) c.LoopCount = Le16(data + 1);
      } else if (!s->Seek(sub)) {
        return;
      }
    }
  }
  // Other extensions arrive here right after their label. Their content is a chain of sized blocks
  // too, so it can be skipped without knowing its meaning.
  SkipSubBlocks(s);
}

// All image-data sub-blocks as one array; a short block ends the reading with what arrived.
std::vector<uint8_t> ReadSubBlocks(TTavraStream* s) {
  std::vector<uint8_t> data;
  size_t used = 0;
  for (;;) {
    uint8_t size;
    if (!ReadByte(s, size) || size == 0) break;
    // Grows to twice the need, so that many small blocks do not each cause a copy; the resize at
    // the end cuts off the spare bytes.
    if (used + size > data.size()) data.resize(2 * (used + size));
    int64_t got = s->Read(data.data() + used, size);
    used += size_t(got);
    if (got != size) break;
  }
  data.resize(used);
  return data;
}

// indices must hold width x height entries, which LzwDecode ensures by filling up to count. Pixels
// outside the canvas are dropped one by one, and a transparent index leaves the earlier canvas
// pixel in place.
void DrawGifFrame(TTavraGifContext& c, const std::vector<uint8_t>& indices, const std::array<uint8_t, 768>& palette,
                  int32_t left, int32_t top, int32_t width, int32_t height, bool interlaced, int32_t transparent) {
  TTavraGifRowMap rows = interlaced ? BuildInterlaceRows(height) : TTavraGifRowMap();
  for (int32_t r = 0; r < height; ++r) {
    int64_t y = int64_t(top) + (interlaced ? rows[size_t(r)] : r);
    if (y < 0 || y >= c.CanvasHeight) continue;
    const uint8_t* src = indices.data() + int64_t(r) * width;
    uint8_t* row = c.Canvas.data() + y * c.CanvasWidth * 4;
    for (int32_t col = 0; col < width; ++col) {
      int64_t x = int64_t(left) + col;
      if (x < 0 || x >= c.CanvasWidth) continue;
      int idx = src[col];
      if (idx == transparent) continue;
      uint8_t* d = row + x * 4;
      // The palette stores red first, the canvas blue first, hence the reversed offsets.
      d[0] = palette[size_t(idx) * 3 + 2];
      d[1] = palette[size_t(idx) * 3 + 1];
      d[2] = palette[size_t(idx) * 3];
      d[3] = 255;
    }
  }
}

// False ends the whole decoding; true goes on with the next block, also after an image of zero
// size that adds no frame.
bool DecodeGifFrame(TTavraGifContext& c) {
  TTavraStream* s = c.Stream;
  uint8_t desc[ImageField::kSize];
  if (!ReadExact(s, desc, ImageField::kSize)) return false;
  int32_t left = Le16(desc + ImageField::kLeft), top = Le16(desc + ImageField::kTop);
  int32_t width = Le16(desc + ImageField::kWidth), height = Le16(desc + ImageField::kHeight);
  uint8_t packed = desc[ImageField::kPacked];
  bool hasLocal = packed & kColorTableFlag, interlaced = packed & kInterlaceFlag;
  int localEntries = 1 << ((packed & 7) + 1);
  uint8_t minCode;
  if (width == 0 || height == 0) {
    // An empty image still carries a palette, a code size and data. They are consumed so that the
    // next read starts at a block.
    if (hasLocal && !s->Seek(localEntries * 3)) return false;
    if (!ReadByte(s, minCode)) return false;
    SkipSubBlocks(s);
    c.ResetControl();
    return true;
  }
  if (int64_t(width) * height > kMaxFramePixels) return false;
  std::array<uint8_t, 768> palette;
  if (hasLocal) {
    if (!ReadColorTable(s, localEntries, palette)) return false;
  } else if (c.HasGlobalTable) {
    palette = c.GlobalTable;
  } else {
    return false;
  }
  if (!ReadByte(s, minCode)) return false;
  std::vector<uint8_t> data = ReadSubBlocks(s);
  std::vector<uint8_t> indices;
  if (!LzwDecode(data, minCode, indices, int64_t(width) * height)) return false;
  if (c.Canvas.empty() && !AllocFrameBuffer(c.Canvas, c.CanvasWidth, c.CanvasHeight)) return false;
  int32_t disposal = c.HasControl ? c.Disposal : 0;
  int32_t transparent = c.HasControl ? c.Transparent : -1;
  // Taken before drawing, because disposal 3 brings back the canvas as it was before this image.
  if (disposal == 3) CopyFrameBuffer(c.Canvas, c.Previous);
  DrawGifFrame(c, indices, palette, left, top, width, height, interlaced, transparent);
  // The copy is made before the disposal, which only prepares the canvas for the next image.
  if (!AppendRawFrame(c.Canvas, c.HasControl ? c.Delay : 0, c.Frames)) return false;
  if (disposal == 2)
    ClearFrameRect(c.Canvas, c.CanvasWidth, c.CanvasHeight, left, top, width, height);
  else if (disposal == 3)
    RestoreFrameBuffer(c.Canvas, c.Previous);
  c.ResetControl();
  return true;
}

}  // namespace

bool IsGifStream(TTavraStream* stream) {
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  char sig[6];
  bool ok = stream->Read(sig, 6) == 6 && (std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0);
  stream->SetPosition(start);
  return ok;
}

// Each row from 0 to height - 1 appears once, pass by pass: height 10 gives 0 8, then 4, then 2 6,
// then 1 3 5 7 9.
TTavraGifRowMap BuildInterlaceRows(int32_t height) {
  TTavraGifRowMap rows;
  rows.reserve(size_t(height > 0 ? height : 0));
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int64_t r = kStart[pass]; r < height; r += kStep[pass]) rows.push_back(int32_t(r));
  return rows;
}

// A string is stored as the code of its prefix plus one suffix byte. Each code after the first one
// adds an entry, while there is room, made of the previous string and the first byte of the
// current one. Output stops at count indices, even in the middle of a string.
bool LzwDecode(const std::vector<uint8_t>& data, int minimumCodeSize, std::vector<uint8_t>& output, int64_t count) {
  if (minimumCodeSize < 2 || minimumCodeSize > 8 || count <= 0) return false;
  // Grown as indices arrive, so a short stream never costs the declared size up front.
  output.clear();
  output.reserve(size_t(std::min<int64_t>(count, int64_t(data.size()) * 8 + 4096)));
  struct Entry {
    uint16_t Prefix;
    uint8_t Suffix, First;
    uint16_t Length;
  };
  Entry table[4096];
  uint8_t stack[4096];
  const int clear = 1 << minimumCodeSize, end = clear + 1;
  for (int i = 0; i < clear; ++i) table[i] = {0xFFFF, uint8_t(i), uint8_t(i), 1};
  // For a minimum size of 2 the clear code is 4, the end code 5 and the first free code 6, and
  // codes start 3 bits wide.
  int width = minimumCodeSize + 1, next = clear + 2, prev = -1;
  uint64_t bitPos = 0;
  const uint64_t totalBits = uint64_t(data.size()) * 8;
  while (int64_t(output.size()) < count) {
    if (bitPos + uint64_t(width) > totalBits) return false;
    int code = 0;
    // Codes are packed from the low bit of each byte upwards and may span bytes.
    for (int b = 0; b < width; ++b, ++bitPos) code |= ((data[bitPos >> 3] >> (bitPos & 7)) & 1) << b;
    if (code == clear) {
      // Old entries need no erasing, since codes from next on are not looked up before they are
      // written again. With prev at -1 the first code after a clear adds no entry.
      width = minimumCodeSize + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) {
      if (output.empty()) return false;
      break;
    }
    int emit;
    uint8_t firstByte;
    if (code < next) {
      emit = code;
      firstByte = table[code].First;
    } else if (code == next && prev >= 0) {
      emit = prev;  // previous string plus its own first byte
      firstByte = table[prev].First;
    } else {
      return false;
    }
    // Rebuild the string backwards through the prefix chain.
    int len = 0;
    for (int k = emit; k != 0xFFFF && len < 4096; k = table[k].Prefix) stack[len++] = table[k].Suffix;
    for (int i = len - 1; i >= 0 && int64_t(output.size()) < count; --i) output.push_back(stack[i]);
    // Completes the case where the code names the entry that this very step defines: a previous
    // string A B gives A B A.
    if (code == next && int64_t(output.size()) < count) output.push_back(firstByte);
    if (prev >= 0 && next < 4096) {
      uint8_t first = code < next ? table[code].First : table[prev].First;
      table[next] = {uint16_t(prev), first, table[prev].First, uint16_t(table[prev].Length + 1)};
      ++next;
      // Widens as soon as the next free code needs another bit: storing code 7 makes next 8 and
      // the width 4. At 4096 entries the table stays as it is, with 12-bit codes, until a clear
      // code.
      if (next == (1 << width) && width < 12) ++width;
    }
    prev = code;
  }
  // When an end code came before count, the remaining pixels become index 0.
  output.resize(size_t(count), 0);
  return true;
}

bool DecodeGif(TTavraStream* stream, TTavraRawAnimation& animation) {
  animation.Clear();
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  char sig[6];
  if (stream->Read(sig, 6) != 6 || (std::memcmp(sig, "GIF87a", 6) != 0 && std::memcmp(sig, "GIF89a", 6) != 0)) {
    // Only a missing signature puts the stream back; later failures leave it where reading
    // stopped.
    stream->SetPosition(start);
    return false;
  }
  uint8_t screen[ScreenField::kSize];
  if (!ReadExact(stream, screen, ScreenField::kSize)) return false;
  TTavraGifContext c;
  c.Stream = stream;
  c.CanvasWidth = Le16(screen + ScreenField::kWidth);
  c.CanvasHeight = Le16(screen + ScreenField::kHeight);
  uint8_t packed = screen[ScreenField::kPacked];
  if (packed & kColorTableFlag) {
    if (!ReadColorTable(stream, 1 << ((packed & 7) + 1), c.GlobalTable)) return false;
    c.HasGlobalTable = true;
  }
  // Checked now, allocated with the first image: a screen descriptor alone costs nothing.
  if (c.CanvasWidth == 0 || c.CanvasHeight == 0 || int64_t(c.CanvasWidth) * c.CanvasHeight > kMaxFramePixels)
    return false;
  for (;;) {
    uint8_t block;
    if (!ReadByte(stream, block)) break;
    if (block == 0) continue;
    if (block == kExtensionIntroducer) {
      ReadExtension(c);
      continue;
    }
    // The trailer, an unknown block type and a failed image all end the walk.
    if (block != kImageSeparator || !DecodeGifFrame(c)) break;
  }
  if (c.Frames.empty()) return false;
  animation.Width = c.CanvasWidth;
  animation.Height = c.CanvasHeight;
  animation.LoopCount = c.LoopCount;
  animation.Frames = std::move(c.Frames);
  return true;
}

}  // namespace tavra
