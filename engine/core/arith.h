#pragma once
// Small arithmetic and ASCII helpers that every layer needs: checked sums and products
// of sizes and offsets, powers of two, rounding up, and case folding of ASCII names.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/errors.h"

namespace pelmor {

// a + b; on overflow raises EPmrError "%s overflows: %d + %d" with what.
int64_t CheckedAdd(int64_t a, int64_t b, const char* what);
// a * b; on overflow raises EPmrError "%s overflows: %d * %d" with what.
int64_t CheckedMul(int64_t a, int64_t b, const char* what);

// True for 1, 2, 4, ...; false for 0.
constexpr bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// a / b rounded up, for a >= 0 and b > 0 (never overflows).
constexpr int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// ASCII letters only; every other byte (UTF-8 included) is left as it is.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
// Equal when ASCII case is ignored.
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace pelmor
