// Test certificates made at run time with OpenSSL: a CA, server certificates signed by it,
// self-signed and expired certificates, and temp files to hand them to code that reads files.
//
//   auto ca = testcerts::MakeCA();
//   auto srv = testcerts::MakeServerCert(ca, {"localhost", "127.0.0.1"});
//   auto caFile = testcerts::WriteTempFile(ca.certPem);   // e.g. for SSL_CERT_FILE
//   auto self = testcerts::MakeSelfSigned("other.example");
//
// Keys are EC P-256 (quick to make, also under the sanitizers). Every function aborts the test
// process on an OpenSSL failure: these are fixtures, not code under test.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace testcerts {

// One certificate and its private key.
struct Cert {
  std::string certPem;   // "-----BEGIN CERTIFICATE-----" block
  std::string keyPem;    // "-----BEGIN PRIVATE KEY-----" block (PKCS#8)
  std::string derBytes;  // the certificate's DER encoding
};

// A CA certificate (basicConstraints CA:TRUE, keyCertSign) that can sign server certificates.
using CA = Cert;

struct CertOptions {
  // Validity relative to now, in seconds. The default is valid from an hour ago for 30 days.
  long notBeforeOffset = -3600;
  long notAfterOffset = 30L * 24 * 3600;
};

// A self-signed CA with the given common name.
CA MakeCA(const std::string& commonName = "relay-proxy test CA");

// A server certificate signed by |ca| whose subjectAltName lists |names|: each entry that
// parses as an IPv4/IPv6 address becomes an IP entry, every other one a DNS entry. The first
// name is also the common name.
Cert MakeServerCert(const CA& ca, const std::vector<std::string>& names,
                    const CertOptions& opts = {});

// A self-signed server certificate for |names| (first is the common name).
Cert MakeSelfSigned(const std::string& name, const CertOptions& opts = {});
Cert MakeSelfSigned(const std::vector<std::string>& names, const CertOptions& opts = {});
// MakeSelfSigned({"localhost", "127.0.0.1"}) lands here rather than in std::string's
// iterator-pair constructor.
Cert MakeSelfSigned(std::initializer_list<std::string> names, const CertOptions& opts = {});

// A self-signed certificate for |name| that expired a day ago.
Cert MakeExpired(const std::string& name);

// A file holding given content, removed when the object is destroyed.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes |content| to a new file under the system temp directory.
TempFile WriteTempFile(const std::string& content);

}  // namespace testcerts
