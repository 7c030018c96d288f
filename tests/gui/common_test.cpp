// The message helpers through a presenter that answers for the person, the theme test and
// which links may leave the program.
#include "gui/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/lang.h"
#include "gui/osutil.h"
#include "tests/support/testtools.h"
#include "toolkit/luminance.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the message box helpers, the darkness rules, the link filter and the box hooks without a
// person at the screen. The presenter installed in SetUp records each request and returns a button
// at once, so a helper such as Confirm runs to its end and the test then reads what was shown. The
// theme tests swap the colour functions of a TOSUtil, and the link test puts a script in place of
// xdg-open. Presenter, box setup, shared TOSUtil and PATH outlive a single test, so whoever
// changes them also resets them.
class BoxHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageBoxPresenter([this](const TBoxRequest& request, const TBoxValidateEvent&) {
      shown.push_back(request);
      // Sampled while the presenter runs, the one moment the flag must be true; after the helper
      // returns it must be false again.
      showingInside = IsBoxShowing();
      TBoxResult r;
      // Escape takes the button the request itself gives for cancelling, so for Confirm -1 becomes
      // button 1, the "No" side.
      r.Button = answer < 0 ? TBoxModel(request, {}).CancelButton() : answer;
      return r;
    });
  }
  void TearDown() override {
    // The presenter holds this fixture's address, so it has to go before the fixture does.
    SetMessageBoxPresenter({});
    BoxSetup() = TBoxSetup{};
  }
  std::vector<TBoxRequest> shown;
  int answer = 0;  // -1: Escape
  bool showingInside = false;
};

TEST_F(BoxHelpersTest, ConfirmAsksWithTwoButtonsAndEscapeSaysNo) {
  EXPECT_TRUE(Confirm("A trim is still running.\nStop it?", "Stop and Exit", "Keep Trimming"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Kind, bkQuestion);
  EXPECT_EQ(shown[0].Text, "A trim is still running.<br>Stop it?");
  EXPECT_EQ(shown[0].Buttons, (TBoxStrings{"Stop and Exit", "Keep Trimming"}));
  EXPECT_EQ(shown[0].DefaultButton, 0);
  EXPECT_EQ(shown[0].CancelButton, 1);
  EXPECT_TRUE(showingInside);
  EXPECT_FALSE(IsBoxShowing());
  answer = -1;
  EXPECT_FALSE(Confirm("Go?", "Yes", "No"));
  answer = -1;
  EXPECT_FALSE(ConfirmFormat("Clean up %s?", {"<disk>.img"}, "Clean Up", "Not Now"));
  // Only the argument is escaped and set in bold; the escaping comes first, or the bold tags would
  // turn into text too.
  EXPECT_EQ(shown.back().Text, "Clean up <b>&lt;disk&gt;.img</b>?");
  // Other box helpers keep the box's own buttons.
  ShowWarning("careful & slow");
  EXPECT_EQ(shown.back().Kind, bkWarning);
  EXPECT_TRUE(shown.back().Buttons.empty());
  EXPECT_EQ(shown.back().DefaultButton, -1);
  EXPECT_EQ(shown.back().Text, "careful &amp; slow");
}

// A full stop is added only where the detail lacks closing punctuation, and an empty detail adds
// no block at all.
TEST_F(BoxHelpersTest, ErrorDetailGetsItsFullStop) {
  EXPECT_EQ(ErrorWithDetailHtml("The report could not be saved to %s.", {"/r.json"}, "Disk full"),
            "The report could not be saved to <b>/r.json</b>.<div class=\"detail\">Disk full.</div>");
  EXPECT_EQ(ErrorWithDetailHtml("x", {}, "Gone!"), "x<div class=\"detail\">Gone!</div>");
  EXPECT_EQ(ErrorWithDetailHtml("x", {}, "Why?"), "x<div class=\"detail\">Why?</div>");
  EXPECT_EQ(ErrorWithDetailHtml("x", {}, ""), "x");
  // The control character becomes U+FFFD, three bytes in UTF-8, and the full stop follows it.
  ShowErrorWithDetail("Failed %s", {"a"}, "b\x01");
  EXPECT_EQ(shown.back().Kind, bkError);
  EXPECT_EQ(shown.back().Text, "Failed <b>a</b><div class=\"detail\">b\xEF\xBF\xBD.</div>");
}

TEST_F(BoxHelpersTest, BoxesAreShownOnlyWithAPresenterOnTheMainThread) {
  SetMessageBoxPresenter({});
  EXPECT_THROW(ShowInfo("x"), std::logic_error);
  // A refused box must not leave the showing flag set.
  EXPECT_FALSE(IsBoxShowing());
  std::string error;
  // Both conditions are broken here, no presenter and the wrong thread, and the thread is the one
  // reported. The exception is caught inside the thread because one that escapes ends the process;
  // the join makes reading the error afterwards free of a race.
  std::thread([&] {
    try {
      ShowInfo("x");
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  }).join();
  EXPECT_EQ(error, "A message box can be shown from the main thread only");
}

// One rule decides darkness everywhere: the toolkit's, the button face, the window colour
// of the desktop services, and the theme (window against window text). RGB(100, 140, 100)
// is where weightings part: light by relative luminance (0.504), dark by others.
TEST(ThemeTest, OneDarknessRuleEverywhere) {
  struct TCase {
    int Red, Green, Blue;
    bool Dark;
  } cases[] = {
      {0, 0, 0, true},         {255, 255, 255, false}, {128, 128, 128, false}, {127, 127, 127, true},
      {100, 140, 100, false},  {0, 0, 255, true},      {0, 255, 0, false},     {255, 0, 0, true},
      {53, 53, 53, true},      {246, 245, 244, false}, {130, 125, 120, true},  {120, 128, 200, false},
  };
  TOSUtil util;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Red << "," << c.Green << "," << c.Blue);
    EXPECT_EQ(toolkit::IsDarkColor(c.Red, c.Green, c.Blue), c.Dark);
    EXPECT_EQ(IsDarkButtonFace(c.Red, c.Green, c.Blue), c.Dark);
    // Red sits in the lowest byte and blue in the third: (120, 128, 200) packs to 0xC88078.
    const TColorRgb rgb = TColorRgb(c.Red) | TColorRgb(c.Green) << 8 | TColorRgb(c.Blue) << 16;
    util.WindowColor = [rgb] { return rgb; };
    EXPECT_EQ(util.IsDarkWindowColor(), c.Dark);
    // Text of the middle grey's luminance: the theme is dark exactly when the window is.
    util.WindowTextColor = [] { return TColorRgb(0x808080); };
    const int64_t middle = toolkit::Luminance(128, 128, 128);
    // The comparison is strict, so a window as light as its text, the 128 grey row, counts as
    // light.
    EXPECT_EQ(util.IsDarkTheme(), toolkit::Luminance(c.Red, c.Green, c.Blue) < middle);
  }
  // The weights are named and add up to one.
  EXPECT_EQ(toolkit::kLumaRedWeight + toolkit::kLumaGreenWeight + toolkit::kLumaBlueWeight, toolkit::kLumaWeightSum);
  // 212,600 + 1,001,280 + 72,200 = 1,286,080, just above the 1,280,000 of the middle grey that is
  // still the text colour below.
  EXPECT_EQ(toolkit::Luminance(100, 140, 100), 2126 * 100 + 7152 * 140 + 722 * 100);
  // The theme compares window and text: RGB(100, 140, 100) is lighter than RGB(128, 128, 128).
  util.WindowColor = [] { return TColorRgb(100 | 140 << 8 | 100 << 16); };
  EXPECT_FALSE(util.IsDarkTheme());
}

TEST(ThemeTest, ButtonFaceBrightness) {
  EXPECT_FALSE(IsDarkButtonFace(128, 128, 128));  // 128,000 is not below 128,000
  EXPECT_TRUE(IsDarkButtonFace(127, 127, 127));
  EXPECT_TRUE(IsDarkButtonFace(0, 0, 255));
  EXPECT_FALSE(IsDarkButtonFace(0, 255, 0));
  TOSUtil& util = GetOSUtil();
  // A copy, since this object is shared with the rest of the program. The scheme follows a
  // replaced colour function at the next call, with no refresh between.
  const auto saved = util.WindowColor;
  util.WindowColor = [] { return TColorRgb(0x303030); };
  EXPECT_EQ(CurrentColorScheme(), TBoxColorScheme::Dark);
  util.WindowColor = [] { return TColorRgb(0xF0F0F0); };
  EXPECT_EQ(CurrentColorScheme(), TBoxColorScheme::Light);
  util.WindowColor = saved;
}

TEST(LinkTest, OnlyWebLinksLeave) {
  // The scheme matches in either case, a host must follow the slashes, and spaces and control
  // characters are refused anywhere. A leading dash could be read as an option by the program
  // given the link.
  const struct {
    const char* url;
    bool web;
  } cases[] = {
      {"https://pellimor.example/manual", true},
      {"HTTP://Example.org", true},
      {"http://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/home/user/disk.img", false},
      {"-https://x.org", false},
      {"https://a b.org", false},
      {"https://a.org/\x01", false},
      {"https://a.org/\x7f", false},
      {"mailto:someone@example.org", false},
      {"pelmor:website", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebLink(c.url), c.web) << c.url;
}

class OpenLinkTest : public ::testing::Test {
 protected:
  // Kept as a string because the pointer from getenv may not survive the later setenv.
  void SetUp() override { saved_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
  std::string saved_;
  test::TTempDir dir_;
};

TEST_F(OpenLinkTest, AWebLinkReachesXdgOpenAsOneArgumentAndNothingElseDoes) {
  const std::string log = dir_ / "log";
  const std::string script = dir_ / "xdg-open";
  // Written aside and moved, so the log appears whole.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << test::ShellQuote(log + ".part") << "\n/bin/mv "
                        << test::ShellQuote(log + ".part") << " " << test::ShellQuote(log) << "\n";
  ::chmod(script.c_str(), 0755);
  // Only the temporary directory is searched now, so the script is the xdg-open that gets found;
  // it therefore calls mv by its full path.
  setenv("PATH", dir_.Path().c_str(), 1);
  EXPECT_FALSE(OpenLinkUrl("file:///etc/passwd"));
  EXPECT_FALSE(OpenLinkUrl("/bin/sh"));
  EXPECT_TRUE(OpenLinkUrl("https://pellimor.example/a?b=1&c=$(id)"));
  // The script may finish after OpenLinkUrl returns, so wait up to 100 x 50 ms = 5 s. Without a
  // log the text stays empty and the comparison fails instead of hanging.
  for (int i = 0; i < 100 && !fs::exists(log); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  // The script ends each argument with a bar, so a single bar at the end means one argument; the
  // unexpanded $(id) shows that no shell parsed the link.
  EXPECT_EQ(text.str(), "https://pellimor.example/a?b=1&c=$(id)|");
}

TEST(BoxHooksTest, InstalledHooksTranslateAndStyleTheDetail) {
  InstallBoxHooks();
  EXPECT_EQ(BoxSetup().ExtraCss, ".detail{margin-top:8px;font-size:90%;opacity:.7}");
  ASSERT_TRUE(BoxSetup().Translate);
  // Compared with Tr rather than a fixed word, so it holds in whichever language is set.
  EXPECT_EQ(BoxSetup().Translate("OK"), Tr("OK"));
  ASSERT_TRUE(BoxSetup().OpenUrl);
  // A refused link proves the hook filters without starting a browser.
  EXPECT_FALSE(BoxSetup().OpenUrl("file:///etc/passwd"));
  BoxSetup() = TBoxSetup{};
}

}  // namespace
}  // namespace pelmor::gui
