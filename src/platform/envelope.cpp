/*
 * Turns a page's message into a call and builds what goes back to pages. `read` checks the message
 * in a fixed order: size limits, then `tidy` on the raw text, then parsing, then the key, then the
 * command and its byte arrays. `precheck` applies the same size and key rules to just the head of
 * a message, before the whole of it is read. `pack` and `unpack` carry raw bytes as the code
 * points U+0000..U+00FF in UTF-8. Replies and event scripts are serialized with invalid UTF-8
 * replaced, and keys come from libsodium's random bytes in hex.
 */
#include "platform/envelope.h"

#include <sodium.h>

#include <set>

#include "common/text.h"

namespace platform::envelope {
namespace {

using nlohmann::json;

// The reason is appended in brackets only to the unreadable text, so a missing-key refusal reads
// the same whatever went wrong; `why` keeps the reason either way.
Read refused(std::string_view text, std::string why) {
  Read r;
  r.refusal = std::string(text);
  if (!why.empty() && text == kUnreadable) r.refusal += " (" + why + ")";
  r.why = std::move(why);
  return r;
}

Read unreadable(std::string why) { return refused(kUnreadable, std::move(why)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape whose "\u" starts at `at`, or -1.
long escape_at(const std::string& s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// These are the UTF-16 surrogate ranges; `is_low(-1)` is false, so a high surrogate with no escape
// after it counts as lone.
bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Repairs the text in place and returns a reason only when it nests too deep or holds too many
// values. The value count is rough: it starts at 1 and adds one per string, bracket and comma
// outside strings. For `{"a":[1,2]}` that gives 1, then `{` 2, `"a"` 3, `[` 4, `,` 5.
std::optional<std::string> tidy(std::string& text, std::size_t max_depth, std::size_t max_values) {
  if (!common::is_valid_utf8(text)) text = common::utf8_lossy(text);
  std::size_t depth = 0, values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const long u = escape_at(text, i);
        if (u < 0) {
          // Together with the loop's own step this skips the escaped character, so `\"` never ends
          // the string.
          ++i;  // a two-character escape; a bad one is the parser's to refuse
        } else if (is_high(u) && is_low(escape_at(text, i + 6))) {
          // Adding 11 plus the loop's step passes both six-character escapes.
          i += 11;  // a whole pair
        } else {
          // Same length as the escape it replaces, so the scan goes on in place.
          if (is_high(u) || is_low(u)) text.replace(i, 6, "\\ufffd");
          // Adding 5 plus the loop's step passes the six characters, whether or not they were
          // replaced.
          i += 5;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        ++values;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return "nested deeper than " + std::to_string(max_depth) + " levels";
        ++values;
        break;
      case ']':
      case '}':
        // A closer with no opener is not counted below zero; the parser refuses it later.
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        break;
    }
    if (values > max_values) return "more than " + std::to_string(max_values) + " values";
  }
  return std::nullopt;
}

// An empty key never matches, so a window without a key accepts no call. A length mismatch returns
// early, so only the content is compared in constant time.
bool key_matches(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  // Every byte, whatever the first difference: the time taken tells nothing.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff = diff | (given[i] ^ key[i]);
  return diff == 0;
}

Read read(Message message, std::string_view key) {
  if (!message.unreadable.empty()) return unreadable(std::move(message.unreadable));
  if (message.text.size() > kMaxTextBytes)
    return unreadable("larger than " + std::to_string(kMaxTextBytes) + " bytes");
  std::size_t packed = 0;
  for (const auto& p : message.packed) packed += p.size();
  if (packed > kMaxPackedBytes)
    return unreadable("packed bytes larger than " + std::to_string(kMaxPackedBytes) + " bytes");
  if (auto why = tidy(message.text)) return unreadable(std::move(*why));

  json msg = json::parse(message.text, nullptr, /*allow_exceptions=*/false);
  // The text is not needed after parsing and is released at once.
  message.text = std::string();
  if (msg.is_discarded()) return unreadable("not JSON");
  if (!msg.is_object()) return unreadable("not a JSON object");

  // The key before anything else the message says.
  const auto s = msg.find("s");
  if (s == msg.end() || !s->is_string() || !key_matches(s->get_ref<const std::string&>(), key))
    return refused(kNoKey, "without the top-level document's key");

  Call call;
  const auto c = msg.find("c");
  if (c == msg.end() || !c->is_string()) return unreadable("no command name");
  call.command = std::move(c->get_ref<std::string&>());
  if (const auto a = msg.find("a"); a != msg.end()) call.args = std::move(*a);
  if (const auto r = msg.find("r"); r != msg.end()) {
    if (!r->is_boolean()) return unreadable("the raw-bytes flag is not true or false");
    call.raw_bytes = r->get<bool>();
  }
  const auto b = msg.find("b");
  const auto u = msg.find("u");
  // A `b` that is not an array becomes SIZE_MAX, which no upload list or packed count can equal,
  // so it is refused below.
  const std::size_t names = b == msg.end() ? 0 : (b->is_array() ? b->size() : SIZE_MAX);
  const bool uploaded = u != msg.end();
  // There are two forms. With `u`, each name pairs by index with an upload token and no packed
  // arrays may come. Without `u`, the names pair by index with the packed arrays, so `b=["img"]`
  // plus one array gives `byte_args["img"]`.
  if (uploaded ? !u->is_array() || u->size() != names || !message.packed.empty() : names != message.packed.size())
    return unreadable("packed byte arrays do not match their names");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names; ++i) {
    const json& name = (*b)[i];
    if (!name.is_string()) return unreadable("a packed byte array without a name");
    if (!seen.insert(name.get<std::string>()).second) return unreadable("two packed byte arrays of one name");
    if (uploaded) {
      const json& token = (*u)[i];
      if (!token.is_string() || !is_upload_token(token.get_ref<const std::string&>()))
        return unreadable("an upload token that is not one");
      call.uploaded.emplace(name.get<std::string>(), token.get<std::string>());
    } else {
      call.byte_args.emplace(name.get<std::string>(), std::move(message.packed[i]));
    }
  }
  Read r;
  r.call = std::move(call);
  return r;
}

std::optional<Read> precheck(std::string_view head, std::size_t text_chars, std::size_t packed_chars,
                             std::string_view key) {
  if (text_chars > kMaxTextBytes) return unreadable("larger than " + std::to_string(kMaxTextBytes) + " bytes");
  if (packed_chars > kMaxPackedBytes)
    return unreadable("packed bytes larger than " + std::to_string(kMaxPackedBytes) + " bytes");
  const std::size_t at = kKeyHead.size();
  // The length test keeps `head[at + key.size()]` in range. The key must be followed directly by a
  // closing quote, so a longer value with the key as a prefix does not pass.
  const bool keyed = head.size() > at + key.size() && head.substr(0, at) == kKeyHead &&
                     key_matches(head.substr(at, key.size()), key) && head[at + key.size()] == '"';
  if (!keyed) return refused(kNoKey, "without the top-level document's key");
  return std::nullopt;
}

bool is_upload_token(std::string_view token) {
  // 32 hex characters is the length of a 16-byte hex key such as `new_upload_key` makes.
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Fails on any code point above U+00FF or a truncated sequence; `out` is cleared first, so it
// holds nothing useful after a failure. For example, C3 A9 gives ((3)<<6)|0x29 = 0xE9.
bool unpack(std::string_view utf8, Bytes& out) {
  out.clear();
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
      continue;
    }
    // U+0080..U+00FF are the two-byte sequences C2 80 .. C3 BF.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size()) return false;
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (next & 0x3F)));
    ++i;
  }
  return true;
}

void pack(const Bytes& bytes, std::string& out) {
  // The reserve assumes about half the bytes are 0x80 or above, each of which takes two
  // characters. For example, 0xE9 becomes C3 A9, the inverse of `unpack`.
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  for (const std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

std::string reply_value(bool ok, const json& value) {
  json env = json::object();
  env[ok ? "ok" : "err"] = value;
  // Using the replace handler keeps invalid UTF-8 in a value from making the dump throw.
  return env.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string reply_ordered(const nlohmann::ordered_json& value) {
  // Built by hand so that the ordered value keeps its key order inside the envelope.
  return "{\"ok\":" + value.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

std::string reply_bytes(const Bytes& bytes) {
  // The leading "B" tells a byte reply apart from the JSON envelopes, which start with a brace.
  std::string out = "B";
  pack(bytes, out);
  return out;
}

namespace {

template <class Json>
std::string event_script_of(std::string_view event, const Json& payload) {
  // The event name is JSON-encoded so its quotes are escaped, and the call is guarded so a page
  // without the function ignores the script.
  return "window.__OSTRELIN_DELIVER__ && window.__OSTRELIN_DELIVER__(" +
         json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

}  // namespace

std::string event_script(std::string_view event, const json& payload) { return event_script_of(event, payload); }

std::string ordered_event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return event_script_of(event, payload);
}

std::string new_key() {
  // 24 random bytes give a 48-character hex key.
  unsigned char buf[24];
  randombytes_buf(buf, sizeof buf);
  return common::to_hex(buf, sizeof buf);
}

std::string new_upload_key() {
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  return common::to_hex(buf, sizeof buf);
}

}  // namespace platform::envelope
