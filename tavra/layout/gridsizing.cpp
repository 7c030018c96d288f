// Grid track sizing and layout: item measurements, base sizes and growth limits by span,
// the maximise, flexible and stretch steps, item layout in the areas and alignment.
#include <algorithm>

#include "tavra/dom/element.h"
#include "tavra/layout/grid.h"

namespace tavra {

namespace {

const TTavraCssProperties& CssOf(const TTavraRenderItem& r) { return r.Element->GetCss(); }

float HEdges(const TTavraRenderItem& r) { return r.Margins.Width() + r.Borders.Width() + r.Paddings.Width(); }
float HSizingEdges(const TTavraRenderItem& r) {
  return CssOf(r).BoxSizing == kBoxSizingBorderBox ? r.Margins.Width() : HEdges(r);
}
float VSizingEdges(const TTavraRenderItem& r) {
  return CssOf(r).BoxSizing == kBoxSizingBorderBox ? r.Margins.Height()
                                                   : r.Margins.Height() + r.Borders.Height() + r.Paddings.Height();
}

bool IsFr(const TTavraCssLength& l) { return !l.IsKeyword() && l.UnitKind() == cssUnitsFr; }

float ResolveTrackLength(const TTavraCssLength& l, float available) {
  const float v = ClampCssValue(l.DependsOnBase() ? l.Resolve(available) : l.NumberValue());
  return v > 0 ? v : 0;
}

}  // namespace

float TTavraRenderGrid::TrackStart(const TTavraGridTracks& tracks, int32_t i) {
  if (tracks.empty()) return 0;
  if (i >= static_cast<int32_t>(tracks.size())) return tracks.back().Position + tracks.back().BaseSize;
  return tracks[static_cast<size_t>(std::max(i, 0))].Position;
}

float TTavraRenderGrid::SpanExtent(const TTavraGridTracks& tracks, int32_t a, int32_t b) {
  a = std::max(a, 0);
  b = std::min(b, static_cast<int32_t>(tracks.size()));
  if (a >= b) return 0;
  const TTavraGridTrack& last = tracks[static_cast<size_t>(b - 1)];
  return last.Position + last.BaseSize - tracks[static_cast<size_t>(a)].Position;
}

void TTavraRenderGrid::SizeTracks(bool columns, float available, bool definite, bool stretch) {
  TTavraGridTracks& tracks = columns ? *Columns : *Rows;
  if (!columns) ++RowSizings;
  const size_t n = tracks.size();
  const TTavraCssProperties& gc = Element->GetCss();
  const float g = GapNumber(columns ? gc.ColumnGap : gc.RowGap);
  const double gaps = n >= 2 ? static_cast<double>(g) * static_cast<double>(n - 1) : 0;
  auto fixed = [definite](const TTavraCssLength& l) {
    return !(l.IsKeyword() || IsFr(l) || (l.DependsOnBase() && !definite));
  };
  // 1. Start each track from its sizing functions: fixed sizes resolve now, content-sized
  // ones start at zero, flexible ones grow without limit.
  bool anyFlexible = false;
  for (TTavraGridTrack& t : tracks) {
    const TTavraCssLength& minSide = t.IsMinMax ? t.Min : t.Size;
    const TTavraCssLength& maxSide = t.IsMinMax ? t.Max : t.Size;
    t.FlexFactor = IsFr(maxSide) && maxSide.NumberValue() > 0 ? maxSide.NumberValue() : 0;
    t.MinIsContent = !fixed(minSide);
    t.MaxIsContent = t.FlexFactor == 0 && !fixed(maxSide);
    t.BaseSize = t.MinIsContent ? 0 : ResolveTrackLength(minSide, available);
    if (t.FlexFactor > 0) t.GrowthLimit = kGridFlexibleLimit;
    else if (t.MaxIsContent) t.GrowthLimit = t.BaseSize;
    else t.GrowthLimit = std::max(ResolveTrackLength(maxSide, available), t.BaseSize);
    anyFlexible = anyFlexible || t.FlexFactor > 0;
  }
  // 2. Raise base sizes and growth limits to the items' contributions, single-track items
  // first; items spanning a flexible track feed only flexible ones.
  for (int spanning = 0; spanning < 2; ++spanning) {
    for (const auto& item : *Items) {
      const int32_t a = columns ? item->ColStart : item->RowStart;
      const int32_t b = columns ? item->ColEnd : item->RowEnd;
      if (a < 0 || b > static_cast<int32_t>(n) || b <= a) continue;
      const int32_t span = b - a;
      if ((span >= 2) != (spanning == 1)) continue;
      const float minC = columns ? item->MinContribution : item->Height;
      const float maxC = columns ? item->MaxContribution : item->Height;
      double sb = static_cast<double>(span - 1) * g, sg = sb;
      int32_t nMin = 0, nFlexMin = 0, nMax = 0;
      bool flexible = false;
      for (int32_t k = a; k < b; ++k) {
        const TTavraGridTrack& t = tracks[static_cast<size_t>(k)];
        sb += t.BaseSize;
        sg += t.GrowthLimit;
        if (t.MinIsContent) {
          ++nMin;
          if (t.FlexFactor > 0) ++nFlexMin;
        }
        if (t.MaxIsContent) ++nMax;
        flexible = flexible || t.FlexFactor > 0;
      }
      const bool flexOnly = span >= 2 && flexible;
      if (flexOnly) nMin = nFlexMin;
      for (int32_t k = a; k < b; ++k) {
        TTavraGridTrack& t = tracks[static_cast<size_t>(k)];
        if (t.MinIsContent && minC > sb && (t.FlexFactor > 0 || !flexOnly) && nMin > 0)
          t.BaseSize = static_cast<float>(t.BaseSize + (minC - sb) / nMin);
        if (t.MaxIsContent && maxC > sg && !flexOnly && nMax > 0)
          t.GrowthLimit = static_cast<float>(t.GrowthLimit + (maxC - sg) / nMax);
        if (t.GrowthLimit < t.BaseSize) t.GrowthLimit = t.BaseSize;
      }
    }
  }
  // 3. Maximise: share the free space among the tracks still below their growth limits (with
  // no definite room every such track takes its limit).
  if (definite) {
    double free = available - gaps;
    for (const TTavraGridTrack& t : tracks) free -= t.BaseSize;
    for (size_t round = 0; round <= n; ++round) {
      size_t growing = 0;
      for (const TTavraGridTrack& t : tracks) growing += t.FlexFactor == 0 && t.BaseSize < t.GrowthLimit ? 1 : 0;
      if (growing == 0 || free <= 0.01) break;
      const double share = free / static_cast<double>(growing);
      for (TTavraGridTrack& t : tracks) {
        if (!(t.FlexFactor == 0 && t.BaseSize < t.GrowthLimit)) continue;
        const double step = std::min(share, static_cast<double>(t.GrowthLimit) - t.BaseSize);
        t.BaseSize = static_cast<float>(t.BaseSize + step);
        free -= step;
      }
    }
  } else {
    for (TTavraGridTrack& t : tracks)
      if (t.FlexFactor == 0) t.BaseSize = t.GrowthLimit;
  }
  // 4. Size the flexible tracks from the fr unit, or stretch the content-sized ones over the
  // room left.
  if (anyFlexible && definite) {
    double unit = 0;
    for (size_t round = 0; round <= n; ++round) {
      double used = gaps, factors = 0;
      for (const TTavraGridTrack& t : tracks) {
        if (t.GrowthLimit < kGridFlexibleLimit) used += t.BaseSize;
        else factors += t.FlexFactor;
      }
      if (factors == 0) break;
      unit = std::max(0.0, available - used) / std::max(factors, 1.0);
      bool frozen = false;
      for (TTavraGridTrack& t : tracks)
        if (t.GrowthLimit >= kGridFlexibleLimit && t.BaseSize > t.FlexFactor * unit) {
          t.GrowthLimit = t.BaseSize;
          frozen = true;
        }
      if (!frozen) break;
    }
    for (TTavraGridTrack& t : tracks)
      if (t.GrowthLimit >= kGridFlexibleLimit) t.BaseSize = static_cast<float>(t.FlexFactor * unit);
  } else if (anyFlexible) {
    double unit = 0;
    for (const TTavraGridTrack& t : tracks)
      if (t.FlexFactor > 0) unit = std::max(unit, static_cast<double>(t.BaseSize) / std::max(t.FlexFactor, 1.0f));
    for (TTavraGridTrack& t : tracks)
      if (t.FlexFactor > 0) t.BaseSize = static_cast<float>(std::max<double>(t.BaseSize, t.FlexFactor * unit));
  } else if (definite && stretch) {
    double free = available - gaps;
    size_t content = 0;
    for (const TTavraGridTrack& t : tracks) {
      free -= t.BaseSize;
      content += t.MaxIsContent ? 1 : 0;
    }
    if (free > 0 && content > 0)
      for (TTavraGridTrack& t : tracks)
        if (t.MaxIsContent) t.BaseSize = static_cast<float>(t.BaseSize + free / static_cast<double>(content));
  }
  // 5. Set each track's position, gaps included.
  double p = 0;
  for (TTavraGridTrack& t : tracks) {
    t.Position = static_cast<float>(p);
    p += static_cast<double>(t.BaseSize) + g;
  }
}

float TTavraRenderGrid::LayoutItemCached(TTavraGridItem& item, uint32_t flags, bool withHeight,
                                         const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float width,
                                         float height) {
  if (!withHeight) height = -1e9f;
  if (item.CacheValid && item.CacheWidth == width && item.CacheHeight == height && item.CacheFlags == flags)
    return item.CacheResult;
  TTavraContainingBlock given = flags == 4 && !withHeight ? MeasuringBlock(cb, width) : cb.WithWidth(flags, width);
  if (withHeight) given = SizedBlock(cb, flags, width, height);
  item.CacheResult = item.RenderItem->DoLayout(given, fc, false, 0, 0);
  // A measuring layout takes percentage edges as 0; later imposed layouts keep the edges.
  if (flags & 4) item.RenderItem->ResolveEdges(item.EdgeBase);
  item.CacheValid = true;
  item.CacheWidth = width;
  item.CacheHeight = height;
  item.CacheFlags = flags;
  return item.CacheResult;
}

bool TTavraRenderGrid::MeasureItems(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool secondPass) {
  bool measured = false;
  for (auto& owned : *Items) {
    TTavraGridItem& item = *owned;
    TTavraRenderItem& r = *item.RenderItem;
    if (secondPass) {
      if (!item.MinMeasured && item.MaxContribution > 0) {
        item.MinContribution = std::min(item.MaxContribution, LayoutItemCached(item, 4, false, cb, fc, 0, 0));
        item.MinMeasured = true;
        measured = true;
      }
      continue;
    }
    item.MinContribution = item.MaxContribution = 0;
    item.MinMeasured = true;
    bool keywordMax = false, frMax = false, contentMin = false;
    const int32_t end = std::min(item.ColEnd, static_cast<int32_t>(Columns->size()));
    for (int32_t k = std::max(item.ColStart, 0); k < end; ++k) {
      const TTavraGridTrack& t = (*Columns)[static_cast<size_t>(k)];
      const TTavraCssLength& maxSide = t.IsMinMax ? t.Max : t.Size;
      const TTavraCssLength& minSide = t.IsMinMax ? t.Min : t.Size;
      keywordMax = keywordMax || maxSide.IsKeyword();
      frMax = frMax || IsFr(maxSide);
      contentMin = contentMin || minSide.IsKeyword() || IsFr(minSide);
    }
    if (keywordMax) {
      LayoutItemCached(item, 4, false, cb, fc, kUnboundedWidth, 0);
      item.MaxContribution = item.MinContribution = r.Pos.Width + HEdges(r);
      item.MinMeasured = false;
      measured = true;
    }
    if (contentMin && (frMax || !keywordMax)) {
      const float m = LayoutItemCached(item, 4, false, cb, fc, 0, 0);
      item.MinContribution = keywordMax ? std::min(m, item.MaxContribution) : m;
      if (!keywordMax) item.MaxContribution = m;
      item.MinMeasured = true;
      measured = true;
    }
  }
  return measured;
}

void TTavraRenderGrid::LayoutInArea(TTavraGridItem& item, const TTavraContainingBlock& cb,
                                    TTavraFormattingContext* fc, bool rowsKnown) {
  TTavraRenderItem& r = *item.RenderItem;
  const TTavraCssProperties& c = CssOf(r);
  const float aw = SpanExtent(*Columns, item.ColStart, item.ColEnd);
  const float ah = SpanExtent(*Rows, item.RowStart, item.RowEnd);
  // The area is the item's containing block: its percentage edges are shares of the area's
  // width, not of the grid's (outside a measuring pass, where they are 0).
  if (!(cb.SizeMode & 4) && item.EdgeBase != aw) {
    item.EdgeBase = aw;
    r.ResolveEdges(aw);
  }
  uint32_t flags = rowsKnown && item.StretchHeight ? 2 : 0;
  if (c.Width.IsKeyword()) flags |= item.StretchWidth ? 1 : 4;
  const bool pxHeight = !c.Height.IsKeyword() && c.Height.UnitKind() == cssUnitsPx;
  const bool withHeight = rowsKnown && (item.StretchHeight || !(c.Height.IsKeyword() || pxHeight));
  // An imposed width is the item's own; otherwise the area is the room it resolves against.
  const float width = (flags & 1) ? aw - HSizingEdges(r) : aw;
  LayoutItemCached(item, flags, withHeight, cb, fc, width, ah - VSizingEdges(r));
}

void TTavraRenderGrid::JustifyColumns(float width) {
  const int32_t n = static_cast<int32_t>(Columns->size());
  if (n == 0) return;
  const float free = width - SpanExtent(*Columns, 0, n);
  if (free <= 0) return;
  float offset = 0, between = 0;
  switch (Element->GetCss().JustifyContent) {
    case kJustifyContentFlexEnd: case kJustifyContentEnd: case kJustifyContentRight: offset = free; break;
    case kJustifyContentCenter: offset = free / 2; break;
    case kJustifyContentSpaceBetween: between = n >= 2 ? free / static_cast<float>(n - 1) : 0; break;
    case kJustifyContentSpaceAround:
      between = free / static_cast<float>(n);
      offset = between / 2;
      break;
    case kJustifyContentSpaceEvenly:
      between = free / static_cast<float>(n + 1);
      offset = between;
      break;
    default: break;
  }
  for (int32_t i = 0; i < n; ++i) (*Columns)[static_cast<size_t>(i)].Position += offset + between * static_cast<float>(i);
}

void TTavraRenderGrid::AlignItems() {
  for (auto& owned : *Items) {
    TTavraGridItem& item = *owned;
    TTavraRenderItem& r = *item.RenderItem;
    const float x0 = TrackStart(*Columns, item.ColStart), y0 = TrackStart(*Rows, item.RowStart);
    const float aw = SpanExtent(*Columns, item.ColStart, item.ColEnd);
    const float ah = SpanExtent(*Rows, item.RowStart, item.RowEnd);
    const float ow = r.OuterWidth(), oh = r.OuterHeight();
    int32_t v = item.AlignSelf, h = item.JustifySelf;
    if (item.VerticalAutoMargin && oh > ah) v = kAlignStart;
    if (item.HorizontalAutoMargin && ow > aw) h = kAlignStart;
    auto place = [](int32_t value, float start, float area, float outer) {
      if (value == kAlignCenter) return start + (area - outer) * 0.5f;
      if (value == kAlignEnd || value == kAlignSelfEnd || value == kAlignFlexEnd) return start + area - outer;
      return start;
    };
    r.Pos.Y = place(v, y0, ah, oh) + r.TopEdges();
    r.Pos.X = place(h, x0, aw, ow) + r.LeftEdges();
  }
}

float TTavraRenderGrid::LayoutContent(bool, const TTavraContainingBlock& containerCb, TTavraFormattingContext* fc,
                                      float x, float y) {
  const TTavraContainingBlock cb = ItemContainingBlock(*this, containerCb);
  // 1. The grid's width, and the height its rows fill (definite or min-height).
  const float w = cb.RenderWidth.Value;
  const bool autoHeight = cb.Height.Kind == skAuto && cb.MinHeight.Kind == skNone;
  float h = 0;
  if (cb.Height.Kind != skAuto) h = cb.Height.Value;
  else if (cb.MinHeight.Kind != skNone) h = cb.MinHeight.Value;
  // 2. Collect the items, build the explicit tracks and place the items in the grid.
  RowSizings = 0;
  CollectItems();
  // Percentage edges are shares of an area's width, unknown until the columns are sized: an
  // item's contribution to them takes them as 0, as a measuring pass does.
  for (auto& item : *Items) {
    item->EdgeBase = 0;
    item->RenderItem->ResolveEdges(0);
  }
  BuildTracks();
  PlaceItems();
  // 3. Measure the items and size the columns; when the columns overflow, measure the
  // items' min-content widths too and size them again.
  const bool measuring = (cb.SizeMode & 4) != 0;
  const uint8_t justify = Element->GetCss().JustifyContent;
  const bool stretchColumns = !measuring && (justify == kJustifyContentNormal || justify == kJustifyContentFlexStart);
  // A max-content measurement has no width to fill: the columns size to their content.
  const bool definiteColumns = !(measuring && IsMaxContentWidth(w));
  MeasureItems(cb, fc, false);
  SizeTracks(true, w, definiteColumns, stretchColumns);
  const int32_t columns = static_cast<int32_t>(Columns->size());
  if (SpanExtent(*Columns, 0, columns) > w + 0.5f && MeasureItems(cb, fc, true))
    SizeTracks(true, w, definiteColumns, stretchColumns);
  // 4. Distribute the free width among the columns by justify-content.
  if (!measuring) JustifyColumns(w);
  // 5. Lay each item out in its columns and size the rows from the heights found.
  for (auto& item : *Items) {
    LayoutInArea(*item, cb, fc, false);
    item->Height = item->RenderItem->OuterHeight();
  }
  SizeTracks(false, h, !autoHeight, false);
  // 6. Items taller than their rows raise them, and the rows are sized again once.
  bool taller = false;
  for (auto& item : *Items) {
    LayoutInArea(*item, cb, fc, true);
    const float outer = item->RenderItem->OuterHeight();
    if (outer > SpanExtent(*Rows, item->RowStart, item->RowEnd) + 0.01f) {
      item->Height = outer;
      taller = true;
    }
  }
  if (taller) {
    SizeTracks(false, h, !autoHeight, false);
    for (auto& item : *Items) LayoutInArea(*item, cb, fc, true);
  }
  // 7. Align each item in its area; the content is as tall as the rows.
  AlignItems();
  Pos.Height = Rows->empty() ? 0 : Rows->back().Position + Rows->back().BaseSize;
  Pos.X = x + LeftEdges();
  Pos.Y = y + TopEdges();
  return SpanExtent(*Columns, 0, columns);
}

}  // namespace tavra
