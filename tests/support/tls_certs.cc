#include "support/tls_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace testcerts {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testcerts: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

std::string CertDer(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  Check(n > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

X509Ptr ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

KeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string SubjectAltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += (IsIP(n) ? "IP:" : "DNS:") + n;
  }
  return out;
}

long NextSerial() {
  static long serial = 1000;
  return ++serial;
}

// Builds and signs a certificate for |key| named |commonName|. |issuer| and |issuerKey| are
// null for a self-signed one.
X509Ptr Build(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              const CertOptions& opts, bool isCA, const std::vector<std::string>& names) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), NextSerial());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), opts.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), opts.notAfterOffset);
  Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  X509* iss = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(iss)) == 1, "X509_set_issuer_name");

  AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) AddExt(cert.get(), iss, NID_subject_alt_name, SubjectAltNames(names));
  }

  EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : key;
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

Cert Pack(X509* cert, EVP_PKEY* key) { return Cert{CertPem(cert), KeyPem(key), CertDer(cert)}; }

}  // namespace

CA MakeCA(const std::string& commonName) {
  KeyPtr key = NewKey();
  CertOptions opts;
  opts.notAfterOffset = 365L * 24 * 3600;
  X509Ptr cert = Build(key.get(), commonName, nullptr, nullptr, opts, true, {});
  return Pack(cert.get(), key.get());
}

Cert MakeServerCert(const CA& ca, const std::vector<std::string>& names, const CertOptions& opts) {
  X509Ptr caCert = ParseCert(ca.certPem);
  KeyPtr caKey = ParseKey(ca.keyPem);
  KeyPtr key = NewKey();
  const std::string cn = names.empty() ? std::string("server") : names.front();
  X509Ptr cert = Build(key.get(), cn, caCert.get(), caKey.get(), opts, false, names);
  return Pack(cert.get(), key.get());
}

Cert MakeSelfSigned(const std::vector<std::string>& names, const CertOptions& opts) {
  KeyPtr key = NewKey();
  const std::string cn = names.empty() ? std::string("server") : names.front();
  X509Ptr cert = Build(key.get(), cn, nullptr, nullptr, opts, false, names);
  return Pack(cert.get(), key.get());
}

Cert MakeSelfSigned(std::initializer_list<std::string> names, const CertOptions& opts) {
  return MakeSelfSigned(std::vector<std::string>(names), opts);
}

Cert MakeSelfSigned(const std::string& name, const CertOptions& opts) {
  return MakeSelfSigned(std::vector<std::string>{name}, opts);
}

Cert MakeExpired(const std::string& name) {
  CertOptions opts;
  opts.notBeforeOffset = -30L * 24 * 3600;
  opts.notAfterOffset = -24L * 3600;
  return MakeSelfSigned(name, opts);
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempFile WriteTempFile(const std::string& content) {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/relay-proxy-test-XXXXXX";
  int fd = ::mkstemp(path.data());
  Check(fd >= 0, "mkstemp");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      Die("write");
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return TempFile(std::move(path));
}

}  // namespace testcerts
