/*
 * Owns the listed images and answers lookups and sums over them under one recursive lock that the
 * job queue shares. ItemList, Find, Contains, Add and Erase take no lock and rely on the caller's,
 * while Clear, CollectReady and Totals take it themselves, which a caller already holding it may
 * repeat. Lists handed out carry plain pointers to the owned items, so they last only as long as
 * those items stay listed.
 */
#include "engine/trim/imagelist.h"

#include <algorithm>

namespace pelmor {

using TGuard = std::lock_guard<std::recursive_mutex>;

TImageItemList TImageList::ItemList() const {
  TImageItemList list;
  list.reserve(items_.size());
  for (const auto& item : items_) list.push_back(item.get());
  return list;
}

TImageItem* TImageList::Find(const std::string& path) const {
  for (const auto& item : items_)
    if (item->FileName == path) return item.get();
  return nullptr;
}

bool TImageList::Contains(const TImageItem* item) const {
  return std::any_of(items_.begin(), items_.end(), [item](const auto& entry) { return entry.get() == item; });
}

TImageItem* TImageList::Add(const std::string& path, TContainerFormat format) {
  // The counter moves when its analysis is queued, in the same lock.
  items_.push_back(std::make_unique<TImageItem>(path, format));
  return items_.back().get();
}

bool TImageList::Erase(const TImageItem* item) {
  const auto found = std::find_if(items_.begin(), items_.end(), [item](const auto& entry) { return entry.get() == item; });
  if (found == items_.end()) return false;
  // This destroys the item, so nothing may follow a pointer to it afterwards.
  items_.erase(found);
  ++changeCount_;
  return true;
}

void TImageList::Clear() {
  TGuard guard(section_);
  items_.clear();
}

void TImageList::CollectReady(const TImageItemList& selection, TImageItemList& list) {
  list.clear();
  TGuard guard(section_);
  // The items of a selection must still be listed, since their pointers are followed below; null
  // entries are passed over.
  const TImageItemList source = selection.empty() ? ItemList() : selection;
  for (TImageItem* item : source)
    if (item && item->CanTrim()) list.push_back(item);
}

TJobTotals TImageList::Totals(const TDiscardSelection& discards, const TImageItemList* list) {
  TGuard guard(section_);
  const TImageItemList items = list ? *list : ItemList();
  TJobTotals totals;
  for (const TImageItem* item : items) {
    ++totals.Images;
    if (item->Analysis) {
      ++totals.Analysed;
      totals.OriginalBytes += item->OriginalSize();
      totals.SizeOnDisk += item->Analysis->SizeOnDisk;
    }
    if (item->IsTrimmed()) {
      ++totals.Trimmed;
      const int64_t saved = SavedBytes(*item->TrimReport);
      totals.SavedBytes += saved;
      if (item->TrimmedInPlace()) totals.SavedInPlace += saved;
    }
    // An item whose analysis is not in the ready state counts in the sizes above but adds nothing
    // reclaimable.
    if (item->AnalysisState == TAnalysisState::asReady && item->Analysis) {
      const int64_t reclaimable = item->Analysis->Reclaimable(discards);
      totals.Reclaimable += reclaimable;
      // A trimmed item with 300 reclaimable bytes adds 300 to Reclaimable and nothing to
      // ReclaimableLeft.
      if (!item->IsTrimmed()) totals.ReclaimableLeft += reclaimable;
      for (int kind = 0; kind < 3; ++kind)
        if (item->Analysis->DiscardableKinds.Items[kind]) totals.DiscardKinds.Items[kind] = true;
    }
  }
  return totals;
}

}  // namespace pelmor
