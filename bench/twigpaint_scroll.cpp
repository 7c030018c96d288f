// Frame time of painting the string tree while scrolling through 100,000 rows (or N):
// every frame jumps to another place and paints the whole 640 x 400 client into an image
// surface at the display's scale; the mean and the slowest frame are printed. Needs a
// display: run under xvfb-run (with GDK_SCALE=2 for the doubled resolution).
#include <gtkmm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolkit/mainloop.h"
#include "twiglatch/window/tree.h"

using namespace twiglatch;

int main(int argc, char** argv) {
  const uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  if (!pelmor::toolkit::InitToolkit(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  Gtk::OffscreenWindow window;
  window.set_size_request(640, 400);
  TTwigTreeControl tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  for (int i = 0; i < 4; ++i) tree.Header().Columns().Add().SetWidth(150);
  tree.Header().SetOptions(tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  tree.SetCheckImageKind(TCheckImageKind::ckLight);
  tree.OnInitNode = [](TBaseTwigTree* t, PTwigNode, PTwigNode n, TTwigNodeInitStates&) {
    t->SetCheckType(n, TCheckType::ctCheckBox);
  };
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode n, TColumnIndex c, TTwigTextType, std::string& text) {
    text = "Row " + std::to_string(n->Index) + " column " + std::to_string(c);
  };
  tree.SetRootNodeCount(rows);
  window.add(tree.Widget());
  window.show_all();
  for (int i = 0; i < 50; ++i) pelmor::toolkit::ProcessPendingEvents();
  {
    const int scale = tree.DeviceScale();
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640 * scale, 400 * scale);
    cairo_surface_set_device_scale(target, scale, scale);
    const int frames = 200;
    double total = 0, worst = 0;
    int painted = 0;
    for (int i = 0; i < frames; ++i) {
      // Jumps of a prime number of pixels reach everywhere without a pattern.
      tree.SetOffsetY(-static_cast<int64_t>((uint64_t{static_cast<uint32_t>(i)} * 104729u) % (uint64_t{rows} * 25)));
      cairo_t* cr = cairo_create(target);
      const auto start = std::chrono::steady_clock::now();
      tree.PaintTo(cr, 640, 400);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      cairo_destroy(cr);
      total += ms;
      worst = std::max(worst, ms);
      painted += tree.RowsPainted();
    }
    std::printf("twig paint, %u rows, scale %d: %.2f ms a frame (slowest %.2f ms), %.1f rows a frame\n", rows,
                scale, total / frames, worst, static_cast<double>(painted) / frames);
    cairo_surface_destroy(target);
  }
  window.remove();
  return 0;
}
