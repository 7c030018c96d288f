#pragma once
// What a Pango layout draws beyond the characters it holds, for the window tests of labels
// that show file names.
#include <pango/pango.h>

namespace pelmor::toolkit::test {

// Glyphs the layout's lines draw beyond the characters they hold: a hyphen Pango put where
// it broke a line inside a word. Counts right for text whose every character is a glyph of
// its own (no ligatures, no combining marks); `lines` gets the number of lines.
inline int AddedGlyphs(PangoLayout* layout, int& lines) {
  int added = 0;
  lines = 0;
  const char* text = pango_layout_get_text(layout);
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    auto* line = static_cast<PangoLayoutLine*>(l->data);
    ++lines;
    int glyphs = 0;
    for (GSList* r = line->runs; r; r = r->next) glyphs += static_cast<PangoGlyphItem*>(r->data)->glyphs->num_glyphs;
    added += glyphs - static_cast<int>(g_utf8_strlen(text + line->start_index, line->length));
  }
  return added;
}

}  // namespace pelmor::toolkit::test
