// A fresh, throw-away home for each test: Paths point into it, the real home
// is never touched, and the temp folder must be empty again when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/converter.h"
#include "delivery/render.h"
#include "platform/paths.h"

namespace delivery_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Swaps the renderer for the lifetime of the guard.
class RendererSwap {
 public:
  explicit RendererSwap(delivery::detail::RenderFn fn) : previous_(delivery::detail::set_renderer(fn)) {}
  ~RendererSwap() { delivery::detail::set_renderer(previous_); }
  RendererSwap(const RendererSwap&) = delete;
  RendererSwap& operator=(const RendererSwap&) = delete;

 private:
  delivery::detail::RenderFn previous_;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "delivery-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    const fs::path home = root / "home";
    fs::create_directories(home);
    fs::create_directories(root / "tmp");
    paths.home = home;
    paths.documents = home / "Documents";
    paths.downloads = home / "Downloads";
    paths.app_data = home / ".local/share/com.ostrelin.lumeravik";
    paths.app_config = home / ".config/com.ostrelin.lumeravik";
    paths.temp = root / "tmp";
    // The shell's own converter program, with the fonts the renderer's tests use.
    delivery::set_converter({OSTRELIN_CONVERTER_PROGRAM, OSTRELIN_TEST_FONT_DIR});
  }

  void TearDown() override {
    EXPECT_TRUE(names_in(root / "tmp").empty()) << "left in the temp folder: " << ::testing::PrintToString(names_in(root / "tmp"));
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  platform::Paths paths;
  fs::path root;
};

}  // namespace delivery_test
