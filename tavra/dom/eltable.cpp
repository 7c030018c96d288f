/*
 * Translates the presentational HTML attributes of tables, rows and cells into CSS declarations on
 * the same element. The table also keeps its cellpadding, border and rules values, which each cell
 * reads by walking up to its nearest table. A table's attributes therefore have to be parsed
 * before those of its cells, and a cell must already be linked into the tree to pick them up.
 */
#include "tavra/dom/eltable.h"

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// An empty result stands for both a missing and an empty attribute; the border handling uses
// HasAttr where that difference matters.
std::string Attr(const TTavraElement& e, std::string_view name) {
  std::string value;
  e.GetAttr(value, name, "");
  return value;
}

void AddColor(TTavraHtmlTag& e, std::string_view attribute) {
  const std::string value = Attr(e, attribute);
  if (value.empty()) return;
  const std::string css = LegacyColorToCss(value);
  if (!css.empty()) e.Declarations.AddPropertyText(psid_background_color, css, std::string(), false);
}

void Add(TTavraHtmlTag& e, int32_t id, std::string_view text) {
  e.Declarations.AddPropertyText(id, text, std::string(), false);
}

// Accepts null and gives an empty name, which is how AppendChild comes to refuse a null child.
std::string TagNameOf(const TTavraElement* e) {
  std::string name;
  if (e) e->GetTagName(name);
  return name;
}

}  // namespace

// Starts at the parent, so a table never finds itself, and stops at the nearest table, so cells of
// a nested table follow the inner one.
TTavraElTable* FindTable(const TTavraElement* element) {
  for (TTavraElement* a = element ? element->GetParent() : nullptr; a; a = a->GetParent())
    if (auto* table = dynamic_cast<TTavraElTable*>(a)) return table;
  return nullptr;
}

// A row passed directly is refused with false; it has to arrive inside a section such as tbody.
bool TTavraElTable::AppendChild(TTavraElement* child) {
  const std::string name = TagNameOf(child);
  if (name != "caption" && name != "colgroup" && name != "tbody" && name != "tfoot" && name != "thead") return false;
  return TTavraHtmlTag::AppendChild(child);
}

void TTavraElTable::ParseOwnAttributes() {
  AddNonZeroLengthFromHtml(psid_width, Attr(*this, "width"));
  AddLengthFromHtml(psid_height, Attr(*this, "height"));
  AddPxFromHtml(psid_border_spacing, Attr(*this, "cellspacing"));
  // A border attribute that is no number still asks for a border: one pixel.
  if (HasAttr("border")) AddPxFromHtmlOr(psid_border_width, Attr(*this, "border"), 1);
  AddColor(*this, "bgcolor");
  if (LowerCaseAscii(Attr(*this, "align")) == "center") {
    Add(*this, psid_margin_left, "auto");
    Add(*this, psid_margin_right, "auto");
  }
  // The value names the sides that keep their border, so the side branches switch off the others:
  // "above" drops right, bottom and left and leaves the top alone.
  const std::string frame = LowerCaseAscii(Attr(*this, "frame"));
  if (frame == "void") {
    Add(*this, psid_border_style, "none");
  } else if (frame == "border" || frame == "box") {
    Add(*this, psid_border_style, "solid");
  } else if (frame == "hsides") {
    Add(*this, psid_border_left_style, "none");
    Add(*this, psid_border_right_style, "none");
  } else if (frame == "vsides") {
    Add(*this, psid_border_top_style, "none");
    Add(*this, psid_border_bottom_style, "none");
  } else if (frame == "above") {
    Add(*this, psid_border_right_style, "none");
    Add(*this, psid_border_bottom_style, "none");
    Add(*this, psid_border_left_style, "none");
  } else if (frame == "below") {
    Add(*this, psid_border_top_style, "none");
    Add(*this, psid_border_right_style, "none");
    Add(*this, psid_border_left_style, "none");
  }
  // Lower-cased here because cells compare it exactly. For "groups" the table only collapses its
  // borders; cells add no lines of their own.
  Rules = LowerCaseAscii(Attr(*this, "rules"));
  CellPadding = Attr(*this, "cellpadding");
  BorderAttr = Attr(*this, "border");
  if (Rules == "all" || Rules == "rows" || Rules == "cols" || Rules == "groups")
    Add(*this, psid_border_collapse, "collapse");
}

void TTavraElTr::ParseOwnAttributes() {
  AddLengthFromHtml(psid_height, Attr(*this, "height"));
  const std::string align = Attr(*this, "align");
  if (!align.empty()) AddAlignFromHtml(align);
  const std::string valign = Attr(*this, "valign");
  if (!valign.empty()) Add(*this, psid_vertical_align, valign);
  AddColor(*this, "bgcolor");
}

void TTavraElTd::ParseOwnAttributes() {
  AddNonZeroLengthFromHtml(psid_width, Attr(*this, "width"));
  AddNonZeroLengthFromHtml(psid_height, Attr(*this, "height"));
  const std::string background = Attr(*this, "background");
  if (!background.empty()) Add(*this, psid_background_image, "url('" + background + "')");
  AddColor(*this, "bgcolor");
  // The cell's own align wins, then the parent's attribute, then a default by tag. A td in a row
  // with align "right" becomes right-aligned, and a th with neither is centred.
  const std::string align = Attr(*this, "align");
  const std::string parentAlign = GetParent() ? Attr(*GetParent(), "align") : std::string();
  if (!align.empty()) AddAlignFromHtml(align);
  else if (!parentAlign.empty()) AddAlignFromHtml(parentAlign);
  else Add(*this, psid_text_align, TagNameOf(this) == "th" ? "center" : "left");
  const std::string valign = Attr(*this, "valign");
  if (!valign.empty()) Add(*this, psid_vertical_align, valign);
  if (const TTavraElTable* table = FindTable(this)) {
    if (!table->CellPadding.empty()) AddPxFromHtml(psid_padding, table->CellPadding);
    // Only the exact text "0" removes the style; "5" gives inset, and an empty value adds nothing.
    if (table->BorderAttr == "0") Add(*this, psid_border_style, "none");
    else if (!table->BorderAttr.empty()) Add(*this, psid_border_style, "inset");
    // Placed after the border style because the CSS border shorthands set a style too, and among
    // equal declarations the later one wins.
    if (table->Rules == "all") {
      Add(*this, psid_border, "1px solid");
    } else if (table->Rules == "rows") {
      Add(*this, psid_border_top, "1px solid");
      Add(*this, psid_border_bottom, "1px solid");
    } else if (table->Rules == "cols") {
      Add(*this, psid_border_left, "1px solid");
      Add(*this, psid_border_right, "1px solid");
    }
  }
}

}  // namespace tavra
