/*
 * Makes key pairs and signatures by running the minisign program as a child and reading back the
 * files it leaves. SignContent writes its content to a scratch file and hands that to SignFile, so
 * it needs the sandbox entered first. Failures of minisign come back as false with its output in
 * the error text.
 */
#include "testing/signing.hpp"

#include "testing/child.hpp"
#include "testing/sandbox.hpp"

namespace signing {

bool MakeKeyPair(const std::string& minisign, const std::string& folder, const std::string& name,
                 KeyPair* pair, std::string* error) {
  // Filled locally and copied out at the end, so a failure leaves *pair as it was.
  KeyPair made;
  made.pub_path = folder + "/" + name + ".pub";
  made.sec_path = folder + "/" + name + ".sec";
  child::Outcome outcome =
      child::Exec({minisign, "-G", "-W", "-f", "-p", made.pub_path, "-s", made.sec_path});
  if (outcome.status != 0) {
    *error = "minisign -G ended with " + std::to_string(outcome.status) + ": " + outcome.out +
             outcome.err;
    return false;
  }
  // "untrusted comment: minisign public key <id>", then the key's line.
  std::string text = sandbox::ReadFile(made.pub_path);
  size_t line_feed = text.find('\n');
  // A line feed was found by the time back() runs, so the text is not empty there.
  if (line_feed == std::string::npos || text.back() != '\n') {
    *error = made.pub_path + " is not a public key file: " + text;
    return false;
  }
  // Drops the comment line and the final line feed: for "c\nRWx\n" the line feed is at 1 and the
  // size 6, giving 3 characters from 2, "RWx".
  made.line = text.substr(line_feed + 1, text.size() - line_feed - 2);
  *pair = made;
  return true;
}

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
  // With -p a folder left by an earlier call is no error.
  if (sandbox::Shell("mkdir -p '" + folder + "'") != 0) {
    *error = "cannot make " + folder;
    return false;
  }
  const std::string path = folder + "/" + name;
  // A second call with the same name replaces the earlier content, and its signature path is the
  // same too. A failed write ends the process rather than returning false.
  sandbox::WriteFile(path, content, 0644);
  return SignFile(minisign, secret_key, path, extra, signature, error);
}

}  // namespace signing
