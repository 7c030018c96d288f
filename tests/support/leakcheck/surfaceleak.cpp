// Measures a line of text with Pango, as the programs under the leak check do, then loses one
// image surface on purpose: the check must report that surface and nothing else
// (tests/tavra/cairo/leaksuppressions_test.cpp runs it).
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdio>

int main() {
  cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 40);
  cairo_t* cr = cairo_create(page);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_text(layout, "Measured with fontconfig's fonts", -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(page);

  cairo_surface_t* lost = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  std::printf("text %s, surface status %d\n", width > 0 && height > 0 ? "measured" : "not measured",
              static_cast<int>(cairo_surface_status(lost)));
  std::fflush(stdout);  // the leak check ends the process without flushing
  lost = nullptr;       // the only pointer to it is gone
  return 0;
}
