// The command runner: posix_spawnp with both output streams on pipes of their
// own, drained together with poll; the same start and read loop for a
// program that reads a file (RunWithInput); and service control through
// systemctl.
#include "reg_common/command_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "base/fd.hpp"
#include "base/messages.hpp"
#include "base/process.hpp"
#include "base/spawn.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"

extern char** environ;

namespace reg_common {

using base::ErrnoFailure;
using base::ErrnoText;
using base::ScopedFd;
namespace {

// The shell's statuses for a command that is not there and one that cannot
// be run; the latter also stands for a failure of the runner itself.
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;
// Each pipe is widened to 1 MiB where the system allows: a command that
// writes fast then wakes the runner once per megabyte instead of once per
// 64 KiB (the default size). The context switches this saves are measured in
// docs/performance.md (row 5).
constexpr int kPipeSize = 1 << 20;
// The room made in a capture before a read: it starts small, so that short
// outputs stay small, and grows with the output up to the widened pipe.
constexpr size_t kFirstRoom = 16 * 1024;
constexpr size_t kLargestRoom = 1 << 20;
// Captures reserved at this size or more ask for huge pages: faulting in
// 4 KiB pages is most of the cost of a large capture (the figures, 4 KiB
// against 2 MiB pages, are in docs/performance.md, row 5). The C library
// maps blocks this large on their own, so the advice covers nothing else.
constexpr size_t kHugeCapture = 64 << 20;
constexpr uintptr_t kHugePage = 2 << 20;
constexpr int kUnknownAction = 2;

CommandResult Failure(int status, const std::string& description) {
  return CommandResult{status, {}, description + "\n"};
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Moves *fd to a number above 2, so that placing the pipes on standard
// output and standard error in the child cannot overwrite one with the other
// (when the caller runs with those closed). Returns false with *error set.
bool KeepAboveStdio(ScopedFd* fd, std::string* error) {
  if (fd->get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return ErrnoFailure(errno, error);
  fd->Reset(moved);
  return true;
}

// Makes a pipe whose both ends close on exec. Returns false with *error set.
bool MakePipe(ScopedFd* read_end, ScopedFd* write_end, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoFailure(errno, error);
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  // Best effort: a pipe left at its default size works as well, slower.
  ::fcntl(read_end->get(), F_SETPIPE_SZ, kPipeSize);
  return KeepAboveStdio(write_end, error);
}

// The descriptors a started program takes: the folder it enters and its
// standard input (-1 for the caller's own), its standard output and error.
struct Streams {
  int dir_fd = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Sets up actions to enter the folder dir_fd (unless it is -1), take
// in_fd (unless -1) as standard input and put out_fd and err_fd on standard
// output and standard error. Returns false with *error set.
bool SetStreams(base::SpawnFileActions* actions, const Streams& streams, std::string* error) {
  if (!actions->Init(error)) return false;
  int result = 0;
  if (streams.dir_fd >= 0)
    result = posix_spawn_file_actions_addfchdir_np(actions->get(), streams.dir_fd);
  if (result == 0 && streams.in_fd >= 0)
    result = posix_spawn_file_actions_adddup2(actions->get(), streams.in_fd, STDIN_FILENO);
  if (result == 0)
    result = posix_spawn_file_actions_adddup2(actions->get(), streams.out_fd, STDOUT_FILENO);
  if (result == 0)
    result = posix_spawn_file_actions_adddup2(actions->get(), streams.err_fd, STDERR_FILENO);
  return result == 0 || ErrnoFailure(result, error);
}

// Starts cmd (its program looked up on PATH when search_path) with streams,
// and SIGPIPE and SIGXFSZ at their defaults. Returns false with *error set
// to the reason, and *not_found true when the program or its interpreter
// was not found (ENOENT).
bool Spawn(const std::vector<std::string>& cmd, bool search_path, const Streams& streams,
           pid_t* pid, std::string* error, bool* not_found) {
  *not_found = false;
  std::vector<char*> argv = base::ArgvOf(cmd);
  base::SpawnFileActions actions;
  base::SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (!SetStreams(&actions, streams, error) || !attributes.Init(error) ||
      !base::SetStartSignals(&attributes, defaults, nullptr, error))
    return false;
  auto spawn = search_path ? posix_spawnp : posix_spawn;
  int result = spawn(pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  if (result == 0) return true;
  *pid = -1;  // nothing to wait for
  *not_found = result == ENOENT;
  return ErrnoFailure(result, error);
}

// One stream being captured: text holds `used` bytes of output followed by
// room (zero bytes) for the next read; the room is cut off at the end.
// Output past `keep` bytes is read and dropped. Each read is looked through
// for a CR while it is still in the cache, so that output without one needs
// no second pass.
struct Capture {
  ScopedFd* pipe;
  std::string* text;
  size_t keep = SIZE_MAX;
  size_t used = 0;
  bool has_cr = false;
};

// Asks for huge pages for the whole 2 MiB pages inside text's capacity.
// Advice only: without it the capture works the same.
void AdviseHugePages(std::string* text) {
  auto begin = reinterpret_cast<uintptr_t>(text->data());
  uintptr_t end = begin + text->capacity();
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reserves size bytes in *text. Returns false when the memory is refused.
bool Reserve(std::string* text, size_t size) {
  try {
    text->reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// Moves the output of c into a larger reservation of at least `wanted`
// bytes, advised before the copy so that the copy lands in huge pages too.
// The sizes of GrowthSizes are tried in turn: where address space is short
// the capture still grows by a factor, never by a fixed step that would copy
// all of it again at every step. Returns false when none can be reserved.
bool Grow(Capture* c, size_t wanted) {
  std::string larger;
  size_t refused = SIZE_MAX;
  bool reserved = false;
  for (size_t size : GrowthSizes(c->text->capacity(), wanted)) {
    if (size >= refused) continue;
    reserved = Reserve(&larger, size);
    if (reserved) break;
    refused = size;
  }
  if (!reserved) return false;
  if (larger.capacity() >= kHugeCapture) AdviseHugePages(&larger);
  larger.assign(c->text->data(), c->used);
  *c->text = std::move(larger);  // hands the reservation over, without a copy
  return true;
}

// Makes room in c's text for a read of at least kFirstRoom bytes, and more
// as the output grows. Returns false when there is no memory for it.
bool MakeRoom(Capture* c) {
  size_t room = std::clamp(c->used, kFirstRoom, kLargestRoom);
  if (c->text->size() - c->used >= room / 2) return true;
  size_t wanted = c->used + room;
  if (wanted > c->text->capacity() && !Grow(c, wanted)) return false;
  c->text->resize(wanted);  // within the capacity: no allocation
  return true;
}

// Reads the pipes of captures (one or two) as data arrives until each
// reaches its end, none waiting for another, each straight into its text;
// closes them and cuts each text to what it holds. Returns false with
// *error set when the output cannot be captured whole (no memory for it, a
// pipe that cannot be read); the texts then hold a part of it.
bool Drain(Capture* captures, int count, std::string* error) {
  pollfd fds[2] = {};
  for (int i = 0; i < count; ++i) fds[i] = {captures[i].pipe->get(), POLLIN, 0};
  auto open = [&fds, count] {
    for (int i = 0; i < count; ++i)
      if (fds[i].fd >= 0) return true;
    return false;
  };
  while (open()) {
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure(errno, error);
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Capture& c = captures[i];
      if (!MakeRoom(&c)) return ErrnoFailure(ENOMEM, error);
      ssize_t n = ::read(fds[i].fd, c.text->data() + c.used, c.text->size() - c.used);
      if (n > 0) {
        const char* data = c.text->data() + c.used;
        if (!c.has_cr) c.has_cr = std::memchr(data, '\r', static_cast<size_t>(n)) != nullptr;
        c.used = std::min(c.used + static_cast<size_t>(n), c.keep);
      } else if (n == 0) {
        c.pipe->Reset();
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return ErrnoFailure(errno, error);
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    captures[i].text->resize(captures[i].used);
    captures[i].pipe->Reset();
  }
  return true;
}

// Runs cmd and captures its output; records nothing.
CommandResult Execute(const std::vector<std::string>& cmd, const std::string& cwd) {
  if (cmd.empty()) return Failure(kNotFound, "No command given");
  const std::string& program = cmd.front();
  for (const std::string& arg : cmd)
    if (HasNul(arg))
      return Failure(kCannotRun, "Cannot run " + program + ": an argument holds a NUL byte");
  if (HasNul(cwd)) return Failure(kCannotRun, "Cannot enter folder: its name holds a NUL byte");

  ScopedFd folder(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    int error = errno;
    return Failure(error == ENOENT ? kNotFound : kCannotRun,
                   "Cannot enter folder " + cwd + ": " + ErrnoText(error));
  }
  // Declared before the pipes: on a path that leaves early, the pipes close
  // first, and the child is then ended and waited for.
  base::ChildProcess child;
  std::string error;
  ScopedFd out_read, out_write, err_read, err_write;
  if (!MakePipe(&out_read, &out_write, &error) || !MakePipe(&err_read, &err_write, &error))
    return Failure(kCannotRun, "Cannot run " + program + ": " + error);

  bool not_found = false;
  const Streams streams{folder.get(), -1, out_write.get(), err_write.get()};
  if (!Spawn(cmd, true, streams, child.pid(), &error, &not_found))
    return Failure(not_found ? kNotFound : kCannotRun, "Cannot run " + program + ": " + error);
  folder.Reset();
  out_write.Reset();
  err_write.Reset();

  CommandResult result{0, {}, {}};
  Capture captures[2] = {{&out_read, &result.stdout}, {&err_read, &result.stderr}};
  if (!Drain(captures, 2, &error)) {
    // The part captured is dropped (its memory freed before the message is
    // made), and the command, whose output nobody reads now, is ended.
    std::string().swap(result.stdout);
    std::string().swap(result.stderr);
    out_read.Reset();
    err_read.Reset();
    child.End();
    return Failure(kCannotRun, "Cannot capture the output of " + program + ": " + error);
  }
  for (Capture& c : captures)
    if (c.has_cr) NormaliseLineEnds(c.text);
  if (!child.Wait(&result.returncode, &error)) {
    result.returncode = kCannotRun;
    result.stderr += "Cannot read the exit status of " + program + ": " + error + "\n";
  }
  return result;
}

void RecordLines(const std::string& text) {
  ForEachLine(text, [](std::string_view line) { LogDebug("%s", {line}); });
}

void RecordFailure(const std::string& shown, int status) {
  if (status >= 0) {
    LogDebug("Command %s failed with exit status %s", {shown, std::to_string(status)});
    return;
  }
  const char* name = sigabbrev_np(-status);
  std::string signal = std::to_string(-status);
  if (name) signal += std::string(" (SIG") + name + ")";
  LogDebug("Command %s was ended by signal %s", {shown, signal});
}

CommandResult RunAndRecord(const std::vector<std::string>& cmd, const std::string& cwd) {
  const bool debug = DebugEnabled();
  std::string shown = debug ? QuotedList(cmd) : std::string();
  if (debug) LogDebug("Running command: %s", {shown});
  CommandResult result = Execute(cmd, cwd);
  if (!debug) return result;
  if (result.returncode != 0) {
    RecordFailure(shown, result.returncode);
    return result;
  }
  LogDebug("Standard Output:");
  RecordLines(result.stdout);
  LogDebug("Error Output:");
  RecordLines(result.stderr);
  return result;
}

}  // namespace

std::array<size_t, 3> GrowthSizes(size_t capacity, size_t wanted) {
  auto times = [capacity](size_t numerator, size_t denominator) {
    return capacity > SIZE_MAX / numerator ? SIZE_MAX : capacity * numerator / denominator;
  };
  return {std::max(wanted, times(8, 1)), std::max(wanted, times(2, 1)),
          std::max(wanted, times(3, 2))};
}

bool RunWithInput(const std::vector<std::string>& cmd, int in_fd, size_t keep, int* status,
                  std::string* output, std::string* error) {
  // Above the standard streams, so that placing them in the child cannot
  // overwrite one with another, and read from its start.
  ScopedFd input(::fcntl(in_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!input.valid()) return ErrnoFailure(errno, error);
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return ErrnoFailure(errno, error);
  base::ChildProcess child;
  ScopedFd read_end, write_end;
  if (!MakePipe(&read_end, &write_end, error)) return false;
  bool not_found = false;
  const Streams streams{-1, input.get(), write_end.get(), write_end.get()};
  if (!Spawn(cmd, false, streams, child.pid(), error, &not_found)) return false;
  write_end.Reset();
  input.Reset();
  output->clear();
  Capture capture{&read_end, output, keep};
  // A program still writing after a failed read is ended with its pipe.
  if (!Drain(&capture, 1, error)) return false;
  return child.Wait(status, error);
}

std::string QuotedList(const std::vector<std::string>& cmd) {
  std::string out = "[";
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out += cmd[i];
    out += '\'';
  }
  out += ']';
  return out;
}

void NormaliseLineEnds(std::string* text) {
  std::string& s = *text;
  size_t first = s.find('\r');
  if (first == std::string::npos) return;
  size_t to = first;
  for (size_t from = first; from < s.size(); ++from) {
    char c = s[from];
    if (c == '\r') {
      c = '\n';
      if (from + 1 < s.size() && s[from + 1] == '\n') ++from;
    }
    s[to++] = c;
  }
  s.resize(to);
}

CommandResult run_cmd(const std::vector<std::string>& cmd, const std::string& cwd) {
  try {
    return RunAndRecord(cmd, cwd);
  } catch (const std::exception& e) {
    CommandResult result{kCannotRun, {}, {}};
    try {
      result.stderr = std::string("Cannot run command: ") + e.what() + "\n";
    } catch (...) {
    }
    return result;
  } catch (...) {
    return CommandResult{kCannotRun, {}, {}};
  }
}

std::pair<int, std::string> manage_services(const std::string& service_name,
                                            const std::string& action) {
  LogDebug("Service: %s", {service_name});
  LogDebug("Action: %s", {action});
  const char* first;
  const char* second;
  if (action == "start") {
    first = "enable";
    second = "start";
  } else if (action == "stop") {
    first = "disable";
    second = "stop";
  } else {
    return {kUnknownAction, "Unknown action " + action + ": use start or stop"};
  }
  run_cmd({"systemctl", first, service_name});
  CommandResult result = run_cmd({"systemctl", second, service_name});
  // Exact on purpose: "Sucessful" as callers have always compared it.
  if (result.returncode == 0) return {0, "Action Sucessful"};
  LogDebug("Action Failed");
  return {result.returncode, std::move(result.stderr)};
}

}  // namespace reg_common
