// The start of OpenSSL for both programs, without its configuration file.
#ifndef FETCH_OPENSSL_HPP_
#define FETCH_OPENSSL_HPP_

namespace fetch {

// Starts OpenSSL (libssl and libcrypto) for the process without loading a
// configuration file: OPENSSL_CONF could otherwise load a provider or an
// engine into a root process, or weaken its TLS. Called before the first
// SSL_CTX of the process, as OpenSSL otherwise starts itself with the
// configuration; a program that started OpenSSL with its configuration
// before keeps it. Safe to call again and from any thread. Returns false
// when OpenSSL cannot start.
bool StartOpenSsl();

}  // namespace fetch

#endif  // FETCH_OPENSSL_HPP_
