// The answer document: a plain WordprocessingML package written by hand and
// zipped in memory with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "delivery/commands.h"

namespace delivery {
namespace {

// Text for a w:t element. XML 1.0 cannot carry most C0 controls even as
// references, so those are dropped rather than producing a file Word refuses;
// a CR is written as a reference because a literal one would be read back as LF.
std::string xml_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Works on decoded code points, so multi-byte characters pass through whole and only single code
  // points are tested against the cases below.
  for (char32_t cp : common::utf8_decode(raw)) {
    switch (cp) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      case U'\r': out += "&#13;"; break;
      case U'\t':
      // Tab and LF are legal XML characters and are written literally.
      case U'\n': common::utf8_append(out, cp); break;
      default:
        // Every other C0 control (below 0x20), and the non-characters U+FFFE and U+FFFF, are
        // silently dropped.
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) break;
        common::utf8_append(out, cp);
    }
  }
  return out;
}

// One w:r run. A size of 0 or less omits rPr, so the run takes the 22 half-point default from
// styles_xml. Otherwise sz and szCs get the same value, so complex-script text is sized alike.
std::string run_xml(std::string_view text, int size_half_points) {
  std::string r = "<w:r>";
  if (size_half_points > 0) {
    const auto s = std::to_string(size_half_points);
    r += "<w:rPr><w:sz w:val=\"" + s + "\"/><w:szCs w:val=\"" + s + "\"/></w:rPr>";
  }
  // xml:space="preserve" keeps leading, trailing and repeated spaces that Word would otherwise
  // collapse.
  r += "<w:t xml:space=\"preserve\">" + xml_text(text) + "</w:t></w:r>";
  return r;
}

// Today's local date as day.month.four-digit year, each part zero-padded. localtime_r is the
// reentrant form, so concurrent calls do not share the static tm that localtime uses.
std::string today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kWNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The body paragraphs come first and a single sectPr comes last, because WordprocessingML requires
// the section properties to be the final child of w:body.
std::string document_xml(const std::string& body) {
  return std::string(kXmlDecl) + "<w:document xmlns:w=\"" + kWNs + "\" xmlns:r=\"" + kRNs + "\"><w:body>" + body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
         "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
         "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
}

// Every part that build_docx zips needs an Override here under the same path with a leading slash,
// or a Default for its extension. Renaming a part means changing both places.
std::string content_types_xml() {
  return std::string(kXmlDecl) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
         "<Override PartName=\"/word/settings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
         "<Override PartName=\"/word/fontTable.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml\"/>"
         "<Override PartName=\"/docProps/core.xml\" "
         "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
         "<Override PartName=\"/docProps/app.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
         "</Types>";
}

// Package-level relationships: the main document, then the core and extended properties. Targets
// are relative to the package root.
std::string package_rels_xml() {
  return std::string(kXmlDecl) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/>"
         "<Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
         "Target=\"docProps/core.xml\"/>"
         "<Relationship Id=\"rId3\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
         "Target=\"docProps/app.xml\"/>"
         "</Relationships>";
}

// The relationships of word/document.xml. Targets are relative to the word/ folder, so they carry
// no "word/" prefix.
std::string document_rels_xml() {
  return std::string(kXmlDecl) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
         "Target=\"styles.xml\"/>"
         "<Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
         "Target=\"settings.xml\"/>"
         "<Relationship Id=\"rId3\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/fontTable\" "
         "Target=\"fontTable.xml\"/>"
         "</Relationships>";
}

// Default run size 11 pt; Normal is the only style, so paragraphs carry none.
std::string styles_xml() {
  return std::string(kXmlDecl) + "<w:styles xmlns:w=\"" + kWNs +
         "\"><w:docDefaults><w:rPrDefault><w:rPr>"
         "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
         "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"nb-NO\"/>"
         "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr/></w:pPrDefault></w:docDefaults>"
         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
         "<w:qFormat/></w:style>"
         "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
         "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/>"
         "<w:unhideWhenUsed/></w:style>"
         "</w:styles>";
}

std::string settings_xml() {
  return std::string(kXmlDecl) + "<w:settings xmlns:w=\"" + kWNs +
         "\"><w:defaultTabStop w:val=\"708\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
         "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\"/></w:compat></w:settings>";
}

std::string font_table_xml() {
  return std::string(kXmlDecl) + "<w:fonts xmlns:w=\"" + kWNs +
         "\"><w:font w:name=\"Calibri\"><w:panose1 w:val=\"020F0502020204030204\"/><w:charset w:val=\"00\"/>"
         "<w:family w:val=\"swiss\"/><w:pitch w:val=\"variable\"/></w:font>"
         "<w:font w:name=\"Times New Roman\"><w:panose1 w:val=\"02020603050405020304\"/><w:charset w:val=\"00\"/>"
         "<w:family w:val=\"roman\"/><w:pitch w:val=\"variable\"/></w:font></w:fonts>";
}

// No title, author or dates: the document carries only what the pupil wrote.
std::string core_xml() {
  return std::string(kXmlDecl) +
         "<cp:coreProperties "
         "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"></cp:coreProperties>";
}

// Minimal extended properties: only the template name and zeroed editing time and security.
std::string app_xml() {
  return std::string(kXmlDecl) +
         "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Template>Normal.dotm</Template><TotalTime>0</TotalTime><DocSecurity>0</DocSecurity>"
         "</Properties>";
}

// Deleters for unique_ptr, so every early return in zip_parts frees the libarchive writer and
// entries.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The libarchive write callback. `client` is the &out given to archive_write_open2, and returning
// len reports that every byte was taken, so libarchive never retries.
la_ssize_t append_to_string(archive*, void* client, const void* buf, size_t len) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// Zips the parts in the given order, deflate-compressed, into a string held in memory. Any
// libarchive failure becomes an error that carries libarchive's own message.
common::Result<std::string> zip_parts(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return common::err("could not create the DOCX archive writer");
  // Reads the writer's error string at the moment of failure. A null message is replaced so the
  // text is never built from a null pointer.
  auto fail = [&](const char* what) {
    const char* msg = archive_error_string(a.get());
    return common::err(std::string(what) + ": " + (msg ? msg : "unknown archive error"));
  };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) return fail("zip format");
  if (archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK) return fail("zip options");
  // One block per write keeps the output byte-exact with what the callback got.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // No open or close callbacks are needed: `out` already exists and is returned by value.
  if (archive_write_open2(a.get(), &out, nullptr, append_to_string, nullptr, nullptr) != ARCHIVE_OK)
    return fail("zip open");
  // One timestamp is taken for all entries, so every part in one document shows the same
  // modification time.
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, data] : parts) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), now, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return fail("zip entry");
    // A short write counts as failure too, not only a negative return.
    if (archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
      return fail("zip data");
  }
  // Closing writes the zip central directory, so `out` is a complete archive only after this
  // succeeds.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("zip close");
  return out;
}

}  // namespace

// Splits on LF and drops one CR just before each LF. "a\r\nb\n" gives {"a","b"}, because the final
// LF leaves no empty last line. "a\n\nb" gives {"a","","b"}. Empty text gives no lines. A last
// line without an LF keeps any trailing CR: "a\r" gives {"a\r"}.
std::vector<std::string> split_answer_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The end > start test keeps an empty line ("\n") from stepping back before its own start.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Three header paragraphs come first: the pupil's name at 24 half-points (12 pt), the date at 20,
// and an empty spacer. Each answer line follows as its own paragraph at the default size.
common::Result<std::string> build_docx(std::string_view pupil_name, std::string_view answer_text) {
  std::string body;
  body += "<w:p>" + run_xml(std::string("Elev: ").append(pupil_name), 24) + "</w:p>";
  body += "<w:p>" + run_xml("Dato: " + today_local(), 20) + "</w:p>";
  body += "<w:p/>";
  for (const auto& line : split_answer_lines(answer_text)) {
    // Blank and whitespace-only lines are skipped, so empty lines between paragraphs of the answer
    // do not appear in the document.
    if (common::trim_white_space(line).empty()) continue;
    body += "<w:p>" + run_xml(line, 0) + "</w:p>";
  }
  // [Content_Types].xml is written as the first entry of the zip.
  return zip_parts({
      {"[Content_Types].xml", content_types_xml()},
      {"_rels/.rels", package_rels_xml()},
      {"word/document.xml", document_xml(body)},
      {"word/_rels/document.xml.rels", document_rels_xml()},
      {"word/styles.xml", styles_xml()},
      {"word/settings.xml", settings_xml()},
      {"word/fontTable.xml", font_table_xml()},
      {"docProps/core.xml", core_xml()},
      {"docProps/app.xml", app_xml()},
  });
}

}  // namespace delivery
