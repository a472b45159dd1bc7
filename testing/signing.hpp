// Release signatures made in the run with Debian's minisign, as a release
// is signed: `minisign -S -W -s <secret key> -m <file> -x <file>.minisig`;
// and the key pairs that sign them, made with `minisign -G -W`.
#ifndef TESTING_SIGNING_HPP_
#define TESTING_SIGNING_HPP_

#include <string>
#include <vector>

namespace signing {

// A minisign key pair made in the run, without a password.
struct KeyPair {
  std::string pub_path;
  std::string sec_path;
  std::string line;  // the public key's base64 line (RW...)
};

// Makes the key pair folder/name.pub and folder/name.sec (replacing any)
// into *pair. Returns false with *error set to what minisign said.
bool MakeKeyPair(const std::string& minisign, const std::string& folder, const std::string& name,
                 KeyPair* pair, std::string* error);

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
