// Release signatures in the minisign format, checked with OpenSSL against
// the keys the caller gives (parsed with ParsePublicKeys, from the program's
// base::kReleasePublicKeys): Ed25519 over the BLAKE2b-512 digest of the
// file, and over the trusted comment, which names the file and the moment
// of signing. The formats themselves are in fetch/signature_format.hpp;
// fetching a signature file is fetch.hpp's. Needs libcrypto alone, not
// libcurl.
#ifndef FETCH_SIGNATURE_HPP_
#define FETCH_SIGNATURE_HPP_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/blake2b.hpp"
#include "fetch/signature_format.hpp"

namespace fetch {

// Checks signature_file (the bytes of <name>.minisig) for a file whose
// BLAKE2b-512 digest is digest, in this order: its form, the algorithm ("ED";
// the legacy "Ed" is refused), a key of keys with its key id, the file
// signature, the global signature over the signature and the trusted
// comment, and only then the trusted comment's fields, which must name
// file_name. Sets *timestamp to the comment's timestamp (unix seconds, for
// the caller's rollback check). Returns false with *error set to a one-line
// description beginning "signature: ".
bool VerifySignature(std::string_view signature_file, const Blake2bDigest& digest,
                     const std::vector<PublicKey>& keys, std::string_view file_name,
                     std::int64_t* timestamp, std::string* error);

// VerifySignature for the whole file open on fd, read from its start
// whatever the fd's offset (which it leaves alone).
bool VerifyFileSignature(int fd, std::string_view signature_file,
                         const std::vector<PublicKey>& keys, std::string_view file_name,
                         std::int64_t* timestamp, std::string* error);

}  // namespace fetch

#endif  // FETCH_SIGNATURE_HPP_
