/*
 * Shows inline SVG by writing the element's subtree back to markup and handing that text to a
 * renderer made by a registered factory. The first request for a size or a drawing triggers this,
 * and the result is kept for the element's later use. Without a factory or container the element
 * has no size and draws nothing, so registration has to come before the first layout.
 */
#include "tavra/document/elsvg.h"

#include <cmath>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/css/computed.h"
#include "tavra/layout/renderitem.h"
#include "tavra/style/customprops.h"

namespace tavra {

namespace {

TTavraInlineSvgFactory svgFactory = nullptr;

// Properties that may be declared in CSS and are passed on as attributes, since the renderer
// receives only the markup.
const int32_t kPresentationProperties[] = {psid_fill,         psid_stroke,         psid_stroke_width,
                                           psid_fill_opacity, psid_stroke_opacity, psid_fill_rule};

void AppendAttribute(std::string& out, const std::string& name, const std::string& value,
                     const TTavraElement* element) {
  out += ' ';
  out += name;
  out += "=\"";
  // References are replaced before escaping, so the substituted text is escaped too.
  out += XmlEscape(SubstituteVarReferences(value, element));
  out += '"';
}

// Leaves the tag open, because the caller decides between "/>" and ">".
void AppendStartTag(std::string& out, const TTavraHtmlTag& tag, const std::string& name) {
  out += '<';
  out += name;
  for (const auto& [attr, value] : tag.Attributes) AppendAttribute(out, attr, value, &tag);
  for (int32_t id : kPresentationProperties) {
    const std::string& property = IdToString(id);
    // The attribute was already written by the loop above, and XML forbids the same attribute
    // twice in one tag.
    if (tag.HasAttr(property)) continue;
    const TTavraPropertyValue& v = tag.Declarations.GetProperty(id);
    if (v.Kind == vkString) AppendAttribute(out, property, v.Text, &tag);
  }
}

}  // namespace

void RegisterInlineSvgFactory(TTavraInlineSvgFactory factory) { svgFactory = factory; }

// Works character by character, so inserted entities are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Quotes are covered because the result is also used inside attribute values.
std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SerializeSvgNode(const TTavraElement* root) {
  // Depth first with its own stack: a deep subtree never deepens the call stack.
  struct TFrame {
    const TTavraElement* Element;
    size_t Next;
    std::string Name;
  };
  std::string out;
  std::vector<TFrame> stack;
  // Writes a node's opening part and pushes a frame only if it has children, so the loop below
  // owes a closing tag to exactly the frames on the stack.
  auto enter = [&](const TTavraElement* e) {
    const auto* tag = dynamic_cast<const TTavraHtmlTag*>(e);
    if (!tag) {
      // A comment's text would turn into visible text: it is left out.
      if (e->IsComment()) return;
      std::string text;
      e->GetDisplayText(text);
      out += XmlEscape(text);
      return;
    }
    std::string name;
    tag->GetTagName(name);
    // A tag without a name is dropped together with its subtree.
    if (name.empty()) return;
    AppendStartTag(out, *tag, name);
    if (tag->Children.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    stack.push_back({e, 0, name});
  };
  if (root) enter(root);
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (top.Next < top.Element->Children.size()) {
      // Next moves on before enter runs, since enter may push a frame and move the vector's
      // storage, after which top must not be used.
      const TTavraElement* child = top.Element->Children[top.Next++];
      if (child) enter(child);
      continue;
    }
    out += "</" + top.Name + ">";
    stack.pop_back();
  }
  return out;
}

std::string InlineSvgText(const TTavraElement* element) {
  std::string text = SerializeSvgNode(element);
  if (text.find("xmlns") == std::string::npos) {
    const size_t at = text.find("<svg ");
    // Inserts right behind the five characters of "<svg ", ahead of the attributes already there.
    if (at != std::string::npos) text.insert(at + 5, std::string("xmlns=\"") + kSvgNamespace + "\" ");
  }
  return text;
}

TTavraElSvg::TTavraElSvg(TTavraDocument* document) : TTavraHtmlTag(document) {
  Css = InitialCss(kDisplayInlineBlock);
}

TTavraElSvg::~TTavraElSvg() = default;

void TTavraElSvg::EnsureSvgLoaded() {
  if (SvgLoaded) return;
  // Set before the attempt, so a failure is not retried on each layout or paint.
  SvgLoaded = true;
  TTavraContainer* container = GetContainer();
  if (!container || !svgFactory) return;
  std::unique_ptr<TTavraInlineSvgRenderer> renderer = svgFactory(container);
  if (!renderer) return;
  const std::string text = InlineSvgText(this);
  if (text.empty()) return;
  float width = 0, height = 0;
  const bool loaded = renderer->LoadFromText(text, width, height);
  // The reported size is kept even if loading fails, so layout still uses it; drawing needs the
  // renderer, which is stored only on success.
  Size.Width = width;
  Size.Height = height;
  if (loaded) Renderer = std::move(renderer);
}

void TTavraElSvg::GetContentSize(TTavraSizeF& size, float) {
  EnsureSvgLoaded();
  size = Size;
}

void TTavraElSvg::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) {
  EnsureSvgLoaded();
  if (!Renderer || !item) return;
  // Edges are rounded and the size is taken from them, so adjoining boxes leave no gap.
  const float left = std::round(item->Pos.X + x), top = std::round(item->Pos.Y + y);
  const float width = std::round(item->Pos.X + x + item->Pos.Width) - left;
  const float height = std::round(item->Pos.Y + y + item->Pos.Height) - top;
  if (clip && !clip->Intersects(left, top, width, height)) return;
  if (width <= 0 || height <= 0) return;
  // Passed on at each drawing because the text color can change after the markup was loaded.
  Renderer->SetCurrentColor(GetCss().Color);
  Renderer->Draw(left, top, width, height);
}

std::unique_ptr<TTavraRenderItem> TTavraElSvg::CreateRenderItem(TTavraRenderItem* parentItem) {
  if (GetCss().Display == kDisplayNone) return nullptr;
  // Uses the same kind of render item as a picture, which takes its size from GetContentSize.
  auto item = std::make_unique<TTavraRenderImage>(this);
  item->SetParent(parentItem);
  return item;
}

}  // namespace tavra
