// Answer delivery and local files: the pupil's answer as DOCX (with a PDF beside
// it), copies in Downloads, the signed recovery file, resources and attestation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/result.h"
#include "platform/paths.h"

namespace delivery {

using Bytes = std::vector<std::uint8_t>;

// --- answer document ---
common::Result<std::string> build_docx(std::string_view pupil_name, std::string_view answer_text);
// Lines of the answer: LF ends a line, a CR right before it goes with it.
std::vector<std::string> split_answer_lines(std::string_view text);
std::string sanitize_name_part(std::string_view part);

// --- offline delivery --- answers {"path": "..."}
common::Result<nlohmann::json> deliver_offline(const platform::Paths& paths, const nlohmann::json& payload);
// The files of one delivery in Documents/Ostrelin, for base name B.
struct DeliveryNames {
  std::string docx;          // B.docx
  std::string docx_part;     // .B.docx.part
  std::string pdf;           // B.pdf
  std::string pdf_part;      // .B.part.pdf
  std::string previous_pdf;  // .B.previous.pdf: the last delivery's PDF while this one runs
};
DeliveryNames delivery_names(const std::string& base);
// True for the hidden names above, of any base name that sanitising leaves.
bool is_delivery_temp_name(std::string_view name);

// --- conversion ---
// Writes the PDF straight into the caller's atomic file, which the caller
// commits on success; on failure it drops the file and the target stays as it was.
common::Status convert_docx_bytes_to_pdf(std::string_view docx, common::AtomicFile& pdf);
// Bytes to bytes, in memory.
common::Result<Bytes> convert_docx_to_pdf(const Bytes& docx);

// --- copies to Downloads ---
common::Result<std::string> safe_copy_filename(std::string_view name);
common::Result<std::string> write_copy(const platform::Paths& paths, const std::string& name, std::string_view bytes);
// The hidden temporary of a copy: ".{name}.part", shortened for names near the
// file-name limit. is_copy_temp_name answers true for every name it gives.
std::string copy_temp_name(std::string_view name);
bool is_copy_temp_name(std::string_view name);
common::Result<std::string> save_text_copy(const platform::Paths& paths, const std::string& filename,
                                           const std::string& content);
common::Result<std::string> save_file_copy(const platform::Paths& paths, const std::string& filename,
                                           const Bytes& bytes);

// --- device identifier ---
using MachineIdReader = std::function<std::optional<std::string>()>;
// /etc/machine-id, then /var/lib/dbus/machine-id.
std::optional<std::string> read_machine_id();
std::string get_or_create_device_id(const platform::Paths& paths, const MachineIdReader& reader = read_machine_id);

// --- recovery file --- (salt and device reader injectable for tests)
common::Status save_recovery(const platform::Paths& paths, const std::string& data,
                             const MachineIdReader& reader = read_machine_id);
common::Result<std::string> load_recovery(const platform::Paths& paths, const MachineIdReader& reader = read_machine_id);
void clear_recovery(const platform::Paths& paths);
std::string recovery_signature(std::string_view payload, std::string_view device_id, std::string_view salt);

// --- resource store ---
common::Status save_resource(const platform::Paths& paths, const std::string& name, const Bytes& bytes);
common::Result<Bytes> load_resource(const platform::Paths& paths, const std::string& name);

// --- attestation --- answers {"sig":..., "ts":..., "version":...} in that order
common::Result<nlohmann::ordered_json> attest_session(const std::string& test_code, const std::string& participant_id);
common::Result<nlohmann::ordered_json> attest_session_at(const std::string& test_code,
                                                         const std::string& participant_id,
                                                         std::string_view version, std::string_view key,
                                                         std::int64_t unix_seconds);

}  // namespace delivery
