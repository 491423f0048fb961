// The converter program as the shell runs it: a converter that crashes, hangs,
// eats memory or floods its output costs one PDF, never the caller, and a
// delivery keeps its DOCX and the PDF delivered before exactly as for any
// failed conversion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "delivery/commands.h"
#include "delivery/converter.h"
#include "temp_home.h"

extern char** environ;

namespace {

using namespace delivery_test;
using namespace std::chrono_literals;
using nlohmann::json;

// Sets an environment variable for the converters started in this scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

delivery::ConverterSettings bad_converter(std::chrono::milliseconds time, std::uint64_t memory) {
  return {OSTRELIN_BAD_CONVERTER_PROGRAM, "", time, memory};
}

class Converter : public TempHome {
 protected:
  fs::path folder() const { return *paths.documents / "Ostrelin"; }

  // Delivers `text` as T_S; the log of the call.
  std::string deliver(const std::string& text) {
    testing::internal::CaptureStdout();
    auto r = delivery::deliver_offline(paths, json{{"testCode", "T"}, {"studentName", "S"}, {"finalText", text}});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({{"path", (folder() / "T_S.docx").string()}}));
    return log;
  }
};

struct Fault {
  const char* mode;
  const char* reason;  // in the logged failure
  delivery::ConverterSettings limits;
  delivery::ConverterSettings roomy;  // limits under which the same converter gets through
};

TEST_F(Converter, ACrashAHangAndAMemoryBlowUpFailTheConversionAndKeepTheDelivery) {
  const Fault faults[] = {
      {"crash", "the converter stopped on SIGABRT", bad_converter(10s, 1ull << 30), {}},
      {"hang", "the converter took longer than 1.5 s and was stopped", bad_converter(1500ms, 1ull << 30),
       bad_converter(20s, 1ull << 30)},
      {"hog", "the converter stopped on SIGABRT", bad_converter(20s, 256ull << 20), bad_converter(20s, 3ull << 30)},
  };
  EnvVar seconds("OSTRELIN_BAD_CONVERTER_SECONDS", "3");
  for (const auto& f : faults) {
    SCOPED_TRACE(f.mode);
    if (std::string(f.mode) == "hog" && !delivery::kLimitAddressSpace) {
      RecordProperty("not_run", "hog: this build runs the converter without a memory limit");
      continue;
    }
    // The earlier delivery, made by the real converter.
    delivery::set_converter({OSTRELIN_CONVERTER_PROGRAM, OSTRELIN_TEST_FONT_DIR});
    deliver("first answer");
    const std::string first_pdf = slurp(folder() / "T_S.pdf");
    ASSERT_EQ(first_pdf.substr(0, 5), "%PDF-");

    EnvVar mode("OSTRELIN_BAD_CONVERTER", f.mode);
    delivery::set_converter(f.limits);
    const auto start = std::chrono::steady_clock::now();
    const std::string log = deliver("second answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(log.find("[deliver_offline] pdf conversion failed (non-fatal): " + std::string(f.reason) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[deliver_offline] wrote "), std::string::npos) << log;
    // The new answer is delivered; the PDF beside it is still the earlier one, whole.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"T_S.docx", "T_S.pdf"}));
    EXPECT_EQ(slurp(folder() / "T_S.pdf"), first_pdf);
    auto again = delivery::convert_docx_to_pdf(delivery::Bytes{'P', 'K'});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), f.reason);

    // It is the limit that stops it: with room to spare the same converter answers.
    if (!f.roomy.program.empty()) {
      delivery::set_converter(f.roomy);
      auto pdf = delivery::convert_docx_to_pdf(delivery::Bytes{'P', 'K'});
      ASSERT_TRUE(pdf.ok()) << pdf.error();
      EXPECT_EQ(std::string(pdf->begin(), pdf->end()), "%PDF-1.7 from the bad converter\n%%EOF\n");
    }
  }
}

TEST_F(Converter, OutputPastTheCapAndAMissingProgramAreFailures) {
  EnvVar mode("OSTRELIN_BAD_CONVERTER", "flood");
  std::size_t received = 0;
  const auto count = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  auto st = delivery::run_converter(bad_converter(60s, 1ull << 30), "PK", count);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the converter's PDF is larger than 256 MiB");
  EXPECT_LE(received, delivery::kMaxPdfBytes);

  auto missing = bad_converter(10s, 1ull << 30);
  missing.program = root / "no-such-converter";
  st = delivery::run_converter(missing, "PK", count);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "cannot start the converter: No such file or directory");
  st = delivery::run_converter({}, "PK", count);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no converter program");
}

TEST_F(Converter, TheFontFolderReachesTheProgramInItsOwnEnvironment) {
  EnvVar mode("OSTRELIN_BAD_CONVERTER", "fonts");
  // The shell's own environment may name another folder; the setting wins.
  EnvVar other(docx2pdf::kFontDirEnv, "/somewhere/else");
  auto settings = bad_converter(10s, 1ull << 30);
  settings.font_dir = "/bundle/Contents/Resources/fonts";
  std::string pdf;
  auto st = delivery::run_converter(settings, "PK", [&](std::string_view p) {
    pdf.append(p);
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(pdf, "%PDF-1.7 fonts=/bundle/Contents/Resources/fonts\n");
  settings.font_dir.clear();
  pdf.clear();
  ASSERT_TRUE(delivery::run_converter(settings, "PK", [&](std::string_view p) {
                pdf.append(p);
                return true;
              }).ok());
  EXPECT_EQ(pdf, "%PDF-1.7 fonts=(none)\n");
}

// The real program, started by hand so that it can be looked at while it waits for its input.
TEST(ConverterProgram, RunsWithoutTheNetworkWhereTheSystemAllows) {
  // Can an unprivileged process here make a namespace of its own at all?
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "this system lets no unprivileged process make a network namespace";

  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = OSTRELIN_CONVERTER_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);

  const auto net_of = [](const std::string& proc) {
    char link[256] = {};
    const ssize_t n = ::readlink((proc + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string ours = net_of("/proc/self");
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string theirs = net_of(proc);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((theirs.empty() || theirs == ours) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    theirs = net_of(proc);
  }
  ::close(in[1]);  // no document: it refuses and ends
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(ours.empty());
  EXPECT_NE(theirs, ours);
}

}  // namespace
