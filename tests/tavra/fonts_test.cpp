/*
 * Checks font description keys, the choice of an installed family from a CSS list, the parsing of
 * font-face rules, and the reading of family names out of font files. Most file tests build a
 * small font in memory with MakeFont, sometimes overwrite a field with the PutBe helpers, and pass
 * the bytes to ReadFontFamilyName through FamilyOf. Two tests use the DejaVu fonts installed on
 * the machine instead and call RequireDejaVu first. One of those compares the names read here with
 * the ones Pillow reports for the same files.
 */
#include "tavra/css/fonts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavra/css/cssparser.h"

namespace tavra {
namespace {

using TBytes = std::vector<uint8_t>;
constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

// Grows the buffer with zero bytes when the field lies past its end, so fields can be written at
// any offset and gaps read as zero. Bits of v above the low 16 are dropped: 0x12345 is stored as
// 23 45.
void PutBe16(TBytes& b, int64_t at, uint32_t v) {
  if (b.size() < static_cast<size_t>(at + 2)) b.resize(static_cast<size_t>(at + 2));
  b[static_cast<size_t>(at)] = static_cast<uint8_t>(v >> 8);
  b[static_cast<size_t>(at + 1)] = static_cast<uint8_t>(v);
}
// Two 16-bit writes, high half first, which gives big-endian order and lets PutBe16 do the
// growing.
void PutBe32(TBytes& b, int64_t at, uint32_t v) {
  PutBe16(b, at, v >> 16);
  PutBe16(b, at + 2, v & 0xFFFF);
}

struct TNameRecord {
  uint16_t Platform, Encoding, NameId;
  std::string Text;  // stored as given (Windows records: already UTF-16BE bytes)
};

// Right for ASCII only, since the high byte is always zero: "Mac" becomes the six bytes 00 4D 00
// 61 00 63. The braces build a two-character string, so the zero is kept and does not end the
// text.
std::string Utf16Be(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

// A font file with a "cmap" record first (the search must pass it) and a name table
// holding the given records.
TBytes MakeFont(const std::vector<TNameRecord>& records) {
  using namespace sfnt;
  TBytes b;
  PutBe32(b, 0, 0x00010000);
  PutBe16(b, kNumTables, 2);
  const int64_t second = kHeaderSize + kTableRecordSize;
  const int64_t nameTable = kHeaderSize + 2 * kTableRecordSize;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>("cmap"[i]));
  // Pads with zeros up to the second table record, so that the tag appended next lands exactly at
  // its start.
  b.resize(static_cast<size_t>(second));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>("name"[i]));
  // Only the offset is filled in. The record's checksum and length stay zero, so the tests below
  // expect a name even though no table length is given.
  PutBe32(b, second + kTableRecordOffset, static_cast<uint32_t>(nameTable));
  PutBe16(b, nameTable + kNameCount, static_cast<uint32_t>(records.size()));
  // Counted from the start of the name table, not of the file: the strings follow directly after
  // the last record.
  const int64_t stringArea = kNameHeaderSize + kNameRecordSize * static_cast<int64_t>(records.size());
  PutBe16(b, nameTable + kNameStringOffset, static_cast<uint32_t>(stringArea));
  int64_t textOffset = 0;
  std::string texts;
  for (size_t i = 0; i < records.size(); ++i) {
    const int64_t r = nameTable + kNameHeaderSize + kNameRecordSize * static_cast<int64_t>(i);
    PutBe16(b, r + kNameRecordPlatform, records[i].Platform);
    PutBe16(b, r + kNameRecordEncoding, records[i].Encoding);
    PutBe16(b, r + kNameRecordNameId, records[i].NameId);
    PutBe16(b, r + kNameRecordLength, static_cast<uint32_t>(records[i].Text.size()));
    // Counted from the start of the string area. Records "Mac" and Utf16Be("Windows") get offsets
    // 0 and 3 and lengths 3 and 14, in bytes.
    PutBe16(b, r + kNameRecordOffset, static_cast<uint32_t>(textOffset));
    textOffset += static_cast<int64_t>(records[i].Text.size());
    texts += records[i].Text;
  }
  // Appending puts the texts at the string area only because the buffer ends there: the string
  // offset is the last field of a record, and of the table header when there are no records.
  b.insert(b.end(), texts.begin(), texts.end());
  return b;
}

std::string FamilyOf(const TBytes& b) { return ReadFontFamilyName(b.data(), static_cast<int64_t>(b.size())); }

TEST(FontDescription, KeyAndInit) {
  TTavraFontDescription d;
  d.DecorationThickness = MakeCssLength(cssUnitsPx, 3);
  InitFontDescription(d);
  EXPECT_EQ(d.Weight, 400);
  EXPECT_EQ(d.EmphasisColor.IsCurrentColor, 1);
  EXPECT_FLOAT_EQ(d.DecorationThickness.Value, 3);  // not reset
  d.Family = "DejaVu Sans";
  d.Size = 16;
  d.EmphasisColor = BlackColor();
  d.EmphasisColor.Alpha = 255;
  EXPECT_EQ(FontDescriptionKey(d), "DejaVu Sans:sz=16:st=0:va=0:w=400:ephs=:ephc=000000FF:ephp=0");
  TTavraFontDescription e = d;
  // Decorations are left out of the key, so descriptions that differ only in line, style or colour
  // of decoration share one. The weight is part of it and must change it.
  e.DecorationLine = kDecorationUnderline | kDecorationLineThrough;
  e.DecorationStyle = 2;
  e.DecorationColor = MakeWebColor(255, 0, 0, 255);
  EXPECT_EQ(FontDescriptionKey(e), FontDescriptionKey(d));
  e.Weight = 700;
  EXPECT_NE(FontDescriptionKey(e), FontDescriptionKey(d));
}

// The families installed by fonts-dejavu-core, read from the files themselves.
std::set<std::string> InstalledDejaVuFamilies() {
  std::set<std::string> families;
  // Without this check directory_iterator would throw on a missing directory.
  if (!std::filesystem::is_directory(kDejaVuDir)) return families;
  for (const auto& f : std::filesystem::directory_iterator(kDejaVuDir)) {
    std::ifstream in(f.path(), std::ios::binary);
    const TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    families.insert(FamilyOf(bytes));
  }
  return families;
}

// Missing fonts are a failure where CI is set in the environment and a skip elsewhere. The
// function has to return void, because FAIL() and GTEST_SKIP() both use a plain return.
void RequireDejaVu() {
  if (!std::filesystem::is_directory(kDejaVuDir)) {
    if (std::getenv("CI")) FAIL() << "fonts-dejavu-core is not installed";
    GTEST_SKIP() << "needs fonts-dejavu-core";
  }
}

TEST(FontDescription, GenericFamiliesMapToInstalledFonts) {
  RequireDejaVu();
  const std::set<std::string> installed = InstalledDejaVuFamilies();
  const TTavraFontAvailable available = [&](const std::string& f) { return installed.count(f) != 0; };
  for (const char* generic : {"monospace", "SANS-SERIF", "serif", "cursive", "fantasy", "system-ui"})
    EXPECT_TRUE(installed.count(MapGenericFamily(generic))) << generic << " -> " << MapGenericFamily(generic);
  EXPECT_EQ(MapGenericFamily("Open Sans"), "Open Sans");
  // The list is tried from left to right with quotes and outer spaces removed. Open Sans is not
  // available, so the generic monospace is mapped to its installed font.
  EXPECT_EQ(ResolveFontFamily("'Open Sans', monospace", available), "DejaVu Sans Mono");
  EXPECT_EQ(ResolveFontFamily(" \"DejaVu Serif\" ,serif", available), "DejaVu Serif");
  EXPECT_EQ(ResolveFontFamily("Nope, Serif", available), "DejaVu Serif");
  EXPECT_EQ(ResolveFontFamily("", available), "DejaVu Sans");
  EXPECT_EQ(ResolveFontFamily(",,,", available), "DejaVu Sans");
}

TEST(FontDescription, ResolveAndMonospace) {
  const TTavraFontAvailable none = [](const std::string&) { return false; };
  const TTavraFontAvailable serifOnly = [](const std::string& f) { return f == "DejaVu Serif"; };
  // DejaVu Sans is the last resort and is returned even when the predicate denies every font.
  EXPECT_EQ(ResolveFontFamily("'Open Sans', Serif", none), "DejaVu Sans");
  EXPECT_EQ(ResolveFontFamily("'Open Sans', Serif", serifOnly), "DejaVu Serif");
  EXPECT_EQ(ResolveFontFamily("'", serifOnly), "DejaVu Sans");
  EXPECT_TRUE(IsMonospaceFamily("'MonoSpace', serif"));
  EXPECT_TRUE(IsMonospaceFamily("  monospace "));
  // Only the first family in the list decides.
  EXPECT_FALSE(IsMonospaceFamily("serif, monospace"));
  EXPECT_FALSE(IsMonospaceFamily(""));
}

TEST(FontFace, RulesTable) {
  auto parse = [](const char* text) {
    TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
    return ParseFontFace(tokens, "http://x/css/");
  };
  // The local() source is passed over, leaving two. URLs stay as written, with the base URL kept
  // beside them, while the format loses its quotes and is lowercased.
  auto e = parse("font-family: My Font; src: url(a.ttf) format('TrueType'), local(x), url('b.woff')");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Family, "My Font");
  EXPECT_EQ(e->BaseUrl, "http://x/css/");
  ASSERT_EQ(e->Sources.size(), 2u);
  EXPECT_EQ(e->Sources[0].Url, "a.ttf");
  EXPECT_EQ(e->Sources[0].Format, "truetype");
  EXPECT_EQ(e->Sources[1].Url, "b.woff");
  EXPECT_EQ(e->Sources[1].Format, "");
  EXPECT_EQ(e->Weight, 400);
  EXPECT_FALSE(e->Italic);

  // Function names match in any case, format() also takes a bare identifier, and oblique counts as
  // italic.
  e = parse("font-family: \"Quoted Name\"; src: URL( \"c.otf\" ) format(opentype); font-weight: bold; font-style: Oblique");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Family, "Quoted Name");
  ASSERT_EQ(e->Sources.size(), 1u);
  EXPECT_EQ(e->Sources[0].Url, "c.otf");
  EXPECT_EQ(e->Sources[0].Format, "opentype");
  EXPECT_EQ(e->Weight, 700);
  EXPECT_TRUE(e->Italic);

  // Fractions round with halves going to the even number: 250.5 gives 250, 251.5 gives 252. Values
  // out of range and unsupported keywords fall back to 400.
  const struct {
    const char* Weight;
    int32_t Expected;
  } weights[] = {{"1200", 400}, {"bold", 700}, {"normal", 400}, {"300", 300}, {"250.5", 250},
                 {"251.5", 252}, {"0", 400}, {"-5", 400}, {"lighter", 400}, {"99999999999999", 400}};
  for (const auto& w : weights) {
    const std::string text = std::string("font-family: a; src: url(x); font-weight: ") + w.Weight;
    auto entry = parse(text.c_str());
    ASSERT_TRUE(entry) << w.Weight;
    EXPECT_EQ(entry->Weight, w.Expected) << w.Weight;
  }
  for (const char* bad : {"font-family: a", "src: url(a.ttf)", "font-family: ''; src: url(a)", "font-family: a; src: local(a)",
                          "font-family: 1; src: url(a)", ""})
    EXPECT_FALSE(parse(bad)) << bad;
}

// Each record reads platform, encoding, name id, text. A Windows record (platform 3) wins over a
// Macintosh one in either order, the first of two Macintosh records wins, and name ids other than
// 1 are ignored.
TEST(FontFile, NameTableRecords) {
  EXPECT_EQ(FamilyOf(MakeFont({{1, 0, 1, "Mac Only"}})), "Mac Only");
  EXPECT_EQ(FamilyOf(MakeFont({{1, 0, 1, "Mac"}, {3, 1, 1, Utf16Be("Windows")}})), "Windows");
  EXPECT_EQ(FamilyOf(MakeFont({{3, 1, 1, Utf16Be("Windows")}, {1, 0, 1, "Mac"}})), "Windows");
  EXPECT_EQ(FamilyOf(MakeFont({{1, 0, 1, "First"}, {1, 0, 1, "Second"}})), "First");
  EXPECT_EQ(FamilyOf(MakeFont({{3, 1, 2, Utf16Be("Regular")}, {1, 0, 4, "Full"}})), "");
  EXPECT_EQ(FamilyOf(MakeFont({})), "");
  // Windows names are UTF-16: letters beyond Latin-1 and surrogate pairs come out as
  // UTF-8, a lone surrogate as U+FFFD, an odd last byte is dropped.
  const std::string utf16("\x00M\x00\xF6\x65\xE5\xD8\x3D\xDE\x00\xD8\x00\x00!\x00", 15);
  // The explicit length of 15 keeps the zero bytes inside the literal and includes the odd one at
  // the end.
  EXPECT_EQ(FamilyOf(MakeFont({{3, 1, 1, utf16}})), "M\xC3\xB6\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD!");
}

TEST(FontFile, HostileFilesGiveNoName) {
  using namespace sfnt;
  const TBytes good = MakeFont({{3, 1, 1, Utf16Be("Good Family")}});
  ASSERT_EQ(FamilyOf(good), "Good Family");
  // Every truncation of a good file reads without touching bytes past its end.
  for (size_t n = 0; n < good.size(); ++n) {
    // A heap block of exactly n bytes lets a memory checker notice a read past the end, which
    // spare bytes in a larger buffer would hide.
    auto copy = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
    std::copy(good.begin(), good.begin() + static_cast<int64_t>(n), copy.get());
    const std::string name = ReadFontFamilyName(copy.get(), static_cast<int64_t>(n));
    EXPECT_TRUE(name.empty()) << n;
  }
  // These offsets repeat the layout MakeFont writes, so the two must change together.
  const int64_t nameRecord = kHeaderSize + kTableRecordSize;
  const int64_t nameTable = kHeaderSize + 2 * kTableRecordSize;
  const int64_t firstName = nameTable + kNameHeaderSize;
  const struct {
    const char* What;
    int64_t At;
    int Width;
    uint32_t Value;
  } patches[] = {
      {"table offset near 2^32", nameRecord + kTableRecordOffset, 32, 0xFFFFFFF0u},
      {"table offset past the end", nameRecord + kTableRecordOffset, 32, 0x1000},
      {"table count beyond the header", kNumTables, 16, 0xFFFF},
      {"string area past the end", nameTable + kNameStringOffset, 16, 0xFFFF},
      {"string offset past the end", firstName + kNameRecordOffset, 16, 0xFFF0},
      {"string length past the end", firstName + kNameRecordLength, 16, 0xFFFF},
  };
  for (const auto& p : patches) {
    TBytes bad = good;
    if (p.Width == 32) PutBe32(bad, p.At, p.Value);
    else PutBe16(bad, p.At, p.Value);
    // Spoiling the first letter of the tag keeps the reader from finding the table early, so it
    // walks on through the claimed 65535 records and has to stop at the end of the data.
    if (std::string(p.What) == "table count beyond the header") {
      // The count only matters once the records run out: a file without a name table.
      bad[static_cast<size_t>(nameRecord)] = 'x';
    }
    EXPECT_EQ(FamilyOf(bad), "") << p.What;
  }
  // A name count beyond the table: the scan stops at the end of the data (a Macintosh
  // record does not end the scan, so every counted record is looked at).
  TBytes many = MakeFont({{1, 0, 1, "Mac"}});
  PutBe16(many, nameTable + kNameCount, 0xFFFF);
  EXPECT_EQ(FamilyOf(many), "Mac");
  // Offsets whose 32-bit sum would wrap back into the file must not.
  TBytes wrap = good;
  // In 32 bits, 0xFFFFFFFF plus 2 would wrap to 1, a position inside the file.
  PutBe32(wrap, nameRecord + kTableRecordOffset, 0xFFFFFFFFu);
  EXPECT_EQ(FamilyOf(wrap), "");
  EXPECT_EQ(ReadFontFamilyName(nullptr, 100), "");
}

TEST(FontFile, InstalledDejaVuAgreesWithPillow) {
  RequireDejaVu();
  std::set<std::string> ours;
  std::string files;
  for (const char* f : {"DejaVuSans.ttf", "DejaVuSansMono-Bold.ttf", "DejaVuSerif-Italic.ttf"}) {
    const std::string path = std::string(kDejaVuDir) + "/" + f;
    std::ifstream in(path, std::ios::binary);
    const TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << path;
    const std::string name = FamilyOf(bytes);
    EXPECT_FALSE(name.empty()) << path;
    ours.insert(name);
    files += " " + path;
  }
  // Pillow (through FreeType) reads each file's family; the sets must agree. (The
  // condensed faces are left out: FreeType reports their typographic family, id 16.)
  const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import ImageFont\n"
                              "for p in sys.argv[1:]: print(ImageFont.truetype(p, 12).getname()[0])\"" + files;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::set<std::string> theirs;
  std::array<char, 256> line{};
  while (fgets(line.data(), line.size(), pipe)) {
    std::string s(line.data());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    theirs.insert(s);
  }
  // popen starts a shell, so a missing Python or Pillow shows only in the exit status, once the
  // output has been read. Under CI that status fails the next assertion instead of skipping.
  const int status = pclose(pipe);
  if (status != 0 && !std::getenv("CI")) GTEST_SKIP() << "needs python3-pil";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ours, theirs);
  // The bold file must give the plain family name, without its style.
  EXPECT_TRUE(ours.count("DejaVu Sans Mono"));
}

}  // namespace
}  // namespace tavra
