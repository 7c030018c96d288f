/*
 * Runs the clicks, measuring and painting of check boxes, radio buttons, push buttons and labels,
 * and picks the element class for a form tag. A click on a check box or radio button changes its
 * state first and then travels up the tree under a file-wide flag; a label that sees the flag
 * leaves its target alone, so one click does not act twice. Painting needs the host's native
 * canvas and a render item: the content box is worked out from the item, an invisible one ends the
 * drawing, and shapes are then filled from the frame inwards. Buttons add hover, pressed and
 * disabled looks and place their label last, over the face.
 */
#include "tavra/document/formcontrols.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/css/background.h"
#include "tavra/css/borders.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/document/rangecontrols.h"
#include "tavra/document/textfield.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

// TControlClickScope writes this flag and TTavraElLabel::OnClick reads it. It is one flag for all
// documents, so it describes whichever click is travelling at the moment.
bool controlClickInProgress = false;

// Clears the flag when the click has travelled, also when a host hook raises.
struct TControlClickScope {
  TControlClickScope() { controlClickInProgress = true; }
  ~TControlClickScope() { controlClickInProgress = false; }
  // A copy's destructor would clear the flag while the first scope's click is still travelling.
  TControlClickScope(const TControlClickScope&) = delete;
  TControlClickScope& operator=(const TControlClickScope&) = delete;
};

TTavraWebColor Rgb(uint32_t r, uint32_t g, uint32_t b) { return MakeWebColor(r, g, b, 255); }

// Bytes up to the space (codes below 33) off both ends.
std::string TrimControl(const std::string& text) {
  // The two ends form a half-open range, so a text of nothing but spaces ends with start equal to
  // end and gives an empty string. The casts matter for UTF-8 bytes of 128 and above: where char
  // is signed they are negative and would be trimmed as space.
  size_t start = 0, end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) < 33) ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) < 33) --end;
  return text.substr(start, end - start);
}

// The controls below set their state from markup only while this holds. A tag without a document
// gives false and keeps the state it has.
bool IsFullAttributePass(const TTavraHtmlTag& tag) { return tag.Document && tag.Document->CollectingCssTexts; }

// The element's content box moved by the drawing offset.
TTavraPosition ContentBox(const TTavraRenderItem* item, float x, float y) {
  return MakePosition(x + item->Pos.X, y + item->Pos.Y, item->Pos.Width, item->Pos.Height);
}

TTavraWebColor ResolvedColor(TTavraWebColor c, const TTavraCssProperties& css) {
  return c.IsCurrentColor ? css.Color : c;
}

struct TCheckColors {
  TTavraWebColor Frame, Fill;
};

TCheckColors CheckableColors(bool checked, bool disabled) {
  if (disabled) return checked ? TCheckColors{Rgb(120, 120, 120), Rgb(140, 140, 140)}
                               : TCheckColors{Rgb(140, 140, 140), Rgb(160, 160, 160)};
  return checked ? TCheckColors{Rgb(0, 97, 169), Rgb(0, 112, 201)} : TCheckColors{Rgb(160, 160, 160), Rgb(192, 192, 192)};
}

// Depth first in document order, without recursion.
template <typename Visit>
void WalkDescendants(TTavraElement* root, bool enterForms, Visit visit) {
  // A stack of elements still to visit. Children are pushed last to first, so the first is popped
  // next: for children A and B, with A1 inside A, the order is A, A1, B. The root itself is not
  // visited.
  std::vector<TTavraElement*> pending;
  for (auto it = root->Children.rbegin(); it != root->Children.rend(); ++it)
    if (*it) pending.push_back(*it);
  while (!pending.empty()) {
    TTavraElement* e = pending.back();
    pending.pop_back();
    // A true result ends the whole walk, not just this subtree.
    if (visit(e)) return;
    // The nested form itself has been visited by now; only its contents are left out. The root is
    // not tested here, so a walk that starts at a form does go through that form's children.
    if (!enterForms && e->GetTag() == psid_form) continue;
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
}

}  // namespace

bool ControlClickInProgress() { return controlClickInProgress; }

TTavraCanvas* GetNativeCanvas(const TTavraElement& element) {
  const TTavraDocument* d = element.GetDocument();
  return d && d->Container ? d->Container->GetNativeCanvas() : nullptr;
}

// Relies on the border styles that draw nothing being numbered no higher than kBorderStyleHidden.
// A declared style counts whatever its value, so a page that writes border-left-style: none also
// switches off the built-in look.
bool HasCustomBorder(const TTavraHtmlTag& tag) {
  return tag.GetCss().BorderLeft.Style > kBorderStyleHidden || tag.Declarations.HasProperty(psid_border_left_style);
}

bool HasCustomBackground(const TTavraHtmlTag& tag) {
  const TTavraBackground* bg = tag.GetCss().Background.get();
  return (bg && bg->Color.Alpha != 0) || tag.Declarations.HasProperty(psid_background_color);
}

bool ControlBoxVisible(const TTavraPosition& box, const TTavraPosition* clip) {
  // Written as negated comparisons so that a NaN size is refused along with zero and negative
  // ones.
  if (!(box.Width > 0) || !(box.Height > 0)) return false;
  return !clip || clip->Intersects(box.X, box.Y, box.Width, box.Height);
}

// ---- check boxes and radio buttons ----

void TTavraElCheckable::ParseOwnAttributes() {
  // State comes from the markup on building and on full restyles only; a state change
  // (hover, a click) reads attributes again and must not undo the user's click.
  if (!IsFullAttributePass(*this)) return;
  // Works in both directions: without the attribute a full pass also clears a check the user had
  // set.
  SetChecked(HasAttr("checked"));
  if (HasAttr("disabled")) SetPseudoClass(psid_disabled, true);
}

void TTavraElCheckable::GetContentSize(TTavraSizeF& size, float) {
  size.Width = 16;
  size.Height = 16;
}

std::unique_ptr<TTavraRenderItem> TTavraElCheckable::CreateRenderItem(TTavraRenderItem* parentItem) {
  // Null means that the control takes no part in layout, so callers have to accept it.
  if (Css->Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderInput>(this);
  item->SetParent(parentItem);
  return item;
}

void TTavraElCheckable::SetChecked(bool checked) {
  // The field and the pseudo class have to change together: Draw reads Checked, while style rules
  // match :checked. Change the state through this method rather than by writing the field.
  Checked = checked;
  SetPseudoClass(psid_checked, checked);
}

void TTavraElCheckable::BubbleControlClick() {
  TControlClickScope scope;
  // The qualified call goes straight to the base class. A virtual call would come back to the
  // control's own OnClick, which calls this method, and would not end.
  TTavraHtmlTag::OnClick();
}

void TTavraElCheckbox::ToggleCheckbox() {
  if (IsDisabled()) return;
  SetChecked(!Checked);
}

void TTavraElCheckbox::OnClick() {
  // The state changes before the click travels, so ancestors handling it find the new value. A
  // disabled box keeps its state, yet its click still goes up.
  ToggleCheckbox();
  BubbleControlClick();
}

void TTavraElCheckbox::GetDebugName(std::string& name) const {
  name = std::string("input type=\"checkbox\"") + (Checked ? " checked" : "");
}

void TTavraElCheckbox::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x,
                            float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition b = ContentBox(item, x, y);
  if (!ControlBoxVisible(b, clip)) return;
  // Shapes are laid out on a grid 24 units wide. At the standard 16 pixels u is 0.67, so the frame
  // starts 1.67 in and is 12.67 wide, the fill starts 2.33 in and is 11.33 wide, and a ring of
  // 0.67 stays visible between them.
  const float u = b.Width / 24;
  const TCheckColors colors = CheckableColors(Checked, IsDisabled());
  canvas->FillRoundRectUniform(colors.Frame, b.X + 2.5f * u, b.Y + 2.5f * u, b.Width - 5 * u, b.Height - 5 * u, 4 * u);
  canvas->FillRoundRectUniform(colors.Fill, b.X + 3.5f * u, b.Y + 3.5f * u, b.Width - 7 * u, b.Height - 7 * u, 4 * u);
  if (Checked)
    canvas->DrawPolyline({b.X + 7 * u, b.Y + 12 * u, b.X + 10 * u, b.Y + 15 * u, b.X + 17 * u, b.Y + 8 * u},
                         Rgb(255, 255, 255), 2 * u);
}

void TTavraElRadio::UncheckOtherRadios() {
  std::string group;
  GetAttr(group, "name", "");
  // A radio button without a name belongs to no group, so selecting it clears no other.
  if (group.empty()) return;
  TTavraElement* scope = nullptr;
  for (TTavraElement* e = Parent; e; e = e->GetParent())
    if (e->GetTag() == psid_form) {
      scope = e;
      break;
    }
  // Outside a form the group spans the whole tree, so the topmost ancestor becomes the scope.
  // Because the walk does not enter forms, buttons of the same name inside one keep their state.
  if (!scope) {
    scope = this;
    while (scope->GetParent()) scope = scope->GetParent();
  }
  WalkDescendants(scope, false, [&](TTavraElement* e) {
    auto* radio = dynamic_cast<TTavraElRadio*>(e);
    if (radio && radio != this) {
      std::string name;
      radio->GetAttr(name, "name", "");
      if (name == group) radio->SetChecked(false);
    }
    return false;
  });
}

void TTavraElRadio::SelectRadio() {
  // Clicking a checked radio button leaves it checked; it is cleared through another member of its
  // group or by a restyle from markup.
  if (IsDisabled() || Checked) return;
  UncheckOtherRadios();
  SetChecked(true);
}

void TTavraElRadio::OnClick() {
  SelectRadio();
  BubbleControlClick();
}

void TTavraElRadio::GetDebugName(std::string& name) const {
  name = std::string("input type=\"radio\"") + (Checked ? " checked" : "");
}

void TTavraElRadio::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition b = ContentBox(item, x, y);
  if (!ControlBoxVisible(b, clip)) return;
  const float u = b.Width / 24;
  const float cx = b.X + b.Width / 2, cy = b.Y + b.Height / 2;
  const TCheckColors colors = CheckableColors(Checked, IsDisabled());
  auto disc = [&](TTavraWebColor color, float r) { canvas->FillEllipse(color, cx - r, cy - r, 2 * r, 2 * r); };
  disc(colors.Frame, 9.5f * u);
  disc(colors.Fill, 8.5f * u);
  if (Checked) disc(Rgb(255, 255, 255), 4 * u);
}

// ---- buttons ----

void TTavraElButton::ParseOwnAttributes() {
  if (IsFullAttributePass(*this) && HasAttr("disabled")) SetPseudoClass(psid_disabled, true);
}

void TTavraElButton::OnClick() {
  // Unlike a disabled check box, a disabled button stops the click here, and its ancestors do not
  // get it.
  if (IsDisabled()) return;
  TTavraHtmlTag::OnClick();
}

std::string TTavraElButton::ButtonLabel(bool fallback) const {
  std::string text;
  AppendText(text);
  text = TrimControl(text);
  // The fallback word is returned before text-transform is applied, so it shows as "Button" even
  // under uppercase.
  if (text.empty()) return fallback ? "Button" : text;
  if (Css->TextTransform != kTextTransformNone)
    if (TTavraContainer* container = GetContainer()) container->TransformText(text, Css->TextTransform);
  return text;
}

void TTavraElButton::GetContentSize(TTavraSizeF& size, float) {
  // Measured with the fallback, so an empty button is as wide as the word "Button" even where Draw
  // shows no text. Without a canvas the width is an estimate from the byte count: "Submit" with a
  // ChWidth of 8 gives 48.
  const std::string label = ButtonLabel(true);
  if (TTavraCanvas* canvas = GetNativeCanvas(*this))
    size.Width = canvas->MeasureText(label, Css->Font);
  else
    size.Width = static_cast<float>(label.size()) * Css->FontMetrics.ChWidth;
  size.Height = Css->UsedLineHeight();
}

std::unique_ptr<TTavraRenderItem> TTavraElButton::CreateRenderItem(TTavraRenderItem* parentItem) {
  if (Css->Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderInput>(this);
  item->SetParent(parentItem);
  return item;
}

void TTavraElButton::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition content = ContentBox(item, x, y);
  if (!ControlBoxVisible(content, clip)) return;
  TTavraPosition pad = content;
  pad.Grow(item->Paddings);
  const TTavraCssProperties& css = *Css;
  const bool border = HasCustomBorder(*this), background = HasCustomBackground(*this);
  const bool disabled = IsDisabled();
  const bool plain = !border && !background;
  TTavraWebColor label = disabled ? Rgb(169, 169, 169) : css.Color;
  // An enabled button with a border or background from the page gets no face here, only its label,
  // so the hover and pressed colours below show on plain buttons alone. A disabled button gets a
  // face in either case.
  bool drawFace = disabled || plain;
  TTavraWebColor face = Rgb(239, 239, 239), frame = Rgb(185, 185, 185);
  if (disabled) {
    // HasCustomBackground can be true through a declaration alone, with no computed background
    // object, hence the second test before the pointer is used.
    face = background && css.Background ? css.Background->Color : Rgb(239, 239, 239);
    frame = border ? ResolvedColor(css.BorderLeft.Color, css) : Rgb(206, 206, 206);
  } else if (HasPseudoClass(psid_active)) {
    face = Rgb(200, 200, 200);
    frame = Rgb(150, 150, 150);
  } else if (HasPseudoClass(psid_hover)) {
    face = Rgb(228, 228, 228);
    frame = Rgb(170, 170, 170);
  }
  if (drawFace) {
    TTavraBorderRadii radii;
    if (css.RadiusTopLeftX.IsKeyword()) {
      radii.TopLeftX = radii.TopLeftY = radii.TopRightX = radii.TopRightY = 2;
      radii.BottomRightX = radii.BottomRightY = radii.BottomLeftX = radii.BottomLeftY = 2;
    } else {
      radii = ResolveBorderRadii(css, pad.Width, pad.Height);
    }
    float frameWidth = 1;
    if (border) {
      TTavraBorders widths;
      ResolveBorderWidths(widths, css);
      frameWidth = std::max(1.0f, widths.Left.Width);
    }
    canvas->FillRoundRect(radii, frame, pad.X, pad.Y, pad.Width, pad.Height);
    // The frame is filled as a full shape and the face laid over it, so the border is what stays
    // uncovered: a 60 x 20 box with a frame of 1 gets a 58 x 18 face.
    canvas->FillRoundRect(radii, face, pad.X + frameWidth, pad.Y + frameWidth, pad.Width - 2 * frameWidth,
                          pad.Height - 2 * frameWidth);
  }
  const std::string text = ButtonLabel(plain);
  if (text.empty()) return;
  const float tw = canvas->MeasureText(text, css.Font);
  // Centred unless text-align is among the tag's declarations: a box at 10, 80 wide, with a 50
  // wide label starts the text at 25. Left and right alignment use the content box instead and so
  // respect the padding.
  float tx = pad.X + (pad.Width - tw) / 2;
  const TTavraPropertyValue& align = Declarations.GetProperty(psid_text_align);
  if (align.Kind == vkKeyword) {
    switch (align.Keyword) {
      case kTextAlignLeft:
      case kTextAlignJustify:
      case kTextAlignWebkitLeft:
        tx = content.X;
        break;
      case kTextAlignRight:
      case kTextAlignWebkitRight:
        tx = content.Right() - tw;
        break;
      default: break;
    }
  }
  tx += css.TextIndent.Resolve(pad.Width);
  const float ty = pad.Y + (pad.Height - css.FontMetrics.Height) / 2;
  canvas->DrawText(text, css.Font, label, tx, ty, pad.Width, pad.Height);
}

void TTavraElInputButton::AppendText(std::string& text) const {
  // A value attribute wins even when empty, and then no default word is added. Without one, type
  // button adds nothing, which lets ButtonLabel fall back to "Button", and a missing type counts
  // as submit.
  const auto value = Attributes.find("value");
  if (value != Attributes.end()) {
    text += value->second;
    return;
  }
  std::string type;
  GetAttr(type, "type", "");
  type = LowerCaseAscii(type);
  if (type == "reset") text += "Reset";
  else if (type != "button") text += "Submit";
}

// ---- labels ----

TTavraElement* TTavraElLabel::LabelTarget() const {
  std::string target;
  GetAttr(target, "for", "");
  // An id that matches no element falls through to the search inside the label. One that matches
  // is returned whatever its kind, and OnClick then acts only on check boxes and radio buttons.
  if (!target.empty())
    if (TTavraElement* e = Document ? Document->FindById(target) : nullptr) return e;
  TTavraElement* found = nullptr;
  WalkDescendants(const_cast<TTavraElLabel*>(this), true, [&](TTavraElement* e) {
    if (dynamic_cast<TTavraElCheckable*>(e)) found = e;
    return found != nullptr;
  });
  return found;
}

void TTavraElLabel::OnClick() {
  // For a check box inside its label, the box has already toggled when its click arrives here;
  // toggling again would undo it. The target is changed through ToggleCheckbox or SelectRadio, not
  // OnClick, so no second click starts travelling.
  if (!controlClickInProgress) {
    TTavraElement* target = LabelTarget();
    if (auto* box = dynamic_cast<TTavraElCheckbox*>(target)) box->ToggleCheckbox();
    else if (auto* radio = dynamic_cast<TTavraElRadio*>(target)) radio->SelectRadio();
  }
  TTavraHtmlTag::OnClick();
}

// ---- the factory ----

std::unique_ptr<TTavraHtmlTag> CreateFormElement(const std::string& tagName, const TTavraAttributeMap& attributes,
                                                 TTavraDocument* document) {
  if (tagName == "button") return std::make_unique<TTavraElButton>(document);
  if (tagName == "label") return std::make_unique<TTavraElLabel>(document);
  if (tagName == "textarea") return std::make_unique<TTavraElTextArea>(document);
  if (tagName == "progress") return std::make_unique<TTavraElProgress>(document);
  if (tagName == "meter") return std::make_unique<TTavraElMeter>(document);
  if (tagName != "input") return nullptr;
  const auto found = attributes.find("type");
  // Tag names are compared as given and must arrive in lower case; the type is lowered here. A
  // missing type and an empty one both lead to a text field.
  const std::string type = found == attributes.end() ? std::string() : LowerCaseAscii(found->second);
  if (type == "checkbox") return std::make_unique<TTavraElCheckbox>(document);
  if (type == "radio") return std::make_unique<TTavraElRadio>(document);
  if (type == "range") return std::make_unique<TTavraElRange>(document);
  if (type.empty() || type == "text" || type == "password" || type == "search" || type == "email" || type == "url" ||
      type == "tel" || type == "number")
    return std::make_unique<TTavraElTextInput>(document);
  if (type == "submit" || type == "button" || type == "reset") return std::make_unique<TTavraElInputButton>(document);
  return nullptr;
}

}  // namespace tavra
