// Release records, against the launchers built with the release keys "a"
// and "b" and the channel keys "d" and "e" (ferrowick_channel), or "e"
// alone (ferrowick_channel_e, a rotation that dropped "d"); "c" is a key
// neither knows (tests/CMakeLists.txt). The repository and a mirror are
// real HTTPS servers on loopback that log every request: a record naming
// the copy makes it current without a request for the build, a refused
// record or build moves on to the next origin, a stale record fails with
// its own cause (which run-copy covers), and the sequence floor outlives
// every loss of the state or of the kept files. The sandbox cannot move
// the clock: a clock far behind or far ahead is shown by records whose
// times lie far from now.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/host_id.hpp"
#include "ferrowick/status.hpp"
#include "fetch/release_record.hpp"
#include "publish/make_delta.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "tests/delta_support.hpp"
#include "tests/launcher_support.hpp"
#include "tests/signed_launcher.hpp"

namespace {

#if defined(QV_FERROWICK_CHANNEL_PATH)
constexpr char kChannelLauncher[] = QV_FERROWICK_CHANNEL_PATH;
constexpr char kChannelELauncher[] = QV_FERROWICK_CHANNEL_E_PATH;
constexpr char kPublish[] = QV_PUBLISH_PATH;
#else
constexpr char kChannelLauncher[] = "";
constexpr char kChannelELauncher[] = "";
constexpr char kPublish[] = "";
#endif

#define SKIP_WITHOUT_CHANNEL_LAUNCHER()                                                    \
  if (kChannelLauncher[0] == '\0')                                                         \
  GTEST_SKIP() << "minisign was not found at configure time, so no launcher with channel " \
                  "keys was built"

constexpr char kKeptRecord[] = "/opt/quorvane/.fwick.release";
constexpr char kKeptRecordSignature[] = "/opt/quorvane/.fwick.release.minisig";
constexpr char kMirrorIp[] = "127.0.0.4";
constexpr char kMirrorHost[] = "mirror.test";
const std::string kMirror = std::string("https://") + kMirrorHost;
const std::string kOrigin = "https://" + sandbox::ArtifactHost();

long Clock() { return static_cast<long>(std::time(nullptr)); }

std::string BuildAddress() { return BuildPath(reg_common::arm_check()); }

// minisign's signature of content stored as name, by the test key key,
// with the trusted comment of a release signed at timestamp.
std::string SignAs(const std::string& content, const std::string& name, const std::string& key,
                   long timestamp) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(
      kMinisign, std::string(kKeysDir) + "/" + key + ".sec", content, name,
      {"-t", "timestamp:" + std::to_string(timestamp) + "\tfile:" + name}, &signature, &error))
      << error;
  return signature;
}

// A release record and its signature file.
struct Record {
  std::string text;
  std::string signature;
};

// The record of tool at sequence, issued at issued and valid for valid
// seconds, signed with the channel key key; extra lines follow its own.
Record MakeRecord(const std::string& tool, long sequence, long issued, long valid = 2 * 86400,
                  const std::string& key = "d", const std::string& extra = "") {
  fetch::ReleaseRecord record;
  record.sequence = sequence;
  record.issued = issued;
  record.expires = issued + valid;
  record.sha256 = Sha256Hex(tool);
  record.size = tool.size();
  Record made;
  made.text = fetch::FormatReleaseRecord(record) + extra;
  made.signature = SignAs(made.text, "fwick.release", key, issued);
  return made;
}

// A record of tool padded with an unknown key's line to size bytes.
Record RecordOfSize(const std::string& tool, long sequence, long issued, size_t size) {
  const size_t bare = MakeRecord(tool, sequence, issued).text.size();
  const std::string pad = "padding " + std::string(size - bare - 9, 'x') + "\n";
  return MakeRecord(tool, sequence, issued, 2 * 86400, "d", pad);
}

// An origin of the build: the build, its signature file, its record and
// the record's signature, each served only when set, with validators that
// a build's length and time give alone (as nginx's ETag), answered 304.
struct Origin {
  explicit Origin(bool mirror = false)
      : server(mirror
                   ? std::make_unique<HttpsServer>(kMirrorIp, kMirrorHost)
                   : std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost())) {
  }
  std::optional<std::string> build, signature;
  std::optional<Record> record;

  void Start() {
    const std::string path = BuildAddress();
    if (build) {
      server->http().Get(path,
                         [body = *build](const httplib::Request& req, httplib::Response& res) {
                           res.set_header("ETag", "\"same-length-and-time\"");
                           res.set_header("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
                           if (!req.get_header_value("If-None-Match").empty()) {
                             res.status = 304;
                             return;
                           }
                           res.set_content(body, "application/octet-stream");
                         });
    }
    Add(path + ".minisig", signature);
    if (record) {
      Add(path + ".release", record->text);
      Add(path + ".release.minisig", record->signature);
    }
    server->Start();
  }
  void Add(const std::string& path, const std::optional<std::string>& body) {
    if (!body) return;
    server->http().Get(path, [text = *body](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/octet-stream");
    });
  }
  // The requests for path (the build's unless given) so far.
  int Hits(const std::string& suffix = "") {
    int hits = 0;
    for (const HttpsServer::Request& request : server->Received())
      hits += request.path == BuildAddress() + suffix;
    return hits;
  }
  std::unique_ptr<HttpsServer> server;
};

// An origin serving tool signed with release key "a" at signed_at, and
// record (none: no record).
std::unique_ptr<Origin> Serving(const std::string& tool, long signed_at,
                                const std::optional<Record>& record, bool mirror = false) {
  auto origin = std::make_unique<Origin>(mirror);
  origin->build = tool;
  origin->signature = SignAs(tool, "fwick", "a", signed_at);
  origin->record = record;
  origin->Start();
  return origin;
}

child::Outcome RunChannel(const char* launcher = kChannelLauncher) {
  return child::Exec({launcher, "x"});
}

void UseMirror() {
  static bool added = false;
  if (!added) sandbox::AddHost(kMirrorIp, kMirrorHost);
  added = true;
  WriteSettings("mirrors = " + kMirror + "\n");
}

// The value of the status's field name as written ("" when it is missing).
std::string StatusField(const std::string& name) {
  const std::string text = sandbox::ReadFile(kStatus);
  std::smatch match;
  const std::regex field("\"" + name + "\":(\"[^\"]*\"|[^,}]*)");
  return std::regex_search(text, match, field) ? match[1].str() : "";
}

// The kept record beside the copy: record, root's, mode 0644 (both files).
void ExpectKeptRecord(const Record& record) {
  EXPECT_EQ(sandbox::ReadFile(kKeptRecord), record.text);
  EXPECT_EQ(sandbox::ReadFile(kKeptRecordSignature), record.signature);
  for (const char* path : {kKeptRecord, kKeptRecordSignature}) {
    struct stat st = StatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
}

// A first refresh with channel keys: tool and record from the repository,
// no copy before. The copy is then aged, so that the next start refreshes.
void FetchWithRecord(const std::string& tool, const Record& record) {
  std::unique_ptr<Origin> origin = Serving(tool, Clock() - 100, record);
  child::Outcome outcome = RunChannel();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(sandbox::ReadFile(kCopy), tool);
  ExpectKeptRecord(record);
  AgeKnownCopy(2 * kDay);
}

// The outcome of a refresh that failed with cause, the copy kept as old.
void ExpectFailed(const child::Outcome& outcome, const std::string& cause,
                  const std::string& old = kSampleTool) {
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err, kCause + cause + "\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), old);
}

// The priority syslog(3) gave a journal line: "<12>" for the user facility
// at warning level.
std::string Priority(const std::string& line) { return line.substr(0, line.find('>') + 1); }

// The copy's bytes changed where it lies, the state made to describe it
// still (as where a change falls in the second of the launcher's own), so
// that only its check against its kept signature tells.
void ChangeCopyInPlace() {
  {
    base::ScopedFd copy(open(kCopy, O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(copy.valid());
    const auto at = static_cast<off_t>(kSampleTool.find("echo done") + 5);
    ASSERT_EQ(pwrite(copy.get(), "gone", 4, at), 4);
  }
  AgeKnownCopy(2 * kDay);
}

// The salt whose bucket for the sandbox's machine id is 5781 (a golden
// vector of release_record_test).
constexpr char kSalt[] = "0123456789abcdef0123456789abcdef";
constexpr int kSandboxBucket = 5781;
constexpr char kPrevious[] = "/opt/quorvane/.fwick.prev";
constexpr char kHostId[] = "/opt/quorvane/.fwick.id";
constexpr char kMachineIdFile[] = "/etc/machine-id";

// A record's rollout line.
std::string RolloutLine(int basis_points) {
  return "rollout " + std::to_string(basis_points) + " " + kSalt + "\n";
}

// A record's revoked line for tool.
std::string RevokedLine(const std::string& tool) { return "revoked " + Sha256Hex(tool) + "\n"; }

// The previous build kOldTool, then the new one kNewTool over it, each
// with its record: the copy is kNewTool, the previous copy kOldTool, and
// the copy is aged so that the next start refreshes.
void InstallOverPrevious() {
  const long now = Clock();
  FetchWithRecord(kOldTool, MakeRecord(kOldTool, 1, now - 3000));
  std::unique_ptr<Origin> origin = Serving(kNewTool, now - 80, MakeRecord(kNewTool, 2, now - 2000));
  child::Outcome outcome = RunChannel();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  ASSERT_EQ(sandbox::ReadFile(kPrevious), kOldTool);
  AgeKnownCopy(2 * kDay);
}

// An origin serving record alone: any request for a build is answered 404.
std::unique_ptr<Origin> ServingRecordOnly(const Record& record) {
  auto origin = std::make_unique<Origin>();
  origin->record = record;
  origin->Start();
  return origin;
}

}  // namespace

// The first refresh takes the build its record names and keeps the record
// beside the copy and in the state, with the copy's SHA-256; a renewed
// record (higher sequence, same build) then makes the copy current without
// a request for the build, and the status and journal say so.
TEST_F(Launcher, RenewedRecordMakesTheCopyCurrentWithoutAskingForTheBuild) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  JournalSocket journal;
  const long now = Clock();
  const Record first = MakeRecord(kSampleTool, 1, now - 60);
  {
    std::unique_ptr<Origin> origin = Serving(kSampleTool, now - 100, first);
    child::Outcome outcome = RunChannel();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(origin->Hits(), 1);
    EXPECT_EQ(Conditions(origin->server->Received().back()), "|");
    ExpectFetchedCopy(kSampleTool, {".fwick.minisig", ".fwick.release", ".fwick.release.minisig"});
    ExpectKeptRecord(first);
    const std::string state = sandbox::ReadFile(kState);
    EXPECT_EQ(state.rfind("fwick-state 4\n", 0), 0u) << state;
    EXPECT_NE(state.find("\ncopy-sha256 " + Sha256Hex(kSampleTool) + "\n"), std::string::npos);
    EXPECT_EQ(StatusField("result"), "\"fetched\"");
    EXPECT_EQ(StatusField("release_sequence"), "1");
    EXPECT_EQ(StatusField("release_expires"),
              "\"" + ferrowick::UtcTimeText(now - 60 + 2 * 86400) + "\"");
    EXPECT_EQ(StatusField("copy_sha256"), "\"" + Sha256Hex(kSampleTool) + "\"");
  }
  AgeKnownCopy(2 * kDay);
  const Record renewed = MakeRecord(kSampleTool, 2, now - 30);
  std::unique_ptr<Origin> origin = Serving(kSampleTool, now - 100, renewed);
  child::Outcome outcome = RunChannel();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(origin->Hits(), 0);
  EXPECT_EQ(origin->Hits(".minisig"), 0);
  EXPECT_EQ(origin->Hits(".release"), 1);
  EXPECT_LT(std::abs(Seconds(StatOf(kCopy).st_mtim) - Seconds(Now())), 60.0);
  ExpectKeptRecord(renewed);
  EXPECT_EQ(StatusField("result"), "\"current\"");
  EXPECT_EQ(StatusField("release_sequence"), "2");
  EXPECT_EQ(StatusField("copy_sha256"), "\"" + Sha256Hex(kSampleTool) + "\"");
  EXPECT_EQ(StatusField("cause"), "\"\"");
  const std::vector<std::string> lines = journal.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      JournalText(lines.back()),
      "the copy is current by its release record (sequence 2) from " + kOrigin + " (HTTP 200)");
  // The state still describes the copy, which is not hashed again: a state
  // whose copy-sha256 names another build sends the refresh for the build.
  std::string state = sandbox::ReadFile(kState);
  state.replace(state.find(Sha256Hex(kSampleTool)), 64, std::string(64, '0'));
  sandbox::WriteFile(kState, state, 0600);
  AgeKnownCopy(2 * kDay);
  child::Outcome again = RunChannel();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(origin->Hits(), 1);
  EXPECT_EQ(StatusField("result"), "\"fetched\"");
}

// Each refusal at the repository moves on to the mirror, whose record and
// build are taken; alone, the repository's refusal fails the refresh with
// its cause (an expired record or a replay with the stale cause of its own,
// result "expired"), the copy left as it was. Records far from now stand
// for a clock far behind or far ahead.
TEST_F(Launcher, RefusedRecordOrBuildMovesOnToTheNextOrigin) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  const std::string host = kOrigin;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Origin>()> origin;
    std::string cause;  // the refusal's, alone
    const char* result;
  };
  auto record_of = [](std::optional<Record> record, const std::string& tool = kNewTool) {
    return [record, tool] { return Serving(tool, Clock() - 50, record); };
  };
  const Record floor_record = MakeRecord(kSampleTool, 5, now - 3000);
  Record tampered = MakeRecord(kNewTool, 6, now - 60);
  tampered.text.replace(tampered.text.find("sequence 6"), 10, "sequence 7");
  const Record big = RecordOfSize(kNewTool, 6, now - 60, 4097);
  const Record expired = MakeRecord(kNewTool, 6, now - 10 * 86400, 86400);
  const Case cases[] = {
      {"a record signed by a key it does not know",
       record_of(MakeRecord(kNewTool, 6, now, 86400, "c")),
       "release record of " + host + ": signature: unknown key id", "failed"},
      {"a record changed after signing", record_of(tampered),
       "release record of " + host + ": signature: file signature does not verify", "failed"},
      {"a record of 4097 bytes", record_of(big),
       "release record of " + host + ": larger than 4096 bytes", "failed"},
      {"a lower sequence: a replay", record_of(MakeRecord(kNewTool, 4, now - 60)),
       "release record of " + host +
           " has sequence 4, lower than 5, the last accepted: a replay or a stale mirror, refused",
       "expired"},
      {"the same sequence, another record", record_of(MakeRecord(kNewTool, 5, now - 60)),
       "release record of " + host +
           " has sequence 5, the last accepted, but is not the record accepted with it: refused",
       "failed"},
      {"expired: the clock far ahead of the record", record_of(expired),
       "release record of " + host + " expired at " + fetch::RecordTimeText(now - 9 * 86400) +
           ": the repository or a mirror is stale",
       "expired"},
      {"issued ten days ahead: the clock far behind",
       record_of(MakeRecord(kNewTool, 6, now + 10 * 86400)),
       "release record of " + host + " was issued at " + fetch::RecordTimeText(now + 10 * 86400) +
           ", more than a day ahead of the clock: check this host's clock and the publisher's",
       "failed"},
      {"a build that is not the record's (an upload in the wrong order)",
       record_of(MakeRecord(kNewTool, 6, now - 60), kOldTool),
       "the build at " + host + BuildAddress() + " is not the one its release record names (" +
           std::to_string(kOldTool.size()) + " bytes, SHA-256 " + Sha256Hex(kOldTool) +
           "; the record: " + std::to_string(kNewTool.size()) + " bytes, SHA-256 " +
           Sha256Hex(kNewTool) + "), refused",
       "failed"},
      {"a record naming a build the origin does not serve yet",
       [] {
         auto origin = std::make_unique<Origin>();
         origin->record = MakeRecord(kNewTool, 6, Clock() - 60);
         origin->Start();
         return origin;
       },
       "signature: no signature file (HTTP status 404)", "failed"},
      {"a build signed by a key it does not know",
       [] {
         auto origin = std::make_unique<Origin>();
         origin->build = kNewTool;
         origin->signature = SignAs(kNewTool, "fwick", "c", Clock() - 50);
         origin->record = MakeRecord(kNewTool, 6, Clock() - 60);
         origin->Start();
         return origin;
       },
       "signature: unknown key id ", "failed"},
  };
  for (const Case& c : cases) {
    for (bool mirror : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (mirror ? ", a good mirror" : ", alone"));
      sandbox::ResetFolders();
      FetchWithRecord(kSampleTool, floor_record);
      if (mirror) UseMirror();
      std::unique_ptr<Origin> origin = c.origin();
      std::unique_ptr<Origin> good;
      const Record mirror_record = MakeRecord(kNewTool, 7, now - 20);
      if (mirror) good = Serving(kNewTool, now - 40, mirror_record, true);
      child::Outcome outcome = RunChannel();
      if (mirror) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
        ExpectKeptRecord(mirror_record);
        EXPECT_EQ(StatusField("origin"), "\"" + kMirror + "\"");
        EXPECT_EQ(StatusField("release_sequence"), "7");
        continue;
      }
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
      if (!c.cause.empty()) {
        EXPECT_EQ(outcome.err.substr(0, std::string(kCause).size() + c.cause.size()),
                  kCause + c.cause)
            << outcome.err;
      }
      EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
      ExpectKeptRecord(floor_record);
      EXPECT_EQ(StatusField("result"), std::string("\"") + c.result + "\"");
      EXPECT_EQ(StatusField("release_sequence"), "5");
    }
  }
}

// With on_failure = run-copy, a refresh without an acceptable record (the
// repository down, the mirror's record expired) or one refused runs the
// trusted copy in place, which still verifies against its kept signature:
// results "expired" and "refused", journal lines at warning level. Without
// run-copy the stale record fails the refresh ("expired", error level). A
// copy changed in place is never run, refused or unreachable alike.
TEST_F(Launcher, RunCopyCoversAStaleOrRefusedRefreshOfAVerifiedCopy) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  const Record kept = MakeRecord(kSampleTool, 5, now - 3000);
  const Record expired = MakeRecord(kNewTool, 6, now - 10 * 86400, 86400);
  const std::string stale = "release record of " + kMirror + " expired at " +
                            fetch::RecordTimeText(now - 9 * 86400) +
                            ": the repository or a mirror is stale";
  struct Case {
    const char* name;
    bool run_copy;
    bool stale;  // the mirror's record expired (otherwise the repository's refused)
    bool changed;
    bool runs;
    const char* result;
    const char* priority;
  } cases[] = {
      {"a stale mirror, run-copy", true, true, false, true, "expired", "<12>"},
      {"a stale mirror", false, true, false, false, "expired", "<11>"},
      {"a refused record, run-copy", true, false, false, true, "refused", "<12>"},
      {"a refused record", false, false, false, false, "failed", "<11>"},
      {"a stale mirror, run-copy, the copy changed in place", true, true, true, false, "expired",
       "<11>"},
      {"a refused record, run-copy, the copy changed in place", true, false, true, false, "failed",
       "<11>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchWithRecord(kSampleTool, kept);
    if (c.changed) ChangeCopyInPlace();
    const std::string copy = sandbox::ReadFile(kCopy);
    UseMirror();
    WriteSettings(std::string(c.run_copy ? "on_failure = run-copy\n" : "") +
                  (c.stale ? "mirrors = " + kMirror + "\n" : ""));
    std::unique_ptr<Origin> repository, mirror;
    if (c.stale)
      mirror = Serving(kNewTool, now - 50, expired, true);
    else
      repository = Serving(kNewTool, now - 50, MakeRecord(kNewTool, 6, now - 60, 86400, "c"));
    JournalSocket journal;
    child::Outcome outcome = RunChannel();
    const std::string cause =
        c.stale ? stale : "release record of " + kOrigin + ": signature: unknown key id";
    EXPECT_EQ(outcome.err.substr(0, std::string(kCause).size() + cause.size()), kCause + cause)
        << outcome.err;
    EXPECT_EQ(sandbox::ReadFile(kCopy), copy);
    EXPECT_EQ(StatusField("result"), std::string("\"") + c.result + "\"");
    EXPECT_EQ(StatusField("release_sequence"), "5");
    const std::vector<std::string> lines = journal.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Priority(lines.back()), c.priority) << lines.back();
    if (c.runs) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed) + ToolOutput({"x"}));
      EXPECT_NE(outcome.err.find("); running the copy of "), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    }
    if (c.stale) {
      // The repository, down, is named too.
      EXPECT_NE(outcome.err.find(stale + "; release record of " + kOrigin + ": "),
                std::string::npos)
          << outcome.err;
      EXPECT_NE(sandbox::ReadFile(kStatus).find("\"causes\":[{\"origin\":\"" + kOrigin + "\""),
                std::string::npos)
          << sandbox::ReadFile(kStatus);
    }
  }
}

// Two builds of the same length and time behind one ETag (a reproducible
// build copied with rsync -a): the record tells them apart, and the build
// is asked without validators.
TEST_F(Launcher, RecordTellsApartBuildsThatOneETagCannot) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  FetchWithRecord(kSampleTool, MakeRecord(kSampleTool, 1, now - 3000));
  std::string same_length = kSampleTool;
  same_length.replace(same_length.find("done"), 4, "gone");
  std::unique_ptr<Origin> origin =
      Serving(same_length, now - 50, MakeRecord(same_length, 2, now - 60));
  child::Outcome outcome = RunChannel();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), same_length);
  ASSERT_EQ(origin->Hits(), 1);
  for (const HttpsServer::Request& request : origin->server->Received())
    EXPECT_EQ(Conditions(request), "|") << request.path;
}

// The sequence floor outlives every fault of the state or of the kept
// files: a record below it is refused as a replay after each loss but the
// loss of all of them.
TEST_F(Launcher, SequenceFloorOutlivesEachLossOfTheStateOrTheKeptFiles) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  const Record kept = MakeRecord(kSampleTool, 5, now - 3000);
  struct Case {
    const char* name;
    std::function<void()> loss;
    bool floor_kept;
  } cases[] = {
      {"nothing lost", [] {}, true},
      {"the state lost", [] { unlink(kState); }, true},
      {"the state garbage", [] { sandbox::WriteFile(kState, "garbage\n", 0600); }, true},
      {"the state writable by others", [] { chmod(kState, 0666); }, true},
      {"the state of an older launcher, without the record",
       [] {
         std::string state = sandbox::ReadFile(kState);
         state = "fwick-state 3\n" + state.substr(state.find('\n') + 1);
         state.erase(state.find("record "));
         sandbox::WriteFile(kState, state, 0600);
       },
       true},
      {"the kept files lost",
       [] {
         unlink(kKeptRecord);
         unlink(kKeptRecordSignature);
       },
       true},
      {"the kept record garbage", [] { sandbox::WriteFile(kKeptRecord, "garbage\n", 0644); }, true},
      {"the kept record's signature lost, the state lost",
       [] {
         unlink(kKeptRecordSignature);
         unlink(kState);
       },
       false},
      {"the kept record not root-only, the state garbage",
       [] {
         chmod(kKeptRecord, 0666);
         sandbox::WriteFile(kState, "garbage\n", 0600);
       },
       false},
      {"all of them lost",
       [] {
         unlink(kState);
         unlink(kKeptRecord);
         unlink(kKeptRecordSignature);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchWithRecord(kSampleTool, kept);
    c.loss();
    std::unique_ptr<Origin> origin = Serving(kNewTool, now - 50, MakeRecord(kNewTool, 4, now - 60));
    child::Outcome outcome = RunChannel();
    if (!c.floor_kept) {
      // Only the loss of every kept record forgets the floor.
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
      continue;
    }
    ExpectFailed(outcome, "release record of " + kOrigin +
                              " has sequence 4, lower than 5, the last accepted: a replay or a "
                              "stale mirror, refused");
    EXPECT_EQ(origin->Hits(), 0);
  }
}

// Channel keys rotated: a launcher with "d" and "e" takes a record by
// either; one with "e" alone refuses "d"'s and takes "e"'s.
TEST_F(Launcher, ChannelKeyRotatedFromTwoKeysToTheNewOneAlone) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  struct Case {
    const char* launcher;
    const char* key;
    bool taken;
  } cases[] = {
      {kChannelLauncher, "d", true},
      {kChannelLauncher, "e", true},
      {kChannelELauncher, "d", false},
      {kChannelELauncher, "e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.launcher) + " with a record by " + c.key);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    std::unique_ptr<Origin> origin =
        Serving(kNewTool, now - 50, MakeRecord(kNewTool, 1, now - 60, 86400, c.key));
    child::Outcome outcome = RunChannel(c.launcher);
    if (c.taken) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err.rfind(
                    kCause + ("release record of " + kOrigin + ": signature: unknown key id "), 0),
                0u)
          << outcome.err;
      EXPECT_EQ(origin->Hits(), 0);
    }
  }
}

// A record of 4096 bytes with keys this launcher does not know (a newer
// publisher's) is taken.
TEST_F(Launcher, RecordOfTheLargestSizeWithUnknownKeysIsTaken) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  PlaceCopy(kOldTool, 2 * kDay);
  const Record record = RecordOfSize(kNewTool, 3, Clock() - 60, fetch::kMaxReleaseRecordSize);
  ASSERT_EQ(record.text.size(), 4096u);
  std::unique_ptr<Origin> origin = Serving(kNewTool, Clock() - 50, record);
  child::Outcome outcome = RunChannel();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  ExpectKeptRecord(record);
}

// ferrowick-publish's record and its renewal, as the repository serves
// them, fed to the launcher: the build taken, then the copy current.
TEST_F(Launcher, PublishedRecordAndItsRenewalAreTakenByTheLauncher) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const std::string dir = sandbox::Scratch() + "/release";
  ASSERT_EQ(sandbox::Shell("mkdir -p " + dir), 0);
  sandbox::WriteFile(dir + "/fwick", kNewTool, 0644);
  sandbox::WriteFile(dir + "/fwick.minisig", SignAs(kNewTool, "fwick", "a", Clock() - 50), 0644);
  const std::string release_key = sandbox::ReadFile(std::string(kKeysDir) + "/a.pub");
  const std::string key_line = release_key.substr(
      release_key.find('\n') + 1,
      release_key.find('\n', release_key.find('\n') + 1) - release_key.find('\n') - 1);
  auto publish = [&](bool renew) {
    std::vector<std::string> argv = {kPublish};
    if (!renew) argv.insert(argv.end(), {"--build", dir + "/fwick", "--release-key", key_line});
    argv.insert(argv.end(), {"--key", std::string(kKeysDir) + "/d.sec", "--out", dir});
    if (renew) argv.push_back("--renew");
    child::Outcome published = child::Exec(argv);
    ASSERT_EQ(published.status, 0) << published.err;
  };
  auto serve = [&] {
    auto origin = std::make_unique<Origin>();
    origin->build = sandbox::ReadFile(dir + "/fwick");
    origin->signature = sandbox::ReadFile(dir + "/fwick.minisig");
    origin->record = Record{sandbox::ReadFile(dir + "/fwick.release"),
                            sandbox::ReadFile(dir + "/fwick.release.minisig")};
    origin->Start();
    return origin;
  };
  PlaceCopy(kOldTool, 2 * kDay);
  publish(false);
  {
    std::unique_ptr<Origin> origin = serve();
    child::Outcome outcome = RunChannel();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
    EXPECT_EQ(StatusField("release_sequence"), "1");
  }
  AgeKnownCopy(2 * kDay);
  publish(true);
  std::unique_ptr<Origin> origin = serve();
  child::Outcome outcome = RunChannel();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(origin->Hits(), 0);
  EXPECT_EQ(StatusField("result"), "\"current\"");
  EXPECT_EQ(StatusField("release_sequence"), "2");
}

namespace {

// The builds of the delta cases: a copy, and the next build with about 1 %
// of it changed, shell scripts of 128 KiB whose first lines end the run.
struct DeltaBuilds {
  std::string copy = "#!/bin/sh\necho old copy\nexit 0\n" + delta_support::Noise(128 * 1024, 1);
  std::string build =
      "#!/bin/sh\necho new build\nexit 0\n" + delta_support::Changed(copy.substr(32), 2);
};

std::string MadeDelta(const std::string& earlier, const std::string& build) {
  std::string delta, error;
  EXPECT_TRUE(publish::MakeDelta(earlier, build, &delta, &error)) << error;
  return delta;
}

// The record's line for a delta from copy of the length and SHA-256 of
// listed.
std::string DeltaLine(const std::string& copy, const std::string& listed) {
  return "delta " + Sha256Hex(copy) + " " + Sha256Hex(listed) + " " +
         std::to_string(listed.size()) + "\n";
}

// The repository serving build, its signature, a record at sequence that
// lists a delta from copy as listed, and served at the delta's address
// (none: a 404 there).
std::unique_ptr<Origin> ServingDelta(const DeltaBuilds& b, long sequence, const std::string& listed,
                                     const std::optional<std::string>& served) {
  auto origin = std::make_unique<Origin>();
  origin->build = b.build;
  origin->signature = SignAs(b.build, "fwick", "a", Clock() - 50);
  origin->record =
      MakeRecord(b.build, sequence, Clock() - 60, 2 * 86400, "d", DeltaLine(b.copy, listed));
  origin->Add(BuildAddress() + ".delta-" + Sha256Hex(b.copy), served);
  origin->Start();
  return origin;
}

}  // namespace

// A record that lists a delta from the copy: the launcher asks for the
// signature file and the delta, never for the build, makes the build from
// the copy, and the status says how many bytes moved; a record that lists
// none from the copy has the build fetched whole and says so.
TEST_F(Launcher, DeltaFromTheCopyMakesTheBuildWithoutAskingForIt) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const DeltaBuilds b;
  const std::string delta = MadeDelta(b.copy, b.build);
  ASSERT_LT(delta.size(), b.build.size() / 20);
  PlaceCopy(b.copy, 2 * kDay);
  {
    std::unique_ptr<Origin> origin = ServingDelta(b, 1, delta, delta);
    child::Outcome outcome = RunChannel();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(sandbox::ReadFile(kCopy), b.build);
    EXPECT_EQ(origin->Hits(), 0);
    EXPECT_EQ(origin->Hits(".minisig"), 1);
    EXPECT_EQ(origin->Hits(".delta-" + Sha256Hex(b.copy)), 1);
    EXPECT_EQ(StatusField("result"), "\"fetched\"");
    EXPECT_EQ(StatusField("delta"), "\"used (" + std::to_string(delta.size()) + " of " +
                                        std::to_string(b.build.size()) + " bytes)\"");
    EXPECT_EQ(StatusField("copy_sha256"), "\"" + Sha256Hex(b.build) + "\"");
    EXPECT_EQ(sandbox::Shell("ls -A /opt/quorvane | grep -q delta"), 1);
  }
  // The copy is now that build; a record listing a delta from the earlier
  // copy alone has the next build fetched whole.
  AgeKnownCopy(2 * kDay);
  DeltaBuilds next;
  next.build = b.build + "echo\n";
  const std::string old_delta = MadeDelta(next.copy, next.build);
  std::unique_ptr<Origin> origin = ServingDelta(next, 2, old_delta, old_delta);
  child::Outcome outcome = RunChannel();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), next.build);
  EXPECT_EQ(origin->Hits(), 1);
  EXPECT_EQ(origin->Hits(".delta-" + Sha256Hex(next.copy)), 0);
  EXPECT_EQ(StatusField("delta"), "\"none from the copy\"");
}

// Each fault of a delta falls back to the whole build from the same origin
// in the same refresh: the copy becomes the build, and the status names the
// delta's cause. The copy itself is never changed where it lies.
TEST_F(Launcher, EachFaultOfADeltaFallsBackToTheWholeBuildInTheSameRefresh) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const DeltaBuilds b;
  const std::string delta = MadeDelta(b.copy, b.build);
  std::string other = b.build;
  other[other.size() / 3] ^= 0x5a;
  const std::string to_other = MadeDelta(b.copy, other);
  const std::string from_another = MadeDelta(delta_support::Changed(b.copy, 9), b.build);
  const std::string bomb = delta_support::BombFrame(b.copy, b.build);
  const std::string wide = delta_support::WideFrame(b.copy, b.build);
  const std::string size = std::to_string(delta.size());
  struct Case {
    const char* name;
    std::string listed;                 // the delta whose length and hash the record lists
    std::optional<std::string> served;  // none: 404
    std::string cause;                  // the beginning of the delta field's
  } cases[] = {
      {"cut short", delta, delta.substr(0, delta.size() - 9),
       "not used: delta of " + std::to_string(delta.size() - 9) + " bytes is not the record's " +
           size},
      {"of another length", delta, delta + "x", "not used: the delta: "},
      {"the record's hash, not the build", to_other, to_other,
       "not used: the result is not the record's build (SHA-256 " + Sha256Hex(other) + ")"},
      {"from another base", from_another, from_another, "not used: decoding failed: "},
      {"a bomb past the size", bomb, bomb, "not used: decoding failed: "},
      {"a window beyond the bound", wide, wide,
       "not used: the delta's frame asks for a window larger than 134217728 bytes"},
      {"missing", delta, std::nullopt,
       "not used: the delta: The requested URL returned error: 404"},
  };
  long sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceCopy(b.copy, 2 * kDay);
    const ino_t copy_inode = StatOf(kCopy).st_ino;
    std::unique_ptr<Origin> origin = ServingDelta(b, ++sequence, c.listed, c.served);
    child::Outcome outcome = RunChannel();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(sandbox::ReadFile(kCopy), b.build);
    EXPECT_NE(StatOf(kCopy).st_ino, copy_inode);
    EXPECT_EQ(origin->Hits(".delta-" + Sha256Hex(b.copy)), 1);
    EXPECT_EQ(origin->Hits(), 1);
    EXPECT_EQ(StatusField("result"), "\"fetched\"");
    const std::string field = StatusField("delta");
    EXPECT_EQ(field.rfind("\"" + c.cause, 0), 0u) << field;
    EXPECT_EQ(sandbox::Shell("ls -A /opt/quorvane | grep -q delta"), 1);
  }
}
// The rollout: a host takes the record's build only as its mode lets it
// (follow: its bucket below the record's BP; early: any BP above 0; late:
// BP 10000); held back, it keeps its copy, made fresh, and asks for no
// build (the server's log), the status and journal naming its bucket. A
// host without a copy takes the build whatever its bucket.
TEST_F(Launcher, RolloutHoldsBackTheHostsItDoesNotReach) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  struct Case {
    const char* name;
    const char* settings;
    int basis_points;
    bool copy;
    bool takes;
  } cases[] = {
      {"follow, the bucket at BP", "", kSandboxBucket, true, false},
      {"follow, the bucket below BP", "", kSandboxBucket + 1, true, true},
      {"early at BP 1", "rollout = early\n", 1, true, true},
      {"early at BP 0", "rollout = early\n", 0, true, false},
      {"late at BP 9999", "rollout = late\n", 9999, true, false},
      {"late at BP 10000", "rollout = late\n", 10000, true, true},
      {"no copy, BP 0", "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    if (c.copy) FetchWithRecord(kSampleTool, MakeRecord(kSampleTool, 1, now - 3000));
    WriteSettings(c.settings);
    JournalSocket journal;
    std::unique_ptr<Origin> origin =
        Serving(kNewTool, now - 50,
                MakeRecord(kNewTool, 2, now - 60, 86400, "d", RolloutLine(c.basis_points)));
    child::Outcome outcome = RunChannel();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(StatusField("release_sequence"), "2");
    if (c.takes) {
      EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
      EXPECT_EQ(StatusField("result"), "\"fetched\"");
      EXPECT_EQ(StatusField("rollout_bucket"), "");
      continue;
    }
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
    EXPECT_EQ(origin->Hits(), 0);
    EXPECT_EQ(origin->Hits(".minisig"), 0);
    EXPECT_LT(std::abs(Seconds(StatOf(kCopy).st_mtim) - Seconds(Now())), 60.0);
    EXPECT_EQ(StatusField("result"), "\"held-back\"");
    EXPECT_EQ(StatusField("rollout_bucket"), std::to_string(kSandboxBucket));
    EXPECT_EQ(StatusField("rollout_bp"), std::to_string(c.basis_points));
    EXPECT_EQ(StatusField("copy_sha256"), "\"" + Sha256Hex(kSampleTool) + "\"");
    const std::vector<std::string> lines = journal.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(JournalText(lines.back()), "held back by the rollout (bucket " +
                                             std::to_string(kSandboxBucket) + ", BP " +
                                             std::to_string(c.basis_points) +
                                             "): the copy is kept (release record sequence 2) "
                                             "from " +
                                             kOrigin + " (HTTP 200)");
    // The record raised the floor all the same, and the copy runs fresh.
    EXPECT_EQ(sandbox::ReadFile(kKeptRecord).find("sequence 2\n"), 16u);
    child::Outcome again = RunChannel();
    EXPECT_EQ(again.out, ToolOutput({"x"}));
    EXPECT_EQ(origin->Hits(".release"), 1);
  }
}

// The host id: /etc/machine-id when it holds one; otherwise a random id
// made once and kept as /opt/quorvane/.fwick.id (root's, 0600), the same
// at every refresh; the bucket in the status is the one it gives.
TEST_F(Launcher, HostIdIsTheMachineIdOrOneKeptBesideTheCopy) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  struct Case {
    const char* name;
    std::optional<std::string> machine_id;
  } cases[] = {
      {"the machine id", std::string(sandbox::kMachineId)},
      {"no machine id", std::nullopt},
      {"a machine id not yet made", std::string("uninitialized\n")},
      {"a machine id of capitals", std::string("00112233445566778899AABBCCDDEEFF\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchWithRecord(kSampleTool, MakeRecord(kSampleTool, 1, now - 3000));
    if (c.machine_id)
      sandbox::WriteFile(kMachineIdFile, *c.machine_id);
    else
      unlink(kMachineIdFile);
    std::optional<std::string> kept;
    for (long sequence : {2, 3}) {
      AgeKnownCopy(2 * kDay);
      std::unique_ptr<Origin> origin =
          Serving(kNewTool, now - 50,
                  MakeRecord(kNewTool, sequence, now - 60 + sequence, 86400, "d", RolloutLine(0)));
      child::Outcome outcome = RunChannel();
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(StatusField("result"), "\"held-back\"");
      const std::string id = c.machine_id && base::ParseHostId(*c.machine_id)
                                 ? *c.machine_id
                                 : sandbox::ReadFile(kHostId);
      std::optional<base::HostId> host = base::ParseHostId(id);
      ASSERT_TRUE(host) << id;
      EXPECT_EQ(StatusField("rollout_bucket"), std::to_string(*fetch::RolloutBucket(kSalt, *host)));
      if (c.machine_id && base::ParseHostId(*c.machine_id)) {
        EXPECT_FALSE(Exists(kHostId));
        continue;
      }
      struct stat st = StatOf(kHostId);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
      if (kept) {
        EXPECT_EQ(id, *kept);
      }
      kept = id;
    }
  }
  sandbox::WriteFile(kMachineIdFile, sandbox::kMachineId);
}

// Revocation: a record revoking the copy whose build the host does not
// take (held back, or its fetch failing) puts the previous copy back and
// runs it (result "revoked", running "previous"); without a previous
// copy the host takes the build whatever its bucket, and when it cannot,
// the start fails with a cause naming the revocation (not-run).
TEST_F(Launcher, RevokedCopyGivesWayToThePreviousOneOrIsNotRun) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  const std::string later = "#!/bin/sh\necho later build\n";
  const std::string revoked =
      "the copy (build " + Sha256Hex(kNewTool) + ") is revoked by the release record; ";
  struct Case {
    const char* name;
    bool previous;
    int basis_points;
    bool served;       // the record's build served
    const char* runs;  // what runs: the previous copy, the later build, nothing
    std::string cause;
  } cases[] = {
      {"held back, a previous copy", true, 0, true, "previous",
       revoked +
           "held back by the rollout (bucket 5781, BP 0); the previous copy put back in its place"},
      {"the refresh failing, a previous copy", true, 10000, false, "previous",
       revoked + "signature: no signature file (HTTP status 404); the previous copy put back in "
                 "its place"},
      {"no previous copy, held back: the build taken", false, 0, true, "later", ""},
      {"no previous copy, the refresh failing", false, 10000, false, "",
       revoked + "signature: no signature file (HTTP status 404); no previous copy, not run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    if (c.previous) {
      InstallOverPrevious();
    } else {
      FetchWithRecord(kNewTool, MakeRecord(kNewTool, 2, now - 2000));
    }
    const Record record = MakeRecord(later, 3, now - 60, 86400, "d",
                                     RolloutLine(c.basis_points) + RevokedLine(kNewTool));
    std::unique_ptr<Origin> origin =
        c.served ? Serving(later, now - 50, record) : ServingRecordOnly(record);
    JournalSocket journal;
    child::Outcome outcome = RunChannel();
    if (std::string(c.runs) == "previous") {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out,
                kDownloading + std::string(c.served ? kBlank : kFetchFailed) + "old copy\n");
      EXPECT_EQ(outcome.err, "ferrowick: " + c.cause + "\n");
      EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
      EXPECT_FALSE(Exists(kPrevious));
      EXPECT_EQ(StatusField("result"), "\"revoked\"");
      EXPECT_EQ(StatusField("running"), "\"previous\"");
      EXPECT_EQ(StatusField("cause"), "\"" + c.cause + "\"");
      const std::vector<std::string> lines = journal.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(JournalText(lines.back()), c.cause);
      EXPECT_EQ(Priority(lines.back()), "<12>");
      EXPECT_EQ(origin->Hits(), 0);
      // The previous copy, put back, runs fresh from now on.
      child::Outcome again = RunChannel();
      EXPECT_EQ(again.out, "old copy\n");
    } else if (std::string(c.runs) == "later") {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(sandbox::ReadFile(kCopy), later);
      EXPECT_EQ(StatusField("result"), "\"fetched\"");
      // The revoked copy is no previous copy to fall back to.
      EXPECT_FALSE(Exists(kPrevious));
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
      EXPECT_EQ(outcome.err, kCause + c.cause + "\n");
      EXPECT_EQ(StatusField("result"), "\"not-run\"");
      EXPECT_EQ(StatusField("cause"), "\"" + c.cause + "\"");
      const std::vector<std::string> lines = journal.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(JournalText(lines.back()), "not run: " + c.cause);
    }
  }
}

// The halt: a record naming the previous build and revoking the new one
// puts the previous copy back with no request for a build (its whole
// fetch would be refused by the rollback floor, which stays as it was);
// result "current", running "previous". A record naming a build recorded
// bad asks for no build either.
TEST_F(Launcher, HaltPutsThePreviousCopyBackWithoutABuildRequest) {
  SKIP_WITHOUT_CHANNEL_LAUNCHER();
  const long now = Clock();
  InstallOverPrevious();
  const std::string state = sandbox::ReadFile(kState);
  const std::string floor = state.substr(state.find("signature-timestamp "));
  JournalSocket journal;
  std::unique_ptr<Origin> origin =
      ServingRecordOnly(MakeRecord(kOldTool, 3, now - 60, 86400, "d", RevokedLine(kNewTool)));
  child::Outcome outcome = RunChannel();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "old copy\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(origin->Hits(), 0);
  EXPECT_EQ(origin->Hits(".minisig"), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_FALSE(Exists(kPrevious));
  EXPECT_EQ(StatusField("result"), "\"current\"");
  EXPECT_EQ(StatusField("running"), "\"previous\"");
  EXPECT_EQ(StatusField("copy_sha256"), "\"" + Sha256Hex(kOldTool) + "\"");
  const std::string after = sandbox::ReadFile(kState);
  EXPECT_EQ(after.substr(after.find("signature-timestamp "), floor.find('\n')),
            floor.substr(0, floor.find('\n')));
  const std::vector<std::string> lines = journal.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(JournalText(lines.back()),
            "put the previous copy back: the release record (sequence 3) names its build from " +
                kOrigin + " (HTTP 200)");
  // The next refresh finds the copy current by the same record.
  AgeKnownCopy(2 * kDay);
  child::Outcome again = RunChannel();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(StatusField("result"), "\"current\"");
  EXPECT_EQ(origin->Hits(), 0);

  // A build recorded bad: refused before its request.
  origin.reset();
  sandbox::WriteFile("/opt/quorvane/.fwick.bad", Sha256Hex(kNewTool) + "\n");
  AgeKnownCopy(2 * kDay);
  std::unique_ptr<Origin> bad = Serving(kNewTool, now - 30, MakeRecord(kNewTool, 4, now - 50));
  child::Outcome refused = RunChannel();
  ExpectFailed(refused,
               "The build " + Sha256Hex(kNewTool) +
                   " is recorded bad in /opt/quorvane/.fwick.bad; the copy is left as it is",
               kOldTool);
  EXPECT_EQ(bad->Hits(), 0);
  EXPECT_EQ(bad->Hits(".minisig"), 0);
}
