/*
 * Builds documents from short HTML strings and checks what comes out: computed styles, quirks
 * handling, title and text splitting, the font cache, language matching, hover, restyling and
 * removal of subtrees. Many tests go through TStyledDocument, which supplies a host and looks up
 * elements and their styles by id. Several count fonts, elements or style texts before and after a
 * step, so the order of their steps matters. The last two run the tavra-dump program on a
 * temporary page and read its output.
 */
#include "tavra/document/document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;
using testing::TTestHost;

std::string TextOf(const TTavraElement* e) {
  std::string text;
  e->GetText(text);
  return text;
}

TEST(Document, UserAgentDefaults) {
  TStyledDocument d(
      "<!doctype html><body id=body><p id=p>x</p><h1 id=h1>t</h1><small id=s>s</small><pre id=pre>c</pre>"
      "<code id=code><small id=cs>m</small></code><span style='font-family: monospace; font-size: small' id=ms>"
      "</span><ul><li id=li>i<ul id=inner></ul></li></ul><table id=t><tr><td id=td>c</td></tr></table>"
      "<a id=link href=x>l</a><b id=b>b</b><div id=hidden hidden></div></body>");
  EXPECT_EQ(d.Css("body").MarginLeft.Value, 8);
  EXPECT_EQ(d.Css("body").MarginTop.Units, cssUnitsPx);
  EXPECT_EQ(d.Css("body").Display, kDisplayBlock);
  EXPECT_EQ(d.Css("p").MarginTop.Value, 16);
  EXPECT_EQ(d.Css("h1").FontSize(), 32);
  // The em margin is taken from the heading's own 32px, not from the 16px around it: 32 * 0.67
  // gives 21.44px.
  EXPECT_EQ(d.Css("h1").MarginTop.Value, 32 * 0.67f);
  EXPECT_EQ(d.Css("h1").FontWeight.NumberValue(), 700);
  EXPECT_NEAR(d.Css("s").FontSize(), 16 / 1.2f, 1e-3);
  EXPECT_EQ(d.Css("pre").FontSize(), 13);
  EXPECT_EQ(d.Css("pre").WhiteSpace, 2);
  EXPECT_EQ(d.Css("code").FontSize(), 13);
  EXPECT_EQ(d.Css("ms").FontSize(), 10);
  EXPECT_EQ(d.Css("li").Display, kDisplayListItem);
  EXPECT_EQ(d.Css("inner").ListStyleType, 1);  // circle
  EXPECT_EQ(d.Css("inner").MarginTop.Value, 0);
  EXPECT_EQ(d.Css("t").Display, kDisplayTable);
  EXPECT_EQ(d.Css("t").BorderSpacingX.Value, 2);
  EXPECT_EQ(d.Css("td").Display, kDisplayTableCell);
  EXPECT_EQ(d.Css("td").PaddingLeft.Value, 1);
  EXPECT_EQ(d.Css("td").BorderLeft.Width.NumberValue(), 0);  // border-style none
  // a:link needs the link state, which an anchor with an href sets for itself.
  EXPECT_EQ(d.Css("link").Color.Blue, 255);
  EXPECT_TRUE(d.ById("link")->HasPseudoClass(psid_link));
  d.ById("link")->SetPseudoClass(psid_link, true);
  d.Document->Restyle();
  EXPECT_EQ(d.Css("link").Color.Blue, 255);
  EXPECT_EQ(d.Css("link").TextDecorationLine, 1u);
  EXPECT_EQ(d.Css("link").Cursor, "pointer");
  EXPECT_EQ(d.Css("b").FontWeight.NumberValue(), 700);
  const TTavraElement* head = d.Document->Root->GetChildren().front();
  EXPECT_EQ(head->GetCss().Display, kDisplayNone);
}

TEST(Document, MasterTextReplacesTheBuiltInSheetAndQuirksAddTheTableRule) {
  const std::string body = "<div style='font-size: 20px'><table><tr><td id=td>x</td></tr></table></div>";
  struct TCase {
    const char* Doctype;
    const char* Master;
    // The cell has no size of its own. 20 is inherited from the div through the table, while 16
    // means the quirks rule reset the size at the table, so the div's 20px never reaches the cell.
    float TdSize;
    // With the one-rule master text nothing makes td a table cell, so it falls back to inline, the
    // initial value of display. That is how the cases show that the built-in sheet is gone.
    uint8_t TdDisplay;
  } cases[] = {
      {"<!doctype html>", "", 20, kDisplayTableCell},
      {"", "", 16, kDisplayTableCell},  // quirks: the table rule resets the size
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"x\">", "", 20, kDisplayTableCell},
      {"", "p { color: red }", 16, kDisplayInline},  // replaced sheet, quirks rule still added
      {"<!doctype html>", "p { color: red }", 20, kDisplayInline},
  };
  for (const TCase& c : cases) {
    TStyledDocument d(std::string(c.Doctype) + body, c.Master);
    EXPECT_EQ(d.Css("td").FontSize(), c.TdSize) << c.Doctype << " / " << c.Master;
    EXPECT_EQ(d.Css("td").Display, c.TdDisplay) << c.Doctype << " / " << c.Master;
  }
}

TEST(Document, TitleAndTextSplitting) {
  TStyledDocument d(
      "<title id=t1>a  b</title><title id=t2>second</title><style id=st>p  { margin-top: 2px }</style>"
      "<p id=p>a  b</p><svg><title id=t3>in svg</title></svg>");
  ASSERT_NE(d.Document->Title, nullptr);
  // Three title elements compete: the first one wins, the later t2 does not replace it, and the
  // one inside svg is not taken either.
  EXPECT_EQ(d.Document->Title, d.ById("t1"));
  // Title text stays one run with both spaces in it, whereas the same text in the paragraph below
  // splits into a word, a white-space run and a word.
  ASSERT_EQ(d.ById("t1")->GetChildren().size(), 1u);
  EXPECT_EQ(TextOf(d.ById("t1")->GetChildren()[0]), "a  b");
  const TTavraElementList& words = d.ById("p")->GetChildren();
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(TextOf(words[0]), "a");
  EXPECT_TRUE(words[1]->IsWhiteSpace());
  EXPECT_EQ(TextOf(words[1]), "  ");
  EXPECT_EQ(TextOf(words[2]), "b");
  EXPECT_EQ(words[0]->GetCss().FontSize(), 16);  // text runs take their parent's font
  EXPECT_EQ(d.Css("p").MarginTop.Value, 2);     // the style text reached the page sheet
  ASSERT_EQ(d.Document->CssTexts.size(), 1u);

  auto bare = TTavraDocument::CreateFromHtml("<p>a  b</p>", nullptr, {}, {});
  ASSERT_NE(bare->Root, nullptr);
  size_t runs = 0;
  for (const auto& e : bare->Elements) runs += IsDocumentTextRun(e.get()) && e->IsText();
  EXPECT_EQ(runs, 1u);  // without a host the text stays whole
}

TEST(Document, StyleMediaAttributeGuardsItsRules) {
  TStyledDocument d(
      "<style media=print>p { color: red }</style><style media='(min-width: 500px)'>p { margin-top: 7px }</style>"
      "<p id=p>x</p>");
  EXPECT_EQ(d.Css("p").Color.Red, 0);
  EXPECT_EQ(d.Css("p").MarginTop.Value, 7);  // the host's viewport is 800 wide
}

TEST(Document, FontCacheAsksTheHostOncePerDescription) {
  TStyledDocument d("<p>x</p>");
  const int32_t before = d.Host.FontsCreated;
  TTavraFontDescription description;
  InitFontDescription(description);
  description.Family = "fancy";
  description.Size = 17;
  TTavraFontMetrics metrics{};
  const TTavraFontHandle a = d.Document->GetFont(description, metrics);
  EXPECT_EQ(metrics.FontSize, 17);
  const TTavraFontHandle b = d.Document->GetFont(description, metrics);
  EXPECT_EQ(a, b);
  EXPECT_EQ(d.Host.FontsCreated, before + 1);
  // A zero size is answered with handle 0 and zero height, and the host is not asked: its count
  // stays at before + 1.
  description.Size = 0;
  EXPECT_EQ(d.Document->GetFont(description, metrics), 0u);
  EXPECT_EQ(metrics.Height, 0);
  EXPECT_EQ(d.Host.FontsCreated, before + 1);
  // Read before the reset, then compared with the deletions: destroying the document must give
  // back each font the host made for it. The host belongs to d, so it can still be asked
  // afterwards.
  const int32_t created = d.Host.FontsCreated;
  d.Document.reset();
  EXPECT_EQ(d.Host.FontsDeleted, created);
}

TEST(Document, LanguageOfTheRoot) {
  TStyledDocument en("<html lang=EN-us><p>x</p></html>");
  EXPECT_TRUE(en.Document->MatchesLang("en"));
  EXPECT_TRUE(en.Document->MatchesLang("en-US"));
  // Matching ignores case but goes by whole subtags. For the root's EN-us, en and en-US match,
  // while e is merely a prefix of the first subtag; in the same way en does not match eng.
  EXPECT_FALSE(en.Document->MatchesLang("e"));
  TStyledDocument eng("<html lang=eng><p>x</p></html>");
  EXPECT_FALSE(eng.Document->MatchesLang("en"));
  TStyledDocument none("<p>x</p>");
  EXPECT_FALSE(none.Document->MatchesLang("en"));
}

TEST(Document, RestyleRequestsWhileBusyOrBatched) {
  TStyledDocument d("<style>p { margin-top: 3px }</style><p id=p>x</p>");
  TTavraHtmlTag* p = d.ById("p");
  // A marker: this 50px goes straight into the element's declarations and is not in the HTML, so a
  // real restyle throws it away and brings back the sheet's 3px. Whether it survives tells whether
  // a restyle ran.
  p->Declarations.AddDeclarations("margin-top: 50px", std::string());
  // Inside a batch of updates the request is just remembered in RestylePending.
  d.Document->UpdateDepth = 1;
  d.Document->RequestRestyle();
  EXPECT_TRUE(d.Document->RestylePending);
  d.Document->UpdateDepth = 0;
  // While the document is busy a request must not start a restyle within the running work, so this
  // call too leaves the marker alone.
  d.Document->Busy = true;
  d.Document->RequestRestyle();
  d.Document->Busy = false;
  p->ComputeStyles(false);
  EXPECT_EQ(d.Css("p").MarginTop.Value, 50);  // nothing was redone
  d.Document->RequestRestyle();
  EXPECT_EQ(d.Css("p").MarginTop.Value, 3);
  EXPECT_EQ(d.Document->CssTexts.size(), 1u);
}

TEST(Document, HoverReapplicationDoesNotCollectTheStyleTextsAgain) {
  TStyledDocument d("<style>html:hover { color: rgb(1, 2, 3) }</style><p id=p>x</p>");
  for (int i = 0; i < 3; ++i) {
    // Hovering p also puts its ancestors in the hover state, so html:hover matches and p inherits
    // blue 3 from the root. Clearing the hover brings back 0.
    d.Document->SetHovered(d.ById("p"));
    EXPECT_EQ(d.Css("p").Color.Blue, 3);
    d.Document->SetHovered(nullptr);
    EXPECT_EQ(d.Css("p").Color.Blue, 0);
  }
  // Six hover changes have passed. Had each collected the style element again, the list would hold
  // seven texts instead of one.
  EXPECT_EQ(d.Document->CssTexts.size(), 1u);
  d.Document->Restyle();
  EXPECT_EQ(d.Document->CssTexts.size(), 1u);
}

TEST(Document, DisplayChangeOnHoverInvalidatesTheRenderTree) {
  TStyledDocument d("<style>span:hover { display: block }</style><p><span id=s>x</span></p>");
  int32_t calls = 0;
  d.Document->OnRenderTreeInvalidData = &calls;
  d.Document->OnRenderTreeInvalid = [](void* data, TTavraDocument*) { ++*static_cast<int32_t*>(data); };
  d.Document->RenderTreeInvalid = false;
  d.Document->SetHovered(d.ById("s"));
  EXPECT_EQ(d.Css("s").Display, kDisplayBlock);
  EXPECT_TRUE(d.Document->RenderTreeInvalid);
  EXPECT_GE(calls, 1);
}

TEST(Document, RestyleFreesAnonymousBoxesAndRemoveSubtreeForgetsElements) {
  TStyledDocument d("<div id=d><p id=p><b id=b>x</b></p></div><p id=q>y</p>");
  auto anonymous = TTavraHtmlTag::CreateAnonymous(d.ById("d"), "display: block");
  anonymous->IsAnonymous = true;
  // The document takes ownership here, so the count taken next includes the anonymous box and
  // drops by one when Restyle frees it.
  d.Document->AddElement(std::move(anonymous));
  const size_t count = d.Document->Elements.size();
  d.Document->Restyle();
  EXPECT_EQ(d.Document->Elements.size(), count - 1);

  d.Document->SetHovered(d.ById("b"));
  TTavraHtmlTag* p = d.ById("p");
  p->GetParent()->RemoveChild(p);
  d.Document->RemoveSubtree(p);
  EXPECT_EQ(d.Document->Hovered, nullptr);
  EXPECT_EQ(d.ById("p"), nullptr);
  EXPECT_EQ(d.ById("b"), nullptr);
  // One less for the anonymous box and three for p, b and the text run x.
  EXPECT_EQ(d.Document->Elements.size(), count - 1 - 3);
  d.Document->Restyle();
  EXPECT_EQ(d.Css("q").MarginTop.Value, 16);
}

TEST(Document, BuiltRestyledAndDestroyedRepeatedly) {
  const std::string html =
      "<!doctype html><html><head><title>t</title><style>:root { --m: 5px } .c:hover { color: red; margin: var(--m) }"
      " li:nth-child(2n) { padding: 1em } @media (max-width: 100px) { p { color: blue } }</style></head>"
      "<body><ul><li class=c>a</li><li class=c>b <i>c</i></li><li>d</li></ul><p style='--m: 9px'>e f</p>"
      "<table border=1><tr><td>g</td></tr></table><!-- note --></body></html>";
  for (int round = 0; round < 20; ++round) {
    TTestHost host;
    {
      auto document = TTavraDocument::CreateFromHtml(html, &host, {}, round % 2 ? "p { margin: 1px }" : "");
      ASSERT_NE(document->Root, nullptr);
      TTavraElement* target = nullptr;
      for (const auto& e : document->Elements)
        if (auto* tag = dynamic_cast<TTavraHtmlTag*>(e.get()); tag && tag->Tag == StringToId("li")) target = tag;
      document->SetHovered(target);
      document->Restyle();
      document->SetHovered(nullptr);
      if (round % 3 == 0) document->Restyle();
    }
    // The inner scope has ended, so the document is gone while the host still lives. A font left
    // undeleted after the hover changes or restyles would show here as a difference.
    EXPECT_EQ(host.FontsCreated, host.FontsDeleted);
  }
}

TEST(Document, HostileDocumentsStayBounded) {
  const auto start = std::chrono::steady_clock::now();
  std::string deep;
  // The divs are never closed, so they nest 20000 deep. Each multiplies the font size by 1.01,
  // which without a limit would pass 1e87 and overflow a float.
  for (int i = 0; i < 20000; ++i) deep += "<div style='font-size: 1.01em; margin: 1em'>";
  deep += "x";
  TStyledDocument nested(deep, {}, {});
  ASSERT_NE(nested.Document->Root, nullptr);
  nested.Document->Restyle();

  std::string wide = "<style>span { color: red } .a span { margin: 1px } div > span + span { padding: 1px }</style><div class=a>";
  for (int i = 0; i < 20000; ++i) wide += "<span class=s" + std::to_string(i % 7) + ">w</span>";
  TStyledDocument many(wide);
  // 20000 spans and as many text runs make 40000, and the remaining elements push the count above
  // that.
  EXPECT_GT(many.Document->Elements.size(), 40000u);
  many.Document->Restyle();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60.0);
}

TEST(Document, DumpToolPrintsTheStyledTree) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string tool = (self.parent_path() / "tavra-dump").string();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const auto dir = std::filesystem::temp_directory_path() / ("tavra_dump_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  // The temporary stream closes at the end of this statement, so the page is fully written before
  // the tool opens it.
  std::ofstream(file) << "<!doctype html><body><p class=k>Hi there</p><small>s</small></body>";
  std::string out;
  if (FILE* pipe = popen((tool + " " + file.string() + " display font-size margin-top").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::filesystem::remove_all(dir);
  // Two spaces of indent per level: body is one below the root, p two and its words three, hence
  // 2, 4 and 6 spaces.
  EXPECT_NE(out.find("  body display=block font-size=16px margin-top=8px\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    p.k display=block font-size=16px margin-top=16px\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      \"there\"\n"), std::string::npos) << out;
  // This is 16 / 1.2 printed with six significant digits.
  EXPECT_NE(out.find("small display=inline font-size=13.3333px"), std::string::npos) << out;
}

TEST(Document, DumpToolHostIsAScreen) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string tool = (self.parent_path() / "tavra-dump").string();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const auto dir = std::filesystem::temp_directory_path() / ("tavra_dump_screen_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  // Both media blocks set the same margin, so the output tells which one applied: 3px for screen,
  // 9px for print, 16px if neither did.
  std::ofstream(file) << "<style>@media screen { p { margin-top: 3px } } @media print { p { margin-top: 9px } }</style>"
                         "<p id=x>t</p>";
  std::string out;
  if (FILE* pipe = popen((tool + " " + file.string() + " margin-top").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(out.find("p#x margin-top=3px\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavra
