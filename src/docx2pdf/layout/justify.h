// Internal to layout: how a shaped line takes up the room its alignment
// leaves: wider spaces, letters set apart, or Arabic joins drawn longer
// (kashida, with the tatweel's glyph).
#pragma once

#include <pango/pango.h>

#include <string_view>
#include <vector>

namespace docx2pdf::detail {

// Where each word of text[from, to) takes its kashida, by the usual order of
// preference (after a tatweel the writer typed; after seen or sad; before a
// final teh marbuta, heh or dal; before a final alef, tah, lam, kaf or gaf;
// before a medial beh that a final reh or yeh follows; before a final waw,
// ain, qaf or feh; before any other final letter), the latest place of the
// best kind: the byte offset of the letter the lengthened join leads into.
// Words are separated by white space; one without a join gets none.
std::vector<int> kashida_points(std::string_view text, int from, int to);

// Lengthens the joins into the letters at `points` that lie in right-to-left
// runs of the line, each by an even share of `extra` and at most `cap` (Pango
// units; 0: no limit), with as many tatweel glyphs of the run's font as that
// needs. Returns the room taken.
int lengthen_joins(PangoLayoutLine* line, const std::vector<int>& points, int extra, int cap);

// Widens the line's spaces before text[content_end] by `extra` in all.
void stretch_spaces(PangoLayoutLine* line, const char* text, int content_end, int extra, int spaces);

// Sets the clusters of left-to-right runs before text[content_end] apart by
// `extra` in all, none after the last. Returns the room taken: none when
// nothing can be set apart.
int space_letters(PangoLayoutLine* line, int content_end, int extra);

}  // namespace docx2pdf::detail
