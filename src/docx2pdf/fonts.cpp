#include "docx2pdf/fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <map>
#include <mutex>


namespace docx2pdf {

PangoFontMap* font_map(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, PangoFontMap*> maps;  // kept for the process: fontconfig set-up is slow
  std::lock_guard<std::mutex> lock(mu);
  auto it = maps.find(dir);
  if (it != maps.end()) return it->second;
  PangoFontMap* fm = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (fm && PANGO_IS_FC_FONT_MAP(fm)) {
    // With a folder of its own the renderer sees those fonts and no other:
    // the same PDF on every machine, and none of the system's fonts (a
    // desktop has hundreds, CJK collections of 20 MB among them) to load or
    // embed. The system's configuration still supplies its rules (aliases).
    FcConfig* cfg = dir.empty() ? FcInitLoadConfigAndFonts() : FcInitLoadConfig();
    if (cfg) {
      if (!dir.empty()) FcConfigAppFontAddDir(cfg, reinterpret_cast<const FcChar8*>(dir.c_str()));
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fm), cfg);
      FcConfigDestroy(cfg);
    }
  }
  if (!fm) fm = pango_cairo_font_map_get_default();
  // Contexts Pango makes for itself (a font's metrics lay out a sample text)
  // then match fonts at the same resolution as ours, not a second time at 96 dpi.
  else pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fm), 72.0);
  maps[dir] = fm;
  return fm;
}

void prepare_font_map(const std::string& dir) {
  PangoFontMap* fm = font_map(dir);
  PangoContext* ctx = pango_font_map_create_context(fm);
  // The body-text families of most documents: their matching and faces are
  // then ready for the first line.
  for (const char* family : {"Carlito", "Liberation Serif", "Liberation Sans", "DejaVu Sans"}) {
    PangoFontDescription* desc = pango_font_description_from_string(family);
    pango_font_description_set_absolute_size(desc, 11 * PANGO_SCALE);
    if (PangoFont* font = pango_font_map_load_font(fm, ctx, desc)) g_object_unref(font);
    pango_font_description_free(desc);
  }
  g_object_unref(ctx);
}

std::string map_family(const std::string& office_name) {
  std::string key;
  for (char c : office_name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::map<std::string, std::string> exact = {
      {"calibri", "Carlito"},
      {"calibri light", "Carlito"},
      {"cambria", "Caladea"},
      {"cambria math", "Caladea"},
      {"arial", "Liberation Sans"},
      {"arial unicode ms", "Liberation Sans"},
      {"arial narrow", "Liberation Sans Narrow"},
      {"helvetica", "Liberation Sans"},
      {"times new roman", "Liberation Serif"},
      {"times", "Liberation Serif"},
      {"courier new", "Liberation Mono"},
      {"courier", "Liberation Mono"},
      {"consolas", "Liberation Mono"},
      {"verdana", "DejaVu Sans"},
      {"tahoma", "DejaVu Sans"},
      {"segoe ui", "DejaVu Sans"},
      // Symbol-font text (bullets above all) is mapped to Unicode; the office
      // suite's own symbol font holds those characters with a symbol font's
      // metrics, so a bullet does not make its line taller than the text's.
      {"symbol", "OpenSymbol,DejaVu Sans"},
      {"wingdings", "OpenSymbol,DejaVu Sans"},
      {"wingdings 2", "OpenSymbol,DejaVu Sans"},
      {"wingdings 3", "OpenSymbol,DejaVu Sans"},
      {"georgia", "Liberation Serif"},
      {"garamond", "Liberation Serif"},
      {"book antiqua", "Liberation Serif"},
      {"palatino linotype", "Liberation Serif"},
      {"ms mincho", "Noto Serif CJK JP"},
      {"ms pmincho", "Noto Serif CJK JP"},
      {"ms gothic", "Noto Sans CJK JP"},
      {"ms pgothic", "Noto Sans CJK JP"},
      {"meiryo", "Noto Sans CJK JP"},
      {"yu mincho", "Noto Serif CJK JP"},
      {"yu gothic", "Noto Sans CJK JP"},
      {"simsun", "Noto Serif CJK SC"},
      {"nsimsun", "Noto Serif CJK SC"},
      {"simhei", "Noto Sans CJK SC"},
      {"microsoft yahei", "Noto Sans CJK SC"},
      {"mingliu", "Noto Serif CJK TC"},
      {"pmingliu", "Noto Serif CJK TC"},
      {"traditional arabic", "Noto Naskh Arabic"},
      {"simplified arabic", "Noto Naskh Arabic"},
      {"arabic typesetting", "Noto Naskh Arabic"},
      {"sakkal majalla", "Noto Naskh Arabic"},
      {"david", "Noto Serif Hebrew"},
      {"miriam", "Noto Sans Hebrew"},
      {"\xe5\xae\x8b\xe4\xbd\x93", "Noto Serif CJK SC"},  // SimSun's Chinese name
      {"\xe9\xbb\x91\xe4\xbd\x93", "Noto Sans CJK SC"},   // SimHei's Chinese name
  };
  auto it = exact.find(key);
  if (it != exact.end()) return it->second;
  auto has = [&](const char* s) { return key.find(s) != std::string::npos; };
  std::string generic = "Liberation Sans";
  if (has("mono") || has("courier") || has("consol") || has("code")) generic = "Liberation Mono";
  else if (has("serif") && !has("sans")) generic = "Liberation Serif";
  else if (has("times") || has("roman") || has("garamond") || has("book") || has("mincho") || has("song"))
    generic = "Liberation Serif";
  if (office_name.empty()) return generic;
  // The named family first, in case the system has it; the substitute otherwise.
  std::string name = office_name;
  name.erase(std::remove(name.begin(), name.end(), ','), name.end());
  return name + "," + generic;
}

}  // namespace docx2pdf
