// Signed releases, against the launcher built with the test keys "a" and
// "b" (tests/CMakeLists.txt); "c" is a key it does not know: the signature
// checked before the build is taken, the signature file kept beside the
// copy, the rollback floor and the clock check, a 304 of a signed copy, and
// a build whose end only its signature proves. Output is compared byte for
// byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "ferrowick/status.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "tests/launcher_support.hpp"
#include "tests/signed_launcher.hpp"

namespace {

using base::ScopedFd;

constexpr char kKeptSignature[] = "/opt/quorvane/.fwick.minisig";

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
  return StateText(validators, StatOf(kCopy)) + "signature-timestamp " + std::to_string(timestamp) +
         "\nsignature " + Hex(signature) + "\n";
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

// The previous copy keeps its own signature file beside it; a fallback to
// it puts that file back as the kept one, and keeps the floor of the build
// that failed: an older release than that is still refused.
TEST_F(Launcher, PreviousCopyKeepsItsSignatureAndTheFloorHolds) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  std::string first;
  FetchSignedCopy(1600000000, &first);
  const std::string garbage =
      "\x7f"
      "ELF not a program\n";
  const std::string second = SignAt(garbage, 1700000000);
  {
    Repository repository;
    repository.AddSignature(second);
    repository.ServeWithValidators(garbage, {"e2", {}});
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  }
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  ExpectKeptSignature(first);
  EXPECT_FALSE(Exists("/opt/quorvane/.fwick.prev"));
  EXPECT_FALSE(Exists("/opt/quorvane/.fwick.prev.minisig"));
  SetAge(kCopy, 2 * kDay);
  ExpectDowngradeRefused(kOldTool, 1650000000, 1700000000);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
}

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
// standard error; also with on_failure = run-copy, which never overrides a
// refusal.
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
  for (const Case& c : cases)
    for (const char* settings : {"", "on_failure = run-copy\n"}) {
      SCOPED_TRACE(c.name + std::string(" ") + settings);
      sandbox::ResetFolders();
      if (*settings != '\0') WriteSettings(settings);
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
      EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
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

// The status of a failed attempt names the signature of the copy in
// place, which verified when it was fetched: after a refusal (whose 200
// is not shown as the answer's status), after an unreachable repository,
// and when the stale copy runs.
TEST_F(Launcher, FailedStatusNamesTheCopysSignatureAndNoRefused200) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  FetchSignedCopy(1700000000);
  ExpectDowngradeRefused(kNewTool, 1699999999, 1700000000);
  std::string status = sandbox::ReadFile(kStatus);
  EXPECT_NE(status.find("\"result\":\"failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"http_status\":null,\"signature_timestamp\":1700000000,"),
            std::string::npos)
      << status;

  // Nothing listens: failed, then with run-copy the stale copy runs.
  child::Outcome outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 1);
  status = sandbox::ReadFile(kStatus);
  EXPECT_NE(status.find("\"http_status\":null,\"signature_timestamp\":1700000000,"),
            std::string::npos)
      << status;
  WriteSettings("on_failure = run-copy\n");
  outcome = RunSigned({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  status = sandbox::ReadFile(kStatus);
  EXPECT_NE(status.find("\"result\":\"ran-stale-copy\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"signature_timestamp\":1700000000,"), std::string::npos) << status;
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
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.state",
                                                      ".fwick.minisig", ".fwick.status"}));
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
  // Room for the new build, its signature file and the previous copy's
  // (the old copy itself is kept by a link), a page each, and not for the
  // state.
  struct statvfs fs {};
  ASSERT_EQ(statvfs("/opt/quorvane", &fs), 0);
  ASSERT_GT(fs.f_bavail, 3u);
  sandbox::WriteFile("/opt/quorvane/filler", std::string((fs.f_bavail - 3) * fs.f_frsize, 'f'),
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
  EXPECT_EQ(FolderEntries(),
            (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.minisig", ".fwick.status"}));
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

// With on_failure = run-copy, a signed launcher runs only a copy that
// verifies against its kept signature file when the refresh ends: not one
// changed in place (its identity as the state has it), whether the
// repository is down or answers a 304 and then fails the whole fetch that
// the copy's failed check called for.
TEST_F(Launcher, RunCopyRunsOnlyACopyThatVerifiesAgainstItsSignature) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  struct Case {
    const char* name;
    bool changed;
    bool answers_304;  // otherwise the repository is down
  } cases[] = {
      {"the copy as fetched, the repository down", false, false},
      {"the copy changed in place, the repository down", true, false},
      {"the copy changed in place, a 304 then a 503", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    FetchSignedCopy(1700000000);
    if (c.changed) ChangeCopyInPlace();
    WriteSettings("on_failure = run-copy\n");
    std::unique_ptr<HttpsServer> server;
    if (c.answers_304) {
      server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
      server->http().Get(BuildPath(reg_common::arm_check()),
                         [](const httplib::Request& req, httplib::Response& res) {
                           res.status = req.get_header_value("If-None-Match").empty() ? 503 : 304;
                         });
      server->Start();
    }
    const std::string copy = sandbox::ReadFile(kCopy);
    child::Outcome outcome = RunSigned({"x"});
    EXPECT_EQ(sandbox::ReadFile(kCopy), copy);
    if (!c.changed) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed) + ToolOutput({"x"}));
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(outcome.err.find("running the copy"), std::string::npos) << outcome.err;
  }
}

// How a case fills /opt/quorvane for a step of putting a build in place:
// the file system's pages (room for the build and not for its signature
// file), its files (no file left for the download), or strace failing one
// call of the launcher's (the link and the rename, which a full tmpfs
// never refuses: its link of an unnamed file and its rename take nothing).
enum class Filled { kPages, kFiles, kLinkCall, kRenameCall };

// Fills the file system of /opt/quorvane (a tmpfs) with a file "filler"
// so that exactly pages of its pages are left to all.
void LeavePages(size_t pages) {
  struct statvfs fs {};
  ASSERT_EQ(statvfs("/opt/quorvane", &fs), 0);
  ASSERT_GT(fs.f_bavail, pages);
  sandbox::WriteFile("/opt/quorvane/filler", std::string((fs.f_bavail - pages) * fs.f_frsize, 'f'),
                     0600);
}

// Fills the file system of /opt/quorvane with empty files until it has
// none left.
void LeaveNoFiles() {
  for (int i = 0;; ++i) {
    const std::string path = "/opt/quorvane/filler-" + std::to_string(i);
    ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) continue;
    ASSERT_EQ(errno, ENOSPC) << path;
    return;
  }
}

// Empty when strace was not found at configure time.
constexpr char kStrace[] = QV_STRACE_PATH;

// The ordinal (from 1, as strace's when= counts) among the calls of its
// name of the first call in trace (strace -y) whose line holds all of
// parts and whose name begins with prefix, as "name:ordinal"; "" for none.
std::string CallOf(const std::string& trace, const std::string& prefix,
                   const std::vector<std::string>& parts) {
  std::map<std::string, int> seen;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    const size_t paren = line.find('(');
    if (paren == std::string::npos || !line.starts_with(prefix)) continue;
    const std::string name = line.substr(0, paren);
    const int ordinal = ++seen[name];
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return name + ":" + std::to_string(ordinal);
  }
  return "";
}

// Runs the signed launcher with argument "x", under strace when call
// ("name:ordinal") is given, failing that call with error.
child::Outcome RunSignedFailing(const std::string& call, const std::string& error) {
  if (call.empty()) return RunSigned({"x"});
  const std::string name = call.substr(0, call.find(':'));
  const std::string when = call.substr(call.find(':') + 1);
  return child::Exec(
      {kStrace, "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=" + name, "-e",
       "inject=" + name + ":error=" + error + ":when=" + when, kSignedLauncher, "x"},
      child::TracedOptions());
}

// A signed copy fetched on a small /opt/quorvane, aged; the new build and
// its signature then served by *repository. Returns the copy's signature.
std::string PrepareSignedRefresh(const std::string& build,
                                 std::unique_ptr<Repository>* repository) {
  std::string kept;
  FetchSignedCopy(1700000000, &kept);
  *repository = std::make_unique<Repository>();
  (*repository)->AddSignature(SignAt(build, 1710000000));
  (*repository)->ServeTool(build);
  return kept;
}

// A full disk in the launcher's own steps of putting a new build in place
// (its temporary file, the kept signature file, the link and the rename)
// ends the attempt as a full disk during the download does: the copy in
// place is left whole, verifying against its own signature file, and
// nothing of the new build stays; with on_failure = run-copy it runs,
// the cause in the run-copy line and the status, otherwise the start ends
// with status 1 and the cause. A signed copy is checked against its
// signature by the download module alone, so a temporary file that cannot
// be made before the module is asked leaves it unverified, and not run; an
// unsigned copy then runs.
TEST_F(Launcher, FullDiskInTheLaunchersOwnStepsCountsAsAFullDisk) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  // Ten pages and a part, so that the kept signature file's page is the
  // one the build leaves no room for.
  const std::string build = kNewTool + std::string(10 * 4096 + 100, '#') + "\n";
  const size_t build_pages = (build.size() + 4095) / 4096;
  constexpr char kNoSpace[] = "No space left on device";
  struct Case {
    const char* name;
    Filled filled;
    bool signed_launcher;
    std::string cause;
    bool runs;  // with run-copy
  } cases[] = {
      {"the kept signature file", Filled::kPages, true,
       std::string("Unable to store /opt/quorvane/.fwick.minisig: ") + kNoSpace, true},
      {"the link", Filled::kLinkCall, true,
       std::string("Unable to put the download in place of /opt/quorvane/.fwick: ") + kNoSpace,
       true},
      {"the rename, the quota full", Filled::kRenameCall, true,
       "Unable to put the download in place of /opt/quorvane/.fwick: Disk quota exceeded", true},
      {"the temporary file, unsigned", Filled::kFiles, false,
       std::string("Unable to create a file in /opt/quorvane: ") + kNoSpace, true},
      {"the temporary file, signed", Filled::kFiles, true,
       std::string("Unable to create a file in /opt/quorvane: ") + kNoSpace, false},
  };
  for (const Case& c : cases) {
    for (bool run_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (run_copy ? ", run-copy" : ", fail"));
      const bool traced = c.filled == Filled::kLinkCall || c.filled == Filled::kRenameCall;
      if (traced && kStrace[0] == '\0') GTEST_SKIP() << "strace was not found at configure time";
      sandbox::ResetFolders();
      sandbox::SmallFileSystem file_system("/opt/quorvane", "1m", "64");
      if (!file_system.mounted()) GTEST_SKIP() << file_system.error();
      std::unique_ptr<Repository> repository;
      std::string kept, call;
      if (traced) {
        // Where the call falls among the launcher's, from a run without
        // faults from the same start.
        PrepareSignedRefresh(build, &repository);
        const std::string trace = sandbox::Scratch() + "/full-disk.trace";
        child::Outcome dry =
            child::Exec({kStrace, "-qq", "-y", "-o", trace, "-e", "signal=none", "-e",
                         "trace=linkat,renameat,renameat2", kSignedLauncher, "x"},
                        child::TracedOptions());
        ASSERT_EQ(dry.status, 0) << dry.err;
        call = c.filled == Filled::kLinkCall
                   ? CallOf(sandbox::ReadFile(trace), "linkat", {"\".fwick.new-"})
                   : CallOf(sandbox::ReadFile(trace), "rename", {"\".fwick.new-", "\".fwick\")"});
        ASSERT_NE(call, "") << sandbox::ReadFile(trace);
        repository.reset();
        sandbox::ResetFolders();
      }
      if (c.signed_launcher) {
        kept = PrepareSignedRefresh(build, &repository);
      } else {
        {
          Repository first;
          first.ServeTool();
          ASSERT_EQ(RunLauncher().status, 0);
        }
        SetAge(kCopy, 2 * kDay);
        repository = std::make_unique<Repository>();
        repository->ServeTool(build);
      }
      if (run_copy) WriteSettings("on_failure = run-copy\n");
      if (c.filled == Filled::kPages) LeavePages(build_pages);
      if (c.filled == Filled::kFiles) LeaveNoFiles();
      const std::set<std::string> entries = FolderEntries();
      const std::string copy_time = ferrowick::UtcTimeText(StatOf(kCopy).st_mtim.tv_sec);

      child::Outcome outcome =
          c.signed_launcher
              ? RunSignedFailing(call, c.filled == Filled::kRenameCall ? "EDQUOT" : "ENOSPC")
              : RunLauncher({"x"});
      const std::string blank = c.filled == Filled::kFiles ? "" : kBlank;
      const std::string refused = kDownloading + blank + kFetchFailed;
      EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
      if (c.signed_launcher) ExpectKeptSignature(kept);
      std::set<std::string> after = FolderEntries();
      after.erase(".fwick.status");
      std::set<std::string> before = entries;
      before.erase(".fwick.status");
      EXPECT_EQ(after, before);
      if (run_copy && c.runs) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, refused + ToolOutput({"x"}));
        EXPECT_TRUE(outcome.err.starts_with(kCause + c.cause + "\nferrowick: refresh failed (" +
                                            c.cause + "); running the copy of " + copy_time + "\n"))
            << outcome.err;
      } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, refused);
        EXPECT_TRUE(outcome.err.starts_with(kCause + c.cause + "\n")) << outcome.err;
        EXPECT_EQ(outcome.err.find("running the copy"), std::string::npos) << outcome.err;
      }
      // The status is kept where the disk has room for it again, once the
      // attempt's own files are gone.
      if (c.filled == Filled::kFiles) continue;
      const std::string status = sandbox::ReadFile(kStatus);
      const char* result =
          run_copy && c.runs ? "\"result\":\"ran-stale-copy\"" : "\"result\":\"failed\"";
      EXPECT_NE(status.find(result), std::string::npos) << status;
      EXPECT_NE(status.find("\"cause\":\"" + c.cause + "\""), std::string::npos) << status;
    }
  }
}
