// The signed recovery file and the resource store beside it, both in the
// application data folder, each file replaced whole so that a crash keeps the last one.
#include <sodium.h>

#include <iostream>

#include "common/crypto.h"
#include "common/debug_log.h"
#include "common/files.h"
#include "common/text.h"
#include "config/deployment.h"
#include "delivery/commands.h"
#include "delivery/files.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecoveryFile = "recovery.json";
constexpr const char* kResourcesFolder = "resources";

// A resource name becomes a path only when it names a file directly in the folder.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

constexpr const char* kBadResourceName = "resource name must be a plain file name";

}  // namespace

std::string recovery_signature(std::string_view payload, std::string_view device_id, std::string_view salt) {
  std::string joined;
  joined.reserve(payload.size() + device_id.size() + salt.size());
  joined.append(payload).append(device_id).append(salt);
  return common::sha256_hex(joined);
}

common::Status save_recovery(const platform::Paths& paths, const std::string& data, const MachineIdReader& reader) {
  if (!paths.app_data) return common::err(platform::kUnknownPath);
  if (auto st = files::ensure_folder(*paths.app_data); !st) return st;
  // Text from the page is UTF-8 already; anything else is mended here so the
  // JSON writer cannot fail and what is signed is exactly what is stored.
  const std::string payload = common::utf8_lossy(data);
  const std::string device = get_or_create_device_id(paths, reader);
  nlohmann::ordered_json record;
  record["payload"] = payload;
  record["signature"] = recovery_signature(payload, device, config::kRecoverySalt);
  return common::write_file_atomically(*paths.app_data / kRecoveryFile, record.dump());
}

common::Result<std::string> load_recovery(const platform::Paths& paths, const MachineIdReader& reader) {
  debug_log("[CMD] load_recovery called");
  if (!paths.app_data) return common::err(platform::kUnknownPath);
  const fs::path file = *paths.app_data / kRecoveryFile;
  if (!files::exists(file)) return common::err("No recovery file");
  auto text = files::read_file(file);
  if (!text) return common::err(text.error());
  if (!common::is_valid_utf8(*text)) return common::err("stream did not contain valid UTF-8");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return common::err(e.what());
  }
  const auto sig_it = value.is_object() ? value.find("signature") : value.end();
  if (!value.is_object() || sig_it == value.end() || !sig_it->is_string())
    return common::err("Invalid signature format");
  const auto payload_it = value.find("payload");
  if (payload_it == value.end() || !payload_it->is_string()) return common::err("Invalid payload format");

  const auto& stored = sig_it->get_ref<const std::string&>();
  const auto& payload = payload_it->get_ref<const std::string&>();
  const std::string expected =
      recovery_signature(payload, get_or_create_device_id(paths, reader), config::kRecoverySalt);
  // Constant-time comparison: the signature is a secret-derived value.
  const bool same = stored.size() == expected.size() &&
                    sodium_memcmp(stored.data(), expected.data(), expected.size()) == 0;
  if (!same) {
    files::native_print("Tamper detection: Recovery file signature mismatch!");
    return common::err("TAMPERED");
  }
  return payload;
}

void clear_recovery(const platform::Paths& paths) {
  if (!paths.app_data) return;
  files::native_print("Clearing recovery data");
  std::error_code ec;
  fs::remove(*paths.app_data / kRecoveryFile, ec);
  fs::remove_all(*paths.app_data / kResourcesFolder, ec);
}

// The store is opened as a folder of its own: a link planted in it, or in its
// place, never leads a read or a write elsewhere.
common::Status save_resource(const platform::Paths& paths, const std::string& name, const Bytes& bytes) {
  if (!is_plain_file_name(name)) return common::err(kBadResourceName);
  if (!paths.app_data) return common::err(platform::kUnknownPath);
  const fs::path folder_path = *paths.app_data / kResourcesFolder;
  if (auto st = files::ensure_folder(folder_path); !st) return st;
  auto folder = common::Folder::open(folder_path);
  if (!folder) return common::err(folder.error());
  files::native_print("Saving resource " + common::escape_controls(name) + " to " +
                      common::escape_controls(files::path_text(folder_path / name)));
  return folder->write_atomically(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

common::Result<Bytes> load_resource(const platform::Paths& paths, const std::string& name) {
  if (!is_plain_file_name(name)) return common::err(kBadResourceName);
  if (!paths.app_data) return common::err(platform::kUnknownPath);
  const fs::path folder_path = *paths.app_data / kResourcesFolder;
  if (!files::exists(folder_path)) return common::err("Resource not found");
  auto folder = common::Folder::open(folder_path);
  if (!folder) return common::err(folder.error());
  if (!folder->has(name)) return common::err("Resource not found");
  std::string content;
  if (const int e = folder->read(name, content); e != 0) return common::err(files::errno_text(e));
  return Bytes(content.begin(), content.end());
}

}  // namespace delivery
