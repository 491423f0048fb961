// Charts drawn as vector artwork at their picture's size: title, legend,
// axes with their labels, and bars, lines or wedges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "docx2pdf/layout/layouter.h"

namespace docx2pdf::detail {

namespace {

// "1.5" for 1.5, "4" for 4.0: axis labels as a spreadsheet shows them.
std::string number_text(double v) {
  // %.6g keeps six significant digits, so 1234567 shows as 1.23457e+06.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// A one-run paragraph in the given style, with widow control off and the paragraph mark in the
// same style as the text.
std::shared_ptr<Paragraph> label(const std::string& text, const RunStyle& style, Align align) {
  auto p = std::make_shared<Paragraph>();
  p->style.align = align;
  p->style.widow_control = false;
  p->mark = style;
  Inline i;
  i.text = clean_text(text);
  i.style = style;
  p->inlines.push_back(std::move(i));
  return p;
}

void add_text(Drawing& d, double x, double y, double w, double h, VAlign valign, std::shared_ptr<Paragraph> p, bool slanted = false) {
  Drawing::Text t;
  t.x = x, t.y = y, t.w = w, t.h = h, t.valign = valign, t.slanted = slanted;
  Block b;
  b.para = std::move(p);
  t.blocks.push_back(std::move(b));
  d.texts.push_back(std::move(t));
}

}  // namespace

// Lays the text out 100000 points wide, so it stays on one line, and returns the right edge of the
// first line box; it returns 0 when no line comes out.
double Layouter::text_width(const std::string& text, const RunStyle& style) {
  // Shaped as the label showing it will be, on one line.
  BoxList boxes = paragraph(*label(text, style, Align::Left), 100000, false, 1);
  for (const auto& b : boxes) {
    if (b->kind == Box::Kind::Line) return static_cast<const LineBox&>(*b).line->content_right();
  }
  return 0;
}

// Starts with a shape filling the whole area, then takes room from a 7-point inset for the title
// and legend; the plot gets what is left. With no series, or once the room left is too small, only
// what has been added so far is returned.
std::shared_ptr<Drawing> Layouter::chart_drawing(const Chart& chart, double w, double h) {
  auto out = std::make_shared<Drawing>();
  {
    Drawing::Shape area;
    area.w = w, area.h = h;
    area.fill = chart.area_fill;
    area.outline = chart.area_outline;
    out->shapes.push_back(area);
  }
  const std::vector<Chart::Series>& series = chart.series;
  if (series.empty()) return out;
  const RunStyle& text = chart.text;
  const bool lines = chart.lines, horizontal = chart.horizontal, stacked = chart.stacked, pie = chart.pie;

  const double pad = 7;
  double top = pad, right = w - pad, bottom = h - pad, left = pad;
  // Title at the top.
  if (!chart.title.empty()) {
    const RunStyle& ts = chart.title_style;
    // The title's box is 1.4 times its font size tall, followed by a 4-point gap.
    add_text(*out, pad, top, w - 2 * pad, ts.size_pt * 1.4, VAlign::Top, label(chart.title, ts, Align::Center));
    top += ts.size_pt * 1.4 + 4;
  }
  // Colours repeat through the list: with three colours, the fourth series gets the first again.
  // With no colours, every series is black.
  auto color = [&](std::size_t i) { return chart.colors.empty() ? std::string("000000") : chart.colors[i % chart.colors.size()]; };
  // The legend: a swatch and the series' name for each series, in a column
  // at the right (the default) or left, or in a row at the top or bottom.
  if (chart.legend) {
    const RunStyle& ls = chart.legend_style;
    const double row = ls.size_pt * 1.4;
    const std::string& pos = chart.legend_pos;
    // A pie's legend names its categories, other charts' their series.
    std::vector<std::string> keys;
    if (pie) {
      // A pie's legend stops at 256 entries; a category without a name is numbered from 1.
      for (std::size_t c = 0; c < series.front().vals.size() && c < 256; ++c)
        keys.push_back(c < series.front().cats.size() && !series.front().cats[c].empty() ? series.front().cats[c] : std::to_string(c + 1));
    } else {
      for (const auto& se : series) keys.push_back(se.name);
    }
    auto entry = [&](std::size_t i, double x, double y, double width) {
      Drawing::Shape sw;
      sw.x = x, sw.y = y + (row - 5) / 2, sw.w = 5, sw.h = 5, sw.fill = color(i);
      out->shapes.push_back(sw);
      add_text(*out, x + 7, y, width - 7, row, VAlign::Top, label(keys[i], ls, Align::Left));
    };
    if (pos == "b" || pos == "t") {
      // Entries side by side, each as wide as its name, centred.
      std::vector<double> widths;
      double total = 0;
      // Each entry's width is 7 points for the swatch and gap, the name's width, and 8 points
      // after it. The row is centred, but it never starts left of the padding, so a row too wide
      // runs off the right.
      for (const auto& key : keys) total += widths.emplace_back(7 + text_width(key, ls) + 8);
      double x = std::max(pad, (w - total) / 2);
      const double y = pos == "b" ? bottom - row : top;
      for (std::size_t i = 0; i < keys.size(); ++i) entry(i, x, y, widths[i]), x += widths[i];
      if (pos == "b") bottom -= row + 4;
      else top += row + 4;
    } else {
      // A column legend is at most 80 points or a quarter of the width, and is centred in the
      // height left; for example, three entries at 10 points are 42 tall.
      double lw = std::min(80.0, w / 4), lh = row * keys.size();
      double ly = top + std::max(0.0, (bottom - top - lh) / 2);
      const double lx = pos == "l" ? left : right - lw;
      for (std::size_t i = 0; i < keys.size(); ++i) entry(i, lx, ly + i * row, lw);
      if (pos == "l") left += lw + pad;
      else right -= lw + pad;
    }
  }
  if (pie) {
    // A pie: the first series' values as wedges clockwise from twelve
    // o'clock, one colour for each category (the legend names the categories).
    const Chart::Series& s = series.front();
    double total = 0;
    for (double v : s.vals) total += std::max(0.0, v);
    const double d = std::min(right - left, bottom - top - 4);
    // A pie with no positive value, or narrower than 10 points, gets no wedges.
    if (total <= 0 || d < 10) return out;
    double at = 0;
    for (std::size_t c = 0; c < s.vals.size(); ++c) {
      if (s.vals[c] <= 0) continue;
      Drawing::Shape wedge;
      wedge.geometry = Drawing::Geometry::Wedge;
      wedge.x = left + (right - left - d) / 2, wedge.y = top + 4 + (bottom - top - 4 - d) / 2, wedge.w = wedge.h = d;
      // Start and end are fractions of a full turn: values 1 and 3 give wedges 0–0.25 and 0.25–1.
      // Values at or below zero are skipped and left out of the total.
      wedge.start = at, wedge.end = at + s.vals[c] / total, at = wedge.end;
      wedge.fill = color(c);
      out->shapes.push_back(wedge);
      if (s.show_values) {
        // The middle angle in radians is (start + end) / 2 × 2π. The label centres 35% of the
        // diameter from the middle, with sin for x and minus cos for y, so zero is at the top and
        // angles go clockwise.
        const double mid = (wedge.start + wedge.end) * std::numbers::pi;
        const double cx = wedge.x + d / 2 + std::sin(mid) * d * 0.35, cy = wedge.y + d / 2 - std::cos(mid) * d * 0.35;
        add_text(*out, cx - 20, cy - text.size_pt * 0.7, 40, text.size_pt * 1.4, VAlign::Top, label(number_text(s.vals[c]), text, Align::Center));
      }
    }
    return out;
  }
  // Value scale from zero to a round maximum.
  std::size_t ncat = 0;
  // The category count is the longest of any series' values or category names.
  for (const auto& s : series) ncat = std::max({ncat, s.vals.size(), s.cats.size()});
  double hi = 0, lo = 0;
  // Stacked charts sum the positive and the negative values of each category apart, so the scale
  // covers the tallest stack each way. Other charts take the single extremes. Because hi and lo
  // start at 0, the scale always includes zero.
  for (std::size_t c = 0; c < ncat; ++c) {
    double sum_pos = 0, sum_neg = 0;
    for (const auto& s : series) {
      double v = c < s.vals.size() ? s.vals[c] : 0;
      if (stacked) (v > 0 ? sum_pos : sum_neg) += v;
      else hi = std::max(hi, v), lo = std::min(lo, v);
    }
    if (stacked) hi = std::max(hi, sum_pos), lo = std::min(lo, sum_neg);
  }
  // All-zero data gets a scale from 0 to 1.
  if (hi - lo <= 0) hi = 1;
  // The step is a quarter of the range, rounded up to 1, 2, 5 or 10 times a power of ten. With hi
  // 37 and lo 0, raw is 9.25, so the step is 10, the scale runs 0 to 40 and there are 4 ticks.
  double raw = (hi - lo) / 4, mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = raw / mag <= 1 ? mag : raw / mag <= 2 ? 2 * mag : raw / mag <= 5 ? 5 * mag : 10 * mag;
  double vmin = std::floor(lo / step) * step, vmax = std::ceil(hi / step) * step;
  if (vmax <= vmin) vmax = vmin + step;
  const int ticks = static_cast<int>(std::lround((vmax - vmin) / step));
  // Axis labels: values on the left (or below, for horizontal bars), categories
  // opposite; a deleted axis shows none and takes no room.
  const bool value_labels = chart.value_labels, cat_labels = chart.cat_labels;
  const RunStyle& value_text = chart.value_style;
  const RunStyle& cat_text = chart.cat_style;
  const double label_h = std::max(value_text.size_pt, cat_text.size_pt) * 1.4;
  const double label_w = 24;
  const bool room_left = horizontal ? cat_labels : value_labels, room_below = horizontal ? value_labels : cat_labels;
  // Horizontal bars keep 60 points on the left for category names, which are drawn 57 wide.
  // Upright charts keep 24 points there for value labels.
  double pl = left + (room_left ? (horizontal ? 60 : label_w) : 0), pr = right, pt = top + 4, pb = bottom - (room_below ? label_h : 0);
  const std::vector<std::string>& cats = series.front().cats;
  auto cat_name = [&](std::size_t c) { return c < cats.size() && !cats[c].empty() ? cats[c] : std::to_string(c + 1); };
  // Category labels wider than their band slant at 45 degrees (as Word does),
  // and the plot gives up the height the slanted labels take.
  const double band = (horizontal ? pb - pt : pr - pl) / std::max<std::size_t>(ncat, 1);
  double widest = 0;
  for (std::size_t c = 0; c < ncat && !horizontal && cat_labels; ++c) widest = std::max(widest, text_width(cat_name(c), cat_text));
  const bool slant = !horizontal && cat_labels && widest > band;
  // A label slanted at 45 degrees reaches down by (width + font size) × √½. A widest label of 40
  // at 10 points takes about 35.4, so the plot's bottom rises by about 39.4.
  if (slant) pb = bottom - (widest + cat_text.size_pt) * std::sqrt(0.5) - 4;
  if (pr - pl < 10 || pb - pt < 10) return out;
  Border grid;
  grid.width_pt = 0.5;
  grid.color = "D9D9D9";
  // No more than 51 gridlines and value labels are drawn, whatever the tick count.
  for (int k = 0; k <= ticks && k <= 50; ++k) {
    double v = vmin + k * step;
    if (!horizontal) {
      // Values map linearly, with vmin on the plot's bottom edge and vmax on its top.
      double y = pb - (v - vmin) / (vmax - vmin) * (pb - pt);
      if (chart.gridlines) out->lines.push_back({pl, y, pr, y, grid});
      if (value_labels) add_text(*out, left, y - label_h / 2, label_w - 3, label_h, VAlign::Top, label(number_text(v), value_text, Align::Right));
    } else {
      double x = pl + (v - vmin) / (vmax - vmin) * (pr - pl);
      if (chart.gridlines) out->lines.push_back({x, pt, x, pb, grid});
      if (value_labels) add_text(*out, x - 15, pb + 2, 30, label_h, VAlign::Top, label(number_text(v), value_text, Align::Center));
    }
  }
  for (std::size_t c = 0; c < ncat && cat_labels; ++c) {
    const std::string name = cat_name(c);
    if (!horizontal) add_text(*out, pl + c * band, pb + 2, band, label_h, VAlign::Top, label(name, cat_text, Align::Center), slant);
    else add_text(*out, left, pt + c * band + band / 2 - label_h / 2, 57, label_h, VAlign::Top, label(name, cat_text, Align::Right));
  }
  // The fraction of the scale at v: 0 at vmin, 1 at vmax.
  auto at = [&](double v) { return (v - vmin) / (vmax - vmin); };
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& s = series[i];
    if (lines) {
      Border stroke;
      stroke.width_pt = 2;
      stroke.color = color(i);
      // Segments join the centres of neighbouring category bands; only categories within ncat are
      // drawn.
      for (std::size_t c = 1; c < s.vals.size() && c < ncat; ++c) {
        double x1 = pl + (c - 0.5) * band, x2 = pl + (c + 0.5) * band;
        out->lines.push_back({x1, pb - at(s.vals[c - 1]) * (pb - pt), x2, pb - at(s.vals[c]) * (pb - pt), stroke});
      }
      for (std::size_t c = 0; s.show_values && c < s.vals.size() && c < ncat; ++c) {
        // The value above its point.
        double x = pl + (c + 0.5) * band, y = pb - at(s.vals[c]) * (pb - pt);
        add_text(*out, x - band / 2, y - label_h - 2, band, label_h, VAlign::Top, label(number_text(s.vals[c]), value_text, Align::Center));
      }
      continue;
    }
    // Bars: side by side in each category (Word's 150% gap), or stacked.
    const double group = band / (1.5 + (stacked ? 1 : series.size()));
    for (std::size_t c = 0; c < s.vals.size() && c < ncat; ++c) {
      double base = 0;
      if (stacked) {
        // The base sums the earlier series' values on the same side of zero as this one (zero
        // counts with the negatives), so positive and negative stacks grow apart.
        for (std::size_t j = 0; j < i; ++j) {
          double v = c < series[j].vals.size() ? series[j].vals[c] : 0;
          if ((v > 0) == (s.vals[c] > 0)) base += v;
        }
      }
      double a0 = at(base), a1 = at(base + s.vals[c]);
      Drawing::Shape bar;
      bar.fill = color(i);
      double slot = c * band + 0.75 * group + (stacked ? 0 : i * group);
      if (!horizontal) {
        bar.x = pl + slot, bar.w = group;
        // Since y grows downward, the bar's top is the larger of the two scale fractions.
        bar.y = pb - std::max(a0, a1) * (pb - pt), bar.h = std::fabs(a1 - a0) * (pb - pt);
      } else {
        bar.y = pt + slot, bar.h = group;
        bar.x = pl + std::min(a0, a1) * (pr - pl), bar.w = std::fabs(a1 - a0) * (pr - pl);
      }
      out->shapes.push_back(bar);
      if (s.show_values) {
        // The value just outside the bar's end (inside it, for stacked bars).
        const std::string v = number_text(s.vals[c]);
        const bool up = s.vals[c] >= 0;
        if (!horizontal) {
          // The label goes above a positive bar, below a negative one, or centred inside a stacked
          // one; its box is a band wider than the bar.
          double y = stacked ? bar.y + (bar.h - label_h) / 2 : up ? bar.y - label_h : bar.y + bar.h;
          add_text(*out, bar.x - band / 2, y, bar.w + band, label_h, VAlign::Top, label(v, value_text, Align::Center));
        } else {
          // A positive bar's label starts 2 points right of its end; a negative bar's label is
          // right-aligned in a 30-point box ending 2 points before its start.
          double x = stacked ? bar.x + bar.w / 2 - 15 : up ? bar.x + bar.w + 2 : bar.x - 32;
          add_text(*out, x, bar.y + bar.h / 2 - label_h / 2, 30, label_h, VAlign::Top,
                   label(v, value_text, stacked ? Align::Center : up ? Align::Left : Align::Right));
        }
      }
    }
  }
  Border axis;
  axis.width_pt = 0.75;
  axis.color = "868686";
  // The axis is drawn last, over the bars and gridlines, along the plot's bottom edge, or along
  // its left edge for horizontal bars.
  if (!horizontal) out->lines.push_back({pl, pb, pr, pb, axis});
  else out->lines.push_back({pl, pt, pl, pb, axis});
  return out;
}

}  // namespace docx2pdf::detail
