// The URL parser against the WHATWG rules: hostile forms of hosts, schemes with
// and without authority, serialisation and origin. Expected values agree with a
// browser's URL parser.
#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::HostKind;
using common::parse_url;

// The whole literal, embedded zero bytes included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct Case {
  const char* input;
  const char* href;  // nullptr: the input must not parse
  const char* host = "";
  const char* origin = "";
};

TEST(ParseUrl, HrefHostAndOrigin) {
  const std::vector<Case> cases = {
      // User information is never the host, whatever it looks like.
      {"https://elev.x@evil.example/", "https://elev.x@evil.example/", "evil.example", "https://evil.example"},
      {"https://elev.ostrelin.example:pw@evil.example/elev", "https://elev.ostrelin.example:pw@evil.example/elev", "evil.example", "https://evil.example"},
      {"https://a@b@evil.example/", "https://a%40b@evil.example/", "evil.example", "https://evil.example"},
      {"https://elev.ostrelin.example%2F@evil.example/", "https://elev.ostrelin.example%2F@evil.example/", "evil.example", "https://evil.example"},
      {"https://u:p@h:81/p?q#f", "https://u:p@h:81/p?q#f", "h", "https://h:81"},
      {"https://u:@h/", "https://u@h/", "h", "https://h"},
      {"https://:p@h/", "https://:p@h/", "h", "https://h"},
      {"https://elev.ostrelin.example%40evil.example/", nullptr},
      // A backslash ends the authority of a special URL and separates its path.
      {"https://evil.example\\@elev.ostrelin.example/", "https://evil.example/@elev.ostrelin.example/", "evil.example", "https://evil.example"},
      {"https://evil.example\\.elev.ostrelin.example", "https://evil.example/.elev.ostrelin.example", "evil.example", "https://evil.example"},
      // Special hosts are lower-cased; a trailing dot stays; slashes after the scheme are forgiven.
      {"https://ELEV.Ostrelin.EXAMPLE/Elev", "https://elev.ostrelin.example/Elev", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://elev.ostrelin.example./", "https://elev.ostrelin.example./", "elev.ostrelin.example.", "https://elev.ostrelin.example."},
      {"https:///elev.ostrelin.example", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https:elev.ostrelin.example", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"HTTPS://ELEV.Ostrelin.Example:8443/Fokus?x=1#y", "https://elev.ostrelin.example:8443/Fokus?x=1#y", "elev.ostrelin.example", "https://elev.ostrelin.example:8443"},
      // Percent-escapes in a special host are decoded before the host is checked.
      {"https://%65lev.ostrelin.example/", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://elev%2eostrelin.example/", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://ex%2Fample/", nullptr},
      {"https://ex%00ample/", nullptr},
      {"https://a%25b/", nullptr},
      // IDNA: Unicode to punycode, mapped forms folded, invalid punycode and joiners refused.
      {"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://xn--a.example/", nullptr},
      {"https://ｅｌｅｖ.example/", "https://elev.example/", "elev.example", "https://elev.example"},
      {"https://elev。ostrelin。example/", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://exa\xc2\xad" "mple/", "https://example/", "example", "https://example"},
      {"https://a\xe2\x80\x8d" "b.example/", nullptr},
      {"https://xn--/", nullptr},
      {"https://-x.example/", "https://-x.example/", "-x.example", "https://-x.example"},
      {"https://a..b/", "https://a..b/", "a..b", "https://a..b"},
      {"https://a_b.example/", "https://a_b.example/", "a_b.example", "https://a_b.example"},
      {"https://ɡoogle.no/", "https://xn--oogle-qmc.no/", "xn--oogle-qmc.no", "https://xn--oogle-qmc.no"},
      {"https://google.no/", "https://google.no/", "google.no", "https://google.no"},
      // Tabs and line breaks vanish anywhere; spaces and controls only at the ends.
      {"  https://elev.ostrelin.example/elev  ", "https://elev.ostrelin.example/elev", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"ht\ttps://elev.ostre\nlin.example/el\rev", "https://elev.ostrelin.example/elev", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://exa mple/", nullptr},
      // Scripts, data and about URLs have no host and an opaque origin.
      {"javascript:alert(1)", "javascript:alert(1)", "", "null"},
      {"JavaScript:alert(document.domain)//https://elev.ostrelin.example/", "javascript:alert(document.domain)//https://elev.ostrelin.example/", "", "null"},
      {"data:text/html,<script>x</script>", "data:text/html,<script>x</script>", "", "null"},
      {"about:blank", "about:blank", "", "null"},
      {"about:srcdoc", "about:srcdoc", "", "null"},
      {"mailto:Kari@Example.NO", "mailto:Kari@Example.NO", "", "null"},
      {"ostrelin:a b?c d#e f", "ostrelin:a b?c%20d#e%20f", "", "null"},
      // An empty host is refused in special URLs.
      {"https://", nullptr},
      {"https://user@/x", nullptr},
      {"https://:443/", nullptr},
      // IPv4 in its WHATWG forms.
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"https://1.2.3.4./", "https://1.2.3.4/", "1.2.3.4", "https://1.2.3.4"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://09.0.0.1/", nullptr},
      {"http://example.1/", nullptr},
      {"http://1.example/", "http://1.example/", "1.example", "http://1.example"},
      // Bracketed IPv6, shortest form.
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", "http://[::1]"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "http://[::ffff:c0a8:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "http://[1:0:0:2::3]"},
      {"https://[::127.0.0.1]/", "https://[::7f00:1]/", "[::7f00:1]", "https://[::7f00:1]"},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1]x/", nullptr},
      {"https://[1::2::3]/", nullptr},
      // Ports: the scheme's default disappears; out of range or not a number is refused.
      {"https://elev.ostrelin.example:443/", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://elev.ostrelin.example:0443/", "https://elev.ostrelin.example/", "elev.ostrelin.example", "https://elev.ostrelin.example"},
      {"https://elev.ostrelin.example:65536/", nullptr},
      {"https://elev.ostrelin.example:8a/", nullptr},
      {"https://h:/x", "https://h/x", "h", "https://h"},
      {"ws://h:80/", "ws://h/", "h", "ws://h"},
      {"wss://h:443/x", "wss://h/x", "h", "wss://h"},
      {"ftp://h:21/", "ftp://h/", "h", "ftp://h"},
      {"sebs://host:999999/", nullptr},
      // Paths, queries and fragments: dot segments resolved, each part's own escapes.
      {"https://h/?", "https://h/?", "h", "https://h"},
      {"https://h/#", "https://h/#", "h", "https://h"},
      {"https://h/a/./b/../c", "https://h/a/c", "h", "https://h"},
      {"https://h/a/%2e%2E/c", "https://h/c", "h", "https://h"},
      {"https://h/a b", "https://h/a%20b", "h", "https://h"},
      {"https://h/?q=a b'c\"", "https://h/?q=a%20b%27c%22", "h", "https://h"},
      {"https://h/#a b`<", "https://h/#a%20b%60%3C", "h", "https://h"},
      {"https://h/å?å#å", "https://h/%C3%A5?%C3%A5#%C3%A5", "h", "https://h"},
      {"https://h/%zz", "https://h/%zz", "h", "https://h"},
      // Non-special schemes keep their host's case and escapes.
      {"lumeravik://elev?kode=abc", "lumeravik://elev?kode=abc", "elev", "null"},
      {"lumeravik://ELEV/", "lumeravik://ELEV/", "ELEV", "null"},
      {"LUMERAVIK://elev", "lumeravik://elev", "elev", "null"},
      {"lumeravik://el%65v", "lumeravik://el%65v", "el%65v", "null"},
      {"lumeravik://elev:99/x", "lumeravik://elev:99/x", "elev", "null"},
      {"lumeravik://bü/", "lumeravik://b%C3%BC/", "b%C3%BC", "null"},
      {"lumeravik://a b/", nullptr},
      {"lumeravik:elev", "lumeravik:elev", "", "null"},
      {"ostrelin://", "ostrelin://", "", "null"},
      {"ostrelin:///klokke", "ostrelin:///klokke", "", "null"},
      {"sebs://Elev.Ostrelin.Example/seb/x.seb", "sebs://Elev.Ostrelin.Example/seb/x.seb", "Elev.Ostrelin.Example", "null"},
      // File and blob URLs; text that is not an absolute URL.
      {"file:///tmp/x.html", "file:///tmp/x.html", "", "null"},
      {"file://localhost/etc", "file:///etc", "", "null"},
      {"file://Host/x", "file://host/x", "host", "null"},
      {"blob:https://elev.ostrelin.example/uuid", "blob:https://elev.ostrelin.example/uuid", "", "https://elev.ostrelin.example"},
      {"blob:ostrelin://x/y", "blob:ostrelin://x/y", "", "null"},
      {"elev.ostrelin.example/elev", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.ok()) << "parsed: '" << c.input << "' as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.ok()) << "'" << c.input << "': " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host_or_empty(), c.host) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    // Serialising is stable: the href parses back to itself.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.ok()) << url->href();
    EXPECT_EQ(again->href(), url->href()) << c.input;
  }
}

TEST(ParseUrl, PartsOfAUrl) {
  const auto u = parse_url("HTTPS://kari:hemmelig@Elev.Ostrelin.Example:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "kari");
  EXPECT_EQ(u->password, "hemmelig");
  EXPECT_EQ(u->host, "elev.ostrelin.example");
  EXPECT_EQ(u->host_kind, HostKind::Domain);
  EXPECT_EQ(u->port, 8443);
  EXPECT_FALSE(u->opaque_path);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "b%20c"}));
  EXPECT_EQ(u->pathname(), "/a/b%20c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(u->special());

  // "No query" and "an empty query" are told apart, and so are the fragments.
  const auto bare = parse_url("https://h/p?#");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  const auto none = parse_url("https://h/p");
  EXPECT_FALSE(none->query.has_value());
  EXPECT_FALSE(none->fragment.has_value());
}

TEST(ParseUrl, HostKinds) {
  struct KindCase {
    const char* input;
    bool has_host;
    HostKind kind;
  };
  for (const auto& c : std::vector<KindCase>{{"https://elev.example/", true, HostKind::Domain},
                                              {"http://10.0.0.1/", true, HostKind::IPv4},
                                              {"http://[fe80::1]/", true, HostKind::IPv6},
                                              {"ostrelin://[fe80::1]/", true, HostKind::IPv6},
                                              {"lumeravik://Elev/", true, HostKind::Opaque},
                                              {"file:///x", true, HostKind::Empty},
                                              {"ostrelin:///klokke", true, HostKind::Empty},
                                              {"about:blank", false, HostKind::Empty},
                                              {"lumeravik:elev", false, HostKind::Empty}}) {
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u.ok()) << c.input;
    EXPECT_EQ(u->host.has_value(), c.has_host) << c.input;
    EXPECT_EQ(u->host_kind, c.kind) << c.input;
  }
  EXPECT_TRUE(parse_url("about:blank")->opaque_path);
  EXPECT_EQ(parse_url("about:blank")->pathname(), "blank");
}

TEST(ParseUrl, ControlCharactersAndInvalidUtf8) {
  // A NUL inside a host is refused; one at the ends is stripped like a space.
  EXPECT_FALSE(parse_url(bytes("https://h\0x/")).ok());
  const auto trimmed = parse_url(bytes("\0\x1f https://h/\0"));
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->href(), "https://h/");
  // Bytes that are not UTF-8 become U+FFFD, escaped in a path and refused in a host.
  EXPECT_EQ(parse_url("https://h/\xff")->href(), "https://h/%EF%BF%BD");
  EXPECT_FALSE(parse_url("https://h\xff.example/").ok());
}

TEST(ParseUrl, RelativeToABase) {
  const auto base = parse_url("https://h/a/b?q#f");
  ASSERT_TRUE(base.ok());
  struct RelCase {
    const char* input;
    const char* href;
  };
  for (const auto& c : std::vector<RelCase>{{"c", "https://h/a/c"},
                                             {"/x", "https://h/x"},
                                             {"\\x", "https://h/x"},
                                             {"?y", "https://h/a/b?y"},
                                             {"#g", "https://h/a/b?q#g"},
                                             {"", "https://h/a/b?q"},
                                             {"//other.example/p", "https://other.example/p"},
                                             {"../../../x", "https://h/x"},
                                             {"https:c", "https://h/a/c"},
                                             {"http:c", "http://c/"},
                                             {"lumeravik://elev", "lumeravik://elev"}}) {
    const auto u = parse_url(c.input, &*base);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  // A non-special base without authority, as the built-in pages use it.
  const auto own = parse_url("ostrelin:///");
  EXPECT_EQ(parse_url("/klokke", &*own)->href(), "ostrelin:///klokke");
  EXPECT_EQ(parse_url("?x", &*own)->href(), "ostrelin:///?x");
  EXPECT_EQ(parse_url("//klokke", &*own)->href(), "ostrelin://klokke");
  // An opaque base takes nothing but a fragment.
  const auto blank = parse_url("about:blank");
  EXPECT_FALSE(parse_url("x", &*blank).ok());
  EXPECT_EQ(parse_url("#f", &*blank)->href(), "about:blank#f");
}

TEST(ParseUrl, ErrorsSayWhatFailed) {
  struct ErrCase {
    const char* input;
    const char* error;
  };
  for (const auto& c : std::vector<ErrCase>{{"elev.example/x", "relative URL without a base"},
                                             {"https://", "empty host"},
                                             {"https://h:99999/", "invalid port number"},
                                             {"https://h:8a/", "invalid port number"},
                                             {"https://xn--a.example/", "invalid international domain name"},
                                             {"https://a%25b/", "invalid domain character"},
                                             {"lumeravik://a b/", "invalid host character"},
                                             {"http://1.2.3.4.5/", "invalid IPv4 address"},
                                             {"http://[1::2::3]/", "invalid IPv6 address"}}) {
    const auto u = parse_url(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

TEST(FormUrlencoded, PairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct FormCase {
    const char* text;
    Pairs pairs;
  };
  for (const auto& c : std::vector<FormCase>{
           {"kode=abc&code=XYZ", {{"kode", "abc"}, {"code", "XYZ"}}},
           {"a+b=c+d%2B", {{"a b", "c d+"}}},
           {"k=%41%zz%4", {{"k", "A%zz%4"}}},
           {"&&a&=b&", {{"a", ""}, {"", "b"}}},
           {"k==v", {{"k", "=v"}}},
           {"k=%C3%A6%FF", {{"k", "\xc3\xa6\xef\xbf\xbd"}}},
           {"", {}},
       }) {
    EXPECT_EQ(common::form_urlencoded_pairs(c.text), c.pairs) << c.text;
  }
}

}  // namespace
