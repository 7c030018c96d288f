#include "engine/trim/trim.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/containers/open.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/core/imagefile.h"
#include "engine/trim/outputnames.h"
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

// "a QCOW2 image", as the advice names a format.
std::string FormatInAdvice(TContainerFormat format) {
  return "a " + (format == TContainerFormat::cfRaw ? std::string("raw") : FormatName(format)) +
         " image";
}

// A path as a shell takes it back: quoted unless every character is plain.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("_./+-:@%,=", c) != nullptr);
  });
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The trim command that writes this one image with the given writer beside the refused
// output, with the extension of its form, under a name that is free once the run is over
// (names: the batch's table, or null outside a batch).
std::string TrimCommandFor(const TContainer& container, const std::string& output,
                           const TContainerWriterClass& writer, TOutputNames* names) {
  const TContainerFormat format = writer.Format();
  const bool split = writer.Layout() == TContainerLayout::clSplit;
  const std::string name = LowerAscii(FormatName(format));
  const std::string extension = format == TContainerFormat::cfRaw ? ".img" : "." + name;
  std::string target = ChangeExtension(output, extension);
  TOutputNames diskOnly;
  target = (names ? *names : diskOnly).ClaimFree(target, [&](const std::string& candidate) {
    return writer.FilesFor(candidate, candidate, container.Info());
  });
  // A VMDK copy of a split VMDK stays split unless single is asked.
  const std::string layout = split ? " --layout split "
                             : format == TContainerFormat::cfVmdk ? " --layout single "
                                                                   : " ";
  return "pelmor trim --format " + name + layout + ShellWord(container.Name()) + " " +
         ShellWord(target);
}

// Why a copy cannot be written under the volume's (or the process's) file-size limit, and
// what would work instead, worked out with the writers' own sizes: a VMDK split into 2 GB
// pieces when it would be accepted and fit, else the single-file format that fits with
// the smallest largest file, else nothing but another place. A trim in place keeps its
// format and folder, so only a limit of the process's own can be helped there. needed: the
// refused writer's largest file, the least limit under which it is accepted.
std::string FileSizeLimitText(const TContainer& container, const TVolumeMapArray& maps,
                              const TPresentBlocks& present, const TTrimPlan& plan,
                              const TContainerWriterClass& refused, const TTrimOptions& options,
                              const TVolumeSpace& space, int64_t needed,
                              const std::string& output) {
  // Raising the process's limit helps only up to what the volume holds: past that, the
  // volume is what refuses the file, and it is named with its own limit.
  const bool processBinds =
      space.ProcessLimit &&
      (space.VolumeMaxFileSize == NoFileSizeLimit || needed <= space.VolumeMaxFileSize);
  const std::string limit = FormatByteSize(space.ProcessLimit && !processBinds
                                               ? space.VolumeMaxFileSize
                                               : space.MaxFileSize);
  // In place the user made no copy: what may not fit is the trimmed disk.
  const std::string what = options.InPlace ? "The trimmed disk" : "The copy";
  const std::string reach =
      processBinds
          ? Format("%s may pass the %s a file can reach under this process's file-size "
                   "limit (ulimit -f)",
                   {what, limit})
          : Format("%s may pass the %s a file can reach on %s", {what, limit, space.MountPoint});
  // The writers' sizes are upper bounds, so only a limit of at least the refused one's is
  // sure to be accepted next time.
  const std::string raise = "; raise the limit to at least " + FormatByteSizeAtLeast(needed);
  if (options.InPlace)
    return processBinds ? reach + raise : reach + "; the image was left as it is";

  // One plan per block size met; the refused plan serves its own.
  std::vector<std::unique_ptr<TTrimPlan>> plans;
  auto planFor = [&](int64_t blockSize) -> const TTrimPlan& {
    if (blockSize == plan.BlockSize()) return plan;
    for (const auto& p : plans)
      if (p->BlockSize() == blockSize) return *p;
    plans.push_back(
        std::make_unique<TTrimPlan>(container, maps, options.Discards, blockSize, &present));
    return *plans.back();
  };
  const TContainerWriterClass* split = nullptr;
  const TContainerWriterClass* best = nullptr;
  int64_t bestLargest = 0;
  for (const TContainerWriterClass* candidate : WriterClasses()) {
    if (candidate == &refused) continue;
    if (candidate->NeedsSparseFiles() && space.SparseSupport == NoSparseFiles) continue;
    const int64_t blockSize =
        options.BlockSize != 0 ? options.BlockSize : candidate->DefaultBlockSize();
    int64_t largest = 0;
    int64_t estimate = 0;
    try {
      candidate->CheckLimits(container, blockSize);
      const TTrimPlan& p = planFor(blockSize);
      const TOutputShape shape = p.OutputShape();
      largest = candidate->LargestFileSize(shape, container.Info());
      const int32_t files = static_cast<int32_t>(
          candidate->FilesFor(container.Name(), container.Name(), container.Info()).size());
      estimate = candidate->EstimateSize(shape, files);
    } catch (const ECancelled&) {
      throw;  // a stop is no answer about the format
    } catch (const EPmrError&) {
      continue;  // the format refuses this disk or block size
    } catch (const std::bad_alloc&) {
      continue;  // a plan at this block size does not fit in memory: nor would the trim
    }
    // The limit is the largest size that still fits.
    if (largest > space.MaxFileSize || space.FreeBytes < SaturatingAdd(estimate, SpaceMargin))
      continue;
    if (candidate->Layout() == TContainerLayout::clSplit) {
      if (candidate->Format() == TContainerFormat::cfVmdk) split = candidate;
    } else if (!best || largest < bestLargest) {
      best = candidate;
      bestLargest = largest;
    }
  }
  const std::string first = processBinds ? raise : "; save it elsewhere";
  if (options.FormatFixed) {
    // This run writes every image in one form: the other form is another command's.
    const TContainerWriterClass* advised = split ? split : best;
    if (advised)
      return reach + first + ", or write this image alone with " +
             TrimCommandFor(container, output, *advised, options.BatchNames.get());
    return reach + first;
  }
  const std::string orAs = processBinds ? ", or save it as " : ", or as ";
  if (split) return reach + first + orAs + "a VMDK split into 2 GB pieces";
  if (best) return reach + first + orAs + FormatInAdvice(best->Format());
  return reach + first;
}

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

  const TOutputShape shape = plan.OutputShape();
  const int64_t estimate = writerClass.EstimateSize(shape, static_cast<int32_t>(files.size()));
  TVolumeSpace space;
  if (QueryVolumeSpace(outputName, space, options.Hooks.VolumeSpace)) {
    if (writerClass.NeedsSparseFiles() && space.SparseSupport == NoSparseFiles)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("A raw image cannot shrink on %s (no sparse files); save a copy "
                             "as VHDX, or use another volume",
                             {space.MountPoint}));
    // Before the space check: more room would not help a file the volume cannot hold (a
    // raw copy's file is as large as the disk, however little of it is written).
    // The limit is the largest size that still fits: a file of exactly that size is
    // accepted, and a limit of 0 is a limit.
    const int64_t largest = writerClass.LargestFileSize(shape, container.Info());
    if (space.MaxFileSize != NoFileSizeLimit && largest > space.MaxFileSize)
      throw EDeclined(TReasonKind::rkCannotSave,
                      FileSizeLimitText(container, maps, present, plan, writerClass, options,
                                        space, largest, rebuildOptions.FinalName));
    const int64_t needed = SaturatingAdd(estimate, SpaceMargin);
    if (space.FreeBytes < needed)
      throw EDeclined(TReasonKind::rkNoSpace, NotEnoughSpaceText(needed, space));
  }

  if (options.BeforeOutput) options.BeforeOutput();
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
