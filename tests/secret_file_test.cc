// Reading a secret from the first line of a file: which bytes make the value, and the errors,
// which name the file but never show what it holds.
#include "proxy/options.h"
#include "proxy/startup.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A row that expects success sets value and leaves error blank; a failing row holds nullopt, and
// only then is error read.
struct LineCase {
  const char* name;
  std::string content;
  std::optional<std::string> value;  // none: the error below
  std::string error;                 // "{}" stands for the path
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FirstLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FirstLineTest, ValueOrError) {
  const LineCase& c = GetParam();
  const auto file = testcerts::WriteTempFile(c.content);
  auto [value, err] = proxy::readFirstLine(file.path());
  if (c.value) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(value, *c.value);
  } else {
    // Each failing row's error must contain the {} marker: without it find returns npos and
    // replace throws std::out_of_range. With the path of this run's file filled in, the whole text
    // can be compared exactly.
    std::string want = c.error;
    want.replace(want.find("{}"), 2, file.path());
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(value, "");
    // Among the failing rows only EmptyFirstLine has this word in its content, on the second line,
    // so that row gives the check its force. A temporary path containing the word would fail it
    // too, since the text includes the path.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos);
  }
}

// Exactly at the limit, so that one more byte tips a row over it. The parentheses select the
// count-and-character constructor; braces would treat the count as a character.
const std::string kLongest(proxy::kMaxFirstLine, 'x');

// The line ends at the first newline and then loses at most one CR: "tok" CR CR LF gives "tok" CR,
// while CR LF alone leaves nothing and is an error. That CR does not count against the limit, so
// kLongest with CR LF passes and kLongest with one more x fails.
INSTANTIATE_TEST_SUITE_P(
    SecretFile, FirstLineTest,
    ::testing::Values(
        LineCase{"Newline", "tok\n", "tok", ""}, LineCase{"NoNewline", "tok", "tok", ""},
        LineCase{"CrLf", "tok\r\n", "tok", ""}, LineCase{"CrAtTheEnd", "tok\r", "tok", ""},
        LineCase{"OnlyOneCrRemoved", "tok\r\r\n", "tok\r", ""},
        LineCase{"InnerCrKept", "a\rb\n", "a\rb", ""},
        LineCase{"SecondLineIgnored", "tok\nsecret second line\n", "tok", ""},
        LineCase{"BlanksKept", " tok en \t\n", " tok en \t", ""},
        LineCase{"LongestLine", kLongest + "\n", kLongest, ""},
        LineCase{"LongestLineWithCr", kLongest + "\r\n", kLongest, ""},
        LineCase{"LongestLineThenMore", kLongest + "\n" + std::string(100000, 'y'), kLongest, ""},
        LineCase{"Empty", "", std::nullopt, "{}: first line is empty"},
        LineCase{"OnlyNewline", "\n", std::nullopt, "{}: first line is empty"},
        LineCase{"OnlyCrLf", "\r\n", std::nullopt, "{}: first line is empty"},
        LineCase{"EmptyFirstLine", "\nsecret\n", std::nullopt, "{}: first line is empty"},
        LineCase{"TooLong", kLongest + "x\n", std::nullopt,
                 "{}: first line is longer than 65536 bytes"},
        LineCase{"TooLongWithoutNewline", std::string(1 << 20, 'x'), std::nullopt,
                 "{}: first line is longer than 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// On Linux a directory can be opened for reading and only the read fails, hence "open" in one
// message and "read" in the other.
TEST(SecretFile, FilesThatCannotBeRead) {
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/nonexistent/token", "open /nonexistent/token: no such file or directory"},
           {"/", "read /: is a directory"},
       }) {
    auto [value, err] = proxy::readFirstLine(c.path);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(value, "");
  }
}

// The values from files replace what the options held; a file option left empty reads
// nothing; the first failure names its option and stops.
TEST(SecretFile, ReadSecretFilesSetsTokenAndAuth) {
  const auto token = testcerts::WriteTempFile("the-token\n");
  const auto auth = testcerts::WriteTempFile("user:pw\r\n");
  const auto empty = testcerts::WriteTempFile("");

  proxy::Options both;
  both.tokenFile = token.path();
  both.authFile = auth.path();
  EXPECT_FALSE(proxy::readSecretFiles(both));
  EXPECT_EQ(both.token, "the-token");
  EXPECT_EQ(both.auth, "user:pw");

  proxy::Options none;
  none.token = "given";
  EXPECT_FALSE(proxy::readSecretFiles(none));
  EXPECT_EQ(none.token, "given");
  EXPECT_EQ(none.auth, "");

  // The auth file here is readable, so an auth left empty shows that the token file comes first
  // and its failure ends the call.
  proxy::Options badToken;
  badToken.tokenFile = empty.path();
  badToken.authFile = auth.path();
  EXPECT_EQ(proxy::readSecretFiles(badToken).Text(),
            "Error reading tokenFile: " + empty.path() + ": first line is empty");
  EXPECT_EQ(badToken.auth, "") << "the auth file is not read after the token file failed";

  // With tokenFile empty the token step is passed over, so the call gets as far as the auth file.
  proxy::Options badAuth;
  badAuth.authFile = "/nonexistent/auth";
  EXPECT_EQ(proxy::readSecretFiles(badAuth).Text(),
            "Error reading authFile: open /nonexistent/auth: no such file or directory");
}

}  // namespace
