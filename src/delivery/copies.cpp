// Copies in Downloads: checked plain file names, written to a hidden temporary
// file, forced to disk and renamed into place so a copy is whole or absent.
#include "common/crypto.h"
#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "delivery/files.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFileCopyBytes = 5 * 1024 * 1024;

bool is_reserved(char32_t cp) {
  if ((cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Explicit direction controls (embeddings, overrides, isolates) let one name
  // show as another in Downloads: "notes" U+202E "txt.exe" reads "notesexe.txt".
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return true;
  switch (cp) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string copy_temp_name(std::string_view name) {
  constexpr std::size_t kNameMax = 255;
  std::string plain = "." + std::string(name) + ".part";
  if (plain.size() <= kNameMax) return plain;
  // Too long for the folder with its dot and ".part": the start of the name (cut
  // at a character boundary) and a digest of the whole keep it one per name.
  std::size_t keep = kNameMax - std::string_view(".~12345678.part").size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(name.substr(0, keep)) + "~" + common::sha256_hex(name).substr(0, 8) + ".part";
}

bool is_copy_temp_name(std::string_view name) {
  if (name.size() < 7 || name.front() != '.' || !name.ends_with(".part")) return false;
  const std::string_view inner = name.substr(1, name.size() - 6);
  const auto checked = safe_copy_filename(inner);
  return checked.ok() && *checked == inner;
}

common::Result<std::string> safe_copy_filename(std::string_view name) {
  std::string trimmed = common::trim_white_space(name);
  if (trimmed.empty()) return common::err("filename is empty");
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return common::err("filename must not contain a path separator");
  if (trimmed.front() == '.') return common::err("filename must not start with a dot");
  for (char32_t cp : common::utf8_decode(trimmed))
    if (is_reserved(cp)) return common::err("filename contains a reserved character");
  return trimmed;
}

common::Result<std::string> write_copy(const platform::Paths& paths, const std::string& name, std::string_view bytes) {
  // Callers pass a checked name; checking again keeps any other caller from
  // building a path out of the folder.
  if (auto checked = safe_copy_filename(name); !checked) return checked;
  const auto& base = paths.downloads ? paths.downloads : paths.home;
  if (!base) return common::err(platform::kUnknownPath);
  const fs::path folder = *base;
  if (auto st = files::ensure_folder(folder); !st) return common::err(st.error());

  const fs::path final_path = folder / name;
  // A copy is the user's own document: ordinary permissions, not the data folder's private ones.
  if (auto st = common::write_file_atomically(final_path, bytes, {0666, copy_temp_name(name)}); !st)
    return common::err(st.error());
  return files::path_text(final_path);
}

common::Result<std::string> save_text_copy(const platform::Paths& paths, const std::string& filename,
                                           const std::string& content) {
  auto name = safe_copy_filename(filename);
  if (!name) return common::err(name.error());
  auto path = write_copy(paths, *name, content);
  if (!path) return path;
  debug_log("[save_text_copy] wrote " + std::to_string(content.size()) + " bytes to the download dir");
  return path;
}

common::Result<std::string> save_file_copy(const platform::Paths& paths, const std::string& filename,
                                           const Bytes& bytes) {
  auto name = safe_copy_filename(filename);
  if (!name) return common::err(name.error());
  const auto dot = name->rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name->substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (dot == std::string::npos || ext != "docx") return common::err("only a .docx copy may be written");
  if (name->rfind("tindrase-", 0) != 0) return common::err("this file name is not one the shell writes");
  if (bytes.empty()) return common::err("refusing to write an empty file");
  if (bytes.size() > kMaxFileCopyBytes) return common::err("file too large");
  auto path = write_copy(paths, *name,
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!path) return path;
  debug_log("[save_file_copy] wrote " + std::to_string(bytes.size()) + " bytes to the download dir");
  return path;
}

}  // namespace delivery
