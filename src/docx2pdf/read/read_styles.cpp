// Theme fonts, styles and their run, paragraph and border properties.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

// Maps a w:highlight name to "RRGGBB". Any name not in the table gives an empty string, and
// apply_rpr then leaves the run's highlight as it was.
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

}  // namespace

// Follows w:basedOn upward from `id`, then reverses the list so the most basic ancestor comes
// first and `id` itself comes last. Applying the result in order lets each derived style override
// its base: Heading1 based on Normal gives [Normal, Heading1]. An empty or unknown `id` gives an
// empty chain.
std::vector<xml_node> Builder::style_chain(const std::string& id) const {
  std::vector<xml_node> chain;
  std::set<std::string> seen;
  std::string cur = id;
  // basedOn cycles and absurd chains stop here instead of looping.
  while (!cur.empty() && seen.insert(cur).second && chain.size() < kMaxStyleChain) {
    auto it = styles_.find(cur);
    // An unknown basedOn target ends the chain, but the ancestors already found are still
    // returned.
    if (it == styles_.end()) break;
    chain.push_back(it->second);
    // The next id to look up; the loop ends when it is empty, already seen, or the chain holds
    // kMaxStyleChain (32) entries.
    cur = attr(it->second.child("w:basedOn"), "w:val");
  }
  // Reversed here because the walk collects the derived style first and its ancestors after it.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Resolves a theme font name to a typeface read by load_theme. Any name starting with "major"
// picks from the major set. Every other name, including unknown ones, picks from the minor set.
// All results are empty strings until a theme has been loaded.
std::string Builder::theme_font(const std::string& theme) const {
  // Prefix test: rfind at position 0 only matches at the start.
  if (theme.rfind("major", 0) == 0) {
    if (theme == "majorBidi") return major_cs_;
    if (theme == "majorEastAsia") return major_ea_;
    return major_font_;
  }
  if (theme == "minorBidi") return minor_cs_;
  if (theme == "minorEastAsia") return minor_ea_;
  return minor_font_;
}

// Layers one w:rPr onto `s`, changing only the properties the element carries. Calling it for each
// link of a style chain in order therefore builds the cascade. A null `rpr` leaves `s` untouched.
void Builder::apply_rpr(RunStyle& s, const xml_node& rpr) const {
  if (!rpr) return;
  if (xml_node f = rpr.child("w:rFonts")) {
    // A theme font wins over the explicit name beside it.
    auto pick = [&](const char* theme, const char* plain) {
      if (has_attr(f, theme)) return theme_font(attr(f, theme));
      return attr(f, plain);
    };
    // The ascii slot is tried before hAnsi. When both are empty, the inherited font stays.
    std::string name = pick("w:asciiTheme", "w:ascii");
    if (name.empty()) name = pick("w:hAnsiTheme", "w:hAnsi");
    if (!name.empty()) s.font = clean_text(name);
    std::string cs = pick("w:cstheme", "w:cs");
    if (!cs.empty()) s.font_cs = clean_text(cs);
    std::string ea = pick("w:eastAsiaTheme", "w:eastAsia");
    if (!ea.empty()) s.font_ea = clean_text(ea);
  }
  if (auto v = on_off(rpr.child("w:rtl"))) s.cs = *v;
  // w:cs can only turn the complex-script flag on; a w:cs that is off never clears a flag set by
  // w:rtl or inherited.
  if (auto v = on_off(rpr.child("w:cs"))) s.cs = s.cs || *v;
  if (auto v = on_off(rpr.child("w:bCs"))) s.bold_cs = *v;
  if (auto v = on_off(rpr.child("w:iCs"))) s.italic_cs = *v;
  // Sizes are half-points: 24 gives 12 pt. Values outside 1..3276, that is 0.5..1638 pt, are
  // ignored and the inherited size stays.
  if (xml_node sz = rpr.child("w:szCs")) {
    double hp = parse_number(attr(sz, "w:val"));
    if (hp >= 1 && hp <= 3276) s.size_cs_pt = hp / 2.0;
  }
  // w:val is in twips, so 40 gives 2 pt; the result is clamped to -20..100 pt.
  if (xml_node sp = rpr.child("w:spacing")) s.letter_spacing = std::clamp(measure_pt(attr(sp, "w:val")), -20.0, 100.0);
  // The kerning threshold is in half-points, so 28 means kern from 14 pt, clamped to 0..1638 pt.
  if (xml_node k = rpr.child("w:kern")) s.kern_from_pt = std::clamp(parse_number(attr(k, "w:val")) / 2, 0.0, 1638.0);
  if (auto v = on_off(rpr.child("w:b"))) s.bold = *v;
  if (auto v = on_off(rpr.child("w:i"))) s.italic = *v;
  if (auto v = on_off(rpr.child("w:strike"))) s.strike = *v;
  // Like w:cs, a double strike can add striking but never removes a single strike.
  if (auto v = on_off(rpr.child("w:dstrike"))) s.strike = s.strike || *v;
  if (auto v = on_off(rpr.child("w:caps"))) s.caps = *v;
  if (auto v = on_off(rpr.child("w:smallCaps"))) s.small_caps = *v;
  if (auto v = on_off(rpr.child("w:vanish"))) s.hidden = *v;
  if (xml_node sz = rpr.child("w:sz")) {
    double hp = parse_number(attr(sz, "w:val"));
    if (hp >= 1 && hp <= 3276) s.size_pt = hp / 2.0;
  }
  // The value is assigned even when color_value returns empty (for "auto"), so an inherited colour
  // is cleared.
  if (xml_node c = rpr.child("w:color")) s.color = color_value(attr(c, "w:val"));
  if (xml_node u = rpr.child("w:u")) {
    std::string v = attr(u, "w:val");
    // Only "none" and "0" turn underlining off and only "double" gives Double; every other value,
    // empty included, gives Single.
    s.underline = (v == "none" || v == "0") ? Underline::None : (v == "double" ? Underline::Double : Underline::Single);
  }
  if (xml_node va = rpr.child("w:vertAlign")) {
    std::string v = attr(va, "w:val");
    s.vert = v == "superscript" ? VertAlign::Superscript : (v == "subscript" ? VertAlign::Subscript : VertAlign::Baseline);
  }
  // Shading is read before w:highlight, so a highlight name in the same rPr overrides the shading
  // colour and "none" clears it. An unknown highlight name keeps the shading.
  if (xml_node shd = rpr.child("w:shd")) {
    std::string fill = shading_color(shd);
    if (!fill.empty()) s.highlight = fill;
  }
  if (xml_node h = rpr.child("w:highlight")) {
    std::string v = attr(h, "w:val");
    if (v == "none") s.highlight.clear();
    else if (auto rgb = highlight_rgb(v); !rgb.empty()) s.highlight = rgb;
  }
}

// Layers one w:pPr onto `s` the same way apply_rpr does for runs. Only properties present change,
// and a null `ppr` is a no-op.
void Builder::apply_ppr(ParaStyle& s, const xml_node& ppr) const {
  if (!ppr) return;
  if (xml_node jc = ppr.child("w:jc")) {
    std::string v = attr(jc, "w:val");
    // Unlisted values, including "left" and "start", fall to Left.
    if (v == "center") s.align = Align::Center;
    else if (v == "right" || v == "end") s.align = Align::Right;
    else if (v == "both" || v == "thaiDistribute") s.align = Align::Justify;
    else if (v == "distribute") s.align = Align::Distribute;
    else if (v == "lowKashida") s.align = Align::KashidaLow;
    else if (v == "mediumKashida") s.align = Align::KashidaMedium;
    else if (v == "highKashida") s.align = Align::KashidaHigh;
    else s.align = Align::Left;
  }
  if (auto v = on_off(ppr.child("w:bidi"))) s.bidi = *v;
  if (xml_node ind = ppr.child("w:ind")) {
    // Each logical name is read after its physical counterpart, so start wins over left and end
    // over right when both are given. hanging is read after firstLine, so it wins and is stored as
    // a negative first-line indent.
    if (has_attr(ind, "w:left")) s.ind_left = twips_attr(ind, "w:left");
    if (has_attr(ind, "w:start")) s.ind_left = twips_attr(ind, "w:start");
    if (has_attr(ind, "w:right")) s.ind_right = twips_attr(ind, "w:right");
    if (has_attr(ind, "w:end")) s.ind_right = twips_attr(ind, "w:end");
    if (has_attr(ind, "w:firstLine")) s.ind_first = twips_attr(ind, "w:firstLine");
    if (has_attr(ind, "w:hanging")) s.ind_first = -twips_attr(ind, "w:hanging");
  }
  if (xml_node sp = ppr.child("w:spacing")) {
    if (has_attr(sp, "w:before")) s.space_before = twips_attr(sp, "w:before");
    if (has_attr(sp, "w:after")) s.space_after = twips_attr(sp, "w:after");
    if (has_attr(sp, "w:beforeAutospacing")) s.before_auto = is_true_attr(sp, "w:beforeAutospacing");
    if (has_attr(sp, "w:afterAutospacing")) s.after_auto = is_true_attr(sp, "w:afterAutospacing");
    // The value and its rule are one setting: a rule stated alone takes the
    // value's default (240, single), not the value it would inherit.
    if (has_attr(sp, "w:line") || has_attr(sp, "w:lineRule")) {
      std::string rule = attr(sp, "w:lineRule");
      std::string raw = has_attr(sp, "w:line") ? attr(sp, "w:line") : std::string("240");
      // For exact and atLeast, w:line is a measure, so 360 twips gives 18 pt, with a floor of 1
      // pt.
      if (rule == "exact" || rule == "atLeast") {
        s.line_rule = rule == "exact" ? LineRule::Exact : LineRule::AtLeast;
        s.line = std::max(1.0, measure_pt(raw));
      } else {
        // For auto, the value counts 240ths of single spacing: "360" gives 1.5. A percentage is
        // first turned into 240ths, so "150%" becomes 360 and then 1.5. An unparsable value
        // defaults to 240, which is 1.0. The result is clamped to 0.5..5.
        s.line_rule = LineRule::Auto;
        bool percent = !raw.empty() && raw.back() == '%';
        double v = parse_number(percent ? std::string_view(raw).substr(0, raw.size() - 1) : std::string_view(raw), 240);
        if (percent) v = v / 100.0 * 240.0;
        s.line = std::clamp(v / 240.0, 0.5, 5.0);
      }
    }
  }
  if (auto v = on_off(ppr.child("w:pageBreakBefore"))) s.page_break_before = *v;
  // Each w:tab first removes any stop already within 0.5 pt of its position, so a stop inherited
  // from an earlier layer is replaced. "clear" removes it without adding a new one. The list is
  // then re-sorted by position.
  if (xml_node tabs = ppr.child("w:tabs")) {
    for (xml_node t : tabs.children("w:tab")) {
      std::string val = attr(t, "w:val");
      double pos = twips_attr(t, "w:pos");
      auto same = [&](const TabStop& ts) { return std::fabs(ts.pos_pt - pos) < 0.5; };
      s.tabs.erase(std::remove_if(s.tabs.begin(), s.tabs.end(), same), s.tabs.end());
      if (val == "clear") continue;
      TabStop ts;
      ts.pos_pt = pos;
      ts.align = val == "center"                   ? TabAlign::Center
                 : (val == "right" || val == "end") ? TabAlign::Right
                 : val == "decimal"                 ? TabAlign::Decimal
                                                    : TabAlign::Left;
      std::string leader = attr(t, "w:leader");
      // "heavy" is drawn as an underscore leader; unknown or missing values give no leader.
      ts.leader = (leader == "dot" || leader == "middleDot")        ? Leader::Dot
                  : leader == "hyphen"                              ? Leader::Hyphen
                  : (leader == "underscore" || leader == "heavy")   ? Leader::Underscore
                                                                    : Leader::None;
      s.tabs.push_back(ts);
    }
    std::sort(s.tabs.begin(), s.tabs.end(),
              [](const TabStop& a, const TabStop& b) { return a.pos_pt < b.pos_pt; });
  }
  // Assigned even when empty, so a pPr whose w:shd is none clears inherited shading.
  if (xml_node shd = ppr.child("w:shd")) s.shading = shading_color(shd);
  if (auto v = on_off(ppr.child("w:contextualSpacing"))) s.contextual_spacing = *v;
  if (auto v = on_off(ppr.child("w:keepNext"))) s.keep_next = *v;
  if (xml_node bdr = ppr.child("w:pBdr")) {
    if (auto b = read_border(bdr.child("w:top"))) s.border_top = *b;
    if (auto b = read_border(bdr.child("w:bottom"))) s.border_bottom = *b;
    // w:start is consulted only when there is no w:left element at all.
    if (auto b = read_border(bdr.child("w:left") ? bdr.child("w:left") : bdr.child("w:start"))) s.border_left = *b;
    if (auto b = read_border(bdr.child("w:right") ? bdr.child("w:right") : bdr.child("w:end"))) s.border_right = *b;
    if (auto b = read_border(bdr.child("w:between"))) s.border_between = *b;
  }
  if (auto v = on_off(ppr.child("w:widowControl"))) s.widow_control = *v;
  if (auto v = on_off(ppr.child("w:keepLines"))) s.keep_lines = *v;
  if (auto v = on_off(ppr.child("w:snapToGrid"))) s.snap_to_grid = *v;
  if (auto v = on_off(ppr.child("w:autoSpaceDE"))) s.auto_space_latin = *v;
  if (auto v = on_off(ppr.child("w:autoSpaceDN"))) s.auto_space_digits = *v;
}

// Reads only the first internal theme relationship, then returns. The fonts come from its font
// scheme's latin, cs and ea typefaces. Each a:* child of the colour scheme goes into theme_colors_
// keyed without the prefix, for example "accent1". A colour is taken from a:srgbClr, or else from
// a:sysClr's lastClr, and is stored only when color_value accepts it.
void Builder::load_theme(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "theme" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;  // a broken theme only costs us the theme fonts
    xml_node scheme = (*doc)->document_element().child("a:themeElements").child("a:fontScheme");
    major_font_ = attr(scheme.child("a:majorFont").child("a:latin"), "typeface");
    minor_font_ = attr(scheme.child("a:minorFont").child("a:latin"), "typeface");
    major_cs_ = attr(scheme.child("a:majorFont").child("a:cs"), "typeface");
    minor_cs_ = attr(scheme.child("a:minorFont").child("a:cs"), "typeface");
    major_ea_ = attr(scheme.child("a:majorFont").child("a:ea"), "typeface");
    minor_ea_ = attr(scheme.child("a:minorFont").child("a:ea"), "typeface");
    // The document element is looked up again for the colour scheme because `scheme` points at the
    // font scheme.
    for (xml_node c : (*doc)->document_element().child("a:themeElements").child("a:clrScheme").children()) {
      std::string name = c.name();
      if (name.rfind("a:", 0) != 0) continue;
      std::string v = c.child("a:srgbClr") ? attr(c.child("a:srgbClr"), "val") : attr(c.child("a:sysClr"), "lastClr");
      if (!color_value(v).empty()) theme_colors_[name.substr(2)] = color_value(v);
    }
    return;
  }
}

// Reads the first internal styles relationship only. It keeps the docDefaults rPr and pPr and
// indexes every w:style by styleId, so a later duplicate id replaces an earlier one. The stored
// nodes stay valid because `load` keeps the parsed document in docs_. When several styles of one
// type claim w:default, the last one wins.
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
      if (is_true_attr(st, "w:default")) {
        if (attr(st, "w:type") == "paragraph") default_para_style_ = sid;
        if (attr(st, "w:type") == "table") default_table_style_ = sid;
      }
    }
    return;
  }
}

// Returns nullopt when the element is absent, so callers keep what they inherited. For none, nil
// or an empty w:val, it returns a default Border, which callers assign over an inherited border.
// Otherwise the width is w:sz in eighths of a point, defaulting to 4 (0.5 pt) and clamped to
// 0.25..6 pt: sz 12 gives 1.5 pt, and "double" makes that 3 pt, never less than 1 pt. w:space is
// clamped to 0..31 pt.
std::optional<Border> Builder::read_border(const xml_node& n) const {
  if (!n) return std::nullopt;
  Border b;
  std::string val = attr(n, "w:val");
  if (val == "none" || val == "nil" || val.empty()) return b;
  double eighths = parse_number(attr(n, "w:sz"), 4);
  b.width_pt = std::clamp(eighths / 8.0, 0.25, 6.0);
  if (val == "double") b.width_pt = std::max(b.width_pt * 2, 1.0);
  b.color = color_value(attr(n, "w:color"));
  if (has_attr(n, "w:space")) b.space_pt = std::clamp(parse_number(attr(n, "w:space"), 0), 0.0, 31.0);
  return b;
}

// Merges the sides present under `n` into `b`, leaving absent sides as they were. The logical
// fallback (start, end) is used only when read_border gives nullopt for the physical side. A left
// side with val "none" still counts as given.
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

}  // namespace docx2pdf::read
