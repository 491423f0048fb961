/*
 * Plays an Enhanced Metafile picture onto a Cairo context, either into a new recording surface
 * sized to the picture's frame or straight onto a caller's context. frame_of reads the header to
 * find the frame in the reference device's pixels. play then walks the records, wrapping each in a
 * Reader bounded to that record and handing it to a Player. The Player keeps the drawing state, a
 * handle table and a stack of saved states, and turns drawing records into Cairo paths, bitmaps or
 * Pango text. Each record that adds geometry first calls apply_transform, and figures built
 * between BeginPath and EndPath wait for a fill or stroke record.
 */
#include "docx2pdf/pdf/emf.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "docx2pdf/fonts.h"

namespace docx2pdf {

namespace {

// Bounds against hostile files: a picture is a few thousand records.
constexpr std::size_t kMaxRecords = 2'000'000;
// Caps the handle index a create record may use, which bounds how far objects_ can grow.
constexpr std::size_t kMaxObjects = 65'536;
// Deepest SaveDc stack; further SaveDc records are ignored.
constexpr std::size_t kMaxSavedStates = 256;
// Largest width times height dib_surface will decode, for example 4000 by 4000; bigger bitmaps are
// left out.
constexpr long long kMaxBitmapPixels = 16'000'000;

// Record types, by the numbers the format gives them.
enum Record : std::uint32_t {
  // Only these types are acted on in Player::record; any other type passes as a no-op.
  kHeader = 1, kPolyBezier = 2, kPolygon = 3, kPolyline = 4, kPolyBezierTo = 5, kPolylineTo = 6,
  kPolyPolyline = 7, kPolyPolygon = 8, kSetWindowExt = 9, kSetWindowOrg = 10, kSetViewportExt = 11,
  kSetViewportOrg = 12, kEof = 14, kSetMapMode = 17, kSetPolyFillMode = 19, kSetTextAlign = 22, kSetTextColor = 24,
  kMoveTo = 27, kSaveDc = 33, kRestoreDc = 34, kSetWorldTransform = 35, kModifyWorldTransform = 36, kSelectObject = 37, kCreatePen = 38,
  kCreateBrush = 39, kDeleteObject = 40, kEllipse = 42, kRectangle = 43, kRoundRect = 44, kLineTo = 54,
  kBeginPath = 59, kEndPath = 60, kCloseFigure = 61, kFillPath = 62, kStrokeAndFillPath = 63, kStrokePath = 64,
  kAbortPath = 68, kStretchDibits = 81, kCreateFont = 82, kExtTextOutW = 84, kPolyBezier16 = 85, kPolygon16 = 86, kPolyline16 = 87,
  kPolyBezierTo16 = 88, kPolylineTo16 = 89, kPolyPolyline16 = 90, kPolyPolygon16 = 91, kExtCreatePen = 95,
};

// Gives read access to one byte range of the file, with offsets counted from its start. The typed
// reads (u32, i32, i16, f32, utf16) yield 0 or an empty string outside the range, so handlers can
// read fixed offsets without checking the size first.
class Reader {
 public:
  Reader(const std::string& b, std::size_t begin, std::size_t end) : b_(b), begin_(begin), end_(end) {}
  // Compares off and n with the range size separately, so off + n is never formed and cannot wrap;
  // with size 20, off 16 and n 4 pass, while off 17 fails.
  bool has(std::size_t off, std::size_t n) const { return off <= end_ - begin_ && n <= end_ - begin_ - off; }
  std::uint32_t u32(std::size_t off) const {
    if (!has(off, 4)) return 0;
    std::uint32_t v;
    std::memcpy(&v, b_.data() + begin_ + off, 4);
    return v;  // little-endian hosts only, as every target is
  }
  std::int32_t i32(std::size_t off) const { return static_cast<std::int32_t>(u32(off)); }
  std::int16_t i16(std::size_t off) const {
    if (!has(off, 2)) return 0;
    std::int16_t v;
    std::memcpy(&v, b_.data() + begin_ + off, 2);
    return v;
  }
  // Reinterprets the 32 bits as a float and turns NaN or infinity into 0, so a bad matrix entry
  // cannot carry non-finite values into Cairo.
  float f32(std::size_t off) const {
    std::uint32_t u = u32(off);
    float f;
    std::memcpy(&f, &u, 4);
    return std::isfinite(f) ? f : 0.0f;
  }
  // Raw pointer with no bounds check; the callers here confirm the range with has() first.
  const unsigned char* at(std::size_t off) const { return reinterpret_cast<const unsigned char*>(b_.data()) + begin_ + off; }
  // `n` UTF-16 code units from `off`, as UTF-8; "" when they run past the record.
  std::string utf16(std::size_t off, std::size_t n) const {
    if (!has(off, n * 2)) return {};
    const unsigned char* p = at(off);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t c = p[2 * i] | (p[2 * i + 1] << 8);
      // A high surrogate followed by a low one joins into one code point and consumes both units;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
        std::uint32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
        if (lo >= 0xDC00 && lo < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00), ++i;
      }
      // NUL units are dropped rather than ending the string, so the zero padding of a fixed-size
      // face name vanishes; a surrogate that did not pair is dropped too.
      if (c == 0 || (c >= 0xD800 && c < 0xE000)) continue;  // a lone surrogate or the end
      // Encodes in one to four UTF-8 bytes, split at 0x80, 0x800 and 0x10000.
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  std::size_t size() const { return end_ - begin_; }

 private:
  // Holds a reference, so the string must outlive the Reader; play keeps both alive for the whole
  // loop.
  const std::string& b_;
  std::size_t begin_, end_;
};

struct Color {
  double r = 0, g = 0, b = 0;
};

// Red sits in the low byte: 0x0000FF is pure red and 0xFF0000 pure blue; the top byte is ignored.
Color color_ref(std::uint32_t v) { return {(v & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, ((v >> 16) & 0xFF) / 255.0}; }

// One entry of the handle table or one selected tool. Kind says which fields matter, and
// Kind::None marks an empty or deleted slot that selection ignores.
struct Object {
  enum class Kind { None, Pen, Brush, Font } kind = Kind::None;
  bool null = false;  // a null pen or brush draws nothing
  Color color;
  double width = 0;  // a pen's width in logical units; 0 is one device pixel
  // A font: its height in logical units (negative: the letters' own size,
  // positive: the cell's, which holds some room too), weight, slant, turn
  // (degrees anticlockwise) and face.
  double height = 0, escapement = 0;
  int weight = 400;
  bool italic = false;
  std::string face;
};

// Builds a pen or brush; the font fields keep their defaults.
Object drawing_object(Object::Kind kind, bool null, Color color, double width) {
  Object o;
  o.kind = kind, o.null = null, o.color = color, o.width = width;
  return o;
}

// The font in force before any is selected: 12 logical units of letter size, since the height is
// negative.
Object default_font() {
  Object o;
  o.kind = Object::Kind::Font, o.height = -12, o.face = "Arial";
  return o;
}

// Everything SaveDc copies and RestoreDc brings back: a black zero-width pen, a white brush, unit
// window and viewport, even-odd filling and the default font. The world matrix has no initializer
// and is set by the Player's constructor.
struct State {
  Object pen = drawing_object(Object::Kind::Pen, false, {}, 0);
  Object brush = drawing_object(Object::Kind::Brush, false, {1, 1, 1}, 0);
  int map_mode = 1;  // MM_TEXT
  double win_x = 0, win_y = 0, win_w = 1, win_h = 1;
  double vp_x = 0, vp_y = 0, vp_w = 1, vp_h = 1;
  cairo_matrix_t world;
  // True for the nonzero winding fill rule, false for even-odd; finish reads it when the figure is
  // drawn.
  bool winding = false;
  Object font = default_font();
  Color text_color;
  // Alignment flags as read; text_out uses only the bits in masks 6 and 24.
  std::uint32_t text_align = 0;
};

// Applies records one at a time to a Cairo context, holding the current State, the SaveDc stack
// and the handle table across calls. record() must be called in file order, since most records
// only change state that later drawing records read.
class Player {
 public:
  // `picture` maps the picture's device pixels (the frame's corner at 0, 0)
  // onto `cr`'s device; `device` is the same with the frame's offset first.
  Player(cairo_t* cr, const cairo_matrix_t& device, const cairo_matrix_t& picture, PangoFontMap* fonts)
      : cr_(cr), device_(device), picture_(picture), fonts_(fonts) {
    // State leaves this matrix unset, so it is set here before any record can copy state_ into
    // saved_.
    cairo_matrix_init_identity(&state_.world);
    picture_inverse_ = picture_;
    // A singular picture matrix cannot be inverted for text_out's mapping back to picture pixels,
    // so the inverse falls back to identity.
    if (cairo_matrix_invert(&picture_inverse_) != CAIRO_STATUS_SUCCESS) cairo_matrix_init_identity(&picture_inverse_);
    // Slot 0 exists but is never filled, because create records reject index 0; selecting it finds
    // Kind::None and changes nothing.
    objects_.resize(1);
  }

  // False ends the playback.
  bool record(std::uint32_t type, const Reader& r);
  bool drew() const { return drew_; }

 private:
  void apply_transform();
  bool draw_poly(const Reader& r, bool is16, bool closed, bool bezier, bool continues);
  bool draw_poly_poly(const Reader& r, bool is16, bool closed);
  void finish(bool fill, bool stroke);
  void stroke_with_pen();
  Object stock(std::uint32_t index) const;
  bool stretch_dibits(const Reader& r);
  void text_out(const Reader& r);

  cairo_t* cr_;
  // The frame shift followed by the picture mapping; apply_transform starts from it on every call.
  cairo_matrix_t device_;
  // The picture mapping without the frame shift, used for one-pixel pens and upright text; its
  // inverse takes cr_'s device back to picture pixels.
  cairo_matrix_t picture_, picture_inverse_;
  PangoFontMap* fonts_;
  State state_;
  std::vector<State> saved_;
  // Indexed by the numbers create records give, and grown on demand below kMaxObjects.
  std::vector<Object> objects_;
  // Set between BeginPath and EndPath; while set, figures build up in cr_'s path and finish draws
  // nothing.
  bool in_path_ = false;
  // Set once anything is filled, stroked, painted or shown, so a picture made only of state
  // records counts as empty.
  bool drew_ = false;
};

// Rebuilds cr_'s matrix from scratch on each call. A logical point passes the steps in reverse:
// world matrix first, then minus the window origin, then the scale, then plus the viewport origin.
// In mode 8 with window origin 100, window extent 1000, viewport extent 500 and viewport origin
// 10, x = 300 becomes (300 - 100) * 0.5 + 10 = 110.
void Player::apply_transform() {
  cairo_set_matrix(cr_, &device_);
  const State& s = state_;
  // Logical units to device units: the window maps onto the viewport, except
  // in the text mode, where one unit is one pixel.
  double sx = 1, sy = 1;
  // Only modes 7 and 8 use the extents; any other mode keeps scale 1 but still applies both
  // origins.
  if (s.map_mode == 7 || s.map_mode == 8) {
    sx = s.win_w != 0 ? s.vp_w / s.win_w : 1;
    sy = s.win_h != 0 ? s.vp_h / s.win_h : 1;
    // For example sx = 2 and sy = -0.5 become 0.5 and -0.5, so a flipped y axis stays flipped.
    if (s.map_mode == 7) {  // isotropic: the smaller scale both ways, signs kept
      double k = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(k, sx), sy = std::copysign(k, sy);
    }
  }
  cairo_translate(cr_, s.vp_x, s.vp_y);
  // A zero ratio is replaced by 1 so the matrix stays invertible.
  cairo_scale(cr_, sx == 0 ? 1 : sx, sy == 0 ? 1 : sy);
  cairo_translate(cr_, -s.win_x, -s.win_y);
  cairo_transform(cr_, &s.world);
}

// Stock objects are selected with the top bit set. Once it is cleared, 0 to 4 are brushes from
// white to black, 5 is the null brush, 6 and 7 are white and black pens, and 8 is the null pen.
// Any other index yields Kind::None, so selecting it keeps the current tool.
Object Player::stock(std::uint32_t index) const {
  switch (index & 0x7FFFFFFF) {
    case 0: return drawing_object(Object::Kind::Brush, false, {1, 1, 1}, 0);
    case 1: return drawing_object(Object::Kind::Brush, false, {0.75, 0.75, 0.75}, 0);
    case 2: return drawing_object(Object::Kind::Brush, false, {0.5, 0.5, 0.5}, 0);
    case 3: return drawing_object(Object::Kind::Brush, false, {0.25, 0.25, 0.25}, 0);
    case 4: return drawing_object(Object::Kind::Brush, false, {0, 0, 0}, 0);
    case 5: return drawing_object(Object::Kind::Brush, true, {}, 0);
    case 6: return drawing_object(Object::Kind::Pen, false, {1, 1, 1}, 0);
    case 7: return drawing_object(Object::Kind::Pen, false, {0, 0, 0}, 0);
    case 8: return drawing_object(Object::Kind::Pen, true, {}, 0);
    default: return {};  // fonts and palettes: nothing we draw with
  }
}

// Strokes without clearing the path, so finish can clear it once after both fill and stroke.
void Player::stroke_with_pen() {
  const Object& pen = state_.pen;
  cairo_set_source_rgb(cr_, pen.color.r, pen.color.g, pen.color.b);
  double w = pen.width;
  // If picture_ scales by 0.5 and cr_'s matrix by 4, the unit vector becomes 0.5 device units and
  // then 0.125 user units. Stroked, that is half a device unit, which is one picture pixel.
  if (w <= 0) {
    // A zero-width pen is one pixel of the picture's device whatever the scale.
    double dx = 1, dy = 0;
    cairo_matrix_transform_distance(&picture_, &dx, &dy);
    cairo_device_to_user_distance(cr_, &dx, &dy);
    w = std::hypot(dx, dy);
  }
  cairo_set_line_width(cr_, w);
  cairo_stroke_preserve(cr_);
}

// Fills first and strokes second, both keeping the path, so the outline lies over the fill and one
// path serves both. The path is cleared at the end so the next figure starts empty.
void Player::finish(bool fill, bool stroke) {
  if (in_path_) return;  // inside a path the figure waits for the path's own fill or stroke
  // The fill mode in force when the figure is finally drawn is the one used.
  cairo_set_fill_rule(cr_, state_.winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  if (fill && !state_.brush.null) {
    const Color& c = state_.brush.color;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_fill_preserve(cr_);
    drew_ = true;
  }
  if (stroke && !state_.pen.null) {
    stroke_with_pen();
    drew_ = true;
  }
  cairo_new_path(cr_);
}

// Handles the ten polyline, polygon and Bézier records. is16 picks 16-bit point pairs over 32-bit
// ones, closed adds the closing edge and a fill, bezier reads control points in threes, and
// continues starts from the current point. A point list longer than the record returns false and
// ends playback.
bool Player::draw_poly(const Reader& r, bool is16, bool closed, bool bezier, bool continues) {
  // bounds (16 bytes), count, then the points
  const std::uint32_t n = r.u32(24);
  const std::size_t each = is16 ? 4 : 8;
  // n is widened before multiplying so a huge count cannot wrap the byte length and pass the
  // check.
  if (!r.has(28, static_cast<std::size_t>(n) * each)) return false;
  auto pt = [&](std::uint32_t i, double& x, double& y) {
    std::size_t o = 28 + i * each;
    x = is16 ? r.i16(o) : r.i32(o);
    y = is16 ? r.i16(o + 2) : r.i32(o + 4);
  };
  apply_transform();
  // A continuing record keeps the existing path and current point; other records start fresh
  // unless a path bracket is collecting figures.
  if (!in_path_ && !continues) cairo_new_path(cr_);
  std::uint32_t i = 0;
  double x, y;
  if (!continues) {
    // An empty list draws nothing but still counts as read.
    if (n == 0) return true;
    pt(0, x, y);
    cairo_move_to(cr_, x, y);
    i = 1;
  } else if (!cairo_has_current_point(cr_)) {
    // With no current point, the lines start at the logical origin.
    cairo_move_to(cr_, 0, 0);
  }
  if (bezier) {
    // Each curve takes three points after the start, and one or two left over are ignored: 7
    // points give a move and two curves, 6 points a move and one curve.
    for (; i + 2 < n; i += 3) {
      double x1, y1, x2, y2, x3, y3;
      pt(i, x1, y1), pt(i + 1, x2, y2), pt(i + 2, x3, y3);
      cairo_curve_to(cr_, x1, y1, x2, y2, x3, y3);
    }
  } else {
    for (; i < n; ++i) {
      pt(i, x, y);
      cairo_line_to(cr_, x, y);
    }
  }
  if (closed) cairo_close_path(cr_);
  // Polygons are filled and stroked; polylines and Béziers are only stroked.
  if (!continues) finish(closed, true);
  else if (!in_path_) {
    // Lines drawn on from the current position keep that position.
    double cx, cy;
    cairo_get_current_point(cr_, &cx, &cy);
    finish(false, true);
    cairo_move_to(cr_, cx, cy);
  }
  return true;
}

// Draws several figures from one record. The per-figure counts are read in order, and each figure
// takes its points from a shared list tracked by k. With counts 3 and 4 and total 7, points 0-2
// form the first figure and 3-6 the second. A count running past total returns false and ends
// playback.
bool Player::draw_poly_poly(const Reader& r, bool is16, bool closed) {
  // bounds (16), number of polygons, total points, the counts, then the points
  const std::uint32_t polys = r.u32(24), total = r.u32(28);
  const std::size_t each = is16 ? 4 : 8;
  // Both the count table and the point block are checked against the record before anything is
  // drawn.
  if (!r.has(32, static_cast<std::size_t>(polys) * 4)) return false;
  const std::size_t points = 32 + static_cast<std::size_t>(polys) * 4;
  if (!r.has(points, static_cast<std::size_t>(total) * each)) return false;
  apply_transform();
  if (!in_path_) cairo_new_path(cr_);
  // 64-bit so k + count cannot wrap before it is compared with total.
  std::uint64_t k = 0;
  for (std::uint32_t p = 0; p < polys; ++p) {
    const std::uint32_t count = r.u32(32 + p * 4);
    if (k + count > total) return false;
    for (std::uint32_t i = 0; i < count; ++i, ++k) {
      std::size_t o = points + k * each;
      double x = is16 ? r.i16(o) : r.i32(o), y = is16 ? r.i16(o + 2) : r.i32(o + 4);
      if (i == 0) cairo_move_to(cr_, x, y);
      else cairo_line_to(cr_, x, y);
    }
    // A figure with no points adds nothing. All figures are filled together under one fill rule,
    // so overlapping ones can cut holes under even-odd.
    if (closed && count > 0) cairo_close_path(cr_);
  }
  finish(closed, true);
  return true;
}

// A device-independent bitmap (header, palette, rows) as a Cairo image.
cairo_surface_t* dib_surface(const Reader& r, std::size_t off_bmi, std::size_t cb_bmi, std::size_t off_bits, std::size_t cb_bits) {
  // Needs at least the 40-byte info header, with both ranges inside the record; the offsets count
  // from the record's start.
  if (cb_bmi < 40 || !r.has(off_bmi, cb_bmi) || !r.has(off_bits, cb_bits)) return nullptr;
  const std::int32_t w = r.i32(off_bmi + 4), h_signed = r.i32(off_bmi + 8);
  // The 32-bit word at 12 holds planes in its low half and bit depth in its high half.
  const unsigned bpp = r.u32(off_bmi + 12) >> 16;
  const std::uint32_t compression = r.u32(off_bmi + 16);
  const std::uint32_t header = r.u32(off_bmi);
  // A negative height marks top-down rows; INT32_MIN is refused before its magnitude is taken.
  if (w <= 0 || h_signed == 0 || h_signed == INT32_MIN) return nullptr;
  const long long h = std::llabs(h_signed);
  // Multiplied in 64 bits so a wide, tall bitmap cannot wrap below the pixel cap.
  if (static_cast<long long>(w) * h > kMaxBitmapPixels) return nullptr;
  if (compression != 0 && !(compression == 3 && (bpp == 32 || bpp == 16))) return nullptr;  // no RLE or JPEG inside
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  // Rows are padded to 4 bytes: 3 pixels at 24 bits need 72 bits, rounded up to 96, so 12 bytes
  // per row.
  const std::size_t stride = ((static_cast<std::size_t>(w) * bpp + 31) / 32) * 4;
  // Every row must be present; a short bits block refuses the whole image rather than reading past
  // it.
  if (cb_bits < stride * static_cast<std::size_t>(h)) return nullptr;
  std::vector<std::uint32_t> palette;
  if (bpp <= 8) {
    std::uint32_t used = r.u32(off_bmi + 32);
    // A nonzero used-colour count limits the palette, never beyond 2^bpp; zero means the full
    // 2^bpp.
    std::size_t entries = used ? std::min<std::uint32_t>(used, 1u << bpp) : (1u << bpp);
    // The palette follows the header, whose own size field may be larger than 40.
    std::size_t pal = off_bmi + std::max<std::uint32_t>(header, 40);
    // Entries past the end of the info block are not read, so the palette can come out shorter
    // than entries; the top byte of each entry is masked off.
    for (std::size_t i = 0; i < entries && pal + i * 4 + 4 <= off_bmi + cb_bmi; ++i) palette.push_back(r.u32(pal + i * 4) & 0xFFFFFF);
    if (palette.empty()) return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, static_cast<int>(h));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Flushed before direct writes and marked dirty after, as Cairo requires around direct access to
  // image data.
  cairo_surface_flush(s);
  unsigned char* out = cairo_image_surface_get_data(s);
  const int out_stride = cairo_image_surface_get_stride(s);
  const unsigned char* bits = r.at(off_bits);
  for (long long y = 0; y < h; ++y) {
    // Rows run bottom-up unless the height is negative.
    const unsigned char* row = bits + stride * static_cast<std::size_t>(h_signed > 0 ? h - 1 - y : y);
    auto* dst = reinterpret_cast<std::uint32_t*>(out + y * out_stride);
    for (std::int32_t x = 0; x < w; ++x) {
      std::uint32_t v = 0;
      switch (bpp) {
        // Indices are clamped to the last palette entry, so an index past a short palette repeats
        // the last colour instead of reading out of bounds. One-bit pixels start at the most
        // significant bit, and four-bit pixels start at the high nibble.
        case 1: v = palette[std::min<std::size_t>((row[x / 8] >> (7 - x % 8)) & 1, palette.size() - 1)]; break;
        case 4: v = palette[std::min<std::size_t>((row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF, palette.size() - 1)]; break;
        case 8: v = palette[std::min<std::size_t>(row[x], palette.size() - 1)]; break;
        case 24: v = row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16); break;
        // 32-bit pixels drop their fourth byte, and the RGB24 surface leaves the top byte unused.
        default: v = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16); break;
      }
      dst[x] = v;  // blue, green, red: the order Cairo keeps too
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Draws the source rectangle of the bitmap into the destination rectangle in logical units; the
// colour-usage and raster-operation fields are not read. A 100-pixel-wide source shown at cxDest
// 200 is scaled by 2.
bool Player::stretch_dibits(const Reader& r) {
  // bounds (16), xDest, yDest, xSrc, ySrc, cxSrc, cySrc, offBmi, cbBmi, offBits, cbBits, usage, rop, cxDest, cyDest
  const double x = r.i32(24), y = r.i32(28);
  const double sx = r.i32(32), sy = r.i32(36), scx = r.i32(40), scy = r.i32(44);
  const double cx = r.i32(72), cy = r.i32(76);
  cairo_surface_t* img = dib_surface(r, r.u32(48), r.u32(52), r.u32(56), r.u32(60));
  if (!img) return true;  // a bitmap we cannot read is left out, the rest still drawn
  // A zero or negative source size, or a zero destination size, skips the bitmap. A negative
  // destination size mirrors it, and the clip box is normalised to cover the same area.
  if (scx > 0 && scy > 0 && cx != 0 && cy != 0) {
    apply_transform();
    // save and restore keep the clip and scale from reaching later records.
    cairo_save(cr_);
    cairo_rectangle(cr_, std::min(x, x + cx), std::min(y, y + cy), std::fabs(cx), std::fabs(cy));
    cairo_clip(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, cx / scx, cy / scy);
    // Offsetting by the source corner puts (xSrc, ySrc) on the destination corner.
    cairo_set_source_surface(cr_, img, -sx, -sy);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint(cr_);
    cairo_restore(cr_);
    drew_ = true;
  }
  // Destroyed on both paths; the pattern held its own reference while painting.
  cairo_surface_destroy(img);
  return true;
}

// Shows one string at its reference point in the selected font, colour, alignment and escapement.
// The per-character advances and the clip box are not read, so Pango's own spacing sets the width.
// With no font map, no text is drawn.
void Player::text_out(const Reader& r) {
  // bounds (16), graphics mode, x and y scale, then the text: reference
  // point, length, offset of the UTF-16 string, options, clip box, offset of
  // the advances.
  if (!fonts_) return;
  const std::uint32_t n = r.u32(44);
  // Lengths over 8192 units are skipped, as are empty ones.
  if (n == 0 || n > 8192) return;
  // The string offset counts from the record's start; a string running past the record gives an
  // empty result and nothing is drawn.
  const std::string text = r.utf16(r.u32(48), n);
  if (text.empty()) return;
  const State& s = state_;
  apply_transform();
  double x = r.i32(36), y = r.i32(40);
  // Positive heights are cell heights and are shrunk by 0.8 toward the letter size: 20 gives 16,
  // while -12 gives 12.
  double size = std::fabs(s.font.height) * (s.font.height > 0 ? 0.8 : 1.0);
  if (size <= 0) size = 12;
  // The text stands upright in the picture however its axes run: its place
  // and size go to the picture's device pixels and it is drawn there.
  cairo_user_to_device(cr_, &x, &y);
  cairo_matrix_transform_point(&picture_inverse_, &x, &y);
  // A vertical vector of the font's size is mapped the same way, and its length is the size in
  // picture pixels, so a flipped or rotated logical space neither mirrors nor shrinks the text.
  double sx = 0, sy = size;
  cairo_user_to_device_distance(cr_, &sx, &sy);
  cairo_matrix_transform_distance(&picture_inverse_, &sx, &sy);
  const double px = std::hypot(sx, sy);
  // Sizes of a tenth of a pixel or less, sizes over 10000, and non-finite positions are skipped.
  if (!(px > 0.1) || px > 10000 || !std::isfinite(x) || !std::isfinite(y)) return;
  cairo_save(cr_);
  // From here on, user space is the picture's device pixels with y down, so Pango lays the text
  // out upright.
  cairo_set_matrix(cr_, &picture_);
  // A fresh context per call, updated from cr_ so font metrics match its matrix; context, layout
  // and description are all freed below.
  PangoContext* ctx = pango_font_map_create_context(fonts_);
  pango_cairo_update_context(cr_, ctx);
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, map_family(s.font.face.empty() ? "Arial" : s.font.face).c_str());
  pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
  // Weights are clamped to 100-1000, and a zero or negative weight means 400.
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(std::clamp(s.font.weight > 0 ? s.font.weight : 400, 100, 1000)));
  pango_font_description_set_style(desc, s.font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  const double width = logical.width / static_cast<double>(PANGO_SCALE);
  // The baseline's distance from the layout's top, used as the ascent for baseline alignment.
  const double ascent = pango_layout_get_baseline(layout) / static_cast<double>(PANGO_SCALE);
  const double height = logical.height / static_cast<double>(PANGO_SCALE);
  // Alignment: left, right or centre; top, baseline or bottom.
  const std::uint32_t h = s.text_align & 6, v = s.text_align & 24;
  // With text_align 6 and width 80, dx is -40, so the string is centred on the reference point; 2
  // puts its right end there and 0 its left end. Vertically, 24 puts the baseline there, 8 the
  // bottom and 0 the top.
  const double dx = h == 6 ? -width / 2 : h == 2 ? -width : 0;
  const double dy = v == 24 ? -ascent : v == 8 ? -height : 0;
  cairo_translate(cr_, x, y);
  // Escapement runs anticlockwise but y runs down here, so the angle is negated; 90 degrees turns
  // the text to read upward.
  if (s.font.escapement != 0) cairo_rotate(cr_, -s.font.escapement * std::numbers::pi / 180);
  cairo_move_to(cr_, dx, dy);
  cairo_set_source_rgb(cr_, s.text_color.r, s.text_color.g, s.text_color.b);
  pango_cairo_show_layout(cr_, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
  g_object_unref(ctx);
  cairo_restore(cr_);
  drew_ = true;
}

// Dispatches one record by type. State records edit state_ or the handle table and draw nothing,
// while drawing records build geometry under the current transform. It returns false only when a
// poly record's points or counts overrun the record or its total, which stops play.
bool Player::record(std::uint32_t type, const Reader& r) {
  State& s = state_;
  switch (type) {
    // Offsets 8 and 12 follow the 8-byte type-and-size header; extents and origins take effect at
    // the next apply_transform.
    case kSetWindowExt: s.win_w = r.i32(8), s.win_h = r.i32(12); return true;
    case kSetWindowOrg: s.win_x = r.i32(8), s.win_y = r.i32(12); return true;
    case kSetViewportExt: s.vp_w = r.i32(8), s.vp_h = r.i32(12); return true;
    case kSetViewportOrg: s.vp_x = r.i32(8), s.vp_y = r.i32(12); return true;
    case kSetMapMode: s.map_mode = static_cast<int>(r.u32(8)); return true;
    // Mode 2 is winding; any other value is even-odd.
    case kSetPolyFillMode: s.winding = r.u32(8) == 2; return true;
    case kSaveDc:
      // Copies the whole state, selected tools included.
      if (saved_.size() < kMaxSavedStates) saved_.push_back(s);
      return true;
    case kRestoreDc: {
      // Negative: that many states back; the format allows no other.
      std::int32_t back = r.i32(8);
      // With three saved states, -1 restores the newest and leaves two. -2 drops the newest,
      // restores the one below and leaves one, and -3 leaves none. Zero, positive values and steps
      // past the stack are ignored.
      if (back < 0 && static_cast<std::size_t>(-static_cast<long long>(back)) <= saved_.size()) {
        saved_.resize(saved_.size() - static_cast<std::size_t>(-static_cast<long long>(back)) + 1);
        s = saved_.back();
        saved_.pop_back();
      }
      return true;
    }
    case kSetWorldTransform:
    case kModifyWorldTransform: {
      cairo_matrix_t m;
      cairo_matrix_init(&m, r.f32(8), r.f32(12), r.f32(16), r.f32(20), r.f32(24), r.f32(28));
      // SetWorldTransform always replaces the matrix; ModifyWorldTransform reads its mode at
      // offset 32, and an unknown mode leaves the matrix unchanged.
      const std::uint32_t mode = type == kSetWorldTransform ? 4 : r.u32(32);
      cairo_matrix_t result = s.world;
      if (mode == 1) cairo_matrix_init_identity(&result);
      else if (mode == 2) cairo_matrix_multiply(&result, &m, &s.world);  // the new one applies first
      else if (mode == 3) cairo_matrix_multiply(&result, &s.world, &m);
      else if (mode == 4) result = m;
      // Inverting twice gives back the same matrix, so this only tests invertibility: a singular
      // result is dropped and the old world matrix stays.
      if (cairo_matrix_invert(&result) == CAIRO_STATUS_SUCCESS) {
        cairo_matrix_invert(&result);
        s.world = result;
      }
      return true;
    }
    case kCreatePen:
    case kCreateBrush:
    case kExtCreatePen: {
      const std::uint32_t index = r.u32(8);
      // Index 0 and indices at or beyond kMaxObjects are ignored, so the table stays bounded.
      if (index == 0 || index >= kMaxObjects) return true;
      Object o;
      if (type == kCreateBrush) {
        // style, colour, hatch: a hatched brush fills in its colour
        o = drawing_object(Object::Kind::Brush, r.u32(12) == 1, color_ref(r.u32(16)), 0);
      } else if (type == kCreatePen) {
        // A pen whose style has 5 in its low four bits is null; the width is read at 16 and the
        // colour at 24.
        o = drawing_object(Object::Kind::Pen, (r.u32(12) & 0xF) == 5, color_ref(r.u32(24)), static_cast<double>(r.i32(16)));
      } else {
        // offBmi, cbBmi, offBits, cbBits, then style, width, brush style, colour;
        // a cosmetic pen (not geometric) is one pixel wide whatever it says
        const std::uint32_t style = r.u32(28);
        // Bit 0x10000 of the style marks a geometric pen, whose width is used; otherwise the width
        // is 0, which strokes one picture pixel.
        const double width = style & 0x10000 ? static_cast<double>(r.u32(32)) : 0;
        // Null either by pen style 5 or by brush style 1.
        o = drawing_object(Object::Kind::Pen, (style & 0xF) == 5 || r.u32(36) == 1, color_ref(r.u32(40)), width);
      }
      // The table grows to fit, and a reused index overwrites the old object.
      if (objects_.size() <= index) objects_.resize(index + 1);
      objects_[index] = o;
      return true;
    }
    case kSelectObject: {
      const std::uint32_t index = r.u32(8);
      // The stock index if the top bit is set, otherwise the table entry. An unknown or deleted
      // handle gives Kind::None and leaves every selected tool as it is.
      Object o = index & 0x80000000u ? stock(index) : index < objects_.size() ? objects_[index] : Object{};
      if (o.kind == Object::Kind::Pen) s.pen = o;
      else if (o.kind == Object::Kind::Brush) s.brush = o;
      else if (o.kind == Object::Kind::Font) s.font = o;
      return true;
    }
    case kDeleteObject: {
      const std::uint32_t index = r.u32(8);
      // The slot becomes Kind::None; a tool already selected keeps working, since state_ holds its
      // own copy.
      if (index < objects_.size()) objects_[index] = {};
      return true;
    }
    // Arguments after the reader: 16-bit points, closed, Bézier, continuing from the current
    // point.
    case kPolygon: return draw_poly(r, false, true, false, false);
    case kPolygon16: return draw_poly(r, true, true, false, false);
    case kPolyline: return draw_poly(r, false, false, false, false);
    case kPolyline16: return draw_poly(r, true, false, false, false);
    case kPolyBezier: return draw_poly(r, false, false, true, false);
    case kPolyBezier16: return draw_poly(r, true, false, true, false);
    case kPolylineTo: return draw_poly(r, false, false, false, true);
    case kPolylineTo16: return draw_poly(r, true, false, false, true);
    case kPolyBezierTo: return draw_poly(r, false, false, true, true);
    case kPolyBezierTo16: return draw_poly(r, true, false, true, true);
    case kPolyPolygon: return draw_poly_poly(r, false, true);
    case kPolyPolygon16: return draw_poly_poly(r, true, true);
    case kPolyPolyline: return draw_poly_poly(r, false, false);
    case kPolyPolyline16: return draw_poly_poly(r, true, false);
    case kRectangle:
    case kEllipse:
    case kRoundRect: {
      // Box edges at 8 to 20; they may come in either order.
      const double l = r.i32(8), t = r.i32(12), rt = r.i32(16), b = r.i32(20);
      apply_transform();
      if (!in_path_) cairo_new_path(cr_);
      const double w = rt - l, h = b - t;
      if (type == kRectangle) {
        cairo_rectangle(cr_, l, t, w, h);
      } else {
        // An ellipse is a round rectangle whose corners are the whole box.
        double rx = type == kEllipse ? std::fabs(w) / 2 : std::min(std::fabs(w) / 2, std::fabs(r.i32(24)) / 2.0);
        double ry = type == kEllipse ? std::fabs(h) / 2 : std::min(std::fabs(h) / 2, std::fabs(r.i32(28)) / 2.0);
        const double x0 = std::min(l, rt), y0 = std::min(t, b), x1 = std::max(l, rt), y1 = std::max(t, b);
        if (rx <= 0 || ry <= 0) {
          cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
        } else {
          // Each corner is a quarter of a unit circle scaled to the radii; restore undoes only the
          // scale, since Cairo keeps path points in device space.
          auto corner = [&](double cx, double cy, double a0) {
            cairo_save(cr_);
            cairo_translate(cr_, cx, cy);
            cairo_scale(cr_, rx, ry);
            cairo_arc(cr_, 0, 0, 1, a0, a0 + std::numbers::pi / 2);
            cairo_restore(cr_);
          };
          // Corners go top-right, bottom-right, bottom-left, top-left with rising angles, which
          // runs clockwise on screen with y down; new_sub_path keeps an earlier current point from
          // adding a stray line.
          cairo_new_sub_path(cr_);
          corner(x1 - rx, y0 + ry, -std::numbers::pi / 2);
          corner(x1 - rx, y1 - ry, 0);
          corner(x0 + rx, y1 - ry, std::numbers::pi / 2);
          corner(x0 + rx, y0 + ry, std::numbers::pi);
          cairo_close_path(cr_);
        }
      }
      // All three shapes fill with the brush and outline with the pen.
      finish(true, true);
      return true;
    }
    case kMoveTo:
      apply_transform();
      if (!in_path_) cairo_new_path(cr_);
      // Outside a path, this starts a fresh path holding only a current point for the next LineTo
      // or continuing record.
      cairo_move_to(cr_, r.i32(8), r.i32(12));
      return true;
    case kLineTo: {
      apply_transform();
      if (!cairo_has_current_point(cr_)) cairo_move_to(cr_, 0, 0);
      cairo_line_to(cr_, r.i32(8), r.i32(12));
      // Each segment is stroked as soon as it is drawn, then the current point is put back so the
      // next LineTo continues from it.
      if (!in_path_) {
        double cx, cy;
        cairo_get_current_point(cr_, &cx, &cy);
        finish(false, true);
        cairo_move_to(cr_, cx, cy);
      }
      return true;
    }
    // Cairo stores path points in device space, so figures added under different transforms inside
    // the bracket still line up. finish draws nothing until EndPath clears the flag and a fill or
    // stroke record arrives.
    case kBeginPath:
      in_path_ = true;
      cairo_new_path(cr_);
      return true;
    case kEndPath: in_path_ = false; return true;
    // Drops the figures built since BeginPath.
    case kAbortPath:
      in_path_ = false;
      cairo_new_path(cr_);
      return true;
    case kCloseFigure: cairo_close_path(cr_); return true;
    // These draw the collected path with the current brush and pen.
    case kFillPath: finish(true, false); return true;
    case kStrokePath: finish(false, true); return true;
    case kStrokeAndFillPath: finish(true, true); return true;
    case kStretchDibits: return stretch_dibits(r);
    case kSetTextColor: s.text_color = color_ref(r.u32(8)); return true;
    case kSetTextAlign: s.text_align = r.u32(8); return true;
    case kCreateFont: {
      // ihFont, then the logical font: height, width, escapement, orientation,
      // weight, italic, ... and a face name of 32 UTF-16 units at 40 bytes on.
      const std::uint32_t index = r.u32(8);
      if (index == 0 || index >= kMaxObjects) return true;
      Object o;
      o.kind = Object::Kind::Font;
      o.height = r.i32(12);
      // Escapement is stored in tenths of a degree, so 900 becomes 90.
      o.escapement = r.i32(20) / 10.0;
      o.weight = r.i32(28);
      // The italic flag is the single byte at 32.
      o.italic = r.has(32, 1) && *r.at(32) != 0;
      // A fixed 32-unit field; utf16 drops its zero padding.
      o.face = r.utf16(40, 32);
      if (objects_.size() <= index) objects_.resize(index + 1);
      objects_[index] = o;
      return true;
    }
    // Only this UTF-16 text record is drawn.
    case kExtTextOutW: text_out(r); return true;
    default: return true;  // clipping, palettes, modes: not drawn
  }
}

}  // namespace

namespace {

// Where the frame lies and its size; play shifts by x0, y0 so the frame's corner lands at 0, 0.
struct Frame {
  double x0 = 0, y0 = 0, w = 0, h = 0;  // in the picture's device pixels
};

// Finds the frame in the reference device's pixels, or nothing when the header is missing, the
// device has a non-positive size, or the frame comes out empty or huge.
std::optional<Frame> frame_of(const std::string& bytes) {
  // The header: type 1, its size, bounds, frame (0.01 mm), " EMF", ... the
  // reference device's size in pixels and in millimetres.
  Reader head(bytes, 0, bytes.size());
  // Needs the 88 bytes read below, the header record type and the signature at 40.
  if (bytes.size() < 88 || head.u32(0) != kHeader || head.u32(40) != 0x464D4520) return std::nullopt;
  const double dev_w = head.i32(72), dev_h = head.i32(76), mm_w = head.i32(80), mm_h = head.i32(84);
  if (dev_w <= 0 || dev_h <= 0 || mm_w <= 0 || mm_h <= 0) return std::nullopt;
  // The frame says where the picture lies, in device pixels once converted.
  const double kx = dev_w / (mm_w * 100), ky = dev_h / (mm_h * 100);
  double x0 = head.i32(24) * kx, y0 = head.i32(28) * ky, x1 = head.i32(32) * kx, y1 = head.i32(36) * ky;
  if (!(x1 > x0) || !(y1 > y0)) {
    // No frame: the bounds, inclusive at both ends.
    x0 = head.i32(8), y0 = head.i32(12), x1 = head.i32(16) + 1.0, y1 = head.i32(20) + 1.0;
  }
  const double w = x1 - x0, h = y1 - y0;
  // More than a million pixels either way is refused.
  if (!(w > 0) || !(h > 0) || w > 1e6 || h > 1e6) return std::nullopt;
  return Frame{x0, y0, w, h};
}

// Plays every record onto `cr`, whose user space holds the picture's frame
// at (0, 0); true when something was drawn.
bool play(cairo_t* cr, const std::string& bytes, const Frame& frame, PangoFontMap* fonts) {
  // device applies the frame shift first and then the caller's current matrix, since
  // cairo_matrix_multiply runs its first operand's transform first; picture is that matrix alone.
  cairo_matrix_t picture, device;
  cairo_get_matrix(cr, &picture);
  cairo_matrix_init_translate(&device, -frame.x0, -frame.y0);
  cairo_matrix_multiply(&device, &device, &picture);
  Player player(cr, device, picture, fonts);
  Reader head(bytes, 0, bytes.size());
  std::size_t off = 0;
  // Each record starts with a 4-byte type and a 4-byte size. A size under 8, not a multiple of 4,
  // or running past the file stops play, as do the end record and kMaxRecords.
  for (std::size_t n = 0; n < kMaxRecords && off + 8 <= bytes.size(); ++n) {
    const std::uint32_t type = head.u32(off), size = head.u32(off + 4);
    if (size < 8 || size % 4 != 0 || size > bytes.size() - off) break;
    if (type == kEof) break;
    // Each handler sees only its own record's bytes, with offsets counted from the type field.
    if (!player.record(type, Reader(bytes, off, off + size))) break;
    off += size;
  }
  return player.drew();
}

}  // namespace

// Records the picture once into a recording surface of the frame's size so it can be replayed. The
// result is empty when the header is unusable, Cairo reports an error or nothing was drawn. On
// success the surface is not destroyed here; it goes out in the result with the frame's width and
// height.
EmfPicture play_emf(const std::string& bytes, PangoFontMap* fonts) {
  const auto frame = frame_of(bytes);
  if (!frame) return {};
  // Extents bound the recording to the frame, so drawing outside it is clipped.
  cairo_rectangle_t extents{0, 0, frame->w, frame->h};
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
  cairo_t* cr = cairo_create(surface);
  const bool drew = play(cr, bytes, *frame, fonts);
  // Checked before cr is destroyed, while its status can still be read.
  const bool clean = cairo_status(cr) == CAIRO_STATUS_SUCCESS && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (!clean || !drew) {
    cairo_surface_destroy(surface);
    return {};
  }
  return {surface, frame->w, frame->h};
}

// Draws straight onto the caller's context in its current user space, with the frame's corner at
// 0, 0, and does not check whether anything was drawn. save and restore hand back the caller's
// matrix, source, line width and clip.
void draw_emf(cairo_t* cr, const std::string& bytes, PangoFontMap* fonts) {
  const auto frame = frame_of(bytes);
  if (!frame) return;
  cairo_save(cr);
  (void)play(cr, bytes, *frame, fonts);
  cairo_restore(cr);
}

}  // namespace docx2pdf
