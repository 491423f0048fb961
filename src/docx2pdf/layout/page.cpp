/*
 * Holds the page tree's helpers. Colours are read from six hex digits. ShapedLine keeps a Pango
 * line alive and reads back its text and extents. translated shifts any item by an offset.
 */
#include "docx2pdf/layout/page.h"

#include <pango/pango.h>

#include <cstdlib>

#include "docx2pdf/layout/line_geometry.h"

namespace docx2pdf {

Rgb rgb_from_hex(const std::string& hex, Rgb fallback) {
  if (hex.size() != 6) return fallback;
  unsigned long v = parse_hex(hex, 0x1000000);
  // Values past six hex digits fall back; each byte becomes a fraction of 255, so "FF8000" is 1,
  // about 0.502 and 0.
  if (v > 0xFFFFFF) return fallback;
  return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// The reference taken on the line is released in the destructor; the shared layout keeps the text
// the line indexes into.
ShapedLine::ShapedLine(std::shared_ptr<PangoLayout> layout, PangoLayoutLine* line)
    : layout_(std::move(layout)), line_(pango_layout_line_ref(line)) {}

ShapedLine::~ShapedLine() { pango_layout_line_unref(line_); }

std::string ShapedLine::text() const {
  const char* all = pango_layout_get_text(layout_.get());
  // The line's bytes are a slice of the whole layout's text, from start_index for length bytes.
  std::string out(all + line_->start_index, static_cast<std::size_t>(line_->length));
  // Zero-width spaces (U+200B) are ours: the room between East Asian and Latin text.
  for (auto at = out.find("\xE2\x80\x8B"); at != std::string::npos; at = out.find("\xE2\x80\x8B", at)) out.erase(at, 3);
  return out;
}

Item translated(const Item& item, double dx, double dy) {
  Item out = item;
  // Text moves its origin, a stroke both ends, and an unclip nothing, having no position.
  std::visit(
      [dx, dy](auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, TextItem>) {
          i.x += dx, i.baseline += dy;
        } else if constexpr (std::is_same_v<T, StrokeItem>) {
          i.x1 += dx, i.x2 += dx, i.y1 += dy, i.y2 += dy;
        } else if constexpr (!std::is_same_v<T, UnclipItem>) {
          i.x += dx, i.y += dy;
        }
      },
      out);
  return out;
}

double ShapedLine::content_left() const {
  // Each call measures the runs again and converts Pango units to points.
  return detail::measure(line_, pango_layout_get_text(layout_.get())).left / static_cast<double>(PANGO_SCALE);
}

double ShapedLine::content_right() const {
  return detail::measure(line_, pango_layout_get_text(layout_.get())).right / static_cast<double>(PANGO_SCALE);
}

}  // namespace docx2pdf
