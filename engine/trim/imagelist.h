#pragma once
// The list model of the job runner: the listed images in the order they were added, the
// runner's one recursive lock and the change counter. Front ends read items only while
// they hold the lock; every change they must show moves the counter.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/trim/jobs.h"

namespace pelmor {

class TImageList {
 public:
  // The lock: bracket every read of items, analyses, reports and ChangeCount.
  void Lock() { section_.lock(); }
  void Unlock() { section_.unlock(); }
  std::recursive_mutex& Section() { return section_; }

  const std::vector<std::unique_ptr<TImageItem>>& Items() const { return items_; }
  TImageItemList ItemList() const;
  uint32_t ChangeCount() const { return changeCount_; }
  // Moves the change counter; the caller holds the lock.
  void Changed() { ++changeCount_; }

  // The item with that (expanded) path, or null. Caller holds the lock.
  TImageItem* Find(const std::string& path) const;
  // The item is listed (compared by address only). Caller holds the lock.
  bool Contains(const TImageItem* item) const;
  // Appends a new item without moving the counter; caller holds the lock.
  TImageItem* Add(const std::string& path, TContainerFormat format);
  // Deletes the item; false when it is not listed. Caller holds the lock.
  bool Erase(const TImageItem* item);
  void Clear();

  // Empties list, then appends every item of selection (of all items when it is empty) that
  // can be trimmed.
  void CollectReady(const TImageItemList& selection, TImageItemList& list);
  // Over list, or every item when list is null.
  TJobTotals Totals(const TDiscardSelection& discards, const TImageItemList* list = nullptr);

 private:
  std::recursive_mutex section_;
  std::vector<std::unique_ptr<TImageItem>> items_;
  uint32_t changeCount_ = 0;
};

}  // namespace pelmor
