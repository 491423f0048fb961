// Tables: the column grid, cells laid out as boxes, merges, borders, and
// header rows kept for repeating on continuation pages.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include "docx2pdf/layout/layouter.h"

namespace docx2pdf::detail {

BoxList Layouter::table(const Table& t, double width, int depth, int page, std::size_t row_limit) {
  BoxList out;
  if (t.rows.empty()) return out;
  std::vector<double> grid = t.grid_pt;
  std::size_t need = 0;
  for (const auto& r : t.rows) {
    std::size_t n = static_cast<std::size_t>(r.grid_before);
    for (const auto& c : r.cells) n += static_cast<std::size_t>(c.grid_span);
    need = std::max(need, n);
  }
  need = std::min<std::size_t>(need, 256);
  double sum = 0;
  for (double g : grid) sum += g;
  if (grid.size() < need || sum <= 0) {
    // No usable grid: share what is missing out evenly.
    double rest = std::max(width - sum, width * 0.2);
    std::size_t missing = need > grid.size() ? need - grid.size() : 0;
    if (sum <= 0) {
      grid.assign(std::max<std::size_t>(need, 1), width / std::max<std::size_t>(need, 1));
    } else {
      for (std::size_t i = 0; i < missing; ++i) grid.push_back(rest / missing);
    }
    sum = 0;
    for (double g : grid) sum += g;
  }
  // A width stated as a share of the room scales the grid to it. A table in
  // the body (not one nested in a cell) stands out by its cell margin in the
  // older compatibility modes.
  // A body table wider than the text reaches into the margins, as far as the
  // paper's edge; a nested one keeps to its cell.
  const double room = depth == 0 && in_body_ ? width + margin_room : width;
  double scale = t.width_pct > 0 && sum > 0 ? width * t.width_pct / sum : (sum > room && sum > 0 ? room / sum : 1.0);
  scale = std::min(scale, sum > 0 ? room / sum : 1.0);
  for (auto& g : grid) g *= scale;
  double total = sum * scale;
  double outdent = table_outdent && depth == 0 ? t.cell_margins.left : 0;
  double x0 = t.align == Align::Center ? (width - total) / 2 : t.align == Align::Right ? width - total : t.indent_pt - outdent;
  if (t.align == Align::Left && x0 + total > room) x0 = std::max(room - total, std::min(x0, 0.0));
  std::vector<double> colx(grid.size() + 1, x0);
  for (std::size_t i = 0; i < grid.size(); ++i) colx[i + 1] = colx[i] + grid[i];
  auto mirror = [&](double x, double w) { return t.bidi ? (2 * x0 + total) - x - w : x; };

  // Grid column where each cell starts, to find vertical merges.
  std::vector<std::vector<int>> starts(t.rows.size());
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    int g = t.rows[r].grid_before;
    for (const auto& c : t.rows[r].cells) {
      starts[r].push_back(g);
      g += c.grid_span;
    }
  }
  auto merge_continues_below = [&](std::size_t r, int gcol) {
    if (r + 1 >= t.rows.size()) return false;
    for (std::size_t i = 0; i < starts[r + 1].size(); ++i) {
      if (starts[r + 1][i] == gcol) return t.rows[r + 1].cells[i].vmerge == VMerge::Continue;
    }
    return false;
  };

  std::size_t header_rows = 0;
  while (header_rows < t.rows.size() && t.rows[header_rows].header) ++header_rows;
  if (header_rows == t.rows.size()) header_rows = 0;
  // Header rows are laid out again once per table, however many pages it runs over.
  auto header_cache = std::make_shared<std::optional<BoxList>>();
  for (std::size_t r = 0; r < t.rows.size() && r < row_limit; ++r) {
    const Row& row = t.rows[r];
    auto rb = std::make_unique<RowBox>();
    if (header_rows > 0 && r >= header_rows && depth == 0) {
      rb->repeat_header = [this, &t, width, page, header_rows, header_cache]() -> const BoxList& {
        if (!*header_cache) *header_cache = table(t, width, 0, page, header_rows);
        return **header_cache;
      };
    }
    rb->min_height = row.height_pt;
    rb->exact = row.height_exact && row.height_pt > 0;
    rb->cant_split = row.cant_split;
    if (t.cell_spacing > 0) {
      RowBox::Frame f;
      f.x = x0;
      f.w = total;
      f.left = t.bidi ? t.borders.right : t.borders.left;
      f.right = t.bidi ? t.borders.left : t.borders.right;
      if (r == 0) f.top = t.borders.top;
      if (r + 1 == t.rows.size()) f.bottom = t.borders.bottom;
      rb->frame = f;
    }
    for (std::size_t ci = 0; ci < row.cells.size(); ++ci) {
      const Cell& c = row.cells[ci];
      int g = starts[r][ci];
      if (g >= static_cast<int>(grid.size())) break;
      int g_end = std::min<int>(g + c.grid_span, static_cast<int>(grid.size()));
      CellBox cb;
      cb.w = colx[static_cast<std::size_t>(g_end)] - colx[static_cast<std::size_t>(g)];
      cb.x = mirror(colx[static_cast<std::size_t>(g)], cb.w);
      cb.shading = c.shading;
      cb.valign = c.valign;
      bool first_col = g == 0, last_col = g_end >= static_cast<int>(grid.size()) || ci + 1 == row.cells.size();
      cb.top = c.top.value_or(r == 0 ? t.borders.top : t.borders.inside_h);
      cb.bottom = c.bottom.value_or(r + 1 == t.rows.size() ? t.borders.bottom : t.borders.inside_h);
      cb.left = c.left.value_or(first_col ? t.borders.left : t.borders.inside_v);
      cb.right = c.right.value_or(last_col ? t.borders.right : t.borders.inside_v);
      if (t.bidi) std::swap(cb.left, cb.right);
      if (c.vmerge == VMerge::Continue) {
        cb.top = Border{};
        cb.merged_below = true;
      }
      if (c.vmerge != VMerge::None && merge_continues_below(r, g)) cb.bottom = Border{};
      // Cell spacing keeps room above each row and below the last one. The
      // cells then stand apart, none covering another's border, so their top
      // and bottom borders take room of their own between spacing and margin.
      cb.gap_top = t.cell_spacing;
      cb.gap_bottom = r + 1 == t.rows.size() ? t.cell_spacing : 0;
      cb.separate = t.cell_spacing > 0;
      // Horizontal borders take room of their own: the text starts below the
      // cell's top border, and the last row holds its bottom border. Between
      // rows the border lies in the lower row's band.
      cb.pad_top = cb.gap_top + c.margins.top + cb.top.width_pt;
      cb.pad_bottom = cb.gap_bottom + c.margins.bottom + (cb.separate || r + 1 == t.rows.size() ? cb.bottom.width_pt : 0);
      cb.bottom_inside = cb.separate || r + 1 == t.rows.size();
      if (cb.separate) {
        const double in_l = first_col ? t.cell_spacing : t.cell_spacing / 2, in_r = last_col ? t.cell_spacing : t.cell_spacing / 2;
        cb.x += in_l;
        cb.w = std::max(1.0, cb.w - in_l - in_r);
      }
      if (c.vmerge != VMerge::Continue) {
        const double left = c.margins.left + (cb.separate ? cb.left.width_pt : 0);
        const double right = c.margins.right + (cb.separate ? cb.right.width_pt : 0);
        double inner = std::max(4.0, cb.w - left - right);
        BoxList content = blocks(c.blocks, inner, depth + 1, false, page);
        // The content sits inside the cell's margins; the space after its last
        // paragraph stays, as in Word.
        for (auto& b : content) {
          if (b->kind == Box::Kind::Line) static_cast<LineBox&>(*b).shift(left);
          if (b->kind == Box::Kind::Row) {
            for (auto& nc : static_cast<RowBox&>(*b).cells) nc.x += left;
          }
          if (b->kind == Box::Kind::Rule || b->kind == Box::Kind::Break) continue;
          cb.boxes.push_back(std::move(b));
        }
      }
      rb->cells.push_back(std::move(cb));
    }
    rb->height = rb->natural();
    out.push_back(std::move(rb));
  }
  spread_merges(t, starts, out);
  return out;
}

// The first cell of a vertical merge spreads its content over the merged
// rows: it no longer stretches its own row alone, and the last merged row
// grows when the rows together are too short for it.
void Layouter::spread_merges(const Table& t, const std::vector<std::vector<int>>& starts, BoxList& rows) const {
  auto cell_at = [&](std::size_t r, int gcol) -> int {
    for (std::size_t i = 0; i < starts[r].size(); ++i) {
      if (starts[r][i] == gcol) return static_cast<int>(i);
    }
    return -1;
  };
  for (std::size_t r = 0; r < rows.size() && r < t.rows.size(); ++r) {
    auto& row = static_cast<RowBox&>(*rows[r]);
    for (std::size_t ci = 0; ci < t.rows[r].cells.size() && ci < row.cells.size(); ++ci) {
      if (t.rows[r].cells[ci].vmerge != VMerge::Restart) continue;
      std::size_t last = r;
      while (last + 1 < rows.size() && last + 1 < t.rows.size()) {
        int k = cell_at(last + 1, starts[r][ci]);
        if (k < 0 || t.rows[last + 1].cells[static_cast<std::size_t>(k)].vmerge != VMerge::Continue) break;
        ++last;
      }
      if (last == r) continue;
      CellBox& cell = row.cells[ci];
      double below = 0;
      for (std::size_t k = r + 1; k <= last; ++k) below += static_cast<RowBox&>(*rows[k]).natural();
      cell.span_extra = cell.content_height();  // what its own row needs without it
      const double own = row.natural();
      cell.span_extra = below;
      if (cell.content_height() > own + below) {
        auto& end = static_cast<RowBox&>(*rows[last]);
        double grow = cell.content_height() - own - below;
        end.min_height = end.natural() + grow;
        end.height = end.natural();
        cell.span_extra += grow;
      }
      row.height = row.natural();
    }
  }
}

BoxList Layouter::blocks(const std::vector<Block>& blocks, double width, int depth, bool top, int page) {
  BoxList out;
  // The grid holds for the body and its tables, not for headers, notes or frames.
  struct Restore {
    bool& flag;
    bool was;
    ~Restore() { flag = was; }
  } restore{on_grid_, on_grid_}, restore_body{in_body_, in_body_};
  if (top) on_grid_ = line_pitch > 0;
  if (top) in_body_ = true;
  for (const auto& b : blocks) {
    BoxList part;
    if (b.para) part = paragraph(*b.para, width, top, page);
    else if (b.table && depth < kMaxTableNesting) part = table(*b.table, width, depth, page);
    // The body's frames are placed by the flow; elsewhere their text stays in line.
    else if (b.frame && !top && depth < kMaxTableNesting) part = this->blocks(b.frame->blocks, width, depth + 1, false, page);
    for (auto& x : part) {
      if (!top && x->kind == Box::Kind::Break) continue;
      out.push_back(std::move(x));
    }
  }
  return out;
}

}  // namespace docx2pdf::detail

namespace docx2pdf::detail {

std::shared_ptr<const std::vector<Item>> Layouter::artwork(const Image& image, double w, double h, int page) {
  // A chart is drawn at its picture's own size, as a diagram's drawing is stored.
  const std::shared_ptr<const Drawing> chart = image.drawing ? nullptr : chart_drawing(*image.chart, image.width_pt, image.height_pt);
  const Drawing& d = image.drawing ? *image.drawing : *chart;
  // Positions scale with the picture; text keeps its size.
  const double sx = image.width_pt > 0 ? w / image.width_pt : 1, sy = image.height_pt > 0 ? h / image.height_pt : 1;
  Page out;
  for (const auto& s : d.shapes) {
    double x = s.x * sx, y = s.y * sy, sw = s.w * sx, sh = s.h * sy;
    if (s.geometry == Drawing::Geometry::RightArrow) {
      // The shaft, then the head narrowing to the point as thin slices.
      Rgb c = rgb_from_hex(s.fill);
      if (!s.fill.empty()) {
        out.items.push_back(FillItem{x, y + sh * 0.2, sw * 0.5, sh * 0.6, c});
        const int slices = 8;
        for (int k = 0; k < slices; ++k) {
          double f = static_cast<double>(k) / slices;
          out.items.push_back(FillItem{x + sw * (0.5 + 0.5 * f), y + sh * f / 2, sw * 0.5 / slices, sh * (1 - f), c});
        }
      }
    } else if (s.geometry == Drawing::Geometry::Wedge) {
      // The centre, then the arc in steps of at most a 96th of a turn.
      ShapeItem wedge{x, y, {{sw / 2, sh / 2}}, rgb_from_hex(s.fill)};
      const int steps = std::max(1, static_cast<int>(std::ceil((s.end - s.start) * 96)));
      for (int k = 0; k <= steps; ++k) {
        const double a = (s.start + (s.end - s.start) * k / steps) * 2 * std::numbers::pi;
        wedge.points.emplace_back(sw / 2 + sw / 2 * std::sin(a), sh / 2 - sh / 2 * std::cos(a));
      }
      if (!s.fill.empty()) out.items.push_back(std::move(wedge));
      continue;
    } else if (s.geometry == Drawing::Geometry::Ellipse || s.geometry == Drawing::Geometry::RoundRect) {
      // Curved outlines as polygons fine enough to pass for curves: an
      // ellipse, or a rectangle whose corners are quarter ellipses a sixth of
      // its shorter side across (DrawingML's default for roundRect).
      const double rx = s.geometry == Drawing::Geometry::Ellipse ? sw / 2 : std::min(sw, sh) / 6;
      const double ry = s.geometry == Drawing::Geometry::Ellipse ? sh / 2 : std::min(sw, sh) / 6;
      ShapeItem shape{x, y, {}, rgb_from_hex(s.fill)};
      const double corners[4][3] = {{sw - rx, ry, -0.5}, {sw - rx, sh - ry, 0}, {rx, sh - ry, 0.5}, {rx, ry, 1}};
      for (const auto& [cx, cy, from] : corners) {
        for (int k = 0; k <= 12; ++k) {
          const double a = (from + k / 24.0) * std::numbers::pi;
          shape.points.emplace_back(cx + rx * std::cos(a), cy + ry * std::sin(a));
        }
      }
      if (!s.fill.empty()) out.items.push_back(shape);
      if (s.outline.width_pt > 0) {
        const auto& p = shape.points;
        for (std::size_t k = 0; k < p.size(); ++k) {
          const auto& [x1, y1] = p[k];
          const auto& [x2, y2] = p[(k + 1) % p.size()];
          out.items.push_back(StrokeItem{x + x1, y + y1, x + x2, y + y2, s.outline.width_pt, rgb_from_hex(s.outline.color),
                                         StrokeStyle::Solid});
        }
      }
      continue;
    } else if (!s.fill.empty()) {
      out.items.push_back(FillItem{x, y, sw, sh, rgb_from_hex(s.fill)});
    }
    outline_rect(out, x, y, sw, sh, s.outline);
  }
  for (const auto& l : d.lines) {
    out.items.push_back(StrokeItem{l.x1 * sx, l.y1 * sy, l.x2 * sx, l.y2 * sy, l.stroke.width_pt, rgb_from_hex(l.stroke.color),
                                   StrokeStyle::Solid});
  }
  for (const auto& t : d.texts) {
    if (t.slanted) {
      // One line at its natural width, rising at 45 degrees, the top of its
      // end at the anchor, so that the whole label hangs below the axis.
      BoxList boxes = blocks(t.blocks, 2000, 1, false, page);
      for (const auto& b : boxes) {
        if (b->kind != Box::Kind::Line) continue;
        const auto& line = static_cast<const LineBox&>(*b);
        double len = line.line->content_right(), k = std::sqrt(0.5), ascent = line.baseline;
        double ax = (t.x + t.w / 2) * sx + ascent * k, ay = t.y * sy + ascent * k;
        out.items.push_back(TextItem{ax - len * k, ay + len * k, line.line, -std::numbers::pi / 4});
        break;
      }
      continue;
    }
    BoxList boxes = blocks(t.blocks, std::max(4.0, t.w * sx), 1, false, page);
    double th = 0;
    for (const auto& b : boxes) th += box_height(*b);
    double free = t.h * sy - th;
    double dy = t.valign == VAlign::Center ? free / 2 : t.valign == VAlign::Bottom ? free : 0;
    emit_boxes(out, boxes, t.x * sx, t.y * sy + dy);
  }
  return std::make_shared<const std::vector<Item>>(std::move(out.items));
}

}  // namespace docx2pdf::detail
