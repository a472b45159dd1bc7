// The start of the HTTPS client's libraries for the process: OpenSSL
// without its configuration file, and libcurl without a key log.
#ifndef FETCH_START_HPP_
#define FETCH_START_HPP_

namespace fetch {

// Starts OpenSSL and libcurl on the first call; every call returns whether
// both started. The fetch reads nothing of the environment but the proxy
// settings, so OpenSSL loads no configuration file (fetch/openssl.hpp), and
// libcurl opens no key log: it reads SSLKEYLOGFILE as it starts, to append
// every TLS secret to that file, and starts with the variable hidden.
bool LibrariesStarted();

}  // namespace fetch

#endif  // FETCH_START_HPP_
