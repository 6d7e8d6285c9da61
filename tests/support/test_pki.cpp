// Deliberately independent of platform/tls: the tests check that code against
// certificates it did not make.
#include "support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

namespace velonix::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* p) const { fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  return key;
}

void Extend(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

struct Shape {
  std::string cn;
  std::string san;  // "": none (a CA, or a server named by its CN only)
  long from_now_start = -3600;
  long from_now_end = 30L * 24 * 3600;
  bool ca = false;
};

// Signed by issuer (issuer null: by itself).
Cert Make(const Shape& shape, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  static long serial = 1000;
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + shape.from_now_start);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + shape.from_now_end);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(shape.cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (shape.ca) {
    Extend(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    Extend(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    Extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    Extend(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    Extend(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!shape.san.empty()) Extend(cert.get(), signer, NID_subject_alt_name, shape.san);
  }
  Extend(cert.get(), signer, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

void WritePem(const std::filesystem::path& path, X509* cert) {
  std::unique_ptr<FILE, Free> file(fopen(path.c_str(), "w"));
  Check(file && PEM_write_X509(file.get(), cert) == 1, "write certificate");
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, Free> file(fopen(path.c_str(), "w"));
  Check(file != nullptr, "write key");
  chmod(path.c_str(), 0600);
  Check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

}  // namespace

TestPki::TestPki() {
  const auto& dir = folder_.path();
  Key ca_key = NewKey();
  Cert ca = Make({.cn = "Velonix test CA", .ca = true}, ca_key.get(), nullptr, nullptr);
  ca_file_ = dir / "ca.pem";
  WritePem(ca_file_, ca.get());

  const std::string local = "DNS:localhost,IP:127.0.0.1,IP:::1";
  auto issue = [&](const std::string& name, const Shape& shape, bool self_signed) {
    Key key = NewKey();
    Cert cert = self_signed ? Make(shape, key.get(), nullptr, nullptr)
                            : Make(shape, key.get(), ca.get(), ca_key.get());
    CertFiles files{dir / (name + ".pem"), dir / (name + "-key.pem")};
    WritePem(files.cert, cert.get());
    WriteKey(files.key, key.get());
    return files;
  };
  good_ = issue("good", {.cn = "localhost", .san = local}, false);
  self_signed_ = issue("self-signed", {.cn = "localhost", .san = local}, true);
  expired_ = issue(
      "expired",
      {.cn = "localhost", .san = local, .from_now_start = -30L * 24 * 3600, .from_now_end = -24L * 3600},
      false);
  wrong_name_ = issue("wrong-name", {.cn = "other.example", .san = "DNS:other.example"}, false);
  cn_only_ = issue("cn-only", {.cn = "localhost"}, false);
  san_not_cn_ = issue("san-not-cn", {.cn = "other.example", .san = local}, false);
}

TestPki::~TestPki() = default;

std::string SelfSignedPem(const std::filesystem::path& key_file, bool ca, long from_s, long until_s) {
  std::unique_ptr<FILE, Free> file(fopen(key_file.c_str(), "r"));
  Check(file != nullptr, "read key");
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  Shape shape{.cn = ca ? "Velonix test CA" : "localhost",
              .san = "DNS:localhost",
              .from_now_start = from_s,
              .from_now_end = until_s,
              .ca = ca};
  Cert cert = Make(shape, key.get(), nullptr, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string SpkiOfPem(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Check(cert != nullptr, "read certificate");
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  Check(size > 0, "encode key");
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(size), digest);
  OPENSSL_free(der);
  unsigned char text[64];
  int length = EVP_EncodeBlock(text, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace velonix::testing
