#pragma once
// The program's pictures (SVG resources) drawn by our own SVG renderer at the size a
// screen needs: the list's and tool bar's pictures and the program icon.
#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

namespace Gtk {
class Image;
}

namespace pelmor::gui {

struct TSurfaceRelease {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using TPicture = std::unique_ptr<cairo_surface_t, TSurfaceRelease>;

// The number of list and tool-bar pictures (their index is their role, see the resources).
inline constexpr int kPictureCount = 16;

// The SVG resource drawn into a transparent square of `pixels` device pixels; null when the
// resource is missing or not a picture our renderer reads.
TPicture RenderSvgResource(const std::string& name, int pixels);
// Picture `index` (0..15) of the list and tool bar.
TPicture RenderPicture(int index, int pixels);
// Every list picture at a size.
std::vector<TPicture> RenderPictures(int pixels);

// The picture as a disabled control shows it: grey (its luminance) at half its opacity,
// so that it fades into a light or a dark window alike. Null for a null picture.
TPicture GreyedPicture(cairo_surface_t* picture);

// A managed GTK image of picture `index` at `size` logical pixels on a screen of
// `deviceScale`, drawn greyed while it (or the button holding it) is insensitive.
Gtk::Image* MakePictureImage(int index, int size, int deviceScale);

}  // namespace pelmor::gui
