#pragma once
// TBaseTwigTree: the node store of the tree control and everything about nodes that needs
// no window: creation and lazy initialisation, update brackets and change notification,
// deleting, walking and sorting, heights, expansion and visibility, and the selection and
// focus the deleting paths keep consistent. The window-facing steps (repaint, scroll bars,
// timers, redraw suspension) are virtual hooks that do nothing here; the control on the
// toolkit layer overrides them.
#include <cstdint>
#include <exception>
#include <functional>
#include <unordered_map>
#include <vector>

#include "twiglatch/node.h"
#include "twiglatch/types.h"

namespace twiglatch {

class TBaseTwigTree;
class TCanvas;  // the toolkit layer's drawing surface

using TTwigInitNodeEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode ParentNode, PTwigNode Node,
                                              TTwigNodeInitStates& InitialStates)>;
using TTwigInitChildrenEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node, uint32_t& ChildCount)>;
using TTwigGetNodeDataSizeEvent = std::function<void(TBaseTwigTree* Sender, int32_t& NodeDataSize)>;
using TTwigFreeNodeEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node)>;
using TTwigChangeEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node)>;
using TTwigStructureChangeEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node, TChangeReason Reason)>;
using TTwigStateChangeEvent = std::function<void(TBaseTwigTree* Sender, TTwigTreeStates Enter, TTwigTreeStates Leave)>;
using TTwigUpdatingEvent = std::function<void(TBaseTwigTree* Sender, TTwigUpdateState State)>;
using TTwigOperationEvent = std::function<void(TBaseTwigTree* Sender, TTwigOperationKind OperationKind)>;
using TTwigChangingEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node, bool& Allowed)>;
using TTwigMeasureItemEvent =
    std::function<void(TBaseTwigTree* Sender, TCanvas* TargetCanvas, PTwigNode Node, int32_t& NodeHeight)>;
using TTwigCompareEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node1, PTwigNode Node2,
                                             TColumnIndex Column, int32_t& Result)>;
using TTwigAddToSelectionEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node)>;
using TTwigRemoveFromSelectionEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node)>;
using TTwigFocusChangingEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode OldNode, PTwigNode NewNode,
                                                   TColumnIndex OldColumn, TColumnIndex NewColumn, bool& Allowed)>;
using TTwigFocusChangeEvent = std::function<void(TBaseTwigTree* Sender, PTwigNode Node, TColumnIndex Column)>;
// A node about to be moved or copied to a target (the node it goes under or beside).
using TTwigNodeCopyMoveEvent =
    std::function<void(TBaseTwigTree* Sender, PTwigNode Node, PTwigNode Target, bool& Allowed)>;
using TTwigCheckChangingEvent =
    std::function<void(TBaseTwigTree* Sender, PTwigNode Node, TCheckState& NewState, bool& Allowed)>;

// The held-down and the released form of each check state.
constexpr TCheckState PressedState[6] = {TCheckState::csUncheckedPressed, TCheckState::csUncheckedPressed,
                                         TCheckState::csCheckedPressed,   TCheckState::csCheckedPressed,
                                         TCheckState::csMixedPressed,     TCheckState::csMixedPressed};
constexpr TCheckState UnpressedState[6] = {TCheckState::csUncheckedNormal, TCheckState::csUncheckedNormal,
                                           TCheckState::csCheckedNormal,   TCheckState::csCheckedNormal,
                                           TCheckState::csMixedNormal,     TCheckState::csMixedNormal};

// Modifier keys of a click.

struct TTwigPositionMark {
  PTwigNode Node = nullptr;
  uint64_t Top = 0;  // pixel offset of the node's top edge in the whole content
};

// Window timers of the tree.
constexpr int kChangeTimer = 5;
constexpr int kStructureChangeTimer = 6;
// Shown nodes between two position marks.
constexpr uint32_t kCacheThreshold = 2000;

class TBaseTwigTree {
 public:
  TBaseTwigTree();
  virtual ~TBaseTwigTree();
  TBaseTwigTree(const TBaseTwigTree&) = delete;
  TBaseTwigTree& operator=(const TBaseTwigTree&) = delete;

  // ---- Events -------------------------------------------------------------------------
  TTwigInitNodeEvent OnInitNode;
  TTwigInitChildrenEvent OnInitChildren;
  TTwigGetNodeDataSizeEvent OnGetNodeDataSize;
  TTwigFreeNodeEvent OnFreeNode;
  TTwigChangeEvent OnResetNode;
  TTwigChangeEvent OnChange;
  TTwigStructureChangeEvent OnStructureChange;
  TTwigStateChangeEvent OnStateChange;
  TTwigUpdatingEvent OnUpdating;
  TTwigOperationEvent OnStartOperation;
  TTwigOperationEvent OnEndOperation;
  TTwigChangingEvent OnExpanding;
  TTwigChangingEvent OnCollapsing;
  TTwigChangeEvent OnExpanded;
  TTwigChangeEvent OnCollapsed;
  TTwigMeasureItemEvent OnMeasureItem;
  TTwigCompareEvent OnCompareNodes;
  TTwigAddToSelectionEvent OnAddToSelection;
  TTwigRemoveFromSelectionEvent OnRemoveFromSelection;
  TTwigFocusChangingEvent OnFocusChanging;
  TTwigFocusChangeEvent OnFocusChanged;
  TTwigCheckChangingEvent OnChecking;
  TTwigChangeEvent OnChecked;
  // Published with their dispatchers for an application that moves or copies nodes in its own
  // way (Allowed starts true); no operation of the tree raises them, MoveTo neither.
  TTwigNodeCopyMoveEvent OnNodeMoving, OnNodeCopying;
  TTwigChangeEvent OnNodeMoved, OnNodeCopied;

  // ---- Node store ---------------------------------------------------------------------
  PTwigNode RootNode() const { return FRoot; }
  uint32_t RootNodeCount() const { return FRoot->ChildCount; }
  void SetRootNodeCount(uint32_t count);
  int32_t NodeDataSize() const { return FNodeDataSize; }
  void SetNodeDataSize(int32_t value);
  uint32_t TotalInternalDataSize() const { return FTotalInternalDataSize; }
  uint32_t VisibleNodeCount() const { return FVisibleNodeCount; }

  virtual PTwigNode AddChildNode(PTwigNode parent, void* userValue = nullptr);
  void SetNodeChildCount(PTwigNode node, uint32_t count);
  uint32_t NodeChildCount(PTwigNode node) const;
  void* NodeDataPointer(PTwigNode node);
  PTwigNode NodeParent(PTwigNode node) const;
  virtual void InitializeNode(PTwigNode node);
  virtual void InitializeChildren(PTwigNode node);
  void InitializeChildNodes(PTwigNode node, bool recursive);
  virtual void ReinitializeNode(PTwigNode node, bool recursive);
  virtual void ReinitializeChildren(PTwigNode node, bool recursive);
  virtual uint32_t ReserveInternalData(uint32_t size);
  virtual void LinkNode(PTwigNode node, PTwigNode target, TTwigNodeAttachMode mode);
  // A new node placed next to or under the target (nil = root for the child modes).
  PTwigNode InsertNode(PTwigNode target, TTwigNodeAttachMode mode, void* userValue = nullptr);
  // Moves a node with its subtree; refused into its own subtree.
  bool MoveTo(PTwigNode node, PTwigNode target, TTwigNodeAttachMode mode);
  void ShiftTotalCount(PTwigNode node, int64_t value, bool relative);
  TTwigNodeAttachMode DefaultPasteMode = TTwigNodeAttachMode::amAddChildLast;

  // ---- Component state ----------------------------------------------------------------
  void BeginLoading() { FLoading = true; }
  virtual void Loaded();
  bool Loading() const { return FLoading; }
  void SetDesigning(bool value) { FDesigning = value; }

  // ---- Options (their objects come with the control) -----------------------------------
  TTwigPaintOptions PaintOptions() const { return FPaintOptions; }
  void SetPaintOptions(TTwigPaintOptions value);
  TTwigAnimationOptions AnimationOptions() const { return FAnimationOptions; }
  void SetAnimationOptions(TTwigAnimationOptions value) { FAnimationOptions = value; }
  TTwigAutoOptions AutoOptions() const { return FAutoOptions; }
  void SetAutoOptions(TTwigAutoOptions value);
  TTwigSelectionOptions SelectionOptions() const { return FSelectionOptions; }
  // A change of the multi-select or a new constraint clears the selection; without extended
  // focus the focused column goes back to the main column.
  void SetSelectionOptions(TTwigSelectionOptions value);
  TTwigMiscOptions MiscOptions() const { return FMiscOptions; }
  void SetMiscOptions(TTwigMiscOptions value);
  // What the focus rules ask of the header's columns; without a header there are none.
  virtual bool HeaderHasColumns() const { return false; }
  // A visible column that allows focus.
  virtual bool ColumnFocusable(TColumnIndex /*column*/) const { return false; }
  virtual TColumnIndex FirstFocusableColumn() const { return NoColumn; }
  virtual bool HeaderColumnValid(TColumnIndex /*column*/) const { return false; }
  // The header's main column once there is a header.
  virtual TColumnIndex HeaderMainColumn() const { return NoColumn; }
  // The header's sort column and direction; the header keeps them once it exists.
  virtual TColumnIndex HeaderSortColumn() const { return FSortColumn; }
  virtual TSortDirection HeaderSortDirection() const { return FSortDirection; }
  // Sorting by itself needs a column to sort by: without one it would initialise every
  // node at each update and re-sort a parent's children at each added child.
  bool AutoSortColumn() const { return HeaderSortColumn() > NoColumn; }
  void SetHeaderSort(TColumnIndex column, TSortDirection direction) {
    FSortColumn = column;
    FSortDirection = direction;
  }

  // ---- Updates and notification -------------------------------------------------------
  virtual void BeginUpdate();
  virtual void EndUpdate();
  virtual void ChangeTreeStates(TTwigTreeStates enter, TTwigTreeStates leave);
  virtual void QueueChangeEvent(bool structure, PTwigNode node, TChangeReason reason);
  virtual void NodeChanged(PTwigNode node);
  virtual void StructureChanged(PTwigNode node, TChangeReason reason);
  void BeginOperation(TTwigOperationKind kind);
  void EndOperation(TTwigOperationKind kind);
  bool OperationCanceled() const { return FOperationCanceled && FOperationNesting > 0; }
  void CancelOperation() { FOperationCanceled = true; }
  void StopValidation();
  void InvalidatePositionMarks();
  TTwigTreeStates TreeStates() const { return FStates; }
  uint32_t UpdateNesting() const { return FUpdateNesting; }
  uint32_t ChangeDelay() const { return FChangeDelay; }
  void SetChangeDelay(uint32_t value) { FChangeDelay = value; }
  PTwigNode PendingChangeNode() const { return FPendingChangeNode; }
  PTwigNode PendingStructureNode() const { return FPendingStructureNode; }
  TChangeReason PendingStructureReason() const { return FPendingStructureReason; }
  // The window layer calls this when one of the tree's timers fires.
  virtual void TimerFired(int id);

  // ---- Deleting -----------------------------------------------------------------------
  void DeleteNode(PTwigNode node, bool reindex = true);
  void DeleteChildNodes(PTwigNode node, bool resetHasChildren = false);
  virtual void DeleteSelection();
  virtual void Clear();
  virtual void ResetNode(PTwigNode node);
  virtual void UnlinkNode(PTwigNode node, bool keepFocus, bool reindex);

  // ---- Heights, expansion, visibility -------------------------------------------------
  uint32_t DefaultNodeHeight() const { return FDefaultNodeHeight; }
  void SetDefaultNodeHeight(uint32_t height);
  TTwigDensity Density() const { return FDensity; }
  void SetDensity(TTwigDensity density);
  uint32_t BottomSpace() const { return FBottomSpace; }
  void SetBottomSpace(uint32_t value);
  TTwigNodeAlignment NodeAlignment = TTwigNodeAlignment::naProportional;
  int64_t RangeY() const { return FRangeY; }
  uint32_t EffectiveNodeHeight(PTwigNode node);
  void ChangeNodeHeight(PTwigNode node, uint32_t height);
  virtual void MeasureNodeHeight(TCanvas* canvas, PTwigNode node);
  virtual void FitNodeHeightToFont();
  void ChangeScale(int multiplier, int divider);
  void ShiftTotalHeight(PTwigNode node, int64_t value, bool relative);
  void RecomputeHeightRange();
  bool IsNodeExpanded(PTwigNode node) const;
  void SetNodeExpanded(PTwigNode node, bool expanded);
  void ToggleExpansion(PTwigNode node);
  virtual void ExpandAll(PTwigNode node);
  virtual void CollapseAll(PTwigNode node);
  virtual uint32_t CountShownChildren(PTwigNode node);
  virtual void UpdateHiddenChildrenFlag(PTwigNode node);
  virtual void UpdateHiddenChildrenFlags();
  bool IsNodeFullyShown(PTwigNode node) const;
  bool AncestorsShown(PTwigNode node) const;
  bool IsNodeVisible(PTwigNode node) const;
  bool IsFilteredOut(PTwigNode node) const;
  int FontScaled(int value) const;

  // ---- Walking and sorting ------------------------------------------------------------
  PTwigNode FirstNode(bool childrenAbove = false);
  PTwigNode FirstNodeNoInit(bool childrenAbove = false) const;
  PTwigNode FirstInitializedNode(bool childrenAbove = false) const;
  PTwigNode FirstChildNode(PTwigNode node);
  PTwigNode FirstSelectedNode(bool childrenAbove = false);
  PTwigNode FirstVisibleNode(PTwigNode node = nullptr, bool childrenAbove = false, bool includeFiltered = false);
  PTwigNode FirstVisibleNodeNoInit(PTwigNode node = nullptr, bool childrenAbove = false,
                                   bool includeFiltered = false) const;
  PTwigNode FirstVisibleChildNode(PTwigNode node, bool includeFiltered = false);
  PTwigNode LastNode(PTwigNode node = nullptr, bool childrenAbove = false);
  PTwigNode LastNodeNoInit(PTwigNode node = nullptr, bool childrenAbove = false) const;
  PTwigNode LastChildNode(PTwigNode node);
  PTwigNode LastChildNodeNoInit(PTwigNode node) const;
  PTwigNode LastVisibleNode(PTwigNode node = nullptr, bool childrenAbove = false, bool includeFiltered = false);
  PTwigNode LastVisibleNodeNoInit(PTwigNode node = nullptr, bool childrenAbove = false,
                                  bool includeFiltered = false) const;
  PTwigNode NextNode(PTwigNode node, bool childrenAbove = false);
  PTwigNode NextNodeNoInit(PTwigNode node, bool childrenAbove = false) const;
  PTwigNode NextInitializedNode(PTwigNode node, bool childrenAbove = false) const;
  PTwigNode NextSelectedNode(PTwigNode node, bool childrenAbove = false);
  PTwigNode NextSiblingNode(PTwigNode node);
  PTwigNode PreviousSiblingNode(PTwigNode node);
  PTwigNode NextVisibleNode(PTwigNode node, bool childrenAbove = false);
  PTwigNode NextVisibleNodeNoInit(PTwigNode node, bool childrenAbove = false) const;
  PTwigNode PreviousNode(PTwigNode node, bool childrenAbove = false);
  PTwigNode PreviousNodeNoInit(PTwigNode node, bool childrenAbove = false) const;
  PTwigNode PreviousVisibleNode(PTwigNode node, bool childrenAbove = false);
  PTwigNode PreviousVisibleNodeNoInit(PTwigNode node, bool childrenAbove = false) const;
  PTwigNode NextVisibleSiblingNode(PTwigNode node, bool includeFiltered = false);
  PTwigNode PreviousVisibleSiblingNode(PTwigNode node, bool includeFiltered = false);
  PTwigNode PreviousVisibleSiblingNodeNoInit(PTwigNode node, bool includeFiltered = false) const;
  PTwigNode VisibleAncestor(PTwigNode node, bool includeFiltered = false) const;
  uint32_t NodeLevel(PTwigNode node) const;
  virtual int32_t LevelDistance(PTwigNode node1, PTwigNode node2) const;
  int32_t CompareNodeOrder(PTwigNode node1, PTwigNode node2, bool childrenAbove = false) const;
  virtual void SortChildNodes(PTwigNode node, TColumnIndex column, TSortDirection direction, bool doInit = true);
  virtual void SortNodes(TColumnIndex column, TSortDirection direction, bool doInit = true);
  virtual void ValidatePositionMarks();
  const std::vector<TTwigPositionMark>& PositionMarks() const { return FPositionMarks; }
  TTwigPositionMark MarkBeforeOffset(uint64_t offset) const;
  TTwigPositionMark MarkBeforeNode(PTwigNode node) const;
  uint32_t TopLevelRowIndex(PTwigNode node);

  // ---- Selection and focus (what the structure operations keep consistent) -------------
  uint32_t SelectedCount() const { return FSelectedCount; }
  bool IsNodeSelected(PTwigNode node) const;
  void SetNodeSelected(PTwigNode node, bool selected);
  virtual void SelectNode(PTwigNode node);
  virtual void SelectNodes(std::vector<PTwigNode> nodes, bool force);
  virtual void DeselectNode(PTwigNode node);
  virtual void DeselectNodeDeferred(PTwigNode node);
  virtual void ClearSelectionArray();
  void DeselectAll();
  bool LocateSelected(PTwigNode node, uint32_t& index) const;
  std::vector<PTwigNode> SelectedNodesInOrder(bool skipInsideSelected) const;
  virtual void ResetAnchor();
  virtual void PickFallbackSelection(PTwigNode node);
  virtual void EnsureSelection();
  virtual void MoveFocus(PTwigNode node, bool ask);
  void SetFocusNode(PTwigNode node);
  PTwigNode FocusNode() const { return FFocusNode; }
  PTwigNode AnchorNode() const { return FAnchorNode; }
  void SetAnchorNode(PTwigNode node) { FAnchorNode = node; }
  PTwigNode FallbackSelectNode() const { return FFallbackSelectNode; }
  TColumnIndex FocusColumn() const { return FFocusColumn; }
  void SelectAllNodes(bool visibleOnly);
  virtual void SelectRange(PTwigNode startNode, PTwigNode endNode, bool addOnly);
  virtual void InvertRange(PTwigNode startNode, PTwigNode endNode);
  virtual void DeselectRange(PTwigNode startNode, PTwigNode endNode);
  // The selection change of a click on a node.
  void ApplyClickSelection(PTwigNode previousFocus, PTwigNode node, TTwigShiftState shift, bool dragPending);
  virtual void EnsureFocusNode();
  // Focuses a column, asking OnFocusChanging.
  void SetFocusColumn(TColumnIndex column);
  // Focuses a node and a column at once; a column that takes no focus keeps the old one.
  virtual void FocusNodeAndColumn(PTwigNode node, TColumnIndex column);

  // ---- Check states -------------------------------------------------------------------
  virtual TCheckState NextCheckState(TCheckType type, TCheckState state) const;
  TCheckState CheckState(PTwigNode node) const { return node ? node->CheckState : TCheckState::csUncheckedNormal; }
  TCheckType CheckType(PTwigNode node) const { return node ? node->CheckType : TCheckType::ctNone; }
  void SetCheckType(PTwigNode node, TCheckType type);
  // A change as the application asks for it: refused for disabled nodes, read-only trees and
  // by OnChecking.
  void SetNodeCheckState(PTwigNode node, TCheckState state);
  virtual void ClickCheck(PTwigNode node, TCheckState state);
  bool ApplyCheckState(PTwigNode node, TCheckState state);
  virtual bool UpdateParentCheckState(PTwigNode node, TCheckState newState);
  int32_t CheckNesting() const { return FCheckNesting; }

  // The node under the mouse and the drop target, kept by the input layer.
  PTwigNode HotNode = nullptr;
  PTwigNode DropTargetNode = nullptr;

 protected:
  // Event dispatchers.
  virtual void FireInitNode(PTwigNode parentNode, PTwigNode node, TTwigNodeInitStates& initialStates);
  virtual bool FireInitChildren(PTwigNode node, uint32_t& childCount);
  virtual void FireGetNodeDataSize(int32_t& size);
  virtual void FireChange(PTwigNode node);
  virtual void FireStructureChange(PTwigNode node, TChangeReason reason);
  virtual void FireUpdating(TTwigUpdateState state);
  virtual void FireResetNode(PTwigNode node);
  virtual bool FireExpanding(PTwigNode node);
  virtual bool FireCollapsing(PTwigNode node);
  virtual void FireExpanded(PTwigNode node);
  virtual void FireCollapsed(PTwigNode node);
  virtual void FireMeasureItem(TCanvas* canvas, PTwigNode node, int32_t& height);
  virtual int32_t FireCompareNodes(PTwigNode node1, PTwigNode node2, TColumnIndex column);
  virtual void FireAddToSelection(PTwigNode node);
  virtual void FireRemoveFromSelection(PTwigNode node);
  virtual void FireFocusChanged(PTwigNode node, TColumnIndex column);
  virtual bool FireFocusChanging(PTwigNode oldNode, PTwigNode newNode, TColumnIndex oldColumn,
                                 TColumnIndex newColumn);
  virtual bool FireChecking(PTwigNode node, TCheckState& newState);
  virtual void FireChecked(PTwigNode node);

 public:
  // For an application that moves or copies nodes itself (from another tree, say).
  virtual bool FireNodeMoving(PTwigNode node, PTwigNode target);
  virtual void FireNodeMoved(PTwigNode node);
  virtual bool FireNodeCopying(PTwigNode node, PTwigNode target);
  virtual void FireNodeCopied(PTwigNode node);

 protected:
  virtual void ReleaseNode(PTwigNode node);
  virtual bool BuildPositionMarks();

  // Window hooks: nothing to do without a window.
  virtual bool HandleAllocated() const { return false; }
  virtual void Invalidate() {}
  virtual void InvalidateFromNode(PTwigNode) {}
  virtual void RepaintNode(PTwigNode) {}
  virtual void UpdateScrollBars(bool /*repaint*/) {}
  virtual void UpdateVerticalScrollBar(bool /*repaint*/) {}
  virtual void SuspendRedraw(bool /*suspend*/) {}
  virtual void StartTreeTimer(int /*id*/, uint32_t /*milliseconds*/) {}
  virtual void StopTreeTimer(int /*id*/) {}
  virtual void ScrollIntoView(PTwigNode, bool /*center*/, bool /*horizontally*/) {}
  virtual void CancelHint() {}
  virtual void NotifyDesigner() {}
  // A rescale of the tree reaches its header with the same ratio.
  virtual void ScaleHeader(int /*multiplier*/, int /*divider*/) {}
  virtual void RecreateWindow() {}
  virtual TCanvas* TreeCanvas() { return nullptr; }
  virtual bool OnMainThread() const;
  virtual bool ControlFocused() const { return false; }
  virtual int FontPixelsPerInch() const { return 96; }
  // Pixel height of a text in the control's font; 0 without a window.
  virtual int MeasureTextHeight(const char* /*text*/) { return 0; }

  bool Destroying() const { return FDestroying; }
  int64_t OffsetX = 0, OffsetY = 0;  // scroll offsets

 private:
  friend class TTwigOpGuard;
  friend class TTwigEventScope;
  friend class TTwigWatch;
  struct TDeferredDelete {
    enum class Kind : uint8_t { Delete, DeleteChildren, Clear, Reset, SetCount, Selection } What;
    PTwigNode Node;
    bool Flag;
    uint32_t Count;
    bool Alive;
  };

  PTwigNode AllocateNode();
  void ResizeRootNode(uint32_t oldSize);
  void SetRootDefaults();
  void DoSetNodeChildCount(PTwigNode node, uint32_t count);
  void DoInitializeNode(PTwigNode node);
  void DoInitializeChildren(PTwigNode node);
  void DoDeleteNode(PTwigNode node, bool reindex);
  void DoDeleteChildNodes(PTwigNode node, bool resetHasChildren);
  void FreeSubtreeOf(PTwigNode node, std::exception_ptr& failure);
  void ClearChildren(PTwigNode node, bool resetHasChildren);
  void DeletingNodePrepare(PTwigNode node, std::exception_ptr& failure);
  void DeletingNodeFinish(PTwigNode node, std::exception_ptr& failure);
  void DoClear();
  void DoResetNode(PTwigNode node);
  void DoToggleExpansion(PTwigNode node);
  void DoSortChildNodes(PTwigNode node, TColumnIndex column, TSortDirection direction, bool doInit);
  void DoSortNodes(TColumnIndex column, TSortDirection direction, bool doInit);
  bool DeferDeletion(TDeferredDelete::Kind what, PTwigNode node, bool flag, uint32_t count = 0);
  void RunDeferredDeletions();
  bool IsNodeDying(PTwigNode node) const;
  bool IsAncestorOrSelf(PTwigNode ancestor, PTwigNode node) const;
  void PackSelection();
  PTwigNode FirstSelectedNoInit() const;
  // Runs an operation that returns a node; a node deleted before it returns reads nil.
  template <typename F>
  PTwigNode Watched(F&& work);
  bool AddToSelectedNodes(std::vector<PTwigNode>& nodes, bool force);
  void DoValidatePositionMarks();
  uint32_t OwnHeight(PTwigNode node) const;
  PTwigNode WalkStep(PTwigNode node, bool forward, bool intoChildren, bool init);
  PTwigNode VisibleWalkStep(PTwigNode node, bool forward, bool intoChildren, bool init, bool includeFiltered);
  PTwigNode NextNodeStep(PTwigNode node, bool childrenAbove, bool init);
  PTwigNode PreviousNodeStep(PTwigNode node, bool childrenAbove, bool init);
  PTwigNode NextVisibleStep(PTwigNode node, bool childrenAbove, bool init, bool includeFiltered);
  PTwigNode DeepestShownFrom(PTwigNode node, bool first, bool init);
  PTwigNode PreviousVisibleStep(PTwigNode node, bool childrenAbove, bool init, bool includeFiltered);
  PTwigNode DeepestFirst(PTwigNode node, bool init);
  PTwigNode DeepestLast(PTwigNode node, bool init);
  bool ChildrenAboveActive(bool childrenAbove) const;
  void EnsureInitialized(PTwigNode node);
  void EnsureChildren(PTwigNode node);
  PTwigNode MergeSortChain(PTwigNode head, uint32_t count, TColumnIndex column, TSortDirection direction);

  PTwigNode FRoot = nullptr;
  uint32_t FRootSize = 0;
  uint32_t FTotalInternalDataSize = 0;
  int32_t FNodeDataSize = -1;
  uint32_t FVisibleNodeCount = 0;
  uint32_t FDefaultNodeHeight = 25;
  TTwigDensity FDensity = TTwigDensity::vdStandard;
  uint32_t FBottomSpace = 0;
  int64_t FRangeY = 0;

  TTwigTreeStates FStates;
  uint32_t FUpdateNesting = 0;
  PTwigNode FPendingChangeNode = nullptr;
  PTwigNode FPendingStructureNode = nullptr;
  TChangeReason FPendingStructureReason = TChangeReason::crIgnore;
  int32_t FOperationNesting = 0;
  bool FOperationCanceled = false;
  uint32_t FChangeDelay = 0;

  TTwigPaintOptions FPaintOptions = kDefaultPaintOptions;
  TTwigAnimationOptions FAnimationOptions = kDefaultAnimationOptions;
  TTwigAutoOptions FAutoOptions = kDefaultAutoOptions;
  TTwigSelectionOptions FSelectionOptions = kDefaultSelectionOptions;
  TTwigMiscOptions FMiscOptions = kDefaultMiscOptions;
  TColumnIndex FSortColumn = NoColumn;
  TSortDirection FSortDirection = TSortDirection::sdAscending;

  bool FLoading = false, FDesigning = false, FDestroying = false;

  std::vector<TTwigPositionMark> FPositionMarks;
  uint32_t FMarkStart = 0;
  std::unordered_map<PTwigNode, uint32_t> FRowIndexMap;
  bool FRowIndexStale = true;

  // Selected nodes ascending by address; an entry marked for removal has its lowest bit set.
  std::vector<uintptr_t> FSelection;
  uint32_t FSelectedCount = 0;
  int32_t FSelectionLevel = -1;
  PTwigNode FFocusNode = nullptr;
  PTwigNode FAnchorNode = nullptr;
  PTwigNode FFallbackSelectNode = nullptr;
  TColumnIndex FFocusColumn = NoColumn;
  int32_t FCheckNesting = 0;

  // Operations running that hold node pointers across application events. Deletions asked
  // for from inside those events wait until the outermost one returns.
  uint32_t FOpNesting = 0;
  uint32_t FInEvent = 0;     // application handlers running
  uint32_t FDyingCount = 0;  // subtree deletions running
  uint32_t FSortNesting = 0;
  std::exception_ptr FSortFailure;
  std::vector<TDeferredDelete> FDeferred;
  std::vector<PTwigNode*> FWatched;  // results on their way to the caller
};

}  // namespace twiglatch
