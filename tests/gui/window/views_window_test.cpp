// The program's HTML views in real windows under Xvfb, in the light and the dark theme:
// a view shows its window's colour and the theme's text colour, the About box holds its
// page at the width it asks for, and a message box's page sits on the box's own colour.
// Windows are drawn into image surfaces (gtk_widget_draw) and read back pixel by pixel.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gui/common.h"
#include "gui/messagebox.h"
#include "gui/osutil.h"
#include "gui/pages.h"
#include "gui/window/aboutwindow.h"
#include "gui/window/appview.h"
#include "gui/window/boxwindow.h"
#include "tavra/base/htmltext.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/widgetshot.h"

namespace pelmor::gui {
namespace {

using namespace std::chrono_literals;

using toolkit::test::TPixel;
using toolkit::test::TShot;

std::string Describe(const TPixel& p) {
  return "(" + std::to_string(p.Red) + "," + std::to_string(p.Green) + "," + std::to_string(p.Blue) + ")";
}

int Grey(const TPixel& p) { return (p.Red + p.Green + p.Blue) / 3; }

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    toolkit::ProcessPendingEvents();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void UseDarkTheme(bool dark) {
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_theme_name() = "Adwaita";
  settings->property_gtk_application_prefer_dark_theme() = dark;
  toolkit::ProcessPendingEvents();
}

// The first widget under (and including) w that is a drawing area: the page view.
Gtk::Widget* FindView(Gtk::Widget& w) {
  if (dynamic_cast<Gtk::DrawingArea*>(&w)) return &w;
  if (auto* container = dynamic_cast<Gtk::Container*>(&w))
    for (Gtk::Widget* child : container->get_children())
      if (Gtk::Widget* found = FindView(*child)) return found;
  return nullptr;
}

Gtk::Button* FindButton(Gtk::Widget& w) {
  if (auto* button = dynamic_cast<Gtk::Button*>(&w)) return button;
  if (auto* container = dynamic_cast<Gtk::Container*>(&w))
    for (Gtk::Widget* child : container->get_children())
      if (Gtk::Button* found = FindButton(*child)) return found;
  return nullptr;
}

Gtk::Window* FindWindow(const std::string& title) {
  for (Gtk::Window* w : Gtk::Window::list_toplevels())
    if (w->get_visible() && w->get_mapped() && w->get_title() == title) return w;
  return nullptr;
}

// What a modal window looked like once its page had settled, taken from inside its loop.
struct TModalShot {
  bool Seen = false;
  int WindowWidth = 0, WindowHeight = 0;
  Gdk::Rectangle Page;
  TPixel Border;          // the window's own colour, inside its border
  TPixel PageBackground;  // the page's bottom right corner
  int PageMarks = 0;      // text and picture pixels of the page
  double MarkGrey = -1;
};

// Polls for a mapped window of the title whose page keeps its size for two rounds, records
// it, then closes it with close(). After the deadline it closes any such window unrecorded.
void WatchModal(const std::string& title, TModalShot& shot, std::function<void(Gtk::Window&)> close) {
  auto last = std::make_shared<Gdk::Rectangle>();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  Glib::signal_timeout().connect(
      [=, &shot] {
        Gtk::Window* window = FindWindow(title);
        if (!window) return std::chrono::steady_clock::now() < deadline;
        Gtk::Widget* page = FindView(*window);
        const Gdk::Rectangle now = page ? page->get_allocation() : Gdk::Rectangle();
        const bool settled = page && page->get_mapped() && now.get_width() > 0 && now.get_x() >= 0 &&
                             now.get_width() == last->get_width() && now.get_height() == last->get_height();
        *last = now;
        if (!settled && std::chrono::steady_clock::now() < deadline) return true;
        if (settled) {
          shot.Seen = true;
          shot.WindowWidth = window->get_allocated_width();
          shot.WindowHeight = window->get_allocated_height();
          shot.Page = now;
          const TShot picture(*window);
          shot.Border = picture.At(3, picture.Height() / 2);
          shot.PageBackground = picture.At(now.get_x() + now.get_width() - 2, now.get_y() + now.get_height() - 2);
          shot.PageMarks =
              picture.Marked(now.get_x(), now.get_y(), now.get_width(), now.get_height(), shot.PageBackground);
          shot.MarkGrey =
              picture.MarkedGrey(now.get_x(), now.get_y(), now.get_width(), now.get_height(), shot.PageBackground);
        }
        close(*window);
        return false;
      },
      50);
}

class GuiViewsWindow : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    unsetenv("GTK_THEME");  // the tests choose the theme themselves
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(toolkit::InitToolkit(&argc, &argv)) << "no display: run under tests/support/xvfb.sh";
    UseThemeColours();
  }
  void SetUp() override {
    UseDarkTheme(GetParam());
    toolkit::SetCallbackErrorHandler([this](const std::string& m) { errors_ += m + "\n"; });
  }
  void TearDown() override { EXPECT_EQ(errors_, ""); }
  std::string errors_;
};

// A page view shows its window's colour, not white: in the dark theme light text on the
// dark window colour. The theme is the one the desktop services see.
TEST_P(GuiViewsWindow, APageViewShowsItsWindowsColour) {
  const bool dark = GetParam();
  EXPECT_EQ(GetOSUtil().IsDarkTheme(), dark);
  EXPECT_EQ(IsDarkButtonFace(), dark);
  Gtk::Window window;
  window.set_border_width(12);
  window.set_default_size(320, 10);
  TAppHtmlView view;
  window.add(view.Widget());
  window.show_all();
  view.ShowHtml("<html><head><style>body{margin:0;" + view.DefaultFontCss() +
                "}</style></head><body>Status text that wraps onto a second line of the strip</body></html>");
  // Until the window has followed the page's height.
  ASSERT_TRUE(PumpUntil([&] {
    return view.Widget().get_mapped() && view.ClientWidth() > 200 && view.FittedHeight() > 1 &&
           view.ClientHeight() == view.FittedHeight();
  }));
  EXPECT_TRUE(view.IsDefaultColor());
  const TShot shot(window);
  const TPixel windowColour = shot.At(4, 4);
  const Gdk::Rectangle r = view.Widget().get_allocation();
  const TPixel pageColour = shot.At(r.get_x() + r.get_width() - 2, r.get_y() + r.get_height() - 2);
  EXPECT_EQ(pageColour, windowColour) << "page " << Describe(pageColour) << ", window " << Describe(windowColour);
  EXPECT_EQ(Grey(windowColour) < 128, dark) << Describe(windowColour);
  const int marks = shot.Marked(r.get_x(), r.get_y(), r.get_width(), r.get_height(), windowColour);
  EXPECT_GT(marks, 100) << "no text on the page";
  EXPECT_EQ(shot.MarkedGrey(r.get_x(), r.get_y(), r.get_width(), r.get_height(), windowColour) > Grey(windowColour),
            dark);
  window.remove();
}

// The About box: its page is as wide as it asks for (460), the box is wider still, the page
// holds its icon and text, and it sits on the box's colour.
TEST_P(GuiViewsWindow, TheAboutBoxShowsItsPage) {
  Gtk::Window owner;
  owner.set_default_size(300, 200);
  owner.show_all();
  ASSERT_TRUE(PumpUntil([&] { return owner.get_mapped(); }));
  TModalShot shot;
  WatchModal("About", shot, [](Gtk::Window& w) {
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(&w)) dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  });
  RunAboutBox(owner);
  ASSERT_TRUE(shot.Seen) << "no About box";
  EXPECT_EQ(shot.Page.get_width(), 460);
  EXPECT_GE(shot.WindowWidth, 460 + 2 * 20);
  EXPECT_GE(shot.Page.get_height(), 72);  // the icon's height at least
  EXPECT_GT(shot.PageMarks, 1000) << "the page is blank";
  EXPECT_EQ(shot.PageBackground, shot.Border)
      << "page " << Describe(shot.PageBackground) << ", box " << Describe(shot.Border);
  EXPECT_EQ(shot.MarkGrey > Grey(shot.Border), GetParam()) << shot.MarkGrey << " on " << Describe(shot.Border);
}

// A message box's page sits on the box's colour, with text in the theme's colour.
TEST_P(GuiViewsWindow, AMessageBoxPageSitsOnTheBoxColour) {
  TModalShot shot;
  WatchModal("Box Test", shot, [](Gtk::Window& w) {
    if (auto* button = FindButton(w)) button->clicked();
  });
  TBoxRequest request;
  InitBoxRequest(request, bkInformation, "Box Test", tavra::TextToHtml("The image was trimmed. It is now smaller."));
  BoxSetup().ColorScheme = CurrentColorScheme();
  const TBoxResult result = PresentBoxWindow(request, {});
  ASSERT_TRUE(shot.Seen) << "no message box";
  EXPECT_EQ(result.Button, 0);
  EXPECT_GT(shot.PageMarks, 200) << "the message is blank";
  EXPECT_EQ(shot.PageBackground, shot.Border)
      << "page " << Describe(shot.PageBackground) << ", box " << Describe(shot.Border);
  EXPECT_EQ(shot.MarkGrey > Grey(shot.Border), GetParam()) << shot.MarkGrey << " on " << Describe(shot.Border);
}

INSTANTIATE_TEST_SUITE_P(Themes, GuiViewsWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace pelmor::gui
