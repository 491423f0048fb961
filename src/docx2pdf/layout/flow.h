// Internal to layout: the flow that stacks the body's boxes into columns and
// pages (breaks, keeps, widows, sections, footnotes, headers and footers) and
// hands each finished page on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "docx2pdf/layout/footnotes.h"
#include "docx2pdf/layout/header_footer.h"
#include "docx2pdf/layout/layouter.h"
#include "docx2pdf/layout/page.h"

namespace docx2pdf::detail {

// Takes each page when it is complete; an error stops the flow.
using PageSink = std::function<common::Status(Page&& page)>;

class Flow {
 public:
  Flow(const Document& doc, Layouter& layouter, int max_pages, PageSink sink);
  common::Status run();
  int pages() const { return page_count_; }

 private:
  const Document& doc_;
  Layouter& layouter_;
  int max_pages_;
  PageSink sink_;
  FootnoteArea notes_;
  HeaderFooterCache headers_;
  bool failed_ = false;
  std::string error_;
  void fail(std::string why);

  // The open page and where the next box goes.
  Page page_;
  bool page_open_ = false;
  int section_ = -1;
  int page_count_ = 0;
  int page_number_ = 0;
  int section_first_page_ = 0;
  double region_top_ = 0, y_ = 0, bottom_ = 0, body_top_ = 0;
  double region_low_ = 0;  // lowest point any column of the page reached
  int col_ = 0, cols_ = 1;
  double col_w_ = 0, col_space_ = 0, left_ = 0;
  // Space before a paragraph vanishes at the top of a page or column that the
  // flow filled, but stays after a page break the document asks for and at
  // the start of a continuous section.
  bool keep_space_at_top_ = false;
  // The space before a continuous section's first paragraph lies above all
  // of the section's columns: the next column starts level with that text.
  bool space_lowers_region_ = false;
  // Room that floats on the open page keep free of text.
  struct Exclusion {
    double x0, y0, x1, y1;
  };
  std::vector<Exclusion> exclusions_;
  std::size_t behind_at_ = 0;  // where items behind the text go in the open page's list
  // Items of floats in front of the text, waiting for their anchor line: the
  // text comes first in reading order, the float over it.
  std::vector<Item> in_front_;
  void flush_in_front();
  // Places a float anchored at `para_top` and, when text wraps around it,
  // keeps its room free of the text placed after it. Floats of headers and
  // footers push no text, and their column is the page's text area.
  void place_float(const Float& f, double para_top, bool in_body);
  void place_floats_in(const BoxList& boxes, double para_top, bool in_body);
  // The first y at or below `y` where `h` points of the column are clear of floats.
  double clear_of_floats(double y, double h) const;
  // The footer is emitted when the page closes, so that text comes out in reading order.
  std::shared_ptr<const BoxList> footer_;
  double footer_x_ = 0, footer_y_ = 0;

  const Section& sec() const { return doc_.sections[static_cast<std::size_t>(std::max(section_, 0))]; }
  double col_x() const { return left_ + col_ * (col_w_ + col_space_); }
  double limit() const { return std::min(bottom_ - notes_.height(), balance_bottom_); }

  void set_columns();
  void begin_section(int s);
  void new_page();
  void finish_page();
  void next_column();
  void break_page();
  double header_footer(int index, double y, bool at_bottom, double width);

  void place(std::unique_ptr<Box> box);
  void place_row(RowBox& row);
  void emit_row(RowBox& row, double h);
  void repeat_header(const RowBox& row);
  void place_endnotes();

  // Columns of a section that a continuous section follows end level, as in
  // Word, when the whole section fits on the page it starts on: its content is
  // laid out ahead to measure it, and the columns get a common bottom.
  std::map<std::size_t, BoxList> prelaid_;
  double balance_bottom_ = 1e9;
  bool balance_tried_ = false;  // on the open page
  void balance_columns(std::size_t first);

  // Paragraphs kept with the next one, waiting for its first line.
  BoxList kept_;
  double kept_h_ = 0;
  void place_kept();
  void keep_lines_together(const BoxList& boxes);
  void place_paragraph(BoxList& boxes);
};

}  // namespace docx2pdf::detail
