/*
 * Runs the HTML parser over the html5lib tree construction files and over handwritten inputs,
 * comparing the resulting trees. For the data files, ReadDatFile cuts each file into cases,
 * ParseHtml and ParseTreeToText produce the actual lines, and AdaptExpected rewrites the expected
 * ones into this parser's conventions; attribute lines are sorted on both sides before comparing.
 * Cases listed in kKnownDifferences must differ, the others must match. The later tests walk the
 * node tree itself to check quirks modes, repairs, and the limits on depth and on active
 * formatting elements.
 */
#include "tavra/dom/treebuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tavra/dom/treetext.h"

namespace tavra {
namespace {

struct TTreeCase {
  std::string file;
  // Zero-based position in the file; together with the file name it forms the key "tests1.dat#32".
  int index = 0;
  std::string data;
  std::string document;
  bool fragment = false;
  bool scriptOn = false;
};

// Works line by line, with the current section deciding where a line goes. Data and document lines
// are collected; lines of other sections, such as the error lists, are dropped.
std::vector<TTreeCase> ReadDatFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<TTreeCase> cases;
  std::string section;
  TTreeCase current;
  auto finish = [&] {
    // No section is open before the first "#data", so there is no case to store yet.
    if (section.empty()) return;
    // Both the data and the document end with one line break too many.
    if (!current.data.empty()) current.data.pop_back();
    // The blank line that separates two cases was collected as part of the document. Trailing
    // breaks are cut down to one: "| <b>\n\n" becomes "| <b>\n".
    while (!current.document.empty() && current.document.back() == '\n' &&
           current.document.size() >= 2 && current.document[current.document.size() - 2] == '\n')
      current.document.pop_back();
    cases.push_back(current);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // "#data" starts a case just at the top of the file or after a blank line, so the same text
    // elsewhere does not split a case.
    const bool newTest = line == "#data" && (i == 0 || lines[i - 1].empty());
    if (newTest) {
      // Stores the previous case first, because the new index is taken from cases.size() below.
      finish();
      current = TTreeCase{};
      current.file = path.filename().string();
      current.index = static_cast<int>(cases.size());
      section = "#data";
      continue;
    }
    // While data is being read, "#errors" is the one heading that ends it, so HTML input may
    // contain other lines starting with '#'.
    if (!line.empty() && line[0] == '#' && (section != "#data" || line == "#errors")) {
      if (line == "#document-fragment") current.fragment = true;
      if (line == "#script-on") current.scriptOn = true;
      section = line;
      continue;
    }
    if (section == "#data") current.data += line + "\n";
    else if (section == "#document") current.document += line + "\n";
  }
  // The last case has no "#data" after it to close it.
  finish();
  return cases;
}

// Sorts each run of attribute lines (one level below an element line).
std::vector<std::string> SortAttributeRuns(std::vector<std::string> lines) {
  // Attribute order is not part of the comparison, so both the actual and the expected lines pass
  // through here.
  for (size_t i = 0; i < lines.size();) {
    // Accepts lines whose first character after "| " and the indentation is '<', except comments.
    // The lookup cannot run past the line, since the '<' found just before guarantees a non-blank
    // character.
    if (lines[i].rfind("| ", 0) == 0 && lines[i].find('<', 2) != std::string::npos &&
        lines[i][lines[i].find_first_not_of(' ', 2)] == '<' && lines[i].find("<!--") == std::string::npos) {
      const size_t depth = lines[i].find_first_not_of(' ', 2) - 2;
      const std::string attrIndent = "| " + std::string(depth + 2, ' ');
      size_t j = i + 1;
      // Attributes sit two blanks deeper than their element. A child element starts with '<' and a
      // text with '"', so either ends the run; the size check comes before the character at that
      // position is read.
      while (j < lines.size() && lines[j].rfind(attrIndent, 0) == 0 && lines[j].size() > attrIndent.size() &&
             lines[j][attrIndent.size()] != '<' && lines[j][attrIndent.size()] != '"' &&
             lines[j].find('=') != std::string::npos)
        ++j;
      std::sort(lines.begin() + static_cast<int64_t>(i) + 1, lines.begin() + static_cast<int64_t>(j));
      // Since j is at least i + 1, the loop moves on even when the element has no attributes.
      i = j;
    } else {
      ++i;
    }
  }
  return lines;
}

// A final line break adds no empty last line, so texts with and without one give the same list.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The expected tree as this parser writes it: no DOCTYPE node, template contents as the
// template's own children, SVG element names as written, prefixed foreign attributes with
// their prefix joined by ":".
std::vector<std::string> AdaptExpected(const std::string& document) {
  std::vector<std::string> out;
  std::vector<size_t> contents;  // levels of the "content" lines taken out, innermost last
  for (std::string line : SplitLines(document)) {
    // The indentation is measured after the "| " marker; npos marks a line without marker or
    // without content, which is copied unchanged.
    const size_t first = line.rfind("| ", 0) == 0 ? line.find_first_not_of(' ', 2) : std::string::npos;
    if (first == std::string::npos) {  // "#document", or a continuation of multi-line text
      out.push_back(line);
      continue;
    }
    // Each level is two blanks wide. The level is taken from the original text, and so are the
    // levels kept in contents, which keeps the two comparable.
    const size_t level = (first - 2) / 2;
    std::string body = line.substr(first);
    while (!contents.empty() && contents.back() >= level) contents.pop_back();
    if (body == "content") {
      // The line itself is left out, but its level is remembered so that what lies below moves up
      // by one. The entry goes away at the first line that is not deeper.
      contents.push_back(level);
      continue;
    }
    if (body.rfind("<!DOCTYPE", 0) == 0) continue;
    // Turns "<svg foreignObject>" into "<svg foreignobject>".
    if (body.rfind("<svg ", 0) == 0)
      std::transform(body.begin(), body.end(), body.begin(), [](unsigned char c) { return std::tolower(c); });
    // Each prefix includes its blank, so "xml " does not match "xmlns ", and prefix.size() - 1 is
    // the blank to overwrite: "xlink href=" becomes "xlink:href=".
    for (std::string prefix : {"xlink ", "xml ", "xmlns "})
      if (body.rfind(prefix, 0) == 0 && body.find('=') != std::string::npos) body[prefix.size() - 1] = ':';
    // Subtracts one level per enclosing "content" line: a tr at level 4 under one content line is
    // written at level 3.
    out.push_back("| " + std::string((level - contents.size()) * 2, ' ') + body);
  }
  // Sorting comes last, since replacing a blank by ':' can change the order of the attributes.
  return SortAttributeRuns(out);
}

// Tests whose expected trees follow the standard where this parser deliberately does
// something else, each with the difference that causes it.
constexpr const char* kFosterText = "text that goes before a table always becomes a node of its own; the standard joins it to a text node already there";
// Foster-parenting places content that may not stand inside a table in front of that table.
constexpr const char* kNoFosterRebuild = "the adoption agency and the reconstruction of formatting elements never foster-parent";
constexpr const char* kSpecialByName = "special elements are recognised by name in any namespace";
constexpr const char* kNoscriptHtml = "a start tag html inside a noscript of the head closes the noscript";
constexpr const char* kTemplateMerge = "html and body start tags merge their attributes even inside a template";
constexpr const char* kEofInTemplate = "the end of the input in body ends parsing at once, also inside a template";
constexpr const char* kSvgAttributes = "only 54 SVG attribute names get their mixed case back (not filterRes, viewTarget, xChannelSelector, yChannelSelector or zoomAndPan)";

// Maps file and index to the reason, which is printed when a listed case starts to match. The
// index also counts the skipped fragment and scripting cases, so inserting a case into a data file
// shifts the keys after it.
const std::map<std::string, const char*> kKnownDifferences = {
    {"adoption01.dat#11", kFosterText},
    {"tests1.dat#32", kFosterText},
    {"tests1.dat#78", kFosterText},
    {"tests19.dat#90", kFosterText},
    {"tests7.dat#28", kFosterText},
    {"tests7.dat#29", kFosterText},
    {"tests8.dat#6", kFosterText},
    {"adoption01.dat#5", kNoFosterRebuild},
    {"adoption01.dat#10", kNoFosterRebuild},
    {"tests1.dat#77", kNoFosterRebuild},
    {"tests1.dat#79", kNoFosterRebuild},
    {"tests19.dat#91", kNoFosterRebuild},
    {"tests19.dat#93", kNoFosterRebuild},
    {"tests19.dat#94", kNoFosterRebuild},
    {"tests19.dat#95", kNoFosterRebuild},
    {"tests19.dat#96", kNoFosterRebuild},
    {"tests26.dat#2", kNoFosterRebuild},
    {"tests7.dat#27", kNoFosterRebuild},
    {"tricky01.dat#5", kNoFosterRebuild},
    {"adoption01.dat#12", kSpecialByName},
    {"webkit01.dat#44", kSpecialByName},
    {"noscript01.dat#1", kNoscriptHtml},
    {"template.dat#64", kTemplateMerge},
    {"template.dat#65", kTemplateMerge},
    {"template.dat#66", kTemplateMerge},
    {"template.dat#67", kTemplateMerge},
    {"template.dat#80", kEofInTemplate},
    {"template.dat#82", kEofInTemplate},
    {"template.dat#83", kEofInTemplate},
    {"template.dat#84", kEofInTemplate},
    {"template.dat#85", kEofInTemplate},
    {"template.dat#86", kEofInTemplate},
    {"template.dat#87", kEofInTemplate},
    {"template.dat#88", kEofInTemplate},
    {"template.dat#89", kEofInTemplate},
    {"template.dat#90", kEofInTemplate},
    {"template.dat#91", kEofInTemplate},
    {"template.dat#92", kEofInTemplate},
    {"template.dat#93", kEofInTemplate},
    {"template.dat#99", kEofInTemplate},
    {"template.dat#107", kEofInTemplate},
    {"tests18.dat#15", kEofInTemplate},
    {"tests11.dat#0", kSvgAttributes},
    {"tests11.dat#1", kSvgAttributes},
    {"tests11.dat#2", kSvgAttributes},
};

TEST(HtmlTreeBuilder, PassesTheSharedTreeConstructionTests) {
  const auto folder = std::filesystem::path(PELMOR_SOURCE_DIR) / "tests/data/html5lib-tree";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".dat") files.push_back(entry.path());
  // Directory order is unspecified; sorting makes failures appear in the same order on each run.
  std::sort(files.begin(), files.end());
  int ran = 0, fragments = 0, scripted = 0, different = 0;
  for (const auto& path : files) {
    for (const auto& c : ReadDatFile(path)) {
      if (c.fragment) {
        ++fragments;  // no fragment parsing: documents are always parsed whole
        continue;
      }
      if (c.scriptOn) {
        ++scripted;  // scripting is always off
        continue;
      }
      const std::string key = c.file + "#" + std::to_string(c.index);
      auto root = ParseHtml(c.data);
      const auto actual = SortAttributeRuns(SplitLines(ParseTreeToText(root.get())));
      // The reader drops the "#document" heading, while the parser's text starts with it, so it is
      // put back here.
      auto expected = AdaptExpected("#document\n" + c.document);
      if (kKnownDifferences.count(key)) {
        // The table must list only cases that really differ.
        EXPECT_NE(actual, expected) << key << " no longer differs: " << kKnownDifferences.at(key);
        ++different;
        continue;
      }
      EXPECT_EQ(actual, expected) << key << "\n" << c.data;
      ++ran;
    }
  }
  // Without a lower bound, a folder holding no data files would pass without comparing anything.
  EXPECT_GT(ran, 1300);
  EXPECT_GT(fragments, 0);
  // Each entry must have been met. A mistyped key, or one naming a skipped case, leaves the count
  // short.
  EXPECT_EQ(different, static_cast<int>(kKnownDifferences.size()));
}

}  // namespace
}  // namespace tavra

namespace tavra {
namespace {

// Looks for a body directly under html and returns null if there is none. The pointer belongs to
// the tree, so the root must outlive it.
const TTavraHtmlNode* Body(const TTavraHtmlNode* root) {
  for (const auto& c : root->Children)
    if (c->Name == "html")
      for (const auto& d : c->Children)
        if (d->Name == "body") return d.get();
  return nullptr;
}

// Uses its own stack of pending nodes instead of recursion, so deep trees do not use up the call
// stack. The start node is counted too.
int CountNamed(const TTavraHtmlNode* node, const std::string& name) {
  int n = 0;
  std::vector<const TTavraHtmlNode*> pending = {node};
  while (!pending.empty()) {
    const auto* at = pending.back();
    pending.pop_back();
    if (at->Kind == TTavraHtmlNodeKind::nkElement && at->Name == name) ++n;
    for (const auto& c : at->Children) pending.push_back(c.get());
  }
  return n;
}

std::string Repeat(const std::string& unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(HtmlTreeBuilder, EmptyTextAndQuirksModes) {
  auto empty = ParseHtml("");
  EXPECT_EQ(ParseTreeToText(empty.get()), "#document\n| <html>\n|   <head>\n|   <body>\n");
  EXPECT_EQ(empty->QuirksMode, TTavraQuirksMode::qmQuirks);
  EXPECT_EQ(ParseHtml("<!DOCTYPE html>")->QuirksMode, TTavraQuirksMode::qmNoQuirks);

  struct Case {
    const char* publicId;
    const char* systemId;
    TTavraQuirksMode mode;
  };
  const Case cases[] = {
      {"-//W3C//DTD HTML 4.01 Transitional//EN", "", TTavraQuirksMode::qmQuirks},
      {"-//W3C//DTD HTML 4.01 Transitional//EN", "http://www.w3.org/TR/html4/loose.dtd",
       TTavraQuirksMode::qmLimitedQuirks},
      {"-//W3C//DTD XHTML 1.0 Transitional//EN", "", TTavraQuirksMode::qmLimitedQuirks},
      {"-//IETF//DTD HTML 2.1E//EN", "", TTavraQuirksMode::qmQuirks},
      {"-//IETF//DTD HTML 3//EN", "", TTavraQuirksMode::qmQuirks},
      {"-//IETF//DTD HTML 3.2//EN", "", TTavraQuirksMode::qmQuirks},
      {"HTML", "", TTavraQuirksMode::qmQuirks},
      {"-//W3C//DTD HTML 4.01//EN", "", TTavraQuirksMode::qmNoQuirks},
      {"", "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd", TTavraQuirksMode::qmQuirks},
  };
  for (const auto& c : cases) {
    // An empty systemId stands for a missing one, which the last argument reports. This matters
    // for HTML 4.01 Transitional: quirks without a system identifier, limited quirks with one.
    EXPECT_EQ(DecideQuirksMode("html", c.publicId, c.systemId, false, *c.systemId != 0), c.mode) << c.publicId;
    // The same identifiers then go through a real doctype, which checks that the tokenizer and
    // tree builder pass them on unchanged.
    std::string doc = std::string("<!DOCTYPE html PUBLIC \"") + c.publicId + "\"";
    if (*c.systemId) doc += std::string(" \"") + c.systemId + "\"";
    doc += ">";
    EXPECT_EQ(ParseHtml(doc)->QuirksMode, c.mode) << doc;
  }
}

TEST(HtmlTreeBuilder, DepthGuardDropsDeepStartTagsWithTheirEndTags) {
  auto root = ParseHtml(Repeat("<div>", 600) + "x" + Repeat("</div>", 600) + "<p>after");
  const auto* body = Body(root.get());
  ASSERT_NE(body, nullptr);
  // The limit is 512 open elements; html and body take two, which leaves 510 for divs, and the
  // other 90 are dropped.
  EXPECT_EQ(CountNamed(root.get(), "div"), 510);
  // All divs closed again: the p is the body's second child, after the outer div.
  ASSERT_EQ(body->Children.size(), 2u);
  EXPECT_EQ(body->Children[1]->Name, "p");

  // With 512 open, a br or an img still goes in, a b does not.
  auto deep = ParseHtml(Repeat("<div>", 510) + "<br><img><b>");
  EXPECT_EQ(CountNamed(deep.get(), "br"), 1);
  EXPECT_EQ(CountNamed(deep.get(), "img"), 1);
  EXPECT_EQ(CountNamed(deep.get(), "b"), 0);
}

TEST(HtmlTreeBuilder, ActiveFormattingListIsBounded) {
  // Reconstruction after the p closes shows what the list still holds.
  std::string distinct = "<p>";
  // Different ids keep the elements distinct, so the overall limit of 16 applies and not the
  // smaller one for identical entries.
  for (int i = 0; i < 17; ++i) distinct += "<b id=" + std::to_string(i) + ">";
  auto a = ParseHtml(distinct + "</p>x");
  // 17 elements inside the p, plus the 16 still listed, which are opened again for the "x".
  EXPECT_EQ(CountNamed(a.get(), "b"), 17 + 16);
  auto b = ParseHtml("<p>" + Repeat("<b>", 17) + "</p>x");
  // Of identical entries just the last three stay listed, so 17 + 3 = 20.
  EXPECT_EQ(CountNamed(b.get(), "b"), 17 + 3);
}

TEST(HtmlTreeBuilder, RepairsAsTheStandardDoes) {
  struct Case {
    const char* html;
    // Written as the tree's lines joined by '|' without indentation, so it records their order and
    // not their nesting.
    const char* body;  // the body's subtree
  };
  const Case cases[] = {
      {"<b>1<p>2</b>3</p>", "<b>|\"1\"|<p>|<b>|\"2\"|\"3\""},
      {"<a><a>", "<a>|<a>"},
      {"<table>x<tr>", "\"x\"|<table>|<tbody>|<tr>"},
      {"<table><td>x", "<table>|<tbody>|<tr>|<td>|\"x\""},
      {"<svg><p>", "<svg svg>|<p>"},
      {"<math><mi><b>x", "<math math>|<math mi>|<b>|\"x\""},
      {"<p>a<div>b", "<p>|\"a\"|<div>|\"b\""},
      {"<pre>\nx", "<pre>|\"x\""},
      {"<li>a<li>b", "<li>|\"a\"|<li>|\"b\""},
      {"<select><option>a<option>b</select>", "<select>|<option>|\"a\"|<option>|\"b\""},
      {"<select><input>", "<select>|<input>"},
      {"<image src=x>", "<img>|src=\"x\""},
      {"x<frameset>", "\"x\""},
  };
  for (const auto& c : cases) {
    auto root = ParseHtml(c.html);
    const auto* body = Body(root.get());
    ASSERT_NE(body, nullptr) << c.html;
    std::string text = ParseTreeToText(root.get());
    // Keep only the lines below the body, without the "| " and indentation.
    std::string got;
    bool inBody = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find_first_not_of(' ', 2);
      if (first == std::string::npos) continue;
      if (line.substr(first) == "<body>") {
        inBody = true;
        continue;
      }
      // Column 2 is the html element and column 4 its children, so a line starting beyond column 4
      // lies below the body.
      if (inBody && first > 4) got += (got.empty() ? "" : "|") + line.substr(first);
    }
    EXPECT_EQ(got, c.body) << c.html;
  }
  // Comments before and after the html element belong to the root.
  auto comments = ParseHtml("<!--c--><html></html><!--d-->");
  EXPECT_EQ(comments->Children.front()->Kind, TTavraHtmlNodeKind::nkComment);
  EXPECT_EQ(comments->Children.back()->Text, "d");
  // A template takes table parts without a table.
  auto templ = ParseHtml("<template><tr>");
  EXPECT_EQ(CountNamed(templ.get(), "tr"), 1);
  EXPECT_EQ(CountNamed(templ.get(), "table"), 0);
  // A frameset replaces the body a p started.
  auto frames = ParseHtml("<p><frameset>");
  // Compare "x<frameset>" above: there the text makes the parser ignore the frameset, whereas an
  // empty p does not.
  EXPECT_EQ(CountNamed(frames.get(), "frameset"), 1);
  EXPECT_EQ(CountNamed(frames.get(), "p"), 0);
}

TEST(HtmlTreeBuilder, HugeNestedAndMisnestedInputsStayBounded) {
  // Each input repeats a different construct: plain nesting, misnested formatting, links with
  // paragraphs, nested tables, and alternating SVG and HTML content.
  const std::vector<std::string> inputs = {
      Repeat("<div>", 200000),
      Repeat("<b><i>", 100000) + Repeat("</b></i>", 100000),
      Repeat("<a><p>", 100000),
      Repeat("<table><tr><td>", 70000),
      Repeat("<svg><foreignObject>", 100000),
  };
  for (const auto& html : inputs) {
    auto root = ParseHtml(html);
    // No path from the root is longer than the open-element limit allows.
    size_t deepest = 0;
    std::vector<std::pair<const TTavraHtmlNode*, size_t>> pending = {{root.get(), 0}};
    while (!pending.empty()) {
      auto [n, d] = pending.back();
      pending.pop_back();
      deepest = std::max(deepest, d);
      for (const auto& c : n->Children) pending.emplace_back(c.get(), d + 1);
    }
    // The root has depth 0, so the depth of an open element equals its place among the open ones.
    // The 1 leaves room for a child below the deepest of them. The message is cut to 40 characters
    // because the inputs reach two million.
    EXPECT_LE(deepest, TTavraTreeBuilder::kMaxOpenWithExemptions + 1) << html.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavra
