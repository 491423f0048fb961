// Offline delivery: the answer as B.docx in Documents/Ostrelin, with B.pdf
// beside it when the renderer manages.
#include <cstdio>
#include <system_error>

#include "common/debug_log.h"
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

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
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

  debug_log("[CMD] deliver_offline called name='" + name + "' code='" + code +
            "' text_len=" + std::to_string(text.size()));

  if (!paths.documents) return common::err(platform::kUnknownPath);
  const fs::path folder = *paths.documents / "Ostrelin";
  if (auto st = files::ensure_folder(folder); !st) return common::err(st.error());

  const std::string base = sanitize_name_part(code) + "_" + sanitize_name_part(name);
  const std::string docx_name = base + ".docx";
  const fs::path docx_path = folder / docx_name;
  const fs::path docx_part = folder / ("." + docx_name + ".part");
  const fs::path pdf_path = folder / (base + ".pdf");
  const fs::path pdf_part = folder / ("." + base + ".part.pdf");

  auto docx = build_docx(name, text);
  if (!docx) return common::err(docx.error());

  if (auto st = files::write_file(docx_part, *docx); !st) {
    remove_quietly(docx_part);
    return common::err(st.error());
  }
  if (std::rename(docx_part.c_str(), docx_path.c_str()) != 0) {
    const int e = errno;
    remove_quietly(docx_part);
    return common::err(files::errno_text(e));
  }

  // The PDF is a courtesy copy: its failure is logged and never fails the delivery.
  if (auto st = convert_docx_bytes_to_pdf(paths, *docx, pdf_part); !st) {
    debug_log("[deliver_offline] pdf conversion failed (non-fatal): " + st.error());
    remove_quietly(pdf_part);
  } else if (std::rename(pdf_part.c_str(), pdf_path.c_str()) != 0) {
    debug_log("[deliver_offline] pdf rename failed (non-fatal): " + files::errno_text(errno));
    remove_quietly(pdf_part);
  }

  const std::string shown = files::path_text(docx_path);
  debug_log("[deliver_offline] wrote " + shown);
  return nlohmann::json{{"path", shown}};
}

}  // namespace delivery
