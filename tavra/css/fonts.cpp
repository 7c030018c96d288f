/*
 * Reduces font-related CSS and raw font file bytes to plain values. ParseFontFace lets the
 * declaration parser split a block, then reads each value from its tokens with ReadSources and
 * ReadWeight; what it can't use leaves the entry's earlier value or drops the entry. Family lists
 * are handled as text: ResolveFontFamily cuts at commas, maps each piece through MapGenericFamily
 * and asks the caller's test. ReadFontFamilyName works on bytes alone and checks each range with
 * Fits before reading it. No state is shared between calls.
 */
#include "tavra/css/fonts.h"

#include <cmath>

#include "tavra/css/cssparser.h"
#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"

namespace tavra {

namespace {

// The cast to unsigned char keeps UTF-8 bytes of 0x80 and above, which are negative in a signed
// char and would be trimmed as if below a space. The result is a view into the caller's text.
std::string_view TrimControls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The first non-blank child of a function block.
const TTavraCssToken* FirstArgument(const TTavraCssToken& function) {
  for (const auto& c : function.Children)
    if (c->Kind != kCssWhitespace) return c.get();
  return nullptr;
}

bool IsFunctionNamed(const TTavraCssToken& t, std::string_view lowerName) {
  return t.Kind == kCssFunctionBlock && SameAsLowerAscii(t.Value, lowerName);
}

// A token's text: an identifier's name, a string's or url's content, a dimension's unit;
// empty for plain numbers.
std::string_view TokenText(const TTavraCssToken& t) { return t.Value; }

// Each pass takes at most one source from a comma-separated entry. A token that is not a URL is
// stepped over singly, so local(A), url(b.ttf) passes the function, the comma and the blank, then
// yields b.ttf alone.
std::vector<TTavraFontFaceSrc> ReadSources(const TTavraCssTokenList& value) {
  std::vector<TTavraFontFaceSrc> sources;
  size_t i = 0;
  while (i < value.size()) {
    const TTavraCssToken& t = *value[i];
    std::string url;
    bool haveUrl = false;
    if (t.Kind == kCssUrl) {
      url = t.Value;
      haveUrl = true;
    } else if (IsFunctionNamed(t, "url")) {
      // A quoted address comes as a function block holding a string, an unquoted one as a single
      // kCssUrl token. A url() with no argument gives no source.
      if (const TTavraCssToken* arg = FirstArgument(t)) {
        url = UnquoteText(TokenText(*arg));
        haveUrl = true;
      }
    }
    ++i;
    if (!haveUrl) continue;
    TTavraFontFaceSrc src;
    src.Url = std::move(url);
    while (i < value.size() && value[i]->Kind == kCssWhitespace) ++i;
    // The format counts only when it follows the URL with nothing but whitespace between, and only
    // its first argument is read.
    if (i < value.size() && IsFunctionNamed(*value[i], "format"))
      if (const TTavraCssToken* arg = FirstArgument(*value[i])) src.Format = LowerCaseAscii(UnquoteText(TokenText(*arg)));
    // Whatever else stands before the next comma is dropped, so url(a.woff) format("woff") x,
    // url(b.ttf) gives exactly two sources.
    sources.push_back(std::move(src));
    while (i < value.size() && value[i]->Kind != ',') ++i;
    if (i < value.size()) ++i;
  }
  return sources;
}

// Weight stays 0 until a form matches, and 0 fails the final range test, so an unknown word such
// as "bolder" or a number out of range returns current.
int32_t ReadWeight(const TTavraCssToken& t, int32_t current) {
  const std::string text = LowerCaseAscii(TokenText(t));
  int64_t weight = 0;
  if (text == "normal") {
    weight = 400;
  } else if (text == "bold") {
    weight = 700;
  } else if (t.Kind == kCssNumber) {
    // The range is tested before the conversion, so a huge value never reaches the integer cast.
    // Halves round to even: 450.5 gives 450.
    if (t.Number >= 1 && t.Number <= 1000) weight = static_cast<int64_t>(std::nearbyint(t.Number));
  } else {
    const std::string_view s = text;
    // Reached by texts such as a quoted "700". The limit of nine digits keeps std::stoll from
    // throwing on overflow.
    bool digits = !s.empty() && s.size() <= 9;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (digits) weight = std::stoll(std::string(s));
  }
  return weight >= 1 && weight <= 1000 ? static_cast<int32_t>(weight) : current;
}

// Big-endian reads that the caller has bounds-checked.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// [position, position + count) lies inside the data; position and count are non-negative.
bool Fits(int64_t position, int64_t count, int64_t length) {
  // The sum is checked for overflow, so a wrapped end can't pass as small. An empty range that
  // starts exactly at the end of the data fits.
  int64_t end = 0;
  return position >= 0 && count >= 0 && !__builtin_add_overflow(position, count, &end) && end <= length;
}

}  // namespace

void InitFontDescription(TTavraFontDescription& d) {
  d.Family.clear();
  d.Size = 0;
  d.Style = kFontStyleNormal;
  d.Variant = kFontVariantNormal;
  // The struct itself starts at weight 0, so a fresh description gets the normal weight only
  // through this call.
  d.Weight = 400;
  d.DecorationLine = 0;
  d.DecorationStyle = kTextDecorationStyleSolid;
  d.DecorationColor = CurrentColorValue();
  d.EmphasisStyle.clear();
  d.EmphasisColor = CurrentColorValue();
  d.EmphasisPosition = 0;
}

// A new field that changes how text measures must be added here, or two different fonts would
// share one cache entry. The family list goes in as declared, so "A,B" and "A, B" give different
// keys.
std::string FontDescriptionKey(const TTavraFontDescription& d) {
  return d.Family + ":sz=" + std::to_string(d.Size) + ":st=" + std::to_string(d.Style) + ":va=" +
         std::to_string(d.Variant) + ":w=" + std::to_string(d.Weight) + ":ephs=" + d.EmphasisStyle +
         ":ephc=" + WebColorToHex(d.EmphasisColor) + ":ephp=" + std::to_string(d.EmphasisPosition);
}

// An unknown name keeps its case, and an empty one comes back empty, which ResolveFontFamily tests
// for.
std::string MapGenericFamily(std::string_view name) {
  const std::string lower = LowerCaseAscii(name);
  if (lower == "monospace") return "DejaVu Sans Mono";
  if (lower == "sans-serif" || lower == "cursive" || lower == "fantasy" || lower == "system-ui") return "DejaVu Sans";
  if (lower == "serif") return "DejaVu Serif";
  return std::string(name);
}

// Only a matching pair is removed: 'a' becomes a, while a text opening with ' and ending with "
// stays whole.
std::string UnquoteText(std::string_view text) {
  if (text.size() > 1 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::string ResolveFontFamily(std::string_view families, const TTavraFontAvailable& available) {
  size_t start = 0;
  // The bound includes the size itself, so an empty list or one ending in a comma yields an empty
  // piece, which is skipped below. The last piece sets start to size + 1 and ends the loop.
  while (start <= families.size()) {
    size_t comma = families.find(',', start);
    if (comma == std::string_view::npos) comma = families.size();
    std::string_view piece = TrimControls(families.substr(start, comma - start));
    if (piece.size() > 1 && (piece.front() == '"' || piece.front() == '\'')) piece = piece.substr(1, piece.size() - 2);
    const std::string mapped = MapGenericFamily(piece);
    // The test sees the mapped name: "Foo, monospace" asks for Foo, then DejaVu Sans Mono. An
    // empty std::function is never called, as that would throw, and the default is returned.
    if (!mapped.empty() && available && available(mapped)) return mapped;
    start = comma + 1;
  }
  return "DejaVu Sans";
}

// Looks at the first family alone, with or without quotes: "Monospace", serif is accepted, Arial,
// monospace is not.
bool IsMonospaceFamily(std::string_view families) {
  size_t i = 0;
  while (i < families.size() && (families[i] == ' ' || families[i] == '\t' || families[i] == '"' || families[i] == '\''))
    ++i;
  size_t end = i;
  while (end < families.size() && families[end] != ',' && families[end] != '"' && families[end] != '\'') ++end;
  return SameAsLowerAscii(TrimControls(families.substr(i, end - i)), "monospace");
}

std::unique_ptr<TTavraFontFaceEntry> ParseFontFace(const TTavraCssTokenList& block, const std::string& baseUrl) {
  std::vector<TTavraCssRawDeclaration> declarations;
  TTavraCssRawRuleList nested;  // rules inside a font-face block mean nothing
  ParseCssDeclarations(block, declarations, nested);
  auto entry = std::make_unique<TTavraFontFaceEntry>();
  entry->BaseUrl = baseUrl;
  for (const auto& d : declarations) {
    const std::string name = LowerCaseAscii(d.Name);
    // Guards the access to the first token just below.
    if (d.Value.empty()) continue;
    const TTavraCssToken& first = *d.Value[0];
    if (name == "font-family") {
      std::string family = UnquoteText(TokenText(first));
      // An unquoted name may span several identifiers; they are joined by one space however they
      // were spaced, and the first other token ends the name. Open   Sans, Foo gives "Open Sans".
      if (first.Kind == kCssIdent)
        for (size_t i = 1; i < d.Value.size(); ++i) {
          if (d.Value[i]->Kind == kCssWhitespace) continue;
          if (d.Value[i]->Kind != kCssIdent) break;
          family += ' ';
          family += d.Value[i]->Value;
        }
      entry->Family = std::move(family);
    } else if (name == "src") {
      // A later src replaces the whole earlier list instead of adding to it.
      entry->Sources = ReadSources(d.Value);
    } else if (name == "font-weight") {
      entry->Weight = ReadWeight(first, entry->Weight);
    } else if (name == "font-style") {
      const std::string style = LowerCaseAscii(TokenText(first));
      // Only the first token decides, so an angle after oblique is ignored; any other word turns
      // the flag off again.
      entry->Italic = style == "italic" || style == "oblique";
    }
  }
  if (entry->Family.empty() || entry->Sources.empty()) return nullptr;
  return entry;
}

std::string ReadFontFamilyName(const uint8_t* data, int64_t length) {
  using namespace sfnt;
  std::string name;
  if (!data || length < kHeaderSize) return name;
  const uint16_t tableCount = Be16(data + kNumTables);
  // -1 marks a table not found. Offsets are unsigned 32-bit values held in 64 bits, so a real one
  // is never negative.
  int64_t nameTable = -1;
  for (int64_t i = 0; i < tableCount; ++i) {
    const int64_t record = kHeaderSize + i * kTableRecordSize;
    if (!Fits(record, kTableRecordSize, length)) return name;
    const uint8_t* r = data + record;
    if (r[kTableRecordTag] == 'n' && r[kTableRecordTag + 1] == 'a' && r[kTableRecordTag + 2] == 'm' &&
        r[kTableRecordTag + 3] == 'e') {
      nameTable = Be32(r + kTableRecordOffset);
      break;
    }
  }
  if (nameTable < 0 || !Fits(nameTable, kNameHeaderSize, length)) return name;
  const uint16_t count = Be16(data + nameTable + kNameCount);
  // String offsets count from this point, not from the start of the file. It isn't checked here,
  // since each text's range is checked before it is read.
  const int64_t strings = nameTable + Be16(data + nameTable + kNameStringOffset);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t record = nameTable + kNameHeaderSize + i * kNameRecordSize;
    // Leaves the loop rather than the function, so a Macintosh name found earlier is still
    // returned.
    if (!Fits(record, kNameRecordSize, length)) break;
    const uint8_t* r = data + record;
    if (Be16(r + kNameRecordNameId) != kNameIdFamily) continue;
    const uint16_t platform = Be16(r + kNameRecordPlatform);
    const uint16_t encoding = Be16(r + kNameRecordEncoding);
    const int64_t textLength = Be16(r + kNameRecordLength);
    const int64_t text = strings + Be16(r + kNameRecordOffset);
    if (!Fits(text, textLength, length)) continue;
    // Returns at once, wherever the record stands, so it also beats a Macintosh name already
    // stored.
    if (platform == 3 && encoding == 1) {
      // UTF-16BE decoded to UTF-8, so a non-Latin family name compares equal to the
      // family a style sheet names; a lone surrogate becomes U+FFFD.
      std::string windows;
      // An odd last byte is ignored, since a unit needs two.
      for (int64_t k = 0; k + 1 < textLength; k += 2) {
        int32_t unit = Be16(data + text + k);
        if (unit >= 0xD800 && unit <= 0xDBFF && k + 3 < textLength) {
          const int32_t low = Be16(data + text + k + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of 2 passes the
            // low half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            k += 2;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        AppendUtf8(windows, unit);
      }
      return windows;
    }
    // The first such record with any text is kept, and the search goes on for a Windows one.
    if (platform == 1 && encoding == 0 && name.empty())
      name.assign(reinterpret_cast<const char*>(data + text), static_cast<size_t>(textLength));
  }
  return name;
}

}  // namespace tavra
