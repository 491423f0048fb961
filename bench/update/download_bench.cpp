// Downloads one package through the update facility, as the install task does
// (progress for every chunk, the signature checked as the bytes arrive), and
// prints how long it took as one JSON line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <curl/curl.h>
#include <sodium.h>

#include <vector>

#include "updater/facility.h"
#include "updater/minisign.h"
#include "updater/progress.h"

// BLAKE2b-512 of a file already in memory, in the facility's 256 KiB blocks: on
// one core, the ceiling of a download whose signature is checked as it arrives.
int hash_only(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  updater::minisign::Verifier v;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += 256 << 10)
    v.update(data.data() + at, std::min<std::size_t>(256 << 10, data.size() - at));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ok\":true,\"bytes\":%zu,\"seconds\":%.6f}\n", data.size(), secs);
  return 0;
}

int main(int argc, char** argv) {
  std::string url, sig_file, pubkey, out, version;
  for (int i = 1; i < argc; ++i) {
    // The shell initialises libsodium at start, which picks the BLAKE2b code for
    // this processor; without it the portable code runs. Either may be faster;
    // the driver passes this flag for the figure that counts.
    if (std::strcmp(argv[i], "--sodium-init") == 0) {
      if (sodium_init() < 0) return 2;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string k = argv[i], v = argv[++i];
    if (k == "--hash-only") return hash_only(v);
    if (k == "--url") url = v;
    else if (k == "--signature") sig_file = v;
    else if (k == "--pubkey") pubkey = v;
    else if (k == "--out") out = v;
    else if (k == "--version") version = v;
  }
  if (url.empty() || sig_file.empty() || pubkey.empty() || out.empty() || version.empty()) {
    std::fprintf(stderr, "usage: %s --url U --signature F --pubkey LINE --out F --version V\n", argv[0]);
    return 2;
  }
  std::ifstream in(sig_file);
  std::stringstream sig;
  sig << in.rdbuf();

  updater::FacilityConfig cfg;
  cfg.public_key = pubkey;
  cfg.allow_http = true;
  updater::Update update{version, "", "", url, sig.str()};
  std::uint64_t downloaded = 0;
  std::size_t sent = 0, chunks = 0;
  updater::ProgressGate gate;
  updater::DownloadHooks hooks;
  hooks.on_chunk = [&](std::size_t len, std::optional<std::uint64_t> total) {
    downloaded += len;
    ++chunks;
    if (gate.should_send(updater::progress(downloaded, total), false)) ++sent;
  };
  // Set up once per process in the shell too, before the check; not part of a download.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto start = std::chrono::steady_clock::now();
  const auto st = updater::download_verified(cfg, update, out, hooks);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ok\":%s,\"bytes\":%llu,\"seconds\":%.6f,\"chunks\":%zu,\"progress_events\":%zu,\"error\":\"%s\"}\n",
              st.ok() ? "true" : "false", static_cast<unsigned long long>(downloaded), secs, chunks, sent,
              st.ok() ? "" : st.error().c_str());
  return st.ok() ? 0 : 1;
}
