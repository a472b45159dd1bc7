/*
 * Makes short-lived P-256 certificates in memory and returns them as PEM text with their keys.
 * Both public functions draw a fresh key, let NewCert fill the common fields, then set the issuer,
 * add the extensions and sign last, because the signature covers whatever was set before it. A
 * leaf with a CA parses that CA's PEM back to get the issuer name and the signing key. A step
 * checked here that fails ends the program through Die.
 */
#include "testing/certs.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "base/c_ptr.hpp"

namespace certs {
namespace {

using Bio = base::CPtr<BIO, BIO_free>;
using Cert = base::CPtr<X509, X509_free>;
using Extension = base::CPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Key = base::CPtr<EVP_PKEY, EVP_PKEY_free>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "certs: %s failed\n", what);
  std::abort();
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  return key;
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Die("PEM_read_bio_PrivateKey");
  return key;
}

Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Die("PEM_read_bio_X509");
  return cert;
}

std::string Pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into the string before the BIO is freed
  // on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The context gives OpenSSL the subject and the issuer, from which values such as "hash" and
// "keyid" are worked out. The certificate must therefore have its public key by now. X509_add_ext
// stores a copy, so ext is still freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Die("X509_add_ext");
}

// Leaves the certificate unsigned and without an issuer; the caller sets both.
Cert NewCert(EVP_PKEY* key, const std::string& common_name) {
  // Counts up through the whole run, so that two certificates of one issuer do not share a serial
  // number.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until seven days from now, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quorvane tests"), -1, -1, 0);
  if (!common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
  return cert;
}

}  // namespace

KeyPair MakeCa(const std::string& common_name) {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // MakeCert's "keyid" copies this identifier into the leaves, so it has to be in the CA
  // certificate.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Die("X509_sign");
  return {Pem(cert.get()), Pem(key.get())};
}

KeyPair MakeCert(const KeyPair* ca, const CertFields& fields) {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), fields.common_name);
  Cert ca_cert = ca ? ReadCert(ca->cert_pem) : nullptr;
  Key ca_key = ca ? ReadKey(ca->key_pem) : nullptr;
  X509* issuer = ca ? ca_cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  // A self-signed leaf has no subject key identifier that could be copied.
  if (ca) AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const std::string& dns : fields.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : fields.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (fields.with_san && !san.empty()) AddExtension(cert.get(), issuer, NID_subject_alt_name, san);
  if (X509_sign(cert.get(), ca ? ca_key.get() : key.get(), EVP_sha256()) == 0) Die("X509_sign");
  return {Pem(cert.get()), Pem(key.get())};
}

}  // namespace certs
