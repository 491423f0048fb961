// minisign signatures: Ed25519 over the BLAKE2b-512 hash of the file, plus a
// second signature that covers the trusted comment. Verification streams: the
// file is hashed as it arrives and never read a second time.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; the legacy form "Ed" signs the whole file instead
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line of a .pub file ("RW…"), or the whole file (comment line, key line).
common::Result<PublicKey> parse_public_key(std::string_view text);
// The four lines of a .minisig file.
common::Result<Signature> parse_signature(std::string_view text);

// The value of a "key:value" word of a trusted comment ("version:1.0.31").
std::optional<std::string> trusted_value(std::string_view trusted_comment, std::string_view key);

// The key and the second signature, over the file's signature and the trusted
// comment: these need no file, so a forged signature or comment is refused
// before a byte of the package is fetched.
common::Status verify_trusted_comment(const PublicKey& key, const Signature& sig);

class Verifier {
 public:
  Verifier();
  void update(const void* data, std::size_t len);
  // Checks the hash fed so far against the signature and the key. Legacy
  // (non-prehashed) signatures are refused: checking them takes the whole file at once.
  common::Status finish(const PublicKey& key, const Signature& sig);

 private:
  crypto_generichash_state state_;
};

common::Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace updater::minisign
