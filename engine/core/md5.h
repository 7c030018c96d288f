#pragma once
// MD5 digests (RFC 1321). Used to name things, never to protect them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

std::array<uint8_t, 16> Md5Digest(std::string_view data);
// The digest as 32 lower-case hexadecimal digits, in digest order.
std::string Md5Hex(std::string_view data);

}  // namespace pelmor
