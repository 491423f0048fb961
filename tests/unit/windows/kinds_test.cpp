// The window-kind table: which pages are which, and what each window's pages may do.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "windows/kinds.h"

namespace {

using namespace windows;

// Classification treats a page as the web app only when its origin equals one of these two
// exactly; the rows below with a matching address but another origin come out as 0.
const WebAppOrigins kOrigins{"https://elev.example", "https://elev.staging.example"};

// One row: the page's address, the origin it reports, and the PageClasses bits it should get.
struct ClassCase {
  const char* url;
  const char* origin;
  PageClasses classes;
};
// GoogleTest prints this instead of raw bytes when naming a failing row, so the url and origin
// show in the test name.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.url << " (" << c.origin << ")"; }

class ClassifyTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyTest, FromTheDocumentsAddressAndOrigin) {
  const auto& c = GetParam();
  // classify takes the address and the origin separately, and both are checked against the table
  // and the web-app origins in kOrigins.
  EXPECT_EQ(classify(c.url, c.origin, kOrigins), c.classes);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ClassifyTest,
    ::testing::Values(ClassCase{"https://elev.example/elev", "https://elev.example", kWebApp},
                      ClassCase{"https://elev.staging.example/elev/", "https://elev.staging.example", kWebApp},
                      ClassCase{"ostrelin://offline", "ostrelin://offline", kShellPage},
                      ClassCase{"ostrelin://klokke", "ostrelin://klokke", kShellPage | kClockPage},
                      ClassCase{"http://ostrelin.localhost/klokke", "http://ostrelin.localhost", kClockPage},
                      ClassCase{"ostrelin://oppdaterer", "ostrelin://oppdaterer", kShellPage | kUpdatePage},
                      ClassCase{"http://ostrelin.localhost/oppdaterer", "http://ostrelin.localhost", kUpdatePage},
                      // The origin decides, not what the address looks like.
                      ClassCase{"https://elev.example/elev", "https://evil.example", 0},
                      ClassCase{"https://elev.example.evil.example/", "https://elev.example.evil.example", 0},
                      ClassCase{"https://evil.example/?u=https://elev.example", "https://evil.example", 0},
                      ClassCase{"http://elev.example/", "http://elev.example", 0},
                      ClassCase{"ostrelin://klokke/x", "ostrelin://klokke", kShellPage},
                      ClassCase{"ostrelinx://offline", "ostrelinx://offline", 0},
                      ClassCase{"about:blank", "about://", 0}, ClassCase{"", "", 0}));

// set::insert returns false in .second for a label already present, so a duplicate row fails with
// that label printed; the set must then equal exactly these eight labels.
TEST(Kinds, OneRowForEachLabelOfTheShell) {
  std::set<std::string> labels;
  for (const auto& k : kinds()) EXPECT_TRUE(labels.insert(std::string(k.label)).second) << k.label;
  EXPECT_EQ(labels, (std::set<std::string>{"main", "VexoAuth", "Ressurs", "Ordnett", "Clarify", "fokusklokke",
                                           "oppdaterer", "flytter"}));
  // find matches labels exactly and case-sensitively: "Main" and the empty label give nullptr.
  EXPECT_EQ(find("Main"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  ASSERT_NE(find("Ordnett"), nullptr);
  EXPECT_EQ(find("Ordnett")->label, "Ordnett");
}

// One row for may_call: window label, command name, the calling page's classes, and the expected
// answer.
struct CallCase {
  const char* label;
  const char* command;
  PageClasses page;
  bool allowed;
};
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.label << " " << c.command << " " << c.page; }

class MayCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(MayCallTest, ByWindowCommandAndPage) {
  const auto& c = GetParam();
  // may_call gets its answer from the label, the command and the page bits together; no single one
  // of them is enough.
  EXPECT_EQ(may_call(c.label, c.command, c.page), c.allowed);
}

// The rows show that a command needs the right page bit, and any set containing that bit passes:
// log_to_terminal works on kShellPage | kClockPage but not on 0. Close_vexo_auth_popup is allowed
// for VexoAuth with any page bits. Command names and labels match exactly, so a trailing space or
// "vexoauth" is refused. A label outside the table, such as "probe", is refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, MayCallTest,
    ::testing::Values(CallCase{"main", "begin_lockdown", kWebApp, true},
                      CallCase{"main", "no_such_command", kWebApp, true},  // unknown names go on to "not found"
                      CallCase{"main", "log_to_terminal", kShellPage, true},
                      CallCase{"main", "log_to_terminal", kShellPage | kClockPage, true},
                      CallCase{"main", "log_to_terminal", 0, false},
                      CallCase{"VexoAuth", "close_vexo_auth_popup", 0, true},
                      CallCase{"VexoAuth", "close_vexo_auth_popup", kWebApp, true},
                      CallCase{"VexoAuth", "close_vendor_windows", kWebApp, false},
                      CallCase{"VexoAuth", "close_vexo_auth_popup ", 0, false},
                      CallCase{"Ressurs", "log_to_terminal", kWebApp, false},
                      CallCase{"fokusklokke", "fokus_clock_move", kClockPage | kShellPage, false},
                      CallCase{"oppdaterer", "end_lockdown", kShellPage, false},
                      CallCase{"flytter", "begin_lockdown", kShellPage, false},
                      CallCase{"vexoauth", "close_vexo_auth_popup", 0, false},
                      CallCase{"probe", "log_to_terminal", kWebApp, false}));

// permission_named maps framework permission strings to their enum values by exact text. An
// unknown name or a different case gives nullopt.
TEST(MayUse, FrameworkPermissionsByWindowAndPage) {
  EXPECT_EQ(permission_named("event:listen"), kEventListen);
  EXPECT_EQ(permission_named("event:emit"), kEventEmit);
  EXPECT_EQ(permission_named("window:start-dragging"), kStartDragging);
  EXPECT_EQ(permission_named("dialog:open"), std::nullopt);
  EXPECT_EQ(permission_named("event:Listen"), std::nullopt);

  EXPECT_TRUE(may_use("main", kEventListen, kWebApp));
  EXPECT_TRUE(may_use("main", kEventEmit, kShellPage));
  EXPECT_FALSE(may_use("main", kStartDragging, kWebApp));
  EXPECT_FALSE(may_use("main", kEventListen, 0));
  EXPECT_TRUE(may_use("VexoAuth", kEventEmit, kWebApp));
  EXPECT_FALSE(may_use("VexoAuth", kEventEmit, 0));
  EXPECT_TRUE(may_use("fokusklokke", kStartDragging, kClockPage));
  EXPECT_FALSE(may_use("fokusklokke", kEventEmit, kClockPage));
  EXPECT_FALSE(may_use("fokusklokke", kEventListen, kWebApp));
  EXPECT_TRUE(may_use("oppdaterer", kEventListen, kUpdatePage));
  EXPECT_FALSE(may_use("oppdaterer", kStartDragging, kUpdatePage));
  // These windows get no framework permission even from a page that has both the shell and web-app
  // bits; "Main" is here as a mis-cased label, not a window.
  for (const char* label : {"Ressurs", "Ordnett", "Clarify", "flytter", "Main"})
    EXPECT_FALSE(may_use(label, kEventListen, kShellPage | kWebApp)) << label;
}

}  // namespace
