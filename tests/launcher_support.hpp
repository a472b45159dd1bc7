// What the launcher's suites share: the copy's paths and the launcher's
// lines, sample tools, an artifact repository on loopback, the built
// launcher run in the foreground or in the background, checks of the copy
// and its refresh state, and the status file and journal lines a refresh
// leaves.
#ifndef TESTS_LAUNCHER_SUPPORT_HPP_
#define TESTS_LAUNCHER_SUPPORT_HPP_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/module.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/tls_listener.hpp"

// The copy, the cached registration tool.
inline constexpr char kCopy[] = "/opt/quorvane/.fwick";
// The line the launcher writes before a refresh.
inline constexpr char kDownloading[] = "Downloading latest version before executing\n";
// The line holding one blank that ends a download.
inline constexpr char kBlank[] = " \n";
// The line of a failed refresh.
inline constexpr char kFetchFailed[] = "Error: Unable to download binaries: \n";
// The start of the cause of a failed refresh on standard error.
inline constexpr char kCause[] = "ferrowick: refresh failed: ";
// The refresh state beside the copy.
inline constexpr char kState[] = "/opt/quorvane/.fwick.state";
// The operator's settings, and the refresh's status beside the copy.
inline constexpr char kSettings[] = "/etc/quorvane/ferrowick.conf";
inline constexpr char kStatus[] = "/opt/quorvane/.fwick.status";
// A day in seconds, the age past which the copy is refreshed.
inline constexpr double kDay = 86400;

// The sample registration tool: its own program name, then each argument in
// brackets, one per line, then a closing line (so a cut copy shows).
inline const std::string kSampleTool =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\"\n"
    "for arg in \"$@\"; do printf '[%s]\\n' \"$arg\"; done\n"
    "echo done\n";

// A copy from an earlier download, told apart from the served one.
inline const std::string kOldTool = "#!/bin/sh\necho old copy\n";
// A build the repository has since published.
inline const std::string kNewTool = "#!/bin/sh\necho new build\n";

// The validators an artifact repository sends: an ETag without quotes, and
// a Last-Modified date.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};
inline const Validators kValidators = {"9f2c4e7ab31d0c55e8a1b6f3d2c4e7ab31d0c55e",
                                       "Tue, 14 Nov 2023 22:13:20 GMT"};

// What the sample tool writes, run as the copy with args.
std::string ToolOutput(const std::vector<std::string>& args = {});

// The path of the build for an ARM machine (arm) or another.
std::string BuildPath(bool arm);

// The artifact repository: the build this machine chooses at its path (the
// other build's path answers 404), with the checksum header artifact
// repositories send.
struct Repository {
  // Serves on https, or on an HTTPS server of the artifact host.
  explicit Repository(std::unique_ptr<HttpsServer> https = nullptr);
  // Serves body with X-Checksum-Sha256 set to checksum ("" for none).
  void Serve(const std::string& body, const std::string& checksum);
  // Serves tool with its checksum.
  void ServeTool(const std::string& tool = kSampleTool);

  // Serves body with its checksum and the validators, and answers a request
  // that names them (If-None-Match first, as HTTP has it) with a 304.
  void ServeWithValidators(const std::string& body, const Validators& validators);

  // Half the body comes at once, the rest never (the server's process ends
  // with the test or when the repository goes).
  void ServeHalfThenStall();

  // Serves signature_file at the build's address followed by ".minisig"
  // (before one of the Serve calls, which start the server); without it,
  // that address answers 404.
  void AddSignature(const std::string& signature_file);
  // The requests for the signature file so far.
  int signature_hits();

  // The requests for the build so far.
  std::vector<HttpsServer::Request> builds();
  // The number of requests for the build so far.
  int hits();

  std::unique_ptr<HttpsServer> server;
};

// Runs the built launcher with args; returns its outcome.
child::Outcome RunLauncher(const std::vector<std::string>& args = {},
                           const child::Options& options = {});

// The clock's time now.
timespec Now();
// t in seconds, with its fraction.
double Seconds(timespec t);
// A time of seconds, with its fraction.
timespec FromSeconds(double seconds);

// Gives path a modification time age seconds before now (negative: in the
// future). Returns the moment it took as now.
timespec SetAge(const std::string& path, double age);

// Writes text as the settings file, root's, of mode.
void WriteSettings(const std::string& text, unsigned mode = 0644);

// Writes content as the copy, of mode, age seconds old.
void PlaceCopy(const std::string& content, double age, unsigned mode = 0755);

// The stat result of path, a failure reported when there is none.
struct stat StatOf(const std::string& path);

// Whether path exists, a link not followed.
bool Exists(const std::string& path);

// The names in /opt/quorvane.
std::set<std::string> FolderEntries();

// Waits (10 s at most) until the fetch of the launcher pid from repository
// is under way: the request arrived and the first part of the body is in
// the launcher's file. Returns whether it is.
bool WaitForFetchUnderWay(Repository* repository, pid_t pid);

// A freshly fetched copy: the served bytes, root's, mode 0755, nothing else
// left beside it but the lock file, the state, those of extra and the
// previous copy (with its signature file).
void ExpectFetchedCopy(const std::string& tool = kSampleTool,
                       const std::set<std::string>& extra = {});

// A change time as the state writes it: seconds, ".", nine digits.
std::string ChangeTimeText(const timespec& t);

// The text of the refresh state for the copy whose stat result is copy.
std::string StateText(const Validators& validators, const struct stat& copy);

// Ages the copy as the passing of time would: its modification time age
// seconds back, and the state's identity moved along, since setting the
// time moves the copy's change time, which the launcher would otherwise
// see as a change by someone else.
void AgeKnownCopy(double age);

// A copy fetched two days ago and the state the launcher left for it.
void PlaceKnownCopy(const Validators& validators = kValidators);

// The conditional headers of a request: "" for one that is not there.
std::string Conditions(const HttpsServer::Request& request);

// A launcher started in the background, its standard output on a pipe.
struct Background {
  pid_t pid = -1;
  base::ScopedFd out;
};

// Starts the built launcher with args in the background. wrapper, when
// given, is a program path and its options, started in the launcher's place
// to start it (env setting the launcher's signals).
Background StartLauncher(const std::vector<std::string>& args = {},
                         const std::vector<std::string>& wrapper = {});

// Makes uid owner the owner of path. False when it cannot: a failure is
// reported unless the uid simply does not exist (in a sandbox entered
// without root), and the caller skips its case.
bool GiveTo(const std::string& path, uid_t owner);

// Waits for the end of process pid; returns its status as child:: decodes it.
int WaitFor(pid_t pid);

// Each test starts with the sandbox's folders as they were made.
class Launcher : public testing::Test {
 protected:
  void SetUp() override;
};

// A mode and an owner that leave a file or folder to others' hands.
struct Untrusted {
  const char* name;
  unsigned mode;
  uid_t owner;
};

// Prints the case's name, for GoogleTest.
void PrintTo(const Untrusted& c, std::ostream* out);

// A case's name as a test name: letters and digits kept, anything else '_'.
std::string TestNameOf(const char* case_name);

// The test name of an Untrusted case.
std::string CaseName(const testing::TestParamInfo<Untrusted>& info);

// An artifact repository on the artifact host that writes each answer as
// scripted (answers holds them by path) and drops the connection without
// the TLS close alert.
std::unique_ptr<ScriptedServer> ScriptedRepository(ScriptedServer::Answers answers);

// The answer for the build: status 200, headers, then body.
std::string BuildAnswer(const std::vector<std::string>& headers, const std::string& body);

// What a refresh from a lying repository gave: the new copy when cause is
// empty, otherwise the failed refresh with cause on standard error and the
// old copy as it was.
void ExpectRefreshOutcome(const child::Outcome& outcome, const std::string& cause,
                          const std::string& tool = kSampleTool,
                          const std::set<std::string>& extra = {});

// The entry point of the download module beside the built launcher, opened
// as the launcher opens it; null, a failure reported, when it cannot be.
ferrowick_fetch_fn ModuleEntry();

// A datagram socket bound at /dev/log for the test's life, where syslog(3)
// sends its lines.
class JournalSocket {
 public:
  JournalSocket();
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  // The lines received so far.
  std::vector<std::string> Lines();

 private:
  base::ScopedFd socket_;
};

// The text syslog(3) sends after its priority and time: "ferrowick[<pid>]: ".
std::string JournalText(const std::string& line);

// The status file with its times written as <time> once each is checked to
// be UTC to the second, within a minute of now; "" when there is none.
std::string StatusShape();

// The status of a start that did not run the tool for cause, with the
// trusted copy's size (0: none), and no refresh that succeeded before.
std::string NotRunShape(const std::string& cause, size_t copy_size = 0);

// The status of a successful refresh from origin.
std::string SuccessShape(const char* result, const std::string& origin, int http_status,
                         size_t copy_size);

#endif  // TESTS_LAUNCHER_SUPPORT_HPP_
