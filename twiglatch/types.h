/*
 * Packs the tree control's flags into integers: one class template turns an enumeration into a bit
 * set, and each set alias names an unsigned type wide enough for its enumerators. An enumerator's
 * position is therefore its bit number, and the default option sets are raw masks built on those
 * positions. Reordering or inserting enumerators silently changes what such a mask means. The rest
 * are plain enumerations, two negative column markers and the exception type.
 */
#pragma once
// Small value types of the tree control: bit sets over enumerations, node and tree states,
// option sets, reasons and the error type.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace twiglatch {

// A set of enumeration values stored as the bits of Bits (value n = bit n).
template <typename E, typename Bits>
class TTwigSet {
 public:
  constexpr TTwigSet() = default;
  constexpr TTwigSet(std::initializer_list<E> items) {
    for (E e : items) FBits |= Bit(e);
  }
  // Takes the mask as it is, so bits beyond the last enumerator are kept and count in Empty and
  // operator==.
  static constexpr TTwigSet FromBits(Bits bits) {
    TTwigSet s;
    s.FBits = bits;
    return s;
  }
  constexpr Bits ToBits() const { return FBits; }
  constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr void Include(E e) { FBits |= Bit(e); }
  // For a Bits narrower than int, ~ works on a promoted int and the cast brings it back: with
  // uint8_t, value 2 gives ~4 = -5, cast to 0xFB, which clears bit 2 alone.
  constexpr void Exclude(E e) { FBits &= static_cast<Bits>(~Bit(e)); }
  constexpr void Set(E e, bool on) { on ? Include(e) : Exclude(e); }
  friend constexpr TTwigSet operator+(TTwigSet a, TTwigSet b) { return FromBits(a.FBits | b.FBits); }
  friend constexpr TTwigSet operator-(TTwigSet a, TTwigSet b) { return FromBits(a.FBits & static_cast<Bits>(~b.FBits)); }
  friend constexpr TTwigSet operator*(TTwigSet a, TTwigSet b) { return FromBits(a.FBits & b.FBits); }
  friend constexpr bool operator==(TTwigSet a, TTwigSet b) { return a.FBits == b.FBits; }

 private:
  // The 1 becomes a Bits before the shift, so a uint64_t set can reach bits above 31. Every
  // enumerator must be below the width of Bits: in a uint8_t set, value 8 would give 256, cast to
  // 0, and Include would do nothing.
  static constexpr Bits Bit(E e) { return static_cast<Bits>(Bits(1) << static_cast<unsigned>(e)); }
  Bits FBits = 0;
};

// Bits 0 to 14 are taken, which leaves one spare bit in the uint16_t set; a second addition needs
// a wider type.
enum class TTwigNodeState : uint8_t {
  vsInitialized, vsChecking, vsDisabled, vsDeleting, vsExpanded, vsHasChildren, vsVisible, vsSelected,
  vsOnFreeNodeCallRequired, vsAllChildrenHidden, vsClearing, vsMultiline, vsHeightMeasured, vsToggling,
  vsFiltered
};
using TTwigNodeStates = TTwigSet<TTwigNodeState, uint16_t>;

// Each pressed state directly follows its normal one, giving the pairs 0/1, 2/3 and 4/5.
enum class TCheckState : uint8_t {
  csUncheckedNormal, csUncheckedPressed, csCheckedNormal, csCheckedPressed, csMixedNormal, csMixedPressed
};
enum class TCheckType : uint8_t { ctNone, ctTriStateCheckBox, ctCheckBox, ctRadioButton };

enum class TTwigNodeInitState : uint8_t {
  ivsDisabled, ivsExpanded, ivsHasChildren, ivsMultiline, ivsSelected, ivsFiltered, ivsReInit
};
using TTwigNodeInitStates = TTwigSet<TTwigNodeInitState, uint8_t>;

enum class TTwigNodeAttachMode : uint8_t { amNoWhere, amInsertBefore, amInsertAfter, amAddChildFirst, amAddChildLast };

// The last value, tsWindowCreating, is bit 47, which is why the set needs uint64_t.
enum class TTwigTreeState : uint8_t {
  tsCancelHintAnimation, tsChangePending, tsCheckPropagation, tsCollapsing, tsToggleFocusedSelection,
  tsClearPending, tsDrawSelPending, tsDrawSelecting, tsExpanding, tsNodeHeightTracking,
  tsNodeHeightTrackPending, tsHint, tsInAnimation, tsIncrementalSearching, tsIncrementalSearchPending,
  tsIterating, tsKeyCheckPending, tsLeftButtonDown, tsLeftDblClick, tsMouseCheckPending,
  tsMiddleButtonDown, tsMiddleDblClick, tsNeedRootCountUpdate, tsPainting, tsRightButtonDown,
  tsRightDblClick, tsPopupMenuShown, tsScrolling, tsScrollPending, tsSizing, tsStopValidation,
  tsStructureChangePending, tsSynchMode, tsThumbTracking, tsWheelScrolling, tsToggling,
  tsUpdateHiddenChildrenNeeded, tsUpdating, tsUseCache, tsUserDragObject, tsUseThemes, tsValidating,
  tsPreviouslySelectedLocked, tsValidationNeeded, tsDragging, tsDragPending, tsDragFinished,
  tsWindowCreating
};
using TTwigTreeStates = TTwigSet<TTwigTreeState, uint64_t>;

// QueueChangeEvent uses crIgnore as the empty value of the pending reason and crAccumulated once
// different reasons have met.
enum class TChangeReason : uint8_t {
  crIgnore, crAccumulated, crChildAdded, crChildDeleted, crNodeAdded, crNodeCopied, crNodeMoved
};
enum class TTwigUpdateState : uint8_t { usBegin, usBeginSynch, usSynch, usUpdate, usEnd, usEndSynch };
enum class TTwigOperationKind : uint8_t { okAutoFitColumns, okGetMaxColumnWidth, okSortNode, okSortTree };

using TColumnIndex = int32_t;
constexpr TColumnIndex NoColumn = -1;
constexpr TColumnIndex InvalidColumn = -2;

enum class TSortDirection : uint8_t { sdAscending, sdDescending, sdNone };
enum class TTwigDensity : uint8_t { vdCompact, vdStandard, vdExpanded };
enum class TTwigNodeAlignment : uint8_t { naFromBottom, naFromTop, naProportional };

enum class TTwigPaintOption : uint8_t {
  toHideFocusRect, toHideSelection, toHotTrack, toPopupMode, toShowButtons, toShowDropmark,
  toShowHorzGridLines, toShowRoot, toShowRootTreeLines, toShowTreeLines, toShowVertGridLines,
  toThemeAware, toUseBlendedImages, toGhostedIfUnfocused, toFullVertGridLines, toAlwaysHideSelection,
  toUseBlendedSelection, toChildrenAbove, toFixedIndent, toShowFilteredNodes
};
using TTwigPaintOptions = TTwigSet<TTwigPaintOption, uint32_t>;

enum class TTwigAnimationOption : uint8_t { toAnimatedToggle, toAdvancedAnimatedToggle };
using TTwigAnimationOptions = TTwigSet<TTwigAnimationOption, uint8_t>;

enum class TTwigAutoOption : uint8_t {
  toAutoDropExpand, toAutoExpand, toAutoScroll, toAutoScrollOnExpand, toAutoSort, toAutoSpanColumns,
  toAutoTristateTracking, toAutoHideButtons, toAutoDeleteMovedNodes, toAutoChangeScale,
  toAutoFreeOnCollapse, toAutoBidiColumnOrdering
};
using TTwigAutoOptions = TTwigSet<TTwigAutoOption, uint16_t>;

enum class TTwigSelectionOption : uint8_t {
  toDisableDrawSelection, toExtendedFocus, toFullRowSelect, toLevelSelectConstraint, toMiddleClickSelect,
  toMultiSelect, toRightClickSelect, toSiblingSelectConstraint, toCenterScrollIntoView,
  toSimpleDrawSelection, toAlwaysSelectNode, toRestoreSelection
};
using TTwigSelectionOptions = TTwigSet<TTwigSelectionOption, uint16_t>;

enum class TTwigMiscOption : uint8_t {
  toCheckSupport, toFullRepaintOnResize, toGridExtensions, toToggleOnDblClick, toReadOnly,
  toVariableNodeHeight, toFullRowDrag, toNodeHeightResize, toNodeHeightDblClickResize,
  toReverseFullExpandHotKey
};
using TTwigMiscOptions = TTwigSet<TTwigMiscOption, uint16_t>;

// Bits 0, 4, 5, 7, 9, 11 and 12: toHideFocusRect, toShowButtons, toShowDropmark, toShowRoot,
// toShowTreeLines, toThemeAware and toUseBlendedImages.
constexpr TTwigPaintOptions kDefaultPaintOptions = TTwigPaintOptions::FromBits(0x1ab1);
constexpr TTwigAnimationOptions kDefaultAnimationOptions{};
// Bits 0, 3, 4, 6, 8 and 9: toAutoDropExpand, toAutoScrollOnExpand, toAutoSort,
// toAutoTristateTracking, toAutoDeleteMovedNodes and toAutoChangeScale. With toAutoSort in it,
// EndUpdate may sort by default.
constexpr TTwigAutoOptions kDefaultAutoOptions = TTwigAutoOptions::FromBits(0x359);
// Bits 2, 6 and 9: toFullRowSelect, toRightClickSelect and toSimpleDrawSelection.
constexpr TTwigSelectionOptions kDefaultSelectionOptions = TTwigSelectionOptions::FromBits(0x244);
// Bits 1 and 3: toFullRepaintOnResize and toToggleOnDblClick.
constexpr TTwigMiscOptions kDefaultMiscOptions = TTwigMiscOptions::FromBits(0xa);

class ETwigTreeError : public std::runtime_error {
 public:
  explicit ETwigTreeError(const std::string& message) : std::runtime_error(message) {}
};

// The keys held with an input event.
enum class TTwigShiftKey : uint8_t { ssShift, ssAlt, ssCtrl, ssMeta, ssDouble };
using TTwigShiftState = TTwigSet<TTwigShiftKey, uint8_t>;

}  // namespace twiglatch
