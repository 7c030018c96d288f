#include "tavra/style/stylesharing.h"

#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/css/style.h"
#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"

namespace tavra {

namespace {

// A pass remembers at most this many styles; past it, it starts again, so a page of
// all-different elements costs no more than this.
constexpr size_t kMaxRemembered = 4096;
// Styles remembered under one key. Equal keys whose declarations still differ (values
// compared by identity, such as the tokens of each element's own style attribute) would
// otherwise pile up and be compared one by one for every later element.
constexpr ptrdiff_t kMaxPerKey = 4;

struct TTagEntry {
  std::shared_ptr<const TTavraCssProperties> Parent;  // kept alive: its address is part of the key
  std::shared_ptr<const TTavraCssProperties> Style;
  const TTavraHtmlTag* Source;
  const TTavraElement* Root;
  bool Replaced;
};

struct TTransition {
  TTavraStyle::TState From;  // its values kept alive: their address is part of the key
  const TTavraStyle* Rule;
  TTavraStyle::TState To;
};

struct TPass {
  int32_t Depth = 0;
  uint64_t Destroyed = 0;  // ElementsDestroyedCount when the entries were checked
  std::unordered_multimap<uint64_t, TTagEntry> Tags;
  std::unordered_map<const TTavraCssProperties*, std::pair<std::shared_ptr<const TTavraCssProperties>,
                                                           std::shared_ptr<const TTavraCssProperties>>>
      Runs;
  // The same run styles by a hash of what they hold.
  std::unordered_multimap<uint64_t, std::shared_ptr<const TTavraCssProperties>> RunsByValue;
  // Declared values by a hash of their ids, values and orders.
  std::unordered_multimap<uint64_t, std::shared_ptr<const TTavraStyle::TValues>> Values;
  // What a rule made of a style: by the style's state before and the rule.
  std::unordered_multimap<uint64_t, TTransition> Transitions;
};

TPass pass;
bool enabled = true;
uint64_t hits = 0;
uint64_t looks = 0;
uint64_t declarationHits = 0;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}
uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

uint64_t HashLength(const TTavraCssLength& l) {
  uint64_t h = Mix(Bits(l.Value), Bits(l.Percent));
  h = Mix(h, static_cast<uint64_t>(l.Keyword) ^ (static_cast<uint64_t>(l.Units) << 32));
  h = Mix(h, static_cast<uint64_t>(l.HasKeyword) | (static_cast<uint64_t>(l.MathKind) << 8) |
                 (static_cast<uint64_t>(static_cast<uint8_t>(l.ArgCount)) << 16));
  for (int i = 0; i < 2; ++i) h = Mix(h, Bits(l.ArgValues[i]) | (Bits(l.ArgPercents[i]) << 32));
  return h;
}

bool SameLength(const TTavraCssLength& a, const TTavraCssLength& b) {
  return Bits(a.Value) == Bits(b.Value) && Bits(a.Percent) == Bits(b.Percent) && a.Keyword == b.Keyword &&
         a.Units == b.Units && a.HasKeyword == b.HasKeyword && a.MathKind == b.MathKind &&
         a.ArgCount == b.ArgCount && Bits(a.ArgValues[0]) == Bits(b.ArgValues[0]) &&
         Bits(a.ArgValues[1]) == Bits(b.ArgValues[1]) && Bits(a.ArgPercents[0]) == Bits(b.ArgPercents[0]) &&
         Bits(a.ArgPercents[1]) == Bits(b.ArgPercents[1]);
}

bool SameColor(const TTavraWebColor& a, const TTavraWebColor& b) {
  return a.Red == b.Red && a.Green == b.Green && a.Blue == b.Blue && a.Alpha == b.Alpha &&
         a.IsCurrentColor == b.IsCurrentColor;
}

template <typename T, typename Same>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// Everything of a declared value the computation reads; the declaration order is not read.
// Token lists and parsed transforms are compared by identity: the same rule's values share
// them, and unequal objects only cost a missed share.
bool SameValue(const TTavraPropertyValue& a, const TTavraPropertyValue& b) {
  return a.Kind == b.Kind && a.Important == b.Important && a.HasVar == b.HasVar && a.DeferredCalc == b.DeferredCalc &&
         a.Keyword == b.Keyword && Bits(a.Number) == Bits(b.Number) && SameLength(a.Length, b.Length) &&
         SameColor(a.Color, b.Color) && a.Text.str() == b.Text.str() && a.IntList.List() == b.IntList.List() &&
         SameList(a.LengthList.List(), b.LengthList.List(), SameLength) &&
         a.StringList.List() == b.StringList.List() &&
         SameList(a.SizeList.List(), b.SizeList.List(),
                  [](const TTavraCssSize& x, const TTavraCssSize& y) {
                    return SameLength(x.X, y.X) && SameLength(x.Y, y.Y);
                  }) &&
         (a.Tokens.empty() ? b.Tokens.empty() : &a.Tokens.List() == &b.Tokens.List()) &&
         a.TransformOps == b.TransformOps;
}

uint64_t HashValue(int32_t id, const TTavraPropertyValue& v) {
  uint64_t h = Mix(static_cast<uint64_t>(id), static_cast<uint64_t>(v.Kind) | (static_cast<uint64_t>(v.Important) << 8));
  h = Mix(h, static_cast<uint64_t>(static_cast<uint32_t>(v.Keyword)) | (Bits(v.Number) << 32));
  h = Mix(h, HashLength(v.Length));
  h = Mix(h, static_cast<uint64_t>(v.Color.Red) | (v.Color.Green << 8) | (v.Color.Blue << 16) |
                 (static_cast<uint64_t>(v.Color.Alpha) << 24) | (static_cast<uint64_t>(v.Color.IsCurrentColor) << 32));
  h = Mix(h, std::hash<std::string>()(v.Text.str()));
  h = Mix(h, v.IntList.size() | (v.LengthList.size() << 16) | (v.StringList.size() << 32) | (v.SizeList.size() << 48));
  return h;
}

// withOrder: the declaration orders too, so that one set of values can stand for the other.
bool SameValues(const TTavraStyle::TValues& pa, const TTavraStyle::TValues& pb, bool withOrder) {
  if (&pa == &pb) return true;
  if (pa.size() != pb.size()) return false;
  for (const auto& [id, value] : pa) {
    const auto it = pb.find(id);
    if (it == pb.end() || !SameValue(value, it->second)) return false;
    if (withOrder && value.Order != it->second.Order) return false;
  }
  return true;
}

bool SameDeclarations(const TTavraStyle& a, const TTavraStyle& b) {
  return SameValues(a.Properties(), b.Properties(), false);
}

const TTavraElement* RootOf(const TTavraElement& element) {
  const TTavraElement* root = &element;
  while (root->GetParent()) root = root->GetParent();
  return root;
}

// Whether the computation reads only the declarations, the parent's style, the root's font
// size and whether the element is replaced: not for the root, not while calc() waits for a
// font, not for a font size in container units (they look past the parent).
bool Shareable(const TTavraHtmlTag& element) {
  if (!enabled || pass.Depth == 0 || !element.GetParent()) return false;
  const TTavraStyle& d = element.Declarations;
  if (d.HasDeferredCalc() || d.GetProperty(psid_font).DeferredCalc || d.GetProperty(psid_font_size).DeferredCalc)
    return false;
  const TTavraPropertyValue& size = d.GetProperty(psid_font_size);
  if (size.Kind == vkLength && !size.Length.IsKeyword() && size.Length.Units >= cssUnitsCqw &&
      size.Length.Units <= cssUnitsCqmax)
    return false;
  return true;
}

uint64_t KeyOf(const TTavraHtmlTag& element) {
  uint64_t sum = 0;
  // Order-free: the map's order is not the declarations' order.
  for (const auto& [id, value] : element.Declarations.Properties()) sum += HashValue(id, value);
  return Mix(Mix(sum, reinterpret_cast<uintptr_t>(&element.GetParent()->GetCss())), element.IsReplaced() ? 1 : 0);
}

void CheckDestroyed() {
  const uint64_t destroyed = ElementsDestroyedCount();
  if (destroyed == pass.Destroyed) return;
  pass.Destroyed = destroyed;
  pass.Tags.clear();  // a remembered source element may be gone
}

}  // namespace

TTavraStyleSharingPass::TTavraStyleSharingPass() {
  if (pass.Depth++ == 0) pass.Destroyed = ElementsDestroyedCount();
}

TTavraStyleSharingPass::~TTavraStyleSharingPass() {
  if (--pass.Depth > 0) return;
  pass.Tags.clear();
  pass.Runs.clear();
  pass.RunsByValue.clear();
  pass.Values.clear();
  pass.Transitions.clear();
}

void SetStyleSharingEnabled(bool on) { enabled = on; }
uint64_t StyleSharingHitCount() { return hits; }
uint64_t StyleSharingLookCount() { return looks; }

std::shared_ptr<const TTavraCssProperties> FindSharedStyle(const TTavraHtmlTag& element) {
  if (!Shareable(element)) return nullptr;
  CheckDestroyed();
  const TTavraCssProperties* parent = &element.GetParent()->GetCss();
  const bool replaced = element.IsReplaced();
  const TTavraElement* root = nullptr;
  auto [first, last] = pass.Tags.equal_range(KeyOf(element));
  for (auto it = first; it != last; ++it) {
    const TTagEntry& e = it->second;
    ++looks;
    if (e.Parent.get() != parent || e.Replaced != replaced || e.Source->GetDocument() != element.GetDocument())
      continue;
    if (!root) root = RootOf(element);
    if (e.Root != root || !SameDeclarations(e.Source->Declarations, element.Declarations)) continue;
    ++hits;
    return e.Style;
  }
  return nullptr;
}

void RememberSharedStyle(const TTavraHtmlTag& element) {
  if (!Shareable(element)) return;
  CheckDestroyed();
  if (pass.Tags.size() >= kMaxRemembered) pass.Tags.clear();
  const uint64_t key = KeyOf(element);
  const auto [first, last] = pass.Tags.equal_range(key);
  if (std::distance(first, last) >= kMaxPerKey) pass.Tags.erase(first);
  pass.Tags.emplace(key, TTagEntry{element.GetParent()->Css, element.Css, &element, RootOf(element),
                                              element.IsReplaced()});
}

void ShareDeclarations(TTavraHtmlTag& element) {
  if (!enabled || pass.Depth == 0) return;
  const std::shared_ptr<const TTavraStyle::TValues>& own = element.Declarations.SharedValues();
  if (!own || own->empty()) return;
  uint64_t key = 0;
  // Order-free: the map's order is not the declarations' order.
  for (const auto& [id, value] : *own) key += Mix(HashValue(id, value), static_cast<uint32_t>(value.Order));
  auto [first, last] = pass.Values.equal_range(key);
  for (auto it = first; it != last; ++it) {
    ++looks;
    if (it->second == own) return;
    if (!SameValues(*it->second, *own, true)) continue;
    ++declarationHits;
    element.Declarations.ShareValues(it->second);
    return;
  }
  if (pass.Values.size() >= kMaxRemembered) pass.Values.clear();
  else if (std::distance(first, last) >= kMaxPerKey) pass.Values.erase(first);
  pass.Values.emplace(key, own);
}

uint64_t DeclarationSharingHitCount() { return declarationHits; }

namespace {

uint64_t TransitionKey(const TTavraStyle::TState& from, const TTavraStyle& rule) {
  uint64_t h = Mix(reinterpret_cast<uintptr_t>(from.Values.get()), reinterpret_cast<uintptr_t>(&rule));
  return Mix(h, static_cast<uint32_t>(from.OrderCounter) | (static_cast<uint64_t>(from.HasVarValues) << 32) |
                    (static_cast<uint64_t>(from.HasDeferredCalc) << 33));
}

bool SameState(const TTavraStyle::TState& a, const TTavraStyle::TState& b) {
  return a.Values == b.Values && a.OrderCounter == b.OrderCounter && a.HasVarValues == b.HasVarValues &&
         a.HasDeferredCalc == b.HasDeferredCalc;
}

}  // namespace

bool FindStyleTransition(TTavraStyle& style, const TTavraStyle& rule) {
  if (!enabled || pass.Depth == 0) return false;
  const TTavraStyle::TState from = style.State();
  auto [first, last] = pass.Transitions.equal_range(TransitionKey(from, rule));
  for (auto it = first; it != last; ++it) {
    if (it->second.Rule != &rule || !SameState(it->second.From, from)) continue;
    ++declarationHits;
    style.SetState(it->second.To);
    return true;
  }
  return false;
}

void ForgetStyleTransitions() { pass.Transitions.clear(); }

void RememberStyleTransition(const TTavraStyle::TState& from, const TTavraStyle& rule, const TTavraStyle& to) {
  if (!enabled || pass.Depth == 0) return;
  if (pass.Transitions.size() >= kMaxRemembered) pass.Transitions.clear();
  pass.Transitions.emplace(TransitionKey(from, rule), TTransition{from, &rule, to.State()});
}

namespace {

// The fields a text run takes from its parent. SameRunFields and HashRunFields read the same.
std::shared_ptr<const TTavraCssProperties> MakeTextRunStyle(const TTavraCssProperties& p) {
  auto made = std::make_shared<TTavraCssProperties>();
  TTavraCssProperties& c = *made;
  c.Font = p.Font;
  c.FontFamily = p.FontFamily;
  c.FontMetrics = p.FontMetrics;
  c.FontSizeLength = p.FontSizeLength;
  c.FontWeight = p.FontWeight;
  c.FontStyle = p.FontStyle;
  c.FontVariant = p.FontVariant;
  c.Color = p.Color;
  c.TextDecorationLine = p.TextDecorationLine;
  c.TextDecorationColor = p.TextDecorationColor;
  c.TextDecorationStyle = p.TextDecorationStyle;
  c.TextDecorationThickness = p.TextDecorationThickness;
  c.TextEmphasisStyle = p.TextEmphasisStyle;
  c.TextEmphasisColor = p.TextEmphasisColor;
  c.TextEmphasisPosition = p.TextEmphasisPosition;
  c.WhiteSpace = p.WhiteSpace;
  c.OverflowWrap = p.OverflowWrap;
  c.TextTransform = p.TextTransform;
  c.UserSelect = p.UserSelect;
  c.Visibility = p.Visibility;
  c.LineHeight = p.LineHeight;
  c.LineHeightPx = p.LineHeightPx;
  c.Cursor = p.Cursor;
  c.Display = kDisplayInlineText;
  // A run stays static: the inline box of a relatively placed parent moves its content
  // itself, and an offset on the run as well would move the text twice.
  c.Position = kPositionStatic;
  return made;
}

bool SameMetrics(const TTavraFontMetrics& a, const TTavraFontMetrics& b) {
  return Bits(a.FontSize) == Bits(b.FontSize) && Bits(a.Height) == Bits(b.Height) &&
         Bits(a.Ascent) == Bits(b.Ascent) && Bits(a.Descent) == Bits(b.Descent) &&
         Bits(a.XHeight) == Bits(b.XHeight) && Bits(a.ChWidth) == Bits(b.ChWidth) &&
         Bits(a.Offset25) == Bits(b.Offset25) && Bits(a.Offset35) == Bits(b.Offset35) &&
         a.DrawSpaces == b.DrawSpaces;
}

bool SameRunFields(const TTavraCssProperties& a, const TTavraCssProperties& b) {
  return a.Font == b.Font && a.FontFamily == b.FontFamily && SameMetrics(a.FontMetrics, b.FontMetrics) &&
         SameLength(a.FontSizeLength, b.FontSizeLength) && SameLength(a.FontWeight, b.FontWeight) &&
         a.FontStyle == b.FontStyle && a.FontVariant == b.FontVariant && SameColor(a.Color, b.Color) &&
         a.TextDecorationLine == b.TextDecorationLine && SameColor(a.TextDecorationColor, b.TextDecorationColor) &&
         a.TextDecorationStyle == b.TextDecorationStyle &&
         SameLength(a.TextDecorationThickness, b.TextDecorationThickness) &&
         a.TextEmphasisStyle == b.TextEmphasisStyle && SameColor(a.TextEmphasisColor, b.TextEmphasisColor) &&
         a.TextEmphasisPosition == b.TextEmphasisPosition && a.WhiteSpace == b.WhiteSpace &&
         a.OverflowWrap == b.OverflowWrap && a.TextTransform == b.TextTransform && a.UserSelect == b.UserSelect &&
         a.Visibility == b.Visibility && SameLength(a.LineHeight, b.LineHeight) &&
         Bits(a.LineHeightPx) == Bits(b.LineHeightPx) && a.Cursor == b.Cursor;
}

uint64_t HashRunFields(const TTavraCssProperties& c) {
  uint64_t h = Mix(static_cast<uint64_t>(c.Font), std::hash<std::string>()(c.FontFamily));
  h = Mix(h, Bits(c.FontMetrics.FontSize) | (Bits(c.FontMetrics.Height) << 32));
  h = Mix(h, HashLength(c.FontWeight));
  h = Mix(h, static_cast<uint64_t>(c.Color.Red) | (c.Color.Green << 8) | (c.Color.Blue << 16) |
                 (static_cast<uint64_t>(c.Color.Alpha) << 24));
  h = Mix(h, static_cast<uint64_t>(c.FontStyle) | (static_cast<uint64_t>(c.WhiteSpace) << 8) |
                 (static_cast<uint64_t>(c.TextDecorationLine) << 16) | (Bits(c.LineHeightPx) << 32));
  return h;
}

}  // namespace

std::shared_ptr<const TTavraCssProperties> TextRunStyle(const TTavraElement& parent) {
  const TTavraCssProperties& parentCss = parent.GetCss();
  if (!enabled || pass.Depth == 0) return MakeTextRunStyle(parentCss);
  if (const auto it = pass.Runs.find(parent.Css.get()); it != pass.Runs.end()) {
    ++hits;
    return it->second.second;
  }
  std::shared_ptr<const TTavraCssProperties> style;
  const uint64_t key = HashRunFields(parentCss);
  auto [first, last] = pass.RunsByValue.equal_range(key);
  for (auto it = first; it != last; ++it) {
    ++looks;
    if (SameRunFields(*it->second, parentCss)) {
      ++hits;
      style = it->second;
      break;
    }
  }
  if (!style) {
    style = MakeTextRunStyle(parentCss);
    const bool room = std::distance(first, last) < kMaxPerKey;
    if (pass.RunsByValue.size() >= kMaxRemembered) pass.RunsByValue.clear();
    if (room) pass.RunsByValue.emplace(key, style);
  }
  if (pass.Runs.size() >= kMaxRemembered) pass.Runs.clear();
  pass.Runs[parent.Css.get()] = {parent.Css, style};
  return style;
}

}  // namespace tavra
