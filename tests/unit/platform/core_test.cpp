// The platform core driven as a web view and a hostile page would drive it:
// calls attributed to the document that sent them, refusals that never reach a
// handler, faults inside a handler kept from ending the shell, events delivered
// only to listeners, and window work held to the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../shell/fake_app.h"

namespace {

using nlohmann::json;
using shell_test::FakeApp;
using namespace std::chrono_literals;

std::string capture(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The events that ran in pages, in order ("event:<label>:<name>").
std::vector<std::string> deliveries(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.timeline())
    if (e.rfind("event:", 0) == 0) out.push_back(e);
  return out;
}

// A core whose one command, "probe", records the call it received and answers
// what the test put in `answer`; "throw" fails inside the handler.
class CoreTest : public ::testing::Test {
 protected:
  platform::Builder builder() {
    platform::Builder b;
    b.ipc_handler = [this](platform::App&, platform::IpcCall call) {
      if (call.command == "throw") {
        (void)call.args.at("missing").get<std::string>();  // throws as a careless command would
      }
      if (call.command == "bytes") {
        call.responder.resolve_bytes(call.byte_args.at("bytes"));
        return true;
      }
      if (call.command != "probe") return false;
      seen.push_back(call);
      call.responder.resolve(answer);
      return true;
    };
    // The student origin is class 1; every other page class 0.
    b.classify_page = [this](const std::string&, const std::string& origin) -> platform::PageClass {
      ++classified;
      return origin == "https://elev.example" ? 1 : 0;
    };
    b.run_event_handler = [this](platform::App&, const platform::RunEvent& e) {
      run_events.push_back(e.kind == platform::RunEvent::Kind::ExitRequested ? "exit-requested"
                                                                               : e.label + ":" + e.window_event.debug());
      if (e.kind == platform::RunEvent::Kind::ExitRequested && refuse_exit) e.prevent_exit();
    };
    return b;
  }

  void SetUp() override {
    app_.add_window("main");
    app_.show_document("main", "https://elev.example/elev", "https://elev.example");
  }
  void TearDown() override { EXPECT_EQ(app_.thread_faults(), expected_thread_faults); }

  int expected_thread_faults = 0;
  std::atomic<int> classified{0};
  std::vector<platform::IpcCall> seen;
  json answer = nullptr;
  std::vector<std::string> run_events;
  bool refuse_exit = false;
  FakeApp app_{builder()};
};

TEST_F(CoreTest, ACallCarriesTheWindowAndTheDocumentItCameFrom) {
  answer = {{"fine", true}};
  EXPECT_EQ(app_.page_call("main", "probe", {{"n", 1}}), std::optional<std::string>(R"({"ok":{"fine":true}})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "main");
  EXPECT_EQ(seen[0].origin, "https://elev.example");
  EXPECT_EQ(seen[0].url, "https://elev.example/elev");
  EXPECT_EQ(seen[0].args, (json{{"n", 1}}));
}

TEST_F(CoreTest, TheOriginFollowsTheCommittedDocumentNotTheOneBeingLoaded) {
  using K = platform::DocumentEvent::Kind;
  // A navigation has started: the engine already shows the new address, but the
  // old document is the one still running and calling.
  app_.document("main", {K::LoadStarted, "https://elev.example/elev"});
  app_.document("main", {K::AddressChanged, "https://other.example/", "https://other.example"});
  app_.page_call("main", "probe");
  app_.document("main", {K::Committed, "https://other.example/", "https://other.example"});
  app_.page_call("main", "probe");
  // Within a document (history or fragment) the address follows at once.
  app_.document("main", {K::AddressChanged, "https://other.example/#x", "https://other.example"});
  app_.page_call("main", "probe");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].origin, "https://elev.example");
  EXPECT_EQ(seen[1].origin, "https://other.example");
  EXPECT_EQ(seen[2].url, "https://other.example/#x");
}

// ---- what a window's document may do, as its navigations go

// One thing that happens to a window's document: the shell navigates it, the
// engine reports a step of a load, or the window's filter refuses a navigation.
struct DocStep {
  enum Kind { Navigate, Start, Address, Commit, Fail, Finish, Refuse } kind;
  std::string url{};
};
struct DocCase {
  const char* name;
  const char* shown;  // the document committed before the steps
  std::vector<DocStep> steps;
  std::optional<platform::PageClass> page_class;  // what a call carries afterwards
  std::vector<std::string> loads;                 // the page loads the shell heard of
  const char* address;                            // the window's address afterwards
};
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kStudent = "https://elev.example/elev";
constexpr const char* kOutside = "https://ordbok.example/";

class DocumentTest : public CoreTest, public ::testing::WithParamInterface<DocCase> {
 protected:
  static std::string origin_of(const std::string& url) {
    const auto at = url.find("://");
    return at == std::string::npos ? "null" : url.substr(0, url.find('/', at + 3));
  }
  void SetUp() override {
    platform::WindowSpec spec;
    spec.label = "w";
    spec.navigation_filter = [](platform::App&, const std::string& url) { return url.find("blocked") == std::string::npos; };
    spec.on_page_load = [this](platform::App&, const std::string&, const std::string& url, platform::PageLoad kind) {
      loads.push_back((kind == platform::PageLoad::Started ? "started " : "finished ") + url);
    };
    ASSERT_TRUE(app_.create_window(std::move(spec)).ok());
  }
  void apply(const DocStep& s) {
    using K = platform::DocumentEvent::Kind;
    switch (s.kind) {
      case DocStep::Navigate: ASSERT_TRUE(app_.navigate("w", s.url).ok()); break;
      case DocStep::Start: app_.document("w", {K::LoadStarted, s.url}); break;
      case DocStep::Address: app_.document("w", {K::AddressChanged, s.url}); break;
      case DocStep::Commit: app_.document("w", {K::Committed, s.url, origin_of(s.url)}); break;
      case DocStep::Fail: app_.document("w", {K::Failed, s.url}); break;
      case DocStep::Finish: app_.document("w", {K::Finished, s.url}); break;
      case DocStep::Refuse: EXPECT_FALSE(app_.navigation("w", s.url)); break;
    }
  }
  std::vector<std::string> loads;
};

TEST_P(DocumentTest, RightsComeFromTheCommittedDocumentAndLeaveWithIt) {
  const auto& c = GetParam();
  using S = DocStep;
  for (const auto& step : {S{S::Start, c.shown}, S{S::Commit, c.shown}, S{S::Finish, c.shown}}) apply(step);
  loads.clear();
  for (const auto& step : c.steps) apply(step);
  ASSERT_EQ(app_.page_call("w", "probe"), std::optional<std::string>(R"({"ok":null})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].page_class, c.page_class);
  EXPECT_EQ(loads, c.loads);
  EXPECT_EQ(app_.current_url("w"), c.address);
}

using S = DocStep;
INSTANTIATE_TEST_SUITE_P(
    Navigations, DocumentTest,
    ::testing::Values(
        DocCase{"shown", kStudent, {}, 1u, {}, kStudent},
        // From the first sign of a navigation away the document has no rights at all.
        DocCase{"load_started", kStudent, {S{S::Start, kStudent}}, std::nullopt, {}, kStudent},
        DocCase{"shell_navigates", kStudent, {S{S::Navigate, kOutside}}, std::nullopt, {}, kStudent},
        // While the engine names the address being loaded, the old document is still the caller.
        DocCase{"outside_page_while_the_shell_loads_the_student_page",
                kOutside,
                {S{S::Navigate, kStudent}, S{S::Address, kStudent}, S{S::Start, kStudent}},
                std::nullopt, {}, kOutside},
        // A load that never commits (refused by the engine, a download, an answer without
        // content, a dropped connection) leaves the old document with its own rights, no more.
        DocCase{"outside_page_after_the_student_page_failed",
                kOutside,
                {S{S::Navigate, kStudent}, S{S::Address, kStudent}, S{S::Start, kStudent}, S{S::Fail, kStudent},
                 S{S::Finish, kOutside}, S{S::Address, kOutside}},
                0u, {}, kOutside},
        DocCase{"student_page_after_a_download",
                kStudent,
                {S{S::Start, kStudent}, S{S::Address, kStudent}, S{S::Fail, "https://elev.example/x.bin"},
                 S{S::Finish, kStudent}},
                1u, {}, kStudent},
        DocCase{"finished_without_a_commit", kStudent, {S{S::Start, kOutside}, S{S::Finish, kStudent}}, 1u, {},
                kStudent},
        // The shell's own navigation refused by the window's filter: no load starts.
        DocCase{"shell_navigation_refused", kStudent, {S{S::Navigate, "https://blocked.example/"},
                S{S::Refuse, "https://blocked.example/"}}, 1u, {}, kStudent},
        DocCase{"another_navigation_refused", kStudent,
                {S{S::Navigate, kOutside}, S{S::Refuse, "https://blocked.example/"}}, std::nullopt, {}, kStudent},
        // An earlier load that ends while the shell's navigation waits to start gives nothing back.
        DocCase{"earlier_load_ends_before_the_shells_starts", kStudent,
                {S{S::Start, kStudent}, S{S::Navigate, kOutside}, S{S::Fail, kStudent}, S{S::Finish, kStudent}},
                std::nullopt, {}, kStudent},
        // The new document's class from its commit on; a page load starts there.
        DocCase{"student_page_commits",
                kOutside,
                {S{S::Navigate, kStudent}, S{S::Start, kStudent}, S{S::Commit, kStudent}},
                1u, {std::string("started ") + kStudent}, kStudent},
        DocCase{"student_page_finishes",
                kOutside,
                {S{S::Start, kStudent}, S{S::Commit, kStudent}, S{S::Address, kStudent + std::string("#top")},
                 S{S::Finish, kStudent}},
                1u, {std::string("started ") + kStudent, std::string("finished ") + kStudent + "#top"},
                "https://elev.example/elev#top"},
        DocCase{"outside_page_commits", kStudent, {S{S::Start, kOutside}, S{S::Commit, kOutside}}, 0u,
                {std::string("started ") + kOutside}, kOutside},
        // A document that commits and then fails to load stays, without a finished load.
        DocCase{"committed_then_failed", kOutside,
                {S{S::Start, kStudent}, S{S::Commit, kStudent}, S{S::Fail, kStudent}, S{S::Finish, kStudent}}, 1u,
                {std::string("started ") + kStudent}, kStudent},
        // Within a document the address moves, never the class: only a commit changes that.
        DocCase{"address_within_the_document", kOutside, {S{S::Address, kStudent}}, 0u, {}, kStudent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, ADocumentIsClassifiedOnceWhenItCommits) {
  const int before = classified.load();
  for (int i = 0; i < 5; ++i) app_.page_call("main", "probe");
  EXPECT_EQ(classified.load(), before);
  app_.show_document("main", "https://ordbok.example/", "https://ordbok.example");
  app_.page_call("main", "probe");
  EXPECT_EQ(classified.load(), before + 1);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].page_class, 1u);
  EXPECT_EQ(seen[5].page_class, 0u);
}

TEST_F(CoreTest, AWindowWithoutACommittedDocumentHasNoRights) {
  app_.add_window("fresh");
  app_.page_call("fresh", "probe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].page_class, std::nullopt);
  EXPECT_EQ(app_.current_url("fresh"), "");
}

TEST_F(CoreTest, CallsWithoutTheKeyNeverReachTheShell) {
  std::optional<std::string> a;
  const auto log = capture([&] {
    a = app_.post_message("main", {R"({"s":"guess","c":"probe","a":{},"r":false})", {}, {}});
  });
  EXPECT_EQ(a, std::optional<std::string>(R"({"err":"IPC refused: not from the top-level document"})"));
  EXPECT_EQ(log, "[IPC] refused a call without the top-level document's key in window main\n");
  // Another window's key is not this window's.
  app_.add_window("Ressurs");
  const auto other = app_.envelope("Ressurs", "probe", json::object());
  EXPECT_EQ(capture([&] { a = app_.post_message("main", {other, {}, {}}); }),
            "[IPC] refused a call without the top-level document's key in window main\n");
  EXPECT_TRUE(seen.empty());
}

TEST_F(CoreTest, AMessageOfTheWrongShapeIsRefusedAsUnreadable) {
  const std::string key = app_.key_of("main");
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {R"({"s":")" + key + R"(","c":"probe","a":{},"r":null})", "the raw-bytes flag is not true or false"},
      {R"({"s":")" + key + R"(","c":"probe","a":{},"r":"x"})", "the raw-bytes flag is not true or false"},
      {R"({"s":")" + key + R"(","c":"probe","a":{},"r":5})", "the raw-bytes flag is not true or false"},
      {R"({"s":")" + key + R"(","c":"probe","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 64 levels"},
      {"not json", "not JSON"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> a;
    const auto log = capture([&] { a = app_.post_message("main", {c.text, {}, {}}); });
    EXPECT_EQ(a, json({{"err", std::string("IPC refused: unreadable message (") + c.why + ")"}}).dump());
    EXPECT_EQ(log, std::string("[IPC] refused an unreadable call in window main: ") + c.why + "\n");
  }
  EXPECT_TRUE(seen.empty());
  // The shell is still there and answers the next call.
  EXPECT_EQ(app_.page_call("main", "probe"), std::optional<std::string>(R"({"ok":null})"));
}

TEST_F(CoreTest, AFaultInsideAHandlerIsThePagesErrorNotTheShellsEnd) {
  std::optional<std::string> a;
  const auto log = capture([&] { a = app_.page_call("main", "throw"); });
  ASSERT_TRUE(a);
  EXPECT_TRUE(contains(*a, R"({"err":"IPC call failed: )")) << *a;
  EXPECT_TRUE(contains(log, "[IPC] a call in window main failed: ")) << log;
  EXPECT_EQ(app_.page_call("main", "probe"), std::optional<std::string>(R"({"ok":null})"));
}

TEST_F(CoreTest, ALoneSurrogateArrivesAsTheReplacementCharacter) {
  const std::string key = app_.key_of("main");
  // What JSON.stringify writes for 'hei 😀'.slice(0, 5).
  const auto a = app_.post_message("main", {R"({"s":")" + key + R"(","c":"probe","a":{"msg":"hei \ud83d"},"r":false})", {}, {}});
  EXPECT_EQ(a, std::optional<std::string>(R"({"ok":null})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args["msg"], "hei \xef\xbf\xbd");
}

TEST_F(CoreTest, PackedBytesGoBothWays) {
  platform::envelope::Bytes bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  const auto a = app_.post_message("main", {app_.envelope("main", "bytes", json::object(), {"bytes"}), {bytes}, {}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, platform::envelope::reply_bytes(bytes));
}

// ---- byte arrays uploaded ahead of their call

const std::optional<std::string> kNeverArrived =
    R"x({"err":"IPC refused: unreadable message (a packed byte array never arrived)"})x";

class UploadTest : public CoreTest {
 protected:
  platform::Builder builder_with_scheme() {
    platform::Builder b = builder();
    b.scheme = "ostrelin";
    b.scheme_handler = [](const platform::UriRequest& r) { return platform::UriResponse{200, "text/html", "page " + r.uri}; };
    return b;
  }
  int upload(FakeApp& app, const std::string& label, const std::string& token, platform::envelope::Bytes body) {
    platform::UriRequest r{"ostrelin://ipc/bytes/" + token, label, "POST", std::move(body)};
    return app.scheme_request(r).status;
  }
  std::optional<std::string> call(FakeApp& app, const std::string& label, const std::vector<std::string>& tokens) {
    json e = json::parse(app.envelope(label, "bytes", json::object(), {"bytes"}));
    e["u"] = tokens;
    return app.post_message(label, {e.dump(), {}, {}});
  }
  const std::string t1 = std::string(32, 'a'), t2 = std::string(32, 'b');
};

TEST_F(UploadTest, AnUploadIsClaimedOnceByACallOfItsWindow) {
  FakeApp app(builder_with_scheme());
  app.add_window("main");
  app.add_window("Ressurs");
  const platform::envelope::Bytes bytes = {0, 1, 2, 255};
  EXPECT_EQ(upload(app, "main", t1, bytes), 204);
  EXPECT_EQ(call(app, "main", {t1}), platform::envelope::reply_bytes(bytes));
  // Used up.
  EXPECT_EQ(call(app, "main", {t1}),
            kNeverArrived);
  // Another window's upload is not this window's.
  EXPECT_EQ(upload(app, "Ressurs", t2, bytes), 204);
  EXPECT_EQ(call(app, "main", {t2}),
            kNeverArrived);
}

TEST_F(UploadTest, ATokenSentTwiceSpoilsTheCall) {
  FakeApp app(builder_with_scheme());
  app.add_window("main");
  EXPECT_EQ(upload(app, "main", t1, {1}), 204);
  EXPECT_EQ(upload(app, "main", t1, {2}), 409);
  EXPECT_EQ(upload(app, "main", t1, {3}), 409);
  EXPECT_EQ(call(app, "main", {t1}),
            kNeverArrived);
}

TEST_F(UploadTest, OnlyWellFormedUploadsWithinTheCapAreKept) {
  FakeApp app(builder_with_scheme());
  app.add_window("main");
  EXPECT_EQ(upload(app, "main", "not-a-token", {1}), 400);
  EXPECT_EQ(upload(app, "", t1, {1}), 400);          // no window known for the request
  EXPECT_EQ(upload(app, "nowhere", t1, {1}), 400);
  EXPECT_EQ(upload(app, "main", t1, platform::envelope::Bytes(platform::envelope::kMaxPackedBytes + 1)), 413);
  EXPECT_EQ(upload(app, "main", t2, platform::envelope::Bytes(platform::envelope::kMaxPackedBytes)), 204);
  // Other requests on the scheme are the pages' as before, a POST elsewhere and a GET of the upload path too.
  EXPECT_EQ(app.scheme_request({"ostrelin://ipc/bytes/" + t1, "main", "GET", {}}).body, "page ostrelin://ipc/bytes/" + t1);
  EXPECT_EQ(app.scheme_request({"ostrelin://klokke", "main", "POST", {1}}).body, "page ostrelin://klokke");
}

TEST_F(UploadTest, AWindowsUploadsGoWithIt) {
  FakeApp app(builder_with_scheme());
  app.add_window("main");
  app.add_window("Ressurs");
  EXPECT_EQ(upload(app, "Ressurs", t1, {1}), 204);
  ASSERT_TRUE(app.destroy("Ressurs").ok());
  app.add_window("Ressurs");
  EXPECT_EQ(call(app, "Ressurs", {t1}),
            kNeverArrived);
}

TEST_F(CoreTest, UnknownCommandsAreNotFound) {
  EXPECT_EQ(app_.page_call("main", "nothing"), std::optional<std::string>(R"({"err":"Command nothing not found"})"));
  EXPECT_EQ(app_.page_call("main", "plugin:nothing|x"),
            std::optional<std::string>(R"({"err":"Command plugin:nothing|x not found"})"));
}

// ---- events

TEST_F(CoreTest, EventsReachOnlyTheDocumentsThatListen) {
  app_.add_window("Ressurs");
  app_.listen("main", "ping");

  app_.emit("ping", {{"n", 1}});
  app_.emit("pong", nullptr);
  app_.emit_to("Ressurs", "ping", nullptr);
  app_.drain();
  EXPECT_EQ(deliveries(app_), std::vector<std::string>{"event:main:ping"});
  const auto evals = app_.window("main").scripts;
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0], platform::envelope::event_script("ping", {{"n", 1}}));

  // A new document starts without listeners.
  app_.show_document("main", "https://elev.example/elev", "https://elev.example");
  app_.emit("ping", nullptr);
  app_.drain();
  EXPECT_EQ(deliveries(app_).size(), 1u);
}

TEST_F(CoreTest, OrderedPayloadsKeepTheirKeyOrderAndListeningIsVisible) {
  EXPECT_FALSE(app_.listens("main", "ping"));
  app_.listen("main", "ping");
  EXPECT_TRUE(app_.listens("main", "ping"));
  EXPECT_FALSE(app_.listens("main", "pong"));
  EXPECT_FALSE(app_.listens("nowhere", "ping"));

  app_.emit_ordered_to("main", "ping", nlohmann::ordered_json{{"zeta", 1}, {"alpha", "å"}});
  app_.emit_to("main", "ping", {{"zeta", 1}, {"alpha", "å"}});
  app_.drain();
  EXPECT_EQ(app_.window("main").scripts,
            (std::vector<std::string>{
                R"(window.__OSTRELIN_DELIVER__ && window.__OSTRELIN_DELIVER__("ping",{"zeta":1,"alpha":"å"});)",
                R"(window.__OSTRELIN_DELIVER__ && window.__OSTRELIN_DELIVER__("ping",{"alpha":"å","zeta":1});)"}));

  // A new document starts without listeners.
  app_.show_document("main", "https://elev.example/elev", "https://elev.example");
  EXPECT_FALSE(app_.listens("main", "ping"));
}

TEST_F(CoreTest, FlushWaitsForThePagesButNotForever) {
  app_.listen("main", "bye");
  std::atomic<int> flushed{-1};
  app_.emit("bye", nullptr);
  std::thread t([&] { flushed = app_.flush_events(5s) ? 1 : 0; });
  EXPECT_TRUE(app_.pump_until([&] { return flushed.load() != -1; }));
  t.join();
  EXPECT_EQ(flushed.load(), 1);

  // A page that never finishes the script holds the flush only for its bound.
  app_.backend().set_pages_answer(false);
  app_.emit("bye", nullptr);
  flushed = -1;
  std::thread t2([&] { flushed = app_.flush_events(30ms) ? 1 : 0; });
  EXPECT_TRUE(app_.pump_until([&] { return flushed.load() != -1; }));
  t2.join();
  EXPECT_EQ(flushed.load(), 0);
  EXPECT_EQ(deliveries(app_), (std::vector<std::string>{"event:main:bye", "event:main:bye"}));
}

// ---- threads, closing and exit

TEST_F(CoreTest, WindowWorkFromAnotherThreadIsRefusedAndCounted) {
  common::Status st = common::ok_status();
  std::string log;
  std::thread([&] { log = capture([&] { st = app_.hide("main"); }); }).join();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "hide must run on the main thread");
  EXPECT_EQ(log, "[platform] hide main refused: window work belongs to the main thread\n");
  EXPECT_TRUE(app_.window("main").visible);
  EXPECT_EQ(app_.thread_faults(), 1);
  // Handed to the main thread, the same work is done.
  std::thread([&] { app_.run_on_main([&] { st = app_.hide("main"); }); }).join();
  app_.drain();
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(app_.window("main").visible);
  EXPECT_FALSE(app_.is_visible("main"));
  expected_thread_faults = 1;
}

TEST_F(CoreTest, ACloseTheHandlerRefusesLeavesTheWindow) {
  bool refuse = true;
  app_.on_window_event("main", [&](platform::App&, const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEvent::Kind::CloseRequested && refuse) e.prevent();
  });
  ASSERT_TRUE(app_.close("main").ok());
  EXPECT_TRUE(app_.has_window("main"));
  EXPECT_EQ(run_events, std::vector<std::string>{"main:CloseRequested"});
  refuse = false;
  ASSERT_TRUE(app_.close("main").ok());
  EXPECT_FALSE(app_.has_window("main"));
  // The last visible window gone, the app is asked to exit.
  app_.drain();
  EXPECT_EQ(run_events, (std::vector<std::string>{"main:CloseRequested", "main:CloseRequested", "main:Destroyed",
                                                  "exit-requested"}));
  EXPECT_EQ(app_.backend().quit_loops(), 1);
}

TEST_F(CoreTest, ARefusedExitKeepsTheLoopRunning) {
  refuse_exit = true;
  app_.request_exit();
  app_.drain();
  EXPECT_EQ(run_events, std::vector<std::string>{"exit-requested"});
  EXPECT_EQ(app_.backend().quit_loops(), 0);
  refuse_exit = false;
  app_.request_exit();
  app_.drain();
  EXPECT_EQ(app_.backend().quit_loops(), 1);
}

TEST_F(CoreTest, HiddenWindowsDoNotKeepTheAppOpen) {
  app_.add_window("Ordnett", false);
  ASSERT_TRUE(app_.destroy("main").ok());
  app_.drain();
  EXPECT_EQ(app_.backend().quit_loops(), 1);
}

// ---- keys

TEST_F(CoreTest, KeysGoToRegisteredShortcutsBeforeTheMenu) {
  std::vector<std::string> got;
  platform::Builder b = builder();
  b.shortcut_handler = [&](platform::App&, const platform::ShortcutEvent& e) {
    got.push_back("shortcut " + e.shortcut.code + (e.state == platform::ShortcutState::Pressed ? " down" : " up"));
  };
  b.menu_handler = [&](platform::App&, const std::string& id) { got.push_back("menu " + id); };
  FakeApp app(b);
  platform::Menu menu;
  menu.submenus.push_back({"App", true, {{platform::MenuItem::Kind::Custom, "quit", "Quit", "Cmd+Q", true}}});
  ASSERT_TRUE(app.set_menu(menu).ok());
  const platform::KeyPress ctrl_q{U'q', platform::kControl, true}, ctrl_q_up{U'q', platform::kControl, false};
  EXPECT_TRUE(app.key("main", ctrl_q));
  EXPECT_FALSE(app.key("main", ctrl_q_up));  // a menu item acts on the press only
  ASSERT_TRUE(app.register_shortcut("cmd+q").ok());
  EXPECT_TRUE(app.key("main", ctrl_q));
  EXPECT_TRUE(app.key("main", ctrl_q_up));
  EXPECT_FALSE(app.key("main", {U'q', platform::kControl | platform::kShift, true}));
  EXPECT_FALSE(app.key("main", {U'w', platform::kControl, true}));
  EXPECT_EQ(got, (std::vector<std::string>{"menu quit", "shortcut KeyQ down", "shortcut KeyQ up"}));
}

}  // namespace

namespace {

// Keep-above is one layer: whatever may have come up over an overlay window puts it back on top.
TEST_F(CoreTest, OverlayWindowsGoBackOnTopWheneverAnotherWindowMayHaveRisen) {
  app_.add_window("klokke");
  app_.add_window("popup");
  ASSERT_TRUE(app_.set_window_layer("main", platform::WindowLayer::Kiosk).ok());
  ASSERT_TRUE(app_.set_window_layer("klokke", platform::WindowLayer::KioskOverlay).ok());
  int raises = app_.window("klokke").raises;
  EXPECT_GE(raises, 1);  // made an overlay: raised at once
  struct Step {
    const char* what;
    std::function<void()> act;
    bool raises_overlay;
  };
  const std::vector<Step> steps = {
      {"another window focused by the shell", [&] { ASSERT_TRUE(app_.set_focus("popup").ok()); }, true},
      {"another window shown", [&] { ASSERT_TRUE(app_.show("popup").ok()); }, true},
      {"the window manager focused one",
       [&] {
         platform::WindowEvent e{platform::WindowEvent::Kind::Focused};
         e.focused = true;
         app_.window_event("main", e);
       },
       true},
      {"one lost focus",
       [&] {
         platform::WindowEvent e{platform::WindowEvent::Kind::Focused};
         app_.window_event("main", e);
       },
       false},
      {"one moved", [&] { ASSERT_TRUE(app_.set_position("popup", 5, 5).ok()); }, false},
  };
  for (const auto& s : steps) {
    s.act();
    const int now = app_.window("klokke").raises;
    EXPECT_EQ(now > raises, s.raises_overlay) << s.what;
    raises = now;
  }
  // A hidden overlay is left alone.
  ASSERT_TRUE(app_.hide("klokke").ok());
  ASSERT_TRUE(app_.set_focus("popup").ok());
  EXPECT_EQ(app_.window("klokke").raises, raises);
  EXPECT_EQ(app_.window("popup").raises, 0);
}

TEST_F(CoreTest, AMessageHandlerHearsOnlyItsOwnWindowsPages) {
  app_.add_window("Ressurs");
  std::vector<std::optional<std::string>> heard;
  ASSERT_TRUE(app_.add_message_handler("Ressurs", "cover", [&](platform::App&, std::optional<std::string> body) {
                    heard.push_back(std::move(body));
                  }).ok());
  EXPECT_TRUE(app_.backend().post_to_handler("Ressurs", "cover", "1"));
  EXPECT_TRUE(app_.backend().post_to_handler("Ressurs", "cover", std::nullopt));
  EXPECT_FALSE(app_.backend().post_to_handler("main", "cover", "1"));
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{"1", std::nullopt}));
  // The IPC handler's name is not free, nor is a window that does not exist.
  EXPECT_FALSE(app_.add_message_handler("Ressurs", platform::kIpcHandler, [](platform::App&, auto) {}).ok());
  EXPECT_FALSE(app_.add_message_handler("nowhere", "cover", [](platform::App&, auto) {}).ok());
}

TEST_F(CoreTest, SizeAndAbilitiesAfterBuildReachTheToolkit) {
  ASSERT_TRUE(app_.set_content_size("main", 1280, 800).ok());
  ASSERT_TRUE(app_.set_size_limits("main", std::pair{1024, 600}, std::nullopt).ok());
  ASSERT_TRUE(app_.set_focusable("main", false).ok());
  ASSERT_TRUE(app_.set_maximizable("main", false).ok());
  ASSERT_TRUE(app_.set_minimizable("main", false).ok());
  const auto w = app_.window("main");
  EXPECT_EQ(w.content_size, (std::pair{1280, 800}));
  EXPECT_EQ(w.min_size, (std::pair{1024, 600}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_FALSE(w.focusable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.minimizable);
  EXPECT_EQ(app_.content_size("main"), (std::pair{1280, 800}));
  EXPECT_FALSE(app_.set_content_size("main", 0, 10).ok());
  EXPECT_FALSE(app_.set_focusable("nowhere", true).ok());
}

}  // namespace
