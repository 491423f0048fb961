#include "docx2pdf/images.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace docx2pdf {

namespace {

// At 4 bytes per pixel, 40,000,000 pixels come to 160 MB.
constexpr long long kMaxPixels = 40'000'000;  // a decoded bitmap stays under ~160 MB

struct PngReader {
  const std::string* data;
  std::size_t pos = 0;
};

cairo_status_t png_read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // A short read fails the decode instead of reading past the string.
  if (r->pos + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Callers check the bounds before reading.
unsigned be16(const std::string& b, std::size_t i) {
  return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}

unsigned be32(const std::string& b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

void placeholder(cairo_t* cr, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_set_line_width(cr, 0.75);
  cairo_stroke(cr);
  cairo_move_to(cr, x, y);
  cairo_line_to(cr, x + w, y + h);
  cairo_move_to(cr, x + w, y);
  cairo_line_to(cr, x, y + h);
  cairo_set_line_width(cr, 0.25);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace

bool image_pixel_size(const std::string& b, ImageFormat format, int& w, int& h) {
  if (format == ImageFormat::Png) {
    // After the 8-byte PNG signature come the IHDR chunk's length and type at offset 12, the width
    // at 16 and the height at 20.
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return false;
    w = static_cast<int>(be32(b, 16));
    h = static_cast<int>(be32(b, 20));
    // Values above INT_MAX turn negative in the cast and are rejected here.
    return w > 0 && h > 0;
  }
  if (format == ImageFormat::Jpeg) {
    // Skips the two-byte start-of-image marker.
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
      unsigned char marker = static_cast<unsigned char>(b[i + 1]);
      // Fill bytes between markers are skipped one at a time.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // SOI, TEM and RST0 to RST7 stand alone, with no length field.
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      unsigned len = be16(b, i + 2);
      // C4, C8 and CC share the range but are not frame headers; a frame header has its precision
      // at i+4, the height at i+5 and the width at i+7.
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > b.size()) return false;
        h = static_cast<int>(be16(b, i + 5));
        w = static_cast<int>(be16(b, i + 7));
        return w > 0 && h > 0;
      }
      // The length counts its own two bytes: an APP0 segment of length 16 at i=2 moves i to 20.
      if (len < 2) return false;
      i += 2 + len;
    }
  }
  return false;
}

ImageCache::~ImageCache() {
  for (auto& [key, s] : surfaces_) {
    if (s) cairo_surface_destroy(s);
  }
}

cairo_surface_t* ImageCache::surface_for(const Image& img) {
  if (!img.bytes) return nullptr;
  // Keyed by the bytes pointer, so Images that share one byte string also share a surface.
  auto it = surfaces_.find(img.bytes);
  if (it != surfaces_.end()) return it->second;
  cairo_surface_t* s = nullptr;
  int w = 0, h = 0;
  if (image_pixel_size(*img.bytes, img.format, w, h)) {
    if (img.format == ImageFormat::Png) {
      // The multiplication is done in long long: 50,000 by 50,000 is 2.5e9, which does not fit in
      // an int.
      if (static_cast<long long>(w) * h <= kMaxPixels) {
        PngReader r{img.bytes};
        s = cairo_image_surface_create_from_png_stream(png_read, &r);
      }
    } else {
      // The PDF embeds the JPEG data as it is, drawn into the unit square the
      // stand-in bitmap spans; one light pixel is all the bitmap needs to be,
      // so a large photo costs no decoded memory here.
      s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
      if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
        // RGB24 ignores the top byte, so this is a light grey.
        if (px) *px = 0x00E0E0E0;
        cairo_surface_mark_dirty(s);
        // The surface owns the copy, and the destroy callback frees it when Cairo drops the MIME
        // data.
        auto* copy = new std::string(*img.bytes);
        cairo_surface_set_mime_data(
            s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
            [](void* p) { delete static_cast<std::string*>(p); }, copy);
      }
    }
    if (s && cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      s = nullptr;
    }
  }
  // Failures are cached as null, so a bad image is tried only once and later paints go straight to
  // the placeholder.
  surfaces_[img.bytes] = s;
  return s;
}

void ImageCache::paint(cairo_t* cr, const Image& img, double x, double y, double w, double h) {
  cairo_surface_t* s = img.format != ImageFormat::Unknown ? surface_for(img) : nullptr;
  if (!s) {
    placeholder(cr, x, y, w, h);
    return;
  }
  int pw = cairo_image_surface_get_width(s);
  int ph = cairo_image_surface_get_height(s);
  if (pw <= 0 || ph <= 0) {
    placeholder(cr, x, y, w, h);
    return;
  }
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / pw, h / ph);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace docx2pdf
