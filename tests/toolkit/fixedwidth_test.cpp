// A column of fixed width in a real window under Xvfb: it keeps its width whatever its
// children would like, wrapped option captions grow taller inside it (also after a new
// caption), and only a child that cannot be narrower widens it.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <string>

#include "toolkit/fixedwidth.h"
#include "toolkit/mainloop.h"

#include "tests/toolkit/support/glyphs.h"
#include "tests/toolkit/support/pump.h"

namespace pelmor::toolkit {
namespace {

const test::TPumpUntil PumpUntil{std::chrono::seconds(60)};

class FixedWidthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(InitToolkit(&argc, &argv)) << "no display: run under xvfb-run";
  }
};

// A caption far wider than 300 px in any font, with spaces to wrap at.
const std::string kLong = "Discard the inactive hibernation files of every image in the list (12.5 GB)";

TEST_F(FixedWidthTest, TheColumnKeepsItsWidthAndLongCaptionsWrapInsideIt) {
  const struct {
    const char* name;
    bool longCaption;  // else a short one, then the long one set later
  } cases[] = {{"long caption from the start", true}, {"long caption set after showing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gtk::Window window;
    window.set_resizable(false);
    TFixedWidthBox column(300);
    Gtk::CheckButton wrapped(c.longCaption ? kLong : "Short"), single("Short");
    column.pack_start(wrapped, Gtk::PACK_SHRINK);
    column.pack_start(single, Gtk::PACK_SHRINK);
    sigc::connection wrapping = WrapCaption(wrapped);
    window.add(column);
    window.show_all();
    if (!c.longCaption) {
      ASSERT_TRUE(PumpUntil([&] { return column.get_allocated_width() == 300; })) << column.get_allocated_width();
      wrapped.set_label(kLong);
    }
    // Two lines at least: taller than the short caption's one by more than half a line.
    auto twoLines = [&] {
      const int line = single.get_allocated_height();
      return line > 1 && wrapped.get_allocated_height() > line * 3 / 2;
    };
    ASSERT_TRUE(PumpUntil(twoLines)) << wrapped.get_allocated_height() << " for one line of "
                                     << single.get_allocated_height();
    EXPECT_EQ(column.get_allocated_width(), 300);
    EXPECT_EQ(window.get_width(), 300);
    EXPECT_EQ(wrapped.get_allocated_width(), 300);
    wrapping.disconnect();
  }
}

// Short content still gets the whole width; only a child whose minimum is wider widens it.
TEST_F(FixedWidthTest, ItsWidthGivesWayOnlyToAChildThatCannotBeNarrower) {
  const struct {
    const char* name;
    int childMinimum;  // -1: the label's own (two letters)
    int width;
  } cases[] = {{"short content", -1, 300}, {"a child at least 420 wide", 420, 420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gtk::Window window;
    window.set_resizable(false);
    TFixedWidthBox column(300);
    Gtk::Label label("Hi");
    label.set_size_request(c.childMinimum, -1);
    column.pack_start(label, Gtk::PACK_SHRINK);
    window.add(column);
    window.show_all();
    ASSERT_TRUE(PumpUntil([&] { return label.get_allocated_width() > 1; }));
    EXPECT_EQ(window.get_width(), c.width);
    EXPECT_EQ(column.get_allocated_width(), c.width);
    EXPECT_EQ(label.get_allocated_width(), c.width);
  }
}

// A file name longer than the label's line, with no space to break at: it breaks inside
// itself and every line shows only the name's own characters, also in bold markup set after.
TEST_F(FixedWidthTest, ANameBrokenInsideAWordGetsNoHyphen) {
  const std::string name = std::string(60, 'm') + "0123456789.raw";
  const struct {
    const char* name;
    bool wrapName;  // else the label wraps as GTK does by itself, which adds one
  } cases[] = {{"a name label", true}, {"a plain wrapping label", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gtk::Window window;
    window.set_resizable(false);
    TFixedWidthBox column(200);
    Gtk::Label label;
    label.set_xalign(0);
    if (c.wrapName) {
      WrapName(label);
    } else {
      label.set_line_wrap(true);
      label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    }
    label.set_markup("<b>" + name + "</b>");
    column.pack_start(label, Gtk::PACK_SHRINK);
    window.add(column);
    window.show_all();
    ASSERT_TRUE(PumpUntil([&] { return label.get_allocated_width() == 200; }));
    PangoLayout* layout = label.get_layout()->gobj();
    EXPECT_EQ(pango_layout_get_text(layout), name);
    int lines = 0;
    const int added = test::AddedGlyphs(layout, lines);
    EXPECT_GE(lines, 3);
    if (c.wrapName)
      EXPECT_EQ(added, 0);
    else
      EXPECT_GT(added, 0) << "this Pango adds no hyphen: the case above shows nothing";
  }
}

}  // namespace
}  // namespace pelmor::toolkit
