// The tree control placed in a real window under Xvfb: construction defaults, painting rows
// with buttons and check boxes, and the header following the window's size.
#include "twiglatch/window/tree.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "toolkit/mainloop.h"

#include "tests/toolkit/support/pump.h"

// Last: X11's macros must not reach the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace twiglatch;
using namespace std::chrono_literals;

const pelmor::toolkit::test::TPumpUntil PumpUntil{3000ms};

class TwigWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(pelmor::toolkit::InitToolkit(&argc, &argv)) << "no display: run under xvfb-run";
  }
  void SetUp() override {
    pelmor::toolkit::SetCallbackErrorHandler([this](const std::string& m) { errors_.push_back(m); });
  }
  std::vector<std::string> errors_;
};

TEST_F(TwigWindow, ConstructionDefaults) {
  TTwigTreeControl tree;
  EXPECT_EQ(tree.ButtonStyle(), TTwigButtonStyle::bsRectangle);
  EXPECT_EQ(tree.Renderer().ButtonStyle, TTwigButtonStyle::bsRectangle);
  EXPECT_EQ(tree.Renderer().ButtonWidth, 9);
  EXPECT_EQ(tree.CheckImageKind(), TCheckImageKind::ckSystem);
  EXPECT_EQ(tree.CheckImageWidth(), 0);
  EXPECT_EQ(tree.IndentValue(), 18u);
  EXPECT_EQ(tree.Margin(), 4);
  EXPECT_EQ(tree.TextMargin(), 4);
  EXPECT_EQ(tree.SelectionBlendFactor, 128);
  EXPECT_EQ(tree.AnimationDuration(), 200u);
  EXPECT_TRUE(tree.AnimationOptions().Contains(TTwigAnimationOption::toAnimatedToggle));
  tree.SetAnimationDuration(0);
  EXPECT_FALSE(tree.AnimationOptions().Contains(TTwigAnimationOption::toAnimatedToggle));
  tree.SetButtonStyle(TTwigButtonStyle::bsTriangle);
  EXPECT_EQ(tree.Renderer().ButtonStyle, TTwigButtonStyle::bsTriangle);
  tree.SetCheckImageKind(TCheckImageKind::ckDark);
  EXPECT_EQ(tree.CheckImageWidth(), 16);
  EXPECT_EQ(tree.Header().Height(), 25);
  EXPECT_EQ(tree.Header().MainColumn(), NoColumn);
}

TEST_F(TwigWindow, PlacedInAWindowItPaintsAndSizesItsColumns) {
  Gtk::Window window;
  window.set_default_size(800, 300);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  const int32_t widths[] = {320, 90, 100, 100, 286};
  for (int32_t w : widths) header.Columns().Add().SetWidth(w);
  header.SetAutoSizeIndex(4);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible, TTwigHeaderOption::hoAutoResize});
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  tree.SetCheckImageKind(TCheckImageKind::ckLight);
  for (int i = 0; i < 20; ++i) {
    PTwigNode n = tree.AddChildNode(nullptr);
    tree.SetCheckType(n, TCheckType::ctTriStateCheckBox);
    if (i % 3 == 0) {
      tree.SetCheckType(tree.AddChildNode(n), TCheckType::ctCheckBox);
      tree.SetNodeExpanded(n, i % 2 == 0);
    }
  }
  tree.SetNodeCheckState(tree.FirstNode(), TCheckState::csCheckedNormal);
  tree.SetNodeSelected(tree.FirstNode(), true);
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return tree.Paints() > 0 && tree.ClientWidth() == 800; }));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  // The auto-size column takes what the others leave of the client width.
  ASSERT_TRUE(PumpUntil([&] { return header.Columns()[4].Width() == 800 - 320 - 90 - 100 - 100; }));
  EXPECT_EQ(header.Columns().TotalWidth(), 800);
  EXPECT_EQ(tree.ClientHeight(), 300 - 25);
  EXPECT_GT(tree.Renderer().Icons().LoadedCount(), 0u);  // the buttons were drawn
  window.resize(900, 300);
  ASSERT_TRUE(PumpUntil([&] { return header.Columns()[4].Width() == 290; }))
      << tree.ClientWidth() << " " << header.Columns()[4].Width();
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

}  // namespace

namespace {

// Counts pixels of a colour class in a painted image (ARGB32, premultiplied, opaque here).
int CountPixels(cairo_surface_t* s, const std::function<bool(int r, int g, int b)>& match, int x0, int y0, int x1,
                int y1) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      if (match((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff)) ++count;
    }
  return count;
}

TEST_F(TwigWindow, PaintsOnlyTheRowsInViewAndTheEmptyListMessage) {
  Gtk::OffscreenWindow window;
  window.set_size_request(300, 200);
  TTwigTreeControl tree;
  tree.SetEmptyListMessage("Nothing here");
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return tree.ClientWidth() == 300; }));
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
  cairo_t* cr = cairo_create(target);
  tree.PaintTo(cr, 300, 200);
  auto grey = [](int r, int g, int b) { return r == g && g == b && r < 200; };
  // The message sits in the middle, nothing near the top.
  EXPECT_GT(CountPixels(target, grey, 100, 85, 200, 115), 20);
  EXPECT_EQ(CountPixels(target, grey, 0, 0, 300, 60), 0);
  // A tree whose nodes are all hidden still has children: no message.
  tree.OnInitNode = [](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates& s) {
    s.Include(TTwigNodeInitState::ivsFiltered);
  };
  tree.SetRootNodeCount(3);
  tree.PaintTo(cr, 300, 200);
  EXPECT_EQ(CountPixels(target, grey, 100, 85, 200, 115), 0);
  // Of 100,000 rows only those in view are painted: 200 px of 25-px rows below a 25-px header.
  tree.OnInitNode = nullptr;
  tree.Clear();
  tree.Header().SetOptions(tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetRootNodeCount(100000);
  tree.SetOffsetY(-25 * 50000 - 10);
  tree.PaintTo(cr, 300, 200);
  EXPECT_EQ(tree.RowsPainted(), 8);  // 175 px from 10 px into a row: 7 rows and a part
  EXPECT_EQ(tree.TopNode()->Index, 50000u);
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  window.remove();
}

}  // namespace

namespace {

// A small tree in an off-screen window with two columns: a root row with a child and two
// more rows, painted into a picture the test reads back.
struct SmallTree {
  Gtk::OffscreenWindow window;
  TTwigTreeControl tree;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
  cairo_t* cr = cairo_create(target);
  SmallTree() {
    window.set_size_request(300, 200);
    for (int32_t w : {150, 150}) tree.Header().Columns().Add().SetWidth(w);
    tree.Header().SetOptions(tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex column, TTwigTextType, std::string& text) {
      text = "Cell " + std::to_string(node->Index) + "/" + std::to_string(column);
    };
    tree.SetRootNodeCount(3);
    tree.AddChildNode(tree.FirstNode());
    tree.SetNodeExpanded(tree.FirstNode(), true);
    window.add(tree.Widget());
    window.show_all();
  }
  ~SmallTree() {
    cairo_destroy(cr);
    cairo_surface_destroy(target);
    window.remove();
  }
  void Paint() { tree.PaintTo(cr, 300, 200); }
};

bool Dark(int r, int g, int b) { return r + g + b < 3 * 128; }

// The display row of a node.
int RowOf(TTwigTreeControl& tree, PTwigNode node) {
  int row = 0;
  for (PTwigNode n = tree.FirstVisibleNode(); n && n != node; n = tree.NextVisibleNode(n)) ++row;
  return row;
}

TEST_F(TwigWindow, PaintEventsComeInTheirOrder) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  std::vector<std::string> log;
  auto name = [&](PTwigNode n) { return std::to_string(RowOf(tree, n)); };
  tree.OnBeforePaint = [&](TTwigTreeControl*, cairo_t*) { log.push_back("paint"); };
  tree.OnBeforeItemPaint = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, const TTwigRect& r, bool&) {
    log.push_back("item " + name(n) + " " + std::to_string(r.Left) + "," + std::to_string(r.Right) + "," +
                  std::to_string(r.Bottom));
  };
  tree.OnBeforeItemErase = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, const TTwigRect&, TColor&,
                               TItemEraseAction&) { log.push_back("erase " + name(n)); };
  tree.OnAfterItemErase = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, const TTwigRect&) {
    log.push_back("erased " + name(n));
  };
  tree.OnBeforeCellPaint = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, TColumnIndex c, TTwigCellPaintMode mode,
                               const TTwigRect&, TTwigRect&) {
    if (mode == TTwigCellPaintMode::cpmPaint) log.push_back("cell " + name(n) + "/" + std::to_string(c));
  };
  tree.OnBeforeDrawTreeLine = [&](TTwigTreeControl*, PTwigNode n, int32_t level, int32_t&) {
    log.push_back("line " + name(n) + " level " + std::to_string(level));
  };
  tree.OnDrawText = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, TColumnIndex c, const std::string& text,
                        const TTwigRect&, bool&) { log.push_back("text " + name(n) + "/" + std::to_string(c) + " " + text); };
  tree.OnAfterCellPaint = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, TColumnIndex c, const TTwigRect&) {
    log.push_back("celled " + name(n) + "/" + std::to_string(c));
  };
  tree.OnAfterItemPaint = [&](TTwigTreeControl*, cairo_t*, PTwigNode n, const TTwigRect&) {
    log.push_back("itemed " + name(n));
  };
  tree.OnPaintBackground = [&](TTwigTreeControl*, cairo_t*, const TTwigRect& r, bool&) {
    log.push_back("background " + std::to_string(r.Top) + "," + std::to_string(r.Bottom));
  };
  tree.OnAfterPaint = [&](TTwigTreeControl*, cairo_t*) { log.push_back("painted"); };
  tree.SetPaintOptions(tree.PaintOptions() - TTwigPaintOptions{TTwigPaintOption::toShowRoot});
  t.Paint();
  const int32_t h = static_cast<int32_t>(tree.DefaultNodeHeight());
  ASSERT_GE(log.size(), 12u);
  const std::vector<std::string> firstRow = {
      "paint",         "item 0 0,300," + std::to_string(h),
      "erase 0",       "erased 0",
      "cell 0/0",      "text 0/0 Cell 0/0",
      "celled 0/0",    "cell 0/1",
      "text 0/1 Cell 0/1", "celled 0/1",
      "itemed 0",      "item 1 0,300," + std::to_string(h)};
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 12), firstRow);
  // The child row has one level of lines; without toShowRoot levels count from 1.
  EXPECT_NE(std::find(log.begin(), log.end(), "line 1 level 1"), log.end());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.rfind("line", 0) == 0; }), 1);
  // Four rows below a 25-px header; the rest is background, then the paint ends.
  const int32_t bottom = 25 + 4 * h;
  EXPECT_EQ(log[log.size() - 2], "background " + std::to_string(bottom) + ",200");
  EXPECT_EQ(log.back(), "painted");
}

TEST_F(TwigWindow, RowAndCellHandlersChangeWhatIsDrawn) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  const int32_t h = static_cast<int32_t>(tree.DefaultNodeHeight());
  auto rowPixels = [&](int row, const std::function<bool(int, int, int)>& match, int left = 0) {
    return CountPixels(t.target, match, left, 25 + row * h, 300, 25 + (row + 1) * h);
  };
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  auto blue = [](int r, int g, int b) { return b > 200 && r < 60 && g < 60; };
  // An erase colour fills row 2; eaNone leaves row 3 as the handler drew it (blue), yet its
  // cells still paint their text.
  tree.OnBeforeItemErase = [&](TTwigTreeControl*, cairo_t* cr, PTwigNode n, const TTwigRect& r, TColor& color,
                               TItemEraseAction& action) {
    if (RowOf(tree, n) == 2) color = static_cast<TColor>(0x0000ff);  // red, stored blue-green-red
    if (RowOf(tree, n) == 3) {
      cairo_set_source_rgb(cr, 0, 0, 1);
      cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
      cairo_fill(cr);
      action = TItemEraseAction::eaNone;
    }
  };
  t.Paint();
  EXPECT_GT(rowPixels(2, red), 300 * h * 8 / 10);
  EXPECT_EQ(rowPixels(1, red), 0);
  EXPECT_GT(rowPixels(3, blue), 300 * h / 2);
  EXPECT_GT(rowPixels(3, Dark), 20);  // the text over the handler's blue
  // Text only right of the first row's expand button.
  EXPECT_GT(rowPixels(0, Dark, 30), 20);
  // OnDrawText taking over draws no text; CustomDraw leaves the row to the handler.
  tree.OnDrawText = [](TTwigTreeControl*, cairo_t*, PTwigNode, TColumnIndex, const std::string&, const TTwigRect&,
                       bool& defaultDraw) { defaultDraw = false; };
  t.Paint();
  EXPECT_EQ(rowPixels(0, Dark, 30), 0);
  tree.OnDrawText = nullptr;
  tree.OnBeforeItemPaint = [&](TTwigTreeControl*, cairo_t* cr, PTwigNode n, const TTwigRect& r, bool& custom) {
    if (RowOf(tree, n) != 0) return;
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
    cairo_fill(cr);
    custom = true;
  };
  t.Paint();
  EXPECT_EQ(rowPixels(0, red), 300 * h);
  tree.OnBeforeItemPaint = nullptr;
  // A content rectangle narrowed by the cell handler moves the text right, and the margins
  // it leaves are what GetCellContentMargin reports.
  tree.OnBeforeCellPaint = [](TTwigTreeControl*, cairo_t*, PTwigNode, TColumnIndex column, TTwigCellPaintMode,
                              const TTwigRect&, TTwigRect& content) {
    if (column == 1) {
      content.Left += 60;
      content.Right -= 5;
      content.Top += 1;
    }
  };
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, Dark, 150, 25, 150 + 60, 25 + h), 0);
  EXPECT_GT(CountPixels(t.target, Dark, 210, 25, 300, 25 + h), 10);
  PTwigNode first = tree.FirstNode();
  EXPECT_EQ(tree.GetCellContentMargin(first, 1, TCellMarginSides::cmsAll), (TTwigPoint{65, 1}));
  EXPECT_EQ(tree.GetCellContentMargin(first, 1, TCellMarginSides::cmsTopLeft), (TTwigPoint{60, 1}));
  EXPECT_EQ(tree.GetCellContentMargin(first, 1, TCellMarginSides::cmsBottomRight), (TTwigPoint{5, 0}));
  EXPECT_EQ(tree.GetCellContentMargin(first, 0, TCellMarginSides::cmsAll), (TTwigPoint{0, 0}));
  // The area below the rows is the handler's when it says so.
  tree.OnPaintBackground = [](TTwigTreeControl*, cairo_t* cr, const TTwigRect& r, bool& handled) {
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
    cairo_fill(cr);
    handled = true;
  };
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, blue, 0, 25 + 4 * h, 300, 200), 300 * (200 - 25 - 4 * h));
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

TEST_F(TwigWindow, HeaderPaintsGroupRowAndDisabledCaptionsAtDeviceResolution) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  TTwigHeader& header = tree.Header();
  header.SetHeight(50);
  header.Columns()[0].GroupText = "Group";
  header.Columns()[0].SetText("First");
  header.Columns()[1].SetText("Second");
  t.Paint();
  // The bitmap is the header at device resolution (1 here).
  ASSERT_NE(tree.HeaderBitmap(), nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(tree.HeaderBitmap()), 300);
  EXPECT_EQ(cairo_image_surface_get_height(tree.HeaderBitmap()), 50);
  // Group text in the upper half over the first column only; captions in the lower half.
  EXPECT_GT(CountPixels(t.target, Dark, 0, 0, 150, 25), 15);
  EXPECT_EQ(CountPixels(t.target, Dark, 150, 0, 300, 25), 0);
  EXPECT_GT(CountPixels(t.target, Dark, 0, 25, 150, 50), 15);
  EXPECT_GT(CountPixels(t.target, Dark, 150, 25, 300, 50), 15);
  // A disabled column's caption: no dark text, an embossed pair of lighter colours.
  TTwigTreeColumn& second = header.Columns()[1];
  second.SetOptions(second.Options() - TTwigColumnOptions{TTwigColumnOption::coEnabled});
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, [](int r, int g, int b) { return r + g + b < 3 * 90; }, 150, 25, 300, 50), 0);
  EXPECT_GT(CountPixels(t.target, [](int r, int g, int b) { return r + g + b > 3 * 90 && r + g + b < 3 * 200; }, 150,
                        25, 300, 50),
            15);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

TEST_F(TwigWindow, AWrappedCaptionIsPaintedFromItsCaptionTextOnSeveralLines) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  TTwigHeader& header = tree.Header();
  header.SetHeight(60);
  TTwigTreeColumn& first = header.Columns()[0];
  first.SetText("Wrapped caption words");
  first.SetWidth(70);
  header.Columns()[1].SetWidth(230);
  // Unwrapped: one line, cut with "...", in the middle band of the cell.
  t.Paint();
  EXPECT_EQ(first.CaptionText(), "Wrapped caption words");
  const int upperOneLine = CountPixels(t.target, Dark, 0, 0, 70, 20);
  EXPECT_GT(CountPixels(t.target, Dark, 0, 20, 70, 40), 15);
  // Wrapped: CaptionText holds the lines, and they reach the upper and lower bands.
  first.SetOptions(first.Options() + TTwigColumnOptions{TTwigColumnOption::coWrapCaption});
  t.Paint();
  const std::string caption = first.CaptionText();
  EXPECT_EQ(std::count(caption.begin(), caption.end(), '\n'), 2) << caption;
  EXPECT_GT(CountPixels(t.target, Dark, 0, 0, 70, 20), upperOneLine + 15);
  EXPECT_GT(CountPixels(t.target, Dark, 0, 40, 70, 60), 15);
  // A new Text empties it; the next paint wraps again.
  first.SetText("Short");
  EXPECT_EQ(first.CaptionText(), "");
  t.Paint();
  EXPECT_EQ(first.CaptionText(), "Short");
  EXPECT_EQ(CountPixels(t.target, Dark, 0, 0, 70, 20), upperOneLine);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TwigWindow, DragImageShowsTheDraggedRowsAndOtherWidgetsGetTheirTexts) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  t.Paint();  // the colours of the theme are known from the first paint
  const int32_t h = static_cast<int32_t>(tree.DefaultNodeHeight());
  PTwigNode first = tree.FirstNode(), third = tree.NextSiblingNode(tree.NextSiblingNode(first));
  EXPECT_EQ(tree.DragText({first, third}), "Cell 0/0\nCell 2/0");
  TTwigPoint hot;
  TSurfacePtr image = tree.RenderDragImage({first, third}, 120, 25 + 5, hot);
  ASSERT_TRUE(image);
  // DragWidth (200) wide, two rows high, the pointer 5 px into the first row.
  EXPECT_EQ(cairo_image_surface_get_width(image.get()), 200);
  EXPECT_EQ(cairo_image_surface_get_height(image.get()), 2 * h);
  EXPECT_EQ(hot, (TTwigPoint{120, 5}));
  // Translucent everywhere; each row shows its text.
  cairo_surface_flush(image.get());
  const unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  int translucent = 0;
  for (int y = 0; y < 2 * h; ++y)
    for (int x = 0; x < 200; ++x) {
      const uint32_t alpha = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) >> 24;
      if (alpha > 150 && alpha < 200) ++translucent;
    }
  EXPECT_EQ(translucent, 200 * 2 * h);
  auto darkText = [](int r, int g, int b) { return r + g + b < 3 * 60; };  // premultiplied at 0.7
  EXPECT_GT(CountPixels(image.get(), darkText, 30, 0, 200, h), 15);
  EXPECT_GT(CountPixels(image.get(), darkText, 30, h, 200, 2 * h), 15);
  // A row taller than DragHeight is cut there; no rows, no image.
  tree.DragHeight = h / 2;
  image = tree.RenderDragImage({first}, 0, 25, hot);
  EXPECT_EQ(cairo_image_surface_get_height(image.get()), h / 2);
  EXPECT_FALSE(tree.RenderDragImage({}, 0, 0, hot));
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

TEST_F(TwigWindow, HeaderOwnerDrawingTakesTheElementsItAsksFor) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  TTwigHeader& header = tree.Header();
  header.Columns()[0].SetText("First");
  header.Columns()[1].SetText("Second");
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoOwnerDraw});
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  // Advanced: the handler asks for the background of the whole header and the text of the
  // second column; everything else stays the control's.
  std::vector<std::string> calls;
  tree.OnHeaderDrawQueryElements = [&](TTwigHeader*, THeaderPaintInfo& info, THeaderPaintElements& elements) {
    if (info.Column == NoColumn) elements.Include(THeaderPaintElement::hpeBackground);
    if (info.Column == 1) elements.Include(THeaderPaintElement::hpeText);
  };
  tree.OnAdvancedHeaderDraw = [&](TTwigHeader*, THeaderPaintInfo& info, THeaderPaintElements elements) {
    calls.push_back(std::to_string(info.Column) + (elements.Contains(THeaderPaintElement::hpeText) ? " text" : "") +
                    (elements.Contains(THeaderPaintElement::hpeBackground) ? " background" : ""));
    if (elements.Contains(THeaderPaintElement::hpeText)) {
      const TTwigRect& r = info.TextRectangle;
      cairo_set_source_rgb(info.TargetCanvas, 1, 0, 0);
      cairo_rectangle(info.TargetCanvas, r.Left, r.Top, r.Width(), r.Height());
      cairo_fill(info.TargetCanvas);
    }
  };
  t.Paint();
  EXPECT_EQ(calls, (std::vector<std::string>{"-1 background", "1 text"}));
  EXPECT_EQ(CountPixels(t.target, red, 0, 0, 150, 25), 0);
  EXPECT_GT(CountPixels(t.target, red, 150, 0, 300, 25), 100);
  EXPECT_GT(CountPixels(t.target, Dark, 0, 0, 150, 25), 15);  // the first caption is drawn
  auto greyText = [](int r, int g, int b) { return r + g + b < 3 * 128 && std::abs(r - g) < 40; };
  EXPECT_EQ(CountPixels(t.target, greyText, 150, 0, 300, 25), 0);
  // Simple: OnHeaderDraw paints the whole cell of an owner-draw column.
  tree.OnAdvancedHeaderDraw = nullptr;
  std::vector<TColumnIndex> drawn;
  tree.OnHeaderDraw = [&](TTwigHeader*, cairo_t* cr, TColumnIndex column, const TTwigRect& r, bool, bool,
                          TTwigDropMarkMode) {
    drawn.push_back(column);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
    cairo_fill(cr);
  };
  header.Columns()[0].Style = TTwigTreeColumnStyle::vsOwnerDraw;
  t.Paint();
  EXPECT_EQ(drawn, std::vector<TColumnIndex>{0});
  EXPECT_EQ(CountPixels(t.target, red, 0, 0, 150, 25), 150 * 25);
  EXPECT_GT(CountPixels(t.target, Dark, 150, 0, 300, 25), 15);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

// A w × h picture filled with one colour, or only its bottom-right quarter.
TSurfacePtr Picture(int w, int h, double r, double g, double b, bool quarter = false) {
  TSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  cairo_t* cr = cairo_create(s.get());
  cairo_set_source_rgb(cr, r, g, b);
  if (quarter) cairo_rectangle(cr, w / 2, h / 2, w - w / 2, h - h / 2);
  else cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  return s;
}

TEST_F(TwigWindow, StateImageThenNormalImageWithItsOverlayFromTheNamedList) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  std::vector<TSurfacePtr> states, images, overlays;
  states.push_back(Picture(10, 10, 1, 0, 0));
  images.push_back(Picture(16, 16, 0, 1, 0));
  overlays.push_back(Picture(16, 16, 0, 0, 1, true));
  tree.SetStateImageList(std::move(states), 10, 10);
  tree.SetImageList(std::move(images), 16, 16);
  TTwigPictureList overlayList;
  overlayList.Set(std::move(overlays), 16, 16);
  std::string asked;
  tree.OnGetImageIndexEx = [&](TTwigTree*, PTwigNode n, TTwigImageKind kind, TColumnIndex column, bool&,
                               int32_t& index, const TTwigImageListInfo*& list) {
    if (n != tree.FirstNode() || column != 0) return;
    asked += std::to_string(static_cast<int>(kind));
    index = 0;
    if (kind == TTwigImageKind::ikOverlay) list = &overlayList.Info;
  };
  t.Paint();
  // Painting asks state, normal, then overlay (the kinds' numbers).
  EXPECT_EQ(asked, "203");
  const TTwigRect text = tree.NodeDisplayRect(tree.FirstNode(), 0, true);
  const int32_t imageX = text.Left - 18, stateX = imageX - 12;
  int32_t vAlign, buttonY;
  tree.ComputeNodeAlignment(tree.FirstNode(), vAlign, buttonY);
  const int32_t mid = 25 + vAlign;
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  auto green = [](int r, int g, int b) { return g > 200 && r < 60 && b < 60; };
  auto blue = [](int r, int g, int b) { return b > 200 && r < 60 && g < 60; };
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 8 * 6);
  EXPECT_EQ(CountPixels(t.target, green, imageX + 1, mid - 7, imageX + 7, mid - 1), 6 * 6);
  EXPECT_EQ(CountPixels(t.target, blue, imageX + 9, mid + 1, imageX + 15, mid + 7), 6 * 6);
  // Other rows have no images and so no colours.
  EXPECT_EQ(CountPixels(t.target, red, 0, mid + 12, 300, 200), 0);
  // A ghosted image is shaded only with blended images (unfocused: toGhostedIfUnfocused too).
  bool ghostState = true;
  auto plain = tree.OnGetImageIndexEx;
  tree.OnGetImageIndexEx = [&](TTwigTree* sender, PTwigNode n, TTwigImageKind kind, TColumnIndex column, bool& ghosted,
                               int32_t& index, const TTwigImageListInfo*& list) {
    plain(sender, n, kind, column, ghosted, index, list);
    ghosted = ghostState && kind == TTwigImageKind::ikState;
  };
  ASSERT_FALSE(tree.HasFocus());
  t.Paint();  // unfocused without toGhostedIfUnfocused
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 8 * 6);
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toGhostedIfUnfocused} -
                       TTwigPaintOptions{TTwigPaintOption::toUseBlendedImages});
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 8 * 6);
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toUseBlendedImages});
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 0);
  EXPECT_EQ(CountPixels(t.target, green, imageX + 1, mid - 7, imageX + 7, mid - 1), 6 * 6);
  ghostState = false;
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 8 * 6);
  // A disabled node's images are faded; the overlay stays as it is.
  tree.FirstNode()->States.Include(TTwigNodeState::vsDisabled);
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, red, stateX + 1, mid - 3, stateX + 9, mid + 3), 0);
  EXPECT_EQ(CountPixels(t.target, blue, imageX + 9, mid + 1, imageX + 15, mid + 7), 6 * 6);
}

}  // namespace

namespace {

// A w x w picture of one-pixel green and blue squares: drawn at any other size than its own
// the squares blur or repeat.
TSurfacePtr Checkers(int w) {
  TSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, w));
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) = (x + y) % 2 == 0 ? 0xff00ff00u : 0xff0000ffu;
  cairo_surface_mark_dirty(s.get());
  return s;
}

// Pixels of a device-pixel square that show the checkers exactly.
int CheckerPixels(cairo_surface_t* s, int x0, int y0, int w) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int count = 0;
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t p = *reinterpret_cast<const uint32_t*>(data + (y0 + y) * stride + (x0 + x) * 4) & 0xffffff;
      if (p == ((x + y) % 2 == 0 ? 0x00ff00u : 0x0000ffu)) ++count;
    }
  return count;
}

TEST_F(TwigWindow, ImagesAreDrawnFromThePicturesOfTheDeviceSizeWithoutStretching) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  std::vector<TSurfacePtr> own, large;
  own.push_back(Picture(16, 16, 1, 0, 0));
  large.push_back(Checkers(32));
  tree.SetImageList(std::move(own), 16, 16);
  tree.AddImageResolution(std::move(large), 32, 32);
  tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind, TColumnIndex column, bool&, int32_t& index) {
    if (n == tree.FirstNode() && column == 0) index = 0;
  };
  // The header's glyph from a list of its own, with the same two sizes.
  TTwigPictureList glyphs;
  std::vector<TSurfacePtr> glyphOwn, glyphLarge;
  glyphOwn.push_back(Picture(16, 16, 1, 0, 0));
  glyphLarge.push_back(Checkers(32));
  glyphs.Set(std::move(glyphOwn), 16, 16);
  glyphs.AddResolution(std::move(glyphLarge), 32, 32);
  TTwigHeader& header = tree.Header();
  header.SetImages(&glyphs.Info);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoShowImages});
  header.Columns()[1].ImageIndex = 0;
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  // At scale 1 the own 16-px pictures.
  t.Paint();
  EXPECT_EQ(tree.PixelScale(), 1);
  EXPECT_EQ(CountPixels(t.target, red, 0, 25, 150, 200), 16 * 16);
  EXPECT_EQ(CountPixels(t.target, red, 150, 0, 300, 25), 16 * 16);
  // Painted into a target of twice the resolution: the 32-px pictures, pixel for pixel, in
  // the same logical place.
  cairo_surface_t* fine = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 400);
  cairo_surface_set_device_scale(fine, 2, 2);
  cairo_t* cr = cairo_create(fine);
  tree.PaintTo(cr, 300, 200);
  EXPECT_EQ(tree.PixelScale(), 2);
  const TTwigImageSize size = tree.ImageSize(TTwigImageKind::ikNormal);
  EXPECT_EQ(size.Width, 16);
  EXPECT_EQ(size.Resolution, 0);
  const int32_t imageX = tree.NodeDisplayRect(tree.FirstNode(), 0, true).Left - 18;
  int32_t vAlign, buttonY;
  tree.ComputeNodeAlignment(tree.FirstNode(), vAlign, buttonY);
  const int32_t imageY = 25 + vAlign - 8;
  EXPECT_EQ(CheckerPixels(fine, imageX * 2, imageY * 2, 32), 32 * 32);
  EXPECT_EQ(CountPixels(fine, red, 0, 0, 600, 400), 0);
  // The header glyph too: 512 squares of each colour, exactly, in the second column's cell.
  auto green = [](int r, int g, int b) { return r == 0 && g == 255 && b == 0; };
  auto blue = [](int r, int g, int b) { return r == 0 && g == 0 && b == 255; };
  EXPECT_EQ(CountPixels(fine, green, 300, 0, 600, 50), 32 * 32 / 2);
  EXPECT_EQ(CountPixels(fine, blue, 300, 0, 600, 50), 32 * 32 / 2);
  // ImagesWidth 32 at scale 1 takes the 32-px pictures as they are, and the text moves on:
  // painting and geometry agree on where the image is.
  tree.SetImagesWidth(32);
  tree.ChangeNodeHeight(tree.FirstNode(), 40);  // room for the whole picture
  t.Paint();
  const int32_t wideX = tree.NodeDisplayRect(tree.FirstNode(), 0, true).Left - 34;
  EXPECT_EQ(wideX, imageX);
  tree.ComputeNodeAlignment(tree.FirstNode(), vAlign, buttonY);
  EXPECT_EQ(CheckerPixels(t.target, wideX, 25 + vAlign - 16, 32), 32 * 32);
  cairo_destroy(cr);
  cairo_surface_destroy(fine);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

TEST_F(TwigWindow, AControlAssignedFromAnotherKeepsItsPicturesWhenTheOtherGoes) {
  auto source = std::make_unique<SmallTree>();
  SmallTree copy;
  ASSERT_TRUE(PumpUntil([&] { return source->tree.ClientWidth() == 300 && copy.tree.ClientWidth() == 300; }));
  std::vector<TSurfacePtr> own, large;
  own.push_back(Picture(16, 16, 1, 0, 0));
  large.push_back(Picture(32, 32, 0, 1, 0));
  source->tree.SetImageList(std::move(own), 16, 16);
  source->tree.AddImageResolution(std::move(large), 32, 32);
  source->tree.SetImagesWidth(32);
  source->tree.SetFontDescription("Sans 9");
  copy.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind, TColumnIndex column, bool&,
                                  int32_t& index) {
    if (n == copy.tree.FirstNode() && column == 0) index = 0;
  };
  copy.tree.Assign(source->tree);
  source.reset();
  EXPECT_EQ(copy.tree.ImagesWidth(), 32);
  EXPECT_EQ(copy.tree.Images.Resolutions.size(), 1u);
  copy.tree.ChangeNodeHeight(copy.tree.FirstNode(), 40);
  copy.Paint();
  auto green = [](int r, int g, int b) { return g > 200 && r < 60 && b < 60; };
  EXPECT_EQ(CountPixels(copy.target, green, 0, 25, 150, 65), 32 * 32);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

// Runs the main loop, blocking between events, until done() holds or the limit passes.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  bool expired = false;
  const guint deadline = g_timeout_add(
      static_cast<guint>(limit.count()), [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  // A tick to look at the condition again even when no event comes.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!expired) g_source_remove(deadline);
  return done();
}

// Runs the main loop for a while.
void RunLoopFor(std::chrono::milliseconds time) { RunLoopUntil([] { return false; }, time); }

// A mouse event as GDK delivers it to the control's window.
void SendMouse(Gtk::Widget& widget, GdkEventType type, double x, double y, unsigned button = 1,
               unsigned state = 0) {
  GdkEvent* e = gdk_event_new(type);
  GdkWindow* window = widget.get_window()->gobj();
  if (type == GDK_MOTION_NOTIFY) {
    e->motion.window = GDK_WINDOW(g_object_ref(window));
    e->motion.x = x;
    e->motion.y = y;
    e->motion.state = state | GDK_BUTTON1_MASK;
    e->motion.time = GDK_CURRENT_TIME;
  } else {
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.x = x;
    e->button.y = y;
    e->button.button = button;
    e->button.state = state;
    e->button.time = GDK_CURRENT_TIME;
  }
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
}

// A control of a hundred rows in an off-screen window, 300 x 200.
struct ListWindow {
  Gtk::OffscreenWindow window;
  TTwigTreeControl tree;
  explicit ListWindow(uint32_t rows = 100) {
    window.set_size_request(300, 200);
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
      text = "Row " + std::to_string(node->Index);
    };
    tree.SetRootNodeCount(rows);
    window.add(tree.Widget());
    window.show_all();
  }
  ~ListWindow() { window.remove(); }
};

TEST_F(TwigWindow, ChangeDelayRaisesOneChangeForTheLastNodeThroughTheWindowTimers) {
  struct Case {
    uint32_t delay;
    std::vector<uint32_t> select;
  };
  const Case cases[] = {{0, {1}}, {100, {1, 2, 3}}};
  for (const Case& c : cases) {
    ListWindow w(5);
    ASSERT_TRUE(RunLoopUntil([&] { return w.tree.ClientWidth() == 300; }));
    w.tree.SetChangeDelay(c.delay);
    std::vector<PTwigNode> changes, structure;
    w.tree.OnChange = [&](TBaseTwigTree*, PTwigNode node) { changes.push_back(node); };
    w.tree.OnStructureChange = [&](TBaseTwigTree*, PTwigNode node, TChangeReason) { structure.push_back(node); };
    PTwigNode last = nullptr;
    for (uint32_t index : c.select) {
      PTwigNode node = w.tree.FirstNode();
      for (uint32_t i = 0; i < index; ++i) node = w.tree.NextNode(node);
      w.tree.DeselectAll();
      changes.clear();
      w.tree.SetNodeSelected(node, true);
      last = node;
    }
    w.tree.AddChildNode(w.tree.FirstNode());
    RunLoopFor(300ms);
    ASSERT_EQ(changes.size(), 1u) << "delay " << c.delay;
    EXPECT_EQ(changes[0], last) << "delay " << c.delay;
    ASSERT_EQ(structure.size(), 1u) << "delay " << c.delay;
    EXPECT_EQ(structure[0], w.tree.FirstNode());
    EXPECT_FALSE(w.tree.TreeStates().Contains(TTwigTreeState::tsChangePending));
    EXPECT_FALSE(w.tree.TreeStates().Contains(TTwigTreeState::tsStructureChangePending));
    w.tree.OnChange = nullptr;
    w.tree.OnStructureChange = nullptr;
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TwigWindow, ADragHeldStillAtTheBottomEdgeKeepsScrolling) {
  ListWindow w;
  ASSERT_TRUE(RunLoopUntil([&] { return w.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = w.tree;
  tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
  tree.AutoScrollDelay = 50;
  tree.SetAutoScrollInterval(20);
  const int64_t step = tree.ScrollBarOptions().VerticalIncrement();
  // The pointer enters the zone at the bottom and stays there.
  tree.DragOver(&tree, 100, 195, TDragState::dsDragEnter, {});
  ASSERT_TRUE(RunLoopUntil([&] { return tree.OffsetYValue() < -2 * step; }))
      << "offset " << tree.OffsetYValue();
  EXPECT_TRUE(tree.TreeTimerActive(kScrollTimer));
  tree.DragLeave();
  EXPECT_FALSE(tree.TreeTimerActive(kScrollTimer));
  const int64_t stopped = tree.OffsetYValue();
  RunLoopFor(60ms);
  EXPECT_EQ(tree.OffsetYValue(), stopped);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TwigWindow, ARubberBandPulledBelowTheWindowScrollsAndSelectsFaster) {
  ListWindow w;
  ASSERT_TRUE(RunLoopUntil([&] { return w.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = w.tree;
  tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
  tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
  tree.AutoScrollDelay = 30;
  tree.SetAutoScrollInterval(20);
  Gtk::Widget& widget = tree.Widget();
  // Pressed right of a row's text, then pulled 10 px below the window.
  SendMouse(widget, GDK_BUTTON_PRESS, 250, 10);
  SendMouse(widget, GDK_MOTION_NOTIFY, 250, 60);
  ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
  SendMouse(widget, GDK_MOTION_NOTIFY, 250, 210);
  const int64_t step = tree.ScrollBarOptions().VerticalIncrement();
  // Ten pixels out: each tick moves ten steps.
  ASSERT_TRUE(RunLoopUntil([&] { return tree.OffsetYValue() <= -10 * step; })) << tree.OffsetYValue();
  // The band follows the scrolled rows: every row from the first to the one at the pointer.
  EXPECT_GT(tree.SelectedCount(), 10u);
  EXPECT_TRUE(tree.IsNodeSelected(tree.FirstNode()));
  SendMouse(widget, GDK_BUTTON_RELEASE, 250, 210);
  EXPECT_FALSE(tree.TreeTimerActive(kScrollTimer));
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

TEST_F(TwigWindow, ARightClickPopsUpTheRowsMenuAndTheMenuKeyTheFocusedRowsMenu) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
    text = "Row " + std::to_string(node->Index);
  };
  tree.SetRootNodeCount(5);
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }));
  TTwigMenu menu;
  menu.Menu.append(*Gtk::make_managed<Gtk::MenuItem>("Open"));
  std::vector<PTwigNode> asked;
  tree.OnGetPopupMenu = [&](TTwigTree*, PTwigNode node, TColumnIndex, TTwigPoint, bool&, TTwigPopupMenu*& m) {
    asked.push_back(node);
    m = &menu;
  };
  SendMouse(tree.Widget(), GDK_BUTTON_PRESS, 40, 30, 3);
  SendMouse(tree.Widget(), GDK_BUTTON_RELEASE, 40, 30, 3);
  ASSERT_TRUE(RunLoopUntil([&] { return menu.Menu.get_visible(); }));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], tree.NextNode(tree.FirstNode()));
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsPopupMenuShown));
  menu.Menu.popdown();
  ASSERT_TRUE(RunLoopUntil([&] { return !menu.Menu.get_visible(); }));
  // The menu key opens the menu of the focused row.
  tree.SetFocusNode(tree.LastNode());
  static_cast<TTwigTree&>(tree).KeyDown(TTwigKey::vkApps, {});
  ASSERT_TRUE(RunLoopUntil([&] { return menu.Menu.get_visible(); }));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], tree.LastNode());
  menu.Menu.popdown();
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

}  // namespace

namespace {

// A window at the screen's right edge: a long cut text's hint would run off the screen, and
// is moved left until it ends at the work area's edge.
TEST_F(TwigWindow, AHintThatWouldRunOffTheScreenIsKeptWholeOnIt) {
  Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
  Gdk::Rectangle area;
  display->get_primary_monitor() ? display->get_primary_monitor()->get_workarea(area)
                                 : display->get_monitor(0)->get_workarea(area);
  Gtk::Window window;
  window.set_default_size(300, 200);
  window.move(area.get_x() + area.get_width() - 300, area.get_y());
  TTwigTreeControl tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  tree.Header().Columns().Add().SetWidth(200);
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType, std::string& text) {
    text = "Cannot open /var/lib/images/a rather long folder name/another one/disk.img: Resource "
           "temporarily unavailable";
  };
  tree.SetRootNodeCount(3);
  window.add(tree.Frame());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }, 60000ms));
  const TTwigRect text = tree.NodeDisplayRect(tree.FirstNode(), 0, true, true);
  ASSERT_TRUE(tree.ShowHintAt(text.Left + 5, text.Top + 5));
  Gtk::Window* hint = tree.HintWindow();
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(RunLoopUntil([&] { return hint->get_mapped(); }, 60000ms));
  int ox = 0, oy = 0, hx = 0, hy = 0;
  tree.Widget().get_window()->get_origin(ox, oy);
  hint->get_window()->get_origin(hx, hy);
  // Wider than what is left right of the text, narrower than the screen.
  ASSERT_GT(ox + text.Left + hint->get_width(), area.get_x() + area.get_width());
  ASSERT_LT(hint->get_width(), area.get_width());
  EXPECT_EQ(hx + hint->get_width(), area.get_x() + area.get_width());
  EXPECT_GE(hy, area.get_y());
  tree.CancelHint();
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

TEST_F(TwigWindow, ACutTextsHintShowsOverTheTextAndAnOwnerDrawnHintIsDrawnByItsEvent) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  tree.Header().Columns().Add().SetWidth(60);
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
    text = "A rather long text " + std::to_string(node->Index);
  };
  tree.SetRootNodeCount(5);
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }));
  PTwigNode second = tree.NextNode(tree.FirstNode());
  const TTwigRect text = tree.NodeDisplayRect(second, 0, true, true);
  ASSERT_TRUE(tree.ShowHintAt(text.Left + 5, text.Top + 5));
  Gtk::Window* hint = tree.HintWindow();
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(RunLoopUntil([&] { return hint->get_mapped(); }));
  int ox = 0, oy = 0, hx = 0, hy = 0;
  tree.Widget().get_window()->get_origin(ox, oy);
  hint->get_window()->get_origin(hx, hy);
  // At the text's own left, as wide as the whole text in the rows' font, one line of it high
  // and centred on the row, so that the hint's text lies on the row's.
  EXPECT_EQ(hx, ox + text.Left);
  EXPECT_EQ(tree.ShownHint().Text, "A rather long text 1");
  EXPECT_GE(hint->get_width(), tree.CellTextWidth(second, 0, "A rather long text 1"));
  EXPECT_EQ(hint->get_height(), tree.TextHeight() + 2);
  EXPECT_LE(std::abs(2 * (hy - oy) + hint->get_height() - (text.Top + text.Bottom)), 1);
  // A move out of the text's rectangle takes it away.
  SendMouse(tree.Widget(), GDK_MOTION_NOTIFY, text.Left + 5, text.Bottom + 30);
  EXPECT_EQ(tree.HintWindow(), nullptr);
  // Owner drawn: the size from OnGetHintSize, the picture from OnDrawHint.
  tree.HintMode = TTwigHintMode::hmHint;
  tree.OnGetHintKind = [](TTwigTree*, PTwigNode, TColumnIndex, TTwigHintKind& kind) {
    kind = TTwigHintKind::vhkOwnerDraw;
  };
  tree.OnGetHintSize = [](TTwigTree*, PTwigNode, TColumnIndex, TTwigRect& r) { r = {0, 0, 70, 30}; };
  std::vector<PTwigNode> drawn;
  tree.OnDrawHint = [&](TTwigTreeControl*, cairo_t*, PTwigNode node, const TTwigRect& r, TColumnIndex) {
    EXPECT_EQ(r, (TTwigRect{0, 0, 70, 30}));
    drawn.push_back(node);
  };
  ASSERT_TRUE(tree.ShowHintAt(20, text.Top + 5));
  ASSERT_TRUE(RunLoopUntil([&] { return !drawn.empty(); }));
  EXPECT_EQ(drawn[0], second);
  EXPECT_EQ(tree.HintWindow()->get_width(), 70);
  tree.CancelHint();
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

}  // namespace

namespace {

// The colour of one pixel (0xRRGGBB) of a painted picture.
uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  return *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(s) + x * 4) & 0xffffff;
}

TEST_F(TwigWindow, BandsDrawTheIndentationEdgesInTheGridColour) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toShowHorzGridLines});
  tree.Colors().SetColor(TTwigColorSlot::GridLineColor, 0x0000ff);  // red, stored blue-green-red
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  // The child's row (the second, below the 25-px header): its indentation, without the
  // grid line along its bottom.
  const int32_t h = static_cast<int32_t>(tree.DefaultNodeHeight());
  const int top = 25 + h, indentRight = 2 * static_cast<int>(tree.IndentValue());
  t.Paint();
  EXPECT_EQ(CountPixels(t.target, red, 0, top, indentRight, top + h - 1), 0);
  tree.SetLineMode(TTwigLineMode::lmBands);
  t.Paint();
  EXPECT_GT(CountPixels(t.target, red, 0, top, indentRight, top + h - 1), h / 2);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TwigWindow, TheRubberBandIsBlendedAtTheSelectionBlendFactor) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
  tree.Colors().SetColor(TTwigColorSlot::SelectionRectangleBlendColor, 0x0000ff);  // red
  t.Paint();
  const uint32_t background = PixelAt(t.target, 240, 170);  // below the rows
  SendMouse(tree.Widget(), GDK_BUTTON_PRESS, 200, 150);
  SendMouse(tree.Widget(), GDK_MOTION_NOTIFY, 280, 190);
  ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
  t.Paint();
  const uint32_t band = PixelAt(t.target, 240, 170);
  // Red over the background at 128 of 255: green and blue keep about half.
  const double a = tree.SelectionBlendFactor / 255.0;
  EXPECT_NEAR(static_cast<int>((band >> 8) & 0xff), ((background >> 8) & 0xff) * (1 - a), 2.0);
  EXPECT_NEAR(static_cast<int>(band >> 16), (background >> 16) * (1 - a) + 255 * a, 2.0);
  SendMouse(tree.Widget(), GDK_BUTTON_RELEASE, 280, 190);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

// The focus and the pointer's crossings as GTK reports them to the control's widget.
void SendFocus(Gtk::Widget& widget, bool in) {
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->focus_change.in = in;
  gtk_widget_send_focus_change(widget.gobj(), e);
  gdk_event_free(e);
}

void SendCrossing(Gtk::Widget& widget, bool enter, GdkCrossingMode mode) {
  GdkEvent* e = gdk_event_new(enter ? GDK_ENTER_NOTIFY : GDK_LEAVE_NOTIFY);
  e->crossing.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->crossing.mode = mode;
  e->crossing.detail = GDK_NOTIFY_NONLINEAR;
  e->crossing.x = e->crossing.y = 10;
  e->crossing.time = GDK_CURRENT_TIME;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
}

// A press on a selected row moved past the drag threshold: the control starts its own drag
// through the toolkit, which takes the pointer and the keyboard. The focus leaving the
// control meanwhile (the drag's grab, or its icon under a focus-follows-mouse desktop) does
// not end the drag: held at the bottom edge it keeps scrolling, and only its end clears it.
TEST_F(TwigWindow, TheFocusLeavingDuringTheControlsOwnDragDoesNotEndIt) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
    text = "Row " + std::to_string(node->Index);
  };
  tree.SetRootNodeCount(100);
  tree.DragEnabled = true;
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toFullRowDrag});
  tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
  tree.AutoScrollDelay = 50;
  tree.SetAutoScrollInterval(20);
  std::vector<std::string> events;
  tree.OnStartDrag = [&](TTwigTree*, TTwigDragObject*&) { events.push_back("start"); };
  tree.OnEndDrag = [&](TTwigTree*, TTwigTree* target, int32_t, int32_t) {
    events.push_back(target ? "end on a tree" : "end");
  };
  tree.OnMouseEnter = [&](TTwigTree*) { events.push_back("enter"); };
  tree.OnMouseLeave = [&](TTwigTree*) { events.push_back("leave"); };
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }));
  Gtk::Widget& widget = tree.Widget();
  tree.SetNodeSelected(tree.FirstNode(), true);
  SendMouse(widget, GDK_BUTTON_PRESS, 40, 10);
  SendMouse(widget, GDK_MOTION_NOTIFY, 40, 30);
  ASSERT_TRUE(tree.OwnDragActive()) << "the drag did not start";
  ASSERT_EQ(events, std::vector<std::string>{"start"});
  // The drag over the tree's bottom edge, then the focus and the pointer's crossing go.
  tree.DragOver(&tree, 100, 195, TDragState::dsDragEnter, {});
  SendCrossing(widget, false, GDK_CROSSING_GRAB);
  SendFocus(widget, false);
  const int64_t step = tree.ScrollBarOptions().VerticalIncrement();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.OffsetYValue() < -3 * step; }, 60000ms)) << "offset " << tree.OffsetYValue();
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDragging));
  EXPECT_TRUE(tree.TreeTimerActive(kScrollTimer));
  EXPECT_EQ(events, std::vector<std::string>{"start"});
  // Cancelled, the drag ends once: OnEndDrag, then its states go.
  ASSERT_NE(tree.OwnDragContext(), nullptr);
  gtk_drag_cancel(tree.OwnDragContext());
  ASSERT_TRUE(RunLoopUntil([&] { return !tree.OwnDragActive(); }, 60000ms));
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("end")), 1);
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsDragging));
  EXPECT_FALSE(tree.TreeTimerActive(kScrollTimer));
  // The toolkit lets go of the pointer once the drag's icon has gone: tests after this one
  // use the real pointer.
  const auto dragIconShown = [] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (w->get_mapped() && w->get_window_type() == Gtk::WINDOW_POPUP && w->get_allocated_width() > 1) return true;
    return false;
  };
  EXPECT_TRUE(RunLoopUntil([&] { return !dragIconShown(); }, 60000ms)) << "the drag's icon stayed";
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

}  // namespace

namespace {

// A tree that must always have a selection makes one when it gets the focus.
TEST_F(TwigWindow, GettingTheFocusSelectsANodeUnderAlwaysSelectNode) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  tree.SetRootNodeCount(5);
  tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toAlwaysSelectNode});
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }, 60000ms));
  tree.DeselectAll();
  ASSERT_EQ(tree.SelectedCount(), 0u);
  SendFocus(tree.Widget(), true);
  EXPECT_EQ(tree.SelectedCount(), 1u);
  EXPECT_TRUE(tree.IsNodeSelected(tree.FirstNode()));
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

// Grabs add crossings of their own (a popup menu: GTK's grab, then the server's, each way):
// the control reports one leave for each enter.
TEST_F(TwigWindow, EachPointerEnterHasOneLeaveAroundGrabs) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  tree.SetRootNodeCount(5);
  std::string events;
  tree.OnMouseEnter = [&](TTwigTree*) { events += "E"; };
  tree.OnMouseLeave = [&](TTwigTree*) { events += "L"; };
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0; }));
  events.clear();
  Gtk::Widget& widget = tree.Widget();
  SendCrossing(widget, true, GDK_CROSSING_NORMAL);
  SendCrossing(widget, false, GDK_CROSSING_GTK_GRAB);
  SendCrossing(widget, false, GDK_CROSSING_GRAB);
  SendCrossing(widget, true, GDK_CROSSING_UNGRAB);
  SendCrossing(widget, true, GDK_CROSSING_GTK_UNGRAB);
  SendCrossing(widget, false, GDK_CROSSING_NORMAL);
  EXPECT_EQ(events, "ELEL");
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

}  // namespace

namespace {

// A header with a check box in its second column, in a real window: a click on the box where
// it was painted checks the column; the splitters show their cursors before any press; a
// right click shows the header's menu; leaving the control forgets the hovered column.
TEST_F(TwigWindow, TheHeadersCheckBoxSplittersAndMenuInAWindow) {
  Gtk::Window window;
  window.set_default_size(300, 200);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  for (int32_t w : {100, 120}) header.Columns().Add().SetWidth(w);
  header.Columns()[1].SetText("Checked");
  header.Columns()[1].CheckBox = true;
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible, TTwigHeaderOption::hoShowImages,
                                                          TTwigHeaderOption::hoHeightResize});
  tree.SetCheckImageKind(TCheckImageKind::ckLight);
  tree.SetRootNodeCount(5);
  std::vector<TTwigHeaderHitPositions> clicks;
  tree.OnHeaderClick = [&](TTwigHeader*, const TTwigHeaderHitInfo& info) { clicks.push_back(info.HitPosition); };
  window.add(tree.Widget());
  window.show_all();
  ASSERT_TRUE(RunLoopUntil([&] { return tree.Paints() > 0 && header.Columns()[1].HasImage; }, 60000ms));
  const TTwigRect box = header.Columns()[1].ImageRect;
  EXPECT_GE(box.Left, 100);
  EXPECT_LE(box.Right, 220);
  Gtk::Widget& widget = tree.Widget();
  const double cx = (box.Left + box.Right) / 2.0, cy = (box.Top + box.Bottom) / 2.0;
  SendMouse(widget, GDK_BUTTON_PRESS, cx, cy);
  SendMouse(widget, GDK_BUTTON_RELEASE, cx, cy);
  EXPECT_EQ(header.Columns()[1].CheckState, TCheckState::csCheckedNormal);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_TRUE(clicks[0].Contains(TTwigHeaderHitPosition::hhiOnCheckbox));
  // The splitters' cursors, before any press; the rows' own elsewhere.
  SendMouse(widget, GDK_MOTION_NOTIFY, 101, 10, 1, 0);
  EXPECT_STREQ(tree.CursorName(), "col-resize");
  SendMouse(widget, GDK_MOTION_NOTIFY, 50, 26, 1, 0);
  EXPECT_STREQ(tree.CursorName(), "row-resize");
  SendMouse(widget, GDK_MOTION_NOTIFY, 50, 80, 1, 0);
  EXPECT_STREQ(tree.CursorName(), "default");
  // Hovering a caption, then leaving the control.
  SendMouse(widget, GDK_MOTION_NOTIFY, 150, 10, 1, 0);
  EXPECT_EQ(header.Columns().HoverIndex, 1);
  SendCrossing(widget, true, GDK_CROSSING_NORMAL);
  SendCrossing(widget, false, GDK_CROSSING_NORMAL);
  EXPECT_EQ(header.Columns().HoverIndex, NoColumn);
  // A right click on the header shows the header's menu.
  TTwigMenu menu;
  menu.Menu.append(*Gtk::make_managed<Gtk::MenuItem>("Columns"));
  header.PopupMenu = &menu;
  SendMouse(widget, GDK_BUTTON_PRESS, 50, 10, 3);
  SendMouse(widget, GDK_BUTTON_RELEASE, 50, 10, 3);
  ASSERT_TRUE(RunLoopUntil([&] { return menu.Menu.get_visible(); }, 60000ms));
  menu.Menu.popdown();
  header.PopupMenu = nullptr;
  EXPECT_TRUE(errors_.empty());
  window.remove();
}

// The header draws its captions in its own font; with ParentFont in the rows' font.
TEST_F(TwigWindow, TheHeaderPaintsInItsOwnFont) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300; }));
  TTwigTreeControl& tree = t.tree;
  tree.SetFontDescription("DejaVu Sans 8px");
  tree.Header().Columns()[0].SetText("Wide");
  auto inkRows = [&] {
    t.Paint();
    cairo_surface_t* s = tree.HeaderBitmap();
    int rows = 0;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
      if (CountPixels(s, Dark, 4, y, 140, y + 1) > 0) ++rows;
    return rows;
  };
  tree.Header().SetParentFont(true);
  EXPECT_EQ(tree.Header().Font(), "DejaVu Sans 8px");
  const int small = inkRows();
  tree.Header().SetFont("DejaVu Sans 20px");
  const int large = inkRows();
  EXPECT_GT(small, 0);
  EXPECT_GT(large, small + 5) << small << " " << large;
  // The rows keep theirs: the header font is put back after the header.
  EXPECT_EQ(tree.FontDescription(), "DejaVu Sans 8px");
  tree.SetFontDescription("DejaVu Sans 9px");
  EXPECT_EQ(tree.Header().Font(), "DejaVu Sans 20px");
  tree.Header().SetParentFont(true);
  EXPECT_EQ(tree.Header().Font(), "DejaVu Sans 9px");
  EXPECT_TRUE(errors_.empty());
}

// The screen position of a point of a widget.
void ScreenPoint(Gtk::Widget& widget, int x, int y, int& screenX, int& screenY) {
  Gtk::Widget* top = widget.get_toplevel();
  int tx = 0, ty = 0, ox = 0, oy = 0;
  widget.translate_coordinates(*top, x, y, tx, ty);
  top->get_window()->get_origin(ox, oy);
  screenX = ox + tx;
  screenY = oy + ty;
}

// Presses the left button at a bar's point, moves the pointer by (dx, dy) and lets go, as a
// user does, through the X server.
void PressMoveRelease(Gtk::Widget& bar, int x, int y, int dx, int dy) {
  int sx = 0, sy = 0;
  ScreenPoint(bar, x, y, sx, sy);
  const std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(sx), std::to_string(sy),
                                      "mousedown", "1", "mousemove", std::to_string(sx + dx / 2),
                                      std::to_string(sy + dy / 2), "mousemove", std::to_string(sx + dx),
                                      std::to_string(sy + dy), "mouseup", "1"};
  int status = 0;
  Glib::spawn_sync("", argv, Glib::SPAWN_SEARCH_PATH, {}, nullptr, nullptr, &status);
  ASSERT_EQ(status, 0) << "xdotool failed";
}

// The leftmost x in a band of rows where a pixel matches, or -1.
int LeftmostMatch(cairo_surface_t* s, const std::function<bool(int r, int g, int b)>& match, int y0, int y1) {
  const int width = cairo_image_surface_get_width(s);
  for (int x = 0; x < width; ++x)
    if (CountPixels(s, match, x, y0, x + 1, y1) > 0) return x;
  return -1;
}

// The tree has painted, both its bars show, and the client is what they (and a 25 px
// header) leave of the window.
bool BothBarsBesideTheClient(TTwigTreeControl& tree, Gtk::Window& window) {
  Gtk::Scrollbar& vertical = tree.ScrollBar(kVerticalBar);
  Gtk::Scrollbar& horizontal = tree.ScrollBar(kHorizontalBar);
  return tree.Paints() > 0 && vertical.get_mapped() && horizontal.get_mapped() &&
         tree.ClientWidth() + vertical.get_allocated_width() == window.get_allocated_width() &&
         tree.ClientHeight() + horizontal.get_allocated_height() + 25 == window.get_allocated_height();
}

TEST_F(TwigWindow, ItsOwnScrollBarsDraggedWithThePointerMoveTheRowsAndTheHeaderTogether) {
  Gtk::Window window;
  window.set_default_size(320, 200);
  window.move(0, 0);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  for (int i = 0; i < 3; ++i) header.Columns().Add().SetWidth(200);
  // The middle column is red in the rows and the only one with a caption in the header.
  header.Columns()[1].SetText("Beta");
  header.Columns()[1].SetColor(0x0000ff);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetRootNodeCount(100);
  bool tracked = false;
  tree.OnScroll = [&](TTwigTree* sender, int64_t, int64_t) {
    tracked = tracked || sender->TreeStates().Contains(TTwigTreeState::tsThumbTracking);
  };
  window.add(tree.Frame());
  window.show_all();
  Gtk::Scrollbar& vertical = tree.ScrollBar(kVerticalBar);
  Gtk::Scrollbar& horizontal = tree.ScrollBar(kHorizontalBar);
  // Both bars show and the client is what they leave of the window.
  ASSERT_TRUE(PumpUntil([&] { return BothBarsBesideTheClient(tree, window); }, 60000ms))
      << tree.ClientWidth() << " " << vertical.get_visible() << horizontal.get_visible();
  EXPECT_EQ(vertical.get_adjustment()->get_upper(), tree.RangeY());
  EXPECT_EQ(vertical.get_adjustment()->get_page_size(), tree.ClientHeight());
  EXPECT_EQ(horizontal.get_adjustment()->get_upper(), 600);
  EXPECT_EQ(horizontal.get_adjustment()->get_page_size(), tree.ClientWidth());
  const auto stillTracking = [&] { return tree.TreeStates().Contains(TTwigTreeState::tsThumbTracking); };

  // The vertical thumb dragged down 40 px: rows move up, tracking ends with the release.
  int start = 0, end = 0;
  vertical.get_slider_range(start, end);
  PressMoveRelease(vertical, vertical.get_allocated_width() / 2, (start + end) / 2, 0, 40);
  ASSERT_TRUE(PumpUntil([&] { return tree.OffsetYValue() < -100 && !stillTracking(); }, 60000ms))
      << tree.OffsetYValue();
  EXPECT_TRUE(tracked);
  EXPECT_EQ(vertical.get_adjustment()->get_value(), -tree.OffsetYValue());
  EXPECT_NE(tree.TopNode(), tree.FirstNode());

  // The horizontal thumb dragged right: the red column and the caption above it move left
  // by the same distance, the offset's change.
  const int w = tree.ClientWidth(), h = tree.ClientHeight() + 25;
  auto paint = [&] {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    tree.PaintTo(cr, w, h);
    cairo_destroy(cr);
    return s;
  };
  auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
  auto dark = [](int r, int g, int b) { return r < 90 && g < 90 && b < 90; };
  cairo_surface_t* before = paint();
  const int redBefore = LeftmostMatch(before, red, 40, 60), captionBefore = LeftmostMatch(before, dark, 4, 21);
  cairo_surface_destroy(before);
  ASSERT_EQ(redBefore, 200);
  ASSERT_GT(captionBefore, 200);
  tracked = false;
  horizontal.get_slider_range(start, end);
  PressMoveRelease(horizontal, (start + end) / 2, horizontal.get_allocated_height() / 2, 60, 0);
  ASSERT_TRUE(PumpUntil([&] { return tree.OffsetXValue() < -40 && !stillTracking(); }, 60000ms))
      << tree.OffsetXValue();
  EXPECT_TRUE(tracked);
  EXPECT_EQ(horizontal.get_adjustment()->get_value(), -tree.OffsetXValue());
  cairo_surface_t* after = paint();
  const int redAfter = LeftmostMatch(after, red, 40, 60), captionAfter = LeftmostMatch(after, dark, 4, 21);
  cairo_surface_destroy(after);
  EXPECT_EQ(redAfter, 200 + tree.OffsetXValue());
  EXPECT_EQ(captionAfter - captionBefore, redAfter - redBefore);

  // A click into the vertical bar's trough near its end moves the rows further down.
  const int64_t offsetBefore = tree.OffsetYValue();
  PressMoveRelease(vertical, vertical.get_allocated_width() / 2, vertical.get_allocated_height() - 25, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return tree.OffsetYValue() < offsetBefore && !stillTracking(); }, 60000ms))
      << tree.OffsetYValue();
  EXPECT_EQ(vertical.get_adjustment()->get_value(), -tree.OffsetYValue());
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  window.remove();
}

// A window resized in one step (as maximising and restoring do): every size ends with each
// bar shown or hidden for the new client size and laid out whole, the rows taking the rest.
TEST_F(TwigWindow, TheBarsFollowEveryResizeMadeInOneStep) {
  Gtk::Window window;
  window.set_default_size(600, 300);
  window.move(0, 0);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  for (int i = 0; i < 2; ++i) header.Columns().Add().SetWidth(320);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetRootNodeCount(20);  // 500 px of rows below a 25-px header
  window.add(tree.Frame());
  window.show_all();
  Gtk::Scrollbar& vertical = tree.ScrollBar(kVerticalBar);
  Gtk::Scrollbar& horizontal = tree.ScrollBar(kHorizontalBar);
  Gtk::Widget& rows = tree.Widget();
  const struct {
    int Width, Height;
    bool Horizontal, Vertical;
  } sizes[] = {
      {600, 300, true, true}, {900, 700, false, false}, {600, 300, true, true},
      {900, 300, false, true}, {600, 700, true, false}, {900, 700, false, false}, {600, 700, true, false},
  };
  std::string seen;
  const auto settledAt = [&](const auto& c) {
    int minimum = 0, barHeight = 0;
    horizontal.get_preferred_height(minimum, barHeight);
    const int rowsWidth = rows.get_allocated_width(), rowsHeight = rows.get_allocated_height();
    seen = std::to_string(window.get_allocated_width()) + "x" + std::to_string(window.get_allocated_height()) +
           ": rows " + std::to_string(rowsWidth) + "x" + std::to_string(rowsHeight) + ", bars " +
           (horizontal.get_visible() ? std::to_string(horizontal.get_allocated_width()) + "x" +
                                           std::to_string(horizontal.get_allocated_height())
                                     : "-") +
           " " +
           (vertical.get_visible() ? std::to_string(vertical.get_allocated_width()) + "x" +
                                         std::to_string(vertical.get_allocated_height())
                                   : "-");
    if (window.get_allocated_width() != c.Width || window.get_allocated_height() != c.Height) return false;
    if (horizontal.get_visible() != c.Horizontal || vertical.get_visible() != c.Vertical) return false;
    if (tree.HorizontalBarShown() != c.Horizontal || tree.VerticalBarShown() != c.Vertical) return false;
    const int barsRight = c.Vertical ? vertical.get_allocated_width() : 0;
    const int barsBelow = c.Horizontal ? horizontal.get_allocated_height() : 0;
    if (rowsWidth + barsRight != c.Width || rowsHeight + barsBelow != c.Height) return false;
    if (c.Horizontal && (horizontal.get_allocated_height() != barHeight || horizontal.get_allocated_width() != rowsWidth))
      return false;
    if (c.Vertical && vertical.get_allocated_height() != rowsHeight) return false;
    return tree.ClientWidth() == rowsWidth && tree.ClientHeight() == rowsHeight - 25;
  };
  for (const auto& c : sizes) {
    window.resize(c.Width, c.Height);
    ASSERT_TRUE(PumpUntil([&] { return settledAt(c); }, 60000ms))
        << "asked " << c.Width << "x" << c.Height << ", seen " << seen;
    // The bars' settings follow the client they leave.
    if (c.Horizontal) {
      EXPECT_EQ(horizontal.get_adjustment()->get_page_size(), tree.ClientWidth());
    }
    if (c.Vertical) {
      EXPECT_EQ(vertical.get_adjustment()->get_page_size(), tree.ClientHeight());
    }
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  window.remove();
}

// Runs xdotool with the given commands after moving the pointer to a point of a widget.
void PointerAt(Gtk::Widget& widget, int x, int y, const std::vector<std::string>& commands) {
  int sx = 0, sy = 0;
  ScreenPoint(widget, x, y, sx, sy);
  std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(sx), std::to_string(sy)};
  argv.insert(argv.end(), commands.begin(), commands.end());
  int status = 0;
  Glib::spawn_sync("", argv, Glib::SPAWN_SEARCH_PATH, {}, nullptr, nullptr, &status);
  ASSERT_EQ(status, 0) << "xdotool failed";
}

// Under a theme that draws steppers, each click on an arrow scrolls by the bar's increment,
// each of several quick clicks too, and a held arrow goes on in whole steps.
TEST_F(TwigWindow, TheBarsArrowsStepByTheIncrement) {
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  Glib::RefPtr<Gtk::CssProvider> steppers = Gtk::CssProvider::create();
  steppers->load_from_data(
      "scrollbar { -GtkScrollbar-has-backward-stepper: true; -GtkScrollbar-has-forward-stepper: true; }");
  Gtk::StyleContext::add_provider_for_screen(screen, steppers, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The theme goes with the test, whatever its end.
  std::shared_ptr<void> themeGoes(nullptr,
                                  [&](void*) { Gtk::StyleContext::remove_provider_for_screen(screen, steppers); });
  Gtk::Window window;
  window.set_default_size(320, 200);
  window.move(0, 0);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  for (int i = 0; i < 3; ++i) header.Columns().Add().SetWidth(200);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetRootNodeCount(100);
  tree.ScrollBarOptions().SetVerticalIncrement(20);
  tree.ScrollBarOptions().SetHorizontalIncrement(30);
  window.add(tree.Frame());
  window.show_all();
  Gtk::Scrollbar& vertical = tree.ScrollBar(kVerticalBar);
  Gtk::Scrollbar& horizontal = tree.ScrollBar(kHorizontalBar);
  ASSERT_TRUE(PumpUntil([&] { return BothBarsBesideTheClient(tree, window); }, 60000ms));
  // The releases each bar got: every step a press makes is done by its release.
  int releases[2] = {0, 0};
  for (int i = 0; i < 2; ++i)
    tree.ScrollBar(i == 1 ? kVerticalBar : kHorizontalBar).signal_event().connect([&releases, i](GdkEvent* e) {
      if (e->type == GDK_BUTTON_RELEASE) ++releases[i];
      return false;
    });
  const auto clicks = [&](Gtk::Scrollbar& bar, int x, int y, int count) {
    const int i = &bar == &vertical ? 1 : 0, before = releases[i];
    std::vector<std::string> commands;
    for (int n = 0; n < count; ++n) commands.insert(commands.end(), {"mousedown", "1", "mouseup", "1"});
    PointerAt(bar, x, y, commands);
    return PumpUntil([&] { return releases[i] == before + count; }, 60000ms);
  };
  const int width = vertical.get_allocated_width(), height = vertical.get_allocated_height();
  // Three quick clicks on the down arrow, then one on the up arrow.
  ASSERT_TRUE(clicks(vertical, width / 2, height - 3, 3));
  EXPECT_EQ(tree.OffsetYValue(), -60);
  EXPECT_EQ(vertical.get_adjustment()->get_value(), 60);
  ASSERT_TRUE(clicks(vertical, width / 2, 2, 1));
  EXPECT_EQ(tree.OffsetYValue(), -40);
  EXPECT_EQ(vertical.get_adjustment()->get_value(), 40);
  // The right arrow steps by the horizontal increment.
  ASSERT_TRUE(clicks(horizontal, horizontal.get_allocated_width() - 3, horizontal.get_allocated_height() / 2, 1));
  EXPECT_EQ(tree.OffsetXValue(), -30);
  EXPECT_EQ(horizontal.get_adjustment()->get_value(), 30);
  EXPECT_EQ(tree.OffsetYValue(), -40);
  // The down arrow held goes on stepping until the release.
  PointerAt(vertical, width / 2, height - 3, {"mousedown", "1"});
  const bool stepped = PumpUntil([&] { return tree.OffsetYValue() <= -100; }, 60000ms);
  const int before = releases[1];
  PointerAt(vertical, width / 2, height - 3, {"mouseup", "1"});
  ASSERT_TRUE(stepped) << tree.OffsetYValue();
  ASSERT_TRUE(PumpUntil([&] { return releases[1] == before + 1; }, 60000ms));
  EXPECT_EQ(tree.OffsetYValue() % 20, 0) << tree.OffsetYValue();
  EXPECT_EQ(vertical.get_adjustment()->get_value(), -tree.OffsetYValue());
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsThumbTracking));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  window.remove();
}

// The pointer going from a hot row onto a caption leaves the row cold (the header keeps only
// the moves it tracks or shows a cursor for); a caption dragged shows the drag cursor until
// its drop; the Meta key reaches the header's shift state.
TEST_F(TwigWindow, TheHeaderLetsPlainMovesReachTheRowsAndShowsTheDragCursor) {
  SmallTree t;
  ASSERT_TRUE(PumpUntil([&] { return t.tree.ClientWidth() == 300 && t.tree.Widget().get_window(); }, 60000ms));
  TTwigTreeControl& tree = t.tree;
  TTwigHeader& header = tree.Header();
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoDrag});
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
  TTwigShiftState pressShift;
  tree.OnHeaderMouseDown = [&](TTwigHeader*, int, TTwigShiftState shift, int32_t, int32_t) { pressShift = shift; };
  Gtk::Widget& widget = tree.Widget();
  const TTwigRect row = tree.NodeDisplayRect(tree.NextSiblingNode(tree.FirstNode()), 0, true);
  const int textY = header.Height() + row.Top + row.Height() / 2;
  SendMouse(widget, GDK_MOTION_NOTIFY, row.Left + 3, textY, 1, 0);
  ASSERT_NE(tree.HotNode, nullptr);
  SendMouse(widget, GDK_MOTION_NOTIFY, 60, 10, 1, 0);
  EXPECT_EQ(tree.HotNode, nullptr);
  EXPECT_EQ(header.Columns().HoverIndex, 0);
  EXPECT_STREQ(tree.CursorName(), "default");
  // A caption dragged past the threshold: the drag cursor until the release.
  SendMouse(widget, GDK_BUTTON_PRESS, 60, 10, 1, GDK_MOD4_MASK);
  EXPECT_TRUE(pressShift.Contains(TTwigShiftKey::ssMeta));
  SendMouse(widget, GDK_MOTION_NOTIFY, 200, 10, 1, 0);
  ASSERT_TRUE(header.Dragging());
  EXPECT_STREQ(tree.CursorName(), "grabbing");
  SendMouse(widget, GDK_BUTTON_RELEASE, 200, 10, 1);
  // The drop puts the header's cursor back at once, before any move.
  EXPECT_FALSE(header.Dragging());
  EXPECT_STREQ(tree.CursorName(), "default");
  SendMouse(widget, GDK_MOTION_NOTIFY, 60, 80, 1, 0);
  EXPECT_STREQ(tree.CursorName(), "default");
  // A column dropped with the pointer on a splitter shows the splitter's cursor.
  SendMouse(widget, GDK_BUTTON_PRESS, 60, 10, 1);
  SendMouse(widget, GDK_MOTION_NOTIFY, 200, 10, 1, 0);
  ASSERT_TRUE(header.Dragging());
  EXPECT_STREQ(tree.CursorName(), "grabbing");
  SendMouse(widget, GDK_BUTTON_RELEASE, 150, 10, 1);
  EXPECT_STREQ(tree.CursorName(), "col-resize");
  EXPECT_TRUE(errors_.empty());
}

}  // namespace

namespace {

// Thirty rows with a hint each (below the row) in a real window at the screen's top left;
// the pointer is moved through the X server, so GTK's own tooltip queries ask for the hints.
struct HintedList {
  Gtk::Window window;
  TTwigTreeControl tree;
  HintedList() {
    window.set_default_size(300, 320);
    window.move(0, 0);
    tree.Header().Columns().Add().SetWidth(280);
    tree.HintMode = TTwigHintMode::hmHint;
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
      text = "Row " + std::to_string(node->Index);
    };
    tree.OnGetHint = [](TTwigTree*, PTwigNode node, TColumnIndex, std::string& hint) {
      hint = "Hint of row " + std::to_string(node->Index);
    };
    tree.SetRootNodeCount(30);
    window.add(tree.Frame());
    window.show_all();
  }
  ~HintedList() {
    tree.CancelHint();
    window.remove();
  }
  int RowHeight() const { return static_cast<int>(tree.DefaultNodeHeight()); }
  // The middle of the row at a place (counting from 0) of the client.
  int RowMiddle(int place) const { return place * RowHeight() + RowHeight() / 2; }
  PTwigNode NodeAt(int x, int y) { return tree.GetHitTestInfoAt(x, y, true).Node; }
  // The hint of the node shows, 2 px below the node's row, where the hint's request put it
  // on screen; where shows what was seen.
  bool HintUnder(PTwigNode node, std::string& where) {
    Gtk::Window* hint = tree.HintWindow();
    if (!hint || !hint->get_mapped() || !hint->get_window() || tree.ShownHint().Node != node) {
      where = "no hint of that row";
      return false;
    }
    int ox = 0, oy = 0, hx = 0, hy = 0;
    tree.Widget().get_window()->get_origin(ox, oy);
    hint->get_window()->get_origin(hx, hy);
    const TTwigRect row = tree.NodeDisplayRect(node, NoColumn, false);
    const TTwigRect bounds = tree.HintBounds(tree.ShownHint());
    where = "hint at " + std::to_string(hy - oy) + ", asked for " + std::to_string(bounds.Top) + ", row ends at " +
            std::to_string(row.Bottom);
    return bounds.Top == row.Bottom + 2 && hx == ox + bounds.Left && hy == oy + bounds.Top;
  }
};

// A click on a row and a quick move four rows down (one xdotool call, as a quick hand): the
// lower row's hint shows just below that row, where the pointer is, every time; not where the
// clicked row's hint, which the press took away, would have been.
TEST_F(TwigWindow, AfterAClickAndAQuickMoveTheNewRowsHintShowsUnderIt) {
  HintedList list;
  TTwigTreeControl& tree = list.tree;
  ASSERT_TRUE(PumpUntil([&] { return tree.Paints() > 0 && tree.ClientHeight() > list.RowMiddle(10); }, 60000ms));
  const int x = 40;
  std::string where;
  // The first hint comes after GTK's delay; from then on GTK asks at every move.
  PointerAt(tree.Widget(), x, list.RowMiddle(0), {});
  ASSERT_TRUE(PumpUntil([&] { return list.HintUnder(list.NodeAt(x, list.RowMiddle(0)), where); }, 60000ms)) << where;
  for (int clicked : {1, 2, 5}) {
    const int below = clicked + 4;
    int sx = 0, sy = 0;
    ScreenPoint(tree.Widget(), x, list.RowMiddle(below), sx, sy);
    PointerAt(tree.Widget(), x, list.RowMiddle(clicked),
              {"click", "1", "mousemove", std::to_string(sx), std::to_string(sy)});
    PTwigNode target = list.NodeAt(x, list.RowMiddle(below));
    EXPECT_TRUE(PumpUntil([&] { return list.HintUnder(target, where); }, 60000ms))
        << "clicked row " << clicked << ", pointer on row " << below << ": " << where;
    EXPECT_TRUE(tree.IsNodeSelected(list.NodeAt(x, list.RowMiddle(clicked))));
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// With the pointer resting on a row and its hint showing, Ctrl+Down three times scrolls the
// rows by three: the hint goes, and the row now under the pointer shows its own at once,
// without a move.
TEST_F(TwigWindow, AfterAKeyScrollTheRowUnderTheRestingPointerShowsItsHint) {
  HintedList list;
  TTwigTreeControl& tree = list.tree;
  ASSERT_TRUE(PumpUntil([&] { return tree.Paints() > 0 && tree.ClientHeight() > list.RowMiddle(10); }, 60000ms));
  const int x = 40, y = list.RowMiddle(2);
  std::string where;
  PointerAt(tree.Widget(), x, y, {});
  PTwigNode first = list.NodeAt(x, y);
  ASSERT_TRUE(PumpUntil([&] { return list.HintUnder(first, where); }, 60000ms)) << where;
  tree.Widget().grab_focus();
  const std::string window = std::to_string(gdk_x11_window_get_xid(list.window.get_window()->gobj()));
  PointerAt(tree.Widget(), x, y, {"windowfocus", "--sync", window, "key", "ctrl+Down", "ctrl+Down", "ctrl+Down"});
  ASSERT_TRUE(PumpUntil([&] { return tree.OffsetYValue() == -3 * list.RowHeight(); }, 60000ms)) << tree.OffsetYValue();
  PTwigNode now = list.NodeAt(x, y);
  ASSERT_NE(now, first);
  EXPECT_EQ(tree.HotNode, now);
  EXPECT_TRUE(PumpUntil([&] { return list.HintUnder(now, where); }, 60000ms)) << where;
  EXPECT_EQ(tree.ShownHint().Text, "Hint of row 5");
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A value set on a bar from outside, as an assistive tool sets it through the bar's
// accessible value, scrolls the rows there (clamped as the bar clamps it), sideways too;
// the tree's own settings of the bars scroll nothing further.
TEST_F(TwigWindow, AValueSetOnABarFromOutsideScrollsTheRows) {
  Gtk::Window window;
  window.set_default_size(320, 200);
  window.move(0, 0);
  TTwigTreeControl tree;
  TTwigHeader& header = tree.Header();
  for (int i = 0; i < 3; ++i) header.Columns().Add().SetWidth(200);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  tree.SetRootNodeCount(100);
  window.add(tree.Frame());
  window.show_all();
  ASSERT_TRUE(PumpUntil([&] { return BothBarsBesideTheClient(tree, window); }, 60000ms));
  int scrolls = 0;
  tree.OnScroll = [&](TTwigTree*, int64_t, int64_t) { ++scrolls; };
  const auto setValue = [](Gtk::Scrollbar& bar, double value) {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(bar.gobj()));
    EXPECT_TRUE(accessible && ATK_IS_VALUE(accessible));
    if (accessible && ATK_IS_VALUE(accessible)) atk_value_set_value(ATK_VALUE(accessible), value);
  };
  Gtk::Scrollbar& vertical = tree.ScrollBar(kVerticalBar);
  Gtk::Scrollbar& horizontal = tree.ScrollBar(kHorizontalBar);
  setValue(vertical, 130);
  EXPECT_EQ(tree.OffsetYValue(), -130);
  EXPECT_EQ(vertical.get_adjustment()->get_value(), 130);
  EXPECT_EQ(scrolls, 1);
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsThumbTracking));
  setValue(horizontal, 70);
  EXPECT_EQ(tree.OffsetXValue(), -70);
  EXPECT_EQ(tree.OffsetYValue(), -130);
  EXPECT_EQ(horizontal.get_adjustment()->get_value(), 70);
  EXPECT_EQ(scrolls, 2);
  // Past the end: the bar's clamp and the rows' agree.
  setValue(vertical, 1e6);
  EXPECT_EQ(tree.OffsetYValue(), tree.ClientHeight() - tree.RangeY());
  EXPECT_EQ(vertical.get_adjustment()->get_value(), -tree.OffsetYValue());
  EXPECT_EQ(scrolls, 3);
  // The tree moving itself sets the bar without a second scroll.
  tree.SetOffsetY(-40);
  EXPECT_EQ(vertical.get_adjustment()->get_value(), 40);
  EXPECT_EQ(tree.OffsetYValue(), -40);
  EXPECT_EQ(scrolls, 4);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  window.remove();
}

}  // namespace
