/*
 * Turns presentational attributes such as bgcolor, align and size into style declarations, and
 * tells the host container about style sheets, links, the title and the base URL.
 * CreateStructuralElement picks the class for a tag, and the work then happens in
 * ParseOwnAttributes. Declarations are added each time the attributes are read. Calls to the host
 * wait for a pass in which the document collects CSS texts, and a flag in the element keeps each
 * from being repeated.
 */
#include "tavra/document/structural.h"

#include <cstdint>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/css/computed.h"
#include "tavra/css/keywords.h"
#include "tavra/document/document.h"

namespace tavra {

namespace {

// A colour that converts to nothing adds no declaration, so other style rules keep their effect.
void AddColor(TTavraHtmlTag& tag, int32_t id, const std::string& attribute) {
  const std::string css = LegacyColorToCss(attribute);
  if (!css.empty()) tag.Declarations.AddPropertyText(id, css, std::string(), false);
}

// A missing attribute reads as an empty string, so callers treat it like one written empty.
std::string Attr(const TTavraHtmlTag& tag, std::string_view name) {
  std::string value;
  tag.GetAttr(value, name, "");
  return value;
}

// Whole-tree attribute passes only: a state change reads attributes again and must not
// repeat what the host was told.
bool Collecting(const TTavraHtmlTag& tag) { return tag.Document && tag.Document->CollectingCssTexts; }

// Null for an element without a document or a document without a container; callers check before
// using it.
TTavraContainer* ContainerOf(const TTavraHtmlTag& tag) { return tag.Document ? tag.Document->Container : nullptr; }

// A decimal integer with an optional sign, saturating at +-2^31; false when there are no
// digits right after the sign or a character follows them.
bool ReadDecimal(const std::string& text, int64_t& value) {
  // value is written only on success, so a caller's preset survives bad text.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Once v reaches 2^31 further digits are checked but no longer added, so v stays far below
    // what 64 bits hold, however long the text.
    if (v < (int64_t{1} << 31)) v = v * 10 + (text[i] - '0');
  }
  value = negative ? -v : v;
  return true;
}

class TBodyTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsBody() const override { return true; }
  void ParseOwnAttributes() override {
    AddColor(*this, psid_background_color, Attr(*this, "bgcolor"));
    AddColor(*this, psid_color, Attr(*this, "text"));
  }
  // The base computes first, because the test below reads the finished Css.
  void ComputeStyles(bool recursive) override {
    TTavraHtmlTag::ComputeStyles(recursive);
    // Overflow on the body moves to the viewport when the root leaves it visible.
    if (Css->Overflow != kOverflowVisible && Parent && Parent->GetCss().Overflow == kOverflowVisible)
      MutableCss().Overflow = kOverflowVisible;
  }
};

class TAlignTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    const std::string align = Attr(*this, "align");
    if (!align.empty()) AddAlignFromHtml(align);
  }
};

class TFontTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    AddColor(*this, psid_color, Attr(*this, "color"));
    const std::string face = Attr(*this, "face");
    if (!face.empty()) Declarations.AddPropertyText(psid_font_family, face, std::string(), false);
    const std::string size = Attr(*this, "size");
    if (size.empty()) return;
    // LegacyFontSizeKeyword returns 1 to 6, so the first entry just fills index 0: size 3 gives
    // medium and size 6 xx-large. The table and that range must change together.
    static constexpr const char* kNames[] = {"x-small", "x-small", "small", "medium", "large", "x-large", "xx-large"};
    Declarations.AddPropertyText(psid_font_size, kNames[LegacyFontSizeKeyword(size)], std::string(), false);
  }
};

// A sheet with text goes to the document in each collecting pass. A link that is no style sheet,
// or whose import gave no text, is reported to the container instead, once.
class TLinkTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    if (!Collecting(*this)) return;
    TTavraContainer* container = ContainerOf(*this);
    const std::string href = Attr(*this, "href");
    if (SameTextAscii(Attr(*this, "rel"), "stylesheet") && !href.empty() && container) {
      // Asked once; a later whole-tree pass (a media change) reuses the answer.
      if (!asked_) {
        container->ImportCss(text_, href, baseUrl_);
        asked_ = true;
      }
      if (!text_.empty()) {
        // Passes the address of a member, so the text lasts as long as this element.
        Document->AddCssText(&text_, baseUrl_, Attr(*this, "media"));
        return;
      }
    }
    if (container && !linkReported_) {
      // Set before the call, so a pass started from within HandleLink would not report the link
      // again.
      linkReported_ = true;
      container->HandleLink(Document, this);
    }
  }

 private:
  bool asked_ = false, linkReported_ = false;
  std::string text_, baseUrl_;
};

// Only the element the document holds as its Title sets the caption, so further title elements
// have no effect. told_ is set once a container is there, which leaves a pass without one free to
// try again later.
class TTitleTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    if (!Collecting(*this) || !Document || Document->Title != this || told_) return;
    TTavraContainer* container = ContainerOf(*this);
    if (!container) return;
    std::string text;
    AppendText(text);
    told_ = true;
    container->SetCaption(text);
  }

 private:
  bool told_ = false;
};

class TOlTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    const std::string type = Attr(*this, "type");
    // Compared with case, since "a" and "A" name different styles; other values add no
    // declaration.
    const char* style = type == "1"   ? "decimal"
                        : type == "a" ? "lower-alpha"
                        : type == "A" ? "upper-alpha"
                        : type == "i" ? "lower-roman"
                        : type == "I" ? "upper-roman"
                                      : nullptr;
    if (style) Declarations.AddPropertyText(psid_list_style_type, style, std::string(), false);
    const std::string align = Attr(*this, "align");
    if (!align.empty()) AddAlignFromHtml(align);
  }
};

class TUlTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    // Case carries no meaning here, so it is folded, and the three accepted words serve directly
    // as the CSS value.
    const std::string type = LowerCaseAscii(Attr(*this, "type"));
    if (type == "disc" || type == "circle" || type == "square")
      Declarations.AddPropertyText(psid_list_style_type, type, std::string(), false);
    const std::string align = Attr(*this, "align");
    if (!align.empty()) AddAlignFromHtml(align);
  }
};

class THrTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    const std::string color = LegacyColorToCss(Attr(*this, "color"));
    const bool noshade = HasAttr("noshade");
    auto add = [this](int32_t id, const std::string& text) {
      Declarations.AddPropertyText(id, text, std::string(), false);
    };
    // A colour forces solid borders just as noshade does, so that the border colours set below
    // apply to a plain line.
    if (noshade || !color.empty()) {
      for (int32_t id : {psid_border_top_style, psid_border_right_style, psid_border_bottom_style,
                         psid_border_left_style})
        add(id, "solid");
    }
    if (!color.empty()) {
      for (int32_t id : {psid_border_top_color, psid_border_right_color, psid_border_bottom_color,
                         psid_border_left_color})
        add(id, color);
      add(psid_background_color, color);
    }
    const std::string size = Attr(*this, "size");
    if (!size.empty()) {
      // -1 stands for unreadable, and neither it nor 0 adds a height. Size 10 gives 8px, while 1
      // and 2 give 0px. Text such as "5px" does not read, as the whole trimmed value must be a
      // number.
      int64_t n = -1;
      if (!ReadDecimal(TrimSet(size, " \t\n\r\f"), n)) n = -1;
      if (n > 0) add(psid_height, std::to_string(n < 3 ? 0 : n - 2) + "px");
      // Height is 0px for both 1 and 2, so size 1 also drops the bottom border to come out thinner
      // than size 2.
      if (n == 1 && (noshade || !color.empty())) add(psid_border_bottom_width, "0px");
    }
    const std::string width = Attr(*this, "width");
    if (!width.empty()) AddLengthFromHtml(psid_width, width);
  }
};

// The container hears of the base once per element, and an empty href is passed over without using
// up that one call.
class TBaseTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override {
    const std::string href = Attr(*this, "href");
    TTavraContainer* container = ContainerOf(*this);
    if (!Collecting(*this) || href.empty() || !container || told_) return;
    told_ = true;
    container->SetBaseUrl(href);
  }

 private:
  bool told_ = false;
};

}  // namespace

// A sign makes the number relative to 3, so "+2" is 5 and "-1" is 2. Text that does not read
// counts as 3, with or without a sign. The result is held to 1 to 6: "+9" gives 12 and so 6, "-5"
// gives -2 and so 1. Limiting before the cast also keeps large numbers from overflowing 32 bits.
int32_t LegacyFontSizeKeyword(const std::string& text) {
  int64_t n = 0;
  const bool relative = !text.empty() && (text[0] == '+' || text[0] == '-');
  if (relative) n = ReadDecimal(text, n) ? 3 + n : 3;
  else if (!ReadDecimal(text, n)) n = 3;
  if (n <= 1) return 1;
  return n >= 6 ? 6 : static_cast<int32_t>(n);
}

// Names are matched exactly, so tagName must be in lower case. Null means the tag has no class
// here; otherwise the caller owns the element.
std::unique_ptr<TTavraHtmlTag> CreateStructuralElement(const std::string& tagName, TTavraDocument* document) {
  if (tagName == "body") return std::make_unique<TBodyTag>(document);
  if (tagName == "div" || tagName == "p") return std::make_unique<TAlignTag>(document);
  if (tagName == "font") return std::make_unique<TFontTag>(document);
  if (tagName == "link") return std::make_unique<TLinkTag>(document);
  if (tagName == "title") return std::make_unique<TTitleTag>(document);
  if (tagName == "ol") return std::make_unique<TOlTag>(document);
  if (tagName == "ul") return std::make_unique<TUlTag>(document);
  if (tagName == "hr") return std::make_unique<THrTag>(document);
  if (tagName == "base") return std::make_unique<TBaseTag>(document);
  return nullptr;
}

}  // namespace tavra
