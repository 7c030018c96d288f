// The header's properties and the width keeping shared by resizing, springs and the
// fixed-area constraints.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "twiglatch/columns.h"

namespace twiglatch {

using CO = TTwigColumnOption;
using HO = TTwigHeaderOption;

TTwigHeader::TTwigHeader(TTwigHeaderOwner& owner)
    : FOwner(owner), FHeight(FontScaled(25)), FMinHeight(FontScaled(10)), FDefaultHeight(FontScaled(25)) {
  // The columns are owned by the header and keep a reference back to it. The callback below holds
  // this, so it is valid only while the header lives at this address.
  FColumns = std::make_unique<TTwigTreeColumns>(*this);
  FixedAreaConstraints.OnChange = [this] {
    if (FOwner.HasWindow()) ApplyConstraints();
  };
}

TTwigHeader::~TTwigHeader() = default;

void TTwigHeader::SetOptions(TTwigHeaderOptions value) {
  const TTwigHeaderOptions old = FOptions;
  if (value == old) return;
  // Works from the difference between the old and new sets, so only options that really changed
  // have an effect. The new set is stored before the calls below, which may read it.
  const TTwigHeaderOptions added = value - old, removed = old - value;
  FOptions = value;
  if (!FOwner.Loading()) {
    // The group row takes the upper half of the header.
    if (added.Contains(HO::hoGroupView)) FHeight *= 2;
    if (removed.Contains(HO::hoGroupView)) FHeight /= 2;
  }
  // The sum of both sets holds the options that flipped either way, so the columns are adjusted
  // when automatic sizing is switched off as well as on.
  if ((added + removed).Contains(HO::hoAutoResize) && FColumns->Count() > 0) {
    FColumns->AdjustAutoSize(InvalidColumn);
    if (FOwner.HasWindow()) {
      FOwner.UpdateHorizontalScrollBar();
      if (added.Contains(HO::hoAutoResize)) FOwner.InvalidateTree();
    }
  }
  if (!FOwner.Loading() && FOwner.HasWindow() && (added + removed).Contains(HO::hoVisible)) {
    FOwner.HeaderHeightChanged();
    FOwner.InvalidateHeader(NoColumn);
    FOwner.InvalidateTree();
  }
}

void TTwigHeader::SetStyle(TTwigHeaderStyle value) {
  if (value == FStyle) return;
  FStyle = value;
  if (!FOwner.Loading() && FOwner.HasWindow()) FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::SetBackground(TColor value) {
  if (value == FBackground) return;
  FBackground = value;
  if (FOwner.HasWindow()) FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::Assign(const TTwigHeader& source) {
  if (&source == this) return;
  // The columns have to be in place before the main and sort columns are set below, since those
  // setters clamp their index to the column count.
  FColumns->Assign(*source.FColumns);
  // After the columns: clearing them for the copy resets the auto-size column.
  SetAutoSizeIndex(source.FAutoSizeIndex);
  SetBackground(source.FBackground);
  SetFont(source.FFont);
  FixedAreaConstraints.Assign(source.FixedAreaConstraints);
  SetHeight(source.FHeight);
  SetImages(source.FImages);
  SetMainColumn(source.MainColumn());
  SetOptions(source.FOptions);
  SetParentFont(source.FParentFont);
  PopupMenu = source.PopupMenu;
  // A changed group view halves or doubles the height; the copy keeps the source's.
  SetHeight(source.FHeight);
  SetSortColumn(source.FSortColumn);
  SetSortDirection(source.FSortDirection);
  SetStyle(source.FStyle);
  SetImagesWidth(source.FImagesWidth);
  ApplyConstraints();
}

void TTwigHeader::SetImages(const TTwigImageListInfo* value) {
  if (value == FImages) return;
  // Only the pointer is kept, so the list must outlive its use here. The check above compares
  // pointers too: changing the list in place and setting it again causes no repaint.
  FImages = value;
  if (!FOwner.Loading() && FOwner.HasWindow()) FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::SetImagesWidth(int32_t value) {
  if (value == FImagesWidth) return;
  FImagesWidth = value;
  if (FOwner.HasWindow()) FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::SetAutoSizeIndex(TColumnIndex value) {
  if (value == FAutoSizeIndex) return;
  FAutoSizeIndex = value;
  if (FOptions.Contains(HO::hoAutoResize)) FColumns->AdjustAutoSize(InvalidColumn);
}

// The stored index may point past the end after columns were removed, so it is clamped on reading:
// 5 with three columns gives 2. While loading it is returned as stored.
TColumnIndex TTwigHeader::MainColumn() const {
  if (FColumns->Count() == 0) return NoColumn;
  if (!FOwner.Loading()) return std::clamp(FMainColumn, 0, FColumns->Count() - 1);
  return FMainColumn;
}

void TTwigHeader::SetMainColumn(TColumnIndex value) {
  // While loading, the value is kept unclamped, as the columns it refers to may not exist yet.
  if (FOwner.Loading()) {
    FMainColumn = value;
    return;
  }
  value = FColumns->Count() == 0 ? NoColumn : std::clamp(value, 0, FColumns->Count() - 1);
  if (value == FMainColumn) return;
  FMainColumn = value;
  // Without extended focus the focused column follows the main column.
  if (!FOwner.ExtendedFocus()) FOwner.SetFocusedColumn(value);
  if (FOwner.HasWindow()) {
    FOwner.MainColumnChanged();
    FOwner.InvalidateTree();
  }
}

void TTwigHeader::SetSortColumn(TColumnIndex value) {
  if (FOwner.Loading()) {
    FSortColumn = value;
    return;
  }
  // NoColumn is the lower bound, so unlike the main column the sort column can be cleared while
  // columns exist.
  value = std::clamp(value, NoColumn, FColumns->Count() - 1);
  if (value != FSortColumn) {
    if (FOwner.HasWindow()) {
      // Both the old and the new column are invalidated, because each changes its look; the old
      // index has to be used before it is overwritten below.
      FOwner.InvalidateHeader(FSortColumn);
      FOwner.InvalidateHeader(value);
    }
    FSortColumn = value;
  }
  // Outside the comparison on purpose of its effect: setting the same column again still sorts,
  // whereas setting the same direction returns early.
  SortIfAutomatic();
}

void TTwigHeader::SetSortDirection(TSortDirection value) {
  if (value == FSortDirection) return;
  FSortDirection = value;
  if (FOwner.HasWindow()) FOwner.InvalidateHeader(NoColumn);
  SortIfAutomatic();
}

void TTwigHeader::SortIfAutomatic() {
  // Nothing is sorted during an update, so changing column and direction within one causes no sort
  // from here.
  if ((FOwner.AutoSortEnabled() || FOptions.Contains(HO::hoHeaderClickAutoSort)) && !FOwner.InUpdate())
    FOwner.SortTree(FSortColumn, FSortDirection);
}

// Multiplies the size by m / d and leaves the rest of the text as it is. At 5/4, "Sans 12px"
// becomes "Sans 15px" and "Sans 9" becomes "Sans 11.3". A description without a readable positive
// size comes back unchanged.
std::string ScaledFontDescription(const std::string& description, int m, int d) {
  // The size is the description's last word: a number of points, or of pixels with "px".
  if (d == 0) return description;
  const size_t start = description.find_last_of(' ') == std::string::npos ? 0 : description.find_last_of(' ') + 1;
  std::string word = description.substr(start);
  // A bare "px" has no number before it and is too short to match; the digit test below then
  // rejects it.
  const bool pixels = word.size() > 2 && word.compare(word.size() - 2, 2, "px") == 0;
  if (pixels) word.resize(word.size() - 2);
  // Lets only digits and points through, because strtod would also accept signs, exponents and
  // words such as "inf". The check after it rejects leftovers, as in "1.2.3", and a size of zero.
  if (word.empty() || word.find_first_not_of("0123456789.") != std::string::npos) return description;
  char* end = nullptr;
  const double size = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || !(size > 0)) return description;
  const double scaled = size * m / d;
  std::string text;
  // Pixel sizes are always whole and at least 1. Point sizes keep one decimal unless they are
  // within 0.05 of a whole number.
  if (pixels || std::abs(scaled - std::round(scaled)) < 0.05) {
    text = std::to_string(std::max<long>(1, std::lround(scaled)));
  } else {
    const long tenths = std::lround(scaled * 10);
    text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  }
  return description.substr(0, start) + text + (pixels ? "px" : "");
}

void TTwigHeader::ChangeScale(int m, int d) {
  if (d == 0) return;
  // A header in the tree's font follows the tree's; its own font scales here.
  if (!FParentFont && !FFont.empty()) {
    const std::string font = ScaledFontDescription(FFont, m, d);
    if (font != FFont) {
      FFont = font;
      FOwner.InvalidateHeader(NoColumn);
    }
  }
  // Multiplies in 64 bits before dividing, which avoids overflow, and drops the fraction: 25 at
  // 5/4 becomes 31. SetHeight may still limit the result.
  SetHeight(static_cast<int32_t>(int64_t{FHeight} * m / d));
  for (TColumnIndex i = 0; i < FColumns->Count(); ++i) {
    TTwigTreeColumn& c = (*FColumns)[i];
    c.SetWidth(static_cast<int32_t>(int64_t{c.Width()} * m / d));
  }
}

// Scales only values that differ from their standard ones; heights still equal to those set by the
// constructor are left as they are. Results are rounded, not cut off as in ChangeScale.
void TTwigHeader::AutoAdjustLayout(double xProportion, double yProportion) {
  auto scaled = [](int32_t v, double p) { return static_cast<int32_t>(std::lround(v * p)); };
  if (FDefaultHeight != FontScaled(25)) FDefaultHeight = scaled(FDefaultHeight, yProportion);
  if (FHeight != FontScaled(25)) SetHeight(scaled(FHeight, yProportion));
  if (FMinHeight != FontScaled(10)) FMinHeight = scaled(FMinHeight, yProportion);
  TTwigTreeColumns& columns = *FColumns;
  // Kept from before the change, since the loop must recognise columns that still had the old
  // default width and skip them.
  const int32_t oldDefault = columns.DefaultWidth;
  if (columns.DefaultWidth != FontScaled(50)) columns.DefaultWidth = scaled(columns.DefaultWidth, xProportion);
  for (TColumnIndex i = 0; i < columns.Count(); ++i) {
    TTwigTreeColumn& c = columns[i];
    if (c.Width() != oldDefault) c.SetWidth(scaled(c.Width(), xProportion));
    if (c.Spacing != 3) c.Spacing = scaled(c.Spacing, xProportion);
    if (c.Margin() != 4) c.SetMargin(scaled(c.Margin(), xProportion));
  }
}

// Without a window there is no client height to take percentages of, so the value is stored
// unchecked and marked for a later ApplyConstraints. With one, percentages refer to client plus
// header height: 375 and 25 give a base of 400, so a minimum of 10 percent raises a wanted 25 to
// 40.
void TTwigHeader::SetHeight(int32_t value) {
  if (!FOwner.HasWindow()) {
    FHeight = value;
    FRescalePending = true;
    return;
  }
  const int32_t base = FOwner.ClientHeight() + FHeight;
  const int32_t maxPct = FixedAreaConstraints.MaxHeightPercent(), minPct = FixedAreaConstraints.MinHeightPercent();
  const int32_t maxByPct = base * maxPct / 100, minByPct = base * minPct / 100;
  // Percentages override the pixel limits: a small percentage maximum lowers the floor, and a
  // large percentage minimum raises the ceiling.
  const int32_t lower = maxPct != 0 ? std::min(maxByPct, FMinHeight) : FMinHeight;
  const int32_t upper = minPct != 0 ? std::max(FMaxHeight, minByPct) : FMaxHeight;
  int32_t h = std::min(std::max(lower, value), upper);
  if (minPct != 0 && h < minByPct) h = minByPct;
  // Applied last, so the maximum percentage wins if the two contradict each other.
  if (maxPct != 0 && h > maxByPct) h = maxByPct;
  if (h == FHeight) return;
  FHeight = h;
  // ApplyConstraints sends this notice itself, so it is held back while that runs.
  if (!FOwner.Loading() && !FApplyingConstraints) FOwner.HeaderHeightChanged();
  FOwner.InvalidateTree();
}

void TTwigHeader::SetMinHeight(int32_t value) {
  // Keeps the order 0 <= minimum <= maximum; the minimum gives way here, and the maximum does in
  // SetMaxHeight. Both then pass the current height through the new limits.
  FMinHeight = std::min(std::max(0, value), FMaxHeight);
  SetHeight(FHeight);
}

void TTwigHeader::SetMaxHeight(int32_t value) {
  FMaxHeight = std::max(value, FMinHeight);
  SetHeight(FHeight);
}

void TTwigHeader::SetDefaultHeight(int32_t value) {
  const int32_t old = FDefaultHeight;
  FDefaultHeight = std::clamp(value, FMinHeight, FMaxHeight);
  // The height follows the default only while it still equalled the old one; a height set to
  // something else is kept.
  if (FHeight == old) SetHeight(FDefaultHeight);
}

bool TTwigHeader::IsFixedColumn(TColumnIndex c) const { return FColumns->IsValidColumn(c) && (*FColumns)[c].Fixed(); }

// Brings height and fixed columns back within their limits. The FApplyingConstraints flag silences
// the notice in SetHeight and lets ResizeColumns go below minimum widths, so it must be cleared on
// the way out.
void TTwigHeader::ApplyConstraints() {
  if (FOwner.Loading() || FOwner.Destroying() || FLoading || !FOwner.HasWindow()) return;
  FApplyingConstraints = true;
  SetHeight(FHeight);
  FOwner.HeaderHeightChanged();
  const int32_t maxPct = FixedAreaConstraints.MaxWidthPercent(), minPct = FixedAreaConstraints.MinWidthPercent();
  if (maxPct != 0 || minPct != 0) {
    TTwigTreeColumns& columns = *FColumns;
    for (TColumnIndex i = 0; i < columns.Count(); ++i) {
      TTwigTreeColumn& c = columns[i];
      // Raised before measuring, so that the fixed width compared below already includes it.
      if (c.VisibleFixed() && c.Width() < c.MinWidth()) c.SetWidth(c.MinWidth());
    }
    const int32_t fixed = columns.GetVisibleFixedWidth();
    const int32_t client = FOwner.ClientWidth();
    // With a client width of 800 and a maximum of 25 percent the limit is 200; fixed columns of
    // 260 are then resized by -60.
    const int32_t maxW = client * maxPct / 100, minW = client * minPct / 100;
    const TTwigColumnOptions both{CO::coVisible, CO::coFixed};
    if (maxPct != 0 && maxW < fixed)
      ResizeColumns(maxW - fixed, 0, columns.Count() - 1, both);
    else if (minPct != 0 && fixed < minW)
      ResizeColumns(minW - fixed, 0, columns.Count() - 1, both);
    columns.UpdatePositions(false);
  }
  FApplyingConstraints = false;
  FRescalePending = false;
}

// Spreads changeBy over the qualifying columns in the range and returns the change planned for
// them, which is smaller when their limits leave too little room. All rounds work on copied
// widths; the columns themselves are written once, at the end.
int32_t TTwigHeader::ResizeColumns(int32_t changeBy, TColumnIndex rangeStart, TColumnIndex rangeEnd,
                                   TTwigColumnOptions options) {
  TTwigTreeColumns& columns = *FColumns;
  rangeStart = std::max(rangeStart, 0);
  rangeEnd = std::min(rangeEnd, columns.Count() - 1);
  if (changeBy == 0 || rangeStart > rangeEnd) return 0;
  const bool growing = changeBy > 0;
  const int32_t step = growing ? 1 : -1;
  int64_t remaining = std::abs(static_cast<int64_t>(changeBy));
  const size_t n = static_cast<size_t>(rangeEnd - rangeStart + 1);
  std::vector<int32_t> widths(n), limits(n);
  std::vector<bool> qualifies(n);
  for (size_t k = 0; k < n; ++k) {
    const TTwigTreeColumn& c = columns[rangeStart + static_cast<int32_t>(k)];
    widths[k] = c.Width();
    limits[k] = growing ? c.MaxWidth() : c.MinWidth();
    // The intersection must equal the request, so a column needs all the given options, not just
    // one.
    qualifies[k] = (c.Options() * options) == options;
  }
  auto movable = [&](size_t k) { return qualifies[k] && (growing ? widths[k] < limits[k] : widths[k] > limits[k]); };
  auto change = [&](size_t k, int64_t amount) {
    const int64_t target = widths[k] + step * amount;
    const int64_t clamped = growing ? std::min<int64_t>(target, limits[k]) : std::max<int64_t>(target, limits[k]);
    const int64_t applied = std::abs(clamped - widths[k]);
    widths[k] = static_cast<int32_t>(clamped);
    // Returns what was really moved after clamping; the loop subtracts only that, so pixels a full
    // column refused go to the others in the next round.
    return applied;
  };
  // Every round either moves a pixel or lowers a limit, so the loop ends.
  while (remaining > 0) {
    int64_t count = 0, room = 0;
    for (size_t k = 0; k < n; ++k)
      if (movable(k)) {
        ++count;
        room += growing ? static_cast<int64_t>(columns[rangeStart + static_cast<int32_t>(k)].MaxWidth()) - widths[k]
                        : widths[k] - limits[k];
      }
    if (room < remaining && FApplyingConstraints && !growing) {
      // Not enough room above the minimum widths: let the widest columns go below it.
      int32_t previousLimit = 0;
      size_t taken = n;
      for (size_t k = 0; k < n; ++k)
        if (qualifies[k] && columns[rangeStart + static_cast<int32_t>(k)].Width() > previousLimit) {
          taken = k;
          previousLimit = limits[k];
        }
      if (taken < n && limits[taken] > 10) {
        // Lowers the limit by a tenth, 50 to 45 to 41, and starts the round again with the room
        // recounted. Above 10 a tenth is at least one pixel, so each pass makes progress; at 10 or
        // less the room there is has to do.
        limits[taken] -= limits[taken] / 10;
        continue;
      }
    }
    if (count == 0) break;
    remaining = std::min(remaining, room);
    // Ten pixels over three columns give each 3, with 1 left over for the loop below.
    const int64_t share = remaining / count;
    int64_t rest = remaining % count;
    if (share > 0)
      for (size_t k = 0; k < n; ++k)
        if (movable(k)) remaining -= change(k, share);
    int64_t k = growing ? 0 : static_cast<int64_t>(n) - 1;
    int64_t guard = 0;
    while (rest > 0 && guard++ < static_cast<int64_t>(4 * n + 4)) {
      if (k < 0 || k >= static_cast<int64_t>(n)) {
        // The walk has left the range, so every mark is flipped and the columns passed over become
        // eligible. Growing takes unmarked columns from the left, shrinking marked ones from the
        // right; as marks outlast the call, repeated small resizes do not always hit the same
        // column.
        for (size_t j = 0; j < n; ++j)
          if (qualifies[j]) {
            TTwigTreeColumn& c = columns[rangeStart + static_cast<int32_t>(j)];
            c.BonusPixel = !c.BonusPixel;
          }
        k = growing ? 0 : static_cast<int64_t>(n) - 1;
        continue;
      }
      TTwigTreeColumn& c = columns[rangeStart + static_cast<int32_t>(k)];
      if (movable(static_cast<size_t>(k)) && c.BonusPixel != growing) {
        const int64_t applied = change(static_cast<size_t>(k), 1);
        rest -= applied;
        remaining -= applied;
        c.BonusPixel = growing;
      }
      k += step;
    }
    if (rest > 0) break;  // nothing could take the leftover pixels
  }
  FInResize = true;
  int32_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!qualifies[k]) continue;
    TTwigTreeColumn& c = columns[rangeStart + static_cast<int32_t>(k)];
    // Must be taken before SetWidth, while the column still holds its old width.
    sum += widths[k] - c.Width();
    c.SetWidth(widths[k]);
  }
  FInResize = false;
  return sum;
}

// Shares a change of the header's width among the visible spring columns. While FLastWidth is
// negative there is nothing to compare with, and the call only records the width.
void TTwigHeader::UpdateSpringColumns(int32_t headerWidth) {
  if (FOptions.Contains(HO::hoAutoSpring) && FLastWidth >= 0) {
    const int32_t difference = headerWidth - FLastWidth;
    int32_t springs = 0;
    for (TColumnIndex i = 0; i < FColumns->Count(); ++i) {
      const TTwigTreeColumn& c = (*FColumns)[i];
      if (c.Visible() && c.Options().Contains(CO::coAutoSpring)) ++springs;
    }
    if (difference != 0 && springs > 0) {
      const float share = static_cast<float>(std::abs(difference)) / static_cast<float>(springs);
      float left = static_cast<float>(std::abs(difference));
      for (TColumnIndex i = 0; i < FColumns->Count(); ++i) {
        TTwigTreeColumn& c = (*FColumns)[i];
        if (!c.Visible() || !c.Options().Contains(CO::coAutoSpring)) continue;
        // Widths are whole pixels, so the fraction is carried over: 10 pixels over four columns
        // add 2.5 each, giving 2 now and, after another 10, 3.
        c.SpringRest += share;
        if (c.SpringRest >= 1) {
          const int32_t whole = static_cast<int32_t>(std::trunc(c.SpringRest));
          c.SpringRest -= static_cast<float>(whole);
          c.SetWidth(c.Width() + (difference > 0 ? whole : -whole));
        }
        left -= share;
        if (left < 0) break;
      }
    }
  }
  // Recorded even when no column was changed, so the next call measures from this width.
  FLastWidth = headerWidth;
}

void TTwigHeader::RestoreColumns() {
  TTwigTreeColumns& columns = *FColumns;
  for (int32_t p = columns.Count() - 1; p >= 0; --p) {
    // Goes by display position, last to first, so the position has to be translated into a column
    // index.
    TTwigTreeColumn& c = columns[columns.ColumnAtPosition(p)];
    if (c.Visible() && c.Options().Contains(CO::coResizable)) c.RestoreLastWidth();
  }
}

}  // namespace twiglatch
