// Internal to the renderer: paints finished pages of the page tree onto a
// Cairo PDF surface that writes to the caller's sink. It only paints.
#pragma once

#include <string>

#include "common/result.h"
#include "docx2pdf/docx2pdf.h"
#include "docx2pdf/pdf/images.h"
#include "docx2pdf/layout/page.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;
typedef struct _PangoFontMap PangoFontMap;

namespace docx2pdf {

class PdfWriter {
 public:
  // Text inside pictures (EMF) takes its fonts from `fonts`.
  PdfWriter(const PdfSink& sink, PangoFontMap* fonts);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Paints one page; an error leaves the PDF unusable.
  common::Status add(const Page& page);
  // Writes the PDF's end; without a page first there is no PDF.
  common::Status finish();

  // Cairo writes the PDF a few bytes at a time; the sink gets it in large blocks.
  struct Output {
    const PdfSink& sink;
    std::string pending;
    bool flush();
  };

 private:
  common::Status status(const char* what) const;
  Output out_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  ImageCache images_;
};

}  // namespace docx2pdf
