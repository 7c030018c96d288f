// Columns and the width-keeping core of the header.
#include "twiglatch/columns.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace twiglatch {

using CO = TTwigColumnOption;
using HO = TTwigHeaderOption;

// ---- Column ---------------------------------------------------------------------------

TTwigTreeColumn::TTwigTreeColumn(TTwigTreeColumns& owner) : FOwner(owner) {
  // Width and last width start out equal, so RestoreLastWidth on a fresh column changes nothing.
  const TTwigHeader& header = owner.Header();
  FWidth = FLastWidth = owner.DefaultWidth;
  FMargin = header.FontScaled(4);
  Spacing = header.FontScaled(3);
  FColor = owner.Tree().TreeColor();
  FBiDiMode = owner.Tree().TreeBiDiMode();
}

std::string TTwigTreeColumn::GetDisplayName() const {
  // An untitled column is named by its index, such as "Column 3". Even an eleven-character number
  // needs only 19 of the 32 bytes, terminator included.
  if (!FText.empty()) return FText;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "Column %d", FIndex);
  return buffer;
}

void TTwigTreeColumn::Changed() { FOwner.Update(this); }

bool TTwigTreeColumn::Equals(const TTwigTreeColumn& other) const {
  // Caption alignment is compared by its effective value, so two columns can be equal even if the
  // stored fields differ.
  return FBiDiMode == other.FBiDiMode && ImageIndex == other.ImageIndex && Layout == other.Layout &&
         FMargin == other.FMargin && FMaxWidth == other.FMaxWidth && FMinWidth == other.FMinWidth &&
         FPosition == other.FPosition && Spacing == other.Spacing && Style == other.Style && FText == other.FText &&
         GroupText == other.GroupText && Hint == other.Hint && FWidth == other.FWidth &&
         Alignment == other.Alignment && GetEffectiveCaptionAlignment() == other.GetEffectiveCaptionAlignment() &&
         FColor == other.FColor && Tag == other.Tag && FOptions == other.FOptions;
}

TTwigRect TTwigTreeColumn::GetRect() const {
  // Given in unscrolled header coordinates. Left() is the one that takes the scroll offset into
  // account.
  return {FLeft, 0, FLeft + FWidth, FOwner.Header().Height()};
}

void TTwigTreeColumn::SetText(const std::string& value) {
  if (value == FText) return;
  FText = value;
  FCaptionText.clear();
  Changed();
}

// Copies through the setters, so limits and notifications apply as for single changes.
void TTwigTreeColumn::Assign(const TTwigTreeColumn& source) {
  if (&source == this) return;
  const TTwigColumnOptions options = source.FOptions;
  // Emptied for the time of the copying: the column then doesn't count as visible and fixed, and
  // SetWidth uses the plain limits instead of those of the fixed area.
  FOptions = {};
  SetBiDiMode(source.FBiDiMode);
  ImageIndex = source.ImageIndex;
  Layout = source.Layout;
  SetMargin(source.FMargin);
  SetMaxWidth(source.FMaxWidth);
  SetMinWidth(source.FMinWidth);
  SetPosition(source.FPosition);
  Spacing = source.Spacing;
  Style = source.Style;
  SetText(source.FText);
  GroupText = source.GroupText;
  Hint = source.Hint;
  SetWidth(source.FWidth);
  Alignment = source.Alignment;
  SetCaptionAlignment(source.GetEffectiveCaptionAlignment());
  SetColor(source.FColor);
  Tag = source.Tag;
  // Options come last because the setters above change them: colour and BiDi mode drop their
  // parent flags, and the caption alignment switches its own flag on.
  SetOptions(options);
}

int32_t TTwigTreeColumn::Left() const {
  // Fixed columns don't scroll, so only the others are shifted by the horizontal offset.
  if (VisibleFixed()) return FLeft;
  return static_cast<int32_t>(FLeft - FOwner.Tree().HorizontalOffset());
}

// Limits the value, stores it, moves the following columns and lets the auto-size column take up
// the difference. While the header applies its constraints the value is taken as it comes.
void TTwigTreeColumn::SetWidth(int32_t value) {
  TTwigHeader& header = FOwner.Header();
  TTwigHeaderOwner& tree = FOwner.Tree();
  if (!header.ApplyingConstraints()) {
    if (!VisibleFixed()) {
      // std::clamp requires that the lower bound isn't above the upper one, which the inner max
      // guarantees.
      value = std::clamp(value, FMinWidth, std::max(FMinWidth, FMaxWidth));
    } else {
      const int32_t client = tree.ClientWidth();
      const int32_t fixed = FOwner.GetVisibleFixedWidth();
      int32_t minSum = 0, maxSum = 0;
      for (TColumnIndex i = 0; i < FOwner.Count(); ++i)
        if (FOwner[i].VisibleFixed()) {
          minSum += FOwner[i].FMinWidth;
          maxSum += FOwner[i].FMaxWidth;
        }
      const int32_t maxPct = header.FixedAreaConstraints.MaxWidthPercent();
      const int32_t minPct = header.FixedAreaConstraints.MinWidthPercent();
      const int32_t maxByPct = client * maxPct / 100, minByPct = client * minPct / 100;
      // FWidth - fixed is minus the width of the other fixed columns, so each sum becomes a limit
      // for this column alone. Take a client width of 400, a maximum of 50 percent, and fixed
      // columns of 80 and 70 with limits 20 to 300. Asking 200 for the first gives lower 200 and
      // upper 300, then the percentage cuts it to 200 + 80 - 150 = 130, and 130 + 70 fills exactly
      // half the client.
      const int32_t lower =
          std::max({FMinWidth, (maxPct != 0 && maxByPct < minSum ? maxByPct : minSum) + FWidth - fixed, value});
      const int32_t upper = std::min((minPct != 0 && maxSum < minByPct ? minByPct : maxSum) + FWidth - fixed, FMaxWidth);
      value = std::min(lower, upper);
      if (minPct != 0) value = std::max(value, minByPct + FWidth - fixed);
      if (maxPct != 0) value = std::min(value, maxByPct + FWidth - fixed);
    }
  }
  if (value == FWidth) return;
  FLastWidth = FWidth;
  if (!header.InResizeColumns()) BonusPixel = false;
  const bool autoResize = header.Options().Contains(HO::hoAutoResize);
  // The auto-size column doesn't store a requested width. Its width follows from the space the
  // others leave, which AdjustAutoSize works out below.
  if (!autoResize || FIndex != header.AutoSizeIndex()) {
    FWidth = value;
    FOwner.UpdatePositions(false);
  }
  // During loading or an open update the width is stored, but neither auto-sizing nor the
  // notification runs.
  if (tree.Loading() || FOwner.InUpdate()) return;
  if (autoResize) FOwner.AdjustAutoSize(FIndex);
  tree.ColumnResized(FIndex);
}

// SetWidth saves the width it replaces, so calling this twice returns to the starting width if the
// limits allow both.
void TTwigTreeColumn::RestoreLastWidth() { SetWidth(std::clamp(FLastWidth, FMinWidth, std::max(FMinWidth, FMaxWidth))); }

void TTwigTreeColumn::SetMinWidth(int32_t value) {
  // Keeps the minimum between 0 and the maximum, so the two limits can't cross.
  value = std::min(std::max(0, value), FMaxWidth);
  if (value == FMinWidth) return;
  FMinWidth = value;
  Changed();
  // Passing the current width through SetWidth applies the new limit: a column 50 wide with a new
  // minimum of 80 grows to 80 if it isn't fixed.
  SetWidth(FWidth);
}

void TTwigTreeColumn::SetMaxWidth(int32_t value) {
  value = std::max(value, FMinWidth);
  if (value == FMaxWidth) return;
  FMaxWidth = value;
  Changed();
  SetWidth(FWidth);
}

void TTwigTreeColumn::SetMargin(int32_t value) {
  if (value < 0) value = 4;
  if (value == FMargin) return;
  FMargin = value;
  Changed();
}

void TTwigTreeColumn::SetColor(TColor value) {
  // An explicit colour detaches the column from the tree's colour, even if both are the same at
  // the moment. The flag therefore goes before the comparison.
  FOptions.Exclude(CO::coParentColor);
  if (value == FColor) return;
  FColor = value;
  FOwner.Tree().InvalidateTree();
  Changed();
}

void TTwigTreeColumn::SetBiDiMode(TBiDiMode value) {
  FOptions.Exclude(CO::coParentBidiMode);
  if (value == FBiDiMode) return;
  FBiDiMode = value;
  FOwner.Tree().InvalidateTree();
  Changed();
}

void TTwigTreeColumn::SetCaptionAlignment(TAlignment value) {
  FOptions.Include(CO::coUseCaptionAlignment);
  if (value == FCaptionAlignment) return;
  FCaptionAlignment = value;
  FOwner.Tree().InvalidateHeader(FIndex);
  Changed();
}

void TTwigTreeColumn::ParentBiDiModeChanged() {
  if (!FOptions.Contains(CO::coParentBidiMode)) return;
  const TBiDiMode mode = FOwner.Tree().TreeBiDiMode();
  if (mode == FBiDiMode) return;
  // Written directly, because SetBiDiMode would drop the flag that makes the column follow the
  // tree.
  FBiDiMode = mode;
  Changed();
}

void TTwigTreeColumn::ParentColorChanged() {
  if (!FOptions.Contains(CO::coParentColor)) return;
  const TColor color = FOwner.Tree().TreeColor();
  if (color == FColor) return;
  FColor = color;
  Changed();
}

void TTwigTreeColumn::SetOptions(TTwigColumnOptions value) {
  const TTwigColumnOptions old = FOptions;
  if (value == old) return;
  const TTwigColumnOptions added = value - old;
  const TTwigColumnOptions changed = (value - old) + (old - value);
  // The two calls below test their flag in FOptions, so the new value must be stored before them.
  FOptions = value;
  if (added.Contains(CO::coParentBidiMode)) ParentBiDiModeChanged();
  if (added.Contains(CO::coParentColor)) ParentColorChanged();
  if (added.Contains(CO::coAutoSpring)) SpringRest = 0;
  // Fixing or releasing a column changes the fixed area, but only if the column is visible.
  if (changed.Contains(CO::coFixed) && value.Contains(CO::coVisible)) FOwner.Header().ApplyConstraints();
  Changed();
  TTwigHeaderOwner& tree = FOwner.Tree();
  if (!tree.Loading() && (changed.Contains(CO::coVisible) || added.Contains(CO::coParentColor)) && !tree.InUpdate() &&
      tree.HasWindow()) {
    tree.InvalidateTree();
    if (changed.Contains(CO::coVisible)) tree.UpdateHorizontalScrollBar();
  }
}

void TTwigTreeColumn::SetFixed(bool on) {
  // Works on a copy and hands it to SetOptions, which compares it with FOptions. Changing FOptions
  // directly would skip the side effects.
  TTwigColumnOptions o = FOptions;
  o.Set(CO::coFixed, on);
  SetOptions(o);
}

void TTwigTreeColumn::SetVisible(bool on) {
  TTwigColumnOptions o = FOptions;
  o.Set(CO::coVisible, on);
  SetOptions(o);
}

void TTwigTreeColumn::SetPosition(int32_t value) {
  // While loading, other columns may not exist yet, so the raw value is kept and LoadPositions
  // sorts it out later.
  if (FOwner.Tree().Loading()) {
    FPosition = value;
    return;
  }
  value = std::clamp(value, 0, std::max(0, FOwner.Count() - 1));
  if (value == FPosition) return;
  // MovePosition needs an entry for the column in the position array, so the array is brought to
  // full length first.
  FOwner.FixPositions();
  FOwner.MovePosition(*this, value);
  Changed();
  if (!FOwner.InUpdate() && FOwner.Tree().HasWindow()) {
    FOwner.Tree().InvalidateHeader(FIndex);
    FOwner.Tree().InvalidateTree();
  }
  // The fixed area stays one block from the left edge.
  TColumnIndex neighbour;
  // The moved column takes over the fixed state of a neighbour: a fixed one looks left, any other
  // looks right. With A and B fixed before C and D, moving D to the front puts it beside A and
  // fixes it, while moving A to the end puts it behind D and releases it.
  if (Fixed() && FPosition > 0)
    neighbour = FOwner.ColumnAtPosition(FPosition - 1);
  else
    neighbour = FOwner.ColumnAtPosition(FPosition + 1);
  if (neighbour >= 0) SetFixed(FOwner[neighbour].Fixed());
}

// ---- Collection -----------------------------------------------------------------------

TTwigTreeColumns::TTwigTreeColumns(TTwigHeader& header) : FHeader(header) { DefaultWidth = header.FontScaled(50); }

TTwigTreeColumns::~TTwigTreeColumns() {
  FClearing = true;
  FItems.clear();
}

TTwigHeaderOwner& TTwigTreeColumns::Tree() const { return FHeader.Tree(); }

// The new column goes last in both index and position. The collection owns it, and as each column
// is allocated on its own, the reference stays valid when the list grows.
TTwigTreeColumn& TTwigTreeColumns::Add() {
  FItems.push_back(std::make_unique<TTwigTreeColumn>(*this));
  TTwigTreeColumn& column = *FItems.back();
  column.FIndex = Count() - 1;
  column.FPosition = column.FIndex;
  Update(nullptr);
  return column;
}

void TTwigTreeColumns::Assign(const TTwigTreeColumns& source) {
  if (&source == this) return;
  // Holds back the updates of the single steps. The catch below closes the update as well, so the
  // counter stays balanced if copying throws.
  BeginUpdate();
  try {
    Clear();
    for (const auto& item : source.FItems) Add().Assign(*item);
    FPositionToIndex = source.FPositionToIndex;
    // Every column has exactly one place.
    std::vector<int32_t> seen = FPositionToIndex;
    // Sorted, a proper order must give 0, 1, 2 and so on. {2, 0, 1} passes, while {0, 0, 1} is
    // replaced by the plain index order.
    std::sort(seen.begin(), seen.end());
    std::vector<int32_t> all(FItems.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
    if (seen != all) {
      FPositionToIndex = all;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  // Forced, so that the positions are right even if a caller still has an update open.
  UpdatePositions(true);
}

void TTwigTreeColumns::Delete(TColumnIndex index) {
  if (!IsValidColumn(index)) throw ETwigTreeError("Column index out of bounds");
  // The focus is given up while the index still refers to this column.
  if (!Tree().Loading() && Tree().FocusedColumn() == index) Tree().SetFocusedColumn(NoColumn);
  FItems.erase(FItems.begin() + index);
  // Columns behind the gap move down by one and must learn their new index before Update reads it.
  for (TColumnIndex i = index; i < Count(); ++i) FItems[static_cast<size_t>(i)]->FIndex = i;
  RemovedColumn(index);
  Update(nullptr);
}

// Closes the gap in everything that stores a column index. Removing index 0 from the order {2, 0,
// 1} first leaves {2, 1}, and lowering the entries above 0 gives {1, 0}.
void TTwigTreeColumns::RemovedColumn(TColumnIndex index) {
  if (FClearing) return;
  const auto at = std::find(FPositionToIndex.begin(), FPositionToIndex.end(), index);
  if (at != FPositionToIndex.end()) FPositionToIndex.erase(at);
  for (int32_t& entry : FPositionToIndex)
    if (entry > index) --entry;
  // An index that pointed to the removed column becomes NoColumn, and higher ones follow their
  // column down.
  auto adjust = [index](TColumnIndex& value) {
    if (value == index)
      value = NoColumn;
    else if (value > index)
      --value;
  };
  adjust(HoverIndex);
  adjust(DownIndex);
  adjust(TrackIndex);
  adjust(ClickIndex);
  adjust(FHeader.FAutoSizeIndex);
  // The main column moves to the first remaining column (its index after the removal, so it
  // never points past the end).
  if (FHeader.FMainColumn == index)
    FHeader.FMainColumn = Count() > 0 ? 0 : NoColumn;
  else if (FHeader.FMainColumn > index)
    --FHeader.FMainColumn;
  adjust(FHeader.FSortColumn);
}

void TTwigTreeColumns::Clear() {
  FClearing = true;
  HoverIndex = DownIndex = TrackIndex = ClickIndex = NoColumn;
  CheckBoxHit = false;
  // While the header is loading, its own column indexes survive the clearing.
  if (!FHeader.FLoading) {
    FHeader.FAutoSizeIndex = NoColumn;
    FHeader.FMainColumn = NoColumn;
    FHeader.FSortColumn = NoColumn;
  }
  if (!Tree().Loading()) Tree().SetFocusedColumn(NoColumn);
  try {
    FItems.clear();
    FPositionToIndex.clear();
  } catch (...) {
    FClearing = false;
    throw;
  }
  FClearing = false;
  Update(nullptr);
}

void TTwigTreeColumns::EndUpdate() {
  // A call without a matching BeginUpdate is ignored. The last one of a nest runs a single Update
  // for all that was held back.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0) Update(nullptr);
}

// Fits the position array to the number of columns. Missing places are appended in index order.
// Surplus ones are cut off and entries that are too high lowered step by step: {3, 0, 1, 2} for
// two columns is cut to {3, 0} and ends as {1, 0}.
void TTwigTreeColumns::FixPositions() {
  const size_t count = FItems.size();
  if (FPositionToIndex.size() < count) {
    for (size_t p = FPositionToIndex.size(); p < count; ++p) FPositionToIndex.push_back(static_cast<int32_t>(p));
  } else if (FPositionToIndex.size() > count) {
    FPositionToIndex.resize(count);
    bool again = true;
    while (again) {
      again = false;
      for (int32_t& entry : FPositionToIndex)
        if (entry >= static_cast<int32_t>(count)) {
          --entry;
          again = true;
        }
    }
  }
}

void TTwigTreeColumns::MovePosition(TTwigTreeColumn& column, int32_t position) {
  const int32_t old = column.FPosition;
  if (old < 0 || old >= static_cast<int32_t>(FPositionToIndex.size())) return;
  // Shifts the entries between the old and new place by one and puts the column in the free slot:
  // moving position 0 to 2 in {0, 1, 2, 3} gives {1, 2, 0, 3}. Moving left needs move_backward
  // because source and target overlap.
  if (position < old)
    std::move_backward(FPositionToIndex.begin() + position, FPositionToIndex.begin() + old,
                       FPositionToIndex.begin() + old + 1);
  else if (position > old)
    std::move(FPositionToIndex.begin() + old + 1, FPositionToIndex.begin() + position + 1,
              FPositionToIndex.begin() + old);
  FPositionToIndex[static_cast<size_t>(position)] = column.FIndex;
  column.FPosition = position;
}

void TTwigTreeColumns::UpdatePositions(bool force) {
  // A pending fix after loading blocks even a forced call, until LoadPositions has built the
  // order.
  if (FNeedPositionsFix || (!force && InUpdate())) return;
  int32_t running = 0;
  for (size_t p = 0; p < FPositionToIndex.size(); ++p) {
    TTwigTreeColumn& column = *FItems[static_cast<size_t>(FPositionToIndex[p])];
    column.FPosition = static_cast<int32_t>(p);
    column.FLeft = running;
    // A hidden column gets a left edge but takes no room. Widths of 50, 30 hidden and 40 give left
    // edges of 0, 50 and 50.
    if (column.Visible()) running += column.FWidth;
  }
  Tree().UpdateHorizontalScrollBar();
}

// Central reaction to a changed column, or to a changed list when item is null. It does nothing
// during an update, and EndUpdate makes up for that.
void TTwigTreeColumns::Update(TTwigTreeColumn* item) {
  TTwigHeaderOwner& tree = Tree();
  if (tree.Destroying() || InUpdate()) return;
  // UpdatePositions walks the position array, so the array must match the columns before it runs.
  FixPositions();
  if (tree.Loading())
    FNeedPositionsFix = true;
  else
    UpdatePositions(false);
  // As soon as there are columns, one of them has to be the main column.
  if (Count() > 0 && FHeader.FMainColumn < 0) FHeader.FMainColumn = 0;
  if (tree.Loading() || FHeader.FLoading) return;
  if (FHeader.FOptions.Contains(HO::hoAutoResize)) AdjustAutoSize(InvalidColumn);
  if (item) {
    tree.InvalidateHeader(item->FIndex);
  } else if (tree.HasWindow()) {
    tree.UpdateHorizontalScrollBar();
    tree.InvalidateHeader(NoColumn);
    tree.InvalidateTree();
  }
  if (!tree.InUpdate()) tree.ColumnsStructureChanged();
}

void TTwigTreeColumns::LoadPositions() {
  FPositionToIndex.assign(FItems.size(), 0);
  for (const auto& column : FItems) {
    const int32_t p = std::clamp(column->FPosition, 0, Count() - 1);
    FPositionToIndex[static_cast<size_t>(p)] = column->FIndex;
  }
  // Must be cleared before the next call, which returns at once while the flag is set.
  FNeedPositionsFix = false;
  UpdatePositions(false);
}

// Gives the auto-size column the room the other visible columns leave: a client width of 400 with
// others of 100 and 80 makes it 220, within its own limits. Without a valid index the last column
// by index takes that role.
void TTwigTreeColumns::AdjustAutoSize(TColumnIndex /*current*/, bool force) {
  if (FItems.empty()) return;
  TColumnIndex index = FHeader.FAutoSizeIndex;
  if (index < 0 || index >= Count()) index = Count() - 1;
  TTwigHeaderOwner& tree = Tree();
  int32_t width = tree.HasWindow() ? tree.ClientWidth() : tree.ControlWidth();
  for (TColumnIndex i = 0; i < Count(); ++i)
    if (i != index && (*this)[i].Visible()) width -= (*this)[i].FWidth;
  TTwigTreeColumn& column = (*this)[index];
  width = std::clamp(width, column.FMinWidth, std::max(column.FMinWidth, column.FMaxWidth));
  if (!force && width == column.FWidth) return;
  // Set directly, since SetWidth doesn't store a width for the auto-size column and would call
  // back into this method.
  column.FWidth = width;
  UpdatePositions(false);
  tree.ColumnResized(index);
}

TColumnIndex TTwigTreeColumns::ColumnAtPosition(int32_t position) const {
  // Positions out of range are allowed, so SetPosition can ask for a neighbour beyond either end.
  if (position < 0 || position >= static_cast<int32_t>(FPositionToIndex.size())) return NoColumn;
  return FPositionToIndex[static_cast<size_t>(position)];
}

bool TTwigTreeColumns::HasGroupText() const {
  for (const auto& c : FItems)
    if (c->Visible() && !c->GroupText.empty()) return true;
  return false;
}

TColumnIndex TTwigTreeColumns::ColumnFromPosition(int32_t x, int32_t y, bool relative) const {
  // With group texts in use, the upper half of the header belongs to no single column.
  if (HasGroupText() && y >= 0 && y < FHeader.Height() / 2) return InvalidColumn;
  if (x < 0 || y < 0 || y > Tree().ClientHeight()) return InvalidColumn;
  int32_t left, right;
  return GetColumnAndBounds(x, left, right, relative);
}

TColumnIndex TTwigTreeColumns::GetColumnAndBounds(int32_t x, int32_t& left, int32_t& right, bool relative) const {
  int64_t sum = 0;
  // Only points right of the fixed area are scrolled. With a fixed column of 100, two more of 80
  // and an offset of 50, x = 120 starts at -50 and falls into the second column at 50 to 130,
  // while x = 90 starts at 0 and hits the fixed one.
  if (relative && x >= GetVisibleFixedWidth()) sum = -Tree().HorizontalOffset();
  if (Tree().UseRightToLeftAlignment()) sum += Tree().RightToLeftOffset();
  for (int32_t index : FPositionToIndex) {
    const TTwigTreeColumn& column = *FItems[static_cast<size_t>(index)];
    if (!column.Visible()) continue;
    const int64_t start = sum;
    sum += column.FWidth;
    // The right edge is exclusive and belongs to the next visible column. If nothing is hit, left
    // and right keep the caller's values.
    if (x < sum) {
      left = static_cast<int32_t>(start);
      right = static_cast<int32_t>(sum);
      return index;
    }
  }
  return InvalidColumn;
}

void TTwigTreeColumns::GetColumnBounds(TColumnIndex column, int32_t& left, int32_t& right) const {
  // Without a valid column the bounds span the whole client width.
  if (column < 0 || column >= Count()) {
    left = 0;
    right = Tree().ClientWidth();
    return;
  }
  left = (*this)[column].Left();
  right = left + (*this)[column].FWidth;
  if (Tree().UseRightToLeftAlignment()) {
    left += Tree().RightToLeftOffset();
    right += Tree().RightToLeftOffset();
  }
}

namespace {

bool Qualifies(const TTwigTreeColumn& c, bool needFocus) {
  return c.Visible() && (!needFocus || c.Options().Contains(CO::coAllowFocus));
}

}  // namespace

TColumnIndex TTwigTreeColumns::GetFirstVisibleColumn(bool needFocus) const {
  for (int32_t index : FPositionToIndex)
    if (Qualifies(*FItems[static_cast<size_t>(index)], needFocus)) return index;
  return InvalidColumn;
}

TColumnIndex TTwigTreeColumns::GetLastVisibleColumn(bool needFocus) const {
  // The test comes before the decrement, so the unsigned counter stops properly at 0 and an empty
  // list is skipped.
  for (size_t p = FPositionToIndex.size(); p-- > 0;)
    if (Qualifies(*FItems[static_cast<size_t>(FPositionToIndex[p])], needFocus)) return FPositionToIndex[p];
  return InvalidColumn;
}

TColumnIndex TTwigTreeColumns::GetNextColumn(TColumnIndex c) const {
  if (c < 0 || c >= Count()) return InvalidColumn;
  // Steps by position, not by index, and counts hidden columns too.
  const int32_t p = (*this)[c].FPosition;
  return p + 1 < Count() ? FPositionToIndex[static_cast<size_t>(p + 1)] : InvalidColumn;
}

TColumnIndex TTwigTreeColumns::GetPreviousColumn(TColumnIndex c) const {
  if (c < 0 || c >= Count()) return InvalidColumn;
  const int32_t p = (*this)[c].FPosition;
  return p > 0 ? FPositionToIndex[static_cast<size_t>(p - 1)] : InvalidColumn;
}

TColumnIndex TTwigTreeColumns::GetNextVisibleColumn(TColumnIndex c, bool needFocus) const {
  // Steps at least once, so the starting column isn't tested itself.
  do c = GetNextColumn(c);
  while (c != InvalidColumn && !Qualifies((*this)[c], needFocus));
  return c;
}

TColumnIndex TTwigTreeColumns::GetPreviousVisibleColumn(TColumnIndex c, bool needFocus) const {
  do c = GetPreviousColumn(c);
  while (c != InvalidColumn && !Qualifies((*this)[c], needFocus));
  return c;
}

int32_t TTwigTreeColumns::GetVisibleFixedWidth() const {
  int32_t sum = 0;
  for (const auto& c : FItems)
    if (c->VisibleFixed()) sum += c->FWidth;
  return sum;
}

int32_t TTwigTreeColumns::TotalWidth() const {
  const TColumnIndex last = GetLastVisibleColumn();
  if (last < 0) return 0;
  // Left edges are unscrolled and leave out hidden columns, so the right edge of the last visible
  // column is the total of the visible widths.
  return (*this)[last].FLeft + (*this)[last].FWidth;
}

int32_t TTwigTreeColumns::GetScrollWidth() const {
  int64_t sum = 0;
  int32_t n = 0;
  for (const auto& c : FItems)
    if (c->Visible() && !c->Fixed()) {
      sum += c->FWidth;
      ++n;
    }
  // Without a visible scrolling column there is no average to take, so the tree's indent serves as
  // the step.
  if (n == 0) return Tree().Indent();
  // By default nearbyint rounds halves to the even number: an average of 50.5 gives 50, and 51.5
  // gives 52.
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(sum) / n));
}

void TTwigTreeColumns::AnimatedResize(TColumnIndex c, int32_t width) {
  if (!IsValidColumn(c)) return;
  TTwigTreeColumn& column = (*this)[c];
  // Limited here as well, because SetWidth skips its own limits while the header applies
  // constraints.
  column.SetWidth(std::clamp(width, column.FMinWidth, std::max(column.FMinWidth, column.FMaxWidth)));
}

bool TTwigTreeColumns::Equals(const TTwigTreeColumns& other) const {
  if (FItems.size() != other.FItems.size() || FPositionToIndex != other.FPositionToIndex) return false;
  for (size_t i = 0; i < FItems.size(); ++i)
    if (!FItems[i]->Equals(*other.FItems[i])) return false;
  return true;
}

void TTwigTreeColumns::ReorderColumns(bool rightToLeft) {
  FPositionToIndex.resize(FItems.size());
  for (size_t p = 0; p < FItems.size(); ++p)
    FPositionToIndex[p] = static_cast<int32_t>(rightToLeft ? FItems.size() - 1 - p : p);
  UpdatePositions(false);
}

// ---- Fixed-area constraints -----------------------------------------------------------

void TTwigFixedAreaConstraints::SetMaxHeightPercent(uint8_t v) {
  // A maximum below the minimum pulls the minimum down with it: with a minimum of 30, setting 20
  // leaves both at 20.
  if (FMinHeight != 0 && v < FMinHeight) FMinHeight = v;
  FMaxHeight = v;
  Changed();
}

void TTwigFixedAreaConstraints::SetMaxWidthPercent(uint8_t v) {
  if (FMinWidth != 0 && v < FMinWidth) FMinWidth = v;
  FMaxWidth = v;
  Changed();
}

void TTwigFixedAreaConstraints::SetMinHeightPercent(uint8_t v) {
  // The other way round, a higher minimum lifts the maximum. A maximum of 0 means that none is set
  // and stays 0.
  if (FMaxHeight != 0 && v > FMaxHeight) FMaxHeight = v;
  FMinHeight = v;
  Changed();
}

void TTwigFixedAreaConstraints::SetMinWidthPercent(uint8_t v) {
  if (FMaxWidth != 0 && v > FMaxWidth) FMaxWidth = v;
  FMinWidth = v;
  Changed();
}

void TTwigFixedAreaConstraints::Assign(const TTwigFixedAreaConstraints& source) {
  // The fields are copied directly, so the setters don't adjust one limit against a value not yet
  // copied, and Changed runs once.
  FMaxHeight = source.FMaxHeight;
  FMaxWidth = source.FMaxWidth;
  FMinHeight = source.FMinHeight;
  FMinWidth = source.FMinWidth;
  Changed();
}

}  // namespace twiglatch
