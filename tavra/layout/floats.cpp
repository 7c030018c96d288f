#include "tavra/layout/floats.h"

#include <algorithm>
#include <set>

#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

bool Covers(const TTavraFloatedBox& f, float y) { return f.Box.Y <= y && y < f.Box.Bottom(); }

// Every float top and bottom at or below y (context coordinates), sorted, without repeats.
std::vector<float> Candidates(const TTavraFormattingContext& c, float y) {
  std::vector<float> out;
  for (const auto* list : {&c.LeftFloats, &c.RightFloats})
    for (const TTavraFloatedBox& f : *list) {
      if (f.Box.Y >= y) out.push_back(f.Box.Y);
      if (f.Box.Bottom() >= y) out.push_back(f.Box.Bottom());
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TTavraFormattingContext::TTavraFormattingContext() {
  LeftCache.Clear();
  RightCache.Clear();
}

void TTavraFormattingContext::AddFloat(TTavraFloatedBox box) {
  if (box.Float == TTavraElementFloat::efNone) return;
  box.Box.X += OriginX;
  box.Box.Y += OriginY;
  if (box.Float == TTavraElementFloat::efLeft) {
    auto it = std::find_if(LeftFloats.begin(), LeftFloats.end(),
                           [&box](const TTavraFloatedBox& f) { return f.Box.Right() < box.Box.Right(); });
    LeftFloats.insert(it, box);
    LeftCache.Invalidate();
  } else {
    auto it = std::find_if(RightFloats.begin(), RightFloats.end(),
                           [&box](const TTavraFloatedBox& f) { return f.Box.X > box.Box.X; });
    RightFloats.insert(it, box);
    RightCache.Invalidate();
  }
}

void TTavraFormattingContext::RemoveFloatsAtDepth(int32_t depth) {
  auto gone = [depth](const TTavraFloatedBox& f) { return depth == -1 || f.Depth >= depth; };
  if (std::erase_if(LeftFloats, gone)) LeftCache.Invalidate();
  if (std::erase_if(RightFloats, gone)) RightCache.Invalidate();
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
  auto gone = [item](const TTavraFloatedBox& f) { return IsItemWithin(f.Item, item); };
  if (std::erase_if(LeftFloats, gone)) LeftCache.Invalidate();
  if (std::erase_if(RightFloats, gone)) RightCache.Invalidate();
}

float TTavraFormattingContext::LeftEdgeAt(float y) {
  const float yc = y + OriginY;
  float edge;
  if (LeftCache.Valid && LeftCache.Value1 == yc) {
    edge = LeftCache.Value2;
  } else {
    edge = 0;
    for (const TTavraFloatedBox& f : LeftFloats)
      if (Covers(f, yc)) {
        edge = f.Box.Right();
        break;
      }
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
  RightCache.Valid2 = true;
  for (const TTavraFloatedBox& f : RightFloats)
    if (Covers(f, yc)) {
      edge = std::min(edge, f.Box.X);
      RightCache.Valid2 = false;
      break;
    }
  RightCache.Store(yc, edge);
  const float r = edge - OriginX;
  return r < 0 ? 0 : r;
}

void TTavraFormattingContext::FreeSpanAt(float y, float width, float& left, float& right) {
  left = LeftEdgeAt(y);
  right = RightEdgeAt(y, width);
}

float FindYForWidthByTrial(TTavraFormattingContext& c, float y, float needed, float width) {
  const std::vector<float> candidates = Candidates(c, y + c.OriginY);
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
  const std::vector<float> candidates = Candidates(*this, yc);
  if (candidates.empty()) return y;
  // The first candidate goes through the caches as a lookup would (a cached right edge may
  // be narrower than the width); every later one lies at another y, where the caches miss.
  float l, r;
  FreeSpanAt(candidates.front() - OriginY, width, l, r);
  if (r - l >= needed) return candidates.front() - OriginY;
  // Sweep: floats enter at their top and leave at their bottom; the free span at a
  // candidate is bounded by the furthest-right covering left float and the leftmost
  // covering right float.
  struct TEdge {
    float At;
    float Value;
    bool Left;
  };
  std::vector<TEdge> starts, ends;
  // Floats of no height (or less) cover no y.
  for (const TTavraFloatedBox& f : LeftFloats) {
    if (!(f.Box.Bottom() > f.Box.Y)) continue;
    starts.push_back({f.Box.Y, f.Box.Right(), true});
    ends.push_back({f.Box.Bottom(), f.Box.Right(), true});
  }
  for (const TTavraFloatedBox& f : RightFloats) {
    if (!(f.Box.Bottom() > f.Box.Y)) continue;
    starts.push_back({f.Box.Y, f.Box.X, false});
    ends.push_back({f.Box.Bottom(), f.Box.X, false});
  }
  auto byAt = [](const TEdge& a, const TEdge& b) { return a.At < b.At; };
  std::sort(starts.begin(), starts.end(), byAt);
  std::sort(ends.begin(), ends.end(), byAt);
  std::multiset<float> lefts, rights;
  size_t si = 0, ei = 0;
  const float limit = width + OriginX;
  float found = candidates.back();
  bool fits = false;
  for (size_t k = 1; k < candidates.size() && !fits; ++k) {
    const float c = candidates[k];
    // A float whose top and bottom are equal covers nothing: enter all tops first, then
    // take out every bottom at or above c.
    for (; si < starts.size() && starts[si].At <= c; ++si) (starts[si].Left ? lefts : rights).insert(starts[si].Value);
    for (; ei < ends.size() && ends[ei].At <= c; ++ei) {
      auto& set = ends[ei].Left ? lefts : rights;
      set.erase(set.find(ends[ei].Value));
    }
    const float left = std::max(0.0f, (lefts.empty() ? 0.0f : *lefts.rbegin()) - OriginX);
    const float right = std::max(0.0f, (rights.empty() ? limit : std::min(limit, *rights.begin())) - OriginX);
    if (right - left >= needed) {
      found = c;
      fits = true;
    }
  }
  // Leave the caches as the lookups one by one would have left them.
  FreeSpanAt(found - OriginY, width, l, r);
  return found - OriginY;
}

float TTavraFormattingContext::LeftFloatsBottom() const {
  float b = 0;
  for (const TTavraFloatedBox& f : LeftFloats) b = std::max(b, f.Box.Bottom());
  return b;
}

float TTavraFormattingContext::RightFloatsBottom() const {
  float b = 0;
  for (const TTavraFloatedBox& f : RightFloats) b = std::max(b, f.Box.Bottom());
  return b;
}

float TTavraFormattingContext::FloatEdgeFor(int32_t mode) const {
  float e = OriginY;
  for (const auto* list : {&LeftFloats, &RightFloats})
    for (const TTavraFloatedBox& f : *list) {
      if (mode == 0) e = std::max(e, f.Box.Bottom());
      else if (mode == 1 && (f.Clear == TTavraElementClear::ecLeft || f.Clear == TTavraElementClear::ecBoth))
        e = std::max(e, f.Box.Y);
      else if (mode == 2 && (f.Clear == TTavraElementClear::ecRight || f.Clear == TTavraElementClear::ecBoth))
        e = std::max(e, f.Box.Y);
    }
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

void TTavraFormattingContext::ShiftFloatsOf(const TTavraRenderItem* box, float dy) {
  bool left = false, right = false;
  for (TTavraFloatedBox& f : LeftFloats)
    if (IsItemWithin(f.Item, box)) {
      f.Box.Y += dy;
      left = true;
    }
  for (TTavraFloatedBox& f : RightFloats)
    if (IsItemWithin(f.Item, box)) {
      f.Box.Y += dy;
      right = true;
    }
  if (left) LeftCache.Invalidate();
  if (right) RightCache.Invalidate();
}

float TTavraFormattingContext::LeftFloatsWidthAt(int32_t depth, float y) const {
  const float yc = y + OriginY;
  double s = OriginX;
  for (const TTavraFloatedBox& f : LeftFloats)
    if (f.Depth == depth && Covers(f, yc)) s += f.UsedWidth;
  const float r = static_cast<float>(s - OriginX);
  return r < 0 ? 0 : r;
}

float TTavraFormattingContext::RightStackEdgeAt(int32_t depth, float y, float width) const {
  const float yc = y + OriginY;
  double s = static_cast<double>(width) + OriginX;
  for (const TTavraFloatedBox& f : RightFloats)
    if (f.Depth == depth && Covers(f, yc)) s -= f.UsedWidth;
  const float r = static_cast<float>(s - OriginX);
  return r < 0 ? 0 : r;
}

}  // namespace tavra
