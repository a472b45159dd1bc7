/*
 * Initialises libssl with configuration loading switched off; only a return of 1 is success.
 */
#include "fetch/openssl.hpp"

#include <openssl/ssl.h>

namespace fetch {

bool StartOpenSsl() { return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

}  // namespace fetch
