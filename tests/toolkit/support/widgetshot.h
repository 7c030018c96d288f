#pragma once
// A widget's picture as GTK draws it (gtk_widget_draw into an image surface), read back pixel
// by pixel: for the window tests of the layers on the toolkit (the HTML view, the program).
#include <gtkmm.h>

#include <cstdlib>
#include <ostream>

namespace pelmor::toolkit::test {

struct TPixel {
  int Red = 0, Green = 0, Blue = 0;
  bool operator==(const TPixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TPixel& p) {
  return out << "(" << p.Red << "," << p.Green << "," << p.Blue << ")";
}

class TShot {
 public:
  explicit TShot(Gtk::Widget& widget)
      : surface_(Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, widget.get_allocated_width(),
                                             widget.get_allocated_height())) {
    auto cr = Cairo::Context::create(surface_);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface_->flush();
  }
  int Width() const { return surface_->get_width(); }
  int Height() const { return surface_->get_height(); }
  TPixel At(int x, int y) const {
    const unsigned char* p = surface_->get_data() + y * surface_->get_stride() + x * 4;
    return TPixel{p[2], p[1], p[0]};
  }
  // Pixels of the rectangle that differ from the colour by more than 60 in some channel.
  int Marked(int left, int top, int width, int height, const TPixel& background) const {
    int count = 0;
    for (int y = top; y < top + height && y < Height(); ++y)
      for (int x = left; x < left + width && x < Width(); ++x)
        if (Differs(At(x, y), background)) ++count;
    return count;
  }
  // The mean grey of those pixels, -1 when there are none.
  double MarkedGrey(int left, int top, int width, int height, const TPixel& background) const {
    double sum = 0;
    int count = 0;
    for (int y = top; y < top + height && y < Height(); ++y)
      for (int x = left; x < left + width && x < Width(); ++x) {
        const TPixel p = At(x, y);
        if (Differs(p, background)) {
          sum += (p.Red + p.Green + p.Blue) / 3.0;
          ++count;
        }
      }
    return count ? sum / count : -1;
  }

 private:
  static bool Differs(const TPixel& p, const TPixel& background) {
    return std::abs(p.Red - background.Red) > 60 || std::abs(p.Green - background.Green) > 60 ||
           std::abs(p.Blue - background.Blue) > 60;
  }

  Cairo::RefPtr<Cairo::ImageSurface> surface_;
};

}  // namespace pelmor::toolkit::test
