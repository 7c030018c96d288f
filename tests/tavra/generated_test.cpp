// Generated boxes: ::before and ::after children built from content strings, escapes and
// attr(), shown by the layout; a rebuild with the same result keeps the old children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/generated.h"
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
  laid.Document->Layout(800);  // the old runs are retired, not freed under the render tree
}

}  // namespace
}  // namespace tavra
