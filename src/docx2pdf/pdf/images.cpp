#include "docx2pdf/pdf/images.h"

#include <dlfcn.h>
#include <glib-object.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>

#include "docx2pdf/pdf/emf.h"

namespace docx2pdf {

namespace {

constexpr long long kMaxPixels = 40'000'000;  // a decoded bitmap stays under ~160 MB

using Decoded = DecodedImage;

struct PngReader {
  const std::string* data;
  std::size_t pos = 0;
};

cairo_status_t png_read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->pos + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

unsigned be16(const std::string& b, std::size_t i) {
  return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}

unsigned be32(const std::string& b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

// A library found at run time: nothing links against gdk-pixbuf or librsvg,
// and without them those pictures stay placeholders.
void* open_optional(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <typename Fn>
bool find_symbol(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// gdk-pixbuf reads GIF, BMP and TIFF, and WMF where libwmf's loader is installed.
struct Pixbuf {
  using Loader = GObject*;
  Loader (*loader_new_with_type)(const char*, GError**) = nullptr;
  gboolean (*loader_write)(Loader, const guchar*, gsize, GError**) = nullptr;
  gboolean (*loader_close)(Loader, GError**) = nullptr;
  void (*loader_set_size)(Loader, int, int) = nullptr;
  void* (*loader_get_pixbuf)(Loader) = nullptr;
  int (*width)(const void*) = nullptr;
  int (*height)(const void*) = nullptr;
  int (*rowstride)(const void*) = nullptr;
  int (*channels)(const void*) = nullptr;
  int (*bits)(const void*) = nullptr;
  gboolean (*has_alpha)(const void*) = nullptr;
  const guchar* (*pixels)(const void*) = nullptr;
  bool ok = false;

  static const Pixbuf& get() {
    static const Pixbuf p = [] {
      Pixbuf p;
      void* lib = open_optional("libgdk_pixbuf-2.0.so.0");
      p.ok = lib && find_symbol(lib, p.loader_new_with_type, "gdk_pixbuf_loader_new_with_type") &&
             find_symbol(lib, p.loader_write, "gdk_pixbuf_loader_write") &&
             find_symbol(lib, p.loader_close, "gdk_pixbuf_loader_close") &&
             find_symbol(lib, p.loader_set_size, "gdk_pixbuf_loader_set_size") &&
             find_symbol(lib, p.loader_get_pixbuf, "gdk_pixbuf_loader_get_pixbuf") &&
             find_symbol(lib, p.width, "gdk_pixbuf_get_width") && find_symbol(lib, p.height, "gdk_pixbuf_get_height") &&
             find_symbol(lib, p.rowstride, "gdk_pixbuf_get_rowstride") &&
             find_symbol(lib, p.channels, "gdk_pixbuf_get_n_channels") &&
             find_symbol(lib, p.bits, "gdk_pixbuf_get_bits_per_sample") &&
             find_symbol(lib, p.has_alpha, "gdk_pixbuf_get_has_alpha") &&
             find_symbol(lib, p.pixels, "gdk_pixbuf_read_pixels");
      return p;  // the library stays loaded for the process
    }();
    return p;
  }
};

// A picture too large to hold decoded is read smaller, keeping its proportions.
void cap_size(GObject* loader, int w, int h, gpointer) {
  const double area = static_cast<double>(w) * h;
  if (w <= 0 || h <= 0 || area <= static_cast<double>(kMaxPixels)) return;
  const double k = std::sqrt(static_cast<double>(kMaxPixels) / area);
  Pixbuf::get().loader_set_size(loader, std::max(1, static_cast<int>(w * k)), std::max(1, static_cast<int>(h * k)));
}

// The loader is chosen by the format the bytes announce, never by sniffing,
// so a part cannot reach a loader we did not mean to run.
const char* pixbuf_type(ImageFormat f) {
  switch (f) {
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Wmf: return "wmf";
    default: return nullptr;
  }
}

Decoded decode_with_pixbuf(const std::string& bytes, ImageFormat format) {
  const Pixbuf& pb = Pixbuf::get();
  const char* type = pixbuf_type(format);
  if (!pb.ok || !type || bytes.empty()) return {};
  GError* error = nullptr;
  GObject* loader = pb.loader_new_with_type(type, &error);
  if (error) g_error_free(error), error = nullptr;
  if (!loader) return {};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(cap_size), nullptr);
  const bool written = pb.loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  if (error) g_error_free(error), error = nullptr;
  const bool closed = pb.loader_close(loader, &error);
  if (error) g_error_free(error);
  void* pixbuf = written && closed ? pb.loader_get_pixbuf(loader) : nullptr;
  Decoded d;
  const int w = pixbuf ? pb.width(pixbuf) : 0, h = pixbuf ? pb.height(pixbuf) : 0;
  const int n = pixbuf ? pb.channels(pixbuf) : 0;
  const bool eight_bit = pixbuf && pb.bits(pixbuf) == 8;
  if (w > 0 && h > 0 && static_cast<long long>(w) * h <= kMaxPixels && (n == 3 || n == 4) && eight_bit) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(s);
      unsigned char* out = cairo_image_surface_get_data(s);
      const int out_stride = cairo_image_surface_get_stride(s), in_stride = pb.rowstride(pixbuf);
      const guchar* in = pb.pixels(pixbuf);
      const bool alpha = pb.has_alpha(pixbuf) && n == 4;
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * out_stride);
        const guchar* px = in + static_cast<std::ptrdiff_t>(y) * in_stride;
        for (int x = 0; x < w; ++x, px += n) {
          // Cairo wants alpha premultiplied into the colour.
          const unsigned a = alpha ? px[3] : 255;
          const unsigned r = px[0] * a / 255, g = px[1] * a / 255, b = px[2] * a / 255;
          row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
      }
      cairo_surface_mark_dirty(s);
      d = {s, static_cast<double>(w), static_cast<double>(h)};
    } else {
      cairo_surface_destroy(s);
    }
  }
  g_object_unref(loader);  // owns the pixbuf
  return d;
}

// librsvg draws SVG as vectors: recorded once, replayed into the PDF at any size.
struct Rsvg {
  struct Rect {
    double x, y, width, height;
  };
  struct Dimensions {
    int width, height;
    double em, ex;
  };
  GObject* (*new_from_data)(const guint8*, gsize, GError**) = nullptr;
  void (*get_dimensions)(GObject*, Dimensions*) = nullptr;
  gboolean (*render_document)(GObject*, cairo_t*, const Rect*, GError**) = nullptr;
  bool ok = false;

  static const Rsvg& get() {
    static const Rsvg r = [] {
      Rsvg r;
      void* lib = open_optional("librsvg-2.so.2");
      r.ok = lib && find_symbol(lib, r.new_from_data, "rsvg_handle_new_from_data") &&
             find_symbol(lib, r.get_dimensions, "rsvg_handle_get_dimensions") &&
             find_symbol(lib, r.render_document, "rsvg_handle_render_document");
      return r;
    }();
    return r;
  }
};

// A parsed SVG drawing and the size it is drawn at; the handle is unreferenced by the caller.
struct SvgDrawing {
  GObject* handle = nullptr;
  double width = 0, height = 0;
};

SvgDrawing open_svg(const std::string& bytes) {
  const Rsvg& rs = Rsvg::get();
  if (!rs.ok || bytes.empty()) return {};
  GError* error = nullptr;
  // No base file is set, so the drawing cannot pull in files or addresses it names.
  GObject* handle = rs.new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error);
  if (error) g_error_free(error);
  if (!handle) return {};
  Rsvg::Dimensions dim{};
  rs.get_dimensions(handle, &dim);
  // A drawing without a size of its own is drawn on a 100-unit square and stretched to its box.
  const double w = dim.width > 0 && dim.width <= 100000 ? dim.width : 100;
  const double h = dim.height > 0 && dim.height <= 100000 ? dim.height : 100;
  return {handle, w, h};
}

bool draw_svg(cairo_t* cr, const SvgDrawing& svg) {
  GError* error = nullptr;
  const Rsvg::Rect viewport{0, 0, svg.width, svg.height};
  const bool drawn = Rsvg::get().render_document(svg.handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  return drawn;
}

Decoded decode_svg(const std::string& bytes) {
  const SvgDrawing svg = open_svg(bytes);
  if (!svg.handle) return {};
  cairo_rectangle_t extents{0, 0, svg.width, svg.height};
  cairo_surface_t* s = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
  cairo_t* cr = cairo_create(s);
  const bool drawn = draw_svg(cr, svg);
  const bool clean = drawn && cairo_status(cr) == CAIRO_STATUS_SUCCESS && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  g_object_unref(svg.handle);
  if (!clean) {
    cairo_surface_destroy(s);
    return {};
  }
  return {s, svg.width, svg.height};
}

// Cairo 1.16 aborts the process (an assertion in its recording surface) when
// the PDF replays a recorded drawing at under about 1/512 of its size; below
// half that, vector pictures are drawn straight onto the page instead.
constexpr double kMinReplayScale = 1.0 / 256;

// The smaller of the two factors by which the current matrix stretches lengths.
double least_scale(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  const double e = m.xx * m.xx + m.yx * m.yx + m.xy * m.xy + m.yy * m.yy;
  const double det = m.xx * m.yy - m.xy * m.yx;
  return std::sqrt(std::max(0.0, (e - std::sqrt(std::max(0.0, e * e - 4 * det * det))) / 2));
}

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
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return false;
    w = static_cast<int>(be32(b, 16));
    h = static_cast<int>(be32(b, 20));
    return w > 0 && h > 0;
  }
  if (format == ImageFormat::Jpeg) {
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
      unsigned char marker = static_cast<unsigned char>(b[i + 1]);
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      unsigned len = be16(b, i + 2);
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > b.size()) return false;
        h = static_cast<int>(be16(b, i + 5));
        w = static_cast<int>(be16(b, i + 7));
        return w > 0 && h > 0;
      }
      if (len < 2) return false;
      i += 2 + len;
    }
  }
  return false;
}

ImageCache::~ImageCache() {
  for (auto& [key, d] : decoded_) {
    if (d.surface) cairo_surface_destroy(d.surface);
  }
}

DecodedImage ImageCache::decode(const Image& img) const {
  if (img.format == ImageFormat::Svg) return decode_svg(*img.bytes);
  if (img.format == ImageFormat::Emf) {
    EmfPicture emf = play_emf(*img.bytes, fonts_);
    return {emf.surface, emf.width, emf.height};
  }
  if (img.format != ImageFormat::Png && img.format != ImageFormat::Jpeg) return decode_with_pixbuf(*img.bytes, img.format);
  int w = 0, h = 0;
  if (!image_pixel_size(*img.bytes, img.format, w, h)) return {};
  cairo_surface_t* s = nullptr;
  if (img.format == ImageFormat::Png) {
    if (static_cast<long long>(w) * h > kMaxPixels) return {};
    PngReader r{img.bytes};
    s = cairo_image_surface_create_from_png_stream(png_read, &r);
  } else {
    // The PDF embeds the JPEG data as it is, drawn into the unit square the
    // stand-in bitmap spans; one light pixel is all the bitmap needs to be,
    // so a large photo costs no decoded memory here.
    s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(s);
      auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
      if (px) *px = 0x00E0E0E0;
      cairo_surface_mark_dirty(s);
      auto* copy = new std::string(*img.bytes);
      cairo_surface_set_mime_data(
          s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
          [](void* p) { delete static_cast<std::string*>(p); }, copy);
    }
  }
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return {};
  }
  return {s, static_cast<double>(cairo_image_surface_get_width(s)), static_cast<double>(cairo_image_surface_get_height(s))};
}

const DecodedImage& ImageCache::decoded(const Image& img) {
  auto it = decoded_.find(img.bytes);
  if (it == decoded_.end()) it = decoded_.emplace(img.bytes, decode(img)).first;
  return it->second;
}

void ImageCache::paint(cairo_t* cr, const Image& img, double x, double y, double w, double h) {
  static const DecodedImage none;
  if (img.linked) return;
  const DecodedImage& d = img.bytes && img.format != ImageFormat::Unknown ? decoded(img) : none;
  if (!d.surface || d.width <= 0 || d.height <= 0) {
    placeholder(cr, x, y, w, h);
    return;
  }
  cairo_save(cr);
  if (img.rotation_deg != 0 || img.flip_h || img.flip_v) {
    // Turned and mirrored about the box's centre; the box itself stays.
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_rotate(cr, img.rotation_deg * std::numbers::pi / 180);
    cairo_scale(cr, img.flip_h ? -1 : 1, img.flip_v ? -1 : 1);
    cairo_translate(cr, -(x + w / 2), -(y + h / 2));
  }
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  // The box shows the part of the picture its cropping leaves.
  const double shown_w = d.width * (1 - img.crop_left - img.crop_right);
  const double shown_h = d.height * (1 - img.crop_top - img.crop_bottom);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / shown_w, h / shown_h);
  cairo_translate(cr, -img.crop_left * d.width, -img.crop_top * d.height);
  const bool recorded = cairo_surface_get_type(d.surface) == CAIRO_SURFACE_TYPE_RECORDING;
  if (recorded && least_scale(cr) < kMinReplayScale) {
    if (img.format == ImageFormat::Emf) {
      draw_emf(cr, *img.bytes, fonts_);
    } else if (const SvgDrawing svg = open_svg(*img.bytes); svg.handle) {
      (void)draw_svg(cr, svg);
      g_object_unref(svg.handle);
    }
  } else {
    cairo_set_source_surface(cr, d.surface, 0, 0);
    cairo_paint(cr);
  }
  cairo_restore(cr);
}

}  // namespace docx2pdf
