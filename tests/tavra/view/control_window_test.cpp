// The view control in-process under Xvfb: a new view's size, border and colour, its colour
// given up for its parents', and the user's wheel handler asked before the page scrolls or
// zooms. Windows are drawn into image surfaces and read back.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "tavra/view/htmlview.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/pump.h"
#include "tests/toolkit/support/widgetshot.h"

namespace tavra {
namespace {

using namespace std::chrono_literals;
namespace toolkit = pelmor::toolkit;

using toolkit::test::TPixel;
using toolkit::test::TShot;

TPixel PixelOf(const toolkit::TRgba& c) {
  return {static_cast<int>(std::lround(c.Red * 255)), static_cast<int>(std::lround(c.Green * 255)),
          static_cast<int>(std::lround(c.Blue * 255))};
}

const toolkit::test::TPumpUntil PumpUntil{10000ms};

// A wheel notch over the view, as GDK delivers it.
void Wheel(Gtk::Widget& widget, GdkScrollDirection direction, bool ctrl) {
  GdkEvent* e = gdk_event_new(GDK_SCROLL);
  e->scroll.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->scroll.direction = direction;
  e->scroll.x = 50;
  e->scroll.y = 50;
  e->scroll.state = ctrl ? GDK_CONTROL_MASK : 0;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
}

class ViewControlWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(toolkit::InitToolkit(&argc, &argv)) << "no display: run under tests/support/xvfb.sh";
  }
  void SetUp() override {
    toolkit::SetCallbackErrorHandler([this](const std::string& m) { errors_ += m + "\n"; });
  }
  void TearDown() override { EXPECT_EQ(errors_, ""); }
  std::string errors_;
};

// Alone in a window, a new view makes it 400 x 300: a one-pixel frame around a white client
// area that shows nothing until a page is loaded.
TEST_F(ViewControlWindow, ANewViewIs400By300WithASingleBorderOnWhite) {
  Gtk::Window window;
  TTavraHtmlView view;
  window.add(view.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return view.Widget().get_mapped() && view.Widget().get_allocated_width() > 1; }));
  EXPECT_EQ(view.Widget().get_allocated_width(), 400);
  EXPECT_EQ(view.Widget().get_allocated_height(), 300);
  EXPECT_EQ(view.BorderStyle(), toolkit::TBorderStyle::bsSingle);
  EXPECT_EQ(view.ClientWidth(), 398);
  EXPECT_EQ(view.ClientHeight(), 298);
  EXPECT_FALSE(view.IsDefaultColor());
  EXPECT_EQ(view.Core().Zoom(), 1);
  const TShot shot(window);
  const TPixel white{255, 255, 255};
  for (const auto& [x, y] : {std::pair{0, 0}, {399, 150}, {200, 299}}) EXPECT_NE(shot.At(x, y), white) << x << "," << y;
  for (const auto& [x, y] : {std::pair{1, 1}, {398, 298}, {200, 150}}) EXPECT_EQ(shot.At(x, y), white) << x << "," << y;
  // Without a border the page reaches the edge.
  view.SetBorderStyle(toolkit::TBorderStyle::bsNone);
  EXPECT_EQ(view.ClientWidth(), 400);
  EXPECT_EQ(view.Core().Container().ViewportWidth, std::round(400 / view.GetDpiScale()));
  EXPECT_EQ(TShot(window).At(0, 0), white);
}

// The control's own colour is painted while it has one; given up, the parent's shows.
TEST_F(ViewControlWindow, AViewGivenNoColourShowsItsParents) {
  Gtk::Window window;
  window.set_default_size(200, 100);
  TTavraHtmlView view;
  view.SetBorderStyle(toolkit::TBorderStyle::bsNone);
  window.add(view.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return view.Widget().get_mapped() && view.ClientWidth() == 200; }));
  EXPECT_EQ(TShot(window).At(100, 50), (TPixel{255, 255, 255}));
  view.SetColor(MakeWebColor(10, 120, 200, 255));
  EXPECT_EQ(TShot(window).At(100, 50), (TPixel{10, 120, 200}));
  view.SetDefaultColor();
  EXPECT_TRUE(view.IsDefaultColor());
  EXPECT_EQ(TShot(window).At(100, 50), PixelOf(toolkit::ThemeWindowColor()));
  // And it follows the theme.
  auto settings = Gtk::Settings::get_default();
  const bool wasDark = settings->property_gtk_application_prefer_dark_theme();
  settings->property_gtk_application_prefer_dark_theme() = !wasDark;
  toolkit::ProcessPendingEvents();
  const TPixel after = TShot(window).At(100, 50);
  EXPECT_EQ(after, PixelOf(toolkit::ThemeWindowColor()));
  settings->property_gtk_application_prefer_dark_theme() = wasDark;
  toolkit::ProcessPendingEvents();
  EXPECT_NE(after, TShot(window).At(100, 50)) << "the theme's colour did not change";
}

// Ctrl+wheel zooms unless the user's handler says it handled the wheel.
TEST_F(ViewControlWindow, TheUsersWheelHandlerIsAskedFirst) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTavraHtmlView view;
  window.add(view.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return view.Widget().get_mapped() && view.ClientWidth() > 1; }));
  view.LoadHtml("<p>page</p>", "");
  int asked = 0;
  int32_t lastDelta = 0;
  bool handled = true;
  view.OnMouseWheel = [&](const toolkit::TMouseEvent& e, int32_t delta) {
    ++asked;
    lastDelta = delta;
    EXPECT_TRUE(e.Modifiers & toolkit::mkCtrl);
    return handled;
  };
  Wheel(view.Widget(), GDK_SCROLL_UP, true);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(lastDelta, 120);
  EXPECT_EQ(view.Core().Zoom(), 1);
  handled = false;
  Wheel(view.Widget(), GDK_SCROLL_UP, true);
  EXPECT_EQ(asked, 2);
  EXPECT_DOUBLE_EQ(view.Core().Zoom(), 1.1);
}

}  // namespace
}  // namespace tavra
