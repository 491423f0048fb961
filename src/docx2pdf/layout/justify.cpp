#include "docx2pdf/layout/justify.h"

#include <glib.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace docx2pdf::detail {

namespace {

constexpr char32_t kTatweel = 0x0640;

struct Letter {
  int at;  // byte offset
  char32_t cp;
  int type, group;  // Unicode joining type and group
};

bool arabic(char32_t cp) {
  return (cp >= 0x0600 && cp <= 0x06FF) || (cp >= 0x0750 && cp <= 0x077F) || (cp >= 0x08A0 && cp <= 0x08FF);
}
bool joins_next(const Letter& l) {
  return l.type == U_JT_DUAL_JOINING || l.type == U_JT_LEFT_JOINING || l.type == U_JT_JOIN_CAUSING;
}
bool joins_previous(const Letter& l) {
  return l.type == U_JT_DUAL_JOINING || l.type == U_JT_RIGHT_JOINING || l.type == U_JT_JOIN_CAUSING;
}
bool joined(const Letter& a, const Letter& b) { return arabic(a.cp) && arabic(b.cp) && joins_next(a) && joins_previous(b); }

// 1 (best) to 7 for the join from w[k] into w[k + 1]; 0 where none may go.
int rank(const std::vector<Letter>& w, std::size_t k) {
  const Letter& a = w[k];
  const Letter& b = w[k + 1];
  if (!joined(a, b) || b.cp == kTatweel) return 0;
  if (a.group == U_JG_LAM && b.group == U_JG_ALEF) return 0;  // one ligature
  if (a.cp == kTatweel) return 1;
  if (a.group == U_JG_SEEN || a.group == U_JG_SAD) return 2;
  const bool b_final = k + 2 >= w.size() || !joined(b, w[k + 2]);
  if (!b_final) {
    // A medial beh (or a letter shaped like it) before a final reh or yeh.
    const bool beh_like = b.group == U_JG_BEH || b.group == U_JG_NOON || b.group == U_JG_YEH || b.group == U_JG_FARSI_YEH;
    if (!beh_like) return 0;
    const Letter& c = w[k + 2];
    const bool c_final = k + 3 >= w.size() || !joined(c, w[k + 3]);
    const bool c_reh_or_yeh =
        c.group == U_JG_REH || c.group == U_JG_YEH || c.group == U_JG_FARSI_YEH || c.group == U_JG_YEH_BARREE;
    return c_final && c_reh_or_yeh ? 5 : 0;
  }
  switch (b.group) {
    case U_JG_TEH_MARBUTA:
    case U_JG_TEH_MARBUTA_GOAL:
    case U_JG_HEH:
    case U_JG_DAL:
      return 3;
    case U_JG_ALEF:
    case U_JG_TAH:
    case U_JG_LAM:
    case U_JG_KAF:
    case U_JG_GAF:
    case U_JG_SWASH_KAF:
      return 4;
    case U_JG_WAW:
    case U_JG_AIN:
    case U_JG_QAF:
    case U_JG_FEH:
      return 6;
    default:
      return 7;
  }
}

int best_in_word(const std::vector<Letter>& w) {
  int best = -1, best_rank = 8;
  for (std::size_t k = 0; k + 1 < w.size(); ++k) {
    const int r = rank(w, k);
    if (r > 0 && r <= best_rank) {  // the latest of the best kind
      best_rank = r;
      best = w[k + 1].at;
    }
  }
  return best;
}

}  // namespace

std::vector<int> kashida_points(std::string_view text, int from, int to) {
  std::vector<int> out;
  std::vector<Letter> word;
  auto end_word = [&] {
    if (int at = best_in_word(word); at >= 0) out.push_back(at);
    word.clear();
  };
  to = std::min(to, static_cast<int>(text.size()));
  for (int at = std::max(0, from); at < to;) {
    const char* p = text.data() + at;
    const gunichar cp = g_utf8_get_char_validated(p, to - at);
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
      end_word();
      ++at;
      continue;
    }
    const int next = static_cast<int>(g_utf8_next_char(p) - text.data());
    if (g_unichar_isspace(cp)) {
      end_word();
    } else {
      const int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_JOINING_TYPE);
      // Marks ride on their letter and change no join.
      if (type != U_JT_TRANSPARENT) {
        word.push_back({at, cp, type, u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_JOINING_GROUP)});
      }
    }
    at = next;
  }
  end_word();
  return out;
}

int lengthen_joins(PangoLayoutLine* line, const std::vector<int>& points, int extra, int cap) {
  // Where the tatweels go: on the right of the letter the join leads into,
  // the side it is joined by, as part of that letter's cluster, so that the
  // letter's text covers them and the marks of the letter before keep to it.
  struct Site {
    PangoGlyphItem* run;
    int index;  // the tatweels go before this glyph
    PangoGlyph glyph;
    int width;  // the tatweel's advance
  };
  std::vector<Site> sites;
  for (int point : points) {
    if (point <= line->start_index || point >= line->start_index + line->length) continue;
    for (GSList* r = line->runs; r; r = r->next) {
      auto* run = static_cast<PangoGlyphItem*>(r->data);
      const PangoItem* item = run->item;
      if (point < item->offset || point >= item->offset + item->length) continue;
      PangoGlyphString* gs = run->glyphs;
      // The letter before the join in the same run, and the two letters in
      // clusters of their own (a ligature's letters have no join to lengthen).
      if (item->analysis.level % 2 == 0 || !item->analysis.font || point == item->offset) break;
      int last = -1;
      for (int i = 0; i < gs->num_glyphs; ++i) {
        if (gs->log_clusters[i] == point - item->offset) last = i;
      }
      if (last < 0) break;
      hb_codepoint_t glyph = 0;
      hb_font_t* hb = pango_font_get_hb_font(item->analysis.font);
      if (!hb || !hb_font_get_nominal_glyph(hb, kTatweel, &glyph)) break;
      PangoRectangle logical{};
      pango_font_get_glyph_extents(item->analysis.font, glyph, nullptr, &logical);
      if (logical.width <= 0) break;
      sites.push_back({run, last + 1, glyph, logical.width});
      break;
    }
  }
  if (sites.empty() || extra <= 0) return 0;
  const long long n = static_cast<long long>(sites.size());
  const long long total = cap > 0 ? std::min<long long>(extra, static_cast<long long>(cap) * n) : extra;
  std::vector<int> shares(sites.size());
  for (long long k = 0; k < n; ++k) shares[k] = static_cast<int>(total * (k + 1) / n - total * k / n);
  // From the right end of each run, so that the places still to fill keep their indices.
  std::vector<std::size_t> order(sites.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return sites[x].run != sites[y].run ? sites[x].run < sites[y].run : sites[x].index > sites[y].index;
  });
  for (std::size_t k : order) {
    const Site& s = sites[k];
    const int share = shares[k];
    if (share <= 0) continue;
    // Tatweels as many as fill the share, each advancing by a part of it:
    // where they overlap, one stroke is drawn over the other.
    const int count = std::max(1, (share + s.width - 1) / s.width);
    PangoGlyphString* gs = s.run->glyphs;
    const int n_glyphs = gs->num_glyphs;
    const int cluster = gs->log_clusters[s.index - 1];
    pango_glyph_string_set_size(gs, n_glyphs + count);
    std::memmove(gs->glyphs + s.index + count, gs->glyphs + s.index, sizeof(PangoGlyphInfo) * static_cast<std::size_t>(n_glyphs - s.index));
    std::memmove(gs->log_clusters + s.index + count, gs->log_clusters + s.index, sizeof(int) * static_cast<std::size_t>(n_glyphs - s.index));
    for (int i = 0; i < count; ++i) {
      PangoGlyphInfo& g = gs->glyphs[s.index + i];
      g = PangoGlyphInfo{};
      g.glyph = s.glyph;
      g.geometry.width = static_cast<int>(static_cast<long long>(share) * (i + 1) / count - static_cast<long long>(share) * i / count);
      gs->log_clusters[s.index + i] = cluster;
    }
  }
  return static_cast<int>(total);
}

void stretch_spaces(PangoLayoutLine* line, const char* text, int content_end, int extra, int spaces) {
  int done = 0;
  for (GSList* r = line->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      int idx = run->item->offset + run->glyphs->log_clusters[i];
      if (idx >= content_end || text[idx] != ' ') continue;
      int share = static_cast<int>(static_cast<long long>(extra) * (done + 1) / spaces - static_cast<long long>(extra) * done / spaces);
      run->glyphs->glyphs[i].geometry.width += share;
      ++done;
    }
  }
}

int space_letters(PangoLayoutLine* line, int content_end, int extra) {
  // The last glyph of each cluster, left to right.
  std::vector<PangoGlyphInfo*> ends;
  for (GSList* r = line->runs; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    if (run->item->analysis.level % 2 == 1) continue;  // cursive scripts fall apart when spaced out
    PangoGlyphString* gs = run->glyphs;
    for (int i = 0; i < gs->num_glyphs; ++i) {
      if (run->item->offset + gs->log_clusters[i] >= content_end) continue;
      if (i + 1 == gs->num_glyphs || gs->log_clusters[i + 1] != gs->log_clusters[i]) ends.push_back(&gs->glyphs[i]);
    }
  }
  if (ends.size() < 2 || extra <= 0) return 0;
  ends.pop_back();
  const long long n = static_cast<long long>(ends.size());
  for (long long k = 0; k < n; ++k) ends[static_cast<std::size_t>(k)]->geometry.width += static_cast<int>(extra * (k + 1) / n - extra * k / n);
  return extra;
}

}  // namespace docx2pdf::detail
