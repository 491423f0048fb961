/*
 * Builds ZIP and DOCX packages in memory, keeps a temporary folder for each test, and reads
 * rendered PDFs back by running poppler's command-line tools and parsing what they print.
 * make_docx wraps a body string in the fixed package parts and passes the name-to-bytes map to
 * make_zip, which writes it with libarchive, or by hand for Zstandard entries. The PDF readers all
 * go through run, which captures a shell command's standard output, and quote, which puts a path
 * in single quotes for the shell. lay_out drives the renderer's three stages (read the package,
 * build the document, lay out pages), and text_lines and find_line walk the page items it returns.
 */
#include "helpers.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "docx2pdf/docx2pdf.h"
#include "docx2pdf/read/package.h"

namespace docx2pdf_test {

// Spliced into the opening tag of each root element built here and in the tests, so elements under
// the w, r, wp, a, pic, wps, v and w10 prefixes parse with no further declarations.
const char* const kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
    "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:w10=\"urn:schemas-microsoft-com:office:word\"";

namespace {

// libarchive's write callback: appends each block to the std::string passed as client data and
// reports all n bytes as taken, so the archive builds up in memory and never touches a file.
la_ssize_t append_cb(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Appends v low byte first, as ZIP stores integers; 0x1234 gives 0x34 then 0x12. Bits above the
// low 16 are dropped.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Four little-endian bytes from two put16 calls, low half first.
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// libarchive cannot write Zstandard ZIP entries, so this writer lays out the
// few records a reader needs by hand (method 93).
std::string make_zstd_zip(const std::map<std::string, std::string>& parts) {
  // out collects each entry's local header and data in order; cd collects the matching central
  // directory records, which can only go after all the data.
  std::string out, cd;
  unsigned count = 0;
  for (const auto& [name, data] : parts) {
    // ZSTD_compressBound sizes the buffer for the worst case, so compression cannot run out of
    // room; the string is then cut to the real size.
    std::string comp(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(comp.data(), comp.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    comp.resize(n);
    // The CRC-32 is taken over the uncompressed bytes, because a ZIP reader checks it against the
    // data after decompressing.
    unsigned crc = static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the header is written, because the central directory record points back at this
    // local header.
    unsigned offset = static_cast<unsigned>(out.size());
    // Local file header: signature, version, flags 0, method 93, zero time and date, CRC,
    // compressed and plain sizes, name length, empty extra field. No ZIP64 records are written, so
    // every size and offset must fit in 32 bits.
    put32(out, 0x04034b50); put16(out, 63); put16(out, 0); put16(out, 93); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, static_cast<unsigned>(comp.size())); put32(out, static_cast<unsigned>(data.size()));
    put16(out, static_cast<unsigned>(name.size())); put16(out, 0);
    out += name + comp;
    // The central directory record repeats the method, CRC, sizes and name, with zero comment,
    // disk and attribute fields, and ends with the local header's offset.
    put32(cd, 0x02014b50); put16(cd, 63); put16(cd, 63); put16(cd, 0); put16(cd, 93); put16(cd, 0); put16(cd, 0);
    put32(cd, crc); put32(cd, static_cast<unsigned>(comp.size())); put32(cd, static_cast<unsigned>(data.size()));
    put16(cd, static_cast<unsigned>(name.size())); put16(cd, 0); put16(cd, 0); put16(cd, 0); put16(cd, 0);
    put32(cd, 0); put32(cd, offset);
    cd += name;
    ++count;
  }
  // The end record needs the directory's start and byte size. The entry count goes into both the
  // this-disk and total fields, 16 bits each.
  unsigned cd_offset = static_cast<unsigned>(out.size());
  out += cd;
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0); put16(out, count); put16(out, count);
  put32(out, static_cast<unsigned>(cd.size())); put32(out, cd_offset); put16(out, 0);
  return out;
}

}  // namespace

// Parts are written in the map's sorted order. With make_docx's names, [Content_Types].xml comes
// first, because '[' sorts before '_' and before lowercase letters.
std::string make_zip(const std::map<std::string, std::string>& parts, Method method) {
  if (method == Method::Zstd) return make_zstd_zip(parts);
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", method == Method::Store ? "store" : "deflate");
  // One byte per last block stops libarchive from padding the output with zeros up to a full
  // block.
  archive_write_set_bytes_in_last_block(a, 1);
  // Output goes straight into out through append_cb. A string needs no open or close callback.
  archive_write_open(a, &out, nullptr, append_cb, nullptr);
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size must be set before the header is written, because libarchive expects exactly that
    // many data bytes for the entry.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory through the callback, so out is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string make_docx(const std::string& body, std::map<std::string, std::string> extra,
                      const std::string& document_rels_extra) {
  // Content types, package relationships and document relationships are always generated. extra
  // then adds parts, or replaces any of these by name.
  std::map<std::string, std::string> parts;
  parts["[Content_Types].xml"] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "</Types>";
  parts["_rels/.rels"] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
      "</Relationships>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // A relationship is written for styles, numbering, settings or footnotes only when extra holds
  // that part. Any other related part, such as a header, theme or image, needs its Relationship
  // element passed in document_rels_extra.
  if (extra.count("word/styles.xml"))
    rels += "<Relationship Id=\"rSt\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>";
  if (extra.count("word/numbering.xml"))
    rels += "<Relationship Id=\"rNu\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" Target=\"numbering.xml\"/>";
  if (extra.count("word/settings.xml"))
    rels += "<Relationship Id=\"rSe\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" Target=\"settings.xml\"/>";
  if (extra.count("word/footnotes.xml"))
    rels += "<Relationship Id=\"rFn\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes\" Target=\"footnotes.xml\"/>";
  rels += document_rels_extra + "</Relationships>";
  parts["word/_rels/document.xml.rels"] = rels;
  // body goes between the w:body tags as given, so it must be well-formed markup on its own for
  // the document to parse.
  parts["word/document.xml"] = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kNs +
                               "><w:body>" + body + "</w:body></w:document>";
  // Applied last, so an extra entry named word/document.xml or either rels part replaces the
  // generated one.
  for (auto& [k, v] : extra) parts[k] = v;
  return make_zip(parts);
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
  // tmpl.data() is writable since C++17.
  std::string tmpl = (std::filesystem::temp_directory_path() / "docx2pdf-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure instead of throwing, which a destructor needs;
  // whatever cannot be removed is left on disk.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete by the time write returns.
  std::ofstream(file(name), std::ios::binary) << bytes;
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> out;
  // directory_iterator never yields . or .. and gives no order, so the names are sorted to make
  // lists that tests can compare.
  for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// Runs cmd through the shell and returns everything it writes to standard output. If the pipe
// cannot be opened the result is empty, and the exit status is never looked at.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
// Puts s in single quotes. A quote inside becomes '\'' (close, escaped quote, reopen), so it's
// turns into 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}
}  // namespace

// A page number of zero or below leaves -f or -l out, so pdftotext starts at the first page or
// runs to the last. The trailing - sends text to standard output and stderr is discarded, so a
// missing or broken PDF gives an empty string.
std::string pdf_text(const std::string& pdf, int first, int last, bool raw) {
  std::string cmd = "pdftotext -q -enc UTF-8";
  if (raw) cmd += " -raw";
  if (first > 0) cmd += " -f " + std::to_string(first);
  if (last > 0) cmd += " -l " + std::to_string(last);
  return run(cmd + " " + quote(pdf) + " - 2>/dev/null");
}

std::string pdf_layout_text(const std::string& pdf) {
  return run("pdftotext -q -enc UTF-8 -layout " + quote(pdf) + " - 2>/dev/null");
}

std::vector<std::pair<double, double>> pdf_page_sizes(const std::string& pdf) {
  std::vector<std::pair<double, double>> out;
  // -f 1 -l 9999 makes pdfinfo print a Page N size line for every page instead of one size for the
  // first. Any other line fails the three-field sscanf match and is skipped.
  std::istringstream in(run("pdfinfo -f 1 -l 9999 " + quote(pdf) + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    double w, h;
    int n;
    if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &n, &w, &h) == 3) out.emplace_back(w, h);
  }
  return out;
}

std::string pdf_fonts(const std::string& pdf) { return run("pdffonts " + quote(pdf) + " 2>/dev/null"); }

int pdf_image_count(const std::string& pdf) {
  // pdfimages -list prints one line per image below its header lines.
  std::istringstream in(run("pdfimages -list " + quote(pdf) + " 2>/dev/null"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // Clamped so that empty output, such as for a missing file, counts 0 rather than going negative.
  return std::max(0, lines - 2);  // two header lines
}

WordBox pdf_word_box(const std::string& pdf, const std::string& word) {
  // The -bbox output has one word element per line. page counts the page elements met so far, so
  // it is 1 at the first page's words.
  std::istringstream in(run("pdftotext -q -bbox " + quote(pdf) + " - 2>/dev/null"));
  std::string line;
  int page = 0;
  while (std::getline(in, line)) {
    if (line.find("<page ") != std::string::npos) ++page;
    // Only a whole word matches, because the text must sit between the tag's closing > and
    // </word>; cat does not match cats. The first match in document order wins.
    auto close = line.find(">" + word + "</word>");
    if (close == std::string::npos) continue;
    // Reads the number after a key such as xMin=". atof stops at the closing quote, and a missing
    // key gives 0.
    auto num = [&](const char* key) {
      auto at = line.find(key);
      return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + std::strlen(key));
    };
    return {page, num("xMin=\""), num("yMin=\""), num("xMax=\""), num("yMax=\"")};
  }
  return {0, 0, 0, 0, 0};
}

int pdf_dark_pixels(const std::string& pdf, int page, double x0, double y0, double x1, double y1) {
  // At -r 72 one pixel is one point, so the box in points is also the crop in pixels. For example,
  // (72, 72)-(122, 97) crops 50 x 25 pixels at x 72, y 72. A width or height below 1 is raised to
  // 1 so the crop is never empty.
  int x = static_cast<int>(x0), y = static_cast<int>(y0);
  int w = std::max(1, static_cast<int>(x1 - x0)), h = std::max(1, static_cast<int>(y1 - y0));
  std::string pgm = run("pdftoppm -gray -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) + " -x " +
                        std::to_string(x) + " -y " + std::to_string(y) + " -W " + std::to_string(w) + " -H " +
                        std::to_string(h) + " " + quote(pdf) + " 2>/dev/null");
  // Binary PGM: "P5", width, height, maxval, one byte per pixel.
  std::istringstream in(pgm);
  std::string magic;
  int pw = 0, ph = 0, maxval = 0;
  in >> magic >> pw >> ph >> maxval;
  // -1 marks output that is not a binary PGM, such as empty output for a page that does not exist.
  // This keeps it apart from a real count of 0.
  if (magic != "P5" || pw <= 0 || ph <= 0) return -1;
  // Skips the single whitespace byte after maxval; the pixel bytes start right after it.
  in.get();
  int dark = 0;
  // If pdftoppm wrote fewer pixels than the header declares, reading stops at EOF and the count
  // covers only what was read.
  for (long i = 0; i < static_cast<long>(pw) * ph; ++i) {
    int c = in.get();
    if (c == EOF) break;
    if (c < 224) ++dark;  // any ink, antialiased edges included
  }
  return dark;
}

std::string squeeze(const std::string& s) {
  std::string out;
  // For example, "a b\n c" becomes "abc". Every other byte, multi-byte UTF-8 included, passes
  // through unchanged.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') continue;
    // U+00A0 and U+00AD: either may come out as space or vanish.
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 || static_cast<unsigned char>(s[i + 1]) == 0xAD)) {
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Each search starts where the previous match ended, so needles must appear in order and must not
// overlap: in "abc", {"ab", "bc"} fails. If missing is not null, it receives the first needle not
// found.
bool in_order(const std::string& haystack, const std::vector<std::string>& needles, std::string* missing) {
  std::size_t pos = 0;
  for (const auto& n : needles) {
    auto at = haystack.find(n, pos);
    if (at == std::string::npos) {
      if (missing) *missing = n;
      return false;
    }
    pos = at + n.size();
  }
  return true;
}

void use_test_fonts() {
  // Sets the font folder twice: in the environment under the renderer's variable name, replacing
  // any value already there, and directly in the renderer.
  setenv(docx2pdf::kFontDirEnv, OSTRELIN_TEST_FONT_DIR, 1);
  docx2pdf::set_font_dir(OSTRELIN_TEST_FONT_DIR);
}

}  // namespace docx2pdf_test

namespace docx2pdf_test {

Laid lay_out(const std::string& body, std::map<std::string, std::string> extra, const std::string& rels) {
  use_test_fonts();
  // Each stage (read the package, build the model, lay out) throws std::runtime_error with that
  // stage's own error text. A test then fails with the reason, not on an empty result.
  Laid out;
  auto pkg = docx2pdf::read_package_bytes(make_docx(body, std::move(extra), rels));
  if (!pkg.ok()) throw std::runtime_error(pkg.error());
  auto doc = docx2pdf::build_document(*pkg);
  if (!doc.ok()) throw std::runtime_error(doc.error());
  // Layout runs on out.doc after this move, never on a local Document, because the pages refer to
  // the Document they were laid out from.
  out.doc = std::move(doc.value());
  docx2pdf::RenderOptions options;
  // Layout gets the same font folder as use_test_fonts set, this time through its own options.
  options.font_dir = OSTRELIN_TEST_FONT_DIR;
  auto pages = docx2pdf::layout_pages(out.doc, options);
  if (!pages.ok()) throw std::runtime_error(pages.error());
  out.pages = std::move(pages.value());
  return out;
}

std::vector<PlacedLine> text_lines(const std::vector<docx2pdf::Page>& pages) {
  std::vector<PlacedLine> out;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (const auto& item : pages[p].items) {
      // Only text items are collected; fills, shapes and other items are skipped. Pages count from
      // 1, and left and right add the line's content offsets to the item's x.
      if (const auto* t = std::get_if<docx2pdf::TextItem>(&item))
        out.push_back({static_cast<int>(p + 1), t->x, t->baseline, t->x + t->line->content_left(),
                       t->x + t->line->content_right(), t->line->text()});
    }
  }
  return out;
}

PlacedLine find_line(const std::vector<docx2pdf::Page>& pages, const std::string& needle) {
  for (auto& l : text_lines(pages)) {
    // The first match in page order, then item order, wins. A default PlacedLine with page 0 means
    // nothing matched.
    if (l.text.find(needle) != std::string::npos) return l;
  }
  return {};
}

}  // namespace docx2pdf_test
