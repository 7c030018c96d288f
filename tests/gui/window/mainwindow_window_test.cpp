// The main window in a real window under Xvfb: a row's hint goes when the list changes size
// under the pointer (the window shrinking) and when the pointer leaves the window, and stays
// while the pointer only moves into the window's own parts.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "gui/settings.h"
#include "gui/window/mainwindow.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/pump.h"

namespace pelmor::gui {
namespace {

using namespace std::chrono_literals;

const toolkit::test::TPumpUntil PumpUntil{60000ms};

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(toolkit::InitToolkit(&argc, &argv)) << "no display";
  }
  void SetUp() override {
    char folder[] = "/tmp/pelmor-mainwindow-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    setenv("PELMOR_CONFIG_DIR", dir_.c_str(), 1);
    image_ = dir_ + "/notes.img";
    std::ofstream(image_) << "just some text";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The window shown with its one row, the keyboard in it, and the row's hint on screen.
  void ShowWithHint(TMainWindow& window) {
    window.show_all();
    ASSERT_TRUE(PumpUntil([&] { return window.get_window() && window.get_window()->is_viewable(); }));
    window.get_window()->focus(GDK_CURRENT_TIME);
    ASSERT_TRUE(PumpUntil([&] { return window.is_active(); })) << "the window never took the keyboard";
    twiglatch::TTwigTreeControl& tree = window.List().Tree();
    ASSERT_TRUE(PumpUntil([&] { return tree.Widget().get_allocated_height() > 100 && window.List().RootCount() == 1; }));
    tree.Widget().grab_focus();
    // The row's analysis done and its page in the status strip: a strip that grows then
    // would change the list's size and end the hint by itself.
    ASSERT_TRUE(PumpUntil([&] { return !window.Model().ActionStates().Stop; }));
    auto settled = [&, since = std::chrono::steady_clock::now(), height = -1, page = std::string()]() mutable {
      const int h = tree.Widget().get_allocated_height();
      if (h != height || window.Model().LastStatusHtml() != page) {
        height = h;
        page = window.Model().LastStatusHtml();
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since > 1000ms;  // four polls without a change
    };
    ASSERT_TRUE(PumpUntil(settled));
    const twiglatch::TTwigRect row = tree.NodeDisplayRect(tree.FirstNode(), twiglatch::NoColumn, false);
    ASSERT_TRUE(tree.ShowHintAt(40, (row.Top + row.Bottom) / 2));
    ASSERT_TRUE(PumpUntil([&] { return tree.HintWindow() != nullptr; }));
  }

  // A crossing of the pointer out of the window or into one of its parts, as the server
  // sends it.
  static void Leave(TMainWindow& window, GdkNotifyType detail) {
    GdkEvent* event = gdk_event_new(GDK_LEAVE_NOTIFY);
    event->crossing.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    event->crossing.send_event = TRUE;
    event->crossing.mode = GDK_CROSSING_NORMAL;
    event->crossing.detail = detail;
    event->crossing.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, window.get_display()->get_default_seat()->get_pointer()->gobj());
    gtk_main_do_event(event);
    gdk_event_free(event);
    toolkit::ProcessPendingEvents();
  }

  std::string dir_;
  std::string image_;
  TSettings settings_;
};

TEST_F(MainWindowTest, AHintGoesWhenTheListChangesSize) {
  TMainWindow window(settings_, {image_});
  ShowWithHint(window);
  twiglatch::TTwigTreeControl& tree = window.List().Tree();
  const int height = tree.Widget().get_allocated_height();
  window.resize(620, 320);
  ASSERT_TRUE(PumpUntil([&] { return tree.Widget().get_allocated_height() != height; }));
  EXPECT_EQ(tree.HintWindow(), nullptr);
}

TEST_F(MainWindowTest, AHintGoesWhenThePointerLeavesTheWindow) {
  TMainWindow window(settings_, {image_});
  ShowWithHint(window);
  twiglatch::TTwigTreeControl& tree = window.List().Tree();
  Leave(window, GDK_NOTIFY_INFERIOR);  // into the list: still inside
  EXPECT_NE(tree.HintWindow(), nullptr);
  Leave(window, GDK_NOTIFY_NONLINEAR);
  EXPECT_EQ(tree.HintWindow(), nullptr);
}

// At 640 px the Status column had no spare width left and shrank to a 10 px sliver: now the
// horizontal range reaches a Status column in which a long state reads whole beside its
// picture; in a wide window the column still takes all the spare width.
TEST_F(MainWindowTest, ANarrowWindowScrollsSidewaysToWholeStates) {
  TMainWindow window(settings_, {image_});
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return window.get_window() && window.get_window()->is_viewable(); }));
  twiglatch::TTwigTreeControl& tree = window.List().Tree();
  twiglatch::TTwigTreeColumns& columns = tree.Header().Columns();
  Glib::RefPtr<Pango::Layout> layout = tree.Widget().create_pango_layout("Snapshot or differencing disk");
  int textWidth = 0, textHeight = 0;
  layout->get_pixel_size(textWidth, textHeight);
  const int picture = 16;

  window.resize(640, 400);
  ASSERT_TRUE(PumpUntil([&] { return window.get_width() == 640 && tree.ClientWidth() <= 640; })) << window.get_width() << " " << tree.ClientWidth();
  EXPECT_GE(columns[4].Width(), textWidth + picture) << "Status column " << columns[4].Width() << " px";
  EXPECT_GE(tree.RangeX(), columns[4].Left() + columns[4].Width());
  EXPECT_GT(tree.RangeX(), tree.ClientWidth()) << "no horizontal bar at 640 px";

  window.resize(1000, 400);
  ASSERT_TRUE(PumpUntil([&] { return window.get_width() == 1000 && tree.ClientWidth() > 900; })) << window.get_width();
  EXPECT_EQ(columns[4].Left() + columns[4].Width(), tree.ClientWidth());
  EXPECT_GT(columns[4].Width(), textWidth + picture);
}

}  // namespace
}  // namespace pelmor::gui
