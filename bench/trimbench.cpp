// Drives the engine the way a trim job does (analysis, then trim with verification) and
// prints what each step took.
//
//   bench_trimbench [--analyse-only] [--no-verify] [--format NAME] [--block-size N] IMAGE [OUTPUT]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"

using namespace pelmor;

namespace {

// Wall seconds from since until now. The steady clock never steps back, so a change of the system
// time during a run cannot skew a figure.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// On Linux ru_maxrss is the highest resident size the process has reached, in KiB. It never falls,
// so the figure printed at the end covers the analysis and the trim together.
long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Returns 3 so that main can hand it straight on as the exit code, apart from the 2 of an engine
// error.
int Usage() {
  std::fprintf(stderr,
               "usage: bench_trimbench [--analyse-only] [--no-verify] [--format NAME] "
               "[--block-size N] IMAGE [OUTPUT]\n");
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  bool analyseOnly = false;
  TTrimOptions options = DefaultTrimOptions();
  std::string image, output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--analyse-only") {
      analyseOnly = true;
    } else if (arg == "--no-verify") {
      options.Verify = false;
    } else if (arg == "--format" && i + 1 < argc) {
      // The ++i steps onto the option's value, so the loop does not meet it again as an image or
      // output name.
      if (!ParseFormatName(argv[++i], options.Format)) return Usage();
    } else if (arg == "--block-size" && i + 1 < argc) {
      // Plain digits only: atoll stops at the first character that is not one and knows no
      // suffixes, so one mebibyte is written 1048576, not 1M.
      options.BlockSize = std::atoll(argv[++i]);
    } else if (image.empty()) {
      image = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      return Usage();
    }
  }
  // An analysis alone needs just the image; a trim needs somewhere to write as well.
  if (image.empty() || (!analyseOnly && output.empty())) return Usage();

  RegisterContainerClasses();
  RegisterVolumeReaders();
  try {
    auto start = std::chrono::steady_clock::now();
    const auto analysis = AnalyseImage(image);
    const double analyseSeconds = Seconds(start);
    int64_t used = 0;
    for (const auto& volume : analysis->Volumes) used += volume.UsedBytes;
    std::printf("analyse_seconds=%.3f\n", analyseSeconds);
    std::printf("virtual_size=%lld\n", static_cast<long long>(analysis->VirtualSize));
    std::printf("volumes=%zu\n", analysis->Volumes.size());
    std::printf("used_bytes=%lld\n", static_cast<long long>(used));
    for (const auto& volume : analysis->Volumes)
      std::printf("volume=%s start=%lld total=%lld used=%lld free=%lld cluster=%d %s\n",
                  std::string(FsKindName(volume.Kind)).c_str(),
                  static_cast<long long>(volume.Partition.Start), static_cast<long long>(volume.TotalBytes),
                  static_cast<long long>(volume.UsedBytes), static_cast<long long>(volume.FreeBytes),
                  volume.ClusterSize, volume.Reason.c_str());
    std::printf("reclaimable_1mb=%lld\n", static_cast<long long>(analysis->ReclaimableNoDiscards()));
    std::printf("reclaimable_block=%lld\n", static_cast<long long>(analysis->ReclaimableAtBlockSize));
    if (!analyseOnly) {
      TProgressSink sink;
      // The last phase-1 report ends the block loop; what follows is the writer's finish
      // (tables and fsync) and the verification.
      double rebuildEnd = 0;
      // start is captured by reference and set anew just before TrimToFile, so these seconds count
      // from the beginning of the trim, not of the analysis. Each phase-1 report overwrites the
      // one before, which leaves the time of the last.
      sink.OnProgress = [&](int32_t phase, int64_t, int64_t) {
        if (phase == 1) rebuildEnd = Seconds(start);
      };
      start = std::chrono::steady_clock::now();
      const auto report = TrimToFile(image, output, options, "", &sink);
      const double trimSeconds = Seconds(start);
      std::printf("trim_seconds=%.3f\n", trimSeconds);
      // Zero means that no phase-1 report came, so there is no split to print. Otherwise the two
      // parts add up to the trim: with 12.0 s in all and the last report at 9.5 s, the finish and
      // verification took 2.5 s.
      if (rebuildEnd > 0) {
        std::printf("rebuild_seconds=%.3f\n", rebuildEnd);
        std::printf("finish_verify_seconds=%.3f\n", trimSeconds - rebuildEnd);
      }
      std::printf("output_size=%lld\n", static_cast<long long>(report->Rebuild.OutputSize));
      std::printf("blocks_written=%lld\n", static_cast<long long>(report->Rebuild.BlocksWritten));
      std::printf("bytes_compared=%lld\n", static_cast<long long>(report->BytesCompared));
    }
    std::printf("peak_rss_kib=%ld\n", PeakKiB());
  } catch (const EPmrError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 2;
  }
  return 0;
}
