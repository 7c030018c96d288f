#pragma once
// Runs the current test again in a child process of this test program with its memory
// capped, for hostile inputs that once took gigabytes:
//
//   TEST(Suite, HostileThing) {
//     if (!test::InMemoryCap(256)) return;  // the parent: the child's verdict is checked
//     ... the work and its expectations, run in the capped child ...
//   }
//
// ulimit -v cannot cap a sanitizer build (its shadow memory reserves terabytes of address
// space), so there the cap is the sanitizer's own mmap_limit_mb, which counts what its
// allocator maps: going past it ends the child with an error, and the parent's test fails.
#include <cstdint>

namespace pelmor::test {

// False in the parent, after running the child and checking that it passed; true in the
// child, which then does the capped work.
bool InMemoryCap(int64_t megabytes);

}  // namespace pelmor::test
