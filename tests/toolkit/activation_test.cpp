// Activations on real GTK widgets (under Xvfb): a click or a key acts at once; an activation
// with no display event being handled at that loop level (an assistive tool's, from inside
// its D-Bus call) runs once the loop is idle, and not at all once its connection is cut.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "toolkit/activation.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/pump.h"

namespace pelmor::toolkit {
namespace {

const test::TPumpUntil PumpUntil{std::chrono::seconds(60)};

class ActivationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(InitToolkit(&argc, &argv)) << "no display: run under xvfb-run";
  }
  void TearDown() override { SetCallbackErrorHandler({}); }
};

// Each kind of widget the program activates, activated as an assistive tool does (no event).
struct TKind {
  const char* Name;
  std::function<Gtk::Widget*()> Make;
  std::function<void(Gtk::Widget&)> Activate;
};

void Click(Gtk::Widget& w) { dynamic_cast<Gtk::Button&>(w).clicked(); }
void ActivateItem(Gtk::Widget& w) { dynamic_cast<Gtk::MenuItem&>(w).activate(); }
const TKind kKinds[] = {
    {"button", [] { return new Gtk::Button("Browse..."); }, Click},
    {"check button", [] { return new Gtk::CheckButton("Verify"); }, Click},
    {"radio button", [] { return new Gtk::RadioButton("Save copies to"); }, Click},
    {"tool button", [] { return new Gtk::ToolButton("Trim"); },
     [](Gtk::Widget& w) { g_signal_emit_by_name(w.gobj(), "clicked"); }},
    {"menu item", [] { return new Gtk::MenuItem("About"); }, ActivateItem},
    {"radio menu item",
     [] {
       Gtk::RadioMenuItem::Group group;
       return new Gtk::RadioMenuItem(group, "German");
     },
     ActivateItem},
};

TEST_F(ActivationTest, WithoutADisplayEventItRunsOnceIdleAndNotOnceItsConnectionIsCut) {
  for (const TKind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    std::unique_ptr<Gtk::Widget> widget(kind.Make());
    int runs = 0;
    sigc::connection connection = ConnectActivation(*widget, kind.Name, [&] { ++runs; });
    ASSERT_TRUE(connection.connected());
    kind.Activate(*widget);
    EXPECT_EQ(runs, 0) << "ran inside the activation";
    ProcessPendingEvents();
    EXPECT_EQ(runs, 1);
    // Its owner cut the connection before the loop was idle.
    kind.Activate(*widget);
    connection.disconnect();
    ProcessPendingEvents();
    EXPECT_EQ(runs, 1);
    // The widget went before the loop was idle.
    ConnectActivation(*widget, kind.Name, [&] { ++runs; });
    kind.Activate(*widget);
    widget.reset();
    ProcessPendingEvents();
    EXPECT_EQ(runs, 1);
  }
}

// A display event handled at this level of the loop (a click, a key) acts at once. A modal
// loop opened by that event's handler dispatches other sources, as an assistive tool's D-Bus
// call, while the event stays the toolkit's current one: an activation from there waits.
TEST_F(ActivationTest, AnEventActsAtOnceAndAModalLoopInsideItsHandlerWaits) {
  Gtk::Window window;
  window.set_default_size(100, 60);
  window.show();
  ASSERT_TRUE(PumpUntil([&] { return window.get_realized(); }));
  Gtk::Button button("Browse...");
  int runs = 0;
  sigc::connection connection = ConnectActivation(button, "browse", [&] { ++runs; });
  int atOnce = -1, nested = -1;
  bool nestedHadCurrentEvent = false;
  window.signal_delete_event().connect([&](GdkEventAny*) {
    button.clicked();
    atOnce = runs;
    Glib::signal_idle().connect_once([&] {
      if (GdkEvent* current = gtk_get_current_event()) {
        nestedHadCurrentEvent = true;
        gdk_event_free(current);
      }
      button.clicked();
      nested = runs;
    });
    PumpUntil([&] { return nested >= 0; });
    return true;
  });
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
  ASSERT_TRUE(PumpUntil([&] { return runs == 2; })) << runs;
  EXPECT_EQ(atOnce, 1) << "the click waited";
  EXPECT_TRUE(nestedHadCurrentEvent) << "the modal loop's activation is not the case it tells apart";
  EXPECT_EQ(nested, 1) << "an activation inside the modal loop ran at once";
  connection.disconnect();
}

TEST_F(ActivationTest, AFailingHandlerIsReportedNotThrown) {
  std::string reported;
  SetCallbackErrorHandler([&](const std::string& message) { reported = message; });
  Gtk::Button button;
  ConnectActivation(button, "save report", [] { throw std::runtime_error("disk full"); });
  EXPECT_NO_THROW(button.clicked());
  EXPECT_NO_THROW(ProcessPendingEvents());
  EXPECT_NE(reported.find("save report"), std::string::npos) << reported;
  EXPECT_NE(reported.find("disk full"), std::string::npos) << reported;
}

}  // namespace
}  // namespace pelmor::toolkit
