// Plays an Enhanced Metafile (EMF) picture into Cairo as vector drawing: the
// common records of clip art, logos and pasted charts (polygons, lines,
// curves, rectangles, ellipses, paths, pens and brushes, bitmaps, text),
// nothing else.
#pragma once

#include <cairo.h>

#include <string>

typedef struct _PangoFontMap PangoFontMap;

namespace docx2pdf {

struct EmfPicture {
  cairo_surface_t* surface = nullptr;  // a recording surface; nullptr: nothing to draw
  double width = 0, height = 0;        // the picture's frame, in the surface's units
};

// The caller owns the returned surface. Damaged or unknown records end the
// playback; a picture that drew nothing gives no surface. Text takes its
// fonts from `fonts` (nullptr: text is left out).
EmfPicture play_emf(const std::string& bytes, PangoFontMap* fonts);

// Plays the picture straight onto `cr`, its frame spanning (0, 0) to the
// size play_emf gives, in `cr`'s user space: for scales at which Cairo cannot
// replay the recorded picture.
void draw_emf(cairo_t* cr, const std::string& bytes, PangoFontMap* fonts);

}  // namespace docx2pdf
