// Text and white-space runs: what they display and measure under the white-space and
// text-transform of their parent, their break classes and glue, their debug names.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "tests/tavra/support/fixedhost.h"

namespace tavra {
namespace {

// Stands in for a host whose upper-casing can be seen. Kind 2 is the one that changes text, so the
// Uppercase case passes when the run hands over 2 for text-transform:uppercase. The cast to
// unsigned char is needed because std::toupper is undefined for negative values, which bytes of
// non-ASCII text can have where char is signed.
class TUpperHost : public testing::TFixedMetricHost {
 public:
  void TransformText(std::string& text, int32_t kind) override {
    if (kind == 2)
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
};

// The runs of the document in tree order.
std::vector<TTavraElement*> Runs(TTavraElement* root) {
  std::vector<TTavraElement*> out, stack{root};
  while (!stack.empty()) {
    TTavraElement* e = stack.back();
    stack.pop_back();
    if (IsDocumentTextRun(e) && e->IsText()) out.push_back(e);
    const auto& c = e->GetChildren();
    // Children go on the stack last to first, so the first child is popped next and the order is
    // that of the document: a, the space, b for "<b>a</b>  <b>b</b>".
    for (auto it = c.rbegin(); it != c.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

struct TRunCase {
  const char* Name;
  const char* Html;     // the first run inside #p is examined
  const char* Display;  // its displayed text
  float Width, Height;  // its measured size
  bool Break;
  const char* Debug;
};

// A character counts 8 px in a plain paragraph, so Hello is 5 * 8 = 40, and 6.5 px in the 13 px
// pre, so a tab shown as four spaces is 26. The debug name keeps the source text, with line feed
// and tab escaped, even where the displayed text differs.
const TRunCase kRunCases[] = {
    {"Uppercase", "<p id=p style='text-transform:uppercase'>Hello</p>", "HELLO", 40, 19.2f, false, "text: \"Hello\""},
    {"PlainWord", "<p id=p>Hello</p>", "Hello", 40, 19.2f, false, "text: \"Hello\""},
    {"CollapsedSpace", "<p id=p><b>a</b>  <b>b</b></p>", " ", 8, 19.2f, false, "space: \"  \""},
    {"KeptSpaces", "<p id=p style='white-space:pre-wrap'><b>a</b>  <b>b</b></p>", "  ", 16, 19.2f, false,
     "space: \"  \""},
    {"PreLineFeedIsBreak", "<p id=p style='white-space:pre'><b>a</b>\n<b>b</b></p>", "\n", 0, 0, true, "space: \"\\n\""},
    {"PreTabIsFourSpaces", "<pre id=p>\t</pre>", "    ", 26, 15.6f, false, "space: \"\\t\""},  // pre: 13 px monospace
};

TEST(TavraTextRun, DisplayAndMeasure) {
  for (const TRunCase& c : kRunCases) {
    SCOPED_TRACE(c.Name);
    TUpperHost host;
    auto doc = TTavraDocument::CreateFromHtml(c.Html, &host, "", "");
    doc->Layout(800);
    TTavraElement* p = nullptr;
    // Compares the direct parent with #p, which passes over the "a" inside <b> and stops at the
    // white space between the two elements.
    for (TTavraElement* e : Runs(doc->Root)) {
      const TTavraElement* parent = e->GetParent();
      std::string id;
      if (parent) parent->GetAttr(id, "id", "");
      if (id == "p") {
        p = e;
        break;
      }
    }
    ASSERT_NE(p, nullptr);
    std::string shown, text, debug;
    p->GetDisplayText(shown);
    EXPECT_EQ(shown, c.Display);
    TTavraSizeF size;
    p->GetContentSize(size, 10);
    EXPECT_FLOAT_EQ(size.Width, c.Width);
    EXPECT_FLOAT_EQ(size.Height, c.Height);
    EXPECT_EQ(p->IsBreak(), c.Break);
    p->GetDebugName(debug);
    EXPECT_EQ(debug, c.Debug);
  }
}

// The transform belongs to display: the text collected from the tree must still be what the source
// said.
TEST(TavraTextRun, UppercaseKeepsTextContent) {
  TUpperHost host;
  auto doc = TTavraDocument::CreateFromHtml("<p style='text-transform:uppercase'>Hello</p>", &host, "", "");
  std::string all;
  doc->Root->AppendText(all);
  EXPECT_NE(all.find("Hello"), std::string::npos);
  EXPECT_EQ(all.find("HELLO"), std::string::npos);
}

TEST(TavraTextRun, NormalDropsLineFeedsOfText) {
  testing::TFixedMetricHost host;
  auto doc = TTavraDocument::CreateFromHtml("<p>x</p>", &host, "", "");
  auto& services = DocumentServices();
  ASSERT_NE(services.CreateTextRun, nullptr);
  // Built through the service so that a single run holds letters, a line feed and a carriage
  // return. Both control characters vanish without leaving a space, hence "ab" and 2 * 8 = 16 px.
  auto run = services.CreateTextRun(doc.get(), "a\nb\r");
  TTavraElement* p = Runs(doc->Root).front()->GetParent();
  p->AppendChild(run.get());
  run->ComputeStyles(false);
  std::string shown;
  run->GetDisplayText(shown);
  EXPECT_EQ(shown, "ab");
  TTavraSizeF size;
  run->GetContentSize(size, 0);
  EXPECT_FLOAT_EQ(size.Width, 16);
  // Locals are destroyed in reverse order, so run goes before doc; by then p must no longer list
  // it.
  p->RemoveChild(run.get());
}

TEST(TavraTextRun, WithoutParentMeasuresNothing) {
  testing::TFixedMetricHost host;
  auto doc = TTavraDocument::CreateFromHtml("", &host, "", "");
  auto run = DocumentServices().CreateTextRun(doc.get(), "abc");
  run->ComputeStyles(false);
  // Starts at a nonzero size, so the zeros below prove that the call wrote them.
  TTavraSizeF size{5, 5};
  run->GetContentSize(size, 0);
  EXPECT_EQ(size.Width, 0);
  EXPECT_EQ(size.Height, 0);
}

// Latin next to Latin breaks; Hangul after anything but an ideograph is glued; an
// ideograph on either side allows a break.
TEST(TavraTextRun, Glue) {
  testing::TFixedMetricHost host;
  auto doc = TTavraDocument::CreateFromHtml("", &host, "", "");
  auto make = [&](const char* t) { return DocumentServices().CreateTextRun(doc.get(), t); };
  auto latin = make("abc"), latin2 = make("def"), hangul = make("\xED\x95\x9C"), ideo = make("\xE4\xB8\x80");
  EXPECT_FALSE(latin2->IsGluedTo(latin.get()));
  EXPECT_TRUE(hangul->IsGluedTo(latin.get()));
  // Glue holds in the other order too: Latin after Hangul is as tight as Hangul after Latin.
  EXPECT_TRUE(latin->IsGluedTo(hangul.get()));
  EXPECT_FALSE(ideo->IsGluedTo(latin.get()));
  EXPECT_FALSE(ideo->IsGluedTo(hangul.get()));
  EXPECT_FALSE(hangul->IsGluedTo(ideo.get()));
  // With no neighbour there is nothing to be glued to.
  EXPECT_FALSE(hangul->IsGluedTo(nullptr));
}

}  // namespace
}  // namespace tavra
