#include "tavra/layout/blocks.h"

#include <algorithm>
#include <climits>
#include <string>

#include "tavra/css/keywords.h"
#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/host/container.h"
#include "tavra/layout/flex.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/grid.h"
#include "tavra/layout/inlinecontext.h"
#include "tavra/layout/intrinsic.h"
#include "tavra/layout/layers.h"

namespace tavra {

namespace {

bool IsNumberingStyle(uint8_t listStyleType) { return listStyleType > kListSquare; }

// A width keyword: auto, fit-content, min-content, max-content.
bool WidthIsKeyword(const TTavraElement& e) { return e.GetCss().Width.IsKeyword(); }

// Numbers the list items among the children of parent, starting at its "start" attribute.
void NumberListItems(TTavraElement& parent, const TTavraElement* firstItem) {
  std::string start;
  parent.GetAttr(start, "start", "1");
  int32_t n = ListStartValue(start);
  bool started = false;
  for (TTavraElement* child : parent.GetChildren()) {
    if (!child) continue;
    if (child == firstItem) started = true;
    if (!started || child->GetCss().Display != kDisplayListItem) continue;
    if (IsNumberingStyle(child->GetCss().ListStyleType)) child->SetAttr("list_index", std::to_string(n));
    if (n < INT32_MAX) ++n;  // saturates rather than wrapping to a negative number
  }
}

// Float placement and outer sizes of a laid-out child.
TTavraPosition MarginBox(const TTavraRenderItem& child) {
  return MakePosition(child.Pos.X - child.LeftEdges(), child.Pos.Y - child.TopEdges(), child.OuterWidth(),
                      child.OuterHeight());
}

}  // namespace

std::unique_ptr<TTavraRenderItem> CreateGridRenderItem(TTavraElement* element) {
  return std::make_unique<TTavraRenderGrid>(element);
}

int32_t ListStartValue(const std::string& text) {
  // An integer in decimal, optionally signed; anything else, or out of 32-bit range, is 1.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return 1;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 1;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return 1;
  return static_cast<int32_t>(v);
}

std::unique_ptr<TTavraRenderItem> TTavraRenderBlock::BuildChildren() {
  // 1. List numbering, done once per list by its first item.
  if (Element && Element->GetCss().Display == kDisplayListItem && Element->GetParent()) {
    TTavraElement* parent = Element->GetParent();
    const TTavraElement* first = nullptr;
    for (TTavraElement* c : parent->GetChildren())
      if (c && c->GetCss().Display == kDisplayListItem) {
        first = c;
        break;
      }
    if (first == Element) NumberListItems(*parent, first);
  }
  // 2. Inline boxes that hold blocks are split around all of them in one go.
  for (size_t i = 0; i < Children.size();) {
    TTavraRenderItem& child = *Children[i];
    if (!(child.Element && child.Element->GetCss().Display == kDisplayInline && !child.Children.empty())) {
      ++i;
      continue;
    }
    std::vector<std::unique_ptr<TTavraRenderItem>> pieces = child.SplitAtBlocks();
    if (pieces.empty()) {
      ++i;
      continue;
    }
    for (auto& piece : pieces) piece->Parent = this;
    const size_t n = pieces.size();
    Children.erase(Children.begin() + static_cast<std::ptrdiff_t>(i));  // frees the emptied box
    Children.insert(Children.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(pieces.begin()),
                    std::make_move_iterator(pieces.end()));
    i += n;
  }
  // 3. Classify. Absolutely placed boxes among inline content do not break its lines: they
  // stay in the lines' box, which puts them at their static places.
  bool hasBlock = false, hasInline = false, placedBlock = false;
  for (const auto& child : Children) {
    const TTavraElement* e = child->Element;
    if (!e || e->IsFloated()) continue;
    if (e->IsBlockLevel()) (e->IsInFlow() ? hasBlock : placedBlock) = true;
    if (e->IsInlineLevel()) hasInline = true;
    if (hasBlock && hasInline) break;
  }
  if (placedBlock && !hasInline) hasBlock = true;
  std::unique_ptr<TTavraRenderItem> result;
  std::vector<std::unique_ptr<TTavraRenderItem>> kids = std::move(Children);
  Children.clear();
  if (hasBlock) {
    // 4. Runs of inline content between blocks go into anonymous blocks.
    result = std::make_unique<TTavraRenderBlockContext>(Element);
    result->Parent = Parent;
    std::vector<std::unique_ptr<TTavraRenderItem>> run;
    bool real = false;
    const TTavraDocumentServices& services = DocumentServices();
    auto closeRun = [&]() {
      if (run.empty()) return;
      if (real && Element && Element->GetDocument() && services.AddElement) {
        std::unique_ptr<TTavraHtmlTag> anon = TTavraHtmlTag::CreateAnonymous(Element, "display: block");
        anon->IsAnonymous = true;  // freed when the render tree is built again
        TTavraElement* raw = anon.get();
        services.AddElement(Element->GetDocument(), std::move(anon));
        auto block = std::make_unique<TTavraRenderBlock>(raw);
        for (auto& item : run) block->AddChild(std::move(item));
        result->AddChild(std::move(block));
      } else if (real) {
        for (auto& item : run) result->AddChild(std::move(item));
      }
      run.clear();  // white space alone is freed
      real = false;
    };
    for (auto& child : kids) {
      const TTavraElement* e = child->Element;
      if (e && !e->IsFloated() && e->IsInlineLevel()) {
        if (!e->IsCollapsibleSpace()) real = true;
        run.push_back(std::move(child));
        continue;
      }
      closeRun();
      result->AddChild(std::move(child));
    }
    closeRun();
  } else {
    // 5. Inline content only, or nothing.
    result = MakeInlineContext(Element);
    result->Parent = Parent;
    for (auto& child : kids) result->AddChild(std::move(child));
  }
  // 6, 7. Register the new box and normalise its children.
  if (Element) Element->AddRenderItem(result.get());
  for (auto& child : result->Children) {
    std::unique_ptr<TTavraRenderItem> replacement = child->BuildChildren();
    if (replacement) {
      replacement->Parent = result.get();
      child = std::move(replacement);
    }
  }
  return result;
}

float TTavraRenderBlock::LayoutContent(bool, const TTavraContainingBlock&, TTavraFormattingContext*, float, float) {
  return 0;
}

void TTavraRenderBlock::FloatsChanged(int32_t, const TTavraContainingBlock&, TTavraFormattingContext*) {}

float TTavraRenderBlock::Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x,
                                float y) {
  using TCb = TTavraContainingBlock;
  const TTavraContainingBlock cb2 = BuildContainingBlock(cb);
  const TTavraCssProperties& c = Element->GetCss();
  const bool measuring = (cb2.SizeMode & 4) != 0;
  const bool fitContent = c.Width.IsKeyword() && c.Width.KeywordValue() == kSizeFitContent;
  const bool geometryOnly = (cb.SizeMode & TCb::kGeometryOnly) != 0;
  const bool widthOnly = (cb.SizeMode & TCb::kWidthOnly) != 0;
  // Only the block context hands the partial modes on to its children; a flex container is
  // told only that its width is not asked for: it then measures nothing for it.
  const uint32_t handedOn = PartialModesHandedOn();
  auto contentBlock = [&](const TTavraContainingBlock& b, uint32_t mode) {
    TTavraContainingBlock copy = b;
    copy.SizeMode |= mode & handedOn;
    return copy;
  };
  // The width clamped by min and max; changed when that moved it. Measured, a percentage
  // limit has no width to take a share of: a share of the width tried would make the box
  // ask for less than its content (90% of no width is none).
  const bool maxLimits = cb2.MaxWidth.Kind != skNone && !(measuring && cb2.MaxWidth.Kind == skPercent);
  const bool minLimits = cb2.MinWidth.Kind != skNone && !(measuring && cb2.MinWidth.Kind == skPercent);
  auto clampWidth = [&](float width, bool& changed) {
    if (maxLimits && width > cb2.MaxWidth.Value) {
      width = cb2.MaxWidth.Value;
      changed = true;
    }
    if (minLimits) {
      if (width < cb2.MinWidth.Value) {
        width = cb2.MinWidth.Value;
        changed = true;
      }
    } else if (width < 0) {
      width = 0;
    }
    return width;
  };
  // The content box at a settled width (narrowing Width would take a border-box's paddings
  // and borders off a second time).
  auto settledBlock = [&](float width) { return cb2.WithWidth(0, width + (cb2.Width.Value - cb2.RenderWidth.Value)); };
  float r;
  bool changed = false;
  float width;
  if (!measuring && !fitContent) {
    // A block in flow, or one with a definite width: its width is known before its
    // content is laid out. Only what it reports to a shrink-to-fit container, its content
    // at the unclamped width, needs a second look, and only when min or max moved it.
    width = clampWidth(cb2.RenderWidth.Value, changed);
    if ((cb.SizeMode & TCb::kSizeOnly) && SizedWithoutContent(cb)) {
      r = 0;  // the width imposed, below
    } else if (!changed || widthOnly) {
      r = LayoutContent(relayout || widthOnly,
                        contentBlock(cb2, cb.SizeMode & (TCb::kGeometryOnly | TCb::kWidthOnly | TCb::kSizeOnly)), fc,
                        x, y);
    } else if (geometryOnly) {
      r = LayoutContent(relayout, contentBlock(settledBlock(width), TCb::kGeometryOnly), fc, x, y);
    } else {
      r = LayoutContent(true, contentBlock(cb2, TCb::kWidthOnly), fc, x, y);
      if (Element->EstablishesBfc()) fc->RemoveFloatsAtDepth(-1);
      else fc->RemoveFloatsOf(this);
      LayoutContent(relayout, contentBlock(settledBlock(width), TCb::kGeometryOnly), fc, x, y);
    }
    if (c.Display == kDisplayListItem && Pos.Height == 0) Pos.Height = c.UsedLineHeight();
    if (cb2.Width.Kind == skFixed) r = cb2.RenderWidth.Value;
    if (cb2.MaxWidth.Kind != skNone && c.MaxWidth.UnitKind() != cssUnitsPercentage && r > cb2.MaxWidth.Value)
      r = cb2.MaxWidth.Value;
    if (cb2.MinWidth.Kind != skNone && c.MinWidth.UnitKind() != cssUnitsPercentage && r < cb2.MinWidth.Value)
      r = cb2.MinWidth.Value;
    Pos.Width = width;
  } else {
    // The width follows the content: lay it out, then again at the settled width.
    r = LayoutContent(relayout, cb2, fc, x, y);
    if (c.Display == kDisplayListItem && Pos.Height == 0) Pos.Height = c.UsedLineHeight();
    if (!measuring) {
      width = cb2.RenderWidth.Value;
      if (cb2.Width.Kind == skFixed) r = cb2.RenderWidth.Value;
    } else if (cb2.Width.Kind == skFixed) {
      width = cb2.RenderWidth.Value;  // a border box's width less its paddings and borders
      r = width;
    } else {
      width = r;
    }
    if (!measuring && fitContent && r < width) {
      width = r;
      changed = true;
    } else if (!measuring && fitContent && r > width && !relayout && Parent && !widthOnly) {
      // Its content asks for more than the room: it is no narrower than its min-content
      // width. Measured in a context of its own (no float of it is filed for good), and
      // laid out again below in any case.
      TTavraFormattingContext scratch;
      const float least = LayoutContent(true, cb2.WithWidth(4, 0), &scratch, x, y);
      if (least > width) width = least;
      changed = true;
    }
    width = clampWidth(width, changed);
    if (cb2.MaxWidth.Kind != skNone && c.MaxWidth.UnitKind() != cssUnitsPercentage && r > cb2.MaxWidth.Value)
      r = cb2.MaxWidth.Value;
    if (cb2.MinWidth.Kind != skNone && c.MinWidth.UnitKind() != cssUnitsPercentage && r < cb2.MinWidth.Value)
      r = cb2.MinWidth.Value;
    Pos.Width = width;
    // Lay the content out again at the settled width.
    if (changed && !relayout && Parent && !widthOnly) {
      if (Element->EstablishesBfc()) fc->RemoveFloatsAtDepth(-1);
      else fc->RemoveFloatsOf(this);
      LayoutContent(true, contentBlock(settledBlock(width), TCb::kGeometryOnly), fc, x, y);
    }
  }
  // Height.
  const bool ownContext = Element->EstablishesBfc() || !Parent;
  const float v = Paddings.Height() + Borders.Height();
  float height = Pos.Height;
  if (cb2.Height.Kind == skAuto || measuring) {
    if (ownContext && fc) height = std::max(height, fc->FloatEdgeFor(0));
  } else if (c.Display == kDisplayTableCell) {
    height = std::max(height, cb2.Height.Value - (c.BoxSizing == kBoxSizingBorderBox ? v : 0));
  } else {
    if (!(cb2.Height.Kind == skPercent && cb2.Height.Value <= 0)) height = cb2.Height.Value;
    if (c.BoxSizing == kBoxSizingBorderBox) height -= v;
  }
  if (measuring && cb2.Height.Kind == skFixed) height = cb2.Height.Value;
  if (height < 0) height = 0;
  if (c.AspectRatio > 0 && c.Height.IsKeyword() && width > 0) height = ClampCssValue(width / c.AspectRatio);
  if (cb2.MaxHeight.Kind != skNone && height > cb2.MaxHeight.Value) height = cb2.MaxHeight.Value;
  if (cb2.MinHeight.Kind != skNone && height < cb2.MinHeight.Value) height = cb2.MinHeight.Value;
  Pos.Height = height;
  Pos.X = x + LeftEdges();
  Pos.Y = y + TopEdges();
  if (c.Display == kDisplayListItem && !c.ListStyleImage.empty() && Element->GetDocument()) {
    const TTavraDocumentServices& services = DocumentServices();
    if (TTavraContainer* container = services.Container ? services.Container(Element->GetDocument()) : nullptr) {
      TTavraSizeF size{};
      container->GetImageSize(c.ListStyleImage, c.ListStyleImageBaseUrl, size);
      if (Pos.Height < size.Height) Pos.Height = size.Height;
    }
  }
  return r + LeftEdges() + RightEdges();
}

bool TTavraRenderBlock::SizedWithoutContent(const TTavraContainingBlock& cb) const {
  using TCb = TTavraContainingBlock;
  if ((cb.SizeMode & (TCb::kSizeOnly | 4 | 3)) != (TCb::kSizeOnly | 3) || !Element || !Element->EstablishesBfc())
    return false;
  // A fit-content width and a cell's height follow the content whatever is imposed.
  const TTavraCssProperties& c = Element->GetCss();
  return !(c.Width.IsKeyword() && c.Width.KeywordValue() == kSizeFitContent) && c.Display != kDisplayTableCell;
}

void LayoutAtWidthAsked(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float w,
                        float x, float y) {
  const TTavraCssProperties& c = child.Element->GetCss();
  const float h = child.Margins.Width() + child.Paddings.Width() + child.Borders.Width();
  const float adj = c.BoxSizing == kBoxSizingBorderBox ? child.Paddings.Width() + child.Borders.Width() : 0;
  float content = w - h;
  // Measured, a percentage limit has no width to take a share of, as in Layout.
  const bool measuring = (cb.SizeMode & 4) != 0;
  auto limits = [measuring](const TTavraCssLength& l) { return !l.IsKeyword() && !(measuring && l.DependsOnBase()); };
  if (limits(c.MaxWidth))
    content = std::min(content, ItemToPixels(child.Element, c.MaxWidth, cb.RenderWidth.Value) - adj);
  if (limits(c.MinWidth))
    content = std::max(content, ItemToPixels(child.Element, c.MinWidth, cb.RenderWidth.Value) - adj);
  content = std::max(content, 0.0f);
  child.DoLayout(cb.WithWidth(1, content + adj), fc, false, x, y);
}

float MeasuredOuterWidth(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                         float width, float x, float y) {
  const TTavraContainingBlock measuring = cb.WithWidth(4, width);
  const bool maxContent = width >= kUnboundedWidth;
  // Min-content and max-content measurements are kept for the pass; a box that shares its
  // container's floats is measured among them, and only where there are none.
  const bool keeps = (maxContent || width == 0) && (child.Element->EstablishesBfc() || !fc || fc->IsEmpty());
  float measured;
  if (keeps && child.RecallMeasurement(measuring, maxContent, measured)) {
    child.ResolveEdges(0);  // as the measuring layout leaves them
  } else {
    if (maxContent && child.Element->EstablishesBfc() && QuickMaxContent(child, measuring, measured)) {
      // Worked out without a layout; the edges as the measuring layout leaves them.
      child.ResolveEdges(0);
    } else {
      measured = child.DoLayout(measuring, fc, false, x, y);
    }
    if (keeps) child.RememberMeasurement(measuring, maxContent, measured);
  }
  const float atZero = child.Margins.Width() + child.Paddings.Width() + child.Borders.Width();
  // Within a measurement the box's own percentage edges count as nothing too.
  child.ResolveEdges(EdgeBase(cb));
  return measured - atZero + child.Margins.Width() + child.Paddings.Width() + child.Borders.Width();
}

void TTavraRenderBlock::LayoutAbsoluteInFlow(TTavraRenderItem& child, const TTavraContainingBlock& cb,
                                             TTavraFormattingContext* fc, float x, float y) {
  const TTavraCssProperties& c = child.Element->GetCss();
  // This box is its containing block: the room is its padding box less the insets. An auto
  // left is the box's static place, past this box's left padding; an auto right is no
  // inset at all, so the box may reach into the right padding.
  const float base = cb.RenderWidth.Value + Paddings.Width();
  const float left = c.Left.IsKeyword() ? Paddings.Left + x : ItemToPixels(child.Element, c.Left, base);
  const float right = c.Right.IsKeyword() ? 0.0f : ItemToPixels(child.Element, c.Right, base);
  const float room = base - left - right;
  auto edges = [&child] { return child.Margins.Width() + child.Paddings.Width() + child.Borders.Width(); };
  float target = room;  // with both insets it is as wide as they leave
  if (c.Left.IsKeyword() || c.Right.IsKeyword()) {
    // Sized to its content: measured, its max-content width within the room, and no less
    // than its min-content width. Measurements are the same at every width of this box,
    // where a layout at this box's width first would lay a nest of such boxes out at one
    // more width on every level. Its percentage edges are shares of the padding box, as
    // the positioned pass takes them: other edges there would fit it again.
    auto measured = [&](float width) {
      const float outer = MeasuredOuterWidth(child, cb, fc, width, 0, y) - edges();
      child.ResolveEdges(base);
      return outer + edges();
    };
    target = measured(kUnboundedWidth);
    if (target > room) target = std::max(room, measured(0));
  }
  child.ResolveEdges(base);
  LayoutAtWidthAsked(child, cb, fc, target, x, y);
  child.InFlow = TTavraRenderItem::kFittedInFlow;
}

float EdgeBase(const TTavraContainingBlock& cb) { return (cb.SizeMode & 4) ? 0.0f : cb.Width.Value; }

float EmptyLineStart(uint8_t textAlign, float left, float right) {
  switch (textAlign) {
    case kTextAlignRight:
    case kTextAlignWebkitRight: return std::max(left, right);
    case kTextAlignCenter:
    case kTextAlignWebkitCenter: return left + std::max(0.0f, right - left) * 0.5f;
    default: return left;
  }
}

bool LaidOutOnlyWhenPlaced(const TTavraRenderItem& child) {
  const TTavraElement* e = child.Element;
  if (!e || e->IsReplaced()) return false;
  const uint8_t position = e->GetCss().Position;
  return position == kPositionFixed || position == kPositionAbsolute;
}

void PlaceStatically(TTavraRenderItem& child, const TTavraContainingBlock& cb, float x, float y) {
  child.ResolveEdges(EdgeBase(cb));
  child.Pos = MakePosition(x + child.LeftEdges(), y + child.TopEdges(), 0, 0);
  child.RelativeApplied = false;
  child.InFlow = TTavraRenderItem::kPlacedStatically;
}

void LayOutOfFlowAt(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                    float y) {
  if (LaidOutOnlyWhenPlaced(child)) {
    PlaceStatically(child, cb, x, y);
    return;
  }
  child.InFlow = TTavraRenderItem::kLaidOutInFlow;
  child.DoLayout(cb, fc, false, x, y);
}

void FitToRoom(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float w, float x,
               float y) {
  if (!child.Element->GetCss().Width.IsKeyword()) return;
  if (w < child.OuterWidth()) {
    LayoutAtWidthAsked(child, cb, fc, w, x, y);
    return;
  }
  if (!(w > child.OuterWidth())) return;
  // It asks for more than the room: its content may still fit there, or not even its
  // min-content width does, and then the box is that wide.
  const float least = MeasuredOuterWidth(child, cb, fc, 0, x, y);
  // Laid out again either way: the measurement left its own geometry.
  LayoutAtWidthAsked(child, cb, fc, std::max(least, cb.Width.Value), x, y);
}

float ShrinkToFit(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                  float y) {
  const TTavraCssLength& width = child.Element->GetCss().Width;
  if (!width.IsKeyword()) {
    // A width of its own: one layout tells.
    return child.DoLayout(cb, fc, false, x, y);
  }
  // Measured, with what it holds taking its percentages as a measurement does; laid out at
  // the width that gives, where they are shares of that width. A layout at the room instead
  // would have them take shares of the room, and the box ask for them. Within a
  // measurement too: the box's measurements are the same whatever width its ancestors are
  // tried at, and laid out at one of them it is laid out at a width already seen, where a
  // layout at the room would give every level of a nest a width of its own.
  float target;
  if (width.KeywordValue() == kSizeMinContent) {
    target = MeasuredOuterWidth(child, cb, fc, 0, x, y);
  } else {
    target = MeasuredOuterWidth(child, cb, fc, kUnboundedWidth, x, y);
    if (width.KeywordValue() != kSizeMaxContent && target > cb.Width.Value)
      target = std::max(cb.Width.Value, MeasuredOuterWidth(child, cb, fc, 0, x, y));
  }
  LayoutAtWidthAsked(child, cb, fc, target, x, y);
  return child.OuterWidth();
}

float TTavraRenderBlock::LayoutChildBox(TTavraRenderItem& child, const TTavraContainingBlock& cb,
                                        TTavraFormattingContext* fc, float y) {
  const TTavraCssProperties& c = child.Element->GetCss();
  const float y1 = fc->ClearY(c.Clear, c.Float, y);
  float left, right;
  fc->FreeSpanAt(y1, cb.RenderWidth.Value, left, right);
  // Sized in the whole width of its containing block, as its percentages are: floats
  // already there do not narrow it, it goes below them when it does not fit beside them.
  const float w = ShrinkToFit(child, cb.WithWidth(0, cb.RenderWidth.Value), fc, left, y1);
  TTavraFloatedBox box;
  box.Box = MarginBox(child);
  box.Float = c.Float;
  box.Clear = c.Clear;
  box.Item = &child;
  box.Depth = cb.Depth;
  box.UsedWidth = w;
  const float outer = child.OuterWidth();
  // What the float asks of its container's width: its own width and that of the floats of
  // either side it stands beside, where it was placed (below its first y when it did not
  // fit there, and of no height it covers no y at all).
  const bool toLeft = c.Float == TTavraElementFloat::efLeft;
  if (toLeft) {
    if (left + outer > right) {
      const float y2 = fc->FindYForWidth(box.Box.Y, outer, cb.RenderWidth.Value);
      child.Pos.X = fc->LeftEdgeAt(y2) + child.LeftEdges();
      child.Pos.Y = y2 + child.TopEdges();
      box.Box = MarginBox(child);
    }
  } else {
    if (left + outer > right) {
      const float y2 = fc->FindYForWidth(box.Box.Y, outer, cb.RenderWidth.Value);
      child.Pos.X = fc->RightEdgeAt(y2, cb.RenderWidth.Value) - outer + child.LeftEdges();
      child.Pos.Y = y2 + child.TopEdges();
    } else {
      child.Pos.X = right - outer + child.LeftEdges();
    }
    box.Box = MarginBox(child);
  }
  const float result = fc->FloatsWidthAt(cb.Depth, box.Box.Y) + outer;
  fc->AddFloat(box);
  FloatsChanged(toLeft ? 1 : 2, cb, fc);
  if (c.Position == kPositionRelative) child.ApplyRelativeOffset(cb);
  return result;
}

float TTavraRenderBlockContext::LayoutContent(bool relayout, const TTavraContainingBlock& cb,
                                              TTavraFormattingContext* fc, float, float) {
  float widest = 0, cursor = 0, pending = 0;
  TTavraRenderItem* last = nullptr;
  bool first = true;
  float newTop = Margins.Top;
  // Measured, a box that avoids floats asks for room beside those placed since the last
  // box in flow only: a box in flow between them puts it below them, however tall they are.
  const bool measuring = (cb.SizeMode & 4) != 0;
  bool floatsSinceInFlow = false;
  PlacedOutOfFlow = !(relayout || measuring);
  for (auto& owned : Children) {
    TTavraRenderItem& child = *owned;
    TTavraElement* e = child.Element;
    if (!e) continue;
    const TTavraCssProperties& c = e->GetCss();
    const bool outOfFlow = c.Position == kPositionAbsolute || c.Position == kPositionFixed;
    // Out of flow, a box asks nothing of this one's width: a measurement leaves it where
    // the last layout put it, as a relayout does. Laid out at every width this box is
    // measured at, a nest of such boxes would take a new width on every level of it.
    if ((relayout || measuring) && outOfFlow) continue;
    if (e->IsFloated()) {
      widest = std::max(widest, LayoutChildBox(child, cb, fc, cursor));
      floatsSinceInFlow = true;
      continue;
    }
    if (c.Display == kDisplayNone) continue;
    if (outOfFlow) {
      child.InFlow = TTavraRenderItem::kLaidOutInFlow;
      // Inline-level before it was put out of flow, it starts an empty line of its own.
      float x = 0;
      if (c.PlacedFromInline) {
        float left = 0, right = cb.RenderWidth.Value;
        fc->FreeSpanAt(cursor, cb.RenderWidth.Value, left, right);
        x = EmptyLineStart(Element->GetCss().TextAlign, left, right);
      }
      if (c.Position == kPositionAbsolute && WidthIsKeyword(*e) && Element->GetCss().Position != kPositionStatic &&
          !e->IsReplaced()) {
        LayoutAbsoluteInFlow(child, cb, fc, x, cursor);
        continue;
      }
      if (LaidOutOnlyWhenPlaced(child)) {
        PlaceStatically(child, cb, x, cursor);
        continue;
      }
      const float w = child.DoLayout(cb, fc, false, x, cursor);
      FitToRoom(child, cb, fc, w, x, cursor);
      continue;
    }
    cursor = fc->ClearY(c.Clear, TTavraElementFloat::efNone, cursor);
    float left = 0, available = cb.RenderWidth.Value, right = available;
    child.ResolveEdges(EdgeBase(cb));
    const bool avoidsFloats = e->IsReplaced() || e->EstablishesBfc() || c.Display == kDisplayTable;
    float spanLeft = 0;
    if (avoidsFloats) {
      float l;
      fc->FreeSpanAt(cursor, available, l, right);
      spanLeft = l;
      if (l != 0) left = l - child.Margins.Left;
      if (right != cb.RenderWidth.Value) right += child.Margins.Right;
      if (WidthIsKeyword(*e)) available = right - l;
    }
    const float saved = cursor;
    const float oldTop = child.Margins.Top;
    if (first && CanCollapseTopMargin()) {
      if (oldTop > 0) {
        cursor -= oldTop;
        if (oldTop > newTop) newTop = oldTop;
      }
    } else if (oldTop > 0) {
      cursor -= std::min(pending, oldTop);
    }
    TTavraContainingBlock childCb = cb.WithWidth(0, available);
    // A block child's width serves this box only as far as this box's own does.
    if (c.Display != kDisplayTable && dynamic_cast<TTavraRenderBlock*>(&child))
      childCb.SizeMode |= cb.SizeMode & (TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kWidthOnly);
    const TTavraFloatMark mark = fc->Mark();
    float w;
    if (measuring && !avoidsFloats && !e->IsAnonymous && !fc->IsEmpty() && IsMaxContentWidth(cb.RenderWidth.Value)) {
      // Not narrowed by the floats, a box in flow asks for no room beside them: measured for
      // its max-content width, only what it holds counts, as if it stood alone. This box's
      // own lines (an anonymous box's) stand beside them, and ask for room there.
      TTavraFormattingContext alone;
      w = child.DoLayout(childCb, &alone, false, left, cursor);
    } else {
      w = child.DoLayout(childCb, fc, false, left, cursor);
    }
    // A table narrower than the room is laid out at its own width; measured for its
    // max-content width, that layout changes nothing the measurement asks for.
    if (c.Display == kDisplayTable && w < available && WidthIsKeyword(*e) &&
        !(measuring && IsMaxContentWidth(available)))
      w = child.DoLayout(cb.WithWidth(0, w), fc, false, left, cursor);
    const float laidX = child.Pos.X, laidY = child.Pos.Y;
    const float top = child.Margins.Top;
    if (top > oldTop) {
      if (first && CanCollapseTopMargin()) {
        const float d = top - oldTop;
        child.Pos.Y -= d;
        cursor -= d;
        if (top > newTop) newTop = top;
      } else if (!first) {
        const float a = oldTop > 0 ? std::min(pending, oldTop) : 0;
        const float b = std::min(pending, top);
        const float d = b - a;
        if (d > 0) {
          child.Pos.Y -= d;
          cursor -= d;
        }
      }
    }
    // Beside floats wider than this box the room is empty, not negative: a box with no
    // width there stands beside them.
    if (avoidsFloats && child.Pos.X - child.LeftEdges() + child.OuterWidth() > std::max(right, spanLeft)) {
      const float outer = child.OuterWidth();
      const float y2 = fc->FindYForWidth(cursor, outer, outer);
      if (y2 != cursor) {
        cursor = y2;
        float l2, r2;
        fc->FreeSpanAt(cursor, outer, l2, r2);
        child.Pos.X = l2 + child.LeftEdges();
        child.Pos.Y = cursor + child.TopEdges();
        cursor -= child.Margins.Top;
        if (first && CanCollapseTopMargin()) newTop = Margins.Top;
      }
    }
    const float d = child.ResolveAutoMargins(available);
    if (d != 0) child.Pos.X += d;
    // Floats the child placed move with it: collapsing margins and auto margins move it
    // only after its layout, and boxes laid out later must meet the floats where they are.
    fc->ShiftFloatsSince(mark, child.Pos.X - laidX, child.Pos.Y - laidY);
    // A box that avoids floats stands beside those at its top: its container needs room
    // for them as well.
    const bool besideFloats = avoidsFloats && (floatsSinceInFlow || !measuring);
    const float beside = besideFloats ? fc->FloatsWidthAt(cb.Depth, child.Pos.Y - child.TopEdges()) : 0.0f;
    floatsSinceInFlow = false;
    widest = std::max(widest, w + beside);
    Margins.Top = newTop;
    if (child.Pos.Height == 0 && child.Paddings.Height() == 0 && child.Borders.Height() == 0) {
      // The margins collapse through the empty box. Unless they went to this box's own top
      // margin, the cursor moves by what the larger margin adds, so that a larger margin
      // met here widens the gap rather than being lost.
      const float carried = std::max({pending, child.Margins.Top, child.Margins.Bottom});
      cursor = first && CanCollapseTopMargin() ? saved : saved + (carried - pending);
      pending = carried;
    } else {
      cursor += child.OuterHeight();
      pending = child.Margins.Bottom;
      last = &child;
      first = false;
    }
    child.ApplyRelativeOffset(cb);
  }
  if (cb.Height.Kind != skAuto && cb.Height.Value > 0 && Element->GetCss().Display != kDisplayTableCell) {
    Pos.Height = cb.Height.Value;
  } else {
    Pos.Height = cursor;
    if (CanCollapseBottomMargin()) {
      Pos.Height -= pending;
      if (pending > Margins.Bottom) Margins.Bottom = pending;
      if (last) last->Margins.Bottom = 0;
    }
  }
  return widest;
}

namespace {

// The lowest margin-box bottom of the floats that box's in-flow content placed in box's own
// formatting context, in box's content coordinates. A float may hang below the block that
// placed it, but it is still the content of the box that contains its floats.
float LowestHangingFloat(const TTavraRenderItem& box) {
  float lowest = 0;
  // Boxes whose floats sit in box's context, with the y of their content origin in box.
  std::vector<std::pair<const TTavraRenderItem*, float>> pending{{&box, 0.0f}};
  while (!pending.empty()) {
    const auto [b, dy] = pending.back();
    pending.pop_back();
    for (const auto& child : b->Children) {
      if (!child || !child->Element) continue;
      const TTavraElement& e = *child->Element;
      const TTavraCssProperties& c = e.GetCss();
      if (c.Display == kDisplayNone || c.Position == kPositionAbsolute || c.Position == kPositionFixed) continue;
      if (e.IsFloated()) {
        lowest = std::max(lowest, dy + child->Pos.Y - child->TopEdges() + child->OuterHeight());
      } else if (c.Display == kDisplayInline) {
        // Floats among inline boxes are placed in the coordinates of the lines' box.
        pending.emplace_back(child.get(), dy);
      } else if (!e.EstablishesBfc() && c.Display != kDisplayTable && c.Display != kDisplayInlineTable) {
        pending.emplace_back(child.get(), dy + child->Pos.Y);
      }
    }
  }
  return lowest;
}

}  // namespace

void TTavraRenderBlockContext::AlignCellContent() {
  if (Children.empty()) return;
  float content = LowestHangingFloat(*this);
  // Out-of-flow boxes are no part of the content; they move with it from their static places.
  for (const auto& child : Children)
    if (!IsOutOfFlowBox(child.get()))
      content = std::max(content, child->Pos.Y + child->Pos.Height + child->Paddings.Bottom + child->Borders.Bottom +
                                      child->Margins.Bottom);
  if (Pos.Height <= content) return;
  const uint8_t align = Element ? Element->GetCss().VerticalAlign : uint8_t{kVerticalAlignBaseline};
  const float offset = align == kVerticalAlignMiddle ? (Pos.Height - content) * 0.5f
                       : align == kVerticalAlignBottom ? Pos.Height - content : 0;
  if (offset != 0)
    for (auto& child : Children)
      if (PlacedOutOfFlow || !IsOutOfFlowBox(child.get())) child->ShiftY(offset);
}

namespace {

bool TakesBaseline(const TTavraRenderItem& child) {
  if (!child.Element) return false;
  const TTavraCssProperties& c = child.Element->GetCss();
  return c.Display != kDisplayNone && c.Position != kPositionAbsolute && c.Position != kPositionFixed;
}

}  // namespace

float TTavraRenderBlockContext::GetFirstBaseline() {
  SettlePending();
  for (auto& child : Children)
    if (TakesBaseline(*child))
      return Margins.Top + Borders.Top + Paddings.Top + (child->Pos.Y - child->TopEdges()) + child->GetFirstBaseline();
  return OuterHeight() - Margins.Bottom;
}

float TTavraRenderBlockContext::GetLastBaseline() {
  SettlePending();
  for (auto it = Children.rbegin(); it != Children.rend(); ++it)
    if (TakesBaseline(**it))
      return Margins.Top + Borders.Top + Paddings.Top + ((*it)->Pos.Y - (*it)->TopEdges()) + (*it)->GetLastBaseline();
  return OuterHeight() - Margins.Bottom;
}

}  // namespace tavra
