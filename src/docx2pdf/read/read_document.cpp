// The document as a whole: main part, sections, headers and footers, settings.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

// Only the first internal settings relationship is used. The function returns after reading it,
// and also when it fails to load, without trying any other.
void Builder::load_settings(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if (rel.type != "settings" || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) return;
    xml_node root = (*doc)->document_element();
    if (auto v = on_off(root.child("w:evenAndOddHeaders"))) out_.even_and_odd = *v;
    // The compat flags are stated negatively, so a set doNotExpandShiftReturn turns expansion off,
    // and likewise for the page-break spacing flag below.
    if (auto v = on_off(root.child("w:compat").child("w:doNotExpandShiftReturn"))) out_.expand_line_break_lines = !*v;
    if (auto v = on_off(root.child("w:compat").child("w:suppressSpBfAfterPgBrk"))) out_.space_after_page_break = !*v;
    if (auto v = on_off(root.child("w:compat").child("w:splitPgBreakAndParaMark"))) split_break_and_mark_ = *v;
    // value_or(false) leaves the builder's spacing defaults alone when the flag is absent. When it
    // is on, fixed spacing of 5 before and 10 after replaces automatic spacing, and spacing no
    // longer collapses.
    if (on_off(root.child("w:compat").child("w:doNotUseHTMLParagraphAutoSpacing")).value_or(false)) {
      auto_before_ = 5;
      auto_after_ = 10;
      collapse_spacing_ = false;
    }
    for (xml_node cs : root.child("w:compat").children("w:compatSetting")) {
      // compatibilityMode is parsed with 12 as the fallback and kept within 0..1000; a later entry
      // overwrites an earlier one.
      if (attr(cs, "w:name") == "compatibilityMode") out_.compat_mode = parse_int(attr(cs, "w:val"), 12, 0, 1000);
    }
    // The default tab stop is kept between 0 and 1440 pt (20 inches).
    if (xml_node t = root.child("w:defaultTabStop")) out_.default_tab_pt = std::clamp(twips_attr(t, "w:val"), 0.0, 1440.0);
    return;
  }
}

Section Builder::read_section(const xml_node& sect) {
  Section s;
  if (xml_node sz = sect.child("w:pgSz")) {
    if (has_attr(sz, "w:w")) s.page_w = twips_attr(sz, "w:w");
    if (has_attr(sz, "w:h")) s.page_h = twips_attr(sz, "w:h");
    // The swap happens only when the stored width is smaller than the height, so a size already
    // saved in landscape shape is left as it is.
    if (attr(sz, "w:orient") == "landscape" && s.page_w < s.page_h) std::swap(s.page_w, s.page_h);
  }
  // Page sizes are held between one inch and 200 inches, whether or not they were stated.
  s.page_w = std::clamp(s.page_w, 72.0, 14400.0);
  s.page_h = std::clamp(s.page_h, 72.0, 14400.0);
  if (xml_node m = sect.child("w:pgMar")) {
    // Only the magnitude of the top and bottom margins is used; a negative value counts the same
    // as a positive one.
    if (has_attr(m, "w:top")) s.margin_top = std::fabs(twips_attr(m, "w:top"));
    if (has_attr(m, "w:bottom")) s.margin_bottom = std::fabs(twips_attr(m, "w:bottom"));
    // The gutter is added to the left margin; an absent gutter adds nothing because measure_pt of
    // an empty value is 0.
    if (has_attr(m, "w:left")) s.margin_left = twips_attr(m, "w:left") + twips_attr(m, "w:gutter");
    if (has_attr(m, "w:right")) s.margin_right = twips_attr(m, "w:right");
    if (has_attr(m, "w:header")) s.header_dist = twips_attr(m, "w:header");
    if (has_attr(m, "w:footer")) s.footer_dist = twips_attr(m, "w:footer");
  }
  // Keep at least an inch of text area whatever the margins say.
  double min_text = 72;
  // Worked example: a 612 pt wide page with 300 pt left and right margins needs 600 > 540, so both
  // margins become 270, leaving exactly 72 pt of text.
  if (s.margin_left + s.margin_right > s.page_w - min_text) s.margin_left = s.margin_right = (s.page_w - min_text) / 2;
  if (s.margin_top + s.margin_bottom > s.page_h - min_text) s.margin_top = s.margin_bottom = (s.page_h - min_text) / 2;
  // Left and right margins can still be negative from the input, unlike top and bottom which fabs
  // already made non-negative.
  s.margin_left = std::max(0.0, s.margin_left);
  s.margin_right = std::max(0.0, s.margin_right);
  if (xml_node c = sect.child("w:cols")) {
    // The column count is kept between 1 and 16.
    s.columns = parse_int(attr(c, "w:num"), 1, 1, 16);
    if (has_attr(c, "w:space")) s.column_space = std::clamp(twips_attr(c, "w:space"), 0.0, 720.0);
  }
  if (xml_node g = sect.child("w:docGrid")) {
    // A grid of type "snapToChars" or "default" leaves the lines alone.
    const std::string grid = attr(g, "w:type");
    if (grid == "lines" || grid == "linesAndChars") s.line_pitch = std::clamp(twips_attr(g, "w:linePitch"), 0.0, 1584.0);
  }
  std::string type = attr(sect.child("w:type"), "w:val");
  // A missing or unknown section type starts on the next page.
  s.start = type == "continuous"   ? SectionStart::Continuous
            : type == "evenPage"   ? SectionStart::EvenPage
            : type == "oddPage"    ? SectionStart::OddPage
            : type == "nextColumn" ? SectionStart::NextColumn
                                   : SectionStart::NextPage;
  s.title_page = on_off(sect.child("w:titlePg")).value_or(false);
  if (xml_node pn = sect.child("w:pgNumType")) {
    if (has_attr(pn, "w:start")) s.page_start = parse_int(attr(pn, "w:start"), 0, 0, 1000000);
    if (has_attr(pn, "w:fmt")) s.page_format = attr(pn, "w:fmt");
  }
  auto slot = [](const std::string& t) { return t == "first" ? kFirstHeader : t == "even" ? kEvenHeader : kDefaultHeader; };
  // A reference that cannot be resolved stores -1. When several references share a type, the last
  // one wins.
  for (xml_node h : sect.children("w:headerReference")) s.header[slot(attr(h, "w:type"))] = header_footer(attr(h, "r:id"));
  for (xml_node f : sect.children("w:footerReference")) s.footer[slot(attr(f, "w:type"))] = header_footer(attr(f, "r:id"));
  return s;
}

// Resolves an r:id against the relationships of the part on top of part_stack_. It returns an
// index into out_.headers_footers, or -1 when the target is missing, external or unreadable.
// Results are cached by target part, so a header shared by several sections is read once.
int Builder::header_footer(const std::string& rid) {
  const Rels& rels = part_stack_.back().rels;
  auto it = rels.find(rid);
  if (it == rels.end() || it->second.external) return -1;
  auto cached = hf_index_.find(it->second.target);
  if (cached != hf_index_.end()) return cached->second;
  std::string part = it->second.target;
  // Marking the part -1 before reading means a header whose content leads back to itself gets -1
  // instead of recursing endlessly. A failed load also stays cached as -1.
  hf_index_[part] = -1;
  const XmlDoc* doc = load(part, false);
  if (!doc) return -1;
  HeaderFooter hf;
  // The header's own relationships go on the stack so that r:ids inside it resolve against the
  // header part, not the document.
  part_stack_.push_back({part, load_rels(pkg_, part), {}});
  // Restoring table_depth_ lets the body's reading resume with the nesting depth it had before
  // this header was read.
  int saved_depth = table_depth_;
  read_blocks((*doc)->document_element(), hf.blocks, false);
  table_depth_ = saved_depth;
  part_stack_.pop_back();
  out_.headers_footers.push_back(std::move(hf));
  // The index is taken only after the push, because headers pushed while reading this one's blocks
  // come earlier in the list.
  int idx = static_cast<int>(out_.headers_footers.size()) - 1;
  hf_index_[part] = idx;
  return idx;
}


common::Result<Document> Builder::run() {
  std::string main_part;
  Rels pkg_rels = load_rels(pkg_, "");
  // The main part comes from the package-level officeDocument relationship. If several exist, the
  // last one listed wins; if none exists, the conventional name is tried.
  for (const auto& [id, rel] : pkg_rels) {
    if (rel.type == "officeDocument" && !rel.external) main_part = rel.target;
  }
  if (main_part.empty() || !pkg_.find(main_part)) main_part = "word/document.xml";
  if (!pkg_.find(main_part)) {
    // A part that exists but could not be read reports its own reason instead of the generic
    // message.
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
  // Theme, styles, numbering, notes and settings are loaded before the body so that they are in
  // place when the blocks are read.
  Rels rels = load_rels(pkg_, main_part);
  load_theme(rels);
  load_styles(rels);
  load_numbering(rels);
  load_notes(rels);
  load_settings(rels);
  // The main part is pushed so that r:ids met in the body, such as header references, resolve
  // against its relationships.
  part_stack_.push_back({main_part, rels, {}});

  out_.background = color_value(attr(root.child("w:background"), "w:color"));
  xml_node body = root.child("w:body");
  read_blocks(body, out_.body, true);
  // The first paragraph of the document loses any automatic space before it.
  if (!out_.body.empty() && out_.body.front().para && out_.body.front().para->style.before_auto)
    out_.body.front().para->style.space_before = 0;
  // error_ may be set while the blocks are read; the check is repeated after the section headers
  // and footers have been read.
  if (!error_.empty()) return common::err(error_);
  // The blocks after the last section break form the last section, whose
  // properties the body states at its end (Word's defaults when it does not).
  if (xml_node sect = body.child("w:sectPr")) out_.sections.push_back(read_section(sect));
  else if (out_.sections.empty() || (!out_.body.empty() && out_.body.back().section >= static_cast<int>(out_.sections.size())))
    out_.sections.push_back(Section{});
  int last = static_cast<int>(out_.sections.size()) - 1;
  // Any block whose section index runs past the list is moved into the last section.
  for (auto& b : out_.body) b.section = std::min(b.section, last);
  // Sections without their own header or footer of a kind keep the previous section's.
  for (std::size_t i = 1; i < out_.sections.size(); ++i) {
    for (int k = 0; k < kHeaderKinds; ++k) {
      if (out_.sections[i].header[k] < 0) out_.sections[i].header[k] = out_.sections[i - 1].header[k];
      if (out_.sections[i].footer[k] < 0) out_.sections[i].footer[k] = out_.sections[i - 1].footer[k];
    }
  }
  if (!error_.empty()) return common::err(error_);
  return std::move(out_);
}

}  // namespace docx2pdf::read

namespace docx2pdf {

common::Result<Document> build_document(const Package& pkg) {
  read::Builder b(pkg);
  // A fresh Builder is used for each package, since run moves out_ away when it finishes.
  return b.run();
}

}  // namespace docx2pdf
