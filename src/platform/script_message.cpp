/*
 * Turns the value a page posts into a message in two calls and makes script strings for answers.
 * measure comes first: it accepts a string or an array of 1 to 64 strings, sums their lengths
 * without copying, and copies only a short text or the head of a long one. read then copies what
 * is left and unpacks each later part into bytes.
 */
#include "platform/script_message.h"

#include <optional>
#include <utility>

namespace platform::script_message {
namespace {

// The length of a script string, read without copying it.
std::optional<std::size_t> string_length(JSCValue* v) {
  if (!jsc_value_is_string(v)) return std::nullopt;
  ValuePtr len(jsc_value_object_get_property(v, "length"));
  if (!len || !jsc_value_is_number(len.get())) return std::nullopt;
  const double n = jsc_value_to_double(len.get());
  // NaN also fails this comparison, so it yields nullopt just as a negative length does; a length
  // of 3.0 gives 3.
  return n >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}

std::string copy_string(JSCValue* v) {
  GBytes* b = jsc_value_to_string_as_bytes(v);
  if (!b) return {};
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  // A null data pointer gives an empty string instead of constructing one from null.
  std::string out(data ? data : "", data ? n : 0);
  g_bytes_unref(b);
  return out;
}

// The first characters of a long text, taken by a slice of the script's string.
std::string head_of(JSCValue* text) {
  ValuePtr head(jsc_value_object_invoke_method(text, "slice", G_TYPE_UINT, 0u, G_TYPE_UINT,
                                               static_cast<guint>(envelope::kHeadChars), G_TYPE_NONE));
  // If the slice call fails or does not return a string, the head is empty.
  if (!head || !jsc_value_is_string(head.get())) return {};
  return copy_string(head.get());
}

}  // namespace

std::string_view Posted::head() const {
  // A whole text is cut to the head's length; otherwise text already holds only the head, and
  // substr keeps all of it.
  return std::string_view(text).substr(0, text_whole ? envelope::kHeadChars : text.size());
}

Posted measure(JSCValue* value) {
  Posted m;
  if (jsc_value_is_string(value)) {
    m.parts.emplace_back(JSC_VALUE(g_object_ref(value)));
  } else if (jsc_value_is_array(value)) {
    ValuePtr len(jsc_value_object_get_property(value, "length"));
    const double n = len && jsc_value_is_number(len.get()) ? jsc_value_to_double(len.get()) : 0;
    // An empty array, a missing or non-numeric length (read as 0), and more than 64 parts are all
    // refused.
    if (n < 1 || n > 64) {
      m.unreadable = "not a call";
      return m;
    }
    for (guint i = 0; i < static_cast<guint>(n); ++i) m.parts.emplace_back(jsc_value_object_get_property_at_index(value, i));
  } else {
    m.unreadable = "not a call";
    return m;
  }
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    // Any missing or non-string part makes the whole message unreadable; for [text, "AAE="],
    // packed_chars becomes 4.
    const auto n = m.parts[i] ? string_length(m.parts[i].get()) : std::nullopt;
    if (!n) {
      m.unreadable = "not a call";
      return m;
    }
    (i == 0 ? m.text_chars : m.packed_chars) += *n;
  }
  JSCValue* text = m.parts[0].get();
  m.text_whole = m.text_chars <= kReadWholeChars;
  m.text = m.text_whole ? copy_string(text) : head_of(text);
  return m;
}

envelope::Message read(Posted& posted) {
  envelope::Message m;
  if (!posted.unreadable.empty()) {
    m.unreadable = posted.unreadable;
    return m;
  }
  // The text is copied from the first part only when measuring kept just its head; measure
  // guarantees that the part exists.
  m.text = posted.text_whole ? std::move(posted.text) : copy_string(posted.parts[0].get());
  posted.text.clear();
  for (std::size_t i = 1; i < posted.parts.size(); ++i) {
    GBytes* b = jsc_value_to_string_as_bytes(posted.parts[i].get());
    gsize n = 0;
    const auto* data = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
    envelope::Bytes bytes;
    const bool ok = envelope::unpack(std::string_view(data ? data : "", data ? n : 0), bytes);
    if (b) g_bytes_unref(b);
    // Unpacking stops at the first bad part, and byte arrays already unpacked stay in m.packed.
    if (!ok) {
      m.unreadable = "a packed byte array holds a character above U+00FF";
      return m;
    }
    m.packed.push_back(std::move(bytes));
  }
  return m;
}

ValuePtr answer_value(JSCContext* ctx, std::string_view text) {
  // The engine makes its own string of the bytes, so they are lent, not copied first.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  ValuePtr v(jsc_value_new_string_from_bytes(ctx, bytes));
  g_bytes_unref(bytes);
  return v;
}

}  // namespace platform::script_message
