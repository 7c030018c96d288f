// Canvas pictures as far as drawing needs them: images made from pixels, PNG files through
// cairo, scaled and tiled drawing, off-screen groups and bitmaps written as PNG or BMP.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "tavra/cairo/canvas.h"

namespace tavra {

namespace {

// PNG header: signature, then the IHDR chunk whose data starts with width and height.
namespace png {
// The 8 signature bytes are followed by the chunk's 4-byte length and 4-byte type, which puts the
// width at 16.
constexpr size_t kWidth = 16;
constexpr size_t kHeight = 20;
// The height field ends here (20 + 4), so this many bytes must be present before either size is
// read.
constexpr size_t kHeaderBytes = 24;
}  // namespace png

// A handle is the address of its image, so handle 0 becomes a null pointer, which callers test
// for. Any other value must come from HandleOf and must not have been deleted yet.
TTavraCairoImage* ImageOf(TTavraImageHandle handle) {
  return reinterpret_cast<TTavraCairoImage*>(static_cast<uintptr_t>(handle));
}

TTavraImageHandle HandleOf(TTavraCairoImage* image) {
  return static_cast<TTavraImageHandle>(reinterpret_cast<uintptr_t>(image));
}

// Going through uint8_t first matters because char may be signed, and a byte of 0x80 or more would
// otherwise spread ones into the higher bits. The bytes 00 00 01 2C give 300. The caller must make
// sure that at + 4 bytes exist.
uint32_t Be32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The position moves through a view that owns nothing, so the bytes must stay alive until cairo
// has finished decoding.
struct TPngReader {
  std::string_view Bytes;
  size_t Pos = 0;
};

cairo_status_t ReadPngBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<TPngReader*>(closure);
  // Pos never passes the size, so the subtraction cannot wrap. A request that goes past the end
  // fails as a whole instead of being partly filled, and cairo answers with an error surface that
  // WrapSurface turns into handle 0.
  if (reader->Bytes.size() - reader->Pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->Bytes.data() + reader->Pos, length);
  reader->Pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// A surface made by cairo itself (its size checked) as an image, or none.
TTavraImageHandle WrapSurface(cairo_surface_t* surface) {
  // The surface belongs to this function from here on: every path either destroys it or hands it
  // to the new image.
  if (!surface) return 0;
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return 0;
  }
  if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    // Pictures without alpha (and grey ones) come as other formats: every canvas picture
    // is premultiplied ARGB, which masks and copies rely on.
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                                       cairo_image_surface_get_height(surface));
    if (cairo_surface_status(argb) == CAIRO_STATUS_SUCCESS) {
      cairo_t* cr = cairo_create(argb);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    // The source surface goes whether or not the copy could be made. From the next line on the
    // name stands for the copy, whose status must be checked again because its creation may have
    // failed.
    cairo_surface_destroy(surface);
    surface = argb;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return 0;
    }
  }
  // Pixels stays empty here because cairo allocated the memory and frees it with the surface.
  auto* image = new TTavraCairoImage;
  image->Surface = surface;
  image->Width = cairo_image_surface_get_width(surface);
  image->Height = cairo_image_surface_get_height(surface);
  image->Stride = cairo_image_surface_get_stride(surface);
  return HandleOf(image);
}

}  // namespace

TTavraImageHandle TTavraCairoCanvas::CreateImage(int32_t width, int32_t height, const uint8_t* pixels,
                                                 int64_t stride) {
  int64_t tight = 0;
  if (!pixels || !CanvasPixelBytes(width, height, tight)) return 0;
  const int64_t rowBytes = int64_t(width) * 4;
  // Rows shorter than their pixels are refused, and so are negative strides, so bottom-up pictures
  // must be turned over by the caller.
  if (stride < rowBytes) return 0;
  // The padding of the caller's rows is kept while cairo can use the stride and the copy
  // stays within the pixel cap's bytes; otherwise rows are packed.
  int64_t copyStride = rowBytes;
  int64_t padded = 0;
  // A picture 3 pixels wide has 12-byte rows. A stride of 16 is kept; a stride of 14 is no
  // multiple of 4, which cairo requires for this format, so those rows are packed to 12. The
  // product is checked for overflow before it is compared with the cap.
  if (stride % 4 == 0 && stride <= INT32_MAX && !__builtin_mul_overflow(stride, int64_t(height), &padded) &&
      padded <= kMaxCanvasPixels * 4)
    copyStride = stride;
  const int64_t bytes = copyStride * height;
  // The non-throwing form turns a failed allocation into handle 0 instead of an exception.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!buffer) return 0;
  // The single copy takes stride times height bytes, so the caller's buffer must also hold the
  // padding after the last row. The packed copy reads just the pixels of each row.
  if (copyStride == stride) {
    std::memcpy(buffer.get(), pixels, static_cast<size_t>(bytes));
  } else {
    for (int64_t row = 0; row < height; ++row)
      std::memcpy(buffer.get() + row * copyStride, pixels + row * stride, static_cast<size_t>(rowBytes));
  }
  // Cairo neither copies nor frees this buffer, so it has to live as long as the surface does.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(buffer.get(), CAIRO_FORMAT_ARGB32, width, height,
                                                                 static_cast<int>(copyStride));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return 0;
  }
  auto* image = new TTavraCairoImage;
  image->Surface = surface;
  // Moving the pointer leaves the buffer at the same address, so the surface goes on pointing at
  // valid pixels.
  image->Pixels = std::move(buffer);
  image->Width = width;
  image->Height = height;
  image->Stride = copyStride;
  return HandleOf(image);
}

TTavraImageHandle TTavraCairoCanvas::DecodeRasterImage(std::string_view bytes) {
  static constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() >= png::kHeaderBytes && bytes.compare(0, 8, std::string_view(kPngSignature, 8)) == 0) {
    // cairo allocates what the header declares: check the size first, in 64 bits.
    const uint32_t width = Be32(bytes, png::kWidth), height = Be32(bytes, png::kHeight);
    int64_t size = 0;
    // The sizes are unsigned in the file, and one above INT32_MAX would turn negative in the cast.
    // A PNG refused here ends with 0 at once and is not passed to the base decoder, unlike one of
    // acceptable size that cairo cannot read.
    if (width > INT32_MAX || height > INT32_MAX ||
        !CanvasPixelBytes(static_cast<int32_t>(width), static_cast<int32_t>(height), size))
      return 0;
    TPngReader reader{bytes, 0};
    if (const TTavraImageHandle image = WrapSurface(cairo_image_surface_create_from_png_stream(ReadPngBytes, &reader)))
      return image;
  }
  return TTavraCanvas::DecodeRasterImage(bytes);
}

TTavraImageHandle TTavraCairoCanvas::LoadImageFile(const std::string& fileName) {
  std::string lower = fileName;
  // Only ASCII letters are folded, whatever the locale. The lowered copy serves the extension
  // tests; the file is opened under its name as given.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  const auto endsWith = [&](std::string_view ext) {
    return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (endsWith(".svg")) return LoadSvgImageFile(fileName);
  std::string bytes;
  if (!ReadLocalPicture(fileName, bytes) || bytes.empty()) return 0;
  // A file's name may lie about its content: what it holds decides.
  const TTavraImageHandle image = DecodeRasterImage(bytes);
  // The WebP loader is a second chance after decoding by content has failed, and it gets the file
  // name rather than the bytes already read.
  if (image == 0 && endsWith(".webp")) return LoadWebPFile(fileName);
  return image;
}

TTavraImageHandle TTavraCairoCanvas::LoadSvgImageFile(const std::string& fileName) {
  std::string bytes;
  if (!ReadLocalPicture(fileName, bytes) || bytes.empty()) return 0;
  const TTavraImageHandle handle = LoadSvgData(bytes.data(), static_cast<int64_t>(bytes.size()));
  // A failed load gives a null pointer here, and a handle from LoadSvgData has its renderer set,
  // so Svg needs no test of its own.
  if (TTavraCairoImage* image = ImageOf(handle)) {
    // Pictures it names by relative paths lie beside it.
    const size_t slash = fileName.rfind('/');
    // "a/b/pic.svg" gives "a/b" and "pic.svg" gives ".". For "/pic.svg" the slash itself is kept,
    // since the substring would otherwise be empty and not the root directory.
    image->Svg->SetBaseDirectory(slash == std::string::npos ? std::string(".") : fileName.substr(0, slash + (slash == 0)));
  }
  return handle;
}

TTavraImageHandle TTavraCairoCanvas::LoadSvgData(const char* text, int64_t length) {
  if (!text || length <= 0) return 0;
  // The renderer is tied to this canvas and is given no context when it draws. RasterizeSvg and
  // DrawPicture redirect it by swapping the canvas's own context around the call, so the image is
  // to be drawn by the canvas that loaded it.
  auto renderer = std::make_unique<TTavraSvgCanvasRenderer>(this);
  float w = 0, h = 0;
  if (!renderer->LoadFromText(text, length, w, h)) return 0;
  // The intrinsic size in whole pixels, at least one each way, within the pixel cap; a
  // side the loader had to clamp (width="1e12") is no size a picture can have.
  if (!(w < kMaxSvgIntrinsicSize) || !(h < kMaxSvgIntrinsicSize)) return 0;
  const int32_t width = std::max(1, SvgPixelSize(w)), height = std::max(1, SvgPixelSize(h));
  int64_t bytes = 0;
  if (!CanvasPixelBytes(width, height, bytes)) return 0;
  auto* image = new TTavraCairoImage;
  image->Width = width;
  image->Height = height;
  image->RatioOnly = !renderer->HasExplicitSize();
  image->AspectRatio = renderer->ViewBoxAspectRatio();
  // The move comes last because the two lines above still read from the renderer.
  image->Svg = std::move(renderer);
  return HandleOf(image);
}

void TTavraCairoCanvas::DeleteImage(TTavraImageHandle image) { delete ImageOf(image); }

void TTavraCairoCanvas::GetImageSize(TTavraImageHandle handle, float& width, float& height) {
  const TTavraCairoImage* image = ImageOf(handle);
  width = image ? static_cast<float>(image->Width) : 0;
  height = image ? static_cast<float>(image->Height) : 0;
}

// True just for SVG pictures without an explicit size. For the others the ratio is left at 0, and
// GetImageSize gives the dimensions to use.
bool TTavraCairoCanvas::GetImageAspectRatio(TTavraImageHandle handle, float& ratio) {
  const TTavraCairoImage* image = ImageOf(handle);
  ratio = 0;
  if (!image) return false;
  if (image->RatioOnly) ratio = image->AspectRatio;
  return image->RatioOnly;
}

void TTavraCairoCanvas::DrawImage(TTavraImageHandle handle, float x, float y, float width, float height) {
  TTavraCairoImage* image = ImageOf(handle);
  // The negated comparisons also turn away a NaN width or height, which a plain "<= 0" would let
  // through.
  if (!image || !context_ || image->Width <= 0 || image->Height <= 0 || !(width > 0) || !(height > 0)) return;
  if (image->Svg) {
    // The lambda may capture by reference because DrawPicture runs it before returning and does
    // not keep it.
    DrawPicture(x, y, width, height, [&] { image->Svg->Draw(x, y, width, height); });
    return;
  }
  if (!image->Surface) return;
  cairo_save(context_);
  cairo_translate(context_, x, y);
  // From here on one unit is one image pixel: a 200-pixel-wide image in a box 50 wide gets a scale
  // of 0.25, so the rectangle 0..200 below fills the box exactly.
  cairo_scale(context_, width / static_cast<double>(image->Width), height / static_cast<double>(image->Height));
  cairo_set_source_surface(context_, image->Surface, 0, 0);
  // The picture's edge pixels reach its edge (no fading into transparency when scaled), and
  // nothing is painted outside it.
  cairo_pattern_set_extend(cairo_get_source(context_), CAIRO_EXTEND_PAD);
  cairo_new_path(context_);
  cairo_rectangle(context_, 0, 0, image->Width, image->Height);
  cairo_fill(context_);
  cairo_restore(context_);
}

void TTavraCairoCanvas::DrawImageTiled(TTavraImageHandle handle, float originX, float originY, float tileWidth,
                                       float tileHeight, float areaX, float areaY, float areaWidth,
                                       float areaHeight) {
  TTavraCairoImage* image = ImageOf(handle);
  if (!image || !context_ || image->Width < 1 || image->Height < 1) return;
  // Vector pictures have no surface to repeat, so they take the base class's route.
  if (!image->Surface) {
    TTavraCanvas::DrawImageTiled(handle, originX, originY, tileWidth, tileHeight, areaX, areaY, areaWidth,
                                 areaHeight);
    return;
  }
  if (!(tileWidth > 0) || !(tileHeight > 0)) return;
  // A tile many thousand times smaller than its image is past what the rasteriser can
  // scale: nothing is drawn rather than a failed fill.
  constexpr double kMaxTileShrink = 1e4;
  double ux = 1, uy = 1;
  cairo_user_to_device_distance(context_, &ux, &uy);
  // Compares image pixels with the device pixels a tile covers. A 4000-pixel image in a tile 0.2
  // device pixels wide gives 20000 and is skipped. The negated form also skips NaN, and a zero
  // scale, where the division gives infinity.
  if (!(image->Width / (tileWidth * std::fabs(ux)) < kMaxTileShrink) ||
      !(image->Height / (tileHeight * std::fabs(uy)) < kMaxTileShrink))
    return;
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image->Surface);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  const double sx = image->Width / static_cast<double>(tileWidth);
  const double sy = image->Height / static_cast<double>(tileHeight);
  cairo_matrix_t m;
  // A pattern matrix maps user space to the picture, the reverse of a drawing scale. For a
  // 40-pixel image, a tile 20 wide and an origin of 10, sx is 2: x = 10 lands on pixel 0 and x =
  // 30 on 40, where the next repeat starts.
  cairo_matrix_init(&m, sx, 0, 0, sy, -originX * sx, -originY * sy);
  cairo_pattern_set_matrix(pattern, &m);
  cairo_set_source(context_, pattern);
  cairo_new_path(context_);
  cairo_rectangle(context_, areaX, areaY, areaWidth, areaHeight);
  cairo_fill(context_);
  // The context holds its own reference while the pattern is its source, so this gives up just the
  // one taken at creation.
  cairo_pattern_destroy(pattern);
}

// Takes over the given context, which LeaveSurface destroys. The stacks are not copied: new
// entries go on top of the existing ones, and the counts saved here tell LeaveSurface how far to
// cut back. Each call needs its matching LeaveSurface with the same record.
void TTavraCairoCanvas::EnterSurface(cairo_t* context, int32_t width, int32_t height, TOffscreenSaved& saved) {
  saved.Context = context_;
  saved.LayoutContext = layoutContext_;
  std::copy(cachedMatrix_, cachedMatrix_ + 6, saved.Matrix);
  saved.StateCount = StateCount();
  saved.StateFloor = stateFloor_;
  saved.OpacityCount = OpacityCount();
  saved.MaskCount = MaskCount();
  saved.ViewportWidth = viewportWidth_;
  saved.ViewportHeight = viewportHeight_;
  context_ = context;
  viewportWidth_ = width;
  viewportHeight_ = height;
  // States already on the stack belong to the outer context. The raised floor lets code such as
  // FillConicGradient tell them from states saved on this surface.
  stateFloor_ = StateCount();
  UpdateTextContext();
}

void TTavraCairoCanvas::LeaveSurface(TOffscreenSaved& saved) {
  // At this point context_ is still the inner context, so it must be destroyed before the outer
  // one is put back.
  if (context_) cairo_destroy(context_);
  context_ = saved.Context;
  layoutContext_ = saved.LayoutContext;
  // States saved inside went with the context.
  stateStack_.resize(std::min<size_t>(stateStack_.size(), static_cast<size_t>(saved.StateCount)));
  stateFloor_ = saved.StateFloor;
  // Mask entries hold a bare cairo surface that their struct does not release, so they go through
  // their own function instead of a plain resize. The stacks beside it are cut with a minimum, so
  // that they never grow if the inner drawing popped more than it pushed.
  TruncateMaskStack(static_cast<size_t>(saved.MaskCount));
  opacityStack_.resize(std::min<size_t>(opacityStack_.size(), static_cast<size_t>(saved.OpacityCount)));
  viewportWidth_ = saved.ViewportWidth;
  viewportHeight_ = saved.ViewportHeight;
  // The text context is refreshed under the matrix noted on entry, and the save and restore around
  // it leave the outer context's current matrix as it was.
  if (context_) {
    cairo_save(context_);
    cairo_matrix_t m;
    cairo_matrix_init(&m, saved.Matrix[0], saved.Matrix[1], saved.Matrix[2], saved.Matrix[3], saved.Matrix[4],
                      saved.Matrix[5]);
    cairo_set_matrix(context_, &m);
    UpdateTextContext();
    cairo_restore(context_);
  }
  saved = {};
}

cairo_surface_t* TTavraCairoCanvas::RasterizeSvg(TTavraCairoImage* image) {
  int64_t bytes = 0;
  if (!image || !image->Svg || !CanvasPixelBytes(image->Width, image->Height, bytes)) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->Width, image->Height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* context = cairo_create(surface);
  TOffscreenSaved saved;
  EnterSurface(context, image->Width, image->Height, saved);
  // The guard switches back on every way out, including an exception from the renderer. It runs
  // after the return value is settled, so the status check below still sees the picture's context
  // in context_.
  struct TLeave {
    TTavraCairoCanvas* Canvas;
    TOffscreenSaved& Saved;
    ~TLeave() { Canvas->LeaveSurface(Saved); }
  } leave{this, saved};
  image->Svg->Draw(0, 0, static_cast<float>(image->Width), static_cast<float>(image->Height));
  // A picture cairo failed on makes no mask.
  if (cairo_status(context_) != CAIRO_STATUS_SUCCESS || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // The picture's context still holds its own reference, so the surface memory goes when the
    // guard destroys that context.
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  return surface;
}

void TTavraCairoCanvas::DrawPicture(float x, float y, float width, float height, const std::function<void()>& draw) {
  if (!context_ || cairo_status(context_) != CAIRO_STATUS_SUCCESS) return;
  // The box in the target's units (before its device scale), cut to the clip, out to whole
  // pixels so that the picture's pixels land on the target's.
  cairo_matrix_t ctm;
  cairo_get_matrix(context_, &ctm);
  // The bounds start inside out so that the first corner sets them. All four corners are needed
  // because a rotated or skewed matrix can put any of them outermost. Corners that are NaN leave
  // the bounds inverted, which the emptiness test below catches.
  double bx0 = HUGE_VAL, by0 = HUGE_VAL, bx1 = -HUGE_VAL, by1 = -HUGE_VAL;
  const double cornersX[4] = {x, x + width, x, x + width}, cornersY[4] = {y, y, y + height, y + height};
  for (int k = 0; k < 4; ++k) {
    double px = cornersX[k], py = cornersY[k];
    cairo_matrix_transform_point(&ctm, &px, &py);
    bx0 = std::min(bx0, px);
    by0 = std::min(by0, py);
    bx1 = std::max(bx1, px);
    by1 = std::max(by1, py);
  }
  double cx0, cy0, cx1, cy1;
  // Cairo reports the clip in user units, so the matrix is set to identity for the question; the
  // answer is then comparable with the transformed corners.
  cairo_save(context_);
  cairo_identity_matrix(context_);
  cairo_clip_extents(context_, &cx0, &cy0, &cx1, &cy1);
  cairo_restore(context_);
  // An edge pair of 10.3 and 50.6 becomes 10 and 51, 41 units wide; on a target with a device
  // scale of 2 that makes 82 pixels.
  const double x0 = std::floor(std::max(bx0, cx0)), y0 = std::floor(std::max(by0, cy0));
  const double x1 = std::ceil(std::min(bx1, cx1)), y1 = std::ceil(std::min(by1, cy1));
  // Nothing of it shows (or its box is no number).
  if (!(x1 > x0) || !(y1 > y0)) return;
  // Inside a pushed cairo group this is the group's surface, the one being drawn on, and not the
  // surface the context was created for.
  cairo_surface_t* target = cairo_get_group_target(context_);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target, &sx, &sy);
  const double pw = std::ceil((x1 - x0) * sx), ph = std::ceil((y1 - y0) * sy);
  int64_t bytes = 0;
  // The bound of 1e9 comes before the casts because converting a double that does not fit an
  // int32_t is undefined.
  if (!(pw < 1e9) || !(ph < 1e9) || !CanvasPixelBytes(static_cast<int32_t>(pw), static_cast<int32_t>(ph), bytes))
    return;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw), static_cast<int>(ph));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  // Scale and offset give the new surface the target's coordinates: x0 times sx minus the offset
  // is pixel 0. That is why it can later be painted at (0, 0) under an identity matrix and land in
  // the right place.
  cairo_surface_set_device_scale(surface, sx, sy);
  cairo_surface_set_device_offset(surface, -x0 * sx, -y0 * sy);
  cairo_t* picture = cairo_create(surface);
  // The picture starts from the canvas's matrix, so draw can use the same coordinates as if it
  // drew on the canvas directly.
  cairo_set_matrix(picture, &ctm);
  TOffscreenSaved saved;
  bool sound = false;
  {
    // The viewport size is passed on unchanged, since the picture is still laid out in the
    // canvas's coordinates; RasterizeSvg gives the picture's own size instead.
    EnterSurface(picture, viewportWidth_, viewportHeight_, saved);
    // The status has to be read before LeaveSurface destroys the context it describes. Doing both
    // in the destructor also puts the canvas back if draw throws.
    struct TLeave {
      TTavraCairoCanvas* Canvas;
      TOffscreenSaved& Saved;
      cairo_surface_t* Surface;
      bool& Sound;
      ~TLeave() {
        Sound = Canvas->context_ && cairo_status(Canvas->context_) == CAIRO_STATUS_SUCCESS &&
                cairo_surface_status(Surface) == CAIRO_STATUS_SUCCESS;
        Canvas->LeaveSurface(Saved);
      }
    } leave{this, saved, surface, sound};
    draw();
  }
  // Now context_ is the canvas's own again. The picture's context started without the canvas's
  // clip, so the exact clip shape takes effect in this paint.
  if (sound && context_) {
    cairo_surface_flush(surface);
    cairo_save(context_);
    cairo_identity_matrix(context_);
    cairo_set_source_surface(context_, surface, 0, 0);
    cairo_paint(context_);
    cairo_restore(context_);
  }
  cairo_surface_destroy(surface);
}

bool TTavraCairoCanvas::BeginOffscreen(int32_t width, int32_t height) {
  int64_t bytes = 0;
  // Off-screen groups do not nest: there is one saved state.
  if (offscreenSurface_ || !CanvasPixelBytes(width, height, bytes)) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // cairo never gives null: a size it cannot make comes back as a surface in an error state.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* context = cairo_create(surface);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(context);
    cairo_surface_destroy(surface);
    return false;
  }
  // A set surface also marks the group as open. After a nested BeginOffscreen has returned false,
  // EndOffscreen must not be called for it, as that would close the outer group.
  offscreenSurface_ = surface;
  EnterSurface(context, width, height, offscreenSaved_);
  return true;
}

TTavraImageHandle TTavraCairoCanvas::EndOffscreen() {
  if (!offscreenSurface_) return 0;
  // Drawing leaves the surface before its pixels are read, and the flush below completes any
  // pending drawing.
  LeaveSurface(offscreenSaved_);
  cairo_surface_t* surface = offscreenSurface_;
  offscreenSurface_ = nullptr;
  cairo_surface_flush(surface);
  // CreateImage copies the pixels, so the surface can be destroyed straight afterwards. If the
  // copy fails, the group is closed all the same and the result is 0.
  const TTavraImageHandle image =
      CreateImage(cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                  cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface));
  cairo_surface_destroy(surface);
  return image;
}

void TTavraCairoCanvas::BeginBitmap(int32_t width, int32_t height, TTavraWebColor color) {
  // Ending an open bitmap first gives back the context it replaced, which the assignment to
  // bitmapReplaced_ below would otherwise overwrite and lose.
  if (bitmapSurface_) EndBitmap();
  int64_t bytes = 0;
  if (!CanvasPixelBytes(width, height, bytes)) return;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  bitmapSurface_ = surface;
  // May be null when no paint is in progress; EndBitmap then leaves the canvas without a context.
  bitmapReplaced_ = context_;
  context_ = cairo_create(surface);
  viewportWidth_ = width;
  viewportHeight_ = height;
  ResetCanvasStacks();
  UpdateTextContext();
  SetSourceWebColor(color);
  // The background replaces the pixels, alpha included, instead of blending with them. The
  // operator then returns to cairo's default for the drawing that follows.
  cairo_set_operator(context_, CAIRO_OPERATOR_SOURCE);
  cairo_paint(context_);
  cairo_set_operator(context_, CAIRO_OPERATOR_OVER);
}

void TTavraCairoCanvas::EndBitmap() {
  ResetCanvasStacks();
  if (context_) cairo_destroy(context_);
  // Cleared before the replaced context is looked at, so that with none to return to, later
  // drawing finds no context and does nothing.
  context_ = nullptr;
  if (bitmapSurface_) cairo_surface_destroy(bitmapSurface_);
  bitmapSurface_ = nullptr;
  // A paint the bitmap interrupted goes on, rather than its context being lost.
  if (bitmapReplaced_) {
    context_ = bitmapReplaced_;
    bitmapReplaced_ = nullptr;
    UpdateTextContext();
  }
}

uint32_t TTavraCairoCanvas::BitmapPixel(int32_t x, int32_t y) {
  if (!bitmapSurface_) return 0;
  cairo_surface_flush(bitmapSurface_);
  const int32_t w = cairo_image_surface_get_width(bitmapSurface_);
  const int32_t h = cairo_image_surface_get_height(bitmapSurface_);
  const uint8_t* data = cairo_image_surface_get_data(bitmapSurface_);
  if (!data || x < 0 || y < 0 || x >= w || y >= h) return 0;
  // The offset is computed in 64 bits, row by stride and then 4 bytes per pixel; the stride may be
  // larger than the width times 4.
  const uint8_t* p = data + int64_t(y) * cairo_image_surface_get_stride(bitmapSurface_) + int64_t(x) * 4;
  // On a little-endian machine an opaque red pixel lies in memory as 00 00 FF FF and comes back as
  // 0xFFFF0000.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void TTavraCairoCanvas::SaveBitmapPng(std::ostream& stream) {
  if (!bitmapSurface_) return;
  cairo_surface_flush(bitmapSurface_);
  WritePng(stream, cairo_image_surface_get_data(bitmapSurface_), cairo_image_surface_get_width(bitmapSurface_),
           cairo_image_surface_get_height(bitmapSurface_), cairo_image_surface_get_stride(bitmapSurface_));
}

void TTavraCairoCanvas::SaveBitmapPngFile(const std::string& fileName) {
  if (!bitmapSurface_) return;
  // Cairo may hold back drawing, so it is flushed before the pixels are written.
  cairo_surface_flush(bitmapSurface_);
  // A file that could not be written is reported, never taken for a picture.
  const cairo_status_t status = cairo_surface_write_to_png(bitmapSurface_, fileName.c_str());
  if (status != CAIRO_STATUS_SUCCESS)
    throw ETavraCanvasError("cannot write " + fileName + ": " + cairo_status_to_string(status));
}

void TTavraCairoCanvas::SaveBitmapBmp(std::ostream& stream) {
  if (!bitmapSurface_) return;
  cairo_surface_flush(bitmapSurface_);
  const uint8_t* data = cairo_image_surface_get_data(bitmapSurface_);
  // Cairo gives no data for a surface that is finished or in an error state; nothing is written
  // then.
  if (!data) return;
  WriteBmp(stream, data, cairo_image_surface_get_width(bitmapSurface_), cairo_image_surface_get_height(bitmapSurface_),
           cairo_image_surface_get_stride(bitmapSurface_));
}

}  // namespace tavra
