// Tables: grid, rows, cells, borders and the table style's conditional formats.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

// Builds one Table block and appends it to `out`. Past kMaxTableNesting it records only the first
// error and returns without output or a depth change. Properties come from the table style chain,
// base first, then from the table's own tblPr. Cell contents are read through read_blocks, which
// may re-enter here for nested tables.
void Builder::read_table(const xml_node& tbl, std::vector<Block>& out) {
  if (table_depth_ >= kMaxTableNesting) {
    if (error_.empty()) error_ = "the document nests tables deeper than " + std::to_string(kMaxTableNesting) + " levels";
    return;
  }
  ++table_depth_;
  auto t = std::make_shared<Table>();
  xml_node tpr = tbl.child("w:tblPr");
  std::string sid = attr(tpr.child("w:tblStyle"), "w:val");
  if (sid.empty()) sid = default_table_style_;
  // Merges the sides present in a margin element into `into`. w:start is used only when there is
  // no w:left, and w:end only when there is no w:right. Each value is clamped to 0..720 pt.
  auto margins = [&](const xml_node& mar, Margins& into) {
    if (!mar) return;
    auto side = [&](const char* a, const char* b, double& v) {
      xml_node n = mar.child(a) ? mar.child(a) : (b ? mar.child(b) : xml_node());
      if (n) v = std::clamp(twips_attr(n, "w:w"), 0.0, 720.0);
    };
    side("w:left", "w:start", into.left);
    side("w:right", "w:end", into.right);
    side("w:top", nullptr, into.top);
    side("w:bottom", nullptr, into.bottom);
  };
  auto spacing = [&](const xml_node& sp) {
    // Percentage spacing is ignored; any other type is read as a measure and clamped to 0..144 pt.
    if (sp && attr(sp, "w:type") != "pct") t->cell_spacing = std::clamp(twips_attr(sp, "w:w"), 0.0, 144.0);
  };
  std::vector<xml_node> tstyle = style_chain(sid);
  std::vector<xml_node> outer_style = table_style_;
  table_style_ = tstyle;
  // While this table is read, table_style_ holds its chain so paragraphs in its cells see the
  // style's properties. The destructor puts back the enclosing table's chain on every exit from
  // this point, so a nested table does not leave its style behind.
  struct Restore {
    std::vector<xml_node>& into;
    std::vector<xml_node> value;
    ~Restore() { into = std::move(value); }
  } restore{table_style_, outer_style};
  for (const auto& st : tstyle) {
    read_borders(st.child("w:tblPr").child("w:tblBorders"), t->borders);
    margins(st.child("w:tblPr").child("w:tblCellMar"), t->cell_margins);
    spacing(st.child("w:tblPr").child("w:tblCellSpacing"));
  }
  read_borders(tpr.child("w:tblBorders"), t->borders);
  margins(tpr.child("w:tblCellMar"), t->cell_margins);
  spacing(tpr.child("w:tblCellSpacing"));
  if (xml_node w = tpr.child("w:tblW")) {
    std::string type = attr(w, "w:type");
    std::string v = attr(w, "w:w");
    // dxa or a missing type is an absolute width in points. Other types, such as auto, leave both
    // widths unset.
    if (type == "dxa" || type.empty()) t->width_pt = std::max(0.0, twips_attr(w, "w:w"));
    // Fiftieths of a percent, or a percentage written out ("50%").
    if (type == "pct") {
      bool percent = !v.empty() && v.back() == '%';
      double n = parse_number(percent ? std::string_view(v).substr(0, v.size() - 1) : std::string_view(v), 0);
      // Fiftieths of a percent: "2500" / 5000 gives 0.5, and so does "50%" / 100; the result is
      // clamped to 0..1.
      t->width_pct = std::clamp(percent ? n / 100 : n / 5000, 0.0, 1.0);
    }
  }
  std::string jc = attr(tpr.child("w:jc"), "w:val");
  t->align = jc == "center" ? Align::Center : (jc == "right" || jc == "end") ? Align::Right : Align::Left;
  if (xml_node ind = tpr.child("w:tblInd")) t->indent_pt = twips_attr(ind, "w:w");
  t->bidi = on_off(tpr.child("w:bidiVisual")).value_or(false);
  // Negative column widths become 0.
  for (xml_node gc : tbl.child("w:tblGrid").children("w:gridCol")) t->grid_pt.push_back(std::max(0.0, twips_attr(gc, "w:w")));

  std::vector<xml_node> rows;
  for (xml_node c : tbl.children()) {
    std::string_view n = c.name();
    if (n == "w:tr") rows.push_back(c);
    else if (n == "w:sdt" || n == "w:customXml") {
      std::vector<xml_node> nested;
      // Rows inside content controls and custom XML are included; with stop_at_match, rows of
      // tables nested inside those rows are not.
      collect_nodes(c, "w:tr", nested, true);
      rows.insert(rows.end(), nested.begin(), nested.end());
    }
  }
  // Conditional formatting of the table style (header row, banding, first
  // column, ...), switched on by tblLook.
  auto look_bit = [&](const char* name, unsigned mask) {
    // An explicit attribute wins over the hex bitmask in w:val. For example, "04A0" is 0x400 +
    // 0x80 + 0x20, which turns on first row and first column, turns vertical banding off and
    // leaves horizontal banding on.
    xml_node look = tpr.child("w:tblLook");
    if (has_attr(look, name)) return is_true_attr(look, name);
    return (parse_hex(attr(look, "w:val")) & mask) != 0;
  };
  const bool first_row = look_bit("w:firstRow", 0x20), last_row = look_bit("w:lastRow", 0x40);
  const bool first_col = look_bit("w:firstColumn", 0x80), last_col = look_bit("w:lastColumn", 0x100);
  const bool hband = !look_bit("w:noHBand", 0x200), vband = !look_bit("w:noVBand", 0x400);
  // Gathers the w:tblStylePr entries of one type from every style in the chain, base first.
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
      // Height is clamped to 0..5000 pt; only hRule "exact" makes it fixed.
      row.height_pt = std::clamp(twips_attr(h, "w:val"), 0.0, 5000.0);
      row.height_exact = attr(h, "w:hRule") == "exact";
    }
    row.cant_split = on_off(trpr.child("w:cantSplit")).value_or(false);
    row.header = on_off(trpr.child("w:tblHeader")).value_or(false);
    // gridBefore is read as an integer from 0 to 64, defaulting to 0.
    row.grid_before = parse_int(attr(trpr.child("w:gridBefore"), "w:val"), 0, 0, 64);
    std::vector<xml_node> cells;
    for (xml_node c : tr.children()) {
      std::string_view n = c.name();
      if (n == "w:tc") cells.push_back(c);
      else if (n == "w:sdt" || n == "w:customXml") collect_nodes(c, "w:tc", cells, true);
    }
    const bool is_first_row = first_row && row_index == 0;
    // A one-row table has no last row, so its only row is never both first and last.
    const bool is_last_row = last_row && row_index + 1 == rows.size() && rows.size() > 1;
    // Banding counts from the first row after the header: with a header, row 1 is data row 0 and
    // takes band1Horz.
    const std::size_t data_row = row_index - (first_row && row_index > 0 ? 1 : 0);
    for (std::size_t ci = 0; ci < cells.size(); ++ci) {
      const xml_node& tc = cells[ci];
      std::vector<xml_node> cond;
      // The order of pushes sets precedence, since later entries override earlier ones. Banding
      // comes first, then first and last column, first and last row, and corner cells last.
      // Vertical banding counts by cell position in the row, ignoring grid_span.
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
      // Rebuilt for each cell, so this cell's conditional formats follow the table chain and do
      // not leak into the next cell.
      table_style_ = tstyle;
      table_style_.insert(table_style_.end(), cond.begin(), cond.end());
      Cell cell;
      xml_node tcpr = tc.child("w:tcPr");
      // The last conditional format with a non-empty fill wins; the cell's own w:shd, read below,
      // overrides them all.
      for (const auto& c : cond) {
        std::string fill = shading_color(c.child("w:tcPr").child("w:shd"));
        if (!fill.empty()) cell.shading = fill;
      }
      // gridSpan is clamped to 1..64, defaulting to 1.
      cell.grid_span = parse_int(attr(tcpr.child("w:gridSpan"), "w:val"), 1, 1, 64);
      cell.margins = t->cell_margins;
      // The table's margins are the starting point, and only the sides present in tcMar replace
      // them.
      margins(tcpr.child("w:tcMar"), cell.margins);
      // A w:vMerge with no "restart" value, including a missing value, continues the merge from
      // the cell above.
      if (xml_node vm = tcpr.child("w:vMerge")) cell.vmerge = attr(vm, "w:val") == "restart" ? VMerge::Restart : VMerge::Continue;
      if (std::string own = shading_color(tcpr.child("w:shd")); !own.empty()) cell.shading = own;
      std::string va = attr(tcpr.child("w:vAlign"), "w:val");
      cell.valign = va == "center" ? VAlign::Center : va == "bottom" ? VAlign::Bottom : VAlign::Top;
      // Unlike the table's borders, each cell side is assigned outright, so a side absent here is
      // nullopt.
      if (xml_node b = tcpr.child("w:tcBorders")) {
        cell.top = read_border(b.child("w:top"));
        cell.bottom = read_border(b.child("w:bottom"));
        cell.left = read_border(b.child("w:left") ? b.child("w:left") : b.child("w:start"));
        cell.right = read_border(b.child("w:right") ? b.child("w:right") : b.child("w:end"));
      }
      read_blocks(tc, cell.blocks, false);
      // The empty paragraph a cell must end with after a nested table is a
      // placeholder that takes no room, as in Word.
      if (cell.blocks.size() >= 2 && cell.blocks[cell.blocks.size() - 2].table && cell.blocks.back().para &&
          cell.blocks.back().para->inlines.empty() && cell.blocks.back().para->label.empty() &&
          cell.blocks.back().para->floats.empty())
        cell.blocks.pop_back();
      // A cell's edges take no automatic spacing, as an HTML table cell's.
      if (!cell.blocks.empty() && cell.blocks.front().para && cell.blocks.front().para->style.before_auto)
        cell.blocks.front().para->style.space_before = 0;
      // Only autospacing is dropped at the first and last block; explicitly set space before and
      // after are kept.
      if (!cell.blocks.empty() && cell.blocks.back().para && cell.blocks.back().para->style.after_auto)
        cell.blocks.back().para->style.space_after = 0;
      row.cells.push_back(std::move(cell));
    }
    t->rows.push_back(std::move(row));
    ++row_index;
  }
  // Balances the increment above; the early return skips both.
  --table_depth_;
  Block b;
  b.table = t;
  // The block is tagged with the section current when the table ends.
  b.section = cur_section_;
  out.push_back(std::move(b));
}

}  // namespace docx2pdf::read
