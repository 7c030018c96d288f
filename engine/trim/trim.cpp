#include "engine/trim/trim.h"

#include <unistd.h>

#include <limits>
#include <new>

#include "engine/containers/open.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/core/imagefile.h"
#include "engine/trim/plan.h"
#include "engine/trim/replace.h"
#include "engine/trim/space.h"
#include "engine/trim/verify.h"

namespace pelmor {

namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

}  // namespace

const char NothingToFreeText[] =
    "Nothing to free: the trimmed image would be no smaller; left as it is";

TTrimOptions DefaultTrimOptions() { return TTrimOptions{}; }

int64_t SavedBytes(const TTrimReport& report) {
  const int64_t before = report.Analysis ? report.Analysis->SizeOnDisk : 0;
  return before - report.Rebuild.OutputSizeOnDisk;
}

void ResolveFormatLayout(const std::string& outputName, const TTrimOptions& options,
                         TContainerFormat sourceFormat, TContainerLayout sourceLayout,
                         TContainerFormat& format, TContainerLayout& layout) {
  format = options.Format;
  if (format == TContainerFormat::cfAuto) format = FormatFromExtension(outputName);
  if (format == TContainerFormat::cfAuto) format = sourceFormat;
  layout = ResolveOutputLayout(options.Layout, format, sourceLayout);
}

std::vector<std::string> ExpectedOutputFiles(const std::string& outputName,
                                             const TAnalysis* analysis,
                                             const TTrimOptions& options) {
  if (!analysis) return {outputName};
  TContainerFormat format;
  TContainerLayout layout;
  ResolveFormatLayout(outputName, options, analysis->Format, analysis->Layout, format, layout);
  const TContainerWriterClass* writerClass = FindWriterClass(format, layout);
  if (!writerClass) return {outputName};
  return writerClass->FilesFor(outputName, outputName, analysis->Info);
}

std::string FindSourceFileAt(const TContainer& container, const std::vector<std::string>& paths) {
  std::vector<TFileIdentity> identities;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    TFileIdentity identity;
    if (GetFileIdentity(path, identity)) identities.push_back(identity);
  }
  if (identities.empty()) return {};
  for (const auto& file : container.Files()) {
    TFileIdentity identity;
    if (!GetFileIdentity(file, identity)) continue;
    for (const auto& other : identities)
      if (other == identity) return file;
  }
  return {};
}

void DeleteOutputFiles(const std::vector<std::string>& files) {
  for (const auto& file : files) ::unlink(file.c_str());
}

namespace {

std::unique_ptr<TTrimReport> TrimUnguarded(const TContainer& container,
                                           const std::string& outputName,
                                           const TTrimOptions& options,
                                           const std::string& finalName, TProgressSink* sink) {
  // A stop reaches the readers' loops during the analysis and both disk walks.
  const TStopScope stopScope(sink);
  if (options.BlockSize != 0 && !IsValidBlockSize(options.BlockSize))
    throw EPmrError(Format("Block size %d is not a power of two in %d..%d",
                           {options.BlockSize, MinBlockSize, MaxBlockSize}));

  auto report = std::make_unique<TTrimReport>();
  // One presence map of the source serves the analysis, the plan and the verification.
  const TPresentBlocks present(container);
  TVolumeMapArray maps;
  report->Analysis = AnalyseContainer(container, maps, &present);
  report->Output = outputName;

  TContainerFormat format;
  TContainerLayout layout;
  ResolveFormatLayout(outputName, options, container.Format(), container.Layout(), format, layout);
  TRebuildOptions rebuildOptions;
  rebuildOptions.Format = format;
  rebuildOptions.Layout = layout;
  rebuildOptions.ZeroFree = options.ZeroFree;
  rebuildOptions.FinalName = finalName.empty() ? outputName : finalName;
  rebuildOptions.OutputCreated = options.OutputCreated;
  report->OutputFormat = format;
  report->OutputLayout = layout;

  const TContainerWriterClass& writerClass = WriterClassFor(format, layout);

  if (layout == TContainerLayout::clSplit &&
      LastComponent(outputName) != LastComponent(rebuildOptions.FinalName))
    throw EPmrError(Format("A disk in several files must be written under its final name, %s",
                           {LastComponent(rebuildOptions.FinalName)}));

  const std::vector<std::string> files =
      writerClass.FilesFor(outputName, rebuildOptions.FinalName, container.Info());
  for (const auto& file : files)
    // A dangling symbolic link counts: creating the output would fail on it too.
    if (PathExists(file))
      throw EIOError(TReasonKind::rkInTheWay, Format("%s already exists", {file}));

  const int64_t blockSize =
      options.BlockSize != 0 ? options.BlockSize : writerClass.DefaultBlockSize();
  // Every limit of the output before anything is sized by its block count.
  writerClass.CheckLimits(container, blockSize);
  auto planned =
      std::make_unique<TTrimPlan>(container, maps, options.Discards, blockSize, &present);
  const TTrimPlan& plan = *planned;
  report->BlockSize = blockSize;
  report->BlocksTotal = plan.BlockCount();
  report->DiscardedBytes = plan.DiscardedBytes();
  if (options.DeclineWithoutData && plan.BlocksWithData() == 0)
    throw EDeclined(TReasonKind::rkNothingToFree, NothingToFreeText);

  const int64_t estimate =
      writerClass.EstimateSize(plan.BlockCount(), plan.LiveBlocksWithData(), blockSize,
                               static_cast<int32_t>(files.size()), plan.LiveBytes());
  TVolumeSpace space;
  if (QueryVolumeSpace(outputName, space, options.Hooks.VolumeSpace)) {
    if (writerClass.NeedsSparseFiles() && space.SparseSupport == NoSparseFiles)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("A raw image cannot shrink on %s (no sparse files); save a copy "
                             "as VHDX, or use another volume",
                             {space.MountPoint}));
    // Before the space check: more room would not help a file the volume cannot hold (a
    // raw copy's file is as large as the disk, however little of it is written).
    if (space.MaxFileSize > 0 &&
        writerClass.LargestFileSize(plan.BlockCount(), plan.LiveBlocksWithData(), blockSize,
                                    container.Info()) >= space.MaxFileSize)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("The copy may pass the %s a file can reach on %s; save it "
                             "elsewhere, or as a VMDK split into 2 GB pieces",
                             {FormatByteSize(space.MaxFileSize), space.MountPoint}));
    const int64_t needed = SaturatingAdd(estimate, SpaceMargin);
    if (space.FreeBytes < needed)
      throw EDeclined(TReasonKind::rkNoSpace, NotEnoughSpaceText(needed, space));
  }

  RebuildImage(report->Rebuild, container, plan, outputName, rebuildOptions, sink);
  // The plan borrows the maps; the verification frees them before it walks the output.
  planned.reset();
  try {
    if (options.Hooks.AfterRebuild) options.Hooks.AfterRebuild(report->Rebuild);
    if (options.Verify) {
      const TVerifyResult verified =
          VerifyRebuild(container, std::move(maps), outputName, format, options.Discards,
                        options.ZeroFree, sink);
      report->BytesCompared = verified.BytesCompared;
      report->BytesZeroChecked = verified.BytesZeroChecked;
      report->Verified = true;
    }
  } catch (...) {
    DeleteOutputFiles(report->Rebuild.OutputFiles);
    throw;
  }
  return report;
}

}  // namespace

std::unique_ptr<TTrimReport> TrimImage(const TContainer& container, const std::string& outputName,
                                       const TTrimOptions& options,
                                       const std::string& finalName, TProgressSink* sink) {
  try {
    return TrimUnguarded(container, outputName, options, finalName, sink);
  } catch (const std::bad_alloc&) {
    // A structure sized by the disk's geometry did not fit; every output is gone already
    // (an unfinished writer deletes its file, a failed verification its files).
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("Not enough memory to trim %s; use a larger block size",
                           {container.Name()}));
  }
}

std::unique_ptr<TTrimReport> TrimToFile(const std::string& imageName,
                                        const std::string& outputName,
                                        const TTrimOptions& options,
                                        const std::string& finalName, TProgressSink* sink) {
  std::unique_ptr<TContainer> container = OpenImage(imageName, TContainerFormat::cfAuto);
  const std::string clash = FindSourceFileAt(*container, {outputName, finalName});
  if (!clash.empty())
    throw EDeclined(TReasonKind::rkInTheWay,
                    Format("The output would overwrite %s, a file of the disk being trimmed; "
                           "choose another name or folder",
                           {clash}));
  return TrimImage(*container, outputName, options, finalName, sink);
}

}  // namespace pelmor
