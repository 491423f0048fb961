// Floating objects: DrawingML anchors, absolutely positioned VML shapes and
// frames, with where they stand, how text wraps around them and what they hold.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

namespace {

double emu(const xml_node& n, const char* name) { return std::clamp(parse_number(attr(n, name)) / kEmuPerPt, -20000.0, 20000.0); }
double emu_text(const xml_node& n) { return std::clamp(parse_number(n.text().get()) / kEmuPerPt, -20000.0, 20000.0); }

// The same mapping serves both axes: left, top and inside map to Start; right, bottom and outside
// map to End. Anything else gives None, and the offset then decides the position.
FloatAlign align_of(std::string_view v) {
  if (v == "left" || v == "top" || v == "inside") return FloatAlign::Start;
  if (v == "center") return FloatAlign::Center;
  if (v == "right" || v == "bottom" || v == "outside") return FloatAlign::End;
  return FloatAlign::None;
}

// Every margin variant collapses to the plain margin, and any unlisted value counts as the column.
FloatRef h_ref_of(std::string_view v) {
  if (v == "page") return FloatRef::Page;
  if (v == "margin" || v == "leftMargin" || v == "rightMargin" || v == "insideMargin" || v == "outsideMargin") return FloatRef::Margin;
  return FloatRef::Column;  // column, character, text
}

FloatRef v_ref_of(std::string_view v) {
  if (v == "page") return FloatRef::Page;
  if (v == "margin" || v == "topMargin" || v == "bottomMargin" || v == "insideMargin" || v == "outsideMargin") return FloatRef::Margin;
  return FloatRef::Paragraph;  // paragraph, line, text
}

// "#RRGGBB" (with anything after it) or a few of VML's colour names.
std::string vml_color(std::string v) {
  // Only the six digits after "#" are used, so "#FF0000 [1]" gives "FF0000". The short form "#f0a"
  // doubles each digit to give "ff00aa", and names are matched case-insensitively.
  if (v.size() >= 7 && v[0] == '#') return color_value(v.substr(1, 6));
  if (v.size() == 4 && v[0] == '#') return color_value(std::string{v[1], v[1], v[2], v[2], v[3], v[3]});
  static const std::map<std::string, std::string> names = {{"black", "000000"}, {"white", "FFFFFF"}, {"red", "FF0000"},
                                                           {"green", "008000"}, {"blue", "0000FF"}, {"gray", "808080"}};
  auto it = names.find(lower(v));
  return it == names.end() ? std::string() : it->second;
}

// Only an explicit sRGB colour is read; any other colour form gives an empty string.
std::string drawing_color(const xml_node& fill) { return color_value(attr(fill.child("a:srgbClr"), "val")); }

}  // namespace

// Builds a float from w:framePr. It returns nullptr for a null node and for a drop cap, so those
// paragraphs are not handled as floats here.
std::shared_ptr<Float> frame_of(const xml_node& fp) {
  if (!fp) return nullptr;
  std::string drop = attr(fp, "w:dropCap");
  if (!drop.empty() && drop != "none") return nullptr;
  auto f = std::make_shared<Float>();
  f->w = std::clamp(twips_attr(fp, "w:w"), 0.0, 14400.0);
  std::string rule = attr(fp, "w:hRule");
  double h = std::clamp(twips_attr(fp, "w:h"), 0.0, 14400.0);
  // "exact" fixes the height. "atLeast", or a positive height with no rule, gives a minimum
  // height. "auto" or a zero height leaves the height as it was.
  if (rule == "exact") f->h = h;
  else if (rule == "atLeast" || (rule.empty() && h > 0)) f->h = h, f->h_at_least = true;
  f->x = twips_attr(fp, "w:x");
  f->y = twips_attr(fp, "w:y");
  f->h_align = align_of(attr(fp, "w:xAlign"));
  f->v_align = align_of(attr(fp, "w:yAlign"));
  std::string ha = attr(fp, "w:hAnchor"), va = attr(fp, "w:vAnchor");
  f->h_ref = ha == "page" ? FloatRef::Page : ha == "margin" ? FloatRef::Margin : FloatRef::Column;
  f->v_ref = va == "page" ? FloatRef::Page : va == "margin" ? FloatRef::Margin : FloatRef::Paragraph;
  // A frame is never aligned to its own text: with a text anchor the
  // alignment is ignored, and without an anchor it aligns in the margins.
  if (f->v_align != FloatAlign::None && f->v_ref == FloatRef::Paragraph) {
    if (va.empty()) f->v_ref = FloatRef::Margin;
    else f->v_align = FloatAlign::None;
  }
  std::string wrap = attr(fp, "w:wrap");
  // "notBeside" keeps text above and below, "none" puts no text beside it, and anything else,
  // including no attribute, wraps around.
  f->wrap = wrap == "notBeside" ? FloatWrap::TopAndBottom : wrap == "none" ? FloatWrap::None : FloatWrap::Around;
  f->dist.left = f->dist.right = std::clamp(twips_attr(fp, "w:hSpace"), 0.0, 720.0);
  f->dist.top = f->dist.bottom = std::clamp(twips_attr(fp, "w:vSpace"), 0.0, 720.0);
  return f;
}

std::shared_ptr<Float> Builder::read_anchor(const xml_node& a) {
  auto f = std::make_shared<Float>();
  xml_node ph = a.child("wp:positionH"), pv = a.child("wp:positionV");
  // With simplePos, the simplePos coordinates are absolute on the page and positionH/positionV are
  // ignored.
  if (is_true_attr(a, "simplePos")) {
    f->h_ref = f->v_ref = FloatRef::Page;
    f->x = emu(a.child("wp:simplePos"), "x");
    f->y = emu(a.child("wp:simplePos"), "y");
  } else {
    f->h_ref = h_ref_of(attr(ph, "relativeFrom"));
    f->v_ref = v_ref_of(attr(pv, "relativeFrom"));
    // An align element takes precedence over posOffset on each axis.
    if (xml_node al = ph.child("wp:align")) f->h_align = align_of(al.text().get());
    else f->x = emu_text(ph.child("wp:posOffset"));
    if (xml_node al = pv.child("wp:align")) f->v_align = align_of(al.text().get());
    else f->y = emu_text(pv.child("wp:posOffset"));
  }
  xml_node ext = a.child("wp:extent");
  f->w = std::clamp(emu(ext, "cx"), 0.0, 5000.0);
  f->h = std::clamp(emu(ext, "cy"), 0.0, 5000.0);
  // The wrap starts as None; the last wrap element listed wins, and wrapNone keeps None.
  f->wrap = FloatWrap::None;
  for (xml_node c : a.children()) {
    std::string_view n = c.name();
    if (n == "wp:wrapTopAndBottom") f->wrap = FloatWrap::TopAndBottom;
    else if (n == "wp:wrapSquare" || n == "wp:wrapTight" || n == "wp:wrapThrough") f->wrap = FloatWrap::Around;
  }
  f->dist = {std::clamp(emu(a, "distT"), 0.0, 720.0), std::clamp(emu(a, "distL"), 0.0, 720.0),
             std::clamp(emu(a, "distB"), 0.0, 720.0), std::clamp(emu(a, "distR"), 0.0, 720.0)};
  f->behind = is_true_attr(a, "behindDoc");

  std::vector<xml_node> blips;
  // Only the first blip counts. A picture anchor returns here without reading any text box or
  // shape geometry.
  collect_nodes(a, "a:blip", blips, true);
  if (!blips.empty()) {
    std::string rid = attr(blips[0], "r:embed");
    if (rid.empty()) rid = attr(blips[0], "r:link");
    f->image = image_for(rid, f->w, f->h);
    picture_transform(blips[0], *f->image);
    return f;
  }
  std::vector<xml_node> boxes;
  collect_nodes(a, "w:txbxContent", boxes, true);
  // The text of every text box in the anchor is appended, in document order.
  for (const auto& box : boxes) read_blocks(box, f->blocks, false);
  std::vector<xml_node> shapes;
  collect_nodes(a, "wps:wsp", shapes, true);
  // Shape geometry is read only when the anchor holds exactly one wps:wsp; a group with several
  // shapes keeps just its text.
  if (shapes.size() == 1) {
    xml_node wsp = shapes[0];
    xml_node body = wsp.child("wps:bodyPr");
    auto inset = [&](const char* name, double dflt) { return has_attr(body, name) ? std::clamp(emu(body, name), 0.0, 720.0) : dflt; };
    // Missing insets fall back to 3.6 pt top and bottom and 7.2 pt left and right, which are 0.05
    // and 0.1 inch.
    f->inset = {inset("tIns", 3.6), inset("lIns", 7.2), inset("bIns", 3.6), inset("rIns", 7.2)};
    if (body.child("a:spAutoFit") && !f->blocks.empty()) f->h = 0;  // as tall as its text
    xml_node sp = wsp.child("wps:spPr");
    std::string geom = attr(sp.child("a:prstGeom"), "prst");
    if (xml_node fill = sp.child("a:solidFill")) f->fill = drawing_color(fill);
    // A line or connector gets a stroke even without a solidFill, in which case its colour is
    // empty. Other shapes get an outline only with an explicit solid fill.
    if (xml_node ln = sp.child("a:ln"); ln && !ln.child("a:noFill")) {
      Border b;
      b.width_pt = has_attr(ln, "w") ? std::clamp(emu(ln, "w"), 0.25, 20.0) : 0.75;
      b.color = drawing_color(ln.child("a:solidFill"));
      if (geom == "line" || geom.find("Connector") != std::string::npos) {
        f->line = b;
        xml_node xf = sp.child("a:xfrm");
        // The line rises when exactly one of the two flips is set.
        f->line_rising = is_true_attr(xf, "flipV") != is_true_attr(xf, "flipH");
      } else if (ln.child("a:solidFill")) {
        f->outline = b;
      }
    }
  }
  // A chart or diagram without text of its own keeps its place as a box.
  if (f->blocks.empty() && f->fill.empty() && !f->line.present() && !f->outline.present()) {
    std::string uri = attr(a.child("a:graphic").child("a:graphicData"), "uri");
    xml_node data = a.child("a:graphic").child("a:graphicData");
    bool chart = uri.find("chart") != std::string::npos, diagram = uri.find("diagram") != std::string::npos;
    if (chart || diagram) {
      f->image = image_for("", f->w, f->h);
      if (chart) f->image->chart = read_chart(data);
      else f->image->drawing = read_diagram(data, f->image->width_pt, f->image->height_pt);
    }
  }
  return f;
}

// Maps each directly contained straight connector (type containing _x0000_t32) from the group's
// coordinate space into a w by h box. With coordsize "1000,1000", w 200 pt and a child left of
// 500, the line starts at x = 500 * 0.2 = 100 pt. Nested groups are not visited.
std::shared_ptr<Drawing> Builder::read_vml_group_lines(const xml_node& group, double w, double h) {
  auto pair = [](const std::string& v, double dflt) {
    auto comma = v.find(',');
    double a = parse_number(v.substr(0, comma), dflt);
    double b = comma == std::string::npos ? dflt : parse_number(v.substr(comma + 1), dflt);
    return std::make_pair(a, b);
  };
  auto [ox, oy] = pair(attr(group, "coordorigin"), 0);
  auto [cw, ch] = pair(attr(group, "coordsize"), 1000);
  auto d = std::make_shared<Drawing>();
  // A non-positive or unparsable coordinate size gives an empty drawing; the negated test also
  // catches NaN.
  if (!(cw > 0) || !(ch > 0)) return d;
  const double sx = w / cw, sy = h / ch;
  for (xml_node c : group.children()) {
    std::string type = attr(c, "type");
    bool connector = std::string_view(c.name()) == "v:shape" && type.find("_x0000_t32") != std::string::npos;
    std::string stroked = lower(attr(c, "stroked"));
    if (!connector || stroked == "f" || stroked == "false") continue;
    std::string style = attr(c, "style");
    double x = (parse_number(vml_value(style, "left")) - ox) * sx, y = (parse_number(vml_value(style, "top")) - oy) * sy;
    double lw = parse_number(vml_value(style, "width")) * sx, lh = parse_number(vml_value(style, "height")) * sy;
    std::string flip = vml_value(style, "flip");
    Drawing::Line line;
    // A flip containing "x" or "y" swaps that axis's end points, so the line runs the other
    // diagonal of its box.
    line.x1 = flip.find('x') != std::string::npos ? x + lw : x;
    line.x2 = flip.find('x') != std::string::npos ? x : x + lw;
    line.y1 = flip.find('y') != std::string::npos ? y + lh : y;
    line.y2 = flip.find('y') != std::string::npos ? y : y + lh;
    std::string weight = attr(c, "strokeweight");
    line.stroke.width_pt = weight.empty() ? 0.75 : std::clamp(measure_pt(weight, 1.0 / 96.0 * 72.0), 0.25, 20.0);
    line.stroke.color = has_attr(c, "strokecolor") ? vml_color(attr(c, "strokecolor")) : "000000";
    d->lines.push_back(line);
  }
  return d;
}

std::shared_ptr<Float> Builder::read_vml_float(const xml_node& shape) {
  std::string style = attr(shape, "style");
  // Only absolutely positioned shapes become floats; any other shape gives nullptr.
  if (vml_value(style, "position") != "absolute") return nullptr;
  auto f = std::make_shared<Float>();
  f->w = std::clamp(vml_length(style, "width"), 0.0, 5000.0);
  f->h = std::clamp(vml_length(style, "height"), 0.0, 5000.0);
  // margin-left and left are both offsets, so they add up; the same holds for margin-top and top.
  f->x = vml_length(style, "margin-left") + vml_length(style, "left");
  f->y = vml_length(style, "margin-top") + vml_length(style, "top");
  std::string hr = vml_value(style, "mso-position-horizontal-relative"), vr = vml_value(style, "mso-position-vertical-relative");
  f->h_ref = hr == "page" ? FloatRef::Page : hr == "margin" ? FloatRef::Margin : FloatRef::Column;
  f->v_ref = vr == "page" ? FloatRef::Page : vr == "margin" ? FloatRef::Margin : FloatRef::Paragraph;
  f->h_align = align_of(vml_value(style, "mso-position-horizontal"));
  f->v_align = align_of(vml_value(style, "mso-position-vertical"));
  // A negative z-index places the shape behind the text.
  f->behind = vml_value(style, "z-index").rfind('-', 0) == 0;
  // Without w10:wrap a VML shape stands in front of the text.
  f->wrap = FloatWrap::None;
  for (xml_node c : shape.children()) {
    if (std::string_view(c.name()) != "w10:wrap" && std::string_view(c.name()).find(":wrap") == std::string_view::npos) continue;
    std::string t = attr(c, "type");
    // A wrap of "topAndBottom" keeps text above and below. An absent type or "none" keeps the
    // shape in front, and any other type wraps around. When there are several wrap elements, the
    // last one wins.
    f->wrap = t == "topAndBottom" ? FloatWrap::TopAndBottom : t == "none" || t.empty() ? FloatWrap::None : FloatWrap::Around;
  }
  // A shape with image data becomes a picture and takes no text box, fill or stroke.
  if (xml_node data = shape.child("v:imagedata")) {
    f->image = image_for(attr(data, "r:id"), f->w, f->h);
    return f;
  }
  if (std::string_view(shape.name()) == "v:group") {
    // A group has no outline or fill of its own: its lines are drawn where
    // its coordinate space (coordorigin, coordsize) maps them.
    f->image = image_for("", f->w, f->h);
    f->image->drawing = read_vml_group_lines(shape, f->image->width_pt, f->image->height_pt);
    return f;
  }
  if (xml_node tb = shape.child("v:textbox")) {
    std::vector<xml_node> boxes;
    collect_nodes(tb, "w:txbxContent", boxes, true);
    for (const auto& box : boxes) read_blocks(box, f->blocks, false);
    // A box that fits its shape to the text is as tall as its text, whatever
    // height it was saved with.
    std::string fit = lower(vml_value(attr(tb, "style"), "mso-fit-shape-to-text"));
    if (!f->blocks.empty() && (fit == "t" || fit == "true")) f->h = 0;
    f->inset = {3.6, 7.2, 3.6, 7.2};
    if (std::string in = attr(tb, "inset"); !in.empty()) {
      // The VML order is left, top, right, bottom, so "0,,5pt" gives left 0, keeps top 3.6, sets
      // right to 5 pt and keeps bottom 3.6. Empty entries keep their defaults, and bare numbers
      // are pixels.
      double v[4] = {7.2, 3.6, 7.2, 3.6};  // left, top, right, bottom
      std::size_t start = 0;
      for (int i = 0; i < 4 && start <= in.size(); ++i) {
        auto comma = in.find(',', start);
        std::string part = in.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) v[i] = std::clamp(measure_pt(part, 1.0 / 96.0 * 72.0), 0.0, 720.0);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // The values are reordered to top, left, bottom, right, the order used for the anchor insets
      // and the default above.
      f->inset = {v[1], v[0], v[3], v[2]};
    }
  }
  std::string type = attr(shape, "type");
  bool is_line = std::string_view(shape.name()) == "v:line" || type.find("_x0000_t32") != std::string::npos;
  // A shape is stroked unless stroked is "f" or "false", case-insensitively.
  bool stroked = lower(attr(shape, "stroked")) != "f" && lower(attr(shape, "stroked")) != "false";
  Border stroke;
  std::string weight = attr(shape, "strokeweight");
  stroke.width_pt = weight.empty() ? 0.75 : std::clamp(measure_pt(weight, 1.0 / 96.0 * 72.0), 0.25, 20.0);
  // A missing strokecolor means black; an unrecognised one gives an empty colour.
  stroke.color = has_attr(shape, "strokecolor") ? vml_color(attr(shape, "strokecolor")) : "000000";
  if (is_line) {
    if (stroked) f->line = stroke;
    if (std::string_view(shape.name()) == "v:line") {
      // from="x,y" to="x,y"
      auto point = [&](const char* a) {
        std::string v = attr(shape, a);
        auto comma = v.find(',');
        return std::make_pair(measure_pt(v.substr(0, comma), 1.0 / 96.0 * 72.0),
                              comma == std::string::npos ? 0.0 : measure_pt(v.substr(comma + 1), 1.0 / 96.0 * 72.0));
      };
      auto [x1, y1] = point("from");
      auto [x2, y2] = point("to");
      // A v:line's box spans its from and to points, offset by whatever position the style gave.
      f->x += std::min(x1, x2);
      f->y += std::min(y1, y2);
      f->w = std::fabs(x2 - x1);
      f->h = std::fabs(y2 - y1);
      // The line rises when x and y change in opposite directions: from "0,10" to "10,0" gives 10
      // * -10 < 0.
      f->line_rising = (x2 - x1) * (y2 - y1) < 0;
    }
  } else {
    std::string filled = lower(attr(shape, "filled"));
    // A fill is taken only when fillcolor is given and filled is not "f" or "false".
    if (has_attr(shape, "fillcolor") && filled != "f" && filled != "false") f->fill = vml_color(attr(shape, "fillcolor"));
    // VML strokes every shape, text boxes included, unless told otherwise.
    if (stroked) f->outline = stroke;
  }
  return f;
}

}  // namespace docx2pdf::read
