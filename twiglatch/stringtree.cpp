// The string tree: cell texts asked through OnGetText, the main column's width cache, cutting
// with "...", static text and the text comparison of incremental search.
#include "twiglatch/stringtree.h"

#include <cstring>

#include "twiglatch/internal.h"

namespace twiglatch {

TCustomTwigStringTree::TCustomTwigStringTree() { FTextWidthOffset = ReserveInternalData(sizeof(uint32_t)); }

TCustomTwigStringTree::~TCustomTwigStringTree() {
  // Nodes go while the width slots are still ours to read.
  Clear();
}

uint32_t* TCustomTwigStringTree::WidthSlot(PTwigNode node) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(node) + FTextWidthOffset);
}

int32_t TCustomTwigStringTree::CachedTextWidth(PTwigNode node) {
  if (!node || node == RootNode()) return 0;
  uint32_t w;
  std::memcpy(&w, WidthSlot(node), sizeof w);
  return static_cast<int32_t>(w);
}

void TCustomTwigStringTree::SetDefaultText(const std::string& value) {
  if (value == FDefaultText) return;
  FDefaultText = value;
  // Widths measured with the old text would be kept otherwise.
  ResetTextWidths();
  if (!Loading()) Invalidate();
}

void TCustomTwigStringTree::AssignTreeOptions(const TTwigTree& source) {
  TTwigTree::AssignTreeOptions(source);
  if (const auto* strings = dynamic_cast<const TCustomTwigStringTree*>(&source))
    SetStringOptions(strings->FStringOptions);
}

void TCustomTwigStringTree::SetStringOptions(TTwigStringOptions value) {
  const bool staticChanged = value.Contains(TTwigStringOption::toShowStaticText) !=
                             FStringOptions.Contains(TTwigStringOption::toShowStaticText);
  FStringOptions = value;
  if (staticChanged && !Loading() && HandleAllocated()) Invalidate();
}

std::string TCustomTwigStringTree::NodeText(PTwigNode node, TColumnIndex column) {
  std::string text = FDefaultText;
  if (!node || node == RootNode()) return text;
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  if (OnGetText) OnGetText(this, node, column, TTwigTextType::ttNormal, text);
  return text;
}

std::string TCustomTwigStringTree::NodeStaticText(PTwigNode node, TColumnIndex column) {
  std::string text;
  if (!node || node == RootNode()) return text;
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  if (OnGetText) OnGetText(this, node, column, TTwigTextType::ttStatic, text);
  return text;
}

int32_t TCustomTwigStringTree::MeasureTextWidth(const std::string& text) {
  if (TextWidthFunction) return TextWidthFunction(text);
  return static_cast<int32_t>(Utf8Length(text)) * 7;
}

int32_t TCustomTwigStringTree::CellTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) {
  int32_t width = 2 * TextMargin();
  if (!text.empty()) {
    int32_t extent = MeasureTextWidth(text);
    if (OnMeasureTextWidth) OnMeasureTextWidth(this, nullptr, node, column, text, extent);
    width += extent;
  }
  return width;
}

int32_t TCustomTwigStringTree::StaticTextWidth(PTwigNode node, TColumnIndex /*column*/, const std::string& text) {
  if (text.empty() || Alignment() == TAlignment::taCenter || Has(node, NS::vsMultiline) ||
      !FStringOptions.Contains(TTwigStringOption::toShowStaticText))
    return 0;
  return MeasureTextWidth(text) + TextMargin();
}

int32_t TCustomTwigStringTree::FireGetNodeWidth(PTwigNode node, TColumnIndex column) {
  if (!node || node == RootNode()) return 0;
  if (column >= 0 && Has(node, NS::vsMultiline) && Header().Columns().IsValidColumn(column))
    return Header().Columns()[column].Width();
  if (column == HeaderMainColumn() || column < 0) {
    uint32_t cached;
    std::memcpy(&cached, WidthSlot(node), sizeof cached);
    if (cached == 0) {
      cached = static_cast<uint32_t>(std::max(0, CellTextWidth(node, column, NodeText(node, column))));
      std::memcpy(WidthSlot(node), &cached, sizeof cached);
    }
    return static_cast<int32_t>(cached);
  }
  return CellTextWidth(node, column, NodeText(node, column));
}

int32_t TCustomTwigStringTree::FireGetNodeExtraWidth(PTwigNode node, TColumnIndex column) {
  if (!FStringOptions.Contains(TTwigStringOption::toShowStaticText)) return 0;
  return StaticTextWidth(node, column, NodeStaticText(node, column));
}

bool TCustomTwigStringTree::FireGetCellIsEmpty(PTwigNode node, TColumnIndex column) {
  if (!NodeText(node, column).empty()) return false;
  return TTwigTree::FireGetCellIsEmpty(node, column);
}

int32_t TCustomTwigStringTree::FireIncrementalSearch(PTwigNode node, const std::string& text) {
  if (OnIncrementalSearch) return TTwigTree::FireIncrementalSearch(node, text);
  const std::string cell = NodeText(node, std::max(FocusColumn(), NoColumn));
  return cell.compare(0, text.size(), text) == 0 && cell.size() >= text.size() ? 0 : 1;
}

std::string TCustomTwigStringTree::FireShortenString(PTwigNode node, TColumnIndex column, const std::string& text,
                                                     int32_t width, int32_t ellipsisWidth) {
  std::string result;
  bool done = false;
  if (OnShortenString) OnShortenString(this, nullptr, node, column, text, width, result, done);
  if (done) return result;
  return ShortenString([this](const std::string& s) { return MeasureTextWidth(s); }, text, width,
                       ellipsisWidth != 0 ? ellipsisWidth : EllipsisWidth());
}

void TCustomTwigStringTree::FireNewText(PTwigNode node, TColumnIndex column, const std::string& text) {
  if (OnNewText) OnNewText(this, node, column, text);
  if (UpdateNesting() == 0) UpdateHorizontalScrollBar(false);
}

TCustomTwigStringTree::TCellText TCustomTwigStringTree::LayoutCellText(PTwigNode node, TColumnIndex column,
                                                                      const TTwigRect& contentRect,
                                                                      TAlignment alignment) {
  TCellText result;
  result.Text = NodeText(node, column);
  result.Alignment = alignment;
  if (result.Text.empty()) return result;
  const int32_t space = contentRect.Width() - 2 * TextMargin();
  const int32_t nodeWidth = FireGetNodeWidth(node, column);
  if (!ColumnsInUse() || space >= nodeWidth - 2 * TextMargin()) return result;
  result.Text = FireShortenString(node, column, result.Text, space, EllipsisWidth());
  result.Cut = true;
  // A cut text keeps only right alignment; a centred one is drawn from the left.
  if (alignment != TAlignment::taRightJustify) result.Alignment = TAlignment::taLeftJustify;
  return result;
}

std::string TCustomTwigStringTree::FireGetNodeTooltip(PTwigNode node, TColumnIndex column) {
  // The cell's own text unless the application answers.
  if (OnGetHint) return TTwigTree::FireGetNodeTooltip(node, column);
  return NodeText(node, column);
}

void TCustomTwigStringTree::RepaintNode(PTwigNode node) {
  if (node && node != RootNode()) {
    const uint32_t zero = 0;
    std::memcpy(WidthSlot(node), &zero, sizeof zero);
    node->States.Exclude(NS::vsHeightMeasured);
  }
  TTwigTree::RepaintNode(node);
}

void TCustomTwigStringTree::ReinitializeNode(PTwigNode node, bool recursive) {
  TTwigTree::ReinitializeNode(node, recursive);
  if (node && node != RootNode()) {
    const uint32_t zero = 0;
    std::memcpy(WidthSlot(node), &zero, sizeof zero);
  }
}

void TCustomTwigStringTree::MainColumnChanged() {
  ResetTextWidths();
  TTwigTree::MainColumnChanged();
}

void TCustomTwigStringTree::ResetTextWidths() {
  const uint32_t zero = 0;
  for (PTwigNode n = FirstNodeNoInit(); n; n = NextNodeNoInit(n)) std::memcpy(WidthSlot(n), &zero, sizeof zero);
}

std::string TCustomTwigStringTree::SelectionText(PTwigNode node) {
  std::string text;
  OnGetText(this, node, 0, TTwigTextType::ttNormal, text);
  return text;
}

void TCustomTwigStringTree::SelectNode(PTwigNode node) {
  TTwigTree::SelectNode(node);
  if (!RestoringSelection() || !node || !Has(node, NS::vsSelected) ||
      TreeStates().Contains(TS::tsPreviouslySelectedLocked))
    return;
  if (SelectedCount() == 1) FPreviousSelection.clear();
  FPreviousSelection.insert(SelectionText(node));
}

void TCustomTwigStringTree::DeselectNode(PTwigNode node) {
  const bool wasSelected = node && Has(node, NS::vsSelected);
  TTwigTree::DeselectNode(node);
  if (!RestoringSelection() || !wasSelected || TreeStates().Contains(TS::tsPreviouslySelectedLocked)) return;
  if (SelectedCount() == 0)
    FPreviousSelection.clear();
  else
    FPreviousSelection.erase(SelectionText(node));
}

PTwigNode TCustomTwigStringTree::AddChildNode(PTwigNode parent, void* userValue) {
  PTwigNode node = TTwigTree::AddChildNode(parent, userValue);
  if (!node || !RestoringSelection() || FPreviousSelection.empty()) return node;
  if (FPreviousSelection.count(SelectionText(node)) == 0) return node;
  ChangeTreeStates({TS::tsPreviouslySelectedLocked}, {});
  try {
    SetNodeSelected(node, true);
  } catch (...) {
    ChangeTreeStates({}, {TS::tsPreviouslySelectedLocked});
    throw;
  }
  ChangeTreeStates({}, {TS::tsPreviouslySelectedLocked});
  if (PTwigNode first = FirstSelectedNode()) ScrollIntoView(first, true, false);
  return node;
}

}  // namespace twiglatch
