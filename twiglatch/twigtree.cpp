// The tree with its header: construction defaults, properties, the header's view of the
// tree, focusable columns, column fitting and layout scaling.
#include "twiglatch/twigtree.h"

#include <algorithm>
#include <cmath>

#include "twiglatch/internal.h"

namespace twiglatch {

// The header is built with a reference to this tree, and FFontPixelsPerInch is declared before it
// so that a font-scaled size can already be asked for. FOptionsHost is declared before FColors and
// FScrollBarOptions, so both get a constructed host. Its callbacks are filled in only by the body
// below.
TTwigTree::TTwigTree()
    : FHeader(std::make_unique<TTwigHeader>(*this)), FColors(FOptionsHost), FScrollBarOptions(FOptionsHost) {
  // The host's callbacks capture this, so they read the tree's state when they are called, not its
  // state at construction.
  FOptionsHost.Loading = [this] { return TBaseTwigTree::Loading(); };
  FOptionsHost.HasWindow = [this] { return HandleAllocated(); };
  FOptionsHost.InUpdate = [this] { return UpdateNesting() > 0; };
  FOptionsHost.InvalidateTree = [this] { Invalidate(); };
  FOptionsHost.InvalidateWindowNoErase = [this] { Invalidate(); };
  FOptionsHost.RecreateWindow = [this] { RecreateWindow(); };
  FIndent = static_cast<uint32_t>(FontScaled(18));
  FMargin = FTextMargin = FontScaled(4);
  DragHeight = FontScaled(350);
  DragWidth = FontScaled(200);
  const int32_t button = FontScaled(9);
  // An even size loses one pixel, so the button has a single middle row and column: 12 becomes 11,
  // while 9 stays 9.
  FButtonSize = button % 2 == 0 ? button - 1 : button;
  // The duration is handed to its own setter to bring toAnimatedToggle into line with it. This
  // works because the setter has no early return for an equal value.
  SetAnimationDuration(FAnimationDuration);
}

// Members are destroyed after this body but before the base destructor runs, so nodes left to the
// base would be freed with FHeader already gone.
TTwigTree::~TTwigTree() {
  // Nodes go while the header still exists: freeing them may ask for columns.
  Clear();
}

// Only the value passes through here. FTree stays bound to the property's own tree, so assigning
// one tree's BiDiMode to another runs the receiving tree's setter.
TTwigBiDiModeProperty& TTwigBiDiModeProperty::operator=(TBiDiMode value) {
  FTree.SetBiDiMode(value);
  return *this;
}

void TTwigTree::SetBiDiMode(TBiDiMode value) {
  if (value == BiDiMode.FValue) return;
  // The new value is stored before the columns are told, because TreeBiDiMode and
  // UseRightToLeftAlignment read it during the steps that follow.
  BiDiMode.FValue = value;
  TTwigTreeColumns& columns = FHeader->Columns();
  for (int32_t i = 0; i < columns.Count(); ++i) columns[i].ParentBiDiModeChanged();
  if (AutoOptions().Contains(TTwigAutoOption::toAutoBidiColumnOrdering))
    columns.ReorderColumns(UseRightToLeftAlignment());
  // The offsets read the direction: the bar's position and the right-to-left offset follow.
  UpdateHorizontalScrollBar(false);
  InvalidateHeader(NoColumn);
  Invalidate();
}

void TTwigTree::Assign(const TTwigTree& source) {
  // The read-only test looks at this tree's options, not the source's, so a read-only tree can
  // still be copied from.
  if (&source == this || MiscOptions().Contains(TTwigMiscOption::toReadOnly)) return;
  AutoScrollDelay = source.AutoScrollDelay;
  SetAutoScrollInterval(source.FAutoScrollInterval);
  // This assignment runs SetBiDiMode, so the columns this tree has before the header is copied are
  // told of the change too.
  BiDiMode = source.BiDiMode;
  SetChangeDelay(source.ChangeDelay());
  SetCheckImageKind(source.FCheckImageKind);
  FColors.Assign(source.FColors);
  SetDefaultNodeHeight(source.DefaultNodeHeight());
  DefaultPasteMode = source.DefaultPasteMode;
  Enabled = source.Enabled;
  FHeader->Assign(*source.FHeader);
  HintMode = source.HintMode;
  Images = source.Images;
  SetIndent(source.FIndent);
  SetMargin(source.FMargin);
  NodeAlignment = source.NodeAlignment;
  // The data size is set before the root node count further down, so nodes made for that count
  // find the new size in place.
  SetNodeDataSize(source.NodeDataSize());
  AssignTreeOptions(source);
  SetRootNodeCount(source.RootNodeCount());
  FScrollBarOptions.Assign(source.FScrollBarOptions);
  ShowHint = source.ShowHint;
  StateImages = source.StateImages;
  SetSelectionCurveRadius(source.FSelectionCurveRadius);
  SelectionBlendFactor = source.SelectionBlendFactor;
  SetEmptyListMessage(source.FEmptyListMessage);
  SetImagesWidth(source.FImagesWidth);
  SetStateImagesWidth(source.FStateImagesWidth);
  Invalidate();
}

void TTwigTree::AssignTreeOptions(const TTwigTree& source) {
  SetAnimationOptions(source.AnimationOptions());
  SetAutoOptions(source.AutoOptions());
  SetMiscOptions(source.MiscOptions());
  SetPaintOptions(source.PaintOptions());
  SetSelectionOptions(source.SelectionOptions());
}

void TTwigTree::SetClientSize(int32_t width, int32_t height) {
  // Negative sizes become 0, so later width and height calculations start from a valid client
  // area.
  FClientWidth = std::max(0, width);
  FClientHeight = std::max(0, height);
  // From here on HandleAllocated answers true, which opens the repaint and scroll bar branches of
  // the setters. It is set before the header calls, since the header asks HasWindow.
  FHeadlessWindow = true;
  if (FHeader->Options().Contains(TTwigHeaderOption::hoAutoResize)) FHeader->Columns().AdjustAutoSize(InvalidColumn);
  FHeader->UpdateSpringColumns(FClientWidth);
  FHeader->ApplyConstraints();
  UpdateScrollBars(true);
}

int32_t TTwigTree::HeaderHeight() const {
  return FHeader && FHeader->Options().Contains(TTwigHeaderOption::hoVisible) ? FHeader->Height() : 0;
}

// A client of 100 with a visible header of 20 leaves 80 for the rows. A header taller than the
// client leaves 0, never a negative height.
int32_t TTwigTree::ClientHeight() const { return std::max(0, FClientHeight - HeaderHeight()); }

// The kept pointers are compared and cleared first. The base call comes last because the node must
// not be used after it.
void TTwigTree::ReleaseNode(PTwigNode node) {
  // Pointers the input layer keeps must not outlive their node.
  if (node == FLastSearchNode) FLastSearchNode = nullptr;
  if (node == FCheckNode) FCheckNode = nullptr;
  if (node == HotNode) HotNode = nullptr;
  if (node == FLastHintNode) FLastHintNode = nullptr;
  if (node == DropTargetNode) DropTargetNode = nullptr;
  if (node == FLastDropTarget) FLastDropTarget = nullptr;
  TBaseTwigTree::ReleaseNode(node);
}

// ---- Properties ---------------------------------------------------------------------------

void TTwigTree::SetIndent(uint32_t value) {
  // An equal value causes no work. During loading, inside an update or without a window, the value
  // is stored and nothing is refreshed here.
  if (value == FIndent) return;
  FIndent = value;
  if (HandleAllocated() && UpdateNesting() == 0 && !Loading()) {
    // The indent is part of a row's width, so the scroll ranges are worked out again before the
    // repaint.
    UpdateScrollBars(true);
    Invalidate();
  }
}

void TTwigTree::SetMargin(int32_t value) {
  if (value == FMargin) return;
  FMargin = value;
  Invalidate();
}

void TTwigTree::SetTextMargin(int32_t value) {
  if (value == FTextMargin) return;
  FTextMargin = value;
  Invalidate();
}

void TTwigTree::SetAlignment(TAlignment value) {
  if (value == FAlignment) return;
  FAlignment = value;
  if (!Loading()) Invalidate();
}

void TTwigTree::SetLineMode(TTwigLineMode value) {
  if (value == FLineMode) return;
  FLineMode = value;
  if (HandleAllocated() && !Loading()) Invalidate();
}

void TTwigTree::SetSelectionCurveRadius(uint32_t value) {
  if (value == FSelectionCurveRadius) return;
  FSelectionCurveRadius = value;
  if (HandleAllocated() && !Loading()) Invalidate();
}

void TTwigTree::SetCheckImageKind(TCheckImageKind value) {
  if (value == FCheckImageKind) return;
  FCheckImageKind = value;
  if (HandleAllocated() && UpdateNesting() == 0 && !Loading()) Invalidate();
}

// Duration and option are tied together: 0 clears toAnimatedToggle and any other value sets it,
// whatever the option was before. The remaining animation options are read first and written back
// unchanged.
void TTwigTree::SetAnimationDuration(uint32_t value) {
  FAnimationDuration = value;
  TTwigAnimationOptions options = AnimationOptions();
  options.Set(TTwigAnimationOption::toAnimatedToggle, value != 0);
  SetAnimationOptions(options);
}

void TTwigTree::SetEmptyListMessage(const std::string& value) {
  if (value == FEmptyListMessage) return;
  FEmptyListMessage = value;
  Invalidate();
}

void TTwigTree::SetIncrementalSearch(TTwigIncrementalSearch value) {
  if (value == FIncrementalSearch) return;
  FIncrementalSearch = value;
  // Switching the search off also ends one that is still pending. The other modes leave its state
  // alone.
  if (value == TTwigIncrementalSearch::isNone) StopIncrementalSearch();
}

// ---- Columns and focus --------------------------------------------------------------------

bool TTwigTree::ColumnFocusable(TColumnIndex column) const {
  // The index is checked before the column list is read with it, so NoColumn or a stale index
  // answers false.
  if (!FHeader || !FHeader->Columns().IsValidColumn(column)) return false;
  const TTwigColumnOptions o = FHeader->Columns()[column].Options();
  return o.Contains(TTwigColumnOption::coVisible) && o.Contains(TTwigColumnOption::coAllowFocus);
}

TColumnIndex TTwigTree::FirstFocusableColumn() const {
  return FHeader ? FHeader->Columns().GetFirstVisibleColumn(true) : NoColumn;
}

void TTwigTree::ColumnResized(TColumnIndex column) {
  if (Loading() || !HandleAllocated()) return;
  // A multi-line node's height depends on the column width, so its measured mark is dropped to
  // have it measured again. The walk uses the NoInit functions, so a resize does not initialize
  // nodes nobody has looked at.
  for (PTwigNode n = FirstNodeNoInit(); n; n = NextNodeNoInit(n))
    if (Has(n, NS::vsMultiline)) n->States.Exclude(NS::vsHeightMeasured);
  UpdateHorizontalScrollBar(true);
  Invalidate();
  // Widths the header springs while the tree is resized are not the user's.
  if (!FHeader->InResizeColumns() && OnColumnResize) OnColumnResize(FHeader.get(), column);
}

void TTwigTree::MainColumnChanged() {
  // Without extended focus the focused column follows the main column. With it, the user's own
  // choice of column stays.
  if (!ExtendedFocus()) SetFocusColumn(FHeader->MainColumn());
  Invalidate();
}

bool TTwigTree::FireGetCellIsEmpty(PTwigNode node, TColumnIndex column) {
  // Without a handler, or with one that leaves the value alone, a cell counts as empty.
  bool empty = true;
  if (OnGetCellIsEmpty) OnGetCellIsEmpty(this, node, column, empty);
  return empty;
}

int32_t TTwigTree::FireIncrementalSearch(PTwigNode node, const std::string& text) {
  // The handler receives 1 as its starting value, so one that leaves Result alone gives the same
  // answer as no handler.
  int32_t result = 1;
  if (OnIncrementalSearch) OnIncrementalSearch(this, node, text, result);
  return result;
}

// The description is built once, on the first call, and shared by all trees. The first entry of
// CheckImageSizes is the list's own size and the rest become extra resolutions, so that table must
// not be empty.
const TTwigImageListInfo& TTwigTree::CheckImageListInfo() {
  static const TTwigImageListInfo info = [] {
    TTwigImageListInfo i;
    i.Width = i.Height = CheckImageSizes().front();
    i.Count = kCheckImageCount + 1;
    for (size_t k = 1; k < CheckImageSizes().size(); ++k) i.Resolutions.push_back({CheckImageSizes()[k], CheckImageSizes()[k]});
    i.Scaled = true;
    return i;
  }();
  return info;
}

int32_t TTwigTree::CheckBoxWidth() const {
  return ImageSizeFor(CheckImageListInfo(), 0, FontPixelsPerInch(), PixelScale()).Width;
}

TTwigImageSize TTwigTree::ImageSize(TTwigImageKind kind, const TTwigImageListInfo* list) const {
  // Only ikState uses the state list and its width setting. Normal, selected and overlay images
  // all share Images and FImagesWidth.
  const bool state = kind == TTwigImageKind::ikState;
  if (!list) list = state ? &StateImages : &Images;
  return ImageSizeFor(*list, state ? FStateImagesWidth : FImagesWidth, FontPixelsPerInch(), PixelScale());
}

void TTwigTree::SetImagesWidth(int32_t value) {
  if (value == FImagesWidth) return;
  FImagesWidth = value;
  if (!Loading()) Invalidate();
}

void TTwigTree::SetStateImagesWidth(int32_t value) {
  if (value == FStateImagesWidth) return;
  FStateImagesWidth = value;
  if (!Loading()) Invalidate();
}

bool TTwigTree::ChecksShown() const { return MiscOptions().Contains(TTwigMiscOption::toCheckSupport); }

// Asks the Ex handler if there is one, else the plain one, and reduces every unusable answer to
// -1. With a list of 5 images, an index of 5 or of -3 both come back as -1. The null node and the
// hidden root are never asked about.
int32_t TTwigTree::FetchImageIndex(PTwigNode node, TTwigImageKind kind, TColumnIndex column, bool* ghosted,
                                   const TTwigImageListInfo** list) {
  int32_t index = -1;
  bool ghost = false;
  const TTwigImageListInfo* used = kind == TTwigImageKind::ikState ? &StateImages : &Images;
  // Nothing is asked while the tree's own list for the kind is empty: no room is made for it.
  if ((OnGetImageIndexEx || OnGetImageIndex) && node && node != RootNode() && used->Count > 0) {
    if (OnGetImageIndexEx) {
      const TTwigImageListInfo* chosen = nullptr;
      OnGetImageIndexEx(this, node, kind, column, ghost, index, chosen);
      if (chosen) used = chosen;
    } else {
      OnGetImageIndex(this, node, kind, column, ghost, index);
    }
    // The range is tested after the handler's list has replaced the tree's own, so the index is
    // judged against the list it is drawn from.
    if (index >= used->Count) index = -1;
  }
  // Both outputs are optional and are filled even when there is no image, so a caller can rely on
  // them whatever the index is.
  if (ghosted) *ghosted = ghost;
  if (list) *list = used;
  return index < 0 ? -1 : index;
}

bool TTwigTree::HasNodeImage(PTwigNode node, TTwigImageKind kind, TColumnIndex column) {
  // The node is initialized before the image handler is asked, so the handler can rely on the
  // node's data. A null node passes through and answers false.
  if (node && !Has(node, NS::vsInitialized)) InitializeNode(node);
  return FetchImageIndex(node, kind, column) >= 0;
}

// ---- Column fitting -------------------------------------------------------------------------

int32_t TTwigTree::MaxColumnWidth(TColumnIndex column, bool useTwigColumnWidth) {
  // A cancelled operation answers the column's present width, so a caller that assigns the result
  // changes nothing.
  if (OperationCanceled())
    return FHeader->Columns().IsValidColumn(column) ? FHeader->Columns()[column].Width() : 0;
  int32_t result = 0;
  // Every path from here must reach EndOperation, which is why the catch block closes the
  // operation and rethrows when a handler throws.
  BeginOperation(TTwigOperationKind::okGetMaxColumnWidth);
  try {
    // The handler may change useTwigColumnWidth, so it is asked before the range of rows to
    // measure is chosen.
    if (OnBeforeGetMaxColumnWidth) OnBeforeGetMaxColumnWidth(FHeader.get(), column, useTwigColumnWidth);
    const int32_t stateW = HasStateImages() ? ImageSize(TTwigImageKind::ikState).Width + 2 : 0;
    const int32_t checkW = CheckBoxWidth() + 2;
    // Measuring starts at the top row in view or at the first visible node of the whole tree,
    // depending on the flag.
    PTwigNode node = useTwigColumnWidth ? TopNode() : FirstVisibleNode();
    // A negative column means the tree has no column to name. Its one cell carries the indent and
    // check boxes, as the main column would.
    const bool isMain = column == HeaderMainColumn() || column < 0;
    const bool fixedIndent = PaintOptions().Contains(TTwigPaintOption::toFixedIndent);
    const bool showRoot = PaintOptions().Contains(TTwigPaintOption::toShowRoot);
    int64_t offset = 0;
    bool withCheck = false;
    if (isMain && node) {
      // With an indent of 18, a node at level 2 and toShowRoot, the content starts at 18 * 3 = 54.
      // With toFixedIndent it is 18 at any level. The 64-bit product keeps deep trees from
      // overflowing.
      offset = fixedIndent ? Indent() : int64_t{Indent()} * (int64_t{NodeLevel(node)} + (showRoot ? 1 : 0));
      withCheck = ChecksShown();
    }
    offset += FMargin;
    PTwigNode stop = nullptr;
    if (useTwigColumnWidth) {
      PTwigNode bottom = BottomNode();
      // The stop node is the first one past the bottom row, so the bottom row itself is still
      // measured. A null stop means the walk runs to the last visible node.
      stop = bottom ? NextVisibleNode(bottom) : nullptr;
    }
    bool imagesStarted = false;
    while (node && !OperationCanceled()) {
      int64_t x = offset;
      if (withCheck && node->CheckType != TCheckType::ctNone) x += checkW;
      if (HasImages()) {
        // From the first node with a normal image on, room for one is added to each following row
        // without asking the handler again. State images are asked for row by row.
        if (!imagesStarted && HasNodeImage(node, TTwigImageKind::ikNormal, column)) imagesStarted = true;
        if (imagesStarted) x += ImageSize(TTwigImageKind::ikNormal).Width + 2;
      }
      if (HasStateImages() && HasNodeImage(node, TTwigImageKind::ikState, column)) x += stateW;
      const int64_t w = FireGetNodeWidth(node, column) + FireGetNodeExtraWidth(node, column) +
                        GetCellContentMargin(node, column, TCellMarginSides::cmsAll).X;
      // Capping at half of INT32_MAX keeps the cast in range and leaves room for the grid line's
      // extra pixel.
      result = static_cast<int32_t>(std::max<int64_t>(result, std::min<int64_t>(x + w, INT32_MAX / 2)));
      PTwigNode next = NextVisibleNode(node);
      if (next == stop) break;
      // The indent is carried from row to row by the level difference instead of counting every
      // node's parents anew. The null test matters when the walk reaches the end before meeting
      // the stop node.
      if (isMain && !fixedIndent && next) offset += int64_t{LevelDistance(node, next)} * Indent();
      node = next;
    }
    if (PaintOptions().Contains(TTwigPaintOption::toShowVertGridLines)) ++result;
    // The handler gets the result by reference, after the grid line was added, and has the last
    // word on the width.
    if (OnAfterGetMaxColumnWidth) OnAfterGetMaxColumnWidth(FHeader.get(), column, result);
  } catch (...) {
    EndOperation(TTwigOperationKind::okGetMaxColumnWidth);
    throw;
  }
  EndOperation(TTwigOperationKind::okGetMaxColumnWidth);
  return result;
}

// The range counts positions on screen, not column indices. With 5 columns, the default -1 to -1
// becomes 0 to 4, and 2 to 9 becomes 2 to 4.
void TTwigTree::AutoFitColumns(TTwigAutoFitType type, TColumnIndex rangeStart, TColumnIndex rangeEnd) {
  TTwigTreeColumns& columns = FHeader->Columns();
  if (rangeStart < 0) rangeStart = 0;
  if (rangeEnd < 0 || rangeEnd >= columns.Count()) rangeEnd = columns.Count() - 1;
  // With no columns or an empty range it leaves before BeginOperation, so no event is raised.
  if (columns.Count() == 0 || rangeStart > rangeEnd) return;
  BeginOperation(TTwigOperationKind::okAutoFitColumns);
  try {
    if (OnBeforeAutoFitColumns) OnBeforeAutoFitColumns(FHeader.get(), type);
    for (TColumnIndex position = rangeStart; position <= rangeEnd; ++position) {
      if (OperationCanceled()) break;
      const TColumnIndex index = columns.ColumnAtPosition(position);
      if (!columns.IsValidColumn(index)) continue;
      TTwigTreeColumn& column = columns[index];
      const TTwigColumnOptions o = column.Options();
      if (!o.Contains(TTwigColumnOption::coVisible) || !o.Contains(TTwigColumnOption::coResizable)) continue;
      // Each column starts from the requested type, so a handler's change for one column does not
      // carry over to the next.
      TTwigAutoFitType fitType = type;
      bool allowed = true;
      if (OnBeforeAutoFitColumn) OnBeforeAutoFitColumn(FHeader.get(), index, fitType, allowed);
      if (!allowed || OperationCanceled()) continue;
      if (fitType == TTwigAutoFitType::twaNoColumn) continue;
      const bool visibleOnly = fitType == TTwigAutoFitType::twaAllColumns
                                   ? true
                                   : o.Contains(TTwigColumnOption::coTwigResize);
      // twaAllColumns measures every visible node of the tree. With twaUseColumnOption, a column
      // with coTwigResize is measured only over the rows in view, and the others over the whole
      // tree.
      column.SetWidth(MaxColumnWidth(index, visibleOnly && fitType != TTwigAutoFitType::twaAllColumns));
      if (OnAfterAutoFitColumn) OnAfterAutoFitColumn(FHeader.get(), index);
    }
    // A cancelled run only breaks out of the loop, so this event still follows
    // OnBeforeAutoFitColumns.
    if (OnAfterAutoFitColumns) OnAfterAutoFitColumns(FHeader.get());
  } catch (...) {
    EndOperation(TTwigOperationKind::okAutoFitColumns);
    throw;
  }
  EndOperation(TTwigOperationKind::okAutoFitColumns);
}

// A size equal to its default at the current font is left alone, and one that was set differently
// is multiplied and rounded, halves away from zero. A margin of 6 at 1.5 becomes 9, and 5 becomes
// 7.5 and then 8. Fields are written directly inside one update, so the setters do not repaint for
// each change.
void TTwigTree::AutoAdjustLayout(double xProportion, double yProportion) {
  auto scaled = [](int64_t v, double p) { return static_cast<int64_t>(std::llround(static_cast<double>(v) * p)); };
  BeginUpdate();
  // This one test decides for all nodes: while the default height matches the font, individual
  // node heights are not scaled either.
  if (DefaultNodeHeight() != static_cast<uint32_t>(FontScaled(25))) {
    for (PTwigNode n = FirstNodeNoInit(); n; n = NextNodeNoInit(n))
      ChangeNodeHeight(n, static_cast<uint32_t>(scaled(n->NodeHeight, yProportion)));
    SetDefaultNodeHeight(static_cast<uint32_t>(scaled(DefaultNodeHeight(), yProportion)));
  }
  if (FIndent != static_cast<uint32_t>(FontScaled(18))) FIndent = static_cast<uint32_t>(scaled(FIndent, yProportion));
  if (DragHeight != FontScaled(350)) DragHeight = static_cast<int32_t>(scaled(DragHeight, yProportion));
  if (FMargin != FontScaled(4)) FMargin = static_cast<int32_t>(scaled(FMargin, xProportion));
  if (FTextMargin != FontScaled(4)) FTextMargin = static_cast<int32_t>(scaled(FTextMargin, xProportion));
  if (FSelectionCurveRadius != 0)
    FSelectionCurveRadius = static_cast<uint32_t>(scaled(FSelectionCurveRadius, xProportion));
  if (DragWidth != FontScaled(200)) DragWidth = static_cast<int32_t>(scaled(DragWidth, xProportion));
  FHeader->AutoAdjustLayout(xProportion, yProportion);
  EndUpdate();
}

// ---- Painting rules -------------------------------------------------------------------------

void TTwigTree::ComputeLineImage(PTwigNode node, TLineImage& lineImage) {
  using LT = TTwigLineType;
  const TTwigPaintOptions po = PaintOptions();
  const bool showRoot = po.Contains(TTwigPaintOption::toShowRoot);
  const int32_t level = static_cast<int32_t>(NodeLevel(node));  // top-level nodes: 0
  // One entry per level, plus one for the root column: level 2 with toShowRoot gives 3. The size
  // is set even when no lines are drawn, and a top-level node without toShowRoot gets an empty
  // image.
  lineImage.assign(static_cast<size_t>(std::max(0, level + (showRoot ? 1 : 0))), LT::ltNone);
  if (!po.Contains(TTwigPaintOption::toShowTreeLines) || lineImage.empty()) return;
  PTwigNode root = RootNode();
  // Hidden siblings are skipped, so a line does not run on towards a row that is not shown.
  auto visibleNext = [this](PTwigNode n) {
    for (PTwigNode s = n->NextSibling; s; s = s->NextSibling)
      if (IsNodeVisible(s)) return true;
    return false;
  };
  auto visiblePrevious = [this](PTwigNode n) {
    for (PTwigNode s = n->PrevSibling; s; s = s->PrevSibling)
      if (IsNodeVisible(s)) return true;
    return false;
  };
  const size_t last = lineImage.size() - 1;
  if (po.Contains(TTwigPaintOption::toChildrenAbove)) {
    size_t i = last;
    PTwigNode run = node;
    const bool prev = visiblePrevious(run);
    // With children above, the parent lies below its children, so any node below the top level has
    // a line going down. An only child of such a parent gets ltBottomRight.
    const bool cond = run->Parent != root || visibleNext(run);
    lineImage[i] = prev ? (cond ? LT::ltTopDownRight : LT::ltTopRight) : (cond ? LT::ltBottomRight : LT::ltRight);
    for (run = run->Parent; run != root && i > 0; run = run->Parent)
      lineImage[--i] = visiblePrevious(run) ? LT::ltTopDown : LT::ltNone;
    return;
  }
  // The node's own entry, for nodes below the top level.
  size_t i = last;
  PTwigNode run = node;
  if (node->Parent != root) {
    lineImage[i] = visibleNext(node) ? LT::ltTopDownRight : LT::ltTopRight;
    run = node->Parent;
    // Fills the ancestors' entries from right to left. For level 2 with toShowRoot, the node's own
    // entry is 2, its parent's is 1, and run stops at the top-level ancestor, whose entry 0 is set
    // below.
    while (run->Parent != root && i > 0) {
      lineImage[--i] = visibleNext(run) ? LT::ltTopDown : LT::ltNone;
      run = run->Parent;
    }
  }
  if (showRoot && po.Contains(TTwigPaintOption::toShowRootTreeLines)) {
    if (node->Parent == root) {
      // A lone top-level node gets only the stub to the right. The first of several connects
      // downwards, the last upwards, and one in between both ways.
      const bool first = !visiblePrevious(node), lastChild = !visibleNext(node);
      lineImage[0] = first && lastChild ? LT::ltRight : first ? LT::ltBottomRight : lastChild ? LT::ltTopRight
                                                                                               : LT::ltTopDownRight;
    } else {
      // Here run is the node's top-level ancestor, so the line passes by only if another visible
      // top-level node follows it.
      lineImage[0] = visibleNext(run) ? LT::ltTopDown : LT::ltNone;
    }
  }
}

namespace {
// x * y / z rounded to the nearest integer, halves away from zero.
int32_t MulDiv(int32_t x, int32_t y, int32_t z) {
  if (z == 0) return -1;
  // The product of two 32-bit values fits in 64 bits, so it cannot overflow before the division.
  const int64_t p = int64_t{x} * y;
  // Works on magnitudes and puts the sign back afterwards: 7 * 50 / 100 gives (700 + 100) / 200 =
  // 4, and -7 gives -4.
  const int64_t q = (std::llabs(p) * 2 + std::llabs(int64_t{z})) / (2 * std::llabs(int64_t{z}));
  return static_cast<int32_t>(((p < 0) != (z < 0)) ? -q : q);
}
}  // namespace

void TTwigTree::ComputeNodeAlignment(PTwigNode node, int32_t& vAlign, int32_t& buttonY) {
  // Align is a pixel distance from the bottom or top edge in the first two modes and a percentage
  // in the default one.
  const int32_t h = static_cast<int32_t>(node->NodeHeight), a = node->Align, s = FButtonSize;
  switch (NodeAlignment) {
    case TTwigNodeAlignment::naFromBottom: vAlign = h - a; break;
    case TTwigNodeAlignment::naFromTop: vAlign = a; break;
    default:
      if (HasImages() || HasStateImages()) {
        const int32_t i = HasImages() ? ImageSize(TTwigImageKind::ikNormal).Height
                                      : ImageSize(TTwigImageKind::ikState).Height;
        // The percentage moves the image within the free space and the anchor is its middle. A row
        // of 20, an image of 16 and Align 50 give 2 + 8 = 10; with a button of 9 the button's top
        // is then 10 - 4 - 1 = 5.
        vAlign = MulDiv(h - i, a, 100) + i / 2;
      } else if (PaintOptions().Contains(TTwigPaintOption::toShowButtons)) {
        vAlign = MulDiv(h - s, a, 100) + s / 2;
      } else {
        vAlign = MulDiv(h, a, 100);
      }
  }
  buttonY = vAlign - s / 2 - (s % 2);
}

int32_t TTwigTree::ButtonX(size_t indentSize) const {
  const int32_t half = RoundEven((static_cast<int32_t>(FIndent) - FButtonSize) * 0.5) + 1;
  // An indentSize of 0 must leave here, because subtracting 1 from the unsigned value below would
  // wrap around.
  if (PaintOptions().Contains(TTwigPaintOption::toFixedIndent) || indentSize == 0) return half;
  // The button sits in the last indent step. An indent of 19 with a button of 9 gives half = 6, so
  // three levels put it at 19 * 2 + 6 = 44.
  return static_cast<int32_t>(FIndent) * static_cast<int32_t>(indentSize - 1) + half;
}

TTwigPoint ContentMarginOf(const TTwigRect& cell, const TTwigRect& content, TCellMarginSides sides) {
  switch (sides) {
    case TCellMarginSides::cmsTopLeft: return {content.Left - cell.Left, content.Top - cell.Top};
    case TCellMarginSides::cmsBottomRight: return {cell.Right - content.Right, cell.Bottom - content.Bottom};
    default:
      // Both sides are added up: a cell from 0 to 100 with content from 4 to 90 gives 4 + 10 = 14
      // across.
      return {(content.Left - cell.Left) + (cell.Right - content.Right),
              (content.Top - cell.Top) + (cell.Bottom - content.Bottom)};
  }
}

TColor TTwigTree::RowColor(PTwigNode node) {
  // The climb to the top-level ancestor gives a whole branch one colour, however many rows it
  // shows.
  PTwigNode top = node;
  while (top->Parent && top->Parent != RootNode()) top = top->Parent;
  const uint32_t row = TopLevelRowIndex(top);
  const TColor odd = FColors.Color(TTwigColorSlot::OddRowColor), even = FColors.Color(TTwigColorSlot::EvenRowColor);
  // Row index 0 takes OddRowColor and index 1 EvenRowColor. A slot set to clNone falls through to
  // clWindow.
  if (row % 2 == 0 && odd != clNone) return odd;
  if (row % 2 == 1 && even != clNone) return even;
  return clWindow;
}

}  // namespace twiglatch

namespace twiglatch {

void TTwigTree::ComputeBandLineImage(PTwigNode node, TLineImage& lineImage) const {
  using LT = TTwigLineType;
  // An expanded node whose children are all hidden counts as closed, since no child row follows
  // it.
  const bool closed = !Has(node, NS::vsExpanded) || Has(node, NS::vsAllChildrenHidden);
  // Runs from right to left because an entry may depend on its right neighbour, which must already
  // be converted. For a closed node, ltTopDown followed by ltTopDownRight becomes ltLeft followed
  // by ltLeftBottom.
  for (size_t i = lineImage.size(); i-- > 0;) {
    const LT entry = lineImage[i];
    if (closed && (entry == LT::ltNone || entry == LT::ltTopDown)) {
      const LT right = i + 1 < lineImage.size() ? lineImage[i + 1] : LT::ltNone;
      lineImage[i] = right != LT::ltNone && right != LT::ltTopRight ? LT::ltLeft : right;
    } else if (static_cast<int>(entry) < static_cast<int>(LT::ltLeft)) {
      lineImage[i] = LT::ltLeftBottom;
    }
  }
}

}  // namespace twiglatch
