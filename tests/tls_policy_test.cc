/*
 * Checks how a pinned certificate is read from text, in two layers. The first table feeds
 * DecodeFirstPemBlock with whole, damaged and absent PEM blocks and compares the label and decoded
 * bytes of the first well-formed one. The later tests use freshly made self-signed certificates to
 * check what ParsePinnedCert makes of such a block, with separate outcomes for text without PEM
 * and for a block that is no certificate, and that CheckX509Der accepts exactly one complete
 * certificate.
 */
#include "http2/tls_policy.h"

#include "support/tls_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using http2::DecodeFirstPemBlock;
using http2::ParsePinnedCert;
using http2::PemBlock;
using http2::PinnedCert;

// "hello world" and "second" in base64.
constexpr const char* kHello = "aGVsbG8gd29ybGQ=";
constexpr const char* kSecond = "c2Vjb25k";

// An empty want means that no block may be found, which differs from a block with empty bytes, as
// in the EmptyBody row.
struct PemCase {
  const char* name;
  std::string input;
  std::optional<PemBlock> want;
};

// eol ends the BEGIN line, the body and the END line, but line breaks inside body stay as the
// caller wrote them.
std::string Block(const std::string& label, const std::string& body, const char* eol = "\n") {
  return "-----BEGIN " + label + "-----" + eol + body + eol + "-----END " + label + "-----" + eol;
}

class PemDecodeTest : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemDecodeTest, FindsFirstWellFormedBlock) {
  const PemCase& c = GetParam();
  std::optional<PemBlock> got = DecodeFirstPemBlock(c.input);
  // Stops the test on a mismatch, so that want is dereferenced below only when it holds a block.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(got->type, c.want->type);
    EXPECT_EQ(got->bytes, c.want->bytes);
  }
}

// In the rows ending in ThenGood a damaged block comes first, and the decoder must pass over it
// and go on to the next. The two payloads differ, so the result shows which block was taken.
// UnpaddedThenGood, for example, drops the final "=" and leaves 15 characters, not a multiple of
// four, so the second block is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, PemDecodeTest,
    ::testing::Values(
        PemCase{"Plain", Block("CERTIFICATE", kHello), PemBlock{"CERTIFICATE", "hello world"}},
        PemCase{"TextBefore", "my relay cert:\n\n" + Block("CERTIFICATE", kHello),
                PemBlock{"CERTIFICATE", "hello world"}},
        PemCase{"AnyLabel", Block("SOMETHING ELSE", kHello),
                PemBlock{"SOMETHING ELSE", "hello world"}},
        PemCase{"CrLf", Block("CERTIFICATE", kHello, "\r\n"),
                PemBlock{"CERTIFICATE", "hello world"}},
        PemCase{"NoFinalNewline", "-----BEGIN X-----\n" + std::string(kHello) + "\n-----END X-----",
                PemBlock{"X", "hello world"}},
        PemCase{"BodyOverLinesWithBlanks", Block("X", "aGVs bG8g\nd29y\tbGQ="),
                PemBlock{"X", "hello world"}},
        PemCase{"HeadersSkipped",
                Block("X", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES\n\n" + std::string(kHello)),
                PemBlock{"X", "hello world"}},
        PemCase{"OnlyFirstOfTwo", Block("A", kHello) + Block("B", kSecond),
                PemBlock{"A", "hello world"}},
        PemCase{"BadBase64ThenGood", Block("A", "!!!!") + Block("B", kSecond),
                PemBlock{"B", "second"}},
        PemCase{"BadPaddingThenGood", Block("A", "aGVsbG8=d29y") + Block("B", kSecond),
                PemBlock{"B", "second"}},
        PemCase{"UnpaddedThenGood", Block("A", "aGVsbG8gd29ybGQ") + Block("B", kSecond),
                PemBlock{"B", "second"}},
        PemCase{"EndLabelMismatchThenGood",
                "-----BEGIN A-----\n" + std::string(kHello) + "\n-----END B-----\n" +
                    Block("C", kSecond),
                PemBlock{"C", "second"}},
        PemCase{"TextAfterEndLineThenGood",
                "-----BEGIN A-----\n" + std::string(kHello) + "\n-----END A----- junk\n" +
                    Block("C", kSecond),
                PemBlock{"C", "second"}},
        PemCase{"EmptyBody", "-----BEGIN A-----\n-----END A-----\n", PemBlock{"A", ""}},
        PemCase{"BeginNotAtLineStart", "x" + Block("A", kHello), std::nullopt},
        PemCase{"BeginLineWithoutDashes", "-----BEGIN A\n" + std::string(kHello) + "\n",
                std::nullopt},
        PemCase{"MissingEnd", "-----BEGIN A-----\n" + std::string(kHello) + "\n", std::nullopt},
        PemCase{"OnlyHeaders", "-----BEGIN A-----\nKey: value\n", std::nullopt},
        PemCase{"NoBlock", "just some text\n", std::nullopt}, PemCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePinnedCertTest, OutcomesByContent) {
  const testcerts::Cert first = testcerts::MakeSelfSigned("relay.example");
  const testcerts::Cert second = testcerts::MakeSelfSigned("other.example");

  // Leading text is skipped and the second certificate is ignored; the DER must be that of the
  // first one alone.
  PinnedCert ok = ParsePinnedCert("pinned:\n" + first.certPem + second.certPem);
  EXPECT_EQ(ok.status, PinnedCert::Status::kOk);
  EXPECT_EQ(ok.der, first.derBytes);

  PinnedCert noPem = ParsePinnedCert("no pem here");
  EXPECT_EQ(noPem.status, PinnedCert::Status::kNoPem);

  // A private key is well-formed PEM, so the outcome is kBadCert and not kNoPem: the block was
  // found but its content refused.
  PinnedCert key = ParsePinnedCert(first.keyPem);
  EXPECT_EQ(key.status, PinnedCert::Status::kBadCert);
  EXPECT_EQ(key.err.Text(), "x509: malformed certificate");

  // Here the label is right and the base64 decodes, yet "hello world" is not DER, so the label
  // alone is not enough.
  PinnedCert notDer = ParsePinnedCert(Block("CERTIFICATE", kHello));
  EXPECT_EQ(notDer.status, PinnedCert::Status::kBadCert);
  EXPECT_TRUE(notDer.err);
}

TEST(ParsePinnedCertTest, TrailingBytesAfterCertificateRefused) {
  const testcerts::Cert cert = testcerts::MakeSelfSigned("relay.example");
  EXPECT_FALSE(http2::CheckX509Der(cert.derBytes));
  // One byte too many gets its own error, though the certificate before it is intact.
  base::Error err = http2::CheckX509Der(cert.derBytes + "x");
  EXPECT_EQ(err.Text(), "x509: trailing data");
  // With the last byte cut off, the length in the outer DER header runs past the data. Only the
  // presence of an error is checked, not its text.
  EXPECT_TRUE(http2::CheckX509Der(cert.derBytes.substr(0, cert.derBytes.size() - 1)));
}

}  // namespace
