#pragma once
// URLs and "data:" URIs: splitting, composing, percent-decoding and resolving a reference
// against a base (RFC 3986's resolution with dot-segment removal); decoding "data:" URIs;
// converting a decoded picture into the premultiplied pixels the canvas takes. None of
// these raises on bad input.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavra {

// An empty part is an absent part.
struct TTavraUrl {
  std::string Text;
  std::string Scheme;
  std::string Authority;  // without "//"
  std::string Path;       // not decoded
  std::string Query;      // without "?"
  std::string Fragment;   // without "#"
};

bool IsUrlSchemeChar(char c);
TTavraUrl ParseUrl(std::string_view text);
TTavraUrl BuildUrl(std::string_view scheme, std::string_view authority, std::string_view path, std::string_view query,
                   std::string_view fragment);
// "%xx" as a byte, "+" as a space.
std::string UrlDecode(std::string_view text);
inline bool UrlHasScheme(const TTavraUrl& u) { return !u.Scheme.empty(); }
inline bool UrlHasAuthority(const TTavraUrl& u) { return !u.Authority.empty(); }
inline bool UrlHasPath(const TTavraUrl& u) { return !u.Path.empty(); }
inline bool UrlHasQuery(const TTavraUrl& u) { return !u.Query.empty(); }
inline bool UrlPathIsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string UrlDirectory(std::string_view path);
std::string JoinUrlPath(std::string_view directory, std::string_view name);
std::string MergeUrlPath(std::string_view basePath, std::string_view referencePath);
// For a path that begins with "/".
std::string RemoveDotSegments(std::string_view path);
TTavraUrl CombineUrl(const TTavraUrl& base, const TTavraUrl& reference);

// The bytes of a "data:" URI. The body is percent-decoded ("+" stays a plus sign); when
// the part before the first "," ends in ";base64" (any ASCII case) the decoded body is
// then read as Base64 (characters outside its alphabet skipped, "=" ends it). False for
// anything else: no "data:" prefix, no ",", or nothing decoded.
bool DecodeDataUri(std::string_view uri, std::string& bytes);
// Appends the percent-decoded bytes of text from the 1-based position start.
void PercentDecodeTo(std::string& out, std::string_view text, int64_t start);


}  // namespace tavra
