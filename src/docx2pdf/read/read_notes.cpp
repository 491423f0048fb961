// Footnotes and endnotes: each note read once, in reference order.
#include "docx2pdf/read/reader.h"

namespace docx2pdf::read {

void Builder::load_notes(const Rels& rels) {
  for (const auto& [id, rel] : rels) {
    if ((rel.type != "footnotes" && rel.type != "endnotes") || rel.external) continue;
    const XmlDoc* doc = load(rel.target, false);
    if (!doc) continue;
    auto& into = rel.type == "footnotes" ? footnotes_ : endnotes_;
    for (xml_node n : (*doc)->document_element().children()) {
      std::string t = attr(n, "w:type");
      if (t == "separator" || t == "continuationSeparator" || t == "continuationNotice") continue;
      into[attr(n, "w:id")] = n;
    }
    if (!into.empty()) note_parts_[rel.type] = rel.target;
  }
}

void InlineReader::note(const xml_node& ref, bool endnote, const RunStyle& rs) {
  if (b_.in_note_) return;
  auto& table = endnote ? b_.endnotes_ : b_.footnotes_;
  auto it = table.find(attr(ref, "w:id"));
  if (it == table.end()) return;
  // A note is read once: a second reference to it repeats its mark, never its
  // content, so a hostile document cannot multiply one large note.
  auto seen = b_.note_seen_.find({endnote, it->first});
  if (seen != b_.note_seen_.end()) {
    if (rs.hidden || !st_.visible()) return;
    Inline mark;
    mark.text = seen->second.second;
    mark.style = rs;
    mark.style.vert = VertAlign::Superscript;
    mark.note = seen->second.first;
    st_.cur().inlines.push_back(std::move(mark));
    return;
  }
  // Word's defaults: footnotes count 1, 2, 3; endnotes i, ii, iii.
  std::string label = endnote ? format_number(++b_.endnote_counter_, "lowerRoman")
                              : std::to_string(++b_.footnote_counter_);
  if (rs.hidden || !st_.visible()) return;
  Inline mark;
  mark.text = label;
  mark.style = rs;
  mark.style.vert = VertAlign::Superscript;
  mark.note = static_cast<int>(b_.out_.notes.size());
  st_.cur().inlines.push_back(std::move(mark));
  std::string part = b_.note_parts_[endnote ? "endnotes" : "footnotes"];
  b_.part_stack_.push_back({part, b_.rels_of(part), label});
  b_.in_note_ = true;
  std::vector<Block> blocks;
  b_.read_blocks(it->second, blocks, false);
  b_.in_note_ = false;
  b_.part_stack_.pop_back();
  b_.note_seen_[{endnote, it->first}] = {static_cast<int>(b_.out_.notes.size()), label};
  b_.out_.note_is_endnote.push_back(endnote);
  b_.out_.notes.push_back(std::move(blocks));
}

}  // namespace docx2pdf::read
