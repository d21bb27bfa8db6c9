/*
 * Builds a self-signed P-256 root in memory and signs server certificates with it, handing the
 * results out as PEM text. Root and leaf both get their common fields from new_cert and their
 * extensions from add_ext, and are signed last because the signature covers all of that. The
 * root's private key stays inside the object, while each leaf is returned together with its own
 * key.
 */
#include "tests/base_http/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_http {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The subject key identifier value "hash" is computed from the public key of cert, so the key must
// be set before this call. X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so a clock that runs slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The buffer belongs to the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Shared by every authority in the process, so no two certificates made here carry the same serial
// number.
std::atomic<long> g_serial{1000};

}  // namespace

TestCa::TestCa(const std::string& name) {
  key_ = EVP_EC_gen("P-256");
  check(key_ != nullptr, "key");
  cert_ = new_cert(key_, name, g_serial++);
  // Issuer and subject are the same name, which marks the certificate as a root.
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  add_ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert_, cert_, NID_subject_key_identifier, "hash");
  check(X509_sign(cert_, key_, EVP_sha256()) > 0, "sign");
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TestCa::cert_pem() const {
  return pem_of(cert_);
}

Pem TestCa::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "leaf key");
  X509* cert = new_cert(key, dns.empty() ? "leaf" : dns.front(), g_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  add_ext(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, cert_, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert, cert_, NID_subject_alt_name, san);
  check(X509_sign(cert, key_, EVP_sha256()) > 0, "leaf sign");
  Pem out{pem_of(key), pem_of(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string write_temp_file(const std::string& stem, const std::string& text) {
  static std::atomic<int> n{0};
  // The process id separates parallel test runs and the counter separates calls: stem "ca" in
  // process 42 first gives "ca-42-0.pem".
  auto path = std::filesystem::temp_directory_path() /
              (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".pem");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(path) << text;
  return path.string();
}

}  // namespace test_http
