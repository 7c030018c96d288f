/*
 * Gives each distinct name a small integer id, so that names can be compared as numbers. The
 * built-in names take the first ids, in table order, and other names get the next free id when
 * first interned. One table for the whole process holds the texts and a hash index over them;
 * names are never removed, so an id keeps its meaning until the program ends. StringToId folds
 * ASCII case before it interns, while InternName takes the text exactly as given.
 */
#include "tavra/base/stringid.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tavra {

namespace {

// In the order of TTavraStringId.
constexpr const char* kBuiltInNames[psid_BuiltInCount] = {
    "a",
    "abbr",
    "acronym",
    "address",
    "applet",
    "area",
    "article",
    "aside",
    "audio",
    "b",
    "base",
    "basefont",
    "bdi",
    "bdo",
    "bgsound",
    "big",
    "blink",
    "blockquote",
    "body",
    "br",
    "button",
    "canvas",
    "caption",
    "center",
    "cite",
    "code",
    "col",
    "colgroup",
    "data",
    "datalist",
    "dd",
    "del",
    "desc",
    "details",
    "dfn",
    "dialog",
    "dir",
    "div",
    "dl",
    "dt",
    "em",
    "embed",
    "fieldset",
    "figcaption",
    "figure",
    "footer",
    "foreignobject",
    "form",
    "frame",
    "frameset",
    "h1",
    "h2",
    "h3",
    "h4",
    "h5",
    "h6",
    "head",
    "header",
    "hgroup",
    "hr",
    "html",
    "i",
    "iframe",
    "image",
    "img",
    "input",
    "ins",
    "isindex",
    "kbd",
    "keygen",
    "label",
    "legend",
    "li",
    "link",
    "listing",
    "main",
    "malignmark",
    "map",
    "mark",
    "marquee",
    "math",
    "menu",
    "menuitem",
    "meta",
    "meter",
    "mglyph",
    "mi",
    "mn",
    "mo",
    "ms",
    "mtext",
    "multicol",
    "nav",
    "nextid",
    "nobr",
    "noembed",
    "noframes",
    "noscript",
    "object",
    "ol",
    "optgroup",
    "option",
    "output",
    "p",
    "param",
    "picture",
    "plaintext",
    "pre",
    "progress",
    "q",
    "rb",
    "rp",
    "rt",
    "rtc",
    "ruby",
    "s",
    "samp",
    "script",
    "search",
    "section",
    "select",
    "small",
    "source",
    "spacer",
    "span",
    "strike",
    "strong",
    "style",
    "sub",
    "summary",
    "sup",
    "svg",
    "table",
    "tbody",
    "td",
    "template",
    "textarea",
    "tfoot",
    "th",
    "thead",
    "time",
    "title",
    "tr",
    "track",
    "tt",
    "u",
    "ul",
    "var",
    "video",
    "wbr",
    "xmp",
    "annotation-xml",
    "-tag-before",
    "-tag-after",
    "before",
    "after",
    "root",
    "only-child",
    "only-of-type",
    "first-child",
    "first-of-type",
    "last-child",
    "last-of-type",
    "nth-child",
    "nth-of-type",
    "nth-last-child",
    "nth-last-of-type",
    "is",
    "not",
    "lang",
    "active",
    "hover",
    "checked",
    "disabled",
    "enabled",
    "focus",
    "focus-within",
    "empty",
    "background",
    "background-color",
    "background-image",
    "background-image-baseurl",
    "background-repeat",
    "background-origin",
    "background-clip",
    "background-attachment",
    "background-size",
    "background-position",
    "background-position-x",
    "background-position-y",
    "background-gradient",
    "border",
    "border-width",
    "border-style",
    "border-color",
    "border-spacing",
    "-tavra-border-spacing-x",
    "-tavra-border-spacing-y",
    "border-top",
    "border-right",
    "border-bottom",
    "border-left",
    "border-top-style",
    "border-right-style",
    "border-bottom-style",
    "border-left-style",
    "border-top-width",
    "border-right-width",
    "border-bottom-width",
    "border-left-width",
    "border-top-color",
    "border-right-color",
    "border-bottom-color",
    "border-left-color",
    "border-radius",
    "border-radius-x",
    "border-radius-y",
    "border-top-left-radius",
    "border-top-right-radius",
    "border-bottom-right-radius",
    "border-bottom-left-radius",
    "border-top-left-radius-x",
    "border-top-right-radius-x",
    "border-bottom-right-radius-x",
    "border-bottom-left-radius-x",
    "border-top-left-radius-y",
    "border-top-right-radius-y",
    "border-bottom-right-radius-y",
    "border-bottom-left-radius-y",
    "outline",
    "outline-width",
    "outline-style",
    "outline-color",
    "list-style",
    "list-style-type",
    "list-style-position",
    "list-style-image",
    "list-style-image-baseurl",
    "margin",
    "margin-top",
    "margin-right",
    "margin-bottom",
    "margin-left",
    "padding",
    "padding-top",
    "padding-right",
    "padding-bottom",
    "padding-left",
    "font",
    "font-family",
    "font-style",
    "font-variant",
    "font-variant-caps",
    "font-weight",
    "font-size",
    "line-height",
    "text-decoration",
    "text-decoration-style",
    "text-decoration-line",
    "text-decoration-color",
    "text-decoration-thickness",
    "text-emphasis",
    "text-emphasis-style",
    "text-emphasis-color",
    "text-emphasis-position",
    "white-space",
    "text-align",
    "vertical-align",
    "color",
    "width",
    "height",
    "min-width",
    "min-height",
    "max-width",
    "max-height",
    "position",
    "overflow",
    "overflow-x",
    "overflow-y",
    "display",
    "visibility",
    "user-select",
    "appearance",
    "box-sizing",
    "z-index",
    "float",
    "clear",
    "text-indent",
    "top",
    "right",
    "bottom",
    "left",
    "cursor",
    "content",
    "border-collapse",
    "table-layout",
    "text-transform",
    "transform",
    "transform-origin",
    "flex",
    "flex-flow",
    "flex-direction",
    "flex-wrap",
    "justify-content",
    "align-items",
    "align-content",
    "align-self",
    "flex-grow",
    "flex-shrink",
    "flex-basis",
    "gap",
    "row-gap",
    "column-gap",
    "grid-gap",
    "grid-row-gap",
    "grid-column-gap",
    "grid-template-columns",
    "grid-template-rows",
    "grid-column-start",
    "grid-column-end",
    "grid-row-start",
    "grid-row-end",
    "grid-column",
    "grid-row",
    "justify-items",
    "justify-self",
    "caption-side",
    "order",
    "opacity",
    "overflow-wrap",
    "word-wrap",
    "fill",
    "stroke",
    "stroke-width",
    "fill-opacity",
    "stroke-opacity",
    "fill-rule",
    "counter-reset",
    "counter-increment",
    "deg",
    "grad",
    "rad",
    "turn",
    "initial",
    "auto",
    "none",
    "linear-gradient",
    "repeating-linear-gradient",
    "radial-gradient",
    "repeating-radial-gradient",
    "conic-gradient",
    "repeating-conic-gradient",
    "charset",
    "layer",
    "import",
    "media",
    "font-face",
    "supports",
    "and",
    "or",
    "boolean",
    "plain",
    "range",
    "discrete",
    "integer",
    "length",
    "resolution",
    "ratio",
    "keyword",
    "orientation",
    "portrait",
    "landscape",
    "prefers-color-scheme",
    "light",
    "dark",
    "device-width",
    "device-height",
    "aspect-ratio",
    "device-aspect-ratio",
    "color-index",
    "monochrome",
};

// names[id] is the text of id, and each name has one slot pointing back to it. Ids come from the
// order of insertion, not from the hash, so a different std::hash would change only where slots
// lie.
struct TNameTable {
  std::deque<std::string> names;  // a deque keeps references stable as it grows
  // Open addressing over the names above: each slot holds an id and the low bits of its
  // name's hash, so a probe rarely compares text. A page of ten thousand class names costs
  // a slot each (at most half the slots are used) instead of a map node.
  struct TSlot {
    int32_t Id = -1;  // -1: empty
    // Only the low 32 bits are kept; equal values still need the text comparison in Find.
    uint32_t Hash = 0;
  };
  // The size stays a power of two, so that size - 1 works as a mask, and at least half the slots
  // stay empty, so that every probe meets an empty one and ends.
  std::vector<TSlot> slots;

  TNameTable() {
    // 1024 slots serve up to 512 built-in names; a longer list doubles the size until it is at
    // most half full.
    size_t size = 1024;
    while (size < 2 * static_cast<size_t>(psid_BuiltInCount)) size *= 2;
    slots.resize(size);
    for (int32_t i = 0; i < psid_BuiltInCount; ++i) {
      // Built-in names are appended without a search, so that position and id agree. The list must
      // therefore hold distinct names: a repeated one would get an id that Find never returns,
      // since it meets the earlier slot first.
      names.emplace_back(kBuiltInNames[i]);
      Place(i, HashOf(names.back()));
    }
  }

  static uint64_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The id of name, or -1.
  int32_t Find(std::string_view name) const {
    const uint64_t hash = HashOf(name);
    const size_t mask = slots.size() - 1;
    // Starts at the name's home slot and walks forward, wrapping at the end: with 1024 slots, 1023
    // is followed by 0.
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const TSlot& slot = slots[i];
      // An empty slot proves the name absent, because Place would have used it and no slot is ever
      // emptied singly. Removing names would break this.
      if (slot.Id < 0) return -1;
      if (slot.Hash == static_cast<uint32_t>(hash) && names[static_cast<size_t>(slot.Id)] == name) return slot.Id;
    }
  }

  int32_t Intern(std::string_view name) {
    const int32_t found = Find(name);
    if (found >= 0) return found;
    // The id is the count before the append, which is the index the new name is about to get.
    const auto id = static_cast<int32_t>(names.size());
    // The text is copied, so the caller's view may point to a temporary.
    names.emplace_back(name);
    // With 1024 slots the 512th name still fits, and the 513th doubles the index to 2048.
    if (names.size() * 2 > slots.size()) Grow();  // places every name, this one too
    else Place(id, HashOf(names.back()));
    return id;
  }

 private:
  // Takes the first free slot from the home position on. It does not look for an equal name, so
  // callers must know the name has no slot yet, and a free slot must exist or the walk would not
  // end.
  void Place(int32_t id, uint64_t hash) {
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots[i].Id >= 0) i = (i + 1) & mask;
    slots[i] = {id, static_cast<uint32_t>(hash)};
  }
  void Grow() {
    // A new size means a new mask and new home slots, so the index is emptied and refilled from
    // names. The ids and the stored texts do not move.
    slots.assign(slots.size() * 2, TSlot{});
    for (size_t id = 0; id < names.size(); ++id) Place(static_cast<int32_t>(id), HashOf(names[id]));
  }
};

TNameTable& Table() {
  // Built on first use, so initialisers of global variables can intern names whatever order they
  // run in. Only its construction is guarded by the language; threads that intern at the same time
  // need a lock of their own.
  static TNameTable table;
  return table;
}

// The two dashes alone do not count: "--" is treated as an ordinary name, "--x" as a custom
// property.
bool IsCustomPropertyName(std::string_view name) { return name.size() > 2 && name[0] == '-' && name[1] == '-'; }

// Lets callers skip the copy LowerAsciiCopy makes when there is nothing to fold, the usual case
// for lowercase markup.
bool HasUpperAscii(std::string_view name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

std::string LowerAsciiCopy(std::string_view name) {
  std::string out(name);
  // Only A to Z change, independent of locale; the bytes of UTF-8 characters stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

int32_t EmptyNameId = InternName("");
// "*" is not a built-in name, so its id lies past the built-in range and can differ with what was
// interned earlier. Until this initialiser has run the variable holds zero, which is the id of
// "a".
int32_t UniversalNameId = InternName("*");

std::string_view BuiltInName(int32_t id) {
  // Reads the constant array only, so it works without building the table. Ids of names added at
  // run time give an empty view here; IdToString knows those too.
  if (id < 0 || id >= psid_BuiltInCount) return {};
  return kBuiltInNames[id];
}

int32_t InternName(std::string_view name) { return Table().Intern(name); }

int32_t StringToId(std::string_view name) {
  // Custom property names keep their case, so "--Main" and "--main" get different ids, while "DIV"
  // and "div" share one. Built-in names must be lowercase in the table for this to find them, as
  // "foreignobject" is.
  if (IsCustomPropertyName(name) || !HasUpperAscii(name)) return InternName(name);
  return InternName(LowerAsciiCopy(name));
}

const std::string& IdToString(int32_t id) {
  static const std::string kEmpty;
  auto& table = Table();
  if (id < 0 || static_cast<size_t>(id) >= table.names.size()) return kEmpty;
  // The reference stays valid while the table lives: appending to a deque moves no element, and no
  // name is erased or changed.
  return table.names[static_cast<size_t>(id)];
}

bool IsCssPropertyName(std::string_view name) {
  if (IsCustomPropertyName(name)) return true;
  const auto& table = Table();
  // Find rather than Intern, so that asking about an unknown name does not add it to the table.
  const int32_t id = HasUpperAscii(name) ? table.Find(LowerAsciiCopy(name)) : table.Find(name);
  // Relies on the order of the ids: the properties stand together from "background" to
  // "counter-increment", so a new one must be placed between them. "deg", the next entry, is
  // already outside, and the -1 of an unknown name fails the lower bound.
  return id >= psid_background && id <= psid_counter_increment;
}

// Counts the built-in names too, and so equals the id the next new name will get.
int32_t NameCount() { return static_cast<int32_t>(Table().names.size()); }

}  // namespace tavra
