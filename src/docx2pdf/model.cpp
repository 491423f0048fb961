/*
 * Turns a DOCX package into the in-memory Document model: run() finds the main part through the
 * package relationships, then loads theme fonts, styles, numbering, notes and settings, and only
 * then walks the body into paragraph and table Blocks. Builder holds the state that all reading
 * shares: parsed parts kept alive in docs_, the style and numbering maps, list counters, the first
 * fatal error, and a stack of part contexts whose top supplies the relationships for images,
 * headers and notes. InlineReader walks the runs of one paragraph into a ParaState owned by
 * Builder::read_paragraph, and calls back into Builder for styles, images and notes. Text, numbers
 * and hex values go through the parsing helpers defined here, which also serve callers outside
 * this file.
 */
#include "docx2pdf/model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/text.h"
#include "docx2pdf/xml.h"

namespace docx2pdf {

namespace {

using pugi::xml_node;
using XmlDoc = std::unique_ptr<pugi::xml_document>;

// Drawing extents are in EMU, at 12700 per point; cx="914400" becomes 72pt.
constexpr double kEmuPerPt = 12700.0;
// Upper bound on the number of styles style_chain follows through basedOn.
constexpr int kMaxStyleChain = 32;

// ASCII lowercasing; the cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Measures are twips in Transitional; Strict may also carry units ("2.5cm").
double measure_pt(const std::string& v, double unit_pt = 1.0 / 20.0) {
  // strtod reads the leading number and end points at whatever follows, which is taken as the
  // unit: "2.5cm" gives 2.5*72/2.54, about 70.9pt, and a bare "1440" gives 1440/20 = 72pt. A
  // non-numeric string parses as 0 and lands in the fallback branch, so it yields 0.
  if (v.empty()) return 0;
  char* end = nullptr;
  double n = std::strtod(v.c_str(), &end);
  // "inf" or "nan" would get through strtod, so they are reduced to 0 here.
  if (!std::isfinite(n)) return 0;
  std::string unit = end ? std::string(end) : std::string();
  double pt;
  if (unit == "pt") pt = n;
  else if (unit == "in") pt = n * 72;
  else if (unit == "cm") pt = n * 72 / 2.54;
  else if (unit == "mm") pt = n * 72 / 25.4;
  else if (unit == "pc" || unit == "pi") pt = n * 12;
  else pt = n * unit_pt;
  // Every measure is bounded to ±20000pt, whatever the unit was, so later arithmetic on page sizes
  // and indents stays in range.
  return std::clamp(pt, -20000.0, 20000.0);
}

// A missing attribute is false; otherwise "1", "true" and "on" count as true in any letter case,
// and every other value is false.
bool is_true_attr(const xml_node& n, const char* name) {
  if (!has_attr(n, name)) return false;
  std::string v = lower(attr(n, name));
  return v == "1" || v == "true" || v == "on";
}

// Attributes without a unit are read as twips (1/20 pt).
double twips_attr(const xml_node& n, const char* name) { return measure_pt(attr(n, name)); }

// Three outcomes: a missing element gives nullopt so callers keep the inherited value; an element
// with no w:val, such as <w:b/>, means on; an explicit "0", "false", "off" or "none" means off.
std::optional<bool> on_off(const xml_node& n) {
  if (!n) return std::nullopt;
  std::string v = attr(n, "w:val");
  if (v.empty()) return true;
  v = lower(v);
  return !(v == "0" || v == "false" || v == "off" || v == "none");
}

// Returns the value unchanged only when it is exactly six hex digits; "auto", names and malformed
// values all give an empty string, which callers store as "no explicit color".
std::string color_value(const std::string& v) {
  if (v.size() != 6 || lower(v) == "auto") return {};
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return v;
}

// Maps the named highlight values to RRGGBB; the lookup is case-sensitive and an unknown name
// gives an empty string, which apply_rpr ignores.
std::string highlight_rgb(const std::string& name) {
  static const std::map<std::string, std::string> m = {
      {"yellow", "FFFF00"},    {"green", "00FF00"},      {"cyan", "00FFFF"},
      {"magenta", "FF00FF"},   {"blue", "0000FF"},       {"red", "FF0000"},
      {"darkBlue", "000080"},  {"darkCyan", "008080"},   {"darkGreen", "008000"},
      {"darkMagenta", "800080"}, {"darkRed", "800000"},  {"darkYellow", "808000"},
      {"darkGray", "808080"},  {"lightGray", "C0C0C0"},  {"black", "000000"},
      {"white", "FFFFFF"}};
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// Decodes %XX escapes in relationship targets, e.g. "my%20pic.png" becomes "my pic.png"; a '%'
// without two hex digits after it is copied literally.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Symbol-font code points (U+F0xx) that lists and w:sym use, as Unicode.
std::string symbol_char(unsigned cp) {
  // Only the low byte of the code point picks the glyph, so U+F0B7 and any other U+xxB7 map alike.
  std::string out;
  unsigned mapped;
  switch (cp & 0xFF) {
    case 0xB7: mapped = 0x2022; break;  // bullet
    case 0xA7: mapped = 0x25AA; break;  // small square
    case 0xD8: mapped = 0x27A2; break;  // arrowhead
    case 0xFC: mapped = 0x2713; break;  // check mark
    case 0x76: mapped = 0x2756; break;  // diamond
    case 0x6E: mapped = 0x25A0; break;  // square
    case 0x71: mapped = 0x25A1; break;  // hollow square
    case 0x2D: mapped = 0x2013; break;  // dash
    default: mapped = 0x2022;
  }
  // The mapped code point is returned as UTF-8 text.
  common::utf8_append(out, mapped);
  return out;
}

// Rewrites Symbol-font private-use characters inside UTF-8 text, leaving all other bytes
// untouched.
std::string map_symbol_text(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A lead byte 0xEF starts a three-byte sequence for U+F000..U+FFFF; i + 2 < size makes sure
    // both continuation bytes exist before they are read.
    if (c == 0xEF && i + 2 < s.size()) {
      // Rebuilds the code point from the three bytes: EF 82 B7 gives U+F0B7, which becomes the
      // bullet.
      unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      if (cp >= 0xF000 && cp <= 0xF0FF) {
        out += symbol_char(cp);
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string to_roman(int n, bool upper) {
  // Roman numerals only cover 1..3999; zero, negatives and larger values fall back to decimal.
  if (n <= 0 || n >= 4000) return std::to_string(n);
  static const std::pair<int, const char*> table[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                      {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                      {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                      {1, "i"}};
  std::string out;
  // Greedy subtraction over the table in descending order: 14 takes "x" then "iv", giving "xiv".
  for (const auto& [v, s] : table) {
    while (n >= v) {
      out += s;
      n -= v;
    }
  }
  if (upper) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string to_letters(int n, bool upper) {
  // Zero and negative values fall back to decimal.
  if (n <= 0) return std::to_string(n);
  // Word repeats the letter: a..z, aa..zz, aaa..
  char c = static_cast<char>((upper ? 'A' : 'a') + (n - 1) % 26);
  // The letter cycles every 26 and its repeat count grows each cycle: 27 gives "aa", 28 gives
  // "bb".
  return std::string(static_cast<std::size_t>((n - 1) / 26 + 1), c);
}

}  // namespace

// Formats one list counter for a w:numFmt value; any format not listed here, including "decimal",
// prints as plain decimal.
std::string format_number(int n, const std::string& fmt) {
  if (fmt == "lowerLetter") return to_letters(n, false);
  if (fmt == "upperLetter") return to_letters(n, true);
  if (fmt == "lowerRoman") return to_roman(n, false);
  if (fmt == "upperRoman") return to_roman(n, true);
  // Pads single digits with one zero: 7 becomes "07", while 12 stays "12".
  if (fmt == "decimalZero") return (n < 10 ? "0" : "") + std::to_string(n);
  // "none" yields an empty label part.
  if (fmt == "none") return {};
  return std::to_string(n);
}

// Makes text acceptable to the renderer: line breaks become spaces, and control characters and
// Unicode noncharacters become U+FFFD.
std::string clean_text(std::string_view raw) {
  bool plain = true;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    // Fast path: printable ASCII plus tab needs no decoding, so the input is copied as is; any
    // byte at or above 0x80, DEL or other control sends it through the full pass.
    if (c >= 0x80 || c == 0x7F || (c < 0x20 && c != '\t')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (char32_t cp : common::utf8_decode(raw)) {
    // CR and LF inside text become spaces, because line breaks in the model are U+2028 or real
    // paragraph ends.
    if (cp == U'\n' || cp == U'\r') cp = U' ';
    bool control = (cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp < 0xA0);
    // Noncharacters are U+FDD0..U+FDEF plus the last two code points of every plane, which the
    // mask test catches: U+FFFE, U+1FFFF and so on.
    bool nonchar = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    common::utf8_append(out, control || nonchar ? char32_t{0xFFFD} : cp);
  }
  return out;
}

namespace {

// Trims ASCII space, tab, CR and LF from both ends of the view without copying.
std::string_view skip_space(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

// The whole trimmed string must be one number: " 12.5 " gives 12.5, while "12pt", "", over 64
// characters or a non-finite result give the fallback.
double parse_number(std::string_view v, double fallback) {
  v = skip_space(v);
  if (v.empty() || v.size() > 64) return fallback;
  // The copy is null-terminated, which the *end check below relies on to see that strtod used
  // every character.
  std::string s(v);
  char* end = nullptr;
  double n = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(n)) return fallback;
  return n;
}

// Parses a decimal integer, bounded to [lo, hi]: "+7" gives 7, "x" gives the fallback, and "12abc"
// gives the fallback because the whole string must be digits.
int parse_int(std::string_view v, int fallback, int lo, int hi) {
  v = skip_space(v);
  // from_chars does not accept a leading '+', so it is removed first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // On overflow from_chars still reports how far the digits went, so this check passes and the
  // overflow branch below can saturate.
  if (v.empty() || ptr != v.data() + v.size()) return fallback;
  // An out-of-range value saturates by sign: a 30-digit number with hi = 8 gives 8, a negative one
  // gives lo.
  if (ec == std::errc::result_out_of_range) n = (!v.empty() && v.front() == '-') ? lo : hi;
  else if (ec != std::errc()) return fallback;
  return static_cast<int>(std::clamp<long long>(n, lo, hi));
}

// Hex digits only: a "0x" prefix, trailing junk, an empty string or overflow give the fallback.
unsigned long parse_hex(std::string_view v, unsigned long fallback) {
  v = skip_space(v);
  unsigned long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return fallback;
  return n;
}

namespace {

// One relationship from a .rels part.
struct Rel {
  // E.g. a type URI ending in ".../styles" is stored as "styles", which the load_* methods compare
  // against.
  std::string type;  // last path segment of the type URI
  // For internal relationships this is the resolved part name; for external ones it is the raw
  // Target.
  std::string target;
  bool external = false;
};

using Rels = std::map<std::string, Rel>;

// Names the relationship part of a source part: "word/document.xml" gives
// "word/_rels/document.xml.rels", and "" gives "_rels/.rels", the package relationships.
std::string rels_part_for(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

// Reads a part's relationships keyed by Id; a missing or unparsable .rels gives an empty map, and
// for a duplicate Id the later entry wins.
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
    // Internal targets are percent-decoded and then resolved relative to the source part, so they
    // match the names the package stores.
    rel.target = rel.external ? attr(r, "Target")
                              : resolve_part_name(part, percent_decode(attr(r, "Target")));
    rels[attr(r, "Id")] = rel;
  }
  return rels;
}

// Chooses the format by sniffing the leading signature bytes of the data, not by file name or
// declared content type; anything unrecognised is "other" and is drawn as a placeholder.
std::string image_format(const std::string& bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) return "jpeg";
  return "other";
}

struct NumLevel {
  xml_node lvl;
};

// One w:num: the abstract list it draws from, plus per-level start overrides and replacement w:lvl
// nodes keyed by ilvl 0..8.
struct NumInstance {
  std::string abstract_id;
  std::map<int, int> start_override;
  std::map<int, xml_node> lvl_override;
  // Set on the first label drawn from this num, so its start overrides reset the counters only
  // once.
  bool used = false;
};

// Counters shared by every num that points at one abstract list, so such nums continue one
// sequence.
struct AbstractState {
  std::array<int, 9> count{};
  // Whether count[level] has been initialised since its parent level last advanced; next_label
  // clears the deeper flags each time a level advances.
  std::array<bool, 9> started{};
};

class InlineReader;

// Holds everything shared while a package is read: lookup maps filled by the load_* methods, list
// counters, note and header bookkeeping, and the part stack; run() drives it once.
class Builder {
  friend class InlineReader;

 public:
  explicit Builder(const Package& pkg) : pkg_(pkg) {}

  common::Result<Document> run();

 private:
  // Images point at strings owned by the package, so the Package has to outlive both the Builder
  // and the Document it returns.
  const Package& pkg_;
  std::vector<XmlDoc> docs_;  // keep parsed parts alive while nodes point into them
  Document out_;

  // Theme typefaces for the Latin, complex-script and East Asian slots, looked up by theme_font.
  std::string major_font_, minor_font_, major_cs_, minor_cs_, major_ea_, minor_ea_;
  // Style nodes keyed by w:styleId; when an id repeats, the later definition replaces the earlier
  // one.
  std::map<std::string, xml_node> styles_;
  // Document-wide default run and paragraph properties; both are the first layer applied in
  // read_paragraph.
  xml_node doc_rpr_, doc_ppr_;
  std::string default_para_style_, default_table_style_;
  // abstract_nums_ and nums_ are filled by load_numbering and only read afterwards; num_state_
  // holds the live counters, keyed by abstract id.
  std::map<std::string, xml_node> abstract_nums_;
  std::map<std::string, NumInstance> nums_;
  std::map<std::string, AbstractState> num_state_;
  // Note bodies keyed by w:id, without separator entries; note_parts_ maps "footnotes" or
  // "endnotes" to the part they came from.
  std::map<std::string, xml_node> footnotes_, endnotes_;
  std::map<std::string, std::string> note_parts_;
  std::map<std::pair<bool, std::string>, std::pair<int, std::string>> note_seen_;  // (endnote, id) -> (index, label)
  std::map<std::string, Rels> rels_cache_;
  // Relationships of a part, loaded on first request and cached for the Builder's lifetime.
  const Rels& rels_of(const std::string& part) {
    auto it = rels_cache_.find(part);
    if (it == rels_cache_.end()) it = rels_cache_.emplace(part, load_rels(pkg_, part)).first;
    return it->second;
  }
  // Header or footer part name to its index in out_.headers_footers; -1 means the load failed or
  // is in progress.
  std::map<std::string, int> hf_index_;
  std::map<std::string, std::shared_ptr<Image>> images_;
  // Running counts that number notes in the order they are first referenced.
  int footnote_counter_ = 0;
  int endnote_counter_ = 0;
  // Current table nesting depth, checked against kMaxTableNesting in read_table.
  int table_depth_ = 0;
  // First fatal error; once it is set, read_blocks stops and run() returns it.
  std::string error_;

  // Context of the part being read (relationships differ per part).
  struct PartContext {
    // Part name, its relationships and, inside a note, the label w:footnoteRef shows.
    std::string part;
    Rels rels;
    std::string note_label;  // inside a note: what w:footnoteRef shows
  };
  // The back entry is the part being read; image_for, header_footer and footnoteRef use it, so it
  // must never be empty while blocks are read.
  std::vector<PartContext> part_stack_;

  // Returns a pointer to the docs_ slot, which is valid only until the next load; nodes taken from
  // it stay valid because each parsed document lives on the heap.
  const XmlDoc* load(const std::string& part, bool required, std::string* err = nullptr) {
    const std::string* text = pkg_.find(part);
    if (!text) {
      if (err) *err = "the DOCX package has no part " + part;
      return nullptr;
    }
    auto doc = parse_part(*text, part);
    if (!doc) {
      if (err) *err = doc.error();
      // A DTD anywhere in the package refuses the whole document, not just that part.
      if (!required && error_.empty() && doc.error().find("DOCTYPE") != std::string::npos) error_ = doc.error();
      return nullptr;
    }
    docs_.push_back(std::move(doc.value()));
    return &docs_.back();
  }

  void load_theme(const Rels& rels);
  void load_styles(const Rels& rels);
  void load_numbering(const Rels& rels);
  void load_notes(const Rels& rels);
  void load_settings(const Rels& rels);

  std::vector<xml_node> style_chain(const std::string& id) const;
  std::string theme_font(const std::string& theme) const;
  void apply_rpr(RunStyle& s, const xml_node& rpr) const;
  void apply_ppr(ParaStyle& s, const xml_node& ppr) const;
  void numbering_of(const xml_node& ppr_chain_leaf, const std::vector<xml_node>& chain,
                    std::string& num_id, int& ilvl) const;
  xml_node find_level(const std::string& num_id, int ilvl, xml_node* abstract_out) const;
  std::string next_label(const std::string& num_id, int ilvl, xml_node lvl);

  void read_blocks(const xml_node& container, std::vector<Block>& out, bool top);
  void read_paragraph(const xml_node& p, std::vector<Block>& out, bool top);
  void read_table(const xml_node& tbl, std::vector<Block>& out);
  // Index of the section the next blocks belong to; it moves up after each paragraph-level sectPr,
  // so it can be one past the last section until run() fixes it.
  int cur_section_ = 0;
  // Set while a note's body is read; note() ignores references found there.
  bool in_note_ = false;
  // Style chain of the innermost table being read: its paragraph and run
  // properties sit between the document defaults and the paragraph's style.
  std::vector<xml_node> table_style_;
  void read_borders(const xml_node& n, Borders& b) const;
  std::optional<Border> read_border(const xml_node& n) const;
  Section read_section(const xml_node& sect);
  int header_footer(const std::string& rid);

  std::shared_ptr<Image> image_for(const std::string& rid, double w_pt, double h_pt);
};

// Walks basedOn links from id upward, then reverses, so that applying the chain in order lets each
// derived style override its base: Heading1 based on Normal gives [Normal, Heading1].
std::vector<xml_node> Builder::style_chain(const std::string& id) const {
  std::vector<xml_node> chain;
  std::set<std::string> seen;
  std::string cur = id;
  // basedOn cycles and absurd chains stop here instead of looping.
  while (!cur.empty() && seen.insert(cur).second && chain.size() < kMaxStyleChain) {
    auto it = styles_.find(cur);
    if (it == styles_.end()) break;
    chain.push_back(it->second);
    cur = attr(it->second.child("w:basedOn"), "w:val");
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Names starting with "major" choose the major scheme; every other name, unknown ones included,
// falls to the minor scheme.
std::string Builder::theme_font(const std::string& theme) const {
  if (theme.rfind("major", 0) == 0) {
    if (theme == "majorBidi") return major_cs_;
    if (theme == "majorEastAsia") return major_ea_;
    return major_font_;
  }
  if (theme == "minorBidi") return minor_cs_;
  if (theme == "minorEastAsia") return minor_ea_;
  return minor_font_;
}

// Overlays only the properties present in rpr, so callers apply layers from document defaults up
// to direct formatting and the last layer wins.
void Builder::apply_rpr(RunStyle& s, const xml_node& rpr) const {
  if (!rpr) return;
  if (xml_node f = rpr.child("w:rFonts")) {
    // A theme font wins over the explicit name beside it.
    auto pick = [&](const char* theme, const char* plain) {
      if (has_attr(f, theme)) return theme_font(attr(f, theme));
      return attr(f, plain);
    };
    // The ascii slot is preferred; hAnsi is used only when ascii gives no name.
    std::string name = pick("w:asciiTheme", "w:ascii");
    if (name.empty()) name = pick("w:hAnsiTheme", "w:hAnsi");
    if (!name.empty()) s.font = clean_text(name);
    std::string cs = pick("w:cstheme", "w:cs");
    if (!cs.empty()) s.font_cs = clean_text(cs);
    std::string ea = pick("w:eastAsiaTheme", "w:eastAsia");
    if (!ea.empty()) s.font_ea = clean_text(ea);
  }
  if (auto v = on_off(rpr.child("w:bCs"))) s.bold_cs = *v;
  if (auto v = on_off(rpr.child("w:iCs"))) s.italic_cs = *v;
  // Sizes are half-points: w:szCs="24" gives 12pt; values outside 1..3276 half-points leave the
  // size unchanged.
  if (xml_node sz = rpr.child("w:szCs")) {
    double hp = parse_number(attr(sz, "w:val"));
    if (hp >= 1 && hp <= 3276) s.size_cs_pt = hp / 2.0;
  }
  // Letter spacing is in twips, limited to -20..100pt.
  if (xml_node sp = rpr.child("w:spacing")) s.letter_spacing = std::clamp(measure_pt(attr(sp, "w:val")), -20.0, 100.0);
  if (auto v = on_off(rpr.child("w:b"))) s.bold = *v;
  if (auto v = on_off(rpr.child("w:i"))) s.italic = *v;
  if (auto v = on_off(rpr.child("w:strike"))) s.strike = *v;
  // Double strike is drawn as a single strike; turning it off does not clear a strike set by
  // w:strike.
  if (auto v = on_off(rpr.child("w:dstrike"))) s.strike = s.strike || *v;
  if (auto v = on_off(rpr.child("w:caps"))) s.caps = *v;
  if (auto v = on_off(rpr.child("w:smallCaps"))) s.small_caps = *v;
  if (auto v = on_off(rpr.child("w:vanish"))) s.hidden = *v;
  if (xml_node sz = rpr.child("w:sz")) {
    double hp = parse_number(attr(sz, "w:val"));
    if (hp >= 1 && hp <= 3276) s.size_pt = hp / 2.0;
  }
  // An "auto" or malformed color clears any inherited color rather than keeping it.
  if (xml_node c = rpr.child("w:color")) s.color = color_value(attr(c, "w:val"));
  if (xml_node u = rpr.child("w:u")) {
    std::string v = attr(u, "w:val");
    // 0 is none and 2 is double; every other underline style, an empty w:val included, is drawn as
    // single (1).
    s.underline = (v == "none" || v == "0") ? 0 : (v == "double" ? 2 : 1);
  }
  if (xml_node va = rpr.child("w:vertAlign")) {
    std::string v = attr(va, "w:val");
    // 1 raises the run, -1 lowers it, and any other value resets it to the baseline.
    s.vert = v == "superscript" ? 1 : (v == "subscript" ? -1 : 0);
  }
  // Run shading is stored as highlight; w:highlight is read after it, so a named highlight wins
  // when both are present.
  if (xml_node shd = rpr.child("w:shd")) {
    std::string fill = color_value(attr(shd, "w:fill"));
    if (!fill.empty()) s.highlight = fill;
  }
  if (xml_node h = rpr.child("w:highlight")) {
    std::string v = attr(h, "w:val");
    if (v == "none") s.highlight.clear();
    else if (auto rgb = highlight_rgb(v); !rgb.empty()) s.highlight = rgb;
  }
}

// Overlays only the paragraph properties present in ppr, in the same layered way as apply_rpr.
void Builder::apply_ppr(ParaStyle& s, const xml_node& ppr) const {
  if (!ppr) return;
  if (xml_node jc = ppr.child("w:jc")) {
    std::string v = attr(jc, "w:val");
    // Align codes: 0 left, 1 center, 2 right, 3 justified; every kashida and distribute variant
    // counts as justified and unknown values reset to left.
    if (v == "center") s.align = 1;
    else if (v == "right" || v == "end") s.align = 2;
    else if (v == "both" || v == "distribute" || v == "lowKashida" || v == "mediumKashida" ||
             v == "highKashida" || v == "thaiDistribute")
      s.align = 3;
    else s.align = 0;
  }
  if (auto v = on_off(ppr.child("w:bidi"))) s.bidi = *v;
  if (xml_node ind = ppr.child("w:ind")) {
    if (has_attr(ind, "w:left")) s.ind_left = twips_attr(ind, "w:left");
    // The logical start/end names are read after left/right, so they win when both are given.
    if (has_attr(ind, "w:start")) s.ind_left = twips_attr(ind, "w:start");
    if (has_attr(ind, "w:right")) s.ind_right = twips_attr(ind, "w:right");
    if (has_attr(ind, "w:end")) s.ind_right = twips_attr(ind, "w:end");
    if (has_attr(ind, "w:firstLine")) s.ind_first = twips_attr(ind, "w:firstLine");
    // Hanging indent is read after firstLine and stored as a negative first-line indent:
    // w:hanging="360" gives -18pt.
    if (has_attr(ind, "w:hanging")) s.ind_first = -twips_attr(ind, "w:hanging");
  }
  if (xml_node sp = ppr.child("w:spacing")) {
    if (has_attr(sp, "w:before")) s.space_before = twips_attr(sp, "w:before");
    if (has_attr(sp, "w:after")) s.space_after = twips_attr(sp, "w:after");
    // Automatic spacing is approximated by a fixed 14pt and overrides any explicit value in the
    // same element.
    if (is_true_attr(sp, "w:beforeAutospacing")) s.space_before = 14;
    if (is_true_attr(sp, "w:afterAutospacing")) s.space_after = 14;
    if (has_attr(sp, "w:line")) {
      std::string rule = attr(sp, "w:lineRule");
      std::string raw = attr(sp, "w:line");
      if (rule == "exact" || rule == "atLeast") {
        s.line_rule = rule == "exact" ? LineRule::Exact : LineRule::AtLeast;
        // For exact and at-least rules the value is a length in twips, with a floor of 1pt.
        s.line = std::max(1.0, measure_pt(raw));
      } else {
        s.line_rule = LineRule::Auto;
        // For the auto rule the value is in 240ths of a line: "360" gives 1.5 lines, and "150%" is
        // 150/100*240 = 360, also 1.5; an unparsable value reads as 240, single spacing.
        bool percent = !raw.empty() && raw.back() == '%';
        double v = parse_number(percent ? std::string_view(raw).substr(0, raw.size() - 1) : std::string_view(raw), 240);
        if (percent) v = v / 100.0 * 240.0;
        // The multiple is bounded to 0.5..5 lines.
        s.line = std::clamp(v / 240.0, 0.5, 5.0);
      }
    }
  }
  if (auto v = on_off(ppr.child("w:pageBreakBefore"))) s.page_break_before = *v;
  if (xml_node tabs = ppr.child("w:tabs")) {
    for (xml_node t : tabs.children("w:tab")) {
      std::string val = attr(t, "w:val");
      double pos = twips_attr(t, "w:pos");
      // A tab within half a point of an inherited stop replaces it; a "clear" tab only removes it.
      auto same = [&](const TabStop& ts) { return std::fabs(ts.pos_pt - pos) < 0.5; };
      s.tabs.erase(std::remove_if(s.tabs.begin(), s.tabs.end(), same), s.tabs.end());
      if (val == "clear") continue;
      TabStop ts;
      ts.pos_pt = pos;
      // Tab align codes: 0 left, 1 center, 2 right, 3 decimal.
      ts.align = val == "center" ? 1 : (val == "right" || val == "end") ? 2 : val == "decimal" ? 3 : 0;
      std::string leader = attr(t, "w:leader");
      // The leader is stored as the character drawn, or 0 for none; heavy is drawn as an
      // underscore.
      ts.leader = (leader == "dot" || leader == "middleDot") ? '.' : leader == "hyphen" ? '-'
                  : (leader == "underscore" || leader == "heavy") ? '_' : 0;
      s.tabs.push_back(ts);
    }
    // Stops are kept sorted by position, since inherited and new stops are merged out of order.
    std::sort(s.tabs.begin(), s.tabs.end(),
              [](const TabStop& a, const TabStop& b) { return a.pos_pt < b.pos_pt; });
  }
  // An "auto" or malformed fill clears any inherited shading.
  if (xml_node shd = ppr.child("w:shd")) s.shading = color_value(attr(shd, "w:fill"));
  if (auto v = on_off(ppr.child("w:contextualSpacing"))) s.contextual_spacing = *v;
  if (auto v = on_off(ppr.child("w:keepNext"))) s.keep_next = *v;
  if (xml_node bdr = ppr.child("w:pBdr")) {
    if (auto b = read_border(bdr.child("w:top"))) s.border_top = *b;
    if (auto b = read_border(bdr.child("w:bottom"))) s.border_bottom = *b;
    // The logical start/end sides are used only when the left/right elements are absent.
    if (auto b = read_border(bdr.child("w:left") ? bdr.child("w:left") : bdr.child("w:start"))) s.border_left = *b;
    if (auto b = read_border(bdr.child("w:right") ? bdr.child("w:right") : bdr.child("w:end"))) s.border_right = *b;
  }
  if (auto v = on_off(ppr.child("w:widowControl"))) s.widow_control = *v;
  if (auto v = on_off(ppr.child("w:keepLines"))) s.keep_lines = *v;
}

// Reads font names from the first internal theme relationship, in relationship-Id order, and
// ignores any other theme.
void Builder::load_theme(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "theme" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;  // a broken theme only costs us the theme fonts
    xml_node scheme = (*doc)->document_element().child("a:themeElements").child("a:fontScheme");
    // Each slot is the typeface of a:latin, a:cs or a:ea; a missing element leaves an empty name,
    // and theme_font then returns it.
    major_font_ = attr(scheme.child("a:majorFont").child("a:latin"), "typeface");
    minor_font_ = attr(scheme.child("a:minorFont").child("a:latin"), "typeface");
    major_cs_ = attr(scheme.child("a:majorFont").child("a:cs"), "typeface");
    minor_cs_ = attr(scheme.child("a:minorFont").child("a:cs"), "typeface");
    major_ea_ = attr(scheme.child("a:majorFont").child("a:ea"), "typeface");
    minor_ea_ = attr(scheme.child("a:minorFont").child("a:ea"), "typeface");
    return;
  }
}

// Indexes every style of the first internal styles relationship and records the document defaults
// and the default paragraph and table styles.
void Builder::load_styles(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "styles" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;
    xml_node root = (*doc)->document_element();
    doc_rpr_ = root.child("w:docDefaults").child("w:rPrDefault").child("w:rPr");
    doc_ppr_ = root.child("w:docDefaults").child("w:pPrDefault").child("w:pPr");
    for (xml_node st : root.children("w:style")) {
      std::string sid = attr(st, "w:styleId");
      styles_[sid] = st;
      // When several styles claim to be the default of one type, the last one wins.
      if (is_true_attr(st, "w:default")) {
        if (attr(st, "w:type") == "paragraph") default_para_style_ = sid;
        if (attr(st, "w:type") == "table") default_table_style_ = sid;
      }
    }
    return;
  }
}

// Indexes abstract lists and num instances from the first numbering relationship; levels are
// bounded to 0..8 and start overrides to 0..2^20.
void Builder::load_numbering(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "numbering" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;
    xml_node root = (*doc)->document_element();
    for (xml_node an : root.children("w:abstractNum")) abstract_nums_[attr(an, "w:abstractNumId")] = an;
    for (xml_node n : root.children("w:num")) {
      NumInstance inst;
      inst.abstract_id = attr(n.child("w:abstractNumId"), "w:val");
      for (xml_node o : n.children("w:lvlOverride")) {
        int ilvl = parse_int(attr(o, "w:ilvl"), 0, 0, 8);
        if (xml_node so = o.child("w:startOverride")) inst.start_override[ilvl] = parse_int(attr(so, "w:val"), 0, 0, 1 << 20);
        if (xml_node l = o.child("w:lvl")) inst.lvl_override[ilvl] = l;
      }
      nums_[attr(n, "w:numId")] = inst;
    }
    return;
  }
}

// Unlike the other loaders this keeps looping, so both a footnotes and an endnotes part can be
// read.
void Builder::load_notes(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if ((rel.type != "footnotes" && rel.type != "endnotes") || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) continue;
    auto& into = rel.type == "footnotes" ? footnotes_ : endnotes_;
    for (xml_node n : (*doc)->document_element().children()) {
      std::string t = attr(n, "w:type");
      // Separator entries are Word's own note dividers, not content, and are left out.
      if (t == "separator" || t == "continuationSeparator" || t == "continuationNotice") continue;
      into[attr(n, "w:id")] = n;
    }
    // The part is remembered only if it holds notes, so note() can use that part's relationships
    // for images inside a note.
    if (!into.empty()) note_parts_[rel.type] = rel.target;
  }
}

// Only the evenAndOddHeaders switch is read from the first settings relationship.
void Builder::load_settings(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "settings" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;
    if (auto v = on_off((*doc)->document_element().child("w:evenAndOddHeaders"))) out_.even_and_odd = *v;
    return;
  }
}

// Finds the w:lvl node for a num and level: a num-level override first, then the abstract list's
// own level; a null node means no match.
xml_node Builder::find_level(const std::string& num_id, int ilvl, xml_node* abstract_out) const {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  auto ov = it->second.lvl_override.find(ilvl);
  if (ov != it->second.lvl_override.end()) return ov->second;
  std::string abstract_id = it->second.abstract_id;
  // Each hop follows a numStyleLink to the num that numbering style names; four hops bound a loop
  // between styles.
  for (int hop = 0; hop < 4; ++hop) {
    auto an = abstract_nums_.find(abstract_id);
    if (an == abstract_nums_.end()) return {};
    // A list defined through a numbering style points at that style's list.
    std::string link = attr(an->second.child("w:numStyleLink"), "w:val");
    if (!link.empty()) {
      auto st = styles_.find(link);
      if (st == styles_.end()) return {};
      std::string linked = attr(st->second.child("w:pPr").child("w:numPr").child("w:numId"), "w:val");
      auto ln = nums_.find(linked);
      if (ln == nums_.end()) return {};
      abstract_id = ln->second.abstract_id;
      continue;
    }
    // The abstract list is reported only when it defines levels directly, not for a link.
    if (abstract_out) *abstract_out = an->second;
    for (xml_node l : an->second.children("w:lvl")) {
      // A level whose w:ilvl is missing or unparsable reads as -1 and never matches.
      if (parse_int(attr(l, "w:ilvl"), -1, -1, 8) == ilvl) return l;
    }
    return {};
  }
  return {};
}

// Advances the counter for the level and renders w:lvlText. E.g. a fresh list at level 0 with
// start 1 sets count to 0, increments it to 1, and "%1." becomes "1."; a following level-1 item
// starts that level from its own start value.
std::string Builder::next_label(const std::string& num_id, int ilvl, xml_node lvl) {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  NumInstance& inst = it->second;
  AbstractState& st = num_state_[inst.abstract_id];
  // A level's start value: the num's override if any, else the w:start of its level, else 1.
  auto start_of = [&](int level) {
    xml_node l = find_level(num_id, level, nullptr);
    auto so = inst.start_override.find(level);
    if (so != inst.start_override.end()) return so->second;
    return parse_int(attr(l.child("w:start"), "w:val"), 1, 0, 1 << 20);
  };
  if (!inst.used) {
    inst.used = true;
    // A num with start overrides begins its list afresh when first used.
    for (const auto& [level, value] : inst.start_override) {
      if (level >= 0 && level < 9) {
        // Each override sets the count one below its value, so the first increment lands on the
        // override itself.
        st.count[level] = value - 1;
        st.started[level] = true;
      }
    }
  }
  if (!st.started[ilvl]) {
    st.count[ilvl] = start_of(ilvl) - 1;
    st.started[ilvl] = true;
  }
  st.count[ilvl]++;
  // Advancing a level marks all deeper levels unstarted, so a sublist after a new parent item
  // starts again.
  for (int l = ilvl + 1; l < 9; ++l) st.started[l] = false;

  std::string fmt = attr(lvl.child("w:numFmt"), "w:val");
  std::string text = attr(lvl.child("w:lvlText"), "w:val");
  // Bullets use w:lvlText literally, after mapping Symbol-font characters.
  if (fmt == "bullet") return clean_text(map_symbol_text(text));
  bool legal = on_off(lvl.child("w:isLgl")).value_or(false);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // %1..%9 refer to levels 0..8; a level not yet started shows its start value. With counts 2
    // and 3 at levels 0 and 1, "%1.%2" gives "2.3".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      int level = text[i + 1] - '1';
      int value = st.started[level] ? st.count[level] : start_of(level);
      std::string lf = attr(find_level(num_id, level, nullptr).child("w:numFmt"), "w:val");
      // isLgl forces decimal for every level except the current one, which keeps its own format.
      out += format_number(value, legal && level != ilvl ? "decimal" : lf);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return clean_text(map_symbol_text(out));
}

// Always returns an image, bounded to 1..5000pt each way; it stays a placeholder unless the
// relationship is internal and its target is in the package. An empty rid never matches and gives
// a placeholder too.
std::shared_ptr<Image> Builder::image_for(const std::string& rid, double w_pt, double h_pt) {
  auto img = std::make_shared<Image>();
  img->width_pt = std::clamp(w_pt, 1.0, 5000.0);
  img->height_pt = std::clamp(h_pt, 1.0, 5000.0);
  img->format = "other";
  // Relationship ids are looked up in the part being read, which is why headers and notes push
  // their own context first.
  const Rels& rels = part_stack_.back().rels;
  auto it = rels.find(rid);
  // Linked (external) pictures are never fetched: they get the placeholder box.
  if (it == rels.end() || it->second.external) return img;
  const std::string* bytes = pkg_.find(it->second.target);
  if (!bytes) return img;
  img->bytes = bytes;
  img->format = image_format(*bytes);
  return img;
}

// A missing element gives nullopt so the inherited border stays; none, nil or an empty w:val give
// a default Border, which replaces the inherited one.
std::optional<Border> Builder::read_border(const xml_node& n) const {
  if (!n) return std::nullopt;
  Border b;
  std::string val = attr(n, "w:val");
  if (val == "none" || val == "nil" || val.empty()) return b;
  // w:sz is in eighths of a point: 4 gives 0.5pt, limited to 0.25..6pt; a missing size reads as 4.
  double eighths = parse_number(attr(n, "w:sz"), 4);
  b.width_pt = std::clamp(eighths / 8.0, 0.25, 6.0);
  // A double line takes twice the width, at least 1pt, to leave room for both strokes.
  if (val == "double") b.width_pt = std::max(b.width_pt * 2, 1.0);
  b.color = color_value(attr(n, "w:color"));
  return b;
}

// Overlays each side present in the borders element; logical start/end are read only when
// left/right do not give a border.
void Builder::read_borders(const xml_node& n, Borders& b) const {
  if (!n) return;
  auto set = [&](Border& into, const char* a, const char* alt) {
    if (auto v = read_border(n.child(a))) into = *v;
    else if (alt) {
      if (auto w = read_border(n.child(alt))) into = *w;
    }
  };
  set(b.top, "w:top", nullptr);
  set(b.bottom, "w:bottom", nullptr);
  set(b.left, "w:left", "w:start");
  set(b.right, "w:right", "w:end");
  set(b.inside_h, "w:insideH", nullptr);
  set(b.inside_v, "w:insideV", nullptr);
}

// Builds a Section from a w:sectPr, starting from Section's defaults and overlaying the values
// present.
Section Builder::read_section(const xml_node& sect) {
  Section s;
  if (xml_node sz = sect.child("w:pgSz")) {
    if (has_attr(sz, "w:w")) s.page_w = twips_attr(sz, "w:w");
    if (has_attr(sz, "w:h")) s.page_h = twips_attr(sz, "w:h");
    // Landscape swaps width and height only if the width is still the smaller one, so sizes
    // already given as landscape stay as they are.
    if (attr(sz, "w:orient") == "landscape" && s.page_w < s.page_h) std::swap(s.page_w, s.page_h);
  }
  // Pages are bounded to 1..200 inches each way.
  s.page_w = std::clamp(s.page_w, 72.0, 14400.0);
  s.page_h = std::clamp(s.page_h, 72.0, 14400.0);
  if (xml_node m = sect.child("w:pgMar")) {
    if (has_attr(m, "w:top")) s.margin_top = std::fabs(twips_attr(m, "w:top"));
    if (has_attr(m, "w:bottom")) s.margin_bottom = std::fabs(twips_attr(m, "w:bottom"));
    // The gutter is added to the left margin.
    if (has_attr(m, "w:left")) s.margin_left = twips_attr(m, "w:left") + twips_attr(m, "w:gutter");
    if (has_attr(m, "w:right")) s.margin_right = twips_attr(m, "w:right");
    if (has_attr(m, "w:header")) s.header_dist = twips_attr(m, "w:header");
    if (has_attr(m, "w:footer")) s.footer_dist = twips_attr(m, "w:footer");
  }
  // Keep at least an inch of text area whatever the margins say.
  double min_text = 72;
  // If margins leave less than an inch, each side is set to half of what remains: on a 612pt page
  // with 400pt margins each becomes (612-72)/2 = 270pt.
  if (s.margin_left + s.margin_right > s.page_w - min_text) s.margin_left = s.margin_right = (s.page_w - min_text) / 2;
  if (s.margin_top + s.margin_bottom > s.page_h - min_text) s.margin_top = s.margin_bottom = (s.page_h - min_text) / 2;
  s.margin_left = std::max(0.0, s.margin_left);
  s.margin_right = std::max(0.0, s.margin_right);
  if (xml_node c = sect.child("w:cols")) {
    // One to 16 columns; a malformed count gives one.
    s.columns = parse_int(attr(c, "w:num"), 1, 1, 16);
    if (has_attr(c, "w:space")) s.column_space = std::clamp(twips_attr(c, "w:space"), 0.0, 720.0);
  }
  std::string type = attr(sect.child("w:type"), "w:val");
  // Start codes: 0 new page, 1 continuous, 2 even page, 3 odd page, 4 next column.
  s.start = type == "continuous" ? 1 : type == "evenPage" ? 2 : type == "oddPage" ? 3 : type == "nextColumn" ? 4 : 0;
  s.title_page = on_off(sect.child("w:titlePg")).value_or(false);
  if (xml_node pn = sect.child("w:pgNumType")) {
    if (has_attr(pn, "w:start")) s.page_start = parse_int(attr(pn, "w:start"), 0, 0, 1000000);
    if (has_attr(pn, "w:fmt")) s.page_format = attr(pn, "w:fmt");
  }
  // Header and footer slots: 0 default, 1 first page, 2 even pages; unknown types go to the
  // default slot.
  auto slot = [](const std::string& t) { return t == "first" ? 1 : t == "even" ? 2 : 0; };
  for (xml_node h : sect.children("w:headerReference")) s.header[slot(attr(h, "w:type"))] = header_footer(attr(h, "r:id"));
  for (xml_node f : sect.children("w:footerReference")) s.footer[slot(attr(f, "w:type"))] = header_footer(attr(f, "r:id"));
  return s;
}

// Reads each header or footer part once and returns its index in the Document, or -1 for a
// reference that cannot be used.
int Builder::header_footer(const std::string& rid) {
  const Rels& rels = part_stack_.back().rels;
  auto it = rels.find(rid);
  if (it == rels.end() || it->second.external) return -1;
  auto cached = hf_index_.find(it->second.target);
  if (cached != hf_index_.end()) return cached->second;
  std::string part = it->second.target;
  // Marked -1 before reading, so a failed load stays -1 and later references do not try it again.
  hf_index_[part] = -1;
  const XmlDoc* doc = load(part, false);
  if (!doc) return -1;
  HeaderFooter hf;
  // The part gets its own relationships, and the saved table depth is restored so a header's
  // tables never count toward the body's nesting.
  part_stack_.push_back({part, load_rels(pkg_, part), {}});
  int saved_depth = table_depth_;
  read_blocks((*doc)->document_element(), hf.blocks, false);
  table_depth_ = saved_depth;
  part_stack_.pop_back();
  out_.headers_footers.push_back(std::move(hf));
  int idx = static_cast<int>(out_.headers_footers.size()) - 1;
  hf_index_[part] = idx;
  return idx;
}

// Picks the branch of mc:AlternateContent we understand: a Choice whose
// requirements are ones we read, else the Fallback.
xml_node choose_branch(const xml_node& ac) {
  // Requires lists space-separated namespace prefixes; a Choice is taken only if every one of them
  // is in this set, and an empty Requires never qualifies. If none qualifies, the Fallback is
  // returned, which may be a null node and then yields no children.
  static const std::set<std::string> known = {"wps", "wpg", "wp14", "w14", "w15", "a14", "wpc", "v", "m"};
  for (xml_node c : ac.children("mc:Choice")) {
    std::string req = attr(c, "Requires");
    bool all = !req.empty();
    std::size_t start = 0;
    while (start < req.size()) {
      auto end = req.find(' ', start);
      if (end == std::string::npos) end = req.size();
      if (end > start && !known.count(req.substr(start, end - start))) all = false;
      start = end + 1;
    }
    if (all) return c;
  }
  return ac.child("mc:Fallback");
}

// Pre-order search of root's descendants in document order, using an explicit stack instead of
// recursion so deeply nested XML cannot exhaust the call stack.
void collect_nodes(const xml_node& root, const char* name, std::vector<xml_node>& out, bool stop_at_match) {
  std::vector<xml_node> stack;
  // Children are pushed last to first, so the first child is popped first.
  for (xml_node c = root.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    xml_node n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (std::strcmp(n.name(), name) == 0) {
      out.push_back(n);
      // With stop_at_match, matches are not searched further: a text box inside a text box is
      // found only once, through its outer box.
      if (stop_at_match) continue;
    }
    if (std::strcmp(n.name(), "mc:Fallback") == 0) continue;  // the Choice already holds it
    for (xml_node c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
}

// Reads one length from a VML style string, e.g. "width:100pt;height:50" gives 100pt and 37.5pt; a
// missing key gives 0.
double vml_length(const std::string& style, const char* key) {
  auto pos = style.find(key);
  // The key must start the string or follow ';' or a space, so "width" inside "mso-width-percent"
  // does not match.
  while (pos != std::string::npos && pos > 0 && style[pos - 1] != ';' && style[pos - 1] != ' ') {
    pos = style.find(key, pos + 1);
  }
  if (pos == std::string::npos) return 0;
  auto colon = style.find(':', pos);
  if (colon == std::string::npos) return 0;
  auto end = style.find(';', colon);
  std::string v = style.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  return measure_pt(v, 1.0 / 96.0 * 72.0);  // bare VML numbers are pixels
}

// Reading state of one source paragraph while InlineReader walks it.
struct ParaState {
  // Page and column breaks and the size bound split one source paragraph into several Paragraph
  // pieces; cur() is the last one.
  std::vector<std::shared_ptr<Paragraph>> pieces;
  std::size_t piece_bytes = 0;  // text bytes in the current piece
  // Text-box contents, which read_paragraph places after the pieces.
  std::vector<Block> after;  // text-box contents, placed after the paragraph
  struct Field {
    std::string instr;
    bool in_result = false;
    bool replaced = false;  // result shown by us (page number), so the cached result is dropped
  };
  // Stack of open complex fields, innermost last.
  std::vector<Field> fields;
  bool allow_breaks = true;
  Paragraph& cur() { return *pieces.back(); }
  // Text shows only when every open field is in its result part and none of them had its result
  // replaced; instruction text, before the separate, is always hidden.
  bool visible() const {
    for (const auto& f : fields) {
      if (!f.in_result || f.replaced) return false;
    }
    return true;
  }
};

// The field a page-number inline stands for: PAGE or NUMPAGES, else none.
std::optional<InlineKind> page_field(const std::string& instr) {
  // The field name is the first word of the instruction: " PAGE \* MERGEFORMAT" gives PAGE.
  std::size_t i = instr.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::size_t end = instr.find_first_of(" \t\\", i);
  std::string name = instr.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (name == "PAGE") return InlineKind::PageNumber;
  if (name == "NUMPAGES") return InlineKind::PageCount;
  return std::nullopt;
}

// Turns a paragraph's runs, fields, breaks, pictures and note references into inlines of the
// current ParaState piece.
class InlineReader {
 public:
  InlineReader(Builder& b, ParaState& st) : b_(b), st_(st) {}
  void walk(const xml_node& container, const RunStyle& base);
  void run(const xml_node& r, const RunStyle& base);
  void run_content(const xml_node& container, const RunStyle& rs);

 private:
  Builder& b_;
  ParaState& st_;
  void text(std::string_view raw, const RunStyle& rs) {
    if (raw.empty() || rs.hidden || !st_.visible()) return;
    // Every character of the model is one that Pango and Cairo accept: one
    // they refuse puts the drawing context in an error state and silently
    // ends the PDF there.
    const std::string t = clean_text(raw);
    // Very long text is cut into chunks of half the paragraph limit, each of which bound_piece can
    // close separately.
    if (t.size() > kMaxParagraphBytes / 2) {
      std::size_t pos = 0;
      while (pos < t.size()) {
        std::size_t end = std::min(t.size(), pos + kMaxParagraphBytes / 2);
        // Cut at a character boundary, never inside a UTF-8 sequence.
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        text_chunk(t.substr(pos, end - pos), rs);
        pos = end;
      }
      return;
    }
    text_chunk(t, rs);
  }
  // Joins text to the previous inline when it is plain text of an equal style, so runs that differ
  // only in markup do not multiply inlines.
  void text_chunk(const std::string& t, const RunStyle& rs) {
    auto& in = st_.cur().inlines;
    if (!in.empty() && in.back().kind == InlineKind::Text && !in.back().image && in.back().note < 0 &&
        in.back().style == rs) {
      in.back().text += t;
      st_.piece_bytes += t.size();
      bound_piece();
      return;
    }
    Inline i;
    i.text = t;
    i.style = rs;
    in.push_back(std::move(i));
    st_.piece_bytes += t.size();
    bound_piece();
  }
  // Starts a new piece once the current one holds kMaxParagraphBytes of text.
  void bound_piece() {
    if (st_.piece_bytes < kMaxParagraphBytes) return;
    st_.piece_bytes = 0;
    auto next = std::make_shared<Paragraph>();
    // The new piece repeats the paragraph's style and mark; continues and joins_next tell later
    // code the pieces form one paragraph.
    next->style = st_.cur().style;
    next->mark = st_.cur().mark;
    next->continues = true;
    st_.cur().joins_next = true;
    st_.pieces.push_back(next);
  }
  void image(std::shared_ptr<Image> img, const RunStyle& rs) {
    if (rs.hidden || !st_.visible()) return;
    Inline i;
    i.kind = img->format == "other" ? InlineKind::Placeholder : InlineKind::Image;
    i.style = rs;
    i.image = std::move(img);
    st_.cur().inlines.push_back(std::move(i));
    st_.piece_bytes += 64;  // a picture weighs more in layout than a character
    bound_piece();
  }
  // Closes the current piece after a page or column break; where breaks are not allowed (any read
  // with top false, such as cells, notes and headers) a line separator in the default style is put
  // in instead.
  void split(BreakKind kind) {
    if (!st_.allow_breaks) {
      text("\u2028", RunStyle{});
      return;
    }
    st_.cur().break_after = kind;
    auto next = std::make_shared<Paragraph>();
    next->style = st_.cur().style;
    next->mark = st_.cur().mark;
    next->continues = true;
    st_.pieces.push_back(next);
    st_.piece_bytes = 0;
  }
  void drawing(const xml_node& d, const RunStyle& rs);
  void vml(const xml_node& d, const RunStyle& rs);
  void text_boxes(const xml_node& d);
  void note(const xml_node& ref, bool endnote, const RunStyle& rs);

  friend class Builder;
};

// Walks the children of a paragraph or a wrapper; wrapper elements are transparent and their runs
// take the same base style.
void InlineReader::walk(const xml_node& container, const RunStyle& base) {
  for (xml_node c : container.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = c.name();
    if (n == "w:r") {
      run(c, base);
    } else if (n == "w:hyperlink" || n == "w:ins" || n == "w:smartTag" || n == "w:customXml" ||
               n == "w:moveTo" || n == "w:dir" || n == "w:bdo") {
      walk(c, base);
    } else if (n == "w:sdt") {
      walk(c.child("w:sdtContent"), base);
    } else if (n == "w:fldSimple") {
      // PAGE and NUMPAGES simple fields become live inlines styled by the first run's properties;
      // any other simple field shows its stored result by walking its runs.
      if (auto kind = page_field(attr(c, "w:instr")); kind && st_.visible()) {
        if (*kind == InlineKind::PageCount) b_.out_.uses_page_count = true;
        Inline i;
        i.kind = *kind;
        i.style = base;
        if (xml_node r = c.child("w:r")) b_.apply_rpr(i.style, r.child("w:rPr"));
        st_.cur().inlines.push_back(std::move(i));
      } else {
        walk(c, base);
      }
    } else if (n == "mc:AlternateContent") {
      walk(choose_branch(c), base);
    } else if (n == "m:oMathPara" || n == "m:oMath") {
      // Equations keep only their text, in document order; their layout is lost.
      std::vector<xml_node> ts;
      collect_nodes(c, "m:t", ts, true);
      for (const auto& t : ts) text(t.text().get(), base);
    }
  }
}

// A run's style is base, then its character style chain, then its own properties.
void InlineReader::run(const xml_node& r, const RunStyle& base) {
  RunStyle rs = base;
  xml_node rpr = r.child("w:rPr");
  std::string cs = attr(rpr.child("w:rStyle"), "w:val");
  if (!cs.empty()) {
    for (const auto& st : b_.style_chain(cs)) b_.apply_rpr(rs, st.child("w:rPr"));
  }
  b_.apply_rpr(rs, rpr);
  run_content(r, rs);
}

void InlineReader::run_content(const xml_node& r, const RunStyle& rs) {
  for (xml_node c : r.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = c.name();
    if (n == "w:t") {
      text(c.text().get(), rs);
    } else if (n == "w:tab" || n == "w:ptab") {
      text("\t", rs);
    } else if (n == "w:br") {
      std::string type = attr(c, "w:type");
      if (type == "page") split(BreakKind::Page);
      else if (type == "column") split(BreakKind::Column);
      else text("\u2028", rs);
    } else if (n == "w:cr") {
      text("\u2028", rs);
    } else if (n == "w:noBreakHyphen") {
      text("\u2011", rs);
    } else if (n == "w:softHyphen") {
      text("\u00AD", rs);
    } else if (n == "w:sym") {
      // Symbol-font code points map to Unicode; other code points are appended as is, except zero,
      // surrogates and values past U+10FFFF, which give an empty string that text() ignores.
      unsigned long cp = parse_hex(attr(c, "w:char"));
      std::string s;
      if (cp >= 0xF000 && cp <= 0xF0FF) s = symbol_char(cp);
      else if (cp > 0 && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF)) common::utf8_append(s, cp);
      text(s, rs);
    } else if (n == "w:fldChar") {
      std::string type = attr(c, "w:fldCharType");
      if (type == "begin") {
        // Nesting beyond 64 fields is not recorded, so the matching ends close outer fields early.
        if (st_.fields.size() < 64) st_.fields.push_back({});
      } else if (type == "separate") {
        if (!st_.fields.empty()) {
          auto& f = st_.fields.back();
          // An enclosing field still hiding its content hides this page field too.
          bool outer_visible = true;
          for (std::size_t i = 0; i + 1 < st_.fields.size(); ++i) {
            if (!st_.fields[i].in_result || st_.fields[i].replaced) outer_visible = false;
          }
          f.in_result = true;
          auto kind = page_field(f.instr);
          if (kind && outer_visible) {
            if (*kind == InlineKind::PageCount) b_.out_.uses_page_count = true;
            Inline i;
            i.kind = *kind;
            i.style = rs;
            st_.cur().inlines.push_back(std::move(i));
            // Marking the field replaced hides its cached result text until the end.
            f.replaced = true;
          }
        }
      } else if (type == "end") {
        if (!st_.fields.empty()) st_.fields.pop_back();
      }
    } else if (n == "w:instrText") {
      if (!st_.fields.empty() && !st_.fields.back().in_result) st_.fields.back().instr += c.text().get();
    } else if (n == "w:footnoteReference" || n == "w:endnoteReference") {
      note(c, n == "w:endnoteReference", rs);
    } else if (n == "w:footnoteRef" || n == "w:endnoteRef") {
      // Inside a note this shows the note's own number, raised.
      RunStyle sup = rs;
      sup.vert = 1;
      text(b_.part_stack_.back().note_label, sup);
    } else if (n == "w:drawing") {
      drawing(c, rs);
    } else if (n == "w:pict" || n == "w:object") {
      vml(c, rs);
    } else if (n == "mc:AlternateContent") {
      run_content(choose_branch(c), rs);
    } else if (n == "w:ruby") {
      // The base text only; the reading aid above it is left out.
      for (xml_node rr : c.child("w:rubyBase").children("w:r")) run(rr, rs);
    }
  }
}

// Emits the raised mark for a note reference and, on the first reference, reads the note body into
// out_.notes.
void InlineReader::note(const xml_node& ref, bool endnote, const RunStyle& rs) {
  if (b_.in_note_) return;
  auto& table = endnote ? b_.endnotes_ : b_.footnotes_;
  auto it = table.find(attr(ref, "w:id"));
  if (it == table.end()) return;
  // A note is read once: a second reference to it repeats its mark, never its
  // content, so a hostile document cannot multiply one large note.
  auto seen = b_.note_seen_.find({endnote, it->first});
  if (seen != b_.note_seen_.end()) {
    if (rs.hidden || !st_.visible()) return;
    Inline mark;
    mark.text = seen->second.second;
    mark.style = rs;
    mark.style.vert = 1;
    mark.note = seen->second.first;
    st_.cur().inlines.push_back(std::move(mark));
    return;
  }
  // Word's defaults: footnotes count 1, 2, 3; endnotes i, ii, iii.
  std::string label = endnote ? format_number(++b_.endnote_counter_, "lowerRoman")
                              : std::to_string(++b_.footnote_counter_);
  if (rs.hidden || !st_.visible()) return;
  Inline mark;
  mark.text = label;
  mark.style = rs;
  mark.style.vert = 1;
  // The index the note will have once its blocks are pushed below.
  mark.note = static_cast<int>(b_.out_.notes.size());
  st_.cur().inlines.push_back(std::move(mark));
  std::string part = b_.note_parts_[endnote ? "endnotes" : "footnotes"];
  // The notes part's own relationships resolve pictures inside the note, and its label feeds
  // w:footnoteRef.
  b_.part_stack_.push_back({part, b_.rels_of(part), label});
  b_.in_note_ = true;
  std::vector<Block> blocks;
  b_.read_blocks(it->second, blocks, false);
  b_.in_note_ = false;
  b_.part_stack_.pop_back();
  // Recorded after the body is read; a reference met during the read is ignored because in_note_
  // is set.
  b_.note_seen_[{endnote, it->first}] = {static_cast<int>(b_.out_.notes.size()), label};
  b_.out_.note_is_endnote.push_back(endnote);
  b_.out_.notes.push_back(std::move(blocks));
}

// Text-box contents become ordinary blocks after the paragraph, since boxes are not positioned.
void InlineReader::text_boxes(const xml_node& d) {
  std::vector<xml_node> boxes;
  collect_nodes(d, "w:txbxContent", boxes, true);
  for (const auto& box : boxes) b_.read_blocks(box, st_.after, false);
}

// Each inline or anchored drawing becomes one picture at its extent; the EMU extent converts to
// points.
void InlineReader::drawing(const xml_node& d, const RunStyle& rs) {
  for (xml_node shape : d.children()) {
    std::string_view n = shape.name();
    if (n != "wp:inline" && n != "wp:anchor") continue;
    xml_node ext = shape.child("wp:extent");
    double w = parse_number(attr(ext, "cx")) / kEmuPerPt;
    double h = parse_number(attr(ext, "cy")) / kEmuPerPt;
    std::vector<xml_node> blips;
    collect_nodes(shape, "a:blip", blips, true);
    if (!blips.empty()) {
      // An embedded picture is preferred; a linked one is external, so image_for gives it a
      // placeholder.
      std::string rid = attr(blips[0], "r:embed");
      if (rid.empty()) rid = attr(blips[0], "r:link");
      image(b_.image_for(rid, w, h), rs);
    } else {
      // Charts, diagrams and the like: we cannot draw them, so they keep their
      // place as an empty box rather than vanish.
      std::string uri = attr(shape.child("a:graphic").child("a:graphicData"), "uri");
      // Only charts and diagrams keep a box; other unknown graphics take no room.
      if (uri.find("chart") != std::string::npos || uri.find("diagram") != std::string::npos) {
        image(b_.image_for("", w, h), rs);
      }
    }
    text_boxes(shape);
  }
}

// Uses the first v:imagedata; its size comes from the style of the shape that contains it, and a
// missing width or height drops the picture.
void InlineReader::vml(const xml_node& d, const RunStyle& rs) {
  std::vector<xml_node> data;
  collect_nodes(d, "v:imagedata", data, true);
  if (!data.empty()) {
    xml_node shape = data[0].parent();
    std::string style = attr(shape, "style");
    double w = vml_length(style, "width");
    double h = vml_length(style, "height");
    std::string rid = attr(data[0], "r:id");
    if (w > 0 && h > 0) image(b_.image_for(rid, w, h), rs);
  }
  text_boxes(d);
}

// Builds one paragraph: resolves its style, list level, paragraph and run formatting and label,
// then reads its inlines and appends the resulting blocks to out.
void Builder::read_paragraph(const xml_node& p, std::vector<Block>& out, bool top) {
  xml_node ppr = p.child("w:pPr");
  std::string sid = attr(ppr.child("w:pStyle"), "w:val");
  // A missing or unknown style id falls back to the default paragraph style.
  if (sid.empty() || !styles_.count(sid)) sid = default_para_style_;
  std::vector<xml_node> chain = style_chain(sid);

  std::string num_id;
  int ilvl = 0;
  // Numbering can come from the style chain; the paragraph's own w:numPr, read next, overrides
  // numId and level separately.
  for (const auto& st : chain) {
    xml_node np = st.child("w:pPr").child("w:numPr");
    if (has_attr(np.child("w:numId"), "w:val")) num_id = attr(np.child("w:numId"), "w:val");
    if (has_attr(np.child("w:ilvl"), "w:val")) ilvl = parse_int(attr(np.child("w:ilvl"), "w:val"), 0, 0, 8);
  }
  xml_node np = ppr.child("w:numPr");
  if (has_attr(np.child("w:numId"), "w:val")) num_id = attr(np.child("w:numId"), "w:val");
  if (has_attr(np.child("w:ilvl"), "w:val")) ilvl = parse_int(attr(np.child("w:ilvl"), "w:val"), 0, 0, 8);
  ilvl = std::clamp(ilvl, 0, 8);
  // numId 0 turns numbering off.
  xml_node lvl = (num_id.empty() || num_id == "0") ? xml_node() : find_level(num_id, ilvl, nullptr);

  auto para = std::make_shared<Paragraph>();
  // Paragraph formatting layers, last winning: document defaults, table style, paragraph style
  // chain, list level, direct properties.
  apply_ppr(para->style, doc_ppr_);
  for (const auto& st : table_style_) apply_ppr(para->style, st.child("w:pPr"));
  for (const auto& st : chain) apply_ppr(para->style, st.child("w:pPr"));
  if (lvl) apply_ppr(para->style, lvl.child("w:pPr"));
  apply_ppr(para->style, ppr);

  RunStyle base;
  apply_rpr(base, doc_rpr_);
  for (const auto& st : table_style_) apply_rpr(base, st.child("w:rPr"));
  for (const auto& st : chain) apply_rpr(base, st.child("w:rPr"));
  // The mark is the paragraph's own run properties; it styles the label and tells whether the
  // whole paragraph is hidden.
  para->mark = base;
  apply_rpr(para->mark, ppr.child("w:rPr"));
  if (lvl) {
    para->label = next_label(num_id, ilvl, lvl);
    para->label_style = para->mark;
    // The label stays visible even when the paragraph mark is hidden.
    para->label_style.hidden = false;
    std::string before_font = para->label_style.font;
    apply_rpr(para->label_style, lvl.child("w:rPr"));
    std::string lf = lower(para->label_style.font);
    // Symbol-font bullets were mapped to Unicode, which those fonts lack.
    if (lf == "symbol" || lf.rfind("wingdings", 0) == 0) para->label_style.font = before_font;
    para->label_style.underline = 0;
    std::string suff = attr(lvl.child("w:suff"), "w:val");
    // The label is followed by a tab unless the suffix is space or nothing; space appends one
    // space to the label.
    para->label_tab = suff != "space" && suff != "nothing";
    if (suff == "space") para->label += " ";
  }

  para->style.style_id = sid;
  ParaState st;
  st.pieces.push_back(para);
  // Breaks split pieces only in body paragraphs; top is false in cells, notes, headers and text
  // boxes.
  st.allow_breaks = top;
  InlineReader reader(*this, st);
  reader.walk(p, base);
  for (auto& piece : st.pieces) {
    // A paragraph hidden down to its mark takes no room at all.
    if (para->mark.hidden && piece->inlines.empty() && piece->break_after == BreakKind::None) continue;
    Block b;
    b.para = piece;
    b.section = cur_section_;
    out.push_back(std::move(b));
  }
  for (auto& b : st.after) {
    b.section = cur_section_;
    out.push_back(std::move(b));
  }
  if (top) {
    // A paragraph's sectPr ends a section: this paragraph keeps the old index and later blocks
    // take the new one, which equals the section count and so refers to the section pushed next.
    if (xml_node sect = ppr.child("w:sectPr")) {
      out_.sections.push_back(read_section(sect));
      cur_section_ = static_cast<int>(out_.sections.size());
    }
  }
}

// Builds one Table block: table-wide formatting from its style chain and w:tblPr, then each row's
// cells with the style's conditional formatting.
void Builder::read_table(const xml_node& tbl, std::vector<Block>& out) {
  // Too deep a nesting is fatal and stops the whole read.
  if (table_depth_ >= kMaxTableNesting) {
    if (error_.empty()) error_ = "the document nests tables deeper than " + std::to_string(kMaxTableNesting) + " levels";
    return;
  }
  ++table_depth_;
  auto t = std::make_shared<Table>();
  xml_node tpr = tbl.child("w:tblPr");
  std::string sid = attr(tpr.child("w:tblStyle"), "w:val");
  if (sid.empty()) sid = default_table_style_;
  // Cell margins apply in layers; logical start/end are read only when left/right are absent.
  auto margins = [&](const xml_node& mar) {
    if (!mar) return;
    if (xml_node l = mar.child("w:left") ? mar.child("w:left") : mar.child("w:start")) t->cell_margin_left = twips_attr(l, "w:w");
    if (xml_node r = mar.child("w:right") ? mar.child("w:right") : mar.child("w:end")) t->cell_margin_right = twips_attr(r, "w:w");
    if (xml_node tp = mar.child("w:top")) t->cell_margin_top = twips_attr(tp, "w:w");
    if (xml_node b = mar.child("w:bottom")) t->cell_margin_bottom = twips_attr(b, "w:w");
  };
  std::vector<xml_node> tstyle = style_chain(sid);
  // The guard restores the enclosing table's style chain on every exit, so paragraphs after this
  // table do not inherit it.
  std::vector<xml_node> outer_style = table_style_;
  table_style_ = tstyle;
  struct Restore {
    std::vector<xml_node>& into;
    std::vector<xml_node> value;
    ~Restore() { into = std::move(value); }
  } restore{table_style_, outer_style};
  for (const auto& st : tstyle) {
    read_borders(st.child("w:tblPr").child("w:tblBorders"), t->borders);
    margins(st.child("w:tblPr").child("w:tblCellMar"));
  }
  read_borders(tpr.child("w:tblBorders"), t->borders);
  margins(tpr.child("w:tblCellMar"));
  if (xml_node w = tpr.child("w:tblW")) {
    std::string type = attr(w, "w:type");
    // Only widths in twips are kept; percentage and auto widths leave width_pt unchanged.
    if (type == "dxa" || type.empty()) t->width_pt = std::max(0.0, twips_attr(w, "w:w"));
  }
  std::string jc = attr(tpr.child("w:jc"), "w:val");
  t->align = jc == "center" ? 1 : (jc == "right" || jc == "end") ? 2 : 0;
  if (xml_node ind = tpr.child("w:tblInd")) t->indent_pt = twips_attr(ind, "w:w");
  t->bidi = on_off(tpr.child("w:bidiVisual")).value_or(false);
  for (xml_node gc : tbl.child("w:tblGrid").children("w:gridCol")) t->grid_pt.push_back(std::max(0.0, twips_attr(gc, "w:w")));

  // Rows wrapped in content controls or custom XML are found inside those wrappers.
  std::vector<xml_node> rows;
  for (xml_node c : tbl.children()) {
    std::string_view n = c.name();
    if (n == "w:tr") rows.push_back(c);
    else if (n == "w:sdt" || n == "w:customXml") {
      std::vector<xml_node> nested;
      collect_nodes(c, "w:tr", nested, true);
      rows.insert(rows.end(), nested.begin(), nested.end());
    }
  }
  // Conditional formatting of the table style (header row, banding, first
  // column, ...), switched on by tblLook.
  auto look_bit = [&](const char* name, unsigned mask) {
    xml_node look = tpr.child("w:tblLook");
    // An explicit attribute wins; otherwise the option comes from a bit of the hex w:val.
    if (has_attr(look, name)) return is_true_attr(look, name);
    return (parse_hex(attr(look, "w:val")) & mask) != 0;
  };
  const bool first_row = look_bit("w:firstRow", 0x20), last_row = look_bit("w:lastRow", 0x40);
  const bool first_col = look_bit("w:firstColumn", 0x80), last_col = look_bit("w:lastColumn", 0x100);
  const bool hband = !look_bit("w:noHBand", 0x200), vband = !look_bit("w:noVBand", 0x400);
  auto conditional = [&](const char* type, std::vector<xml_node>& into) {
    for (const auto& st : tstyle) {
      for (xml_node c : st.children("w:tblStylePr")) {
        if (attr(c, "w:type") == type) into.push_back(c);
      }
    }
  };
  std::size_t row_index = 0;
  for (const auto& tr : rows) {
    Row row;
    xml_node trpr = tr.child("w:trPr");
    if (xml_node h = trpr.child("w:trHeight")) {
      row.height_pt = std::clamp(twips_attr(h, "w:val"), 0.0, 5000.0);
      row.height_exact = attr(h, "w:hRule") == "exact";
    }
    row.cant_split = on_off(trpr.child("w:cantSplit")).value_or(false);
    row.header = on_off(trpr.child("w:tblHeader")).value_or(false);
    row.grid_before = parse_int(attr(trpr.child("w:gridBefore"), "w:val"), 0, 0, 64);
    std::vector<xml_node> cells;
    for (xml_node c : tr.children()) {
      std::string_view n = c.name();
      if (n == "w:tc") cells.push_back(c);
      else if (n == "w:sdt" || n == "w:customXml") collect_nodes(c, "w:tc", cells, true);
    }
    const bool is_first_row = first_row && row_index == 0;
    // A lone row is never the last row, so first-row formatting alone applies.
    const bool is_last_row = last_row && row_index + 1 == rows.size() && rows.size() > 1;
    // Banding counts from the first row below a header: with a header row, row 1 is data row 0 and
    // takes band1Horz.
    const std::size_t data_row = row_index - (first_row && row_index > 0 ? 1 : 0);
    for (std::size_t ci = 0; ci < cells.size(); ++ci) {
      const xml_node& tc = cells[ci];
      std::vector<xml_node> cond;
      // Conditions are gathered from weakest to strongest: bands, then columns, then rows, then
      // corner cells; appended in this order, later ones win in read_paragraph.
      if (vband) conditional(ci % 2 == 0 ? "band1Vert" : "band2Vert", cond);
      if (hband && !is_first_row && !is_last_row) conditional(data_row % 2 == 0 ? "band1Horz" : "band2Horz", cond);
      if (first_col && ci == 0) conditional("firstCol", cond);
      if (last_col && ci + 1 == cells.size()) conditional("lastCol", cond);
      if (is_first_row) conditional("firstRow", cond);
      if (is_last_row) conditional("lastRow", cond);
      if (is_first_row && first_col && ci == 0) conditional("nwCell", cond);
      if (is_first_row && last_col && ci + 1 == cells.size()) conditional("neCell", cond);
      if (is_last_row && first_col && ci == 0) conditional("swCell", cond);
      if (is_last_row && last_col && ci + 1 == cells.size()) conditional("seCell", cond);
      // Reset for each cell, so one cell's conditional formatting does not leak into the next.
      table_style_ = tstyle;
      table_style_.insert(table_style_.end(), cond.begin(), cond.end());
      Cell cell;
      xml_node tcpr = tc.child("w:tcPr");
      // Cell shading: the last conditional fill wins, and the cell's own fill wins over all of
      // them.
      for (const auto& c : cond) {
        std::string fill = color_value(attr(c.child("w:tcPr").child("w:shd"), "w:fill"));
        if (!fill.empty()) cell.shading = fill;
      }
      cell.grid_span = parse_int(attr(tcpr.child("w:gridSpan"), "w:val"), 1, 1, 64);
      // vMerge: 1 starts a merged group; 2 continues one, including a bare element with no value.
      if (xml_node vm = tcpr.child("w:vMerge")) cell.vmerge = attr(vm, "w:val") == "restart" ? 1 : 2;
      if (std::string own = color_value(attr(tcpr.child("w:shd"), "w:fill")); !own.empty()) cell.shading = own;
      std::string va = attr(tcpr.child("w:vAlign"), "w:val");
      cell.valign = va == "center" ? 1 : va == "bottom" ? 2 : 0;
      if (xml_node b = tcpr.child("w:tcBorders")) {
        cell.top = read_border(b.child("w:top"));
        cell.bottom = read_border(b.child("w:bottom"));
        cell.left = read_border(b.child("w:left") ? b.child("w:left") : b.child("w:start"));
        cell.right = read_border(b.child("w:right") ? b.child("w:right") : b.child("w:end"));
      }
      // Cell contents are read with top false, so breaks in a cell become line separators and
      // sectPr in a cell is ignored.
      read_blocks(tc, cell.blocks, false);
      row.cells.push_back(std::move(cell));
    }
    t->rows.push_back(std::move(row));
    ++row_index;
  }
  // Lowered only on normal completion; header_footer restores the depth on its own.
  --table_depth_;
  Block b;
  b.table = t;
  b.section = cur_section_;
  out.push_back(std::move(b));
}

// Paragraphs of one style that ask for contextual spacing get none between them.
void contextual_spacing(std::vector<Block>& blocks, std::size_t from) {
  // Starting at from, each block is compared with the one before it, which for the first new block
  // may be an older block already in the vector.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < blocks.size(); ++i) {
    auto& prev = blocks[i - 1].para;
    auto& cur = blocks[i].para;
    if (!prev || !cur || prev->style.style_id != cur->style.style_id) continue;
    if (prev->style.contextual_spacing) prev->style.space_after = 0;
    if (cur->style.contextual_spacing) cur->style.space_before = 0;
  }
}

// Reads the block-level children of a container into out, descending through transparent wrappers;
// stops early once error_ is set.
void Builder::read_blocks(const xml_node& container, std::vector<Block>& out, bool top) {
  std::size_t first = out.size();
  struct Pass {
    std::vector<Block>& out;
    std::size_t first;
    // The destructor runs contextual spacing over the blocks this call added, on the early return
    // as well.
    ~Pass() { contextual_spacing(out, first); }
  } pass{out, first};
  for (xml_node c : container.children()) {
    if (!error_.empty()) return;
    std::string_view n = c.name();
    if (n == "w:p") read_paragraph(c, out, top);
    else if (n == "w:tbl") read_table(c, out);
    else if (n == "w:sdt") read_blocks(c.child("w:sdtContent"), out, top);
    else if (n == "w:customXml" || n == "w:ins" || n == "w:moveTo") read_blocks(c, out, top);
    else if (n == "mc:AlternateContent") read_blocks(choose_branch(c), out, top);
  }
}

// Reads the whole package into out_. The load_* calls must come before read_blocks, because
// paragraph reading looks up styles, numbering and notes.
common::Result<Document> Builder::run() {
  std::string main_part;
  Rels pkg_rels = load_rels(pkg_, "");
  for (const auto& [id, rel] : pkg_rels) {
    // The officeDocument relationship names the main part; if several exist, the last in Id order
    // wins.
    if (rel.type == "officeDocument" && !rel.external) main_part = rel.target;
  }
  // Without a usable relationship the conventional main part name is tried.
  if (main_part.empty() || !pkg_.find(main_part)) main_part = "word/document.xml";
  if (!pkg_.find(main_part)) {
    // The package can say why a part could not be read, which beats the generic message.
    if (const std::string* why = pkg_.broken(main_part)) return common::err(*why);
    return common::err("the DOCX package has no main document (word/document.xml)");
  }

  std::string err;
  const XmlDoc* main_doc = load(main_part, true, &err);
  if (!main_doc) return common::err(err);
  xml_node root = (*main_doc)->document_element();
  if (std::string_view(root.name()) != "w:document") {
    return common::err("the main document part is not a WordprocessingML document");
  }
  Rels rels = load_rels(pkg_, main_part);
  load_theme(rels);
  load_styles(rels);
  load_numbering(rels);
  load_notes(rels);
  load_settings(rels);
  // The main part's context stays at the bottom of the stack for the whole body.
  part_stack_.push_back({main_part, rels, {}});

  xml_node body = root.child("w:body");
  read_blocks(body, out_.body, true);
  if (!error_.empty()) return common::err(error_);
  // The body's final sectPr describes the last section, after every paragraph-level one.
  if (xml_node sect = body.child("w:sectPr")) out_.sections.push_back(read_section(sect));
  if (out_.sections.empty()) out_.sections.push_back(Section{});
  int last = static_cast<int>(out_.sections.size()) - 1;
  // Blocks after the last paragraph-level sectPr can point one past the end when the body has no
  // final sectPr, so indices are clamped.
  for (auto& b : out_.body) b.section = std::min(b.section, last);
  // Sections without their own header or footer of a kind keep the previous section's.
  for (std::size_t i = 1; i < out_.sections.size(); ++i) {
    // Slots are checked one at a time: a section with only its own default header still inherits
    // the first-page and even headers.
    for (int k = 0; k < 3; ++k) {
      if (out_.sections[i].header[k] < 0) out_.sections[i].header[k] = out_.sections[i - 1].header[k];
      if (out_.sections[i].footer[k] < 0) out_.sections[i].footer[k] = out_.sections[i - 1].footer[k];
    }
  }
  // Errors raised while the final section's headers and footers were read are reported here.
  if (!error_.empty()) return common::err(error_);
  return std::move(out_);
}

}  // namespace

// Public entry point: one Builder per call, so no state is shared between documents.
common::Result<Document> build_document(const Package& pkg) {
  Builder b(pkg);
  return b.run();
}

}  // namespace docx2pdf
