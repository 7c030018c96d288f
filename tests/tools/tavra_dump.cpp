// tavra-dump FILE [property ...]: parses an HTML file into a styled document (built-in
// user-agent sheet, a test host with a 16 px serif default font, an 800 x 600 viewport and
// media type screen)
// and prints the element tree, one element a line indented by depth, with the computed
// values of the properties named (default: display font-size). Text runs print as their
// quoted text. background-color prints the cascaded declaration, since no computed
// background exists yet.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/css/keywords.h"
#include "tavra/css/media.h"
#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tests/tavra/support/testhost.h"
#include "tests/tools/readfile.h"

namespace {

using namespace tavra;

// Builds a document against a test host that reports a screen, then walks it depth first and
// writes one line per element or text run. For each element the walk asks Value for every
// requested property; Value picks the computed field by name and passes it to the small formatter
// that suits its type. Properties print in the order given on the command line. Nothing here
// changes the document, and an unknown property name yields a mark in the output, not an error.
std::string Number(float v) {
  char buf[64];
  // %g keeps six significant digits and drops trailing zeros, so 16.0 prints as 16 and 0.5 as 0.5.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

std::string Keyword(int32_t id, int32_t index) {
  const std::string_view list = KeywordListOf(id);
  int32_t i = 0;
  size_t start = 0;
  // Walks a semicolon-separated list, counting entries from zero: in "a;b;c" index 1 gives start
  // 2, end 3 and so "b". The test is <= so that an empty last entry is still counted. After the
  // last entry start becomes size + 1, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (i == index) return std::string(list.substr(start, end - start));
    ++i;
    start = end + 1;
  }
  // An index outside the list, negative ones included, prints as its number, for example #-1.
  return "#" + std::to_string(index);
}

std::string Length(const TTavraCssLength& l) {
  // This test must precede the switch: a keyword has no length to format, so its number is printed
  // instead.
  if (l.IsKeyword()) return "keyword:" + std::to_string(l.KeywordValue());
  switch (l.Units) {
    case cssUnitsNone: return Number(l.Value);
    case cssUnitsPx: return Number(l.Value) + "px";
    case cssUnitsPercentage: return Number(l.Value) + "%";
    case cssUnitsFr: return Number(l.Value) + "fr";
    // Any other unit prints both parts, so a length of 10 px plus 50 percent reads calc(10px+50%).
    default: return "calc(" + Number(l.Value) + "px+" + Number(l.Percent) + "%)";
  }
}

std::string Color(const TTavraWebColor& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.Red, c.Green, c.Blue, c.Alpha);
  return buf;
}

// Maps a CSS property name to its printed value. Enumerated fields go through Keyword with the
// matching property id, since the stored number is an index into that property's own keyword list;
// pairing a field with another id would print a wrong word. A new property needs its own line
// here.
std::string Value(const TTavraElement& e, const std::string& name) {
  const TTavraCssProperties& c = e.GetCss();
  if (name == "display") return Keyword(psid_display, c.Display);
  if (name == "position") return Keyword(psid_position, c.Position);
  if (name == "float") return Keyword(psid_float, static_cast<int32_t>(c.Float));
  if (name == "white-space") return Keyword(psid_white_space, c.WhiteSpace);
  if (name == "text-align") return Keyword(psid_text_align, c.TextAlign);
  if (name == "visibility") return Keyword(psid_visibility, c.Visibility);
  if (name == "vertical-align") return Keyword(psid_vertical_align, c.VerticalAlign);
  if (name == "list-style-type") return Keyword(psid_list_style_type, c.ListStyleType);
  if (name == "font-style") return Keyword(psid_font_style, c.FontStyle);
  if (name == "font-size") return Number(c.FontSize()) + "px";
  if (name == "font-weight") return Length(c.FontWeight);
  if (name == "font-family") return c.FontFamily;
  if (name == "line-height") return Number(c.LineHeightPx) + "px";
  if (name == "color") return Color(c.Color);
  if (name == "opacity") return Number(c.Opacity);
  if (name == "text-decoration-line") return std::to_string(c.TextDecorationLine);
  if (name == "cursor") return c.Cursor;
  if (name == "width") return Length(c.Width);
  if (name == "height") return Length(c.Height);
  if (name == "margin-top") return Length(c.MarginTop);
  if (name == "margin-right") return Length(c.MarginRight);
  if (name == "margin-bottom") return Length(c.MarginBottom);
  if (name == "margin-left") return Length(c.MarginLeft);
  if (name == "padding-top") return Length(c.PaddingTop);
  if (name == "padding-right") return Length(c.PaddingRight);
  if (name == "padding-bottom") return Length(c.PaddingBottom);
  if (name == "padding-left") return Length(c.PaddingLeft);
  if (name == "border-top-width") return Length(c.BorderTop.Width);
  if (name == "border-right-width") return Length(c.BorderRight.Width);
  if (name == "border-bottom-width") return Length(c.BorderBottom.Width);
  if (name == "border-left-width") return Length(c.BorderLeft.Width);
  if (name == "border-top-color") return Color(c.BorderTop.Color);
  if (name == "text-indent") return Length(c.TextIndent);
  if (name == "background-color") {
    const auto* tag = dynamic_cast<const TTavraHtmlTag*>(&e);
    // Only HTML tags hold declarations, so other elements print "-", as does a tag whose
    // declaration is not a plain colour.
    if (!tag) return "-";
    const TTavraPropertyValue& v = tag->Declarations.GetProperty(psid_background_color);
    return v.Kind == vkColor ? Color(v.Color) : "-";
  }
  // Marks a property name this tool does not know.
  return "?";
}

void Dump(const TTavraElement& e, int depth, const std::vector<std::string>& properties, std::ostream& out) {
  std::string line(static_cast<size_t>(depth) * 2, ' ');
  if (IsDocumentTextRun(&e)) {
    // Comments count as text runs here, so they are dropped before their text is fetched.
    if (e.IsComment()) return;
    std::string text;
    e.GetText(text);
    out << line << '"' << text << "\"\n";
    return;
  }
  std::string name;
  e.GetTagName(name);
  line += name;
  if (const auto* tag = dynamic_cast<const TTavraHtmlTag*>(&e)) {
    // A negative id number means the element has none. Id and classes are appended like a
    // selector, for example div#main.note.
    if (tag->ElementId >= 0) line += "#" + IdToString(tag->ElementId);
    for (const std::string& c : tag->ClassNames) line += "." + c;
  }
  for (const std::string& p : properties) line += " " + p + "=" + Value(e, p);
  out << line << "\n";
  if (depth >= 600) return;  // the parser keeps trees shallower; this keeps the dump bounded anyway
  for (const TTavraElement* child : e.GetChildren())
    if (child) Dump(*child, depth + 1, properties, out);
}

// The test host as a screen, so that @media screen rules apply.
class TScreenHost : public tavra::testing::TTestHost {
 public:
  void GetMediaFeatures(TTavraMediaFeatures& media) override {
    // The base fills in every feature first; calling it after the assignment could overwrite the
    // media type.
    TTestHost::GetMediaFeatures(media);
    media.MediaType = kMediaTypeScreen;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: tavra-dump FILE [property ...]\n";
    return 2;
  }
  const auto text = tavra::tools::ReadInputFile(argv[1]);
  if (!text) return 1;
  // argc is at least 2 here, so the range is valid, and it is empty when only FILE was given.
  std::vector<std::string> properties(argv + 2, argv + argc);
  if (properties.empty()) properties = {"display", "font-size"};
  // Declared before the document, which is given its address, so that the host is destroyed after
  // it.
  TScreenHost host;
  auto document = TTavraDocument::CreateFromHtml(*text, &host, "", "");
  if (document->Root) Dump(*document->Root, 0, properties, std::cout);
  return 0;
}
