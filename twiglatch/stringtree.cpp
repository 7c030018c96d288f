// The string tree: cell texts asked through OnGetText, the main column's width cache, cutting
// with "...", static text and the text comparison of incremental search.
#include "twiglatch/stringtree.h"

#include <algorithm>
#include <cstring>

#include "twiglatch/internal.h"

namespace twiglatch {

// Supplies cell texts on demand and measures, wraps and shortens them for display. The constructor
// reserves four bytes in the nodes' internal data, where FireGetNodeWidth keeps the main column's
// width; zero there means it must be measured. RepaintNode, ReinitializeNode, MainColumnChanged
// and SetDefaultText clear such slots, so whatever changes a text has to pass through one of them
// or ResetTextWidths. LayoutCellText combines text, width and room into what a cell shows. The
// last methods remember the texts of selected nodes and select matching nodes again as they are
// added.
TCustomTwigStringTree::TCustomTwigStringTree() { FTextWidthOffset = ReserveInternalData(sizeof(uint32_t)); }

// Once a base destructor runs, virtual calls no longer reach the overrides of this class, so the
// nodes are cleared here.
TCustomTwigStringTree::~TCustomTwigStringTree() {
  // Nodes go while the width slots are still ours to read.
  Clear();
}

// FTextWidthOffset counts bytes from the start of the node. The slot is read and written through
// memcpy, so nothing depends on its alignment.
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

// A source that is not a string tree still passes on its base options; the string options here
// then stay as they are.
void TCustomTwigStringTree::AssignTreeOptions(const TTwigTree& source) {
  TTwigTree::AssignTreeOptions(source);
  if (const auto* strings = dynamic_cast<const TCustomTwigStringTree*>(&source))
    SetStringOptions(strings->FStringOptions);
}

void TCustomTwigStringTree::SetStringOptions(TTwigStringOptions value) {
  // Compared before the assignment, since afterwards the old value is gone. Changes to the other
  // string options do not repaint the tree.
  const bool staticChanged = value.Contains(TTwigStringOption::toShowStaticText) !=
                             FStringOptions.Contains(TTwigStringOption::toShowStaticText);
  FStringOptions = value;
  if (staticChanged && !Loading() && HandleAllocated()) Invalidate();
}

// The text starts as the default, so a handler that leaves CellText alone yields that default. A
// node not yet initialized is initialized first, which means that asking for a text can change the
// node.
std::string TCustomTwigStringTree::NodeText(PTwigNode node, TColumnIndex column) {
  std::string text = FDefaultText;
  if (!node || node == RootNode()) return text;
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  if (OnGetText) OnGetText(this, node, column, TTwigTextType::ttNormal, text);
  return text;
}

// Starts from an empty string, not the default text, so a handler that ignores ttStatic adds
// nothing to the cell.
std::string TCustomTwigStringTree::NodeStaticText(PTwigNode node, TColumnIndex column) {
  std::string text;
  if (!node || node == RootNode()) return text;
  if (!Has(node, NS::vsInitialized)) InitializeNode(node);
  if (OnGetText) OnGetText(this, node, column, TTwigTextType::ttStatic, text);
  return text;
}

// Without a measuring function a character counts 7, so "Node" is 28 wide and "..." is 21.
int32_t TCustomTwigStringTree::MeasureTextWidth(const std::string& text) {
  if (TextWidthFunction) return TextWidthFunction(text);
  return static_cast<int32_t>(Utf8Length(text)) * 7;
}

// Both text margins are included even for an empty text. FitCellText takes them off again, so the
// two must change together.
int32_t TCustomTwigStringTree::CellTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) {
  int32_t width = 2 * TextMargin();
  if (!text.empty()) width += MeasureText(node, column, text).X;
  return width;
}

bool TCustomTwigStringTree::CellRightToLeft(TColumnIndex column) {
  if (column >= 0 && Header().Columns().IsValidColumn(column))
    return Header().Columns()[column].UseRightToLeftReading();
  return BiDiMode != TBiDiMode::bdLeftToRight;
}

// The outer loop takes one paragraph per line feed, the inner one counts the lines WrapString made
// of it. An empty paragraph still counts as a line, so "ab" followed by a line feed is two lines,
// 32 high at a TextHeight of 16.
TTwigPoint TCustomTwigStringTree::WrapTextExtent(const std::string& text, int32_t width, bool rightToLeft) {
  const auto measure = [this](const std::string& s) { return MeasureTextWidth(s); };
  int32_t lines = 0, widest = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The room can be zero or negative in a narrow column; the wrapper gets at least 1.
    const std::string wrapped = WrapString(measure, paragraph, std::max(width, 1), rightToLeft);
    size_t from = 0;
    for (;;) {
      const size_t cut = wrapped.find('\n', from);
      widest = std::max(widest, MeasureTextWidth(wrapped.substr(from, cut == std::string::npos ? cut : cut - from)));
      ++lines;
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {widest, lines * TextHeight()};
}

// The handlers run last and have the final word on both sizes. With the default measure, a
// multi-line "ab", line feed, "cde" is laid out in a width of 42 and comes back as 21 by 32.
TTwigPoint TCustomTwigStringTree::MeasureText(PTwigNode node, TColumnIndex column, const std::string& text) {
  const bool multiline = node && node != RootNode() && Has(node, NS::vsMultiline);
  TTwigPoint size{multiline ? MeasureTextWidth(text) : MeasureLineWidth(text), TextHeight()};
  // A multi-line text laid out into its own one-line width breaks only where it has line feeds.
  if (multiline) size = WrapTextExtent(text, size.X, BiDiMode != TBiDiMode::bdLeftToRight);
  if (OnMeasureTextWidth) OnMeasureTextWidth(this, TreeCanvas(), node, column, text, size.X);
  if (OnMeasureTextHeight) OnMeasureTextHeight(this, TreeCanvas(), node, column, text, size.Y);
  return size;
}

int32_t TCustomTwigStringTree::MultilineHeight(PTwigNode node, TColumnIndex column) {
  return MultilineHeight(node, column, NodeText(node, column));
}

// Works out the room as the column's width less margins and, in the main column, less the
// indentation. Without a valid column the whole client width is used and no margin is taken off.
int32_t TCustomTwigStringTree::MultilineHeight(PTwigNode node, TColumnIndex column, const std::string& text) {
  TTwigRect r;
  if (column < 0 || !Header().Columns().IsValidColumn(column)) {
    r.Right = ClientWidth();
  } else {
    r.Left = TextMargin() + Margin();
    r.Right = Header().Columns()[column].Width() - TextMargin();
    if (column == HeaderMainColumn() && node && node != RootNode()) {
      // With toFixedIndent one step of indentation is taken whatever the depth; otherwise one step
      // for each entry of the line image.
      size_t levels = 1;
      if (!PaintOptions().Contains(TTwigPaintOption::toFixedIndent)) {
        TLineImage lines;
        ComputeLineImage(node, lines);
        levels = lines.size();
      }
      r.Left += Indent() * static_cast<int32_t>(levels);
    }
  }
  int32_t height = WrapTextExtent(text, r.Width(), CellRightToLeft(column)).Y;
  // One pixel more for the grid line, which would otherwise take its space from the text.
  if (PaintOptions().Contains(TTwigPaintOption::toShowHorzGridLines)) ++height;
  return height;
}

// Zero means no static text takes up room: it is left out for centred trees and multi-line nodes.
// Only one margin is added, as the normal text already brings its own two.
int32_t TCustomTwigStringTree::StaticTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) {
  if (text.empty() || Alignment() == TAlignment::taCenter || Has(node, NS::vsMultiline) ||
      !FStringOptions.Contains(TTwigStringOption::toShowStaticText))
    return 0;
  return MeasureText(node, column, text).X + TextMargin();
}

// The result includes the text margins. A multi-line node in a valid column reports the column's
// width, because its text is wrapped to fit there. Columns other than the main one are measured on
// every call.
int32_t TCustomTwigStringTree::FireGetNodeWidth(PTwigNode node, TColumnIndex column) {
  if (!node || node == RootNode()) return 0;
  if (column >= 0 && Has(node, NS::vsMultiline) && Header().Columns().IsValidColumn(column))
    return Header().Columns()[column].Width();
  if (column == HeaderMainColumn() || column < 0) {
    uint32_t cached;
    std::memcpy(&cached, WidthSlot(node), sizeof cached);
    if (cached == 0) {
      // The slot is unsigned, so a negative result from a handler is raised to 0 before it is
      // stored. A width of 0 counts as unmeasured and is worked out again next time.
      cached = static_cast<uint32_t>(std::max(0, CellTextWidth(node, column, NodeText(node, column))));
      std::memcpy(WidthSlot(node), &cached, sizeof cached);
    }
    return static_cast<int32_t>(cached);
  }
  return CellTextWidth(node, column, NodeText(node, column));
}

int32_t TCustomTwigStringTree::FireGetNodeExtraWidth(PTwigNode node, TColumnIndex column) {
  // Tested before the text is fetched, so OnGetText is not asked for static text that will not be
  // shown.
  if (!FStringOptions.Contains(TTwigStringOption::toShowStaticText)) return 0;
  return StaticTextWidth(node, column, NodeStaticText(node, column));
}

// A non-empty text settles the answer; for an empty one the base class decides.
bool TCustomTwigStringTree::FireGetCellIsEmpty(PTwigNode node, TColumnIndex column) {
  if (!NodeText(node, column).empty()) return false;
  return TTwigTree::FireGetCellIsEmpty(node, column);
}

// Returns 0 for a match and 1 otherwise. The test is a case-sensitive prefix comparison: searching
// "No" finds "Node", while searching "Node" does not find "No".
int32_t TCustomTwigStringTree::FireIncrementalSearch(PTwigNode node, const std::string& text) {
  if (OnIncrementalSearch) return TTwigTree::FireIncrementalSearch(node, text);
  const std::string cell = NodeText(node, std::max(FocusColumn(), NoColumn));
  return cell.compare(0, text.size(), text) == 0 && cell.size() >= text.size() ? 0 : 1;
}

// What the handler wrote to result counts only if it also set done; otherwise the text is cut
// here. An ellipsisWidth of 0 has the dots measured now.
std::string TCustomTwigStringTree::FireShortenString(PTwigNode node, TColumnIndex column, const std::string& text,
                                                     int32_t width, int32_t ellipsisWidth) {
  std::string result;
  bool done = false;
  if (OnShortenString) OnShortenString(this, TreeCanvas(), node, column, text, width, result, done);
  if (done) return result;
  return ShortenString([this](const std::string& s) { return MeasureLineWidth(s); }, text, width,
                       ellipsisWidth != 0 ? ellipsisWidth : EllipsisWidth());
}

// The new text is not stored here; keeping it is up to the OnNewText handler. Inside an update the
// scroll bar is left alone.
void TCustomTwigStringTree::FireNewText(PTwigNode node, TColumnIndex column, const std::string& text) {
  if (OnNewText) OnNewText(this, node, column, text);
  if (UpdateNesting() == 0) UpdateHorizontalScrollBar(false);
}

// The text is asked afresh, but in the main column its width may come from the cache. After a text
// changes, RepaintNode has to run before the two agree again.
TCustomTwigStringTree::TCellText TCustomTwigStringTree::LayoutCellText(PTwigNode node, TColumnIndex column,
                                                                      const TTwigRect& contentRect,
                                                                      TAlignment alignment) {
  const TTwigRect r{contentRect.Left + TextMargin(), contentRect.Top, contentRect.Right - TextMargin(),
                    contentRect.Bottom};
  const std::string text = NodeText(node, column);
  return FitCellText(node, column, text, r, alignment, text.empty() ? 0 : FireGetNodeWidth(node, column),
                     EllipsisWidth());
}

TCustomTwigStringTree::TCellText TCustomTwigStringTree::FitCellText(PTwigNode node, TColumnIndex column,
                                                                   const std::string& text, const TTwigRect& r,
                                                                   TAlignment alignment, int32_t nodeWidth,
                                                                   int32_t tripleWidth) {
  TCellText result;
  result.Text = text;
  result.Alignment = alignment;
  if (result.Text.empty()) return result;
  // r already lacks the margins while nodeWidth includes them. With a nodeWidth of 60 and a margin
  // of 4 the text needs 52: a room of 52 shows it whole, 51 cuts it. Without columns nothing is
  // cut.
  if (!ColumnsInUse() || r.Width() >= nodeWidth - 2 * TextMargin()) return result;
  result.Text = FireShortenString(node, column, result.Text, r.Width(), tripleWidth);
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

// The cached measurements go before the base call, so a repaint measures afresh. Selection and
// focus changes also call this method, so they drop the node's cached width too.
void TCustomTwigStringTree::RepaintNode(PTwigNode node) {
  if (node && node != RootNode()) {
    const uint32_t zero = 0;
    std::memcpy(WidthSlot(node), &zero, sizeof zero);
    node->States.Exclude(NS::vsHeightMeasured);
  }
  TTwigTree::RepaintNode(node);
}

// Clearing after the base call also discards a width measured while that call was running.
void TCustomTwigStringTree::ReinitializeNode(PTwigNode node, bool recursive) {
  TTwigTree::ReinitializeNode(node, recursive);
  if (node && node != RootNode()) {
    const uint32_t zero = 0;
    std::memcpy(WidthSlot(node), &zero, sizeof zero);
  }
}

// The slot does not record which column it was measured for, so a new main column makes the stored
// widths wrong.
void TCustomTwigStringTree::MainColumnChanged() {
  ResetTextWidths();
  TTwigTree::MainColumnChanged();
}

void TCustomTwigStringTree::ResetTextWidths() {
  const uint32_t zero = 0;
  for (PTwigNode n = FirstNodeNoInit(); n; n = NextNodeNoInit(n)) std::memcpy(WidthSlot(n), &zero, sizeof zero);
}

// Calls OnGetText without testing it, and an empty std::function throws. Callers must check
// RestoringSelection first, which includes that test.
std::string TCustomTwigStringTree::SelectionText(PTwigNode node) {
  std::string text;
  OnGetText(this, node, 0, TTwigTextType::ttNormal, text);
  return text;
}

void TCustomTwigStringTree::SelectNode(PTwigNode node) {
  TTwigTree::SelectNode(node);
  // The base call may refuse the node, for instance a disabled one, so the flag is checked before
  // its text is remembered.
  if (!RestoringSelection() || !node || !Has(node, NS::vsSelected) ||
      TreeStates().Contains(TS::tsPreviouslySelectedLocked))
    return;
  // A count of 1 means a new selection has begun, and texts left from an earlier one no longer
  // apply. DeselectAll does not clear them, so they outlast it until this point.
  if (SelectedCount() == 1) FPreviousSelection.clear();
  FPreviousSelection.insert(SelectionText(node));
}

void TCustomTwigStringTree::DeselectNode(PTwigNode node) {
  // Read before the base call, which clears the flag.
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
  // The lock keeps SelectNode from touching the remembered texts. With "a" and "b" remembered,
  // selecting the new "a" makes the count 1; unlocked, that would clear the set and "b" would not
  // be restored.
  ChangeTreeStates({TS::tsPreviouslySelectedLocked}, {});
  try {
    SetNodeSelected(node, true);
  } catch (...) {
    // The lock must come off on an exception too, or later selections would no longer be
    // remembered.
    ChangeTreeStates({}, {TS::tsPreviouslySelectedLocked});
    throw;
  }
  ChangeTreeStates({}, {TS::tsPreviouslySelectedLocked});
  if (PTwigNode first = FirstSelectedNode()) ScrollIntoView(first, true, false);
  return node;
}

}  // namespace twiglatch
