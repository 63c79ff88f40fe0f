/*
 * Table-driven checks of ResolveDestination and ParseUrlRef. The error text in a destination row
 * decides how the row is judged: a non-empty one demands exactly that failure, an empty one
 * demands both the URL text and the authority. The URL rows ask only whether ParseUrlRef accepts
 * the text. A last test feeds random strings to the resolver and holds it to the two kinds of
 * error that the table shows.
 */
#include "http2/destination.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace http2 {
namespace {

// Compared as a whole string by the table and by the random test, so a new wording in the resolver
// has to be repeated here.
constexpr char kInvalid[] = "an invalid destination addr: not a IPPort or URL";

// Rows that expect an error leave urlText and authority empty, since Resolves returns before it
// looks at them. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct DestCase {
  std::string name;
  std::string destination;
  std::string urlText;    // expected on success
  std::string authority;  // expected on success
  std::string error;      // expected error text; empty for success
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DestCase.
void PrintTo(const DestCase& c, std::ostream* os) { *os << c.destination; }

class DestinationTest : public ::testing::TestWithParam<DestCase> {};

TEST_P(DestinationTest, Resolves) {
  const DestCase& c = GetParam();
  auto [dest, err] = ResolveDestination(c.destination);
  if (!c.error.empty()) {
    ASSERT_TRUE(err) << "resolved to " << dest.urlText;
    EXPECT_EQ(err.Text(), c.error);
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dest.urlText, c.urlText);
  EXPECT_EQ(dest.authority, c.authority);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DestinationTest,
    ::testing::Values(
        // IPv4 address and port: canonical URL text, authority unchanged.
        DestCase{"ipv4", "1.2.3.4:443", "http://1.2.3.4:443", "1.2.3.4:443", ""},
        DestCase{"ipv4_leading_zeros", "001.02.003.4:0443", "http://1.2.3.4:443",
                 "001.02.003.4:0443", ""},
        DestCase{"ipv4_bounds", "255.255.255.255:65535", "http://255.255.255.255:65535",
                 "255.255.255.255:65535", ""},
        DestCase{"ipv4_zero", "0.0.0.0:0", "http://0.0.0.0:0", "0.0.0.0:0", ""},
        // Not an IP address and port, but it starts with a digit: the second rule.
        DestCase{"field_over_255", "256.1.1.1:443", "http://256.1.1.1:443", "256.1.1.1:443", ""},
        DestCase{"port_over_65535", "1.2.3.4:65536", "http://1.2.3.4:65536", "1.2.3.4:65536", ""},
        DestCase{"ipv4_no_port", "1.2.3.4", "http://1.2.3.4", "1.2.3.4", ""},
        DestCase{"digit_name_keeps_case", "1stHost:443", "http://1stHost:443", "1stHost:443", ""},
        DestCase{"signed_port_does_not_parse", "1.2.3.4:+443", "", "",
                 "parse \"http://1.2.3.4:+443\": invalid port \":+443\" after host"},
        DestCase{"digit_name_with_space", "1st host:443", "", "",
                 "parse \"http://1st host:443\": invalid character in host name"},
        // IPv6 in brackets: RFC 5952 text in the URL, authority unchanged.
        DestCase{"ipv6_loopback", "[::1]:443", "http://[::1]:443", "[::1]:443", ""},
        DestCase{"ipv6_full_form", "[0:0:0:0:0:0:0:1]:443", "http://[::1]:443",
                 "[0:0:0:0:0:0:0:1]:443", ""},
        DestCase{"ipv6_upper_and_first_longest_run", "[2001:DB8:0:0:1:0:0:1]:80",
                 "http://[2001:db8::1:0:0:1]:80", "[2001:DB8:0:0:1:0:0:1]:80", ""},
        DestCase{"ipv6_single_zero_kept", "[2001:db8:0:1:1:1:1:1]:80",
                 "http://[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80", ""},
        DestCase{"ipv6_leading_zeros", "[2001:0db8::0001]:8080", "http://[2001:db8::1]:8080",
                 "[2001:0db8::0001]:8080", ""},
        DestCase{"ipv4_mapped", "[::FFFF:1.2.3.4]:443", "http://[::ffff:1.2.3.4]:443",
                 "[::FFFF:1.2.3.4]:443", ""},
        DestCase{"ipv6_zone", "[fe80::1%eth0]:443", "http://[fe80::1%25eth0]:443",
                 "[fe80::1%eth0]:443", ""},
        // URL references: the scheme (the host name) folds to lower case.
        DestCase{"name_lowered", "MyHost:443", "myhost:443", "myhost:443", ""},
        DestCase{"dotted_name_lowered", "Example.COM:443", "example.com:443", "example.com:443",
                 ""},
        DestCase{"scheme_chars", "a+b-c.d:80", "a+b-c.d:80", "a+b-c.d:80", ""},
        DestCase{"signed_port_on_name", "myhost:+443", "myhost:+443", "myhost:+443", ""},
        // Refused.
        DestCase{"underscore", "my_host:80", "", "", kInvalid},
        DestCase{"empty_name", ":443", "", "", kInvalid}, DestCase{"empty", "", "", "", kInvalid},
        DestCase{"ipv4_in_brackets", "[1.2.3.4]:443", "", "", kInvalid},
        DestCase{"ipv6_without_brackets", "::1:443", "", "", kInvalid},
        DestCase{"empty_zone", "[fe80::1%]:443", "", "", kInvalid},
        DestCase{"percent_in_name", "my%host:443", "", "", kInvalid},
        DestCase{"non_ascii_name", "h\xc3\xb4st:443", "", "", kInvalid},
        DestCase{"space_in_name", "my host:443", "", "", kInvalid}),
    [](const ::testing::TestParamInfo<DestCase>& info) { return info.param.name; });

// The rows have no name generator, so GoogleTest numbers them; a row put in the middle shifts the
// numbers of those after it.
struct UrlCase {
  std::string text;
  bool ok;
};

class UrlRefTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRefTest, FollowsGenericSyntax) {
  auto [ref, err] = ParseUrlRef(GetParam().text);
  EXPECT_EQ(!err, GetParam().ok) << err.Text();
}

// Several rows are near twins that mark a border: a zone written "%25lo" passes and "%lo" does
// not, and an empty port passes while "80x" fails.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlRefTest,
    ::testing::Values(UrlCase{"http://user:pw@host:80/p/a:th?q=1/?#frag", true},
                      UrlCase{"http://[v1.fe]:80", true}, UrlCase{"http://[::1%25lo]:1", true},
                      UrlCase{"http://[::1%lo]:1", false}, UrlCase{"http://h:", true},
                      UrlCase{"http://h:1:2", false}, UrlCase{"http://h:80x/", false},
                      UrlCase{"http://[::1]x", false}, UrlCase{"http://[::1", false},
                      UrlCase{"//host/path", true}, UrlCase{"/a:b", true}, UrlCase{"a/b:c", true},
                      UrlCase{"a%zz", false}, UrlCase{"a%4", false}, UrlCase{"p?q#f#g", false},
                      UrlCase{"a b", false}, UrlCase{"", true}));

// Arbitrary input never breaks the resolver (run under the sanitizers) and fails only with
// one of its two kinds of error.
TEST(Destination, ArbitraryInputIsSafe) {
  // Mostly characters with a meaning in addresses and URLs, so that short random strings reach the
  // bracket, port and escape handling; a control byte and a non-ASCII byte are mixed in.
  const std::string alphabet = "0123456789abcXYZ.:[]%@/?#+-_~ \x01\xff";
  // The standard fixes this generator's sequence for a given seed, and the code takes its values
  // directly rather than through a distribution, so a failing string comes up again on the next
  // run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, so the empty string is tried too.
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    auto [dest, err] = ResolveDestination(s);
    if (err) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      bool known = err.Text() == kInvalid || err.Text().rfind("parse \"http://", 0) == 0;
      EXPECT_TRUE(known) << s << ": " << err.Text();
    } else {
      EXPECT_FALSE(dest.authority.empty()) << s;
    }
  }
}

}  // namespace
}  // namespace http2
