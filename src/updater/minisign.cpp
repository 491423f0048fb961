/*
 * Parses minisign public keys and signatures with libsodium's base64 decoder and checks them in
 * two steps. verify_trusted_comment compares key ids and checks the global signature over the file
 * signature plus trusted comment. Verifier hashes the package with BLAKE2b-512 as chunks arrive;
 * finish, called after every update, refuses non-prehashed signatures and checks the hash against
 * the file signature. verify runs a Verifier over bytes already in memory.
 */
#include "updater/minisign.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace updater::minisign {

namespace {

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Room for every decoded byte, since four characters give at most three; the resize below trims
  // to the real length.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The decoder must consume the whole text: a stray trailing character leaves end short and the
  // text is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// A final newline adds no empty line ("a\n" gives one line), but blank lines inside are kept, and
// one trailing \r is stripped from each line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // As minisign shows it: a little-endian number in upper-case hex.
  std::uint64_t n = 0;
  // Folds from the last byte down so byte 0 ends lowest: bytes 01 00 00 00 00 00 00 00 give 1,
  // printed "1".
  for (int i = 7; i >= 0; --i) n = n << 8 | id[static_cast<std::size_t>(i)];
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(n));
  return buf;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

common::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Two lines are accepted only when the first is the untrusted comment, which is dropped to leave
  // the key line.
  if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
  if (lines.size() != 1) return common::err("the update key is not a minisign public key");
  const auto raw = base64(common::trim_white_space(lines[0]));
  // 42 bytes: the "Ed" tag, an 8-byte key id at offset 2 and a 32-byte Ed25519 key at offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return common::err("the update key is not a minisign public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

common::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Four lines in order: untrusted comment, base64 signature, trusted comment, base64 global
  // signature.
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return common::err("the signature is not a minisign signature");
  const auto sig = base64(lines[1]);
  const auto global = base64(lines[3]);
  // 74 bytes: a two-byte tag, an 8-byte key id and a 64-byte signature; "ED" marks the prehashed
  // form, "Ed" the legacy one.
  if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E' ||
      ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
    return common::err("the signature is not a minisign signature");
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::optional<std::string> trusted_value(std::string_view comment, std::string_view key) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    auto end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view word = comment.substr(i, end - i);
    // A word matches only as key, a colon and at least one more character, so "version:" alone and
    // "versionx:1" do not; the first match wins.
    if (word.size() > key.size() + 1 && word.substr(0, key.size()) == key && word[key.size()] == ':')
      return std::string(word.substr(key.size() + 1));
    i = end;
  }
  return std::nullopt;
}

Verifier::Verifier() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }

void Verifier::update(const void* data, std::size_t len) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), len);
}

common::Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return common::err("signed with another key (" + key_id_text(sig.key_id) + ", expected " +
                       key_id_text(key.key_id) + ")");
  // The signed message is the 64 signature bytes followed by the comment text, so neither can be
  // exchanged alone.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return common::err("trusted comment verification failed");
  return common::ok_status();
}

common::Status Verifier::finish(const PublicKey& key, const Signature& sig) {
  if (!sig.prehashed) return common::err("legacy signature refused: the package must be signed prehashed");
  // Key id and comment are checked before the hash is finalised, so a wrong key is reported as
  // such, not as a bad signature.
  if (auto st = verify_trusted_comment(key, sig); !st.ok()) return st;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_, hash, sizeof hash);
  // The prehashed signature covers the 64-byte hash, not the file bytes.
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0)
    return common::err("signature verification failed");
  return common::ok_status();
}

common::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  Verifier v;
  v.update(data.data(), data.size());
  return v.finish(key, sig);
}

}  // namespace updater::minisign
