// The user's desktop entry and its launcher: how paths stand in Exec, the entry
// as written, the launcher reaching the bundle's binary, and rewriting only when
// the copy that runs moved.
#include "mover/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace mover::desktop_entry;

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders and sets the mode, by default 0600, so each test starts from known
// permissions.
void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Keeps the permission bits together with setuid, setgid and sticky. st starts zeroed, so a failed
// stat gives 0 as well as a failed expectation.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Wraps the text in single quotes for /bin/sh, writing each embedded quote as '\''; for example
// a's becomes 'a'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(DesktopEntryExec, PlainPathsStandAsTheyAreOthersAreQuotedWithTheFormatsEscapes) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/ostrelin-lumeravik", "/usr/local/bin/ostrelin-lumeravik"},
      {"/home/ann_b.2+x/.local/bin/ostrelin-lumeravik", "/home/ann_b.2+x/.local/bin/ostrelin-lumeravik"},
      {"/home/ann smith/.local/bin/x", "\"/home/ann smith/.local/bin/x\""},
      {"/home/a$b/x", "\"/home/a\\\\$b/x\""},
      {"/home/a\"b/x", "\"/home/a\\\\\"b/x\""},
      {"/home/a`b/x", "\"/home/a\\\\`b/x\""},
      {"/home/a\\b/x", "\"/home/a\\\\\\\\b/x\""},
      {"/home/100%/x", "\"/home/100%%/x\""},
      {"/home/ann's/x", "\"/home/ann's/x\""},
      {"/home/a\nb/x", std::nullopt},
      {"/home/a\tb/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.path), c.want) << c.path;
}

// Exec ends in %u so a link reaches the launcher as one argument. The icon path is written with
// its spaces as they are.
TEST(DesktopEntryText, NamesTheLauncherTheIconAndTheWindowClass) {
  const auto text = entry_text("/home/ann/.local/bin/ostrelin-lumeravik",
                               "/home/ann/Applications/Ostrelin - lumeravik.app/Contents/Resources/x.svg");
  ASSERT_TRUE(text);
  for (const char* line : {"[Desktop Entry]\n", "\nName=Ostrelin - lumeravik\n",
                           "\nExec=/home/ann/.local/bin/ostrelin-lumeravik %u\n",
                           "\nIcon=/home/ann/Applications/Ostrelin - lumeravik.app/Contents/Resources/x.svg\n",
                           "\nMimeType=x-scheme-handler/lumeravik;\n", "\nStartupWMClass=com.ostrelin.lumeravik\n"})
    EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
  // The text must hold no "@" anywhere.
  EXPECT_EQ(text->find('@'), std::string::npos) << *text;
  // A newline in either path makes entry_text give nothing rather than a broken entry.
  EXPECT_FALSE(entry_text("/home/a\nb/x", "/i.svg"));
  EXPECT_FALSE(entry_text("/x", "/i\n.svg"));
}

// Each test gets its own folder from mkdtemp, and TearDown removes it.
class PointAt : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrelin-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A home with a space and a quote in it: the launcher and the entry still carry it whole.
    home_ = root_ / "ann's home";
    paths_.home = home_;
    paths_.app_data = home_ / ".local" / "share" / "com.ostrelin.lumeravik";
    // user_places is dereferenced here, so it must give places whenever a home folder is set.
    places_ = *user_places(paths_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A bundle whose binary writes the arguments it was given, one a line, to `out`.
  fs::path bundle_at(const fs::path& folder, const fs::path& out) {
    const fs::path bundle = folder / "Ostrelin - lumeravik.app";
    // The plist names the binary that the launcher is to start.
    write(bundle / "Contents" / "Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
          "<string>ostrelin-lumeravik</string></dict></plist>");
    // The script overwrites out with $0 and then each argument, one per line. owner_all makes it
    // executable.
    write(bundle / "Contents" / "MacOS" / "ostrelin-lumeravik",
          "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " + shell_quoted(out.string()) + "\n",
          fs::perms::owner_all);
    return bundle;
  }

  fs::path root_, home_;
  platform::Paths paths_;
  Places places_;
};

// point_at's value is true only when it wrote something.
TEST_F(PointAt, WritesTheLauncherAndTheEntryOnceAndAgainWhenTheCopyMoved) {
  EXPECT_EQ(places_.launcher, home_ / ".local" / "bin" / "ostrelin-lumeravik");
  EXPECT_EQ(places_.entry, home_ / ".local" / "share" / "applications" / "com.ostrelin.lumeravik.desktop");
  const fs::path out = root_ / "args.txt";
  const fs::path first = bundle_at(root_ / "Downloads", out);
  auto written = point_at(first, places_);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written.value());
  EXPECT_EQ(mode_of(places_.launcher), 0755u);
  EXPECT_EQ(mode_of(places_.entry), 0644u);
  const std::string entry = read(places_.entry);
  // The home holds a space and a quote, so the Exec line must carry the launcher in its quoted
  // form.
  EXPECT_NE(entry.find("\nExec=" + *exec_argument(places_.launcher.string()) + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + (first / "Contents" / "Resources" / "com.ostrelin.lumeravik.svg").string() + "\n"),
            std::string::npos)
      << entry;

  // Nothing to do while the same copy runs.
  written = point_at(first, places_);
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(written.value());

  // The copy moved (into Applications): the launcher follows it, and a link
  // reaches the binary as one argument, whatever it holds.
  const fs::path moved = bundle_at(home_ / "Applications", out);
  written = point_at(moved, places_);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written.value());
  const std::string link = "lumeravik://elev?kode=abc234&x='y z'";
  // std::system goes through /bin/sh, so both the launcher and the link are single-quoted. The
  // link's "&", quotes and space must arrive as one argument.
  ASSERT_EQ(std::system((shell_quoted(places_.launcher.string()) + " " + shell_quoted(link)).c_str()), 0);
  // $0 shows that the launcher now starts the binary inside the moved bundle.
  EXPECT_EQ(read(out), (moved / "Contents" / "MacOS" / "ostrelin-lumeravik").string() + "\n" + link + "\n");

  // A launcher that lost its execute bit is put right though its text is the same.
  fs::permissions(places_.launcher, fs::perms::owner_read | fs::perms::owner_write);
  written = point_at(moved, places_);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written.value());
  EXPECT_EQ(mode_of(places_.launcher), 0755u);
}

TEST_F(PointAt, TheWrittenEntryPassesTheDesktopFileValidator) {
  // Skipped where the validator is not installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  ASSERT_TRUE(point_at(bundle_at(home_ / "Applications", root_ / "args.txt"), places_).ok());
  // stderr is merged into the output, so any warning makes the output non-empty and fails the
  // check.
  const std::string cmd = "desktop-file-validate " + shell_quoted(places_.entry.string()) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) said += buf;
  const int rc = pclose(p);
  // pclose returns a wait status, so the exit code is taken out with WEXITSTATUS.
  EXPECT_EQ(WEXITSTATUS(rc), 0) << said;
  EXPECT_EQ(said, "") << read(places_.entry);
}

TEST(DesktopEntryPlaces, NoneWithoutAHomeFolder) {
  platform::Paths paths;
  paths.app_data = "/x/.local/share/com.ostrelin.lumeravik";
  // An app data folder alone is not enough: without a home there are no places.
  EXPECT_FALSE(user_places(paths));
}

}  // namespace
