#pragma once
// A whole-disk fixture around one partition image made by a file-system tool.
#include <cstdint>
#include <string>

#include "tests/support/testtools.h"

namespace pelmor::test {

// Makes disk a sparse file of diskSize bytes holding a GPT with one Linux partition of
// partSize bytes at 1 MiB, and copies the partition image part into it. Returns the first
// command that failed with its error output; empty when all went well.
inline std::string PutPartitionInGptDisk(const std::string& disk, int64_t diskSize,
                                         const std::string& part, int64_t partSize) {
  MakeSparseFile(disk, static_cast<uint64_t>(diskSize));
  const std::string commands[] = {
      "printf 'label: gpt\\nstart=2048, size=" + std::to_string(partSize / 512) +
          ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q " + ShellQuote(disk),
      "dd if=" + ShellQuote(part) + " of=" + ShellQuote(disk) +
          " bs=1M seek=1 conv=notrunc status=none"};
  for (const std::string& command : commands) {
    const TCommandResult result = RunCommand(command);
    if (result.ExitCode != 0) return command + ": " + result.Err;
  }
  return "";
}

}  // namespace pelmor::test
