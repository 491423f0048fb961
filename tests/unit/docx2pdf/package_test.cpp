// Package reading and safe XML loading: every hostile container is refused
// with a clear text, and the three ZIP methods a DOCX may use are read.
#include <gtest/gtest.h>

#include "docx2pdf/read/package.h"
#include "docx2pdf/read/xml.h"
#include "helpers.h"

using namespace docx2pdf;
using namespace docx2pdf_test;

namespace {

// Three entries: the 1000-byte media entry makes compression matter, and docProps/app.xml is a
// part the reader drops, as the first test checks.
const std::map<std::string, std::string> kSmall = {
    {"word/document.xml", "<w:document/>"}, {"word/media/a.bin", std::string(1000, 'x')}, {"docProps/app.xml", "<x/>"}};

TEST(Package, ReadsStoredDeflatedAndZstdEntries) {
  // The same entries go through each of the three methods, so every read must give back identical
  // contents whatever the compression.
  for (Method m : {Method::Store, Method::Deflate, Method::Zstd}) {
    auto pkg = read_package_bytes(make_zip(kSmall, m));
    ASSERT_TRUE(pkg.ok()) << pkg.error();
    // ASSERT before dereferencing, so a missing part ends the iteration instead of crashing on a
    // null pointer.
    ASSERT_NE(pkg->find("word/document.xml"), nullptr);
    EXPECT_EQ(*pkg->find("word/document.xml"), "<w:document/>");
    EXPECT_EQ(*pkg->find("word/media/a.bin"), std::string(1000, 'x'));
    // Parts a rendering never uses are not kept.
    EXPECT_EQ(pkg->find("docProps/app.xml"), nullptr);
    // OPC part names compare without case.
    EXPECT_NE(pkg->find("WORD/Document.xml"), nullptr);
  }
}

TEST(Package, RefusesHostileContainers) {
  std::string good = make_zip(kSmall);
  std::string bad_cd = good;
  // Point the end record's central-directory offset past the end of the file.
  auto eocd = bad_cd.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  // Bytes 16 to 19 of that record hold the central directory's offset, little-endian; setting the
  // low two to 0xFF makes it at least 65535, beyond this small archive.
  bad_cd[eocd + 16] = '\xFF';
  bad_cd[eocd + 17] = '\xFF';
  // error_part only has to appear somewhere in the error text, not match it whole.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"empty", "", "empty"},
      {"text", "hello, this is not a zip", "not a DOCX package"},
      {"ole", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'), "encrypted or legacy"},
      {"truncated", good.substr(0, good.size() / 2), "damaged"},
      {"bad central directory", bad_cd, "damaged"},
      {"signature only", "PK\x03\x04", "damaged"},
  };
  for (const auto& c : cases) {
    auto pkg = read_package_bytes(c.bytes);
    ASSERT_FALSE(pkg.ok()) << c.name;
    EXPECT_NE(pkg.error().find(c.error_part), std::string::npos) << c.name << ": " << pkg.error();
  }
}

TEST(Package, BoundsWhatAnEntryMayInflateTo) {
  // 4 << 20 is 4 MiB of zeros, which compresses to very little.
  std::string zeros(4 << 20, '\0');
  std::string bomb = make_zip({{"word/document.xml", "<w:document/>"}, {"word/media/big.bin", zeros}});
  PackageLimits tight;
  // A 1 MiB cap per entry is below the 4 MiB media entry, so that entry alone trips it.
  tight.max_entry_bytes = 1 << 20;
  auto one = read_package_bytes(bomb, tight);
  ASSERT_FALSE(one.ok());
  EXPECT_NE(one.error().find("inflates beyond"), std::string::npos) << one.error();

  PackageLimits total;
  // Each 4 MiB entry fits under 6 MiB, but together they inflate to 8 MiB, so only the running
  // total is exceeded.
  total.max_total_bytes = 6 << 20;
  auto two = read_package_bytes(make_zip({{"word/a.bin", zeros}, {"word/b.bin", zeros}}), total);
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("inflates beyond"), std::string::npos) << two.error();

  PackageLimits ratio;
  // Lowering ratio_floor_bytes to 1 MiB brings the 4 MiB entry under the ratio check. The final
  // assertion shows the default limits let the same entry pass.
  ratio.ratio_floor_bytes = 1 << 20;
  auto three = read_package_bytes(bomb, ratio);
  ASSERT_FALSE(three.ok());
  EXPECT_NE(three.error().find("compression ratio"), std::string::npos) << three.error();

  // The same package passes with the default limits: it is big, not absurd.
  EXPECT_TRUE(read_package_bytes(bomb).ok());
}

TEST(Package, RefusesARealZipBombWithDefaultLimits) {
  // 64 MiB of zeros: with no limits changed, the ratio check is what refuses it.
  std::string zeros(64u << 20, '\0');
  auto pkg = read_package_bytes(make_zip({{"word/document.xml", "<w:document/>"}, {"word/media/bomb.bin", zeros}}));
  ASSERT_FALSE(pkg.ok());
  EXPECT_NE(pkg.error().find("compression ratio"), std::string::npos) << pkg.error();
}

TEST(Package, ResolvesRelationshipTargets) {
  struct Case {
    const char* source;
    const char* target;
    const char* want;
  } cases[] = {
      {"word/document.xml", "media/image1.png", "word/media/image1.png"},
      {"word/document.xml", "../customXml/item1.xml", "customXml/item1.xml"},
      {"word/document.xml", "/word/styles.xml", "word/styles.xml"},
      {"word/document.xml", "./header1.xml", "word/header1.xml"},
      {"word/document.xml", "../../../../etc/passwd", "etc/passwd"},
      {"", "word/document.xml", "word/document.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_part_name(c.source, c.target), c.want) << c.target;
}

TEST(Xml, RefusesDoctypeAndEntities) {
  // An external entity, a bare DOCTYPE with no entities, and nested entity expansion are all
  // refused, and the error always names the DOCTYPE.
  const char* cases[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><w:document>&x;</w:document>",
      "<!DOCTYPE html><w:document/>",
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]><a>&lol2;</a>",
  };
  for (const char* text : cases) {
    auto doc = parse_part(text, "word/document.xml");
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_NE(doc.error().find("DOCTYPE"), std::string::npos) << doc.error();
  }
}

TEST(Xml, BoundsNestingDepthAndReportsMalformedXml) {
  std::string deep;
  // Ten levels past kMaxXmlDepth, so the bound is crossed by a clear margin.
  for (int i = 0; i < kMaxXmlDepth + 10; ++i) deep += "<a>";
  for (int i = 0; i < kMaxXmlDepth + 10; ++i) deep += "</a>";
  auto d = parse_part(deep, "word/document.xml");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("deeper than"), std::string::npos) << d.error();

  // A mismatched closing tag: the error must name the part it came from.
  auto bad = parse_part("<a><b></a>", "word/styles.xml");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("word/styles.xml"), std::string::npos);
}

TEST(Xml, StrictAndOddPrefixesReadAsTheCanonicalOnes) {
  // Strict-namespace URIs under the odd prefixes x and rel should come back as w: and r:, while
  // urn:other keeps foo.
  auto doc = parse_part(
      "<x:document xmlns:x=\"http://purl.oclc.org/ooxml/wordprocessingml/main\" "
      "xmlns:rel=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" xmlns:foo=\"urn:other\">"
      "<x:body><x:p><x:r><x:t xml:space=\"preserve\"> hi </x:t></x:r></x:p>"
      "<x:p rel:id=\"r1\" foo:val=\"1\"/></x:body></x:document>",
      "word/document.xml");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Lookups use the canonical prefixes, not the ones written in the source.
  pugi::xml_node body = (*doc)->child("w:document").child("w:body");
  ASSERT_TRUE(body);
  // White space inside a text run survives parsing.
  EXPECT_STREQ(body.child("w:p").child("w:r").child("w:t").text().get(), " hi ");
  pugi::xml_node p2 = body.child("w:p").next_sibling("w:p");
  EXPECT_EQ(attr(p2, "r:id"), "r1");
  EXPECT_EQ(attr(p2, "foo:val"), "1");  // unknown namespaces keep their prefix
  // The foo attribute was not renamed to w:, so no w:val exists and attr yields an empty string.
  EXPECT_EQ(attr(p2, "w:val"), "");
}

}  // namespace
