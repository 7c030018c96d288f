/*
 * Pins down what ParseXmlStream makes of good, odd and broken XML. Short inputs are turned into a
 * text dump of the tree and compared with the expected dump, while link, nesting and attribute
 * checks walk the nodes directly. Very deep or awkward inputs are also measured through the
 * reader's work counter, which must stay within a fixed multiple of the input's length. The last
 * test writes each installed icon's tree in a canonical line format and compares it with what a
 * Python script prints for the same file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavra/svg/prepare.h"
#include "tavra/svg/xml.h"

namespace tavra {
namespace {

// The tree as one line per node: elements as name[attr=value,...], text in quotes, two
// spaces per depth.
std::string TreeText(const TDOMNode* node, int depth = 0) {
  // Recurses once per level, so it suits the shallow cases below; the deep trees are examined with
  // loops instead.
  std::string out(static_cast<size_t>(depth) * 2, ' ');
  if (node->IsText) {
    out += "\"" + node->NodeValue + "\"\n";
    return out;
  }
  // A node that is not text is taken to be an element, and the unchecked cast relies on that.
  const auto* e = static_cast<const TDOMElement*>(node);
  out += e->TagName;
  if (!e->AttrNames.empty()) {
    out += "[";
    // Names and values are parallel lists in source order, so a repeated attribute shows up twice
    // in the dump.
    for (size_t i = 0; i < e->AttrNames.size(); ++i) out += (i ? "," : "") + e->AttrNames[i] + "=" + e->AttrValues[i];
    out += "]";
  }
  out += "\n";
  for (const TDOMNode* c = node->FirstChild; c; c = c->NextSibling) out += TreeText(c, depth + 1);
  return out;
}

// The result is a copied string, so it outlives the document. "(nil)" keeps a refused input apart
// from a tree.
std::string Parse(const std::string& text) {
  auto doc = ParseXmlStream(text);
  return doc ? TreeText(doc->DocumentElement) : "(nil)";
}

struct TCase {
  const char* Name;
  std::string Input;
  std::string Tree;
};

TEST(SvgXmlReader, ReadsEachCaseAsTheForgivingRulesSay) {
  // The length limit counts the bytes between & and the semicolon: #x, 29 zeros and 41 make 33 and
  // decode to A, while one more zero makes 34 and the reference stays as text. An attribute
  // without a quoted value takes its own name as value, so width=10 becomes an empty width
  // followed by 10=10, and =x becomes x=x.
  const TCase cases[] = {
      {"references", "<t>&lt;&#65;&#x1F600;&#xD800;&copy;</t>", "t\n  \"<A\xF0\x9F\x98\x80\xEF\xBF\xBD&copy;\"\n"},
      {"zero and bad digits stay", "<t>&#0;&#12a;&#;</t>", "t\n  \"&#0;&#12a;&#;\"\n"},
      {"blank after ampersand", "<t>a & b</t>", "t\n  \"a & b\"\n"},
      {"33-byte name decodes to itself", "<t>&" + std::string(33, 'n') + ";</t>",
       "t\n  \"&" + std::string(33, 'n') + ";\"\n"},
      {"34-byte name stays literal", "<t>&#x" + std::string(30, '0') + "41;x</t>",
       "t\n  \"&#x" + std::string(30, '0') + "41;x\"\n"},
      {"33-byte numeric reference decodes", "<t>&#x" + std::string(29, '0') + "41;</t>", "t\n  \"A\"\n"},
      {"huge code point", "<t>&#99999999999;&#x110000;</t>", "t\n  \"\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"predefined names are case-sensitive", "<t>&LT;&amp;&quot;&apos;&gt;</t>", "t\n  \"&LT;&\"'>\"\n"},
      {"prefixes dropped", "<svg:rect xlink:href='#a'/>", "rect[href=#a]\n"},
      {"first attribute wins", "<r x='1' x='2'/>", "r[x=1,x=2]\n"},
      {"bare attribute", "<input disabled/>", "input[disabled=disabled]\n"},
      {"unquoted value", "<r width=10/>", "r[width=,10=10]\n"},
      {"references in values", "<r a=\"x&amp;y&#x41;\" b='\"'/>", "r[a=x&yA,b=\"]\n"},
      {"blank text kept in text only", "<svg><text> </text><g> </g><TSPAN>\n</TSPAN></svg>",
       "svg\n  text\n    \" \"\n  g\n  TSPAN\n    \"\n\"\n"},
      {"any end tag closes", "<a><b></c>text</a>", "a\n  b\n  \"text\"\n"},
      {"prolog skipped",
       "<?xml version='1.0'?><!-- c --><!DOCTYPE svg [<!ENTITY e 'v'> <!ELEMENT x (y)>]>\n<svg/>", "svg\n"},
      {"BOM ignored", "\xEF\xBB\xBF<svg/>", "svg\n"},
      {"leading text gives nil", "x<svg/>", "(nil)"},
      {"empty input gives nil", "", "(nil)"},
      {"only a prolog gives nil", "<?xml version='1.0'?>  ", "(nil)"},
      {"what follows the root is ignored", "<a/><b/>", "a\n"},
      {"CDATA raw, empty CDATA dropped", "<s><![CDATA[a<b>&lt;]]><![CDATA[]]></s>", "s\n  \"a<b>&lt;\"\n"},
      {"comments and instructions in content", "<a>x<!-- y -->z<?p q?></a>", "a\n  \"x\"\n  \"z\"\n"},
      {"stray less-than dropped", "<a>< b</a>", "a\n  \" b\"\n"},
      {"unterminated tag", "<a><b x='1", "a\n  b[x=1]\n"},
      {"unterminated comment", "<a>x<!-- y", "a\n  \"x\"\n"},
      {"unterminated CDATA", "<a><![CDATA[xy", "a\n  \"xy\"\n"},
      {"unterminated value", "<a x=\"1&amp;", "a[x=1&]\n"},
      {"invalid UTF-8 replaced", "<a t='\xC3('>\xFF\xE2\x82</a>", "a[t=\xEF\xBF\xBD(]\n  \"\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"equals without a name", "<a =x b='1'/>", "a[x=x,b=1]\n"},
      {"slash ends the attributes", "<a / b='1'>t</a>", "a\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const TCase& c : cases) EXPECT_EQ(Parse(c.Input), c.Tree) << c.Name;
}

TEST(SvgXmlReader, GetAttributeIsExactAndFindsPrefixedNames) {
  // Both x attributes stay in the list and the lookup returns the first. Prefixes are gone by
  // then, so href and space are found under their bare names.
  auto doc = ParseXmlStream("<a x='1' x='2' xlink:href='#h' xml:space='preserve' X='3'/>");
  ASSERT_TRUE(doc);
  const TDOMElement* a = doc->DocumentElement;
  EXPECT_EQ(a->GetAttribute("x"), "1");
  EXPECT_EQ(a->GetAttribute("X"), "3");
  EXPECT_EQ(a->GetAttribute("href"), "#h");
  EXPECT_EQ(a->GetAttribute("space"), "preserve");
  EXPECT_EQ(a->GetAttribute("y"), "");
  EXPECT_EQ(a->Attributes.OwnerElement, a);
}

TEST(SvgXmlReader, SiblingAndParentLinksAgree) {
  auto doc = ParseXmlStream("<a><b/>t<c/></a>");
  ASSERT_TRUE(doc);
  const TDOMNode* a = doc->DocumentElement;
  ASSERT_TRUE(a->FirstChild && a->LastChild);
  const TDOMNode* b = a->FirstChild;
  const TDOMNode* t = b->NextSibling;
  const TDOMNode* c = t->NextSibling;
  // Walking forward from FirstChild must end at LastChild; the checks after it follow the same
  // three nodes backwards.
  EXPECT_EQ(c, a->LastChild);
  EXPECT_EQ(c->NextSibling, nullptr);
  EXPECT_EQ(c->PreviousSibling, t);
  EXPECT_EQ(t->PreviousSibling, b);
  EXPECT_EQ(b->PreviousSibling, nullptr);
  for (const TDOMNode* n : {b, t, c}) EXPECT_EQ(n->ParentNode, a);
  EXPECT_TRUE(t->IsText);
}

// Counts the element levels below n along first children only, so it gives the full depth just for
// trees that are a single chain. Text at the bottom adds nothing.
int Depth(const TDOMNode* n) {
  int d = 0;
  while (n->FirstChild) {
    n = n->FirstChild;
    if (!n->IsText) ++d;
  }
  return d;
}

// The element with 256 ancestors is built, its content skipped; what follows its end tag
// is read normally.
TEST(SvgXmlReader, NestingBeyondTheLimitIsSkippedAndReadingGoesOn) {
  // The root has no ancestors, so levels 0 to 256 are built, 257 elements in all. The other 43 and
  // the innermost content are skipped, yet their end tags must still pair up.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "<g>";
  text += "deep<rect/>";
  for (int i = 0; i < 300; ++i) text += "</g>";
  auto doc = ParseXmlStream(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Depth(doc->DocumentElement), 256);

  // After the skipped content, a sibling at depth 256 and text at depth 255 appear.
  std::string two;
  for (int i = 0; i < 256; ++i) two += "<g>";
  // The 256 tags before this fill levels 0 to 255, so this g is the deepest one built. The >
  // inside its quoted value must not end the tag, and the self-closed g inside it must not count
  // as open, or the skipping would swallow the after element.
  two += "<g a='>'><g/><p>x</p></g><after/>";
  two += "</g>tail";
  auto doc2 = ParseXmlStream(two);
  ASSERT_TRUE(doc2);
  const TDOMNode* n = doc2->DocumentElement;
  // From the root at level 0, 255 steps lead to level 255, the parent of the deepest element.
  for (int i = 0; i < 255; ++i) n = n->FirstChild;
  ASSERT_FALSE(n->IsText);
  const TDOMNode* deepest = n->FirstChild;
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->FirstChild, nullptr);
  ASSERT_TRUE(deepest->NextSibling);
  EXPECT_EQ(static_cast<const TDOMElement*>(deepest->NextSibling)->TagName, "after");
  ASSERT_TRUE(n->NextSibling);
  EXPECT_EQ(n->NextSibling->NodeValue, "tail");
}

// No recursion anywhere: a hundred thousand levels read in bounded work under ASan's
// small stack checks, and the tree is freed without deep recursion either.
TEST(SvgXmlReader, AHundredThousandLevelsReadInLinearWork) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<g a='1'>";
  text += "x";
  for (int i = 0; i < 100000; ++i) text += "</g>";
  int64_t work = 0;
  auto doc = ParseXmlStream(text, &work);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Depth(doc->DocumentElement), 256);
  // The text is 1,300,001 bytes long, so the limit is 5,200,004 steps; work that grew with depth
  // times length would pass it by far.
  EXPECT_LE(work, 4 * static_cast<int64_t>(text.size()));

  // The same nesting unterminated, and as self-closed-looking tags in skipped content.
  std::string open;
  for (int i = 0; i < 100000; ++i) open += "<g>";
  doc = ParseXmlStream(open, &work);
  ASSERT_TRUE(doc);
  EXPECT_LE(work, 4 * static_cast<int64_t>(open.size()));
}

TEST(SvgXmlReader, HostileInputsFinishInLinearWork) {
  const std::string bulk(200000, 'a');
  const std::pair<const char*, std::string> inputs[] = {
      {"ampersands", "<a>" + std::string(200000, '&') + "</a>"},
      {"ampersand names without semicolon", "<a>" + [] {
         std::string s;
         // The name is 33 bytes, the longest a reference may have, so each ampersand makes the
         // reader look as far ahead as it can before giving up.
         for (int i = 0; i < 20000; ++i) s += "&abcdefghijklmnopqrstuvwxyz0123456";
         return s;
       }()},
      {"many attributes", "<a " + [] {
         std::string s;
         // One name repeated 50,000 times: searching the earlier attributes for each new one would
         // show up as quadratic work.
         for (int i = 0; i < 50000; ++i) s += "b='&amp;' ";
         return s;
       }() + ">"},
      {"unterminated comment", "<a><!--" + bulk},
      {"unterminated declaration", "<a><!" + std::string(200000, '<')},
      {"unterminated instruction", "<a><?" + bulk},
      {"less-thans", "<a>" + std::string(200000, '<')},
      {"end tags", "<a>" + [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "</";
         return s;
       }()},
      {"invalid UTF-8", "<a b='" + std::string(100000, '\xC3') + "'>" + std::string(100000, '\xF0') + "</a>"},
      {"skipped deep content", std::string(300 * 3, ' ').replace(0, 0, [] {
         std::string s;
         // 257 open tags reach the deepest built element, so everything added next goes through
         // the skipping path. The replace call inserts this string before 900 blanks.
         for (int i = 0; i < 257; ++i) s += "<g>";
         for (int i = 0; i < 30000; ++i) s += "<x y='>'/><!--c--><![CDATA[<]]><?p?>";
         return s;
       }())},
  };
  for (const auto& [name, text] : inputs) {
    int64_t work = 0;
    auto doc = ParseXmlStream(text, &work);
    EXPECT_TRUE(doc) << name;
    // For the 200,007 bytes of the ampersand case the limit is about 8 million steps, whereas
    // rescanning the rest at each byte would take billions.
    EXPECT_LE(work, 40 * static_cast<int64_t>(text.size())) << name;
  }
}

TEST(SvgXmlReader, CollectTextLeavesOutDescriptionsAndBlankNodes) {
  // The blank before desc is a text node of its own inside tspan, and CollectText has to drop it
  // along with title, desc and metadata.
  auto doc = ParseXmlStream("<text>a<title>t</title><tspan> <desc>d</desc>b</tspan><metadata>m</metadata>c</text>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(CollectText(doc->DocumentElement), "abc");
}

// The oracle: every well-formed SVG icon of the installed icon themes, read by
// Python's xml.etree and by this reader (after the DOCTYPE has been handled as the
// renderer does), gives the same elements, attributes and text.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t' || c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// Writes E for an element, A for each attribute, T for its text and / at its end, using its own
// stack instead of recursion. For example, a with x=1 holding p, an empty b and q gives E a, A
// x=1, T pq, E b, /, /.
void Canonical(const TDOMElement* root, std::string& out) {
  struct TItem {
    const TDOMElement* E;
    bool Done;
  };
  std::vector<TItem> stack{{root, false}};
  while (!stack.empty()) {
    const TItem item = stack.back();
    stack.pop_back();
    if (item.Done) {
      out += "/\n";
      continue;
    }
    out += "E " + item.E->TagName + "\n";
    std::vector<std::pair<std::string, std::string>> attrs;
    for (size_t i = 0; i < item.E->AttrNames.size(); ++i) attrs.emplace_back(item.E->AttrNames[i], item.E->AttrValues[i]);
    // Sorting makes the comparison independent of attribute order.
    std::sort(attrs.begin(), attrs.end());
    for (const auto& [k, v] : attrs) out += "A " + Escape(k) + "=" + Escape(v) + "\n";
    std::string text;
    std::vector<const TDOMElement*> children;
    for (const TDOMNode* c = item.E->FirstChild; c; c = c->NextSibling) {
      if (c->IsText) {
        // All direct text is joined without whitespace, so how it is split into nodes or placed
        // among the children does not matter.
        for (char ch : c->NodeValue)
          if (!(ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) text += ch;
      } else {
        children.push_back(static_cast<const TDOMElement*>(c));
      }
    }
    if (!text.empty()) out += "T " + Escape(text) + "\n";
    // The end marker goes in below the children and so comes out after them; the children are
    // pushed last to first to come out in source order.
    stack.push_back({item.E, true});
    for (size_t k = children.size(); k-- > 0;) stack.push_back({children[k], false});
  }
}

TEST(SvgXmlReader, AgreesWithPythonXmlEtreeOnEveryInstalledSvgIcon) {
  const std::string themes = "/usr/share/icons";
  if (!std::filesystem::is_directory(themes + "/Adwaita")) {
    // A missing theme fails under CI, where a silent skip would hide that nothing was compared.
    if (std::getenv("CI")) FAIL() << "no icon theme (Debian package adwaita-icon-theme)";
    GTEST_SKIP() << "no icon theme (Debian package adwaita-icon-theme)";
  }
  const std::string command =
      "/usr/bin/python3 " + std::string(PELMOR_SOURCE_DIR) + "/tests/tavra/svg/etree_canon.py " + themes;
  std::string oracle;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) oracle.append(buffer, n);
    EXPECT_EQ(pclose(p), 0);
  }
  // popen starts a shell, which succeeds even when python3 cannot run, so the empty output is what
  // reveals it.
  ASSERT_FALSE(oracle.empty()) << "python3 did not run";
  std::map<std::string, std::string> expected;
  std::istringstream in(oracle);
  std::string line, current;
  int skipped = 0;
  while (std::getline(in, line)) {
    if (line.rfind("F ", 0) == 0) {
      // Clearing the path first makes the lines after a skipped file fall away until the next F
      // line.
      current.clear();
      if (line.size() > 5 && line.compare(line.size() - 5, 5, " SKIP") == 0) {
        ++skipped;
        continue;
      }
      current = line.substr(2);
      // Creates the entry at once, so a file with no lines after it is still compared.
      expected[current];
    } else if (!current.empty()) {
      expected[current] += line + "\n";
    }
  }
  // Without a minimum, a nearly empty list would pass without proving anything.
  ASSERT_GE(expected.size(), 100u) << "too few icons to compare";
  int differ = 0;
  for (const auto& [path, want] : expected) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string text = bytes.str();
    // Changes the text in place, so it has to run before parsing.
    RemoveDoctype(text);
    auto doc = ParseXmlStream(text);
    std::string got;
    // Without a document, got stays empty and differs from any non-empty expectation.
    if (doc) Canonical(doc->DocumentElement, got);
    // Every difference is counted but only the first five are printed in full; with eight, the
    // final check still reports 8.
    if (got != want && ++differ <= 5) ADD_FAILURE() << path << "\n--- ours\n" << got << "--- etree\n" << want;
  }
  EXPECT_EQ(differ, 0) << "of " << expected.size() << " icons (" << skipped << " not well-formed)";
}

}  // namespace
}  // namespace tavra
