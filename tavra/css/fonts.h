#pragma once
// Fonts as the style system sees them: the description of one font that computed style
// asks for, the key the document caches fonts under, the mapping of CSS generic families
// to the installed DejaVu families and the choice of the first available family of a list;
// and the page's font-face rules, read from their declaration blocks, with the family name
// read out of a TrueType or OpenType file. Nothing here raises: a malformed font-face block
// gives no entry, and an unreadable or truncated font file gives an empty family name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/colors.h"
#include "tavra/css/computed.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/lengths.h"

namespace tavra {

// Text-decoration-line bits.
enum : uint32_t { kDecorationUnderline = 1, kDecorationOverline = 2, kDecorationLineThrough = 4 };

struct TTavraFontDescription {
  std::string Family;  // the family list as declared
  int32_t Size = 0;    // pixels
  uint8_t Style = kFontStyleNormal;
  uint8_t Variant = kFontVariantNormal;
  int32_t Weight = 0;  // 100 to 900
  uint32_t DecorationLine = 0;
  TTavraCssLength DecorationThickness;
  uint8_t DecorationStyle = kTextDecorationStyleSolid;
  TTavraWebColor DecorationColor;
  std::string EmphasisStyle;  // as declared
  TTavraWebColor EmphasisColor;
  uint32_t EmphasisPosition = 0;
};

// Resets every field but DecorationThickness: weight 400, colours the current-colour marker.
void InitFontDescription(TTavraFontDescription& description);
// The decoration fields are not part of the key: fonts differ only by what they measure.
std::string FontDescriptionKey(const TTavraFontDescription& description);
// The installed family for a CSS generic family (ASCII case ignored); other names unchanged.
std::string MapGenericFamily(std::string_view name);
// The first family of the list that the test accepts (after generic mapping), else
// "DejaVu Sans". Commas split the list whether or not they are quoted.
using TTavraFontAvailable = std::function<bool(const std::string& family)>;
std::string ResolveFontFamily(std::string_view families, const TTavraFontAvailable& available);
bool IsMonospaceFamily(std::string_view families);
// A text longer than one character between matching single or double quotes loses them.
std::string UnquoteText(std::string_view text);

struct TTavraFontFaceSrc {
  std::string Url;
  std::string Format;  // lower case, empty when not given
};

// One font-face rule. The host fills the last four fields when it loads the face.
struct TTavraFontFaceEntry {
  std::string Family;
  int32_t Weight = 400;
  bool Italic = false;
  std::vector<TTavraFontFaceSrc> Sources;
  std::string BaseUrl;
  bool Loaded = false;
  bool LoadTried = false;
  uint64_t FontData = 0;
  std::string LoadedFamilyName;
};

// The font-face rules of one document, in the order they were read; never shrinks.
struct TTavraFontFaceRegistry {
  std::vector<std::unique_ptr<TTavraFontFaceEntry>> Entries;
};

// A font-face block's contents (nested or flat tokens); none unless it names a family
// and at least one url() source.
std::unique_ptr<TTavraFontFaceEntry> ParseFontFace(const TTavraCssTokenList& block, const std::string& baseUrl);

// Offsets inside a font file (big-endian numbers).
namespace sfnt {
constexpr int64_t kHeaderSize = 12;
constexpr int64_t kNumTables = 4;
constexpr int64_t kTableRecordSize = 16;
constexpr int64_t kTableRecordTag = 0;
constexpr int64_t kTableRecordOffset = 8;
constexpr int64_t kNameHeaderSize = 6;
constexpr int64_t kNameCount = 2;
constexpr int64_t kNameStringOffset = 4;
constexpr int64_t kNameRecordSize = 12;
constexpr int64_t kNameRecordPlatform = 0;
constexpr int64_t kNameRecordEncoding = 2;
constexpr int64_t kNameRecordNameId = 6;
constexpr int64_t kNameRecordLength = 8;
constexpr int64_t kNameRecordOffset = 10;
constexpr uint16_t kNameIdFamily = 1;
}  // namespace sfnt

// The family name (name id 1) of a TrueType or OpenType file in memory: the Windows
// Unicode record (decoded from UTF-16 to UTF-8) wins over a Macintosh Roman one (taken
// byte for byte). Every offset is summed in 64 bits and
// checked against the data; anything out of bounds gives "".
std::string ReadFontFamilyName(const uint8_t* data, int64_t length);

}  // namespace tavra
