#include "docx2pdf/layout/flow.h"

#include <algorithm>
#include <cmath>

namespace docx2pdf::detail {

Flow::Flow(const Document& doc, Layouter& layouter, int max_pages, PageSink sink)
    : doc_(doc), layouter_(layouter), max_pages_(max_pages), sink_(std::move(sink)), notes_(doc, layouter),
      headers_(doc, layouter) {}

void Flow::fail(std::string why) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(why);
}

common::Status Flow::run() {
  for (std::size_t bi = 0; bi < doc_.body.size() && !failed_; ++bi) {
    const Block& b = doc_.body[bi];
    if (b.section != section_) {
      place_kept();
      begin_section(b.section);
      balance_columns(bi);
    }
    // On a page the section goes on to, its end may come into balance too.
    if (!balance_tried_ && page_open_ && !b.frame) {
      balance_tried_ = true;
      balance_columns(bi);
    }
    if (b.frame) {
      place_kept();
      if (!page_open_) begin_section(std::max(section_, 0));
      place_float(*b.frame, y_, true);
      flush_in_front();
      continue;
    }
    BoxList boxes;
    auto pre = prelaid_.find(bi);
    if (pre != prelaid_.end()) {
      boxes = std::move(pre->second);
      prelaid_.erase(pre);
    } else {
      layouter_.line_pitch = sec().line_pitch;
      layouter_.margin_room = cols_ == 1 ? sec().margin_left + sec().margin_right : 0;
      boxes = layouter_.blocks({b}, col_w_, 0, true, page_number_);
    }
    bool has_break = std::any_of(boxes.begin(), boxes.end(), [](const auto& x) { return x->kind == Box::Kind::Break; });
    if (b.para && b.para->style.keep_next && !has_break) {
      double h = 0;
      for (const auto& x : boxes) h += box_height(*x);
      // A chain of kept paragraphs longer than half a page is placed as it comes.
      if (kept_h_ + h < (bottom_ - body_top_) / 2) {
        for (auto& x : boxes) kept_.push_back(std::move(x));
        kept_h_ += h;
        continue;
      }
    }
    if (!kept_.empty()) {
      double first = 0;
      for (const auto& x : boxes) {
        first += x->kind == Box::Kind::Row ? std::min(box_height(*x), 24.0) : box_height(*x);
        if (x->kind == Box::Kind::Line || x->kind == Box::Kind::Row) break;
      }
      if (page_open_ && y_ + kept_h_ + first > limit() + kEps && y_ > region_top_ + kEps) next_column();
      place_kept();
    }
    if (b.para && b.para->style.keep_lines) keep_lines_together(boxes);
    if (b.para && b.para->style.widow_control) {
      place_paragraph(boxes);
    } else {
      for (auto& x : boxes) place(std::move(x));
    }
  }
  place_kept();
  if (section_ < 0) begin_section(0);
  place_endnotes();
  if (!failed_ && page_open_) {
    finish_page();
    page_open_ = false;
  }
  if (failed_) return common::err(error_);
  return common::ok_status();
}

// Endnotes, and any footnote whose reference never reached the body (one in a
// header, say), close the document.
void Flow::place_endnotes() {
  bool rule = false;
  for (std::size_t i = 0; i < doc_.notes.size() && !failed_; ++i) {
    if (notes_.placed(i)) continue;
    if (!rule) {
      auto gap = std::make_unique<Box>(Box::Kind::Space);
      gap->height = 12;
      place(std::move(gap));
      auto r = std::make_unique<RuleBox>();
      r->height = 8;
      r->width = std::min(144.0, col_w_);
      place(std::move(r));
      rule = true;
    }
    notes_.mark_placed(i);
    BoxList boxes = layouter_.blocks(doc_.notes[i], col_w_, 0, false, page_number_);
    for (auto& x : boxes) place(std::move(x));
  }
}

// The section's blocks from `first` on, with what the first column of this
// page already holds, are measured; when they fit the page's columns, the
// columns get a common bottom. Laid out once, the blocks are kept for placing.
void Flow::balance_columns(std::size_t first) {
  balance_bottom_ = 1e9;
  const auto& secs = doc_.sections;
  std::size_t s = static_cast<std::size_t>(section_);
  if (cols_ < 2 || col_ != 0 || s + 1 >= secs.size() || secs[s + 1].start != SectionStart::Continuous || !page_open_) return;
  std::size_t last = first;
  while (last < doc_.body.size() && doc_.body[last].section == section_) ++last;
  if (last - first > 400) return;  // a long rest fills pages anyway
  std::vector<std::pair<double, bool>> heights;  // and whether it is spacing, which a column top drops
  double total = 0;
  for (std::size_t i = first; i < last; ++i) {
    auto pre = prelaid_.find(i);
    if (pre == prelaid_.end()) {
      layouter_.line_pitch = sec().line_pitch;
      layouter_.margin_room = cols_ == 1 ? sec().margin_left + sec().margin_right : 0;
      pre = prelaid_.emplace(i, layouter_.blocks({doc_.body[i]}, col_w_, 0, true, page_number_)).first;
    }
    for (const auto& x : pre->second) {
      if (x->kind == Box::Kind::Break) return;  // explicit breaks decide for themselves
      heights.emplace_back(box_height(*x), x->kind == Box::Kind::Space);
      total += heights.back().first;
    }
    if (total / cols_ > bottom_ - region_top_) return;  // more than this page holds
  }
  // The lowest common bottom at which the boxes, kept whole and in order,
  // fill no more than the page's columns.
  const double limit = bottom_ - notes_.height();
  auto fits = [&](double bottom) {
    int col = 0;
    double y = y_;
    for (const auto& [h, space] : heights) {
      if (space && y <= region_top_ + kEps && col > 0) continue;
      if (y + h > bottom + kEps) {
        if (space) continue;
        if (++col >= cols_ || region_top_ + h > bottom + kEps) return false;
        y = region_top_;
      }
      y += h;
    }
    return true;
  };
  if (!fits(limit)) return;
  double lo = std::max(y_, region_top_ + (total + y_ - region_top_) / cols_), hi = limit;
  if (fits(lo)) hi = lo;
  for (int k = 0; k < 30 && hi - lo > 0.5; ++k) {
    double mid = (lo + hi) / 2;
    (fits(mid) ? hi : lo) = mid;
  }
  balance_bottom_ = hi;
}

void Flow::place_kept() {
  for (auto& x : kept_) place(std::move(x));
  kept_.clear();
  kept_h_ = 0;
}

// A paragraph that keeps its lines together starts on the next page or column
// when it does not fit here but would fit there.
void Flow::keep_lines_together(const BoxList& boxes) {
  if (!page_open_ || y_ <= region_top_ + kEps) return;
  double h = 0;
  for (const auto& b : boxes) {
    if (b->kind == Box::Kind::Break) return;
    if (b->kind == Box::Kind::Line) h += b->height;
  }
  if (y_ + h > limit() + kEps && h <= limit() - region_top_) next_column();
}

// Places a paragraph's boxes keeping neither its first nor its last line alone
// at a page or column edge.
void Flow::place_paragraph(BoxList& boxes) {
  std::vector<std::size_t> lines;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i]->kind == Box::Kind::Line) lines.push_back(i);
  }
  for (std::size_t i = 0; i < boxes.size() && !failed_; ++i) {
    if (boxes[i]->kind == Box::Kind::Line && lines.size() >= 2 && page_open_ && y_ > region_top_ + kEps) {
      std::size_t k = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), i) - lines.begin());
      double h0 = boxes[i]->height;
      bool orphan = k == 0 && y_ + h0 <= limit() + kEps && y_ + h0 + boxes[lines[1]]->height > limit() + kEps;
      bool widow = lines.size() >= 3 && k == lines.size() - 2 && y_ + h0 <= limit() + kEps &&
                   y_ + h0 + boxes[lines.back()]->height > limit() + kEps;
      if (orphan || widow) next_column();
    }
    place(std::move(boxes[i]));
  }
}

void Flow::set_columns() {
  const Section& s = sec();
  cols_ = s.columns;
  col_space_ = s.column_space;
  left_ = s.margin_left;
  double text_w = s.page_w - s.margin_left - s.margin_right;
  col_w_ = (text_w - (cols_ - 1) * col_space_) / cols_;
  if (col_w_ < 36) {
    cols_ = 1;
    col_w_ = text_w;
  }
  col_ = 0;
}

void Flow::begin_section(int s) {
  bool had = page_open_;
  int prev = section_;
  section_ = s;
  const Section& ns = sec();
  bool same_size = prev >= 0 && std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_w - ns.page_w) < 1 &&
                   std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_h - ns.page_h) < 1;
  // A next-column break goes on in the next column when there is one, and
  // starts a page after the last column or in a one-column section.
  if (had && ns.start == SectionStart::NextColumn && col_ + 1 < cols_ && same_size) {
    next_column();
    section_first_page_ = page_count_;
    return;
  }
  if (had && ns.start == SectionStart::Continuous && same_size) {
    // The new section starts below everything placed so far on this page,
    // whichever column reached lowest.
    y_ = std::max(y_, region_low_);
    set_columns();
    region_top_ = y_;
    // Below text of the same page the first paragraph keeps its space before.
    if (y_ > body_top_ + kEps) keep_space_at_top_ = space_lowers_region_ = true;
    section_first_page_ = page_count_;
    return;
  }
  set_columns();
  // Odd and even are the numbers pages show, so a section whose numbers
  // restart decides by its start value. The blank page that puts it right
  // still counts on from the pages before.
  const int number = ns.page_start > 0 ? ns.page_start : page_number_ + 1;
  if ((ns.start == SectionStart::EvenPage && number % 2 == 1) || (ns.start == SectionStart::OddPage && number % 2 == 0)) {
    section_first_page_ = page_count_ + 2;
    break_page();
  } else {
    section_first_page_ = page_count_ + 1;
  }
  break_page();
}

// Lays out a header or footer: a header goes onto the page now, a footer when
// the page closes. Returns its height.
double Flow::header_footer(int index, double y, bool at_bottom, double width) {
  if (index < 0 || index >= static_cast<int>(doc_.headers_footers.size())) return 0;
  const double max_h = page_.height / 3;
  std::shared_ptr<const BoxList> boxes = headers_.get(index, width, max_h, page_number_);
  double h = 0;
  for (const auto& b : *boxes) h += box_height(*b);
  h = std::min(h, max_h);
  double top = at_bottom ? y - h : y;
  if (at_bottom) {
    footer_ = boxes;
    footer_x_ = sec().margin_left;
    footer_y_ = top;
  } else {
    emit_boxes(page_, *boxes, sec().margin_left, top);
    place_floats_in(*boxes, top, false);
    flush_in_front();
  }
  return h;
}

// Closes the open page's content (its footnotes, then its footer) and hands
// the page on.
void Flow::finish_page() {
  flush_in_front();  // floats stay on the page they were placed on
  notes_.emit(page_, left_, bottom_, std::min(144.0, col_w_));
  if (footer_) {
    emit_boxes(page_, *footer_, footer_x_, footer_y_);
    place_floats_in(*footer_, footer_y_, false);
    flush_in_front();
    footer_.reset();
  }
  if (common::Status st = sink_(std::move(page_)); !st) fail(st.error());
  page_ = Page{};
}

void Flow::new_page() {
  if (failed_) return;
  if (page_count_ >= max_pages_) {
    fail("the document needs more than " + std::to_string(max_pages_) + " pages");
    return;
  }
  const Section& s = sec();
  if (page_open_) finish_page();
  if (failed_) return;
  page_open_ = true;
  ++page_count_;
  // The number PAGE fields show: it restarts where a section says so.
  if (page_count_ == section_first_page_ && s.page_start > 0) page_number_ = s.page_start;
  else ++page_number_;
  page_.width = s.page_w;
  page_.height = s.page_h;
  page_.number = page_number_;
  exclusions_.clear();
  balance_tried_ = false;
  if (!doc_.background.empty()) page_.items.push_back(FillItem{0, 0, s.page_w, s.page_h, rgb_from_hex(doc_.background)});
  behind_at_ = page_.items.size();
  layouter_.page_format = s.page_format;
  set_columns();
  HeaderKind kind = kDefaultHeader;
  bool first_of_section = page_count_ == section_first_page_;
  if (s.title_page && first_of_section) kind = kFirstHeader;
  else if (doc_.even_and_odd && page_number_ % 2 == 0) kind = kEvenHeader;
  double width = s.page_w - s.margin_left - s.margin_right;
  // A first-page slot left empty means an empty header, not the default one.
  double hh = header_footer(s.header[kind], s.header_dist, false, width);
  double fh = header_footer(s.footer[kind], s.page_h - s.footer_dist, true, width);
  body_top_ = std::max(s.margin_top, hh > 0 ? s.header_dist + hh : 0.0);
  bottom_ = std::min(s.page_h - s.margin_bottom, fh > 0 ? s.page_h - s.footer_dist - fh : s.page_h);
  if (bottom_ - body_top_ < 72) {
    body_top_ = s.margin_top;
    bottom_ = s.page_h - s.margin_bottom;
  }
  region_top_ = body_top_;
  region_low_ = body_top_;
  y_ = body_top_;
  balance_bottom_ = 1e9;
}

void Flow::break_page() {
  new_page();
  keep_space_at_top_ = doc_.space_after_page_break;
  space_lowers_region_ = false;
}

void Flow::next_column() {
  keep_space_at_top_ = space_lowers_region_ = false;
  // Balanced columns that came out a little short (the balance cannot foresee
  // every keep and widow) end at the page's bottom rather than on a new page.
  if (col_ + 1 >= cols_ && balance_bottom_ < bottom_ && y_ < bottom_ - notes_.height()) {
    balance_bottom_ = 1e9;
    return;
  }
  region_low_ = std::max(region_low_, y_);
  if (col_ + 1 < cols_) {
    ++col_;
    y_ = region_top_;
  } else {
    new_page();
  }
}

void Flow::place(std::unique_ptr<Box> box) {
  if (failed_) return;
  if (!page_open_) begin_section(std::max(section_, 0));
  switch (box->kind) {
    case Box::Kind::Break:
      if (box->brk == BreakKind::Column) next_column();
      else break_page();
      return;
    case Box::Kind::Space:
      if (y_ <= region_top_ + kEps && !keep_space_at_top_) return;
      // A paragraph that a float pushes down keeps its space before below it;
      // a float (a rule, say) that lies wholly inside the space pushes nothing.
      if (clear_of_floats(y_ + box->height, kEps) > y_ + box->height) y_ = clear_of_floats(y_, box->height);
      {
        // Space that reaches past the column's end ends there: the next line
        // moves on by itself, and the column is not left for nothing.
        const double to = std::min(y_ + box->height, std::max(y_, limit()));
        const bool at_top = y_ <= region_top_ + kEps;
        box->emit(page_, col_x(), y_, to - y_);
        y_ = to;
        if (at_top && space_lowers_region_) region_top_ = y_;
      }
      return;
    case Box::Kind::Row:
      place_row(static_cast<RowBox&>(*box));
      return;
    default: {
      std::vector<int> refs;
      if (box->kind == Box::Kind::Line) {
        const auto& line = static_cast<const LineBox&>(*box);
        refs = line.notes;
        if (line.floats) {
          if (y_ + box->height > limit() + kEps && y_ > region_top_ + kEps) next_column();
          if (failed_) return;
          for (const auto& f : *line.floats) place_float(*f, y_, true);
        }
      }
      y_ = clear_of_floats(y_, box->height);
      PendingNotes notes;
      if (!refs.empty()) notes = notes_.prepare(refs, col_w_, page_number_);
      if (y_ + box->height + notes.height > limit() + kEps && y_ > region_top_ + kEps) {
        next_column();
        y_ = clear_of_floats(y_, box->height);
        if (!refs.empty()) notes = notes_.prepare(refs, col_w_, page_number_);
      }
      if (failed_) return;
      box->emit(page_, col_x(), y_, box->height);
      flush_in_front();
      y_ += box->height;
      keep_space_at_top_ = space_lowers_region_ = false;
      notes_.commit(std::move(notes));
    }
  }
}

// Emits a row (or a piece of one) and reserves room for its footnotes.
void Flow::emit_row(RowBox& row, double h) {
  keep_space_at_top_ = space_lowers_region_ = false;
  std::vector<int> refs;
  for (const auto& c : row.cells) collect_note_refs(c.boxes, refs);
  PendingNotes notes;
  if (!refs.empty()) notes = notes_.prepare(refs, col_w_, page_number_);
  row.emit(page_, col_x(), y_, h);
  flush_in_front();
  notes_.commit(std::move(notes));
}

// At the top of a page or column a continuing table first repeats its header rows.
void Flow::repeat_header(const RowBox& row) {
  if (!row.repeat_header || y_ > region_top_ + kEps) return;
  const BoxList& header = row.repeat_header();
  double h = 0;
  for (const auto& b : header) h += box_height(*b);
  if (h > (limit() - region_top_) / 3) return;
  for (auto& b : header) {
    double bh = box_height(*b);
    b->emit(page_, col_x(), y_, bh);
    y_ += bh;
  }
}

void Flow::place_row(RowBox& row) {
  bool floats_placed = false;
  for (int guard = 0; guard < 100000 && !failed_; ++guard) {
    repeat_header(row);
    // The rows a merged cell spreads over start together where they all fit.
    double spread = 0;
    for (const auto& c : row.cells) spread = std::max(spread, c.span_extra);
    if (spread > 0 && y_ > region_top_ + kEps && y_ + row.natural() + spread > limit() + kEps &&
        row.natural() + spread <= limit() - region_top_) {
      next_column();
      continue;
    }
    if (!floats_placed) {
      for (const auto& c : row.cells) place_floats_in(c.boxes, y_, true);
      floats_placed = true;
    }
    y_ = clear_of_floats(y_, std::min(row.natural(), limit() - y_));
    double h = row.natural();
    double avail = limit() - y_;
    if (h <= avail + kEps) {
      emit_row(row, h);
      y_ += h;
      return;
    }
    bool at_top = y_ <= region_top_ + kEps;
    if (!at_top && (row.cant_split || row.exact)) {
      next_column();
      continue;
    }
    std::unique_ptr<RowBox> piece = row.exact ? nullptr : row.take(avail, at_top);
    if (!piece) {
      if (!at_top) {
        next_column();
        continue;
      }
      // An exact-height row taller than the page: draw what fits.
      emit_row(row, std::min(h, avail));
      y_ += std::min(h, avail);
      return;
    }
    double ph = piece->natural();
    emit_row(*piece, ph);
    if (row.empty()) {
      y_ += ph;
      return;
    }
    row.min_height = std::max(0.0, row.min_height - ph);
    next_column();
  }
}

void Flow::place_floats_in(const BoxList& boxes, double para_top, bool in_body) {
  for (const auto& b : boxes) {
    if (b->kind == Box::Kind::Line) {
      const auto& line = static_cast<const LineBox&>(*b);
      if (line.floats) {
        for (const auto& f : *line.floats) place_float(*f, para_top, in_body);
      }
    } else if (b->kind == Box::Kind::Row) {
      for (const auto& c : static_cast<const RowBox&>(*b).cells) place_floats_in(c.boxes, para_top, in_body);
    }
  }
}

void Flow::place_float(const Float& f, double para_top, bool in_body) {
  const Section& s = sec();
  double rx0 = in_body ? col_x() : s.margin_left, rx1 = in_body ? col_x() + col_w_ : s.page_w - s.margin_right;
  if (f.h_ref == FloatRef::Page) rx0 = 0, rx1 = s.page_w;
  else if (f.h_ref == FloatRef::Margin) rx0 = s.margin_left, rx1 = s.page_w - s.margin_right;
  double ry0 = para_top, ry1 = para_top;
  if (f.v_ref == FloatRef::Page) ry0 = 0, ry1 = s.page_h;
  else if (f.v_ref == FloatRef::Margin) ry0 = s.margin_top, ry1 = s.page_h - s.margin_bottom;

  // A frame without a width of its own takes the column's, wherever it stands.
  const double w = f.w > 0 ? f.w : std::max(12.0, col_w_);
  BoxList content;
  double content_h = 0;
  if (!f.blocks.empty()) {
    content = layouter_.blocks(f.blocks, std::max(4.0, w - f.inset.left - f.inset.right), 1, false, page_number_);
    for (const auto& b : content) content_h += box_height(*b);
    content_h += f.inset.top + f.inset.bottom;
  }
  const double h = (f.h <= 0 || f.h_at_least) ? std::max(f.h, content_h) : f.h;
  auto along = [](FloatAlign a, double lo, double hi, double size, double offset) {
    switch (a) {
      case FloatAlign::Start: return lo;
      case FloatAlign::Center: return lo + (hi - lo - size) / 2;
      case FloatAlign::End: return hi - size;
      case FloatAlign::None: break;
    }
    return lo + offset;
  };
  const double x = along(f.h_align, rx0, rx1, w, f.x);
  const double y = along(f.v_align, ry0, ry1, h, f.y);

  Page items;  // drawn into the page in one go, behind the text or in front of it
  if (!f.fill.empty()) items.items.push_back(FillItem{x, y, w, h, rgb_from_hex(f.fill)});
  if (f.image && (f.image->drawing || f.image->chart)) {
    // Held here: a range-for over *artwork(...) would outlive the items.
    const auto art = layouter_.artwork(*f.image, w, h, page_number_);
    for (const auto& item : *art) items.items.push_back(translated(item, x, y));
  } else if (f.image) {
    items.items.push_back(PictureItem{x, y, w, h, f.image.get()});
  }
  if (f.line.present()) {
    Rgb c = rgb_from_hex(f.line.color);
    if (f.line_rising) items.items.push_back(StrokeItem{x, y + h, x + w, y, f.line.width_pt, c, StrokeStyle::Solid});
    else items.items.push_back(StrokeItem{x, y, x + w, y + h, f.line.width_pt, c, StrokeStyle::Solid});
  }
  outline_rect(items, x, y, w, h, f.outline);
  emit_boxes(items, content, x + f.inset.left, y + f.inset.top);
  if (f.behind) {
    auto at = page_.items.begin() + static_cast<std::ptrdiff_t>(behind_at_);
    behind_at_ += items.items.size();
    page_.items.insert(at, std::make_move_iterator(items.items.begin()), std::make_move_iterator(items.items.end()));
  } else {
    in_front_.insert(in_front_.end(), std::make_move_iterator(items.items.begin()), std::make_move_iterator(items.items.end()));
  }
  if (in_body && f.wrap != FloatWrap::None)
    exclusions_.push_back({x - f.dist.left, y - f.dist.top, x + w + f.dist.right, y + h + f.dist.bottom});
}

void Flow::flush_in_front() {
  page_.items.insert(page_.items.end(), std::make_move_iterator(in_front_.begin()), std::make_move_iterator(in_front_.end()));
  in_front_.clear();
}

// Text around a float keeps above and below it: lines are not yet set in the
// room beside one.
double Flow::clear_of_floats(double y, double h) const {
  const double c0 = col_x(), c1 = col_x() + col_w_;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& e : exclusions_) {
      if (e.x0 < c1 && e.x1 > c0 && e.y0 < y + h && e.y1 > y) {
        y = e.y1;
        moved = true;
      }
    }
  }
  return y;
}

}  // namespace docx2pdf::detail
