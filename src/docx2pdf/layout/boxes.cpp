/*
 * Turns placed boxes into page items. Lines emit shading, text, ruby, pictures, leaders and
 * paragraph borders; bordered spacing carries the box's sides on. Table rows emit cell fills, then
 * cell content, then cell borders and the table frame, so borders are added after the fills and
 * content they lie over. emit_boxes stacks a list of boxes downward by box_height, which for a row
 * is its natural height. RowBox::take splits a row at a page's foot: it moves each cell's leading
 * boxes that fit into a new piece and leaves the rest in the original row, clearing that row's top
 * spacing and top frame border.
 */
#include "docx2pdf/layout/boxes.h"

namespace docx2pdf::detail {

namespace {

// Absent borders add nothing, so callers pass every side without checking it first.
void border_stroke(Page& page, const Border& b, double x1, double y1, double x2, double y2) {
  if (!b.present()) return;
  page.items.push_back(StrokeItem{x1, y1, x2, y2, b.width_pt, rgb_from_hex(b.color), StrokeStyle::Solid});
}

}  // namespace

void LineBox::emit(Page& page, double x0, double y0, double h) const {
  (void)h;
  // The shading spans shade_x to shade_x + shade_w from the box's left and the line box's full
  // height, not just the text's extent.
  if (!shading.empty()) page.items.push_back(FillItem{x0 + shade_x, y0, shade_w, height, rgb_from_hex(shading)});
  page.items.push_back(TextItem{x0 + x, y0 + baseline, line});
  for (const auto& a : annotations) page.items.push_back(TextItem{x0 + x + a.dx, y0 + baseline + a.dy, a.line});
  for (const auto& p : pictures) {
    // A picture stands on the baseline: one 20 points tall on a baseline 15 below the box's top
    // starts 5 points above that top.
    double px = x0 + x + p.dx, py = y0 + baseline - p.h;
    if (p.art) {
      // A drawing's items are kept relative to its own top left, so each one is translated to the
      // picture's place.
      for (const auto& item : *p.art) page.items.push_back(translated(item, px, py));
    } else {
      page.items.push_back(PictureItem{px, py, p.w, p.h, p.image});
    }
  }
  for (const auto& l : leaders) {
    if (l.kind == Leader::Dot) {
      // Dots fall every 3 points from 2 points inside the span to 2 before its end; a span from 10
      // to 20 gets dots at 12 and 15.
      for (double dx = l.from + 2; dx < l.to - 2; dx += 3) page.items.push_back(DotItem{x0 + dx, y0 + baseline - 0.7, 0.6, {}});
      continue;
    }
    // Underscore leaders sit 1 point below the baseline and the others 3 points above it; hyphen
    // leaders are dashed.
    double y = l.kind == Leader::Underscore ? y0 + baseline + 1 : y0 + baseline - 3;
    page.items.push_back(StrokeItem{x0 + l.from + 1, y, x0 + l.to - 1, y, 0.5, {},
                                    l.kind == Leader::Hyphen ? StrokeStyle::Dashed : StrokeStyle::Solid});
  }
  if (borders) {
    const ParaStyle& b = *borders;
    double l = x0 + shade_x, r = x0 + shade_x + shade_w;
    if (first_line) {
      const Border& top = between_on_top ? b.border_between : b.border_top;
      // The top edge is moved down by half the stroke width so the whole stroke stays inside the
      // line's box.
      double y = y0 + top.width_pt / 2;
      border_stroke(page, top, l, y, r, y);
    }
    if (last_line) {
      double y = y0 + height - b.border_bottom.width_pt / 2;
      border_stroke(page, b.border_bottom, l, y, r, y);
    }
    // The sides are stroked on every line, 4 points outside the shading, so the lines of one
    // paragraph join into unbroken sides.
    border_stroke(page, b.border_left, l - 4, y0, l - 4, y0 + height);
    border_stroke(page, b.border_right, r + 4, y0, r + 4, y0 + height);
  }
}

void BoxedSpace::emit(Page& page, double x0, double y0, double h) const {
  // A space with no height draws nothing.
  if (!borders || h <= 0) return;
  const double l = x0 + shade_x, r = x0 + shade_x + shade_w;
  border_stroke(page, borders->border_left, l - 4, y0, l - 4, y0 + h);
  border_stroke(page, borders->border_right, r + 4, y0, r + 4, y0 + h);
}

// Each side is stroked centred on the rectangle's edge, so half its width falls outside the
// rectangle.
void outline_rect(Page& page, double x, double y, double w, double h, const Border& b) {
  border_stroke(page, b, x, y, x + w, y);
  border_stroke(page, b, x, y + h, x + w, y + h);
  border_stroke(page, b, x, y, x, y + h);
  border_stroke(page, b, x + w, y, x + w, y + h);
}

// Each box is given its own height, and the next box starts directly below it.
void emit_boxes(Page& page, const BoxList& boxes, double x, double y) {
  for (const auto& b : boxes) {
    double h = box_height(*b);
    b->emit(page, x, y, h);
    y += h;
  }
}

// All fills go down before any content or border, so a neighbouring cell's fill cannot cover a
// border drawn earlier.
void RowBox::emit(Page& page, double x0, double y0, double h) const {
  for (const auto& c : cells) {
    // A cell that continues a merge draws no fill; the first cell's fill already reaches down
    // through span_extra.
    if (c.shading.empty() || c.merged_below) continue;
    const double top = y0 + c.gap_top, bottom = y0 + h + c.span_extra - c.gap_bottom;
    page.items.push_back(FillItem{x0 + c.x, top, c.w, bottom - top, rgb_from_hex(c.shading)});
  }
  for (const auto& c : cells) {
    double ch = c.content_height(), ah = h + c.span_extra;
    // Content is aligned within the row plus any merged rows below. With ah 40 and ch 30, Center
    // gives dy 5 and Bottom gives 10. Content taller than the cell clamps to 0, so it starts at
    // the top.
    double dy = c.valign == VAlign::Center ? (ah - ch) / 2 : c.valign == VAlign::Bottom ? (ah - ch) : 0;
    dy = std::max(0.0, dy);
    // In an exact-height row each cell is clipped to the row's height, so content that overflows
    // is cut off.
    if (exact) page.items.push_back(ClipItem{x0 + c.x, y0, c.w, h});
    emit_boxes(page, c.boxes, x0 + c.x, y0 + dy + c.pad_top);
    if (exact) page.items.push_back(UnclipItem{});
  }
  for (const auto& c : cells) {
    double l = x0 + c.x, r = x0 + c.x + c.w, ah = h + c.span_extra;
    if (c.separate) {
      // Each side lies inside the cell's box, between the spacing above and below it.
      const double t = y0 + c.gap_top, b = y0 + ah - c.gap_bottom;
      const double top = t + c.top.width_pt / 2, bottom = b - c.bottom.width_pt / 2;
      const double left = l + c.left.width_pt / 2, right = r - c.right.width_pt / 2;
      border_stroke(page, c.top, l, top, r, top);
      border_stroke(page, c.bottom, l, bottom, r, bottom);
      border_stroke(page, c.left, left, t, left, b);
      border_stroke(page, c.right, right, t, right, b);
      continue;
    }
    // Without cell spacing the top border lies half its width inside the row. The bottom border
    // lies inside the row, or, when bottom_inside is false, hangs into the row below.
    const double top = y0 + c.top.width_pt / 2;
    const double bottom = c.bottom_inside ? y0 + ah - c.bottom.width_pt / 2 : y0 + ah + c.bottom.width_pt / 2;
    border_stroke(page, c.top, l, top, r, top);
    border_stroke(page, c.bottom, l, bottom, r, bottom);
    border_stroke(page, c.left, l, y0, l, y0 + ah);
    border_stroke(page, c.right, r, y0, r, y0 + ah);
  }
  if (frame) {
    const double l = x0 + frame->x, r = l + frame->w;
    border_stroke(page, frame->top, l, y0 + frame->top.width_pt / 2, r, y0 + frame->top.width_pt / 2);
    border_stroke(page, frame->bottom, l, y0 + h - frame->bottom.width_pt / 2, r, y0 + h - frame->bottom.width_pt / 2);
    border_stroke(page, frame->left, l + frame->left.width_pt / 2, y0, l + frame->left.width_pt / 2, y0 + h);
    border_stroke(page, frame->right, r - frame->right.width_pt / 2, y0, r - frame->right.width_pt / 2, y0 + h);
  }
}

// Each cell is filled from its front boxes until the next box does not fit in avail. The piece
// keeps every cell's geometry and borders, including cells that got no content, so the piece's row
// stays whole.
std::unique_ptr<RowBox> RowBox::take(double avail, bool force) {
  auto piece = std::make_unique<RowBox>();
  bool any = false;
  for (auto& c : cells) {
    CellBox pc;
    pc.x = c.x;
    pc.w = c.w;
    pc.shading = c.shading;
    pc.top = c.top;
    pc.left = c.left;
    pc.right = c.right;
    pc.bottom = c.bottom;
    pc.pad_top = c.pad_top;
    pc.gap_top = c.gap_top;
    pc.separate = c.separate;
    pc.bottom_inside = c.bottom_inside;
    // Both paddings count against the room: with 4 points each and avail 30, a cell takes boxes up
    // to 22 points in all.
    double used = c.pad_top + c.pad_bottom;
    while (!c.boxes.empty()) {
      Box& b = *c.boxes.front();
      double h = box_height(b);
      // kEps lets a box that fits except for rounding still go into the piece.
      if (used + h <= avail + kEps) {
        used += h;
        pc.boxes.push_back(std::move(c.boxes.front()));
        c.boxes.erase(c.boxes.begin());
        continue;
      }
      // A nested table row that does not fit whole is split in turn with the room that is left.
      // Force passes down only while this cell's piece is still empty, and both halves then get
      // their heights recomputed.
      if (b.kind == Kind::Row) {
        auto& nested = static_cast<RowBox&>(b);
        if (!nested.cant_split && !nested.exact) {
          auto sub = nested.take(avail - used, force && pc.boxes.empty());
          if (sub) {
            sub->height = sub->natural();
            nested.height = nested.natural();
            pc.boxes.push_back(std::move(sub));
            if (nested.empty()) c.boxes.erase(c.boxes.begin());
          }
        }
      }
      // With force set and nothing taken, the first box moves whatever its height, so a box taller
      // than the page still gets placed.
      if (pc.boxes.empty() && force && !c.boxes.empty()) {
        pc.boxes.push_back(std::move(c.boxes.front()));
        c.boxes.erase(c.boxes.begin());
      }
      break;
    }
    // Once a cell has given content, its top padding and spacing belong to the piece, and the rest
    // starts flush on the next page.
    if (!pc.boxes.empty()) {
      any = true;
      c.pad_top = 0;
      c.gap_top = 0;
    }
    piece->cells.push_back(std::move(pc));
  }
  if (!any) return nullptr;  // the row moves on whole, its spacing with it
  if (frame) {
    // The piece ends at the page's foot; the table's top stays with the piece.
    piece->frame = frame;
    piece->frame->bottom = Border{};
    frame->top = Border{};
  }
  // Leading spacing of what is left does not carry onto the next page.
  for (auto& c : cells) {
    while (!c.boxes.empty() && c.boxes.front()->kind == Kind::Space) c.boxes.erase(c.boxes.begin());
  }
  return piece;
}

}  // namespace docx2pdf::detail
