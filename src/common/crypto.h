// SHA-256 and HMAC-SHA256 (libsodium), as lower-case hexadecimal text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace common {
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
}  // namespace common
