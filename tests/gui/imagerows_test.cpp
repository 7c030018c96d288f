// The image list's rows over a small tree kept in memory: following the runner's items,
// volume rows nested and rebuilt only for a new analysis, the sort order and the bars.
#include "gui/imagerows.h"

#include <gtest/gtest.h>

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/lang.h"
#include "gui/texts.h"

#include "tests/gui/memorytree.h"

namespace pelmor::gui {
namespace {

std::unique_ptr<TImageItem> Image(const std::string& name, std::vector<int32_t> volumeParents = {}) {
  auto item = std::make_unique<TImageItem>(name, TContainerFormat::cfAuto);
  auto analysis = std::make_unique<TAnalysis>();
  analysis->Format = TContainerFormat::cfRaw;
  analysis->SizeOnDisk = 1 << 20;
  analysis->FileSize = 1 << 20;
  for (int32_t parent : volumeParents) {
    TVolumeReport v;
    v.Partition.Parent = parent;
    analysis->Volumes.push_back(v);
  }
  item->SetAnalysis(std::move(analysis));
  item->AnalysisState = TAnalysisState::asReady;
  return item;
}

TEST(ImageRowsTest, RowsFollowTheRunnersItems) {
  auto a = Image("/vm/a.img"), b = Image("/vm/b.img"), c = Image("/vm/c.img");
  TMemoryTree tree;
  EXPECT_TRUE(SyncRows(tree, {a.get(), b.get()}));
  EXPECT_EQ(tree.TopNames(), (std::vector<std::string>{"/vm/a.img", "/vm/b.img"}));
  EXPECT_FALSE(SyncRows(tree, {a.get(), b.get()}));
  // b removed, c added: c comes last until the list is sorted.
  RefreshRow(tree, tree.FirstTopNode(), {}, NoDiscards);
  EXPECT_TRUE(SyncRows(tree, {c.get(), a.get()}));
  EXPECT_EQ(tree.TopNames(), (std::vector<std::string>{"/vm/a.img", "/vm/c.img"}));
  EXPECT_EQ(tree.Deleted, 1);
  const TRow& fresh = *tree.RowOf(tree.NextSibling(tree.FirstTopNode()));
  EXPECT_EQ(fresh.Stamp, -1);
  EXPECT_EQ(fresh.KindImage, kImageRowPicture);
  EXPECT_EQ(fresh.Progress, -1);
  EXPECT_EQ(fresh.SavingsBar, -1);
  EXPECT_TRUE(SyncRows(tree, {}));
  EXPECT_EQ(tree.FirstTopNode(), nullptr);
}

TEST(ImageRowsTest, VolumeRowsNestAndAreRebuiltOnlyForANewAnalysis) {
  // Volume 2 lies in volume 1 (a logical volume in its physical volume); volume 3 names a
  // later volume as its parent, which cannot be, so it stays under the image.
  auto item = Image("/vm/disk.img", {0, 1, 4});
  TMemoryTree tree;
  SyncRows(tree, {item.get()});
  TRowTree::TNode node = tree.FirstTopNode();
  RefreshRow(tree, node, {}, NoDiscards);
  auto& image = *static_cast<TMemoryTree::TNodeData*>(node);
  ASSERT_EQ(image.Children.size(), 2u);
  EXPECT_EQ(image.Children.front().Row->VolumeIndex, 0);
  EXPECT_TRUE(image.Children.front().Expanded);  // opened for its nested volume
  ASSERT_EQ(image.Children.front().Children.size(), 1u);
  EXPECT_EQ(image.Children.front().Children.front().Row->VolumeIndex, 1);
  EXPECT_EQ(image.Children.back().Row->VolumeIndex, 2);
  EXPECT_EQ(image.Children.back().Row->KindImage, kVolumeRowPicture);
  EXPECT_FALSE(image.Expanded);  // a new image row stays closed
  EXPECT_EQ(image.Row->Texts[0], "disk.img");
  EXPECT_EQ(image.Row->SizeBytes, 1 << 20);

  // The same analysis: the volume rows are the same objects.
  const TRow* volumeRow = image.Children.front().Row.get();
  image.Expanded = true;
  RefreshRow(tree, node, {}, NoDiscards);
  EXPECT_EQ(image.Children.front().Row.get(), volumeRow);
  // A new analysis: rebuilt, and the open row stays open.
  auto again = Image("/vm/disk.img", {0});
  item->SetAnalysis(std::move(again->Analysis));
  RefreshRow(tree, node, {}, NoDiscards);
  ASSERT_EQ(image.Children.size(), 1u);
  EXPECT_TRUE(image.Expanded);
  EXPECT_EQ(image.Row->Stamp, item->AnalysisSerial);
}

TEST(ImageRowsTest, SortOrder) {
  TRow a, b;
  TImageItem ia("/a", TContainerFormat::cfAuto), ib("/b", TContainerFormat::cfAuto);
  a.Item = &ia;
  b.Item = &ib;
  a.Texts[0] = "disk2.img";
  b.Texts[0] = "disk10.img";
  a.SizeBytes = b.SizeBytes = 5;
  // Same size: by name, naturally (2 before 10).
  EXPECT_LT(CompareRows(a, b, 2, false), 0);
  b.SizeBytes = -1;  // no analysis sorts first
  EXPECT_GT(CompareRows(a, b, 2, false), 0);
  a.SavingsBytes = 7;
  b.SavingsBytes = 9;
  EXPECT_LT(CompareRows(a, b, 3, false), 0);
  a.Texts[4] = "Ready";
  b.Texts[4] = "Ready";
  EXPECT_LT(CompareRows(a, b, 4, false), 0);
  EXPECT_EQ(CompareRows(a, b, 5, false), 0);
  EXPECT_EQ(CompareRows(a, b, -1, false), 0);
  // Volumes keep their on-disk order whichever way the list is sorted.
  TRow v1, v2;
  v1.VolumeIndex = 1;
  v2.VolumeIndex = 2;
  EXPECT_LT(CompareRows(v1, v2, 0, false), 0);
  EXPECT_GT(CompareRows(v1, v2, 0, true), 0);  // the tree puts the greater first
}

// WCAG contrast ratio of two 0xRRGGBB colours.
double Contrast(uint32_t a, uint32_t b) {
  auto luminance = [](uint32_t c) {
    auto channel = [](uint32_t v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((c >> 16) & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) + 0.0722 * channel(c & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A selected row's text is white; the bars under it must leave it readable in both themes,
// and the dark text of other rows stays readable over the light bars.
TEST(ImageRowsTest, BarsLeaveTheirTextReadable) {
  for (bool savings : {true, false}) {
    for (bool dark : {false, true}) {
      const TBarColors selected = BarColors(savings, dark, true);
      EXPECT_GE(Contrast(selected.Fill, 0xFFFFFF), 4.5) << savings << dark;
    }
    EXPECT_GE(Contrast(BarColors(savings, false).Fill, 0x000000), 4.5) << savings;
  }
}

// Text widths as the list draws them: Pango with the desktop's default font.
class TSansMeasure {
 public:
  TSansMeasure() {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cr_ = cairo_create(surface_);
    layout_ = pango_cairo_create_layout(cr_);
    PangoFontDescription* font = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
  }
  ~TSansMeasure() {
    g_object_unref(layout_);
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  int32_t operator()(const std::string& text) const {
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout_, &w, &h);
    return w;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  PangoLayout* layout_;
};

// In every language each column's caption fits its header beside the sort glyph, and the
// Savings column holds its widest text ("202.9 MB (84%)" did not fit the designed 100 px).
TEST(ImageRowsTest, ColumnsFitTheirTextsInEveryLanguage) {
  const TSansMeasure measure;
  const TColumnRoom room{14, 46};
  for (const std::string& language : Lang().GetLanguages()) {
    Lang().SetLanguage(language);
    std::array<std::string, 5> captions;
    for (size_t i = 0; i < captions.size(); ++i) captions[i] = Tr(kListColumnCaptions[i]);
    const std::array<int32_t, 5> widths = ListColumnWidths(captions, std::cref(measure), room);
    for (size_t i = 0; i < captions.size(); ++i) {
      EXPECT_GE(widths[i], kListColumnWidths[i]) << language << " " << i;
      EXPECT_LE(measure(captions[i]) + room.Header, widths[i]) << language << " " << captions[i];
    }
    if (language == "English") {
      for (const char* text : {"202.9 MB (84%)", "1023.9 GB (100%)"}) EXPECT_LE(measure(text) + room.Cell, widths[3]) << text;
    }
    for (const std::string& text : WidestSavingsTexts())
      EXPECT_LE(measure(text) + room.Cell, widths[3]) << language << " " << text;
  }
  Lang().SetLanguage("English");
}

// The Status column never gets narrower than its states with their picture: in every
// language each state an image can be in reads whole (at 700 px every state read "C…").
TEST(ImageRowsTest, StatusColumnHoldsEveryStateInEveryLanguage) {
  const TSansMeasure measure;
  const TColumnRoom room{14, 46, 18};
  auto item = Image("/vm/a.img");
  const TDiscardSelection discards{};
  TActivity activity;
  activity.Item = item.get();
  activity.Done = 22;
  activity.Total = 100;
  for (const std::string& language : Lang().GetLanguages()) {
    Lang().SetLanguage(language);
    const int32_t minWidth = StatusColumnMinWidth(std::cref(measure), room);
    for (const std::string& text : StatusStateTexts())
      EXPECT_LE(measure(text) + room.Cell + room.Picture, minWidth) << language << " " << text;
    // States as the list shows them: a failure, a trim under way, a stop.
    std::vector<std::string> shown;
    item->AnalysisState = TAnalysisState::asFailed;
    item->AnalysisReasonKind = TReasonKind::rkDamaged;
    shown.push_back(StatusText(*item, activity, discards));
    item->AnalysisState = TAnalysisState::asReady;
    item->TrimState = TTrimState::tsTrimming;
    shown.push_back(StatusText(*item, activity, discards));
    item->TrimState = TTrimState::tsStopped;
    shown.push_back(StatusText(*item, activity, discards));
    item->TrimState = TTrimState::tsNone;
    for (const std::string& text : shown)
      EXPECT_LE(measure(text) + room.Cell + room.Picture, minWidth) << language << " " << text;
    if (language == "English") {
      EXPECT_EQ(shown, (std::vector<std::string>{"Damaged or inconsistent", "Trimming 22%", "Stopped"}));
      EXPECT_GE(minWidth, measure("Snapshot or differencing disk") + room.Cell + room.Picture);
    }
  }
  Lang().SetLanguage("English");
}

TEST(ImageRowsTest, Bars) {
  const struct {
    int left, right;
    double fraction, scale;
    bool draw;
    int barRight;
  } cases[] = {
      {0, 100, 0.01, 1.0, false, 3},   // 0.96 px wide: nothing
      {0, 100, -1, 1.0, false, 98},    // no bar
      {0, 100, 0.0, 1.0, false, 98},
      {0, 100, 0.5, 1.0, true, 50},    // 96 x 0.5 = 48
      {0, 100, 1.0, 1.0, true, 98},
      {0, 12, 0.5, 1.0, true, 6},      // 8 x 0.5 = 4
      {0, 11, 0.5, 1.0, true, 6},      // 7 x 0.5 = 3.5, halves to even: 4
      {0, 13, 0.5, 1.0, true, 6},      // 9 x 0.5 = 4.5: 4
      {10, 210, 0.25, 2.0, true, 62},  // margins 4: 192 x 0.25 = 48
      {0, 10, 0.5, 2.0, false, 7},     // 2 x 0.5 = 1 < 6
  };
  for (const auto& c : cases) {
    const TBarRect r = BarGeometry(c.left, 0, c.right, 20, c.fraction, c.scale);
    EXPECT_EQ(r.Draw, c.draw) << c.right << " " << c.fraction;
    if (c.draw) {
      EXPECT_EQ(r.Right, c.barRight) << c.right << " " << c.fraction;
    }
    EXPECT_EQ(r.Top, static_cast<int>(3 * c.scale));
    EXPECT_EQ(r.Bottom, 20 - static_cast<int>(3 * c.scale));
  }
  EXPECT_EQ(BarColors(true, false).Fill, 0xCEEFC6u);
  EXPECT_EQ(BarColors(false, true).Outline, 0x3A6594u);
  EXPECT_EQ(StatusPicture(0), -1);
  EXPECT_EQ(StatusPicture(7), 11);
  EXPECT_EQ(StatusPicture(9), -1);
}

}  // namespace
}  // namespace pelmor::gui
