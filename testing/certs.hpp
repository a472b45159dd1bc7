// Certificates made for a test run with OpenSSL: a CA and leaf certificates
// signed by it (or self-signed), all with P-256 keys.
#ifndef TESTING_CERTS_HPP_
#define TESTING_CERTS_HPP_

#include <string>
#include <vector>

namespace certs {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct CertFields {
  std::string common_name;                // empty: no common name at all
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool with_san = true;                   // false: no subjectAltName extension
};

// A self-signed CA certificate. Aborts on failure.
KeyPair MakeCa(const std::string& common_name);

// A leaf certificate for fields, signed by ca, or self-signed when ca is null.
KeyPair MakeCert(const KeyPair* ca, const CertFields& fields);

}  // namespace certs

#endif  // TESTING_CERTS_HPP_
