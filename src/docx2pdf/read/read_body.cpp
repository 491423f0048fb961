// Paragraphs and their runs: text, fields, breaks, pictures and text boxes.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

// Identifies the format from the part's leading bytes, testing signatures in turn and taking the
// first match. EMF is recognised by four bytes at offset 40. SVG, being text, is tested last, by
// "<svg" anywhere in the first 1024 bytes. Anything else stays Unknown.
ImageFormat image_format(const std::string& bytes) {
  auto starts = [&](const char* magic, std::size_t n) { return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (starts("\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
  if (starts("BM", 2)) return ImageFormat::Bmp;
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return ImageFormat::Tiff;
  if (starts("\xD7\xCD\xC6\x9A", 4) || starts("\x01\0\x09\0", 4) || starts("\x02\0\x09\0", 4)) return ImageFormat::Wmf;
  if (bytes.size() >= 44 && std::memcmp(bytes.data() + 40, " EMF", 4) == 0) return ImageFormat::Emf;
  if (bytes.substr(0, 1024).find("<svg") != std::string::npos) return ImageFormat::Svg;
  return ImageFormat::Unknown;
}

// The field a page-number inline stands for: PAGE or NUMPAGES, else none.

std::optional<InlineKind> page_field(const std::string& instr) {
  // Takes the instruction's first word, which ends at a space, a tab or a backslash switch: " PAGE
  // \* MERGEFORMAT" gives PAGE. Matching is case-sensitive, and a blank instruction gives nullopt.
  std::size_t i = instr.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::size_t end = instr.find_first_of(" \t\\", i);
  std::string name = instr.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (name == "PAGE") return InlineKind::PageNumber;
  if (name == "NUMPAGES") return InlineKind::PageCount;
  return std::nullopt;
}

// Paragraphs of one style that ask for contextual spacing get none between them.
// Spacing between paragraphs: none between paragraphs of one style that ask
// for contextual spacing; as an HTML paragraph's margins when automatic
// (none between list items); and, as Word has it unless the settings say
// doNotUseHTMLParagraphAutoSpacing, the larger of the space after and the
// space before, not both.
bool bordered(const ParaStyle& s) {
  return s.border_top.present() || s.border_bottom.present() || s.border_left.present() || s.border_right.present() ||
         s.border_between.present();
}

// Word draws one box around paragraphs whose borders and indents are all alike.
bool one_box(const ParaStyle& a, const ParaStyle& b) {
  // Only a bordered first paragraph can open a box. The pair must agree on all five borders and on
  // the left and right indents; first-line indent and shading are not compared.
  return bordered(a) && a.border_top == b.border_top && a.border_bottom == b.border_bottom &&
         a.border_left == b.border_left && a.border_right == b.border_right && a.border_between == b.border_between &&
         a.ind_left == b.ind_left && a.ind_right == b.ind_right;
}

// Walks neighbouring pairs from `from`, starting at 1 at least because each step looks one block
// back, so the first pair may involve a block read earlier. Pairs with a table or frame on either
// side are skipped. Styles change in place, and contextual or automatic zeroing happens before the
// collapse. Collapse example: space after 12 and space before 18 leave 6 before, 18 in all.
void spacing_between(std::vector<Block>& blocks, std::size_t from, bool collapse) {
  for (std::size_t i = std::max<std::size_t>(from, 1); i < blocks.size(); ++i) {
    auto& prev = blocks[i - 1].para;
    auto& cur = blocks[i].para;
    if (!prev || !cur) continue;
    ParaStyle& a = prev->style;
    ParaStyle& b = cur->style;
    // A shared box does not continue into a continuation piece, past an explicit break or a page
    // break before, or across sections.
    if (!cur->continues && one_box(a, b) && prev->break_after == BreakKind::None && !b.page_break_before &&
        blocks[i - 1].section == blocks[i].section) {
      prev->box_goes_on = true;
      cur->box_goes_on_from_prev = true;
    }
    if (a.style_id == b.style_id) {
      if (a.contextual_spacing) a.space_after = 0;
      if (b.contextual_spacing) b.space_before = 0;
    }
    // Between two list items, automatic spacing zeroes the automatic sides, and this pair is not
    // collapsed.
    if (a.numbered && b.numbered && (a.after_auto || b.before_auto)) {
      if (a.after_auto) a.space_after = 0;
      if (b.before_auto) b.space_before = 0;
    } else if (collapse && !b.page_break_before && prev->break_after == BreakKind::None &&
               blocks[i - 1].section == blocks[i].section) {
      // Not across a page break: the space before stays whole at the top of
      // the page the document asks for.
      b.space_before = std::max(0.0, b.space_before - a.space_after);
    }
  }
}

}  // namespace

// Builds the box first, each side clamped to 1..5000 pt, so every early return still gives a sized
// Unknown image. The id is looked up in the relationships of the part on top of part_stack_. An
// unknown id, an external target or a target missing from the package leaves bytes null.
std::shared_ptr<Image> Builder::image_for(const std::string& rid, double w_pt, double h_pt) {
  auto img = std::make_shared<Image>();
  img->width_pt = std::clamp(w_pt, 1.0, 5000.0);
  img->height_pt = std::clamp(h_pt, 1.0, 5000.0);
  img->format = ImageFormat::Unknown;
  const Rels& rels = part_stack_.back().rels;
  auto it = rels.find(rid);
  if (it == rels.end()) return img;
  // Linked (external) pictures are never fetched; their box keeps its place, blank.
  if (it->second.external) {
    img->linked = true;
    return img;
  }
  const std::string* bytes = pkg_.find(it->second.target);
  if (!bytes) return img;
  // Points into the Package's stored data, so the Package must outlive the model.
  img->bytes = bytes;
  img->format = image_format(*bytes);
  return img;
}

// srcRect values are thousandths of a percent, so l="25000" gives a crop_left of 0.25. Each side
// is clamped to [-10, 0.99]. If a pair leaves under 1% of the picture, for example 0.6 and 0.5,
// that axis is reset to no crop.
void picture_transform(const xml_node& blip, Image& img) {
  // Cropping: a:srcRect beside the a:blip, in thousandths of a percent of each side.
  if (xml_node src = blip.parent().child("a:srcRect")) {
    auto cut = [&](const char* side) { return std::clamp(parse_number(attr(src, side)) / 100000.0, -10.0, 0.99); };
    img.crop_left = cut("l"), img.crop_top = cut("t"), img.crop_right = cut("r"), img.crop_bottom = cut("b");
    // What is left must keep some width and height.
    if (1 - img.crop_left - img.crop_right < 0.01) img.crop_left = img.crop_right = 0;
    if (1 - img.crop_top - img.crop_bottom < 0.01) img.crop_top = img.crop_bottom = 0;
  }
  // a:blip sits in pic:blipFill; the shape's a:xfrm is in its sibling pic:spPr.
  xml_node xfrm = blip.parent().parent().child("pic:spPr").child("a:xfrm");
  if (!xfrm) return;
  // rot is in 60000ths of a degree, so 5400000 gives 90. fmod keeps the angle within one turn and
  // keeps its sign.
  const double rot = std::fmod(parse_number(attr(xfrm, "rot")) / 60000.0, 360.0);
  img.rotation_deg = std::isfinite(rot) ? rot : 0;
  img.flip_h = is_true_attr(xfrm, "flipH");
  img.flip_v = is_true_attr(xfrm, "flipV");
}

// Recurses through wrapper elements with the same base style. Elements not named here are skipped
// along with their content.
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
      // A simple PAGE or NUMPAGES field becomes one inline styled by its first run, and its stored
      // result is not read. Other simple fields are walked so their stored result shows. Any
      // NUMPAGES tells layout it needs the page total.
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
      std::vector<xml_node> ts;
      collect_nodes(c, "m:t", ts, true);
      for (const auto& t : ts) text(t.text().get(), base);
    }
  }
}

// Styles apply in this order: the paragraph's base, then the character style's chain as
// style_chain returns it, then the run's own rPr. Direct formatting therefore wins.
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
      if (lower(rs.font) == "symbol") text(symbol_font_text(c.text().get()), rs);
      else text(c.text().get(), rs);
    } else if (n == "w:tab" || n == "w:ptab") {
      text("\t", rs);
    } else if (n == "w:br") {
      // Page and column breaks split the paragraph into pieces. Any other w:br becomes the line
      // separator U+2028.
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
      // w:char is hex. Codes F000..F0FF go through symbol_char. Other codes are appended when they
      // are Unicode scalar values; zero, surrogates and codes beyond U+10FFFF add nothing.
      unsigned long cp = parse_hex(attr(c, "w:char"));
      std::string s;
      if (cp >= 0xF000 && cp <= 0xF0FF) s = symbol_char(cp);
      else if (cp > 0 && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF)) common::utf8_append(s, cp);
      text(s, rs);
    } else if (n == "w:fldChar") {
      std::string type = attr(c, "w:fldCharType");
      // Field characters form a stack. begin pushes, but at most 64 entries; instrText adds to the
      // innermost instruction until its separate; end pops.
      if (type == "begin") {
        if (st_.fields.size() < 64) st_.fields.push_back({});
      } else if (type == "separate") {
        if (!st_.fields.empty()) {
          auto& f = st_.fields.back();
          bool outer_visible = true;
          // A field is replaced only when every enclosing field is already in its result and none
          // of them was replaced itself. A PAGE inside another field's instruction stays as it is.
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
            // Marking the field replaced hides it from any field nested in its result, through the
            // check above.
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
      // The reference mark inside a note's own text shows the label of the note being read, taken
      // from part_stack_, as superscript.
      RunStyle sup = rs;
      sup.vert = VertAlign::Superscript;
      text(b_.part_stack_.back().note_label, sup);
    } else if (n == "w:drawing") {
      drawing(c, rs);
    } else if (n == "w:pict" || n == "w:object") {
      vml(c, rs);
    } else if (n == "mc:AlternateContent") {
      run_content(choose_branch(c), rs);
    } else if (n == "w:ruby") {
      // The guide takes the properties of its last w:rt run and the cleaned text of all its runs.
      auto ruby = std::make_shared<Ruby>();
      ruby->style = rs;
      for (xml_node rr : c.child("w:rt").children("w:r")) {
        RunStyle guide = rs;
        b_.apply_rpr(guide, rr.child("w:rPr"));
        ruby->style = guide;
        for (xml_node t : rr.children("w:t")) ruby->text += clean_text(t.text().get());
      }
      xml_node pr = c.child("w:rubyPr");
      // Sizes are in half-points: hps 20 gives a 10 pt guide, clamped to 1..200. Without hpsRaise,
      // the raise defaults to the base size, so a 12 pt base raises the guide 12 pt.
      if (has_attr(pr.child("w:hps"), "w:val")) ruby->style.size_pt = ruby->style.size_cs_pt = std::clamp(parse_number(attr(pr.child("w:hps"), "w:val"), 10) / 2, 1.0, 200.0);
      ruby->raise_pt = std::clamp(parse_number(attr(pr.child("w:hpsRaise"), "w:val"), 2 * rs.size_pt) / 2, 0.0, 200.0);
      // An empty, hidden or invisible guide is dropped, so the base runs are read without a ruby.
      if (ruby->text.empty() || rs.hidden || !st_.visible()) ruby.reset();
      // ruby_ is set only while the base runs are read, so all their inlines share this one Ruby.
      ruby_ = ruby;
      for (xml_node rr : c.child("w:rubyBase").children("w:r")) run(rr, rs);
      ruby_.reset();
    }
  }
}

// Text-box content is read as non-top blocks into st_.after, which read_paragraph places after the
// paragraph's pieces.
void InlineReader::text_boxes(const xml_node& d) {
  std::vector<xml_node> boxes;
  collect_nodes(d, "w:txbxContent", boxes, true);
  for (const auto& box : boxes) b_.read_blocks(box, st_.after, false);
}

void InlineReader::drawing(const xml_node& d, const RunStyle& rs) {
  for (xml_node shape : d.children()) {
    std::string_view n = shape.name();
    // Anchored drawings become floats through read_anchor and skip text_boxes here. They are kept
    // only when the run is not hidden and the paragraph state is visible.
    if (n == "wp:anchor") {
      auto f = b_.read_anchor(shape);
      if (f && !rs.hidden && st_.visible()) st_.cur().floats.push_back(std::move(f));
      continue;
    }
    if (n != "wp:inline") continue;
    xml_node ext = shape.child("wp:extent");
    double w = parse_number(attr(ext, "cx")) / kEmuPerPt;
    double h = parse_number(attr(ext, "cy")) / kEmuPerPt;
    std::vector<xml_node> blips;
    collect_nodes(shape, "a:blip", blips, true);
    if (!blips.empty()) {
      // The first a:blip found is the picture: its embedded id, or else its linked id.
      std::string rid = attr(blips[0], "r:embed");
      if (rid.empty()) rid = attr(blips[0], "r:link");
      auto img = b_.image_for(rid, w, h);
      picture_transform(blips[0], *img);
      image(std::move(img), rs);
    } else {
      // Charts and diagrams are drawn as artwork; one we cannot read keeps
      // its place as an empty box rather than vanish.
      xml_node data = shape.child("a:graphic").child("a:graphicData");
      std::string uri = attr(data, "uri");
      // The kind comes from a substring of the graphicData uri. image_for("") gives the sized box
      // that holds the chart or diagram. Other graphics add no inline.
      bool chart = uri.find("chart") != std::string::npos, diagram = uri.find("diagram") != std::string::npos;
      if (chart || diagram) {
        auto img = b_.image_for("", w, h);
        if (chart) img->chart = b_.read_chart(data);
        else img->drawing = b_.read_diagram(data, img->width_pt, img->height_pt);
        image(std::move(img), rs);
      }
    }
    text_boxes(shape);
  }
}

void InlineReader::vml(const xml_node& d, const RunStyle& rs) {
  // Shapes placed on the page are floats; the rest stand in the text.
  bool floated = false;
  for (xml_node shape : d.children()) {
    // Each v: child is tried as a float. If any succeeds, the object adds neither an inline
    // picture nor text boxes.
    if (std::string_view(shape.name()).rfind("v:", 0) != 0) continue;
    if (auto f = b_.read_vml_float(shape)) {
      if (!rs.hidden && st_.visible()) st_.cur().floats.push_back(std::move(f));
      floated = true;
    }
  }
  if (floated) return;
  std::vector<xml_node> data;
  collect_nodes(d, "v:imagedata", data, true);
  if (!data.empty()) {
    xml_node shape = data[0].parent();
    std::string style = attr(shape, "style");
    // Width and height come from the shape's style attribute. If either is missing or not
    // positive, no picture is added, but the text boxes are still read.
    double w = vml_length(style, "width");
    double h = vml_length(style, "height");
    std::string rid = attr(data[0], "r:id");
    if (w > 0 && h > 0) image(b_.image_for(rid, w, h), rs);
  }
  text_boxes(d);
}

// Properties build up in layers, each overriding the last: document defaults, table style, the
// paragraph style chain, the numbering level, then the paragraph's own pPr. Runs inherit the same
// layers except numbering and pPr; the mark adds the pPr's rPr. Inlines are read into ParaState
// pieces, which are emitted as blocks. Framed pieces are registered for gather_frames, and a
// top-level sectPr closes the section.
void Builder::read_paragraph(const xml_node& p, std::vector<Block>& out, bool top) {
  xml_node ppr = p.child("w:pPr");
  std::string sid = attr(ppr.child("w:pStyle"), "w:val");
  // A missing or unknown style id falls back to the default paragraph style.
  if (sid.empty() || !styles_.count(sid)) sid = default_para_style_;
  std::vector<xml_node> chain = style_chain(sid);
  // A frame's settings are inherited one by one, as other paragraph
  // properties are: the paragraph's framePr overrides its styles' attribute
  // by attribute. A position and an alignment on one axis are one setting.
  pugi::xml_document frame_doc;
  xml_node frame_pr;
  {
    std::vector<xml_node> levels;
    for (const auto& st : chain) levels.push_back(st.child("w:pPr").child("w:framePr"));
    levels.push_back(ppr.child("w:framePr"));
    std::vector<std::pair<std::string, std::string>> merged;
    auto drop = [&merged](std::string_view name) {
      std::erase_if(merged, [name](const auto& kv) { return kv.first == name; });
    };
    for (const auto& fp : levels) {
      if (!fp) continue;
      // The merged node lives in frame_doc on this stack frame, so frame_pr is valid only within
      // this call. It stays null when no level has a framePr.
      if (!frame_pr) frame_pr = frame_doc.append_child("w:framePr");
      for (pugi::xml_attribute a = fp.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        // Each attribute replaces an earlier one of the same name, and position and alignment on
        // one axis replace each other. A style's xAlign="center" under a paragraph's x="1440"
        // leaves only x.
        drop(n);
        if (n == "w:x") drop("w:xAlign");
        if (n == "w:xAlign") drop("w:x");
        if (n == "w:y") drop("w:yAlign");
        if (n == "w:yAlign") drop("w:y");
        merged.emplace_back(n, a.value());
      }
    }
    for (const auto& [n, v] : merged) frame_pr.append_attribute(n.c_str()).set_value(v.c_str());
  }

  std::string num_id;
  int ilvl = 0;
  for (const auto& st : chain) {
    xml_node np = st.child("w:pPr").child("w:numPr");
    if (has_attr(np.child("w:numId"), "w:val")) num_id = attr(np.child("w:numId"), "w:val");
    if (has_attr(np.child("w:ilvl"), "w:val")) ilvl = parse_int(attr(np.child("w:ilvl"), "w:val"), 0, 0, 8);
  }
  xml_node np = ppr.child("w:numPr");
  if (has_attr(np.child("w:numId"), "w:val")) num_id = attr(np.child("w:numId"), "w:val");
  if (has_attr(np.child("w:ilvl"), "w:val")) ilvl = parse_int(attr(np.child("w:ilvl"), "w:val"), 0, 0, 8);
  ilvl = std::clamp(ilvl, 0, 8);
  // An empty numId or "0" means no list, and lvl stays null. Values from the chain come first, and
  // the paragraph's own numPr overrides them.
  xml_node lvl = (num_id.empty() || num_id == "0") ? xml_node() : find_level(num_id, ilvl, nullptr);

  auto para = std::make_shared<Paragraph>();
  apply_ppr(para->style, doc_ppr_);
  for (const auto& st : table_style_) apply_ppr(para->style, st.child("w:pPr"));
  for (const auto& st : chain) apply_ppr(para->style, st.child("w:pPr"));
  if (lvl) apply_ppr(para->style, lvl.child("w:pPr"));
  apply_ppr(para->style, ppr);

  RunStyle base;
  apply_rpr(base, doc_rpr_);
  for (const auto& st : table_style_) apply_rpr(base, st.child("w:rPr"));
  for (const auto& st : chain) apply_rpr(base, st.child("w:rPr"));
  para->mark = base;
  apply_rpr(para->mark, ppr.child("w:rPr"));
  if (lvl) {
    para->label = next_label(num_id, ilvl, lvl);
    // The label starts from the mark's style, is never hidden, takes the level's run properties
    // and is never underlined.
    para->label_style = para->mark;
    para->label_style.hidden = false;
    apply_rpr(para->label_style, lvl.child("w:rPr"));
    para->label_style.underline = Underline::None;
    std::string suff = attr(lvl.child("w:suff"), "w:val");
    // suff "space" ends the label with a space and no tab, and "nothing" with neither. Any other
    // value, or none, keeps the tab.
    para->label_tab = suff != "space" && suff != "nothing";
    if (suff == "space") para->label += " ";
  }

  para->style.style_id = sid;
  para->style.numbered = !para->label.empty();
  if (para->style.before_auto) para->style.space_before = auto_before_;
  if (para->style.after_auto) para->style.space_after = auto_after_;
  ParaState st;
  st.pieces.push_back(para);
  st.allow_breaks = top;
  InlineReader reader(*this, st);
  reader.walk(p, base);
  // A page break is content of its line: with nothing after it the paragraph
  // ends on the break's page, rather than leaving an empty line on the next.
  if (!split_break_and_mark_ && st.pieces.size() > 1) {
    const Paragraph& tail = *st.pieces.back();
    // Example: text, a page break and nothing more give two pieces, the second empty. That piece
    // is dropped so the paragraph ends on the first page, but floats in it keep it.
    if (tail.inlines.empty() && tail.floats.empty() && st.pieces[st.pieces.size() - 2]->break_after == BreakKind::Page)
      st.pieces.pop_back();
  }
  std::shared_ptr<Float> frame = frame_of(frame_pr);
  std::string frame_key;
  if (frame) {
    // The key serialises the merged attributes, for example "w:x=1440;w:y=0;". gather_frames uses
    // it to tell when neighbouring framed paragraphs share one frame.
    for (pugi::xml_attribute a = frame_pr.first_attribute(); a; a = a.next_attribute())
      frame_key += std::string(a.name()) + "=" + a.value() + ";";
  }
  for (auto& piece : st.pieces) {
    // A paragraph hidden down to its mark takes no room at all.
    if (para->mark.hidden && piece->inlines.empty() && piece->break_after == BreakKind::None) continue;
    if (frame) framed_[piece.get()] = {frame_key, frame};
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
    if (xml_node sect = ppr.child("w:sectPr")) {
      // The paragraph holding the sectPr keeps the section it closes. Later blocks take the new
      // index, which equals the number of sections read so far.
      out_.sections.push_back(read_section(sect));
      cur_section_ = static_cast<int>(out_.sections.size());
    }
  }
}

// Consumes framed_ entries for the paragraphs from `from` onward. Each framed paragraph leaves the
// list and joins the frame block just before it when the keys match; otherwise a new frame block
// takes its place. So paragraphs A and B with the same framePr end up in one block under A's
// Float, and B's Float is dropped.
void Builder::gather_frames(std::vector<Block>& out, std::size_t from) {
  for (std::size_t i = from; i < out.size();) {
    auto it = out[i].para ? framed_.find(out[i].para.get()) : framed_.end();
    if (it == framed_.end()) {
      ++i;
      continue;
    }
    auto [key, frame] = it->second;
    framed_.erase(it);
    Block para = std::move(out[i]);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    // The previous block is this frame when its key matches: one frame, several paragraphs.
    if (i > 0 && out[i - 1].frame && frame_keys_[out[i - 1].frame.get()] == key) {
      out[i - 1].frame->blocks.push_back(std::move(para));
      continue;
    }
    Block b;
    b.frame = frame;
    b.section = para.section;
    frame->blocks.push_back(std::move(para));
    frame_keys_[frame.get()] = key;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), std::move(b));
    ++i;
  }
}

// Reads one container's paragraphs and tables into `out`, recursing through wrappers into the same
// vector. Pass's destructor runs spacing_between on every exit, the error return included: first
// inside each frame added since `first`, then over the whole range.
void Builder::read_blocks(const xml_node& container, std::vector<Block>& out, bool top) {
  std::size_t first = out.size();
  struct Pass {
    std::vector<Block>& out;
    std::size_t first;
    bool collapse;
    ~Pass() {
      // A frame's paragraphs stand between each other as in the text: the
      // same spacing rules and shared border boxes hold inside it.
      for (std::size_t i = first; i < out.size(); ++i)
        if (out[i].frame) spacing_between(out[i].frame->blocks, 0, collapse);
      spacing_between(out, first, collapse);
    }
  } pass{out, first, collapse_spacing_};
  for (xml_node c : container.children()) {
    if (!error_.empty()) return;
    std::string_view n = c.name();
    if (n == "w:p") {
      std::size_t before = out.size();
      read_paragraph(c, out, top);
      // Runs right after each paragraph, so its framed pieces are grouped before the next
      // paragraph is read.
      gather_frames(out, before);
    } else if (n == "w:tbl") {
      read_table(c, out);
    }
    else if (n == "w:sdt") read_blocks(c.child("w:sdtContent"), out, top);
    else if (n == "w:customXml" || n == "w:ins" || n == "w:moveTo") read_blocks(c, out, top);
    else if (n == "mc:AlternateContent") read_blocks(choose_branch(c), out, top);
  }
}

}  // namespace docx2pdf::read
