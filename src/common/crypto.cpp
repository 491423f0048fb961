/*
 * Computes SHA-256 digests (as raw bytes or hex) and HMAC-SHA256 tags (as hex), all with
 * libsodium. Each entry point first calls ensure_sodium. Its function-local static runs
 * sodium_init once per process. If that first call fails, the stored result stays negative, so
 * every later call throws again instead of hashing.
 */
#include "common/crypto.h"

#include <sodium.h>

#include <stdexcept>

#include "common/text.h"

namespace common {
namespace {
void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium failed to initialise");
}
}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  ensure_sodium();
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  return to_hex(out, sizeof out);
}

}  // namespace common
