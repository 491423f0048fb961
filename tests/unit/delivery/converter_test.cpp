// The converter program as the shell runs it: a converter that crashes, hangs,
// eats memory or floods its output costs one PDF, never the caller, and a
// delivery keeps its DOCX and the PDF delivered before exactly as for any
// failed conversion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "converter/lockdown.h"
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

TEST_F(Converter, OneProgramServesConversionsUntilItFailsOrLeavesThenAFreshOneTakesOver) {
  const fs::path mode = root / "mode";
  EnvVar by_file("OSTRELIN_BAD_CONVERTER", mode.string());
  delivery::set_converter(bad_converter(10s, 1ull << 30));
  const auto convert = [&](const char* m) {
    spit(mode, m);
    auto pdf = delivery::convert_docx_to_pdf(delivery::Bytes{'P', 'K'});
    return pdf.ok() ? std::string(pdf->begin(), pdf->end()) : "error: " + pdf.error();
  };
  const std::string first = convert("count"), second = convert("count");
  const std::string pid = first.substr(0, first.find(' ', 15));
  EXPECT_EQ(first, pid + " served=1\n");
  EXPECT_EQ(second, pid + " served=2\n") << "kept running for the next conversion";
  EXPECT_EQ(convert("crash"), "error: the converter stopped on SIGABRT");
  const std::string after_crash = convert("count");
  const std::string next_pid = after_crash.substr(0, after_crash.find(' ', 15));
  EXPECT_NE(next_pid, pid);
  EXPECT_EQ(after_crash, next_pid + " served=1\n");
  // One that leaves after an answer (it has served enough) is not asked again.
  EXPECT_EQ(convert("leave"), "%PDF-1.7 last\n");
  const std::string after_leaving = convert("count");
  EXPECT_NE(after_leaving.substr(0, after_leaving.find(' ', 15)), next_pid);
  EXPECT_NE(after_leaving.find(" served=1\n"), std::string::npos) << after_leaving;
}

TEST(ConverterProgram, ItsSystemCallFilterRefusesEverySocket) {
  // In a child, as the filter cannot be taken off again.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int before = ::socket(AF_INET, SOCK_STREAM, 0);
    if (before < 0) ::_exit(10);  // the machine refuses sockets anyway: the check would show nothing
    ::close(before);
    if (!converter::forbid_network()) ::_exit(11);
    int sv[2];
    const bool refused = ::socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EACCES &&
                         ::socket(AF_INET6, SOCK_DGRAM, 0) < 0 && ::socket(AF_UNIX, SOCK_STREAM, 0) < 0 &&
                         ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0;
    // Files still open.
    const int file = ::open("/dev/null", O_RDONLY);
    ::_exit(refused && file >= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real program, started by hand so that it can be looked at while it waits for its input.
TEST(ConverterProgram, WaitsForItsDocumentUnderTheFilter) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  char program[] = OSTRELIN_CONVERTER_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (status.find("Seccomp:\t2") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    status = slurp(status_file);
  }
  ::close(in[1]);  // no document: it leaves
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
