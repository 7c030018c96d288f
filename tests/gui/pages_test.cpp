/*
 * Checks the sentences and HTML built for the window's pages: the notes about targets and free
 * space, the status strip and the About page. Hand-made targets, volumes and totals go in, and the
 * returned strings are compared whole or searched for exact markup, so a changed word, class name
 * or style order fails here. The fixture selects English before each test, because the builders
 * take the language from shared state and not from an argument. One case needs real folders and a
 * link, made in a temporary directory, and one asks dpkg for the machine's architecture.
 */
#include "gui/pages.h"

#include <gtest/gtest.h>

#include "gui/lang.h"
#include "gui/texts.h"

#include <cstdio>
#include <filesystem>

#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

TTrimTarget Target(TTargetStatus status, const std::string& output, const std::string& blocker = {}) {
  TTrimTarget t;
  t.Status = status;
  t.Output = output;
  t.Blocker = blocker;
  return t;
}

// The verdict is given by the caller, not worked out from the two sizes. Both sizes are 64-bit
// numbers side by side, need before free, so swapping them compiles and shows up only in the
// expected text.
TVolumeNeed Need(const char* mount, int64_t need, int64_t freeBytes, int32_t verdict) {
  TVolumeNeed v;
  v.Space.MountPoint = mount;
  v.Need = need;
  v.Space.FreeBytes = freeBytes;
  v.Verdict = verdict;
  return v;
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override { Lang().SetLanguage("English"); }
};

TEST_F(PagesTest, NamesListStopsAtFourDistinctNames) {
  TTrimTargetArray targets;
  // Six distinct names with "a" given twice: the repeat takes no place in the list, so d.img still
  // fits as the fourth, and e.img and f.img become the dots.
  for (const char* name : {"a", "b", "a", "c", "d", "e", "f"})
    targets.push_back(Target(TTargetStatus::tgSameOutput, std::string("/out/") + name + ".img"));
  targets.push_back(Target(TTargetStatus::tgOk, "/out/z.img"));
  EXPECT_EQ(TargetNamesList(targets, TTargetStatus::tgSameOutput), "a.img, b.img, c.img, d.img, ...");
  EXPECT_EQ(TargetNamesList(targets, TTargetStatus::tgInTheWay), "");
}

TEST_F(PagesTest, CollisionsAreNamedInTheirOrder) {
  TTrimTargetArray targets = {Target(TTargetStatus::tgInTheWay, "/out/a.img", "/out/a.img.pelmor-tmp"),
                              Target(TTargetStatus::tgSameOutput, "/out/b.img")};
  // The reason follows a rank of its own, not the targets' positions: the shared output name
  // stands second in the array and is still the one reported.
  EXPECT_EQ(CollisionText(targets),
            "More than one image would be saved as b.img. Trim them one at a time, into different folders.");
  targets.erase(targets.begin() + 1);
  EXPECT_EQ(CollisionText(targets),
            "A file in that folder is in the way of a copy (a.img.pelmor-tmp). Remove it or choose another folder.");
  // Appended last, yet it outranks the blocked target in front of it.
  targets.push_back(Target(TTargetStatus::tgOutputIsImage, "/vm/c.img"));
  EXPECT_EQ(CollisionText(targets), "A copy cannot be saved over an image in the list (c.img). Choose another folder.");
  EXPECT_EQ(CollisionText({Target(TTargetStatus::tgOk, "/x")}), "");
}

// What is in the way is looked at: folders alone are called folders, a file among them (a
// dangling link counts as one) makes the note speak of a file.
TEST_F(PagesTest, AFolderInTheWayIsCalledAFolder) {
  test::TTempDir dir;
  const std::string out = dir.Path();
  std::filesystem::create_directories(out + "/a.img");
  std::filesystem::create_directories(out + "/b.img");
  // The link's target is not made, so a check that followed links would find nothing at this path.
  std::filesystem::create_symlink(out + "/nowhere", out + "/c.img");
  const std::string folderText =
      "A folder in that folder is in the way of a copy (a.img, b.img). Remove it or choose another folder.";
  const std::string fileText =
      "A file in that folder is in the way of a copy (a.img, c.img). Remove it or choose another folder.";
  TTrimTargetArray targets = {Target(TTargetStatus::tgInTheWay, out + "/a.img", out + "/a.img"),
                              Target(TTargetStatus::tgInTheWay, out + "/b.img", out + "/b.img")};
  EXPECT_EQ(CollisionText(targets), folderText);
  targets[1] = Target(TTargetStatus::tgInTheWay, out + "/c.img", out + "/c.img");
  EXPECT_EQ(CollisionText(targets), fileText);
}

TEST_F(PagesTest, ReplacePromptCountsExistingCopies) {
  std::string argument;
  EXPECT_EQ(ReplacePrompt({Target(TTargetStatus::tgOk, "/o/a")}, argument), "");
  EXPECT_EQ(argument, "");
  // The text keeps its %s and the value comes back apart in argument: the file name for one
  // existing copy, the count for several.
  EXPECT_EQ(ReplacePrompt({Target(TTargetStatus::tgOutputExists, "/o/a.vhdx")}, argument),
            "%s is already in that folder. Replace it?");
  EXPECT_EQ(argument, "a.vhdx");
  EXPECT_EQ(ReplacePrompt({Target(TTargetStatus::tgOutputExists, "/o/a"), Target(TTargetStatus::tgOutputExists, "/o/b")},
                          argument),
            "%s of the copies are already in that folder. Replace them?");
  EXPECT_EQ(argument, "2");
}

TEST_F(PagesTest, SpaceTextsPreferTheErrorOverTheWarning) {
  TSpaceReport report;
  report.Volumes = {Need("/data", 2 << 20, 1 << 20, svTight), Need("/big", 5 << 20, 1 << 20, svTooSmall)};
  report.Worst = svTooSmall;
  EXPECT_EQ(NoSpaceText(report), "Not enough space on /big: 5.0 MB needed, 1.0 MB free.");
  // The volume /data is tight as well, but with a volume too small in the report the warning stays
  // empty, so the two texts do not appear together.
  EXPECT_EQ(TightSpaceText(report), "");
  report.Volumes.pop_back();
  report.Worst = svTight;
  EXPECT_EQ(NoSpaceText(report), "");
  EXPECT_EQ(TightSpaceText(report),
            "Space is tight on /data: 2.0 MB needed, 1.0 MB free. An image that does not fit is left as it is.");
}

TEST_F(PagesTest, NotesShowTheGainOrNothingAndTheirProblems) {
  TJobTotals totals;
  totals.SizeOnDisk = 10 << 20;
  const std::string nothing = NotesHtml(totals, true, "", "", "font-size:12px");
  EXPECT_NE(nothing.find("<div class=\"note plain\"><img src=\"@NOTE_NOTHING\" alt=\"\"><div>10.0 MB on disk, nothing "
                         "to trim</div></div>"),
            std::string::npos);
  EXPECT_NE(nothing.find("body{font-size:12px}</style>"), std::string::npos);
  totals.Reclaimable = 4 << 20;
  // 10 MB on disk less 4 MB to gain leaves the 6.0 MB after the arrow. The error carries angle
  // brackets to show that problem texts are escaped before they enter the page.
  const std::string gain = NotesHtml(totals, true, "bad <thing>", "careful", "");
  // The sizes in one line of words, the pill beside them.
  EXPECT_NE(gain.find("<span class=\"range\"><span class=\"from\">10.0 MB</span> <span class=\"arrow\">\u2192</span> "
                      "<span class=\"to\">6.0 MB</span></span><span class=\"pill\">Frees 4.0 MB</span>"),
            std::string::npos);
  EXPECT_NE(gain.find("<div class=\"note error\"><img src=\"@NOTE_ERROR\" alt=\"\"><div>bad &lt;thing&gt;</div></div>"),
            std::string::npos);
  EXPECT_NE(gain.find("<div class=\"note warning\"><img src=\"@NOTE_WARNING\" alt=\"\"><div>careful</div></div>"),
            std::string::npos);
  EXPECT_NE(NotesHtml(totals, false, "", "", "").find("Copies 4.0 MB smaller"), std::string::npos);
}

TEST_F(PagesTest, StatusStripMeterAndLegend) {
  TJobTotals totals;
  // Nothing analysed: only the progress line.
  std::string html = StatusHtml(totals, "Analysing a.img", "");
  EXPECT_EQ(html.find("class=\"meter\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"bar\"><div class=\"under\"><div class=\"state\">Analysing a.img</div></div></div>"),
            std::string::npos);
  // All trimmed in place, nothing left: one segment with both ends rounded.
  totals.Analysed = 2;
  totals.SavedInPlace = 3 << 20;
  html = StatusHtml(totals, "", "");
  // The weights fit a share in thousandths, cut to a whole number, plus one. Here 3 MB of 3 MB
  // gives 1000 + 1 = 1001; below, 1 byte of about 4 TB gives 0 + 1 = 1, and the part that stays,
  // just under the whole, gives 999 + 1 = 1000.
  EXPECT_NE(html.find("<div class=\"meter\"><div class=\"saved\" style=\"flex:1001 1 0;border-top-left-radius:5px;"
                      "border-bottom-left-radius:5px;border-top-right-radius:5px;border-bottom-right-radius:5px;\">"
                      "</div></div>"),
            std::string::npos);
  EXPECT_NE(html.find("<span><span class=\"key saved\"></span>3.0 MB freed</span>"), std::string::npos);
  // A byte beside terabytes still gets a sliver.
  totals.SizeOnDisk = (int64_t(4) << 40) + 1;
  totals.ReclaimableLeft = 1;
  html = StatusHtml(totals, "", "");
  // No rounded corners, as this segment has a neighbour on each side: the part that stays on the
  // left, the 3 MB still saved from above on the right.
  EXPECT_NE(html.find("<div class=\"gain\" style=\"flex:1 1 0;\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"stay\" style=\"flex:1000 1 0;border-top-left-radius:5px;"
                      "border-bottom-left-radius:5px;\"></div>"),
            std::string::npos);
}

// The architecture the About box names is the one the compiler built for: on a native build
// it is the machine's own, as dpkg names it.
TEST_F(PagesTest, AboutNamesTheBuildsArchitecture) {
  FILE* pipe = popen("dpkg --print-architecture 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  // The pipe opens even without dpkg, because popen starts a shell that then finds no such
  // command. Reading no line is what tells that dpkg is absent.
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!read) GTEST_SKIP() << "dpkg is not here";
  std::string arch(line);
  while (!arch.empty() && (arch.back() == '\n' || arch.back() == '\r')) arch.pop_back();
  EXPECT_EQ(BuildArchitecture(), arch);

  const std::string page = AboutHtml("font:13px sans-serif;color:#000", false);
  EXPECT_NE(page.find("<div class=\"dim\">Version " PELMOR_VERSION " (" + arch + ")</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("body{font:13px sans-serif;color:#000}</style>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"pelmor:website\">"), std::string::npos);
  EXPECT_EQ(page.find("Portable version"), std::string::npos);
  EXPECT_NE(AboutHtml("", true).find("<div class=\"dim\">Portable version</div>"), std::string::npos);
}

// A file name holding control bytes reaches the pages escaped, never as the raw bytes (a
// page holding them would be refused as binary by the view).
TEST_F(PagesTest, ControlBytesInNamesAreEscaped) {
  // A hex escape in a C++ string runs on while hex digits follow, so the character after it must
  // not be 0-9 or a-f; here n and [ end the two escapes.
  TImageItem item("/vm/bad\x01name\x1b[31m.img", TContainerFormat::cfAuto);
  TActivity activity;
  activity.Kind = TJobKind::jkAnalyse;
  activity.Item = &item;
  const std::string line = ProgressLine(activity, 0, 0);
  const std::string page = StatusHtml(TJobTotals{}, line, "");
  EXPECT_EQ(page.find('\x01'), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  // Each control byte becomes U+FFFD, written here as its three UTF-8 bytes. The [31m after the
  // escape byte is printable and stays.
  EXPECT_NE(page.find("bad\xEF\xBF\xBDname\xEF\xBF\xBD[31m.img"), std::string::npos) << page;
  const std::string notes = NotesHtml(TJobTotals{}, true, "Cannot read \x02x", "tight \x7f", "");
  EXPECT_EQ(notes.find('\x02'), std::string::npos);
  EXPECT_EQ(notes.find('\x7f'), std::string::npos);
}

}  // namespace
}  // namespace pelmor::gui
