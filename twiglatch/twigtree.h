#pragma once
// TTwigTree: the node store with its header, colours and scroll state, and everything that
// works in coordinates without a window: which node lies at a position, where a node is
// shown, what lies under a point, the scroll offsets and ranges, bringing nodes into view,
// the keyboard and mouse rules, and the line and alignment rules painting follows. The
// control on the toolkit layer overrides the window hooks; tests give it a client size.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "twiglatch/basetree.h"
#include "twiglatch/columns.h"
#include "twiglatch/drawing.h"
#include "twiglatch/imagelist.h"
#include "twiglatch/options.h"

namespace twiglatch {

enum class THitPosition : uint8_t {
  hiAbove, hiBelow, hiNowhere, hiOnItem, hiOnItemButton, hiOnItemButtonExact, hiOnItemCheckbox, hiOnItemIndent,
  hiOnItemLabel, hiOnItemLeft, hiOnItemRight, hiOnNormalIcon, hiOnStateIcon, hiToLeft, hiToRight, hiUpperSplitter,
  hiLowerSplitter
};
using THitPositions = TTwigSet<THitPosition, uint32_t>;

struct THitInfo {
  PTwigNode Node = nullptr;
  THitPositions Positions;
  TColumnIndex Column = NoColumn;
  TTwigPoint Point;
};

enum class TTwigLineType : uint8_t { ltNone, ltBottomRight, ltTopDown, ltTopDownRight, ltRight, ltTopRight, ltLeft, ltLeftBottom };
using TLineImage = std::vector<TTwigLineType>;
enum class TTwigLineMode : uint8_t { lmNormal, lmBands };
enum class TTwigDrawSelectionMode : uint8_t { smDottedRectangle, smBlendedRectangle };
enum class TTwigHintMode : uint8_t { hmDefault, hmHint, hmHintAndDefault, hmTooltip };
enum class TTwigImageKind : uint8_t { ikNormal, ikSelected, ikState, ikOverlay };
enum class TTwigAutoFitType : uint8_t { twaAllColumns, twaNoColumn, twaUseColumnOption };
enum class TTwigIncrementalSearch : uint8_t { isAll, isNone, isInitializedOnly, isVisibleOnly };
enum class TTwigSearchDirection : uint8_t { sdForward, sdBackward };
enum class TTwigSearchStart : uint8_t { ssAlwaysStartOver, ssLastHit, ssFocusedNode };
enum class TScrollDirection : uint8_t { sdLeft, sdUp, sdRight, sdDown };
using TScrollDirections = TTwigSet<TScrollDirection, uint8_t>;
enum class TTwigStringOption : uint8_t { toShowStaticText, toAutoAcceptEditChange };
using TTwigStringOptions = TTwigSet<TTwigStringOption, uint8_t>;

// Keys the tree acts on, named by meaning; the control maps the toolkit's key values.
enum class TTwigKey : uint8_t {
  vkNone, vkBack, vkTab, vkPrior, vkNext, vkEnd, vkHome, vkLeft, vkUp, vkRight, vkDown, vkSpace, vkEscape,
  vkA, vkApps, vkMultiply, vkAdd, vkSubtract, vkDivide, vkF1, vkOther
};
constexpr int kSearchTimer = 7;
// The scroll bars by the platform's numbers.
constexpr int32_t kHorizontalBar = 0, kVerticalBar = 1;
constexpr int kScrollTimer = 4;

// Scroll bar requests, in the platform's codes.
enum class TScrollCode : uint8_t {
  scLineUp, scLineDown, scPageUp, scPageDown, scPosition, scTrack, scTop, scBottom, scEndScroll
};

// What a scroll bar is given: shown, usable, its range 0..Max, the page it shows and where
// the page starts (content pixels). A hidden bar has all zero.
struct TScrollBarInfo {
  bool Shown = false, Enabled = false;
  int64_t Max = 0, Page = 0, Position = 0;
  bool operator==(const TScrollBarInfo&) const = default;
};

enum class TTwigHintKind : uint8_t { vhkText, vhkOwnerDraw };
enum class TTwigTooltipLineBreakStyle : uint8_t { hlbDefault, hlbForceSingleLine, hlbForceMultiLine };
// What a hint request found: the text, where it is valid and where it goes.
struct TTwigHintRequest {
  std::string Text;
  TTwigHintKind Kind = TTwigHintKind::vhkText;
  TTwigRect HintRect;  // an owner-drawn hint's size, from OnGetHintSize
  TTwigTooltipLineBreakStyle LineBreakStyle = TTwigTooltipLineBreakStyle::hlbDefault;
  int32_t MaxWidth = 0;  // a multi-line node's hint wraps at its text's width (0: no limit)
  TTwigRect CursorRect;  // a request inside it shows nothing new
  TTwigPoint Position;   // the hint's top-left, control coordinates
  PTwigNode Node = nullptr;
  TColumnIndex Column = NoColumn;
};
enum class TTwigHintResult : uint8_t { hrShow, hrNone, hrUnchanged };
// A hint's rectangle moved, at its size, into the work area of its monitor (both in screen
// coordinates), so that it can be read whole; larger than the area it keeps its left and
// top edges inside, where a text starts.
TTwigRect KeepHintInWorkArea(const TTwigRect& hint, const TTwigRect& workArea);

enum class TDropMode : uint8_t { dmNowhere, dmAbove, dmOnNode, dmBelow };
// Which content margins of a cell are summed: both sides, the top-left or the bottom-right.
enum class TCellMarginSides : uint8_t { cmsAll, cmsTopLeft, cmsBottomRight };
// The margins between a cell and the content rectangle a cell-paint handler left of it.
TTwigPoint ContentMarginOf(const TTwigRect& cell, const TTwigRect& content, TCellMarginSides sides);
enum class TDragState : uint8_t { dsDragEnter, dsDragLeave, dsDragMove };
constexpr int kExpandTimer = 1;

enum class TTwigDragMode : uint8_t { dmManual, dmAutomatic };
// What the application drags instead of the rows (handed in by OnStartDrag; not owned).
class TTwigDragObject {
 public:
  virtual ~TTwigDragObject() = default;
};

class TTwigTree;
using TTwigNodeClickEvent = std::function<void(TTwigTree* Sender, const THitInfo& HitInfo)>;
using TTwigColumnClickEvent = std::function<void(TTwigTree* Sender, TColumnIndex Column, TTwigShiftState Shift)>;
using TTwigHotNodeEvent = std::function<void(TTwigTree* Sender, PTwigNode OldNode, PTwigNode NewNode)>;
using TTwigGetCursorEvent = std::function<void(TTwigTree* Sender, TTwigCursor& Cursor)>;
using TTwigNotifyEvent = std::function<void(TTwigTree* Sender)>;
using TTwigCanSplitterResizeNodeEvent =
    std::function<void(TTwigTree* Sender, TTwigPoint P, PTwigNode Node, TColumnIndex Column, bool& Allowed)>;
using TTwigNodeHeightTrackingEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, TTwigShiftState Shift,
                       TTwigPoint& TrackPoint, TTwigPoint P, bool& Allowed)>;
using TTwigNodeHeightDblClickResizeEvent = std::function<void(
    TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, TTwigShiftState Shift, TTwigPoint P, bool& Allowed)>;
using TTwigDragAllowedEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, bool& Allowed)>;
using TTwigPopupEvent = std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, TTwigPoint P,
                                           bool& AskParent, TTwigPopupMenu*& PopupMenu)>;
using TTwigColumnResizeEvent = std::function<void(TTwigHeader* Sender, TColumnIndex Column)>;
using TTwigDragOverEvent = std::function<void(TTwigTree* Sender, TTwigTree* Source, TTwigShiftState Shift,
                                              TDragState State, TTwigPoint Pt, TDropMode Mode, bool& Accept)>;
using TTwigDragDropEvent = std::function<void(TTwigTree* Sender, TTwigTree* Source, TTwigShiftState Shift,
                                              TTwigPoint Pt, TDropMode Mode)>;
using TTwigGetHintEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, std::string& HintText)>;
using TTwigGetImageEvent = std::function<void(TTwigTree* Sender, PTwigNode Node, TTwigImageKind Kind,
                                              TColumnIndex Column, bool& Ghosted, int32_t& ImageIndex)>;
// Also names the list the index is taken from; left nil, the tree's own list for the kind.
using TTwigGetImageExEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, TTwigImageKind Kind, TColumnIndex Column, bool& Ghosted,
                       int32_t& ImageIndex, const TTwigImageListInfo*& ImageList)>;
using TTwigGetCellIsEmptyEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, bool& IsEmpty)>;
using TTwigScrollEvent = std::function<void(TTwigTree* Sender, int64_t DeltaX, int64_t DeltaY)>;
using TTwigColumnFitEvent = std::function<void(TTwigHeader* Sender, TColumnIndex Column)>;
using TTwigBeforeColumnFitEvent =
    std::function<void(TTwigHeader* Sender, TColumnIndex Column, TTwigAutoFitType& Type, bool& Allowed)>;
using TTwigMaxWidthEvent = std::function<void(TTwigHeader* Sender, TColumnIndex Column, int32_t& MaxWidth)>;
using TTwigIncrementalSearchEvent =
    std::function<void(TTwigTree* Sender, PTwigNode Node, const std::string& SearchText, int32_t& Result)>;

// The tree's reading direction as a property: read and compared as a TBiDiMode, an
// assignment goes through the tree's setter, which carries the change to the columns.
class TTwigBiDiModeProperty {
 public:
  explicit TTwigBiDiModeProperty(TTwigTree& tree) : FTree(tree) {}
  TTwigBiDiModeProperty(const TTwigBiDiModeProperty&) = delete;
  operator TBiDiMode() const { return FValue; }
  TTwigBiDiModeProperty& operator=(TBiDiMode value);
  TTwigBiDiModeProperty& operator=(const TTwigBiDiModeProperty& other) { return *this = other.FValue; }
  friend bool operator==(const TTwigBiDiModeProperty& a, TBiDiMode b) { return a.FValue == b; }

 private:
  friend class TTwigTree;
  TTwigTree& FTree;
  TBiDiMode FValue = TBiDiMode::bdLeftToRight;
};

class TTwigTree : public TBaseTwigTree, public TTwigHeaderOwner {
 public:
  TTwigTree();
  ~TTwigTree() override;

  TTwigHeader& Header() { return *FHeader; }
  const TTwigHeader& Header() const { return *FHeader; }
  // Copies the source's settings, its header and its number of top-level nodes (not the
  // nodes' data); a read-only tree copies nothing. Image lists are shared, not copied.
  virtual void Assign(const TTwigTree& source);
  TTwigColors& Colors() { return FColors; }
  TScrollBarOptions& ScrollBarOptions() { return FScrollBarOptions; }

  // ---- Properties ---------------------------------------------------------------------
  uint32_t IndentValue() const { return FIndent; }
  void SetIndent(uint32_t value);
  int32_t Margin() const { return FMargin; }
  void SetMargin(int32_t value);
  int32_t TextMargin() const { return FTextMargin; }
  void SetTextMargin(int32_t value);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment value);
  // A change reaches every column with coParentBidiMode, puts the columns in index order (or
  // its reverse right to left) under toAutoBidiColumnOrdering, and repaints the header over
  // the rows at their new horizontal place.
  TTwigBiDiModeProperty BiDiMode{*this};
  void SetBiDiMode(TBiDiMode value);
  TTwigLineMode LineMode() const { return FLineMode; }
  void SetLineMode(TTwigLineMode value);
  uint32_t SelectionCurveRadius() const { return FSelectionCurveRadius; }
  void SetSelectionCurveRadius(uint32_t value);
  TCheckImageKind CheckImageKind() const { return FCheckImageKind; }
  void SetCheckImageKind(TCheckImageKind value);
  int32_t CheckImageWidth() const { return FCheckImageKind == TCheckImageKind::ckSystem ? 0 : CheckBoxWidth(); }
  // The width the check box takes in a row: the check list's own width at the font's pixels
  // per inch (the system kind is drawn from the same pictures).
  int32_t CheckBoxWidth() const;
  // The check pictures' sizes: 16 px of their own, scaled, also at 24, 32, 40 and 48.
  static const TTwigImageListInfo& CheckImageListInfo();
  uint32_t AnimationDuration() const { return FAnimationDuration; }
  void SetAnimationDuration(uint32_t value);
  const std::string& EmptyListMessage() const { return FEmptyListMessage; }
  void SetEmptyListMessage(const std::string& value);
  uint8_t SelectionBlendFactor = 128;
  uint32_t AutoExpandDelay = 1000, AutoScrollDelay = 1000;
  uint32_t AutoScrollInterval() const { return FAutoScrollInterval; }
  void SetAutoScrollInterval(uint32_t value) { FAutoScrollInterval = value < 1 ? 1 : value > 1000 ? 1000 : value; }
  int32_t DragHeight, DragWidth;
  TTwigDrawSelectionMode DrawSelectionMode = TTwigDrawSelectionMode::smDottedRectangle;
  TTwigHintMode HintMode = TTwigHintMode::hmTooltip;
  bool ShowHint = true;
  bool WantTabs = false;
  bool Enabled = true;
  TTwigIncrementalSearch IncrementalSearch() const { return FIncrementalSearch; }
  void SetIncrementalSearch(TTwigIncrementalSearch value);
  TTwigSearchDirection IncrementalSearchDirection = TTwigSearchDirection::sdForward;
  TTwigSearchStart IncrementalSearchStart = TTwigSearchStart::ssFocusedNode;
  uint32_t IncrementalSearchTimeout = 1000;
  // Button size of the renderer: font-scaled 9, made odd.
  int32_t ButtonSize() const { return FButtonSize; }
  // Image lists: nothing shown while their count is 0.
  TTwigImageListInfo Images, StateImages;
  bool HasImages() const { return Images.Count > 0; }
  bool HasStateImages() const { return StateImages.Count > 0; }
  double PixelScale() const { return FPixelScale; }
  void SetPixelScale(double scale) { FPixelScale = scale < 1 ? 1 : scale; }
  // The width to pick images at from lists with several sizes; 0: the list's own width.
  int32_t ImagesWidth() const { return FImagesWidth; }
  void SetImagesWidth(int32_t value);
  int32_t StateImagesWidth() const { return FStateImagesWidth; }
  void SetStateImagesWidth(int32_t value);
  // The font's pixels per inch (96 unless set): font-scaled sizes and scaled image lists
  // follow it.
  int FontPixelsPerInch() const override { return FFontPixelsPerInch; }
  void SetFontPixelsPerInch(int value) { FFontPixelsPerInch = value > 0 ? std::min(value, 9600) : 96; }
  // The size an image of a kind takes and is drawn at: from `list` (the tree's own list for
  // the kind when nil) at the kind's width setting, the font's pixels per inch and PixelScale.
  TTwigImageSize ImageSize(TTwigImageKind kind, const TTwigImageListInfo* list = nullptr) const;

  // ---- Events -------------------------------------------------------------------------
  TTwigGetImageEvent OnGetImageIndex;
  // When assigned it is asked instead of OnGetImageIndex.
  TTwigGetImageExEvent OnGetImageIndexEx;
  // A text for a node's image (for accessibility tools); nothing in the control asks it.
  std::function<void(TTwigTree* Sender, PTwigNode Node, TTwigImageKind Kind, TColumnIndex Column,
                     std::string& ImageText)>
      OnGetImageText;
  TTwigGetCellIsEmptyEvent OnGetCellIsEmpty;
  TTwigScrollEvent OnScroll;
  // A scroll bar was shown or hidden: Bar is kHorizontalBar or kVerticalBar.
  std::function<void(TTwigTree* Sender, int32_t Bar, bool Show)> OnShowScrollBar;
  TTwigBeforeColumnFitEvent OnBeforeAutoFitColumn;
  TTwigColumnFitEvent OnAfterAutoFitColumn;
  std::function<void(TTwigHeader* Sender, TTwigAutoFitType& Type)> OnBeforeAutoFitColumns;
  std::function<void(TTwigHeader* Sender)> OnAfterAutoFitColumns;
  TTwigMaxWidthEvent OnAfterGetMaxColumnWidth;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, bool& UseTwigColumnWidth)> OnBeforeGetMaxColumnWidth;
  TTwigIncrementalSearchEvent OnIncrementalSearch;
  TTwigGetHintEvent OnGetHint;
  TTwigDragOverEvent OnDragOver;
  TTwigDragDropEvent OnDragDrop;
  std::function<void(TTwigHeader* Sender, const TTwigHeaderHitInfo& HitInfo)> OnHeaderClick, OnHeaderDblClick;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, int32_t OldPosition)> OnHeaderDragged;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, int32_t X, int32_t Y)> OnHeaderDraggedOut;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column)> OnAfterColumnWidthTracking;

  // ---- What the header needs of the tree ------------------------------------------------
  // Headless the client is what SetClientSize gave; the control reports its window's.
  void SetClientSize(int32_t width, int32_t height);
  int32_t ClientWidth() const override { return FClientWidth; }
  // Below the header when the header is shown.
  int32_t ClientHeight() const override;
  int64_t HorizontalOffset() const override { return EffectiveOffsetX(); }
  int64_t HorizontalRange() const override { return FRangeX; }
  // The header mirrors its splitters and tracking by the same rule as the scrolling.
  bool UseRightToLeftAlignment() const override { return BiDiMode != TBiDiMode::bdLeftToRight; }
  // A column following its parent's bidi mode reads as the tree does.
  TBiDiMode TreeBiDiMode() const override { return static_cast<TBiDiMode>(BiDiMode); }
  bool Loading() const override { return TBaseTwigTree::Loading(); }
  bool HasWindow() const override { return HandleAllocated(); }
  bool InUpdate() const override { return UpdateNesting() > 0; }
  int32_t Indent() const override { return static_cast<int32_t>(FIndent); }
  TColumnIndex FocusedColumn() const override { return FocusColumn(); }
  void SetFocusedColumn(TColumnIndex column) override { SetFocusColumn(column); }
  bool ExtendedFocus() const override { return SelectionOptions().Contains(TTwigSelectionOption::toExtendedFocus); }
  TColumnIndex HeaderMainColumn() const override { return FHeader ? FHeader->MainColumn() : NoColumn; }
  TColumnIndex HeaderSortColumn() const override { return FHeader ? FHeader->SortColumn() : NoColumn; }
  TSortDirection HeaderSortDirection() const override {
    return FHeader ? FHeader->SortDirection() : TSortDirection::sdAscending;
  }
  bool AutoSortEnabled() const override { return AutoOptions().Contains(TTwigAutoOption::toAutoSort); }
  void SortTree(TColumnIndex column, TSortDirection direction) override { SortNodes(column, direction, true); }
  void HeaderClicked(const TTwigHeaderHitInfo& info) override {
    if (info.DoubleClick ? OnHeaderDblClick : OnHeaderClick) (info.DoubleClick ? OnHeaderDblClick : OnHeaderClick)(FHeader.get(), info);
  }
  void HeaderDragged(TColumnIndex column, int32_t oldPosition) override {
    if (OnHeaderDragged) OnHeaderDragged(FHeader.get(), column, oldPosition);
  }
  void HeaderDraggedOut(TColumnIndex column, int32_t x, int32_t y) override {
    if (OnHeaderDraggedOut) OnHeaderDraggedOut(FHeader.get(), column, x, y);
  }
  void ColumnWidthTracked(TColumnIndex column) override {
    if (OnAfterColumnWidthTracking) OnAfterColumnWidthTracking(FHeader.get(), column);
  }
  void AutoFitColumnRange(int32_t first, int32_t last) override {
    AutoFitColumns(TTwigAutoFitType::twaUseColumnOption, first, last);
  }
  void ColumnResized(TColumnIndex column) override;
  void UpdateHorizontalScrollBar() override { UpdateHorizontalScrollBar(false); }
  void MainColumnChanged() override;
  int32_t HeaderHeight() const;  // 0 when the header is hidden

  // ---- Geometry -----------------------------------------------------------------------
  bool ColumnsInUse() const { return FHeader && FHeader->Columns().Count() > 0; }
  PTwigNode NodeAtY(int64_t y, bool relative, int64_t* nodeTop = nullptr);
  // Client coordinates (below the header).
  PTwigNode GetNodeAt(int32_t x, int32_t y) { (void)x; return NodeAtY(y, true); }
  TTwigRect NodeDisplayRect(PTwigNode node, TColumnIndex column, bool textOnly, bool unclipped = false);
  virtual void HitTestAt(int32_t x, int32_t y, bool relative, THitInfo& hitInfo);
  THitInfo GetHitTestInfoAt(int32_t x, int32_t y, bool relative = true) {
    THitInfo info;
    HitTestAt(x, y, relative, info);
    return info;
  }
  virtual void ResolveHitPositionLTR(THitInfo& hitInfo, int32_t offset, int32_t right, TAlignment alignment);
  virtual void ResolveHitPositionRTL(THitInfo& hitInfo, int32_t offset, int32_t right, TAlignment alignment);
  virtual int32_t MaxColumnWidth(TColumnIndex column, bool useTwigColumnWidth = false);
  // Checks painted in the rows.
  bool ChecksShown() const;
  bool HasNodeImage(PTwigNode node, TTwigImageKind kind, TColumnIndex column);
  // The index of a node's image, -1 for none; `list` receives the list it is drawn from.
  int32_t FetchImageIndex(PTwigNode node, TTwigImageKind kind, TColumnIndex column, bool* ghosted = nullptr,
                          const TTwigImageListInfo** list = nullptr);
  virtual std::string FireGetImageText(PTwigNode node, TTwigImageKind kind, TColumnIndex column) {
    std::string text;
    if (OnGetImageText) OnGetImageText(this, node, kind, column, text);
    return text;
  }

  // ---- Scrolling ----------------------------------------------------------------------
  int64_t OffsetXValue() const { return OffsetX; }
  int64_t OffsetYValue() const { return OffsetY; }
  int64_t EffectiveOffsetX() const;
  int64_t RangeX() const { return FRangeX; }
  // Right to left, content narrower than the client sits at its right edge: the header's
  // width less the content range, else 0.
  int32_t RightToLeftOffset() const override;
  // How far the rows' columns move right: the right-to-left offset, only for a right-to-left
  // tree with columns (without columns the one cell spans the client already).
  int32_t RowShiftX() const { return UseRightToLeftAlignment() && ColumnsInUse() ? RightToLeftOffset() : 0; }
  virtual bool SetScrollOffset(int64_t x, int64_t y);
  void SetOffsetX(int64_t x) { SetScrollOffset(x, OffsetY); }
  void SetOffsetY(int64_t y) { SetScrollOffset(OffsetX, y); }
  void UpdateHorizontalRange();
  void UpdateRanges();
  virtual int32_t MaxRightExtent();
  void UpdateVerticalScrollBar(bool repaint) override;
  virtual void UpdateHorizontalScrollBar(bool repaint);
  void UpdateScrollBars(bool repaint) override;
  bool VerticalBarShown() const { return FVerticalBarShown; }
  bool HorizontalBarShown() const { return FHorizontalBarShown; }
  // What each bar (kHorizontalBar, kVerticalBar) was last given.
  const TScrollBarInfo& ScrollBarInfo(int32_t bar) const { return FBarInfo[bar == kVerticalBar ? 1 : 0]; }
  bool ScrollNodeIntoView(PTwigNode node, bool center, bool horizontally = false);
  bool ScrollColumnIntoView(TColumnIndex column, bool center);
  PTwigNode TopNode();
  void SetTopNode(PTwigNode node);
  PTwigNode BottomNode();
  void ScrollNodeToBottom(PTwigNode node);
  // A scroll bar request; vertical or horizontal.
  void HandleScroll(bool vertical, TScrollCode code, int64_t trackPosition = 0);
  // A wheel turn in the platform's units (120 per notch); Shift and Ctrl change its meaning.
  void HandleMouseWheel(int32_t wheelDelta, bool shift, bool ctrl, int32_t wheelLines = 3);
  TScrollDirections ComputeScrollDirections(int32_t x, int32_t y, uint64_t now);
  // Auto-scrolling near the edges while a rubber band is drawn or something is dragged over
  // the tree; points in control coordinates (the header at the top).
  bool CanAutoScroll() const;
  void StartAutoScroll(int32_t x, int32_t y);
  void StopAutoScroll();
  virtual void TimerScroll();
  TScrollDirections PendingScrollDirections() const { return ScrollDirections; }
  // Timer 4 ran out: the first time after the delay, then at every interval.
  void AutoScrollTimer();
  void TimerFired(int id) override;

  // ---- Keyboard -----------------------------------------------------------------------
  // A key before the tree handles it: the handler may change it, or end the handling.
  std::function<void(TTwigTree* Sender, TTwigKey& Key, TTwigShiftState& Shift, bool& DoDefault)> OnKeyAction;
  // F1: the help context of the focused node, else of its parents, else HelpContext.
  std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, int32_t& HelpContext)> OnGetHelpContext;
  int32_t HelpContext = 0;
  // The application's help, opened for a context.
  std::function<void(TTwigTree* Sender, int32_t HelpContext)> OnHelp;
  // A key pressed; true when the tree used it.
  virtual bool KeyDown(TTwigKey key, TTwigShiftState shift);
  virtual bool KeyUp(TTwigKey key, TTwigShiftState shift);
  // Text typed while a search is pending.
  void KeyChar(const std::string& text);
  virtual void HandleIncrementalSearch(const std::string& text);
  // The search timeout ran out (timer 7).
  void StopIncrementalSearch();
  const std::string& SearchBuffer() const { return FSearchBuffer; }
  void FocusLost();

  // ---- Mouse --------------------------------------------------------------------------
  TTwigNodeClickEvent OnNodeClick, OnNodeDblClick;
  TTwigColumnClickEvent OnColumnClick, OnColumnDblClick;
  TTwigHotNodeEvent OnHotChange;
  TTwigGetCursorEvent OnGetCursor;
  TTwigNotifyEvent OnMouseEnter, OnMouseLeave;
  TTwigCanSplitterResizeNodeEvent OnCanSplitterResizeNode;
  TTwigNodeHeightTrackingEvent OnNodeHeightTracking;
  TTwigNodeHeightDblClickResizeEvent OnNodeHeightDblClickResize;
  TTwigDragAllowedEvent OnDragAllowed;
  TTwigPopupEvent OnGetPopupMenu;
  TTwigColumnResizeEvent OnColumnResize;
  // The cursor over a hot node under toHotTrack.
  TTwigCursor HotCursor = crDefault;
  // The menu of the whole tree; without it OnGetPopupMenu is asked per node.
  TTwigPopupMenu* PopupMenu = nullptr;
  TTwigDragMode DragMode = TTwigDragMode::dmManual;
  // The cursor the last mouse move asked for.
  TTwigCursor Cursor() const { return FCursor; }
  // Whether the last press may start a drag once the pointer moves far enough.
  bool PressMayDrag() const { return FPressMayDrag; }
  void FireMouseEnter() {
    if (OnMouseEnter) OnMouseEnter(this);
  }
  void FireMouseLeave();
  // Where the pointer rests, in control coordinates; false while it is not over the control.
  // Headless the point of the last move the tree was given, until the pointer left.
  virtual bool PointerPosition(TTwigPoint& p) const;
  bool CanSplitterResizeNode(TTwigPoint p, PTwigNode node, TColumnIndex column);
  virtual void UpdateHotNode(int32_t x, int32_t y);
  // The pointer lies exactly on the hot node's expand button (under toHotTrack): the button
  // is drawn hot only then.
  bool HotButtonHit() const { return FHotButtonHit; }
  TTwigPopupMenu* FireGetPopupMenu(PTwigNode node, TColumnIndex column, TTwigPoint p);
  bool HasPopupMenu(PTwigNode node, TColumnIndex column, TTwigPoint p);
  // Shows the menu OnGetPopupMenu gives for the node (or its parents) at a control point.
  virtual void PopupNodeMenu(PTwigNode node, TColumnIndex column, TTwigPoint p);
  PTwigNode HeightTrackNode() const { return FHeightTrackNode; }
  // Client coordinates; button 1 left, 2 middle, 3 right.
  virtual void MouseDown(int32_t x, int32_t y, int button, TTwigShiftState shift);
  virtual void MouseUp(int32_t x, int32_t y, int button, TTwigShiftState shift);
  virtual void MouseMove(int32_t x, int32_t y, TTwigShiftState shift);
  PTwigNode CheckNode() const { return FCheckNode; }
  // The rubber band in tree coordinates (unordered corners), while one is drawn.
  const TTwigRect& SelectionRect() const { return FSelectionRect; }
  bool CalculateSelectionRect(int32_t x, int32_t y);
  bool HandleDrawSelection();

  // ---- Drag and drop ------------------------------------------------------------------
  // A drag over this tree from a source tree (this one for a drag inside it), at a point of
  // the control; the answer is whether the drop would be accepted.
  bool DragOver(TTwigTree* source, int32_t x, int32_t y, TDragState state, TTwigShiftState shift);
  void DragLeave();
  // The drop: OnDragDrop decides what happens to the nodes.
  void DragDrop(TTwigTree* source, int32_t x, int32_t y, TTwigShiftState shift);
  // The expand timer ran out over a collapsed drop target.
  void DragExpand();
  // After a drag ended or was cancelled: the drag states go.
  void FinishDrag();
  virtual TDropMode ComputeDropMode(int32_t x, int32_t y, const THitInfo& hit, const TTwigRect& nodeRect);
  TDropMode LastDropMode() const { return FLastDropMode; }
  // Milliseconds of a monotonic clock; auto-scroll and expand delays count with it.
  virtual uint64_t TickCount() const;

  // ---- The header's own events: tracking, asking, mouse, cursor, menu, check boxes ----------
  // Sender is the header; asking events start with Allowed true. Points are in the control's
  // coordinates (the header at the top).
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, TTwigShiftState Shift)> OnBeforeColumnWidthTracking;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, TTwigShiftState Shift, TTwigPoint& TrackPoint,
                     TTwigPoint P, bool& Allowed)>
      OnColumnWidthTracking;
  std::function<void(TTwigHeader* Sender, TTwigShiftState Shift)> OnBeforeHeaderHeightTracking;
  std::function<void(TTwigHeader* Sender, TTwigPoint& P, TTwigShiftState Shift, bool& Allowed)>
      OnHeaderHeightTracking;
  std::function<void(TTwigHeader* Sender)> OnAfterHeaderHeightTracking;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, TTwigShiftState Shift, TTwigPoint P, bool& Allowed)>
      OnColumnWidthDblClickResize;
  std::function<void(TTwigHeader* Sender, TTwigPoint& P, TTwigShiftState Shift, bool& Allowed)>
      OnHeaderHeightDblClickResize;
  std::function<void(TTwigHeader* Sender, TTwigPoint P, TColumnIndex Column, bool& Allowed)>
      OnCanSplitterResizeColumn;
  std::function<void(TTwigHeader* Sender, TTwigPoint P, bool& Allowed)> OnCanSplitterResizeHeader;
  std::function<void(TTwigHeader* Sender, TColumnIndex Column, bool& Allowed)> OnHeaderDragging;
  std::function<void(TTwigHeader* Sender, TTwigCursor& Cursor)> OnGetHeaderCursor;
  // Button 1 left, 2 middle, 3 right.
  std::function<void(TTwigHeader* Sender, int Button, TTwigShiftState Shift, int32_t X, int32_t Y)>
      OnHeaderMouseDown, OnHeaderMouseUp;
  std::function<void(TTwigHeader* Sender, TTwigShiftState Shift, int32_t X, int32_t Y)> OnHeaderMouseMove;
  void HeaderBeforeColumnWidthTracking(TColumnIndex column, TTwigShiftState shift) override;
  bool HeaderColumnWidthTracking(TColumnIndex column, TTwigShiftState shift, TTwigPoint& trackPoint,
                                 TTwigPoint p) override;
  void HeaderBeforeHeightTracking(TTwigShiftState shift) override;
  bool HeaderHeightTracking(TTwigPoint& p, TTwigShiftState shift) override;
  void HeaderAfterHeightTracking() override;
  bool HeaderColumnWidthDblClickResize(TColumnIndex column, TTwigPoint p, TTwigShiftState shift) override;
  bool HeaderHeightDblClickResize(TTwigPoint& p, TTwigShiftState shift) override;
  bool HeaderCanSplitterResizeColumn(TTwigPoint p, TColumnIndex column) override;
  bool HeaderCanSplitterResizeHeader(TTwigPoint p) override;
  bool HeaderDraggingAllowed(TColumnIndex column) override;
  void HeaderGetCursor(TTwigCursor& cursor) override;
  void HeaderMouseDown(int button, TTwigShiftState shift, int32_t x, int32_t y) override;
  void HeaderMouseMove(TTwigShiftState shift, int32_t x, int32_t y) override;
  void HeaderMouseUp(int button, TTwigShiftState shift, int32_t x, int32_t y) override;
  TTwigPopupMenu* HeaderPopupMenuFor(TColumnIndex column, TTwigPoint p) override;
  void ShowHeaderPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) override;
  // A left click on a column's check box: its check state moves on as a node's would.
  void UpdateColumnCheckState(TColumnIndex column) override;

  // ---- Drag start and end, focus entry ----------------------------------------------------
  // A drag from this tree starts: OnStartDrag may hand in an object of the application's own
  // (DragObject, the tree keeps it until the drag ends; tsUserDragObject while it does).
  std::function<void(TTwigTree* Sender, TTwigDragObject*& DragObject)> OnStartDrag;
  // A drag from this tree ended: the tree it was dropped on (nil: none, or another widget)
  // and the pointer in control coordinates.
  std::function<void(TTwigTree* Sender, TTwigTree* Target, int32_t X, int32_t Y)> OnEndDrag;
  TTwigDragObject* DragObject() const { return FDragObject; }
  void DoStartDrag();
  // Raises OnEndDrag, then FinishDrag.
  void DoEndDrag(TTwigTree* target, int32_t x, int32_t y);
  // The control became the focused one: the selection a tree must always have is made.
  void FocusGained();

  // ---- Hints ----------------------------------------------------------------------------
  // The control's own hint text.
  std::string Hint;
  // The hint for the pointer at a point of the control (the header at the top).
  TTwigHintResult HintShow(int32_t x, int32_t y, TTwigHintRequest& request);
  void ClearLastHintRect() { FLastHintRect = {}; }
  const TTwigRect& LastHintRect() const { return FLastHintRect; }
  // Owner-drawn hints: the kind of a node's hint, the size an owner-drawn one takes, and its
  // drawing (the window layer passes its canvas).
  std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, TTwigHintKind& Kind)> OnGetHintKind;
  std::function<void(TTwigTree* Sender, PTwigNode Node, TColumnIndex Column, TTwigRect& R)> OnGetHintSize;
  virtual TTwigHintKind DefaultHintKind() const { return TTwigHintKind::vhkText; }
  TTwigHintKind FireGetHintKind(PTwigNode node, TColumnIndex column) {
    TTwigHintKind kind = DefaultHintKind();
    if (OnGetHintKind) OnGetHintKind(this, node, column, kind);
    return kind;
  }
  TTwigRect FireGetHintSize(PTwigNode node, TColumnIndex column) {
    TTwigRect r;
    if (OnGetHintSize) OnGetHintSize(this, node, column, r);
    return r;
  }
  virtual std::string FireGetNodeHint(PTwigNode node, TColumnIndex column);
  virtual std::string FireGetNodeTooltip(PTwigNode node, TColumnIndex column);
  // Whether the window the tree sits in is active: hints show then even without focus.
  virtual bool ApplicationActive() const { return true; }
  // The node and column under the pointer changed (a move or a scroll under a resting
  // pointer): the platform asks for the hint there again. Headless nobody asks.
  virtual void RestartHint() {}

  // ---- Header fitting and scaling -----------------------------------------------------
  void AutoFitColumns(TTwigAutoFitType type, TColumnIndex rangeStart = -1, TColumnIndex rangeEnd = -1);
  // The layout at a new resolution: sizes still at their defaults follow the font.
  void AutoAdjustLayout(double xProportion, double yProportion);

  // ---- Painting rules -----------------------------------------------------------------
  virtual void ComputeLineImage(PTwigNode node, TLineImage& lineImage);
  // LineMode lmBands with grid lines: the line image becomes the bands' edges.
  void ComputeBandLineImage(PTwigNode node, TLineImage& lineImage) const;
  bool BandsShown() const {
    return FLineMode == TTwigLineMode::lmBands && (PaintOptions().Contains(TTwigPaintOption::toShowHorzGridLines) ||
                                                   PaintOptions().Contains(TTwigPaintOption::toShowVertGridLines));
  }
  // The vertical anchor of a row's lines, buttons and images, and the button's top.
  virtual void ComputeNodeAlignment(PTwigNode node, int32_t& vAlign, int32_t& buttonY);
  // The button's left edge in a row of the main column.
  int32_t ButtonX(size_t indentSize) const;
  // The row colour of a node: zebra colours by its top-level row, else the background.
  TColor RowColor(PTwigNode node);

  // ---- Cell content hooks (the string tree fills them) ----------------------------------
  virtual int32_t FireGetNodeWidth(PTwigNode /*node*/, TColumnIndex /*column*/) { return 0; }
  virtual int32_t FireGetNodeExtraWidth(PTwigNode /*node*/, TColumnIndex /*column*/) { return 0; }
  virtual bool FireGetCellIsEmpty(PTwigNode node, TColumnIndex column);
  virtual int32_t FireIncrementalSearch(PTwigNode node, const std::string& text);
  // The margins a cell-paint handler gives the cell's content; the control asks its handler,
  // headless there is none.
  virtual TTwigPoint GetCellContentMargin(PTwigNode /*node*/, TColumnIndex /*column*/, TCellMarginSides /*sides*/) {
    return {};
  }

 protected:
  bool HandleAllocated() const override { return FHeadlessWindow; }
  void ScrollIntoView(PTwigNode node, bool center, bool horizontally) override {
    ScrollNodeIntoView(node, center, horizontally);
  }
  bool ColumnFocusable(TColumnIndex column) const override;
  TColumnIndex FirstFocusableColumn() const override;
  bool HeaderHasColumns() const override { return ColumnsInUse(); }
  bool HeaderColumnValid(TColumnIndex column) const override {
    return FHeader && FHeader->Columns().IsValidColumn(column);
  }
  // Scrolls the window's pixels; the control does it, headless nothing is drawn.
  virtual void ScrollWindowContent(int64_t /*dx*/, int64_t /*dy*/) {}
  virtual void InvalidateHeaderArea() {}
  void ScaleHeader(int multiplier, int divider) override { FHeader->ChangeScale(multiplier, divider); }
  virtual void ShowScrollBars(bool /*horizontal*/, bool /*vertical*/) {}
  // The platform's bars are made with the window; ours follow a changed style at once.
  void RecreateWindow() override { UpdateScrollBars(true); }
  // Hands a bar its settings and answers the position it keeps: a platform bar clamps it to
  // 0..Max - Page, and its answer wins. Headless the bar is this clamp.
  virtual int64_t SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info);
  // The horizontal bar's height, which its hiding gives back to the rows (0 headless).
  virtual int32_t HorizontalBarHeight() const { return 0; }

  // Before the header: building it asks for font-scaled sizes.
  int FFontPixelsPerInch = 96;
  std::unique_ptr<TTwigHeader> FHeader;
  TTwigOptionsHost FOptionsHost;
  TTwigColors FColors;
  TScrollBarOptions FScrollBarOptions;
  TScrollDirections ScrollDirections;
  uint64_t AutoScrollStart = 0;
  TTwigPoint FAutoScrollPoint;  // the pointer as last seen by the auto-scroll
  // The edge zones the point lies in, without the first wait.
  TScrollDirections EdgeDirections(int32_t x, int32_t y) const;
  void ReleaseNode(PTwigNode node) override;
  // Platform beep for a search that found nothing.
  virtual void Beep() {}
  // Shows a context menu at a control point ((-1, -1): where the pointer is).
  virtual void ShowPopupMenu(TTwigPopupMenu* /*menu*/, TTwigPoint /*p*/) {}
  // Applies the cursor a mouse move asked for.
  virtual void ApplyCursor(TTwigCursor /*cursor*/) {}
  // The option sets, where Assign copies them.
  virtual void AssignTreeOptions(const TTwigTree& source);

 private:
  int32_t NodeLevelsShown(PTwigNode node, bool& shown);

  uint32_t FIndent;
  int32_t FMargin, FTextMargin, FButtonSize;
  TAlignment FAlignment = TAlignment::taLeftJustify;
  TTwigLineMode FLineMode = TTwigLineMode::lmNormal;
  uint32_t FSelectionCurveRadius = 0;
  TCheckImageKind FCheckImageKind = TCheckImageKind::ckSystem;
  uint32_t FAnimationDuration = 200;
  std::string FEmptyListMessage;
  uint32_t FAutoScrollInterval = 1;
  TTwigIncrementalSearch FIncrementalSearch = TTwigIncrementalSearch::isNone;
  double FPixelScale = 1;
  int32_t FImagesWidth = 0, FStateImagesWidth = 0;
  int32_t FClientWidth = 200, FClientHeight = 100;
  bool FHeadlessWindow = false;
  int64_t FRangeX = 0;
  bool FVerticalBarShown = false, FHorizontalBarShown = false;
  TScrollBarInfo FBarInfo[2];
  // The widest content of the rows in view, as MaxRightExtent, over extraHeight more rows.
  int32_t RightExtentOver(int32_t extraHeight);
  // Records a bar's shown state; a change reaches ShowScrollBars and OnShowScrollBar.
  void SetBarShown(int32_t bar, bool show);
  TTwigRect FLastHintRect;
  TTwigRect FSelectionRect, FLastSelectionRect;
  bool FDrawSelCtrl = false;
  TDropMode FLastDropMode = TDropMode::dmNowhere;
  PTwigNode FLastDropTarget = nullptr;
  TTwigDragObject* FDragObject = nullptr;
  std::string FSearchBuffer;
  PTwigNode FLastSearchNode = nullptr;
  PTwigNode FCheckNode = nullptr;
  TTwigCursor FCursor = crDefault;
  TTwigPoint FPointer;
  bool FPointerOver = false;
  // After a scroll the rows under a resting pointer changed: hot tracking follows them.
  void HotTrackPointer();
  bool FHotButtonHit = false;
  // The node and column last under the pointer, as far as hot tracking saw them: the hint
  // restarts when either changes. Only compared, never followed.
  PTwigNode FLastHintNode = nullptr;
  TColumnIndex FHotColumn = NoColumn;
  bool FPressMayDrag = false;
  PTwigNode FHeightTrackNode = nullptr;
  TColumnIndex FHeightTrackColumn = NoColumn;
  TTwigPoint FHeightTrackPoint;
  void SetHotNode(PTwigNode node, bool repaint);
  void UpdateCursor(int32_t x, int32_t y);
  void HandleMouseUp(int32_t x, int32_t y, TTwigShiftState shift);
  void HandleMouseDblClick(int32_t x, int32_t y, int button, TTwigShiftState shift, const THitInfo& hit);
  // The node whose edge a splitter hit names: the one above for the upper edge.
  PTwigNode SplitterNode(const THitInfo& hit);
  TCheckState FPendingCheckState = TCheckState::csUncheckedNormal;
};

}  // namespace twiglatch
