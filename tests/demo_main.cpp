// The demonstration: ferrowick on its embedded default, run for real inside a
// sandbox like the tests' (private mount and network namespaces, a tmpfs
// /opt/quorvane, the artifact host on loopback, a trust store holding only a
// CA made for this run). A local artifact repository on port 443 serves a
// small sample registration tool; ferrowick is started twice with the same
// arguments, the second time with the repository gone.
//   ferrowick_demo [LAUNCHER FRONT_END]
// runs the launcher and front_end given, by default this build's (the
// launcher's module is found beside it, as in the build tree).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/machine.hpp"
#include "ferrowick/module_path.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "tests/demo_library.hpp"

extern char** environ;

namespace {

// Tells what it was started as and with which arguments, one per line.
const std::string kSampleTool =
    "#!/bin/sh\n"
    "echo \"fwick (sample registration tool): started as $0 with $# arguments\"\n"
    "i=0\n"
    "for arg in \"$@\"; do i=$((i + 1)); printf '  %d: [%s]\\n' \"$i\" \"$arg\"; done\n";

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string Quoted(const std::string& arg) {
  if (arg.find_first_of(" \t'\"$*?") == std::string::npos && !arg.empty()) return arg;
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The launcher and its download module copied into the sandbox's scratch
// folder, laid out as in the build tree, so that they belong to the
// sandbox's root: the launcher, run as root, refuses a module that is not
// root's (and started through a user namespace, the build tree's files
// are not). Returns the copy's path; ends the demo when it cannot be made.
std::string InstallLauncher(const std::string& built, const std::string& name) {
  const std::string module = built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  const std::string bin = sandbox::Scratch() + "/demo/bin";
  const std::string copy = bin + "/" + name;
  const std::string module_copy = bin + "/" FERROWICK_MODULE_PATH;
  if (sandbox::Shell("mkdir -p '" + bin + "' \"$(dirname '" + module_copy + "')\" && cp '" + built +
                     "' '" + copy + "' && cp '" + module + "' '" + module_copy + "'") != 0) {
    Say("cannot copy the launcher into the sandbox");
    std::exit(1);
  }
  return copy;
}

// Runs the launcher at path with args on this terminal, as a user would,
// and tells its exit status.
void RunFerrowick(const std::string& path, const std::vector<std::string>& args) {
  std::string shown = "# ferrowick";
  std::vector<std::string> argv_text{path};
  for (const std::string& arg : args) {
    shown += ' ';
    shown += Quoted(arg);
    argv_text.push_back(arg);
  }
  Say(shown);
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    Say("cannot start " + argv_text[0] + ": " + std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Say("[exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]");
}

void ShowCopy() {
  struct stat st;
  if (stat("/opt/quorvane/.fwick", &st) != 0) return Say("(no cached copy)");
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&st.st_mtime));
  char line[192];
  std::snprintf(line, sizeof line,
                "(cached copy /opt/quorvane/.fwick: %lld bytes, mode %04o, "
                "owner %u, modified %s)",
                static_cast<long long>(st.st_size), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_uid), when);
  Say(line);
}

#ifdef QV_FERROWICK_SIGNED_PATH
// The artifact repository of the signed part: the tool and its signature.
std::unique_ptr<HttpsServer> SignedRepository(const std::string& build, const std::string& tool,
                                              const std::string& signature) {
  auto repository = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  repository->http().Get(build, [tool](const httplib::Request&, httplib::Response& res) {
    res.set_content(tool, "application/octet-stream");
  });
  repository->http().Get(build + ".minisig",
                         [signature](const httplib::Request&, httplib::Response& res) {
                           res.set_content(signature, "application/octet-stream");
                         });
  repository->Start();
  return repository;
}

// tool signed with the build's release key "a" at timestamp, as
// `minisign -S` signs a release: the .minisig bytes.
std::string Sign(const std::string& tool, long timestamp) {
  const std::string comment = "timestamp:" + std::to_string(timestamp) + "\tfile:fwick";
  std::string signature, error;
  if (!signing::SignContent(QV_MINISIGN_PATH, QV_TEST_KEYS_DIR "/a.sec", tool, "fwick",
                            {"-t", comment}, &signature, &error)) {
    Say("cannot sign the demo's tool: " + error);
    std::exit(1);
  }
  return signature;
}

// Makes the copy two days old, so that the next start refreshes it.
void AgeCopy() {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 2 * 86400;
  times[1] = times[0];
  utimensat(AT_FDCWD, "/opt/quorvane/.fwick", times, 0);
}

std::string Release(int number) {
  return "#!/bin/sh\necho \"fwick release " + std::to_string(number) +
         " (signed): started with $# arguments\"\n";
}

void SignedDemo(const std::string& build) {
  Say("=== Signed releases ===");
  if (access(QV_TEST_KEYS_DIR "/a.sec", R_OK) != 0) {
    Say("(the build's signing key " QV_TEST_KEYS_DIR
        "/a.sec cannot be read by this user: this "
        "part runs only as the user who configured the build)");
    return;
  }
  const std::string launcher = InstallLauncher(QV_FERROWICK_SIGNED_PATH, "ferrowick-signed");
  Say("A second launcher built with -DQV_RELEASE_PUBLIC_KEYS holding the public keys that this "
      "build made with minisign -G; the repository serves each build with its .minisig.");
  sandbox::ResetFolders();
  const std::vector<std::string> args = {"status"};
  const std::string release2 = Release(2);
  const std::string signature2 = Sign(release2, 1700000200);
  Say("");
  Say("First start: release 2, signed at timestamp 1700000200: verified, then run.");
  {
    auto repository = SignedRepository(build, release2, signature2);
    RunFerrowick(launcher, args);
  }
  ShowCopy();
  AgeCopy();
  Say("");
  Say("The copy is made two days old. The repository now serves release 2 changed after signing "
      "(a line added), with release 2's signature: refused, the old copy stays.");
  {
    auto repository = SignedRepository(build, release2 + "echo injected\n", signature2);
    RunFerrowick(launcher, args);
  }
  ShowCopy();
  Say("");
  Say("The repository now serves release 1, properly signed but at timestamp 1700000100, older "
      "than the release in place: refused as a rollback, the old copy stays.");
  {
    auto repository = SignedRepository(build, Release(1), Sign(Release(1), 1700000100));
    RunFerrowick(launcher, args);
  }
  ShowCopy();
  Say("");
  Say("The repository now serves release 3 signed a year ahead of the clock, which would refuse "
      "every honest release after it: refused, the old copy stays.");
  {
    auto repository =
        SignedRepository(build, Release(3), Sign(Release(3), time(nullptr) + 365 * 86400));
    RunFerrowick(launcher, args);
  }
  ShowCopy();
}
#endif
}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: ferrowick_demo [LAUNCHER FRONT_END]\n");
    return 2;
  }
  const std::string launcher_built = argc == 3 ? argv[1] : QV_FERROWICK_PATH;
  const std::string front_end = argc == 3 ? argv[2] : QV_FRONT_END_PATH;
  const uid_t caller = getuid();
  sandbox::Enter();
  const std::string launcher = InstallLauncher(launcher_built, "ferrowick");
  Say(caller == 0 ? "Sandbox: private mount and network namespaces (started as root)"
                  : "Sandbox: a user namespace (started as uid " + std::to_string(caller) +
                        ") with private mount and network namespaces");
  const std::string build = base::IsArmMachine()
                                ? "/artifactory/ferrowick/fwick/release/linux_arm32/latest/fwick"
                                : "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
  auto repository = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  repository->http().Get(build, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Checksum-Sha256", Sha256Hex(kSampleTool));
    res.set_content(kSampleTool, "application/octet-stream");
  });
  repository->Start();
  Say("Artifact repository: " QV_ARTIFACT_BASE_URL " on " + std::string(sandbox::kArtifactIp) +
      ":443, certificate signed by a CA made for this run");
  Say("");

  const std::vector<std::string> args = {"register", "--name", "edge host 1", "-o", ""};
  Say("First start: no cached copy yet, so ferrowick downloads the tool, then runs it.");
  RunFerrowick(launcher, args);
  ShowCopy();
  Say("");

  repository.reset();
  Say("Second start: the repository is stopped; the copy is less than a day old and runs as it "
      "is.");
  RunFerrowick(launcher, args);
  Say("");
  int status = demo::RunLibraryDemo(front_end);
#ifdef QV_FERROWICK_SIGNED_PATH
  Say("");
  SignedDemo(build);
#else
  Say("");
  Say("(minisign was not found when this build was configured: no signed launcher to show)");
#endif
  return status;
}
