/*
 * Runs minisign as a child process to sign one open file into another, and draws the random salt.
 * The signing path copies both descriptors to high numbers, has the start place them on the two
 * fixed numbers that the command line names, and then blocks until the child ends. Every failure
 * comes back as false with the reason in *error, and a child that started counts as a success only
 * by its exit status.
 */
#include "publish/sign.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/spawn.hpp"

extern char** environ;

namespace publish {
namespace {

using base::Failure;

// Where minisign finds the file and the signature: past the standard
// streams, as /proc/self/fd/3 and /proc/self/fd/4.
constexpr int kFileFd = 3;
constexpr int kSignatureFd = 4;
// The lowest number of the copies made before the start, so that neither
// is 3 or 4 when the start puts them there.
constexpr int kAboveTargets = 10;

// Waits for the child pid. Returns false with *error set unless it ended
// with status 0.
bool WaitForMinisign(pid_t pid, std::string* error) {
  int status = 0;
  // A signal caught by the caller can interrupt the wait while the child still runs, so EINTR
  // waits again; giving up there would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoFailure("Unable to wait for minisign", errno, error);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status))
    return Failure("minisign was ended by signal " + std::to_string(WTERMSIG(status)), error);
  return Failure("minisign ended with status " + std::to_string(WEXITSTATUS(status)), error);
}

}  // namespace

bool SignWithMinisign(const std::string& secret_key, int file_fd, int signature_fd,
                      std::string_view trusted_comment, std::string_view untrusted_comment,
                      std::string* error) {
  // With file_fd 4 and signature_fd 3, placing the file on 3 directly would overwrite the
  // signature's descriptor before it was moved to 4. Copies numbered 10 or more cannot collide,
  // and they close on exec while 3 and 4 stay open.
  base::ScopedFd file(::fcntl(file_fd, F_DUPFD_CLOEXEC, kAboveTargets));
  if (!file.valid())
    return base::ErrnoFailure("Unable to pass the record to minisign", errno, error);
  base::ScopedFd signature(::fcntl(signature_fd, F_DUPFD_CLOEXEC, kAboveTargets));
  if (!signature.valid())
    return base::ErrnoFailure("Unable to pass the signature file to minisign", errno, error);
  base::SpawnFileActions actions;
  if (!actions.Init(error)) return false;
  // These calls return the error number instead of setting errno, so result is what gets reported.
  int result = ::posix_spawn_file_actions_adddup2(actions.get(), file.get(), kFileFd);
  if (result == 0)
    result = ::posix_spawn_file_actions_adddup2(actions.get(), signature.get(), kSignatureFd);
  if (result != 0) return base::ErrnoFailure("Unable to start minisign", result, error);

  std::vector<std::string> args = {kMinisign, "-S",
                                   "-s",      secret_key,
                                   "-m",      "/proc/self/fd/" + std::to_string(kFileFd),
                                   "-x",      "/proc/self/fd/" + std::to_string(kSignatureFd),
                                   "-t",      std::string(trusted_comment),
                                   "-c",      std::string(untrusted_comment)};
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  result = ::posix_spawn(&pid, kMinisign, actions.get(), nullptr, argv.data(), environ);
  if (result != 0) return base::ErrnoFailure("Unable to start", kMinisign, result, error);
  return WaitForMinisign(pid, error);
}

bool RandomSalt(std::string* salt, std::string* error) {
  // Each byte becomes two digits, so 16 bytes give 32.
  unsigned char bytes[16];
  if (!base::FillRandom(bytes, sizeof bytes))
    return base::ErrnoFailure("Unable to draw a random salt", errno, error);
  *salt = base::HexText(bytes, sizeof bytes);
  return true;
}

}  // namespace publish
