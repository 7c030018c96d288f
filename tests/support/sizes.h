// The unit the tests' disks and fixtures are sized in.
#pragma once

#include <cstdint>

namespace pelmor {

inline constexpr int64_t MiB = 1048576;

}  // namespace pelmor
