#pragma once
// zlib inflate of a byte array (the zlib format, with its 2-byte header).
#include <cstdint>
#include <vector>

namespace tavra {

// Deflate never expands more than about 1032:1; an expected size beyond that many times
// the source (plus a little slack for tiny inputs) cannot be produced and is refused
// before anything is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateRatioSlack = 1024;
constexpr int64_t kMaxInflateOpenEnded = int64_t(1) << 28;  // 256 MiB

// expected >= 1: true only when exactly expected bytes were inflated; the output grows as
// data arrives rather than being allocated whole from the expected size. expected < 1:
// the output grows in doubling steps from 64 KiB and the result is true when at least one
// byte was inflated before the stream ended; past 256 MiB the call gives up. A
// decompression error gives false. On false the output is empty.
bool InflateBytes(const std::vector<uint8_t>& source, std::vector<uint8_t>& output, int64_t expected);

}  // namespace tavra
