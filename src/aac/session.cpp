// The session layer: owns the one current session and its delegate, runs every
// step on the main queue and reports each outcome through the event callback.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "aac/aac.h"
#include "aac/internal.h"
#include "aac/testing.h"

namespace aac {
namespace {

std::atomic<vexo_aac_callback_t> g_callback{nullptr};

std::mutex g_wiring_mutex;
std::shared_ptr<SessionBackend> g_backend;
std::function<void(std::function<void()>)> g_post;

std::shared_ptr<SessionBackend> backend() {
  std::lock_guard lock(g_wiring_mutex);
  return g_backend;
}

void report(std::int32_t code, const std::string& message) {
  if (const auto cb = g_callback.load()) cb(code, message.c_str());
}

class Delegate;

// Main queue only, so no lock: the session and the delegate that receives its outcomes.
std::unique_ptr<Session> g_session;
std::unique_ptr<Delegate> g_delegate;

// Drops the globals without destroying them under the caller's feet: a delegate
// method runs inside its session's own call, so both die in a later main-queue step.
void retire_globals() {
  auto session = std::shared_ptr<Session>(std::move(g_session));
  auto delegate = std::shared_ptr<Delegate>(std::move(g_delegate));
  detail::post_to_main([session = std::move(session), delegate = std::move(delegate)]() mutable {
    session.reset();  // before its delegate, which it may still point at
    delegate.reset();
  });
}

class Delegate final : public SessionDelegate {
 public:
  void attach(Session* session) { session_ = session; }

  void did_begin() override { report(0, "began"); }

  void failed_to_begin(const std::string& description) override {
    if (g_delegate.get() == this) retire_globals();
    report(1, description);
  }

  void was_interrupted(const std::string& description) override {
    report(2, description);
    // The globals stay set until the end is reported.
    if (session_) session_->end();
  }

  void did_end() override {
    if (g_delegate.get() == this) retire_globals();
    report(3, "ended");
  }

 private:
  Session* session_ = nullptr;
};

void begin_step() {
  const auto b = backend();
  if (!b || !b->supported()) {
    report(1, "unsupported-os");
    return;
  }
  if (g_session && g_session->is_active()) {
    report(0, "already-active");
    return;
  }
  auto delegate = std::make_unique<Delegate>();
  auto session = b->create_session(*delegate);
  if (!session) {
    report(1, "session could not be created");
    return;
  }
  delegate->attach(session.get());
  // An earlier session that is not active is dropped here without further calls.
  g_session = std::move(session);
  g_delegate = std::move(delegate);
  g_session->begin();
}

void end_step() {
  const auto b = backend();
  if (b && b->supported() && g_session && g_session->is_active()) {
    g_session->end();
    return;
  }
  report(3, "not-active");
}

void post_step(void (*step)(), const char* name) {
  // Without a main queue the step cannot run where the session lives; say so
  // rather than run it on the caller's thread.
  if (!detail::post_to_main(step)) ::aac::log(std::string("no main queue — ") + name + " step dropped");
}

}  // namespace

namespace detail {
bool post_to_main(std::function<void()> step) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(g_wiring_mutex);
    post = g_post;
  }
  if (!post) return false;
  post(std::move(step));
  return true;
}
}  // namespace detail

void set_backend(std::shared_ptr<SessionBackend> b) {
  std::lock_guard lock(g_wiring_mutex);
  g_backend = std::move(b);
}

void set_main_queue(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(g_wiring_mutex);
  g_post = std::move(post);
}

namespace testing {
bool holds_session() { return g_session != nullptr && g_delegate != nullptr; }

void reset_session_layer() {
  g_callback.store(nullptr);
  g_session.reset();
  g_delegate.reset();
  std::lock_guard lock(g_wiring_mutex);
  g_backend.reset();
  g_post = nullptr;
}
}  // namespace testing

}  // namespace aac

extern "C" {

void vexo_aac_set_callback(vexo_aac_callback_t callback) { aac::g_callback.store(callback); }

bool vexo_aac_supported() {
  const auto b = aac::backend();
  return b && b->supported();
}

void vexo_aac_begin() { aac::post_step(&aac::begin_step, "begin"); }

void vexo_aac_end() { aac::post_step(&aac::end_step, "end"); }

}  // extern "C"
