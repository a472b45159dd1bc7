// The launcher suites' shared parts (tests/launcher_support.hpp).
#include "tests/launcher_support.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <utility>

#include "base/config.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/module_path.hpp"
#include "ferrowick/state.hpp"
#include "ferrowick/status.hpp"
#include "reg_common.hpp"
#include "testing/sandbox.hpp"

// Sets up what the launcher finds, runs it, and checks what it leaves behind. A test places the
// copy, its state or the settings, starts a repository, runs the launcher in the foreground or
// background, then compares output, folder entries, status file or journal lines with texts built
// here. The helpers share fixed paths such as /opt/quorvane, so the fixture resets the folders
// before each test. The state records the copy's identity, change time included, so the copy must
// be in its final form before the state is written.
extern char** environ;

using base::ScopedFd;

namespace {

// True when process pid holds open a file in /opt/quorvane, unnamed or of a
// temporary name, that has data in it: the file its fetch streams into.
bool HoldsAFetchWithData(pid_t pid) {
  // Keeps its trailing slash, so the prefix test takes only paths inside the folder and the rest
  // of the target is the bare file name.
  const std::string folder = "/opt/quorvane/";
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    // Each link gets its own error code: a descriptor closed between listing and reading is
    // skipped, and the scan goes on.
    std::error_code unreadable;
    std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (unreadable || !target.starts_with(folder)) continue;
    // The kernel shows an unnamed file as "#<inode> (deleted)" in its folder.
    bool unnamed = target.ends_with(" (deleted)");
    if (!unnamed && !ferrowick::IsTemporaryName(target.substr(folder.size()))) continue;
    struct stat st;
    // Follows the /proc link, which reaches the open file even when it has no name left in the
    // folder. An empty file does not count, since the fetch may have opened it before any body
    // arrived.
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

}  // namespace

// The first line is the copy's path because the sample tool prints $0. For args {"x"} the result
// is "/opt/quorvane/.fwick", "[x]" and "done", each on its own line.
std::string ToolOutput(const std::vector<std::string>& args) {
  std::string out = std::string(kCopy) + "\n";
  for (const std::string& arg : args) out += "[" + arg + "]\n";
  return out + "done\n";
}

std::string BuildPath(bool arm) {
  return arm ? "/artifactory/ferrowick/fwick/release/linux_arm32/latest/fwick"
             : "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
}

// Takes over the given server, or makes one on the artifact host's address. Neither starts here:
// the Serve calls do that once their handler is in place.
Repository::Repository(std::unique_ptr<HttpsServer> https)
    : server(https ? std::move(https)
                   : std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost())) {
}

void Repository::Serve(const std::string& body, const std::string& checksum) {
  // The handler holds its own copies of body and checksum, since it answers requests after this
  // call has returned.
  server->http().Get(BuildPath(reg_common::arm_check()),
                     [body, checksum](const httplib::Request&, httplib::Response& res) {
                       if (!checksum.empty()) res.set_header("X-Checksum-Sha256", checksum);
                       res.set_content(body, "application/octet-stream");
                     });
  server->Start();
}

void Repository::ServeTool(const std::string& tool) { Serve(tool, Sha256Hex(tool)); }

void Repository::ServeWithValidators(const std::string& body, const Validators& validators) {
  server->http().Get(BuildPath(reg_common::arm_check()),
                     [body, validators](const httplib::Request& req, httplib::Response& res) {
                       if (validators.etag) res.set_header("ETag", *validators.etag);
                       if (validators.last_modified)
                         res.set_header("Last-Modified", *validators.last_modified);
                       // If-None-Match, when present, decides alone: a wrong ETag gets the full
                       // body even if the date matches. An unset validator equals no header value,
                       // so it can't lead to a 304.
                       bool unchanged =
                           req.has_header("If-None-Match")
                               ? req.get_header_value("If-None-Match") == validators.etag
                               : req.has_header("If-Modified-Since") &&
                                     req.get_header_value("If-Modified-Since") ==
                                         validators.last_modified;
                       // The 304 carries the validators set above but neither body nor checksum
                       // header.
                       if (unchanged) {
                         res.status = 304;
                         return;
                       }
                       res.set_header("X-Checksum-Sha256", Sha256Hex(body));
                       res.set_content(body, "application/octet-stream");
                     });
  server->Start();
}

void Repository::ServeHalfThenStall() {
  server->http().Get(
      BuildPath(reg_common::arm_check()), [](const httplib::Request&, httplib::Response& res) {
        // Announces the full size, so the launcher knows that more is due after the first half and
        // keeps waiting.
        res.set_content_provider(kSampleTool.size(), "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The first call has offset 0 and writes half. The next starts
                                   // past it, holds the connection for 30 seconds, then returns
                                   // false to break off the transfer.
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

// Only registers the handler and does not start the server, so it can be combined with whichever
// Serve call follows.
void Repository::AddSignature(const std::string& signature_file) {
  server->http().Get(BuildPath(reg_common::arm_check()) + ".minisig",
                     [signature_file](const httplib::Request&, httplib::Response& res) {
                       res.set_content(signature_file, "application/octet-stream");
                     });
}

int Repository::signature_hits() {
  int hits = 0;
  for (const HttpsServer::Request& request : server->Received())
    hits += request.path == BuildPath(reg_common::arm_check()) + ".minisig";
  return hits;
}

std::vector<HttpsServer::Request> Repository::builds() {
  std::vector<HttpsServer::Request> requests;
  // Compares the whole path, so a request for the ".minisig" file beside the build is not counted
  // as one for the build.
  for (const HttpsServer::Request& request : server->Received())
    if (request.path == BuildPath(reg_common::arm_check())) requests.push_back(request);
  return requests;
}

int Repository::hits() { return static_cast<int>(builds().size()); }

child::Outcome RunLauncher(const std::vector<std::string>& args, const child::Options& options) {
  std::vector<std::string> argv{QV_FERROWICK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return child::Exec(argv, options);
}

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A double holds present-day clock times to roughly a quarter of a microsecond, so converting
// there and back can shift the nanoseconds. Compare such times with a tolerance.
double Seconds(timespec t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

timespec FromSeconds(double seconds) {
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  // The cast truncates toward zero, so a negative time leaves negative nanoseconds, which timespec
  // does not allow. For -1.25 the parts are -1 and -250000000, which become -2 and 750000000.
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

timespec SetAge(const std::string& path, double age) {
  timespec now = Now();
  // The access time stays as it is; only the modification time moves. With now at 1000.5 and age 2
  // it becomes 998.5, and an age of -2 gives 1002.5. A symbolic link is changed itself, not its
  // target.
  timespec times[2] = {{0, UTIME_OMIT}, FromSeconds(Seconds(now) - age)};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  return now;
}

void WriteSettings(const std::string& text, unsigned mode) {
  sandbox::WriteFile(kSettings, text, mode);
}

void PlaceCopy(const std::string& content, double age, unsigned mode) {
  // Written first and aged second, because writing sets the modification time to the present.
  sandbox::WriteFile(kCopy, content, mode);
  SetAge(kCopy, age);
}

struct stat StatOf(const std::string& path) {
  // Zeroed so that a failed stat gives the caller defined values beside the reported failure.
  // Links are followed here, unlike in Exists.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  // A dangling link counts as existing, since lstat looks at the link itself.
  return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> FolderEntries() {
  std::set<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/opt/quorvane"), closedir);
  // A folder that cannot be opened gives an empty set, with no failure reported here.
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

bool WaitForFetchUnderWay(Repository* repository, pid_t pid) {
  // Uses the steady clock, so a change of the system time can neither shorten nor stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both conditions are needed: a request alone does not show that body bytes have reached the
  // launcher's file, and an open file alone does not show that this repository was asked.
  while (repository->hits() == 0 || !HoldsAFetchWithData(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ExpectFetchedCopy(const std::string& tool, const std::set<std::string>& extra) {
  EXPECT_EQ(sandbox::ReadFile(kCopy), tool);
  struct stat st = StatOf(kCopy);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_LT(std::abs(Seconds(st.st_mtim) - Seconds(Now())), 60.0);
  std::set<std::string> entries{".fwick", ".fwick.lock", ".fwick.state", ".fwick.status"};
  entries.insert(extra.begin(), extra.end());
  // The copy a refresh replaced is kept as the previous one, which the
  // suite of the previous copy checks.
  std::set<std::string> found = FolderEntries();
  // A previous copy is ignored unless extra names it. When it does, the entry stays in found and
  // also in entries, so the comparison then demands it.
  if (!extra.count(".fwick.prev")) found.erase(".fwick.prev");
  if (!extra.count(".fwick.prev.minisig")) found.erase(".fwick.prev.minisig");
  EXPECT_EQ(found, entries);
}

std::string ChangeTimeText(const timespec& t) {
  char nanoseconds[16];
  // Pads to nine digits so the fraction keeps its value: 5 seconds and 42 nanoseconds give
  // "5.000000042", not "5.42".
  snprintf(nanoseconds, sizeof nanoseconds, "%09ld", t.tv_nsec);
  return std::to_string(t.tv_sec) + "." + nanoseconds;
}

// An unset validator leaves out its whole line. The last four lines identify the copy, so copy
// must come from a stat made after the last change to the file.
std::string StateText(const Validators& validators, const struct stat& copy) {
  std::string text = "fwick-state 3\norigin " QV_ARTIFACT_BASE_URL "\n";
  if (validators.etag) text += "etag " + *validators.etag + "\n";
  if (validators.last_modified) text += "last-modified " + *validators.last_modified + "\n";
  return text + "device " + std::to_string(copy.st_dev) + "\ninode " + std::to_string(copy.st_ino) +
         "\nsize " + std::to_string(copy.st_size) + "\nchange-time " +
         ChangeTimeText(copy.st_ctim) + "\n";
}

void AgeKnownCopy(double age) {
  // Must come before the stat below: setting the time moves the change time, and the state has to
  // record the value after that move.
  SetAge(kCopy, age);
  std::optional<ferrowick::RefreshState> state = ferrowick::ParseState(sandbox::ReadFile(kState));
  // A failed assertion returns from this function only. The caller goes on, with the copy aged and
  // the state file not rewritten.
  ASSERT_TRUE(state.has_value());
  // Only the identity is replaced; the other parsed fields, such as the validators, go back into
  // the file from the same state object.
  state->copy = ferrowick::IdentityOf(StatOf(kCopy));
  sandbox::WriteFile(kState, ferrowick::FormatState(*state), 0600);
}

std::string Conditions(const HttpsServer::Request& request) {
  // The bar keeps the two headers apart: a request with only the ETag "abc" gives "abc|", one with
  // neither gives "|".
  return request.Header("If-None-Match") + "|" + request.Header("If-Modified-Since");
}

Background StartLauncher(const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper) {
  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the started program. The duplicate made on
  // standard output does not inherit the flag, so it alone survives.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Background started;
  started.out.Reset(fds[0]);
  // Closed in this process on return. Otherwise a reader of started.out would never see the end of
  // the output, as a write end would stay open here.
  ScopedFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<std::string> argv_text = wrapper;
  argv_text.push_back(QV_FERROWICK_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_text, which must not change from here until the spawn is done.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so the first entry of wrapper must be a path to the program.
  // The child gets this process's current environment.
  EXPECT_EQ(posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

bool GiveTo(const std::string& path, uid_t owner) {
  // The group is set to the same number as the owner.
  if (chown(path.c_str(), owner, owner) == 0) return true;
  // In a user namespace, chown gives EINVAL for an id that has no mapping there. That case is left
  // for the caller to skip; any other error fails the test.
  if (errno != EINVAL) ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
  return false;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the process ends, so EINTR starts it again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return child::DecodeStatus(status);
}

void Launcher::SetUp() { sandbox::ResetFolders(); }

// GoogleTest finds this overload by its name and argument type, and uses it to show the parameter
// in place of a dump of its bytes.
void PrintTo(const Untrusted& c, std::ostream* out) { *out << c.name; }

std::string TestNameOf(const char* case_name) {
  std::string name;
  for (const char* c = case_name; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

std::string CaseName(const testing::TestParamInfo<Untrusted>& info) {
  return TestNameOf(info.param.name);
}

void PlaceKnownCopy(const Validators& validators) {
  // Two days is 172800 seconds, past the 86400 of kDay, so the copy is due for a refresh. It must
  // be placed first, as the state records its stat result.
  PlaceCopy(kSampleTool, 2 * kDay);
  sandbox::WriteFile(kState, StateText(validators, StatOf(kCopy)), 0600);
}

std::unique_ptr<ScriptedServer> ScriptedRepository(ScriptedServer::Answers answers) {
  // Made once and kept until the process ends, since each server is handed a pointer to it.
  static const certs::KeyPair cert =
      sandbox::CertFor(sandbox::kArtifactIp, sandbox::ArtifactHost());
  return std::make_unique<ScriptedServer>(sandbox::kArtifactIp, 443, &cert, std::move(answers));
}

std::string BuildAnswer(const std::vector<std::string>& headers, const std::string& body) {
  return RawAnswer("200 OK", headers, body);
}

void ExpectRefreshOutcome(const child::Outcome& outcome, const std::string& cause,
                          const std::string& tool, const std::set<std::string>& extra) {
  if (cause.empty()) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Success expects the launcher to have been run with the single argument "x", and tool to
    // print what the sample tool prints.
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    ExpectFetchedCopy(tool, extra);
    return;
  }
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err, kCause + cause + "\n");
  // Failure expects the caller to have placed kOldTool beforehand without a state file: the exact
  // folder list below has neither a state nor a previous copy. tool and extra play no part in this
  // case.
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
}

ferrowick_fetch_fn ModuleEntry() {
  const std::string built = QV_FERROWICK_PATH;
  // Keeps the launcher's folder with its slash and appends the module's relative path:
  // "/a/b/launcher" gives "/a/b/" plus that path.
  const std::string path = built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  // Never closed, as in the launcher: its libraries register exit handlers.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (!module) return nullptr;
  return reinterpret_cast<ferrowick_fetch_fn>(dlsym(module, FERROWICK_FETCH_SYMBOL));
}

JournalSocket::JournalSocket() {
  // Non-blocking, so that Lines can stop when the queue is empty and not wait for another
  // datagram.
  socket_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // bind fails if the path already exists, so any entry left there is removed first.
  unlink(address.sun_path);
  EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);
}

JournalSocket::~JournalSocket() { unlink("/dev/log"); }

std::vector<std::string> JournalSocket::Lines() {
  std::vector<std::string> lines;
  char buffer[4096];
  ssize_t n;
  // Each datagram becomes one line, cut at 4096 bytes. Receiving takes it off the queue, so a
  // second call returns only what came since the first. An empty queue makes recv return -1, which
  // ends the loop.
  while ((n = recv(socket_.get(), buffer, sizeof buffer, 0)) >= 0)
    lines.emplace_back(buffer, static_cast<size_t>(n));
  return lines;
}

// For "<30>Nov 14 22:13:20 ferrowick[42]: done" this returns "done". Without the name it returns a
// note holding the line, and without the closing "]: " the line itself, so a failed comparison
// shows what came.
std::string JournalText(const std::string& line) {
  size_t start = line.find("ferrowick[");
  if (start == std::string::npos) return "no ferrowick line: " + line;
  size_t end = line.find("]: ", start);
  return end == std::string::npos ? line : line.substr(end + 3);
}

std::string StatusShape() {
  if (!Exists(kStatus)) return "";
  struct stat st = StatOf(kStatus);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  std::string text = sandbox::ReadFile(kStatus);
  const std::string now = ferrowick::UtcTimeText(Now().tv_sec);
  std::regex time("\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), time), end; it != end; ++it)
    EXPECT_EQ((*it)[1].str().substr(0, 15), now.substr(0, 15)) << text;
  // What came of the journal line is checked where the journal is.
  std::regex journal(",\"journal\":\"(sent|dropped|pending)\"");
  EXPECT_TRUE(std::regex_search(text, journal)) << text;
  // Removed together with its leading comma, so the expected shapes need not know what became of
  // the journal line.
  text = std::regex_replace(text, journal, "");
  // The pattern takes in the quotes, so a quoted time becomes a bare <time>, as the expected
  // shapes have it, while null stays as it is.
  return std::regex_replace(text, time, "<time>");
}

std::string NotRunShape(const std::string& cause, size_t copy_size) {
  return "{\"last_attempt\":<time>,\"last_success\":null,\"result\":\"not-run\",\"cause\":" +
         ferrowick::JsonString(cause) +
         ",\"origin\":\"\",\"http_status\":null,\"signature_timestamp\":null,\"copy_size\":" +
         std::to_string(copy_size) + ",\"running\":\"copy\",\"bad_builds\":[]}\n";
}

std::string SuccessShape(const char* result, const std::string& origin, int http_status,
                         size_t copy_size) {
  // result and origin go in between the quotes as they are, so they must hold nothing that JSON
  // would have to escape.
  return std::string("{\"last_attempt\":<time>,\"last_success\":<time>,\"result\":\"") + result +
         "\",\"cause\":\"\",\"origin\":\"" + origin +
         "\",\"http_status\":" + std::to_string(http_status) +
         ",\"signature_timestamp\":null,\"copy_size\":" + std::to_string(copy_size) +
         ",\"running\":\"copy\",\"bad_builds\":[]}\n";
}
