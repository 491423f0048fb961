/*
 * Implements the argument reader and the built-in decoders that command rows call. Each decoder
 * asks ArgReader for the value under its key, checks its JSON kind and range, and then either
 * moves the value out or records an error. ArgReader keeps only the first error, so later reads in
 * the same call cannot replace the reason the page is given. Byte arrays that the page packed
 * ahead of the call are kept apart from the JSON arguments, and a JSON key with the same name
 * hides them.
 */
#include "shell/command_table.h"

#include <limits>

namespace shell::commands {

using nlohmann::json;

std::string ArgReader::type_name(const json& v) {
  // Floats are checked before other numbers, so 1.5 reads as "floating point `1.5`" and 3 reads as
  // "integer `3`".
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing, so
  // the error text can be built for any string.
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
  return v.type_name();
}

void ArgReader::fail(const char* key, const std::string& why) {
  if (error_.empty()) error_ = "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + why;
}

void ArgReader::fail_with(const std::string& text) {
  if (error_.empty()) error_ = text;
}

json* ArgReader::find(const char* key) {
  if (!named()) return nullptr;
  const auto it = call_.args.find(key);
  return it == call_.args.end() ? nullptr : &*it;
}

json* ArgReader::value(const char* key) {
  if (!named()) {
    fail(key, "expected named arguments, got " + std::string(call_.raw_bytes ? "raw bytes" : "no object"));
    return nullptr;
  }
  if (json* v = find(key)) return v;
  if (Bytes* b = packed(key)) {
    // The packed bytes are copied into a JSON array held by the reader, and the packed vector is
    // left as it was. The returned pointer stays valid only until the next key is unpacked,
    // because that call reassigns the same member.
    unpacked_ = json::array();
    for (auto v : *b) unpacked_.push_back(v);
    return &unpacked_;
  }
  fail(key, std::string("missing required key ") + key);
  return nullptr;
}

Bytes* ArgReader::packed(const char* key) {
  // A key present in the named arguments hides a packed array of the same name, which matches the
  // order in which value looks keys up.
  if (!named() || call_.args.contains(key)) return nullptr;
  const auto it = call_.byte_args.find(key);
  return it == call_.byte_args.end() ? nullptr : &it->second;
}

namespace {

// Past the cap: the row's own text, or the invalid-argument text.
bool within(ArgReader& r, const char* key, std::size_t size, std::size_t max, const char* too_large) {
  // A cap of 0 accepts any size. With max 10, a size of 10 passes and a size of 11 fails, and the
  // row's too_large text is used when the row has one.
  if (max == 0 || size <= max) return true;
  if (too_large)
    r.fail_with(too_large);
  else
    r.fail(key, "longer than " + std::to_string(max) + " bytes");
  return false;
}

}  // namespace

std::optional<std::string> read_text(ArgReader& r, const Arg<std::string>& a) {
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return r.fail(a.key, "invalid type: " + ArgReader::type_name(*v) + ", expected a string"), std::nullopt;
  auto& s = v->get_ref<std::string&>();
  if (!within(r, a.key, s.size(), a.max, a.too_large)) return std::nullopt;
  // The string is moved out of the call's arguments, so a second read of the same key would find
  // it emptied.
  return std::move(s);
}

std::optional<bool> read_flag(ArgReader& r, const Arg<bool>& a) {
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return r.fail(a.key, "invalid type: " + ArgReader::type_name(*v) + ", expected a boolean"), std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint32_t> read_u32(ArgReader& r, const Arg<std::uint32_t>& a) {
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  // Two branches are needed because the JSON value may hold a non-negative integer as unsigned or
  // as signed. For example, 4294967295 passes, while 4294967296, -1 and 3.0 all fall through to
  // the error.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  r.fail(a.key, "invalid value: " + v->dump(-1, ' ', false, json::error_handler_t::replace) + ", expected u32");
  return std::nullopt;
}

std::optional<double> read_f64(ArgReader& r, const Arg<double>& a) {
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  if (!v->is_number()) return r.fail(a.key, "invalid type: " + ArgReader::type_name(*v) + ", expected f64"), std::nullopt;
  return v->get<double>();
}

std::optional<Bytes> read_bytes(ArgReader& r, const Arg<Bytes>& a) {
  // Packed by the page side: the size is known before anything is converted.
  if (Bytes* p = r.packed(a.key)) {
    if (!within(r, a.key, p->size(), a.max, a.too_large)) return std::nullopt;
    return std::move(*p);
  }
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return r.fail(a.key, "invalid type: " + ArgReader::type_name(*v) + ", expected a sequence"), std::nullopt;
  if (!within(r, a.key, v->size(), a.max, a.too_large)) return std::nullopt;
  Bytes out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    std::int64_t n = -1;
    if (e.is_number_unsigned())
      n = e.get<std::uint64_t>() > 255 ? 256 : static_cast<std::int64_t>(e.get<std::uint64_t>());
    else if (e.is_number_integer())
      n = e.get<std::int64_t>();
    if (n < 0 || n > 255) {
      r.fail(a.key, "invalid value: " + e.dump(-1, ' ', false, json::error_handler_t::replace) + ", expected u8");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<json> read_any(ArgReader& r, const Arg<json>& a) {
  json* v = r.value(a.key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<json> read_any_or_null(ArgReader& r, const Arg<json>& a) {
  if (!r.named()) return r.fail(a.key, "expected named arguments"), std::nullopt;
  // When the key is absent both as JSON and as packed bytes, the answer is JSON null and no error
  // is recorded.
  if (!r.find(a.key) && !r.packed(a.key)) return json();
  return read_any(r, a);
}

// Reads no key and always succeeds, giving the label of the calling window.
std::optional<Caller> read_caller(ArgReader& r, const Arg<Caller>&) { return Caller{r.label()}; }

std::optional<ClockLabels> read_clock_labels(ArgReader& r, const Arg<ClockLabels>& a) {
  if (!r.named()) return r.fail(a.key, "expected named arguments"), std::nullopt;
  json* v = r.find(a.key);
  if (!v && r.packed(a.key)) v = r.value(a.key);  // packed numbers read as the array they were
  auto labels = fokus::decode_labels(v);
  if (!labels.ok()) return r.fail(a.key, labels.error()), std::nullopt;
  return std::move(labels).value();
}

}  // namespace shell::commands
