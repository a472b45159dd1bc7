// The test sandbox: private mount and network namespaces in which the fixed
// host paths, the ports and the adapters of the code under test are the
// test's own. Every test program enters it from its main before the first
// test; nothing of the host outside the build tree and /tmp changes.
//
// Inside, as root of the namespaces:
//   /                     through a user namespace, a tmpfs of its own (0755,
//                         root) holding the host's top-level entries bound
//   /opt                  a tmpfs holding /opt/quorvane (0755, root)
//   /etc, /dev            tmpfs of their own, holding the host's entries
//                         bound (so that new names can be made there)
//   /etc/quorvane         an empty folder (0755, root)
//   /etc/machine-id       a file of the sandbox's own, holding kMachineId
//   /etc/profile.d        a tmpfs
//   /etc/hosts            a scratch copy: the artifact host on 127.0.0.1, the
//                         gateway host on 127.0.0.2, "controller.test" on
//                         127.0.0.3
//   /etc/ssl/certs/ca-certificates.crt   the run's CA only
//   /run/netns            a tmpfs
//   PATH                  Scratch()/bin first
//   lo                    up, the only adapter
#ifndef TESTING_SANDBOX_HPP_
#define TESTING_SANDBOX_HPP_

#include <string>

#include "testing/certs.hpp"

namespace sandbox {

// The text of the sandbox's /etc/machine-id, as systemd writes one.
inline constexpr char kMachineId[] = "00112233445566778899aabbccddeeff\n";

// Enters the sandbox. The calling process forks: the parent waits, removes
// the scratch folder and exits with the child's status; the child returns
// and runs the tests. Exits with a message when the sandbox cannot be made.
void Enter();

// A private folder for the run (a tmpfs), with a bin/ that is first on PATH.
const std::string& Scratch();

// The CA that the trust store holds, and the build-time base addresses'
// host names.
const certs::KeyPair& Ca();
// A certificate for host_name (DNS and common name) and ip (IP), signed by
// Ca().
certs::KeyPair CertFor(const std::string& ip, const std::string& host_name);
std::string ArtifactHost();
std::string GatewayHost();
inline constexpr const char* kArtifactIp = "127.0.0.1";
inline constexpr const char* kGatewayIp = "127.0.0.2";
inline constexpr const char* kControllerIp = "127.0.0.3";
inline constexpr const char* kControllerHost = "controller.test";

// Makes path writable for the rest of the run by laying an overlay over it
// (a copy-on-write view: changes stay in the sandbox). Safe to call twice.
void Overlay(const std::string& path);

// Adds a line "ip name" to the sandbox's /etc/hosts.
void AddHost(const std::string& ip, const std::string& name);

// Writes content to path with mode, replacing it; creates nothing else.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);

// Writes an OpenSSL configuration file in Scratch() that breaks every TLS
// handshake of a program that reads it (a cipher list no server offers),
// and returns its path: for showing that a program reads no OPENSSL_CONF.
std::string WriteTlsBreakingOpensslConfig();

// Makes an executable shell script at Scratch()/bin/name (first on PATH).
void InstallCommand(const std::string& name, const std::string& script);

// Runs a shell command line (test set-up only); returns its exit status.
int Shell(const std::string& command_line);

// A small file system for the life of the object: a tmpfs of size bytes
// mounted at path (a folder, made when missing), detached when it goes.
// mounted() is false, error() saying why, when none could be mounted (a
// case that needs one then skips).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// Empties /opt, /etc/quorvane and /etc/profile.d, restoring /opt as a
// root-owned 0755 folder that holds /opt/quorvane alone, root-owned and 0755
// too, and /etc/quorvane as such a folder. Tests that use those folders
// call it first.
void ResetFolders();

}  // namespace sandbox

#endif  // TESTING_SANDBOX_HPP_
