#include "docx2pdf/pdf/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace docx2pdf {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

void source(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Right-to-left runs go into the PDF in visual order, left to right, each
// glyph mapped to its own characters, as text extraction expects: in logical
// order every glyph steps back over the one before, and readers of the PDF
// (search, copy, text extraction) break the words into letters.
void show_rtl_run(cairo_t* cr, const char* text, PangoGlyphItem* run, double x, double y) {
  PangoGlyphString* gs = run->glyphs;
  const int n = gs->num_glyphs;
  auto* font = PANGO_CAIRO_FONT(run->item->analysis.font);
  cairo_scaled_font_t* scaled = font ? pango_cairo_font_get_scaled_font(font) : nullptr;
  if (!scaled || n == 0) return;
  double rise = 0;
  Rgb color;
  for (GSList* a = run->item->analysis.extra_attrs; a; a = a->next) {
    auto* attr = static_cast<PangoAttribute*>(a->data);
    if (attr->klass->type == PANGO_ATTR_RISE) rise = reinterpret_cast<PangoAttrInt*>(attr)->value / double(PANGO_SCALE);
    if (attr->klass->type == PANGO_ATTR_FOREGROUND) {
      const PangoColor& c = reinterpret_cast<PangoAttrColor*>(attr)->color;
      color = {c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0};
    }
  }
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string utf8;
  const int item_end = run->item->offset + run->item->length;
  double pen = x;
  for (int i = 0; i < n;) {
    // One cluster: the glyphs sharing a start; its text runs up to the start
    // of the cluster logically after it, which stands to its left.
    int j = i;
    while (j < n && gs->log_clusters[j] == gs->log_clusters[i]) ++j;
    const int from = run->item->offset + gs->log_clusters[i];
    int to = item_end;
    for (int k = 0; k < n; ++k) {
      const int start = run->item->offset + gs->log_clusters[k];
      if (start > from && start < to) to = start;
    }
    int drawn = 0;
    for (int k = i; k < j; ++k) {
      const PangoGlyphInfo& g = gs->glyphs[k];
      if (g.glyph != PANGO_GLYPH_EMPTY && !(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) {
        glyphs.push_back({g.glyph, pen + g.geometry.x_offset / double(PANGO_SCALE),
                          y - rise + g.geometry.y_offset / double(PANGO_SCALE)});
        ++drawn;
      }
      pen += g.geometry.width / double(PANGO_SCALE);
    }
    // A ligature's characters stay in logical order (the reader's concern).
    if (drawn > 0) {
      utf8.append(text + from, static_cast<std::size_t>(to - from));
      clusters.push_back({to - from, drawn});
    }
    i = j;
  }
  if (glyphs.empty()) return;
  cairo_save(cr);
  source(cr, color);
  cairo_set_scaled_font(cr, scaled);
  cairo_show_text_glyphs(cr, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(), static_cast<int>(glyphs.size()),
                         clusters.data(), static_cast<int>(clusters.size()), cairo_text_cluster_flags_t(0));
  cairo_restore(cr);
}

// A shaped line with its origin at (x, y): Pango paints everything but the
// glyphs of right-to-left runs (backgrounds, lines and left-to-right text),
// which are hidden from it and painted in visual order here.
void show_line(cairo_t* cr, PangoLayoutLine* line, double x, double y) {
  struct Hidden {
    PangoGlyphInfo* info;
    PangoGlyph glyph;
  };
  std::vector<Hidden> hidden;
  for (GSList* r = line->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    if (run->item->analysis.level % 2 == 0) continue;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      hidden.push_back({&run->glyphs->glyphs[i], run->glyphs->glyphs[i].glyph});
      run->glyphs->glyphs[i].glyph = PANGO_GLYPH_EMPTY;
    }
  }
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout_line(cr, line);
  // The text leaves its origin as the current point, from which the next
  // arc or outline would draw a line.
  cairo_new_path(cr);
  for (const auto& h : hidden) h.info->glyph = h.glyph;
  if (hidden.empty()) return;
  const char* text = pango_layout_get_text(line->layout);
  double run_x = x;
  for (GSList* r = line->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    if (run->item->analysis.level % 2 == 1) show_rtl_run(cr, text, run, run_x, y);
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) run_x += run->glyphs->glyphs[i].geometry.width / double(PANGO_SCALE);
  }
}

struct Painter {
  cairo_t* cr;
  ImageCache& images;

  void operator()(const TextItem& t) const {
    // Runs without a colour of their own are black; Pango sets the others.
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (t.angle != 0) {
      cairo_save(cr);
      cairo_translate(cr, t.x, t.baseline);
      cairo_rotate(cr, t.angle);
      show_line(cr, t.line->line(), 0, 0);
      cairo_restore(cr);
      return;
    }
    show_line(cr, t.line->line(), t.x, t.baseline);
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
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  void operator()(const DotItem& d) const {
    source(cr, d.color);
    cairo_new_path(cr);
    cairo_arc(cr, d.x, d.y, d.radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  }
  void operator()(const ShapeItem& s) const {
    if (s.points.empty()) return;
    source(cr, s.color);
    cairo_new_path(cr);
    for (const auto& [px, py] : s.points) cairo_line_to(cr, s.x + px, s.y + py);
    cairo_close_path(cr);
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

PdfWriter::PdfWriter(const PdfSink& sink, PangoFontMap* fonts) : out_{sink, {}}, images_(fonts) {}

bool PdfWriter::Output::flush() {
  if (pending.empty()) return true;
  const bool ok = sink(pending);
  pending.clear();
  return ok;
}

namespace {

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

common::Status PdfWriter::status(const char* what) const {
  cairo_status_t st = cr_ ? cairo_status(cr_) : CAIRO_STATUS_SUCCESS;
  if (st == CAIRO_STATUS_SUCCESS && surface_) st = cairo_surface_status(surface_);
  if (st == CAIRO_STATUS_SUCCESS) return common::ok_status();
  return common::err(std::string(what) + cairo_status_to_string(st));
}

common::Status PdfWriter::add(const Page& page) {
  if (!surface_) {
    surface_ = cairo_pdf_surface_create_for_stream(write_out, &out_, page.width, page.height);
    cr_ = cairo_create(surface_);
    if (auto st = status("cannot create the PDF: "); !st) return st;
  } else {
    cairo_pdf_surface_set_size(surface_, page.width, page.height);
  }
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
  cairo_surface_finish(surface_);
  if (auto st = status("cannot write the PDF: "); !st) return st;
  if (!out_.flush()) return common::err("cannot write the PDF: the output refused it");
  return common::ok_status();
}

}  // namespace docx2pdf
