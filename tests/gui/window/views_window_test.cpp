// The program's HTML views in real windows under Xvfb, in the light and the dark theme:
// a view shows its window's colour and the theme's text colour, the About box holds its
// page at the width it asks for, and a message box's page sits on the box's own colour; a
// click focuses a view (its keys then copy and select) while Tab passes it by; what a
// screen reader reads of each; a disabled tool button's picture is greyed. Windows are
// drawn into image surfaces (gtk_widget_draw) and read back pixel by pixel.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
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
#include "gui/window/pictures.h"
#include "gui/window/trimwindow.h"
#include "gui/settings.h"
#include "tavra/base/htmltext.h"
#include "tavra/document/document.h"
#include "toolkit/control.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/glyphs.h"
#include "tests/toolkit/support/pump.h"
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

const toolkit::test::TPumpUntil PumpUntil{60000ms};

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

Gtk::Label* FindLabel(Gtk::Widget& w, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->get_text() == text) return label;
  if (auto* container = dynamic_cast<Gtk::Container*>(&w))
    for (Gtk::Widget* child : container->get_children())
      if (Gtk::Label* found = FindLabel(*child, text)) return found;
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
  std::string Name, Description;  // the window's, as a screen reader reads them
  std::string PageText;           // the page's, as a screen reader reads it
  std::string PageName;           // the page's name for a screen reader
  bool HasBorderHints = false;    // the border's hints for the window manager are set
  unsigned long Functions = 0, Decorations = 0;  // and say this
};

// The hints a window manager reads for the window's border (_MOTIF_WM_HINTS: flags,
// functions, decorations, ...); false when the window has none.
bool ReadBorderHints(Gtk::Window& window, unsigned long& functions, unsigned long& decorations) {
  GdkAtom atom = gdk_atom_intern_static_string("_MOTIF_WM_HINTS");
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Five 32-bit items asked for (the length counts bytes); they come as C longs.
  if (!gdk_property_get(window.get_window()->gobj(), atom, atom, 0, 5 * 4, FALSE, &type, &format, &length, &data))
    return false;
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  const bool complete = format == 32 && length >= static_cast<gint>(3 * sizeof(unsigned long));
  if (complete) {
    functions = values[0] & 1 ? values[1] : ~0UL;  // without their flag, everything
    decorations = values[0] & 2 ? values[2] : ~0UL;
  }
  g_free(data);
  return complete;
}

// The text a screen reader reads of a widget.
std::string AccessibleTextOf(Gtk::Widget& widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  if (!accessible || !ATK_IS_TEXT(accessible)) return "";
  gchar* text = atk_text_get_text(ATK_TEXT(accessible), 0, -1);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

std::string AccessibleName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
  return name ? name : "";
}

std::string AccessibleDescription(Gtk::Widget& widget) {
  const char* description = atk_object_get_description(gtk_widget_get_accessible(widget.gobj()));
  return description ? description : "";
}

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
          shot.Name = AccessibleName(*window);
          shot.Description = AccessibleDescription(*window);
          shot.PageText = AccessibleTextOf(*page);
          shot.PageName = AccessibleName(*page);
          shot.HasBorderHints = ReadBorderHints(*window, shot.Functions, shot.Decorations);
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
  // Its page is read as lines: the name, then the version.
  EXPECT_NE(shot.PageText.find("Tallowbrook Pellimor\nVersion "), std::string::npos) << shot.PageText;
}

// A message box's page sits on the box's colour, with text in the theme's colour.
TEST_P(GuiViewsWindow, AMessageBoxPageSitsOnTheBoxColour) {
  TModalShot shot;
  WatchModal("Box Test", shot, [](Gtk::Window& w) {
    if (auto* button = FindButton(w)) button->clicked();
  });
  TBoxRequest request;
  InitBoxRequest(request, bkInformation, "Box Test",
                 tavra::TextToHtml("The image was trimmed.") + "<div class=\"detail\">It is now smaller.</div>");
  BoxSetup().ColorScheme = CurrentColorScheme();
  const TBoxResult result = PresentBoxWindow(request, {});
  ASSERT_TRUE(shot.Seen) << "no message box";
  EXPECT_EQ(result.Button, 0);
  EXPECT_GT(shot.PageMarks, 200) << "the message is blank";
  EXPECT_EQ(shot.PageBackground, shot.Border)
      << "page " << Describe(shot.PageBackground) << ", box " << Describe(shot.Border);
  EXPECT_EQ(shot.MarkGrey > Grey(shot.Border), GetParam()) << shot.MarkGrey << " on " << Describe(shot.Border);
  // A screen reader names the box by its caption and reads its message, line by line.
  EXPECT_EQ(shot.Name, "Box Test");
  EXPECT_EQ(shot.Description, "The image was trimmed.\nIt is now smaller.");
  EXPECT_EQ(shot.PageText, "The image was trimmed.\nIt is now smaller.");
}

// A screen reader reads a page by its lines: a block's edge (a flex item's too) or a <br>
// ends a line, inline parts do not (a bold file name was read as a line of its own).
TEST_P(GuiViewsWindow, APageIsReadByItsLines) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"The report could not be saved to <b>/proc/report.json</b>.", "The report could not be saved to /proc/report.json."},
      {"An earlier trim of <b>live2.img</b> was <span style=\"color:red\">interrupted</span>.",
       "An earlier trim of live2.img was interrupted."},
      {"<div>First</div>  <div>Second <a href=\"x\">link</a></div>", "First\nSecond link"},
      {"One<br>Two <br> Three", "One\nTwo\nThree"},
      {"<div style=\"display:flex\"><span>16 MB stays</span> <span>4 MB can be freed</span></div>",
       "16 MB stays\n4 MB can be freed"},
      {"<div>Outer <div>inner</div> tail</div>", "Outer\ninner\ntail"},
      {"<p>  many    spaces\n here </p><p style=\"display:none\">hidden</p>", "many spaces here"},
  };
  for (const auto& c : cases) {
    TAppHtmlView view;
    view.LoadHtml(std::string("<html><body>") + c.body + "</body></html>", "");
    EXPECT_EQ(view.AccessibleText(), c.text) << c.body;
    // What copying and a box's description take keeps the same lines.
    EXPECT_EQ(view.PlainText(), c.text) << c.body;
  }
}

// The dialogs have a dialog's border: the window manager is told they move and close (a box
// that must be answered with its button only moves), and offer no minimising, maximising or
// resizing: a modal dialog minimised left its owner blocked. Their page views are named for
// a screen reader in the language in use.
TEST_P(GuiViewsWindow, DialogsOnlyMoveAndClose) {
  constexpr unsigned long kMove = 4, kClose = 32;                 // functions
  constexpr unsigned long kBorder = 2, kTitle = 8, kMenu = 16;  // decorations
  Gtk::Window owner;
  owner.set_default_size(300, 200);
  owner.show_all();
  ASSERT_TRUE(PumpUntil([&] { return owner.get_mapped(); }));
  auto dismiss = [](Gtk::Window& w) {
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(&w)) dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  };
  auto press = [](Gtk::Window& w) {
    if (auto* button = FindButton(w)) button->clicked();
  };
  TJobRunner runner;
  TSettings settings;
  TTrimTargetArray targets;
  BoxSetup().ColorScheme = CurrentColorScheme();
  const struct {
    const char* title;
    std::function<void()> show;
    std::function<void(Gtk::Window&)> close;
    bool closable;
    const char* pageName;
  } cases[] = {
      {"About", [&] { RunAboutBox(owner); }, dismiss, true, "About"},
      {"Trim", [&] { RunTrimWindow(owner, runner, settings, {}, targets); }, dismiss, true, "Summary"},
      {"Box Test",
       [] {
         TBoxRequest request;
         InitBoxRequest(request, bkInformation, "Box Test", "A message.");
         PresentBoxWindow(request, {});
       },
       press, true, "Message"},
      // One button that is both default and cancel, with a validation: no close.
      {"Box Test",
       [] {
         TBoxRequest request;
         InitBoxRequest(request, bkQuestion, "Box Test", "A question.");
         PresentBoxWindow(request, [](const TBoxResult&, std::string&, int&) { return true; });
       },
       press, false, "Message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.closable ? "" : ", no close"));
    TModalShot shot;
    WatchModal(c.title, shot, c.close);
    c.show();
    ASSERT_TRUE(shot.Seen) << "no window";
    ASSERT_TRUE(shot.HasBorderHints) << "no border hints for the window manager";
    EXPECT_EQ(shot.Functions, c.closable ? kMove | kClose : kMove);
    EXPECT_EQ(shot.Decorations, c.closable ? kBorder | kTitle | kMenu : kBorder | kTitle);
    EXPECT_EQ(shot.PageName, c.pageName);
  }
}

// The trim dialog's name line breaks a file name longer than the dialog inside the name, and
// shows only the name's own characters: no hyphen where it breaks.
TEST_P(GuiViewsWindow, TheTrimDialogShowsALongFileNameWithItsOwnCharactersOnly) {
  Gtk::Window owner;
  owner.set_default_size(300, 200);
  owner.show_all();
  ASSERT_TRUE(PumpUntil([&] { return owner.get_mapped(); }));
  const std::string name = std::string(80, 'm') + "0123456789.raw";
  TJobRunner runner;
  TImageItem* item = runner.AddImage("/nonexistent/" + name);
  TSettings settings;
  TTrimTargetArray targets;
  bool found = false;
  int lines = 0, added = -1;
  TModalShot shot;
  WatchModal("Trim", shot, [&](Gtk::Window& w) {
    if (Gtk::Label* label = FindLabel(w, name)) {
      found = true;
      added = toolkit::test::AddedGlyphs(label->get_layout()->gobj(), lines);
    }
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(&w)) dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  });
  RunTrimWindow(owner, runner, settings, {item}, targets);
  ASSERT_TRUE(shot.Seen) << "no trim dialog";
  ASSERT_TRUE(found) << "no line shows the name";
  EXPECT_GE(lines, 2);
  EXPECT_EQ(added, 0) << "characters the name lacks";
}

// A key as the window gets it from the keyboard: the window routes it (its accelerators
// first, then the focused widget).
void Key(Gtk::Window& window, unsigned keyVal, unsigned state) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  e->key.keyval = keyVal;
  e->key.state = state;
  e->key.send_event = TRUE;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyVal, &keys, &count) &&
      count > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// A press and release of a mouse button at a point of the widget.
void Click(Gtk::Widget& widget, unsigned button, double x, double y) {
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
    e->button.button = button;
    e->button.x = x;
    e->button.y = y;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget.gobj(), e);
    gdk_event_free(e);
  }
}

// A page view is no Tab stop, yet any mouse button focuses it: then Ctrl+A selects its text
// and Ctrl+C copies it, and Tab leaves it for the next control.
TEST_P(GuiViewsWindow, AClickFocusesAPageViewAndTabPassesItBy) {
  Gtk::Window window;
  window.set_default_size(320, 10);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Entry before;
  Gtk::Button after("After");
  TAppHtmlView view;
  box.pack_start(before, Gtk::PACK_SHRINK);
  box.pack_start(view.Widget(), Gtk::PACK_SHRINK);
  box.pack_start(after, Gtk::PACK_SHRINK);
  window.add(box);
  window.show_all();
  view.ShowHtml("<html><body style='margin:0'><p>Alpha beta gamma</p></body></html>");
  ASSERT_TRUE(PumpUntil([&] { return view.Widget().get_mapped() && view.ClientHeight() > 1; }));
  // Tab from the field before it goes past it.
  before.grab_focus();
  g_signal_emit_by_name(window.gobj(), "move-focus", GTK_DIR_TAB_FORWARD);
  EXPECT_TRUE(after.is_focus()) << "Tab did not pass the view by";
  EXPECT_FALSE(view.Widget().is_focus());
  for (unsigned button : {3u, 2u, 1u}) {
    before.grab_focus();
    Click(view.Widget(), button, 5, 5);
    EXPECT_TRUE(view.Widget().is_focus()) << "button " << button << " did not focus the view";
  }
  toolkit::SetClipboardText("before");
  Key(window, GDK_KEY_a, GDK_CONTROL_MASK);
  ASSERT_NE(view.GetDocument(), nullptr);
  EXPECT_TRUE(view.GetDocument()->HasSelection());
  Key(window, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_EQ(toolkit::GetClipboardText(), "Alpha beta gamma");
  EXPECT_TRUE(view.Widget().is_focus());
  Key(window, GDK_KEY_Tab, 0);
  EXPECT_TRUE(after.is_focus()) << "Tab did not leave the view";
  // What a screen reader reads of it.
  EXPECT_EQ(AccessibleTextOf(view.Widget()), "Alpha beta gamma");
  window.remove();
}

// A disabled tool button shows its picture greyed and fainter, in either theme; enabled
// again, in colour.
TEST_P(GuiViewsWindow, ADisabledToolButtonShowsItsPictureGreyed) {
  Gtk::Window window;
  Gtk::Toolbar bar;
  bar.set_toolbar_style(Gtk::TOOLBAR_ICONS);
  auto* tool = Gtk::manage(new Gtk::ToolButton());
  Gtk::Image* image = MakePictureImage(3, 32, 1);
  tool->set_icon_widget(*image);
  bar.append(*tool);
  window.add(bar);
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return image->get_mapped() && image->get_allocated_width() >= 32; }));
  struct TLook {
    int Coloured = 0;  // pixels whose channels differ by more than 60
    int Marks = 0;     // pixels apart from the window's colour
    double Contrast = 0;  // their mean distance from it
  };
  auto look = [&] {
    toolkit::ProcessPendingEvents();
    window.check_resize();  // a new picture asks for a new allocation before it is drawn
    const TShot shot(window);
    const TPixel background = shot.At(1, 1);
    int x0 = 0, y0 = 0;
    image->translate_coordinates(window, 0, 0, x0, y0);
    TLook result;
    double distance = 0;
    for (int y = y0; y < y0 + image->get_allocated_height(); ++y)
      for (int x = x0; x < x0 + image->get_allocated_width(); ++x) {
        const TPixel p = shot.At(x, y);
        const int spread = std::max({p.Red, p.Green, p.Blue}) - std::min({p.Red, p.Green, p.Blue});
        if (spread > 60) ++result.Coloured;
        const int d = std::max({std::abs(p.Red - background.Red), std::abs(p.Green - background.Green),
                                std::abs(p.Blue - background.Blue)});
        if (d > 20) {
          ++result.Marks;
          distance += d;
        }
      }
    result.Contrast = result.Marks ? distance / result.Marks : 0;
    return result;
  };
  const TLook enabled = look();
  ASSERT_GT(enabled.Coloured, 100) << "the picture has no colour to lose";
  tool->set_sensitive(false);
  const TLook disabled = look();
  EXPECT_EQ(disabled.Coloured, 0) << "a disabled button's picture is in colour";
  EXPECT_GT(disabled.Marks, 100) << "a disabled button's picture is gone";
  EXPECT_LT(disabled.Contrast, enabled.Contrast * 0.8) << disabled.Contrast << " against " << enabled.Contrast;
  tool->set_sensitive(true);
  EXPECT_EQ(look().Coloured, enabled.Coloured);
  window.remove();
}

INSTANTIATE_TEST_SUITE_P(Themes, GuiViewsWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace pelmor::gui
