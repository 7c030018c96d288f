#pragma once
// The header's columns: each column's widths, position and options, and the collection that
// keeps the display order, lays the columns out, fits the auto-size column and answers which
// column lies at a point. The header holds the collection; the tree reaches them through
// TTwigHeaderOwner, so everything here works without a window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "twiglatch/drawing.h"
#include "twiglatch/imagelist.h"
#include "twiglatch/types.h"

namespace twiglatch {

// Cursors by the platform's numbers: the default, a column being dragged, the splitters and a
// hand.
using TTwigCursor = int32_t;
constexpr TTwigCursor crDefault = 0, crDrag = -12, crHSplit = -14, crVSplit = -15, crHandPoint = -21;
// A context menu handed to the tree or its header; the window layer knows what it holds and
// shows it.
class TTwigPopupMenu {
 public:
  virtual ~TTwigPopupMenu() = default;
};

enum class TTwigColumnOption : uint8_t {
  coAllowClick, coDraggable, coEnabled, coParentBidiMode, coParentColor, coResizable, coShowDropMark,
  coVisible, coAutoSpring, coFixed, coTwigResize, coAllowFocus, coWrapCaption, coUseCaptionAlignment,
  coEditable
};
using TTwigColumnOptions = TTwigSet<TTwigColumnOption, uint16_t>;
constexpr TTwigColumnOptions kDefaultColumnOptions = TTwigColumnOptions::FromBits(0x48ff);

enum class TTwigHeaderOption : uint8_t {
  hoAutoResize, hoColumnResize, hoDblClickResize, hoDrag, hoGroupView, hoHotTrack, hoOwnerDraw, hoShowHint,
  hoShowImages, hoShowSortGlyphs, hoVisible, hoAutoSpring, hoFullRepaintOnResize, hoHeightResize,
  hoHeightDblClickResize, hoHeaderClickAutoSort
};
using TTwigHeaderOptions = TTwigSet<TTwigHeaderOption, uint16_t>;
constexpr TTwigHeaderOptions kDefaultHeaderOptions = TTwigHeaderOptions::FromBits(0x22a);

enum class TTwigTreeColumnStyle : uint8_t { vsText, vsOwnerDraw };
enum class TTwigHeaderStyle : uint8_t { hsThickButtons, hsFlatButtons, hsPlates };
enum class TBiDiMode : uint8_t { bdLeftToRight, bdRightToLeft, bdRightToLeftNoAlign, bdRightToLeftReadingOnly };
enum class TTwigHeaderColumnLayout : uint8_t { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
enum class TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };
using TColor = int32_t;
constexpr TColor clWindow = static_cast<TColor>(0x80000005);

enum class TTwigHeaderHitPosition : uint8_t { hhiNoWhere, hhiOnColumn, hhiOnIcon, hhiOnCheckbox };
using TTwigHeaderHitPositions = TTwigSet<TTwigHeaderHitPosition, uint8_t>;
// A click on the header: where, with which button and keys, on which column.
struct TTwigHeaderHitInfo {
  int32_t X = 0, Y = 0;
  int Button = 1;  // 1 left, 2 middle, 3 right
  bool Shift = false, Ctrl = false, Alt = false, DoubleClick = false;
  TColumnIndex Column = NoColumn;
  TTwigHeaderHitPositions HitPosition;
};

// What the columns and the header need of the tree.
class TTwigHeaderOwner {
 public:
  virtual ~TTwigHeaderOwner() = default;
  virtual int32_t ClientWidth() const = 0;
  virtual int32_t ClientHeight() const = 0;
  virtual int32_t ControlWidth() const { return ClientWidth(); }
  virtual int64_t HorizontalOffset() const { return 0; }
  // The width the tree's content spans (the columns' total width).
  virtual int64_t HorizontalRange() const { return INT64_MAX; }
  virtual int32_t RightToLeftOffset() const { return 0; }
  virtual bool UseRightToLeftAlignment() const { return false; }
  virtual bool Loading() const { return false; }
  virtual bool Destroying() const { return false; }
  virtual bool HasWindow() const { return false; }
  virtual bool InUpdate() const { return false; }
  virtual int32_t Indent() const { return 18; }
  virtual int FontPixelsPerInch() const { return 96; }
  virtual TBiDiMode TreeBiDiMode() const { return TBiDiMode::bdLeftToRight; }
  virtual TColor TreeColor() const { return clWindow; }
  virtual TColumnIndex FocusedColumn() const = 0;
  virtual void SetFocusedColumn(TColumnIndex column) = 0;
  virtual bool ExtendedFocus() const { return false; }
  // Notifications.
  virtual void ColumnResized(TColumnIndex /*column*/) {}
  virtual void ColumnsStructureChanged() {}
  virtual void UpdateHorizontalScrollBar() {}
  virtual void InvalidateTree() {}
  virtual void InvalidateHeader(TColumnIndex /*column*/) {}
  virtual void HeaderHeightChanged() {}
  virtual void MainColumnChanged() {}
  // Header input the tree reports as its events.
  virtual void HeaderClicked(const TTwigHeaderHitInfo& /*info*/) {}
  virtual void HeaderDragged(TColumnIndex /*column*/, int32_t /*oldPosition*/) {}
  virtual void HeaderDraggedOut(TColumnIndex /*column*/, int32_t /*x*/, int32_t /*y*/) {}
  virtual void ColumnWidthTracked(TColumnIndex /*column*/) {}
  // Pixels the mouse moves before a press becomes a drag.
  virtual int32_t DragThreshold() const { return 4; }
  // Fits the columns at the display positions to their content (a double click on a splitter).
  virtual void AutoFitColumnRange(int32_t /*first*/, int32_t /*last*/) {}
  // Sorting the whole tree when the sort column or direction changes.
  virtual bool AutoSortEnabled() const { return false; }
  virtual void SortTree(TColumnIndex /*column*/, TSortDirection /*direction*/) {}

  // ---- The header's tracking, asking and mouse events, which the tree raises ----------------
  // Asking ones answer whether the step is allowed (true unless a handler says otherwise).
  virtual void HeaderBeforeColumnWidthTracking(TColumnIndex /*column*/, TTwigShiftState /*shift*/) {}
  virtual bool HeaderColumnWidthTracking(TColumnIndex /*column*/, TTwigShiftState /*shift*/,
                                         TTwigPoint& /*trackPoint*/, TTwigPoint /*p*/) {
    return true;
  }
  virtual void HeaderBeforeHeightTracking(TTwigShiftState /*shift*/) {}
  virtual bool HeaderHeightTracking(TTwigPoint& /*p*/, TTwigShiftState /*shift*/) { return true; }
  virtual void HeaderAfterHeightTracking() {}
  virtual bool HeaderColumnWidthDblClickResize(TColumnIndex /*column*/, TTwigPoint /*p*/, TTwigShiftState /*shift*/) {
    return true;
  }
  virtual bool HeaderHeightDblClickResize(TTwigPoint& /*p*/, TTwigShiftState /*shift*/) { return true; }
  virtual bool HeaderCanSplitterResizeColumn(TTwigPoint /*p*/, TColumnIndex /*column*/) { return true; }
  virtual bool HeaderCanSplitterResizeHeader(TTwigPoint /*p*/) { return true; }
  virtual bool HeaderDraggingAllowed(TColumnIndex /*column*/) { return true; }
  virtual void HeaderGetCursor(TTwigCursor& /*cursor*/) {}
  virtual void HeaderMouseDown(int /*button*/, TTwigShiftState /*shift*/, int32_t /*x*/, int32_t /*y*/) {}
  virtual void HeaderMouseMove(TTwigShiftState /*shift*/, int32_t /*x*/, int32_t /*y*/) {}
  virtual void HeaderMouseUp(int /*button*/, TTwigShiftState /*shift*/, int32_t /*x*/, int32_t /*y*/) {}
  // The menu for a column of the header (nil: none) and showing one at a point.
  virtual TTwigPopupMenu* HeaderPopupMenuFor(TColumnIndex /*column*/, TTwigPoint /*p*/) { return nullptr; }
  virtual void ShowHeaderPopupMenu(TTwigPopupMenu* /*menu*/, TTwigPoint /*p*/) {}
  // A left click on a column's check box: the column's check state moves on.
  virtual void UpdateColumnCheckState(TColumnIndex /*column*/) {}
  // The tree's font (a Pango description; empty: the theme's), for a header with ParentFont.
  virtual std::string TreeFontDescription() const { return {}; }
};

class TTwigTreeColumns;
class TTwigHeader;


class TTwigTreeColumn {
 public:
  explicit TTwigTreeColumn(TTwigTreeColumns& owner);
  virtual ~TTwigTreeColumn() = default;

  TColumnIndex Index() const { return FIndex; }
  std::string GetDisplayName() const;
  // Copies the source's values, its options last: while the values are copied the options
  // are empty, so parent colour and direction do not overwrite them.
  void Assign(const TTwigTreeColumn& source);
  // The values Assign copies are all equal (the caption alignment as it takes effect).
  bool Equals(const TTwigTreeColumn& other) const;
  // The column's cell in the header band: from its left edge as laid out (no scroll offset),
  // its width wide, as high as the header.
  TTwigRect GetRect() const;

  const std::string& Text() const { return FText; }
  void SetText(const std::string& value);
  const std::string& CaptionText() const { return FCaptionText; }
  void SetCaptionText(const std::string& value) { FCaptionText = value; }
  std::string Hint, GroupText;

  // Left edge as the header shows it: scrolled unless fixed.
  int32_t Left() const;
  int32_t StoredLeft() const { return FLeft; }
  void GetAbsoluteBounds(int32_t& left, int32_t& right) const {
    left = FLeft;
    right = FLeft + FWidth;
  }
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t value);
  int32_t LastWidth() const { return FLastWidth; }
  void RestoreLastWidth();
  int32_t MinWidth() const { return FMinWidth; }
  void SetMinWidth(int32_t value);
  int32_t MaxWidth() const { return FMaxWidth; }
  void SetMaxWidth(int32_t value);
  int32_t Position() const { return FPosition; }
  void SetPosition(int32_t value);
  int32_t Margin() const { return FMargin; }
  void SetMargin(int32_t value);
  int32_t Spacing = 3;
  TTwigColumnOptions Options() const { return FOptions; }
  void SetOptions(TTwigColumnOptions value);
  bool Fixed() const { return FOptions.Contains(TTwigColumnOption::coFixed); }
  void SetFixed(bool on);
  bool Visible() const { return FOptions.Contains(TTwigColumnOption::coVisible); }
  void SetVisible(bool on);
  bool VisibleFixed() const { return Visible() && Fixed(); }

  TColor Color() const { return FColor; }
  void SetColor(TColor value);
  TBiDiMode BiDiMode() const { return FBiDiMode; }
  void SetBiDiMode(TBiDiMode value);
  bool UseRightToLeftReading() const { return FBiDiMode != TBiDiMode::bdLeftToRight; }
  TAlignment Alignment = TAlignment::taLeftJustify;
  TAlignment CaptionAlignment() const { return FCaptionAlignment; }
  void SetCaptionAlignment(TAlignment value);
  TAlignment GetEffectiveCaptionAlignment() const {
    return FOptions.Contains(TTwigColumnOption::coUseCaptionAlignment) ? FCaptionAlignment : Alignment;
  }
  void ParentBiDiModeChanged();
  void ParentColorChanged();

  TTwigTreeColumnStyle Style = TTwigTreeColumnStyle::vsText;
  int32_t ImageIndex = -1;
  TTwigHeaderColumnLayout Layout = TTwigHeaderColumnLayout::blGlyphLeft;
  int64_t Tag = 0;
  bool BonusPixel = false;
  float SpringRest = 0;
  bool CheckBox = false;
  // Where the header glyph or check box was last painted (header coordinates), if it was.
  TTwigRect ImageRect;
  bool HasImage = false;
  TCheckType CheckType = TCheckType::ctCheckBox;
  TCheckState CheckState = TCheckState::csUncheckedNormal;
  TSortDirection DefaultSortDirection = TSortDirection::sdAscending;

 private:
  friend class TTwigTreeColumns;
  void Changed();
  TTwigTreeColumns& FOwner;
  TColumnIndex FIndex = 0;
  std::string FText, FCaptionText;
  int32_t FLeft = 0, FWidth = 50, FPosition = 0, FMinWidth = 10, FMaxWidth = 10000, FMargin = 4;
  int32_t FLastWidth = 50;
  TTwigColumnOptions FOptions = kDefaultColumnOptions;
  TColor FColor = clWindow;
  TBiDiMode FBiDiMode = TBiDiMode::bdLeftToRight;
  TAlignment FCaptionAlignment = TAlignment::taLeftJustify;
};

class TTwigTreeColumns {
 public:
  explicit TTwigTreeColumns(TTwigHeader& header);
  ~TTwigTreeColumns();

  TTwigHeader& Header() const { return FHeader; }
  TTwigHeaderOwner& Tree() const;
  // The same number of columns in the same display order, each equal to its counterpart.
  bool Equals(const TTwigTreeColumns& other) const;
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TTwigTreeColumn& operator[](TColumnIndex i) const { return *FItems[static_cast<size_t>(i)]; }
  TTwigTreeColumn& Add();
  // Columns like the source's, in the source's display order.
  void Assign(const TTwigTreeColumns& source);
  void Delete(TColumnIndex index);
  void Clear();
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  bool InUpdate() const { return FUpdateCount > 0; }
  bool IsValidColumn(TColumnIndex c) const { return c >= 0 && c < Count(); }

  TColumnIndex ColumnAtPosition(int32_t position) const;
  TColumnIndex ColumnFromPosition(int32_t x, int32_t y, bool relative = true) const;
  TColumnIndex GetColumnAndBounds(int32_t x, int32_t& left, int32_t& right, bool relative = true) const;
  void GetColumnBounds(TColumnIndex column, int32_t& left, int32_t& right) const;
  TColumnIndex GetFirstVisibleColumn(bool needFocus = false) const;
  TColumnIndex GetLastVisibleColumn(bool needFocus = false) const;
  TColumnIndex GetNextColumn(TColumnIndex c) const;
  TColumnIndex GetPreviousColumn(TColumnIndex c) const;
  TColumnIndex GetNextVisibleColumn(TColumnIndex c, bool needFocus = false) const;
  TColumnIndex GetPreviousVisibleColumn(TColumnIndex c, bool needFocus = false) const;
  int32_t GetVisibleFixedWidth() const;
  int32_t TotalWidth() const;
  int32_t GetScrollWidth() const;
  bool HasGroupText() const;
  void AnimatedResize(TColumnIndex c, int32_t width);
  void ReorderColumns(bool rightToLeft);
  void LoadPositions();
  void UpdatePositions(bool force = false);
  void AdjustAutoSize(TColumnIndex current, bool force = false);
  const std::vector<int32_t>& PositionToIndex() const { return FPositionToIndex; }

  int32_t DefaultWidth = 50;
  TColumnIndex HoverIndex = NoColumn, DownIndex = NoColumn, TrackIndex = NoColumn, ClickIndex = NoColumn;
  TColumnIndex DragIndex = NoColumn, DropTarget = NoColumn;
  bool CheckBoxHit = false, DropBefore = false;
  bool Clearing() const { return FClearing; }
  bool NeedPositionsFix() const { return FNeedPositionsFix; }

 private:
  friend class TTwigTreeColumn;
  void FixPositions();
  void MovePosition(TTwigTreeColumn& column, int32_t position);
  void Update(TTwigTreeColumn* item);
  void RemovedColumn(TColumnIndex index);

  TTwigHeader& FHeader;
  std::vector<std::unique_ptr<TTwigTreeColumn>> FItems;
  std::vector<int32_t> FPositionToIndex;
  uint32_t FUpdateCount = 0;
  bool FNeedPositionsFix = false, FClearing = false;
};

struct TTwigFixedAreaConstraints {
  uint8_t MaxHeightPercent() const { return FMaxHeight; }
  uint8_t MaxWidthPercent() const { return FMaxWidth; }
  uint8_t MinHeightPercent() const { return FMinHeight; }
  uint8_t MinWidthPercent() const { return FMinWidth; }
  void SetMaxHeightPercent(uint8_t v);
  void SetMaxWidthPercent(uint8_t v);
  void SetMinHeightPercent(uint8_t v);
  void SetMinWidthPercent(uint8_t v);
  // The four values, then one change notification.
  void Assign(const TTwigFixedAreaConstraints& source);
  std::function<void()> OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange();
  }
  uint8_t FMaxHeight = 0, FMaxWidth = 0, FMinHeight = 0, FMinWidth = 0;
};

// The part of the header the columns depend on; input, spring and painting build on it.
// A Pango font description with its size (points, or pixels with "px") scaled by m / d;
// one without a size is returned as it is.
std::string ScaledFontDescription(const std::string& description, int m, int d);

class TTwigHeader {
 public:
  explicit TTwigHeader(TTwigHeaderOwner& owner);
  virtual ~TTwigHeader();
  TTwigHeaderOwner& Tree() const { return FOwner; }
  TTwigTreeColumns& Columns() { return *FColumns; }
  const TTwigTreeColumns& Columns() const { return *FColumns; }
  int FontScaled(int value) const { return value * FOwner.FontPixelsPerInch() / 96; }
  // The source's columns, sizes, options, sort state, images and constraints.
  void Assign(const TTwigHeader& source);

  TTwigHeaderOptions Options() const { return FOptions; }
  void SetOptions(TTwigHeaderOptions value);
  TColumnIndex AutoSizeIndex() const { return FAutoSizeIndex; }
  void SetAutoSizeIndex(TColumnIndex value);
  TColumnIndex MainColumn() const;
  void SetMainColumn(TColumnIndex value);
  TColumnIndex SortColumn() const { return FSortColumn; }
  void SetSortColumn(TColumnIndex value);
  TSortDirection SortDirection() const { return FSortDirection; }
  void SetSortDirection(TSortDirection value);
  int32_t Height() const { return FHeight; }
  void SetHeight(int32_t value);
  TTwigHeaderStyle Style() const { return FStyle; }
  void SetStyle(TTwigHeaderStyle value);
  TColor Background() const { return FBackground; }
  void SetBackground(TColor value);
  int32_t MinHeight() const { return FMinHeight; }
  void SetMinHeight(int32_t value);
  int32_t MaxHeight() const { return FMaxHeight; }
  void SetMaxHeight(int32_t value);
  int32_t DefaultHeight() const { return FDefaultHeight; }
  void SetDefaultHeight(int32_t value);
  TTwigFixedAreaConstraints FixedAreaConstraints;
  bool IsFixedColumn(TColumnIndex c) const;
  // The list the header glyphs come from (borrowed; nil: none) and the width to pick them at
  // from a list with several sizes (0: the list's own).
  const TTwigImageListInfo* Images() const { return FImages; }
  void SetImages(const TTwigImageListInfo* value);
  int32_t ImagesWidth() const { return FImagesWidth; }
  void SetImagesWidth(int32_t value);

  // Keeps the visible fixed columns inside the fixed-area width limits.
  void ApplyConstraints();
  // Spreads a width change over the qualifying columns of an index range; the width applied.
  int32_t ResizeColumns(int32_t changeBy, TColumnIndex rangeStart, TColumnIndex rangeEnd,
                        TTwigColumnOptions options = {TTwigColumnOption::coVisible});
  // Hands a change of the header's width to the auto-spring columns.
  void UpdateSpringColumns(int32_t headerWidth);
  void RestoreColumns();
  // Its own font, its height and the columns' widths at a new scale m / d.
  void ChangeScale(int m, int d);
  // Sizes that differ from their defaults follow a change of resolution.
  void AutoAdjustLayout(double xProportion, double yProportion);
  // Mouse input on the header, in the control's coordinates (the header at the top). True
  // when the header took the event; a move only while it tracks or drags or shows a cursor of
  // its own, so the rows still hear of the pointer over a caption.
  bool InHeader(int32_t x, int32_t y) const;
  bool InHeaderSplitterArea(int32_t x, int32_t y) const;
  TColumnIndex DetermineSplitterIndex(int32_t x, int32_t y);
  // The column pressed at a point (none in the group row), and whether its check box was.
  void DetermineDownIndex(int32_t x, int32_t y);
  bool MouseDown(int32_t x, int32_t y, int button, bool doubleClick = false, TTwigShiftState shift = {});
  bool MouseMove(int32_t x, int32_t y, TTwigShiftState shift = {});
  bool MouseUp(int32_t x, int32_t y, int button, TTwigShiftState shift = {});
  // The cursor for the pointer at a point: a splitter's while tracking or over one (with its
  // tracking allowed), the drag cursor while a column is dragged, as OnGetHeaderCursor leaves
  // it; crDefault elsewhere.
  TTwigCursor CursorAt(int32_t x, int32_t y);
  // The menu a right click in the header shows; without it the tree is asked per column.
  TTwigPopupMenu* PopupMenu = nullptr;
  // The font captions are drawn with (a Pango description; empty: the theme's). Setting it
  // clears ParentFont; ParentFont takes the tree's font, now and whenever it changes.
  const std::string& Font() const { return FFont; }
  void SetFont(const std::string& value);
  bool ParentFont() const { return FParentFont; }
  void SetParentFont(bool value);
  void ParentFontChanged();
  // Focus loss or Escape: a drag is dropped, tracking ends.
  void CancelInput();
  // The pointer left the control: nothing is hovered or pressed any more.
  void MouseLeft();
  void HandleClick(int32_t x, int32_t y, int button, bool force, bool doubleClick, TTwigShiftState shift = {});
  bool Tracking() const { return FWidthTracking || FHeightTracking; }
  bool Dragging() const { return FDragging; }
  bool InputActive() const {
    return FWidthTracking || FWidthTrackPending || FHeightTracking || FHeightTrackPending || FDragging || FDragPending;
  }
  bool ApplyingConstraints() const { return FApplyingConstraints; }
  bool InResizeColumns() const { return FInResize; }
  bool HeaderLoading() const { return FLoading; }
  void SetHeaderLoading(bool on) { FLoading = on; }
  bool RescalePending() const { return FRescalePending; }

 protected:
  // The steps of tracking and the questions the header asks; each raises the tree's event.
  virtual void DoAfterColumnWidthTracking(TColumnIndex column) { FOwner.ColumnWidthTracked(column); }
  virtual void DoAfterHeightTracking() { FOwner.HeaderAfterHeightTracking(); }
  virtual void DoBeforeColumnWidthTracking(TColumnIndex column, TTwigShiftState shift) {
    FOwner.HeaderBeforeColumnWidthTracking(column, shift);
  }
  virtual void DoBeforeHeightTracking(TTwigShiftState shift) { FOwner.HeaderBeforeHeightTracking(shift); }
  virtual void DoCanSplitterResizeHeader(TTwigPoint p, bool& allowed) {
    allowed = FOwner.HeaderCanSplitterResizeHeader(p);
  }
  virtual bool DoColumnWidthDblClickResize(TColumnIndex column, TTwigPoint p, TTwigShiftState shift) {
    return FOwner.HeaderColumnWidthDblClickResize(column, p, shift);
  }
  virtual bool DoColumnWidthTracking(TColumnIndex column, TTwigShiftState shift, TTwigPoint& trackPoint,
                                     TTwigPoint p) {
    return FOwner.HeaderColumnWidthTracking(column, shift, trackPoint, p);
  }
  virtual TTwigPopupMenu* DoGetPopupMenu(TColumnIndex column, TTwigPoint p) {
    return FOwner.HeaderPopupMenuFor(column, p);
  }
  virtual bool DoHeightTracking(TTwigPoint& p, TTwigShiftState shift) { return FOwner.HeaderHeightTracking(p, shift); }
  virtual bool DoHeightDblClickResize(TTwigPoint& p, TTwigShiftState shift) {
    return FOwner.HeaderHeightDblClickResize(p, shift);
  }

 private:
  // The height splitter at a point, with hoHeightResize and its tracking allowed.
  bool HeightSplitterAt(int32_t x, int32_t y);
  // The column whose width a press at a point would track (none: no splitter there or its
  // tracking is not allowed), left in TrackIndex as DetermineSplitterIndex leaves it.
  TColumnIndex ColumnSplitterAt(int32_t x, int32_t y);
  // The group row, where nothing is pressed or hovered.
  bool InGroupRow(int32_t y) const;
  friend class TTwigTreeColumns;
  TTwigHeaderOwner& FOwner;
  std::unique_ptr<TTwigTreeColumns> FColumns;
  TTwigHeaderOptions FOptions = kDefaultHeaderOptions;
  TColumnIndex FAutoSizeIndex = 0, FMainColumn = NoColumn, FSortColumn = NoColumn;
  TSortDirection FSortDirection = TSortDirection::sdAscending;
  TTwigHeaderStyle FStyle = TTwigHeaderStyle::hsFlatButtons;
  TColor FBackground = static_cast<TColor>(0x8000000F);  // clBtnFace
  void SortIfAutomatic();
  int32_t FHeight, FMinHeight, FMaxHeight = 10000, FDefaultHeight;
  const TTwigImageListInfo* FImages = nullptr;
  int32_t FImagesWidth = 0;
  bool FApplyingConstraints = false, FInResize = false, FLoading = false, FRescalePending = false;
  int32_t FLastWidth = -1;
  bool FWidthTrackPending = false, FWidthTracking = false, FHeightTrackPending = false, FHeightTracking = false;
  bool FDragPending = false, FDragging = false;
  int32_t FTrackPointX = 0, FTrackPointY = 0, FDragStartX = 0, FDragStartY = 0;
  std::string FFont;
  bool FParentFont = false;
};

}  // namespace twiglatch
