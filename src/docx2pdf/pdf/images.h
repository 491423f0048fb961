// Turns embedded picture parts into Cairo surfaces for the PDF: PNG and JPEG
// always, EMF (as vectors) by our own player; GIF, BMP, TIFF and WMF through
// gdk-pixbuf and SVG (as vectors) through librsvg when the system has them.
// Anything else (damaged data, a missing library) gets a placeholder box.
#pragma once

#include <cairo.h>

#include <map>

typedef struct _PangoFontMap PangoFontMap;

#include "docx2pdf/read/model.h"

namespace docx2pdf {

// A decoded picture and the size its surface spans, in its own units.
struct DecodedImage {
  cairo_surface_t* surface = nullptr;  // nullptr: could not decode
  double width = 0, height = 0;
};

class ImageCache {
 public:
  // EMF text takes its fonts from `fonts` (nullptr: left out).
  explicit ImageCache(PangoFontMap* fonts = nullptr) : fonts_(fonts) {}
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;
  ~ImageCache();

  // Draws `img` into the box (x, y, w, h) in user space.
  void paint(cairo_t* cr, const Image& img, double x, double y, double w, double h);

 private:
  DecodedImage decode(const Image& img) const;
  const DecodedImage& decoded(const Image& img);
  PangoFontMap* fonts_;
  std::map<const std::string*, DecodedImage> decoded_;
};

// Width and height in pixels of a PNG or JPEG, or false when unreadable.
bool image_pixel_size(const std::string& bytes, ImageFormat format, int& w, int& h);

}  // namespace docx2pdf
