// Font set-up for the renderer: one Pango font map whose fontconfig
// configuration also holds the application's font folder.
#pragma once

#include <string>

typedef struct _PangoFontMap PangoFontMap;

namespace docx2pdf {

// The font map for conversions taking their fonts first from `dir` (empty:
// fontconfig's own only); owned by the process, one per folder.
PangoFontMap* font_map(const std::string& dir);

// Makes the font map for `dir` and loads the usual body-text faces, ahead of a conversion.
void prepare_font_map(const std::string& dir);

// Office family name -> family list for Pango, using the metric-compatible
// substitutes we ship (Calibri -> Carlito, ...) and a generic fallback.
std::string map_family(const std::string& office_name);

}  // namespace docx2pdf
