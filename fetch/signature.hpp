// Release signatures in the minisign format, checked with OpenSSL against
// the keys the caller gives (parsed with ParsePublicKeys, from the program's
// base::kReleasePublicKeys): Ed25519 over the BLAKE2b-512 digest of the
// file, and over the trusted comment, which names the file and the moment
// of signing. The formats themselves are in fetch/signature_format.hpp.
#ifndef FETCH_SIGNATURE_HPP_
#define FETCH_SIGNATURE_HPP_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/blake2b.hpp"
#include "fetch/fetch.hpp"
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

// Fetches the signature file of an artifact, signature_url (the artifact's
// address followed by ".minisig"), into *text: only a 200 answer of at most
// kMaxSignatureFileSize bytes whose length the answer frames. Returns false
// with *error set to a one-line description beginning "signature: " (a 404
// is "signature: no signature file (HTTP status 404)").
bool FetchSignatureFile(const std::string& signature_url, std::string* text, std::string* error);

// FetchSignatureFile over session, for a caller that tells kinds of failure
// apart: returns kFetched where that returns true, and otherwise the
// failure's kind (fetch.hpp's FetchOutcome; a signature file that is not
// framed or too large is kFailed), *error set alike, and result's
// http_status and retry_after filled.
FetchOutcome FetchSignatureFile(Session* session, const std::string& signature_url,
                                std::string* text, FetchResult* result, std::string* error);

// VerifySignature for the whole file open on fd, read from its start
// whatever the fd's offset (which it leaves alone).
bool VerifyFileSignature(int fd, std::string_view signature_file,
                         const std::vector<PublicKey>& keys, std::string_view file_name,
                         std::int64_t* timestamp, std::string* error);

}  // namespace fetch

#endif  // FETCH_SIGNATURE_HPP_
