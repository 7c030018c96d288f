#include "tavra/layout/inlinecontext.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "tavra/dom/element.h"
#include "tavra/host/container.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/layers.h"

namespace tavra {

namespace {

bool IsInlineBoxToDescend(const TTavraRenderItem& item) {
  const TTavraElement* e = item.Element;
  return e && e->GetCss().Display == kDisplayInline && !e->IsFloated() && !e->IsBreak();
}

bool IsInlineLeaf(const TTavraRenderItem& item) {
  const TTavraElement* e = item.Element;
  if (!e) return false;
  if (e->IsFloated() || e->IsBreak()) return true;
  // Every inline-level box but an inline one, whose content the walk descends into.
  const uint8_t display = e->GetCss().Display;
  return display != kDisplayInline && IsInlineLevelDisplay(display);
}

bool HasPercentageEdges(const TTavraCssProperties& c) {
  return c.PaddingLeft.DependsOnBase() || c.PaddingRight.DependsOnBase() || c.PaddingTop.DependsOnBase() ||
         c.PaddingBottom.DependsOnBase() || c.MarginLeft.DependsOnBase() || c.MarginRight.DependsOnBase();
}

// Displayed and placed out of flow, absolutely or fixed.
bool IsOutOfFlow(const TTavraRenderItem& item) {
  return item.Element && item.Element->GetCss().Display != kDisplayNone && IsOutOfFlowBox(&item);
}

// Whether the line ends just before an out-of-flow box met now, which then starts the next
// line.
enum TEndsBefore : uint8_t {
  ebNo,
  ebYes,  // it ends in a forced break, or is full and may wrap after its last content
  // Full after a word glued to the box: it wraps there only where no content follows.
  ebAtEnd,
  // Full only with the collapsible space before the box, which hangs: it wraps there only
  // where content follows.
  ebIfMoreFollows,
};
TEndsBefore LineEndsBefore(const TTavraLineBox& line, const TTavraRenderItem* lastContent) {
  const TTavraLineBoxItem* last = line.LastPlainItem();
  if (last && last->Element()->IsBreak()) return ebYes;
  // Full: what it holds, with a space that will hang, is past its end.
  const float past = line.Left + line.UsedWidth - line.Right;
  if (past <= 0.01f) return ebNo;
  const TTavraElement* e = lastContent ? lastContent->Element : nullptr;
  if (!e || e->GetCss().Display != kDisplayInlineText) return ebYes;
  // Text that may not wrap (nowrap, pre) keeps the box after it, past the end.
  const uint8_t ws = e->GetCss().WhiteSpace;
  if (ws == kWhiteSpaceNowrap || ws == kWhiteSpacePre) return ebNo;
  if (!e->IsWhiteSpace()) return ebAtEnd;
  // A space kept (pre-wrap) ends its line whatever follows.
  return e->IsCollapsibleSpace() && last && last->RenderItem() == lastContent && past - last->Width() <= 0.01f
             ? ebIfMoreFollows
             : ebYes;
}

// Whether the box starts the next line, told what its line's end before it was.
bool GoesToTheNextLine(TEndsBefore ends, bool contentFollows) {
  return ends == ebYes || (ends == ebAtEnd && !contentFollows) || (ends == ebIfMoreFollows && contentFollows);
}

bool ClearsOf(const TTavraElement* e, TTavraElementClear a) {
  return e && (e->GetCss().Clear == a || e->GetCss().Clear == TTavraElementClear::ecBoth);
}

TTavraContainer* ContainerOf(const TTavraElement* e) {
  return DocumentServices().Container ? DocumentServices().Container(e->GetDocument()) : nullptr;
}

// The end of the character that starts at pos: a lead byte and its continuation bytes, so
// that a cut never falls inside a UTF-8 sequence.
uint32_t CharEnd(std::string_view text, uint32_t pos, uint32_t end) {
  ++pos;
  while (pos < end && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// The bytes of its run's shown text a line item holds.
void ItemRange(const TTavraLineBoxItem& item, uint32_t& begin, uint32_t& end) {
  if (const auto* piece = dynamic_cast<const TTavraLbiPiece*>(&item)) {
    begin = piece->Piece().Begin;
    end = piece->Piece().End;
    return;
  }
  const TTavraTextCut* cut = TextCutOf(item.RenderItem());
  begin = 0;
  end = cut ? cut->FirstEnd : static_cast<uint32_t>(item.Element()->DisplayTextView().size());
}

// The longest prefix of text [begin, end) at most room wide, and never less than its first
// character: returns its end and puts its width in width. Prefixes of 1, 2, 4, ...
// characters are measured until one is too wide, then the last step is halved, so the
// work follows the length of the prefix and never that of the rest of the text.
uint32_t FittingPrefix(std::string_view text, uint32_t begin, uint32_t end, float room, TTavraContainer& container,
                       TTavraFontHandle font, float& width) {
  if (begin >= end) {
    width = 0;
    return end;
  }
  std::vector<uint32_t> ends;  // ends of the characters decoded so far
  auto measure = [&](size_t count) {
    return container.TextWidth(text.substr(begin, ends[count - 1] - begin), font);
  };
  size_t fits = 0, tooWide = 0;
  float fitsWidth = 0;
  for (size_t count = 1;; count *= 2) {
    while (ends.size() < count && (ends.empty() ? begin : ends.back()) < end)
      ends.push_back(CharEnd(text, ends.empty() ? begin : ends.back(), end));
    const bool all = ends.back() >= end;
    count = std::min(count, ends.size());
    const float w = measure(count);
    if (w > room) {
      tooWide = count;
      break;
    }
    fits = count;
    fitsWidth = w;
    if (all && count == ends.size()) {
      width = w;
      return end;
    }
  }
  while (tooWide - fits > 1) {
    const size_t mid = fits + (tooWide - fits) / 2;
    const float w = measure(mid);
    if (w > room) {
      tooWide = mid;
    } else {
      fits = mid;
      fitsWidth = w;
    }
  }
  if (fits == 0) {
    fits = 1;
    fitsWidth = measure(1);
  }
  width = fitsWidth;
  return ends[fits - 1];
}

// A line item by its box and kind: the lines may have cut it, carried it on or trimmed it
// since it was placed, but they hold it under this key while they hold it at all.
struct TItemKey {
  TTavraRenderItem* Box = nullptr;
  TLineItemKind Kind = likItem;
  uintptr_t Hash() const { return reinterpret_cast<uintptr_t>(Box) | Kind; }
};
using TItemKeys = std::array<TItemKey, 3>;

// The box comes just after the starts of inline boxes that follow a break opportunity: at
// a wrap there, those boxes and it go on with what follows.
bool OpensPastABreak(const TItemKeys& before) {
  if (before[0].Kind != likStart) return false;
  for (const TItemKey& k : before) {
    if (!k.Box) return true;
    if (k.Kind == likStart) continue;
    const TTavraElement* e = k.Box->Element;
    return k.Kind == likItem && (e->IsCollapsibleSpace() || e->IsBreak());
  }
  return true;
}

}  // namespace

// An out-of-flow box met among the inline content, and what stood around it there.
struct TTavraRenderInlineContext::TOutOfFlowAnchor {
  TTavraRenderItem* Box;
  TItemKeys Before;  // the items placed last before it, newest first
  TItemKey Content;  // the last content placed before it
  TItemKey After;    // the first item after it that starts where it stands
  // Nothing came before it, or its line ends before it: it goes with what follows.
  TEndsBefore NextLine;
  bool SpaceAfter = false;  // a space came between it and After
};

std::unique_ptr<TTavraRenderItem> MakeInlineContext(TTavraElement* element) {
  return std::make_unique<TTavraRenderInlineContext>(element);
}

float TTavraRenderInlineContext::LayoutContent(bool relayout, const TTavraContainingBlock& cb,
                                               TTavraFormattingContext* fc, float, float) {
  Lines.clear();
  MaxLineRight = 0;
  Wrapped = false;
  QuirkCell = false;
  const TTavraCssProperties& css = Element->GetCss();
  const bool cell = css.Display == kDisplayTableCell ||
                    (Element->GetParent() && Element->GetParent()->GetCss().Display == kDisplayTableCell);
  if (cell && Element->GetDocument() && DocumentServices().QuirksMode)
    QuirkCell = DocumentServices().QuirksMode(Element->GetDocument()) != 0;
  CollapseSpaces = css.WhiteSpace <= kWhiteSpaceNowrap || css.WhiteSpace == kWhiteSpacePreLine;
  AfterSpace = CollapseSpaces;
  ForgetCuts = MadeCuts;
  MadeCuts = false;
  ContainingBlock = &cb;
  FormattingContext = fc;

  // The walk over the inline content, without recursion: inline boxes nest as deep as the
  // document does.
  struct TFrame {
    TTavraRenderItem* Box;
    size_t Next;
  };
  std::vector<TFrame> stack{{this, 0}};
  // Absolutely placed boxes are put at their static places, except in a measurement or a
  // relayout, which leave them where the last layout put them.
  PlacedOutOfFlow = !(relayout || (cb.SizeMode & 4));
  std::vector<TOutOfFlowAnchor> anchors;
  size_t waiting = 0;  // anchors from this one on wait for the item after them
  TItemKeys recent{};
  TItemKey lastContent;  // the last item placed that is content, not an inline box's edge
  auto placed = [&](TTavraRenderItem* box, TLineItemKind kind) {
    recent = {TItemKey{box, kind}, recent[0], recent[1]};
    if (kind == likItem) lastContent = recent[0];
    // What follows an anchor starts its line: an end edge or a space that may collapse does not.
    if (waiting == anchors.size() || kind == likEnd) return;
    if (box->Element->IsCollapsibleSpace()) {
      for (size_t k = waiting; k < anchors.size(); ++k) anchors[k].SpaceAfter = true;
      return;
    }
    for (; waiting < anchors.size(); ++waiting) anchors[waiting].After = {box, kind};
  };
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (top.Next >= top.Box->Children.size()) {
      TTavraRenderItem* done = top.Box;
      stack.pop_back();
      if (done != this) {
        VisitItem(done, 2);
        placed(done, likEnd);
      }
      continue;
    }
    TTavraRenderItem* child = top.Box->Children[top.Next++].get();
    if (!child) continue;
    if (IsInlineBoxToDescend(*child)) {
      VisitItem(child, 1);
      placed(child, likStart);
      stack.push_back({child, 0});
    } else if (IsInlineLeaf(*child)) {
      VisitItem(child, 0);
      if (!child->Element->IsFloated() && !child->Skip) placed(child, likItem);
    } else if (PlacedOutOfFlow && IsOutOfFlow(*child)) {
      anchors.push_back({child, recent, lastContent, {},
                         Lines.empty() ? ebYes : LineEndsBefore(*Lines.back(), lastContent.Box)});
    }
  }
  FinishLine(true);
  if (!anchors.empty()) PlaceOutOfFlow(anchors, cb, fc);

  // Other boxes the walk does not visit go below the lines.
  const float below = Lines.empty() ? 0 : Lines.back()->Bottom();
  for (auto& owned : Children) {
    TTavraRenderItem& child = *owned;
    const TTavraElement* e = child.Element;
    if (!e || e->GetCss().Display == kDisplayNone || IsInlineLeaf(child) || IsInlineBoxToDescend(child)) continue;
    // Out-of-flow boxes ask nothing of the lines' width: a measurement leaves them as a
    // relayout does.
    if (IsOutOfFlow(child)) continue;
    child.DoLayout(cb, fc, false, 0, below);
  }
  ContainingBlock = nullptr;
  FormattingContext = nullptr;
  Pos.Height = Lines.empty() ? 0 : Lines.back()->Bottom();
  // Lines that wrapped ask for all their content side by side, more than the room: as much
  // as the room at least (the widest line may be far narrower, after a wide item).
  if (Wrapped) MaxLineRight = std::max(MaxLineRight, cb.RenderWidth.Value);
  return MaxLineRight;
}

void TTavraRenderInlineContext::PlaceOutOfFlow(const std::vector<TOutOfFlowAnchor>& anchors,
                                               const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  // Where the lines hold the items the anchors name: the first and the last line item of
  // each (a cut run has several), found in one walk over the lines.
  struct TSeen {
    const TTavraLineBoxItem* First = nullptr;
    const TTavraLineBoxItem* Last = nullptr;
    size_t FirstLine = 0, LastLine = 0;
  };
  std::unordered_map<uintptr_t, TSeen> seen;
  for (const TOutOfFlowAnchor& a : anchors) {
    for (const TItemKey& k : a.Before)
      if (k.Box) seen.emplace(k.Hash(), TSeen{});
    if (a.After.Box) seen.emplace(a.After.Hash(), TSeen{});
    if (a.Content.Box) seen.emplace(a.Content.Hash(), TSeen{});
  }
  for (size_t i = 0; i < Lines.size(); ++i)
    for (const auto& item : Lines[i]->Items) {
      auto it = seen.find(TItemKey{item->RenderItem(), item->Kind()}.Hash());
      if (it == seen.end()) continue;
      TSeen& s = it->second;
      if (!s.First) {
        s.First = item.get();
        s.FirstLine = i;
      }
      s.Last = item.get();
      s.LastLine = i;
    }
  // The line a trimmed or collapsed item was on: it was put at that line's top.
  auto lineAt = [this](float y) {
    auto it = std::upper_bound(Lines.begin(), Lines.end(), y + 0.01f,
                               [](float v, const std::unique_ptr<TTavraLineBox>& line) { return v < line->Top; });
    return it == Lines.begin() ? size_t{0} : static_cast<size_t>(it - Lines.begin()) - 1;
  };

  // The box stands inside a word that does not start its line: text on both sides, with
  // only the edges of inline boxes between, and content before it on the line. Where the
  // lines break there, it goes on with the rest of the word, which a browser moves whole to
  // the next line (a word that starts its line stays there, past the end).
  auto insideAWord = [&](const TOutOfFlowAnchor& a) {
    auto wordText = [](const TTavraRenderItem* box) {
      const TTavraElement* e = box ? box->Element : nullptr;
      return e && e->GetCss().Display == kDisplayInlineText && !e->IsWhiteSpace();
    };
    if (a.SpaceAfter || !a.After.Box || a.After.Kind == likEnd) return false;
    if (a.After.Kind == likItem && !wordText(a.After.Box)) return false;
    for (const TItemKey& k : a.Before) {
      if (!k.Box || k.Kind != likItem) continue;
      if (!wordText(k.Box)) return false;
      const TSeen& s = seen[k.Hash()];
      return s.First && Lines[s.FirstLine]->FirstPlainItem() != k.Box;
    }
    return false;
  };
  for (const TOutOfFlowAnchor& a : anchors) {
    // The line of the item just before it, and the newest item before it the lines still
    // hold: where a trailing space was trimmed, the box stands where the space began.
    const TSeen* kept = nullptr;
    size_t line = 0;
    bool onLine = false;
    for (const TItemKey& k : a.Before) {
      if (!k.Box) break;
      const TSeen& s = seen[k.Hash()];
      if (s.Last) {
        kept = &s;
        if (!onLine) line = s.LastLine;
        onLine = true;
        break;
      }
      if (!onLine && !Lines.empty() && k.Kind == likItem) {
        line = lineAt(k.Box->Pos.Y - k.Box->TopEdges());
        onLine = true;
      }
    }
    const TSeen* after = a.After.Box ? &seen[a.After.Hash()] : nullptr;
    if (after && !after->First) after = nullptr;
    float x = 0, y = 0;
    if (!a.Box->Element->GetCss().PlacedFromInline) {
      // Block-level: on a line of its own after the content before it, at the top when
      // only the starts of inline boxes come before it.
      if (const TItemKey& k = a.Content; k.Box) {
        const TSeen& s = seen[k.Hash()];
        y = Lines.empty() ? 0 : Lines[s.Last ? s.LastLine : lineAt(k.Box->Pos.Y - k.Box->TopEdges())]->Bottom();
      }
    } else if (!GoesToTheNextLine(a.NextLine, a.After.Box) && onLine &&
               !(after && after->FirstLine > line && (OpensPastABreak(a.Before) || insideAWord(a)))) {
      y = Lines[line]->Top;
      x = kept && kept->LastLine == line ? kept->Last->Right() : Lines[line]->Left;
    } else if (after) {
      x = after->First->Left();
      y = Lines[after->FirstLine]->Top;
    } else if (!a.Before[0].Box || Lines.empty()) {
      x = EmptyLineX(0, true);
    } else {
      y = Lines.back()->Bottom();
      x = EmptyLineX(y, false);
    }
    LayOutOfFlowAt(*a.Box, cb, fc, x, y);
  }
}

float TTavraRenderInlineContext::EmptyLineX(float y, bool first) const {
  const float renderWidth = Cb().RenderWidth.Value;
  float left = 0, right = renderWidth;
  if (FormattingContext) FormattingContext->FreeSpanAt(y, renderWidth, left, right);
  if (first) {
    float marker = 0, indent = 0;
    FirstLineIndents(marker, indent);
    left += marker + indent;
  }
  return EmptyLineStart(Element->GetCss().TextAlign, left, right);
}

void TTavraRenderInlineContext::VisitItem(TTavraRenderItem* item, int kind) {
  if (kind == 1) {
    item->ClearBoxRects();
    // Its percentage edges are shares of this box's width, as a block's are.
    if (HasPercentageEdges(item->Element->GetCss())) item->ResolveEdges(EdgeBase(Cb()));
    PlaceItem(std::make_unique<TTavraLbiStart>(item), false);
    return;
  }
  if (kind == 2) {
    PlaceItem(std::make_unique<TTavraLbiEnd>(item), false);
    return;
  }
  const TTavraElement* e = item->Element;
  // A cut belongs to one layout: every layout cuts its runs afresh. Only this box cuts the
  // runs it holds, so there is nothing to forget after a layout that cut none.
  if (ForgetCuts && e->GetCss().Display == kDisplayInlineText)
    if (TTavraRenderInline* run = AsTextRunBox(item)) run->ForgetCut();
  if (CollapseSpaces) {
    if (e->IsCollapsibleSpace()) {
      if (AfterSpace) {
        // Measured and put where it collapsed, as a skipped run at a line's start is: what
        // an earlier layout at another width left there is no part of this one.
        TTavraSizeF size{};
        item->Element->GetContentSize(size, Cb().RenderWidth.Value);
        float x = 0, y = 0;
        if (!Lines.empty()) {
          x = Lines.back()->Left + Lines.back()->UsedWidth;
          y = Lines.back()->Top;
        }
        item->Pos = MakePosition(x + item->LeftEdges(), y + item->TopEdges(), size.Width, size.Height);
        item->Skip = true;
        return;
      }
      AfterSpace = true;
    } else {
      AfterSpace = e->IsBreak();
    }
  }
  PlaceItem(std::make_unique<TTavraLineBoxItem>(item), false);
}

void TTavraRenderInlineContext::FirstLineIndents(float& marker, float& indent) const {
  const TTavraCssProperties& css = Element->GetCss();
  marker = css.ListStyleType != kListNone && css.ListStylePosition == kListStylePositionInside ? css.FontSize() : 0;
  indent = css.TextIndent.NumberValue() != 0 ? ItemToPixels(Element, css.TextIndent, Cb().Width.Value) : 0;
}

void TTavraRenderInlineContext::PlaceItem(std::unique_ptr<TTavraLineBoxItem> item, bool forceNew) {
  ++LineStats().PlacedItems;
  TTavraRenderItem& r = *item->RenderItem();
  TTavraElement* e = r.Element;
  if (!e || e->GetCss().Display == kDisplayNone) return;
  const TTavraContainingBlock& cb = Cb();
  TTavraFormattingContext* fc = FormattingContext;
  const float renderWidth = cb.RenderWidth.Value;
  if (e->IsFloated()) {
    float y = 0;
    if (!Lines.empty()) y = Lines.back()->EndsWithBreak() ? Lines.back()->Bottom() : Lines.back()->Top;
    MaxLineRight = std::max(MaxLineRight, LayoutChildBox(r, cb, fc, y));
    return;
  }
  TLineSpan span;
  span.Y = Lines.empty() ? 0 : Lines.back()->Top;
  fc->FreeSpanAt(span.Y, renderWidth, span.Left, span.Right);
  if (item->IsPlain()) {
    if (e->IsAtomicInline()) {
      // The layout memory answers the repeats of a re-flow.
      item->SetContentWidth(ShrinkToFit(r, cb.WithWidth(0, span.Right), fc, span.Left, span.Y));
    } else if (e->GetCss().Display == kDisplayInlineText && !item->OfCutRun) {
      // A piece of a cut run, placed again, keeps its width.
      TTavraSizeF size{};
      e->GetContentSize(size, span.Right);
      r.Pos.Width = size.Width;
      r.Pos.Height = size.Height;
      item->SetContentWidth(size.Width);
    }
  }
  bool needNew = true;
  if (!forceNew && !Lines.empty()) {
    TTavraLineBox& last = *Lines.back();
    std::unique_ptr<TLineItems> run;
    if (last.CanAdd(*item, Element->GetCss().WhiteSpace)) {
      needNew = false;
    } else if (last.SplitGluedRun(*item, run)) {
      if (run) {
        bool first = true;
        for (auto& moved : *run) {
          PlaceItem(std::move(moved), first);
          first = false;
        }
        PlaceItem(std::move(item), false);
        return;
      }
      const float w = last.UsedWidth + item->Width();
      if ((cb.SizeMode & 4) != 0) {
        needNew = false;
      } else if (w <= renderWidth) {
        const float y2 = fc->FindYForWidth(last.Top, w, renderWidth);
        if (y2 > last.Top) {
          float l2 = 0, r2 = renderWidth;
          fc->FreeSpanAt(y2, renderWidth, l2, r2);
          last.MoveTo(y2, l2 + (last.Left - span.Left), r2);
        }
        needNew = false;
      }
    }
    if (!needNew && e->EstablishesBfc() && last.Right - last.Left < item->GetContentWidth()) needNew = true;
  }
  // Content that goes on to a new line because it does not fit asks for more than the room.
  if (needNew && !Lines.empty() && !Lines.back()->EndsWithBreak() && !e->IsBreak()) Wrapped = true;
  if (needNew) NewLine(*item, span);
  if (e->GetCss().OverflowWrap != kOverflowWrapNormal && CanCut(*item)) {
    const TTavraLineBox& line = *Lines.back();
    if (line.Left + line.UsedWidth + item->Width() > line.Right + 0.5f) item = CutToLines(std::move(item));
  }
  Lines.back()->AddItem(std::move(item));
}

bool TTavraRenderInlineContext::CanCut(const TTavraLineBoxItem& item) const {
  const TTavraElement* e = item.Element();
  if (!e) return false;
  const TTavraCssProperties& css = e->GetCss();
  if (css.OverflowWrap == kOverflowWrapNormal || css.Display != kDisplayInlineText || !css.Font) return false;
  if (!item.IsPlain() || e->IsWhiteSpace() || e->IsBreak()) return false;
  const uint8_t ws = Element->GetCss().WhiteSpace;
  if (ws == kWhiteSpaceNowrap || ws == kWhiteSpacePre || css.WhiteSpace == kWhiteSpaceNowrap ||
      css.WhiteSpace == kWhiteSpacePre)
    return false;
  return AsTextRunBox(item.RenderItem()) && ContainerOf(e) != nullptr;
}

float TTavraRenderInlineContext::LeastPieceWidth(const TTavraLineBoxItem& item) const {
  const TTavraElement* e = item.Element();
  uint32_t begin = 0, end = 0;
  ItemRange(item, begin, end);
  if (begin >= end) return 0;
  const std::string_view text = e->DisplayTextView();
  return ContainerOf(e)->TextWidth(text.substr(begin, CharEnd(text, begin, end) - begin), e->GetCss().Font);
}

std::unique_ptr<TTavraLineBoxItem> TTavraRenderInlineContext::CutToLines(std::unique_ptr<TTavraLineBoxItem> item) {
  auto& run = static_cast<TTavraRenderInline&>(*item->RenderItem());
  const TTavraElement* e = run.Element;
  const TTavraCssProperties& css = e->GetCss();
  const std::string_view text = e->DisplayTextView();
  TTavraContainer& container = *ContainerOf(e);
  MadeCuts = true;
  if (!run.GetCut()) run.MakeCut().FirstEnd = static_cast<uint32_t>(text.size());
  TTavraTextCut& pieces = *run.GetCut();
  // With break-word the whole word still counts in what the line asks for (its
  // min-content width); with anywhere only the piece does.
  const bool askWhole = css.OverflowWrap == kOverflowWrapBreakWord;
  for (;;) {
    TTavraLineBox& line = *Lines.back();
    uint32_t begin = 0, end = 0;
    ItemRange(*item, begin, end);
    float width = 0;
    const uint32_t cut = FittingPrefix(text, begin, end, line.Right - line.Left - line.UsedWidth + 0.5f, container,
                                       css.Font, width);
    auto* piece = dynamic_cast<TTavraLbiPiece*>(item.get());
    if (piece) {
      piece->Piece().End = cut;
      piece->Piece().Pos.Width = width;
    } else {
      pieces.FirstEnd = cut;
      run.Pos.Width = width;
    }
    item->OfCutRun = true;
    if (piece || !askWhole) item->SetContentWidth(width);
    if (cut >= end) return item;
    line.AddItem(std::move(item));
    Wrapped = true;
    TTavraTextPiece rest;
    rest.Begin = cut;
    rest.End = end;
    rest.Pos.Height = run.Pos.Height;
    pieces.More.push_back(rest);
    item = std::make_unique<TTavraLbiPiece>(&run, pieces.More.size() - 1);
    ++LineStats().PlacedItems;
    TLineSpan span;
    NewLine(*item, span);
  }
}

float TTavraRenderInlineContext::NewLine(const TTavraLineBoxItem& item, TLineSpan& span) {
  TTavraRenderItem& r = *item.RenderItem();
  const TTavraElement* e = r.Element;
  TTavraFormattingContext* fc = FormattingContext;
  const float renderWidth = Cb().RenderWidth.Value;
  if (!Lines.empty() && e->IsBreak() && e->GetCss().Clear != TTavraElementClear::ecNone)
    Lines.back()->EndsWithClearingBreak = true;
  TLineItems carried = FinishLine(false);
  float y = Lines.empty() ? 0 : Lines.back()->Bottom();
  y = fc->ClearY(e->GetCss().Clear, e->GetCss().Float, y);
  span.Y = y;
  fc->FreeSpanAt(y, renderWidth, span.Left, span.Right);
  if (item.IsPlain() && (e->IsInlineLevel() || e->EstablishesBfc())) {
    float need = std::max(r.OuterWidth(), item.GetContentWidth());
    // A run that may be cut needs room for one character: it breaks beside floats rather
    // than going below them whole.
    if (e->GetCss().OverflowWrap != kOverflowWrapNormal && CanCut(item)) need = LeastPieceWidth(item);
    if (need > span.Width()) {
      y = fc->FindYForWidth(span.Y, need, renderWidth);
      span.Y = y;
      fc->FreeSpanAt(y, renderWidth, span.Left, span.Right);
      if (e->EstablishesBfc()) {
        // The room left beside the floats, but never less than its min-content width.
        const TTavraContainingBlock room = Cb().WithWidth(0, span.Width());
        ShrinkToFit(r, room, fc, span.Left, span.Y);
      }
    }
  }
  float marker = 0, indent = 0;
  if (Lines.empty()) FirstLineIndents(marker, indent);
  const TTavraCssProperties& css = Element->GetCss();
  Lines.push_back(std::make_unique<TTavraLineBox>(css.LineHeight, css.LineHeightPx, css.FontMetrics, css.TextAlign,
                                                  QuirkCell, span.Y, span.Left + marker + indent, span.Right));
  for (auto& c : carried) Lines.back()->AddItem(std::move(c));
  return span.Y;
}

TLineItems TTavraRenderInlineContext::FinishLine(bool isLast) {
  if (Lines.empty()) return {};
  TTavraLineBox& last = *Lines.back();
  TLineItems carried = last.Arrange(isLast, Cb());
  if (isLast && last.IsEmpty() && !last.HoldsOnlyBreaks() && !last.HoldsEdges()) {
    Lines.pop_back();
  } else {
    // The line asks for its content and the floats beside it on both sides: the left ones
    // moved its left end, the right ones its right end.
    MaxLineRight = std::max(MaxLineRight, last.Left + last.ContentWidth + (Cb().RenderWidth.Value - last.Right));
  }
  return carried;
}

void TTavraRenderInlineContext::FloatsChanged(int32_t side, const TTavraContainingBlock& cb,
                                              TTavraFormattingContext* fc) {
  if (Lines.empty() || !fc) return;
  TTavraLineBox& last = *Lines.back();
  const float renderWidth = cb.RenderWidth.Value;
  float l = 0, r = renderWidth;
  fc->FreeSpanAt(last.Top, renderWidth, l, r);
  float marker = 0, indent = 0;
  if (Lines.size() == 1) FirstLineIndents(marker, indent);
  if (l <= last.Left - marker - indent && r >= last.Right) return;
  if (last.Left >= l && last.Left + last.MeasuredWidth() <= r) {
    // The content still fits, but what follows on this line must stop at the float.
    last.Right = std::min(last.Right, r);
    return;
  }
  const TTavraRenderItem* first = last.FirstPlainItem();
  const TTavraElement* fe = first ? first->Element : nullptr;
  const bool clears = fe && (fe->GetCss().Clear == TTavraElementClear::ecBoth ||
                             (side == 1 && ClearsOf(fe, TTavraElementClear::ecLeft)) ||
                             (side == 2 && ClearsOf(fe, TTavraElementClear::ecRight)));
  if (clears) {
    float l2 = 0, r2 = renderWidth;
    fc->FreeSpanAt(last.Top, renderWidth, l2, r2);
    TLineItems moved = last.Reflow(l2 + marker + indent, r2);
    for (auto& m : moved) PlaceItem(std::move(m), false);
    return;
  }
  const uint8_t ws = Element->GetCss().WhiteSpace;
  if (ws == kWhiteSpaceNowrap || ws == kWhiteSpacePre) {
    // Without break opportunities the items would all come back onto this one line: only
    // its place changes, found as a new line would find it for its first item. The items
    // are laid from the new left when the line is arranged.
    float need = 0;
    for (const auto& item : last.Items)
      if (item->IsPlain()) {
        need = std::max(item->RenderItem()->OuterWidth(), item->GetContentWidth());
        break;
      }
    float top = last.Top;
    if (need > r - l) {
      top = fc->FindYForWidth(last.Top, need, renderWidth);
      fc->FreeSpanAt(top, renderWidth, l, r);
    }
    last.Top = top;
    last.Left = l + marker + indent;
    last.Right = r;
    return;
  }
  if (l <= last.Left - marker - indent) {
    // Only the right end moved in: the items from the first that passes it flow on.
    last.Right = r;
    float x = last.Left;
    size_t k = 0;
    for (; k < last.Items.size(); ++k) {
      const TTavraLineBoxItem& item = *last.Items[k];
      if (item.IsPlain() && x + item.Width() > r + 0.5f && k > 0) break;
      x += item.Width();
    }
    if (k < last.Items.size()) {
      TLineItems moved;
      float w = 0;
      for (size_t j = k; j < last.Items.size(); ++j) w += last.Items[j]->Width();
      last.MoveItemsFrom(k, moved);
      last.UsedWidth -= w;
      for (auto& m : moved) PlaceItem(std::move(m), false);
    }
    return;
  }
  TLineItems items = std::move(last.Items);
  Lines.pop_back();
  for (auto& item : items) PlaceItem(std::move(item), false);
}

void TTavraRenderInlineContext::AlignCellContent() {
  // The content is the lines and the floats placed among them: a cell holds its floats, so
  // they count towards its content and move with the lines around them.
  // Out-of-flow boxes put at their static places move with it; alone, they are aligned as an
  // empty content.
  float content = Lines.empty() ? 0 : Lines.back()->Bottom();
  bool any = !Lines.empty();
  VisitInlineDescendants(this, [&](TTavraRenderItem& child) {
    if (PlacedOutOfFlow && IsOutOfFlow(child)) any = true;
    if (!child.Element->IsFloated()) return;
    content = std::max(content, child.Pos.Y - child.TopEdges() + child.OuterHeight());
    any = true;
  });
  if (!any) return;
  const float gap = Pos.Height - content;
  if (gap <= 0) return;
  const uint8_t va = Element->GetCss().VerticalAlign;
  const float shift = va == kVerticalAlignMiddle ? gap * 0.5f : va == kVerticalAlignBottom ? gap : 0;
  if (shift == 0) return;
  for (auto& line : Lines) line->ShiftY(shift);
  ShiftInlineDescendants(this, shift, PlacedOutOfFlow);
}

template <class TVisit>
void TTavraRenderInlineContext::VisitInlineDescendants(TTavraRenderItem* box, const TVisit& visit) {
  std::vector<TTavraRenderItem*> stack{box};
  while (!stack.empty()) {
    TTavraRenderItem* b = stack.back();
    stack.pop_back();
    for (auto& child : b->Children) {
      if (!child || !child->Element || child->Element->GetCss().Display == kDisplayNone) continue;
      if (child->Element->GetCss().Display == kDisplayInline && !child->Element->IsFloated())
        stack.push_back(child.get());
      visit(*child);
    }
  }
}

void TTavraRenderInlineContext::ShiftInlineDescendants(TTavraRenderItem* box, float dy, bool outOfFlow) {
  // Inline boxes move their fragments; floats and out-of-flow boxes, placed in this box's
  // coordinates wherever they sit among the inline boxes, move whole. Line items moved with
  // their lines.
  VisitInlineDescendants(box, [dy, outOfFlow](TTavraRenderItem& child) {
    if (child.Element->IsFloated() || child.Element->GetCss().Display == kDisplayInline ||
        (outOfFlow && IsOutOfFlow(child)))
      child.ShiftY(dy);
  });
}

float TTavraRenderInlineContext::GetFirstBaseline() {
  SettlePending();
  if (Lines.empty()) return OuterHeight() - Margins.Bottom;
  return Lines.front()->Bottom() - Lines.front()->Descent + TopEdges();
}

float TTavraRenderInlineContext::GetLastBaseline() {
  SettlePending();
  if (Lines.empty()) return OuterHeight();
  return Lines.back()->Bottom() - Lines.back()->Descent + TopEdges();
}

}  // namespace tavra
