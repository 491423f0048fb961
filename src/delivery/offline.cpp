// Offline delivery: the answer as B.docx in Documents/Ostrelin, with B.pdf
// beside it when the renderer manages.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "delivery/files.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;

std::string string_member(const nlohmann::json& payload, const char* key, const char* fallback) {
  if (!payload.is_object()) return fallback;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

std::string sanitize_name_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char32_t cp : common::utf8_decode(part)) {
    if (cp == U'-' || common::is_alphabetic(cp) || common::is_numeric(cp))
      common::utf8_append(out, cp);
    else
      out.push_back('_');
  }
  return out;
}

common::Result<nlohmann::json> deliver_offline(const platform::Paths& paths, const nlohmann::json& payload) {
  const std::string name = string_member(payload, "studentName", "elev");
  const std::string code = string_member(payload, "testCode", "oppgave");
  const std::string text = string_member(payload, "finalText", "");

  debug_log("[CMD] deliver_offline called name='" + common::escape_controls(name) + "' code='" +
            common::escape_controls(code) + "' text_len=" + std::to_string(text.size()));

  if (!paths.documents) return common::err(platform::kUnknownPath);
  const fs::path folder = *paths.documents / "Ostrelin";
  if (auto st = files::ensure_folder(folder); !st) return common::err(st.error());

  const DeliveryNames n = delivery_names(sanitize_name_part(code) + "_" + sanitize_name_part(name));
  const fs::path docx_path = folder / n.docx;
  const fs::path pdf_path = folder / n.pdf;
  const fs::path pdf_aside = folder / n.previous_pdf;

  auto docx = build_docx(name, text);
  if (!docx) return common::err(docx.error());

  // Delivered documents are the user's ordinary files: default permissions.
  auto docx_file = common::AtomicFile::create(docx_path, {0666, n.docx_part});
  if (!docx_file) return common::err(docx_file.error());
  if (auto st = docx_file->write(*docx); !st) return common::err(st.error());

  // The previous PDF goes aside before the new DOCX takes its place: a delivery
  // cut short after that leaves no PDF that looks like the new answer's (the
  // start-up sweep removes the one aside). It comes back only when this
  // delivery's own PDF fails, as the courtesy copy it was.
  struct stat st_pdf {};
  const bool moved_aside = ::lstat(pdf_path.c_str(), &st_pdf) == 0 && S_ISREG(st_pdf.st_mode) &&
                           std::rename(pdf_path.c_str(), pdf_aside.c_str()) == 0;
  const auto put_back = [&] {
    if (moved_aside) (void)std::rename(pdf_aside.c_str(), pdf_path.c_str());
  };
  if (auto st = docx_file->commit(); !st) {
    put_back();
    return common::err(st.error());
  }

  // The PDF is a courtesy copy: its failure is logged and never fails the delivery.
  bool pdf_done = false;
  if (auto pdf_file = common::AtomicFile::create(pdf_path, {0666, n.pdf_part}); !pdf_file) {
    debug_log("[deliver_offline] pdf conversion failed (non-fatal): " + pdf_file.error());
  } else if (auto st = convert_docx_bytes_to_pdf(*docx, *pdf_file); !st) {
    debug_log("[deliver_offline] pdf conversion failed (non-fatal): " + st.error());
  } else if (auto moved = pdf_file->commit(); !moved) {
    debug_log("[deliver_offline] pdf rename failed (non-fatal): " + moved.error());
  } else {
    pdf_done = true;
  }
  if (!pdf_done)
    put_back();
  else if (moved_aside)
    ::unlink(pdf_aside.c_str());

  const std::string shown = files::path_text(docx_path);
  debug_log("[deliver_offline] wrote " + shown);
  return nlohmann::json{{"path", shown}};
}

DeliveryNames delivery_names(const std::string& base) {
  return DeliveryNames{base + ".docx", "." + base + ".docx.part", base + ".pdf", "." + base + ".part.pdf",
                       "." + base + ".previous.pdf"};
}

bool is_delivery_temp_name(std::string_view name) {
  // A base name is what sanitize_name_part leaves: letters, digits, "-" and "_", no dot.
  const auto base_ok = [](std::string_view b) { return !b.empty() && sanitize_name_part(b) == b; };
  if (!name.starts_with('.')) return false;
  for (std::string_view suffix : {".docx.part", ".part.pdf", ".previous.pdf"})
    if (name.ends_with(suffix) && base_ok(name.substr(1, name.size() - 1 - suffix.size()))) return true;
  return false;
}

}  // namespace delivery
