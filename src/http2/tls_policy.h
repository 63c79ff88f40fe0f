// Reading the pinned relay certificate: PEM decoding and X.509 checking. Pure functions of
// their input (no I/O, no logging), safe to call on any bytes.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace http2 {

// One decoded PEM block.
struct PemBlock {
  std::string type;   // the label of the BEGIN line, e.g. "CERTIFICATE"
  std::string bytes;  // the decoded base64 content
};

// Finds the first well-formed PEM block in |data|: text before it is skipped, a malformed
// BEGIN line or body is passed over and the search goes on after it, and anything after the
// block is ignored. Headers ("Key: value" lines after BEGIN) are skipped. None when no block
// is found.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view data);

// Checks that |der| is exactly one X.509 certificate in DER (no trailing bytes). Returns no
// error when it is.
base::Error CheckX509Der(std::string_view der);

// The outcome of reading the pinned certificate from PEM text.
struct PinnedCert {
  enum class Status {
    kOk,       // |der| holds the certificate
    kNoPem,    // no PEM block in the data
    kBadCert,  // the first block is not an X.509 certificate; |err| tells why
  };
  Status status = Status::kNoPem;
  std::string der;
  base::Error err;
};

// Reads the certificate to pin from |certData|: the first PEM block, whatever its label,
// parsed as one X.509 certificate.
PinnedCert ParsePinnedCert(std::string_view certData);

}  // namespace http2
