// The toolkit layer in a real window under Xvfb: painting, input, timers, main-thread
// work, the clipboard and cursors.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "toolkit/control.h"
#include "toolkit/mainloop.h"
#include "toolkit/timer.h"

#include "tests/toolkit/support/pump.h"

namespace pelmor::toolkit {
namespace {

using namespace std::chrono_literals;

// Waits get three seconds unless a call passes its own limit, as the 60 ms ones in the timer test
// do.
const test::TPumpUntil PumpUntil{3000ms};

// A control that records what reaches it and throws on request, so a test can check both that a
// callback ran and that its exception was reported.
class TProbe : public TControl {
 public:
  int Paints = 0, PaintWidth = 0, PaintHeight = 0;
  int Presses = 0;
  bool ThrowOnPaint = false;
  std::string Typed;

 protected:
  void Paint(cairo_t* cr, int width, int height) override {
    // Counted before the throw below, so a paint that fails still counts as one.
    ++Paints;
    PaintWidth = width;
    PaintHeight = height;
    cairo_set_source_rgb(cr, 0, 0.5, 1);
    cairo_paint(cr);
    if (ThrowOnPaint) throw std::runtime_error("paint failed");
  }
  void MouseDown(const TMouseEvent& e) override {
    ++Presses;
    if (e.Button == 3) throw std::runtime_error("no menu");
  }
  bool KeyDown(const TKeyEvent& e) override {
    Typed += e.Text;
    return true;
  }
};

class ToolkitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(InitToolkit(&argc, &argv)) << "no display: run under xvfb-run";
  }
  // gtest builds a new fixture for each test and the handler captures this, so it is set again
  // every time. The calls are opened again because the thread test leaves them closed.
  void SetUp() override {
    errors_.clear();
    SetCallbackErrorHandler([this](const std::string& m) { errors_.push_back(m); });
    OpenMainThreadCalls();
  }
  std::vector<std::string> errors_;
};

TEST_F(ToolkitTest, AControlPaintsInItsWindowAndSurvivesAnExceptionInPainting) {
  Gtk::Window window;
  window.set_default_size(200, 120);
  TProbe probe;
  window.add(probe.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return probe.Paints > 0; }));
  EXPECT_EQ(probe.PaintWidth, 200);
  EXPECT_EQ(probe.PaintHeight, 120);
  probe.ThrowOnPaint = true;
  // The flag stays set, so later paints may add more errors; only the first is compared.
  probe.Invalidate();
  ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], "Error in painting: paint failed");
  EXPECT_GE(probe.DpiScale(), 0.5);
  EXPECT_EQ(probe.DeviceScale(), 1);
  const TRgba background = probe.BackgroundColor();
  EXPECT_EQ(background.Alpha, 1.0);
}

TEST_F(ToolkitTest, InputReachesTheControlAndExceptionsStopAtItsEdge) {
  Gtk::Window window;
  window.set_default_size(100, 100);
  TProbe probe;
  window.add(probe.Widget());
  window.show_all();
  // The first paint also proves that the widget has its GdkWindow, which the events below must
  // carry.
  ASSERT_TRUE(PumpUntil([&] { return probe.Paints > 0; }));
  // Button 1 is handled quietly and button 3 throws after being counted: two presses, one error.
  for (int button : {1, 3}) {
    GdkEvent* e = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must own one.
    e->button.window = GDK_WINDOW(g_object_ref(probe.Widget().get_window()->gobj()));
    e->button.button = button;
    e->button.x = 10;
    e->button.y = 10;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivery is synchronous, so the results can be checked without running the loop.
    gtk_widget_event(probe.Widget().gobj(), e);
    gdk_event_free(e);
  }
  EXPECT_EQ(probe.Presses, 2);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Error in mouse press: no menu");
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(probe.Widget().get_window()->gobj()));
  // Only the key value is filled in, not the event's string, so the "a" expected below has to be
  // derived from it.
  key->key.keyval = GDK_KEY_a;
  gtk_widget_event(probe.Widget().gobj(), key);
  gdk_event_free(key);
  EXPECT_EQ(probe.Typed, "a");
  probe.SetCursorKind(TCursorKind::ckCrosshair);
  EXPECT_EQ(probe.CursorKind(), TCursorKind::ckCrosshair);
  EXPECT_STREQ(CursorName(TCursorKind::ckText), "text");
  EXPECT_STREQ(CursorName(TCursorKind::ckDefault), "default");
}

TEST_F(ToolkitTest, TimersFireUntilStoppedOrDestroyed) {
  int ticks = 0;
  {
    TTimer timer([&] {
      ++ticks;
      // The second tick throws after counting itself; reaching three shows that an exception does
      // not stop the timer.
      if (ticks == 2) throw std::runtime_error("tick");
    });
    timer.Start(10);
    EXPECT_TRUE(timer.Active());
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
    timer.Stop();
    const int stopped = ticks;
    // The condition never holds, so the loop runs for the whole 60 ms, time enough for several 10
    // ms ticks if the timer were still alive.
    PumpUntil([] { return false; }, 60ms);
    EXPECT_EQ(ticks, stopped);
    timer.Start(10);
  }  // destroyed while running
  const int atEnd = ticks;
  PumpUntil([] { return false; }, 60ms);
  EXPECT_EQ(ticks, atEnd);
  EXPECT_EQ(errors_, std::vector<std::string>{"Error in timer: tick"});
}

TEST_F(ToolkitTest, WorkFromAnotherThreadRunsOnTheMainThreadAndWaitersAreReleasedAtClose) {
  std::atomic<bool> ranOnMain{false}, returned{false};
  std::thread worker([&] {
    RunOnMainThreadAndWait([&] { ranOnMain = IsMainThread(); });
    returned = true;
  });
  // The loop must run before the join: the worker waits for the main thread, which could not serve
  // it while blocked in join().
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  // A waiter whose work the main thread never gets to is released by closing.
  std::atomic<bool> result{true}, ran{false};
  // The result starts as true, so the false expected below can only come from the call. Nothing
  // pumps the loop until the close, so the work stays waiting.
  std::thread late([&] { result = RunOnMainThreadAndWait([&] { ran = true; }); });
  std::this_thread::sleep_for(50ms);
  // Closing has to come before the join, which would otherwise wait for a thread that nothing
  // releases.
  CloseMainThreadCalls();
  late.join();
  EXPECT_FALSE(result);
  // Gives abandoned work a chance to run, to show that it was dropped and not merely delayed.
  ProcessPendingEvents();
  EXPECT_FALSE(ran);
  // Once closed, work from other threads is refused at once.
  std::atomic<bool> refused{false};
  std::thread after([&] { refused = !RunOnMainThreadAndWait([] {}); });
  after.join();
  EXPECT_TRUE(refused);
}

TEST_F(ToolkitTest, ClipboardTextRoundTrips) {
  SetClipboardText("copied ü text");
  EXPECT_EQ(GetClipboardText(), "copied ü text");
}

}  // namespace
}  // namespace pelmor::toolkit
