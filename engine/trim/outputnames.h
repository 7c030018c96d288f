#pragma once
// The names a batch writes, kept for its whole run: the files of its images, every file its
// trims write, and the outputs its advice has named. A trim command advised by one of its
// trims names an output that none of these holds and that nothing on disk takes, so the
// command works when it is pasted after the batch, and two advices never name one output.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace pelmor {

class TOutputNames {
 public:
  // The files of every output the name would make (its pieces included), the main file first.
  using TFilesOf = std::function<std::vector<std::string>(const std::string& name)>;

  TOutputNames() = default;
  explicit TOutputNames(const std::vector<std::string>& taken);

  // The first of name, then name's stem with "-2", "-3", … before its extension, whose files
  // (filesOf) are neither in the table nor present on disk, and beside whose main file no
  // work file of a trim lies; that name's files are in the table from then on. Safe to call
  // from any thread.
  std::string ClaimFree(const std::string& name, const TFilesOf& filesOf);

 private:
  bool IsFree(const std::vector<std::string>& files) const;

  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

}  // namespace pelmor
