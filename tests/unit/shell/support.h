// Shared pieces of the shell's unit tests: a fixture that resets the process-wide
// flags around each test, IPC calls whose answer the test can wait for, and log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "aac/testing.h"
#include "guard/guard.h"
#include "shell/environment.h"
#include "shell/ipc.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "shell/state.h"
#include "fake_app.h"

namespace shell_test {

// The one answer a page would receive for a call.
struct Answer {
  bool ok = false;
  nlohmann::json value;
};

class AnswerBox {
 public:
  void put(bool ok, nlohmann::json value) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (!answer_) answer_ = Answer{ok, std::move(value)};
    }
    cv_.notify_all();
  }
  std::optional<Answer> get() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

inline constexpr const char* kStudentHost = "elev.ostrelin.example";
inline constexpr const char* kStudentOrigin = "https://elev.ostrelin.example";
inline constexpr const char* kStudentUrl = "https://elev.ostrelin.example/elev";

// A call as the core hands it to the gate; from the student page unless told otherwise.
inline platform::IpcCall make_call(const std::string& label, const std::string& command, nlohmann::json args,
                                   const std::shared_ptr<AnswerBox>& box, bool raw_bytes = false,
                                   const std::string& url = kStudentUrl, const std::string& origin = kStudentOrigin) {
  platform::IpcCall call;
  call.label = label;
  call.url = url;
  call.origin = origin;
  call.page_class = shell::page_classes(url, origin);
  call.command = command;
  call.args = std::move(args);
  call.raw_bytes = raw_bytes;
  call.responder = platform::IpcCall::Responder([box](bool ok, nlohmann::json v) { box->put(ok, std::move(v)); });
  return call;
}

// Everything `fn` writes to standard output, where the shell's log goes.
inline std::string capture_log(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The shell's handlers, as run() gives them to the layer.
inline platform::Builder shell_builder() {
  platform::Builder b;
  b.menu_handler = shell::handle_menu_event;
  b.shortcut_handler = shell::handle_global_shortcut;
  b.ipc_handler = shell::ipc_gate;
  b.run_event_handler = shell::handle_run_event;
  b.allow_upload = shell::may_upload;
  b.classify_page = shell::page_classes;
  return b;
}

inline void reset_shell_state() {
  shell::WRITING_LOCKED.store(false);
  shell::SKRIVEPROVE_OPEN.store(false);
  shell::MAIN_PAGE_LOADED.store(false);
  guard::GUARDED_LAUNCH.store(false);
  aac::testing::reset();
  shell::LaunchValues v;
  v.env = {kStudentOrigin, "prod"};
  v.version = "1.0.30";
  v.student_url = kStudentUrl;
  v.student_host = kStudentHost;
  shell::set_launch_values(v);
}

// A fake application with a "main" window showing the student page, and the
// shell's flags reset around the test.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shell_state();
    shell::build_shell_state(app_);
    app_.add_window("main");
    app_.show_document("main", kStudentUrl, kStudentOrigin);
  }
  void TearDown() override {
    EXPECT_EQ(app_.thread_faults(), 0) << "window work off the main thread";
    reset_shell_state();
  }
  // The main page listens for the event, through the page-side call it would make.
  void listen(const std::string& event) {
    const auto answer = app_.page_call("main", "plugin:event|listen", {{"event", event}});
    ASSERT_EQ(answer, std::optional<std::string>(R"({"ok":null})"));
  }

  std::filesystem::path marker() const { return *app_.paths().app_data / "test-in-progress"; }
  bool marker_present() const { return std::filesystem::exists(marker()); }
  // A fresh test-in-progress marker, as a running test leaves it.
  void plant_marker() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::ofstream(marker(), std::ios::binary) << now.count();
  }

  FakeApp app_{shell_builder()};
};

}  // namespace shell_test
