#include "gui/window/pictures.h"

#include "gui/resources.h"
#include "tavra/cairo/canvas.h"
#include "tavra/svg/canvasrenderer.h"

namespace pelmor::gui {

namespace {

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
  if (pixels < 1 || pixels > 1024 || !FindResource(name, data)) return nullptr;
  tavra::TTavraCairoCanvas canvas;
  TPicture result;
  {
    tavra::TTavraSvgCanvasRenderer renderer(&canvas);
    float w = 0, h = 0;
    if (!renderer.LoadFromText(data.data(), static_cast<int64_t>(data.size()), w, h)) return nullptr;
    canvas.BeginBitmap(pixels, pixels, tavra::MakeWebColor(0, 0, 0, 0));
    renderer.Draw(0, 0, static_cast<float>(pixels), static_cast<float>(pixels));
    // A copy that owns its pixels: the canvas's bitmap goes with EndBitmap.
    result.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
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
  for (int i = 0; i < kPictureCount; ++i) pictures.push_back(RenderPicture(i, pixels));
  return pictures;
}

}  // namespace pelmor::gui
