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
#include <vector>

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

// A modal window stands over the rest as GTK's grab does for a click or a key: an activation
// of a widget outside the topmost modal window does nothing, an assistive tool's deferred
// one included, judged when it runs (a modal window opened meanwhile counts); inside it acts
// once. Menus count where the widget they hang from stands.
TEST_F(ActivationTest, OutsideTheTopmostModalWindowAnActivationDoesNothing) {
  Gtk::Window main;
  Gtk::Box mainBox(Gtk::ORIENTATION_VERTICAL);
  Gtk::MenuBar bar;
  Gtk::MenuItem fileItem("File");
  Gtk::Menu fileMenu;
  Gtk::MenuItem about("About");
  Gtk::ToolButton trim("Trim...");
  // A button with no handler of ours: only the refusal where the assistive tool's action comes
  // in keeps it from acting.
  Gtk::LinkButton website("https://example.org", "Website");
  int followed = 0;
  website.signal_activate_link().connect(
      [&] {
        ++followed;
        return true;  // handled before the toolkit's own handler: nothing is opened
      },
      false);
  fileMenu.append(about);
  fileItem.set_submenu(fileMenu);
  bar.append(fileItem);
  mainBox.pack_start(bar);
  mainBox.pack_start(trim);
  mainBox.pack_start(website);
  main.add(mainBox);
  main.show_all();

  Gtk::Dialog dialog("Trim", main, true);
  Gtk::Button browse("Browse...");
  Gtk::CheckButton verify("Verify");
  dialog.get_content_area()->pack_start(browse);
  dialog.get_content_area()->pack_start(verify);
  dialog.get_content_area()->show_all();
  Gtk::Dialog chooser("Folder", dialog, true);
  Gtk::Button up("Up");
  chooser.get_content_area()->pack_start(up);
  chooser.get_content_area()->show_all();

  struct TTarget {
    const char* Name;
    Gtk::Widget& Widget;
    std::function<void(Gtk::Widget&)> Activate;
    int Runs = 0;
  };
  auto tool = [](Gtk::Widget& w) { g_signal_emit_by_name(w.gobj(), "clicked"); };
  TTarget targets[] = {{"about", about, ActivateItem},
                       {"trim", trim, tool},
                       {"browse", browse, Click},
                       {"verify", verify, Click},
                       {"up", up, Click}};
  std::vector<sigc::connection> connections;
  for (TTarget& target : targets)
    connections.push_back(ConnectActivation(target.Widget, target.Name, [&target] { ++target.Runs; }));
  // Which of the targets act, each activated twice as an assistive tool does.
  auto acting = [&] {
    for (TTarget& target : targets) target.Runs = 0;
    for (TTarget& target : targets) {
      target.Activate(target.Widget);
      target.Activate(target.Widget);
    }
    ProcessPendingEvents();
    std::string names;
    for (const TTarget& target : targets)
      if (target.Runs) names += std::string(names.empty() ? "" : " ") + target.Name + "x" + std::to_string(target.Runs);
    return names;
  };

  EXPECT_EQ(acting(), "aboutx2 trimx2 browsex2 verifyx2 upx2") << "no modal window: everything acts";
  auto action = [](Gtk::Widget& w) { return atk_action_do_action(ATK_ACTION(gtk_widget_get_accessible(w.gobj())), 0); };
  EXPECT_TRUE(action(website)) << "an assistive tool's action refused with no modal window open";
  EXPECT_EQ(followed, 1);
  dialog.show();
  EXPECT_FALSE(action(website));
  EXPECT_EQ(followed, 1) << "the link behind the dialog was followed";
  EXPECT_EQ(acting(), "browsex2 verifyx2") << "the trim dialog is modal";
  chooser.show();
  EXPECT_EQ(acting(), "upx2") << "the folder chooser is modal over the trim dialog";
  // An assistive tool's action behind the chooser is refused before GTK ticks the box.
  const bool ticked = verify.get_active();
  EXPECT_FALSE(action(verify));
  EXPECT_EQ(verify.get_active(), ticked) << "the box behind the chooser changed";
  EXPECT_FALSE(action(about));
  EXPECT_TRUE(action(up)) << "refused inside the topmost modal window";
  ProcessPendingEvents();
  chooser.hide();
  EXPECT_EQ(acting(), "browsex2 verifyx2") << "the folder chooser went";

  // Activations queued before a modal window opened, judged when they run: the first opens
  // it, the rest find it open.
  dialog.hide();
  int opened = 0;
  sigc::connection opens = ConnectActivation(trim, "trim opens", [&] {
    ++opened;
    dialog.show();
  });
  for (TTarget& target : targets) target.Runs = 0;
  for (int i = 0; i < 5; ++i) tool(trim);
  about.activate();
  ProcessPendingEvents();
  EXPECT_EQ(opened, 1) << "five activations queued before the dialog opened";
  EXPECT_EQ(targets[0].Runs, 0) << "About acted behind the dialog it opened";
  opens.disconnect();
  dialog.hide();
  for (sigc::connection& connection : connections) connection.disconnect();
}

// Closes the window as a window manager's close button does, through the display's queue:
// handled before any idle work, as a person's Escape the moment the window shows.
void PutDelete(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

// An assistive tool activates a widget five times; the first activation runs a modal dialog,
// which the person closes as soon as it shows, before the other four have run. They were
// queued before it opened: none opens it again. One made after it closed acts.
TEST_F(ActivationTest, QueuedBeforeAModalWindowOpenedItDoesNothingOnceItClosed) {
  for (const TKind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    std::unique_ptr<Gtk::Widget> widget(kind.Make());
    Gtk::Dialog dialog("About", true);
    sigc::connection closing = dialog.signal_map().connect([&] { PutDelete(dialog); });
    int opened = 0;
    sigc::connection connection = ConnectActivation(*widget, kind.Name, [&] {
      ++opened;
      RunModalDialog(dialog);
      dialog.hide();
    });
    for (int i = 0; i < 5; ++i) kind.Activate(*widget);
    ASSERT_TRUE(PumpUntil([&] { return opened > 0 && !dialog.get_visible(); }));
    ProcessPendingEvents();
    EXPECT_EQ(opened, 1) << "activations queued before the dialog opened opened it again";
    const int before = opened;
    kind.Activate(*widget);
    ASSERT_TRUE(PumpUntil([&] { return opened > before && !dialog.get_visible(); }))
        << "an activation made after the dialog closed did nothing";
    EXPECT_EQ(opened, before + 1);
    connection.disconnect();
    closing.disconnect();
  }
}

// What opens and closes between an activation and its run, before the loop is idle: only a
// modal window drops it, shown modal or made modal while shown.
TEST_F(ActivationTest, OnlyAModalWindowOpenedMeanwhileDropsAQueuedActivation) {
  Gtk::Button button("Trim...");
  struct TCase {
    const char* Meanwhile;
    std::function<void()> Open;
    int Runs;
  };
  const TCase cases[] = {
      {"a modal dialog shown and hidden",
       [] {
         Gtk::Dialog dialog("Trim", true);
         dialog.show();
         dialog.hide();
       },
       0},
      {"a shown dialog run modally and closed at once",
       [] {
         Gtk::Dialog dialog("Add Files", false);
         dialog.show();
         PutDelete(dialog);
         RunModalDialog(dialog);
       },
       0},
      {"a window that is not modal shown and hidden",
       [] {
         Gtk::Window window;
         window.show();
         window.hide();
       },
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Meanwhile);
    int runs = 0;
    sigc::connection connection = ConnectActivation(button, "trim", [&] { ++runs; });
    button.clicked();
    c.Open();
    ProcessPendingEvents();
    EXPECT_EQ(runs, c.Runs);
    connection.disconnect();
  }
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
