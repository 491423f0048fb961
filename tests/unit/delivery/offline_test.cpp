/*
 * Runs deliver_offline against a throw-away home and checks the files left in the delivery folder,
 * the path it answers and the log it prints. Each test either swaps in a renderer through
 * RendererSwap (fake, failing, or one that kills the process) or keeps the converter program that
 * TempHome sets up. The DOCX is the delivery itself. A PDF failure is logged as non-fatal and
 * leaves the DOCX in place, while a failing DOCX write or rename is an error. In every case no
 * temporary may be left behind. The cut-short test forks, so the SIGKILL ends only the child, and
 * then runs the sweep as the next start would.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delivery/commands.h"
#include "delivery/sweep.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;
using nlohmann::json;

// Writes half a PDF and fails, as a renderer meeting trouble late would.
common::Status failing_renderer(std::string_view, const docx2pdf::PdfSink& sink) {
  (void)sink("%PDF-1.7 half");
  // The sink is fed before the error comes back, so a half-written PDF temporary exists and the
  // tests can check that it does not survive.
  return common::err("renderer gave up");
}

// The PDF text carries the DOCX's byte count, so a test can tie the PDF to the DOCX on disk: a
// 4000-byte DOCX gives "%PDF-fake of 4000 bytes". A sink that refuses is turned into an error.
common::Status fake_pdf_renderer(std::string_view docx, const docx2pdf::PdfSink& sink) {
  if (!sink("%PDF-fake of " + std::to_string(docx.size()) + " bytes")) return common::err("sink refused");
  return common::ok_status();
}

class DeliverOffline : public TempHome {
 protected:
  // Every delivery lands in this subfolder of the documents folder, and names_in on it shows every
  // file left there, temporaries included.
  fs::path folder() const { return *paths.documents / "Ostrelin"; }
};

TEST_F(DeliverOffline, WritesTheDocxUnderTheSanitisedNameAndAnswersItsPath) {
  RendererSwap swap(fake_pdf_renderer);
  testing::internal::CaptureStdout();
  // The file name is the test code, an underscore, then the name with its space turned into an
  // underscore: "ABC123_Kari_Nordmann".
  auto r = delivery::deliver_offline(paths, json{{"studentName", "Kari Nordmann"}, {"testCode", "ABC123"},
                                                 {"finalText", "Svar\n"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path docx = folder() / "ABC123_Kari_Nordmann.docx";
  EXPECT_EQ(*r, json({{"path", docx.string()}}));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"ABC123_Kari_Nordmann.docx", "ABC123_Kari_Nordmann.pdf"}));
  // A DOCX is a zip archive, and zip archives begin with the bytes "PK".
  EXPECT_EQ(slurp(docx).substr(0, 2), "PK");
  // The PDF is made from the same bytes that were delivered.
  EXPECT_EQ(slurp(folder() / "ABC123_Kari_Nordmann.pdf"),
            "%PDF-fake of " + std::to_string(fs::file_size(docx)) + " bytes");
  // text_len=5 counts "Svar\n": four letters plus the line break.
  EXPECT_NE(out.find("[CMD] deliver_offline called name='Kari Nordmann' code='ABC123' text_len=5\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[deliver_offline] wrote " + docx.string() + "\n"), std::string::npos) << out;
}

TEST_F(DeliverOffline, FailingPdfStillDeliversTheDocxAndLeavesNoPart) {
  RendererSwap swap(failing_renderer);
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json{{"studentName", "B"}, {"testCode", "A"}, {"finalText", "ø"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"A_B.docx"});
  // "ø" is two bytes in UTF-8, so text_len counts bytes, not characters.
  EXPECT_NE(out.find("text_len=2"), std::string::npos) << out;
  EXPECT_NE(out.find("[deliver_offline] pdf conversion failed (non-fatal): renderer gave up\n"), std::string::npos)
      << out;
}

// Without a RendererSwap, the converter program set in TempHome::SetUp does the real conversion. A
// payload without finalText still delivers.
TEST_F(DeliverOffline, WithTheShellsOwnConverterTheDocxGetsItsPdfAndNoPartIsLeft) {
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json{{"studentName", "B"}, {"testCode", "A"}});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"A_B.docx", "A_B.pdf"}));
  EXPECT_EQ(slurp(folder() / "A_B.pdf").substr(0, 5), "%PDF-");
}

TEST_F(DeliverOffline, SecondDeliveryReplacesDocxAndKeepsOldPdfWhenItsOwnFails) {
  {
    RendererSwap swap(fake_pdf_renderer);
    ASSERT_TRUE(delivery::deliver_offline(paths, json{{"testCode", "T"}, {"studentName", "S"}, {"finalText", "1"}}));
  }
  const std::string old_pdf = slurp(folder() / "T_S.pdf");
  const std::string old_docx = slurp(folder() / "T_S.docx");
  RendererSwap swap(failing_renderer);
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json{{"testCode", "T"}, {"studentName", "S"},
                                                 {"finalText", "a much longer second answer"}});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(slurp(folder() / "T_S.docx"), old_docx);
  // When the new conversion fails, the earlier PDF is kept as it was. Compare the killed delivery
  // below, where no PDF may remain.
  EXPECT_EQ(slurp(folder() / "T_S.pdf"), old_pdf);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"T_S.docx", "T_S.pdf"}));
}

// Dies in the middle of the PDF step, as a delivery that the pupil's computer cut short.
common::Status dying_renderer(std::string_view, const docx2pdf::PdfSink& sink) {
  (void)sink("%PDF-1.7 ha");
  ::raise(SIGKILL);
  // Never reached, because SIGKILL cannot be caught. It is only here to satisfy the signature.
  return common::ok_status();
}

TEST_F(DeliverOffline, ACutShortDeliveryLeavesNoEarlierPdfLookingCurrent) {
  {
    RendererSwap swap(fake_pdf_renderer);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(delivery::deliver_offline(paths, json{{"testCode", "T"}, {"studentName", "S"}, {"finalText", "1"}}));
    testing::internal::GetCapturedStdout();
  }
  const std::string old_docx = slurp(folder() / "T_S.docx");
  RendererSwap swap(dying_renderer);
  // The fork keeps the SIGKILL away from the test process. The child sends its log to /dev/null,
  // and its _exit(0) is reached only if delivery returns, which the parent's signal check would
  // then reject.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    (void)delivery::deliver_offline(paths, json{{"testCode", "T"}, {"studentName", "S"}, {"finalText", "2nd answer"}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_NE(slurp(folder() / "T_S.docx"), old_docx) << "the new answer was delivered before the PDF step";
  // The old PDF has to be out of its name before the renderer starts, or a killed delivery would
  // leave the first answer's PDF beside the second answer's DOCX.
  EXPECT_FALSE(fs::exists(folder() / "T_S.pdf")) << "the first answer's PDF beside the second answer";

  // The next start: nothing of the cut-short delivery is left but its DOCX.
  testing::internal::CaptureStdout();
  // Moving the clock ahead by twice kSharedFolderQuiet makes every leftover of the child look
  // quiet long enough to be removed.
  delivery::sweep_stale_temporaries(paths, std::chrono::system_clock::now() + delivery::kSharedFolderQuiet * 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"T_S.docx"});
}

TEST_F(DeliverOffline, OutsideTextStaysOnItsLogLine) {
  RendererSwap swap(failing_renderer);
  testing::internal::CaptureStdout();
  // The name holds a line break followed by text shaped like another module's log line, and the
  // test code holds a carriage return.
  auto r = delivery::deliver_offline(paths, json{{"studentName", "Kari\n[Guard] marker cleared (x)"},
                                                 {"testCode", "A\rB"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // Both characters are written as the escapes \n and \r inside the quotes. text_len=0 because
  // finalText is absent.
  EXPECT_NE(out.find("[CMD] deliver_offline called name='Kari\\n[Guard] marker cleared (x)' code='A\\rB' "
                     "text_len=0\n"),
            std::string::npos)
      << out;
  // No log line may begin with the planted marker.
  EXPECT_EQ(out.find("\n[Guard]"), std::string::npos) << out;
}

TEST_F(DeliverOffline, PayloadDefaultsAndNames) {
  RendererSwap swap(failing_renderer);
  // A payload that is not an object falls back to "oppgave" and "elev". A numeric testCode also
  // falls back, while a null name becomes "elev". Empty strings stay empty, so both empty gives
  // "_.docx". Slashes, backslashes, colons and dots each become an underscore, so "../x" gives
  // "___x". Accented letters and hyphens are kept.
  struct Case {
    const char* what;
    json payload;
    const char* file;
  } cases[] = {
      {"string payload", "text", "oppgave_elev.docx"},
      {"null payload", nullptr, "oppgave_elev.docx"},
      {"number payload", 7, "oppgave_elev.docx"},
      {"array payload", json::array({"studentName", "x"}), "oppgave_elev.docx"},
      {"numeric test code", json{{"testCode", 42}, {"studentName", "Ola"}}, "oppgave_Ola.docx"},
      {"null name", json{{"testCode", "K"}, {"studentName", nullptr}}, "K_elev.docx"},
      {"both empty", json{{"testCode", ""}, {"studentName", ""}}, "_.docx"},
      {"separators and dots", json{{"testCode", "../x"}, {"studentName", "a/b\\c:d.e"}}, "___x_a_b_c_d_e.docx"},
      {"accented letters", json{{"testCode", "Prøve-1"}, {"studentName", "Zéz Øze"}}, "Prøve-1_Zéz_Øze.docx"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = delivery::deliver_offline(paths, c.payload);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ((*r)["path"], (folder() / c.file).string()) << c.what;
    EXPECT_TRUE(fs::is_regular_file(folder() / c.file)) << c.what;
  }
  // Every PDF in this test fails, yet no ".part" temporary may outlive any of the nine deliveries.
  for (const auto& n : names_in(folder())) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

TEST_F(DeliverOffline, UnknownDocumentsFolder) {
  // With no documents folder, nothing is attempted and the error is "unknown path".
  paths.documents.reset();
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json::object());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown path");
}

TEST_F(DeliverOffline, FolderThatCannotBeCreatedIsAnError) {
  fs::create_directories(*paths.documents);
  // A plain file under the delivery folder's name makes creating the folder fail.
  spit(folder(), "a file where the folder should be");
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json::object());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(DeliverOffline, NameTheFileSystemRefusesFailsWithoutLeavingATemporary) {
  RendererSwap swap(fake_pdf_renderer);
  testing::internal::CaptureStdout();
  // "oppgave_", 300 letters and ".docx" make a name longer than the file system allows. The error
  // is the system's message, and the folder stays empty.
  auto r = delivery::deliver_offline(paths, json{{"studentName", std::string(300, 'n')}});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File name too long");
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(DeliverOffline, FailedRenameRemovesTheTemporaryDocx) {
  RendererSwap swap(fake_pdf_renderer);
  // A non-empty folder under the final name makes the rename fail.
  fs::create_directories(folder() / "A_B.docx" / "inside");
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json{{"studentName", "B"}, {"testCode", "A"}});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  // Only the blocking folder remains: the DOCX temporary was removed after the failed rename.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"A_B.docx"});
  EXPECT_TRUE(fs::is_directory(folder() / "A_B.docx"));
}

TEST_F(DeliverOffline, FailedPdfRenameIsLoggedAndTheTemporaryRemoved) {
  RendererSwap swap(fake_pdf_renderer);
  // A folder at the PDF's name blocks only the PDF rename. That failure is logged as non-fatal,
  // the DOCX is delivered and the PDF temporary is removed.
  fs::create_directories(folder() / "A_B.pdf" / "inside");
  testing::internal::CaptureStdout();
  auto r = delivery::deliver_offline(paths, json{{"studentName", "B"}, {"testCode", "A"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(out.find("[deliver_offline] pdf rename failed (non-fatal): "), std::string::npos) << out;
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"A_B.docx", "A_B.pdf"}));
  EXPECT_TRUE(fs::is_directory(folder() / "A_B.pdf"));
}

}  // namespace
