// Links and the disclosure widget: the :link state, the order in which the host hears of a
// click, details opening and closing through its summary (with the marker the user-agent
// sheet gives), and finding the target of a fragment by id and by name.
#include "tavra/document/anchors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/document.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

// Records the link and element clicks it hears of; claims element clicks when told to.
class TClickHost : public testing::TFixedMetricHost {
 public:
  std::vector<std::string> Events;
  bool Claim = false;
  void AnchorClicked(const std::string& url, TTavraElement*) override { Events.push_back("link " + url); }
  bool ElementClicked(TTavraElement* element) override {
    std::string name;
    element->GetTagName(name);
    Events.push_back("click " + name);
    return Claim;
  }
};

struct TPage {
  explicit TPage(const std::string& html) {
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(800);
  }
  TTavraHtmlTag* ById(const char* id) const { return dynamic_cast<TTavraHtmlTag*>(Document->FindById(id)); }
  std::string Dump() {
    Document->Layout(800);
    return testing::DumpLayout(Document->GetRootRenderItem());
  }
  // The text of the generated ::before box of an element, or "(none)".
  static std::string Marker(const TTavraElement* e) {
    if (!e || e->GetChildren().empty() || e->GetChildren().front()->GetTag() != psid__tag_before) return "(none)";
    std::string text;
    e->GetChildren().front()->AppendText(text);
    return text;
  }
  TClickHost Host;
  std::unique_ptr<TTavraDocument> Document;
};

// The sheet's "\25B8 ": the space ends the escape, so only the triangle shows.
const char* const kRight = "\xE2\x96\xB8";
const char* const kDown = "\xE2\x96\xBE";

TEST(Anchors, LinkStateNeedsAnHref) {
  struct TCase {
    const char* Html;
    bool Link;
  };
  const TCase cases[] = {
      {"<a id=t href=x>a</a>", true},
      {"<a id=t href=\"#top\">a</a>", true},
      {"<a id=t>a</a>", false},
      {"<a id=t href=\"\">a</a>", false},
      {"<a id=t name=x>a</a>", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Html);
    TPage page(std::string("<style>a:link{color:#ff0000}</style>") + c.Html);
    TTavraHtmlTag* a = page.ById("t");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->HasPseudoClass(psid_link), c.Link);
    EXPECT_EQ(a->GetCss().Color.Red == 255, c.Link);
  }
}

TEST(Anchors, UserAgentSheetStylesLinks) {
  TPage page("<a id=t href=x>a</a>");
  TTavraHtmlTag* a = page.ById("t");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetCss().Color.Blue, 255);
  EXPECT_EQ(a->GetCss().Color.Red, 0);
}

TEST(Anchors, ClickReportsTheLinkThenTheElement) {
  struct TCase {
    const char* Html;
    bool Claim;
    std::vector<std::string> Events;
  };
  const TCase cases[] = {
      {"<p><a id=t href=\"page.html#x\">a</a></p>", false,
       {"link page.html#x", "click a", "click p", "click body"}},
      // The host claims the click: it goes no further up.
      {"<p><a id=t href=x>a</a></p>", true, {"link x", "click a"}},
      // Without an href there is no link to report.
      {"<p><a id=t>a</a></p>", false, {"click a", "click p", "click body"}},
      {"<p><a id=t href=\"\">a</a></p>", false, {"click a", "click p", "click body"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Html);
    TPage page(c.Html);
    page.Host.Claim = c.Claim;
    TTavraHtmlTag* a = page.ById("t");
    ASSERT_NE(a, nullptr);
    a->OnClick();
    EXPECT_EQ(page.Host.Events, c.Events);
  }
}

TEST(Details, ClosedShowsOnlyItsSummaryAndClicksToggleIt) {
  TPage page("<body style=\"margin:0\"><details id=d><summary id=s>Sum</summary>text<p id=p>Body</p></details>");
  auto* details = dynamic_cast<TTavraElDetails*>(page.ById("d"));
  TTavraHtmlTag* summary = page.ById("s");
  ASSERT_TRUE(details && summary);
  EXPECT_FALSE(details->IsOpen);
  std::string dump = page.Dump();
  EXPECT_EQ(TPage::Marker(summary), kRight);
  EXPECT_EQ(dump.find("\"text\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("p#p"), std::string::npos) << dump;
  EXPECT_NE(dump.find("summary#s"), std::string::npos) << dump;

  summary->OnClick();
  EXPECT_TRUE(details->IsOpen);
  EXPECT_TRUE(details->HasAttr("open"));
  std::string open;
  details->GetAttr(open, "open", "absent");
  EXPECT_EQ(open, "");
  summary = page.ById("s");
  EXPECT_EQ(TPage::Marker(summary), kDown);
  dump = page.Dump();
  EXPECT_NE(dump.find("\"text\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("p#p"), std::string::npos) << dump;
  // The summary's click went to its details only.
  EXPECT_TRUE(page.Host.Events.empty());

  summary->OnClick();
  EXPECT_FALSE(details->IsOpen);
  EXPECT_FALSE(details->HasAttr("open"));
  EXPECT_EQ(TPage::Marker(page.ById("s")), kRight);
  dump = page.Dump();
  EXPECT_EQ(dump.find("p#p"), std::string::npos) << dump;
}

TEST(Details, EdgeCases) {
  {
    // Open from its attribute, whatever the value.
    TPage page("<details id=d open=false><summary>S</summary><p id=p>B</p></details>");
    EXPECT_TRUE(dynamic_cast<TTavraElDetails*>(page.ById("d"))->IsOpen);
    EXPECT_NE(page.Dump().find("p#p"), std::string::npos);
  }
  {
    // Two summaries both show while closed.
    TPage page("<details><summary id=a>A</summary><summary id=b>B</summary><p id=p>x</p></details>");
    const std::string dump = page.Dump();
    EXPECT_NE(dump.find("summary#a"), std::string::npos) << dump;
    EXPECT_NE(dump.find("summary#b"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("p#p"), std::string::npos) << dump;
  }
  {
    // A summary outside a details is any element on click.
    TPage page("<div><summary id=s>S</summary></div>");
    page.ById("s")->OnClick();
    EXPECT_EQ(page.Host.Events, (std::vector<std::string>{"click summary", "click div", "click body"}));
  }
}

TEST(Details, HiddenChildrenStayHiddenThroughAStateRestyle) {
  TPage page("<style>details:hover p{color:#ff0000}</style><details id=d><summary>S</summary><p id=p>B</p></details>");
  ASSERT_EQ(page.Dump().find("p#p"), std::string::npos);
  page.Document->SetHovered(page.ById("d"));
  // The state change reaches the hidden child, which stays hidden.
  EXPECT_EQ(page.ById("p")->GetCss().Display, kDisplayNone);
  EXPECT_EQ(page.Dump().find("p#p"), std::string::npos);
}

TEST(Details, LinkInsideASummary) {
  struct TCase {
    bool Claim;
    bool Opens;
    std::vector<std::string> Events;
  };
  const TCase cases[] = {
      // Not claimed: the click bubbles from the anchor to the summary, which toggles.
      {false, true, {"link x", "click a"}},
      // Claimed by the host: the details stays closed.
      {true, false, {"link x", "click a"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Claim);
    TPage page("<details id=d><summary><a id=a href=x>go</a></summary><p>B</p></details>");
    page.Host.Claim = c.Claim;
    page.ById("a")->OnClick();
    EXPECT_EQ(dynamic_cast<TTavraElDetails*>(page.ById("d"))->IsOpen, c.Opens);
    EXPECT_EQ(page.Host.Events, c.Events);
  }
}

TEST(Anchors, FindAnchorTarget) {
  struct TCase {
    const char* Html;
    const char* Name;
    const char* Found;  // the id or name attribute of the element found, "" for none
  };
  const TCase cases[] = {
      {"<!DOCTYPE html><p name=x></p><p id=x></p>", "x", "id:x"},  // by id before by name
      {"<!DOCTYPE html><p name=x></p>", "x", "name:x"},
      {"<!DOCTYPE html><p name=X></p>", "x", ""},  // names match exactly
      {"<!DOCTYPE html><p id=top></p>", "Top", ""},
      {"<p id=top></p>", "Top", "id:top"},  // quirks mode: the fragment is lower-cased
      {"<!DOCTYPE html><p id=a></p><p id=a name=second></p>", "a", "id:a"},
      {"<!DOCTYPE html><p></p>", "missing", ""},
      {"<!DOCTYPE html><p></p>", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Html) + " #" + c.Name);
    TPage page(c.Html);
    const TTavraElement* found = page.Document->FindAnchorTarget(c.Name);
    std::string got;
    if (found) {
      std::string id, name;
      found->GetAttr(id, "id", "");
      found->GetAttr(name, "name", "");
      got = !id.empty() ? "id:" + id : "name:" + name;
      if (!name.empty() && name == "second") got = "the second";
    }
    EXPECT_EQ(got, c.Found);
  }
}

TEST(Anchors, GeneratedBoxesAreNoTargets) {
  TPage page("<!DOCTYPE html><style>p::before{content:\"b\"}</style><p id=p>t</p>");
  TTavraElement* p = page.Document->FindById("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetTag(), psid_p);
  ASSERT_FALSE(p->GetChildren().empty());
  EXPECT_EQ(p->GetChildren().front()->GetTag(), psid__tag_before);
  EXPECT_EQ(page.Document->FindById("missing"), nullptr);
}

}  // namespace
}  // namespace tavra
