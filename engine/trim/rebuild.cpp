#include "engine/trim/rebuild.h"

#include <cstring>
#include <memory>

#include "engine/core/buffer.h"
#include "engine/trim/plan.h"

namespace pelmor {

void RebuildImage(TRebuildResult& result, const TContainer& source, const TTrimPlan& plan,
                  const std::string& outputName, const TRebuildOptions& options,
                  TProgressSink* sink) {
  const TContainerFormat format =
      options.Format == TContainerFormat::cfAuto ? source.Format() : options.Format;
  const TContainerWriterClass& writerClass = WriterClassFor(format, options.Layout);

  result.BytesZeroed = 0;
  // An unfinished writer deletes its output when it is freed, also while an error unwinds.
  // The output is named (OutputCreated) as soon as it exists, before it is sized: a kill
  // at any later instant leaves a copy its run record proves to be its own.
  std::unique_ptr<TContainerWriter> writer =
      writerClass.Create(outputName, source, plan.BlockSize(), options.OutputCreated);
  if (!options.FinalName.empty()) writer->SetFinalName(options.FinalName);
  const bool zeroBlocks = writer->SupportsZeroBlocks();

  const int64_t blockSize = plan.BlockSize();
  // Block sizes are at most 256 MiB, so a block always fits one read.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(blockSize)]);

  TExtentArray free;  // reused for every block
  int64_t done = 0;
  const int64_t total = plan.LiveBlocks() * blockSize;
  int64_t lastReported = -ProgressStep;
  for (int64_t b = plan.NextLiveBlock(0); b >= 0; b = plan.NextLiveBlock(b + 1)) {
    if (sink && done - lastReported >= ProgressStep) {
      sink->Report(RebuildPhase, done, total);
      lastReported = done;
    }
    if (!plan.HasPresentSource(b)) {
      // Nothing stored here: skip to the next block with stored data at once, counting
      // the live blocks passed over, so an empty disk costs nothing per block.
      const int64_t next = plan.NextPresentSourceBlock(b + 1);
      const int64_t stop = next < 0 ? plan.BlockCount() : next;
      done += plan.LiveBlocksIn(b, stop - b) * blockSize;
      if (next < 0) break;
      b = next - 1;
      continue;
    }
    done += blockSize;

    const int64_t offset = b * blockSize;
    const int32_t length = static_cast<int32_t>(plan.BlockLength(b));
    source.ReadAt(offset, buffer.get(), length);
    if (options.ZeroFree) {
      plan.FreeExtentsInto(offset, length, free);
      for (const auto& range : free) {
        std::memset(buffer.get() + (range.Start - offset), 0, static_cast<size_t>(range.Length));
        result.BytesZeroed += range.Length;
      }
    }
    if (IsAllZero(buffer.get(), static_cast<size_t>(length))) {
      if (zeroBlocks) writer->WriteZeroBlock(b);
    } else {
      writer->WriteBlock(b, buffer.get(), length);
    }
  }
  if (sink) sink->Report(RebuildPhase, done, total);
  writer->Finish();

  result.OutputSize = writer->OutputSize();
  result.OutputSizeOnDisk = writer->OutputSizeOnDisk();
  result.OutputFiles = writer->Files();
  result.Notes = writer->Notes();
  result.BlocksWritten = writer->BlocksWritten();
  result.BlocksZero = writer->ZeroBlocksWritten();
  result.BlocksLeftOut = writer->BlockCount() - result.BlocksWritten - result.BlocksZero;
}

}  // namespace pelmor
