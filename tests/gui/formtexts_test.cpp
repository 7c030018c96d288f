// A window translated through the program's own tables (under Xvfb).
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "gui/formtexts.h"
#include "gui/lang.h"
#include "toolkit/actions.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {
namespace {

TEST(FormTextsTest, GermanWindowFromTheBuiltInTables) {
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(toolkit::InitToolkit(&argc, &argv)) << "no display";
  Lang().SetLanguage("German");
  ASSERT_EQ(Lang().CurrentName(), "German");

  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  window.add(box);
  Gtk::MenuBar bar;
  box.pack_start(bar);
  Gtk::MenuItem file;
  toolkit::SetCaption(file, "&File");
  bar.append(file);
  Gtk::Menu menu;
  file.set_submenu(menu);
  toolkit::TActionList actions;
  toolkit::TAction& add = actions.Add("acAddFiles", "Add Files...", "Add disk images");
  Gtk::MenuItem addItem;
  add.Link(addItem);
  menu.append(addItem);
  Gtk::Button cancel;
  toolkit::SetCaption(cancel, "&Cancel");
  box.pack_start(cancel);
  Gtk::Label unknown;
  toolkit::SetCaption(unknown, "No such text here");
  box.pack_start(unknown);

  TranslateForm(window, &actions);

  EXPECT_EQ(file.get_label(), "Datei");
  // "Add Files..." is looked up without its dots and keeps them.
  EXPECT_EQ(add.CaptionText(), "Dateien hinzufügen...");
  EXPECT_EQ(addItem.get_label(), "Dateien hinzufügen...");
  EXPECT_EQ(add.HintText(), "Festplattenabbilder hinzufügen");
  EXPECT_FALSE(addItem.get_has_tooltip());  // a menu item's hint never covers the items below
  EXPECT_EQ(cancel.get_label(), "Abbrechen");
  EXPECT_EQ(unknown.get_text(), "No such text here");
  Lang().SetLanguage("English");
}

}  // namespace
}  // namespace pelmor::gui
