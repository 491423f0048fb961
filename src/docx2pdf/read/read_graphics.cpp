// Diagrams as vector artwork (a diagram's stored drawing part, shapes with
// their text), and charts as what they plot, from their cached values.
#include <cstdio>
#include <numbers>

#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

// Colour as hue, saturation and lightness, each from 0 to 1; hue is a fraction of a full turn
// rather than degrees.
struct Hsl {
  double h, s, l;
};

// RGB to HSL on channels in 0..1. For r=1, g=0.5, b=0: mx=1, mn=0, l=0.5, s=1/(1+0)=1, and since
// red is largest h=(0.5-0)/1=0.5, which divided by 6 is about 0.083. A grey (mx equal to mn) keeps
// h and s at 0.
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

// HSL-to-RGB helper: gives one channel from the lower and upper bounds p and q at hue offset t. It
// first wraps t into 0..1, so the ±1/3 offsets used for red and blue stay in range.
double hue(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

// Channels are clamped to 0..1 before scaling, so transforms that overshoot still give valid
// bytes. For example, 0.5 becomes 127.5, rounds to 128 and prints as "80". The buffer holds six
// uppercase hex digits and the terminator.
std::string hex_of(double r, double g, double b) {
  char buf[8];
  auto c = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", c(r), c(g), c(b));
  return buf;
}

// Applies DrawingML's colour transforms (tint, shade, lumMod, lumOff, satMod).
std::string transform(const std::string& hex, const xml_node& color) {
  // hex is split into channels in 0..1. The colour element's children are then applied in document
  // order, each working on the result of the one before.
  unsigned long v = parse_hex(hex);
  double r = ((v >> 16) & 0xFF) / 255.0, g = ((v >> 8) & 0xFF) / 255.0, b = (v & 0xFF) / 255.0;
  for (xml_node m : color.children()) {
    std::string_view n = m.name();
    // Modifier values are in thousandths of a percent, so val=75000 gives f=0.75.
    double f = parse_number(attr(m, "val"), 100000) / 100000.0;
    if (n == "a:tint") {
      // Tint moves each channel toward white: r=0 with f=0.4 becomes 1-1*0.4=0.6. Shade, in the
      // next branch, scales toward black.
      r = 1 - (1 - r) * f, g = 1 - (1 - g) * f, b = 1 - (1 - b) * f;
    } else if (n == "a:shade") {
      r *= f, g *= f, b *= f;
    } else if (n == "a:lumMod" || n == "a:lumOff" || n == "a:satMod") {
      // Lightness and saturation modifiers convert to HSL and back to RGB. Any other child, such
      // as alpha, leaves the colour as it is.
      Hsl hsl = to_hsl(r, g, b);
      // lumMod scales lightness and lumOff adds to it, each clamped to 0..1. For example, l=0.4
      // with lumMod 75000 gives 0.3, and a following lumOff 25000 child then gives 0.55.
      if (n == "a:lumMod") hsl.l = std::clamp(hsl.l * f, 0.0, 1.0);
      if (n == "a:lumOff") hsl.l = std::clamp(hsl.l + f, 0.0, 1.0);
      if (n == "a:satMod") hsl.s = std::clamp(hsl.s * f, 0.0, 1.0);
      // q and p are the upper and lower channel bounds for the new lightness. A zero saturation
      // skips them and gives a plain grey of that lightness.
      double q = hsl.l < 0.5 ? hsl.l * (1 + hsl.s) : hsl.l + hsl.s - hsl.l * hsl.s, p = 2 * hsl.l - q;
      if (hsl.s == 0) r = g = b = hsl.l;
      else r = hue(p, q, hsl.h + 1.0 / 3), g = hue(p, q, hsl.h), b = hue(p, q, hsl.h - 1.0 / 3);
    }
  }
  return hex_of(r, g, b);
}

// Converts an EMU attribute to points and bounds the result to ±20000 pt, so absurd offsets or
// sizes stay finite.
double emu(const xml_node& n, const char* name) { return std::clamp(parse_number(attr(n, name)) / kEmuPerPt, -20000.0, 20000.0); }

// A chart's on/off element: present and on, its value true when left out.
bool chart_flag(const xml_node& n) { return n && (!has_attr(n, "val") || is_true_attr(n, "val")); }


}  // namespace

// Takes the first colour choice found under parent, in the order sRGB, system, scheme, preset, and
// applies its transforms. An empty result means no colour was given, and callers then keep their
// default.
std::string Builder::color_of(const xml_node& parent) const {
  if (!parent) return {};
  // An sRGB value that color_value rejects falls back to black, which is still transformed. A
  // system colour uses its stored lastClr.
  if (xml_node c = parent.child("a:srgbClr")) return transform(color_value(attr(c, "val")).empty() ? "000000" : attr(c, "val"), c);
  if (xml_node c = parent.child("a:sysClr")) return transform(color_value(attr(c, "lastClr")).empty() ? "000000" : attr(c, "lastClr"), c);
  if (xml_node c = parent.child("a:schemeClr")) {
    // Text and background scheme names map onto the theme's dark and light slots.
    static const std::map<std::string, std::string> alias = {{"tx1", "dk1"}, {"bg1", "lt1"}, {"tx2", "dk2"}, {"bg2", "lt2"}};
    std::string name = attr(c, "val");
    if (auto a = alias.find(name); a != alias.end()) name = a->second;
    auto it = theme_colors_.find(name);
    // A scheme colour missing from the theme falls back by name. For example, "bg1" becomes "lt1"
    // and, if that is absent, white; any other name, such as accent1, becomes black.
    return transform(it == theme_colors_.end() ? (name.rfind("lt", 0) == 0 ? "FFFFFF" : "000000") : it->second, c);
  }
  // Only "white" is recognised among preset colours; every other preset name is read as black.
  if (xml_node c = parent.child("a:prstClr")) return transform(attr(c, "val") == "white" ? "FFFFFF" : "000000", c);
  return {};
}

// Overlays a DrawingML default run properties element onto base. Attributes that are absent keep
// base's values, so a chart-wide style can be passed on as the base for each element's style.
RunStyle Builder::chart_text_style(const xml_node& def, RunStyle base) const {
  if (!def) return base;
  // sz is in hundredths of a point: 1800 gives 18 pt. The result is bounded to 1..400.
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

// Follows two relationships of the part holding the diagram: dgm:relIds r:dm leads to the data
// part, then the data part's dsp:dataModelExt relId leads to the stored drawing. A missing or
// external link, or a part that fails to load, returns null.
std::shared_ptr<Drawing> Builder::read_diagram(const xml_node& graphic_data, double, double) {
  const Rels& rels = part_stack_.back().rels;
  auto data_rel = rels.find(attr(graphic_data.child("dgm:relIds"), "r:dm"));
  if (data_rel == rels.end() || data_rel->second.external) return nullptr;
  const XmlDoc* data = load(data_rel->second.target, false);
  if (!data) return nullptr;
  // The data part names the stored drawing, by a relationship of the part
  // holding the diagram.
  std::vector<xml_node> ext;
  // Only the first extension element found is used.
  collect_nodes((*data)->document_element(), "dsp:dataModelExt", ext, true);
  if (ext.empty()) return nullptr;
  auto drawing_rel = rels.find(attr(ext[0], "relId"));
  if (drawing_rel == rels.end() || drawing_rel->second.external) return nullptr;
  const XmlDoc* drawing = load(drawing_rel->second.target, false);
  if (!drawing) return nullptr;

  auto out = std::make_shared<Drawing>();
  std::vector<xml_node> shapes;
  // Every dsp:sp in the drawing is taken, in document order. Each one adds one shape and at most
  // one text box.
  collect_nodes((*drawing)->document_element(), "dsp:sp", shapes, true);
  for (const auto& sp : shapes) {
    xml_node pr = sp.child("dsp:spPr");
    xml_node xfrm = pr.child("a:xfrm");
    Drawing::Shape s;
    s.x = emu(xfrm.child("a:off"), "x"), s.y = emu(xfrm.child("a:off"), "y");
    // Sizes are floored at 0, while offsets may be negative.
    s.w = std::max(0.0, emu(xfrm.child("a:ext"), "cx")), s.h = std::max(0.0, emu(xfrm.child("a:ext"), "cy"));
    std::string geom = attr(pr.child("a:prstGeom"), "prst");
    // Preset geometries other than these three become plain rectangles.
    s.geometry = geom == "roundRect" ? Drawing::Geometry::RoundRect
                 : geom == "ellipse" ? Drawing::Geometry::Ellipse
                 : geom == "rightArrow" ? Drawing::Geometry::RightArrow
                                        : Drawing::Geometry::Rect;
    // Fill precedence is an explicit solid fill, then the first stop of a gradient, then the
    // style's fill reference. With noFill the fill stays unset.
    if (xml_node f = pr.child("a:solidFill")) s.fill = color_of(f);
    else if (xml_node g = pr.child("a:gradFill")) s.fill = color_of(g.child("a:gsLst").child("a:gs"));
    else if (!pr.child("a:noFill")) s.fill = color_of(sp.child("dsp:style").child("a:fillRef"));
    // An outline is read only when the line has a solid fill. Its width defaults to 0.75 pt and is
    // bounded to 0.25..20 pt.
    if (xml_node ln = pr.child("a:ln"); ln && ln.child("a:solidFill")) {
      s.outline.width_pt = has_attr(ln, "w") ? std::clamp(emu(ln, "w"), 0.25, 20.0) : 0.75;
      s.outline.color = color_of(ln.child("a:solidFill"));
    }
    out->shapes.push_back(s);

    xml_node body = sp.child("dsp:txBody");
    if (!body) continue;
    // Text goes in dsp:txXfrm, the drawing's own text rectangle, when there is one; otherwise it
    // uses the shape's bounds.
    xml_node tx = sp.child("dsp:txXfrm") ? sp.child("dsp:txXfrm") : xfrm;
    xml_node bp = body.child("a:bodyPr");
    // Insets default to 7.2 pt left and right and 3.6 pt top and bottom. For a 100 pt wide box
    // with default insets, t.w = 100-7.2-7.2 = 85.6 pt; the width never drops below 4 pt.
    auto inset = [&](const char* name, double dflt) { return has_attr(bp, name) ? emu(bp, name) : dflt; };
    Drawing::Text t;
    t.x = emu(tx.child("a:off"), "x") + inset("lIns", 7.2);
    t.y = emu(tx.child("a:off"), "y") + inset("tIns", 3.6);
    t.w = std::max(4.0, emu(tx.child("a:ext"), "cx") - inset("lIns", 7.2) - inset("rIns", 7.2));
    t.h = std::max(0.0, emu(tx.child("a:ext"), "cy") - inset("tIns", 3.6) - inset("bIns", 3.6));
    std::string anchor = attr(bp, "anchor");
    t.valign = anchor == "ctr" ? VAlign::Center : anchor == "b" ? VAlign::Bottom : VAlign::Top;
    // The style's font reference colour is the starting colour of every run, and a run's own solid
    // fill replaces it.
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
      // Only a:r children add text. Each run starts from the paragraph defaults above, not from
      // the previous run.
      for (xml_node r : ap.children("a:r")) {
        RunStyle s2 = rs;
        xml_node rpr = r.child("a:rPr");
        if (has_attr(rpr, "sz")) s2.size_pt = s2.size_cs_pt = std::clamp(parse_number(attr(rpr, "sz"), 1100) / 100, 1.0, 400.0);
        // Bold and italic come from the run's own properties alone.
        s2.bold = is_true_attr(rpr, "b");
        s2.italic = is_true_attr(rpr, "i");
        if (std::string c = color_of(rpr.child("a:solidFill")); !c.empty()) s2.color = c;
        Inline i;
        i.text = clean_text(r.child("a:t").text().get());
        i.style = s2;
        // The paragraph mark takes the style of the last run.
        p->mark = s2;
        p->inlines.push_back(std::move(i));
      }
      // Paragraphs without runs are skipped, so empty lines leave no gap. A shape whose paragraphs
      // are all empty gets no text box.
      if (p->inlines.empty()) continue;
      Block b;
      b.para = p;
      t.blocks.push_back(std::move(b));
    }
    if (!t.blocks.empty()) out->texts.push_back(std::move(t));
  }
  return out;
}

// Resolves c:chart r:id to the chart part and fills a Chart from the values cached there: series
// per plot group, the chart area, default and per-element text styles, title, legend, axes and a
// six-colour palette. A missing or external link, an unloadable part or a part without c:chart
// gives null.
std::shared_ptr<Chart> Builder::read_chart(const xml_node& graphic_data) {
  const Rels& rels = part_stack_.back().rels;
  auto rel = rels.find(attr(graphic_data.child("c:chart"), "r:id"));
  if (rel == rels.end() || rel->second.external) return nullptr;
  const XmlDoc* part = load(rel->second.target, false);
  if (!part) return nullptr;
  xml_node chart = (*part)->document_element().child("c:chart");
  if (!chart) return nullptr;
  xml_node plot = chart.child("c:plotArea");

  auto out = std::make_shared<Chart>();
  // Data labels: the series' own c:dLbls, else its chart group's.
  auto shows_values = [](const xml_node& dlbls, bool inherited) {
    // A series' own showVal wins over its group's. Without one the inherited value stands, so a
    // chart with no label elements anywhere shows no values.
    xml_node v = dlbls.child("c:showVal");
    return v ? chart_flag(v) : inherited;
  };
  // Reads a reference's cached points as (index, text) pairs. It prefers a string cache, then a
  // number cache, then string or number literals; idx is bounded to 0..10000.
  auto points = [](const xml_node& ref) {
    std::vector<std::pair<int, std::string>> pts;
    xml_node cache = ref.child("c:strRef").child("c:strCache");
    if (!cache) cache = ref.child("c:numRef").child("c:numCache");
    if (!cache) cache = ref.child("c:strLit") ? ref.child("c:strLit") : ref.child("c:numLit");
    for (xml_node pt : cache.children("c:pt")) pts.emplace_back(parse_int(attr(pt, "idx"), 0, 0, 10000), pt.child("c:v").text().get());
    return pts;
  };
  std::vector<Chart::Series>& series = out->series;
  for (xml_node group : plot.children()) {
    std::string_view n = group.name();
    // Plot groups are the children whose names end in "Chart", such as c:barChart, so axes and
    // layout are skipped.
    if (n.size() < 7 || n.substr(n.size() - 5) != "Chart") continue;
    // Flags accumulate across groups, so a chart mixing a bar group with a line group is marked as
    // lines and keeps any bar direction too.
    out->lines = out->lines || n == "c:lineChart" || n == "c:scatterChart" || n == "c:radarChart";
    out->pie = out->pie || n == "c:pieChart" || n == "c:pie3DChart" || n == "c:doughnutChart" || n == "c:ofPieChart";
    out->horizontal = out->horizontal || attr(group.child("c:barDir"), "val") == "bar";
    std::string grouping = attr(group.child("c:grouping"), "val");
    out->stacked = out->stacked || grouping == "stacked" || grouping == "percentStacked";
    const bool group_values = shows_values(group.child("c:dLbls"), false);
    for (xml_node ser : group.children("c:ser")) {
      // At most 32 series are read in total, across all groups.
      if (series.size() >= 32) break;
      Chart::Series s;
      // A delete element inside the series' own dLbls hides its values whatever showVal says.
      s.show_values = !chart_flag(ser.child("c:dLbls").child("c:delete")) && shows_values(ser.child("c:dLbls"), group_values);
      auto name = points(ser.child("c:tx"));
      // Unnamed series are numbered across the whole chart, so the third series read becomes
      // "Series 3".
      s.name = name.empty() ? "Series " + std::to_string(series.size() + 1) : name.front().second;
      for (auto& [i, v] : points(ser.child("c:cat"))) {
        // Each point lands at its idx; indices above 999 are ignored, and the vector is resized to
        // fill gaps. For example, a first point with idx 2 makes cats three long, with the first
        // two entries empty.
        if (i < 1000) s.cats.resize(std::max<std::size_t>(s.cats.size(), static_cast<std::size_t>(i) + 1)), s.cats[static_cast<std::size_t>(i)] = v;
      }
      for (auto& [i, v] : points(ser.child("c:val"))) {
        if (i < 1000) s.vals.resize(std::max<std::size_t>(s.vals.size(), static_cast<std::size_t>(i) + 1)), s.vals[static_cast<std::size_t>(i)] = parse_number(v);
      }
      series.push_back(std::move(s));
    }
  }
  xml_node space = (*part)->document_element();
  // The chart area: white, framed unless its shape properties say otherwise
  // (a chart without them takes the application's default frame).
  {
    xml_node sp = space.child("c:spPr");
    // noFill gives an empty area fill, a solid fill gives its colour, and anything else gives
    // white.
    out->area_fill = sp.child("a:noFill") ? "" : sp.child("a:solidFill") ? color_of(sp.child("a:solidFill")) : "FFFFFF";
    xml_node ln = sp.child("a:ln");
    // The area gets an outline when there is no c:spPr at all, or when its a:ln exists without
    // noFill; a c:spPr without a:ln gives none. The outline is grey D9D9D9 unless the line has a
    // solid colour.
    if (!sp || (ln && !ln.child("a:noFill"))) {
      out->area_outline.width_pt = has_attr(ln, "w") ? std::clamp(emu(ln, "w"), 0.25, 20.0) : 0.75;
      std::string c = color_of(ln.child("a:solidFill"));
      out->area_outline.color = c.empty() ? "D9D9D9" : c;
    }
  }

  // Text without properties of its own takes the chart's (c:txPr), else
  // 10 pt in the theme's text colour, as Word draws it.
  RunStyle text;
  text.font = minor_font_.empty() ? "Calibri" : minor_font_;
  text.size_pt = text.size_cs_pt = 10;
  auto dk1 = theme_colors_.find("dk1");
  text.color = dk1 == theme_colors_.end() ? "000000" : dk1->second;
  // Chart-wide text properties override the defaults. own_text then layers each element's own txPr
  // on top of that result.
  text = chart_text_style(space.child("c:txPr").child("a:p").child("a:pPr").child("a:defRPr"), text);
  out->text = text;
  auto own_text = [&](const xml_node& element) {
    return chart_text_style(element.child("c:txPr").child("a:p").child("a:pPr").child("a:defRPr"), text);
  };
  // Title: its own text, rich or a cell's cached value. A title without text
  // shows the series' name when there is one series, else "Chart Title"; a
  // chart without a title element whose automatic title is kept
  // (c:autoTitleDeleted val=0) shows its one series' name.
  std::string& title = out->title;
  xml_node title_node = chart.child("c:title");
  std::vector<xml_node> runs;
  collect_nodes(title_node, "a:t", runs, true);
  // Title text joins every a:t under the title with no separators. Only when that is empty is the
  // cell's cached value used.
  for (const auto& r : runs) title += r.text().get();
  if (title.empty()) {
    for (xml_node pt : title_node.child("c:tx").child("c:strRef").child("c:strCache").children("c:pt")) title += pt.child("c:v").text().get();
  }
  // For example, a c:title with no text and two series shows "Chart Title"; with no series the
  // title stays empty.
  if (title.empty() && title_node && !series.empty()) title = series.size() == 1 ? series[0].name : "Chart Title";
  xml_node auto_deleted = chart.child("c:autoTitleDeleted");
  if (title.empty() && !title_node && auto_deleted && !chart_flag(auto_deleted) && series.size() == 1) title = series[0].name;
  out->title_style = text;
  // The title starts from the chart's text style at 14 pt, and its rich text defaults then apply.
  out->title_style.size_pt = out->title_style.size_cs_pt = 14;
  out->title_style =
      chart_text_style(title_node.child("c:tx").child("c:rich").child("a:p").child("a:pPr").child("a:defRPr"), out->title_style);
  if (xml_node legend = chart.child("c:legend")) {
    out->legend = true;
    out->legend_style = own_text(legend);
    // legend_pos keeps the raw value, which is empty when c:legendPos is missing.
    out->legend_pos = attr(legend.child("c:legendPos"), "val");
  }
  // Axis labels: a deleted axis (c:delete) shows none; gridlines only where
  // the value axis asks for them (c:majorGridlines).
  xml_node val_ax = plot.child("c:valAx"), cat_ax = plot.child("c:catAx");
  // Only the first value axis and the first category axis are read. A chart lacking one keeps that
  // axis's labels on and its style equal to the chart text.
  out->value_labels = !chart_flag(val_ax.child("c:delete"));
  out->cat_labels = !chart_flag(cat_ax.child("c:delete"));
  out->gridlines = static_cast<bool>(val_ax.child("c:majorGridlines"));
  out->value_style = own_text(val_ax);
  out->cat_style = own_text(cat_ax);
  // The theme's accents in turn; without a theme, those of Office's default one.
  static const char* kAccents[] = {"accent1", "accent2", "accent3", "accent4", "accent5", "accent6"};
  static const char* kDefaultAccents[] = {"4F81BD", "C0504D", "9BBB59", "8064A2", "4BACC6", "F79646"};
  // The palette runs from accent1 to accent6, and each missing theme slot is replaced on its own.
  for (int i = 0; i < 6; ++i) {
    auto it = theme_colors_.find(kAccents[i]);
    out->colors.push_back(it == theme_colors_.end() ? std::string(kDefaultAccents[i]) : it->second);
  }
  return out;
}

}  // namespace docx2pdf::read
