// Feeds arbitrary text to the URL tools: parsing, resolving against a base (and the text as
// a base), percent-decoding and "data:" URIs; none may crash or grow beyond the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavra/dom/htmlentities.h"
#include "tavra/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavra::TTavraUrl url = tavra::ParseUrl(text);
  const tavra::TTavraUrl base = tavra::ParseUrl("http://a/b/c/d;p?q");
  (void)tavra::CombineUrl(base, url);
  (void)tavra::CombineUrl(url, base);
  (void)tavra::CombineUrl(url, url);
  (void)tavra::BuildUrl(url.Scheme, url.Authority, url.Path, url.Query, url.Fragment);
  (void)tavra::UrlDecode(text);
  (void)tavra::MergeUrlPath(url.Path, text);
  (void)tavra::RemoveDotSegments("/" + std::string(text));
  std::string bytes;
  (void)tavra::DecodeDataUri(text, bytes);
  tavra::TTavraEntityData entity;
  (void)tavra::LookupEntity(text, entity);
  return 0;
}
