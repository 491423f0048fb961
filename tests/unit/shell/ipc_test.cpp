// The IPC gate and the dispatcher: who may call, what unknown names do, and how
// arguments are decoded before any command body runs.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/converter.h"
#include "shell/command_table.h"
#include "shell/environment.h"
#include "shell/ipc.h"
#include "support.h"

namespace {

using nlohmann::json;
using shell_test::AnswerBox;
using shell_test::capture_log;
using shell_test::contains;
using shell_test::make_call;
using namespace std::chrono_literals;

// Fixture for these tests, built on the shared shell fixture whose app_ every test drives. call()
// sends one call through shell::ipc_gate with the log captured, so a test can check three things:
// whether the gate took the call, what answer reached the box, and what was logged.
class IpcTest : public shell_test::ShellTest {
 protected:
  // Passes one call through the gate; the handled flag, the answer and the log.
  struct Outcome {
    // The return value of ipc_gate. False means the gate left the call to the framework, as the
    // unknown-names test expects from main. True means the gate took the call itself, including
    // every refusal.
    bool handled;
    // Shared with the call handed to the gate, so an answer written after call() returns, as task
    // commands do, can still be read. get() stays empty until an answer arrives, and count() tells
    // how many answers arrived.
    std::shared_ptr<AnswerBox> box;
    std::string log;
  };
  // raw asks make_call to send the call as raw bytes instead of a JSON body. args is moved into
  // the call. handled is set through the lambda's reference capture because capture_log returns
  // only the captured text.
  Outcome call(const std::string& label, const std::string& command, json args, bool raw = false) {
    auto box = std::make_shared<AnswerBox>();
    bool handled = false;
    const auto log =
        capture_log([&] { handled = shell::ipc_gate(app_, make_call(label, command, std::move(args), box, raw)); });
    return {handled, box, log};
  }
};

// ---- the gate ----

struct GateCase {
  const char* label;
  const char* command;
  json args;
  // True sends the call as raw bytes with args left null. The gate must still refuse it by window
  // and name alone, before any decoding.
  bool raw = false;
};
// gtest uses this overload to name a failing parameter. Raw cases print "raw bytes" instead of
// dumping args, which are null in those cases.
void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.label << " " << c.command << " " << (c.raw ? "raw bytes" : c.args.dump());
}

class GateRefusalTest : public IpcTest, public ::testing::WithParamInterface<GateCase> {};

// Every case here must be refused. The answer is one failure with the fixed text "Command <name>
// not allowed from this window", and the refusal is logged on a single line. No command body may
// run: there is no [JS LOG] line from log_to_terminal and no [CMD] line.
TEST_P(GateRefusalTest, RefusesBeforeLookingAtTheCommandOrItsArguments) {
  const auto& c = GetParam();
  const auto out = call(c.label, c.command, c.args, c.raw);
  EXPECT_TRUE(out.handled);
  ASSERT_TRUE(out.box->get());
  EXPECT_FALSE(out.box->get()->ok);
  EXPECT_EQ(out.box->get()->value, json(std::string("Command ") + c.command + " not allowed from this window"));
  // Exactly one answer: neither a command nor the framework may answer the refused call a second
  // time.
  EXPECT_EQ(out.box->count(), 1);
  EXPECT_TRUE(contains(out.log, std::string("[IPC gate] REFUSED ") + c.command + " from window " + c.label + "\n"))
      << out.log;
  EXPECT_FALSE(contains(out.log, "[JS LOG]")) << out.log;
  EXPECT_FALSE(contains(out.log, "[CMD]")) << out.log;
  // Nothing may be left posted to the main loop for later.
  EXPECT_EQ(app_.queued(), 0u);
}

// Windows other than main are refused even for commands main may call, whatever their arguments.
// The sign-in popup gets only its own close command, compared exactly. A different case or a
// trailing space is refused, and so is any unknown name. Labels are exact too: "Main", "main " and
// the empty label are refused, while a plain "main" calling an unknown name is passed on, as
// tested further down.
INSTANTIATE_TEST_SUITE_P(
    Windows, GateRefusalTest,
    ::testing::Values(GateCase{"Ressurs", "log_to_terminal", json{{"msg", "hi"}}},
                      // The gate runs first: missing or raw arguments still get the refusal.
                      GateCase{"Ressurs", "log_to_terminal", json::object()},
                      GateCase{"Ressurs", "log_to_terminal", nullptr, true},
                      GateCase{"Ordnett", "save_text_copy", json{{"filename", 5}}},
                      GateCase{"Clarify", "close_vendor_windows", json::object()},
                      GateCase{"fokusklokke", "fokus_clock_move", json{{"x", 1.0}, {"y", 2.0}}},
                      GateCase{"oppdaterer", "end_lockdown", json::object()},
                      GateCase{"flytter", "begin_lockdown", json::object()},
                      // The sign-in popup may close itself and nothing else, known or not.
                      GateCase{"VexoAuth", "close_vendor_windows", json::object()},
                      GateCase{"VexoAuth", "log_to_terminal", json{{"msg", "hi"}}},
                      GateCase{"VexoAuth", "no_such_command", json::object()},
                      GateCase{"VexoAuth", "Close_vexo_auth_popup", json::object()},
                      GateCase{"VexoAuth", "close_vexo_auth_popup ", json::object()},
                      // Labels compare exactly.
                      GateCase{"vexoauth", "close_vexo_auth_popup", json::object()},
                      GateCase{"Main", "log_to_terminal", json{{"msg", "hi"}}},
                      GateCase{"main ", "log_to_terminal", json{{"msg", "hi"}}},
                      GateCase{"", "log_to_terminal", json{{"msg", "hi"}}}));

// A name that carries a line break is logged with the break written as a literal backslash-n.
// Everything after it then stays on the REFUSED line and cannot appear as a log line of its own.
// The answer text carries the name unchanged.
TEST_F(IpcTest, ARefusedNameWithALineBreakStaysOnItsLogLine) {
  const std::string forged = "x\n[Security] custom app menu installed";
  const auto out = call("Ressurs", forged, json::object());
  EXPECT_TRUE(contains(out.log, "[IPC gate] REFUSED x\\n[Security] custom app menu installed from window Ressurs\n"))
      << out.log;
  // No real newline may come right before "[Security]" anywhere in the captured log.
  EXPECT_FALSE(contains(out.log, "\n[Security]")) << out.log;
  ASSERT_TRUE(out.box->get());
  EXPECT_EQ(out.box->get()->value, json("Command " + forged + " not allowed from this window"));
}

// The main window answers only the student web application and the shell's own
// pages; the sign-in popup may close itself from whatever page it shows.
struct OriginCase {
  // The window, the command it calls, the address of the document it shows, and the origin that
  // document committed with. The gate judges the call on all four.
  const char* label;
  const char* command;
  const char* url;
  const char* origin;
  // True when the gate must let the call go on to its command; false when it must refuse.
  bool passes;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.label << " " << c.command << " " << c.url; }

class GateOriginTest : public IpcTest, public ::testing::WithParamInterface<OriginCase> {};

// The refusal log line is the only signal checked for every case. Passing cases are not checked
// further because their commands answer in different ways. Refused cases are checked as in
// GateRefusalTest: the call is handled, the refusal text is the answer, and no [JS LOG] line
// appears.
TEST_P(GateOriginTest, LetsThroughOnlyTheTrustedPagesOfAWindow) {
  const auto& c = GetParam();
  auto box = std::make_shared<AnswerBox>();
  bool handled = false;
  const auto log = capture_log([&] {
    handled = shell::ipc_gate(app_, make_call(c.label, c.command, json{{"msg", "x"}}, box, false, c.url, c.origin));
  });
  const bool refused = contains(log, std::string("[IPC gate] REFUSED ") + c.command + " from window " + c.label + "\n");
  EXPECT_EQ(refused, !c.passes) << log;
  if (!c.passes) {
    EXPECT_TRUE(handled);
    ASSERT_TRUE(box->get());
    EXPECT_EQ(box->get()->value, json(std::string("Command ") + c.command + " not allowed from this window"));
    EXPECT_FALSE(contains(log, "[JS LOG]")) << log;
  }
}

// main passes only on the https student origin, in production or staging, and on the local offline
// page. Each of these is refused: a subdomain, a host that only begins with the student host,
// plain http, another port, the student address appearing only in the query, an empty document,
// and about:blank. The popup passes on any page, blank included, but only for its close command.
INSTANTIATE_TEST_SUITE_P(
    Pages, GateOriginTest,
    ::testing::Values(
        OriginCase{"main", "log_to_terminal", "https://elev.ostrelin.example/elev", "https://elev.ostrelin.example", true},
        OriginCase{"main", "log_to_terminal", "https://elev.staging.ostrelin.example/elev",
                   "https://elev.staging.ostrelin.example", true},
        OriginCase{"main", "log_to_terminal", "ostrelin://offline", "ostrelin://offline", true},
        // Hosts the main window may come to show are not the student page.
        OriginCase{"main", "log_to_terminal", "https://accounts.example/signin", "https://accounts.example", false},
        OriginCase{"main", "load_recovery", "https://x.elev.ostrelin.example/", "https://x.elev.ostrelin.example", false},
        OriginCase{"main", "begin_lockdown", "https://elev.ostrelin.example.evil.example/",
                   "https://elev.ostrelin.example.evil.example", false},
        OriginCase{"main", "attest_session", "http://elev.ostrelin.example/elev", "http://elev.ostrelin.example", false},
        OriginCase{"main", "exit_app", "https://elev.ostrelin.example:8443/", "https://elev.ostrelin.example:8443", false},
        // A page whose address names the student origin only in its path or query.
        OriginCase{"main", "save_recovery", "https://evil.example/?https://elev.ostrelin.example", "https://evil.example",
                   false},
        // Before any document has been shown, or on a blank one.
        OriginCase{"main", "log_to_terminal", "", "", false},
        OriginCase{"main", "log_to_terminal", "about:blank", "about://", false},
        OriginCase{"VexoAuth", "close_vexo_auth_popup", "https://accounts.example/signin", "https://accounts.example", true},
        OriginCase{"VexoAuth", "close_vexo_auth_popup", "about:blank", "about://", true},
        OriginCase{"VexoAuth", "log_to_terminal", "https://elev.ostrelin.example/elev", "https://elev.ostrelin.example",
                   false}));

// The thread captures box by value, so the box outlives this test even if the thread is still
// running. pump_until runs the app's loop on the test thread until the answer appears or 2 s pass.
// wait_exit then reports no exit within 100 ms.
TEST_F(IpcTest, ARefusedExitAppDoesNotEndTheProcess) {
  auto box = std::make_shared<AnswerBox>();
  // Off the test thread: a gate that let it through would never return.
  std::thread([this, box] { shell::ipc_gate(app_, make_call("Ressurs", "exit_app", json::object(), box)); }).detach();
  ASSERT_TRUE(app_.pump_until([&] { return box->get().has_value(); }, 2s));
  EXPECT_EQ(box->get()->value, json("Command exit_app not allowed from this window"));
  EXPECT_EQ(app_.wait_exit(100ms), std::nullopt);
}

// The popup's one permitted command gets past the gate. Nothing at all is logged under [IPC gate],
// and whatever answer arrives is not the refusal text.
TEST_F(IpcTest, TheSignInPopupReachesItsCloseCommand) {
  const auto out = call("VexoAuth", "close_vexo_auth_popup", json::object());
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(contains(out.log, "[IPC gate]")) << out.log;
  ASSERT_TRUE(out.box->get());
  EXPECT_NE(out.box->get()->value, json("Command close_vexo_auth_popup not allowed from this window"));
}

// The popup's page closes its own window: the call is answered while the page is
// still there, and the window goes after it. Any use of the closed window after
// its answer would show under the address sanitizer.
TEST_F(IpcTest, TheSignInPopupClosingItselfIsAnsweredThenGoes) {
  // The popup gets a committed document on an accounts page, which the origin cases above allow to
  // close itself.
  app_.add_window("VexoAuth");
  app_.show_document("VexoAuth", "https://accounts.example/signin", "https://accounts.example");
  bool there_when_answered = false;
  std::optional<std::string> answer;
  const auto log = shell_test::capture_log([&] {
    // page_message delivers the envelope the way the page would, with a reply callback. The
    // callback records whether the window still existed at the moment its reply was handed back.
    // drain then runs the queued work, the close among it.
    app_.page_message("VexoAuth", {app_.envelope("VexoAuth", "close_vexo_auth_popup", json::object()), {}, {}},
                      [&](std::optional<std::string> text) {
                        there_when_answered = app_.has_window("VexoAuth");
                        answer = std::move(text);
                      });
    app_.drain();
  });
  EXPECT_TRUE(contains(log, "[CMD] close_vexo_auth_popup called")) << log;
  // The close command answers ok with null, which is serialized as {"ok":null}.
  EXPECT_EQ(answer, std::optional<std::string>(R"({"ok":null})"));
  EXPECT_TRUE(there_when_answered);
  EXPECT_FALSE(app_.has_window("VexoAuth"));
  // The student page goes on calling as before.
  const auto main_answer = app_.page_call("main", "app_has_focus");
  ASSERT_TRUE(main_answer);
  EXPECT_EQ(main_answer->rfind(R"({"ok":)", 0), 0u) << *main_answer;
}

// Only a window, and a page, that may call a command taking bytes may upload bytes ahead of it.
TEST(MayUpload, FollowsTheCommandsThatTakeBytes) {
  // A window label, the committed document's address and origin (both null for no document), and
  // whether may_upload must allow bytes to be uploaded ahead of a call.
  struct Case {
    const char* label;
    const char* url;
    const char* origin;
    bool may;
  } cases[] = {
      {"main", shell_test::kStudentUrl, shell_test::kStudentOrigin, true},
      {"main", "https://ordbok.example/", "https://ordbok.example", false},
      {"VexoAuth", shell_test::kStudentUrl, shell_test::kStudentOrigin, false},
      {"Ressurs", shell_test::kStudentUrl, shell_test::kStudentOrigin, false},
      {"Ordnett", "https://www.ordnett.example/", "https://www.ordnett.example", false},
      {"fokusklokke", "ostrelin://klokke", "", false},
      {"nowhere", shell_test::kStudentUrl, shell_test::kStudentOrigin, false},
      // No document with rights: none committed yet, or the student page on its way out.
      {"main", nullptr, nullptr, false},
  };
  // This is a plain TEST without the fixture, so shared shell state is cleared by hand first.
  shell_test::reset_shell_state();
  for (const auto& c : cases) {
    // page_classes classifies the committed document. A null url stands for no document and is
    // passed as nullopt.
    const auto page = c.url ? std::optional(shell::page_classes(c.url, c.origin)) : std::nullopt;
    // Only main on the student page may upload. The same page under another label, or another page
    // under main, may not, and neither may main with no document.
    EXPECT_EQ(shell::may_upload(c.label, page), c.may) << c.label << " " << (c.url ? c.url : "(no document)");
  }
}

// A command that runs as a task answers even when its body throws, before or
// after it first waits.
platform::Task<nlohmann::json> throws_at_once(platform::App&) {
  // Throws before the first suspension point. The co_return never runs, but its presence makes
  // this a coroutine returning json.
  throw std::runtime_error("broken at once");
  co_return nullptr;
}
// Suspends on a 1 ms sleep of the app's runtime first, so the throw happens on a later resumption,
// after run has already returned.
platform::Task<void> throws_after_waiting(platform::App& app) {
  co_await app.runtime().sleep(1ms);
  throw std::runtime_error("broken later");
}

// command() wraps each function as a named command, and run is called directly, without the gate.
// pump_until drives the loop for up to 5 s until an answer appears. Either way the answer is a
// failure reading "IPC call failed: " plus the exception's message, and the log names the window
// the call came from.
TEST_F(IpcTest, ATaskWhoseBodyThrowsStillAnswers) {
  struct Case {
    shell::commands::Command command;
    const char* fault;
  } cases[] = {
      {shell::commands::command("at_once", throws_at_once), "broken at once"},
      {shell::commands::command("later", throws_after_waiting), "broken later"},
  };
  for (auto& c : cases) {
    auto box = std::make_shared<AnswerBox>();
    const auto log = capture_log([&] {
      // The call carries the command's own name, so the failure log can name it.
      c.command.run(app_, make_call("main", std::string(c.command.name), json::object(), box));
      EXPECT_TRUE(app_.pump_until([&] { return box->get().has_value(); }, 5s)) << c.fault;
    });
    ASSERT_TRUE(box->get()) << c.fault;
    EXPECT_FALSE(box->get()->ok);
    EXPECT_EQ(box->get()->value, json(std::string("IPC call failed: ") + c.fault));
    EXPECT_TRUE(contains(log, std::string("[IPC] a call in window main failed: ") + c.fault)) << log;
  }
}

// Names main may not call through the table are passed on: a wrong case, a trailing space, an
// empty name, and a framework-style name. For each, the gate returns false, writes no answer and
// logs nothing, leaving the framework to deal with the call.
TEST_F(IpcTest, UnknownNamesFromMainAreLeftToTheFramework) {
  for (const char* name : {"no_such_command", "Log_to_terminal", "log_to_terminal ", "", "event:listen"}) {
    const auto out = call("main", name, json{{"msg", "hi"}});
    EXPECT_FALSE(out.handled) << name;
    EXPECT_EQ(out.box->count(), 0) << name;
    EXPECT_EQ(out.log, "") << name;
  }
}

// ---- the framework's own page commands ----

// What each window's pages may use of the framework: by the window's grants and
// the class its document committed with.
struct GrantCase {
  const char* label;
  std::string page;  // "{prod}" and "{staging}" stand for the build's origins
  const char* command;
  // Whether the framework command must pass for this window and page.
  bool allowed;
};
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.label << " " << c.page << " " << c.command; }

// Replaces the first occurrence of each placeholder with the build's origin from shell::origins().
// For example, "{prod}/elev" becomes the production origin followed by "/elev". A page with no
// placeholder comes back unchanged, so literal addresses and the empty page pass through as
// written.
std::string expand(std::string page) {
  const auto o = shell::origins();
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{prod}", o.prod}, {"{staging}", o.staging}})
    if (const auto at = page.find(key); at != std::string::npos) page.replace(at, key.size(), value);
  return page;
}

// Framework command names, in the form plugin:<plugin>|<command>.
constexpr const char* kListen = "plugin:event|listen";
constexpr const char* kEmit = "plugin:event|emit";
constexpr const char* kDrag = "plugin:window|start_dragging";

class GrantTest : public IpcTest, public ::testing::WithParamInterface<GrantCase> {};

// Each call carries the expanded page as its address and url_origin of that page as its committed
// origin. It also carries an event argument, so listen and emit can decode. drain runs the
// framework work that was queued, so an answer is always there to compare.
TEST_P(GrantTest, AllowsOnlyTheGrantedWindowsPagesAndCommands) {
  const auto& c = GetParam();
  const std::string page = expand(c.page);
  auto box = std::make_shared<AnswerBox>();
  capture_log([&] {
    shell::ipc_gate(app_, make_call(c.label, c.command, json{{"event", "e"}}, box, false, page, shell::url_origin(page)));
    app_.drain();
  });
  ASSERT_TRUE(box->get());
  // The refusal text names the command as <plugin>.<command>. substr(7) drops "plugin:", and the
  // bar becomes a dot, so "plugin:event|listen" gives "event.listen".
  std::string name = std::string(c.command).substr(7);
  name[name.find('|')] = '.';
  const bool refused = box->get()->value == json(name + " not allowed on window " + c.label);
  EXPECT_EQ(refused, !c.allowed) << box->get()->value;
}

// main may use events on the offline page and on both web origins, but not drag, and a look-alike
// scheme is refused. The popup may use events on web origins only. The clock may listen and drag
// on its own page under either local address, may not emit, and a longer path such as klokke-x is
// refused. The updater may only listen. All other windows, and labels that differ in case, get
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Grants, GrantTest,
    ::testing::Values(
        // The main window: events on local pages and on both web origins, nothing else.
        GrantCase{"main", "ostrelin://offline", kListen, true},
        GrantCase{"main", "ostrelin://offline", kEmit, true},
        GrantCase{"main", "ostrelin://offline", kDrag, false},
        GrantCase{"main", "{prod}/elev", kListen, true},
        GrantCase{"main", "{prod}/elev/fokus?x=1", kEmit, true},
        GrantCase{"main", "{staging}/elev", kEmit, true},
        GrantCase{"main", "{prod}/elev", kDrag, false},
        GrantCase{"main", "https://evil.example/elev", kListen, false},
        GrantCase{"main", "https://login.example/?next={prod}/elev", kListen, false},
        GrantCase{"main", "about:blank", kListen, false},
        GrantCase{"main", "", kListen, false},
        GrantCase{"main", "ostrelinx://offline", kListen, false},
        GrantCase{"main", "{prod}/elev", "plugin:event|unlisten", true},
        // The sign-in popup: events on the web origins only.
        GrantCase{"VexoAuth", "{prod}/auth", kEmit, true},
        GrantCase{"VexoAuth", "{staging}/auth", kListen, true},
        GrantCase{"VexoAuth", "https://accounts.example/signin", kEmit, false},
        GrantCase{"VexoAuth", "{prod}/auth", kDrag, false},
        // The clock: listen and drag on its own page.
        GrantCase{"fokusklokke", "ostrelin://klokke", kDrag, true},
        GrantCase{"fokusklokke", "http://ostrelin.localhost/klokke", kDrag, true},
        GrantCase{"fokusklokke", "ostrelin://klokke", kListen, true},
        GrantCase{"fokusklokke", "ostrelin://klokke", kEmit, false},
        GrantCase{"fokusklokke", "{prod}/elev", kListen, false},
        GrantCase{"fokusklokke", "http://ostrelin.localhost/klokke-x", kDrag, false},
        // The updater: listen only.
        GrantCase{"oppdaterer", "ostrelin://oppdaterer", kListen, true},
        GrantCase{"oppdaterer", "http://ostrelin.localhost/oppdaterer", kListen, true},
        GrantCase{"oppdaterer", "ostrelin://oppdaterer", kEmit, false},
        GrantCase{"oppdaterer", "ostrelin://oppdaterer", kDrag, false},
        // Windows without any grant, and labels compared exactly.
        GrantCase{"Ressurs", "{prod}/elev", kListen, false},
        GrantCase{"Ordnett", "ostrelin://offline", kListen, false},
        GrantCase{"Clarify", "ostrelin://offline", kListen, false},
        GrantCase{"flytter", "ostrelin://flytter", kListen, false},
        GrantCase{"Main", "{prod}/elev", kListen, false},
        GrantCase{"vexoauth", "{prod}/elev", kListen, false}));

// page_call goes the whole way a page's call goes and returns the serialized answer text.
// Listening registers main for "ping". Each emit queues an event script to the calling window, and
// the payload becomes null when absent. After drain the two scripts appear in the order emitted.
TEST_F(IpcTest, TheFrameworksCommandsListenEmitAndDragForTheCallersWindow) {
  // Listening and emitting reach the calling document's listeners.
  EXPECT_EQ(app_.page_call("main", kListen, {{"event", "ping"}}), std::optional<std::string>(R"({"ok":null})"));
  EXPECT_TRUE(app_.listens("main", "ping"));
  EXPECT_EQ(app_.page_call("main", kEmit, {{"event", "ping"}, {"payload", {{"n", 1}}}}),
            std::optional<std::string>(R"({"ok":null})"));
  EXPECT_EQ(app_.page_call("main", kEmit, {{"event", "ping"}}), std::optional<std::string>(R"({"ok":null})"));
  app_.drain();
  EXPECT_EQ(app_.window("main").scripts,
            (std::vector<std::string>{platform::envelope::event_script("ping", {{"n", 1}}),
                                      platform::envelope::event_script("ping", nullptr)}));
  // The event's name is read as any argument is.
  EXPECT_EQ(app_.page_call("main", kListen, json::object()),
            std::optional<std::string>(
                R"({"err":"invalid args `event` for command `plugin:event|listen`: missing required key event"})"));
  // The framework has no other command: not found, whichever window asks, and nothing logged.
  app_.add_window("Ressurs");
  // An unknown framework command answers "not found" with nothing logged, for a window with grants
  // and for one without. A window without grants therefore sees not-found here, not a refusal.
  for (const char* label : {"main", "Ressurs"}) {
    std::optional<std::string> answer;
    EXPECT_EQ(capture_log([&] { answer = app_.page_call(label, "plugin:nothing|x"); }), "");
    EXPECT_EQ(answer, std::optional<std::string>(R"({"err":"Command plugin:nothing|x not found"})"));
  }
  // Dragging moves the caller's own window.
  app_.add_window("fokusklokke");
  // Dragging is granted only on the clock's own committed page, hence show_document before the
  // call.
  app_.show_document("fokusklokke", "ostrelin://klokke", "ostrelin://klokke");
  EXPECT_EQ(app_.page_call("fokusklokke", kDrag), std::optional<std::string>(R"({"ok":null})"));
}

// Rights follow the committed document. After navigate starts a load, listen is refused even
// though the new address is the student page with a query. Once show_document commits the student
// page with its origin, listen is allowed again.
TEST_F(IpcTest, TheFrameworksCommandsFollowTheDocumentsRights) {
  const auto listen = [&] { return app_.page_call("main", kListen, {{"event", "e"}}); };
  const std::optional<std::string> ok = R"({"ok":null})";
  const std::optional<std::string> denied = R"({"err":"event.listen not allowed on window main"})";
  EXPECT_EQ(listen(), ok);
  ASSERT_TRUE(app_.navigate("main", std::string(shell_test::kStudentUrl) + "?kode=ABC234").ok());
  EXPECT_EQ(listen(), denied);
  capture_log([&] { app_.show_document("main", shell_test::kStudentUrl, shell_test::kStudentOrigin); });
  EXPECT_EQ(listen(), ok);
}

// ---- argument decoding ----

struct ArgCase {
  const char* command;
  json args;
  const char* bad_key;  // nullptr: decoding succeeds and the body runs
  // True sends raw bytes; decoding then fails on the command's first key.
  bool raw = false;
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << " " << (c.raw ? "raw bytes" : c.args.dump()); }

// Only a failed answer whose text contains "invalid args" counts. A failure from the command body
// itself is not an argument error, so a case that decodes may still fail later without failing
// this test.
bool is_argument_error(const shell_test::Answer& a) {
  return !a.ok && a.value.is_string() && contains(a.value.get<std::string>(), "invalid args");
}

class ArgumentTest : public IpcTest, public ::testing::WithParamInterface<ArgCase> {};

// For a bad key, the text must name both the key and the command in backticks, for example
// "invalid args `msg` for command `log_to_terminal`: ...", and no body may have run. For a good
// decode, only the absence of an argument error is checked.
TEST_P(ArgumentTest, DecodesOrNamesTheKeyAndTheCommand) {
  const auto& c = GetParam();
  const auto out = call("main", c.command, c.args, c.raw);
  EXPECT_TRUE(out.handled);
  ASSERT_TRUE(out.box->get()) << c.command << " " << c.args.dump();
  const shell_test::Answer a = *out.box->get();
  if (c.bad_key) {
    ASSERT_TRUE(is_argument_error(a)) << c.args.dump() << " -> " << a.value.dump();
    const auto text = a.value.get<std::string>();
    EXPECT_TRUE(contains(text, std::string("`") + c.bad_key + "`")) << text;
    EXPECT_TRUE(contains(text, std::string("`") + c.command + "`")) << text;
    EXPECT_FALSE(contains(out.log, "[JS LOG]")) << out.log;
  } else {
    EXPECT_FALSE(is_argument_error(a)) << c.args.dump() << " -> " << a.value.dump();
  }
}

// Strings must be JSON strings under the exact key. Booleans must be true or false. u32 accepts
// integers from 0 up to 4294967295 and nothing else, not even 5.0. Labels may be absent or null,
// an object with all three words, or an array of three or four. f64 takes integers. Bytes are
// arrays of integers from 0 to 255. Missing keys fail too. Keys are read in order, so the first
// bad one is named, as with url before label.
INSTANTIATE_TEST_SUITE_P(
    Types, ArgumentTest,
    ::testing::Values(
        // strings
        ArgCase{"log_to_terminal", json{{"msg", "hi"}}, nullptr},
        ArgCase{"log_to_terminal", json::object(), "msg"},
        ArgCase{"log_to_terminal", json{{"msg", 5}}, "msg"},
        ArgCase{"log_to_terminal", json{{"msg", nullptr}}, "msg"},
        ArgCase{"log_to_terminal", json{{"msg", json::array({"hi"})}}, "msg"},
        ArgCase{"log_to_terminal", json{{"Msg", "hi"}}, "msg"},
        ArgCase{"log_to_terminal", nullptr, "msg"},
        ArgCase{"log_to_terminal", json::array({"hi"}), "msg"},
        ArgCase{"log_to_terminal", json{{"msg", "hi"}}, "msg", true},
        ArgCase{"open_popup", json{{"url", 5}, {"label", 7}}, "url"},
        ArgCase{"open_popup", json{{"url", "https://a.example/"}, {"label", nullptr}}, "label"},
        ArgCase{"open_vendor_window", json{{"id", 1}}, "id"},
        ArgCase{"launch_seb", json::object(), "url"},
        ArgCase{"attest_session", json{{"testCode", "ABC234"}}, "participantId"},
        ArgCase{"attest_session", json{{"participantId", "p"}, {"testCode", 1}}, "testCode"},
        // booleans
        ArgCase{"set_main_fullscreen", json{{"full", true}}, nullptr},
        ArgCase{"set_main_fullscreen", json{{"full", false}}, nullptr},
        ArgCase{"set_main_fullscreen", json{{"full", "true"}}, "full"},
        ArgCase{"set_main_fullscreen", json{{"full", 1}}, "full"},
        ArgCase{"set_main_fullscreen", json::object(), "full"},
        ArgCase{"set_main_fullscreen", json{{"full", true}}, "full", true},
        // u32
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 45}}, nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 0}}, nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 4294967295u}}, nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 4294967296u}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", "5"}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5.5}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5.0}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", -1}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", true}}, "durationMinutes"},
        ArgCase{"fokus_clock_start", json::object(), "durationMinutes"},
        // clock labels: absent or null give none, other kinds are refused
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", nullptr}}, nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", 5}}, "labels"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", "Tid igjen"}}, "labels"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", true}}, "labels"},
        // ... read as the focus session reads them: an object of the words, or an array of three or four
        ArgCase{"fokus_clock_start",
                json{{"durationMinutes", 5},
                     {"labels", {{"remaining", "Igjen"}, {"elapsed", "Skrevet"}, {"newSession", "Ny {{time}}"}}}},
                nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", {"Igjen", "Skrevet", "Ny {{time}}"}}},
                nullptr},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", {{"remaining", "Igjen"}}}}, "labels"},
        ArgCase{"fokus_clock_start", json{{"durationMinutes", 5}, {"labels", {"Igjen", "Skrevet"}}}, "labels"},
        // f64, read in order
        ArgCase{"fokus_clock_move", json{{"x", 1.5}, {"y", -3}}, nullptr},
        ArgCase{"fokus_clock_move", json{{"x", "1"}, {"y", 2}}, "x"},
        ArgCase{"fokus_clock_move", json{{"x", 1}}, "y"},
        ArgCase{"fokus_clock_panel_strip", json::object(), "x"},
        ArgCase{"fokus_clock_panel_strip", json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", nullptr}}, "height"},
        // bytes
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", json::array({1, 256})}}, "bytes"},
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", json::array({-1})}}, "bytes"},
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", json::array({1.5})}}, "bytes"},
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", json::array({"1"})}}, "bytes"},
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", "AQID"}}, "bytes"},
        ArgCase{"save_file_copy", json{{"filename", "a.txt"}, {"bytes", json{{"0", 1}}}}, "bytes"},
        ArgCase{"save_file_copy", json{{"bytes", json::array({1})}}, "filename"},
        ArgCase{"save_resource", json{{"name", "r"}, {"bytes", json::array({0, 255, 18446744073709551615u})}},
                "bytes"},
        ArgCase{"convert_docx_to_pdf", json{{"bytes", json::array({256})}}, "bytes"},
        ArgCase{"convert_docx_to_pdf", json::object(), "bytes", true},
        ArgCase{"deliver_offline", json::object(), "payload"},
        ArgCase{"save_recovery", json{{"data", json::object()}}, "data"},
        ArgCase{"load_resource", json{{"name", 3}}, "name"}));

// Bytes go in as a JSON array of numbers and come back from load_resource as the same array, not
// as a string or an encoded form.
TEST_F(IpcTest, BytesTravelAsArraysOfNumbersBothWays) {
  const auto saved = call("main", "save_resource", json{{"name", "picture"}, {"bytes", json::array({0, 1, 255})}});
  ASSERT_TRUE(saved.box->get());
  EXPECT_TRUE(saved.box->get()->ok) << saved.box->get()->value.dump();
  const auto loaded = call("main", "load_resource", json{{"name", "picture"}});
  ASSERT_TRUE(loaded.box->get());
  ASSERT_TRUE(loaded.box->get()->ok) << loaded.box->get()->value.dump();
  EXPECT_EQ(loaded.box->get()->value, json::array({0, 1, 255}));
}

// ---- caps: checked at the table, before the command runs ----

struct CapCase {
  const char* command;
  const char* key;
  // The largest size accepted, in bytes. One more must be refused.
  std::size_t cap;
  bool packed;          // bytes the page side packed, or a string
  const char* refusal;  // nullptr: the invalid-argument text
  const char* written;  // what a run of the command leaves behind, relative to the fake's data folder
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.command; }

// Every call carries both filename and name, so whichever command runs finds its target. The
// capped value goes into byte_args for commands whose bytes the page packs, or into args as a
// string of 'x's. With no answer at all, run returns a failed "no answer" so the comparisons fail
// instead of dereferencing nothing.
class CapTest : public IpcTest, public ::testing::WithParamInterface<CapCase> {
 protected:
  shell_test::Answer run(const CapCase& c, std::size_t size) {
    auto box = std::make_shared<AnswerBox>();
    json args = {{"filename", "tindrase-svar.docx"}, {"name", "r.bin"}};
    auto call = make_call("main", c.command, args, box);
    if (c.packed)
      call.byte_args[c.key] = std::vector<std::uint8_t>(size, 'x');
    else
      call.args[c.key] = std::string(size, 'x');
    capture_log([&] { shell::ipc_gate(app_, std::move(call)); });
    return box->get().value_or(shell_test::Answer{false, "no answer"});
  }
};

// A cap of N means N+1 bytes are refused and nothing is written, with either the command's own
// refusal text or the standard "longer than N bytes" text. N bytes must not get that refusal. If
// that run succeeds, its file must exist.
TEST_P(CapTest, TheCapRefusesBeforeTheCommandRuns) {
  const auto& c = GetParam();
  // The paths in the cases are relative to the parent of app_data.
  const auto written = app_.paths().app_data->parent_path() / c.written;
  const auto over = run(c, c.cap + 1);
  EXPECT_FALSE(over.ok);
  const std::string text = c.refusal ? c.refusal
                                     : std::string("invalid args `") + c.key + "` for command `" + c.command +
                                           "`: longer than " + std::to_string(c.cap) + " bytes";
  EXPECT_EQ(over.value, json(text));
  EXPECT_FALSE(std::filesystem::exists(written)) << written;
  // At the cap the command itself runs.
  const auto at = run(c, c.cap);
  EXPECT_NE(at.value, json(text));
  if (at.ok) {
    EXPECT_TRUE(std::filesystem::exists(written)) << written;
  }
}

// save_file_copy refuses with its own text. convert_docx_to_pdf writes no file, so its path "none"
// must never exist after either run.
INSTANTIATE_TEST_SUITE_P(
    Commands, CapTest,
    ::testing::Values(CapCase{"save_recovery", "data", shell::kMaxRecoveryBytes, false, nullptr, "data/recovery.json"},
                      CapCase{"save_text_copy", "content", shell::kMaxTextCopyBytes, false, nullptr,
                              "downloads/tindrase-svar.docx"},
                      CapCase{"save_resource", "bytes", shell::kMaxResourceBytes, true, nullptr, "data/resources/r.bin"},
                      CapCase{"save_file_copy", "bytes", shell::kMaxFileCopyBytes, true, "file too large",
                              "downloads/tindrase-svar.docx"},
                      CapCase{"convert_docx_to_pdf", "bytes", shell::kMaxDocumentBytes, true, nullptr, "none"}));

// The array holds cap+1 null elements. Decoding any element would give a type error, so "file too
// large" shows the length was checked first.
TEST_F(IpcTest, AnArrayOfNumbersPastTheCapIsRefusedBeforeItIsConverted) {
  auto box = std::make_shared<AnswerBox>();
  // Not one element is a byte value: only the length can have answered.
  json args = {{"filename", "tindrase-a.docx"}};
  args["bytes"] = json::array_t(shell::kMaxFileCopyBytes + 1);
  capture_log([&] { shell::ipc_gate(app_, make_call("main", "save_file_copy", std::move(args), box)); });
  ASSERT_TRUE(box->get());
  EXPECT_EQ(box->get()->value, json("file too large"));
}

// ---- the commands of the dispatcher itself ----

TEST_F(IpcTest, LogToTerminalLogsTheMessageUnchanged) {
  // Empty text, padded text with a tab, and JSON-looking text each appear exactly after "[JS LOG]
  // ", with no trimming, quoting or escaping, and the answer is ok with null.
  for (const std::string msg : {"", "  hei på deg \t", "{\"a\":1}"}) {
    const auto out = call("main", "log_to_terminal", json{{"msg", msg}});
    ASSERT_TRUE(out.box->get());
    EXPECT_TRUE(out.box->get()->ok);
    EXPECT_EQ(out.box->get()->value, nullptr);
    EXPECT_EQ(out.log, "[JS LOG] " + msg + "\n");
  }
}

// Window state is read before the calls and again after drain, so any change the calls queued
// would have been applied by the second read.
TEST_F(IpcTest, SetMainFullscreenAnswersNullAndChangesNothing) {
  const auto before = app_.window("main");
  for (const bool full : {true, false}) {
    const auto out = call("main", "set_main_fullscreen", json{{"full", full}});
    ASSERT_TRUE(out.box->get());
    EXPECT_TRUE(out.box->get()->ok);
    EXPECT_EQ(out.box->get()->value, nullptr);
  }
  app_.drain();
  const auto after = app_.window("main");
  EXPECT_EQ(after.simple_fullscreen, before.simple_fullscreen);
  EXPECT_EQ(after.always_on_top, before.always_on_top);
  EXPECT_EQ(after.visible, before.visible);
  EXPECT_EQ(after.placement.layer, before.placement.layer);
  EXPECT_FALSE(app_.kiosk_presentation());
}

// Deliveries and conversions wait for the converter program off the main
// thread, one at a time and in the order called; the page's other calls are
// answered meanwhile.
TEST_F(IpcTest, DeliveriesRunOffTheMainThreadOneAtATimeInTheOrderCalled) {
  ::setenv("OSTRELIN_BAD_CONVERTER", "hang", 1);
  ::setenv("OSTRELIN_BAD_CONVERTER_SECONDS", "30", 1);
  // The converter program from the environment settings above hangs for 30 s, and the 1500 ms
  // limit stops it, so every conversion fails at that limit.
  delivery::set_converter({OSTRELIN_BAD_CONVERTER_PROGRAM, "", 1500ms});
  testing::internal::CaptureStdout();
  std::vector<std::shared_ptr<AnswerBox>> boxes;
  // Texts of length 1 and 2 make the log lines "text_len=1" and "text_len=2" tell the two
  // deliveries apart. Each gate call must return within 1 s even though its converter hangs.
  for (const char* text : {"1", "22"}) {
    boxes.push_back(std::make_shared<AnswerBox>());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(shell::ipc_gate(app_, make_call("main", "deliver_offline",
                                                json{{"payload", {{"testCode", "T"}, {"studentName", "S"}, {"finalText", text}}}},
                                                boxes.back())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the call held the main thread";
  }
  auto pdf = std::make_shared<AnswerBox>();
  // The conversion is called after both deliveries.
  shell::ipc_gate(app_, make_call("main", "convert_docx_to_pdf", json{{"bytes", json::array({80, 75})}}, pdf));
  // Answered at once, while the first delivery waits on its converter.
  auto logged = std::make_shared<AnswerBox>();
  // log_to_terminal is answered before the gate returns, while the first delivery still waits on
  // its converter.
  shell::ipc_gate(app_, make_call("main", "log_to_terminal", json{{"msg", "still here"}}, logged));
  ASSERT_TRUE(logged->get());
  EXPECT_FALSE(boxes[0]->get());
  // The conversion was called last. Under the order this test checks, its answer arriving means
  // both deliveries have ended.
  EXPECT_TRUE(app_.pump_until([&] { return pdf->get().has_value(); }, 20s));
  const std::string log = testing::internal::GetCapturedStdout();
  ::unsetenv("OSTRELIN_BAD_CONVERTER");
  ::unsetenv("OSTRELIN_BAD_CONVERTER_SECONDS");
  // Restores the default converter so later tests do not inherit the hanging program.
  delivery::set_converter({});

  // Both deliveries share test code T and student name S, so both write the same .docx path, and
  // each reports it as ok. The conversion failure inside a delivery is non-fatal.
  const auto docx = (*app_.paths().documents / "Ostrelin" / "T_S.docx").string();
  for (const auto& box : boxes) {
    ASSERT_TRUE(box->get());
    EXPECT_TRUE(box->get()->ok);
    EXPECT_EQ(box->get()->value, json({{"path", docx}}));
  }
  ASSERT_TRUE(pdf->get());
  EXPECT_FALSE(pdf->get()->ok);
  EXPECT_EQ(pdf->get()->value, json("the converter took longer than 1.5 s and was stopped"));
  // Each delivery ends before the next begins, in the order called.
  const std::string failed = "[deliver_offline] pdf conversion failed (non-fatal): the converter took longer than 1.5 s";
  // Order checks. The first delivery starts before any failure is logged. Its "wrote" line comes
  // before the second delivery starts. A failure is logged again after the second start.
  const auto first = log.find("text_len=1\n"), first_done = log.find("[deliver_offline] wrote " + docx);
  const auto second = log.find("text_len=2\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, log.find(failed)) << log;
  EXPECT_LT(first_done, second) << log;
  EXPECT_NE(log.find(failed, second), std::string::npos) << log;
}

// Records keep their keys in the order written, on the wire the page reads; maps are sorted.
TEST_F(IpcTest, RecordAnswersKeepTheirKeyOrderOnTheWire) {
  // The record's keys come back in their written order (platform, installed, version, handler),
  // not sorted. The log prints the same record in its debug form.
  std::optional<std::string> answer;
  const auto log = shell_test::capture_log([&] { answer = app_.page_call("main", "seb_status"); });
  EXPECT_EQ(answer, std::optional<std::string>(
                        R"({"ok":{"platform":"macos","installed":false,"version":null,"handler":false}})"));
  EXPECT_TRUE(shell_test::contains(log, "[SEB-dør] status SebStatus { platform: \"macos\", installed: false, version: None, "
                            "handler: false }"));
  // With the platform reported as macos, the launch command refuses with its platform message.
  answer = app_.page_call("main", "launch_seb", {{"url", "sebs://ostrelin.example/seb/.seb"}});
  EXPECT_EQ(answer, std::optional<std::string>(R"({"err":"Safe Exam Browser-døra finnes bare på Windows"})"));
}

}  // namespace

// ---- the focus clock's pushes ----

TEST_F(IpcTest, TheClockIsPushedFromTheMainLoopsOwnTimerAndTheEventGoesAtOnce) {
  using namespace std::chrono_literals;
  // Starting the clock opens the fokusklokke window, and the listener then lets each push arrive
  // there as a script.
  ASSERT_TRUE(app_.page_call("main", "fokus_clock_start", {{"durationMinutes", 20}}).has_value());
  ASSERT_TRUE(app_.has_window("fokusklokke"));
  app_.listen("fokusklokke", "fokus-klokke");
  // Counts the window's scripts that carry the quoted event name.
  const auto pushes = [&] {
    std::size_t n = 0;
    for (const auto& s : app_.window("fokusklokke").scripts) n += s.find("\"fokus-klokke\"") != std::string::npos;
    return n;
  };
  auto& backend = app_.backend();
  // Each round, one 250 ms timer is pending. Firing it delivers a push within that same turn and
  // sets the next timer, so the count equals the round number.
  for (std::size_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(backend.timer_delays(), std::vector<std::chrono::milliseconds>{250ms});
    backend.fire_timers();
    // Delivered within the timer's own turn of the main loop, and the next push set.
    EXPECT_EQ(pushes(), round);
  }
  // After a stop the waiting push finds no session and sets no further one.
  ASSERT_EQ(app_.page_call("main", "fokus_clock_stop"), std::optional<std::string>(R"({"ok":null})"));
  // After the stop, the timer already set is still pending. Fired, it finds no session, and once
  // drain has run nothing is queued, so no timer remains.
  EXPECT_EQ(backend.timer_delays(), std::vector<std::chrono::milliseconds>{250ms});
  backend.fire_timers();
  app_.drain();
  EXPECT_TRUE(backend.timer_delays().empty());
}
