/*
 * Sums and products of 64-bit sizes that throw instead of wrapping, and whole-string forms of the
 * header's per-character ASCII case folding.
 */
#include "engine/core/arith.h"

namespace pelmor {

int64_t CheckedAdd(int64_t a, int64_t b, const char* what) {
  int64_t r = 0;
  // Signed overflow is undefined in C++, so the builtin detects it instead of a test on the
  // result.
  if (__builtin_add_overflow(a, b, &r)) throw EPmrError(Format("%s overflows: %d + %d", {what, a, b}));
  return r;
}

int64_t CheckedMul(int64_t a, int64_t b, const char* what) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw EPmrError(Format("%s overflows: %d * %d", {what, a, b}));
  return r;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Folding works byte by byte and keeps the length, so different sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace pelmor
