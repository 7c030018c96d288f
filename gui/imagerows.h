#pragma once
// The rows of the main window's image list: one row per image of the runner and, under it,
// one per volume of its analysis, nested as the volumes nest. Every text, picture and sort
// key of a row is computed here while the runner's lock is held, so the list's painting and
// sorting read only the rows and never wait for the engine.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/trim/jobs.h"

namespace pelmor::gui {

// The picture indexes of the window's image list that the rows use.
inline constexpr int32_t kImageRowPicture = 6;
inline constexpr int32_t kVolumeRowPicture = 7;

struct TRow {
  TImageItem* Item = nullptr;  // null for a volume row
  std::array<std::string, 5> Texts;
  std::string Hint;
  int32_t KindImage = kImageRowPicture;
  int32_t StatusImage = -1;
  double SavingsBar = -1;   // 0..1 of the widest savings; -1 none
  int64_t SizeBytes = -1;   // size on disk; -1 without an analysis
  int64_t SavingsBytes = -1;
  int32_t VolumeIndex = 0;  // volume rows: the volume's index in the analysis
  double Progress = -1;     // fraction of a running trim or verification; -1 none
  int32_t Stamp = -1;       // the analysis serial the volume rows were built for
  bool CleanupOffered = false;
};

// The picture for a status icon index of the list texts (-1: none).
int32_t StatusPicture(int32_t statusIconIndex);

// The tree the rows live in, as these rules use it. Nodes are the tree's own handles; a
// node owns its row.
class TRowTree {
 public:
  using TNode = void*;
  virtual ~TRowTree() = default;
  virtual TNode FirstTopNode() = 0;
  virtual TNode NextSibling(TNode node) = 0;
  // Appends a node under parent (null: the top level) holding the row.
  virtual TNode AddRow(TNode parent, std::unique_ptr<TRow> row) = 0;
  virtual TRow* RowOf(TNode node) = 0;
  virtual void DeleteNode(TNode node) = 0;  // with its children
  virtual void DeleteChildren(TNode node) = 0;
  virtual bool IsExpanded(TNode node) = 0;
  virtual void SetExpanded(TNode node, bool expanded) = 0;
  virtual void Repaint(TNode node) = 0;
};

// The top-level rows follow the runner's items: rows of items no longer there go (with
// their volume rows); items without a row get one, appended. True when rows came or went.
bool SyncRows(TRowTree& tree, const TImageItemList& runnerItems);
// Recomputes an image row from its item; volume rows are rebuilt only for a new analysis.
void RefreshRow(TRowTree& tree, TRowTree::TNode node, const TActivity& activity, const TDiscardSelection& discards);
// Rebuilds the volume rows under an image row; an open image row stays open.
void AddVolumeRows(TRowTree& tree, TRowTree::TNode imageNode, const TImageItem& item);

// The list's sort order for a column (0..4; anything else compares equal). Volume rows keep
// their on-disk order in both directions; equal keys fall back to the names, naturally.
int CompareRows(const TRow& a, const TRow& b, int column, bool descending);

// The list's columns as designed: captions (untranslated) and widths at 96 dpi.
inline constexpr std::array<const char*, 5> kListColumnCaptions = {"Name", "Type", "Size", "Savings", "Status"};
inline constexpr std::array<int32_t, 5> kListColumnWidths = {320, 90, 100, 100, 286};

// The widest texts of the Savings column in the language in use: a size of four digits and
// one decimal in each unit, saved to 100%.
std::vector<std::string> WidestSavingsTexts();

// What a column needs around its texts, in pixels: a cell's margins and the header's
// margins, spacing and sort glyph.
struct TColumnRoom {
  int32_t Cell = 0;
  int32_t Header = 0;
  int32_t Picture = 0;  // a cell's picture and the gap after it
};
// The columns' widths: the designed ones, each widened so that its (translated) caption fits
// its header beside a sort glyph, and the Savings column so that WidestSavingsTexts fit.
std::array<int32_t, 5> ListColumnWidths(const std::array<std::string, 5>& captions,
                                        const std::function<int32_t(const std::string&)>& measure,
                                        const TColumnRoom& room);

// Every state an image's Status cell can read, in the language in use: sizes and
// percentages at their widest.
std::vector<std::string> StatusStateTexts();
// The narrowest the Status column may get (it takes the window's spare width and would
// otherwise shrink to a sliver): each state reads whole beside its picture.
int32_t StatusColumnMinWidth(const std::function<int32_t(const std::string&)>& measure, const TColumnRoom& room);

// A bar under a cell's text (savings or progress): the cell less margins of 2 px at the
// sides and 3 px at top and bottom (scaled from 96 dpi), as wide as the fraction says.
struct TBarRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool Draw = false;  // false when the fraction is 0 or less or the bar narrower than 3 px
};
TBarRect BarGeometry(int left, int top, int right, int bottom, double fraction, double scale);

struct TBarColors {
  uint32_t Fill = 0, Outline = 0;  // 0xRRGGBB
};
// Under a selected row's light text the bar takes the dark shades whatever the theme, so
// the text over it stays readable.
TBarColors BarColors(bool savings, bool dark, bool underSelectionText = false);

}  // namespace pelmor::gui
