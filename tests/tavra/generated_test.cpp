// Generated boxes: ::before and ::after children built from content strings, escapes and
// attr(), shown by the layout; a rebuild with the same result keeps the old children.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/generated.h"
#include "tests/tavra/support/byid.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The runs of the first generated box of a tag, joined with "|".
std::string Runs(const TLaidOutDocument& laid, int32_t tag) {
  for (const auto& e : laid.Document->Elements) {
    if (e->GetTag() != tag) continue;
    std::string out;
    for (const TTavraElement* child : e->GetChildren()) {
      if (!out.empty()) out += "|";
      child->AppendText(out);
    }
    return out;
  }
  return "(no box)";
}

struct TContentCase {
  const char* Content;
  const char* Attributes;
  const char* Runs;
};

const TContentCase kCases[] = {
    {R"("B")", "", "B"},
    {R"("a" attr(title) "b")", "title=x", "a|x|b"},
    {R"("a" attr(title) "b")", "", "a|b"},
    // The attribute's name is matched without case, its value is shown as written.
    {R"(attr(DATA-X))", "data-x=MiXed", "MiXed"},
    {R"("\41 B")", "", "AB"},
    {R"("\201C")", "", "\xE2\x80\x9C"},
    {R"('two words')", "", "two| |words"},
    {R"("x\"y")", "", "x\"y"},
    {R"(open-quote "s")", "", "s"},
    {R"(open-quote)", "", ""},
    {R"("\0")", "", "\xEF\xBF\xBD"},
};

TEST(GeneratedContent, ContentValuesBecomeRuns) {
  for (const TContentCase& c : kCases) {
    SCOPED_TRACE(c.Content);
    const std::string html = std::string("<style>p::before{content:") + c.Content + "}</style><p " + c.Attributes +
                             ">t</p>";
    TLaidOutDocument laid(html);
    EXPECT_EQ(Runs(laid, psid__tag_before), c.Runs);
  }
}

TEST(GeneratedContent, BeforeAndAfterAreLaidOutAroundTheText) {
  TLaidOutDocument laid(R"(<style>p::before{content:"B"} p::after{content:"E"}</style><body style="margin:0"><p style="margin:0">t</p>)");
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=800 h=19.2\n"
            "  body x=0 y=0 w=800 h=19.2\n"
            "    p x=0 y=0 w=800 h=19.2\n"
            "      (line) x=0 y=0 w=800 h=19.2\n"
            "      -tag-before x=0 y=0 w=0 h=0\n"
            "        (fragment) x=0 y=0 w=8 h=19.2\n"
            "        \"B\" x=0 y=0 w=8 h=19.2\n"
            "      \"t\" x=8 y=0 w=8 h=19.2\n"
            "      -tag-after x=0 y=0 w=0 h=0\n"
            "        (fragment) x=16 y=0 w=8 h=19.2\n"
            "        \"E\" x=16 y=0 w=8 h=19.2\n");
}

TEST(GeneratedContent, SameResultKeepsTheOldChildren) {
  TLaidOutDocument laid(R"(<style>p::before{content:"a b"}</style><p>t</p>)");
  TTavraElBeforeAfter* box = nullptr;
  for (const auto& e : laid.Document->Elements)
    if (e->GetTag() == psid__tag_before) box = dynamic_cast<TTavraElBeforeAfter*>(e.get());
  ASSERT_NE(box, nullptr);
  const std::vector<TTavraElement*> before(box->GetChildren().begin(), box->GetChildren().end());
  ASSERT_EQ(before.size(), 3u);
  TTavraStyle same, other, none;
  same.AddDeclarations("content: \"a\" \" b\"", "");
  box->AddStyle(same);  // another text, the same runs
  EXPECT_EQ(std::vector<TTavraElement*>(box->GetChildren().begin(), box->GetChildren().end()), before);
  none.AddDeclarations("content: normal", "");
  box->AddStyle(none);  // makes nothing: the children stay
  EXPECT_EQ(box->GetChildren().size(), 3u);
  other.AddDeclarations("content: \"c\"", "");
  box->AddStyle(other);
  ASSERT_EQ(box->GetChildren().size(), 1u);
  EXPECT_EQ(box->GeneratedText(), "c");
  const uint64_t destroyed = ElementsDestroyedCount();
  laid.Document->Layout(800);  // the old runs are retired, not freed under the render tree
  // The rebuild of the render tree frees the three retired runs.
  EXPECT_EQ(ElementsDestroyedCount(), destroyed + 3);
}

// The runs of every generated box of a tag, in document order, joined with ",".
std::string AllRuns(const TLaidOutDocument& laid, int32_t tag) {
  std::string out;
  for (const auto& e : laid.Document->Elements) {
    if (e->GetTag() != tag) continue;
    if (!out.empty()) out += ",";
    for (const TTavraElement* child : e->GetChildren()) child->AppendText(out);
  }
  return out;
}

const TTavraHtmlTag* TagById(const TLaidOutDocument& laid, const char* id) {
  return testing::ElementWithId(*laid.Document, id);
}

int32_t CounterOf(const TTavraElement* e, const char* name) {
  if (!e || !e->Counters) return -12345;
  const auto found = e->Counters->find(StringToId(name));
  return found == e->Counters->end() ? -12345 : found->second;
}

struct TCounterCase {
  const char* Css;
  const char* Html;
  const char* Runs;
};

const TCounterCase kCounterCases[] = {
    {"div{counter-reset:item 5} p::before{counter-increment:item;content:counter(item)}",
     "<div><p>a</p><p>b</p><p>c</p></div>", "6,7,8"},
    {"div{counter-reset:item 5} p::before{counter-increment:item;content:counter(item, upper-roman)}",
     "<div><p>a</p><p>b</p><p>c</p></div>", "VI,VII,VIII"},
    // Increments on the elements themselves, list items included, step by their value.
    {"ol{counter-reset:n} li{counter-increment:n 2} li::before{content:counter(n) \".\"}",
     "<ol><li>a</li><li>b</li></ol>", "2.,4."},
    // Nested resets: counters() joins the scopes from the outermost.
    {"ul{counter-reset:s} li{counter-increment:s} li::before{content:counters(s, \".\")}",
     "<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>", "1,1.1,1.2,2"},
    {"p::before{content:counters(item)}", "<p>a</p>", ""},
    // No counter in scope: 0; a reset without a number resets to 0.
    {"p::before{content:counter(nothing)}", "<p>a</p>", "0"},
    {"div{counter-reset:c} p::before{counter-increment:c -3;content:counter(c)}", "<div><p>a</p><p>b</p></div>",
     "-3,-6"},
    // Values near the 32-bit limits saturate instead of wrapping.
    {"div{counter-reset:c 2147483646} p::before{counter-increment:c;content:counter(c)}",
     "<div><p>a</p><p>b</p><p>c</p></div>", "2147483647,2147483647,2147483647"},
    {"div{counter-reset:c -2147483647} p::before{counter-increment:c -1;content:counter(c)}",
     "<div><p>a</p><p>b</p></div>", "-2147483648,-2147483648"},
    {"div{counter-reset:c 99999999999} p::before{counter-increment:c 99999999999;content:counter(c)}",
     "<div><p>a</p></div>", "2147483647"},
    {"div{counter-reset:c -99999999999} p::before{counter-increment:c -2147483648;content:counter(c)}",
     "<div><p>a</p></div>", "-2147483648"},
    // counter-reset none names no counter.
    {"div{counter-reset:none} p::before{counter-increment:none;content:counter(none)}", "<div><p>a</p></div>", "0"},
};

TEST(GeneratedContent, CountersResetAndIncrementAcrossTheTree) {
  for (const TCounterCase& c : kCounterCases) {
    SCOPED_TRACE(c.Css);
    TLaidOutDocument laid(std::string("<style>") + c.Css + "</style>" + c.Html);
    EXPECT_EQ(AllRuns(laid, psid__tag_before), c.Runs);
  }
}

struct TRestyleCase {
  const char* Css;
  int32_t Before, Hovered, Back;  // the div's counter before, while and after hovering it
};

const TRestyleCase kRestyleCases[] = {
    // The reset moves from 1 to 10: the counter moves by 9 and keeps the three increments.
    {"div{counter-reset:item 1} div:hover{counter-reset:item 10} p{counter-increment:item}", 4, 13, 4},
    {"div{counter-reset:item 1} div:hover{counter-reset:item 1} p{counter-increment:item}", 4, 4, 4},
    // The same moves near the limits saturate (and what saturation cut off stays cut off).
    {"div{counter-reset:item 2147483640} div:hover{counter-reset:item -2147483648} p{counter-increment:item}",
     2147483643, -2147483645, 2147483643},
    {"div{counter-reset:item -2147483648} div:hover{counter-reset:item 2147483647} p{counter-increment:item}",
     -2147483645, 2147483647, -2147483648},
    // A reset that appears while restyling comes before the element's own increment.
    {"div{counter-increment:item 2} div:hover{counter-reset:item 7} p{counter-increment:item}", -12345, 9, -12345},
};

TEST(GeneratedContent, RestylingRedoesTheCounters) {
  for (const TRestyleCase& c : kRestyleCases) {
    SCOPED_TRACE(c.Css);
    TLaidOutDocument laid(std::string("<style>") + c.Css + "</style><div id=d><p>a</p><p>b</p><p>c</p></div>");
    const TTavraHtmlTag* div = TagById(laid, "d");
    ASSERT_NE(div, nullptr);
    EXPECT_EQ(CounterOf(div, "item"), c.Before);
    laid.Document->SetHovered(const_cast<TTavraHtmlTag*>(div));
    EXPECT_EQ(CounterOf(div, "item"), c.Hovered);
    laid.Document->SetHovered(nullptr);
    EXPECT_EQ(CounterOf(div, "item"), c.Back);
  }
}

TEST(GeneratedContent, RestylingTakesBackIncrements) {
  // An increment that only applies under hover is counted once per hover, never twice.
  TLaidOutDocument laid(
      "<style>div{counter-reset:n 0} p:hover{counter-increment:n 5}</style><div id=d><p id=p>a</p></div>");
  const TTavraHtmlTag* div = TagById(laid, "d");
  auto* p = const_cast<TTavraHtmlTag*>(TagById(laid, "p"));
  ASSERT_TRUE(div && p);
  EXPECT_EQ(CounterOf(div, "n"), 0);
  for (int i = 0; i < 3; ++i) {
    laid.Document->SetHovered(p);
    EXPECT_EQ(CounterOf(div, "n"), 5);
    laid.Document->SetHovered(nullptr);
    EXPECT_EQ(CounterOf(div, "n"), 0);
  }
}

TEST(GeneratedContent, FreeingAPageOfGeneratedBoxesLooksAtEachElementAFewTimes) {
  // Each generated box gives its runs back as it goes: with thousands of them, freeing the
  // page must not walk the whole element list once per box.
  std::string html = "<style>p::before{content:'a'} p::after{content:'b' attr(id)}</style>";
  for (int i = 0; i < 3000; ++i) html += "<p id=p" + std::to_string(i) + ">x y</p>";
  auto laid = std::make_unique<TLaidOutDocument>(html);
  const size_t elements = laid->Document->Elements.size();
  ASSERT_GT(elements, 6000u * 2);
  const uint64_t before = TTavraDocument::FreeScanCount();
  laid.reset();
  EXPECT_LE(TTavraDocument::FreeScanCount() - before, 4 * elements);
}

}  // namespace
}  // namespace tavra
