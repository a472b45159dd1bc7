// The built launcher, run as a program against a real HTTPS artifact
// repository on loopback, with the copy (the cached registration tool) in the
// sandbox's /opt/quorvane. Output is compared byte for byte.
#include "ferrowick/launcher.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "ferrowick/module.hpp"
#include "base/safe_file.hpp"
#include "base/safe_path.hpp"
#include "ferrowick/module_path.hpp"
#include "ferrowick/release_policy.hpp"
#include "ferrowick/signals.hpp"
#include "ferrowick/state.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/fuse_view.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "testing/tls_listener.hpp"

extern char** environ;

namespace {

using base::ScopedFd;

constexpr char kCopy[] = "/opt/quorvane/.fwick";
constexpr char kDownloading[] = "Downloading latest version before executing\n";
constexpr char kBlank[] = " \n";
constexpr char kFetchFailed[] = "Error: Unable to download binaries: \n";
constexpr char kCause[] = "ferrowick: refresh failed: ";
constexpr char kState[] = "/opt/quorvane/.fwick.state";
constexpr char kKeptSignature[] = "/opt/quorvane/.fwick.minisig";
constexpr double kDay = 86400;

// The sample registration tool: its own program name, then each argument in
// brackets, one per line, then a closing line (so a cut copy shows).
const std::string kSampleTool =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\"\n"
    "for arg in \"$@\"; do printf '[%s]\\n' \"$arg\"; done\n"
    "echo done\n";

// A copy from an earlier download, told apart from the served one.
const std::string kOldTool = "#!/bin/sh\necho old copy\n";
// A build the repository has since published.
const std::string kNewTool = "#!/bin/sh\necho new build\n";

// The validators an artifact repository sends: an ETag without quotes, and
// a Last-Modified date.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};
const Validators kValidators = {"9f2c4e7ab31d0c55e8a1b6f3d2c4e7ab31d0c55e",
                                "Tue, 14 Nov 2023 22:13:20 GMT"};

std::string ToolOutput(const std::vector<std::string>& args = {}) {
  std::string out = std::string(kCopy) + "\n";
  for (const std::string& arg : args) out += "[" + arg + "]\n";
  return out + "done\n";
}

std::string BuildPath(bool arm) {
  return arm ? "/artifactory/ferrowick/fwick/release/linux_arm32/latest/fwick"
             : "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
}

// The artifact repository: the build this machine chooses at its path (the
// other build's path answers 404), with the checksum header artifact
// repositories send.
struct Repository {
  explicit Repository(std::unique_ptr<HttpsServer> https = nullptr)
      : server(https
                   ? std::move(https)
                   : std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost())) {
  }
  // Serves body with X-Checksum-Sha256 set to checksum ("" for none).
  void Serve(const std::string& body, const std::string& checksum) {
    server->http().Get(BuildPath(reg_common::arm_check()),
                       [body, checksum](const httplib::Request&, httplib::Response& res) {
                         if (!checksum.empty()) res.set_header("X-Checksum-Sha256", checksum);
                         res.set_content(body, "application/octet-stream");
                       });
    server->Start();
  }
  void ServeTool(const std::string& tool = kSampleTool) { Serve(tool, Sha256Hex(tool)); }

  // Serves body with its checksum and the validators, and answers a request
  // that names them (If-None-Match first, as HTTP has it) with a 304.
  void ServeWithValidators(const std::string& body, const Validators& validators) {
    server->http().Get(
        BuildPath(reg_common::arm_check()),
        [body, validators](const httplib::Request& req, httplib::Response& res) {
          if (validators.etag) res.set_header("ETag", *validators.etag);
          if (validators.last_modified) res.set_header("Last-Modified", *validators.last_modified);
          bool unchanged = req.has_header("If-None-Match")
                               ? req.get_header_value("If-None-Match") == validators.etag
                               : req.has_header("If-Modified-Since") &&
                                     req.get_header_value("If-Modified-Since") ==
                                         validators.last_modified;
          if (unchanged) {
            res.status = 304;
            return;
          }
          res.set_header("X-Checksum-Sha256", Sha256Hex(body));
          res.set_content(body, "application/octet-stream");
        });
    server->Start();
  }

  // Half the body comes at once, the rest never (the server's process ends
  // with the test or when the repository goes).
  void ServeHalfThenStall() {
    server->http().Get(
        BuildPath(reg_common::arm_check()), [](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(kSampleTool.size(), "application/octet-stream",
                                   [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                       std::this_thread::sleep_for(std::chrono::seconds(30));
                                       return false;
                                     }
                                     sink.write(kSampleTool.data(), kSampleTool.size() / 2);
                                     return true;
                                   });
        });
    server->Start();
  }

  // Serves signature_file at the build's address followed by ".minisig"
  // (before one of the Serve calls, which start the server); without it,
  // that address answers 404.
  void AddSignature(const std::string& signature_file) {
    server->http().Get(BuildPath(reg_common::arm_check()) + ".minisig",
                       [signature_file](const httplib::Request&, httplib::Response& res) {
                         res.set_content(signature_file, "application/octet-stream");
                       });
  }
  int signature_hits() {
    int hits = 0;
    for (const HttpsServer::Request& request : server->Received())
      hits += request.path == BuildPath(reg_common::arm_check()) + ".minisig";
    return hits;
  }

  // The requests for the build so far.
  std::vector<HttpsServer::Request> builds() {
    std::vector<HttpsServer::Request> requests;
    for (const HttpsServer::Request& request : server->Received())
      if (request.path == BuildPath(reg_common::arm_check())) requests.push_back(request);
    return requests;
  }
  int hits() { return static_cast<int>(builds().size()); }

  std::unique_ptr<HttpsServer> server;
};

child::Outcome RunLauncher(const std::vector<std::string>& args = {},
                           const child::Options& options = {}) {
  std::vector<std::string> argv{QV_FERROWICK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return child::Exec(argv, options);
}

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

double Seconds(timespec t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

timespec FromSeconds(double seconds) {
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

// Gives path a modification time age seconds before now (negative: in the
// future). Returns the moment it took as now.
timespec SetAge(const std::string& path, double age) {
  timespec now = Now();
  timespec times[2] = {{0, UTIME_OMIT}, FromSeconds(Seconds(now) - age)};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  return now;
}

void PlaceCopy(const std::string& content, double age, unsigned mode = 0755) {
  sandbox::WriteFile(kCopy, content, mode);
  SetAge(kCopy, age);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in /opt/quorvane.
std::set<std::string> FolderEntries() {
  std::set<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/opt/quorvane"), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

// The launcher's temporary files in /opt/quorvane.
std::set<std::string> TemporaryFiles() {
  std::set<std::string> names;
  for (const std::string& name : FolderEntries())
    if (ferrowick::IsTemporaryName(name)) names.insert(name);
  return names;
}

// True when process pid holds open a file in /opt/quorvane, unnamed or of a
// temporary name, that has data in it: the file its fetch streams into.
bool HoldsAFetchWithData(pid_t pid) {
  const std::string folder = "/opt/quorvane/";
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code unreadable;
    std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (unreadable || !target.starts_with(folder)) continue;
    // The kernel shows an unnamed file as "#<inode> (deleted)" in its folder.
    bool unnamed = target.ends_with(" (deleted)");
    if (!unnamed && !ferrowick::IsTemporaryName(target.substr(folder.size()))) continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

// Waits (10 s at most) until the fetch of the launcher pid from repository
// is under way: the request arrived and the first part of the body is in
// the launcher's file. Returns whether it is.
bool WaitForFetchUnderWay(Repository* repository, pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (repository->hits() == 0 || !HoldsAFetchWithData(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Watches /opt/quorvane from its making on, for the names that appear in
// it: created, linked or renamed there.
class FolderWatch {
 public:
  FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid()) << strerror(errno);
    EXPECT_GE(inotify_add_watch(fd_.get(), "/opt/quorvane", IN_CREATE | IN_MOVED_TO), 0)
        << strerror(errno);
  }
  // The names that appeared so far, each temporary one (IsTemporaryName)
  // shown as "<temporary>".
  std::set<std::string> Appeared() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        std::string name = event->len > 0 ? event->name : "";
        appeared_.insert(ferrowick::IsTemporaryName(name) ? "<temporary>" : name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return appeared_;
  }

 private:
  ScopedFd fd_;
  std::set<std::string> appeared_;
};

// A freshly fetched copy: the served bytes, root's, mode 0755, nothing else
// left beside it but the lock file, the state and those of extra.
void ExpectFetchedCopy(const std::string& tool = kSampleTool,
                       const std::set<std::string>& extra = {}) {
  EXPECT_EQ(sandbox::ReadFile(kCopy), tool);
  struct stat st = StatOf(kCopy);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_LT(std::abs(Seconds(st.st_mtim) - Seconds(Now())), 60.0);
  std::set<std::string> entries{".fwick", ".fwick.lock", ".fwick.state"};
  entries.insert(extra.begin(), extra.end());
  EXPECT_EQ(FolderEntries(), entries);
}

// A change time as the state writes it: seconds, ".", nine digits.
std::string ChangeTimeText(const timespec& t) {
  char nanoseconds[16];
  snprintf(nanoseconds, sizeof nanoseconds, "%09ld", t.tv_nsec);
  return std::to_string(t.tv_sec) + "." + nanoseconds;
}

// The text of the refresh state for the copy whose stat result is copy.
std::string StateText(const Validators& validators, const struct stat& copy) {
  std::string text = "fwick-state 2\n";
  if (validators.etag) text += "etag " + *validators.etag + "\n";
  if (validators.last_modified) text += "last-modified " + *validators.last_modified + "\n";
  return text + "device " + std::to_string(copy.st_dev) + "\ninode " + std::to_string(copy.st_ino) +
         "\nsize " + std::to_string(copy.st_size) + "\nchange-time " +
         ChangeTimeText(copy.st_ctim) + "\n";
}

// Ages the copy as the passing of time would: its modification time age
// seconds back, and the state's identity moved along, since setting the
// time moves the copy's change time, which the launcher would otherwise
// see as a change by someone else.
void AgeKnownCopy(double age) {
  SetAge(kCopy, age);
  std::optional<ferrowick::RefreshState> state = ferrowick::ParseState(sandbox::ReadFile(kState));
  ASSERT_TRUE(state.has_value());
  state->copy = ferrowick::IdentityOf(StatOf(kCopy));
  sandbox::WriteFile(kState, ferrowick::FormatState(*state), 0600);
}

// The state the launcher wrote for the copy in place: root's, mode 0600,
// holding the validators and the copy's identity.
void ExpectStateFor(const Validators& validators) {
  struct stat st {};
  ASSERT_EQ(lstat(kState, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(sandbox::ReadFile(kState), StateText(validators, StatOf(kCopy)));
}

// The conditional headers of a request: "" for one that is not there.
std::string Conditions(const HttpsServer::Request& request) {
  return request.Header("If-None-Match") + "|" + request.Header("If-Modified-Since");
}

// A launcher started in the background, its standard output on a pipe.
struct Background {
  pid_t pid = -1;
  ScopedFd out;
};

// wrapper, when given, is a program path and its options, started in the
// launcher's place to start it (env setting the launcher's signals).
Background StartLauncher(const std::vector<std::string>& args = {},
                         const std::vector<std::string>& wrapper = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Background started;
  started.out.Reset(fds[0]);
  ScopedFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<std::string> argv_text = wrapper;
  argv_text.push_back(QV_FERROWICK_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// Reads fd until its output holds marker (or ends, or 10 s pass).
std::string ReadUntil(int fd, const std::string& marker, std::string text = "") {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (marker.empty() || text.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Makes uid owner the owner of path. False when it cannot: a failure is
// reported unless the uid simply does not exist (in a sandbox entered
// without root), and the caller skips its case.
bool GiveTo(const std::string& path, uid_t owner) {
  if (chown(path.c_str(), owner, owner) == 0) return true;
  if (errno != EINVAL) ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
  return false;
}

// The file of each mapping in the text of a /proc/<pid>/maps, and each
// named region ("[vdso]", ...); anonymous mappings have no name.
std::set<std::string> MappedNames(const std::string& maps) {
  std::set<std::string> names;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);  // address, mode, offset, device, inode, name
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// True for what a start with a fresh copy may map besides the launcher
// itself: the dynamic loader, the C library and the kernel's regions. A
// sanitizer build's launcher also maps the sanitizer runtime and the
// libraries it needs, libstdc++ among them.
bool FastPathMayMap(const std::string& name) {
  static const std::set<std::string> kRegions = {"[heap]", "[stack]", "[vdso]",
                                                 "[vvar]", "[vvar_vclock]", "[vsyscall]"};
  if (kRegions.count(name) > 0) return true;
  std::string file = name.substr(name.rfind('/') + 1);
  std::vector<std::string> libraries = {"ld-linux", "libc.so."};
#if defined(__SANITIZE_ADDRESS__)
  libraries.insert(libraries.end(),
                   {"libasan.so.", "libubsan.so.", "libm.so.", "libgcc_s.so.", "libstdc++.so."});
#endif
  for (const std::string& library : libraries)
    if (file.rfind(library, 0) == 0) return true;
  return false;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return child::DecodeStatus(status);
}

class Launcher : public testing::Test {
 protected:
  void SetUp() override { sandbox::ResetFolders(); }
};

// A mode and an owner that leave a file or folder to others' hands.
struct Untrusted {
  const char* name;
  unsigned mode;
  uid_t owner;
};

void PrintTo(const Untrusted& c, std::ostream* out) { *out << c.name; }

// A case's name as a test name: letters and digits kept, anything else '_'.
std::string TestNameOf(const char* case_name) {
  std::string name;
  for (const char* c = case_name; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

std::string CaseName(const testing::TestParamInfo<Untrusted>& info) {
  return TestNameOf(info.param.name);
}

class UntrustedCopy : public Launcher, public testing::WithParamInterface<Untrusted> {};
class UntrustedFolder : public Launcher, public testing::WithParamInterface<Untrusted> {};

TEST(LauncherRules, AgeLimitIsStrictAndCountsFractions) {
  const timespec now{1700000000, 500000000};
  struct Case {
    timespec mtime;
    bool too_old;
  } cases[] = {
      {{1700000000 - 86400, 500000000}, false},  // exactly 86400 s back
      {{1700000000 - 86400, 499999999}, true},   // one nanosecond more
      {{1700000000 - 86400, 500000001}, false},
      {{1700000000 - 86401, 999999999}, true},
      {{1700000000 - 86399, 0}, false},  // 23:59:59.5
      {{1700000000 + 3600, 0}, false},   // in the future
      {{0, 0}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::IsTooOld(c.mtime, now), c.too_old)
        << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
}

TEST(LauncherRules, OnlyRootOnlyWritableRegularFilesAreTrusted) {
  struct Case {
    mode_t mode;
    uid_t uid;
    bool trusted;
  } cases[] = {
      {S_IFREG | 0755, 0, true},  {S_IFREG | 0700, 0, true},  {S_IFREG | 0644, 0, true},
      {S_IFREG | 0775, 0, false}, {S_IFREG | 0757, 0, false}, {S_IFREG | 0755, 1000, false},
      {S_IFDIR | 0755, 0, false}, {S_IFIFO | 0755, 0, false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(base::IsRootOnlyFile(st), c.trusted) << std::oct << c.mode << " " << c.uid;
  }
}

TEST(LauncherRules, OnlyTheLaunchersOwnTemporaryNamesAreSwept) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".fwick.new-Ab3dE9", true},
      {".fwick.new-000000", true},
      {".fwick.new-XXXXXX", true},  // the random part may hold X's
      {".fwick.state.new-zZ9yY8", true},
      {".fwick.minisig.new-0aZ9bY", true},
      {".fwick.new-Ab3dE", false},  // five characters
      {".fwick.new-Ab3dE90", false},
      {".fwick.new-Ab3d_9", false},
      {".fwick.new-Ab3d.9", false},
      {".fwick.new-Ab3d\xc3\xa9", false},
      {".fwick.new-", false},
      {".fwick.state.new-Ab3dE", false},
      {".fwick.state.new-Ab3dE9x", false},
      {".fwick", false},
      {".fwick.lock", false},
      {".fwick.state", false},
      {".fwick.minisig", false},
      {".fwick.minisig.new-0aZ9b", false},
      {"fwick.new-Ab3dE9", false},
      {"x.fwick.new-Ab3dE9", false},
      {".fwick.old-Ab3dE9", false},
      {".fwick.new.Ab3dE9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ferrowick::IsTemporaryName(c.name), c.temporary) << c.name;
}

// A release may be signed no earlier than the floor, the last one accepted,
// and no more than a day ahead of the clock.
TEST(LauncherRules, SigningTimeIsNoOlderThanTheFloorNorADayAheadOfTheClock) {
  constexpr std::int64_t kNow = 1700000000;
  constexpr unsigned long long kFloor = 1600000000;
  const std::string older = " is older than 1600000000, the last accepted: a downgrade, refused";
  const std::string ahead = " is more than a day ahead of the clock, refused";
  struct Case {
    const char* name;
    std::int64_t timestamp;
    unsigned long long floor;
    std::string cause;  // "" when accepted
  } cases[] = {
      {"now", kNow, kFloor, ""},
      {"the floor itself: the same release again", 1600000000, kFloor, ""},
      {"a second below the floor", 1599999999, kFloor, "signature: timestamp 1599999999" + older},
      {"exactly a day ahead", kNow + 86400, kFloor, ""},
      {"a day and a second ahead", kNow + 86401, kFloor, "signature: timestamp 1700086401" + ahead},
      {"years ahead, which would raise the floor past every later release", 2000000000, kFloor,
       "signature: timestamp 2000000000" + ahead},
      {"the largest timestamp", INT64_MAX, kFloor,
       "signature: timestamp " + std::to_string(INT64_MAX) + ahead},
      {"the epoch with no floor", 0, 0, ""},
      {"before the epoch", -1, 0,
       "signature: timestamp -1 is older than 0, the last accepted: a downgrade, refused"},
      {"a floor ahead of the clock, taken before the clock was checked", kNow, kNow + 3 * 86400,
       "signature: timestamp 1700000000 is older than 1700259200, the last accepted: a "
       "downgrade, refused"},
  };
  for (const Case& c : cases) {
    std::string cause;
    EXPECT_EQ(ferrowick::IsAcceptableSigningTime(c.timestamp, c.floor, kNow, &cause),
              c.cause.empty())
        << c.name;
    EXPECT_EQ(cause, c.cause) << c.name;
  }
}

TEST(LauncherRules, OnlyAnElfHeaderOrAnInterpreterLineStartsAProgram) {
  struct Case {
    std::string start;
    bool program;
  } cases[] = {
      {"\x7f" "ELF", true},
      {std::string("\x7f" "ELF\x02\x01\x01\0", 8), true},
      {"#!/bin/sh\n", true},
      {"#!", true},
      {"", false},
      {"#", false},
      {"\x7f" "EL", false},
      {"\x7f" "elf", false},
      {" #!/bin/sh", false},
      {"\xef\xbb\xbf#!/bin/sh", false},  // a byte-order mark first
      {"<!DOCTYPE html>", false},
      {"MZ\x90", false},
      {"PK\x03\x04", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::StartsAsProgram(c.start), c.program) << testing::PrintToString(c.start);
}

// A state as its text, for failure messages.
std::string Described(const std::optional<ferrowick::RefreshState>& state) {
  return state ? ferrowick::FormatState(*state) : "no state";
}

std::optional<ferrowick::RefreshState> State(std::optional<std::string> etag,
                                             std::optional<std::string> last_modified,
                                             ferrowick::CopyIdentity copy,
                                             std::optional<uint64_t> signature_timestamp = {},
                                             std::optional<std::string> signature = {}) {
  return ferrowick::RefreshState{std::move(etag), std::move(last_modified), copy,
                                 signature_timestamp, std::move(signature)};
}

bool SameState(const std::optional<ferrowick::RefreshState>& a,
               const std::optional<ferrowick::RefreshState>& b) {
  if (!a || !b) return !a && !b;
  return a->etag == b->etag && a->last_modified == b->last_modified && a->copy == b->copy &&
         a->signature_timestamp == b->signature_timestamp && a->signature == b->signature;
}

TEST(LauncherState, ParseTakesOnlyAWholeStateOfItsVersion) {
  const std::string head = "fwick-state 2\n";
  const std::string identity =
      "device 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000042\n";
  const std::string first = "fwick-state 1\n";
  const std::string first_identity = "device 2049\ninode 131\nsize 4096\n";
  const std::string sized = head + "device 2049\ninode 131\nsize 4096\n";
  const ferrowick::CopyIdentity copy{2049, 131, 4096, 1700000000, 42};
  const std::optional<ferrowick::RefreshState> none;
  struct Case {
    const char* name;
    std::string text;
    std::optional<ferrowick::RefreshState> state;
  } cases[] = {
      {"everything",
       head + "etag 9f2c4e\nlast-modified Tue, 14 Nov 2023 22:13:20 GMT\n" + identity +
           "signature-timestamp 1700000000\n",
       State("9f2c4e", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000)},
      {"the identity alone", head + identity, State({}, {}, copy)},
      {"a signature file in hexadecimal", head + identity + "signature 00ff0a7e\n",
       State({}, {}, copy, {}, std::string("\0\xff\n~", 4))},
      {"any order, a quoted ETag kept as it is",
       head + "size 4096\nchange-time 1700000000.000000042\netag \"9f2c4e\"\ninode 131\n"
              "device 2049\n",
       State("\"9f2c4e\"", {}, copy)},
      {"a weak ETag with blanks and a tab", head + "etag W/\"a b\tc\"\n" + identity,
       State("W/\"a b\tc\"", {}, copy)},
      {"the largest numbers",
       head + "device 18446744073709551615\ninode 18446744073709551615\nsize 0\n"
              "change-time 18446744073709551615.999999999\n",
       State({}, {}, {UINT64_MAX, UINT64_MAX, 0, UINT64_MAX, 999999999})},
      {"a change time at the epoch", sized + "change-time 0.000000000\n",
       State({}, {}, {2049, 131, 4096, 0, 0})},
      {"the first version: its floor alone, nothing of the copy",
       first + "etag 9f2c4e\n" + first_identity +
           "signature-timestamp 1700000000\nsignature 00ff\n",
       State({}, {}, {}, 1700000000)},
      {"the first version without a floor", first + "etag 9f2c4e\n" + first_identity,
       State({}, {}, {})},
      {"the first version with a change time", first + identity, none},
      {"the first version, its identity incomplete", first + "device 2049\ninode 131\n", none},
      {"the first version, an unknown name", first + first_identity + "mtime 1\n", none},
      {"empty", "", none},
      {"the version line alone", head, none},
      {"another version", "fwick-state 3\n" + identity, none},
      {"no change time", sized, none},
      {"a repeated change time", head + identity + "change-time 1700000000.000000042\n", none},
      {"a change time without nanoseconds", sized + "change-time 1700000000\n", none},
      {"a change time with eight digits of nanoseconds",
       sized + "change-time 1700000000.00000004\n", none},
      {"a change time with ten digits of nanoseconds",
       sized + "change-time 1700000000.0000000420\n", none},
      {"a change time without seconds", sized + "change-time .000000042\n", none},
      {"a signed change time", sized + "change-time -1.000000042\n", none},
      {"a change time with two dots", sized + "change-time 1.7.000000042\n", none},
      {"a change time with a sign in its nanoseconds", sized + "change-time 1.+00000042\n", none},
      {"no version line", identity, none},
      {"the version line with a blank after it", "fwick-state 2 \n" + identity, none},
      {"the version line in capitals", "FWICK-STATE 2\n" + identity, none},
      {"no final line feed", head + identity.substr(0, identity.size() - 1), none},
      {"CR LF line ends",
       "fwick-state 2\r\ndevice 2049\r\ninode 131\r\nsize 4096\r\nchange-time 1.000000000\r\n",
       none},
      {"an empty line", head + "\n" + identity, none},
      {"no size", head + "device 2049\ninode 131\nchange-time 1700000000.000000042\n", none},
      {"a repeated ETag", head + "etag a\netag b\n" + identity, none},
      {"a repeated size", head + identity + "size 4096\n", none},
      {"an unknown name", head + identity + "mtime 1700000000\n", none},
      {"a name without a value", head + "etag\n" + identity, none},
      {"an empty value", head + "etag \n" + identity, none},
      {"a control character in a value", head + "etag a\x01z\n" + identity, none},
      {"a signed number", head + "device +2049\ninode 131\nsize 4096\nchange-time 1.000000000\n",
       none},
      {"a negative number", head + "device 2049\ninode 131\nsize -1\nchange-time 1.000000000\n",
       none},
      {"a hexadecimal number",
       head + "device 0x801\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a number past 64 bits",
       head + "device 18446744073709551616\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a number with a blank after it",
       head + "device 2049 \ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a blank before the name",
       head + " device 2049\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a signature of an odd number of digits", head + identity + "signature 0ff\n", none},
      {"a signature in upper-case hexadecimal", head + identity + "signature 0AFF\n", none},
      {"a signature that is not hexadecimal", head + identity + "signature 0g\n", none},
      {"a repeated signature", head + identity + "signature 00\nsignature 00\n", none},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(SameState(ferrowick::ParseState(c.text), c.state))
        << c.name << ": " << Described(ferrowick::ParseState(c.text));
}

TEST(LauncherState, FormatIsReadBackAndLeavesOutWhatCannotBeSentBack) {
  const ferrowick::CopyIdentity copy{2049, 131, 4096, 1700000000, 42};
  const std::string identity =
      "device 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000042\n";
  struct Case {
    const char* name;
    ferrowick::RefreshState state;
    std::string text;
    ferrowick::RefreshState read_back;
  } cases[] = {
      {"everything", *State("e1", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000),
       "fwick-state 2\netag e1\nlast-modified Tue, 14 Nov 2023 22:13:20 GMT\n" + identity +
           "signature-timestamp 1700000000\n",
       *State("e1", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000)},
      {"no validators", *State({}, {}, copy), "fwick-state 2\n" + identity, *State({}, {}, copy)},
      {"a change time of whole seconds", *State({}, {}, {2049, 131, 4096, 1700000000, 0}),
       "fwick-state 2\ndevice 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000000\n",
       *State({}, {}, {2049, 131, 4096, 1700000000, 0})},
      {"a signature file with a line feed and a NUL",
       *State({}, {}, copy, 1700000000, std::string("ab\n\0", 4)),
       "fwick-state 2\n" + identity + "signature-timestamp 1700000000\nsignature 61620a00\n",
       *State({}, {}, copy, 1700000000, std::string("ab\n\0", 4))},
      {"an ETag with a line break, an empty Last-Modified", *State("a\nb", "", copy),
       "fwick-state 2\n" + identity, *State({}, {}, copy)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ferrowick::FormatState(c.state), c.text) << c.name;
    EXPECT_TRUE(SameState(ferrowick::ParseState(c.text), c.read_back)) << c.name;
  }
}

TEST_F(Launcher, NoCopyIsFetchedThenRun) {
  Repository repository;
  repository.ServeTool();
  child::Outcome outcome = RunLauncher({"register", "--name", "edge one"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            kDownloading + std::string(kBlank) + ToolOutput({"register", "--name", "edge one"}));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(repository.hits(), 1);
  ExpectFetchedCopy();
}

// The fast path itself: the tool, run from a fresh copy, reads what its
// parent, the launcher, has mapped. Nothing of the download code is there:
// no libcurl, OpenSSL, libstdc++, libarchive, spdlog or the download module.
TEST_F(Launcher, FreshCopyStartMapsOnlyTheLauncherTheLoaderAndTheCLibrary) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy("#!/bin/sh\nexec cat /proc/$PPID/maps\n", 0);
  struct stat st = StatOf(kCopy);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 07777, 0755u);
  child::Outcome outcome = RunLauncher();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(repository.hits(), 0);
  std::set<std::string> mapped = MappedNames(outcome.out);
  const std::string launcher = std::filesystem::canonical(QV_FERROWICK_PATH);
  ASSERT_EQ(mapped.count(launcher), 1u) << outcome.out;  // the launcher's own maps
  std::set<std::string> others;
  for (const std::string& name : mapped)
    if (name != launcher && !FastPathMayMap(name)) others.insert(name);
  EXPECT_EQ(others, std::set<std::string>{});
}

TEST_F(Launcher, ArgumentsReachTheToolUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a b"},
      {""},
      {"", "", "x"},
      {"--help", "-e", "*", "$HOME", "a'b\"c", "tab\there", "line\nbreak", "; ls"},
  };
  for (const auto& args : cases) {
    PlaceCopy(kSampleTool, 60);
    child::Outcome outcome = RunLauncher(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, ToolOutput(args));
  }
}

TEST_F(Launcher, ToolInheritsWorkingFolderAndEnvironment) {
  PlaceCopy("#!/bin/sh\npwd\necho \"$QV_SAMPLE\"\n", 60);
  child::Options options;
  options.cwd = sandbox::Scratch();
  options.env_extra = {"QV_SAMPLE=from the caller"};
  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, sandbox::Scratch() + "\nfrom the caller\n");
}

// Ages around the limit. The launcher reads the clock a little after the
// test set the time; a fresh case whose margin that delay used up (a very
// slow machine) is run again.
TEST_F(Launcher, CopyIsRefreshedOnlyWhenOlderThanADay) {
  struct Case {
    const char* name;
    double age;
    bool refreshed;
  } cases[] = {
      {"23:59:59", kDay - 1, false},
      {"half a second short of 24:00:00", kDay - 0.5, false},
      {"24:00:00 when set, just over when read", kDay, true},
      {"24:00:01", kDay + 1, true},
      {"30 hours", 30 * 3600, true},
      {"an hour in the future", -3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeTool();
    child::Outcome outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
      sandbox::WriteFile(kCopy, kOldTool, 0755);
      timespec set = SetAge(kCopy, c.age);
      outcome = RunLauncher({"x"});
      double elapsed = Seconds(Now()) - Seconds(set);
      if (c.refreshed || elapsed < kDay - c.age) break;
    }
    EXPECT_EQ(outcome.status, 0);
    if (c.refreshed) {
      EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
      EXPECT_EQ(repository.hits(), 1);
      ExpectFetchedCopy();
    } else {
      EXPECT_EQ(outcome.out, "old copy\n");
      EXPECT_EQ(repository.hits(), 0);
    }
  }
}

TEST_F(Launcher, NonRootStartWritesOnlyThePrivilegeMessage) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  struct stat before = StatOf(kCopy);
  child::Options options;
  options.as_other_user = true;
  child::Outcome outcome = RunLauncher({"x"}, options);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "ERROR: This script must be run with root privileges, please use sudo or run as "
            "root\n");
  EXPECT_EQ(repository.hits(), 0);
  struct stat after = StatOf(kCopy);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(Launcher, MissingFolderEndsAfterTwoLines) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(rmdir("/opt/quorvane"), 0);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            kDownloading + std::string("ERROR: /opt/quorvane directory does not exist\n"));
  EXPECT_EQ(outcome.err, kCause + std::string("/opt/quorvane: No such file or directory\n"));
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_FALSE(Exists("/opt/quorvane"));
}

// Every failed refresh: the two lines on standard output, status 1, the
// cause as one line on standard error, and the old copy as it was, byte for
// byte and still old (so the next start tries again); no part of the fetch
// is left. A cause the launcher words itself is compared whole.
TEST_F(Launcher, FailedRefreshKeepsTheOldCopy) {
  const std::string host = sandbox::ArtifactHost();
  auto served = [](const std::string& body, const char* type) {
    auto r = std::make_unique<Repository>();
    r->server->http().Get(BuildPath(reg_common::arm_check()),
                          [body, type](const httplib::Request&, httplib::Response& res) {
                            res.set_content(body, type);
                          });
    r->server->Start();
    return r;
  };
  const std::string not_a_program =
      "Not a program: the answer begins with neither an ELF header nor \"#!\"";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Repository>()> make;
    std::string cause;  // "" for a description that libcurl words
  } cases[] = {
      {"no connection", [] { return std::make_unique<Repository>(); }, ""},
      {"error status",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->http().Get(BuildPath(reg_common::arm_check()),
                               [](const httplib::Request&, httplib::Response& res) {
                                 res.status = 500;
                                 res.set_content("broken", "text/plain");
                               });
         r->server->Start();
         return r;
       },
       ""},
      {"no such build",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->Start();
         return r;
       },
       ""},
      {"self-signed certificate",
       [&host] {
         auto r = std::make_unique<Repository>(std::make_unique<HttpsServer>(
             sandbox::kArtifactIp,
             certs::MakeCert(nullptr, {host, {host}, {sandbox::kArtifactIp}})));
         r->ServeTool();
         return r;
       },
       ""},
      {"certificate for another name",
       [] {
         auto r = std::make_unique<Repository>(
             std::make_unique<HttpsServer>(sandbox::kArtifactIp, "other.test"));
         r->ServeTool();
         return r;
       },
       ""},
      {"checksum mismatch",
       [] {
         auto r = std::make_unique<Repository>();
         r->Serve(kSampleTool, Sha256Hex("something else"));
         return r;
       },
       "Checksum mismatch: expected SHA-256 " + Sha256Hex("something else") + ", received " +
           Sha256Hex(kSampleTool)},
      {"a proxy's login page", [&] { return served("<html><body>Sign in</body></html>\n", "text/html"); },
       not_a_program},
      {"a text that is no program", [&] { return served("not a program\n", "text/plain"); },
       not_a_program},
      {"an ELF header cut short", [&] { return served("\x7f" "EL", "application/octet-stream"); },
       not_a_program},
      {"empty body", [&] { return served("", "application/octet-stream"); },
       "Not a program: the answer is empty"},
      {"transfer cut short",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->http().Get(BuildPath(reg_common::arm_check()),
                               [](const httplib::Request&, httplib::Response& res) {
                                 res.set_content_provider(
                                     kSampleTool.size(), "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset > 0)
                                         return false;  // the connection drops half-way
                                       sink.write(kSampleTool.data(), kSampleTool.size() / 2);
                                       return true;
                                     });
                               });
         r->server->Start();
         return r;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    std::unique_ptr<Repository> repository = c.make();
    PlaceCopy(kOldTool, 2 * kDay);
    struct stat before = StatOf(kCopy);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    if (c.cause.empty()) {
      EXPECT_EQ(outcome.err.rfind(kCause, 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_GT(outcome.err.size(), std::strlen(kCause) + 1) << outcome.err;
      EXPECT_EQ(outcome.err.back(), '\n');
    } else {
      EXPECT_EQ(outcome.err, kCause + c.cause + "\n");
    }
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
    struct stat after = StatOf(kCopy);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(Seconds(after.st_mtim), Seconds(before.st_mtim));
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
  }
}

TEST_F(Launcher, CopyThatCannotBeDeletedIsReportedAndTheFetchStillMade) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(mkdir(kCopy, 0755), 0);
  sandbox::WriteFile(std::string(kCopy) + "/inside", "x");
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(repository.hits(), 1);
  // The fetched file cannot take the folder's place either.
  EXPECT_EQ(outcome.out, "ERROR: Unable to remove file  /opt/quorvane/.fwick\n" +
                             std::string(kDownloading) + kBlank + kFetchFailed);
  EXPECT_EQ(outcome.err, kCause + std::string("Unable to put the download in place of "
                                              "/opt/quorvane/.fwick: Is a directory\n"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(S_ISDIR(StatOf(kCopy).st_mode));
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
}

TEST_F(Launcher, ToolOutcomeIsDiscarded) {
  const char* tools[] = {
      "#!/bin/sh\necho before\nexit 3\n",
      "#!/bin/sh\necho before\nkill -KILL $$\n",
      "#!/bin/sh\necho before\nkill -SEGV $$\n",
  };
  for (const char* tool : tools) {
    PlaceCopy(tool, 60);
    child::Outcome outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << tool;
    EXPECT_EQ(outcome.out, "before\n") << tool;
  }
}

TEST_P(UntrustedCopy, IsReplaced) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 60, c.mode);
  if (!GiveTo(kCopy, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy();
}

// A copy others could have written is deleted before the fetch, so that a
// failed refresh leaves nothing to run.
TEST_P(UntrustedCopy, IsDeletedEvenWhenTheFetchFails) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.server->Start();  // every build answers 404
  PlaceCopy(kOldTool, 60, c.mode);
  if (!GiveTo(kCopy, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_FALSE(Exists(kCopy));
  EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick.lock"});
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedCopy,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0757, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

TEST_P(UntrustedFolder, EndsTheRunBeforeAnything) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  ASSERT_EQ(chmod("/opt/quorvane", c.mode), 0);
  if (!GiveTo("/opt/quorvane", c.owner))
    GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "ERROR: /opt/quorvane must be owned by root and not writable by group or others\n");
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick"});
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedFolder,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0777, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

TEST(LauncherRules, FolderOnTheWayIsSafeWhenOnlyRootCanChangeItsRootEntries) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool safe;
  } cases[] = {
      {0, S_IFDIR | 0755, true},     {0, S_IFDIR | 0700, true},     {0, S_IFDIR | 0555, true},
      {0, S_IFDIR | 0775, false},    {0, S_IFDIR | 0757, false},    {0, S_IFDIR | 0777, false},
      {0, S_IFDIR | 01777, true},    {0, S_IFDIR | 01775, true},    {0, S_IFDIR | 01757, true},
      {0, S_IFDIR | 01755, true},    {1000, S_IFDIR | 0755, false}, {1000, S_IFDIR | 01777, false},
      {1000, S_IFDIR | 0700, false}, {0, S_IFREG | 0755, false},    {0, S_IFLNK | 0777, false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    EXPECT_EQ(base::IsSafeFolder(st), c.safe) << std::oct << c.mode << std::dec << " " << c.owner;
  }
}

// The folders on the way to the copy, links followed, as a start finds
// them. Every case has the same folders beside /opt/quorvane, each holding
// a fresh program: /opt/planted (another user's), /opt/real (root-only),
// /opt/shared (writable by all) holding the root-only /opt/shared/qv, and
// the root-only quorvane in the scratch folder under the sticky /tmp; a
// case sets /opt's mode and may replace /opt/quorvane, or the copy in it,
// by a link. Either the tool runs or the start is refused naming the first
// folder or link on the way that others can change.
struct FolderWay {
  const char* name;
  unsigned opt_mode;
  const char* folder_link;  // the target of /opt/quorvane made a link ("@" the scratch folder)
  uid_t folder_link_owner;
  const char* copy_link;  // the target of the copy made a link
  const char* refused;    // nullptr: the tool runs
};

void PrintTo(const FolderWay& c, std::ostream* out) { *out << c.name; }

// A program that someone else put on the way to the copy.
const std::string kPlantedTool = "#!/bin/sh\necho planted\n";

// Makes uid owner the owner of path itself (a link, not its target), as
// GiveTo does.
bool LinkGivenTo(const std::string& path, uid_t owner) {
  if (lchown(path.c_str(), owner, owner) == 0) return true;
  if (errno != EINVAL) ADD_FAILURE() << "lchown " << path << ": " << strerror(errno);
  return false;
}

// A root-only folder at path holding tool as .fwick and as tool.
void FolderWithTool(const std::string& path, const std::string& tool, unsigned mode = 0755) {
  EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  sandbox::WriteFile(path + "/.fwick", tool, 0755);
  sandbox::WriteFile(path + "/tool", tool, 0755);
}

// Lays out the case's folders; returns why it cannot here, or nullptr.
const char* LayOut(const FolderWay& c) {
  const std::string scratch_folder = sandbox::Scratch() + "/quorvane";
  sandbox::Shell("rm -rf '" + scratch_folder + "'");
  FolderWithTool(scratch_folder, kSampleTool);
  FolderWithTool("/opt/real", kSampleTool);
  FolderWithTool("/opt/shared", kPlantedTool, 0777);
  FolderWithTool("/opt/shared/qv", kPlantedTool);
  FolderWithTool("/opt/planted", kPlantedTool);
  auto planted = [](const char* link) { return link && std::strstr(link, "planted"); };
  if (!GiveTo("/opt/planted", 1000) && (planted(c.folder_link) || planted(c.copy_link)))
    return "uid 1000 is not mapped here";
  PlaceCopy(kSampleTool, 0);
  if (c.folder_link) {
    std::string target = c.folder_link;
    if (target[0] == '@') {
      // The host's /tmp, another user's through a user namespace.
      if (StatOf("/tmp").st_uid != 0) return "/tmp is not root's here";
      target = scratch_folder;
    }
    sandbox::Shell("rm -rf /opt/quorvane");
    EXPECT_EQ(symlink(target.c_str(), "/opt/quorvane"), 0);
    if (!LinkGivenTo("/opt/quorvane", c.folder_link_owner)) return "uid 1000 is not mapped here";
  }
  if (c.copy_link) {
    EXPECT_EQ(unlink(kCopy), 0);
    EXPECT_EQ(symlink(c.copy_link, kCopy), 0);
  }
  EXPECT_EQ(chmod("/opt", c.opt_mode), 0);
  return nullptr;
}

class CopyFolderWay : public Launcher, public testing::WithParamInterface<FolderWay> {};

TEST_P(CopyFolderWay, IsFollowedAndJudgedFolderByFolder) {
  const FolderWay& c = GetParam();
  Repository repository;
  repository.ServeTool();
  if (const char* reason = LayOut(c)) GTEST_SKIP() << reason;
  child::Outcome outcome = RunLauncher({"x"});
  if (!c.refused) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, ToolOutput({"x"}));
  } else {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "ERROR: " + std::string(c.refused) +
                               " must be owned by root and not writable by group or others\n");
  }
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(repository.hits(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, CopyFolderWay,
    testing::Values(
        FolderWay{"opt writable by others", 0777, nullptr, 0, nullptr, "/opt"},
        FolderWay{"a link planted in an opt writable by others", 0777, "/opt/planted", 1000,
                  nullptr, "/opt"},
        FolderWay{"a link to a folder of another user", 0755, "/opt/planted", 0, nullptr,
                  "/opt/planted"},
        FolderWay{"a relative link up and into a folder of another user", 0755, "../opt/./planted",
                  0, nullptr, "/opt/planted"},
        FolderWay{"a link to a root folder inside one others can write", 0755, "/opt/shared/qv", 0,
                  nullptr, "/opt/shared"},
        FolderWay{"the copy a link into a folder of another user", 0755, nullptr, 0,
                  "/opt/planted/tool", "/opt/planted"},
        FolderWay{"a link of another user in a sticky opt writable by all", 01777, "/opt/real",
                  1000, nullptr, "/opt/quorvane"},
        FolderWay{"a link to a root-only folder", 0755, "/opt/real", 0, nullptr, nullptr},
        FolderWay{"a relative link to a root-only folder", 0755, "real", 0, nullptr, nullptr},
        FolderWay{"a link to a root-only folder under the sticky tmp", 0755, "@", 0, nullptr,
                  nullptr},
        FolderWay{"a sticky opt writable by all", 01777, nullptr, 0, nullptr, nullptr},
        FolderWay{"the copy a link to a root-only file", 0755, nullptr, 0, "/opt/real/tool",
                  nullptr}),
    [](const testing::TestParamInfo<FolderWay>& info) { return TestNameOf(info.param.name); });

// A refresh through a link of root's to a root-only folder puts the copy in
// that folder and runs it.
TEST_F(Launcher, RefreshThroughALinkToARootOnlyFolderKeepsWorking) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(mkdir("/opt/real", 0755), 0);
  ASSERT_EQ(rmdir("/opt/quorvane"), 0);
  ASSERT_EQ(symlink("real", "/opt/quorvane"), 0);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
  EXPECT_EQ(sandbox::ReadFile("/opt/real/.fwick"), kSampleTool);
  ExpectFetchedCopy();
}

// Starts the launcher traced, its standard output and error in files, and
// calls swap when it first enters a system call that starts a process:
// with a fresh copy, the start of the tool, after the copy was judged. The
// launcher then goes on untraced. Returns its outcome.
child::Outcome RunLauncherSwappingAtTheStart(const std::vector<std::string>& args, void (*swap)()) {
  const std::string out_path = sandbox::Scratch() + "/traced.out";
  const std::string err_path = sandbox::Scratch() + "/traced.err";
  std::vector<std::string> argv_text{QV_FERROWICK_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ScopedFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ScopedFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  child::RequireSingleThreaded("a traced launcher");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out.get(), STDOUT_FILENO) < 0 || dup2(err.get(), STDERR_FILENO) < 0 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);  // stopped after its exec
  EXPECT_TRUE(WIFSTOPPED(status));
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool swapped = false;
  int signal_to_pass = 0;
  while (!swapped) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) break;
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal_to_pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    long nr = static_cast<long>(info.entry.nr);
    bool starts_a_process = nr == SYS_clone || nr == SYS_clone3;
#ifdef SYS_vfork
    starts_a_process = starts_a_process || nr == SYS_vfork || nr == SYS_fork;
#endif
    if (!starts_a_process) continue;
    swap();
    swapped = true;
    EXPECT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << strerror(errno);
  }
  EXPECT_TRUE(swapped) << "the launcher started no process";
  child::Outcome outcome;
  outcome.status = WaitFor(pid);
  outcome.out = sandbox::ReadFile(out_path);
  outcome.err = sandbox::ReadFile(err_path);
  return outcome;
}

// The file judged is the file run: another file renamed over the copy after
// the start has judged it, before the tool starts, is not what runs.
TEST_F(Launcher, CopySwappedBetweenItsCheckAndItsStartIsNotRun) {
  Repository repository;
  repository.ServeTool();
  // A program that is no script, so that it is run through the descriptor
  // the start judged: echo, which writes its arguments.
  ASSERT_EQ(sandbox::Shell(std::string("cp /bin/echo ") + kCopy), 0);
  ASSERT_EQ(chmod(kCopy, 0755), 0);
  sandbox::WriteFile("/opt/quorvane/another", "#!/bin/sh\necho another file\n", 0755);
  child::Outcome outcome = RunLauncherSwappingAtTheStart(
      {"the judged file"}, [] { ASSERT_EQ(rename("/opt/quorvane/another", kCopy), 0); });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "the judged file\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sandbox::ReadFile(kCopy), "#!/bin/sh\necho another file\n");  // swapped indeed
  EXPECT_EQ(repository.hits(), 0);
}

TEST_F(Launcher, ToolThatCannotStartIsReported) {
  struct Case {
    const char* name;
    std::string served;  // "" when a fresh copy is placed instead
    std::string placed;
    unsigned mode;
    std::string out;
  } cases[] = {
      {"copy without execute permission", "", kSampleTool, 0644,
       "ERROR: Unable to run /opt/quorvane/.fwick: Permission denied\n"},
      {"interpreter missing", "", "#!/nonexistent/sh\n", 0755,
       "ERROR: Unable to run /opt/quorvane/.fwick: No such file or directory\n"},
      {"copy put there that is no program", "", "not a program\n", 0755,
       "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n"},
      {"fetched program for another machine", "\x7f" "ELF\x01\x01\x01 not for this one", "", 0,
       std::string(kDownloading) + kBlank +
           "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeTool(c.served.empty() ? kSampleTool : c.served);
    if (!c.placed.empty()) PlaceCopy(c.placed, 60, c.mode);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.out);
  }
}

TEST_F(Launcher, EightConcurrentStartsMakeOneDownload) {
  // The body arrives slowly so that every launcher finds the stale copy.
  Repository repository;
  repository.server->http().Get(
      BuildPath(reg_common::arm_check()),
      [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Checksum-Sha256", Sha256Hex(kSampleTool));
        res.set_content_provider(kSampleTool.size(), "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   size_t half = kSampleTool.size() / 2;
                                   if (offset > 0)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                   size_t end = offset == 0 ? half : kSampleTool.size();
                                   sink.write(kSampleTool.data() + offset, end - offset);
                                   return true;
                                 });
      });
  repository.server->Start();
  PlaceCopy(kOldTool, 2 * kDay);

  std::vector<Background> launchers;
  for (int i = 0; i < 8; ++i) launchers.push_back(StartLauncher({"run " + std::to_string(i)}));
  int downloads_shown = 0;
  for (int i = 0; i < 8; ++i) {
    std::string out = ReadUntil(launchers[i].out.get(), "");
    EXPECT_EQ(WaitFor(launchers[i].pid), 0);
    std::string tool = ToolOutput({"run " + std::to_string(i)});
    if (out == kDownloading + std::string(kBlank) + tool) {
      ++downloads_shown;
    } else {
      EXPECT_EQ(out, tool) << "launcher " << i;
    }
  }
  EXPECT_EQ(repository.hits(), 1);
  EXPECT_EQ(downloads_shown, 1);
  ExpectFetchedCopy();
}

TEST_F(Launcher, TerminationSignalsArePassedOnAndInterruptsIgnored) {
  const std::string tool =
      "#!/bin/sh\n"
      "sleep 30 >/dev/null 2>&1 &\n"
      "sleeper=$!\n"
      "for sig in INT QUIT TERM HUP; do\n"
      "  trap \"echo got $sig; kill $sleeper; exit 0\" $sig\n"
      "done\n"
      "echo ready\n"
      "wait $sleeper\n";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PlaceCopy(tool, 60);
    Background launcher = StartLauncher();
    std::string out = ReadUntil(launcher.out.get(), "ready\n");
    ASSERT_EQ(out, "ready\n");
    // The terminal sends these to the whole group; the launcher itself
    // does not stop for them, nor pass them on.
    kill(launcher.pid, SIGINT);
    kill(launcher.pid, SIGQUIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(launcher.pid, sig);
    out = ReadUntil(launcher.out.get(), "", out);
    EXPECT_EQ(WaitFor(launcher.pid), 0);
    EXPECT_EQ(out, std::string("ready\ngot ") + (sig == SIGTERM ? "TERM" : "HUP") + "\n");
  }
}

TEST_F(Launcher, ToolStartsWithTheCallersSignalStateAndNothingBlocked) {
  // The standard signals (1 to 31) of a mask line of /proc/<pid>/status.
  // glibc's posix_spawn leaves its two internal signals ignored in every
  // child it starts, so those bits are not compared.
  auto standard = [](const std::string& status, const std::string& name) {
    size_t at = status.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << name;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
  };
  std::string own = sandbox::ReadFile("/proc/self/status");
  PlaceCopy("#!/bin/sh\nexec cat /proc/self/status\n", 60);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(standard(outcome.out, "SigBlk"), 0u);
  EXPECT_EQ(standard(outcome.out, "SigCgt"), 0u);
  EXPECT_EQ(standard(outcome.out, "SigIgn"), standard(own, "SigIgn"));
}

// The mask of the standard signals (1 to 31) with the given numbers, as a
// mask line of /proc/<pid>/status shows them.
unsigned long long SignalBits(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int sig : signals) bits |= 1ull << (sig - 1);
  return bits;
}

// The standard signals of the mask line name ("SigIgn", ...) of a
// /proc/<pid>/status text. glibc's posix_spawn leaves its two internal
// signals ignored in every child it starts; they are above 31.
unsigned long long StandardSignals(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":\t");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16) & 0x7fffffffull;
}

// env starts the launcher with signals ignored or blocked, as nohup, a
// shell's background job or a service manager may; the tool starts with the
// same, and with SIGCHLD ignored the launcher still waits for its end.
TEST_F(Launcher, ToolStartsWithTheSignalsIgnoredOrBlockedAtTheLaunchersStart) {
  struct Case {
    const char* name;
    std::string env_option;
    std::vector<int> ignored;
    std::vector<int> blocked;
  } cases[] = {
      {"SIGCHLD ignored", "--ignore-signal=CHLD", {SIGCHLD}, {}},
      {"SIGTERM ignored", "--ignore-signal=TERM", {SIGTERM}, {}},
      {"SIGHUP ignored, as under nohup", "--ignore-signal=HUP", {SIGHUP}, {}},
      {"SIGINT and SIGQUIT ignored, as for a background job", "--ignore-signal=INT,QUIT",
       {SIGINT, SIGQUIT}, {}},
      {"SIGTERM and SIGCHLD blocked", "--block-signal=TERM,CHLD", {}, {SIGTERM, SIGCHLD}},
  };
  unsigned long long own_ignored =
      StandardSignals(sandbox::ReadFile("/proc/self/status"), "SigIgn");
  // The tool is cat itself: a shell would put SIGCHLD back at its default.
  const std::string cat = sandbox::ReadFile("/bin/cat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceCopy(cat, 60);
    child::Outcome outcome =
        child::Exec({"/usr/bin/env", c.env_option, QV_FERROWICK_PATH, "/proc/self/status"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - 1), "\n");
    EXPECT_EQ(StandardSignals(outcome.out, "SigIgn"), own_ignored | SignalBits(c.ignored));
    EXPECT_EQ(StandardSignals(outcome.out, "SigBlk"), SignalBits(c.blocked));
    EXPECT_EQ(StandardSignals(outcome.out, "SigCgt"), 0u);
  }
}

// A tool that writes "ready", then waits for one of the four signals, writes
// "got" and its name once and ends with status 0. env puts every signal back
// at its default first, so that its traps hold also for one ignored when the
// launcher started.
const std::string kTrappingTool =
    "#!/usr/bin/env -S --default-signal /bin/sh\n"
    "sleep 30 >/dev/null 2>&1 &\n"
    "sleeper=$!\n"
    "for sig in INT QUIT TERM HUP; do\n"
    "  trap \"trap '' INT QUIT TERM HUP; echo got $sig; kill $sleeper; exit 0\" $sig\n"
    "done\n"
    "echo ready\n"
    "wait $sleeper\n";

// A signal the launcher was started ignoring is neither passed on nor ends
// it, and a SIGCHLD that is not the tool's end does not end the wait.
TEST_F(Launcher, TerminationSignalsArePassedOnWhateverTheLauncherWasStartedIgnoring) {
  struct Case {
    const char* name;
    std::vector<std::string> env_options;
    int stray;   // sent first, and must change nothing (0: none)
    int ending;  // then sent, passed on: it ends the tool
  } cases[] = {
      {"SIGTERM ignored", {"--ignore-signal=TERM"}, SIGTERM, SIGHUP},
      {"SIGHUP ignored, as under nohup", {"--ignore-signal=HUP"}, SIGHUP, SIGTERM},
      {"SIGCHLD ignored", {"--ignore-signal=CHLD"}, 0, SIGTERM},
      {"a SIGCHLD while the tool runs", {}, SIGCHLD, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceCopy(kTrappingTool, 60);
    std::vector<std::string> wrapper{"/usr/bin/env"};
    wrapper.insert(wrapper.end(), c.env_options.begin(), c.env_options.end());
    Background launcher = StartLauncher({}, wrapper);
    std::string out = ReadUntil(launcher.out.get(), "ready\n");
    ASSERT_EQ(out, "ready\n");
    if (c.stray != 0) {
      kill(launcher.pid, c.stray);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(launcher.pid, c.ending);
    out = ReadUntil(launcher.out.get(), "", out);
    EXPECT_EQ(WaitFor(launcher.pid), 0);
    EXPECT_EQ(out, std::string("ready\ngot ") + (c.ending == SIGTERM ? "TERM" : "HUP") + "\n");
  }
}

// SIGTERM sent without a pause until the launcher has ended: it is passed
// on, the tool's end is still seen, and none that comes after it ends the
// launcher.
TEST_F(Launcher, StreamOfSigtermIsPassedOnAndTheLauncherStillEndsWithStatusZero) {
  PlaceCopy(kTrappingTool, 60);
  Background launcher = StartLauncher();
  std::string out = ReadUntil(launcher.out.get(), "ready\n");
  ASSERT_EQ(out, "ready\n");
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(launcher.pid, &status, WNOHANG)) == 0) kill(launcher.pid, SIGTERM);
  ASSERT_EQ(ended, launcher.pid);
  EXPECT_EQ(child::DecodeStatus(status), 0);
  EXPECT_EQ(ReadUntil(launcher.out.get(), "", out), "ready\ngot TERM\n");
}

// A signal that ends the launcher during a fetch, one it cannot catch
// included, leaves nothing of the fetch: the file it streams into has no
// name until it is whole.
TEST_F(Launcher, SignalDuringTheFetchLeavesNothing) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    sandbox::ResetFolders();
    // Half the body comes at once, the rest never: the launcher is stopped
    // in between (the server's process ends with the repository).
    Repository repository;
    repository.ServeHalfThenStall();
    Background launcher = StartLauncher();
    std::string out = ReadUntil(launcher.out.get(), kDownloading);
    ASSERT_TRUE(WaitForFetchUnderWay(&repository, launcher.pid));
    EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick.lock"});
    kill(launcher.pid, sig);
    EXPECT_EQ(WaitFor(launcher.pid), -sig);
    EXPECT_EQ(ReadUntil(launcher.out.get(), "", out), kDownloading);
    EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick.lock"});
  }
}

TEST_F(Launcher, ProgressIsDrawnOnATerminal) {
  Repository repository;
  repository.ServeTool();
  child::Options options;
  options.stdout_to_pty = true;
  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0);
  const std::string first = "Downloading latest version before executing\r\n\r";
  EXPECT_EQ(outcome.out.substr(0, first.size()), first);
  EXPECT_NE(outcome.out.find("100% "), std::string::npos) << outcome.out;
  const std::string last = " \r\n/opt/quorvane/.fwick\r\ndone\r\n";
  ASSERT_GE(outcome.out.size(), last.size());
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - last.size()), last);
}

TEST(LauncherSignals, SignalsIgnoredAtTheStartAreLeftToTheKernelButSigchld) {
  struct Case {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> taken;
  } cases[] = {
      {"none ignored", {}, {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"SIGTERM ignored", {SIGTERM}, {SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"SIGHUP ignored", {SIGHUP}, {SIGTERM, SIGINT, SIGQUIT, SIGCHLD}},
      {"the interrupts ignored", {SIGINT, SIGQUIT}, {SIGTERM, SIGHUP, SIGCHLD}},
      {"SIGCHLD ignored, taken all the same", {SIGCHLD}, {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"all ignored", {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}, {SIGCHLD}},
      {"another signal ignored", {SIGUSR1}, {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int sig : c.ignored) sigaddset(&ignored, sig);
    sigset_t taken = ferrowick::ToolRunSignals(ignored);
    std::vector<int> members;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&taken, sig) == 1) members.push_back(sig);
    std::vector<int> expected = c.taken;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members, expected);
  }
}

// The launcher and its download module copied into a scratch tree laid out
// as the build tree is, so that the module's owner and mode are the test's.
struct LauncherTree {
  std::string launcher;
  std::string module;  // the path as the launcher computes it
};

LauncherTree CopyLauncherTree(unsigned module_mode) {
  const std::string built = QV_FERROWICK_PATH;
  const std::string built_module =
      built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  const std::string bin = sandbox::Scratch() + "/tree/bin";
  LauncherTree tree{bin + "/ferrowick", bin + "/" FERROWICK_MODULE_PATH};
  EXPECT_EQ(sandbox::Shell("rm -rf " + sandbox::Scratch() + "/tree && mkdir -p " + bin +
                           " && mkdir -p \"$(dirname '" + tree.module + "')\" && cp '" + built +
                           "' '" + tree.launcher + "' && cp '" + built_module + "' '" +
                           tree.module + "'"),
            0);
  EXPECT_EQ(chmod(tree.module.c_str(), module_mode), 0);
  return tree;
}

TEST_F(Launcher, RootOnlyModuleIsLoaded) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(0755);
  child::Outcome outcome = child::Exec({tree.launcher, "x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
}

class UntrustedModule : public Launcher, public testing::WithParamInterface<Untrusted> {};

// Starts the launcher of tree, whose module must be refused before anything
// is fetched, the old copy kept.
void ExpectModuleRefused(const LauncherTree& tree, Repository* repository) {
  child::Outcome outcome = child::Exec({tree.launcher, "x"});
  EXPECT_EQ(outcome.status, 1);
  const std::string refusal =
      tree.module + " must be owned by root and not writable by group or others\n";
  EXPECT_EQ(outcome.out, kDownloading + ("ERROR: " + refusal));
  EXPECT_EQ(outcome.err, kCause + refusal);
  EXPECT_EQ(repository->hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
}

TEST_P(UntrustedModule, IsNotLoaded) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(c.mode);
  if (!GiveTo(tree.module, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  ExpectModuleRefused(tree, &repository);
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedModule,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0757, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

// A FIFO in the module's place, which no writer will ever open, is refused
// at once as a module that is not a regular file only root can write: the
// refresh does not wait on it with the lock held.
TEST_F(Launcher, FifoInTheModulesPlaceIsRefusedAtOnce) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(0755);
  ASSERT_EQ(unlink(tree.module.c_str()), 0);
  ASSERT_EQ(mkfifo(tree.module.c_str(), 0644), 0);
  ExpectModuleRefused(tree, &repository);
}

// The refresh state.

// A copy fetched two days ago and the state the launcher left for it.
void PlaceKnownCopy(const Validators& validators = kValidators) {
  PlaceCopy(kSampleTool, 2 * kDay);
  sandbox::WriteFile(kState, StateText(validators, StatOf(kCopy)), 0600);
}

TEST_F(Launcher, FullRefreshKeepsTheValidatorsAndTheCopysIdentity) {
  struct Case {
    const char* name;
    Validators validators;
  } cases[] = {
      {"ETag and Last-Modified", kValidators},
      {"a quoted ETag", {"\"9f2c4e7a\"", {}}},
      {"Last-Modified alone", {{}, kValidators.last_modified}},
      {"no validators", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeWithValidators(kSampleTool, c.validators);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    ExpectFetchedCopy();
    ExpectStateFor(c.validators);
  }
}

// A build the repository has not changed since the copy was fetched: the
// refresh sends the copy's validators exactly as they came, the 304 moves
// no body (the whole answer would now be another build), and the copy, its
// time renewed, runs; standard output is a refresh's.
TEST_F(Launcher, UnchangedBuildIsRenewedThroughA304) {
  struct Case {
    const char* name;
    Validators validators;
  } cases[] = {
      {"ETag and Last-Modified", kValidators},
      {"ETag alone", {kValidators.etag, {}}},
      {"Last-Modified alone", {{}, kValidators.last_modified}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    {
      Repository first;
      first.ServeWithValidators(kSampleTool, c.validators);
      child::Outcome fetched = RunLauncher();
      ASSERT_EQ(fetched.status, 0) << fetched.err;
      ASSERT_EQ(first.builds().size(), 1u);
      EXPECT_EQ(Conditions(first.builds()[0]), "|");
    }
    Repository repository;
    repository.ServeWithValidators(kNewTool, c.validators);
    AgeKnownCopy(2 * kDay);
    struct stat before = StatOf(kCopy);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    std::vector<HttpsServer::Request> requests = repository.builds();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Conditions(requests[0]), c.validators.etag.value_or("") + "|" +
                                           c.validators.last_modified.value_or(""));
    EXPECT_EQ(StatOf(kCopy).st_ino, before.st_ino);
    ExpectFetchedCopy();  // the same bytes, mode 0755, the time renewed
    ExpectStateFor(c.validators);
  }
}

// A 304 renews the copy's modification time, which moves its change time:
// the state is written anew for the copy's new identity, with the newer
// validators when the 304 names them, so that the next refresh still knows
// the copy. Nothing else gets a name in /opt/quorvane, the file made ready
// for a body that did not come included, but the lock file, which a first
// refresh makes.
TEST_F(Launcher, A304KeepsTheCopysNewIdentityAndTheValidatorsItNames) {
  struct Case {
    const char* name;
    std::string etag;
  } cases[] = {
      {"the same ETag", *kValidators.etag},
      {"a new ETag", "4d1c0b7e55e8a1b6f3d2c4e7ab31d0c55e9f2c4e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    const ino_t state_inode = StatOf(kState).st_ino;
    const timespec change_time = StatOf(kCopy).st_ctim;
    Repository repository;
    repository.server->http().Get(BuildPath(reg_common::arm_check()),
                                  [etag = c.etag](const httplib::Request&, httplib::Response& res) {
                                    res.set_header("ETag", etag);
                                    res.status = 304;
                                  });
    repository.server->Start();
    FolderWatch watch;
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_NE(StatOf(kState).st_ino, state_inode);
    EXPECT_NE(ChangeTimeText(StatOf(kCopy).st_ctim), ChangeTimeText(change_time));
    ExpectStateFor({c.etag, kValidators.last_modified});
    EXPECT_EQ(watch.Appeared(),
              (std::set<std::string>{".fwick.lock", "<temporary>", ".fwick.state"}));
  }
}

TEST_F(Launcher, FailedConditionalRefreshKeepsTheCopyAndTheState) {
  PlaceKnownCopy();
  const std::string state = sandbox::ReadFile(kState);
  struct stat before = StatOf(kCopy);
  Repository repository;
  repository.server->http().Get(BuildPath(reg_common::arm_check()),
                                [](const httplib::Request&, httplib::Response& res) {
                                  res.status = 503;
                                  res.set_content("maintenance", "text/plain");
                                });
  repository.server->Start();
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err.rfind(kCause, 0), 0u) << outcome.err;
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]),
            *kValidators.etag + "|" + *kValidators.last_modified);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(Seconds(StatOf(kCopy).st_mtim), Seconds(before.st_mtim));
  EXPECT_EQ(sandbox::ReadFile(kState), state);
}

// A change of the copy where it lies that leaves its device and size as
// they were, and its inode too where the file system hands a freed one out
// again (ext4 does; tmpfs does not), its modification time then set back
// as someone who wants it refreshed would; name says which.
struct InPlaceChange {
  const char* name;
  std::function<void()> change;
};

// The copy as the launcher knows it, changed in place: each change must
// move the copy's change time, which the identity holds.
std::vector<InPlaceChange> InPlaceChanges() {
  return {
      {"written over in place, its size kept (dd conv=notrunc)",
       [] {
         ASSERT_EQ(sandbox::Shell("printf 'echo swapped' | dd of=/opt/quorvane/.fwick bs=1 "
                                  "seek=10 conv=notrunc status=none"),
                   0);
         SetAge(kCopy, 2 * kDay);
       }},
      {"removed, and a file of the same size copied in its place",
       [] {
         const std::string other = sandbox::Scratch() + "/same-size";
         std::string same_size = kSampleTool;
         same_size.replace(same_size.find("done"), 4, "gone");
         sandbox::WriteFile(other, same_size, 0755);
         ASSERT_EQ(unlink(kCopy), 0);
         ASSERT_EQ(sandbox::Shell("cp " + other + " /opt/quorvane/.fwick"), 0);
         SetAge(kCopy, 2 * kDay);
       }},
      {"its mode set again, as it was: the change time alone moves",
       [] { ASSERT_EQ(chmod(kCopy, 0755), 0); }},
      {"its modification time set back further", [] { SetAge(kCopy, 3 * kDay); }},
  };
}

// Makes change to the copy in place, and checks that it kept the copy's
// device and size and moved its change time (on a file system whose times
// are too coarse for that, the case cannot show anything).
void ChangeInPlace(const InPlaceChange& change) {
  const struct stat before = StatOf(kCopy);
  change.change();
  const struct stat after = StatOf(kCopy);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_NE(ChangeTimeText(after.st_ctim), ChangeTimeText(before.st_ctim))
      << "the change left the copy's change time as it was";
}

// A refresh of the copy that PlaceKnownCopy left, spoiled since, from a
// repository that has kNewTool with kValidators: conditional, answered with
// a 304, or a full fetch without conditional headers; the state is then
// the new copy's either way.
void ExpectRefreshOfKnownCopy(bool conditional) {
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(repository.builds().size(), 1u);
  if (conditional) {
    EXPECT_EQ(Conditions(repository.builds()[0]),
              *kValidators.etag + "|" + *kValidators.last_modified);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  } else {
    EXPECT_EQ(Conditions(repository.builds()[0]), "|");
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  }
  ExpectStateFor(kValidators);
}

// The state describes the copy it was written for, and is believed only
// when nobody but root can have written it: anything else makes the refresh
// a full one, without conditional headers, and the state is replaced.
TEST_F(Launcher, CopyOrStateNotAsLeftGivesAFullFetch) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool conditional;
  } cases[] = {
      {"both as left: the conditional refresh", [] {}, true},
      {"no state", [] { unlink(kState); }, false},
      {"a state that is none", [] { sandbox::WriteFile(kState, "fwick state\n", 0600); }, false},
      {"a state of another version",
       [] {
         std::string text = sandbox::ReadFile(kState);
         sandbox::WriteFile(kState, "fwick-state 3" + text.substr(text.find('\n')), 0600);
       },
       false},
      {"a state of the first version, whose identity had no change time",
       [] {
         std::string text = sandbox::ReadFile(kState);
         text.erase(text.find("change-time "));
         sandbox::WriteFile(kState, "fwick-state 1" + text.substr(text.find('\n')), 0600);
       },
       false},
      {"the copy replaced by hand",
       [] {
         sandbox::WriteFile(kCopy, kSampleTool, 0755);
         SetAge(kCopy, 2 * kDay);
       },
       false},
      {"the copy changed in place",
       [] {
         ScopedFd copy(open(kCopy, O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_EQ(write(copy.get(), "#\n", 2), 2);
         SetAge(kCopy, 2 * kDay);
       },
       false},
      {"a state that is a symbolic link to a good one",
       [] {
         ASSERT_EQ(rename(kState, "/opt/quorvane/kept-state"), 0);
         ASSERT_EQ(symlink("kept-state", kState), 0);
       },
       false},
      {"a FIFO in the state's place",
       [] {
         unlink(kState);
         ASSERT_EQ(mkfifo(kState, 0600), 0);
       },
       false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const InPlaceChange& change : InPlaceChanges())
    all.push_back({change.name, [change] { ChangeInPlace(change); }, false});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    c.spoil();
    ExpectRefreshOfKnownCopy(c.conditional);
  }
}

// /opt/quorvane on an ext4 file system of its own, made in a file of the
// scratch folder and mounted through a loop device, for as long as it
// lives: a file system that hands a freed inode out again, as tmpfs does
// not.
class Ext4Folder {
 public:
  Ext4Folder() {
    const std::string image = sandbox::Scratch() + "/ext4.img";
    // Inodes of 256 bytes, which hold times to the nanosecond.
    if (sandbox::Shell("truncate -s 16M " + image + " && mkfs.ext4 -q -F -I 256 " + image +
                       " >/dev/null 2>&1") != 0) {
      reason_ = "mkfs.ext4 cannot make a file system here";
      return;
    }
    if (sandbox::Shell("mount -o loop " + image + " /opt/quorvane 2>/dev/null") != 0) {
      reason_ = "cannot mount a file system through a loop device here";
      return;
    }
    mounted_ = true;
  }
  ~Ext4Folder() {
    if (mounted_) umount2("/opt/quorvane", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  bool mounted_ = false;
  std::string reason_;
};

// On ext4 a copy removed and another of its size copied in its place takes
// the freed inode: device, inode and size all match, and only the change
// time tells the file from the copy the state describes.
TEST_F(Launcher, CopyChangedInPlaceOnExt4GivesAFullFetch) {
  Ext4Folder folder;
  if (!folder.mounted()) GTEST_SKIP() << folder.reason();
  for (const InPlaceChange& change : InPlaceChanges()) {
    SCOPED_TRACE(change.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    const ino_t inode = StatOf(kCopy).st_ino;
    ChangeInPlace(change);
    EXPECT_EQ(StatOf(kCopy).st_ino, inode);
    ExpectRefreshOfKnownCopy(false);
  }
}

class UntrustedState : public Launcher, public testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedState, IsIgnoredAndReplaced) {
  const Untrusted& c = GetParam();
  PlaceKnownCopy();
  ASSERT_EQ(chmod(kState, c.mode), 0);
  if (!GiveTo(kState, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]), "|");
  ExpectFetchedCopy(kNewTool);
  ExpectStateFor(kValidators);
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedState,
                         testing::Values(Untrusted{"group-writable", 0620, 0},
                                         Untrusted{"writable by others", 0602, 0},
                                         Untrusted{"owned by another user", 0600, 1000}),
                         CaseName);

// The timestamp of the last release signature accepted outlives the copy it
// came with: a full refresh keeps it in the new state.
TEST_F(Launcher, FullRefreshKeepsTheLastSignatureTimestamp) {
  PlaceCopy(kSampleTool, 2 * kDay);
  sandbox::WriteFile(
      kState, "fwick-state 1\ndevice 1\ninode 1\nsize 1\nsignature-timestamp 1700000000\n", 0600);
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  EXPECT_EQ(sandbox::ReadFile(kState),
            StateText(kValidators, StatOf(kCopy)) + "signature-timestamp 1700000000\n");
}

// A state that cannot be stored does not fail the refresh: the copy is in
// place and runs, and a note on standard error says why.
TEST_F(Launcher, StateThatCannotBeStoredIsNotedAndTheToolRuns) {
  ASSERT_EQ(mkdir(kState, 0700), 0);
  sandbox::WriteFile(std::string(kState) + "/inside", "x", 0600);
  Repository repository;
  repository.ServeWithValidators(kSampleTool, kValidators);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, "ferrowick: Unable to store /opt/quorvane/.fwick.state: Is a directory\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.state"}));
}

// A fresh start reads nothing of the refresh state.
TEST_F(Launcher, FreshStartLeavesTheStateUnread) {
  PlaceKnownCopy();
  SetAge(kCopy, 60);
  ASSERT_EQ(chmod(kState, 0), 0);
  timespec old_access[2] = {FromSeconds(1e9), FromSeconds(1e9)};
  ASSERT_EQ(utimensat(AT_FDCWD, kState, old_access, 0), 0);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, ToolOutput());
  EXPECT_EQ(StatOf(kState).st_atim.tv_sec, 1000000000);
}

// Standard streams and temporary files.

// Started with standard streams closed, the launcher opens them on
// /dev/null before anything else: its temporary file once became
// descriptor 1, and the line holding one blank went into the copy.
TEST_F(Launcher, ClosedStandardStreamsAreOpenedOnDevNull) {
  const std::string record = sandbox::Scratch() + "/streams";
  const std::string tool =
      "#!/bin/sh\nexec 9>" + record +
      "\nfor fd in 0 1 2; do link=$(readlink /proc/$$/fd/$fd); echo \"$link\" >&9; done\n";
  struct Case {
    const char* name;
    std::set<int> closed;
  } cases[] = {
      {"standard output", {1}},
      {"standard input", {0}},
      {"all three", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    unlink(record.c_str());
    Repository repository;
    repository.ServeTool(tool);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string expected;
    std::vector<std::string> open_paths;
    for (int fd = 0; fd <= 2; ++fd) {
      std::string path = sandbox::Scratch() + "/stream-" + std::to_string(fd);
      if (c.closed.count(fd) > 0) {
        posix_spawn_file_actions_addclose(&actions, fd);
        path = "/dev/null";
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_RDWR | O_CREAT | O_TRUNC,
                                         0600);
      }
      expected += path + "\n";
    }
    char* argv[] = {const_cast<char*>(QV_FERROWICK_PATH), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(WaitFor(pid), 0);
    ExpectFetchedCopy(tool);
    EXPECT_EQ(sandbox::ReadFile(record), expected);
  }
}

// Where /opt/quorvane has no unnamed files (a FUSE view), the fetch goes to
// a temporary name instead. A launcher killed during a fetch (nothing can
// remove that file) leaves the old copy and the file; the next refresh
// removes the file, and puts its own in place as usual.
TEST_F(Launcher, TemporaryFileOfAKilledLauncherIsSweptAtTheNextRefresh) {
  fuse_view::View view("/opt/quorvane");
  if (!view.mounted()) GTEST_SKIP() << "no folder without unnamed files: " << view.reason();
  PlaceCopy(kOldTool, 2 * kDay);
  // bindfs drops a modification time that comes with the access time left
  // as it is (UTIME_OMIT), as SetAge sends it: both are set here.
  timespec old = FromSeconds(Seconds(Now()) - 2 * kDay);
  timespec times[2] = {old, old};
  ASSERT_EQ(utimensat(AT_FDCWD, kCopy, times, 0), 0);
  {
    Repository stalling;
    stalling.ServeHalfThenStall();
    Background launcher = StartLauncher();
    ASSERT_TRUE(WaitForFetchUnderWay(&stalling, launcher.pid));
    ASSERT_EQ(TemporaryFiles().size(), 1u);
    kill(launcher.pid, SIGKILL);
    EXPECT_EQ(WaitFor(launcher.pid), -SIGKILL);
  }
  EXPECT_EQ(TemporaryFiles().size(), 1u);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  Repository repository;
  repository.ServeTool();
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy();  // nothing left beside it
}

// Only regular files of the launcher's temporary names go, at a refresh and
// not on the fast path; links are not followed, and nothing else is touched.
TEST_F(Launcher, SweepRemovesOnlyTheLaunchersTemporaryFiles) {
  const std::string folder = "/opt/quorvane/";
  const std::string target = sandbox::Scratch() + "/link-target";
  sandbox::WriteFile(target, "kept\n", 0600);
  const std::vector<std::string> stale = {".fwick.new-Ab3dE9", ".fwick.state.new-zZ9yY8",
                                          ".fwick.minisig.new-Qw3rT9"};
  for (const std::string& name : stale) sandbox::WriteFile(folder + name, "partial", 0600);
  for (const char* name : {".fwick.new-Ab3dE", ".fwick.new-Ab3dE90", ".fwick.new-Ab3d_9", "notes"})
    sandbox::WriteFile(folder + name, "other", 0600);
  ASSERT_EQ(symlink(target.c_str(), (folder + ".fwick.new-LINK00").c_str()), 0);
  ASSERT_EQ(mkdir((folder + ".fwick.new-DIR000").c_str(), 0700), 0);
  sandbox::WriteFile(folder + ".fwick.new-DIR000/inside", "other", 0600);
  Repository repository;
  repository.ServeTool();

  PlaceCopy(kSampleTool, 60);
  std::set<std::string> entries = FolderEntries();
  EXPECT_EQ(RunLauncher().status, 0);
  EXPECT_EQ(FolderEntries(), entries);

  SetAge(kCopy, 2 * kDay);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput());
  for (const std::string& name : stale) entries.erase(name);
  entries.insert({".fwick.lock", ".fwick.state"});
  EXPECT_EQ(FolderEntries(), entries);
  EXPECT_EQ(sandbox::ReadFile(target), "kept\n");
  EXPECT_EQ(sandbox::ReadFile(folder + ".fwick.new-DIR000/inside"), "other");
}

// A full disk is a failed refresh like any other: the old copy stays.
TEST_F(Launcher, FullDiskKeepsTheOldCopy) {
  // /opt/quorvane on a file system of its own with room for the old copy
  // but not for the build.
  if (mount("tmpfs", "/opt/quorvane", "tmpfs", 0, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
  struct Unmount {
    ~Unmount() { umount2("/opt/quorvane", MNT_DETACH); }
  } unmount;
  PlaceCopy(kOldTool, 2 * kDay);
  Repository repository;
  repository.ServeTool("#!/bin/sh\n" + std::string(256 * 1024, '#') + "\n");
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err,
            kCause + std::string("Unable to store the download: No space left on device\n"));
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
}

// An artifact repository on the artifact host that writes each answer as
// scripted (answers holds them by path) and drops the connection without
// the TLS close alert.
std::unique_ptr<ScriptedServer> ScriptedRepository(ScriptedServer::Answers answers) {
  static const certs::KeyPair cert =
      sandbox::CertFor(sandbox::kArtifactIp, sandbox::ArtifactHost());
  return std::make_unique<ScriptedServer>(sandbox::kArtifactIp, 443, &cert, std::move(answers));
}

// The answer for the build: status 200, headers, then body.
std::string BuildAnswer(const std::vector<std::string>& headers, const std::string& body) {
  return RawAnswer("200 OK", headers, body);
}

// What a refresh from a lying repository gave: the new copy when cause is
// empty, otherwise the failed refresh with cause on standard error and the
// old copy as it was.
void ExpectRefreshOutcome(const child::Outcome& outcome, const std::string& cause,
                          const std::string& tool = kSampleTool,
                          const std::set<std::string>& extra = {}) {
  if (cause.empty()) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    ExpectFetchedCopy(tool, extra);
    return;
  }
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err, kCause + cause + "\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
}

const char kUnproven[] =
    "Unable to tell whether the download is whole: the answer has neither a Content-Length nor "
    "chunked encoding, and no checksum";

// A build whose end the answer does not frame, cut short or not, is taken
// only when its announced checksum proves it whole; a coded one is refused
// naming its coding; a cause with control characters in it is shown with
// them escaped. The old copy stays in every refusal.
TEST_F(Launcher, BuildThatCannotBeTakenAsSentKeepsTheOldCopy) {
  const std::string half = kSampleTool.substr(0, kSampleTool.size() / 2);
  const std::string length = "Content-Length: " + std::to_string(kNewTool.size());
  struct Case {
    const char* name;
    std::string answer;
    std::string cause;  // "" for a refresh that succeeds
  } cases[] = {
      {"no length framing, cut short", BuildAnswer({"Connection: close"}, half), kUnproven},
      {"no length framing, whole", BuildAnswer({"Connection: close"}, kSampleTool), kUnproven},
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\n\r\n" + kSampleTool, kUnproven},
      {"no length framing, the checksum matches",
       BuildAnswer({"X-Checksum-Sha256: " + Sha256Hex(kSampleTool)}, kSampleTool), ""},
      {"no length framing, cut short, the whole build's checksum",
       BuildAnswer({"X-Checksum-Sha256: " + Sha256Hex(kSampleTool)}, half),
       "Checksum mismatch: expected SHA-256 " + Sha256Hex(kSampleTool) + ", received " +
           Sha256Hex(half)},
      {"coded with gzip unasked", BuildAnswer({length, "Content-Encoding: gzip"}, kNewTool),
       "The answer is coded (Content-Encoding: gzip), though only identity was accepted"},
      {"a coding holding an escape character",
       BuildAnswer({length, "Content-Encoding: \x1b[2Jgzip"}, kNewTool),
       "The answer is coded (Content-Encoding: \\x1b[2jgzip), though only identity was accepted"},
      {"a checksum holding control characters",
       BuildAnswer({length,
                    "X-Checksum-Sha256: 00\x7f\x01"
                    "ff"},
                   kNewTool),
       "Checksum mismatch: expected SHA-256 00\\x7f\\x01ff, received " + Sha256Hex(kNewTool)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    auto repository = ScriptedRepository({{BuildPath(reg_common::arm_check()), c.answer}});
    ExpectRefreshOutcome(RunLauncher({"x"}), c.cause);
  }
}

// A proxy that refuses the tunnel to the repository, or cannot be reached,
// is named in the cause; the old copy stays.
TEST_F(Launcher, ProxyFailureIsNamedInTheCause) {
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  Repository repository;
  repository.ServeTool();
  struct Case {
    const char* proxy;
    const char* cause;
  } cases[] = {
      {"https_proxy=http://127.0.0.1:3128",
       "The proxy refused the connection to the server: it asks for authentication (HTTP status "
       "407)"},
      {"HTTPS_PROXY=http://no-such-proxy.test:3128",
       "The proxy cannot be reached: Could not resolve proxy: no-such-proxy.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    child::Options options;
    options.env_extra = {c.proxy};
    ExpectRefreshOutcome(RunLauncher({"x"}, options), c.cause);
  }
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1"});
  EXPECT_EQ(repository.hits(), 0);
}

// The refresh reads no OpenSSL configuration (this one would break every
// TLS handshake) and writes no TLS key log, whatever the environment says;
// the tool still gets both variables.
TEST_F(Launcher, RefreshReadsNeitherOpensslConfigurationNorKeyLogSetting) {
  const std::string curl = "/usr/bin/curl";
  if (access(curl.c_str(), X_OK) != 0)
    GTEST_SKIP() << curl
                 << " is missing (scripts/setup.sh installs it): without it nothing shows "
                    "that the configuration breaks TLS here";
  const std::string config = sandbox::Scratch() + "/breaks-tls.cnf";
  sandbox::WriteFile(config,
                     "openssl_conf = openssl_init\n"
                     "[openssl_init]\nssl_conf = ssl_section\n"
                     "[ssl_section]\nsystem_default = tls_defaults\n"
                     "[tls_defaults]\nCipherString = eNULL\n"
                     "Ciphersuites = TLS_AES_128_CCM_8_SHA256\n");
  const std::string key_log = sandbox::Scratch() + "/tls-keys";
  const std::string tool = "#!/bin/sh\nprintf '%s|%s\\n' \"$OPENSSL_CONF\" \"$SSLKEYLOGFILE\"\n";
  Repository repository;
  repository.ServeTool(tool);
  const std::string url = "https://" + sandbox::ArtifactHost() + BuildPath(reg_common::arm_check());
  child::Options options;
  options.env_extra = {"OPENSSL_CONF=" + config, "SSLKEYLOGFILE=" + key_log};
  // Both settings work on a program that honours them.
  child::Outcome broken = child::Exec({curl, "-sS", "-o", "/dev/null", url}, options);
  EXPECT_NE(broken.status, 0) << broken.err;
  child::Options key_log_only;
  key_log_only.env_extra = {options.env_extra[1]};
  child::Outcome logged = child::Exec({curl, "-sS", "-o", "/dev/null", url}, key_log_only);
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_TRUE(Exists(key_log));
  ASSERT_EQ(unlink(key_log.c_str()), 0);

  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + config + "|" + key_log + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(Exists(key_log));
  ExpectFetchedCopy(tool);
}

}  // namespace

// Signed releases, against the launcher built with the test keys "a" and
// "b" (tests/CMakeLists.txt); "c" is a key it does not know.

namespace {

#if defined(QV_FERROWICK_SIGNED_PATH)
constexpr char kSignedLauncher[] = QV_FERROWICK_SIGNED_PATH;
constexpr char kKeysDir[] = QV_TEST_KEYS_DIR;
constexpr char kMinisign[] = QV_MINISIGN_PATH;
#else
constexpr char kSignedLauncher[] = "";
constexpr char kKeysDir[] = "";
constexpr char kMinisign[] = "";
#endif

#define SKIP_WITHOUT_SIGNED_LAUNCHER()                                                      \
  if (kSignedLauncher[0] == '\0')                                                           \
  GTEST_SKIP() << "minisign was not found at configure time, so no launcher with test keys " \
                  "was built"

child::Outcome RunSigned(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{kSignedLauncher};
  argv.insert(argv.end(), args.begin(), args.end());
  return child::Exec(argv);
}

// The trusted comment of a release signed at timestamp, for file.
std::string Comment(long timestamp, const std::string& file = "fwick") {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + file;
}

// Signs tool, stored as "fwick" as the repository serves it, with the test
// key key and minisign's options extra (-t, -l); returns the .minisig bytes.
std::string Sign(const std::string& tool, const std::string& key,
                 const std::vector<std::string>& extra) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(kMinisign, std::string(kKeysDir) + "/" + key + ".sec", tool,
                                   "fwick", extra, &signature, &error))
      << error;
  return signature;
}

std::string SignAt(const std::string& tool, long timestamp, const std::string& key = "a") {
  return Sign(tool, key, {"-t", Comment(timestamp)});
}

std::string Hex(const std::string& bytes) {
  return base::HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The state a signed refresh leaves for the copy in place.
std::string SignedStateText(const Validators& validators, long timestamp,
                            const std::string& signature) {
  return StateText(validators, StatOf(kCopy)) + "signature-timestamp " +
         std::to_string(timestamp) + "\nsignature " + Hex(signature) + "\n";
}

// The signature file kept beside a signed copy: signature, root's, mode 0644.
void ExpectKeptSignature(const std::string& signature) {
  EXPECT_EQ(sandbox::ReadFile(kKeptSignature), signature);
  struct stat st {};
  ASSERT_EQ(lstat(kKeptSignature, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A first signed refresh of tool (kSampleTool unless given), signed at
// timestamp, with the validators; the copy is then aged, so that the next
// start refreshes. Sets *signature, when given, to its signature file.
void FetchSignedCopy(long timestamp, std::string* signature = nullptr,
                     const std::string& tool = kSampleTool) {
  Repository first;
  std::string signed_at = SignAt(tool, timestamp);
  first.AddSignature(signed_at);
  first.ServeWithValidators(tool, kValidators);
  child::Outcome fetched = RunSigned();
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  ASSERT_EQ(sandbox::ReadFile(kState), SignedStateText(kValidators, timestamp, signed_at));
  ExpectKeptSignature(signed_at);
  AgeKnownCopy(2 * kDay);
  if (signature) *signature = signed_at;
}

// Offers tool signed at timestamp, which the signed launcher must refuse as
// older than floor, the copy left as it was (or missing, if it was).
void ExpectDowngradeRefused(const std::string& tool, long timestamp, long floor) {
  const std::optional<std::string> copy =
      Exists(kCopy) ? std::optional<std::string>(sandbox::ReadFile(kCopy)) : std::nullopt;
  Repository repository;
  repository.AddSignature(SignAt(tool, timestamp));
  repository.ServeTool(tool);
  child::Outcome outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err, kCause + std::string("signature: timestamp ") + std::to_string(timestamp) +
                             " is older than " + std::to_string(floor) +
                             ", the last accepted: a downgrade, refused\n");
  EXPECT_EQ(Exists(kCopy), copy.has_value());
  if (copy) {
    EXPECT_EQ(sandbox::ReadFile(kCopy), *copy);
  }
}

// Changes the copy where it lies (same file, same size), so that it no
// longer verifies against its signature, and ages it again. The state is
// made to describe the changed copy, as where the file system keeps times
// in whole seconds and the change falls in the second of the launcher's
// own: only the module's check of the copy against its signature can then
// refuse a 304.
void ChangeCopyInPlace() {
  {
    ScopedFd copy(open(kCopy, O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(copy.valid());
    ASSERT_EQ(pwrite(copy.get(), "gone", 4, static_cast<off_t>(kSampleTool.find("done"))), 4);
  }
  AgeKnownCopy(2 * kDay);
}

// The line the launcher writes when the module refused a 304 for a copy
// changed in place and fetched the build whole.
constexpr char kCopyRefused[] =
    "ferrowick: the copy does not verify against its signature: signature: file "
    "signature does not verify; fetching the build whole\n";

}  // namespace

TEST_F(Launcher, SignedBuildIsVerifiedThenRun) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> options;
  } cases[] = {
      {"the first key", "a", {"-t", Comment(1700000000)}},
      {"the second key (either verifies, for a rotation)", "b", {"-t", Comment(1700000000)}},
      {"minisign's default trusted comment", "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    Repository repository;
    std::string signature = Sign(kSampleTool, c.key, c.options);
    repository.AddSignature(signature);
    repository.ServeWithValidators(kSampleTool, kValidators);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    ExpectFetchedCopy(kSampleTool, {".fwick.minisig"});
    ExpectKeptSignature(signature);
    std::string state = sandbox::ReadFile(kState);
    EXPECT_EQ(state.rfind(StateText(kValidators, StatOf(kCopy)) + "signature-timestamp ", 0), 0u)
        << state;
    EXPECT_NE(state.find("\nsignature " + Hex(signature) + "\n"), std::string::npos) << state;
  }
}

// Any fault of the signature fails the refresh as a failed download does:
// the same two lines and status, the old copy in place, and the cause on
// standard error.
TEST_F(Launcher, SignatureFaultFailsTheRefreshAndKeepsTheOldCopy) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  const std::string good = SignAt(kSampleTool, 1700000000);
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("timestamp:1700000000"), 20,
                           "timestamp:1710000000");
  std::string tampered_tool = kSampleTool;
  tampered_tool.replace(tampered_tool.find("done"), 4, "gone");
  std::string oversized = good;
  oversized.insert(oversized.find('\n'), std::string(5000, 'x'));
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // none: the address answers 404
    std::string tool;
    std::string cause;
  } cases[] = {
      {"a tampered build", good, tampered_tool, "signature: file signature does not verify"},
      {"a tampered trusted comment", tampered_comment, kSampleTool,
       "signature: trusted comment signature does not verify"},
      {"a key the launcher does not know", SignAt(kSampleTool, 1700000000, "c"), kSampleTool,
       "signature: unknown key id "},
      {"a signature file cut short", good.substr(0, good.size() / 2), kSampleTool, "signature: "},
      {"an oversized signature file", oversized, kSampleTool,
       "signature: the signature file is larger than 4096 bytes"},
      {"a login page", std::string("<html><body>Sign in</body></html>\n"), kSampleTool,
       "signature: the first line is not an untrusted comment"},
      {"no signature file", std::nullopt, kSampleTool,
       "signature: no signature file (HTTP status 404)"},
      {"a signature for another artifact",
       Sign(kSampleTool, "a", {"-t", Comment(1700000000, "fwick-arm32")}), kSampleTool,
       "signature: signed for fwick-arm32, not fwick"},
      {"the legacy Ed form", Sign(kSampleTool, "a", {"-l", "-t", Comment(1700000000)}), kSampleTool,
       "signature: legacy Ed algorithm refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    Repository repository;
    if (c.signature) repository.AddSignature(*c.signature);
    repository.ServeTool(c.tool);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(outcome.err.rfind(kCause + c.cause, 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock"}));
    // The signature comes first: a build without one is never fetched.
    if (!c.signature) {
      EXPECT_EQ(repository.hits(), 0);
    }
  }
}

TEST_F(Launcher, OlderSignedReleaseIsRefusedAsADowngrade) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  std::string kept;
  FetchSignedCopy(1700000000, &kept);
  const std::string state = sandbox::ReadFile(kState);
  ExpectDowngradeRefused(kNewTool, 1699999999, 1700000000);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(sandbox::ReadFile(kState), state);
  ExpectKeptSignature(kept);
  // The same release again, rebuilt: an equal timestamp is not older.
  Repository repository;
  std::string signature = SignAt(kNewTool, 1700000000);
  repository.AddSignature(signature);
  repository.ServeTool(kNewTool);
  child::Outcome outcome = RunSigned();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText({}, 1700000000, signature));
  ExpectKeptSignature(signature);
}

// A 304 moves no signature: the copy, hashed again, must still verify
// against the one kept for it. The state then keeps the copy's new
// identity, the rest as it was.
TEST_F(Launcher, SignedCopyIsReverifiedOnA304) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  std::string kept;
  FetchSignedCopy(1700000000, &kept);
  struct stat before = StatOf(kCopy);
  Repository repository;
  repository.AddSignature(SignAt(kNewTool, 1710000000));
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]),
            *kValidators.etag + "|" + *kValidators.last_modified);
  EXPECT_EQ(repository.signature_hits(), 0);
  EXPECT_EQ(StatOf(kCopy).st_ino, before.st_ino);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText(kValidators, 1700000000, kept));
  ExpectKeptSignature(kept);
}

// A copy changed where it lies (same file, same size) no longer verifies:
// the 304 is refused and the build fetched whole, its signature checked.
TEST_F(Launcher, CopyChangedInPlaceIsFetchedWholeDespiteA304) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  FetchSignedCopy(1700000000);
  ChangeCopyInPlace();
  struct stat before = StatOf(kCopy);
  Repository repository;
  std::string signature = SignAt(kSampleTool, 1700000000);
  repository.AddSignature(signature);
  repository.ServeWithValidators(kSampleTool, kValidators);
  child::Outcome outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, kCopyRefused);
  std::vector<HttpsServer::Request> requests = repository.builds();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Conditions(requests[0]), *kValidators.etag + "|" + *kValidators.last_modified);
  EXPECT_EQ(Conditions(requests[1]), "|");
  EXPECT_EQ(repository.signature_hits(), 1);
  EXPECT_NE(StatOf(kCopy).st_ino, before.st_ino);
  ExpectFetchedCopy(kSampleTool, {".fwick.minisig"});
  EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText(kValidators, 1700000000, signature));
}

// The build fetched whole after a refused 304 is judged as any other: a
// fault fails the refresh after the line saying why the 304 was refused,
// the copy and its state left as they were.
TEST_F(Launcher, BuildFetchedWholeAfterARefused304IsCheckedToo) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // none: the address answers 404
    std::string cause;
    int build_requests;
  } cases[] = {
      {"no signature file", std::nullopt, "signature: no signature file (HTTP status 404)", 1},
      {"an older release", SignAt(kSampleTool, 1699999999),
       "signature: timestamp 1699999999 is older than 1700000000, the last accepted: a "
       "downgrade, refused",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchSignedCopy(1700000000);
    ChangeCopyInPlace();
    const std::string copy = sandbox::ReadFile(kCopy);
    const std::string state = sandbox::ReadFile(kState);
    Repository repository;
    if (c.signature) repository.AddSignature(*c.signature);
    repository.ServeWithValidators(kSampleTool, kValidators);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(outcome.err, kCopyRefused + std::string(kCause) + c.cause + "\n");
    std::vector<HttpsServer::Request> requests = repository.builds();
    ASSERT_EQ(requests.size(), static_cast<size_t>(c.build_requests));
    EXPECT_EQ(Conditions(requests[0]), *kValidators.etag + "|" + *kValidators.last_modified);
    EXPECT_EQ(sandbox::ReadFile(kCopy), copy);
    EXPECT_EQ(sandbox::ReadFile(kState), state);
    EXPECT_EQ(FolderEntries(),
              (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.state", ".fwick.minisig"}));
  }
}

// A state kept before releases were signed holds no signature: the refresh
// is a full one, checked.
TEST_F(Launcher, StateWithoutASignatureGivesAFullSignedFetch) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  PlaceKnownCopy();
  Repository repository;
  std::string signature = SignAt(kSampleTool, 1700000000);
  repository.AddSignature(signature);
  repository.ServeWithValidators(kSampleTool, kValidators);
  child::Outcome outcome = RunSigned();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]), "|");
  EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText(kValidators, 1700000000, signature));
}

// A signature from more than a day ahead of the clock is refused with its
// own cause and leaves the floor where it was, so that the next honest
// release is taken; one less than a day ahead (a signer's clock that runs
// fast) is taken.
TEST_F(Launcher, SignatureFromTheFutureIsRefusedAndLeavesTheFloor) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  struct Case {
    const char* name;
    long lead;  // seconds ahead of the clock
    bool taken;
  } cases[] = {
      {"a year ahead", 365 * static_cast<long>(kDay), false},
      {"two days ahead", 2 * static_cast<long>(kDay), false},
      {"a day and an hour ahead", static_cast<long>(kDay) + 3600, false},
      {"23 hours ahead", 23 * 3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    std::string kept;
    FetchSignedCopy(1700000000, &kept);
    const std::string state = sandbox::ReadFile(kState);
    const long ahead = static_cast<long>(Now().tv_sec) + c.lead;
    {
      Repository repository;
      const std::string signature = SignAt(kNewTool, ahead);
      repository.AddSignature(signature);
      repository.ServeTool(kNewTool);
      child::Outcome outcome = RunSigned({"x"});
      if (c.taken) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
        EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText({}, ahead, signature));
        continue;
      }
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
      EXPECT_EQ(outcome.err, kCause + std::string("signature: timestamp ") + std::to_string(ahead) +
                                 " is more than a day ahead of the clock, refused\n");
      EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
      EXPECT_EQ(sandbox::ReadFile(kState), state);
      ExpectKeptSignature(kept);
    }
    Repository repository;
    const long now = static_cast<long>(Now().tv_sec);
    const std::string signature = SignAt(kNewTool, now);
    repository.AddSignature(signature);
    repository.ServeTool(kNewTool);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText({}, now, signature));
    ExpectKeptSignature(signature);
  }
}

// No fault of the state lowers the rollback floor: whichever way the state
// is lost, the signature kept beside the copy, checked against the copy
// again, still refuses an older release, and the copy stays. With neither a
// state to trust nor a copy that verifies against its kept signature there
// is no floor, and the older release is taken as a first one would be.
TEST_F(Launcher, StateLostLeavesTheFloorAtTheCopysSignature) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  struct Case {
    const char* name;
    std::function<void()> lose;
    bool refused;
  } cases[] = {
      {"garbage in the state", [] { sandbox::WriteFile(kState, "\x01\x7f not a state\n", 0600); },
       true},
      {"the state cut short",
       [] {
         std::string text = sandbox::ReadFile(kState);
         sandbox::WriteFile(kState, text.substr(0, text.size() / 2), 0600);
       },
       true},
      {"a folder in the state's place",
       [] {
         ASSERT_EQ(unlink(kState), 0);
         ASSERT_EQ(mkdir(kState, 0700), 0);
       },
       true},
      {"a FIFO in the state's place",
       [] {
         ASSERT_EQ(unlink(kState), 0);
         ASSERT_EQ(mkfifo(kState, 0600), 0);
       },
       true},
      {"the state group-writable", [] { ASSERT_EQ(chmod(kState, 0620), 0); }, true},
      {"the state writable by others", [] { ASSERT_EQ(chmod(kState, 0602), 0); }, true},
      {"the state deleted", [] { ASSERT_EQ(unlink(kState), 0); }, true},
      {"the kept signature deleted, the state as it was",
       [] { ASSERT_EQ(unlink(kKeptSignature), 0); }, true},
      {"the copy deleted, the state as it was", [] { ASSERT_EQ(unlink(kCopy), 0); }, true},
      {"no floor: the state and the kept signature deleted",
       [] {
         ASSERT_EQ(unlink(kState), 0);
         ASSERT_EQ(unlink(kKeptSignature), 0);
       },
       false},
      {"no floor: the state and the copy deleted",
       [] {
         ASSERT_EQ(unlink(kState), 0);
         ASSERT_EQ(unlink(kCopy), 0);
       },
       false},
      {"no floor: the state deleted, the copy no longer what was signed",
       [] {
         ASSERT_EQ(unlink(kState), 0);
         sandbox::WriteFile(kCopy, kOldTool, 0755);
         SetAge(kCopy, 2 * kDay);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchSignedCopy(1700000000);
    c.lose();
    if (c.refused) {
      ExpectDowngradeRefused(kNewTool, 1699999999, 1700000000);
      continue;
    }
    Repository repository;
    const std::string older = SignAt(kNewTool, 1699999999);
    repository.AddSignature(older);
    repository.ServeTool(kNewTool);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(sandbox::ReadFile(kState), SignedStateText({}, 1699999999, older));
    ExpectKeptSignature(older);
  }
}

// A disk that fills up while the state is written leaves the state that was
// there, and its floor with it; the new copy's signature, kept before the
// copy was put in place, raises the floor to the new copy's. A release
// between the two floors, which a lost state would let in, is refused.
TEST_F(Launcher, FullDiskDuringTheStateWriteKeepsTheFloor) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  if (mount("tmpfs", "/opt/quorvane", "tmpfs", 0, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
  struct Unmount {
    ~Unmount() { umount2("/opt/quorvane", MNT_DETACH); }
  } unmount;
  FetchSignedCopy(1600000000);
  const std::string state = sandbox::ReadFile(kState);
  // A long trusted comment, so that the state, which holds the signature
  // file in hexadecimal, takes two pages of the file system where the
  // signature file takes one.
  const std::string second =
      Sign(kNewTool, "a", {"-t", Comment(1700000000) + "\tnote:" + std::string(2400, 'n')});
  // Room for the new build and its signature file, a page each, and not
  // for the state.
  struct statvfs fs {};
  ASSERT_EQ(statvfs("/opt/quorvane", &fs), 0);
  ASSERT_GT(fs.f_bavail, 2u);
  sandbox::WriteFile("/opt/quorvane/filler", std::string((fs.f_bavail - 2) * fs.f_frsize, 'f'),
                     0600);
  {
    Repository repository;
    repository.AddSignature(second);
    repository.ServeWithValidators(kNewTool, {"e2", {}});
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(outcome.err,
              "ferrowick: Unable to store /opt/quorvane/.fwick.state: No space left on device\n");
    EXPECT_EQ(sandbox::ReadFile(kState), state);
    ExpectKeptSignature(second);
  }
  ASSERT_EQ(unlink("/opt/quorvane/filler"), 0);
  SetAge(kCopy, 2 * kDay);
  ExpectDowngradeRefused(kOldTool, 1650000000, 1700000000);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
}

// A signature that cannot be kept beside the copy fails the refresh before
// the copy is replaced: the new copy would otherwise outlive its floor.
TEST_F(Launcher, SignatureThatCannotBeKeptFailsTheRefresh) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  PlaceCopy(kOldTool, 2 * kDay);
  ASSERT_EQ(mkdir(kKeptSignature, 0700), 0);
  Repository repository;
  repository.AddSignature(SignAt(kSampleTool, 1700000000));
  repository.ServeTool();
  child::Outcome outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + kFetchFailed);
  EXPECT_EQ(outcome.err,
            kCause + std::string("Unable to store /opt/quorvane/.fwick.minisig: Is a directory\n"));
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.minisig"}));
}

// With signed releases the signature proves a build whole: one whose end
// the answer does not frame is taken when it verifies, and refused when it
// was cut short. Nothing proves the signature file whole, so its end must
// be framed.
TEST_F(Launcher, SignatureProvesABuildWithoutLengthFramingWhole) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  const std::string build_path = BuildPath(reg_common::arm_check());
  const std::string signature = SignAt(kSampleTool, 1700000000);
  const std::string framed_signature =
      BuildAnswer({"Content-Length: " + std::to_string(signature.size())}, signature);
  const std::string unframed = "Connection: close";
  struct Case {
    const char* name;
    std::string build;
    std::string signature;
    std::string cause;  // "" for a refresh that succeeds
  } cases[] = {
      {"a whole build", BuildAnswer({unframed}, kSampleTool), framed_signature, ""},
      {"a build cut short", BuildAnswer({unframed}, kSampleTool.substr(0, 20)), framed_signature,
       "signature: file signature does not verify"},
      {"a signature file without length framing",
       BuildAnswer({"Content-Length: " + std::to_string(kSampleTool.size())}, kSampleTool),
       BuildAnswer({unframed}, signature),
       "signature: cannot fetch https://" + sandbox::ArtifactHost() + build_path +
           ".minisig: the answer has neither a Content-Length nor chunked encoding, so a "
           "signature file cut short would pass for whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    auto repository =
        ScriptedRepository({{build_path, c.build}, {build_path + ".minisig", c.signature}});
    // A signed build that is taken keeps its signature file beside it.
    ExpectRefreshOutcome(RunSigned({"x"}), c.cause, kSampleTool, {".fwick.minisig"});
  }
}

// The download module's C entry, opened as the launcher opens it and called
// directly.

namespace {

// The entry of the module beside the built launcher.
ferrowick_fetch_fn ModuleEntry() {
  const std::string built = QV_FERROWICK_PATH;
  const std::string path = built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  // Never closed, as in the launcher: its libraries register exit handlers.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (!module) return nullptr;
  return reinterpret_cast<ferrowick_fetch_fn>(dlsym(module, FERROWICK_FETCH_SYMBOL));
}

// A call whose every byte is 0xa5, so that any pointer or descriptor read
// from it is bad (a pointer that faults when followed), then version and
// size set as given: the first two words, as in every layout so far.
ferrowick_fetch_call Poisoned(unsigned long first, unsigned long second) {
  ferrowick_fetch_call call;
  std::memset(&call, 0xa5, sizeof call);
  call.version = first;
  call.size = second;
  return call;
}

}  // namespace

// A caller of another layout is refused before anything else of its call
// is read, and nothing of it is written: another version, the same version
// with another size, and a struct of the same size whose fields come in
// another order (the first layout began with its size).
TEST(DownloadModule, ACallOfAnotherLayoutIsRefusedUnread) {
  ferrowick_fetch_fn fetch = ModuleEntry();
  ASSERT_NE(fetch, nullptr);
  constexpr unsigned long kSize = sizeof(ferrowick_fetch_call);
  struct Case {
    const char* name;
    unsigned long first;
    unsigned long second;
  } cases[] = {
      {"an older version", FERROWICK_FETCH_VERSION - 1, kSize},
      {"a later version", FERROWICK_FETCH_VERSION + 1, kSize},
      {"no version", 0, kSize},
      {"this version, a smaller struct", FERROWICK_FETCH_VERSION, kSize - 8},
      {"this version, a larger struct", FERROWICK_FETCH_VERSION, kSize + 8},
      {"the same size, the size first and the version second", kSize, FERROWICK_FETCH_VERSION},
      {"the same size, both first words the size", kSize, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrowick_fetch_call call = Poisoned(c.first, c.second);
    const ferrowick_fetch_call before = call;
    EXPECT_EQ(fetch(&call), FERROWICK_FETCH_MISMATCH);
    EXPECT_EQ(std::memcmp(&call, &before, sizeof call), 0);
  }
}

// A call of this layout is read, and every answer field set: a fetch
// that cannot connect fails with its description, nothing else reported.
TEST(DownloadModule, ACallOfThisLayoutIsAnswered) {
  ferrowick_fetch_fn fetch = ModuleEntry();
  ASSERT_NE(fetch, nullptr);
  ScopedFd file(open(sandbox::Scratch().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid()) << strerror(errno);
  ferrowick_fetch_call call = Poisoned(FERROWICK_FETCH_VERSION, sizeof(ferrowick_fetch_call));
  // Nothing listens on this port in the sandbox's network.
  call.url = "https://127.0.0.1:1/fwick";
  call.fd = file.get();
  call.if_none_match = call.if_modified_since = nullptr;
  call.public_keys = "";
  call.rollback_floor = 0;
  call.copy_fd = -1;
  call.copy_signature = nullptr;
  call.copy_signature_size = 0;
  EXPECT_EQ(fetch(&call), FERROWICK_FETCH_FAILED);
  const std::string error(call.error, strnlen(call.error, sizeof call.error));
  EXPECT_NE(error.find("127.0.0.1 port 1"), std::string::npos) << error;
  EXPECT_EQ(call.not_modified, 0);
  EXPECT_EQ(call.fetched_whole, 0);
  EXPECT_EQ(call.whole_cause[0], '\0');
  EXPECT_EQ(call.has_signature, 0);
  EXPECT_EQ(call.signature_size, 0u);
  EXPECT_EQ(call.has_etag, 0);
  EXPECT_EQ(call.has_last_modified, 0);
  struct stat st;
  ASSERT_EQ(fstat(file.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}
