#pragma once
// The element classes of the structural tags (body, div, p, font, link, title, ol, ul, hr,
// base): their legacy presentational attributes become declarations, and link, title and
// base tell the host. A page never opens anything itself: a style sheet link reaches the
// host's ImportCss and a base URL its SetBaseUrl as written, once each, and the host
// decides what to fetch.
#include <memory>
#include <string>

#include "tavra/dom/htmltag.h"

namespace tavra {

class TTavraDocument;

// The element for a structural tag, or null for any other tag name.
std::unique_ptr<TTavraHtmlTag> CreateStructuralElement(const std::string& tagName, TTavraDocument* document);

// The font-size keyword index (1 x-small .. 6 xx-large) for a font element's size text;
// signed texts are relative to 3. Never overflows, whatever the digits.
int32_t LegacyFontSizeKeyword(const std::string& text);

}  // namespace tavra
