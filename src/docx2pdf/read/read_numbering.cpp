// List numbering: levels, counters, overrides and the labels they make.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

// Maps a symbol-font character to a Unicode glyph using only its low byte, so U+F0B7 and 0xB7 give
// the same result. Any unlisted code becomes a bullet, so the result is never empty.
std::string symbol_char(unsigned cp) {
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
  common::utf8_append(out, mapped);
  return out;
}

namespace {

// Replaces each U+F000..U+F0FF in UTF-8 text with what `to` makes of its
// code; an empty result keeps the character as written.
template <typename F>
std::string map_private_symbols(const std::string& s, F to) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A 0xEF lead byte starts a three-byte UTF-8 sequence, and the payload bits of the three bytes
    // are combined. For the bytes EF 82 B7 this gives 0xF000 | (0x02<<6) | 0x37 = 0xF0B7, which is
    // in range.
    if (c == 0xEF && i + 2 < s.size()) {
      unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      if (cp >= 0xF000 && cp <= 0xF0FF) {
        std::string mapped = to(cp);
        if (!mapped.empty()) {
          out += mapped;
          i += 3;
          continue;
        }
      }
    }
    // Bytes that are not replaced are copied one at a time, so other multibyte characters pass
    // through unchanged.
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace

// symbol_char never returns empty, so every character in U+F000..U+F0FF is replaced.
std::string map_symbol_text(const std::string& s) { return map_private_symbols(s, symbol_char); }

// The Symbol font's own encoding, codes 0x20 to 0xFF, as Unicode (0: no character).
constexpr char16_t kSymbolEncoding[224] = {
    // 0x20
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212,
    0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F,
    // 0x40
    0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C,
    0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F,
    // 0x60
    0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC,
    0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B,
    0x007C, 0x007D, 0x223C, 0,
    // 0x80 and 0x90: none
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xA0
    0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191,
    0x2192, 0x2193, 0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x23D0, 0x23AF, 0x21B5,
    // 0xC0
    0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286,
    0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4,
    0x21D0, 0x21D1, 0x21D2, 0x21D3,
    // 0xE0
    0x25CA, 0x27E8, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8,
    0x23A9, 0x23AA, 0, 0x27E9, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6,
    0x23AB, 0x23AC, 0x23AD, 0,
};

// Indexes the table by code minus 0xF020. Codes below that, or with a zero entry, come back empty
// and stay as written; the highest code, 0xF0FF, reaches index 223, the last entry.
std::string symbol_font_text(const std::string& s) {
  return map_private_symbols(s, [](unsigned cp) {
    std::string out;
    if (cp >= 0xF020 && kSymbolEncoding[cp - 0xF020] != 0) common::utf8_append(out, kSymbolEncoding[cp - 0xF020]);
    return out;
  });
}

// Only the first numbering relationship is read: a part that fails to load ends the search, and so
// does a successful read. Abstract definitions and instances are keyed by their ids, and a later
// duplicate replaces an earlier one.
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
        // Override levels are bounded to 0..8 and start values to 0..2^20.
        int ilvl = parse_int(attr(o, "w:ilvl"), 0, 0, 8);
        if (xml_node so = o.child("w:startOverride")) inst.start_override[ilvl] = parse_int(attr(so, "w:val"), 0, 0, 1 << 20);
        if (xml_node l = o.child("w:lvl")) inst.lvl_override[ilvl] = l;
      }
      nums_[attr(n, "w:numId")] = inst;
    }
    return;
  }
}

// Finds a level definition. An instance's level override wins; otherwise the lookup follows the
// abstract list through numbering style links and matches the level by w:ilvl. abstract_out
// receives the abstract it settles on and is left untouched if none is reached.
xml_node Builder::find_level(const std::string& num_id, int ilvl, xml_node* abstract_out) const {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  auto ov = it->second.lvl_override.find(ilvl);
  if (ov != it->second.lvl_override.end()) return ov->second;
  std::string abstract_id = it->second.abstract_id;
  // The hop limit stops style links that lead back to each other.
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
    if (abstract_out) *abstract_out = an->second;
    for (xml_node l : an->second.children("w:lvl")) {
      if (parse_int(attr(l, "w:ilvl"), -1, -1, 8) == ilvl) return l;
    }
    return {};
  }
  return {};
}

// Advances level ilvl's counter and builds the label from lvl's text. Counters live per abstract
// list, so instances sharing one abstract continue each other's numbering.
std::string Builder::next_label(const std::string& num_id, int ilvl, xml_node lvl) {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  NumInstance& inst = it->second;
  AbstractState& st = num_state_[inst.abstract_id];
  auto start_of = [&](int level) {
    xml_node l = find_level(num_id, level, nullptr);
    auto so = inst.start_override.find(level);
    if (so != inst.start_override.end()) return so->second;
    return parse_int(attr(l.child("w:start"), "w:val"), 1, 0, 1 << 20);
  };
  // Start overrides apply only on this num's first use, and later items keep counting from there.
  if (!inst.used) {
    inst.used = true;
    // A num with start overrides begins its list afresh when first used.
    for (const auto& [level, value] : inst.start_override) {
      if (level >= 0 && level < 9) {
        st.count[level] = value - 1;
        st.started[level] = true;
      }
    }
  }
  // An unstarted level is set to start-1, and the increment below brings it to start. With w:start
  // 1, the first item gets 1.
  if (!st.started[ilvl]) {
    st.count[ilvl] = start_of(ilvl) - 1;
    st.started[ilvl] = true;
  }
  st.count[ilvl]++;
  // Each item resets all deeper levels, so a sublist under a new parent item restarts from its own
  // start value.
  for (int l = ilvl + 1; l < 9; ++l) st.started[l] = false;

  std::string fmt = attr(lvl.child("w:numFmt"), "w:val");
  std::string text = attr(lvl.child("w:lvlText"), "w:val");
  // A bullet's label is its level text with symbol characters mapped; no placeholders are
  // expanded.
  if (fmt == "bullet") return clean_text(map_symbol_text(text));
  bool legal = on_off(lvl.child("w:isLgl")).value_or(false);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // %1 to %9 name levels 0 to 8, and a level not yet started shows its start value. For example,
    // "%1.%2." with counts 2 and 3 in decimal gives "2.3.".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      int level = text[i + 1] - '1';
      int value = st.started[level] ? st.count[level] : start_of(level);
      std::string lf = attr(find_level(num_id, level, nullptr).child("w:numFmt"), "w:val");
      // Under isLgl every level except this one is shown in decimal.
      out += format_number(value, legal && level != ilvl ? "decimal" : lf);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return clean_text(map_symbol_text(out));
}

}  // namespace docx2pdf::read
