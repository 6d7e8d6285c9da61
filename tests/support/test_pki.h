// Certificates for TLS tests, made with the OpenSSL API into a temporary folder:
// a test CA and origin certificates of each kind a client must tell apart.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_folder.h"

namespace velonix::testing {

struct CertFiles {
  std::filesystem::path cert;  // PEM; the leaf, then any chain
  std::filesystem::path key;   // PEM, 0600
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The test CA's certificate, for SSL_CERT_FILE.
  [[nodiscard]] const std::filesystem::path& CaFile() const { return ca_file_; }
  // Signed by the CA for 127.0.0.1, ::1 and localhost.
  [[nodiscard]] const CertFiles& Good() const { return good_; }
  // For 127.0.0.1 and localhost, but signed by itself.
  [[nodiscard]] const CertFiles& SelfSigned() const { return self_signed_; }
  // Signed by the CA for 127.0.0.1 and localhost, ended yesterday.
  [[nodiscard]] const CertFiles& Expired() const { return expired_; }
  // Signed by the CA, for other.example only.
  [[nodiscard]] const CertFiles& WrongName() const { return wrong_name_; }
  // Signed by the CA with the common name localhost and no subjectAltName.
  [[nodiscard]] const CertFiles& CnOnly() const { return cn_only_; }
  // Signed by the CA for 127.0.0.1, ::1 and localhost, common name other.example.
  [[nodiscard]] const CertFiles& SanNotCn() const { return san_not_cn_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_{"velonix-pki"};
  std::filesystem::path ca_file_;
  CertFiles good_, self_signed_, expired_, wrong_name_, cn_only_, san_not_cn_;
};

// A certificate (PEM) for the key in key_file, signed by that key, valid from
// now + from_s to now + until_s; a CA's when ca.
std::string SelfSignedPem(const std::filesystem::path& key_file, bool ca, long from_s, long until_s);

// Base64 SHA-256 of the SubjectPublicKeyInfo of a PEM certificate.
std::string SpkiOfPem(const std::string& cert_pem);

// Sets an environment variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace velonix::testing
