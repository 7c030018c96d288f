/*
 * Draws SVG resources into Cairo image surfaces of an exact pixel size and makes GTK images from
 * them. A picture index selects a resource name, the SVG renderer draws it on a temporary canvas,
 * and the pixels are copied to a surface the caller owns. An image widget keeps a normal and a
 * greyed surface and swaps them as its sensitivity changes. Failure travels as a null picture,
 * which each later step accepts.
 */
#include "gui/window/pictures.h"

#include <gtkmm.h>

#include <cmath>

#include "gui/resources.h"
#include "tavra/cairo/canvas.h"
#include "tavra/svg/canvasrenderer.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {

namespace {

// A picture's position here is the index callers pass, so entries must not be reordered; the
// number in each file name repeats that position.
const char* const kPictureNames[kPictureCount] = {
    "pictures/00-add-files.svg",      "pictures/01-add-folder.svg",      "pictures/02-remove.svg",
    "pictures/03-trim.svg",           "pictures/04-stop.svg",            "pictures/05-user-manual.svg",
    "pictures/06-image-row.svg",      "pictures/07-volume-row.svg",      "pictures/08-can-trim.svg",
    "pictures/09-nothing-to-trim.svg", "pictures/10-trimmed.svg",        "pictures/11-failed.svg",
    "pictures/12-declined.svg",       "pictures/13-busy.svg",            "pictures/14-volume-unchanged.svg",
    "pictures/15-stopped.svg",
};

}  // namespace

TPicture RenderSvgResource(const std::string& name, int pixels) {
  std::string_view data;
  // The limit of 1024 keeps a surface to 4 MiB at four bytes a pixel. The size is tested first, so
  // a bad one costs no lookup.
  if (pixels < 1 || pixels > 1024 || !FindResource(name, data)) return nullptr;
  tavra::TTavraCairoCanvas canvas;
  TPicture result;
  {
    // The renderer draws through a pointer to the canvas, so this block ends its life before
    // EndBitmap.
    tavra::TTavraSvgCanvasRenderer renderer(&canvas);
    float w = 0, h = 0;
    // The size returned in w and h is not used: Draw gets the full square whatever the SVG's own
    // proportions.
    if (!renderer.LoadFromText(data.data(), static_cast<int64_t>(data.size()), w, h)) return nullptr;
    canvas.BeginBitmap(pixels, pixels, tavra::MakeWebColor(0, 0, 0, 0));
    renderer.Draw(0, 0, static_cast<float>(pixels), static_cast<float>(pixels));
    // A copy that owns its pixels: the canvas's bitmap goes with EndBitmap.
    result.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
    // The context holds its own reference to the surface; destroying it leaves the one that result
    // owns.
    cairo_t* cr = cairo_create(result.get());
    cairo_set_source_surface(cr, canvas.BitmapSurface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  canvas.EndBitmap();
  cairo_surface_flush(result.get());
  return result;
}

TPicture RenderPicture(int index, int pixels) {
  if (index < 0 || index >= kPictureCount) return nullptr;
  return RenderSvgResource(kPictureNames[index], pixels);
}

std::vector<TPicture> RenderPictures(int pixels) {
  std::vector<TPicture> pictures;
  // A picture that fails is stored as null rather than skipped, so positions in the vector still
  // match the indexes.
  for (int i = 0; i < kPictureCount; ++i) pictures.push_back(RenderPicture(i, pixels));
  return pictures;
}

TPicture GreyedPicture(cairo_surface_t* picture) {
  // Pixels can be reached directly only in an image surface, so other kinds give null as well.
  if (!picture || cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
  const int width = cairo_image_surface_get_width(picture), height = cairo_image_surface_get_height(picture);
  TPicture result(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_t* cr = cairo_create(result.get());
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo needs a flush before its pixels are touched directly and mark_dirty after they were
  // changed.
  cairo_surface_flush(result.get());
  unsigned char* data = cairo_image_surface_get_data(result.get());
  const int stride = cairo_image_surface_get_stride(result.get());
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by stride, in bytes, because Cairo may pad them beyond width * 4.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      // Premultiplied: the grey of premultiplied channels is the premultiplied grey.
      const uint32_t p = row[x];
      const double a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Opaque red 0xFFFF0000 gives grey 0.299 * 255 * 0.5 = 38 and alpha 128, stored as
      // 0x80262626.
      const auto grey = static_cast<uint32_t>(std::lround((0.299 * r + 0.587 * g + 0.114 * b) * 0.5));
      const auto alpha = static_cast<uint32_t>(std::lround(a * 0.5));
      // A premultiplied channel may not exceed its alpha; the minimum holds that even though both
      // were rounded separately.
      row[x] = alpha << 24 | std::min(grey, alpha) << 16 | std::min(grey, alpha) << 8 | std::min(grey, alpha);
    }
  }
  cairo_surface_mark_dirty(result.get());
  // Keeps the source's device scale: it is drawn at the same logical size.
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(picture, &sx, &sy);
  cairo_surface_set_device_scale(result.get(), sx, sy);
  return result;
}

namespace {

// Holds both pictures and shows the one for its state.
class TPictureImage : public Gtk::Image {
 public:
  TPictureImage(TPicture normal, TPicture greyed) : normal_(std::move(normal)), greyed_(std::move(greyed)) {
    Show(false);
    // The image is insensitive with the button that holds it.
    signal_state_flags_changed().connect([this](Gtk::StateFlags) {
      toolkit::Guarded("picture state", [this] {
        const bool insensitive = (get_state_flags() & Gtk::STATE_FLAG_INSENSITIVE) != 0;
        // State flags also change for hover, focus and the like, so the surface is replaced only
        // when sensitivity really flipped.
        if (insensitive != greyedShown_) Show(insensitive);
      });
    });
  }

 private:
  void Show(bool greyed) {
    greyedShown_ = greyed;
    // Without a greyed surface the normal one stays in use; without either the image is cleared.
    cairo_surface_t* surface = greyed && greyed_ ? greyed_.get() : normal_.get();
    if (surface) gtk_image_set_from_surface(gobj(), surface);
    else clear();
  }

  TPicture normal_, greyed_;
  bool greyedShown_ = false;
};

}  // namespace

Gtk::Image* MakePictureImage(int index, int size, int deviceScale) {
  // A size of 16 at device scale 2 renders 32 pixels.
  TPicture picture = RenderPicture(index, size * deviceScale);
  if (picture) cairo_surface_set_device_scale(picture.get(), deviceScale, deviceScale);
  TPicture greyed = GreyedPicture(picture.get());
  // The result is an empty image, not null, when rendering failed. The container it is added to
  // deletes it, and its surfaces go with it.
  return Gtk::manage(new TPictureImage(std::move(picture), std::move(greyed)));
}

}  // namespace pelmor::gui
