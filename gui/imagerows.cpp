/*
 * Fills the image list's rows from the runner's items and works out how its columns and bars are
 * sized. SyncRows comes first and matches the top-level rows to the items; RefreshRow then fills
 * each image row and calls AddVolumeRows when the analysis serial differs from the row's stamp.
 * CompareRows sorts by the values stored there. The width functions build the longest texts
 * themselves and size them through the caller's `measure`.
 */
#include "gui/imagerows.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>

#include "engine/core/paths.h"
#include "engine/trim/discovery.h"
#include "gui/lang.h"
#include "gui/texts.h"

namespace pelmor::gui {

int32_t StatusPicture(int32_t statusIconIndex) {
  static const int32_t kPictures[] = {-1, 13, 8, 9, 10, 15, 12, 11, 14};
  if (statusIconIndex < 0 || statusIconIndex >= static_cast<int32_t>(std::size(kPictures))) return -1;
  return kPictures[statusIconIndex];
}

// Items are matched by address alone and a row's old item is never dereferenced, so a row can be
// dropped even after its item is destroyed. std::less orders unrelated pointers, which plain <
// does not promise.
bool SyncRows(TRowTree& tree, const TImageItemList& runnerItems) {
  TImageItemList items = runnerItems;
  std::sort(items.begin(), items.end(), std::less<TImageItem*>());
  bool changed = false;
  TImageItemList kept;
  for (TRowTree::TNode node = tree.FirstTopNode(); node;) {
    // Taken first, as the node may be deleted below.
    TRowTree::TNode next = tree.NextSibling(node);
    TImageItem* item = tree.RowOf(node)->Item;
    if (std::binary_search(items.begin(), items.end(), item, std::less<TImageItem*>())) {
      kept.push_back(item);
    } else {
      tree.DeleteNode(node);
      changed = true;
    }
    node = next;
  }
  std::sort(kept.begin(), kept.end(), std::less<TImageItem*>());
  // Walks the unsorted list, so new rows are appended in the runner's order; they stay blank until
  // RefreshRow.
  for (TImageItem* item : runnerItems) {
    if (std::binary_search(kept.begin(), kept.end(), item, std::less<TImageItem*>())) continue;
    auto row = std::make_unique<TRow>();
    row->Item = item;
    tree.AddRow(nullptr, std::move(row));
    changed = true;
  }
  return changed;
}

void AddVolumeRows(TRowTree& tree, TRowTree::TNode imageNode, const TImageItem& item) {
  const bool wasExpanded = tree.IsExpanded(imageNode);
  tree.DeleteChildren(imageNode);
  if (!item.Analysis) return;
  const TVolumeReportArray& volumes = item.Analysis->Volumes;
  std::vector<TRowTree::TNode> made;
  made.reserve(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const TVolumeReport& v = volumes[i];
    // Parent counts from 1, with 0 for none: Parent 2 means made[1]. Only an earlier volume is
    // accepted, because `made` holds just the i rows built so far; otherwise the row goes directly
    // under the image.
    const int64_t parentIndex = int64_t(v.Partition.Parent) - 1;
    const bool underVolume = parentIndex >= 0 && parentIndex < static_cast<int64_t>(i);
    TRowTree::TNode parent = underVolume ? made[parentIndex] : imageNode;
    auto row = std::make_unique<TRow>();
    row->Item = nullptr;
    row->VolumeIndex = static_cast<int32_t>(i);
    row->KindImage = kVolumeRowPicture;
    row->StatusImage = StatusPicture(VolumeIconIndex(v));
    row->Texts[0] = VolumeNameText(v);
    row->Texts[1] = VolumeTypeText(v);
    row->Texts[2] = VolumeSizeText(v);
    row->Texts[4] = VolumeStatusText(v, false);
    row->Hint = VolumeStatusText(v, true);
    made.push_back(tree.AddRow(parent, std::move(row)));
    // Nested volumes are always shown opened.
    if (underVolume) tree.SetExpanded(parent, true);
  }
  tree.SetExpanded(imageNode, wasExpanded);
}

void RefreshRow(TRowTree& tree, TRowTree::TNode node, const TActivity& activity, const TDiscardSelection& discards) {
  TRow& row = *tree.RowOf(node);
  const TImageItem& item = *row.Item;
  // Rebuilding on each refresh would also reopen nested volumes the user has folded.
  if (item.AnalysisSerial != row.Stamp) {
    AddVolumeRows(tree, node, item);
    row.Stamp = item.AnalysisSerial;
  }
  row.Texts[0] = LastComponent(item.FileName);
  row.Texts[1] = TypeText(item);
  row.Texts[2] = SizeText(item);
  row.Texts[3] = SavingsText(item, discards);
  row.Texts[4] = StatusText(item, activity, discards);
  row.Progress = StatusProgress(item, activity);
  row.SizeBytes = item.Analysis ? item.Analysis->SizeOnDisk : -1;
  // With -1, a row without a savings text sorts apart from one that saves 0 bytes.
  row.SavingsBytes = row.Texts[3].empty() ? -1 : item.SavedOrReclaimable(discards);
  row.StatusImage = StatusPicture(StatusIconIndex(item, discards));
  row.Hint = HintText(item);
  tree.Repaint(node);
}

int CompareRows(const TRow& a, const TRow& b, int column, bool descending) {
  if (column < 0 || column > 4) return 0;
  if (!a.Item || !b.Item) {
    // The caller is expected to reverse the result when descending, so the sign is turned here to
    // cancel that: volumes 1 and 2 give -1, or 1 when descending, which reverses back to -1.
    const int order = (a.VolumeIndex > b.VolumeIndex) - (a.VolumeIndex < b.VolumeIndex);
    return descending ? -order : order;
  }
  int result;
  if (column == 2) result = (a.SizeBytes > b.SizeBytes) - (a.SizeBytes < b.SizeBytes);
  else if (column == 3) result = (a.SavingsBytes > b.SavingsBytes) - (a.SavingsBytes < b.SavingsBytes);
  else result = CompareFileNamesNaturally(a.Texts[column], b.Texts[column]);
  if (result == 0) result = CompareFileNamesNaturally(a.Texts[0], b.Texts[0]);
  return result;
}

namespace {

// 10239 tenths is the largest value a unit shows before the next one takes over.
std::vector<std::string> WidestSizes() {
  std::vector<std::string> sizes;
  // For shift 10 this is 10485760 / 10 - 1 = 1048575 bytes, one short of 1024 * 1024.
  for (int shift : {10, 20, 30, 40}) sizes.push_back(FormatSize((int64_t(10240) << shift) / 10 - 1));
  return sizes;
}

}  // namespace

std::vector<std::string> WidestSavingsTexts() {
  std::vector<std::string> texts;
  for (const std::string& size : WidestSizes()) texts.push_back(Format("%s (%s)", {size, FormatPercent(100, 100)}));
  return texts;
}

// Must be kept in step with StatusText: StatusColumnMinWidth measures only these, so a longer
// state left out could be cut off.
std::vector<std::string> StatusStateTexts() {
  // What StatusText gives, state by state.
  std::vector<std::string> texts;
  for (const char* state : {"Waiting", "Not analysed", "Analysing", "Queued", "Finishing", "Stopped", "Nothing to trim",
                            "Ready to trim"})
    texts.push_back(Tr(state));
  for (const char* running : {"Trimming", "Verifying"}) texts.push_back(Tr(running) + " " + FormatPercent(100, 100));
  for (const std::string& size : WidestSizes()) {
    texts.push_back(Format(Tr("Trimmed, was %s"), {size}));
    texts.push_back(Format(Tr("Copy written, %s"), {size}));
  }
  // Every reason, and the label of a reason without one of its own.
  for (int32_t kind = 0; kind <= static_cast<int32_t>(TReasonKind::rkKeptAsIs); ++kind)
    texts.push_back(ReasonLabel(static_cast<TReasonKind>(kind)));
  return texts;
}

int32_t StatusColumnMinWidth(const std::function<int32_t(const std::string&)>& measure, const TColumnRoom& room) {
  int32_t widest = 0;
  for (const std::string& text : StatusStateTexts()) widest = std::max(widest, measure(text));
  return widest + room.Cell + room.Picture;
}

std::array<int32_t, 5> ListColumnWidths(const std::array<std::string, 5>& captions,
                                        const std::function<int32_t(const std::string&)>& measure,
                                        const TColumnRoom& room) {
  std::array<int32_t, 5> widths = kListColumnWidths;
  // Widths only grow: a Type caption of 80 with 24 of header room widens 90 to 104, while Name
  // stays at 320.
  for (size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], measure(captions[i]) + room.Header);
  for (const std::string& text : WidestSavingsTexts()) widths[3] = std::max(widths[3], measure(text) + room.Cell);
  return widths;
}

// At scale 1 a cell from 0 to 100 leaves 2 to 98 for the bar; a fraction of 0.5 makes it 48 wide,
// ending at 50. A fraction of 0.02 rounds 1.92 to 2, below the 3 px minimum, so Draw stays false.
TBarRect BarGeometry(int left, int top, int right, int bottom, double fraction, double scale) {
  const auto px = [scale](int n) { return static_cast<int>(std::lround(n * scale)); };
  TBarRect r;
  r.Left = left + px(2);
  r.Right = right - px(2);
  r.Top = top + px(3);
  r.Bottom = bottom - px(3);
  if (!(fraction > 0)) return r;  // also NaN
  // Halves to even, as the default rounding mode does.
  const double width = std::nearbyint(std::max(0, r.Right - r.Left) * std::min(fraction, 1.0));
  r.Right = r.Left + static_cast<int>(width);
  r.Draw = width >= px(3);
  return r;
}

TBarColors BarColors(bool savings, bool dark, bool underSelectionText) {
  if (underSelectionText) dark = true;
  if (savings) return dark ? TBarColors{0x2F5A3A, 0x3F7A4E} : TBarColors{0xCEEFC6, 0xAFDDA3};
  return dark ? TBarColors{0x2A4A6E, 0x3A6594} : TBarColors{0xB3D9FF, 0x8CBEF0};
}

}  // namespace pelmor::gui
