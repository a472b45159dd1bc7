// Release signatures made in the run with Debian's minisign, as a release
// is signed: `minisign -S -W -s <secret key> -m <file> -x <file>.minisig`.
#ifndef TESTING_SIGNING_HPP_
#define TESTING_SIGNING_HPP_

#include <string>
#include <vector>

namespace signing {

// Signs the file at path with the secret key at secret_key (no password),
// adding minisign's options extra (-t for a chosen trusted comment, -l for
// the legacy form), into path + ".minisig"; sets *signature to that file's
// bytes. Returns false with *error set to what minisign said.
bool SignFile(const std::string& minisign, const std::string& secret_key, const std::string& path,
              const std::vector<std::string>& extra, std::string* signature, std::string* error);

// SignFile of content written first as the file `name` in the sandbox's
// scratch folder signing/, so that the signature names it as a release of
// that name.
bool SignContent(const std::string& minisign, const std::string& secret_key,
                 const std::string& content, const std::string& name,
                 const std::vector<std::string>& extra, std::string* signature, std::string* error);

}  // namespace signing

#endif  // TESTING_SIGNING_HPP_
