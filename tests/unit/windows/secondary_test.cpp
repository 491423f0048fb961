// The popups and dictionary windows over the real desktop core with a recording toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fake_app.h"
#include "windows/focus_link.h"
#include "windows/kinds.h"
#include "windows/popups.h"
#include "windows/vendor_windows.h"
#include "windows/window_settings.h"

namespace {

using shell_test::FakeApp;
using namespace std::chrono_literals;
using platform::WindowEvent;

// Runs fn while googletest captures standard output, and returns what fn printed.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}
// The focus session as the windows see it: focus read from the windows, graces
// and cover calls recorded.
class RecordingLink final : public windows::FocusLink {
 public:
  // Keeps only a reference, so the app must outlive the link.
  explicit RecordingLink(platform::App& app) : app_(app) {}
  // Reads focus live from the app; the clock window is skipped, so a focused clock alone counts as
  // no focus.
  bool any_window_focused() const override {
    for (const auto& label : app_.window_labels())
      if (label != windows::kClock && app_.is_focused(label)) return true;
    return false;
  }
  // Counts each grace and sets its end 2500 ms from now, which the close-all test checks against a
  // time taken before the call.
  void begin_teardown_grace() override {
    ++graces;
    until = windows::now_unix_ms() + 2500;
  }
  // The deadline is atomic, so it can be read on any thread.
  std::uint64_t teardown_until_ms() const override { return until.load(); }
  // The session always reports itself as not running here.
  bool running() const override { return false; }
  // Cover calls are recorded in call order, so a test can check both the sequence and the count.
  void cover_install() override { cover.push_back("install"); }
  void cover_leave() override { cover.push_back("leave"); }

  // Grace count and deadline are atomics; only the cover list is limited to the main thread.
  std::atomic<int> graces{0};
  std::atomic<std::uint64_t> until{0};
  std::vector<std::string> cover;  // main thread only

 private:
  platform::App& app_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Counts exact matches only, so an entry must equal the whole timeline string.
long count_of(const std::vector<std::string>& timeline, const std::string& entry) {
  return std::count(timeline.begin(), timeline.end(), entry);
}

class Secondary : public ::testing::Test {
 protected:
  // The popup count and the left-open flag are process-wide globals, so each test resets them; the
  // main window exists before any test runs.
  void SetUp() override {
    windows::POPUP_COUNT.store(0);
    windows::VENDOR_LEFT_OPEN.store(false);
    app_.add_window("main");
  }
  // The fake app counts window work done off the main thread, and any such fault fails the test.
  void TearDown() override {
    EXPECT_EQ(app_.thread_faults(), 0) << "window work off the main thread";
  }
  // Draining after the call runs the deferred window work before the test looks, and everything
  // printed is appended to log_.
  common::Status open(const std::string& url, const std::string& label) {
    common::Status st = common::ok_status();
    log_ += captured([&] {
      st = windows::open_popup(app_, link_, url, label);
      app_.drain();
    });
    return st;
  }
  void destroy(const std::string& label) {
    log_ += captured([&] { (void)app_.destroy(label); });
  }

  FakeApp app_;
  // Declared after app_, so the app is constructed before the link takes its reference.
  RecordingLink link_{app_};
  std::string log_;
};

// A new sign-in popup gets its size, user agent, kiosk layer and first navigation from its
// settings; a second popup with its own size raises the count to 2, yet popup-opened is emitted
// only once.
TEST_F(Secondary, NewPopupIsBuiltFromItsRowCountedAndAnnouncedOnce) {
  ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
  const auto w = app_.window("VexoAuth");
  EXPECT_EQ(w.spec.title, "VexoAuth");
  EXPECT_EQ(w.spec.inner_size, (std::pair{800, 600}));
  EXPECT_EQ(w.spec.user_agent, std::string(windows::kPopupUserAgent));
  EXPECT_EQ(w.spec.user_agent->size(), 117u);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_EQ(w.placement.layer, platform::WindowLayer::Kiosk);
  EXPECT_TRUE(w.placement.every_workspace);
  EXPECT_EQ(w.navigations, std::vector<std::string>{"https://accounts.google.example/a"});
  EXPECT_EQ(windows::POPUP_COUNT.load(), 1u);
  EXPECT_TRUE(has(log_, "[open_popup/main] VexoAuth built directly at https://accounts.google.example/a\n"));
  EXPECT_TRUE(has(log_, "[open_popup/main] popup count=1\n"));

  ASSERT_TRUE(open("https://laeringsside.example/r", "Ressurs").ok());
  const auto r = app_.window("Ressurs");
  EXPECT_EQ(r.spec.inner_size, (std::pair{1200, 800}));
  EXPECT_EQ(r.spec.min_inner_size, (std::pair{1024, 600}));
  EXPECT_EQ(windows::POPUP_COUNT.load(), 2u);
  EXPECT_EQ(count_of(app_.timeline(), "emit:popup-opened"), 1);
}

// Both opens are queued before the drain: the second build fails and is logged, while the count
// and the navigations keep only the first open.
TEST_F(Secondary, TwoOpensBeforeTheBuildRunsBuildOnceAndCountOnce) {
  log_ = captured([&] {
    ASSERT_TRUE(windows::open_popup(app_, link_, "https://accounts.google.example/a", "VexoAuth").ok());
    ASSERT_TRUE(windows::open_popup(app_, link_, "https://accounts.google.example/b", "VexoAuth").ok());
    app_.drain();
  });
  EXPECT_TRUE(has(log_, "[open_popup/main] build() FAILED: "));
  EXPECT_EQ(windows::POPUP_COUNT.load(), 1u);
  EXPECT_EQ(app_.window("VexoAuth").navigations, std::vector<std::string>{"https://accounts.google.example/a"});
}

// Reuse navigates by script, with the address written as a JSON string: the quotes become \" and
// the backslash \\.
TEST_F(Secondary, ReusingAVisiblePopupNavigatesInPlaceWithTheAddressAsAJsonString) {
  ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
  ASSERT_TRUE(open(R"(https://accounts.google.example/b?q="x"\y)", "VexoAuth").ok());
  const auto w = app_.window("VexoAuth");
  ASSERT_FALSE(w.scripts.empty());
  EXPECT_EQ(w.scripts.back(), R"(window.location.replace("https://accounts.google.example/b?q=\"x\"\\y");)");
  EXPECT_TRUE(has(log_, "[open_popup] reusing existing window (was_hidden=false)\n"));
  EXPECT_EQ(windows::POPUP_COUNT.load(), 1u);
  EXPECT_EQ(count_of(app_.timeline(), "emit:popup-opened"), 1);
}

// Reopening a hidden popup counts it again (2), so a single destruction leaves one remaining and
// all-popups-closed is not emitted.
TEST_F(Secondary, AHiddenPopupReusedCountsAgainAndTheLastCloseNeedsAsManyDestructions) {
  ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
  ASSERT_TRUE(app_.hide("VexoAuth").ok());
  ASSERT_TRUE(open("https://accounts.google.example/b", "VexoAuth").ok());
  EXPECT_TRUE(app_.is_visible("VexoAuth"));
  EXPECT_EQ(windows::POPUP_COUNT.load(), 2u);
  destroy("VexoAuth");
  EXPECT_TRUE(has(log_, "[open_popup/main] popup destroyed, remaining=1\n"));
  EXPECT_EQ(count_of(app_.timeline(), "emit:all-popups-closed"), 0);
}

// The focus grace of a popup's end is the run events' (one per end, for every
// popup alike): the popup's own handler only counts.
TEST_F(Secondary, ClosingTheLastPopupIsAnnouncedOnceAndLeavesTheFocusGraceToTheRunEvents) {
  // The command destroys the popup, the count drops to 0 and all-popups-closed follows, while the
  // link's grace counter stays at 0.
  ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
  log_ += captured([&] { windows::close_vexo_auth_popup(app_); });
  EXPECT_FALSE(app_.has_window("VexoAuth"));
  EXPECT_TRUE(has(log_, "[CMD] close_vexo_auth_popup called\n[open_popup/main] popup destroyed, remaining=0\n"
                        "[open_popup/main] emitting all-popups-closed\n"));
  EXPECT_EQ(link_.graces.load(), 0);
  const auto t = app_.timeline();
  // In the timeline, popup-opened comes before all-popups-closed.
  EXPECT_LT(std::find(t.begin(), t.end(), "emit:popup-opened"), std::find(t.begin(), t.end(), "emit:all-popups-closed"));
  // Nothing open: the command does nothing more.
  log_ = captured([&] { windows::close_vexo_auth_popup(app_); });
  EXPECT_EQ(log_, "[CMD] close_vexo_auth_popup called\n");
}

// Only the resource window uses the cover: its build installs it and its reuse leaves it, while
// the sign-in popup touches it at neither.
TEST_F(Secondary, TheResourceWindowsCoverIsInstalledOnItsBuildAndLetGoWhenItIsReused) {
  ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
  ASSERT_TRUE(open("https://accounts.google.example/b", "VexoAuth").ok());
  EXPECT_EQ(link_.cover, std::vector<std::string>{}) << "the sign-in popup has no cover";
  ASSERT_TRUE(open("https://laeringsside.example/r", "Ressurs").ok());
  EXPECT_EQ(link_.cover, std::vector<std::string>{"install"});
  ASSERT_TRUE(open("https://laeringsside.example/s", "Ressurs").ok());
  EXPECT_EQ(link_.cover, (std::vector<std::string>{"install", "leave"}));
}

struct Refusal {
  const char* url;
  const char* label;
  const char* error;
};
// Runs the Secondary fixture once for each refusal case.
class PopupRefusals : public Secondary, public ::testing::WithParamInterface<Refusal> {};

// The first pass refuses with no sign-in popup open; the second opens it first, so a refusal must
// not reach its page either.
TEST_P(PopupRefusals, OnANewAndOnAReusedWindowAlike) {
  const auto& c = GetParam();
  for (bool reuse : {false, true}) {
    if (reuse) {
      ASSERT_TRUE(open("https://accounts.google.example/a", "VexoAuth").ok());
    }
    const auto scripts = app_.window("VexoAuth").scripts.size();
    const auto st = open(c.url, c.label);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(app_.window("VexoAuth").scripts.size(), scripts) << "nothing reaches the popup's page";
  }
}

// Script and data schemes are refused as invalid URLs, and labels are matched case-sensitively, so
// a lower-cased label or a dictionary window label is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopupRefusals,
    ::testing::Values(Refusal{"javascript:alert(1)", "VexoAuth", "Invalid URL: javascript:alert(1)"},
                      Refusal{"data:text/html,x", "VexoAuth", "Invalid URL: data:text/html,x"},
                      Refusal{"not a url", "VexoAuth", "Invalid URL: not a url"},
                      Refusal{"https://accounts.google.example/a", "vexoauth", "Unknown popup label: vexoauth"},
                      Refusal{"https://accounts.google.example/a", "Ordnett", "Unknown popup label: Ordnett"}));

class Dictionaries : public Secondary {
 protected:
  // Every dictionary test starts with the windows pre-created; SetUp replaces log_ with the setup
  // output.
  void SetUp() override {
    Secondary::SetUp();
    log_ = captured([&] { windows::precreate_vendor_windows(app_, link_); });
  }
  nlohmann::json open_ordnett() {
    // Starts as an error, so a call that never assigns is reported rather than read as success.
    common::Result<nlohmann::json> r = common::err("not run");
    log_ += captured([&] {
      r = windows::open_vendor_window(app_, "ordnett");
      app_.drain();
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // On failure the EXPECT above has already failed the test, and a null JSON is returned.
    return r.ok() ? r.value() : nlohmann::json();
  }
};

// Pre-created dictionary windows stay hidden and unloaded, 900 by 650, on the kiosk layer, with
// minimise and maximise turned off.
TEST_F(Dictionaries, AreBuiltHiddenAndEmptyWithoutMinimiseOrMaximise) {
  EXPECT_TRUE(has(log_, "[Setup] pre-creating popup windows…\n[Setup] building Ordnett (allow=[\"ordnett.example\", "
                        "\"login.forlag.example\", "));
  EXPECT_TRUE(has(log_, "[Setup] pre-created Clarify OK\n[Setup] pre-create complete\n"));
  for (const char* label : {"Ordnett", "Clarify"}) {
    const auto w = app_.window(label);
    EXPECT_FALSE(app_.is_visible(label));
    EXPECT_TRUE(w.navigations.empty());
    EXPECT_EQ(w.spec.inner_size, (std::pair{900, 650}));
    EXPECT_FALSE(w.spec.minimizable);
    EXPECT_FALSE(w.spec.maximizable);
    EXPECT_EQ(w.placement.layer, platform::WindowLayer::Kiosk);
  }
}

// The first open of a hidden window loads its start page; opening it again while visible loads
// nothing, so only one navigation is recorded.
TEST_F(Dictionaries, OpeningAHiddenOneLoadsTheStartPageAndAVisibleOneKeepsItsPage) {
  EXPECT_EQ(open_ordnett().dump(), R"({"id":"ordnett","ok":true})");
  EXPECT_TRUE(app_.is_visible("Ordnett"));
  EXPECT_TRUE(app_.window("Ordnett").focus_requested);
  EXPECT_TRUE(has(log_, "[CMD] open_vendor_window id=ordnett label=Ordnett was_hidden=true\n"));
  open_ordnett();
  EXPECT_TRUE(has(log_, "was_hidden=false\n"));
  EXPECT_EQ(app_.window("Ordnett").navigations, (std::vector<std::string>{"https://www.ordnett.example/"}));
}

// Only the exact lower-case id is known; an app with no pre-created windows refuses the valid id
// as unavailable.
TEST_F(Dictionaries, UnknownIdsAndAMissingWindowAreRefused) {
  for (const char* id : {"clarify", "Ordnett", ""}) {
    common::Result<nlohmann::json> r = common::err("");
    log_ = captured([&] { r = windows::open_vendor_window(app_, id); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Unknown vendor window id: ") + id);
    EXPECT_TRUE(has(log_, std::string("[open_vendor_window] REJECTED unknown id \"") + id + "\"\n"));
  }
  FakeApp bare;
  const auto r = windows::open_vendor_window(bare, "ordnett");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Vendor window unavailable: ordnett");
}

// The close button keeps the window and hides it, blanks its page and tells main once; the next
// open loads the start page again.
TEST_F(Dictionaries, TheCloseButtonHidesAndEmptiesTheWindowAndTellsTheMainPage) {
  open_ordnett();
  log_ = captured([&] { (void)app_.close("Ordnett"); });
  EXPECT_TRUE(app_.has_window("Ordnett"));
  EXPECT_FALSE(app_.is_visible("Ordnett"));
  EXPECT_EQ(app_.window("Ordnett").navigations.back(), "about:blank");
  EXPECT_TRUE(has(log_, "[vendor window] Ordnett hidden (close button)\n"));
  EXPECT_EQ(count_of(app_.timeline(), "emit_to:main:vendor-window-closed"), 1);
  // The next open shows the same window again, at the start page.
  open_ordnett();
  EXPECT_EQ(app_.window("Ordnett").navigations.back(), "https://www.ordnett.example/");
}

// Only visible windows are hidden; since the hidden one had focus, a 2500 ms grace starts and main
// asks for focus, and a second call finds nothing visible and does nothing.
TEST_F(Dictionaries, CloseAllHidesOnlyVisibleOnesAndHidingAFocusedOneGivesMainTheFocus) {
  open_ordnett();
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, true});
  const std::uint64_t before = windows::now_unix_ms();
  log_ = captured([&] { windows::close_all_vendor_windows(app_, link_, "main document loaded"); });
  EXPECT_EQ(log_, "[vendor window] Ordnett hidden (main document loaded)\n");
  EXPECT_EQ(link_.graces.load(), 1);
  EXPECT_GE(link_.until.load(), before + 2500);
  EXPECT_TRUE(app_.window("main").focus_requested);
  // Nothing visible any more: nothing happens.
  log_ = captured([&] { windows::close_all_vendor_windows(app_, link_, "page asked"); });
  EXPECT_EQ(log_, "");
  EXPECT_EQ(link_.graces.load(), 1);
}

// Preloading loads just the first dictionary window's start page, hidden and only once; when that
// page arrived intact, the first open shows it without a second load.
TEST_F(Dictionaries, AStartPageLoadedAheadIsShownAtTheFirstOpenWithoutLoadingItAgain) {
  const std::string start = "https://www.ordnett.example/";
  log_ = captured([&] { windows::preload_vendor_windows(app_); });
  EXPECT_EQ(log_, "[vendor window] Ordnett loads its start page ahead, hidden\n");
  EXPECT_EQ(app_.window("Ordnett").navigations, std::vector<std::string>{start});
  EXPECT_TRUE(app_.window("Clarify").navigations.empty());
  EXPECT_FALSE(app_.is_visible("Ordnett"));
  // Loading ahead is no opening: the main page hears nothing, and a second call loads nothing more.
  windows::preload_vendor_windows(app_);
  app_.show_document("Ordnett", start, "https://www.ordnett.example");
  app_.drain();
  EXPECT_EQ(app_.timeline(), std::vector<std::string>{});
  EXPECT_EQ(app_.window("Ordnett").navigations.size(), 1u);

  open_ordnett();
  EXPECT_TRUE(has(log_, "[CMD] open_vendor_window id=ordnett label=Ordnett was_hidden=true\n"));
  EXPECT_TRUE(app_.is_visible("Ordnett"));
  EXPECT_EQ(app_.window("Ordnett").navigations, std::vector<std::string>{start});
  // Closed and opened again: emptied, then loaded afresh, as before.
  (void)app_.close("Ordnett");
  open_ordnett();
  EXPECT_EQ(app_.window("Ordnett").navigations, (std::vector<std::string>{start, "about:blank", start}));
}

// Whether the page never arrived, moved to another page or refused a link, the open loads the
// start page a second time.
TEST(DictionaryPreload, AStartPageLoadedAheadThatIsNotShownAsItCameIsLoadedAgainAtTheOpen) {
  const std::string start = "https://www.ordnett.example/";
  const std::string origin = "https://www.ordnett.example";
  // What happened to the hidden page before the pupil opened it.
  enum class Before { NotArrived, WentElsewhere, RefusedALink };
  for (const Before before : {Before::NotArrived, Before::WentElsewhere, Before::RefusedALink}) {
    FakeApp app;
    RecordingLink link{app};
    app.add_window("main");
    (void)captured([&] {
      windows::precreate_vendor_windows(app, link);
      windows::preload_vendor_windows(app);
      if (before == Before::WentElsewhere)
        app.show_document("Ordnett", "https://login.forlag.example/sso", "https://login.forlag.example");
      if (before == Before::RefusedALink) {
        app.show_document("Ordnett", start, origin);
        // Refused, with its notice shown in the page.
        EXPECT_FALSE(app.navigation("Ordnett", "http://www.ordnett.example/plain"));
        EXPECT_EQ(app.window("Ordnett").scripts.size(), 1u);
      }
      EXPECT_TRUE(windows::open_vendor_window(app, "ordnett").ok());
      app.drain();
    });
    EXPECT_EQ(app.window("Ordnett").navigations, (std::vector<std::string>{start, start})) << static_cast<int>(before);
    EXPECT_TRUE(app.is_visible("Ordnett"));
  }
}

struct Looks {
  windows::DepartureLooks looks;
  bool departure;
};
class Departure : public ::testing::TestWithParam<Looks> {};
// Each case calls the pure check with fixed values, so no window or clock is involved.
TEST_P(Departure, OnlyAVisibleDictionaryLeftForAnotherApplicationAfterTheGrace) {
  EXPECT_EQ(windows::is_departure(GetParam().looks), GetParam().departure);
}
// With the fifth value at 1000, a sixth of 999 or 1000 still counts as a departure and 1001 does
// not, so the boundary falls outside the grace.
INSTANTIATE_TEST_SUITE_P(
    Cases, Departure,
    ::testing::Values(Looks{{true, false, false, true, 1000, 999}, true},
                      Looks{{true, false, false, true, 1000, 1000}, true},
                      Looks{{true, false, false, true, 1000, 1001}, false},  // inside a closing window's grace
                      Looks{{false, false, false, true, 1000, 0}, false},    // a newer focus change
                      Looks{{true, true, false, true, 1000, 0}, false},      // a shell window at the first look
                      Looks{{true, false, true, true, 1000, 0}, false},      // at the second look
                      Looks{{true, false, false, false, 1000, 0}, false}));  // already hidden

// The departure check runs later, so the test pumps events for up to 5 s until the flag is set and
// the left message arrives.
TEST_F(Dictionaries, LeavingForAnotherApplicationIsReportedOnceAndTheReturnOnce) {
  open_ordnett();
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, true});
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, false});
  ASSERT_TRUE(app_.pump_until([] { return windows::VENDOR_LEFT_OPEN.load(); }, 5s));
  ASSERT_TRUE(app_.pump_until([&] { return count_of(app_.timeline(), "emit_to:main:vendor-window-left") == 1; }, 5s));
  // Back in the dictionary: exactly one "back"; a second gain sends nothing.
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, true});
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, false});
  app_.window_event("Ordnett", WindowEvent{WindowEvent::Kind::Focused, true});
  // Gaining focus again sends one back message and clears the flag; the next loss and gain send no
  // second back.
  EXPECT_EQ(count_of(app_.timeline(), "emit_to:main:vendor-window-back"), 1);
  EXPECT_FALSE(windows::VENDOR_LEFT_OPEN.load());
}

TEST_F(Dictionaries, SwitchingToTheMainWindowIsNoDeparture) {
  open_ordnett();
  // The pupil went from the dictionary to the student page: a shell window holds the focus.
  app_.window_event("main", WindowEvent{WindowEvent::Kind::Focused, true});
  // The check is called directly with the current focus generation and time, so only the focused
  // main window can stop the departure.
  windows::check_vendor_departure(app_, link_, "Ordnett", "ordnett", windows::VENDOR_FOCUS_GENERATION.load(),
                                  windows::now_unix_ms());
  EXPECT_FALSE(windows::VENDOR_LEFT_OPEN.load());
  EXPECT_EQ(count_of(app_.timeline(), "emit_to:main:vendor-window-left"), 0);
}

}  // namespace
