/*
 * Paints the finished pages of a page tree onto a Cairo PDF surface that is created on the first
 * add. Each page item is drawn by Painter. Cairo's output collects in Output's pending buffer and
 * goes to the sink in large blocks. Callers call add once per page and then finish, which ends the
 * surface and hands over the last partial block.
 */
#include "docx2pdf/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <numbers>
#include <string_view>

namespace docx2pdf {

namespace {

// Cairo's writes are appended until at least 256 KiB (262144 bytes) are pending, and then the
// whole buffer goes to the sink in one call.
constexpr std::size_t kBlock = 256 * 1024;

void source(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

struct Painter {
  cairo_t* cr;
  ImageCache& images;

  // Rotated text turns about its own origin (t.x, t.baseline), and the save/restore pair keeps the
  // rotation from reaching later items.
  void operator()(const TextItem& t) const {
    // Runs without a colour of their own are black; Pango sets the others.
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (t.angle != 0) {
      cairo_save(cr);
      cairo_translate(cr, t.x, t.baseline);
      cairo_rotate(cr, t.angle);
      cairo_move_to(cr, 0, 0);
      pango_cairo_show_layout_line(cr, t.line->line());
      cairo_restore(cr);
      return;
    }
    cairo_move_to(cr, t.x, t.baseline);
    pango_cairo_show_layout_line(cr, t.line->line());
  }
  void operator()(const FillItem& f) const {
    source(cr, f.color);
    cairo_rectangle(cr, f.x, f.y, f.w, f.h);
    cairo_fill(cr);
  }
  void operator()(const StrokeItem& s) const {
    source(cr, s.color);
    cairo_set_line_width(cr, s.width);
    if (s.style == StrokeStyle::Dashed) {
      const double dash[] = {2.0, 1.5};
      cairo_set_dash(cr, dash, 2, 0);
    }
    cairo_move_to(cr, s.x1, s.y1);
    cairo_line_to(cr, s.x2, s.y2);
    cairo_stroke(cr);
    // Later strokes start solid again.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  void operator()(const DotItem& d) const {
    source(cr, d.color);
    cairo_arc(cr, d.x, d.y, d.radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  }
  void operator()(const PictureItem& p) const {
    if (p.image) images.paint(cr, *p.image, p.x, p.y, p.w, p.h);
  }
  void operator()(const ClipItem& c) const {
    cairo_save(cr);
    cairo_rectangle(cr, c.x, c.y, c.w, c.h);
    cairo_clip(cr);
  }
  void operator()(const UnclipItem&) const { cairo_restore(cr); }
};

}  // namespace

PdfWriter::PdfWriter(const PdfSink& sink) : out_{sink, {}} {}

// Pending bytes are cleared even when the sink refuses them, so no block is offered twice.
bool PdfWriter::Output::flush() {
  if (pending.empty()) return true;
  const bool ok = sink(pending);
  pending.clear();
  return ok;
}

namespace {

// A refused block returns a write error, which puts the surface into the error state that status
// reports.
cairo_status_t write_out(void* closure, const unsigned char* data, unsigned int length) {
  auto& out = *static_cast<PdfWriter::Output*>(closure);
  out.pending.append(reinterpret_cast<const char*>(data), length);
  if (out.pending.size() < kBlock) return CAIRO_STATUS_SUCCESS;
  return out.flush() ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

PdfWriter::~PdfWriter() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

// The context's error is checked first and then the surface's, and `what` prefixes Cairo's
// message.
common::Status PdfWriter::status(const char* what) const {
  cairo_status_t st = cr_ ? cairo_status(cr_) : CAIRO_STATUS_SUCCESS;
  if (st == CAIRO_STATUS_SUCCESS && surface_) st = cairo_surface_status(surface_);
  if (st == CAIRO_STATUS_SUCCESS) return common::ok_status();
  return common::err(std::string(what) + cairo_status_to_string(st));
}

common::Status PdfWriter::add(const Page& page) {
  // The first page's size goes to the surface when it is created, and each later page resizes it
  // before anything is drawn.
  if (!surface_) {
    surface_ = cairo_pdf_surface_create_for_stream(write_out, &out_, page.width, page.height);
    cr_ = cairo_create(surface_);
    if (auto st = status("cannot create the PDF: "); !st) return st;
  } else {
    cairo_pdf_surface_set_size(surface_, page.width, page.height);
  }
  // Counts the clips open on this page. An unclip with none open is skipped, and clips still open
  // are restored before show_page, so each page starts unclipped.
  int depth = 0;
  for (const Item& item : page.items) {
    if (std::holds_alternative<ClipItem>(item)) ++depth;
    if (std::holds_alternative<UnclipItem>(item) && depth-- <= 0) continue;  // unbalanced: ignore
    std::visit(Painter{cr_, images_}, item);
  }
  for (; depth > 0; --depth) cairo_restore(cr_);
  cairo_show_page(cr_);
  // Once the context is in an error state it ignores every later call, so
  // going on would write a PDF that silently lacks the rest.
  return status("cannot draw the PDF: ");
}

common::Status PdfWriter::finish() {
  if (!surface_) return common::err("the document has no page");
  // Finishing writes the PDF's end through write_out, which may still flush full blocks.
  cairo_surface_finish(surface_);
  if (auto st = status("cannot write the PDF: "); !st) return st;
  if (!out_.flush()) return common::err("cannot write the PDF: the output refused it");
  return common::ok_status();
}

}  // namespace docx2pdf
