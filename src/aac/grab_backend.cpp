// The Linux stand-in for the operating system's assessment session: a keyboard
// grab held by the shell's main window. Outcomes reach the delegate in later
// main-queue steps, never from inside the call that caused them.
#include <memory>
#include <string>
#include <utility>

#include "aac/aac.h"
#include "aac/internal.h"

namespace aac {
namespace {

// Shared with the main-queue steps a session posts; they run only while the
// session still owns it, since the session alone holds the strong reference.
struct GrabState {
  std::shared_ptr<KeyboardGrabber> grabber;
  SessionDelegate* delegate = nullptr;
  bool active = false;   // from a successful grab until did_end is delivered
  bool grabbed = false;  // the grab is ours right now
  bool ending = false;   // end() ran, did_end not yet delivered
};

void post_while_alive(const std::weak_ptr<GrabState>& weak, void (*step)(GrabState&, const std::string&),
                      std::string text) {
  detail::post_to_main([weak, step, text = std::move(text)] {
    if (auto state = weak.lock()) step(*state, text);
  });
}

class GrabSession final : public Session {
 public:
  GrabSession(std::shared_ptr<KeyboardGrabber> grabber, SessionDelegate& delegate)
      : state_(std::make_shared<GrabState>()) {
    state_->grabber = std::move(grabber);
    state_->delegate = &delegate;
  }

  // A session dropped while it holds the keyboard must not leave it grabbed.
  ~GrabSession() override {
    if (state_->grabbed) state_->grabber->release();
  }

  void begin() override {
    if (state_->active) return;
    std::weak_ptr<GrabState> weak = state_;
    const auto status = state_->grabber->grab([weak](const std::string& reason) {
      const auto state = weak.lock();
      if (!state || !state->grabbed) return;
      state->grabbed = false;
      post_while_alive(weak, [](GrabState& s, const std::string& why) {
        if (s.active && !s.ending) s.delegate->was_interrupted(why);
      }, reason);
    });
    if (!status.ok()) {
      post_while_alive(weak, [](GrabState& s, const std::string& why) { s.delegate->failed_to_begin(why); },
                       status.error());
      return;
    }
    state_->grabbed = true;
    state_->active = true;
    post_while_alive(weak, [](GrabState& s, const std::string&) { s.delegate->did_begin(); }, {});
  }

  void end() override {
    if (!state_->active || state_->ending) return;
    state_->ending = true;
    if (state_->grabbed) {
      state_->grabbed = false;
      state_->grabber->release();
    }
    post_while_alive(state_, [](GrabState& s, const std::string&) {
      s.active = false;
      s.ending = false;
      s.delegate->did_end();
    }, {});
  }

  bool is_active() const override { return state_->active; }

 private:
  std::shared_ptr<GrabState> state_;
};

class GrabBackend final : public SessionBackend {
 public:
  explicit GrabBackend(std::shared_ptr<KeyboardGrabber> grabber) : grabber_(std::move(grabber)) {}
  bool supported() const override { return grabber_ && grabber_->available(); }
  std::unique_ptr<Session> create_session(SessionDelegate& delegate) override {
    if (!grabber_) return nullptr;
    return std::make_unique<GrabSession>(grabber_, delegate);
  }

 private:
  std::shared_ptr<KeyboardGrabber> grabber_;
};

}  // namespace

std::shared_ptr<SessionBackend> make_grab_backend(std::shared_ptr<KeyboardGrabber> grabber) {
  return std::make_shared<GrabBackend>(std::move(grabber));
}

}  // namespace aac
