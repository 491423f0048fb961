// Shared helpers of the renderer tests: DOCX packages built in memory, a
// scratch folder per test, and text read back from PDFs with poppler's tools.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace docx2pdf_test {

enum class Method { Deflate, Store, Zstd };

// A ZIP holding `parts` (name -> bytes).
std::string make_zip(const std::map<std::string, std::string>& parts, Method method = Method::Deflate);

// A minimal DOCX: `body` is the inside of w:body; extra parts are added or replace the defaults.
std::string make_docx(const std::string& body, std::map<std::string, std::string> extra = {},
                      const std::string& document_rels_extra = "");

// The main-document namespace declarations used by make_docx.
extern const char* const kNs;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::vector<std::string> entries() const;  // names, sorted, hidden ones included

 private:
  std::string path_;
};

// pdftotext of the PDF (whole or pages first..last), raw keeps content order.
std::string pdf_text(const std::string& pdf, int first = 0, int last = 0, bool raw = false);
// pdftotext -layout of the whole PDF: text placed as on the page.
std::string pdf_layout_text(const std::string& pdf);
// Page sizes in points, from pdfinfo.
std::vector<std::pair<double, double>> pdf_page_sizes(const std::string& pdf);
int pdf_image_count(const std::string& pdf);
// pdffonts' listing (font names embedded in the PDF).
std::string pdf_fonts(const std::string& pdf);
struct WordBox {
  int page;
  double x, y;    // top left, in points
  double x2, y2;  // bottom right
};
// Inked pixels (gray below 224) of page `page` rendered at 72 dpi, inside the box (x0,y0)-(x1,y1) in points.
int pdf_dark_pixels(const std::string& pdf, int page, double x0, double y0, double x1, double y1);
// Where the first occurrence of `word` sits, from pdftotext -bbox; page 0 when absent.
WordBox pdf_word_box(const std::string& pdf, const std::string& word);
// Text with all white space removed, so line breaking does not matter.
std::string squeeze(const std::string& s);
// True when every needle occurs in haystack, in this order.
bool in_order(const std::string& haystack, const std::vector<std::string>& needles, std::string* missing);

// Sets the font folder for the renderer once per process.
void use_test_fonts();

}  // namespace docx2pdf_test

#include "docx2pdf/render.h"

namespace docx2pdf_test {

// A document built from a DOCX made with make_docx, laid out into pages.
struct Laid {
  docx2pdf::Document doc;  // the pages point into it
  std::vector<docx2pdf::Page> pages;
};
Laid lay_out(const std::string& body, std::map<std::string, std::string> extra = {}, const std::string& rels = "");

// A line of text on the page tree.
struct PlacedLine {
  int page = 0;  // 1-based; 0 when absent
  double x = 0, baseline = 0;
  double left = 0, right = 0;  // the content's extent, white space ending the line left out
  std::string text;
};
std::vector<PlacedLine> text_lines(const std::vector<docx2pdf::Page>& pages);
// The first line whose text holds `needle`.
PlacedLine find_line(const std::vector<docx2pdf::Page>& pages, const std::string& needle);

}  // namespace docx2pdf_test
