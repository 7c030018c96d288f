// VMDK text descriptor: parsing, the checks the readers make of it, the lines a writer
// starts from and its rewrite, and the spelling of extent names in its encoding.
#include <algorithm>
#include <cstring>

#include "engine/containers/vhdx.h"
#include "engine/containers/vmdk.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/utf8.h"

namespace pelmor {

namespace {

// Every character up to the space counts as white space.
bool IsWhite(char c) { return static_cast<unsigned char>(c) <= 32; }

// Lines are split at LF only, so the CR of a CRLF descriptor is removed here, since IsWhite counts
// every character up to the space.
std::string TrimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && IsWhite(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string TrimLeft(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsWhite(s[i])) ++i;
  return s.substr(i);
}

std::string Trim(const std::string& s) { return TrimLeft(TrimRight(s)); }

bool StartsWith(const std::string& s, const char* prefix) {
  // A search from the end that may begin no later than position 0 can match only there, so the
  // rest of the text is not scanned.
  return s.rfind(prefix, 0) == 0;
}

// The prefixes are case-sensitive and end in a space, so the access word must stand alone: "RW=1"
// is no extent line and is parsed as a key=value pair.
bool IsExtentLine(const std::string& trimmed) {
  return StartsWith(trimmed, "RW ") || StartsWith(trimmed, "RDONLY ") ||
         StartsWith(trimmed, "NOACCESS ");
}

// The next word (up to a single space) and the remainder trimmed on the left.
std::string TakeWord(std::string& rest) {
  // Callers pass text without leading white space, as a leading space would yield an empty word.
  // Extra spaces after the word vanish: "RW  4194304 SPARSE" gives "RW" and leaves "4194304
  // SPARSE".
  const size_t space = rest.find(' ');
  std::string word;
  if (space == std::string::npos) {
    word = rest;
    rest.clear();
  } else {
    word = rest.substr(0, space);
    rest = TrimLeft(rest.substr(space + 1));
  }
  return word;
}

// A signed decimal 64-bit integer; -1 when the text is none.
int64_t ParseSectors(const std::string& text) {
  // The text "-1" gives the same result as unreadable text. CheckExtent refuses both, because it
  // wants a count above zero.
  if (text.empty()) return -1;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return -1;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    // The magnitude is built as a positive number and the sign applied last, so the range is
    // symmetric: 9223372036854775807 is accepted, while 9223372036854775808 overflows and gives -1
    // with either sign.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return -1;
  }
  return negative ? -value : value;
}

bool IsAscii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Windows-1252 bytes 0x80..0x9F; the five undefined codes map to themselves.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Strict UTF-8 decoding; false on any malformed sequence.
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
  // The lead byte sets how many bytes follow and the least code point that length may carry. For
  // C3 A9, extra is 1 and cp starts at 3, then becomes (3 << 6) | 0x29 = 0xE9. On failure, out
  // keeps the code points decoded so far.
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t cp;
    uint32_t least;
    if (b < 0x80) {
      extra = 0, cp = b, least = 0;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The lead byte and its followers must all be inside the text, which keeps the loop below from
    // reading past the end.
    if (s.size() - i <= static_cast<size_t>(extra) && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Comparing with least refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte
    // sequence must reach. Surrogates and values past 0x10FFFF are refused too.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// A descriptor without a ddb.encoding entry matches no name, so non-ASCII file names can then be
// neither encoded nor decoded.
bool EncodingIs(const TVmdkDescriptor& d, const char* name) {
  std::string value;
  return d.FindValue("ddb.encoding", value) && SameTextAscii(value, name);
}

}  // namespace

bool HasDescriptorHeading(const std::string& text) {
  const size_t lf = text.find('\n');
  const std::string first = lf == std::string::npos ? text : text.substr(0, lf);
  if (first.empty() || first[0] != '#') return false;
  // Only spaces are dropped, so "# Disk DescriptorFile" becomes "#DISKDESCRIPTORFILE". A CR left
  // at the end does no harm, as the search is for a substring.
  std::string squeezed;
  for (char c : first)
    if (c != ' ') squeezed += UpperAscii(c);
  return squeezed.find("DISKDESCRIPTORFILE") != std::string::npos;
}

// Splits the text into Lines, then sorts each line into ExtentLines or Entries. Extents stays
// empty until ParseExtents is called.
TVmdkDescriptor::TVmdkDescriptor(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      // The text after the last LF, possibly empty, becomes the final line.
      Lines.push_back(TrimRight(text.substr(start)));
      break;
    }
    Lines.push_back(TrimRight(text.substr(start, lf - start)));
    start = lf + 1;
  }
  // A final LF ends the last line and starts no new one, so the empty piece after it is dropped.
  // Just one goes: "a\n\n" keeps "a" and one blank line, and JoinDescriptorLines restores both.
  if (Lines.size() > 1 && !text.empty() && text.back() == '\n' && Lines.back().empty())
    Lines.pop_back();
  // Checked before the lines are parsed, so that a text of another kind is reported by its heading
  // and not by its first odd line.
  if (!HasDescriptorHeading(text))
    throw EParseError("The descriptor does not start with \"# Disk DescriptorFile\"");
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string line = Trim(Lines[i]);
    if (line.empty() || line[0] == '#') continue;
    // Tested before the search for "=", because a file name in an extent line may contain one.
    if (IsExtentLine(line)) {
      // Indexes into Lines are stored in ascending order; RewriteLines relies on the first being
      // the topmost extent line.
      ExtentLines.push_back(static_cast<int32_t>(i));
      continue;
    }
    // The first "=" divides the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw EParseError(Format(
          "Descriptor line \"%s\" is neither an extent nor a key=value pair", {line}));
    TVmdkDescriptorEntry entry;
    entry.Key = TrimRight(line.substr(0, eq));
    entry.Value = TrimLeft(line.substr(eq + 1));
    // One surrounding pair of quotes is removed. The size test keeps a lone quote, which is both
    // front and back, as it is.
    if (entry.Value.size() > 1 && entry.Value.front() == '"' && entry.Value.back() == '"')
      entry.Value = entry.Value.substr(1, entry.Value.size() - 2);
    // The first createType line is recorded, which is also the one FindValue reads, so
    // RewriteLines replaces the line whose value CreateType returns.
    if (CreateTypeLine < 0 && SameTextAscii(entry.Key, "createType"))
      CreateTypeLine = static_cast<int32_t>(i);
    if (EncodingLine < 0 && SameTextAscii(entry.Key, "ddb.encoding"))
      EncodingLine = static_cast<int32_t>(i);
    Entries.push_back(std::move(entry));
  }
  if (CreateTypeLine < 0) throw EParseError("The descriptor names no createType");
}

bool TVmdkDescriptor::FindValue(const std::string& key, std::string& value) const {
  for (const TVmdkDescriptorEntry& entry : Entries) {
    if (entry.Key.size() == key.size() && SameTextAscii(entry.Key, key)) {
      value = entry.Value;
      return true;
    }
  }
  // A miss empties value, which lets CreateType, Cid and Details ignore the result and use an
  // empty string for an absent key.
  value.clear();
  return false;
}

std::string TVmdkDescriptor::CreateType() const {
  std::string value;
  FindValue("createType", value);
  return value;
}

std::string TVmdkDescriptor::Cid() const {
  std::string value;
  FindValue("CID", value);
  return value;
}

// The index counts extent lines, not lines of the text, and must be below ExtentCount().
std::string TVmdkDescriptor::ExtentLineText(int32_t index) const {
  return Trim(Lines[static_cast<size_t>(ExtentLines[static_cast<size_t>(index)])]);
}

// Each line is consumed from the left: access, sector count, kind, name, remainder. Starting from
// an empty list makes a repeated call harmless.
void TVmdkDescriptor::ParseExtents() {
  Extents.clear();
  for (int32_t i = 0; i < ExtentCount(); ++i) {
    const std::string line = ExtentLineText(i);
    std::string rest = line;
    TVmdkExtent extent;
    extent.Access = TakeWord(rest);
    const std::string sectors = TakeWord(rest);
    // Something must follow the sector count. "RW 100" fails here, while "RW 100 SPARSE" passes
    // with an empty, unquoted name that CheckExtent refuses.
    if (sectors.empty() || rest.empty())
      throw EParseError(Format("Malformed extent line \"%s\"", {line}));
    extent.Sectors = ParseSectors(sectors);
    extent.Kind = TakeWord(rest);
    size_t close;
    // A quoted name may contain spaces and ends at the next quote. Without a closing quote the
    // name is taken as a plain word, its opening quote included, and Quoted stays false.
    if (!rest.empty() && rest[0] == '"' && (close = rest.find('"', 1)) != std::string::npos) {
      extent.FileName = rest.substr(1, close - 1);
      extent.Quoted = true;
      rest = TrimLeft(rest.substr(close + 1));
    } else {
      extent.FileName = TakeWord(rest);
      extent.Quoted = false;
    }
    extent.Rest = Trim(rest);
    Extents.push_back(std::move(extent));
  }
}

// ParseExtents must have run, since Extents is indexed directly. The kind is judged before the
// access, so a read-only extent of another kind is refused for its kind.
void TVmdkDescriptor::CheckExtent(int32_t index, bool needFile) const {
  const TVmdkExtent& extent = Extents[static_cast<size_t>(index)];
  const std::string line = ExtentLineText(index);
  if (!SameTextAscii(extent.Kind, "SPARSE"))
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("The extent \"%s\" is not a sparse extent; only sparse extents are "
                           "supported",
                           {line}));
  if (!SameTextAscii(extent.Access, "RW"))
    throw EDeclined(TReasonKind::rkSnapshot,
                    Format("The extent \"%s\" is read-only or inaccessible: a snapshot chain; "
                           "merge the chain first",
                           {line}));
  // Also catches the -1 that ParseSectors returns for a word that is no integer.
  if (extent.Sectors <= 0)
    throw EParseError(Format("The extent line \"%s\" states no sector count", {line}));
  // With needFile false a quoted but empty name passes, such as the placeholder written by
  // DefaultDescriptorLines.
  if (!extent.Quoted || (needFile && extent.FileName.empty()))
    throw EParseError(Format("The extent line \"%s\" names no file", {line}));
}

void TVmdkDescriptor::CheckIdentity() const {
  const std::string cid = Cid();
  // One to eight hex digits are accepted, so a CID written without leading zeros is still valid.
  bool cidValid = !cid.empty() && cid.size() <= 8;
  for (char c : cid)
    if (!IsHexDigit(c)) cidValid = false;
  if (!cidValid) throw EParseError("The descriptor carries no valid CID");
  std::string parentCid;
  if (!FindValue("parentCID", parentCid)) throw EParseError("The descriptor carries no parentCID");
  std::string hint;
  // The hint's presence is enough to refuse the disk, even when parentCID is ffffffff or the hint
  // is empty.
  if (!SameTextAscii(parentCid, "ffffffff") || FindValue("parentFileNameHint", hint))
    throw EDeclined(TReasonKind::rkSnapshot,
                    "Differencing disk (snapshot): the descriptor names a parent; merge it into "
                    "its parent first");
  for (const char* key : {"ddb.uuid.parent", "ddb.uuid.parentmodification"}) {
    std::string uuid;
    if (!FindValue(key, uuid)) continue;
    for (char c : uuid) {
      // Any nonzero hex digit means a real parent. A uuid made only of zeros and dashes passes as
      // no link.
      if ((c >= '1' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        throw EDeclined(TReasonKind::rkSnapshot,
                        "Differencing disk: VirtualBox links it to a parent; merge it into its "
                        "parent first");
    }
  }
  std::string track;
  if (FindValue("changeTrackPath", track))
    throw EDeclined(TReasonKind::rkUnsupported,
                    "The disk has changed block tracking, which a rebuild would invalidate; "
                    "disable it first");
}

std::string TVmdkDescriptor::Details() const {
  std::string cylinders, heads, sectors;
  FindValue("ddb.geometry.cylinders", cylinders);
  FindValue("ddb.geometry.heads", heads);
  FindValue("ddb.geometry.sectors", sectors);
  std::string text = Format("VMDK content id %s, geometry %s/%s/%s",
                            {LowerAscii(Cid()), cylinders, heads, sectors});
  std::string image;
  // The uuid part depends on the image uuid alone; a missing modification uuid is shown as empty.
  if (FindValue("ddb.uuid.image", image)) {
    std::string modification;
    FindValue("ddb.uuid.modification", modification);
    text += Format(", image uuid %s, modification uuid %s",
                   {LowerAscii(image), LowerAscii(modification)});
  }
  return text;
}

bool TVmdkDescriptor::EncodeFileName(const std::string& name, std::string& text) const {
  // Set first, so that each failing return below leaves the UTF-8 name in text.
  text = name;
  if (IsAscii(name)) return true;
  if (EncodingIs(*this, "UTF-8")) return true;
  if (!EncodingIs(*this, "windows-1252")) return false;
  std::vector<uint32_t> points;
  if (!DecodeUtf8(name, points)) return false;
  std::string bytes;
  for (uint32_t cp : points) {
    // These code points equal their windows-1252 byte, so U+00E9 becomes E9. The range 0x80..0x9F
    // is left to the table, where those bytes mostly stand for other characters.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      bytes += static_cast<char>(cp);
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32; ++k)
      if (kCp1252High[k] == cp) found = k;
    if (found < 0) return false;
    // The table position gives the byte: U+20AC is at 0 and becomes 0x80, U+201C is at 19 and
    // becomes 0x93.
    bytes += static_cast<char>(0x80 + found);
  }
  text = bytes;
  return true;
}

bool TVmdkDescriptor::DecodeFileName(const std::string& raw, std::string& name) const {
  name = raw;
  if (IsAscii(raw)) return true;
  if (EncodingIs(*this, "UTF-8")) {
    std::vector<uint32_t> points;
    // The name already holds the raw text; decoding serves only to check that it is valid UTF-8.
    return DecodeUtf8(raw, points);
  }
  if (!EncodingIs(*this, "windows-1252")) return false;
  std::string out;
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    // The inverse of EncodeFileName: 0x93 is looked up at 19 and gives U+201C, while a byte
    // outside 0x80..0x9F is its own code point. Every byte has a mapping, so this branch cannot
    // fail.
    AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b);
  }
  name = out;
  return true;
}

bool TVmdkDescriptor::AllLinesAscii() const {
  for (const std::string& line : Lines)
    if (!IsAscii(line)) return false;
  return true;
}

std::vector<std::string> TVmdkDescriptor::RewriteLines(const std::vector<std::string>& extentLines,
                                                       const std::string& createType,
                                                       bool addEncoding) const {
  std::vector<std::string> out;
  const int32_t firstExtent = ExtentLines.empty() ? -1 : ExtentLines.front();
  const std::string encodingLine = "ddb.encoding = \"UTF-8\"";
  for (size_t i = 0; i < Lines.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    // All new extent lines go in where the first old one stood, and every old one is skipped
    // below. The number of extents may therefore change while the surrounding comments keep their
    // place.
    if (index == firstExtent) out.insert(out.end(), extentLines.begin(), extentLines.end());
    bool isExtent = false;
    for (int32_t e : ExtentLines)
      if (e == index) isExtent = true;
    if (isExtent) continue;
    if (index == CreateTypeLine) {
      // A type that differs only in case keeps its source line, spelling and spacing included.
      if (!SameTextAscii(CreateType(), createType))
        out.push_back("createType=\"" + createType + "\"");
      else
        out.push_back(Lines[i]);
    } else if (index == EncodingLine && addEncoding) {
      out.push_back(encodingLine);
    } else {
      out.push_back(Lines[i]);
    }
  }
  // With no encoding line to replace in place, the new one goes at the end.
  if (addEncoding && EncodingLine < 0) out.push_back(encodingLine);
  return out;
}

std::vector<std::string> DescriptorLinesFor(const TContainer& source) {
  const auto* disk = dynamic_cast<const TVmdkDisk*>(&source);
  // A VMDK source keeps its lines, its CID among them. Other formats, and a piece without a
  // descriptor, fall through to new lines and a new id.
  if (disk != nullptr && disk->Descriptor() != nullptr) return disk->Descriptor()->Lines;
  return DefaultDescriptorLines(source.VirtualSize(), NewContentId());
}

std::vector<std::string> DefaultDescriptorLines(int64_t size, const std::string& cid) {
  // 516096 is 16 heads * 63 sectors * 512 bytes, matching the geometry lines below. A 1 GiB disk
  // gives 1073741824 / 516096 = 2080 cylinders, rounded down; from 8455200768 bytes on, the count
  // stays at 16383.
  const int64_t cylinders = std::min<int64_t>(size / 516096, 16383);
  // The lines satisfy the constructor and CheckIdentity when cid is valid. The extent line with
  // its empty name marks where RewriteLines puts the real one.
  return {VmdkDescriptorHeading,
          "version=1",
          "CID=" + cid,
          "parentCID=ffffffff",
          "createType=\"monolithicSparse\"",
          "",
          "# Extent description",
          VmdkExtentLine(size / 512, ""),
          "",
          "# The Disk Data Base",
          "#DDB",
          "",
          "ddb.virtualHWVersion = \"4\"",
          Format("ddb.geometry.cylinders = \"%d\"", {cylinders}),
          "ddb.geometry.heads = \"16\"",
          "ddb.geometry.sectors = \"63\"",
          "ddb.adapterType = \"ide\""};
}

std::string NewContentId() {
  TGuid guid;
  if (!CreateRandomGuid(guid)) throw EIOError("Cannot generate a content id");
  // The precision of 8 keeps leading zeros, so 0x1A2B becomes "00001a2b".
  return LowerAscii(Format("%.8x", {guid.D1}));
}

std::string JoinDescriptorLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

int64_t DescriptorTextLength(const std::vector<std::string>& lines) {
  int64_t length = 0;
  // The extra 1 is the LF that JoinDescriptorLines adds, so the two must change together: "ab" and
  // a blank line make 3 + 1 = 4 bytes.
  for (const std::string& line : lines) length += static_cast<int64_t>(line.size()) + 1;
  return length;
}

std::string VmdkExtentLine(int64_t sectors, const std::string& name) {
  // The name is inserted as given, so it must already be in the descriptor's encoding, and a
  // double quote inside it would end the name early in ParseExtents.
  return Format("RW %d SPARSE \"%s\"", {sectors, name});
}

}  // namespace pelmor
