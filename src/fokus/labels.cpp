/*
 * Reads the optional "labels" argument of a focus session into ClockLabels, and cleans the words
 * it holds. decode_labels_text parses the argument's JSON text while a parser callback watches the
 * keys of the outermost object, then hands the value to decode_labels. decode_labels gives none
 * for an absent or null value, sends objects to from_object and arrays to from_array, and refuses
 * everything else with a reason built by describe. cleaned trims each word, limits its length and
 * requires the markers, and to_json writes the words back under the same camel-case keys that
 * from_object reads.
 */
#include "fokus/labels.h"

#include <set>
#include <vector>

#include "common/text.h"

namespace fokus {

using nlohmann::json;

namespace {

constexpr std::string_view kTimeMarker = "{{time}}";
constexpr std::string_view kMinutesMarker = "{{minutes}}";

// The length is the size of the decoded text, not the byte count, so multi-byte characters are not
// over-counted. A word that is empty after trimming, or longer than kMaxLabelChars, gives none.
std::optional<std::string> clean_text(std::string_view text) {
  std::string trimmed = common::trim_white_space(text);
  if (trimmed.empty() || common::utf8_decode(trimmed).size() > kMaxLabelChars) return std::nullopt;
  return trimmed;
}

std::string describe(const json& v) {
  // The float test comes first because is_number is also true for floats. For example, 1.5 gives
  // "floating point `1.5`". Strings keep their JSON quotes from dump, and null falls through to
  // type_name.
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return v.type_name();
}

common::Error wrong_value(const std::string& where, const json& v, std::string_view expected) {
  return common::err("invalid type for " + where + ": " + describe(v) + ", expected " + std::string(expected));
}

// The required keys are checked in table order, so the first one that is missing or is not a
// string is the one reported. Keys outside the four are ignored. An absent or null goalReached
// leaves the goal unset.
common::Result<std::optional<ClockLabels>> from_object(const json& obj) {
  ClockLabels out;
  const struct {
    const char* key;
    std::string* into;
  } required[] = {{"remaining", &out.remaining}, {"elapsed", &out.elapsed}, {"newSession", &out.new_session}};
  for (const auto& r : required) {
    const auto it = obj.find(r.key);
    if (it == obj.end()) return common::err(std::string("missing field `") + r.key + "`");
    if (!it->is_string()) return wrong_value(std::string("`") + r.key + "`", *it, "a string");
    *r.into = it->get<std::string>();
  }
  if (const auto it = obj.find("goalReached"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return wrong_value("`goalReached`", *it, "a string or null");
    out.goal_reached = it->get<std::string>();
  }
  return std::optional<ClockLabels>(std::move(out));
}

common::Result<std::optional<ClockLabels>> from_array(const json& arr) {
  // The order is fixed: remaining, elapsed, newSession, then an optional goalReached. The length
  // is refused before any element is looked at. For example, ["a","b","c",null] gives three words
  // and no goal, while a five-element array fails on its length alone.
  if (arr.size() < 3 || arr.size() > 4)
    return common::err("invalid length " + std::to_string(arr.size()) +
                       ", expected struct ClockLabels with 3 or 4 elements");
  ClockLabels out;
  std::string* words[] = {&out.remaining, &out.elapsed, &out.new_session};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!arr[i].is_string()) return wrong_value("element " + std::to_string(i), arr[i], "a string");
    *words[i] = arr[i].get<std::string>();
  }
  if (arr.size() == 4 && !arr[3].is_null()) {
    if (!arr[3].is_string()) return wrong_value("element 3", arr[3], "a string or null");
    out.goal_reached = arr[3].get<std::string>();
  }
  return std::optional<ClockLabels>(std::move(out));
}

}  // namespace

// A goal word fails alone: if it is too long, empty, or lacks {{minutes}}, only the goal is
// dropped. If any required word fails, or newSession lacks {{time}}, the whole set is none. The
// marker checks run on the trimmed text.
std::optional<ClockLabels> ClockLabels::cleaned(const ClockLabels& given) {
  std::optional<std::string> goal;
  if (given.goal_reached) {
    goal = clean_text(*given.goal_reached);
    if (goal && goal->find(kMinutesMarker) == std::string::npos) goal.reset();
  }
  auto remaining = clean_text(given.remaining);
  auto elapsed = clean_text(given.elapsed);
  auto new_session = clean_text(given.new_session);
  if (!remaining || !elapsed || !new_session) return std::nullopt;
  if (new_session->find(kTimeMarker) == std::string::npos) return std::nullopt;
  return ClockLabels{std::move(*remaining), std::move(*elapsed), std::move(*new_session), std::move(goal)};
}

json ClockLabels::to_json() const {
  json out = json::object();
  out["remaining"] = remaining;
  out["elapsed"] = elapsed;
  out["newSession"] = new_session;
  if (goal_reached) out["goalReached"] = *goal_reached;
  return out;
}

// A null pointer means the key was left out, and it is treated exactly like JSON null.
common::Result<std::optional<ClockLabels>> decode_labels(const json* value) {
  if (!value || value->is_null()) return std::optional<ClockLabels>();
  if (value->is_object()) return from_object(*value);
  if (value->is_array()) return from_array(*value);
  return common::err("invalid type: " + describe(*value) + ", expected struct ClockLabels");
}

common::Result<std::optional<ClockLabels>> decode_labels_text(std::string_view text) {
  // One set of keys per open object; only the outermost object is the labels object.
  std::vector<std::set<std::string>> open;
  bool root_is_object = false, first = true;
  std::optional<std::string> twice;
  // The first parse event decides whether the root is an object. Keys are recorded only at depth
  // one of a root object, so keys in nested objects, or in objects inside a root array, may
  // repeat. Only the first repeated key is kept. The callback returns true, so no value is
  // dropped.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (first) {
      root_is_object = event == json::parse_event_t::object_start;
      first = false;
    }
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open.pop_back();
    } else if (event == json::parse_event_t::key && root_is_object && open.size() == 1 && !twice) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) twice = key;
    }
    return true;
  };
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  const json value = json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return common::err("invalid JSON for struct ClockLabels");
  // The duplicate check runs only after the text has parsed, so malformed JSON is always reported
  // as invalid JSON first.
  if (twice) return common::err("duplicate field `" + *twice + "`");
  return decode_labels(&value);
}

}  // namespace fokus
