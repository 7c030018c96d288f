// Actions and captions on real GTK widgets (under Xvfb): what an action's changes reach,
// what its widgets run, the end of a link from either side, and translating a window.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <map>
#include <stdexcept>

#include "toolkit/actions.h"
#include "toolkit/mainloop.h"

namespace pelmor::toolkit {
namespace {

class ActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(InitToolkit(&argc, &argv)) << "no display";
  }
  void TearDown() override { SetCallbackErrorHandler({}); }
};

TEST(CaptionTest, MnemonicForm) {
  const struct {
    const char* caption;
    const char* mnemonic;
  } cases[] = {
      {"&File", "_File"},          {"Save && Exit", "Save & Exit"}, {"a_b", "a__b"},
      {"&&&x", "&_x"},             {"Trim...", "Trim..."},          {"", ""},
      {"trailing &", "trailing _"},
  };
  for (const auto& c : cases) EXPECT_EQ(MnemonicFromCaption(c.caption), c.mnemonic) << c.caption;
}

TEST_F(ActionsTest, CaptionRoundTripsThroughEveryLabelledWidget) {
  Gtk::MenuItem item;
  Gtk::Button button;
  Gtk::ToolButton tool;
  Gtk::Label label;
  Gtk::Window window;
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&item, &button, &tool, &label, &window}) {
    ASSERT_TRUE(SetCaption(*w, "Save && &Exit_now"));
    EXPECT_EQ(Caption(*w), "Save && &Exit_now");
  }
  EXPECT_EQ(item.get_label(), "Save & _Exit__now");
  EXPECT_EQ(label.get_text(), "Save & Exit_now");  // what a person reads
  EXPECT_EQ(window.get_title(), "Save && &Exit_now");
  // A widget this layer did not label reads back in caption form.
  Gtk::Button plain;
  plain.set_use_underline(true);
  plain.set_label("_Open & Go");
  EXPECT_EQ(Caption(plain), "&Open && Go");
  Gtk::DrawingArea area;
  EXPECT_FALSE(SetCaption(area, "x"));
  EXPECT_EQ(Caption(area), "");
}

TEST_F(ActionsTest, LinkedWidgetsFollowTheActionAndRunIt) {
  int runs = 0;
  TAction action("acTrim", "&Trim...", "Trim the selected images", [&] { ++runs; });
  Gtk::MenuItem item;
  Gtk::ToolButton tool;
  Gtk::Button button;
  action.Link(item);
  action.Link(tool);
  action.Link(button);
  EXPECT_EQ(action.LinkCount(), 3u);
  EXPECT_EQ(ActionOf(item), &action);
  EXPECT_EQ(item.get_label(), "_Trim...");
  EXPECT_EQ(tool.get_tooltip_text(), "Trim the selected images");

  action.SetCaption("&Kürzen...");
  action.SetHint("");
  action.SetEnabled(false);
  EXPECT_EQ(button.get_label(), "_Kürzen...");
  EXPECT_FALSE(tool.get_has_tooltip());
  EXPECT_FALSE(item.get_sensitive());
  // A disabled action does not run, from any of its widgets.
  item.activate();
  button.clicked();
  ProcessPendingEvents();
  EXPECT_EQ(runs, 0);
  action.SetEnabled(true);
  EXPECT_TRUE(tool.get_sensitive());
  item.activate();
  g_signal_emit_by_name(tool.gobj(), "clicked");
  button.clicked();
  ProcessPendingEvents();
  EXPECT_EQ(runs, 3);
}

// Activated without an input event (as an assistive tool activates a widget, from inside
// its D-Bus call), an action runs once that call has returned: a modal window it opens must
// not run its loop inside the call. An action destroyed meanwhile does not run.
TEST_F(ActionsTest, AnActivationWithoutAnInputEventRunsOnceTheCallerHasReturned) {
  int runs = 0;
  Gtk::MenuItem item;
  Gtk::Button button;
  {
    TAction action("acAbout", "About", "", [&] { ++runs; });
    action.Link(item);
    action.Link(button);
    item.activate();
    button.clicked();
    EXPECT_EQ(runs, 0);
    ProcessPendingEvents();
    EXPECT_EQ(runs, 2);
    item.activate();
  }
  ProcessPendingEvents();
  EXPECT_EQ(runs, 2);
}

// An open menu's item shows its shortcut beside the caption, never a tooltip that would
// cover the items below it; other widgets keep the hint as their tooltip.
TEST_F(ActionsTest, MenuItemsShowTheShortcutAndNoHint) {
  TAction action("acTrim", "&Trim...", "Trim the selected images");
  action.SetShortcut("F9");
  Gtk::Menu menu;
  auto* item = Gtk::manage(new Gtk::MenuItem);
  menu.append(*item);
  Gtk::ToolButton tool;
  action.Link(*item);
  action.Link(tool);
  auto shortcutOf = [item] {
    auto* label = dynamic_cast<Gtk::AccelLabel*>(item->get_child());
    guint key = 0;
    Gdk::ModifierType mods = Gdk::ModifierType(0);
    if (label) label->get_accel(key, mods);
    return std::make_pair(key, static_cast<guint>(mods));
  };
  EXPECT_EQ(shortcutOf(), std::make_pair(guint(GDK_KEY_F9), 0u));
  EXPECT_FALSE(item->get_has_tooltip());
  EXPECT_EQ(tool.get_tooltip_text(), "Trim the selected images");

  action.SetHint("Kürzt die gewählten Abbilder");
  action.SetShortcut("<Control>q");
  EXPECT_FALSE(item->get_has_tooltip());
  EXPECT_EQ(tool.get_tooltip_text(), "Kürzt die gewählten Abbilder");
  EXPECT_EQ(shortcutOf(), std::make_pair(guint(GDK_KEY_q), guint(GDK_CONTROL_MASK)));
  action.SetShortcut("");
  EXPECT_EQ(shortcutOf().first, 0u);
}

TEST_F(ActionsTest, AFailingHandlerIsReportedNotThrown) {
  std::string reported;
  SetCallbackErrorHandler([&](const std::string& message) { reported = message; });
  TAction action("acSave", "Save", "", [] { throw std::runtime_error("disk full"); });
  Gtk::Button button;
  action.Link(button);
  EXPECT_NO_THROW(button.clicked());
  EXPECT_NO_THROW(ProcessPendingEvents());
  EXPECT_NE(reported.find("disk full"), std::string::npos) << reported;
}

TEST_F(ActionsTest, ALinkEndsWithEitherSide) {
  int runs = 0;
  TAction action("acStop", "Stop", "", [&] { ++runs; });
  {
    auto* item = Gtk::manage(new Gtk::MenuItem);
    action.Link(*item);
    EXPECT_EQ(action.LinkCount(), 1u);
    delete item;  // the window destroys a menu before its actions
  }
  EXPECT_EQ(action.LinkCount(), 0u);
  action.SetCaption("Halt");  // must not reach the freed widget

  Gtk::Button button;
  {
    TAction shortLived("acGone", "Gone", "", [&] { ++runs; });
    shortLived.Link(button);
    EXPECT_EQ(ActionOf(button), &shortLived);
  }
  EXPECT_EQ(ActionOf(button), nullptr);
  button.clicked();
  ProcessPendingEvents();
  EXPECT_EQ(runs, 0);
}

TEST_F(ActionsTest, TranslatingAWindowVisitsEachTextOnce) {
  const std::map<std::string, std::string> table = {
      {"Trim Images", "Abbilder kürzen"}, {"&File", "&Datei"},  {"Add &Files...", "&Dateien hinzufügen..."},
      {"Add disk images", "Abbilder hinzufügen"}, {"&Cancel", "&Abbrechen"}, {"Close the box", "Schließt das Fenster"},
      {"Folder:", "Ordner:"},
  };
  std::map<std::string, int> asked;
  auto translate = [&](std::string_view text) {
    ++asked[std::string(text)];
    auto it = table.find(std::string(text));
    return it == table.end() ? std::string(text) : it->second;
  };

  Gtk::Window window;
  window.set_title("Trim Images");
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  window.add(box);
  Gtk::MenuBar bar;
  box.pack_start(bar);
  Gtk::MenuItem file;
  SetCaption(file, "&File");
  bar.append(file);
  Gtk::Menu menu;
  file.set_submenu(menu);
  TActionList actions;
  TAction& add = actions.Add("acAddFiles", "Add &Files...", "Add disk images");
  Gtk::MenuItem addItem;
  add.Link(addItem);
  menu.append(addItem);
  Gtk::SeparatorMenuItem separator;
  menu.append(separator);
  Gtk::Button cancel;
  SetCaption(cancel, "&Cancel");
  SetHint(cancel, "Close the box");
  box.pack_start(cancel);
  Gtk::Label folder;
  SetCaption(folder, "  Folder:  ");
  box.pack_start(folder);
  Gtk::Label dash;
  SetCaption(dash, "-");
  box.pack_start(dash);
  Gtk::DrawingArea custom;
  box.pack_start(custom);
  int customSeen = 0;

  TranslateWindowTexts(window, &actions, translate, [&](Gtk::Widget& w) {
    if (&w == &custom) ++customSeen;
  });

  EXPECT_EQ(window.get_title(), "Abbilder kürzen");
  EXPECT_EQ(file.get_label(), "_Datei");
  EXPECT_EQ(addItem.get_label(), "_Dateien hinzufügen...");
  EXPECT_EQ(add.HintText(), "Abbilder hinzufügen");  // a menu item shows it as no tooltip
  EXPECT_FALSE(addItem.get_has_tooltip());
  EXPECT_EQ(cancel.get_label(), "_Abbrechen");
  EXPECT_EQ(cancel.get_tooltip_text(), "Schließt das Fenster");
  EXPECT_EQ(folder.get_text(), "Ordner:");
  EXPECT_EQ(dash.get_text(), "-");
  EXPECT_EQ(customSeen, 1);
  // The linked item's texts are its action's: translated once, through the action.
  EXPECT_EQ(asked["Add &Files..."], 1);
  EXPECT_EQ(asked["Add disk images"], 1);
  EXPECT_EQ(asked.count("-"), 0u);
  EXPECT_EQ(asked.count(""), 0u);
  for (const auto& [text, count] : asked) EXPECT_EQ(count, 1) << text;
}

}  // namespace
}  // namespace pelmor::toolkit
