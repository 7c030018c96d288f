// Which node lies at a vertical position, where a node is shown, and what lies under a point.
#include <algorithm>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

namespace {
using HP = THitPosition;

// Position marks are built on demand before the first long walk.
void EnsurePositionMarks(TTwigTree& tree) {
  // Marks are built only for trees with more than kCacheThreshold visible nodes. Smaller ones stay
  // without them, and callers walk from the first visible node instead. Callers must read
  // TreeStates again afterwards, since validation may have switched tsUseCache on.
  const TTwigTreeStates s = tree.TreeStates();
  if (!s.Contains(TS::tsUseCache) && s.Contains(TS::tsValidationNeeded) && tree.VisibleNodeCount() > kCacheThreshold)
    tree.ValidatePositionMarks();
}
}  // namespace

// Finds the node by adding up the heights of visible nodes until y falls inside one. With relative
// set, y is a position in the scrolled node area: for OffsetY -100 and rows of 20, y 30 becomes
// 130, the node with top 120 is found, and nodeTop comes back as 20. A y past the last node gives
// null.
PTwigNode TTwigTree::NodeAtY(int64_t y, bool relative, int64_t* nodeTop) {
  if (relative) y -= OffsetY;
  // Positions above the first node count as its first pixel. The clamp is also what makes the
  // later casts to unsigned valid.
  if (y < 0) y = 0;
  EnsurePositionMarks(*this);
  PTwigNode node = nullptr;
  uint64_t top = 0;
  if (TreeStates().Contains(TS::tsUseCache)) {
    // The mark supplies a node together with its top, so the walk can start there. Both must be
    // taken from the same mark, or every top added up after it is shifted.
    const TTwigPositionMark mark = MarkBeforeOffset(static_cast<uint64_t>(y));
    node = mark.Node;
    top = mark.Top;
  }
  if (!node) {
    node = FirstVisibleNode(nullptr, true);
    top = 0;
  }
  while (node) {
    const uint64_t h = EffectiveNodeHeight(node);
    // A node owns its top pixel but not its bottom one: with top 40 and height 20 it covers 40 to
    // 59, and 60 belongs to the next node.
    if (static_cast<uint64_t>(y) < top + h) break;
    top += h;
    node = NextVisibleNode(node, true);
  }
  // Written even when no node was found; top then holds the summed height of all the nodes passed.
  if (nodeTop) *nodeTop = static_cast<int64_t>(top) + (relative ? OffsetY : 0);
  return node;
}

// Climbs from the parent to the root, counting the ancestors in between: 0 for a child of the
// root, 1 for a grandchild. One hidden or collapsed ancestor makes the node not shown. The node's
// own visibility is not looked at, so NodeDisplayRect tests that first.
int32_t TTwigTree::NodeLevelsShown(PTwigNode node, bool& shown) {
  shown = true;
  int32_t levels = 0;
  for (PTwigNode run = node->Parent; run && run != RootNode(); run = run->Parent) {
    if (!IsNodeVisible(run) || !Has(run, NS::vsExpanded)) {
      shown = false;
      return 0;
    }
    ++levels;
  }
  return levels;
}

// Builds the rectangle in tree coordinates and then shifts it to the window. A null node, the
// root, a hidden node and a node under a collapsed parent all get the default rectangle. With
// textOnly the cell is narrowed to the text, using the same sequence of indent, check box and
// images as the hit test; a change to one must be repeated in the other.
TTwigRect TTwigTree::NodeDisplayRect(PTwigNode node, TColumnIndex column, bool textOnly, bool unclipped) {
  TTwigRect r;
  if (!node || node == RootNode()) return r;
  // Comes before the visibility test, so that the test reads the node's state after
  // initialization.
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  if (!IsNodeVisible(node)) return r;
  const bool fixedIndent = PaintOptions().Contains(TTwigPaintOption::toFixedIndent);
  const bool mainColumn = column <= NoColumn || column == HeaderMainColumn();
  int32_t levels = 0;
  // NodeLevelsShown gives both the indentation and an early exit that spares the walk below.
  // Levels stay 0 outside the main column, so other columns get no indent.
  if (!fixedIndent) {
    bool shown;
    const int32_t l = NodeLevelsShown(node, shown);
    if (!shown) return r;
    if (mainColumn) levels = l;
  }
  // Top: the heights of the shown nodes before it, from the nearest position mark.
  EnsurePositionMarks(*this);
  PTwigNode run = nullptr;
  uint64_t top = 0;
  if (TreeStates().Contains(TS::tsUseCache)) {
    const TTwigPositionMark mark = MarkBeforeNode(node);
    run = mark.Node;
    top = mark.Top;
  }
  if (!run) run = FirstVisibleNode(nullptr, true);
  while (run && run != node) {
    top += EffectiveNodeHeight(run);
    run = NextVisibleNode(run, true);
  }
  // The walk ran out without meeting the node, so it is not among the shown ones. With
  // toFixedIndent this is the test that catches nodes under collapsed parents.
  if (!run) return r;
  // A row reaches at least across the window, even when the tree's horizontal range is narrower.
  const int64_t width = std::max<int64_t>(ClientWidth(), FRangeX);
  int64_t left = 0, right = width;
  // Without a column the rectangle is the whole row, moved by the horizontal scroll offset. For a
  // column the bounds are used as the column list gives them, less one pixel on the right: 100 to
  // 180 becomes 100 to 179.
  if (column < 0) {
    left -= EffectiveOffsetX();
    right -= EffectiveOffsetX();
  } else {
    int32_t l, rr;
    FHeader->Columns().GetColumnBounds(column, l, rr);
    left = l;
    right = rr - 1;
  }
  // Scrolling is added here and the header height near the end: top 120, OffsetY -100 and a header
  // of 25 put the node at 45.
  int64_t y = static_cast<int64_t>(top) + OffsetY;
  const int64_t height = EffectiveNodeHeight(node);
  if (textOnly) {
    // Sums what stands before the text. With two levels, an indent of 18 and a margin of 4 this
    // starts at 40; toFixedIndent uses one indent whatever the level.
    int64_t offset = int64_t{levels} * Indent() + FMargin;
    if (fixedIndent && mainColumn) offset += Indent();
    if (mainColumn) {
      if (!fixedIndent && PaintOptions().Contains(TTwigPaintOption::toShowRoot)) offset += Indent();
      if (ChecksShown() && node->CheckType != TCheckType::ctNone) offset += CheckBoxWidth() + 2;
    }
    // Unlike the indent and the check box, images count in every column, so each column is asked
    // for its own.
    if (HasStateImages() && FetchImageIndex(node, TTwigImageKind::ikState, column) >= 0)
      offset += ImageSize(TTwigImageKind::ikState).Width + 2;
    if (HasImages() && FetchImageIndex(node, TTwigImageKind::ikNormal, column) >= 0) offset += ImageSize(TTwigImageKind::ikNormal).Width + 2;
    TAlignment alignment = FAlignment;
    if (column >= 0 && FHeader->Columns().IsValidColumn(column)) alignment = FHeader->Columns()[column].Alignment;
    const bool rtl = column >= 0 && FHeader->Columns().IsValidColumn(column)
                         ? FHeader->Columns()[column].UseRightToLeftReading()
                         : BiDiMode != TBiDiMode::bdLeftToRight;
    // In right-to-left cells the parts before the text stand on the right, so the offset comes off
    // that edge and left and right alignment change places.
    if (rtl) {
      right -= offset;
      if (alignment == TAlignment::taLeftJustify)
        alignment = TAlignment::taRightJustify;
      else if (alignment == TAlignment::taRightJustify)
        alignment = TAlignment::taLeftJustify;
    } else {
      left += offset;
    }
    const int64_t textWidth = FireGetNodeWidth(node, column);
    // Here the rectangle keeps the full text width even if it leaves the cell. Text too wide for
    // the cell is pinned to its reading start: left 40, right 90 and a text of 80 give 40 to 119.
    if (unclipped) {
      if (right - left < textWidth - 1) alignment = rtl ? TAlignment::taRightJustify : TAlignment::taLeftJustify;
      if (alignment == TAlignment::taRightJustify) {
        left = right - textWidth;
      } else if (alignment == TAlignment::taCenter) {
        left = (left + right - textWidth) / 2;
        right = left + textWidth;
      } else {
        right = left + textWidth - 1;
      }
    } else if (textWidth < right - left) {
      // Reached only when the text fits; otherwise the cell's bounds stand. Centred text of 60
      // between 40 and 139 gives left 59 and right 119.
      if (alignment == TAlignment::taRightJustify) {
        left = right - textWidth;
      } else if (alignment == TAlignment::taCenter) {
        left = (left + right - textWidth) / 2;
        right = left + textWidth;
      } else {
        right = left + textWidth;
      }
    }
  }
  y += HeaderHeight();
  // The sums are made in 64 bits because a long tree can exceed the 32-bit range; results outside
  // it stop at the limit instead of wrapping.
  auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  r.Left = clamp32(left);
  r.Right = clamp32(right);
  r.Top = clamp32(y);
  r.Bottom = clamp32(y + height);
  return r;
}

// Works in three steps: mark points outside the area, find the node and column, then let the LTR
// or RTL resolver name the part of the cell. With relative set, x and y are window coordinates and
// are converted to tree coordinates; otherwise they are looked up as given.
void TTwigTree::HitTestAt(int32_t x, int32_t y, bool relative, THitInfo& hitInfo) {
  hitInfo = THitInfo{};
  const int64_t width = std::max<int64_t>(ClientWidth(), FRangeX);
  const int32_t header = HeaderHeight();
  int64_t px = x, py = y;
  // These tests use the coordinates as passed in, before conversion. Flags can combine, such as
  // left and above, and any of them ends the search further down with no node set.
  if (px < 0) hitInfo.Positions.Include(HP::hiToLeft);
  if (px > width) hitInfo.Positions.Include(HP::hiToRight);
  if (py < header) hitInfo.Positions.Include(HP::hiAbove);
  if (py > std::max<int64_t>(int64_t{header} + ClientHeight(), RangeY())) hitInfo.Positions.Include(HP::hiBelow);
  if (relative) {
    // Fixed columns do not scroll, so a point over them keeps its x; other points get the scroll
    // offset added.
    if (!ColumnsInUse() || px >= FHeader->Columns().GetVisibleFixedWidth()) px += EffectiveOffsetX();
    // Reverses the shift in NodeDisplayRect: a window y of 45 with a header of 25 and OffsetY -100
    // becomes 120.
    py -= header + OffsetY;
  }
  hitInfo.Point = {static_cast<int32_t>(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX)),
                   static_cast<int32_t>(std::clamp<int64_t>(py, INT32_MIN, INT32_MAX))};
  if (!hitInfo.Positions.Empty()) return;
  int64_t nodeTop = 0;
  // py is already in tree coordinates here, hence relative is false; nodeTop then comes back in
  // the same coordinates for the splitter test.
  hitInfo.Node = NodeAtY(py, false, &nodeTop);
  if (!hitInfo.Node) {
    hitInfo.Positions.Include(HP::hiNowhere);
    return;
  }
  PTwigNode node = hitInfo.Node;
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  int64_t cellWidth;
  if (ColumnsInUse()) {
    TTwigTreeColumns& columns = FHeader->Columns();
    int32_t left = 0, right = 0;
    // Tree coordinates: the columns are asked without the scroll offset.
    hitInfo.Column = columns.GetColumnAndBounds(static_cast<int32_t>(px), left, right, false);
    if (hitInfo.Column >= 0 && AutoOptions().Contains(TTwigAutoOption::toAutoSpanColumns)) {
      TColumnIndex c = hitInfo.Column;
      // A hit on an empty cell belongs to the nearest filled cell before it, whose text may spread
      // over it. Each step back moves left by the width of the column entered. If no visible
      // column precedes, the search stays where it is, even on an empty cell.
      while (FireGetCellIsEmpty(node, c)) {
        const TColumnIndex previous = columns.GetPreviousVisibleColumn(c);
        if (previous < 0) break;
        c = previous;
        left -= columns[c].Width();
      }
      hitInfo.Column = c;
      for (TColumnIndex next = columns.GetNextVisibleColumn(c); next >= 0 && FireGetCellIsEmpty(node, next);
           next = columns.GetNextVisibleColumn(next))
        right += columns[next].Width();
    }
    cellWidth = right - left;
    // From here px counts from the cell's left edge, which is what both resolvers expect.
    px -= left;
  } else {
    hitInfo.Column = NoColumn;
    cellWidth = width;
  }
  if (hitInfo.Column == InvalidColumn) {
    // The point is level with a node but beside the columns: Node stays set although the position
    // says nowhere.
    hitInfo.Positions.Include(HP::hiNowhere);
    return;
  }
  hitInfo.Positions = {HP::hiOnItem};
  if (MiscOptions().Contains(TTwigMiscOption::toNodeHeightResize)) {
    const int64_t top = nodeTop, bottom = nodeTop + EffectiveNodeHeight(node);
    // The upper zone is two pixels and the lower zone three: for a node from 40 to 60 they are 40
    // to 41 and 57 to 59. The upper one wins where a low row makes them overlap.
    if (py <= top + 1)
      hitInfo.Positions.Include(HP::hiUpperSplitter);
    else if (py >= bottom - 3)
      hitInfo.Positions.Include(HP::hiLowerSplitter);
  }
  bool rtl = BiDiMode != TBiDiMode::bdLeftToRight;
  TAlignment alignment = FAlignment;
  if (hitInfo.Column >= 0) {
    rtl = FHeader->Columns()[hitInfo.Column].UseRightToLeftReading();
    alignment = FHeader->Columns()[hitInfo.Column].Alignment;
  }
  const int32_t offset = static_cast<int32_t>(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX));
  const int32_t right = static_cast<int32_t>(std::clamp<int64_t>(cellWidth, INT32_MIN, INT32_MAX));
  if (rtl)
    ResolveHitPositionRTL(hitInfo, offset, right, alignment);
  else
    ResolveHitPositionLTR(hitInfo, offset, right, alignment);
}

namespace {
// Width of the indentation before the main column's content, 0 elsewhere. An indent of 18 at level
// 2 gives 36, or 54 with toShowRoot; toFixedIndent gives 18 at any level.
int32_t IndentWidth(TTwigTree& tree, PTwigNode node, bool isMain) {
  if (!isMain) return 0;
  if (tree.PaintOptions().Contains(TTwigPaintOption::toFixedIndent)) return tree.Indent();
  int32_t ind = tree.Indent() * static_cast<int32_t>(tree.NodeLevel(node));
  if (tree.PaintOptions().Contains(TTwigPaintOption::toShowRoot)) ind += tree.Indent();
  return ind;
}
}  // namespace

// Moves x rightwards past indent, check box, state image and normal image; the first part whose
// end lies beyond offset takes the hit, and what remains is label or free space. The order must
// match the one used in NodeDisplayRect.
void TTwigTree::ResolveHitPositionLTR(THitInfo& hitInfo, int32_t offset, int32_t right, TAlignment alignment) {
  PTwigNode node = hitInfo.Node;
  const bool isMain = hitInfo.Column == HeaderMainColumn() || hitInfo.Column == NoColumn;
  const int32_t ind = IndentWidth(*this, node, isMain);
  if (isMain && offset < ind + FMargin) {
    if (PaintOptions().Contains(TTwigPaintOption::toShowButtons) && Has(node, NS::vsHasChildren)) {
      // The button zone is the last indent step, the exact zone its last FButtonSize pixels, and
      // both run on through the margin. With ind 54, an indent of 18 and a margin of 4, the button
      // zone is 36 to 57.
      if (offset >= ind - Indent()) hitInfo.Positions.Include(HP::hiOnItemButton);
      if (offset >= ind - FButtonSize) hitInfo.Positions.Include(HP::hiOnItemButtonExact);
    }
    return;
  }
  int32_t x = ind + FMargin;
  if (isMain && ChecksShown() && node->CheckType != TCheckType::ctNone) {
    x += CheckBoxWidth() + 2;
    if (offset < x) {
      // Assigned rather than included, so a splitter flag set earlier is dropped and the check box
      // wins over resizing.
      hitInfo.Positions = {HP::hiOnItem, HP::hiOnItemCheckbox};
      return;
    }
  }
  if (HasStateImages() && FetchImageIndex(node, TTwigImageKind::ikState, hitInfo.Column) >= 0) {
    x += ImageSize(TTwigImageKind::ikState).Width + 2;
    if (offset < x) {
      hitInfo.Positions.Include(HP::hiOnStateIcon);
      return;
    }
  }
  if (HasImages() && FetchImageIndex(node, TTwigImageKind::ikNormal, hitInfo.Column) >= 0) {
    x += ImageSize(TTwigImageKind::ikNormal).Width + 2;
    if (offset < x) {
      hitInfo.Positions.Include(HP::hiOnNormalIcon);
      return;
    }
  }
  const int32_t textWidth = FireGetNodeWidth(node, hitInfo.Column);
  // Text wider than the space left fills it, so there is no free area beside the label.
  if (right - x < textWidth) {
    hitInfo.Positions.Include(HP::hiOnItemLabel);
  } else if (alignment == TAlignment::taRightJustify) {
    hitInfo.Positions.Include(offset < right - textWidth ? HP::hiOnItemLeft : HP::hiOnItemLabel);
  } else if (alignment == TAlignment::taCenter) {
    // Centres the text between x and the cell's end: x 40, right 200 and a text of 60 give 90, so
    // the label covers 90 to 149.
    const int32_t s = (right + x - textWidth) / 2;
    hitInfo.Positions.Include(offset < s               ? HP::hiOnItemLeft
                              : offset < s + textWidth ? HP::hiOnItemLabel
                                                       : HP::hiOnItemRight);
  } else {
    hitInfo.Positions.Include(offset < x + textWidth ? HP::hiOnItemLabel : HP::hiOnItemRight);
  }
}

// Mirror of the LTR version: e is the right end of the space still unclaimed and moves left past
// each part. With right 200 and ind 54, e starts at 146 and the indent lies at 146 and beyond.
void TTwigTree::ResolveHitPositionRTL(THitInfo& hitInfo, int32_t offset, int32_t right, TAlignment alignment) {
  PTwigNode node = hitInfo.Node;
  const bool isMain = hitInfo.Column == HeaderMainColumn() || hitInfo.Column == NoColumn;
  const int32_t ind = IndentWidth(*this, node, isMain);
  int32_t e = isMain ? right - ind : right;
  if (isMain && offset >= e) {
    if (PaintOptions().Contains(TTwigPaintOption::toShowButtons) && Has(node, NS::vsHasChildren)) {
      if (offset <= e + Indent()) hitInfo.Positions.Include(HP::hiOnItemButton);
      if (offset <= e + FButtonSize) hitInfo.Positions.Include(HP::hiOnItemButtonExact);
    }
    return;
  }
  e -= FMargin;
  if (isMain && ChecksShown()) {
    if (offset > e - CheckBoxWidth() - 2 && offset <= e) {
      hitInfo.Positions = node->CheckType != TCheckType::ctNone ? THitPositions{HP::hiOnItem, HP::hiOnItemCheckbox}
                                                                 : THitPositions{HP::hiOnItem};
      return;
    }
    if (node->CheckType != TCheckType::ctNone) e -= CheckBoxWidth() + 2;
  }
  if (HasStateImages() && FetchImageIndex(node, TTwigImageKind::ikState, hitInfo.Column) >= 0) {
    e -= ImageSize(TTwigImageKind::ikState).Width + 2;
    if (offset > e) {
      hitInfo.Positions.Include(HP::hiOnStateIcon);
      return;
    }
  }
  if (HasImages() && FetchImageIndex(node, TTwigImageKind::ikNormal, hitInfo.Column) >= 0) {
    e -= ImageSize(TTwigImageKind::ikNormal).Width + 2;
    if (offset > e) {
      hitInfo.Positions.Include(HP::hiOnNormalIcon);
      return;
    }
  }
  const int32_t textWidth = FireGetNodeWidth(node, hitInfo.Column);
  // Right-to-left cells mirror the alignment.
  if (alignment == TAlignment::taLeftJustify)
    alignment = TAlignment::taRightJustify;
  else if (alignment == TAlignment::taRightJustify)
    alignment = TAlignment::taLeftJustify;
  // The unclaimed space runs from 0 to e, so e itself is the room for the text. Centred text of 60
  // with e at 120 starts at 30 and ends before 90.
  if (e < textWidth) {
    hitInfo.Positions.Include(HP::hiOnItemLabel);
  } else if (alignment == TAlignment::taRightJustify) {
    hitInfo.Positions.Include(offset < e - textWidth ? HP::hiOnItemLeft : HP::hiOnItemLabel);
  } else if (alignment == TAlignment::taCenter) {
    const int32_t m = (e - textWidth) / 2;
    hitInfo.Positions.Include(offset < m               ? HP::hiOnItemLeft
                              : offset < m + textWidth ? HP::hiOnItemLabel
                                                       : HP::hiOnItemRight);
  } else {
    hitInfo.Positions.Include(offset > textWidth ? HP::hiOnItemRight : HP::hiOnItemLabel);
  }
}

}  // namespace twiglatch
