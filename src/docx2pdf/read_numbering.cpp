// List numbering: levels, counters, overrides and the labels they make.
#include "docx2pdf/reader.h"

namespace docx2pdf::read {

// Maps a Symbol-font private-use code point to a Unicode look-alike by its low byte: U+F0B7 has
// low byte B7 and becomes U+2022. Any unlisted byte falls back to the bullet, so the result is
// never empty.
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

std::string map_symbol_text(const std::string& s) {
  std::string out;
  // Scans UTF-8 bytes and replaces only three-byte sequences that start with 0xEF and decode into
  // U+F000..U+F0FF. For example, EF 82 B7 gives 0xF000 | 0x02<<6 | 0x37 = U+F0B7. Everything else,
  // including a sequence cut short at the end, is copied byte for byte.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xEF && i + 2 < s.size()) {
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

// Reads only the first internal numbering relationship and stops there, even if its part fails to
// load. Abstract definitions are kept by abstractNumId and concrete nums by numId, with a later
// duplicate replacing an earlier one.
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
      // Per-level overrides, keyed by ilvl: a new start value, a whole replacement level, or both.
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

// Finds the lvl element for a level. A num's own lvlOverride wins; otherwise its abstract
// definition is used, followed through at most four numStyleLink hops so that a cycle of styles
// ends. Every miss returns an empty node, and attribute reads on it give empty strings.
xml_node Builder::find_level(const std::string& num_id, int ilvl, xml_node* abstract_out) const {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  auto ov = it->second.lvl_override.find(ilvl);
  if (ov != it->second.lvl_override.end()) return ov->second;
  std::string abstract_id = it->second.abstract_id;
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
    // Reports the abstract definition the levels were found in, not one that only linked onward.
    if (abstract_out) *abstract_out = an->second;
    for (xml_node l : an->second.children("w:lvl")) {
      if (parse_int(attr(l, "w:ilvl"), -1, -1, 8) == ilvl) return l;
    }
    return {};
  }
  return {};
}

std::string Builder::next_label(const std::string& num_id, int ilvl, xml_node lvl) {
  auto it = nums_.find(num_id);
  if (it == nums_.end()) return {};
  NumInstance& inst = it->second;
  // Counters live per abstract id, so two nums on the same abstract definition continue a single
  // list.
  AbstractState& st = num_state_[inst.abstract_id];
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
        st.count[level] = value - 1;
        st.started[level] = true;
      }
    }
  }
  // A level's first label uses its start value: count is set to start - 1 and then incremented, so
  // start 3 gives 3.
  if (!st.started[ilvl]) {
    st.count[ilvl] = start_of(ilvl) - 1;
    st.started[ilvl] = true;
  }
  st.count[ilvl]++;
  // Every deeper level restarts. After 1.1 and 1.2, a new level-0 item gives 2 and then 2.1.
  for (int l = ilvl + 1; l < 9; ++l) st.started[l] = false;

  std::string fmt = attr(lvl.child("w:numFmt"), "w:val");
  std::string text = attr(lvl.child("w:lvlText"), "w:val");
  // Bullets use lvlText as it stands, although the counters above have still advanced.
  if (fmt == "bullet") return clean_text(map_symbol_text(text));
  bool legal = on_off(lvl.child("w:isLgl")).value_or(false);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      int level = text[i + 1] - '1';
      // %1..%9 stand for levels 0..8, and a level not yet started shows its start value. With
      // counts 3 and 2, "%1.%2." gives "3.2."; with isLgl set, every level other than this one is
      // written in decimal.
      int value = st.started[level] ? st.count[level] : start_of(level);
      std::string lf = attr(find_level(num_id, level, nullptr).child("w:numFmt"), "w:val");
      out += format_number(value, legal && level != ilvl ? "decimal" : lf);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return clean_text(map_symbol_text(out));
}

}  // namespace docx2pdf::read
