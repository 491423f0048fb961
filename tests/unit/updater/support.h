// Shared pieces of the updater's tests: bundles on disk, packages made by tar,
// hostile archives made entry by entry, and signatures made by the minisign tool.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mover/children.h"

namespace updater_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
         "<key>CFBundleExecutable</key><string>ostrelin-lumeravik</string></dict></plist>\n";
}

// Bytes that do not compress, the same for the same seed.
inline std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return out;
}

// A bundle of the given version whose binary says which version it is.
inline void make_bundle(const fs::path& bundle, const std::string& version) {
  write(bundle / "Contents/Info.plist", plist(version));
  write(bundle / "Contents/MacOS/ostrelin-lumeravik", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(bundle / "Contents/MacOS/ostrelin-lumeravik", fs::perms(0755));
  write(bundle / "Contents/Resources/fonts/LICENCE", "licence " + version);
  // Enough bytes that do not compress for a download to take many chunks.
  write(bundle / "Contents/Resources/blob", noise(256 * 1024, 2463534242u));
}

inline void run(const std::string& program, std::vector<std::string> args) {
  auto r = mover::run_command_bounded({program, std::move(args), std::nullopt}, program, 60s);
  ASSERT_TRUE(r.ok()) << r.error();
}

// A gzip-compressed tar of the bundle, as the release script makes it.
inline void make_package(const fs::path& bundle, const fs::path& out) {
  run("/bin/tar", {"-C", bundle.parent_path().string(), "-czf", out.string(), bundle.filename().string()});
}

struct Entry {
  Entry(std::string p, std::string b = {}, unsigned t = AE_IFREG, std::string l = {}, unsigned m = 0)
      : path(std::move(p)), body(std::move(b)), type(t), link(std::move(l)), mode(m) {}
  std::string path;
  std::string body;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target or hard-link name
  unsigned mode = 0;  // permission bits; 0: 0755 for folders and programs, 0644 otherwise
};

// A tar written entry by entry, for what tar itself would not make.
inline void make_archive(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.type);
    const bool program = e.path.find("/MacOS/") != std::string::npos;
    archive_entry_set_perm(en, e.mode ? e.mode : e.type == AE_IFDIR || program ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(en, e.link.c_str());
    archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.body.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A key pair of the minisign tool, without a password; `pub_line` is what the shell is configured with.
struct Keys {
  fs::path secret;
  std::string pub_line;
};

inline Keys make_keys(const fs::path& dir, const std::string& name) {
  Keys k;
  k.secret = dir / (name + ".key");
  const fs::path pub = dir / (name + ".pub");
  run("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", k.secret.string()});
  const std::string text = read(pub);
  const auto start = text.find('\n') + 1;
  k.pub_line = text.substr(start, text.find('\n', start) - start);
  return k;
}

// The .minisig text for a file, its trusted comment binding `version`.
inline std::string sign(const Keys& k, const fs::path& file, const std::string& version) {
  const fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  run("/usr/bin/minisign", {"-S", "-s", k.secret.string(), "-m", file.string(), "-x", sig.string(), "-t",
                            "version:" + version + " file:" + file.filename().string()});
  return read(sig);
}

inline fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A release for a test suite, in a folder of its own: a key pair, the package of
// a 1.0.31 bundle and its signature. The folder goes with it.
struct Release {
  explicit Release(const std::string& name)
      : dir(fresh_dir(name)), keys(make_keys(dir, "release")) {
    make_bundle(dir / "new" / "Ostrelin - lumeravik.app", "1.0.31");
    make_package(dir / "new" / "Ostrelin - lumeravik.app", dir / "pkg.tar.gz");
    package = read(dir / "pkg.tar.gz");
    signature = sign(keys, dir / "pkg.tar.gz", "1.0.31");
  }
  ~Release() { fs::remove_all(dir); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  fs::path dir;
  Keys keys;
  std::string package, signature;
};

}  // namespace updater_test
