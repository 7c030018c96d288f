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

#include "twiglatch/imagelist.h"
#include "twiglatch/types.h"

namespace twiglatch {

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
  // Heights and widths at a new scale m / d.
  void ChangeScale(int m, int d);
  // Sizes that differ from their defaults follow a change of resolution.
  void AutoAdjustLayout(double xProportion, double yProportion);
  // Mouse input on the header, in the control's coordinates (the header at the top). True
  // when the header took the event.
  bool InHeader(int32_t x, int32_t y) const;
  bool InHeaderSplitterArea(int32_t x, int32_t y) const;
  TColumnIndex DetermineSplitterIndex(int32_t x, int32_t y);
  bool MouseDown(int32_t x, int32_t y, int button, bool doubleClick = false);
  bool MouseMove(int32_t x, int32_t y);
  bool MouseUp(int32_t x, int32_t y, int button);
  // Focus loss or Escape: a drag is dropped, tracking ends.
  void CancelInput();
  // The pointer left the control: nothing is hovered or pressed any more.
  void MouseLeft();
  void HandleClick(int32_t x, int32_t y, int button, bool force, bool doubleClick);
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

 private:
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
  int32_t FTrackPointX = 0, FDragStartX = 0, FDragStartY = 0;
};

}  // namespace twiglatch
