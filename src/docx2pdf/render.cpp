#include "docx2pdf/render.h"

#include "docx2pdf/layout/flow.h"
#include "docx2pdf/fonts.h"
#include "docx2pdf/pdf/pdf_writer.h"

namespace docx2pdf {

namespace {

// Lays the document out, handing each page to `sink`. A NUMPAGES field needs
// the total first: a first pass lays the document out and only counts, since
// the count's digits move too little to change it.
common::Status flow_pages(const Document& doc, const RenderOptions& options, const detail::PageSink& sink) {
  if (doc.sections.empty()) return common::err("the document has no section");
  detail::Layouter layouter(font_map(options.font_dir));
  layouter.default_tab = doc.default_tab_pt;
  layouter.expand_line_break_lines = doc.expand_line_break_lines;
  layouter.table_outdent = doc.compat_mode < 15;
  if (doc.uses_page_count) {
    detail::Flow counting(doc, layouter, options.max_pages, [](Page&&) { return common::ok_status(); });
    if (auto st = counting.run(); !st) return st;
    layouter.page_count = counting.pages();
  }
  detail::Flow flow(doc, layouter, options.max_pages, sink);
  return flow.run();
}

}  // namespace

common::Result<std::vector<Page>> layout_pages(const Document& doc, const RenderOptions& options) {
  std::vector<Page> pages;
  common::Status st = flow_pages(doc, options, [&pages](Page&& p) {
    pages.push_back(std::move(p));
    return common::ok_status();
  });
  if (!st) return common::err(st.error());
  return pages;
}

common::Status render_pdf(const Document& doc, const PdfSink& sink, const RenderOptions& options) {
  PdfWriter writer(sink, font_map(options.font_dir));
  common::Status st = flow_pages(doc, options, [&writer](Page&& p) { return writer.add(p); });
  if (!st) return st;
  return writer.finish();
}

}  // namespace docx2pdf
