// The render tree: every displayed element makes its box, then tables are repaired with
// anonymous boxes so that every table holds row groups, every row group rows and every row
// cells, each in a parent of the right kind; then the layout engine normalises the tree.
#include <algorithm>
#include <set>

#include "tavra/base/stringid.h"
#include "tavra/document/document.h"
#include "tavra/document/generated.h"
#include "tavra/dom/htmltag.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/elementitems.h"
#include "tavra/layout/table.h"

namespace tavra {

namespace {

// A null item or a box without an element counts as display none, so it never matches a table
// role.
uint8_t DisplayOf(const TTavraRenderItem* item) {
  return item && item->Element ? item->Element->GetCss().Display : static_cast<uint8_t>(kDisplayNone);
}

bool IsRowGroupDisplay(uint8_t d) {
  return d == kDisplayTableRowGroup || d == kDisplayTableHeaderGroup || d == kDisplayTableFooterGroup;
}

bool Skippable(const TTavraRenderItem* item) { return !item->Element || item->Element->IsSkippable(); }

// A table repaired in rounds cannot need more: each round adds at least one level (cell,
// row, row group, table) above what the last one made.
constexpr int kMaxTableRounds = 16;

}  // namespace

// The new element goes to the document and the box only points at it, so the element must outlive
// the box. The box class follows the computed display, not displayName. The caller still has to
// place the box, set its Parent and pass it to AddTableBox.
std::unique_ptr<TTavraRenderItem> TTavraDocument::MakeTableBox(TTavraElement* parent, const char* displayName) {
  std::unique_ptr<TTavraHtmlTag> anon = TTavraHtmlTag::CreateAnonymous(parent, std::string("display:") + displayName);
  // RebuildRenderTree finds the elements to free by this flag.
  anon->IsAnonymous = true;
  TTavraElement* element = anon.get();
  AddElement(std::move(anon));
  const uint8_t d = element->GetCss().Display;
  std::unique_ptr<TTavraRenderItem> item;
  if (d == kDisplayTableCell) {
    element->SetTagName("table_cell");
    item = std::make_unique<TTavraRenderBlock>(element);
  } else if (d == kDisplayTableRow) {
    item = std::make_unique<TTavraRenderTableRow>(element);
  } else if (d == kDisplayTable || d == kDisplayInlineTable) {
    item = std::make_unique<TTavraRenderTable>(element);
  } else {
    item = std::make_unique<TTavraRenderTablePart>(element);
  }
  return item;
}

// Collects the children that are not of the wanted kind until a wanted one or the end, then moves
// them into one new box. For a table holding cell, cell, row group, cell, the first two share a
// new row group, the existing one stays, and the last cell gets its own.
void TTavraDocument::WrapRuns(TTavraRenderItem* box, uint8_t wanted, const char* displayName) {
  std::vector<size_t> run;
  size_t i = 0;
  auto wrapRun = [&]() {
    std::unique_ptr<TTavraRenderItem> item = MakeTableBox(box->Element, displayName);
    const size_t at = run.front();
    std::set<size_t> members(run.begin(), run.end());
    std::vector<std::unique_ptr<TTavraRenderItem>> kept;
    // A run can have gaps, since captions and columns are passed over without ending it: cell,
    // caption, cell becomes a row group with both cells, then the caption. Hence members are
    // looked up by index instead of cutting out one range.
    for (size_t k = 0; k < box->Children.size(); ++k) {
      if (members.count(k)) item->AddChild(std::move(box->Children[k]));
      else kept.push_back(std::move(box->Children[k]));
    }
    box->Children = std::move(kept);
    AddTableBox(item.get());
    item->Parent = box;
    const size_t pos = std::min(at, box->Children.size());
    box->Children.insert(box->Children.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
    run.clear();
    // Scanning resumes right after the new box, because the old indexes no longer hold once the
    // children have moved.
    return pos + 1;
  };
  while (i < box->Children.size()) {
    const TTavraRenderItem* c = box->Children[i].get();
    const uint8_t d = DisplayOf(c);
    const bool isWanted = d == wanted || (wanted == kDisplayTableRowGroup && IsRowGroupDisplay(d));
    if (isWanted) {
      if (!run.empty()) {
        i = wrapRun();
        continue;
      }
    } else if ((!Skippable(c) || !run.empty()) &&
               (wanted != kDisplayTableRowGroup ||
                (d != kDisplayTableCaption && d != kDisplayTableColumn && d != kDisplayTableColumnGroup))) {
      run.push_back(i);
    }
    ++i;
  }
  if (!run.empty()) wrapRun();
}

// Gives an item whose parent has the wrong display a new parent of the wanted kind. Neighbours
// with the same display, and skippable boxes among them, move in too, so adjacent stray cells
// share one row instead of getting one each.
void TTavraDocument::EnsureParentBox(TTavraRenderItem* item, uint8_t wanted, const char* displayName) {
  TTavraRenderItem* parent = item->Parent;
  if (!parent) return;
  const uint8_t pd = DisplayOf(parent);
  if (pd == wanted) return;
  if (wanted == kDisplayTableRowGroup && (pd == kDisplayTableHeaderGroup || pd == kDisplayTableFooterGroup)) return;
  auto& list = parent->Children;
  const auto found = std::find_if(list.begin(), list.end(), [item](const auto& c) { return c.get() == item; });
  if (found == list.end()) return;
  const size_t index = static_cast<size_t>(found - list.begin());
  const uint8_t own = DisplayOf(item);
  auto alike = [&](size_t k) { return Skippable(list[k].get()) || DisplayOf(list[k].get()) == own; };
  size_t first = index, last = index;
  while (first > 0 && alike(first - 1)) --first;
  while (last + 1 < list.size() && alike(last + 1)) ++last;
  std::unique_ptr<TTavraRenderItem> box = MakeTableBox(parent->Element, displayName);
  for (size_t k = first; k <= last; ++k) box->AddChild(std::move(list[k]));
  // The moved children left null pointers behind, which must go before anything else walks the
  // list; first remains the right place for the new box.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(last + 1));
  AddTableBox(box.get());
  box->Parent = parent;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(first), std::move(box));
}

// Repeats until a round adds no table box. A lone cell in a block gets its row in the first round,
// the row group in the second and the table in the third; the fourth changes nothing and stops.
void TTavraDocument::FixTables() {
  for (int round = 0; round < kMaxTableRounds; ++round) {
    const size_t before = TableBoxes.size();
    auto pass = [this](auto&& visit) {
      // Works on a copy, because visiting can add to TableBoxes and so invalidate a loop over it.
      // Boxes made in one pass are seen by the next.
      const std::vector<TTavraRenderItem*> items = TableBoxes;
      for (TTavraRenderItem* item : items) visit(item);
    };
    pass([this](TTavraRenderItem* item) {
      const uint8_t d = DisplayOf(item);
      if (d == kDisplayTable || d == kDisplayInlineTable) WrapRuns(item, kDisplayTableRowGroup, "table-row-group");
    });
    pass([this](TTavraRenderItem* item) {
      if (!IsRowGroupDisplay(DisplayOf(item))) return;
      // An inline table is a proper parent too, but EnsureParentBox accepts just the one display
      // it is asked for here.
      if (item->Parent && DisplayOf(item->Parent) != kDisplayInlineTable)
        EnsureParentBox(item, kDisplayTable, "table");
      WrapRuns(item, kDisplayTableRow, "table-row");
    });
    pass([this](TTavraRenderItem* item) {
      if (DisplayOf(item) != kDisplayTableRow) return;
      EnsureParentBox(item, kDisplayTableRowGroup, "table-row-group");
      WrapRuns(item, kDisplayTableCell, "table-cell");
    });
    pass([this](TTavraRenderItem* item) {
      if (DisplayOf(item) == kDisplayTableCell) EnsureParentBox(item, kDisplayTableRow, "table-row");
    });
    if (TableBoxes.size() == before) break;
  }
}

void TTavraDocument::BuildRenderTree() {
  if (!Root) return;
  // Null when the root makes no box, hence the check below.
  RenderRoot = CreateElementRenderItem(*Root, nullptr);
  FixTables();
  // The layout engine replaces cell boxes by their formatting contexts and frees the old
  // ones: the list must not outlive this build.
  TableBoxes.clear();
  if (RenderRoot)
    if (std::unique_ptr<TTavraRenderItem> replacement = RenderRoot->BuildChildren())
      RenderRoot = std::move(replacement);
}

// Order matters: elements drop their render items first, then the tree goes, and only then are the
// replaced runs and anonymous elements freed, since the old boxes refer to them.
void TTavraDocument::RebuildRenderTree() {
  RenderTreeInvalid = false;
  if (!Root) return;
  // Clears Busy on each way out, an exception included.
  struct TBusy {
    bool& Flag;
    ~TBusy() { Flag = false; }
  } busy{Busy};
  Busy = true;
  for (const auto& e : Elements) e->ClearRenderItems();
  RenderRoot.reset();
  // Runs replaced by generated-content rebuilds were kept only for the old render tree.
  for (const auto& e : Elements)
    if (e->GetTag() == psid__tag_before || e->GetTag() == psid__tag_after)
      if (auto* box = dynamic_cast<TTavraElBeforeAfter*>(e.get())) box->FreeRetired();
  FixedBoxes.clear();
  TableBoxes.clear();
  // Every anonymous box of the last build goes: the table boxes and the blocks layout made.
  std::set<TTavraElement*> anonymous;
  // Gathered first and freed afterwards, so that Elements does not change under the loop.
  for (const auto& e : Elements)
    if (e->IsAnonymous) anonymous.insert(e.get());
  FreeElements(anonymous);
  BuildRenderTree();
}

}  // namespace tavra
