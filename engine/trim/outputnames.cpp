#include "engine/trim/outputnames.h"

#include "engine/core/paths.h"
#include "engine/trim/batch.h"

namespace pelmor {

namespace {

// name with "-number" before the extension of its last component.
std::string NumberedName(const std::string& name, int64_t number) {
  const size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    dot = name.size();
  return name.substr(0, dot) + "-" + std::to_string(number) + name.substr(dot);
}

}  // namespace

TOutputNames::TOutputNames(const std::vector<std::string>& taken) {
  for (const auto& name : taken) names_.insert(NormaliseFileNameKey(name));
}

bool TOutputNames::IsFree(const std::vector<std::string>& files) const {
  for (const auto& file : files)
    if (names_.count(NormaliseFileNameKey(file)) != 0 || PathExists(file)) return false;
  // A trim into the name refuses what an interrupted or running trim left beside it.
  for (const char* suffix : WorkSuffixes)
    if (PathExists(files.front() + suffix)) return false;
  return true;
}

std::string TOutputNames::ClaimFree(const std::string& name, const TFilesOf& filesOf) {
  const std::lock_guard<std::mutex> guard(mutex_);
  // Only so many names are taken, so a free one is always found.
  for (int64_t number = 1;; ++number) {
    const std::string candidate = number == 1 ? name : NumberedName(name, number);
    std::vector<std::string> files = filesOf(candidate);
    if (files.empty()) files.push_back(candidate);
    if (!IsFree(files)) continue;
    for (const auto& file : files) names_.insert(NormaliseFileNameKey(file));
    return candidate;
  }
}

}  // namespace pelmor
