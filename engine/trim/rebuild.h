#pragma once
// The rebuild loop: writes the live blocks of a trim plan through a container writer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/progress.h"

namespace pelmor {

class TTrimPlan;

// What the trim driver resolved for one rebuild.
struct TRebuildOptions {
  TContainerFormat Format = TContainerFormat::cfAuto;  // cfAuto: the source's format
  TContainerLayout Layout = TContainerLayout::clSingle;
  bool ZeroFree = false;     // zero free clusters inside written blocks
  std::string FinalName;     // the name the output will bear once in place; empty: itself
  // Called as soon as the writer has made the output's (main) file, before it is sized or
  // written.
  std::function<void()> OutputCreated;
};

// The counts of one rebuild.
struct TRebuildResult {
  int64_t OutputSize = 0;
  int64_t OutputSizeOnDisk = 0;
  std::vector<std::string> OutputFiles;  // main file first
  int64_t BlocksWritten = 0;
  int64_t BlocksZero = 0;
  int64_t BlocksLeftOut = 0;
  int64_t BytesZeroed = 0;
  std::vector<std::string> Notes;  // what the writer changed on its own
};

// Progress phase of the rebuild, and how often it reports.
inline constexpr int32_t RebuildPhase = 1;
inline constexpr int64_t ProgressStep = 4194304;  // 4 MiB

// Writes the output through the writer for the format and layout, with the plan's block
// size; the plan must belong to this source. On return the output is complete and closed;
// on any failure (a stop included) no output file remains.
void RebuildImage(TRebuildResult& result, const TContainer& source, const TTrimPlan& plan,
                  const std::string& outputName, const TRebuildOptions& options,
                  TProgressSink* sink);

}  // namespace pelmor
