// Diagrams and charts as vector artwork: a diagram's stored drawing part
// (shapes with their text), a chart's plot drawn from its cached values.
#include <cstdio>
#include <numbers>

#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

struct Hsl {
  double h, s, l;
};

Hsl to_hsl(double r, double g, double b) {
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2, h = 0, s = 0;
  if (mx > mn) {
    double d = mx - mn;
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
  }
  return {h, s, l};
}

double hue(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

std::string hex_of(double r, double g, double b) {
  char buf[8];
  auto c = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", c(r), c(g), c(b));
  return buf;
}

// Applies DrawingML's colour transforms (tint, shade, lumMod, lumOff, satMod).
std::string transform(const std::string& hex, const xml_node& color) {
  unsigned long v = parse_hex(hex);
  double r = ((v >> 16) & 0xFF) / 255.0, g = ((v >> 8) & 0xFF) / 255.0, b = (v & 0xFF) / 255.0;
  for (xml_node m : color.children()) {
    std::string_view n = m.name();
    double f = parse_number(attr(m, "val"), 100000) / 100000.0;
    if (n == "a:tint") {
      r = 1 - (1 - r) * f, g = 1 - (1 - g) * f, b = 1 - (1 - b) * f;
    } else if (n == "a:shade") {
      r *= f, g *= f, b *= f;
    } else if (n == "a:lumMod" || n == "a:lumOff" || n == "a:satMod") {
      Hsl hsl = to_hsl(r, g, b);
      if (n == "a:lumMod") hsl.l = std::clamp(hsl.l * f, 0.0, 1.0);
      if (n == "a:lumOff") hsl.l = std::clamp(hsl.l + f, 0.0, 1.0);
      if (n == "a:satMod") hsl.s = std::clamp(hsl.s * f, 0.0, 1.0);
      double q = hsl.l < 0.5 ? hsl.l * (1 + hsl.s) : hsl.l + hsl.s - hsl.l * hsl.s, p = 2 * hsl.l - q;
      if (hsl.s == 0) r = g = b = hsl.l;
      else r = hue(p, q, hsl.h + 1.0 / 3), g = hue(p, q, hsl.h), b = hue(p, q, hsl.h - 1.0 / 3);
    }
  }
  return hex_of(r, g, b);
}

double emu(const xml_node& n, const char* name) { return std::clamp(parse_number(attr(n, name)) / kEmuPerPt, -20000.0, 20000.0); }

// A chart's on/off element: present and on, its value true when left out.
bool chart_flag(const xml_node& n) { return n && (!has_attr(n, "val") || is_true_attr(n, "val")); }

// "1.5" for 1.5, "4" for 4.0: axis labels as a spreadsheet shows them.
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

std::string Builder::color_of(const xml_node& parent) const {
  if (!parent) return {};
  if (xml_node c = parent.child("a:srgbClr")) return transform(color_value(attr(c, "val")).empty() ? "000000" : attr(c, "val"), c);
  if (xml_node c = parent.child("a:sysClr")) return transform(color_value(attr(c, "lastClr")).empty() ? "000000" : attr(c, "lastClr"), c);
  if (xml_node c = parent.child("a:schemeClr")) {
    static const std::map<std::string, std::string> alias = {{"tx1", "dk1"}, {"bg1", "lt1"}, {"tx2", "dk2"}, {"bg2", "lt2"}};
    std::string name = attr(c, "val");
    if (auto a = alias.find(name); a != alias.end()) name = a->second;
    auto it = theme_colors_.find(name);
    return transform(it == theme_colors_.end() ? (name.rfind("lt", 0) == 0 ? "FFFFFF" : "000000") : it->second, c);
  }
  if (xml_node c = parent.child("a:prstClr")) return transform(attr(c, "val") == "white" ? "FFFFFF" : "000000", c);
  return {};
}

RunStyle Builder::chart_text_style(const xml_node& def, RunStyle base) const {
  if (!def) return base;
  if (has_attr(def, "sz")) base.size_pt = base.size_cs_pt = std::clamp(parse_number(attr(def, "sz"), 1000) / 100, 1.0, 400.0);
  if (has_attr(def, "b")) base.bold = is_true_attr(def, "b");
  if (has_attr(def, "i")) base.italic = is_true_attr(def, "i");
  if (std::string c = color_of(def.child("a:solidFill")); !c.empty()) base.color = c;
  // "+mn-lt" and "+mj-lt" name the theme's fonts.
  std::string face = attr(def.child("a:latin"), "typeface");
  if (face == "+mn-lt") face = minor_font_;
  else if (face == "+mj-lt") face = major_font_;
  if (!face.empty()) base.font = face;
  return base;
}

namespace {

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

std::shared_ptr<Drawing> Builder::read_diagram(const xml_node& graphic_data, double, double) {
  const Rels& rels = part_stack_.back().rels;
  auto data_rel = rels.find(attr(graphic_data.child("dgm:relIds"), "r:dm"));
  if (data_rel == rels.end() || data_rel->second.external) return nullptr;
  const XmlDoc* data = load(data_rel->second.target, false);
  if (!data) return nullptr;
  // The data part names the stored drawing, by a relationship of the part
  // holding the diagram.
  std::vector<xml_node> ext;
  collect_nodes((*data)->document_element(), "dsp:dataModelExt", ext, true);
  if (ext.empty()) return nullptr;
  auto drawing_rel = rels.find(attr(ext[0], "relId"));
  if (drawing_rel == rels.end() || drawing_rel->second.external) return nullptr;
  const XmlDoc* drawing = load(drawing_rel->second.target, false);
  if (!drawing) return nullptr;

  auto out = std::make_shared<Drawing>();
  std::vector<xml_node> shapes;
  collect_nodes((*drawing)->document_element(), "dsp:sp", shapes, true);
  for (const auto& sp : shapes) {
    xml_node pr = sp.child("dsp:spPr");
    xml_node xfrm = pr.child("a:xfrm");
    Drawing::Shape s;
    s.x = emu(xfrm.child("a:off"), "x"), s.y = emu(xfrm.child("a:off"), "y");
    s.w = std::max(0.0, emu(xfrm.child("a:ext"), "cx")), s.h = std::max(0.0, emu(xfrm.child("a:ext"), "cy"));
    std::string geom = attr(pr.child("a:prstGeom"), "prst");
    s.geometry = geom == "roundRect" ? Drawing::Geometry::RoundRect
                 : geom == "ellipse" ? Drawing::Geometry::Ellipse
                 : geom == "rightArrow" ? Drawing::Geometry::RightArrow
                                        : Drawing::Geometry::Rect;
    if (xml_node f = pr.child("a:solidFill")) s.fill = color_of(f);
    else if (xml_node g = pr.child("a:gradFill")) s.fill = color_of(g.child("a:gsLst").child("a:gs"));
    else if (!pr.child("a:noFill")) s.fill = color_of(sp.child("dsp:style").child("a:fillRef"));
    if (xml_node ln = pr.child("a:ln"); ln && ln.child("a:solidFill")) {
      s.outline.width_pt = has_attr(ln, "w") ? std::clamp(emu(ln, "w"), 0.25, 20.0) : 0.75;
      s.outline.color = color_of(ln.child("a:solidFill"));
    }
    out->shapes.push_back(s);

    xml_node body = sp.child("dsp:txBody");
    if (!body) continue;
    xml_node tx = sp.child("dsp:txXfrm") ? sp.child("dsp:txXfrm") : xfrm;
    xml_node bp = body.child("a:bodyPr");
    auto inset = [&](const char* name, double dflt) { return has_attr(bp, name) ? emu(bp, name) : dflt; };
    Drawing::Text t;
    t.x = emu(tx.child("a:off"), "x") + inset("lIns", 7.2);
    t.y = emu(tx.child("a:off"), "y") + inset("tIns", 3.6);
    t.w = std::max(4.0, emu(tx.child("a:ext"), "cx") - inset("lIns", 7.2) - inset("rIns", 7.2));
    t.h = std::max(0.0, emu(tx.child("a:ext"), "cy") - inset("tIns", 3.6) - inset("bIns", 3.6));
    std::string anchor = attr(bp, "anchor");
    t.valign = anchor == "ctr" ? VAlign::Center : anchor == "b" ? VAlign::Bottom : VAlign::Top;
    std::string font_color = color_of(sp.child("dsp:style").child("a:fontRef"));
    for (xml_node ap : body.children("a:p")) {
      RunStyle rs;
      rs.font = minor_font_.empty() ? "Calibri" : minor_font_;
      rs.size_pt = rs.size_cs_pt = 11;
      rs.color = font_color;
      std::string algn = attr(ap.child("a:pPr"), "algn");
      Align align = algn == "ctr" ? Align::Center : algn == "r" ? Align::Right : algn == "just" ? Align::Justify : Align::Left;
      auto p = std::make_shared<Paragraph>();
      p->style.align = align;
      p->style.widow_control = false;
      for (xml_node r : ap.children("a:r")) {
        RunStyle s2 = rs;
        xml_node rpr = r.child("a:rPr");
        if (has_attr(rpr, "sz")) s2.size_pt = s2.size_cs_pt = std::clamp(parse_number(attr(rpr, "sz"), 1100) / 100, 1.0, 400.0);
        s2.bold = is_true_attr(rpr, "b");
        s2.italic = is_true_attr(rpr, "i");
        if (std::string c = color_of(rpr.child("a:solidFill")); !c.empty()) s2.color = c;
        Inline i;
        i.text = clean_text(r.child("a:t").text().get());
        i.style = s2;
        p->mark = s2;
        p->inlines.push_back(std::move(i));
      }
      if (p->inlines.empty()) continue;
      Block b;
      b.para = p;
      t.blocks.push_back(std::move(b));
    }
    if (!t.blocks.empty()) out->texts.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<Drawing> Builder::read_chart(const xml_node& graphic_data, double w, double h) {
  const Rels& rels = part_stack_.back().rels;
  auto rel = rels.find(attr(graphic_data.child("c:chart"), "r:id"));
  if (rel == rels.end() || rel->second.external) return nullptr;
  const XmlDoc* part = load(rel->second.target, false);
  if (!part) return nullptr;
  xml_node chart = (*part)->document_element().child("c:chart");
  if (!chart) return nullptr;
  xml_node plot = chart.child("c:plotArea");

  struct Series {
    std::string name;
    std::vector<std::string> cats;
    std::vector<double> vals;
    bool show_values = false;  // data labels with the values
  };
  // Data labels: the series' own c:dLbls, else its chart group's.
  auto shows_values = [](const xml_node& dlbls, bool inherited) {
    xml_node v = dlbls.child("c:showVal");
    return v ? chart_flag(v) : inherited;
  };
  auto points = [](const xml_node& ref) {
    std::vector<std::pair<int, std::string>> pts;
    xml_node cache = ref.child("c:strRef").child("c:strCache");
    if (!cache) cache = ref.child("c:numRef").child("c:numCache");
    if (!cache) cache = ref.child("c:strLit") ? ref.child("c:strLit") : ref.child("c:numLit");
    for (xml_node pt : cache.children("c:pt")) pts.emplace_back(parse_int(attr(pt, "idx"), 0, 0, 10000), pt.child("c:v").text().get());
    return pts;
  };
  std::vector<Series> series;
  bool lines = false, horizontal = false, stacked = false, pie = false;
  for (xml_node group : plot.children()) {
    std::string_view n = group.name();
    if (n.size() < 7 || n.substr(n.size() - 5) != "Chart") continue;
    lines = lines || n == "c:lineChart" || n == "c:scatterChart" || n == "c:radarChart";
    pie = pie || n == "c:pieChart" || n == "c:pie3DChart" || n == "c:doughnutChart" || n == "c:ofPieChart";
    horizontal = horizontal || attr(group.child("c:barDir"), "val") == "bar";
    std::string grouping = attr(group.child("c:grouping"), "val");
    stacked = stacked || grouping == "stacked" || grouping == "percentStacked";
    const bool group_values = shows_values(group.child("c:dLbls"), false);
    for (xml_node ser : group.children("c:ser")) {
      if (series.size() >= 32) break;
      Series s;
      s.show_values = !chart_flag(ser.child("c:dLbls").child("c:delete")) && shows_values(ser.child("c:dLbls"), group_values);
      auto name = points(ser.child("c:tx"));
      s.name = name.empty() ? "Series " + std::to_string(series.size() + 1) : name.front().second;
      for (auto& [i, v] : points(ser.child("c:cat"))) {
        if (i < 1000) s.cats.resize(std::max<std::size_t>(s.cats.size(), static_cast<std::size_t>(i) + 1)), s.cats[static_cast<std::size_t>(i)] = v;
      }
      for (auto& [i, v] : points(ser.child("c:val"))) {
        if (i < 1000) s.vals.resize(std::max<std::size_t>(s.vals.size(), static_cast<std::size_t>(i) + 1)), s.vals[static_cast<std::size_t>(i)] = parse_number(v);
      }
      series.push_back(std::move(s));
    }
  }
  auto out = std::make_shared<Drawing>();
  xml_node space = (*part)->document_element();
  // The chart area: white, framed unless its shape properties say otherwise
  // (a chart without them takes the application's default frame).
  {
    xml_node sp = space.child("c:spPr");
    Drawing::Shape area;
    area.w = w, area.h = h;
    area.fill = sp.child("a:noFill") ? "" : sp.child("a:solidFill") ? color_of(sp.child("a:solidFill")) : "FFFFFF";
    xml_node ln = sp.child("a:ln");
    if (!sp || (ln && !ln.child("a:noFill"))) {
      area.outline.width_pt = has_attr(ln, "w") ? std::clamp(emu(ln, "w"), 0.25, 20.0) : 0.75;
      std::string c = color_of(ln.child("a:solidFill"));
      area.outline.color = c.empty() ? "D9D9D9" : c;
    }
    out->shapes.push_back(area);
  }
  if (series.empty()) return out;

  // Text without properties of its own takes the chart's (c:txPr), else
  // 10 pt in the theme's text colour, as Word draws it.
  RunStyle text;
  text.font = minor_font_.empty() ? "Calibri" : minor_font_;
  text.size_pt = text.size_cs_pt = 10;
  auto dk1 = theme_colors_.find("dk1");
  text.color = dk1 == theme_colors_.end() ? "000000" : dk1->second;
  text = chart_text_style(space.child("c:txPr").child("a:p").child("a:pPr").child("a:defRPr"), text);
  auto own_text = [&](const xml_node& element) {
    return chart_text_style(element.child("c:txPr").child("a:p").child("a:pPr").child("a:defRPr"), text);
  };
  const double pad = 7;
  double top = pad, right = w - pad, bottom = h - pad, left = pad;
  // Title at the top: its own text, rich or a cell's cached value. A title
  // without text shows the series' name when there is one series, else
  // "Chart Title"; a chart without a title element whose automatic title is
  // kept (c:autoTitleDeleted val=0) shows its one series' name.
  std::string title;
  xml_node title_node = chart.child("c:title");
  std::vector<xml_node> runs;
  collect_nodes(title_node, "a:t", runs, true);
  for (const auto& r : runs) title += r.text().get();
  if (title.empty()) {
    for (xml_node pt : title_node.child("c:tx").child("c:strRef").child("c:strCache").children("c:pt")) title += pt.child("c:v").text().get();
  }
  if (title.empty() && title_node) title = series.size() == 1 ? series[0].name : "Chart Title";
  xml_node auto_deleted = chart.child("c:autoTitleDeleted");
  if (title.empty() && !title_node && auto_deleted && !chart_flag(auto_deleted) && series.size() == 1) title = series[0].name;
  if (!title.empty()) {
    RunStyle ts = text;
    ts.size_pt = ts.size_cs_pt = 14;
    ts = chart_text_style(chart.child("c:title").child("c:tx").child("c:rich").child("a:p").child("a:pPr").child("a:defRPr"), ts);
    add_text(*out, pad, top, w - 2 * pad, ts.size_pt * 1.4, VAlign::Top, label(title, ts, Align::Center));
    top += ts.size_pt * 1.4 + 4;
  }
  // The legend: a swatch and the series' name for each series, in a column
  // at the right (the default) or left, or in a row at the top or bottom.
  static const char* kAccents[] = {"accent1", "accent2", "accent3", "accent4", "accent5", "accent6"};
  // Without a theme, the accents of Office's default one.
  static const char* kDefaultAccents[] = {"4F81BD", "C0504D", "9BBB59", "8064A2", "4BACC6", "F79646"};
  auto color = [&](std::size_t i) {
    auto it = theme_colors_.find(kAccents[i % 6]);
    return it == theme_colors_.end() ? std::string(kDefaultAccents[i % 6]) : it->second;
  };
  if (xml_node legend = chart.child("c:legend")) {
    const RunStyle ls = own_text(legend);
    const double row = ls.size_pt * 1.4;
    const std::string pos = attr(legend.child("c:legendPos"), "val");
    // A pie's legend names its categories, other charts' their series.
    std::vector<std::string> keys;
    if (pie) {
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
      // Entries side by side, each as wide as its name needs, centred.
      std::vector<double> widths;
      double total = 0;
      for (const auto& key : keys) total += widths.emplace_back(7 + key.size() * ls.size_pt * 0.5 + 8);
      double x = std::max(pad, (w - total) / 2);
      const double y = pos == "b" ? bottom - row : top;
      for (std::size_t i = 0; i < keys.size(); ++i) entry(i, x, y, widths[i]), x += widths[i];
      if (pos == "b") bottom -= row + 4;
      else top += row + 4;
    } else {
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
    const Series& s = series.front();
    double total = 0;
    for (double v : s.vals) total += std::max(0.0, v);
    const double d = std::min(right - left, bottom - top - 4);
    if (total <= 0 || d < 10) return out;
    double at = 0;
    for (std::size_t c = 0; c < s.vals.size(); ++c) {
      if (s.vals[c] <= 0) continue;
      Drawing::Shape wedge;
      wedge.geometry = Drawing::Geometry::Wedge;
      wedge.x = left + (right - left - d) / 2, wedge.y = top + 4 + (bottom - top - 4 - d) / 2, wedge.w = wedge.h = d;
      wedge.start = at, wedge.end = at + s.vals[c] / total, at = wedge.end;
      wedge.fill = color(c);
      out->shapes.push_back(wedge);
      if (s.show_values) {
        const double mid = (wedge.start + wedge.end) * std::numbers::pi;
        const double cx = wedge.x + d / 2 + std::sin(mid) * d * 0.35, cy = wedge.y + d / 2 - std::cos(mid) * d * 0.35;
        add_text(*out, cx - 20, cy - text.size_pt * 0.7, 40, text.size_pt * 1.4, VAlign::Top, label(number_text(s.vals[c]), text, Align::Center));
      }
    }
    return out;
  }
  // Value scale from zero to a round maximum.
  std::size_t ncat = 0;
  for (const auto& s : series) ncat = std::max({ncat, s.vals.size(), s.cats.size()});
  double hi = 0, lo = 0;
  for (std::size_t c = 0; c < ncat; ++c) {
    double sum_pos = 0, sum_neg = 0;
    for (const auto& s : series) {
      double v = c < s.vals.size() ? s.vals[c] : 0;
      if (stacked) (v > 0 ? sum_pos : sum_neg) += v;
      else hi = std::max(hi, v), lo = std::min(lo, v);
    }
    if (stacked) hi = std::max(hi, sum_pos), lo = std::min(lo, sum_neg);
  }
  if (hi - lo <= 0) hi = 1;
  double raw = (hi - lo) / 4, mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = raw / mag <= 1 ? mag : raw / mag <= 2 ? 2 * mag : raw / mag <= 5 ? 5 * mag : 10 * mag;
  double vmin = std::floor(lo / step) * step, vmax = std::ceil(hi / step) * step;
  if (vmax <= vmin) vmax = vmin + step;
  const int ticks = static_cast<int>(std::lround((vmax - vmin) / step));
  // Axis labels: values on the left (or below, for horizontal bars), categories
  // opposite; a deleted axis (c:delete) shows none and takes no room.
  xml_node val_ax = plot.child("c:valAx"), cat_ax = plot.child("c:catAx");
  const bool value_labels = !chart_flag(val_ax.child("c:delete"));
  const bool cat_labels = !chart_flag(cat_ax.child("c:delete"));
  const RunStyle value_text = own_text(val_ax);
  const RunStyle cat_text = own_text(cat_ax);
  const double label_h = std::max(value_text.size_pt, cat_text.size_pt) * 1.4;
  const double label_w = 24;
  const bool room_left = horizontal ? cat_labels : value_labels, room_below = horizontal ? value_labels : cat_labels;
  double pl = left + (room_left ? (horizontal ? 60 : label_w) : 0), pr = right, pt = top + 4, pb = bottom - (room_below ? label_h : 0);
  const std::vector<std::string>& cats = series.front().cats;
  auto cat_name = [&](std::size_t c) { return c < cats.size() && !cats[c].empty() ? cats[c] : std::to_string(c + 1); };
  // Category labels wider than their band slant at 45 degrees (as Word does),
  // and the plot gives up the height the slanted labels take.
  const double band = (horizontal ? pb - pt : pr - pl) / std::max<std::size_t>(ncat, 1);
  auto est_width = [&](const std::string& name) { return name.size() * cat_text.size_pt * 0.5; };
  double widest = 0;
  for (std::size_t c = 0; c < ncat; ++c) widest = std::max(widest, est_width(cat_name(c)));
  const bool slant = !horizontal && cat_labels && widest > band;
  if (slant) pb = bottom - (widest + cat_text.size_pt) * std::sqrt(0.5) - 4;
  if (pr - pl < 10 || pb - pt < 10) return out;
  Border grid;
  grid.width_pt = 0.5;
  grid.color = "D9D9D9";
  // Gridlines only where the value axis asks for them (c:majorGridlines).
  const bool gridlines = static_cast<bool>(val_ax.child("c:majorGridlines"));
  for (int k = 0; k <= ticks && k <= 50; ++k) {
    double v = vmin + k * step;
    if (!horizontal) {
      double y = pb - (v - vmin) / (vmax - vmin) * (pb - pt);
      if (gridlines) out->lines.push_back({pl, y, pr, y, grid});
      if (value_labels) add_text(*out, left, y - label_h / 2, label_w - 3, label_h, VAlign::Top, label(number_text(v), value_text, Align::Right));
    } else {
      double x = pl + (v - vmin) / (vmax - vmin) * (pr - pl);
      if (gridlines) out->lines.push_back({x, pt, x, pb, grid});
      if (value_labels) add_text(*out, x - 15, pb + 2, 30, label_h, VAlign::Top, label(number_text(v), value_text, Align::Center));
    }
  }
  for (std::size_t c = 0; c < ncat && cat_labels; ++c) {
    const std::string name = cat_name(c);
    if (!horizontal) add_text(*out, pl + c * band, pb + 2, band, label_h, VAlign::Top, label(name, cat_text, Align::Center), slant);
    else add_text(*out, left, pt + c * band + band / 2 - label_h / 2, 57, label_h, VAlign::Top, label(name, cat_text, Align::Right));
  }
  auto at = [&](double v) { return (v - vmin) / (vmax - vmin); };
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& s = series[i];
    if (lines) {
      Border stroke;
      stroke.width_pt = 2;
      stroke.color = color(i);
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
          double y = stacked ? bar.y + (bar.h - label_h) / 2 : up ? bar.y - label_h : bar.y + bar.h;
          add_text(*out, bar.x - band / 2, y, bar.w + band, label_h, VAlign::Top, label(v, value_text, Align::Center));
        } else {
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
  if (!horizontal) out->lines.push_back({pl, pb, pr, pb, axis});
  else out->lines.push_back({pl, pt, pl, pb, axis});
  return out;
}

}  // namespace docx2pdf::read
