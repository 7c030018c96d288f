#include "tavra/layout/floats.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Bands a chunk holds before it splits in two.
constexpr size_t kChunkBands = 32;

// The edges of a band the way a lookup sees them: no left float is an edge at 0, no right
// float the limit.
float BandLeft(const TTavraFloatBand& b) { return b.HasLeft ? b.Left : 0.0f; }

// Adds one covering float's edges and width to a band.
void ApplyFloat(TTavraFloatBand& b, const TTavraFloatedBox& f) {
  if (f.Float == TTavraElementFloat::efLeft) {
    b.Left = b.HasLeft ? std::max(b.Left, f.Box.Right()) : f.Box.Right();
    b.HasLeft = true;
  } else {
    b.RightX = b.HasRight ? std::min(b.RightX, f.Box.X) : f.Box.X;
    b.HasRight = true;
  }
  auto d = std::find_if(b.Depths.begin(), b.Depths.end(),
                        [&f](const TTavraFloatBand::TDepthWidths& w) { return w.Depth == f.Depth; });
  if (d == b.Depths.end()) d = b.Depths.insert(d, {f.Depth, 0, 0});
  (f.Float == TTavraElementFloat::efLeft ? d->Left : d->Right) += f.UsedWidth;
}

float Peak(const std::vector<TTavraFloatPeaks>& peaks, float TTavraFloatPeaks::*field) {
  return peaks.empty() ? -kInf : peaks.back().*field;
}

}  // namespace

TTavraFormattingContext::TTavraFormattingContext() {
  LeftCache.Clear();
  RightCache.Clear();
}

void TTavraFloatRoom::Add(const TTavraFloatBand& b) {
  const float l = BandLeft(b);
  // A left edge that is no number reads as 0 and a right one as the limit: count them as
  // the most room a band could give, so a chunk is never skipped for them.
  MinLeft = std::isnan(l) ? -kInf : std::min(MinLeft, l);
  MaxRightX = std::isnan(b.RightX) ? kInf : std::max(MaxRightX, b.RightX);
  if ((b.HasLeft && !std::isfinite(b.Left)) || (b.HasRight && !std::isfinite(b.RightX))) {
    Wild = true;
    return;
  }
  if (b.HasLeft) Magnitude = std::max(Magnitude, std::fabs(b.Left));
  if (b.HasRight) Magnitude = std::max(Magnitude, std::fabs(b.RightX));
  if (b.HasLeft && b.HasRight) {
    BothGap = std::max(BothGap, static_cast<double>(b.RightX) - b.Left);
    BothMinLeft = std::min(BothMinLeft, b.Left);
    BothMaxRightX = std::max(BothMaxRightX, b.RightX);
  } else if (b.HasLeft) {
    LeftOnlyMinLeft = std::min(LeftOnlyMinLeft, b.Left);
  } else if (b.HasRight) {
    RightOnlyMaxRightX = std::max(RightOnlyMaxRightX, b.RightX);
  } else {
    Open = true;
  }
}

void TTavraFloatRoom::Add(const TTavraFloatRoom& o) {
  MinLeft = std::min(MinLeft, o.MinLeft);
  MaxRightX = std::max(MaxRightX, o.MaxRightX);
  BothGap = std::max(BothGap, o.BothGap);
  BothMinLeft = std::min(BothMinLeft, o.BothMinLeft);
  BothMaxRightX = std::max(BothMaxRightX, o.BothMaxRightX);
  LeftOnlyMinLeft = std::min(LeftOnlyMinLeft, o.LeftOnlyMinLeft);
  RightOnlyMaxRightX = std::max(RightOnlyMaxRightX, o.RightOnlyMaxRightX);
  Open = Open || o.Open;
  Wild = Wild || o.Wild;
  Magnitude = std::max(Magnitude, o.Magnitude);
}

void TTavraFormattingContext::Summarise(size_t index) const {
  TTavraFloatBandChunk& chunk = Chunks[index];
  chunk.Room = {};
  for (const TTavraFloatBand& b : chunk.Bands) chunk.Room.Add(b);
  if (index >= Leaves) return;
  size_t node = Leaves + index;
  Tree[node] = chunk.Room;
  for (node /= 2; node >= 1; node /= 2) {
    Tree[node] = Tree[2 * node];
    Tree[node].Add(Tree[2 * node + 1]);
  }
}

void TTavraFormattingContext::BuildTree() const {
  Leaves = 1;
  while (Leaves < Chunks.size()) Leaves *= 2;
  // Leaves past the last chunk offer no room.
  Tree.assign(2 * Leaves, TTavraFloatRoom{});
  for (size_t i = 0; i < Chunks.size(); ++i) Tree[Leaves + i] = Chunks[i].Room;
  for (size_t node = Leaves - 1; node >= 1; --node) {
    Tree[node] = Tree[2 * node];
    Tree[node].Add(Tree[2 * node + 1]);
  }
}

// The first chunk at or after from whose edges might leave room enough, by fits on the
// gathered edges of a subtree; Chunks.size() when none can.
template <class TFits>
size_t TTavraFormattingContext::FirstChunkFrom(size_t from, const TFits& fits) const {
  if (from >= Chunks.size()) return Chunks.size();
  // Walk up from the leaf: at each level try the right sibling subtrees, then walk down the
  // first one that may fit.
  size_t node = Leaves + from;
  ++EdgesLooked;
  if (fits(Tree[node])) return from;
  for (;;) {
    while (node & 1) {
      node /= 2;
      if (node <= 1) return Chunks.size();
    }
    ++node;  // the right sibling
    ++EdgesLooked;
    if (!fits(Tree[node])) continue;
    // Gathered edges are loose: a subtree that may fit can hold no chunk that does.
    bool found = true;
    while (node < Leaves && found) {
      node *= 2;
      ++EdgesLooked;
      if (fits(Tree[node])) continue;
      ++node;
      ++EdgesLooked;
      found = fits(Tree[node]);
    }
    if (found) {
      const size_t index = node - Leaves;
      return index < Chunks.size() ? index : Chunks.size();
    }
  }
}

bool TTavraFormattingContext::FindBand(float yc, TBandPos& pos) const {
  // The last band starting at or above yc.
  auto chunk = std::upper_bound(Chunks.begin(), Chunks.end(), yc, [](float y, const TTavraFloatBandChunk& c) {
    return y < c.Bands.front().Start;
  });
  if (chunk == Chunks.begin()) return false;
  --chunk;
  auto band = std::upper_bound(chunk->Bands.begin(), chunk->Bands.end(), yc,
                               [](float y, const TTavraFloatBand& b) { return y < b.Start; });
  pos.Chunk = static_cast<size_t>(chunk - Chunks.begin());
  pos.Band = static_cast<size_t>(band - chunk->Bands.begin()) - 1;
  return true;
}

TTavraFormattingContext::TBandPos TTavraFormattingContext::SplitAt(float key) const {
  TBandPos pos{};
  TTavraFloatBand band;
  band.Start = key;
  band.Edges = 1;
  if (!FindBand(key, pos)) {
    // Above every band: nothing covers it.
    if (Chunks.empty()) {
      Chunks.emplace_back();
      BuildTree();
    }
    Chunks.front().Bands.insert(Chunks.front().Bands.begin(), band);
    pos = {0, 0};
  } else {
    TTavraFloatBand& at = Chunks[pos.Chunk].Bands[pos.Band];
    if (at.Start == key) {
      ++at.Edges;
      return pos;
    }
    // The band splits in two with the same floats over both halves.
    band = at;
    band.Start = key;
    band.Edges = 1;
    std::vector<TTavraFloatBand>& bands = Chunks[pos.Chunk].Bands;
    bands.insert(bands.begin() + static_cast<std::ptrdiff_t>(pos.Band) + 1, std::move(band));
    ++pos.Band;
  }
  ++EdgesLooked;
  TTavraFloatBandChunk& chunk = Chunks[pos.Chunk];
  if (chunk.Bands.size() > 2 * kChunkBands) {
    TTavraFloatBandChunk tail;
    tail.Bands.assign(std::make_move_iterator(chunk.Bands.begin() + kChunkBands),
                      std::make_move_iterator(chunk.Bands.end()));
    chunk.Bands.resize(kChunkBands);
    Chunks.insert(Chunks.begin() + static_cast<std::ptrdiff_t>(pos.Chunk) + 1, std::move(tail));
    Summarise(pos.Chunk);
    Summarise(pos.Chunk + 1);
    BuildTree();
    if (pos.Band >= kChunkBands) {
      ++pos.Chunk;
      pos.Band -= kChunkBands;
    }
  } else {
    Summarise(pos.Chunk);
  }
  return pos;
}

void TTavraFormattingContext::CoverBand(TTavraFloatBand& band, const TTavraFloatedBox& f, uint32_t code) const {
  ++EdgesLooked;
  ApplyFloat(band, f);
  band.Covers.push_back(code);
}

void TTavraFormattingContext::IndexFloat(const TTavraFloatedBox& f, uint32_t code) const {
  const float top = f.Box.Y, bottom = f.Box.Bottom();
  std::vector<TTavraFloatPeaks>& peaks = code & 1 ? RightPeaks : LeftPeaks;
  TTavraFloatPeaks p = peaks.empty() ? TTavraFloatPeaks{-kInf, -kInf, -kInf} : peaks.back();
  p.Bottom = std::max(p.Bottom, bottom);
  if (f.Clear == TTavraElementClear::ecLeft || f.Clear == TTavraElementClear::ecBoth)
    p.ClearLeftTop = std::max(p.ClearLeftTop, top);
  if (f.Clear == TTavraElementClear::ecRight || f.Clear == TTavraElementClear::ecBoth)
    p.ClearRightTop = std::max(p.ClearRightTop, top);
  peaks.push_back(p);
  // An edge that is no number is never a candidate and bounds no band.
  if (!std::isnan(bottom)) SplitAt(bottom);
  if (std::isnan(top)) return;
  TBandPos pos = SplitAt(top);
  // Floats of no height (or less) cover no y.
  if (!(bottom > top)) return;
  while (pos.Chunk < Chunks.size()) {
    TTavraFloatBandChunk& chunk = Chunks[pos.Chunk];
    bool touched = false;
    for (; pos.Band < chunk.Bands.size() && chunk.Bands[pos.Band].Start < bottom; ++pos.Band) {
      CoverBand(chunk.Bands[pos.Band], f, code);
      touched = true;
    }
    if (touched) Summarise(pos.Chunk);
    if (pos.Band < chunk.Bands.size()) break;
    ++pos.Chunk;
    pos.Band = 0;
  }
}

void TTavraFormattingContext::DropEdge(float key) const {
  TBandPos pos;
  if (!FindBand(key, pos)) return;
  std::vector<TTavraFloatBand>& bands = Chunks[pos.Chunk].Bands;
  ++EdgesLooked;
  if (bands[pos.Band].Start != key || --bands[pos.Band].Edges > 0) return;
  // No float begins or ends here any more: the floats over this band are those over the one
  // above it (none above the first), so the band is no edge to stop at.
  bands.erase(bands.begin() + static_cast<std::ptrdiff_t>(pos.Band));
  if (bands.empty()) {
    Chunks.erase(Chunks.begin() + static_cast<std::ptrdiff_t>(pos.Chunk));
    BuildTree();
  } else {
    Summarise(pos.Chunk);
  }
}

void TTavraFormattingContext::UnindexFloat(const TTavraFloatedBox& f, uint32_t code) const {
  const float top = f.Box.Y, bottom = f.Box.Bottom();
  TBandPos pos;
  if (!std::isnan(top) && bottom > top && FindBand(top, pos)) {
    while (pos.Chunk < Chunks.size()) {
      TTavraFloatBandChunk& chunk = Chunks[pos.Chunk];
      bool touched = false;
      for (; pos.Band < chunk.Bands.size() && chunk.Bands[pos.Band].Start < bottom; ++pos.Band) {
        TTavraFloatBand& b = chunk.Bands[pos.Band];
        ++EdgesLooked;
        touched = true;
        // The floats that move are the last filed, so they end the list.
        const auto gone = std::find(b.Covers.rbegin(), b.Covers.rend(), code);
        if (gone == b.Covers.rend()) continue;
        b.Covers.erase(std::next(gone).base());
        // The edges again from the floats left, in the order they were filed.
        b.HasLeft = b.HasRight = false;
        b.Left = 0;
        b.RightX = kInf;
        b.Depths.clear();
        for (const uint32_t other : b.Covers) {
          ++EdgesLooked;
          ApplyFloat(b, FloatOf(other));
        }
      }
      if (touched) Summarise(pos.Chunk);
      if (pos.Band < chunk.Bands.size()) break;
      ++pos.Chunk;
      pos.Band = 0;
    }
  }
  if (!std::isnan(bottom)) DropEdge(bottom);
  if (!std::isnan(top)) DropEdge(top);
}

void TTavraFormattingContext::Index() const {
  if (!Stale) return;
  Stale = false;
  Chunks.clear();
  Tree.clear();
  Leaves = 0;
  LeftPeaks.clear();
  RightPeaks.clear();
  for (uint32_t i = 0; i < LeftFloats.size(); ++i) IndexFloat(LeftFloats[i], i * 2);
  for (uint32_t i = 0; i < RightFloats.size(); ++i) IndexFloat(RightFloats[i], i * 2 + 1);
}

const TTavraFloatBand* TTavraFormattingContext::BandAt(float yc) const {
  Index();
  TBandPos pos;
  if (!FindBand(yc, pos)) return nullptr;
  return &Chunks[pos.Chunk].Bands[pos.Band];
}

void TTavraFormattingContext::AddFloat(TTavraFloatedBox box) {
  if (box.Float == TTavraElementFloat::efNone) return;
  box.Box.X += OriginX;
  box.Box.Y += OriginY;
  Index();
  uint32_t code;
  if (box.Float == TTavraElementFloat::efLeft) {
    code = static_cast<uint32_t>(LeftFloats.size()) * 2;
    LeftFloats.push_back(box);
    LeftCache.Invalidate();
  } else {
    code = static_cast<uint32_t>(RightFloats.size()) * 2 + 1;
    RightFloats.push_back(box);
    RightCache.Invalidate();
  }
  IndexFloat(box, code);
}

template <class TGone>
void TTavraFormattingContext::RemoveFloatsIf(const TGone& gone) {
  if (std::erase_if(LeftFloats, gone)) {
    LeftCache.Invalidate();
    Stale = true;
  }
  if (std::erase_if(RightFloats, gone)) {
    RightCache.Invalidate();
    Stale = true;
  }
}

void TTavraFormattingContext::RemoveFloatsAtDepth(int32_t depth) {
  RemoveFloatsIf([depth](const TTavraFloatedBox& f) { return depth == -1 || f.Depth >= depth; });
  if (depth == -1) {
    LeftCache.Invalidate();
    RightCache.Invalidate();
  }
}

bool TTavraFormattingContext::IsItemWithin(const TTavraRenderItem* item, const TTavraRenderItem* box) {
  for (const TTavraRenderItem* i = item; i; i = i->Parent)
    if (i == box) return true;
  return false;
}

void TTavraFormattingContext::RemoveFloatsOf(const TTavraRenderItem* item) {
  RemoveFloatsIf([item](const TTavraFloatedBox& f) { return IsItemWithin(f.Item, item); });
}

float TTavraFormattingContext::LeftEdgeAt(float y) {
  const float yc = y + OriginY;
  float edge;
  if (LeftCache.Valid && LeftCache.Value1 == yc) {
    edge = LeftCache.Value2;
  } else {
    const TTavraFloatBand* b = BandAt(yc);
    edge = b ? BandLeft(*b) : 0.0f;
    LeftCache.Store(yc, edge);
  }
  const float r = edge - OriginX;
  return r < 0 ? 0 : r;
}

float TTavraFormattingContext::RightEdgeAt(float y, float width) {
  const float yc = y + OriginY;
  const float limit = width + OriginX;
  if (RightCache.Valid && RightCache.Value1 == yc) {
    if (RightCache.Valid2) return limit - OriginX;
    const float r = std::min(RightCache.Value2, limit) - OriginX;
    return r < 0 ? 0 : r;
  }
  float edge = limit;
  const TTavraFloatBand* b = BandAt(yc);
  RightCache.Valid2 = !b || !b->HasRight;
  if (!RightCache.Valid2) edge = std::min(edge, b->RightX);
  RightCache.Store(yc, edge);
  const float r = edge - OriginX;
  return r < 0 ? 0 : r;
}

void TTavraFormattingContext::FreeSpanAt(float y, float width, float& left, float& right) {
  left = LeftEdgeAt(y);
  right = RightEdgeAt(y, width);
}

float FindYForWidthByTrial(TTavraFormattingContext& c, float y, float needed, float width) {
  // Every float top and bottom at or below y, sorted, without repeats.
  const float yc = y + c.OriginY;
  std::vector<float> candidates;
  for (const auto* list : {&c.LeftFloats, &c.RightFloats})
    for (const TTavraFloatedBox& f : *list) {
      if (f.Box.Y >= yc) candidates.push_back(f.Box.Y);
      if (f.Box.Bottom() >= yc) candidates.push_back(f.Box.Bottom());
    }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) return y;
  float result = candidates.back();
  for (float cand : candidates) {
    float l, r;
    c.FreeSpanAt(cand - c.OriginY, width, l, r);
    if (r - l >= needed) {
      result = cand;
      break;
    }
  }
  return result - c.OriginY;
}

float TTavraFormattingContext::FindYForWidth(float y, float needed, float width) {
  const float yc = y + OriginY;
  if (std::isnan(yc)) return y;
  Index();
  // The candidates are the band starts at or below yc: every float top and bottom there.
  TBandPos pos{};
  if (!FindBand(yc, pos)) {
    if (Chunks.empty()) return y;
    pos = {0, 0};
  } else if (Chunks[pos.Chunk].Bands[pos.Band].Start < yc) {
    if (++pos.Band == Chunks[pos.Chunk].Bands.size()) {
      ++pos.Chunk;
      pos.Band = 0;
    }
  }
  if (pos.Chunk >= Chunks.size()) return y;
  const float first = Chunks[pos.Chunk].Bands[pos.Band].Start;
  ++EdgesLooked;
  // The first candidate goes through the caches as a lookup would (a cached right edge may
  // be narrower than the width); every later one lies at another y, where the caches miss.
  float l, r;
  FreeSpanAt(first - OriginY, width, l, r);
  if (r - l >= needed) return first - OriginY;
  const float limit = width + OriginX;
  // The free span between edges; the larger the right edge and the smaller the left, the
  // wider, so the gathered edges of many bands bound the span of each.
  auto span = [&](float leftEdge, float rightX) {
    const float left = std::max(0.0f, leftEdge - OriginX);
    const float right = std::max(0.0f, std::min(limit, rightX) - OriginX);
    return right - left;
  };
  // A width above 0 fits a band exactly when min(limit, right edge) - max(origin, left
  // edge) reaches it, whichever edges clamp; each kind of band bounds that by its own
  // gathered edges, the gap bounding it where both sides have floats. The slack covers the
  // rounding of the single-precision span the band itself is tested with.
  const bool exact = needed > 0 && std::isfinite(needed) && std::isfinite(limit) && std::isfinite(OriginX);
  const double n = needed, lim = limit, ox = OriginX;
  auto mayFit = [&](const TTavraFloatRoom& room) {
    if (!exact || room.Wild) return !(span(room.MinLeft, room.MaxRightX) < needed);
    const double least = n - 1e-5 * (static_cast<double>(room.Magnitude) + std::fabs(lim) + std::fabs(ox) + n);
    const double noLeft = std::max(0.0, ox);
    if (room.Open && lim - noLeft >= least) return true;
    if (std::min<double>(room.RightOnlyMaxRightX, lim) - noLeft >= least) return true;
    if (lim - std::max<double>(room.LeftOnlyMinLeft, ox) >= least) return true;
    return std::min({room.BothGap, lim - room.BothMinLeft, room.BothMaxRightX - ox, lim - ox}) >= least;
  };
  float found = Chunks.back().Bands.back().Start;
  size_t chunk = pos.Chunk;
  size_t band = pos.Band + 1;
  for (;;) {
    const std::vector<TTavraFloatBand>& bands = Chunks[chunk].Bands;
    for (; band < bands.size(); ++band) {
      ++EdgesLooked;
      if (span(BandLeft(bands[band]), bands[band].RightX) >= needed) {
        found = bands[band].Start;
        break;
      }
    }
    if (band < bands.size()) break;
    chunk = FirstChunkFrom(chunk + 1, mayFit);
    if (chunk >= Chunks.size()) break;
    band = 0;
  }
  // Leave the caches as the lookups one by one would have left them.
  FreeSpanAt(found - OriginY, width, l, r);
  return found - OriginY;
}

float TTavraFormattingContext::LeftFloatsBottom() const {
  Index();
  return std::max(0.0f, Peak(LeftPeaks, &TTavraFloatPeaks::Bottom));
}

float TTavraFormattingContext::RightFloatsBottom() const {
  Index();
  return std::max(0.0f, Peak(RightPeaks, &TTavraFloatPeaks::Bottom));
}

float TTavraFormattingContext::FloatEdgeFor(int32_t mode) const {
  Index();
  auto peak = [this](float TTavraFloatPeaks::*field) {
    return std::max(Peak(LeftPeaks, field), Peak(RightPeaks, field));
  };
  float e = OriginY;
  if (mode == 0) e = std::max(e, peak(&TTavraFloatPeaks::Bottom));
  else if (mode == 1) e = std::max(e, peak(&TTavraFloatPeaks::ClearLeftTop));
  else if (mode == 2) e = std::max(e, peak(&TTavraFloatPeaks::ClearRightTop));
  return e - OriginY;
}

float TTavraFormattingContext::ClearY(TTavraElementClear clear, TTavraElementFloat floatSide, float y) const {
  float c;
  switch (clear) {
    case TTavraElementClear::ecLeft: c = LeftFloatsBottom() - OriginY; break;
    case TTavraElementClear::ecRight: c = RightFloatsBottom() - OriginY; break;
    case TTavraElementClear::ecBoth: c = FloatEdgeFor(0); break;
    default:
      if (floatSide == TTavraElementFloat::efNone) return y;
      c = FloatEdgeFor(floatSide == TTavraElementFloat::efLeft ? 1 : 2);
      break;
  }
  return c != 0 && c > y ? c : y;
}

void TTavraFormattingContext::ShiftFloatsSince(TTavraFloatMark mark, float dx, float dy) {
  if (dx == 0 && dy == 0) return;
  // The moved floats leave the bands and rejoin them at their new place; the others stay
  // filed, so a move costs what the moved floats cover, not the whole index.
  const bool indexed = !Stale;
  for (auto [list, from, side] : {std::tuple{&LeftFloats, mark.Left, 0u}, std::tuple{&RightFloats, mark.Right, 1u}})
    if (indexed)
      for (size_t i = from; i < list->size(); ++i) UnindexFloat((*list)[i], static_cast<uint32_t>(i) * 2 + side);
  for (auto [list, from, cache, peaks, side] :
       {std::tuple{&LeftFloats, mark.Left, &LeftCache, &LeftPeaks, 0u},
        std::tuple{&RightFloats, mark.Right, &RightCache, &RightPeaks, 1u}}) {
    if (from >= list->size()) continue;
    cache->Invalidate();
    if (indexed) peaks->resize(from);
    for (size_t i = from; i < list->size(); ++i) {
      (*list)[i].Box.X += dx;
      (*list)[i].Box.Y += dy;
      if (indexed) IndexFloat((*list)[i], static_cast<uint32_t>(i) * 2 + side);
    }
  }
}

float TTavraFormattingContext::LeftFloatsWidthAt(int32_t depth, float y) const {
  const float yc = y + OriginY;
  double s = OriginX;
  if (const TTavraFloatBand* b = BandAt(yc))
    for (const TTavraFloatBand::TDepthWidths& d : b->Depths)
      if (d.Depth == depth) s += d.Left;
  const float r = static_cast<float>(s - OriginX);
  return r < 0 ? 0 : r;
}

float TTavraFormattingContext::RightFloatsWidthAt(int32_t depth, float y) const {
  double s = 0;
  if (const TTavraFloatBand* b = BandAt(y + OriginY))
    for (const TTavraFloatBand::TDepthWidths& d : b->Depths)
      if (d.Depth == depth) s += d.Right;
  const float r = static_cast<float>(s);
  return r < 0 ? 0 : r;
}

float TTavraFormattingContext::FloatsWidthAt(int32_t depth, float y) const {
  return LeftFloatsWidthAt(depth, y) + RightFloatsWidthAt(depth, y);
}

}  // namespace tavra
