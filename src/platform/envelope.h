// The IPC envelope: what travels between a page's script and the shell for one
// call, read without trusting the page. Sizes and nesting are capped before any
// JSON tree is built, the text is made valid first (a lone UTF-16 surrogate
// becomes U+FFFD, as the web platform does when it encodes text), and the
// window's key is compared only once its length is known to be right.
//
// On the wire a call is the JSON text
//   {"s": key, "c": command, "a": arguments, "r": raw-bytes flag, "b": [names], "u": [tokens]}
// Long arrays of byte values travel apart from the JSON (JSON arrays of millions
// of numbers are slow at both ends), one per name in "b": either uploaded
// beforehand to the shell's scheme (kUploadPath) under the token at the same place
// in "u", or, without "u", as packed strings beside the text: characters
// U+0000..U+00FF, one per byte.
// An answer is the JSON text {"ok": value} or {"err": text}, or for bytes the
// letter "B" followed by the bytes packed the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::envelope {

using Bytes = std::vector<std::uint8_t>;

// Far above any real call: the largest is a pupil's document of a few MiB.
inline constexpr std::size_t kMaxTextBytes = 64u << 20;    // a call's JSON text, in UTF-8
inline constexpr std::size_t kMaxPackedBytes = 64u << 20;  // its packed byte arrays, all together
inline constexpr std::size_t kMaxDepth = 64;               // nesting of arrays and objects
inline constexpr std::size_t kMaxValues = 1u << 20;        // values in the JSON text

// Where a page uploads a byte array before the call that names it:
// POST {scheme}://ipc/bytes/{token}, the body being the window's upload key and
// the uploading document's name (32 characters each, see kUploadHeaderBytes),
// then the bytes.
inline constexpr std::string_view kUploadPath = "://ipc/bytes/";
inline constexpr std::size_t kUploadHeaderBytes = 64;
// An upload no call has claimed by then is dropped.
inline constexpr std::chrono::seconds kUploadLifetime{10};

// How a call's text begins: the key comes first, so that a message can be
// refused on its first characters, before the rest is copied or parsed.
inline constexpr std::string_view kKeyHead = "{\"s\":\"";
// Enough of a text's start to hold kKeyHead, a key and its closing quote.
inline constexpr std::size_t kHeadChars = 64;

// What the page receives when a call is refused before any command sees it.
inline constexpr std::string_view kNoKey = "IPC refused: not from the top-level document";
inline constexpr std::string_view kUnreadable = "IPC refused: unreadable message";

// One message as the transport took it from the page.
struct Message {
  std::string text;           // the JSON text
  std::vector<Bytes> packed;  // the packed strings beside it, unpacked, in the order "b" names them
  std::string unreadable;     // set when the transport itself could not read the message: why
};

// A call that passed the envelope.
struct Call {
  std::string command;
  nlohmann::json args;
  bool raw_bytes = false;
  std::map<std::string, Bytes> byte_args;
  std::map<std::string, std::string> uploaded;  // name -> token of a byte array uploaded beforehand
};

// A token a page may upload under: 32 lower-case hexadecimal characters.
bool is_upload_token(std::string_view token);

// The call, or the page's refusal text (kNoKey, or kUnreadable with the reason) and the reason alone.
struct Read {
  std::optional<Call> call;
  std::string refusal;
  std::string why;
};

// Reads a message sent from a window whose key is `key`.
Read read(Message message, std::string_view key);

// Decides on a message before it is read: the first characters of its text (up to
// kHeadChars), the length of the text and of its packed strings in characters
// (each at least one byte in UTF-8, so a length past a cap is past it in bytes too).
// The refusal, or nothing when the message may be read.
std::optional<Read> precheck(std::string_view head, std::size_t text_chars, std::size_t packed_chars,
                             std::string_view key);

// Prepares a JSON text for the parser, in place: invalid UTF-8 becomes U+FFFD and
// so does every \u escape of a UTF-16 surrogate without its partner. Answers why
// the text is refused (nested or counted past the limits), or nothing.
std::optional<std::string> tidy(std::string& text, std::size_t max_depth = kMaxDepth,
                                std::size_t max_values = kMaxValues);

// True when `given` is the key; the length is compared first, so no byte beyond
// either string is ever read, and the bytes in constant time.
bool key_matches(std::string_view given, std::string_view key);

// A packed string (in UTF-8) back to its bytes; false when a character is above U+00FF.
bool unpack(std::string_view utf8, Bytes& out);
// Bytes as a packed string in UTF-8, appended to `out`.
void pack(const Bytes& bytes, std::string& out);

std::string reply_value(bool ok, const nlohmann::json& value);
// A resolved answer whose object keys keep the order they were written in.
std::string reply_ordered(const nlohmann::ordered_json& value);
std::string reply_bytes(const Bytes& bytes);

// The script that hands an event to the listeners of a page.
std::string event_script(std::string_view event, const nlohmann::json& payload);
// The same for a payload whose keys keep their insertion order.
std::string ordered_event_script(std::string_view event, const nlohmann::ordered_json& payload);

// A fresh random key for one window (48 hexadecimal characters).
std::string new_key();
// A fresh random upload key or channel name for one window (32 hexadecimal characters).
std::string new_upload_key();

}  // namespace platform::envelope
