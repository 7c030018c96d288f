// The tree control placed in a real window under Xvfb: construction defaults, painting rows
// with buttons and check boxes, and the header following the window's size.
#include "twiglatch/window/tree.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <thread>

#include "toolkit/mainloop.h"

namespace {

using namespace twiglatch;
using namespace std::chrono_literals;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pelmor::toolkit::ProcessPendingEvents();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
