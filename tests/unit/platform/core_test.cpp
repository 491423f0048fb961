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
    b.ipc_handler = [this](platform::App& app, platform::IpcCall call) {
      if (call.command == "throw") {
        (void)call.args.at("missing").get<std::string>();  // throws as a careless command would
      }
      if (call.command == "bytes") {
        call.responder.resolve_bytes(call.byte_args.at("bytes"));
        return true;
      }
      if (call.command == "close_self") {
        (void)app.close(call.label);
        call.responder.resolve("closing");
        return true;
      }
      if (call.command == "answer_then_tell") {
        call.responder.resolve("answered");
        app.emit_to(call.label, "tick", {{"n", "after the answer"}});
        return true;
      }
      if (call.command == "later") {
        held.push_back(call.responder);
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
  std::vector<platform::IpcCall::Responder> held;  // calls of "later", answered by the test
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

TEST_F(CoreTest, AMessageIsJudgedOnItsFirstCharactersBeforeItIsCopied) {
  app_.add_window("Ressurs");
  const std::string good = app_.envelope("main", "probe", json::object());
  struct Case {
    const char* what;
    std::string label, head;
    std::size_t text_chars, packed_chars;
    std::optional<std::string> answer;
    const char* log;
  } cases[] = {
      {"the page's own call", "main", good.substr(0, platform::envelope::kHeadChars), good.size(), 0, std::nullopt, ""},
      {"no key", "main", R"({"c":"probe","a":{},"r":false})", 60 << 20, 0,
       R"({"err":"IPC refused: not from the top-level document"})",
       "[IPC] refused a call without the top-level document's key in window main\n"},
      {"another window's key", "main", app_.envelope("Ressurs", "probe", json::object()).substr(0, 64), 100, 0,
       R"({"err":"IPC refused: not from the top-level document"})",
       "[IPC] refused a call without the top-level document's key in window main\n"},
      {"a text larger than a call", "main", good.substr(0, 64), platform::envelope::kMaxTextBytes + 1, 0,
       R"x({"err":"IPC refused: unreadable message (larger than 67108864 bytes)"})x",
       "[IPC] refused an unreadable call in window main: larger than 67108864 bytes\n"},
      {"packed arrays larger than a call", "main", good.substr(0, 64), 100, platform::envelope::kMaxPackedBytes + 1,
       R"x({"err":"IPC refused: unreadable message (packed bytes larger than 67108864 bytes)"})x",
       "[IPC] refused an unreadable call in window main: packed bytes larger than 67108864 bytes\n"},
      {"a window that is gone", "nowhere", good.substr(0, 64), 100, 0,
       R"x({"err":"IPC refused: unreadable message (no such window)"})x", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> answer;
    const auto log = capture([&] { answer = app_.message_head(c.label, c.head, c.text_chars, c.packed_chars); });
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(log, c.log) << c.what;
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(CoreTest, AWindowClosingItselfThroughItsCallIsAnsweredFirst) {
  app_.add_window("popup");
  bool there_when_answered = false;
  std::optional<std::string> answer;
  app_.page_message("popup", {app_.envelope("popup", "close_self", json::object()), {}, {}},
                    [&](std::optional<std::string> text) {
                      there_when_answered = app_.has_window("popup");
                      answer = std::move(text);
                    });
  // The close waits for the answer: the page is still there to get it.
  EXPECT_TRUE(app_.has_window("popup"));
  app_.drain();
  EXPECT_EQ(answer, std::optional<std::string>(R"({"ok":"closing"})"));
  EXPECT_TRUE(there_when_answered);
  EXPECT_FALSE(app_.has_window("popup"));
  EXPECT_EQ(run_events, (std::vector<std::string>{"popup:CloseRequested", "popup:Destroyed"}));
  // Closing another window from a call closes it at once, as before.
  app_.add_window("popup");
  app_.page_call("main", "probe");
  ASSERT_TRUE(app_.close("popup").ok());
  EXPECT_FALSE(app_.has_window("popup"));
}

TEST_F(CoreTest, AWindowClosingItselfGoesOnlyOnceItsPageHasTakenTheAnswer) {
  // Sending the answer does not mean the page has run what it does with it.
  app_.backend().set_pages_answer(false);
  app_.add_window("popup");
  std::optional<std::string> answer;
  app_.page_message("popup", {app_.envelope("popup", "close_self", json::object()), {}, {}},
                    [&](std::optional<std::string> text) { answer = std::move(text); });
  app_.drain();
  EXPECT_EQ(answer, std::optional<std::string>(R"({"ok":"closing"})"));
  EXPECT_TRUE(app_.has_window("popup"));
  // A page that never comes back is closed after a bound all the same.
  ASSERT_FALSE(app_.backend().timer_delays().empty());
  app_.backend().fire_timers();
  EXPECT_FALSE(app_.has_window("popup"));
  EXPECT_EQ(run_events, (std::vector<std::string>{"popup:CloseRequested", "popup:Destroyed"}));
}

TEST_F(CoreTest, AnAnswerForAWindowThatWentAwayIsDropped) {
  app_.add_window("popup");
  const auto first = app_.send_message("popup", {app_.envelope("popup", "later", json::object()), {}, {}});
  const auto second = app_.send_message("popup", {app_.envelope("popup", "later", json::object()), {}, {}});
  const auto from_main = app_.send_message("main", {app_.envelope("main", "later", json::object()), {}, {}});
  app_.drain();
  ASSERT_EQ(held.size(), 3u);
  ASSERT_TRUE(app_.destroy("popup").ok());
  // A new window of the same label is not the one that asked.
  app_.add_window("popup");
  // Settled from a worker, as a task would.
  std::thread([&] {
    held[0].resolve("late");
    held[1].reject("late too");
    held[2].resolve("fine");
  }).join();
  EXPECT_TRUE(app_.pump_until([&] { return first->settled && second->settled && from_main->settled; }));
  EXPECT_EQ(first->answer, std::nullopt);
  EXPECT_EQ(second->answer, std::nullopt);
  EXPECT_EQ(from_main->answer, std::optional<std::string>(R"({"ok":"fine"})"));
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
const std::string kDocument = std::string(32, 'd');

// "main" and "editor" take bytes, from the web application's pages only; every
// other window ("Ressurs") and every other page takes none.
class UploadTest : public CoreTest {
 protected:
  platform::Builder builder_with_scheme() {
    platform::Builder b = builder();
    b.scheme = "ostrelin";
    b.scheme_handler = [](const platform::UriRequest& r) { return platform::UriResponse{200, "text/html", "page " + r.uri}; };
    b.allow_upload = [](const std::string& label, std::optional<platform::PageClass> page) {
      return (label == "main" || label == "editor") && page == 1u;
    };
    return b;
  }
  // The three windows, each showing the web application.
  std::unique_ptr<FakeApp> make(platform::UploadPool::Limits limits = {}) {
    auto app = std::make_unique<FakeApp>(builder_with_scheme(), limits);
    for (const char* label : {"main", "editor", "Ressurs"}) {
      app->add_window(label);
      app->show_document(label, "https://elev.example/elev", "https://elev.example");
    }
    return app;
  }
  // An upload as a document's page-side script sends it: the window's upload key
  // (or `key`), the document's name, the bytes.
  int upload(FakeApp& app, const std::string& label, const std::string& token, const platform::envelope::Bytes& bytes,
             const std::string& document = kDocument, std::optional<std::string> key = std::nullopt) {
    const std::string head = key.value_or(app.upload_key_of(label)) + document;
    platform::envelope::Bytes body(head.begin(), head.end());
    body.insert(body.end(), bytes.begin(), bytes.end());
    return app.scheme_request({"ostrelin://ipc/bytes/" + token, label, "POST", std::move(body)}).status;
  }
  std::optional<std::string> call(FakeApp& app, const std::string& label, const std::vector<std::string>& tokens,
                                  const std::string& command = "bytes") {
    json e = json::parse(app.envelope(label, command, json::object(), {"bytes"}));
    e["u"] = tokens;
    return app.post_message(label, {e.dump(), {}, {}});
  }
  const std::string t1 = std::string(32, 'a'), t2 = std::string(32, 'b'), t3 = std::string(32, 'c');
};

TEST_F(UploadTest, OnlyTheTopDocumentOfAWindowThatTakesBytesMayUpload) {
  auto app = make();
  const platform::envelope::Bytes one = {1};
  struct Case {
    const char* what;
    std::function<int()> send;
    int status;
    const char* log;  // the refusal's line, if one is written
  } cases[] = {
      {"the window's own page", [&] { return upload(*app, "main", t1, one); }, 204, nullptr},
      {"a window none of whose commands takes bytes", [&] { return upload(*app, "Ressurs", t2, one); }, 403,
       "[IPC] refused an upload in window Ressurs: no command of the page takes bytes\n"},
      // A frame shares the window's web view, not its page-side script.
      {"a frame, without the upload key", [&] { return upload(*app, "main", t2, one, kDocument, ""); }, 403,
       "[IPC] refused an upload in window main: without the window's upload key\n"},
      {"a frame guessing the key",
       [&] { return upload(*app, "main", t2, one, kDocument, std::string(32, '0')); }, 403,
       "[IPC] refused an upload in window main: without the window's upload key\n"},
      {"another window's key", [&] { return upload(*app, "main", t2, one, kDocument, app->upload_key_of("editor")); },
       403, "[IPC] refused an upload in window main: without the window's upload key\n"},
      {"a token that is not one", [&] { return upload(*app, "main", "not-a-token", one); }, 400,
       "[IPC] refused an upload in window main: its token is not one\n"},
      {"a document name that is not one", [&] { return upload(*app, "main", t2, one, std::string(32, 'Z')); }, 400,
       "[IPC] refused an upload in window main: its document's name is not one\n"},
      {"no window known for the request", [&] { return upload(*app, "", t2, one); }, 400,
       "[IPC] refused an upload in window (none): no window of the shell sent it\n"},
      {"a window that does not exist", [&] { return upload(*app, "nowhere", t2, one); }, 400,
       "[IPC] refused an upload in window nowhere: no window of the shell sent it\n"},
      {"larger than a call carries",
       [&] { return upload(*app, "main", t2, platform::envelope::Bytes(platform::envelope::kMaxPackedBytes + 1)); }, 413,
       "[IPC] refused an upload in window main: larger than a call carries\n"},
  };
  for (const auto& c : cases) {
    int status = 0;
    const auto log = capture([&] { status = c.send(); });
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(log, c.log ? c.log : "") << c.what;
  }
  EXPECT_EQ(app->uploads_held("main"), 1u);
  EXPECT_EQ(app->uploads_held("Ressurs"), 0u);
  // The same window showing a page that is not the web application's takes no bytes either.
  app->show_document("editor", "https://other.example/", "https://other.example");
  EXPECT_EQ(capture([&] { EXPECT_EQ(upload(*app, "editor", t3, one), 403); }),
            "[IPC] refused an upload in window editor: no command of the page takes bytes\n");
  // Other requests on the scheme are the pages' as before, a GET of the upload path too.
  EXPECT_EQ(app->scheme_request({"ostrelin://ipc/bytes/" + t1, "main", "GET", {}}).body, "page ostrelin://ipc/bytes/" + t1);
  EXPECT_EQ(app->scheme_request({"ostrelin://klokke", "main", "POST", {1}}).body, "page ostrelin://klokke");
}

// Uploading is a right of the document that committed: none from the moment a
// navigation away starts until a document commits or the load ends without one.
TEST_F(UploadTest, ADocumentOnItsWayOutMayNotUpload) {
  using K = platform::DocumentEvent::Kind;
  auto app = make();
  app->document("main", {K::LoadStarted, "https://elev.example/elev"});
  EXPECT_EQ(capture([&] { EXPECT_EQ(upload(*app, "main", t1, {1}), 403); }),
            "[IPC] refused an upload in window main: no command of the page takes bytes\n");
  // The load ended without a commit: the same document shows, with its rights.
  app->document("main", {K::Failed, "https://elev.example/elev"});
  app->document("main", {K::Finished, "https://elev.example/elev"});
  EXPECT_EQ(upload(*app, "main", t1, {1}), 204);
  EXPECT_EQ(call(*app, "main", {t1}), platform::envelope::reply_bytes({1}));
}

TEST_F(UploadTest, AnUploadIsClaimedOnceByACallOfItsWindow) {
  auto app = make();
  const platform::envelope::Bytes bytes = {0, 1, 2, 255};
  EXPECT_EQ(upload(*app, "main", t1, bytes), 204);
  EXPECT_EQ(call(*app, "main", {t1}), platform::envelope::reply_bytes(bytes));
  EXPECT_EQ(app->uploads_held("main"), 0u);
  // Used up.
  EXPECT_EQ(call(*app, "main", {t1}), kNeverArrived);
  // Another window's upload is not this window's.
  EXPECT_EQ(upload(*app, "editor", t2, bytes), 204);
  EXPECT_EQ(call(*app, "main", {t2}), kNeverArrived);
}

TEST_F(UploadTest, ATokenSentTwiceSpoilsTheCall) {
  auto app = make();
  EXPECT_EQ(upload(*app, "main", t1, {1}), 204);
  EXPECT_EQ(upload(*app, "main", t1, {2}), 409);
  EXPECT_EQ(upload(*app, "main", t1, {3}), 409);
  EXPECT_EQ(call(*app, "main", {t1}), kNeverArrived);
}

TEST_F(UploadTest, OneWindowsUploadsNeverCrowdOutAnothers) {
  auto app = make({.per_window = 1000});
  EXPECT_EQ(upload(*app, "editor", t1, platform::envelope::Bytes(600)), 204);
  EXPECT_EQ(upload(*app, "editor", t2, platform::envelope::Bytes(400)), 204);
  EXPECT_EQ(capture([&] { EXPECT_EQ(upload(*app, "editor", t3, {1}), 507); }),
            "[IPC] refused an upload in window editor: no room left for the window's uploads\n");
  // The full editor takes nothing from main's room.
  const platform::envelope::Bytes whole(1000, 7);
  EXPECT_EQ(upload(*app, "main", t3, whole), 204);
  EXPECT_EQ(call(*app, "main", {t3}), platform::envelope::reply_bytes(whole));
  EXPECT_EQ(app->uploads_held("editor"), 1000u);
}

TEST_F(UploadTest, ADocumentsUploadsGoWithItAndMakeRoomForTheNext) {
  auto app = make({.per_window = 1000});
  const std::string other_document(32, 'e'), third_document(32, 'f');
  EXPECT_EQ(upload(*app, "main", t1, platform::envelope::Bytes(800)), 204);
  // A window shows one document at a time: another document's upload finds room by
  // dropping what the first one left, never the other way round.
  EXPECT_EQ(upload(*app, "main", t2, platform::envelope::Bytes(600, 2), other_document), 204);
  EXPECT_EQ(upload(*app, "main", t3, platform::envelope::Bytes(500, 3), other_document), 507);
  EXPECT_EQ(call(*app, "main", {t1}), kNeverArrived);
  EXPECT_EQ(call(*app, "main", {t2}), platform::envelope::reply_bytes(platform::envelope::Bytes(600, 2)));

  // A new document committed: what the window's earlier documents uploaded goes,
  // and a late upload of theirs is turned away.
  EXPECT_EQ(upload(*app, "main", t1, {1}, other_document), 204);
  app->show_document("main", "https://elev.example/elev", "https://elev.example");
  EXPECT_EQ(app->uploads_held("main"), 0u);
  EXPECT_EQ(upload(*app, "main", t2, {1}, other_document), 410);
  EXPECT_EQ(upload(*app, "main", t2, {1}, kDocument), 410);
  EXPECT_EQ(upload(*app, "main", t2, {4}, third_document), 204);
  EXPECT_EQ(call(*app, "main", {t2}), platform::envelope::reply_bytes({4}));

  // A window's uploads go with the window.
  EXPECT_EQ(upload(*app, "editor", t1, {1}), 204);
  ASSERT_TRUE(app->destroy("editor").ok());
  app->add_window("editor");
  app->show_document("editor", "https://elev.example/elev", "https://elev.example");
  EXPECT_EQ(call(*app, "editor", {t1}), kNeverArrived);
}

TEST_F(UploadTest, StaleUploadsAreFreedOnTimeWithoutALaterUpload) {
  auto app = make({.lifetime = std::chrono::milliseconds(100)});
  EXPECT_EQ(upload(*app, "main", t1, {1, 2, 3}), 204);
  EXPECT_EQ(app->uploads_held("main"), 3u);
  // Nothing else arrives: the timer alone frees them.
  EXPECT_TRUE(app->pump_until([&] { return app->uploads_held("main") == 0; }));
  EXPECT_EQ(call(*app, "main", {t1}), kNeverArrived);
}

TEST_F(UploadTest, ACallFromAWindowThatTakesNoBytesGoesToItsGateUnclaimed) {
  auto app = make();
  // The gate, not a missing upload, answers: it looks before any argument.
  EXPECT_EQ(call(*app, "Ressurs", {t1}, "probe"), std::optional<std::string>(R"({"ok":null})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "Ressurs");
  EXPECT_TRUE(seen[0].byte_args.empty());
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

TEST_F(CoreTest, EventsSentOnTheMainThreadGoAtOnceButNeverOvertakeWhatWasQueued) {
  app_.listen("main", "tick");
  const auto ticks = [&] {
    std::vector<json> out;
    // The payload between the event's name and the call's closing parenthesis.
    for (const auto& s : app_.window("main").scripts) {
      const auto from = s.find("\"tick\",") + 7;
      out.push_back(json::parse(s.substr(from, s.rfind(")") - from)));
    }
    return out;
  };

  // Without a pass of the main loop.
  app_.emit_to("main", "tick", {{"n", 1}});
  EXPECT_EQ(ticks(), (std::vector<json>{{{"n", 1}}}));

  // One sent from another thread is queued: the next one from the main thread waits behind it.
  std::thread([&] { app_.emit_to("main", "tick", {{"n", 2}}); }).join();
  app_.emit_to("main", "tick", {{"n", 3}});
  EXPECT_EQ(ticks().size(), 1u);
  app_.drain();
  EXPECT_EQ(ticks(), (std::vector<json>{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));

  // A call answered and then told of something gets its answer first.
  std::size_t ticks_at_answer = 0;
  app_.page_message("main", {app_.envelope("main", "answer_then_tell", json::object()), {}, {}},
                    [&](std::optional<std::string>) { ticks_at_answer = ticks().size(); });
  app_.drain();
  EXPECT_EQ(ticks_at_answer, 3u);
  EXPECT_EQ(ticks().size(), 4u);
  EXPECT_EQ(ticks().back(), (json{{"n", "after the answer"}}));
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

namespace {

// The application's own state is released with the application, not before;
// one handed over earlier is kept as long, since a handler may still hold it.
TEST(KeptState, LivesAsLongAsTheApplication) {
  struct Probe {
    explicit Probe(std::atomic<int>* r) : released(r) {}
    Probe(const Probe&) = delete;
    ~Probe() { released->fetch_add(1); }
    std::atomic<int>* released;
  };
  std::atomic<int> released{0};
  {
    FakeApp app;
    EXPECT_EQ(app.kept_state(), nullptr);
    auto first = std::make_shared<Probe>(&released);
    void* const first_at = first.get();
    app.keep_state(std::move(first));
    EXPECT_EQ(app.kept_state(), first_at);
    auto second = std::make_shared<Probe>(&released);
    void* const second_at = second.get();
    app.keep_state(std::move(second));
    EXPECT_EQ(app.kept_state(), second_at);
    EXPECT_EQ(released.load(), 0);
  }
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
