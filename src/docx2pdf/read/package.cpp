/*
 * Loads a DOCX package into a Package held in memory. read_input_file brings in the file's bytes
 * under the input-size limit. read_package_bytes checks those bytes, opens them with libarchive's
 * seekable ZIP reader and inflates the wanted entries in 64 KiB chunks; it refuses the whole
 * package when an entry, the running total or the inflation ratio passes its PackageLimits bound.
 * Entries that fail mid-stream go into broken_ instead of parts_, and each stored name is also
 * indexed by its folded case, which find falls back on. resolve_part_name turns relationship
 * targets into names that find accepts.
 */
#include "docx2pdf/read/package.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace docx2pdf {

namespace {

// Deleter for the unique_ptr in read_package_bytes, so every early return frees the archive
// reader.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// rfind at position 0 is a prefix test: "word/media/image1.png" is kept and "docProps/core.xml" is
// skipped. The comparison is case-sensitive.
bool wanted_part(const std::string& name) {
  // Only the parts a rendering uses; docProps, customXml and the like are skipped unread.
  return name.rfind("word/", 0) == 0 || name == "_rels/.rels" || name == "[Content_Types].xml";
}

// Gives whole mebibytes, rounded down by the shift: 512ull << 20 prints "512 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string fold_case(const std::string& name) {
  std::string out = name;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tries the exact name first, then the folded index, which gives the stored spelling. A stored
// "word/Document.xml" is found by asking for "word/document.xml".
const std::string* Package::find(const std::string& name) const {
  auto it = parts_.find(name);
  if (it != parts_.end()) return &it->second;
  // Part names are case-insensitive in OPC; producers do not always agree on case.
  auto folded = by_folded_name_.find(fold_case(name));
  if (folded == by_folded_name_.end()) return nullptr;
  auto real = parts_.find(folded->second);
  return real == parts_.end() ? nullptr : &real->second;
}

common::Result<Package> read_package_bytes(std::string_view bytes, const PackageLimits& limits) {
  if (bytes.empty()) return common::err("the DOCX file is empty");
  if (bytes.size() > limits.max_input_bytes) {
    return common::err("the DOCX file is larger than " + mib(limits.max_input_bytes));
  }
  // An OLE compound-file header is recognised before the ZIP check so that the error can name it.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0) {
    return common::err(
        "the document is an encrypted or legacy Word file (OLE container), not a DOCX package");
  }
  // Input that does not start with "PK" is refused before libarchive is opened.
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') {
    return common::err("the file is not a DOCX package (no ZIP signature)");
  }
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return common::err("cannot allocate the ZIP reader");
  // The seekable reader trusts the central directory, so a truncated or damaged
  // package is refused instead of being half-read from local headers.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return common::err(std::string("the DOCX package is damaged or not a ZIP file: ") +
                       (why ? why : "unreadable"));
  }
  Package pkg;
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is accepted; any other non-OK status refuses the package.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return common::err(std::string("the DOCX package is damaged: ") + (why ? why : "bad entry"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    // This check comes before the wanted-part filter, so an encrypted docProps entry also refuses
    // the package.
    if (archive_entry_is_encrypted(entry)) {
      return common::err("the DOCX package holds an encrypted entry: " + name);
    }
    if (!wanted_part(name) || archive_entry_filetype(entry) == AE_IFDIR) {
      archive_read_data_skip(a.get());
      continue;
    }
    // The declared size is checked before any inflating. The loop below checks the real size
    // again, because the declared size may be absent.
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes) {
      return common::err("the DOCX package entry " + name + " inflates beyond " +
                         mib(limits.max_entry_bytes));
    }
    std::string data;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      // A failure partway through an entry discards what was read of it and moves on to the next
      // entry.
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        // Remembered, not fatal: a damaged theme or thumbnail should not cost the
        // document; the model refuses only when a part it needs is damaged.
        pkg.broken_[name] = "the DOCX package entry " + name + " cannot be read: " +
                            (why ? why : "bad data");
        data.clear();
        break;
      }
      data.append(buf.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
      if (data.size() > limits.max_entry_bytes) {
        return common::err("the DOCX package entry " + name + " inflates beyond " +
                           mib(limits.max_entry_bytes));
      }
      if (total > limits.max_total_bytes) {
        return common::err("the DOCX package inflates beyond " + mib(limits.max_total_bytes));
      }
      // The ratio uses integer division and applies only past the floor. For 1 MiB of input, the
      // package is refused once the inflated total exceeds 32 MiB and reaches 201 MiB, since total
      // divided by 1 MiB must pass 200.
      if (total > limits.ratio_floor_bytes && total / bytes.size() > limits.max_ratio) {
        return common::err("the DOCX package has an implausible compression ratio (zip bomb?)");
      }
    }
    // Broken entries stay out of parts_, so find returns nullptr for them. When a name appears
    // twice, the later entry's data replaces the earlier.
    if (!pkg.broken_.count(name)) {
      pkg.by_folded_name_[fold_case(name)] = name;
      pkg.parts_[name] = std::move(data);
    }
  }
  return pkg;
}

// Measures the file by seeking to its end and refuses it before allocating when it is over the
// limit.
common::Result<std::string> read_input_file(const std::string& path, const PackageLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::err("cannot open the DOCX file at path " + path);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return common::err("cannot read the DOCX file at path " + path);
  if (static_cast<std::uint64_t>(size) > limits.max_input_bytes) {
    return common::err("the DOCX file is larger than " + mib(limits.max_input_bytes));
  }
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A zero-length file skips the read and returns an empty string, which read_package_bytes then
  // refuses.
  if (size > 0 && !in.read(bytes.data(), size)) {
    return common::err("cannot read the DOCX file at path " + path);
  }
  return bytes;
}

// Example: source "word/document.xml" with target "media/image1.png" gives
// "word/media/image1.png"; "../customXml/item1.xml" gives "customXml/item1.xml"; "/word/x.xml"
// gives "word/x.xml".
std::string resolve_part_name(const std::string& source_part, const std::string& target) {
  std::string joined;
  if (!target.empty() && target[0] == '/') {
    joined = target.substr(1);
  } else {
    auto slash = source_part.rfind('/');
    joined = (slash == std::string::npos ? "" : source_part.substr(0, slash + 1)) + target;
  }
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    // A ".." at the root has nothing to pop and is dropped, so the result never climbs above the
    // package root. Empty segments from "//" and "." segments are dropped too.
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace docx2pdf
