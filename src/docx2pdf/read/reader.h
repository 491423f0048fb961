// Internal to the model: the reader that turns package parts into the document
// model, shared by the files that read styles, numbering, notes, body and tables.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "docx2pdf/read/model.h"
#include "docx2pdf/read/xml.h"

namespace docx2pdf::read {

using pugi::xml_node;
using XmlDoc = std::unique_ptr<pugi::xml_document>;

constexpr double kEmuPerPt = 12700.0;
constexpr int kMaxStyleChain = 32;

// ---- attribute values ----
std::string lower(std::string s);
// Measures are twips in Transitional; Strict may also carry units ("2.5cm").
double measure_pt(const std::string& v, double unit_pt = 1.0 / 20.0);
bool is_true_attr(const xml_node& n, const char* name);
double twips_attr(const xml_node& n, const char* name);
std::optional<bool> on_off(const xml_node& n);
// "RRGGBB", or empty for "auto" and anything that is not a colour.
std::string color_value(const std::string& v);
// A picture's cropping, turn and mirroring, from the elements around its a:blip.
void picture_transform(const xml_node& blip, Image& img);
// The colour a shading (w:shd) looks like: its fill with its pattern colour
// mixed in by the pattern's share (pct10 is a tenth); empty for none.
std::string shading_color(const xml_node& shd);
// A VML style's value (position:absolute;...), and a length (width:72pt) in points.
std::string vml_value(const std::string& style, const char* key);
double vml_length(const std::string& style, const char* key);
// A frame's placement from w:framePr; nullptr for a drop cap, which stays in the text.
std::shared_ptr<Float> frame_of(const xml_node& frame_pr);

// Symbol-font code points (U+F0xx) that lists and w:sym use, as Unicode.
std::string symbol_char(unsigned cp);
std::string map_symbol_text(const std::string& s);
// Text typed in the Symbol font: its code points U+F020..U+F0FF stand for the
// font's own characters (a bullet, Greek letters, arrows) that a substitute
// font holds only at their Unicode places.
std::string symbol_font_text(const std::string& s);

// ---- package structure ----
struct Rel {
  std::string type;  // last path segment of the type URI
  std::string target;
  bool external = false;
};

using Rels = std::map<std::string, Rel>;

Rels load_rels(const Package& pkg, const std::string& part);

// Picks the branch of mc:AlternateContent we understand: a Choice whose
// requirements are ones we read, else the Fallback.
xml_node choose_branch(const xml_node& ac);
// Descendants named `name`, in document order; with stop_at_match, not inside a match.
void collect_nodes(const xml_node& root, const char* name, std::vector<xml_node>& out, bool stop_at_match);

// ---- the reader ----
struct NumInstance {
  std::string abstract_id;
  std::map<int, int> start_override;
  std::map<int, xml_node> lvl_override;
  bool used = false;
};

struct AbstractState {
  std::array<int, 9> count{};
  std::array<bool, 9> started{};
};

class InlineReader;

class Builder {
  friend class InlineReader;

 public:
  explicit Builder(const Package& pkg) : pkg_(pkg) {}

  common::Result<Document> run();

 private:
  const Package& pkg_;
  std::vector<XmlDoc> docs_;  // keep parsed parts alive while nodes point into them
  Document out_;

  std::string major_font_, minor_font_, major_cs_, minor_cs_, major_ea_, minor_ea_;
  std::map<std::string, std::string> theme_colors_;  // accent1, dk1, ... -> "RRGGBB"
  // A DrawingML colour element's parent (a:solidFill, a:gs, ...) as "RRGGBB",
  // theme colours and their tints and shades resolved; empty for none.
  std::string color_of(const xml_node& parent) const;
  std::map<std::string, xml_node> styles_;
  xml_node doc_rpr_, doc_ppr_;
  std::string default_para_style_, default_table_style_;
  std::map<std::string, xml_node> abstract_nums_;
  std::map<std::string, NumInstance> nums_;
  std::map<std::string, AbstractState> num_state_;
  std::map<std::string, xml_node> footnotes_, endnotes_;
  std::map<std::string, std::string> note_parts_;
  std::map<std::pair<bool, std::string>, std::pair<int, std::string>> note_seen_;  // (endnote, id) -> (index, label)
  std::map<std::string, Rels> rels_cache_;
  const Rels& rels_of(const std::string& part) {
    auto it = rels_cache_.find(part);
    if (it == rels_cache_.end()) it = rels_cache_.emplace(part, load_rels(pkg_, part)).first;
    return it->second;
  }
  std::map<std::string, int> hf_index_;
  std::map<std::string, std::shared_ptr<Image>> images_;
  int footnote_counter_ = 0;
  int endnote_counter_ = 0;
  int table_depth_ = 0;
  std::string error_;

  // Context of the part being read (relationships differ per part).
  struct PartContext {
    std::string part;
    Rels rels;
    std::string note_label;  // inside a note: what w:footnoteRef shows
  };
  std::vector<PartContext> part_stack_;

  const XmlDoc* load(const std::string& part, bool required, std::string* err = nullptr) {
    const std::string* text = pkg_.find(part);
    if (!text) {
      if (err) *err = "the DOCX package has no part " + part;
      return nullptr;
    }
    auto doc = parse_part(*text, part);
    if (!doc) {
      if (err) *err = doc.error();
      // A DTD anywhere in the package refuses the whole document, not just that part.
      if (!required && error_.empty() && doc.error().find("DOCTYPE") != std::string::npos) error_ = doc.error();
      return nullptr;
    }
    docs_.push_back(std::move(doc.value()));
    return &docs_.back();
  }

  void load_theme(const Rels& rels);
  void load_styles(const Rels& rels);
  void load_numbering(const Rels& rels);
  void load_notes(const Rels& rels);
  void load_settings(const Rels& rels);

  std::vector<xml_node> style_chain(const std::string& id) const;
  std::string theme_font(const std::string& theme) const;
  void apply_rpr(RunStyle& s, const xml_node& rpr) const;
  void apply_ppr(ParaStyle& s, const xml_node& ppr) const;
  void numbering_of(const xml_node& ppr_chain_leaf, const std::vector<xml_node>& chain,
                    std::string& num_id, int& ilvl) const;
  xml_node find_level(const std::string& num_id, int ilvl, xml_node* abstract_out) const;
  std::string next_label(const std::string& num_id, int ilvl, xml_node lvl);

  void read_blocks(const xml_node& container, std::vector<Block>& out, bool top);
  void read_paragraph(const xml_node& p, std::vector<Block>& out, bool top);
  void read_table(const xml_node& tbl, std::vector<Block>& out);
  int cur_section_ = 0;
  bool in_note_ = false;
  // Automatic spacing is an HTML paragraph's, 14 pt, unless the settings fix
  // it (doNotUseHTMLParagraphAutoSpacing) at 5 pt before and 10 pt after.
  double auto_before_ = 14, auto_after_ = 14;
  // Paragraphs in a frame, with the frame's attributes as a key: consecutive
  // paragraphs of one frame are gathered into it after reading.
  std::map<const Paragraph*, std::pair<std::string, std::shared_ptr<Float>>> framed_;
  void gather_frames(std::vector<Block>& out, std::size_t from);
  std::map<const Float*, std::string> frame_keys_;
  bool collapse_spacing_ = true;
  // A page break ends its line, and the paragraph's mark goes on to the next
  // page even with nothing after the break (splitPgBreakAndParaMark).
  bool split_break_and_mark_ = false;
  // Style chain of the innermost table being read: its paragraph and run
  // properties sit between the document defaults and the paragraph's style.
  std::vector<xml_node> table_style_;
  void read_borders(const xml_node& n, Borders& b) const;
  std::optional<Border> read_border(const xml_node& n) const;
  Section read_section(const xml_node& sect);
  int header_footer(const std::string& rid);

  std::shared_ptr<Image> image_for(const std::string& rid, double w_pt, double h_pt);
  // A DrawingML anchor (wp:anchor) or an absolutely positioned VML shape as a
  // float; nullptr when the VML shape stands in the text.
  std::shared_ptr<Float> read_anchor(const xml_node& anchor);
  std::shared_ptr<Float> read_vml_float(const xml_node& shape);
  // The connector lines of a VML group of width w and height h (points).
  std::shared_ptr<Drawing> read_vml_group_lines(const xml_node& group, double w, double h);
  // Artwork for a diagram (its stored drawing) or a chart (title, axes, bars
  // or lines, labels and legend) of the given size; nullptr when unreadable.
  std::shared_ptr<Drawing> read_diagram(const xml_node& graphic_data, double w, double h);
  std::shared_ptr<Chart> read_chart(const xml_node& graphic_data);
  // `base` with a chart's default run properties (a:defRPr) laid over it.
  RunStyle chart_text_style(const xml_node& def, RunStyle base) const;
};

struct ParaState {
  std::vector<std::shared_ptr<Paragraph>> pieces;
  std::size_t piece_bytes = 0;  // text bytes in the current piece
  std::vector<Block> after;  // text-box contents, placed after the paragraph
  struct Field {
    std::string instr;
    bool in_result = false;
    bool replaced = false;  // result shown by us (page number), so the cached result is dropped
  };
  std::vector<Field> fields;
  bool allow_breaks = true;
  Paragraph& cur() { return *pieces.back(); }
  bool visible() const {
    for (const auto& f : fields) {
      if (!f.in_result || f.replaced) return false;
    }
    return true;
  }
};

class InlineReader {
 public:
  InlineReader(Builder& b, ParaState& st) : b_(b), st_(st) {}
  void walk(const xml_node& container, const RunStyle& base);
  void run(const xml_node& r, const RunStyle& base);
  void run_content(const xml_node& container, const RunStyle& rs);

 private:
  Builder& b_;
  ParaState& st_;
  void text(std::string_view raw, const RunStyle& rs) {
    if (raw.empty() || rs.hidden || !st_.visible()) return;
    // Every character of the model is one that Pango and Cairo accept: one
    // they refuse puts the drawing context in an error state and silently
    // ends the PDF there.
    const std::string t = clean_text(raw);
    if (t.size() > kMaxParagraphBytes / 2) {
      std::size_t pos = 0;
      while (pos < t.size()) {
        std::size_t end = std::min(t.size(), pos + kMaxParagraphBytes / 2);
        // Cut at a character boundary, never inside a UTF-8 sequence.
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        text_chunk(t.substr(pos, end - pos), rs);
        pos = end;
      }
      return;
    }
    text_chunk(t, rs);
  }
  void text_chunk(const std::string& t, const RunStyle& rs) {
    auto& in = st_.cur().inlines;
    if (!in.empty() && in.back().kind == InlineKind::Text && !in.back().image && in.back().note < 0 &&
        in.back().style == rs && in.back().ruby == ruby_) {
      in.back().text += t;
      st_.piece_bytes += t.size();
      bound_piece();
      return;
    }
    Inline i;
    i.text = t;
    i.style = rs;
    i.ruby = ruby_;
    in.push_back(std::move(i));
    st_.piece_bytes += t.size();
    bound_piece();
  }
  std::shared_ptr<const Ruby> ruby_;  // the ruby whose base text is being read
  // Starts a new piece once the current one holds kMaxParagraphBytes of text.
  void bound_piece() {
    if (st_.piece_bytes < kMaxParagraphBytes) return;
    st_.piece_bytes = 0;
    auto next = std::make_shared<Paragraph>();
    next->style = st_.cur().style;
    next->mark = st_.cur().mark;
    next->continues = true;
    st_.cur().joins_next = true;
    st_.pieces.push_back(next);
  }
  void image(std::shared_ptr<Image> img, const RunStyle& rs) {
    if (rs.hidden || !st_.visible()) return;
    Inline i;
    i.kind = img->format == ImageFormat::Unknown && !img->drawing && !img->chart ? InlineKind::Placeholder : InlineKind::Image;
    i.style = rs;
    i.image = std::move(img);
    st_.cur().inlines.push_back(std::move(i));
    st_.piece_bytes += 64;  // a picture weighs more in layout than a character
    bound_piece();
  }
  void split(BreakKind kind) {
    if (!st_.allow_breaks) {
      text("\u2028", RunStyle{});
      return;
    }
    st_.cur().break_after = kind;
    auto next = std::make_shared<Paragraph>();
    next->style = st_.cur().style;
    next->mark = st_.cur().mark;
    next->continues = true;
    st_.pieces.push_back(next);
    st_.piece_bytes = 0;
  }
  void drawing(const xml_node& d, const RunStyle& rs);
  void vml(const xml_node& d, const RunStyle& rs);
  void text_boxes(const xml_node& d);
  void note(const xml_node& ref, bool endnote, const RunStyle& rs);

  friend class Builder;
};

}  // namespace docx2pdf::read
