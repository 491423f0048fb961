// Deep links of the "lumeravik" scheme: which links open the student page, with
// which test code and slowboot value, and the handling of a link hand-over.
// Pure decisions; the handler reaches the shell only through its Context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "common/url.h"
#include "config/deployment.h"

namespace deep_link {

// The test code: White_Space trimmed, a-z upper-cased, then exactly six of
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; none otherwise.
std::optional<std::string> normalise_code(std::string_view value);

struct Slowboot {
  enum class Kind { Absent, Dropped, Forwarded };
  Kind kind = Kind::Absent;
  std::string text;  // Dropped: the reason; Forwarded: the value
};

// The first "slowboot" pair of the link's query, checked against `base` (already
// without trailing "/"): forwarded only on the staging origin and only when it
// keeps to name[:dur][:once](,…) within 120 bytes.
Slowboot slowboot_for(std::string_view base, const common::Url& url,
                      std::string_view staging_origin = config::kStagingOrigin);

// The reason the link's slowboot value is not passed on, for the log; none when
// the link does not parse, has no slowboot or forwards it.
std::optional<std::string> slowboot_dropped(std::string_view base, std::string_view url,
                                            std::string_view staging_origin = config::kStagingOrigin);

// Where the link leads: base (trailing "/" removed) + "/elev", with "?kode=…" and
// "slowboot=…" as kept. None while locked or in a focus session, and for any link
// but lumeravik://elev with an empty or "/" path.
std::optional<std::string> deep_link_target(std::string_view base, std::string_view url, bool locked,
                                            bool fokus_running,
                                            std::string_view staging_origin = config::kStagingOrigin);

// The links as the deep-link facility gives them: each text that parses as a URL,
// in its serialised form (a scheme in capitals comes out lower-cased), in order;
// a text that does not parse is left out.
std::vector<std::string> facility_urls(const std::vector<std::string>& texts);

struct Context {
  common::LogSink log = debug_log;
  std::function<bool()> writing_locked;  // WRITING_LOCKED
  std::function<bool()> fokus_running;   // fokus::current_state answers a state
  std::function<bool()> has_main_window;
  // Navigates the main window's web view; an error is the framework's text.
  std::function<common::Status(const std::string& url)> navigate_main;
  std::string staging_origin = config::kStagingOrigin;
};

// One link: decides, logs and navigates the main window.
void handle_deep_link(const Context& ctx, std::string_view base, std::string_view url);

// A hand-over notification: a JSON array of absolute URL strings. Anything else,
// or one element that is not a URL, drops the whole notification without a line.
void handle_deep_link_event(const Context& ctx, std::string_view base, std::string_view payload);

}  // namespace deep_link
