/*
 * Plans where the copies of a batch go, finds the targets that cannot be written, and queues the
 * others. The TJobRunner methods take a snapshot of the image list under its lock and pass it to
 * the free functions ending in Over, which work on the snapshot alone. Targets and snapshot
 * entries correspond by position throughout. A target's status carries the result from step to
 * step: planning sets it, the space check may turn it into tgNoSpace, and StartBatch either
 * declines the item or queues it.
 */
#include "engine/trim/batch.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/containers/open.h"
#include "engine/core/imagefile.h"
#include "engine/core/paths.h"
#include "engine/trim/outputnames.h"
#include "engine/trim/runner.h"
#include "engine/trim/space.h"

namespace pelmor {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Who holds a name while targets are planned: a file of a listed image, or an output that is
// queued or was claimed by an earlier target. It decides which conflict is reported.
enum class TNameUse { nuImage, nuOutput };

}  // namespace

// Keeps the image's own file name if a copy can be written under it, and otherwise changes the
// extension to .vhdx. The name stands only when its extension has a single-file writer, when a raw
// name belongs to an image analysed as raw or not analysed yet, and when a writer that needs
// sparse files is not facing a folder without them.
std::string OutputNameFor(const std::string& image, const std::string& folder,
                          uint32_t sparseSupport, TContainerFormat analysedFormat) {
  std::string candidate = ExpandFileName(folder);
  if (candidate.empty() || candidate.back() != '/') candidate += '/';
  candidate += LastComponent(image);

  const TContainerFormat format = FormatFromExtension(candidate);
  const TContainerWriterClass* writer = FindWriterClass(format, TContainerLayout::clSingle);
  const bool rawName = HasRawExtension(candidate);
  const bool stands =
      writer &&
      (!rawName || analysedFormat == TContainerFormat::cfAuto ||
       analysedFormat == TContainerFormat::cfRaw) &&
      !(sparseSupport == NoSparseFiles && writer->NeedsSparseFiles());
  return stands ? candidate : ChangeExtension(candidate, ".vhdx");
}

// Names are compared byte for byte, so case matters. Every key of the name table passes through
// here, which keeps insertion and lookup in step if the rule changes.
std::string NormaliseFileNameKey(const std::string& name) { return name; }

// The text is empty for a target that is free to run, including one whose output exists already.
std::string TargetConflictMessage(const TTrimTarget& target) {
  const std::string& name = TargetConflictName(target);
  switch (target.Status) {
    case TTargetStatus::tgSameOutput:
      return Format("Another image is saved as %s; trim this one into a different folder", {name});
    case TTargetStatus::tgOutputIsImage:
      return Format("%s is one of the images to trim; a copy cannot be saved over it", {name});
    case TTargetStatus::tgInTheWay:
      return Format("%s is in the way of the copy; remove it, or trim into a different folder",
                    {name});
    case TTargetStatus::tgNoSpace:
      return NotEnoughSpaceText(target.Need, target.Space);
    default:
      return std::string();
  }
}

// Every status but tgNoSpace maps to rkInTheWay, so the result means something only for a target
// in conflict.
TReasonKind TargetConflictReason(TTargetStatus status) {
  return status == TTargetStatus::tgNoSpace ? TReasonKind::rkNoSpace : TReasonKind::rkInTheWay;
}

// Remembers the answer for the last folder only. A failed query is stored as 0 and is not repeated
// until another folder is asked about in between.
uint32_t TJobRunner::SparseSupportOf(const std::string& folder) {
  if (sparseKnown_ && sparseFolder_ == folder) return sparseSupport_;
  TVolumeSpace space;
  sparseSupport_ = QueryVolumeSpace(folder, space, volumeSpace_) ? space.SparseSupport : 0;
  sparseFolder_ = folder;
  sparseKnown_ = true;
  return sparseSupport_;
}

// Copies under the lock what planning needs, so that the planning can run without it. Entries
// point to the analyses without owning them, so these must outlive the snapshot.
TPlanSnapshot TJobRunner::Snapshot(const TImageItemList& items) {
  TPlanSnapshot snapshot;
  TGuard guard(list_.Section());
  // A null item still gets an empty entry; skipping it would shift every later entry against its
  // target.
  for (TImageItem* item : items)
    snapshot.Entries.push_back(item ? TPlanSnapshot::TEntry{item, item->FileName, item->Analysis.get()}
                                    : TPlanSnapshot::TEntry{});
  // The whole list counts here, not just the chosen items, since a copy must not land on any
  // listed image. An analysed image contributes all its files, another only its own name.
  for (const auto& item : list_.Items()) {
    if (item->Analysis)
      snapshot.ImageFiles.insert(snapshot.ImageFiles.end(), item->Analysis->Files.begin(), item->Analysis->Files.end());
    else
      snapshot.ImageFiles.push_back(item->FileName);
  }
  snapshot.QueuedOutputs = queue_.QueuedOutputs();
  return snapshot;
}

TTrimTargetArray TJobRunner::PlanTargets(const TImageItemList& items, bool inPlace,
                                         const std::string& folder, bool checkFiles) {
  return PlanTargetsWith(items, inPlace, folder, DefaultTrimOptions(), checkFiles);
}

TTrimTargetArray TJobRunner::PlanTargetsWith(const TImageItemList& items, bool inPlace,
                                             const std::string& folder,
                                             const TTrimOptions& options, bool checkFiles) {
  const TPlanSnapshot snapshot = Snapshot(items);
  // An item's FileName never changes, so the raw test needs no lock.
  const bool anyRaw = !inPlace && std::any_of(items.begin(), items.end(), [](const TImageItem* item) {
    return HasRawExtension(item->FileName);
  });
  // The volume is queried only if a raw name is among the items, and after Snapshot has released
  // its lock.
  return PlanTargetsOver(snapshot, inPlace, folder, options, checkFiles, anyRaw ? SparseSupportOf(folder) : 0);
}

void TJobRunner::SpaceCheck(TSpaceReport& report, TTrimTargetArray& targets, bool inPlace,
                            const TDiscardSelection& discards) {
  // The item list is rebuilt from the targets so that entry i of the new snapshot belongs to
  // target i.
  TImageItemList items;
  for (const TTrimTarget& target : targets) items.push_back(target.Item);
  SpaceCheckOver(Snapshot(items), report, targets, inPlace, discards, volumeSpace_);
}

// Works in three passes: name the outputs and the files expected for each, compare these names
// with each other and with the images, then look at the disk. A later pass leaves alone the
// targets that an earlier one refused.
TTrimTargetArray PlanTargetsOver(const TPlanSnapshot& snapshot, bool inPlace, const std::string& folder,
                                 const TTrimOptions& options, bool checkFiles, uint32_t support) {
  TTrimTargetArray targets(snapshot.Entries.size());
  for (size_t i = 0; i < targets.size(); ++i) targets[i].Item = snapshot.Entries[i].Item;
  // An in-place trim creates no new file, so there is no name to check.
  if (inPlace) return targets;

  std::unordered_map<std::string, TNameUse> names;
  for (const auto& file : snapshot.ImageFiles) names[NormaliseFileNameKey(file)] = TNameUse::nuImage;
  // Written after the images, so a name found in both lists counts as an output.
  for (const auto& file : snapshot.QueuedOutputs) names[NormaliseFileNameKey(file)] = TNameUse::nuOutput;
  const std::vector<std::string>& imageFiles = snapshot.ImageFiles;
  std::vector<std::vector<std::string>> outputFiles(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const TPlanSnapshot::TEntry& entry = snapshot.Entries[i];
    targets[i].Output = OutputNameFor(entry.FileName, folder, support,
                                      entry.Analysis ? entry.Analysis->Format : TContainerFormat::cfAuto);
    outputFiles[i] = ExpectedOutputFiles(targets[i].Output, entry.Analysis, options);
  }

  // Earlier targets win: if two images named disk.vhdx go to the same folder, the first claims the
  // name and the second becomes tgSameOutput. The inner loop does not stop at the first match,
  // because a clash with an image outranks one with an output.
  for (size_t i = 0; i < targets.size(); ++i) {
    TTrimTarget& target = targets[i];
    for (const auto& file : outputFiles[i]) {
      const auto found = names.find(NormaliseFileNameKey(file));
      if (found == names.end()) continue;
      if (found->second == TNameUse::nuImage)
        target.Status = TTargetStatus::tgOutputIsImage;
      else if (target.Status == TTargetStatus::tgOk)
        target.Status = TTargetStatus::tgSameOutput;
    }
    // Only an accepted target claims its names; a refused one writes nothing and must not block
    // those after it.
    if (target.Status == TTargetStatus::tgOk)
      for (const auto& file : outputFiles[i]) names[NormaliseFileNameKey(file)] = TNameUse::nuOutput;
  }

  if (!checkFiles) return targets;

  // Identities of the listed images' files, read once; unreadable ones match nothing.
  std::optional<std::vector<TFileIdentity>> identities;
  // Compares file identities instead of names, so an image reached by another path is recognised
  // too. The list is filled on the first call that needs it, and the optional tells a list not yet
  // read from an empty one.
  auto isImageFile = [&](const std::string& path) {
    TFileIdentity identity;
    if (!GetFileIdentity(path, identity)) return false;
    if (!identities) {
      identities.emplace();
      for (const auto& file : imageFiles) {
        TFileIdentity own;
        if (GetFileIdentity(file, own)) identities->push_back(own);
      }
    }
    return std::find(identities->begin(), identities->end(), identity) != identities->end();
  };

  for (size_t i = 0; i < targets.size(); ++i) {
    TTrimTarget& target = targets[i];
    if (target.Status != TTargetStatus::tgOk) continue;
    const auto& files = outputFiles[i];
    for (size_t j = 0; j < files.size(); ++j) {
      if (!IsRegularFile(files[j])) {
        // A folder, a FIFO or a dangling link by the copy's own name is in the way as a
        // file by one of its other names is: the copy could not be put there.
        if (PathExists(files[j]) && target.Status == TTargetStatus::tgOk) {
          target.Status = TTargetStatus::tgInTheWay;
          target.Blocker = files[j];
        }
        continue;
      }
      // The first file is the copy itself, and finding it leaves the choice to overwrite. Another
      // expected file blocks the copy only while the status is still tgOk, so once the copy itself
      // exists its companions do not count as being in the way.
      if (j == 0) {
        if (target.Status == TTargetStatus::tgOk) target.Status = TTargetStatus::tgOutputExists;
      } else if (target.Status == TTargetStatus::tgOk) {
        target.Status = TTargetStatus::tgInTheWay;
        target.Blocker = files[j];
      }
      // Tested for every regular file, even after a blocker was found, because being a listed
      // image overrides the other results. The blocker is cleared so that it does not outlive the
      // status it belonged to.
      if (isImageFile(files[j])) {
        target.Status = TTargetStatus::tgOutputIsImage;
        target.Blocker.clear();
        break;
      }
    }
  }
  return targets;
}

// Estimates each copy as the size on disk less the 1 MiB reclaimable figure: 10 GiB with 4 GiB
// reclaimable needs 6 GiB. Targets already refused or without an analysis are left out, so owners
// records which target each need belongs to.
void SpaceCheckOver(const TPlanSnapshot& snapshot, TSpaceReport& report, TTrimTargetArray& targets, bool inPlace,
                    const TDiscardSelection& discards, const TVolumeSpaceQuery& query) {
  TSpaceNeedArray needs;
  std::vector<size_t> owners;
  for (size_t i = 0; i < targets.size() && i < snapshot.Entries.size(); ++i) {
    const TTrimTarget& target = targets[i];
    if (target.Status != TTargetStatus::tgOk && target.Status != TTargetStatus::tgOutputExists) continue;
    const TAnalysis* analysis = snapshot.Entries[i].Analysis;
    if (!target.Item || !analysis) continue;
    TSpaceNeed need;
    need.Path = inPlace ? snapshot.Entries[i].FileName : target.Output;
    need.Bytes = std::max<int64_t>(0, analysis->SizeOnDisk - analysis->Reclaimable(discards));
    needs.push_back(need);
    owners.push_back(i);
  }
  // Fills in the verdict and the volume index of each need, which the loop below reads.
  ComputeSpaceNeeds(report, needs, inPlace, query);
  for (size_t k = 0; k < needs.size(); ++k) {
    // Only svTooSmall refuses a target; any other verdict leaves its status as it was.
    if (needs[k].Verdict != svTooSmall) continue;
    TTrimTarget& target = targets[owners[k]];
    target.Status = TTargetStatus::tgNoSpace;
    target.Need = needs[k].Bytes;
    // Without a valid volume index the target keeps the space value it had.
    if (needs[k].VolumeIndex >= 0 && static_cast<size_t>(needs[k].VolumeIndex) < report.Volumes.size())
      target.Space = report.Volumes[static_cast<size_t>(needs[k].VolumeIndex)].Space;
  }
}

// Gathers the listed images' files, the queued outputs and the files that the runnable targets
// will write. Refused targets add nothing.
std::vector<std::string> BatchNamesOver(const TPlanSnapshot& snapshot, const TTrimTargetArray& targets,
                                        const TTrimOptions& options) {
  std::vector<std::string> names = snapshot.ImageFiles;
  names.insert(names.end(), snapshot.QueuedOutputs.begin(), snapshot.QueuedOutputs.end());
  for (size_t i = 0; i < targets.size() && i < snapshot.Entries.size(); ++i) {
    const TTrimTarget& target = targets[i];
    if (!target.Item || target.Output.empty()) continue;
    if (target.Status != TTargetStatus::tgOk && target.Status != TTargetStatus::tgOutputExists) continue;
    const auto files = ExpectedOutputFiles(target.Output, snapshot.Entries[i].Analysis, options);
    names.insert(names.end(), files.begin(), files.end());
  }
  return names;
}

// Expects targets whose statuses are already final, as nothing is checked on disk again here.
void TJobRunner::StartBatch(const TTrimTargetArray& targets, const TTrimOptions& batchOptions,
                            bool inPlace, bool overwriteExisting) {
  TTrimOptions options = batchOptions;
  if (!inPlace) {
    // What the batch writes is fixed now: advice that names an output keeps clear of it.
    TImageItemList items;
    for (const TTrimTarget& target : targets) items.push_back(target.Item);
    // Built before the first job is queued, and shared by all jobs of the batch through one
    // pointer.
    options.BatchNames = std::make_shared<TOutputNames>(BatchNamesOver(Snapshot(items), targets, options));
  }
  for (const auto& target : targets) {
    if (!target.Item) continue;
    switch (target.Status) {
      case TTargetStatus::tgSameOutput:
      case TTargetStatus::tgOutputIsImage:
      case TTargetStatus::tgInTheWay:
      case TTargetStatus::tgNoSpace: {
        TGuard guard(list_.Section());
        // The item may have changed since the targets were planned, so its state is tested again
        // under the lock. The break leaves only the switch, and the loop goes on to the next
        // target.
        if (!target.Item->CanTrim()) break;
        target.Item->TrimState = TTrimState::tsDeclined;
        target.Item->TrimReason = TargetConflictMessage(target);
        target.Item->TrimReasonKind = TargetConflictReason(target.Status);
        list_.Changed();
        break;
      }
      case TTargetStatus::tgOk:
      case TTargetStatus::tgOutputExists:
        // Overwriting needs both the caller's consent and a file that planning saw. A target
        // planned as tgOk is queued without that permission, even if a file has turned up since.
        QueueTrim(target.Item, options, inPlace, target.Output,
                  overwriteExisting && target.Status == TTargetStatus::tgOutputExists);
        break;
    }
  }
}

}  // namespace pelmor
