// The controller certificate's names: any DER as d2i_X509 reads it, the
// subjectAltName DNS names and the first common name read from it, and the
// name decision for a host made of the bytes after the certificate.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/c_ptr.hpp"
#include "reg_common/reachability_internal.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  const unsigned char* next = data;
  base::CPtr<X509, X509_free> cert(::d2i_X509(nullptr, &next, static_cast<long>(size)));
  if (!cert) return 0;
  std::string_view host(reinterpret_cast<const char*>(next),
                        size - static_cast<size_t>(next - data));

  reg_common::CertificateNames names = reg_common::ReadCertificateNames(cert.get());
  for (const std::string& dns_name : names.dns_names)
    Require(reg_common::NamesMatch(dns_name, names.dns_names, ""), "a DNS name matches itself");
  Require(reg_common::NamesMatch(names.common_name, {}, names.common_name),
          "the common name matches itself");
  bool matched = reg_common::NamesMatch(host, names.dns_names, names.common_name);
  if (names.common_name.find(host) != std::string::npos)
    Require(matched, "a host within the common name matches");
  return 0;
}
