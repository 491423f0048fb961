// The fixture corpus: every valid document renders to a PDF whose text holds
// phrases taken from its own document.xml, in order; every malformed one fails
// cleanly and leaves nothing behind.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "docx2pdf/docx2pdf.h"
#include "helpers.h"

using namespace docx2pdf_test;

namespace {

const std::string kCorpus = OSTRELIN_FIXTURES_DIR "/docx";

struct Row {
  std::string file;
  bool ok;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.file; }

std::vector<Row> manifest() {
  std::vector<Row> rows;
  std::ifstream in(kCorpus + "/MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto tab = line.find('\t');
    auto last = line.rfind('\t');
    std::string expected = line.substr(last + 1);
    while (!expected.empty() && (expected.back() == '\r' || expected.back() == ' ')) expected.pop_back();
    rows.push_back({line.substr(0, tab), expected == "ok"});
  }
  return rows;
}

// Reads one entry of a ZIP with libarchive's streaming reader (independent of
// the renderer's own package code).
std::string zip_entry(const std::string& path, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::string out;
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      if (name == archive_entry_pathname(e)) {
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        break;
      }
    }
  }
  archive_read_free(a);
  return out;
}

const char* local(const pugi::xml_node& n) {
  const char* c = std::strchr(n.name(), ':');
  return c ? c + 1 : n.name();
}

bool has_ancestor(pugi::xml_node n, const char* name) {
  for (n = n.parent(); n; n = n.parent()) {
    if (std::strcmp(local(n), name) == 0) return true;
  }
  return false;
}

// Visible text of a paragraph: w:t of runs that are not hidden, leaving out
// ruby annotations, text boxes and alternate-content fallbacks.
void collect_text(const pugi::xml_node& n, std::string& out) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const char* l = local(c);
    if (!std::strcmp(l, "rt") || !std::strcmp(l, "txbxContent") || !std::strcmp(l, "Fallback") || !std::strcmp(l, "del") ||
        !std::strcmp(l, "pict") || !std::strcmp(l, "drawing") || !std::strcmp(l, "rPr") || !std::strcmp(l, "pPr"))
      continue;
    if (!std::strcmp(l, "r")) {
      bool hidden = false;
      for (pugi::xml_node rp : c.children()) {
        if (!std::strcmp(local(rp), "rPr")) {
          for (pugi::xml_node v : rp.children()) {
            if (!std::strcmp(local(v), "vanish")) hidden = std::strcmp(v.attribute("w:val").value(), "0") != 0;
          }
        }
      }
      if (hidden) continue;
    }
    if (!std::strcmp(l, "t")) out += c.text().get();
    else collect_text(c, out);
  }
}

struct DocText {
  std::vector<std::string> paragraphs;  // squeezed, outside tables
  std::vector<std::string> in_tables;
  std::size_t total = 0;
};

DocText document_text(const std::string& docx) {
  DocText t;
  pugi::xml_document doc;
  std::string xml = zip_entry(docx, "word/document.xml");
  doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  std::vector<pugi::xml_node> stack{doc.document_element()};
  std::vector<pugi::xml_node> paras;
  // Document order, outermost paragraphs only.
  struct Walker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && !std::strcmp(local(n), "p") && !has_ancestor(n, "p") &&
          !has_ancestor(n, "txbxContent") && !has_ancestor(n, "Fallback"))
        out->push_back(n);
      return true;
    }
  } w;
  w.out = &paras;
  doc.traverse(w);
  for (const auto& p : paras) {
    std::string s;
    collect_text(p, s);
    s = squeeze(s);
    t.total += s.size();
    if (s.empty()) continue;
    (has_ancestor(p, "tbl") ? t.in_tables : t.paragraphs).push_back(s);
  }
  return t;
}

// The first `n` code points of a UTF-8 text.
std::string head(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

bool has_rtl(const std::string& s) {
  // Hebrew and Arabic blocks (U+0590..U+08FF) start with lead bytes D6..E0.
  for (unsigned char c : s) {
    if (c >= 0xD6 && c <= 0xDF) return true;
  }
  return false;
}

class Corpus : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { use_test_fonts(); }
};

TEST_P(Corpus, ConvertsOrFailsCleanly) {
  const Row& row = GetParam();
  ScratchDir dir;
  std::string in = kCorpus + "/" + row.file;
  std::string out = dir.file("out.pdf");
  auto st = docx2pdf::convert(in, out);
  if (!row.ok) {
    ASSERT_FALSE(st.ok()) << row.file << " must be refused";
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(dir.entries().empty()) << "left behind: " << dir.entries().front();
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.pdf"});
  std::string pdf_squeezed = squeeze(pdf_text(out));
  // Content-stream order is the order we paint in: it must be reading order.
  std::string pdf_raw = squeeze(pdf_text(out, 0, 0, true));
  DocText doc = document_text(in);

  // Phrases from the first, a middle and the last paragraph outside tables,
  // in document order. Right-to-left phrases are left to the amount check:
  // extraction tools disagree on their order.
  std::vector<std::string> candidates;
  for (const auto& p : doc.paragraphs) {
    if (p.size() >= 12 && !has_rtl(p)) candidates.push_back(p);
  }
  std::vector<std::string> phrases;
  if (!candidates.empty()) {
    phrases.push_back(head(candidates.front(), 16));
    if (candidates.size() > 2) phrases.push_back(head(candidates[candidates.size() / 2], 16));
    if (candidates.size() > 1) phrases.push_back(head(candidates.back(), 16));
  }
  std::string missing;
  EXPECT_TRUE(in_order(pdf_raw, phrases, &missing)) << "missing or out of order: " << missing;
  // Table cells: each phrase somewhere (columns may interleave on extraction).
  for (std::size_t i = 0; i < doc.in_tables.size(); i += std::max<std::size_t>(1, doc.in_tables.size() / 4)) {
    const std::string& p = doc.in_tables[i];
    if (p.size() < 6 || has_rtl(p)) continue;
    std::string h = head(p, 6);
    EXPECT_NE(pdf_squeezed.find(h), std::string::npos) << "table text missing: " << h;
  }
  // A sensible share of the document's text is in the PDF (headers, footnotes and
  // list labels add to it; ligatures and presentation forms change byte counts a little).
  if (doc.total > 0) {
    EXPECT_GT(pdf_squeezed.size() * 10, doc.total * 7) << "PDF text " << pdf_squeezed.size() << " bytes, document " << doc.total;
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n;
  for (char c : info.param.file) {
    if (std::isalnum(static_cast<unsigned char>(c))) n.push_back(c);
    else if (c == '.') break;
    else n.push_back('_');
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Corpus, ::testing::ValuesIn(manifest()), row_name);

TEST(CorpusManifest, ListsBothKinds) {
  auto rows = manifest();
  ASSERT_GT(rows.size(), 30u);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Row& r) { return !r.ok; }));
}

TEST(CorpusPictures, InlinePicturesAreEmbedded) {
  use_test_fonts();
  ScratchDir dir;
  for (const char* f : {"pydocx-inline-images.docx", "poi-header-picture.docx", "poi-images-jpeg-png-wmf-emf.docx"}) {
    std::string out = dir.file(std::string(f) + ".pdf");
    ASSERT_TRUE(docx2pdf::convert(kCorpus + "/" + f, out).ok()) << f;
    EXPECT_GE(pdf_image_count(out), 1) << f;
  }
}

}  // namespace
