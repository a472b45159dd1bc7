#include "testing/signing.hpp"

#include "testing/child.hpp"
#include "testing/sandbox.hpp"

namespace signing {

bool SignFile(const std::string& minisign, const std::string& secret_key, const std::string& path,
              const std::vector<std::string>& extra, std::string* signature, std::string* error) {
  std::vector<std::string> argv = {minisign,         "-S", "-W", "-s", secret_key, "-m", path, "-x",
                                   path + ".minisig"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child::Outcome made = child::Exec(argv);
  if (made.status != 0) {
    *error = "minisign -S ended with " + std::to_string(made.status) + ": " + made.out + made.err;
    return false;
  }
  *signature = sandbox::ReadFile(path + ".minisig");
  return true;
}

bool SignContent(const std::string& minisign, const std::string& secret_key,
                 const std::string& content, const std::string& name,
                 const std::vector<std::string>& extra, std::string* signature,
                 std::string* error) {
  const std::string folder = sandbox::Scratch() + "/signing";
  if (sandbox::Shell("mkdir -p '" + folder + "'") != 0) {
    *error = "cannot make " + folder;
    return false;
  }
  const std::string path = folder + "/" + name;
  sandbox::WriteFile(path, content, 0644);
  return SignFile(minisign, secret_key, path, extra, signature, error);
}

}  // namespace signing
