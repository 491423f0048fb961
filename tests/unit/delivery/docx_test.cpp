/*
 * Tests the DOCX answer builder: split_answer_lines cuts answer text into lines,
 * sanitize_name_part maps a name to safe characters, and build_docx writes a package. A Python
 * script with python-docx reads that package back into paragraphs, run sizes and zip entries as
 * JSON. The expected layout is a name line, a date line and an empty paragraph, then one paragraph
 * for each answer line that is not blank. Document tests are skipped when no interpreter with
 * python-docx is found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "delivery/commands.h"
#include "temp_home.h"

namespace {

using namespace delivery_test;
using delivery::split_answer_lines;
using Lines = std::vector<std::string>;

// Only LF ends a line, and a CR is dropped only directly before that LF, so "x\r\r\n" loses one
// CR. A final ending adds no empty line, yet a lone "\n" still yields one empty line.
TEST(SplitAnswerLines, EndingsAndEdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    Lines lines;
  } cases[] = {
      {"empty text", "", {}},
      {"one line, no ending", "abc", {"abc"}},
      {"final LF adds nothing", "a\n", {"a"}},
      {"final CR LF adds nothing", "a\r\n", {"a"}},
      {"empty lines kept here", "a\n\nb", {"a", "", "b"}},
      {"mixed endings", "a\r\n\r\n  \r\nb\n", {"a", "", "  ", "b"}},
      {"bare CR stays inside", "x\ry", {"x\ry"}},
      {"bare CR at the very end stays", "x\r", {"x\r"}},
      {"only CR before LF goes", "x\r\r\n", {"x\r"}},
      {"lone LF", "\n", {""}},
      {"two LFs", "\n\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_answer_lines(c.text), c.lines) << c.what;
}

// Letters, digits of any Unicode number category and "-" are kept. Every other code point becomes
// exactly one "_", so the four-byte emoji in "a😀b" gives "a_b".
TEST(SanitizeNamePart, MapsEveryCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kari Nordmann", "Kari_Nordmann"},
      {"ABC123", "ABC123"},
      {"Ærlig Østby Åse", "Ærlig_Østby_Åse"},
      {"José-María", "José-María"},
      {"../etc/passwd", "___etc_passwd"},
      {"a\\b:c.d", "a_b_c_d"},
      {"x\ty\n", "x_y_"},
      {"٣½Ⅻ", "٣½Ⅻ"},           // Nd, No, Nl digits survive
      {"a😀b", "a_b"},          // one "_" per character, not per byte
      {"a_b", "a_b"},
      {"", ""},
      {std::string("a\0b", 3), "a_b"},
      {"\xff", "_"},  // a broken byte is one unknown character
  };
  for (const auto& c : cases) EXPECT_EQ(delivery::sanitize_name_part(c.in), c.out) << c.in;
}

// Reads a DOCX with python-docx and returns paragraphs, runs and the zip's
// entries as JSON, or nothing when no interpreter with python-docx is found.
std::optional<nlohmann::json> read_with_python_docx(const fs::path& docx) {
  // The script exits with 3 when testzip finds a damaged member, which makes the rc check fail.
  // Each entry maps to its zip compression method.
  static const char* kScript = R"PY(
import json, sys, zipfile
import docx
path = sys.argv[1]
d = docx.Document(path)
out = {"paragraphs": [], "entries": {}}
for p in d.paragraphs:
    runs = []
    for r in p.runs:
        sz = r._r.xpath("./w:rPr/w:sz/@w:val")
        szcs = r._r.xpath("./w:rPr/w:szCs/@w:val")
        runs.append({"text": r.text, "size": r.font.size.pt if r.font.size is not None else None,
                     "sz": sz[0] if sz else None, "szCs": szcs[0] if szcs else None,
                     "has_rpr": r._r.rPr is not None})
    out["paragraphs"].append(runs)
with zipfile.ZipFile(path) as z:
    if z.testzip() is not None:
        sys.exit(3)
    for i in z.infolist():
        out["entries"][i.filename] = i.compress_type
print(json.dumps(out))
)PY";
  const fs::path script = docx.parent_path() / "read_docx.py";
  spit(script, kScript);
  // The absolute interpreter path is tried first, then whatever python3 is on PATH. An interpreter
  // that cannot import docx is passed over.
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(py) + " -c 'import docx' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) continue;
    const std::string cmd = std::string(py) + " '" + script.string() + "' '" + docx.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) continue;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int rc = ::pclose(pipe);
    EXPECT_EQ(rc, 0) << out;
    return nlohmann::json::parse(out);
  }
  return std::nullopt;
}

// Formats the local date as day.month.year, the form the date line is compared with.
std::string today(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

class BuildDocx : public TempHome {
 protected:
  // Builds and reads back; skips the test when python-docx is missing.
  nlohmann::json build_and_read(std::string_view name, std::string_view answer) {
    // Timestamps taken on both sides of the build let the date check pass even when midnight falls
    // during the build.
    before_ = std::time(nullptr);
    auto bytes = delivery::build_docx(name, answer);
    after_ = std::time(nullptr);
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    if (!bytes.ok()) return {};
    const fs::path file = root / "answer.docx";
    spit(file, *bytes);
    auto read = read_with_python_docx(file);
    // A null result tells READ_OR_SKIP that python-docx is missing.
    if (!read) return nullptr;
    return *read;
  }
  std::time_t before_ = 0, after_ = 0;
};

#define READ_OR_SKIP(var, name, answer)                                      \
  const nlohmann::json var = build_and_read(name, answer);                   \
  if (var.is_null()) GTEST_SKIP() << "python-docx is not installed";         \
  ASSERT_TRUE(var.contains("paragraphs"))

TEST_F(BuildDocx, HeadingLinesCarryTheirSizesAndTheDate) {
  READ_OR_SKIP(doc, "Zéz Øze", "");
  const auto& ps = doc["paragraphs"];
  ASSERT_EQ(ps.size(), 3u) << doc.dump();
  ASSERT_EQ(ps[0].size(), 1u);
  EXPECT_EQ(ps[0][0]["text"], "Elev: Zéz Øze");
  // Sizes are in half-points, so 24 is the 12 pt reported as size 12.0, and the date's 20 is 10
  // pt.
  EXPECT_EQ(ps[0][0]["sz"], "24");
  EXPECT_EQ(ps[0][0]["szCs"], "24");
  EXPECT_EQ(ps[0][0]["size"], 12.0);
  ASSERT_EQ(ps[1].size(), 1u);
  const std::string date = ps[1][0]["text"];
  EXPECT_TRUE(date == "Dato: " + today(before_) || date == "Dato: " + today(after_)) << date;
  EXPECT_EQ(ps[1][0]["sz"], "20");
  EXPECT_EQ(ps[1][0]["szCs"], "20");
  EXPECT_TRUE(ps[2].empty());
}

TEST_F(BuildDocx, PackageIsACompleteDeflatedZip) {
  READ_OR_SKIP(doc, "elev", "a");
  const auto& entries = doc["entries"];
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                           "word/styles.xml", "word/settings.xml", "word/fontTable.xml", "docProps/core.xml",
                           "docProps/app.xml"}) {
    ASSERT_TRUE(entries.contains(part)) << part;
    // Compression method 8 is deflate.
    EXPECT_EQ(entries[part], 8) << part << " is not deflated";
  }
}

TEST_F(BuildDocx, AnswerLinesBecomeParagraphsWithoutRunProperties) {
  // With an empty name the first line reads "Elev: ". The empty and space-only answer lines
  // produce no paragraphs, so "a" and "b" land at indices 3 and 4.
  READ_OR_SKIP(doc, "", "a\r\n\r\n  \r\nb\n");
  const auto& ps = doc["paragraphs"];
  ASSERT_EQ(ps.size(), 5u) << doc.dump();
  EXPECT_EQ(ps[0][0]["text"], "Elev: ");
  EXPECT_EQ(ps[3][0]["text"], "a");
  EXPECT_EQ(ps[4][0]["text"], "b");
  for (int i : {3, 4}) {
    ASSERT_EQ(ps[i].size(), 1u);
    EXPECT_EQ(ps[i][0]["has_rpr"], false);
    EXPECT_TRUE(ps[i][0]["size"].is_null());
  }
}

TEST_F(BuildDocx, TextIsKeptExactlyThroughXml) {
  // Leading spaces, XML-reserved characters, a tab, non-ASCII and a trailing bare CR.
  READ_OR_SKIP(doc, "<Kari & \"Ola\">", "  indent\nA < B && C > D 'q' \"dq\"\ttab\nblåbærsyltetøy\nx\r");
  const auto& ps = doc["paragraphs"];
  ASSERT_EQ(ps.size(), 7u) << doc.dump();
  EXPECT_EQ(ps[0][0]["text"], "Elev: <Kari & \"Ola\">");
  EXPECT_EQ(ps[3][0]["text"], "  indent");
  EXPECT_EQ(ps[4][0]["text"], "A < B && C > D 'q' \"dq\"\ttab");
  EXPECT_EQ(ps[5][0]["text"], "blåbærsyltetøy");
  EXPECT_EQ(ps[6][0]["text"], "x\r");
}

TEST_F(BuildDocx, WhiteSpaceOnlyLinesAreSkippedButControlsDoNotBreakTheFile) {
  // No-break space and ideographic space are White_Space; U+0001 cannot live in XML.
  READ_OR_SKIP(doc, "elev", "\xC2\xA0\t\n\xE3\x80\x80\nok\x01!\n");
  const auto& ps = doc["paragraphs"];
  ASSERT_EQ(ps.size(), 4u) << doc.dump();
  EXPECT_EQ(ps[3][0]["text"], "ok!");
}

}  // namespace
