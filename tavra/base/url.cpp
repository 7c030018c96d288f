/*
 * Splits URLs into parts, rebuilds them, resolves a reference against a base, and decodes percent
 * escapes and data URIs. Resolution works on parts that are already parsed: it picks each part
 * from the reference or the base, merges and normalises the path, and has the full text put
 * together again. Data URIs take a separate path that goes from the raw string straight to bytes.
 * Malformed escapes are copied through as they stand instead of failing.
 */
#include "tavra/base/url.h"

namespace tavra {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet; other characters skipped; "=" ends the data; an incomplete final
// group gives the whole bytes it holds.
void DecodeBase64(std::string_view text, std::string& out) {
  // At most 12 bits are pending at once; older ones shifted up in bits have already been written
  // and are masked off. For "TQ==", 19 and 16 make 1232, and shifting by 4 gives 77, the letter M;
  // the 4 bits left over are dropped.
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

// Only s is folded, so suffix must be given in lower case.
bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsUrlSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

TTavraUrl ParseUrl(std::string_view s) {
  TTavraUrl url;
  url.Text = std::string(s);
  std::string_view rest = s;
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    // A slash, "?" or "#" before the first colon rules out a scheme, so "a/b:c" is parsed as a
    // plain path.
    for (size_t i = 0; i < colon; ++i)
      if (!IsUrlSchemeChar(rest[i])) {
        scheme = false;
        break;
      }
    if (scheme) {
      url.Scheme = std::string(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest = rest.substr(2);
    const size_t end = rest.find_first_of("/?#");
    url.Authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment must be cut off before the query is looked for, or the "?" in "p#a?b" would
  // wrongly start a query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.Query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.Path = std::string(rest);
  return url;
}

// Marks are written only for parts that are not empty, so "p?" parsed and rebuilt becomes "p".
// ParseUrl, by contrast, keeps its input unchanged in Text.
TTavraUrl BuildUrl(std::string_view scheme, std::string_view authority, std::string_view path, std::string_view query,
                   std::string_view fragment) {
  TTavraUrl url{"", std::string(scheme), std::string(authority), std::string(path), std::string(query),
                std::string(fragment)};
  if (!scheme.empty()) url.Text.append(scheme).append(":");
  if (!authority.empty()) url.Text.append("//").append(authority);
  url.Text.append(path);
  if (!query.empty()) url.Text.append("?").append(query);
  if (!fragment.empty()) url.Text.append("#").append(fragment);
  return url;
}

// Also turns "+" into a space, unlike PercentDecodeTo: "a%20b+c" gives "a b c". A "%" without two
// hex digits after it stays, as in "100%".
std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() + 0 + 0 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps the final slash, so "/a/b.html" gives "/a/"; a path without any slash gives ".".
std::string UrlDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash + 1));
}

std::string JoinUrlPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, since that would turn a relative name into an absolute path.
  if (!dir.empty() && !name.empty() && dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string MergeUrlPath(std::string_view basePath, std::string_view refPath) {
  if (UrlPathIsAbsolute(refPath)) return std::string(refPath);
  return JoinUrlPath(UrlDirectory(basePath), refPath);
}

// The path must begin with a slash, because the byte at pos is skipped without being checked.
// "/a/b/../c" grows to "/a/b", drops back to "/a" and ends as "/a/c".
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  size_t pos = 0;
  bool lastWasDot = false;
  while (pos < path.size()) {
    // path[pos] is a '/'; the segment runs to the next '/'.
    size_t end = path.find('/', pos + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos + 1, end - pos - 1);
    if (segment == "..") {
      const size_t slash = out.rfind('/');
      // Extra ".." segments at the root find nothing to remove and are ignored.
      if (slash != std::string::npos) out.erase(slash);
      lastWasDot = true;
    } else if (segment == ".") {
      lastWasDot = true;
    } else {
      out.push_back('/');
      out.append(segment);
      lastWasDot = false;
    }
    pos = end;
  }
  // A path ending in a dot segment names a directory, so "/a/b/.." gives "/a/" and not "/a".
  if (lastWasDot) out.push_back('/');
  return out;
}

// The cases run from the most complete reference to the least: own scheme, own authority, empty
// path, absolute path, relative path. Each later case relies on the earlier ones having returned.
// The fragment comes from ref in all of them; the base's is never inherited.
TTavraUrl CombineUrl(const TTavraUrl& base, const TTavraUrl& ref) {
  std::string path = ref.Path;
  if (UrlHasAuthority(ref) && UrlPathIsAbsolute(ref.Path) && ref.Path.find("/.") != std::string::npos)
    path = RemoveDotSegments(ref.Path);
  if (UrlHasScheme(ref)) {
    // An unchanged path returns ref itself, which keeps its original Text instead of a rebuilt
    // one.
    if (path == ref.Path) return ref;
    return BuildUrl(ref.Scheme, ref.Authority, path, ref.Query, ref.Fragment);
  }
  if (UrlHasAuthority(ref)) return BuildUrl(base.Scheme, ref.Authority, path, ref.Query, ref.Fragment);
  if (ref.Path.empty()) {
    // The base query is kept only when ref has neither path nor query, as with "#top".
    if (ref.Query.empty()) return BuildUrl(base.Scheme, base.Authority, base.Path, base.Query, ref.Fragment);
    return BuildUrl(base.Scheme, base.Authority, base.Path, ref.Query, ref.Fragment);
  }
  if (UrlPathIsAbsolute(ref.Path))
    return BuildUrl(base.Scheme, base.Authority, RemoveDotSegments(ref.Path), ref.Query, ref.Fragment);
  std::string merged = UrlHasAuthority(base) && base.Path.empty() ? "/" + ref.Path : MergeUrlPath(base.Path, ref.Path);
  if (UrlPathIsAbsolute(merged)) merged = RemoveDotSegments(merged);
  return BuildUrl(base.Scheme, base.Authority, merged, ref.Query, ref.Fragment);
}

void PercentDecodeTo(std::string& out, std::string_view s, int64_t start) {
  if (start < 1) start = 1;
  for (size_t i = static_cast<size_t>(start - 1); i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // "+" stays a plus sign in a data URI
    }
  }
}

bool DecodeDataUri(std::string_view uri, std::string& bytes) {
  bytes.clear();
  if (uri.size() < 6 || uri.substr(0, 5) != "data:") return false;
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = uri.substr(5, comma - 5);
  std::string body;
  // comma is a 0-based index and start is 1-based, so the byte after the comma is at comma + 2.
  // Escapes are undone before the base64 step, so a "%2B" reaches it as "+".
  PercentDecodeTo(body, uri, static_cast<int64_t>(comma) + 2);
  if (EndsWithIgnoringCase(header, ";base64")) DecodeBase64(body, bytes);
  else bytes = std::move(body);
  // An empty payload counts as failure, so true means at least one byte was produced.
  return !bytes.empty();
}

}  // namespace tavra
