// Turns embedded PNG and JPEG parts into Cairo surfaces for the PDF; anything
// else (WMF, EMF, GIF, damaged data) gets a placeholder box.
#pragma once

#include <cairo.h>

#include <map>

#include "docx2pdf/model.h"

namespace docx2pdf {

class ImageCache {
 public:
  ImageCache() = default;
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;
  ~ImageCache();

  // Draws `img` into the box (x, y, w, h) in user space.
  void paint(cairo_t* cr, const Image& img, double x, double y, double w, double h);

 private:
  cairo_surface_t* surface_for(const Image& img);
  std::map<const std::string*, cairo_surface_t*> surfaces_;  // nullptr: could not decode
};

// Width and height in pixels of a PNG or JPEG, or false when unreadable.
bool image_pixel_size(const std::string& bytes, ImageFormat format, int& w, int& h);

}  // namespace docx2pdf
