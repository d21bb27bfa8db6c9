#pragma once
// A certificate authority made at test time, and server certificates it issues.
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace test_http {

struct Pem {
  std::string key;
  std::string cert;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Loopback Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const;
  // A leaf certificate for these DNS names and IP addresses.
  Pem issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips = {}) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// Writes text to a fresh file under the temporary directory and returns its path.
std::string write_temp_file(const std::string& stem, const std::string& text);

}  // namespace test_http
