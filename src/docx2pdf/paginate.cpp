#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "docx2pdf/boxes.h"
#include "docx2pdf/layout.h"

namespace docx2pdf {

namespace {

using namespace detail;

// ---- pagination and painting ---------------------------------------------

cairo_status_t write_sink(void* closure, const unsigned char* data, unsigned int length) {
  const auto& sink = *static_cast<const PdfSink*>(closure);
  return sink(std::string_view(reinterpret_cast<const char*>(data), length)) ? CAIRO_STATUS_SUCCESS
                                                                             : CAIRO_STATUS_WRITE_ERROR;
}

class Paginator {
 public:
  Paginator(const Document& doc, const PdfSink& sink, const RenderOptions& options, int page_count = 0)
      : doc_(doc), max_pages_(options.max_pages), layouter_(&images_, font_map(options.font_dir)),
        note_done_(doc.notes.size(), false) {
    layouter_.page_count = page_count;
    const Section& s0 = doc.sections.front();
    surface_ = cairo_pdf_surface_create_for_stream(write_sink, const_cast<PdfSink*>(&sink), s0.page_w, s0.page_h);
    cr_ = cairo_create(surface_);
    painter_ = Painter{cr_, &images_};
  }
  ~Paginator() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }

  int pages() const { return page_count_; }

  common::Status run() {
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      return common::err(std::string("cannot create the PDF: ") + cairo_status_to_string(cairo_surface_status(surface_)));
    }
    for (std::size_t bi = 0; bi < doc_.body.size(); ++bi) {
      const Block& b = doc_.body[bi];
      if (failed_) break;
      if (b.section != section_) {
        place_kept();
        begin_section(b.section);
        balance_columns(bi);
      }
      BoxList boxes;
      auto pre = prelaid_.find(bi);
      if (pre != prelaid_.end()) {
        boxes = std::move(pre->second);
        prelaid_.erase(pre);
      } else {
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
      if (b.para && b.para->style.widow_control) place_paragraph(boxes);
      else
        for (auto& x : boxes) place(std::move(x));
    }
    place_kept();
    if (section_ < 0) begin_section(0);
    // Endnotes, and any footnote whose reference never reached the body (one
    // in a header, say), close the document.
    bool rule = false;
    for (std::size_t i = 0; i < doc_.notes.size() && !failed_; ++i) {
      if (note_done_[i]) continue;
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
      note_done_[i] = true;
      BoxList boxes = layouter_.blocks(doc_.notes[i], col_w_, 0, false, page_number_);
      for (auto& x : boxes) place(std::move(x));
    }
    finish_page();
    check_drawing();
    if (failed_) return common::err(error_);
    cairo_show_page(cr_);
    cairo_surface_finish(surface_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      return common::err(std::string("cannot write the PDF: ") + cairo_status_to_string(cairo_surface_status(surface_)));
    }
    return common::ok_status();
  }

 private:
  const Document& doc_;
  int max_pages_;
  ImageCache images_;
  Layouter layouter_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  Painter painter_{};
  bool failed_ = false;
  std::string error_;

  void check_drawing() {
    cairo_status_t st = cairo_status(cr_);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface_);
    if (st == CAIRO_STATUS_SUCCESS || failed_) return;
    failed_ = true;
    error_ = std::string("cannot draw the PDF: ") + cairo_status_to_string(st);
  }

  // Footnotes of the open page, painted above its bottom margin when it closes.
  std::vector<bool> note_done_;
  BoxList page_notes_;
  double notes_h_ = 0;
  static constexpr double kNoteRule = 10;

  double limit() const { return std::min(bottom_ - notes_h_, balance_bottom_); }

  // Columns of a section that a continuous section follows end level, as in
  // Word, when the whole section fits on the page it starts on: its content is
  // laid out ahead to measure it, and the columns get a common bottom.
  std::map<std::size_t, BoxList> prelaid_;
  double balance_bottom_ = 1e9;

  void balance_columns(std::size_t first) {
    balance_bottom_ = 1e9;
    const auto& secs = doc_.sections;
    std::size_t s = static_cast<std::size_t>(section_);
    if (cols_ < 2 || s + 1 >= secs.size() || secs[s + 1].start != SectionStart::Continuous || !page_open_) return;
    double total = 0, tallest = 0;
    std::size_t last = first;
    while (last < doc_.body.size() && doc_.body[last].section == section_) ++last;
    if (last - first > 2000) return;  // a long section fills pages anyway
    for (std::size_t i = first; i < last; ++i) {
      BoxList boxes = layouter_.blocks({doc_.body[i]}, col_w_, 0, true, page_number_);
      for (const auto& x : boxes) {
        if (x->kind == Box::Kind::Break) return;  // explicit breaks decide for themselves
        double h = box_height(*x);
        total += h;
        if (x->kind != Box::Kind::Space) tallest = std::max(tallest, h);
      }
      prelaid_[i] = std::move(boxes);
    }
    double per_column = total / cols_ + tallest;
    if (y_ + per_column <= bottom_ - notes_h_) balance_bottom_ = y_ + per_column;
  }

  // Paragraphs kept with the next one, waiting for its first line.
  BoxList kept_;
  double kept_h_ = 0;

  void place_kept() {
    for (auto& x : kept_) place(std::move(x));
    kept_.clear();
    kept_h_ = 0;
  }

  // A paragraph that keeps its lines together starts on the next page or
  // column when it does not fit here but would fit there.
  void keep_lines_together(const BoxList& boxes) {
    if (!page_open_ || y_ <= region_top_ + kEps) return;
    double h = 0;
    for (const auto& b : boxes) {
      if (b->kind == Box::Kind::Break) return;
      if (b->kind == Box::Kind::Line) h += b->height;
    }
    if (y_ + h > limit() + kEps && h <= limit() - region_top_) next_column();
  }

  // Places a paragraph's boxes keeping neither its first nor its last line
  // alone at a page or column edge.
  void place_paragraph(BoxList& boxes) {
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

  bool is_footnote(int i) const {
    auto n = static_cast<std::size_t>(i);
    return n < doc_.notes.size() && !(n < doc_.note_is_endnote.size() && doc_.note_is_endnote[n]) && !note_done_[n];
  }

  // Lays out the footnotes `refs` names that are not placed yet; returns the
  // height they add to the page, with the separator when they are its first.
  double note_boxes(const std::vector<int>& refs, BoxList& out, std::vector<int>& taken) {
    double h = 0;
    for (int r : refs) {
      if (!is_footnote(r) || std::find(taken.begin(), taken.end(), r) != taken.end()) continue;
      taken.push_back(r);
      BoxList boxes = layouter_.blocks(doc_.notes[static_cast<std::size_t>(r)], col_w_, 0, false, page_number_);
      for (auto& b : boxes) {
        if (b->kind == Box::Kind::Break) continue;
        h += box_height(*b);
        out.push_back(std::move(b));
      }
    }
    if (h > 0 && page_notes_.empty()) h += kNoteRule;
    return h;
  }

  void commit_notes(BoxList& boxes, const std::vector<int>& taken, double h) {
    for (int r : taken) note_done_[static_cast<std::size_t>(r)] = true;
    for (auto& b : boxes) page_notes_.push_back(std::move(b));
    notes_h_ += h;
  }

  static void collect_refs(const BoxList& boxes, std::vector<int>& refs) {
    for (const auto& b : boxes) {
      if (b->kind == Box::Kind::Line) {
        const auto& l = static_cast<const LineBox&>(*b);
        refs.insert(refs.end(), l.notes.begin(), l.notes.end());
      } else if (b->kind == Box::Kind::Row) {
        for (const auto& c : static_cast<const RowBox&>(*b).cells) collect_refs(c.boxes, refs);
      }
    }
  }

  void flush_notes() {
    if (page_notes_.empty()) return;
    double y = bottom_ - notes_h_;
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 0.5);
    cairo_move_to(cr_, left_, y + kNoteRule / 2);
    cairo_line_to(cr_, left_ + std::min(144.0, col_w_), y + kNoteRule / 2);
    cairo_stroke(cr_);
    cairo_restore(cr_);
    paint_boxes(painter_, page_notes_, left_, y + kNoteRule);
    page_notes_.clear();
    notes_h_ = 0;
  }

  int section_ = -1;
  int page_count_ = 0;
  int page_number_ = 0;
  int section_first_page_ = 0;
  bool page_open_ = false;
  double page_w_ = 0, page_h_ = 0;
  double region_top_ = 0, y_ = 0, bottom_ = 0, body_top_ = 0;
  double region_low_ = 0;  // lowest point any column of the page reached
  int col_ = 0, cols_ = 1;
  double col_w_ = 0, col_space_ = 0, left_ = 0;

  const Section& sec() const { return doc_.sections[static_cast<std::size_t>(std::max(section_, 0))]; }
  double col_x() const { return left_ + col_ * (col_w_ + col_space_); }

  void set_columns() {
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

  void begin_section(int s) {
    bool had = page_open_;
    int prev = section_;
    section_ = s;
    const Section& ns = sec();
    bool same_size = prev >= 0 && std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_w - ns.page_w) < 1 &&
                     std::fabs(doc_.sections[static_cast<std::size_t>(prev)].page_h - ns.page_h) < 1;
    if (had && (ns.start == SectionStart::Continuous || ns.start == SectionStart::NextColumn) && same_size) {
      // The new section starts below everything placed so far on this page,
      // whichever column reached lowest.
      y_ = std::max(y_, region_low_);
      set_columns();
      region_top_ = y_;
      section_first_page_ = page_count_;
      return;
    }
    section_first_page_ = page_count_ + 1;
    set_columns();
    new_page();
    if ((ns.start == SectionStart::EvenPage && page_count_ % 2 == 1) ||
        (ns.start == SectionStart::OddPage && page_count_ % 2 == 0)) {
      section_first_page_ = page_count_ + 1;
      new_page();
    }
  }

  // Header and footer layouts that do not change from page to page (no page
  // number in them) are made once per width and reused.
  struct HfKey {
    int index;
    double width;
    bool operator<(const HfKey& o) const { return index != o.index ? index < o.index : width < o.width; }
  };
  std::map<HfKey, std::shared_ptr<BoxList>> hf_cache_;
  std::map<int, bool> hf_dynamic_;

  static bool has_page_fields(const std::vector<Block>& blocks) {
    for (const auto& b : blocks) {
      if (b.para) {
        for (const auto& i : b.para->inlines) {
          if (i.kind == InlineKind::PageNumber || i.kind == InlineKind::PageCount) return true;
        }
      }
      if (b.table) {
        for (const auto& r : b.table->rows) {
          for (const auto& c : r.cells) {
            if (has_page_fields(c.blocks)) return true;
          }
        }
      }
    }
    return false;
  }

  // Lays out at most what can show: blocks until a third of the page is full.
  std::shared_ptr<BoxList> header_footer_boxes(int index, double width) {
    const auto& blocks = doc_.headers_footers[static_cast<std::size_t>(index)].blocks;
    auto dyn = hf_dynamic_.find(index);
    if (dyn == hf_dynamic_.end()) dyn = hf_dynamic_.emplace(index, has_page_fields(blocks)).first;
    if (!dyn->second) {
      auto cached = hf_cache_.find({index, width});
      if (cached != hf_cache_.end()) return cached->second;
    }
    auto boxes = std::make_shared<BoxList>();
    double h = 0;
    for (const auto& b : blocks) {
      if (h > page_h_ / 3) break;
      BoxList part = layouter_.blocks({b}, width, 0, false, page_number_);
      for (auto& x : part) {
        h += box_height(*x);
        boxes->push_back(std::move(x));
      }
    }
    if (!dyn->second) hf_cache_[{index, width}] = boxes;
    return boxes;
  }

  // Lays out a header or footer and paints it now, or for a footer keeps it
  // for the page's end so that text comes out in reading order.
  double paint_header_footer(int index, double y, bool at_bottom, double width) {
    if (index < 0 || index >= static_cast<int>(doc_.headers_footers.size())) return 0;
    std::shared_ptr<BoxList> boxes = header_footer_boxes(index, width);
    double h = 0;
    for (const auto& b : *boxes) h += box_height(*b);
    h = std::min(h, page_h_ / 3);
    double top = at_bottom ? y - h : y;
    if (at_bottom) {
      footer_ = boxes;
      footer_x_ = sec().margin_left;
      footer_y_ = top;
      return h;
    }
    cairo_save(cr_);
    paint_boxes(painter_, *boxes, sec().margin_left, top);
    cairo_restore(cr_);
    return h;
  }

  std::shared_ptr<BoxList> footer_;
  double footer_x_ = 0, footer_y_ = 0;

  // Closes the open page's content: its footnotes, then its footer.
  void finish_page() {
    flush_notes();
    if (footer_) {
      cairo_save(cr_);
      paint_boxes(painter_, *footer_, footer_x_, footer_y_);
      cairo_restore(cr_);
      footer_.reset();
    }
  }

  void new_page() {
    if (failed_) return;
    if (page_count_ >= max_pages_) {
      failed_ = true;
      error_ = "the document needs more than " + std::to_string(max_pages_) + " pages";
      return;
    }
    const Section& s = sec();
    finish_page();
    // Once the context is in an error state it ignores every later call, so
    // going on would write a PDF that silently lacks the rest.
    if (check_drawing(); failed_) return;
    if (page_open_) cairo_show_page(cr_);
    cairo_pdf_surface_set_size(surface_, s.page_w, s.page_h);
    page_open_ = true;
    ++page_count_;
    // The number PAGE fields show: it restarts where a section says so.
    if (page_count_ == section_first_page_ && s.page_start > 0) page_number_ = s.page_start;
    else ++page_number_;
    layouter_.page_format = s.page_format;
    page_w_ = s.page_w;
    page_h_ = s.page_h;
    set_columns();
    HeaderKind kind = kDefaultHeader;
    bool first_of_section = page_count_ == section_first_page_;
    if (s.title_page && first_of_section) kind = kFirstHeader;
    else if (doc_.even_and_odd && page_number_ % 2 == 0) kind = kEvenHeader;
    double width = s.page_w - s.margin_left - s.margin_right;
    // A first-page slot left empty means an empty header, not the default one.
    int hidx = s.header[kind];
    int fidx = s.footer[kind];
    double hh = paint_header_footer(hidx, s.header_dist, false, width);
    double fh = paint_header_footer(fidx, s.page_h - s.footer_dist, true, width);
    body_top_ = std::max(s.margin_top, hh > 0 ? s.header_dist + hh + 4 : 0.0);
    bottom_ = std::min(s.page_h - s.margin_bottom, fh > 0 ? s.page_h - s.footer_dist - fh - 4 : s.page_h);
    if (bottom_ - body_top_ < 72) {
      body_top_ = s.margin_top;
      bottom_ = s.page_h - s.margin_bottom;
    }
    region_top_ = body_top_;
    region_low_ = body_top_;
    y_ = body_top_;
    balance_bottom_ = 1e9;
  }

  void next_column() {
    region_low_ = std::max(region_low_, y_);
    if (col_ + 1 < cols_) {
      ++col_;
      y_ = region_top_;
    } else {
      new_page();
    }
  }

  void place(std::unique_ptr<Box> box) {
    if (failed_) return;
    if (!page_open_) begin_section(std::max(section_, 0));
    switch (box->kind) {
      case Box::Kind::Break:
        if (box->brk == BreakKind::Column) next_column();
        else new_page();
        return;
      case Box::Kind::Space:
        if (y_ <= region_top_ + kEps) return;
        if (y_ + box->height > limit()) {
          next_column();
          return;
        }
        y_ += box->height;
        return;
      case Box::Kind::Row:
        place_row(static_cast<RowBox&>(*box));
        return;
      default: {
        std::vector<int> refs;
        if (box->kind == Box::Kind::Line) refs = static_cast<const LineBox&>(*box).notes;
        BoxList notes;
        std::vector<int> taken;
        double extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
        if (y_ + box->height + extra > limit() + kEps && y_ > region_top_ + kEps) {
          next_column();
          notes.clear();
          taken.clear();
          extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
        }
        if (failed_) return;
        box->paint(painter_, col_x(), y_, box->height);
        y_ += box->height;
        commit_notes(notes, taken, extra);
      }
    }
  }

  // Paints a row (or a piece of one) and reserves room for its footnotes.
  void paint_row(RowBox& row, double h) {
    std::vector<int> refs;
    for (const auto& c : row.cells) collect_refs(c.boxes, refs);
    BoxList notes;
    std::vector<int> taken;
    double extra = refs.empty() ? 0 : note_boxes(refs, notes, taken);
    row.paint(painter_, col_x(), y_, h);
    commit_notes(notes, taken, extra);
  }

  // At the top of a page or column a continuing table first repeats its header rows.
  void repeat_header(const RowBox& row) {
    if (!row.repeat_header || y_ > region_top_ + kEps) return;
    const BoxList& header = row.repeat_header();
    double h = 0;
    for (const auto& b : header) h += box_height(*b);
    if (h > (limit() - region_top_) / 3) return;
    for (auto& b : header) {
      double bh = box_height(*b);
      b->paint(painter_, col_x(), y_, bh);
      y_ += bh;
    }
  }

  void place_row(RowBox& row) {
    for (int guard = 0; guard < 100000 && !failed_; ++guard) {
      repeat_header(row);
      double h = row.natural();
      double avail = limit() - y_;
      if (h <= avail + kEps) {
        paint_row(row, h);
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
        paint_row(row, std::min(h, avail));
        y_ += std::min(h, avail);
        return;
      }
      double ph = piece->natural();
      paint_row(*piece, ph);
      if (row.empty()) {
        y_ += ph;
        return;
      }
      row.min_height = std::max(0.0, row.min_height - ph);
      next_column();
    }
  }
};

}  // namespace

common::Status render_pdf(const Document& doc, const PdfSink& sink, const RenderOptions& options) {
  if (doc.sections.empty()) return common::err("the document has no section");
  int total = 0;
  if (doc.uses_page_count) {
    // A dry run counts the pages; layout does not depend on the count's digits
    // enough to matter, so one extra pass is all NUMPAGES costs.
    const PdfSink discard = [](std::string_view) { return true; };
    Paginator dry(doc, discard, options);
    common::Status st = dry.run();
    total = dry.pages();
    if (!st) return st;
  }
  Paginator p(doc, sink, options, total);
  return p.run();
}

}  // namespace docx2pdf
