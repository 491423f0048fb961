// Attribute values, relationships and markup-compatibility branches.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

// Each "%" followed by two hex digits becomes the byte they encode, so "a%20b" becomes "a b"; a
// "%" without two hex digits after it is copied literally.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      // Skip the two hex digits just consumed; the loop's own increment moves past the "%".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Builds the relationships part name that belongs to a part: "word/document.xml" gives
// "word/_rels/document.xml.rels", and the empty name used for the package root gives
// "_rels/.rels".
std::string rels_part_for(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

}  // namespace

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Measures are twips in Transitional; Strict may also carry units ("2.5cm").
double measure_pt(const std::string& v, double unit_pt) {
  if (v.empty()) return 0;
  char* end = nullptr;
  // strtod reads the leading number and leaves end at whatever follows, which is taken as the
  // unit. A value with no number at all yields 0 and a unit equal to the whole string, so the
  // result is 0.
  double n = std::strtod(v.c_str(), &end);
  if (!std::isfinite(n)) return 0;
  std::string unit = end ? std::string(end) : std::string();
  double pt;
  if (unit == "pt") pt = n;
  else if (unit == "in") pt = n * 72;
  else if (unit == "cm") pt = n * 72 / 2.54;
  else if (unit == "mm") pt = n * 72 / 25.4;
  else if (unit == "pc" || unit == "pi") pt = n * 12;
  else pt = n * unit_pt;
  return std::clamp(pt, -20000.0, 20000.0);
}

// An absent attribute is false. Otherwise only "1", "true" or "on", compared case-insensitively,
// are true; an empty value is false.
bool is_true_attr(const xml_node& n, const char* name) {
  if (!has_attr(n, name)) return false;
  std::string v = lower(attr(n, name));
  return v == "1" || v == "true" || v == "on";
}

double twips_attr(const xml_node& n, const char* name) { return measure_pt(attr(n, name)); }

// A missing element gives nullopt, so callers can tell "not stated" from "off". A present element
// without w:val means on, and only "0", "false", "off" and "none" turn it off.
std::optional<bool> on_off(const xml_node& n) {
  if (!n) return std::nullopt;
  std::string v = attr(n, "w:val");
  if (v.empty()) return true;
  v = lower(v);
  return !(v == "0" || v == "false" || v == "off" || v == "none");
}

// Only exactly six hex digits pass, returned with their original case. Anything else, including
// "auto", gives an empty string, which callers treat as no colour.
std::string color_value(const std::string& v) {
  if (v.size() != 6 || lower(v) == "auto") return {};
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return v;
}

// A missing or unparsable .rels part gives an empty map. Each Type URI is reduced to its last
// segment, so ".../relationships/settings" becomes "settings". Internal targets are
// percent-decoded and resolved relative to the part, while external targets are kept verbatim.
// With duplicate Ids, the later one wins.
Rels load_rels(const Package& pkg, const std::string& part) {
  Rels rels;
  const std::string* text = pkg.find(rels_part_for(part));
  if (!text) return rels;
  auto doc = parse_part(*text, rels_part_for(part));
  if (!doc) return rels;
  for (xml_node r : (*doc)->document_element().children()) {
    std::string type = attr(r, "Type");
    auto slash = type.rfind('/');
    Rel rel;
    rel.type = slash == std::string::npos ? type : type.substr(slash + 1);
    rel.external = lower(attr(r, "TargetMode")) == "external";
    rel.target = rel.external ? attr(r, "Target")
                              : resolve_part_name(part, percent_decode(attr(r, "Target")));
    rels[attr(r, "Id")] = rel;
  }
  return rels;
}

// Returns the first mc:Choice whose space-separated Requires lists only prefixes in known. "wps"
// is chosen, but "wps w16" is not, and an empty Requires is never chosen. Otherwise the
// mc:Fallback is returned, which may be a null node.
xml_node choose_branch(const xml_node& ac) {
  static const std::set<std::string> known = {"wps", "wpg", "wp14", "w14", "w15", "a14", "wpc", "v", "m"};
  for (xml_node c : ac.children("mc:Choice")) {
    std::string req = attr(c, "Requires");
    bool all = !req.empty();
    std::size_t start = 0;
    while (start < req.size()) {
      auto end = req.find(' ', start);
      if (end == std::string::npos) end = req.size();
      // end > start ignores the empty tokens produced by doubled spaces.
      if (end > start && !known.count(req.substr(start, end - start))) all = false;
      start = end + 1;
    }
    if (all) return c;
  }
  return ac.child("mc:Fallback");
}

// A depth-first, pre-order walk with an explicit stack instead of recursion. Children are pushed
// last to first so that they pop in document order. The root itself is never tested. With
// stop_at_match, a match's subtree is not searched, so nested matches are left out.
void collect_nodes(const xml_node& root, const char* name, std::vector<xml_node>& out, bool stop_at_match) {
  std::vector<xml_node> stack;
  for (xml_node c = root.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    xml_node n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (std::strcmp(n.name(), name) == 0) {
      out.push_back(n);
      if (stop_at_match) continue;
    }
    if (std::strcmp(n.name(), "mc:Fallback") == 0) continue;  // the Choice already holds it
    for (xml_node c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
}

std::string shading_color(const xml_node& shd) {
  if (!shd) return {};
  std::string pattern = attr(shd, "w:val");
  std::string fill = color_value(attr(shd, "w:fill"));
  std::string color = color_value(attr(shd, "w:color"));
  if (pattern.empty() || pattern == "clear" || pattern == "nil") return fill;
  // The share of the pattern colour: pctN is N per cent; stripes and checks
  // cover about a quarter of the area, thick ones about half.
  double share = 0.25;
  // Worked example: "pct20" with fill FFFFFF and colour 000000 gives share 0.2, so each channel is
  // 255 * 0.8 = 204, which yields "CCCCCC".
  if (pattern == "solid") share = 1;
  else if (pattern.rfind("pct", 0) == 0) share = std::clamp(parse_number(pattern.substr(3), 25) / 100, 0.0, 1.0);
  else if (pattern.find("thin") == std::string::npos && pattern != "horzCross" && pattern != "diagCross") share = 0.5;
  // A missing fill blends as white and a missing pattern colour as black.
  unsigned long f = fill.empty() ? 0xFFFFFF : parse_hex(fill), c = color.empty() ? 0 : parse_hex(color);
  auto mix = [&](int shift) {
    double a = (f >> shift) & 0xFF, b = (c >> shift) & 0xFF;
    return static_cast<unsigned long>(std::lround(a * (1 - share) + b * share)) << shift;
  };
  unsigned long v = mix(16) | mix(8) | mix(0);
  // Without a fill, a pattern that adds no colour (such as "pct0") means no shading at all.
  if (fill.empty() && share <= 0) return {};
  char buf[8];
  // Eight bytes hold the six uppercase hex digits plus the terminating NUL.
  std::snprintf(buf, sizeof buf, "%06lX", v);
  return buf;
}

// Looks up a key in a "key:value;key:value" style string. A hit counts only at the start or after
// ';' or ' ', so in "margin-left:5pt; left:10pt" the key "left" skips the hit inside margin-left
// and returns "10pt". Spaces are allowed before the colon, and the value is trimmed.
std::string vml_value(const std::string& style, const char* key) {
  const std::size_t n = std::strlen(key);
  for (auto pos = style.find(key); pos != std::string::npos; pos = style.find(key, pos + 1)) {
    if (pos > 0 && style[pos - 1] != ';' && style[pos - 1] != ' ') continue;
    std::size_t colon = pos + n;
    while (colon < style.size() && style[colon] == ' ') ++colon;
    if (colon >= style.size() || style[colon] != ':') continue;
    auto end = style.find(';', colon);
    std::string v = style.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  return {};
}

double vml_length(const std::string& style, const char* key) {
  // A bare number counts as a pixel, which is 0.75 pt, so "10" gives 7.5 pt while "10pt" stays 10
  // pt.
  return measure_pt(vml_value(style, key), 1.0 / 96.0 * 72.0);  // bare VML numbers are pixels
}

}  // namespace docx2pdf::read
