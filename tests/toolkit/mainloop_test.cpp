// Modal loops on real GTK dialogs (under Xvfb): a dialog's loop returns its response, and an
// end signal ends every modal loop running, nested ones and the toolkit's own included, as
// if cancelled, ends at once every one run later, and quits the main loop.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <string>
#include <vector>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {
namespace {

class ModalLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(InitToolkit(&argc, &argv)) << "no display: run under xvfb-run";
  }
  void TearDown() override { ReopenLoops(); }
};

TEST_F(ModalLoopTest, ADialogsLoopReturnsItsResponse) {
  Gtk::Dialog dialog("Question", true);
  Glib::signal_idle().connect_once([&] { dialog.response(Gtk::RESPONSE_OK); });
  EXPECT_EQ(RunModalDialog(dialog), Gtk::RESPONSE_OK);
  EXPECT_FALSE(LoopsEnded());
}

TEST_F(ModalLoopTest, EndingEndsEveryModalLoopAsIfCancelledAndTheMainLoop) {
  Gtk::Window owner;
  Gtk::Dialog outer("Trim", owner, true), inner("Folder", outer, true), later("About", owner, true);
  // A modal window the toolkit runs itself, not through RunModalDialog.
  GtkWidget* own = gtk_message_dialog_new(GTK_WINDOW(inner.gobj()), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                          "Replace the file?");
  std::vector<std::string> ended;
  int outerResponse = 0, innerResponse = 0, ownResponse = 0, laterResponse = 0;
  bool laterShown = false, rescued = false;
  // Should a loop not end, the test fails instead of hanging.
  sigc::connection rescue = Glib::signal_timeout().connect_seconds(
      [&] {
        rescued = true;
        gtk_dialog_response(GTK_DIALOG(own), GTK_RESPONSE_DELETE_EVENT);
        for (Gtk::Dialog* dialog : {&inner, &outer}) dialog->response(Gtk::RESPONSE_DELETE_EVENT);
        QuitMainLoop();
        return true;
      },
      60);
  Glib::signal_idle().connect_once([&] {
    Glib::signal_idle().connect_once([&] {
      Glib::signal_idle().connect_once([&] {
        Glib::signal_idle().connect_once([] { EndAllLoops(); });
        ownResponse = gtk_dialog_run(GTK_DIALOG(own));
        ended.push_back("own");
      });
      innerResponse = RunModalDialog(inner);
      ended.push_back("inner");
    });
    outerResponse = RunModalDialog(outer);
    ended.push_back("outer");
    later.signal_show().connect([&] { laterShown = true; });
    laterResponse = RunModalDialog(later);
  });
  RunMainLoop();
  rescue.disconnect();
  gtk_widget_destroy(own);
  EXPECT_FALSE(rescued) << "a loop did not end";
  EXPECT_EQ(ended, (std::vector<std::string>{"own", "inner", "outer"}));
  EXPECT_EQ(ownResponse, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(innerResponse, Gtk::RESPONSE_CANCEL);
  EXPECT_EQ(outerResponse, Gtk::RESPONSE_CANCEL);
  EXPECT_EQ(laterResponse, Gtk::RESPONSE_CANCEL);
  EXPECT_FALSE(laterShown) << "a modal window opened after the end";
  EXPECT_TRUE(LoopsEnded());
}

// A dialog answered before the end signal reached its loop still ends as if cancelled: what
// it would start is not started.
TEST_F(ModalLoopTest, AnAnswerTheLoopHasNotReturnedYetCountsAsCancelled) {
  Gtk::Dialog dialog("Trim", true);
  Glib::signal_idle().connect_once([&] {
    dialog.response(Gtk::RESPONSE_OK);
    EndAllLoops();
  });
  EXPECT_EQ(RunModalDialog(dialog), Gtk::RESPONSE_CANCEL);
}

}  // namespace
}  // namespace pelmor::toolkit
