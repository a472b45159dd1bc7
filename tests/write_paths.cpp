/*
 * Describes updates of files on disk as operations that can be repeated: a command line, a
 * function that lays down the state before it, the old and new versions of the files it writes,
 * and a judge that sorts its outcome into succeeded, failed or wrong. The builder functions sign,
 * serve or publish what the command will need and hand back such an operation. After a run,
 * FilesProblem asks whether the watched files are whole in one version or the other, then whether
 * state, signatures and records still fit together. NextRunProblem repeats the command over
 * whatever an earlier run left and admits the new versions alone. The launcher's operations share
 * the same fixed paths under /opt/quorvane, so one has to end before another is placed.
 */
#include "tests/write_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>

#include "base/hex.hpp"
#include "base/host_id.hpp"
#include "ferrowick/state.hpp"
#include "fetch/release_record.hpp"
#include "reg_common.hpp"
#include "testing/archives.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "tests/signed_launcher.hpp"

namespace {

// A file of content and mode that is not run.
Version Plain(const std::string& content, unsigned mode) { return {content, mode, std::nullopt}; }

// Which version of watched is at its path, "" when it is one (and whole,
// with its mode, and runs as it should), the fault otherwise. new_only
// admits the new one alone; is_new, unless empty, tells the new one.
std::string VersionProblem(
    const Watched& watched, bool new_only,
    const std::function<bool(const std::string&, const std::string&)>& is_new) {
  // lstat looks at the path itself, so a symbolic link standing where the file should be is
  // refused by the S_ISREG test below even when its target holds the right bytes.
  struct stat st;
  if (::lstat(watched.path.c_str(), &st) != 0) {
    // A missing file passes when it had no version before and the old state is still admitted, as
    // with a publisher's delta that has not been made yet. With new_only it is a fault in any
    // case.
    if (!new_only && !watched.before) return "";
    return watched.path + " is missing";
  }
  std::string content = sandbox::ReadFile(watched.path);
  const Version* version = nullptr;
  // The new version is tried first: where both versions hold the same bytes, as in a refresh
  // answered by a 304, the content counts as new and passes with new_only too. When is_new is set,
  // after.content is not compared at all, so that files whose bytes cannot be known beforehand can
  // be watched; the mode and output of the new version still apply.
  if (is_new ? is_new(watched.path, content) : content == watched.after.content) {
    version = &watched.after;
  } else if (!new_only && watched.before && content == watched.before->content) {
    version = &*watched.before;
  } else {
    return watched.path + " holds neither version: \"" + content + "\"";
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so an extra one is a fault as
  // well. A file left at 0600 where 0755 belongs gives "has mode 600".
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != version->mode) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return watched.path + " has mode " + mode;
  }
  // A version with an output is run for real, which shows what bytes and mode alone cannot: that
  // the system can execute the file in place. Those made by Plain have no output and are not run.
  if (version->output) {
    child::Outcome ran = child::Exec({watched.path});
    if (ran.status != 0 || ran.out != *version->output)
      return watched.path + " does not run as it should: " + Describe(ran);
  }
  return "";
}

}  // namespace

std::string Describe(const child::Outcome& outcome) {
  return "status " + std::to_string(outcome.status) + ", out \"" + outcome.out + "\", err \"" +
         outcome.err + "\"";
}

std::set<std::string> Entries(const std::vector<std::string>& folders) {
  std::set<std::string> paths;
  for (const std::string& folder : folders) {
    // With an error code given, a folder that cannot be opened yields an empty listing instead of
    // an exception, so a folder not made yet adds nothing. The listing does not descend: a
    // subfolder counts as one entry, and its content is seen when the caller names it among the
    // folders too.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      paths.insert(entry.path().string());
  }
  return paths;
}

std::string FilesProblem(const Operation& op, bool new_only) {
  // Each file is judged by itself, so with new_only false a mix of old and new files passes, such
  // as one program of a bundle replaced and two not. Rules that tie files to one another belong in
  // op.check, which runs once all of them have passed and is not told new_only, so it has to
  // accept the old state as well as the new.
  for (const Watched& watched : op.files) {
    std::string problem = VersionProblem(watched, new_only, op.is_new);
    if (!problem.empty()) return problem;
  }
  return op.check();
}

std::string NextRunProblem(const Operation& op, const std::set<std::string>& reference) {
  // place_before is not called here: the command meets exactly what the earlier run left,
  // temporary files included, and has to recover from it by itself.
  child::Outcome next = child::Exec(op.argv);
  if (op.judge(next) != Verdict::kSucceeded) return "the next run fails: " + Describe(next);
  std::string problem = FilesProblem(op, true);
  if (!problem.empty()) return "after the next run, " + problem;
  // The comparison goes one way. A path outside reference is a leftover, such as a temporary file
  // the next run did not clear; a path of reference that is gone is not reported here, unless it
  // is a watched file, which FilesProblem has already found missing.
  std::set<std::string> entries = Entries(op.folders);
  for (const std::string& path : entries)
    if (!reference.count(path)) return "after the next run, " + path + " is left";
  return "";
}

namespace {

// The last line of out, without its line feed.
std::string_view LastLine(std::string_view out) {
  // One line feed is taken off, no more: "Downloading bundle\n\n\n" gives "", the empty line at
  // its end, while "a\nb\n" gives "b". The view points into the caller's text, which must outlive
  // it.
  if (out.ends_with('\n')) out.remove_suffix(1);
  size_t at = out.rfind('\n');
  return at == std::string_view::npos ? out : out.substr(at + 1);
}

const Validators kOldValidators = {"0d1e5a77c0ffee", "Mon, 13 Nov 2023 10:00:00 GMT"};

// A build of the copy as the matrix knows it: its bytes, the validators the
// repository sends with it, its signature file and that signature's
// timestamp (with signed releases).
struct Build {
  std::string tool;
  Validators validators;
  std::string signature;
  long timestamp = 0;
};

// The empty signature has an effect: LauncherRefresh then writes no kept signature file, and
// FloorFound passes the build over.
Build Unsigned(const std::string& tool, const Validators& validators) {
  return {tool, validators, "", 0};
}

// The run of the copy that holds tool.
std::string OutputOf(const std::string& tool) {
  // Whatever is not kSampleTool is taken for the old copy, so another tool in the matrix needs a
  // case of its own here.
  return tool == kSampleTool ? ToolOutput() : "old copy\n";
}

// Success means that the new tool ran, with or without the download lines before its output.
// Status 0 with the old copy's output is therefore wrong, not failed, and so is status 1 without
// the download line at the start: a failure counts as one when it has the form the launcher gives
// its failures.
Verdict JudgeLauncher(const child::Outcome& outcome) {
  const std::string tool = ToolOutput();
  if (outcome.status == 0 &&
      (outcome.out == tool || outcome.out == kDownloading + std::string(kBlank) + tool))
    return Verdict::kSucceeded;
  if (outcome.status != 1 || !outcome.out.starts_with(kDownloading)) return Verdict::kWrong;
  // A failed refresh gives its cause on standard error; a copy that cannot
  // be run after it, an "ERROR: " line of its own.
  std::string_view last = LastLine(outcome.out);
  bool specified =
      (last == "Error: Unable to download binaries: " && outcome.err.starts_with(kCause)) ||
      last.starts_with("ERROR: ");
  return specified ? Verdict::kFailed : Verdict::kWrong;
}

// The rollback floor the launcher would find: the state's, and the kept
// signature's when it is the signature of the build in place.
long FloorFound(const std::optional<ferrowick::RefreshState>& state, const Build* in_place,
                const std::vector<Build>& builds) {
  // The floor is the greater of the two sources. With 1000 in the state and a kept signature of
  // 1900 that belongs to the build in place, it is 1900; were the kept file another build's
  // signature, it would stay 1000. in_place has to point into builds, since the loop below finds
  // it by its address.
  long floor = 0;
  if (state && state->signature_timestamp) floor = static_cast<long>(*state->signature_timestamp);
  struct stat st;
  if (in_place && ::lstat(ferrowick::kKeptSignaturePath, &st) == 0) {
    std::string kept = sandbox::ReadFile(ferrowick::kKeptSignaturePath);
    for (const Build& build : builds)
      if (&build == in_place && !build.signature.empty() && kept == build.signature)
        floor = std::max(floor, build.timestamp);
  }
  return floor;
}

// The state describes the build in place (or another file, or is absent),
// and its floor is not below floor.
std::string StateProblem(const std::vector<Build>& builds, long floor) {
  const Build* in_place = nullptr;
  std::string copy = sandbox::ReadFile(kCopy);
  std::optional<ferrowick::RefreshState> state;
  struct stat st;
  // No state file is admitted, as the kept signature may hold the floor alone. A state that is
  // there but does not parse is a fault, since it would mean that a half-written file can be seen
  // under its final name.
  if (::lstat(kState, &st) == 0) {
    state = ferrowick::ParseState(sandbox::ReadFile(kState));
    if (!state) return "the state does not parse: " + sandbox::ReadFile(kState);
  }
  // The newest build that holds these bytes is the one the state may name.
  for (const Build& build : builds)
    if (copy == build.tool) in_place = &build;
  // The validators are compared when the state's identity is that of the file now at kCopy. After
  // a run cut short between the new copy and its state, the state still names the old file, and
  // its old validators do no harm. Validators of another build beside the right identity would let
  // a later 304 confirm bytes the server did not mean.
  if (state && in_place && state->copy == ferrowick::IdentityOf(StatOf(kCopy)) &&
      (state->etag != in_place->validators.etag ||
       state->last_modified != in_place->validators.last_modified))
    return "the state gives the copy in place the validators of another build";
  // A floor that rises is fine, one that falls would let an older signed build in again.
  // Operations without signatures pass 0, which nothing can fall below.
  long found = FloorFound(state, in_place, builds);
  if (found < floor)
    return "the rollback floor fell from " + std::to_string(floor) + " to " + std::to_string(found);
  return "";
}

std::string Hex(const std::string& bytes) {
  return base::HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// minisign's -t sets the trusted comment, which the signature covers. Giving it here fixes the
// timestamp at a chosen value instead of the time of signing, so that the builds of a case have a
// known order. When signing fails, the test is marked as failed but goes on with what signature
// then holds.
std::string SignAt(const std::string& tool, long timestamp) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(
      kMinisign, std::string(kKeysDir) + "/a.sec", tool, "fwick",
      {"-t", "timestamp:" + std::to_string(timestamp) + "\tfile:fwick"}, &signature, &error))
      << error;
  return signature;
}

}  // namespace

// The mode, kind and run of the file at path, which holds tool: "" when it
// is a whole copy of mode 0755 that runs as tool does.
std::string CopyProblem(const std::string& path, const std::string& tool,
                        const std::string& output) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path + " is missing";
  if (sandbox::ReadFile(path) != tool) return path + " holds \"" + sandbox::ReadFile(path) + "\"";
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0755) return path + " has another mode";
  // The run comes last, so that a file with unexpected bytes or mode is reported and not executed.
  child::Outcome ran = child::Exec({path});
  if (ran.status != 0 || ran.out != output)
    return path + " does not run as it should: " + Describe(ran);
  return "";
}

namespace {

// The previous copy a refresh from before to after leaves: none, or the
// copy it replaced (never the build in place), whole, with its signature
// file beside it or none.
std::string PreviousProblem(const Build& before, const Build& after) {
  // The previous copy may be missing, as a run may end before it is made or have no need of one.
  if (!Exists(kPrevious)) return "";
  if (before.tool == after.tool) return "a refresh that kept its copy made .fwick.prev";
  std::string problem = CopyProblem(kPrevious, before.tool, OutputOf(before.tool));
  if (!problem.empty()) return problem;
  // .fwick.prev holds the replaced tool at this point, so this admits it once the new build is at
  // kCopy and not earlier: a run that stops in between may not leave the same build under both
  // names.
  if (sandbox::ReadFile(kCopy) == before.tool) return ".fwick.prev is the build in place";
  // A missing signature file passes. For a build without a signature the expected text is empty,
  // so a signature file with any content beside its previous copy is a fault.
  if (Exists(kPreviousSignature) && sandbox::ReadFile(kPreviousSignature) != before.signature)
    return ".fwick.prev.minisig is not the previous copy's signature file";
  return "";
}

// The copy's refresh, from before (with state_text for it, made from its
// stat result) to after, which repository serves.
Operation LauncherRefresh(const std::string& launcher, const Build& before, const Build& after,
                          std::function<std::string(const struct stat&)> state_text, long floor) {
  // The lambdas below take their values as copies, because the operation is run long after this
  // function and its arguments are gone.
  Operation op;
  op.argv = {launcher};
  op.folders = {"/opt/quorvane"};
  op.place_before = [before, state_text] {
    sandbox::ResetFolders();
    // The copy is made two days old so that the launcher refreshes it; a fresh one would be
    // started as it is, with nothing written.
    PlaceCopy(before.tool, 2 * kDay);
    if (!before.signature.empty())
      sandbox::WriteFile(ferrowick::kKeptSignaturePath, before.signature, 0644);
    // The state text is made after the copy is placed, because it records the device, inode and
    // size of that very file. Made earlier, it would describe a file that no longer exists. An
    // empty text stands for a start without a state.
    std::string text = state_text(StatOf(kCopy));
    if (!text.empty()) sandbox::WriteFile(kState, text, 0600);
  };
  op.files = {{kCopy, Version{before.tool, 0755, OutputOf(before.tool)},
               Version{after.tool, 0755, OutputOf(after.tool)}}};
  op.judge = JudgeLauncher;
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  // The order matters: StateProblem takes the last build whose bytes match, so when before and
  // after hold the same tool, the state is held against the validators of after.
  std::vector<Build> builds{before, after};
  op.check = [builds, floor, before, after] {
    std::string problem = StateProblem(builds, floor);
    return problem.empty() ? PreviousProblem(before, after) : problem;
  };
  return op;
}

constexpr char kYult[] = "/opt/quorvane/yult";
constexpr char kBundlePath[] = "/artifactory/yult/bundle.tar.gz";
constexpr char kScript[] = "/etc/profile.d/qv_login_msg.sh";
constexpr char kScriptPath[] = "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
constexpr char kResolvedFolder[] = "/usr/lib/systemd/resolved.conf.d";

// An artifact host that serves each body at its path.
std::unique_ptr<HttpsServer> ServeFiles(const std::map<std::string, std::string>& bodies) {
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  // Each handler keeps its own copy of the body, since the server goes on answering after the map
  // passed in is gone.
  for (const auto& [path, body] : bodies)
    server->http().Get(path, [body = body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  server->Start();
  return server;
}

// A failure shows in the operation's failure alone.
std::function<bool(const child::Outcome&)> ReportedAsFailure(
    const std::function<Verdict(const child::Outcome&)>& judge) {
  // The judge is kept as a copy, so the result does not depend on the operation it came from,
  // which is itself copied on return.
  return [judge](const child::Outcome& outcome) { return judge(outcome) == Verdict::kFailed; };
}

// create_file's failures show in its record alone.
constexpr char kWriteFailed[] = "DEBUG:FAILED: writing file to disk\n";

// The status is 0 whether or not the file was written, so the record alone parts failure from
// success. Any standard output or another status is wrong; other records on standard error are let
// pass.
Verdict JudgeCreateFile(const child::Outcome& outcome) {
  if (outcome.status != 0 || !outcome.out.empty()) return Verdict::kWrong;
  return outcome.err.find(kWriteFailed) == std::string::npos ? Verdict::kSucceeded
                                                             : Verdict::kFailed;
}

}  // namespace

// Three starts of the launcher without release keys against one server: the old copy with its
// validators, the current copy with the validators the server sends, and the old copy with a state
// that has no validators. The repository is set up once for all three.
std::vector<WritePath> UnsignedLauncherRefreshes(Repository* repository) {
  struct Case {
    const char* what;
    Build before;
    std::function<std::string(const struct stat&)> state_text;
    long floor;
  };
  // The timestamp put into the third case's state. The refresh rewrites that state for the new
  // copy, and the launcher has to carry this value over although the new build brings no
  // signature: StateProblem reports a rewritten state without it as a floor fallen from 1700000000
  // to 0.
  const long floor = 1700000000;
  const Build after = Unsigned(kSampleTool, kValidators);
  // The before build of the second case is the after build itself, so the copy's bytes stay and
  // what may change is the state and the file's times. PreviousProblem then refuses any
  // .fwick.prev, as no copy was replaced.
  const Case cases[] = {
      {"launcher refresh, a new build", Unsigned(kOldTool, kOldValidators),
       [](const struct stat& st) { return StateText(kOldValidators, st); }, 0},
      {"launcher refresh, a 304", after,
       [](const struct stat& st) { return StateText(kValidators, st); }, 0},
      {"launcher refresh, a state rewritten", Unsigned(kOldTool, {}),
       [floor](const struct stat& st) {
         // Written by hand because it leaves out the validators: device, inode and size tie the
         // state to the copy, and the timestamp is the one further fact it holds.
         return "fwick-state 1\ndevice " + std::to_string(st.st_dev) + "\ninode " +
                std::to_string(st.st_ino) + "\nsize " + std::to_string(st.st_size) +
                "\nsignature-timestamp " + std::to_string(floor) + "\n";
       },
       floor},
  };
  repository->ServeWithValidators(kSampleTool, kValidators);
  std::vector<WritePath> paths;
  for (const Case& c : cases)
    paths.push_back(
        {c.what, LauncherRefresh(QV_FERROWICK_PATH, c.before, after, c.state_text, c.floor)});
  return paths;
}

// Needs the launcher built with test keys, as kSignedLauncher, kKeysDir and kMinisign are empty
// strings without it and nothing could be signed or run.
WritePath SignedLauncherRefresh(Repository* repository) {
  // Both signatures lie in the past and the new one is the later: with now at 1700001000, before
  // is signed at 1700000000 and after at 1700000900. The floor handed on is that of before, so the
  // new build stands above it and the check fails if the floor drops under 1700000000 at any
  // point.
  const long now = static_cast<long>(Now().tv_sec);
  Build before{kOldTool, kOldValidators, "", now - 1000};
  before.signature = SignAt(kOldTool, before.timestamp);
  Build after{kSampleTool, kValidators, "", now - 100};
  after.signature = SignAt(kSampleTool, after.timestamp);
  repository->AddSignature(after.signature);
  repository->ServeWithValidators(kSampleTool, kValidators);
  return {"signed launcher refresh, a new build",
          LauncherRefresh(
              kSignedLauncher, before, after,
              [before](const struct stat& st) {
                // The signature file has several lines while the state keeps one line for a field,
                // so it goes in as hex.
                return StateText(kOldValidators, st) + "signature-timestamp " +
                       std::to_string(before.timestamp) + "\nsignature " + Hex(before.signature) +
                       "\n";
              },
              before.timestamp)};
}

// The server is handed to the caller, who has to keep it for as long as the operation is run:
// every run fetches the bundle from it.
WritePath DownloadBundle(std::unique_ptr<HttpsServer>* server) {
  const std::string yult = std::string(kYult) + "/";
  // The old and new modes differ for each program, so a file with new bytes under its old mode is
  // noticed, as is the reverse.
  std::vector<Watched> files = {
      {yult + "yult", Plain("old yult\n", 0755), Plain("new yult\n", 0750)},
      {yult + "yult-router/yult-router", Plain("old router\n", 0750), Plain("new router\n", 0755)},
      {yult + "yult-tunnel/yult-tunnel", Plain("old tunnel\n", 0700), Plain("new tunnel\n", 0750)},
  };
  std::vector<archives::Entry> entries;
  // In the archive the programs lie side by side under bundle/, whatever folder they are installed
  // in: yult-router/yult-router is packed as "bundle/yult-router". Putting each into its own
  // folder is the work of the code under test.
  for (const Watched& watched : files)
    entries.push_back(archives::File("bundle/" + watched.path.substr(watched.path.rfind('/') + 1),
                                     watched.after.content, watched.after.mode));
  *server = ServeFiles({{kBundlePath, archives::Build(entries)}});
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "bundle", "https://" + sandbox::ArtifactHost() + kBundlePath};
  op.folders = {kYult, yult + "yult-router", yult + "yult-tunnel"};
  op.files = files;
  op.place_before = [files, yult] {
    sandbox::ResetFolders();
    // The empty name comes first and makes the yult folder itself, since mkdir makes one level at
    // a time and the other two lie inside it. ResetFolders has to come before, or mkdir would meet
    // the folders of the run before and fail.
    for (const char* folder : {"", "yult-router", "yult-tunnel"})
      ASSERT_EQ(::mkdir((yult + folder).c_str(), 0755), 0);
    for (const Watched& watched : files)
      sandbox::WriteFile(watched.path, watched.before->content, watched.before->mode);
  };
  op.judge = [](const child::Outcome& outcome) {
    // The success text is compared whole. A failure ends with status 1 and has its cause on the
    // last line, after the two blanks that follow the colon, so the start of that line is compared
    // and the cause left open.
    if (outcome.status == 0 && outcome.out == "Downloading bundle\n\n\n")
      return Verdict::kSucceeded;
    bool failed = outcome.status == 1 && outcome.out.starts_with("Downloading bundle\n") &&
                  LastLine(outcome.out).starts_with("Error: Unable to download binaries:  ");
    return failed ? Verdict::kFailed : Verdict::kWrong;
  };
  op.reported = ReportedAsFailure(op.judge);
  return {"download_bundle", op};
}

WritePath DownloadQvhelp(std::unique_ptr<HttpsServer>* server) {
  const std::string before = "#!/bin/sh\necho old message\n";
  const std::string after = "#!/bin/sh\necho new message\n";
  *server = ServeFiles({{kScriptPath, after}});
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "qvhelp"};
  op.folders = {"/etc/profile.d"};
  op.files = {{kScript, Plain(before, 0755), Plain(after, 0755)}};
  // The new script waits under this name when the rename fails.
  op.left_by_failure = {"/etc/profile.d/qv_login_msg.sh.tmp"};
  op.place_before = [before] {
    sandbox::ResetFolders();
    sandbox::WriteFile(kScript, before, 0755);
  };
  op.judge = [](const child::Outcome& outcome) {
    // A failed download is a warning here and the status stays 0, unlike download_bundle. The last
    // line is what tells failure from success, and any other status is wrong.
    if (outcome.status != 0 || !outcome.out.starts_with("Downloading latest qvhelp\n"))
      return Verdict::kWrong;
    if (outcome.out == "Downloading latest qvhelp\n\n\n") return Verdict::kSucceeded;
    return LastLine(outcome.out).starts_with("Warning: Unable to download qvhelp:  ")
               ? Verdict::kFailed
               : Verdict::kWrong;
  };
  op.reported = ReportedAsFailure(op.judge);
  return {"download_qvhelp", op};
}

WritePath DnsSetup() {
  sandbox::InstallCommand("systemctl", "exit 0\n");
  const std::string path = std::string(kResolvedFolder) + "/01-quorvane.conf";
  const std::string before = "#Quorvane Added file\n[Resolve]\nDNS=10.1.2.3\n";
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "dns", "10.1.2.4"};
  op.folders = {kResolvedFolder};
  op.files = {
      {path, Plain(before, 0644), Plain("#Quorvane Added file\n[Resolve]\nDNS=10.1.2.4\n", 0644)}};
  // The folder's own entries go, not the folder, which may be where a file
  // system is mounted.
  op.place_before = [path, before] {
    // The folder is kept from one run to the next, so EEXIST is the usual answer after the first;
    // any other error ends the placing with a failed assertion.
    if (::mkdir(kResolvedFolder, 0755) != 0) {
      ASSERT_EQ(errno, EEXIST);
    }
    for (const auto& entry : std::filesystem::directory_iterator(kResolvedFolder))
      std::filesystem::remove_all(entry.path());
    sandbox::WriteFile(path, before, 0644);
  };
  // A failed write of the drop-in shows as it does for create_file: status 0, no output, and the
  // record on standard error.
  op.judge = JudgeCreateFile;
  op.reported = ReportedAsFailure(op.judge);
  return {"dns_setup", op};
}

WritePath CreateFile() {
  const std::string path = "/opt/quorvane/notes.conf";
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "create_file", "notes.conf",
             "/opt/quorvane/",     "new notes\n", "640"};
  op.folders = {"/opt/quorvane"};
  // The old text is longer than the new on purpose: a write over the old file that did not shorten
  // it would leave the old tail behind and match neither version. The mode changes as well, from
  // 0644 to the 640 given as octal text on the command line.
  op.files = {
      {path, Plain("old notes, longer than the new ones\n", 0644), Plain("new notes\n", 0640)}};
  op.place_before = [path] {
    sandbox::ResetFolders();
    sandbox::WriteFile(path, "old notes, longer than the new ones\n", 0644);
  };
  op.judge = JudgeCreateFile;
  op.reported = ReportedAsFailure(op.judge);
  return {"create_file", op};
}

#if defined(QV_FERROWICK_CHANNEL_PATH)
const char kChannelLauncher[] = QV_FERROWICK_CHANNEL_PATH;
#else
const char kChannelLauncher[] = "";
#endif

namespace {

// A release record of tool and its signature by the channel key "d",
// extra lines after its own.
std::pair<std::string, std::string> SignedRecord(const std::string& tool, long sequence,
                                                 long issued, const std::string& extra = "") {
  fetch::ReleaseRecord record;
  record.sequence = sequence;
  record.issued = issued;
  // Two days of validity, counted from issued and not from now: a record issued 1000 seconds ago
  // still has 171800 of its 172800 seconds left.
  record.expires = issued + 2 * 86400;
  record.sha256 = Sha256Hex(tool);
  record.size = tool.size();
  // The extra lines are added before signing, so the signature covers the delta and revoked lines
  // together with the record's own fields.
  const std::string text = fetch::FormatReleaseRecord(record) + extra;
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(
      kMinisign, std::string(kKeysDir) + "/d.sec", text, "fwick.release",
      {"-t", "timestamp:" + std::to_string(issued) + "\tfile:fwick.release"}, &signature, &error))
      << error;
  return {text, signature};
}

// The delta of build from earlier as `zstd --patch-from` makes it.
std::string PatchFrom(const std::string& earlier, const std::string& build) {
  const std::string old_path = sandbox::Scratch() + "/patch-from.old";
  const std::string new_path = sandbox::Scratch() + "/patch-from.new";
  sandbox::WriteFile(old_path, earlier);
  sandbox::WriteFile(new_path, build);
  // Needs the zstd command. --long=27 sets a window of 128 MiB, which bounds how far back matches
  // may reach, and -f replaces the output of an earlier call, as the scratch names are the same
  // each time.
  EXPECT_EQ(sandbox::Shell("zstd -qq -f --patch-from=" + old_path + " " + new_path +
                           " --long=27 -19 -o " + new_path + ".zst"),
            0);
  return sandbox::ReadFile(new_path + ".zst");
}

// The channel keys "d" and "e", as the launcher with channel keys holds them.
std::vector<fetch::PublicKey> ChannelKeys() {
  std::string lines;
  for (const char* name : {"d", "e"}) {
    const std::string pub = sandbox::ReadFile(std::string(kKeysDir) + "/" + name + ".pub");
    // A minisign public key file has a comment line and then the key. The second line is taken
    // without its line feed, and the two keys are joined as "<d>;<e>", the form ParsePublicKeys is
    // given.
    const size_t start = pub.find('\n') + 1;
    lines += (lines.empty() ? "" : ";") + pub.substr(start, pub.find('\n', start) - start);
  }
  std::vector<fetch::PublicKey> keys;
  std::string error;
  EXPECT_TRUE(fetch::ParsePublicKeys(lines, &keys, &error)) << error;
  return keys;
}

// The sequence floor the launcher would find (the state's record, the kept
// files'), or a problem when it fell below floor.
std::string SequenceProblem(const std::vector<fetch::PublicKey>& keys, long floor) {
  std::vector<std::pair<std::string, std::string>> kept;
  struct stat st;
  std::optional<ferrowick::RefreshState> state;
  if (::lstat(kState, &st) == 0) state = ferrowick::ParseState(sandbox::ReadFile(kState));
  // A record counts together with its signature or not at all. If a run ended between the writes
  // of the two kept files, that pair may not verify, and the pair inside the state has to hold the
  // floor.
  if (state && state->record && state->record_signature)
    kept.emplace_back(*state->record, *state->record_signature);
  if (::lstat(ferrowick::kKeptRecordPath, &st) == 0 &&
      ::lstat(ferrowick::kKeptRecordSignaturePath, &st) == 0)
    kept.emplace_back(sandbox::ReadFile(ferrowick::kKeptRecordPath),
                      sandbox::ReadFile(ferrowick::kKeptRecordSignaturePath));
  // The library's own KeptRecordFloor works out the number, so the check follows the same rule as
  // the code that reads these files instead of a second version of it.
  const long found = static_cast<long>(fetch::KeptRecordFloor(kept, keys).sequence);
  if (found >= floor) return "";
  return "the sequence floor fell from " + std::to_string(floor) + " to " + std::to_string(found);
}

// The key of a minisign public key file.
fetch::PublicKey KeyOfFile(const std::string& path) {
  std::string text = sandbox::ReadFile(path);
  // The key is the rest of the file after the comment line, and the line feed at its end is
  // dropped below. A line that does not parse gives a default key and no error at this point.
  std::string line = text.substr(text.find('\n') + 1);
  if (!line.empty()) line.pop_back();
  return fetch::ParsePublicKey(line).value_or(fetch::PublicKey{});
}

// The host id kept beside the copy: absent, or whole, root's and 0600.
std::string HostIdProblem() {
  constexpr char kHostId[] = "/opt/quorvane/.fwick.id";
  struct stat st;
  if (::lstat(kHostId, &st) != 0) return "";
  if (!base::ParseHostId(sandbox::ReadFile(kHostId)))
    return ".fwick.id holds \"" + sandbox::ReadFile(kHostId) + "\"";
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != 0)
    return ".fwick.id is not root's alone";
  return "";
}

// Serves record at the build's address followed by .release and
// .release.minisig.
void ServeRecord(Repository* repository, const std::pair<std::string, std::string>& record,
                 std::map<std::string, std::string> more = {}) {
  // emplace keeps an entry that is already there, so a ".release" given in more would win over the
  // one from record.
  more.emplace(".release", record.first);
  more.emplace(".release.minisig", record.second);
  for (const auto& [suffix, body] : more)
    repository->server->http().Get(BuildPath(reg_common::arm_check()) + suffix,
                                   [body = body](const httplib::Request&, httplib::Response& res) {
                                     res.set_content(body, "application/octet-stream");
                                   });
}

// The state text of the channel launcher for build, whose record is
// record, with the floor of build's signature.
std::function<std::string(const struct stat&)> ChannelState(
    const Build& build, const std::pair<std::string, std::string>& record) {
  return [build, record](const struct stat& st) {
    std::string text = StateText(build.validators, st);
    // Only the first line is exchanged, up to but not including its line feed: the fields
    // StateText wrote for the copy stay, and those of the channel launcher are appended below. The
    // record and the signatures go in as hex, since they are texts of several lines.
    text.replace(0, text.find('\n'), "fwick-state 4");
    return text + "signature-timestamp " + std::to_string(build.timestamp) + "\nsignature " +
           Hex(build.signature) + "\nrecord " + Hex(record.first) + "\nrecord-signature " +
           Hex(record.second) + "\ncopy-sha256 " + Sha256Hex(build.tool) + "\n";
  };
}

}  // namespace

// The old copy has record 1, the server offers record 2 for the new build and a delta between
// them. The launcher may build the new copy from the delta or fetch it whole, and both ways have
// to end in the same files. Needs the channel launcher, the test keys, minisign and zstd.
WritePath ChannelLauncherRefresh(Repository* repository) {
  const long now = static_cast<long>(Now().tv_sec);
  Build before{kOldTool, kOldValidators, "", now - 1000};
  before.signature = SignAt(kOldTool, before.timestamp);
  // The build's validators mean nothing with release records, and a build
  // made from a delta has none: the repository sends none, so that the
  // state holds none after either path.
  Build after{kSampleTool, Validators{}, "", now - 100};
  after.signature = SignAt(kSampleTool, after.timestamp);
  const auto old_record = SignedRecord(kOldTool, 1, now - 1000);
  const std::string delta = PatchFrom(kOldTool, kSampleTool);
  // The record's delta line gives the digest of the build it starts from, the digest of the delta
  // and its size in bytes. The delta is served under the first of these, so that the name asked
  // for follows from the copy in place.
  const auto new_record = SignedRecord(kSampleTool, 2, now - 100,
                                       "delta " + Sha256Hex(kOldTool) + " " + Sha256Hex(delta) +
                                           " " + std::to_string(delta.size()) + "\n");
  repository->AddSignature(after.signature);
  ServeRecord(repository, new_record, {{".delta-" + Sha256Hex(kOldTool), delta}});
  // The whole build is served too, which gives the launcher something to fall back on when the
  // delta cannot be used.
  repository->ServeTool(kSampleTool);
  Operation op = LauncherRefresh(kChannelLauncher, before, after, ChannelState(before, old_record),
                                 before.timestamp);
  // Taken before op.place_before is replaced, because the new function calls the old one first:
  // that one empties the folders, so the kept record files have to be written after it.
  const std::function<void()> place = op.place_before;
  op.place_before = [place, old_record] {
    place();
    sandbox::WriteFile(ferrowick::kKeptRecordPath, old_record.first, 0644);
    sandbox::WriteFile(ferrowick::kKeptRecordSignaturePath, old_record.second, 0644);
    // A machine id not yet made: the host id is the launcher's own.
    sandbox::WriteFile("/etc/machine-id", "uninitialized\n");
  };
  const std::function<std::string()> check = op.check;
  // Once the new build is in place, its record's sequence is the floor.
  op.check = [check, keys = ChannelKeys()] {
    std::string problem = check();
    if (problem.empty()) problem = HostIdProblem();
    if (!problem.empty()) return problem;
    // These are least values. While the old copy is in place, a floor already raised to 2 passes
    // as well; once the new build is there, 1 no longer does.
    return SequenceProblem(keys, sandbox::ReadFile(kCopy) == kSampleTool ? 2 : 1);
  };
  // A fault in the delta's use is reported in the status, the build then
  // fetched whole.
  op.reported = [](const child::Outcome& outcome) {
    return !outcome.err.empty() ||
           sandbox::ReadFile("/opt/quorvane/.fwick.status").find("\"delta\":\"not used: ") !=
               std::string::npos;
  };
  return {"channel launcher refresh, a new build made from a delta", op};
}

// Here the operation runs backwards: the "before" is the newer build at kCopy and the "after" is
// the older one waiting as .fwick.prev. The server's record revokes the build in place, and the
// launcher has to return to the older one without lowering either floor.
WritePath ChannelLauncherPutsThePreviousCopyBack(Repository* repository) {
  const long now = static_cast<long>(Now().tv_sec);
  Build previous{kOldTool, Validators{}, "", now - 1000};
  previous.signature = SignAt(kOldTool, previous.timestamp);
  Build copy{kSampleTool, kValidators, "", now - 100};
  copy.signature = SignAt(kSampleTool, copy.timestamp);
  const auto copy_record = SignedRecord(kSampleTool, 2, now - 100);
  // The halt has sequence 3, above the copy's 2, or it would be refused as an older record. It
  // names the digest of the old tool as the build to have and revokes that of the sample tool.
  const auto halt = SignedRecord(kOldTool, 3, now - 50, "revoked " + Sha256Hex(kSampleTool) + "\n");
  ServeRecord(repository, halt);
  // The revoked build is still what the server offers at the build's address, so fetching it again
  // cannot count as success.
  repository->ServeWithValidators(kSampleTool, kValidators);
  // The floor is the revoked copy's timestamp although the build put back was signed earlier: with
  // the copy signed at now - 100 and the older build at now - 1000, the state has to go on holding
  // now - 100.
  Operation op = LauncherRefresh(kChannelLauncher, copy, previous, ChannelState(copy, copy_record),
                                 copy.timestamp);
  const std::function<void()> place = op.place_before;
  op.place_before = [place, copy_record, previous] {
    place();
    sandbox::WriteFile(ferrowick::kKeptRecordPath, copy_record.first, 0644);
    sandbox::WriteFile(ferrowick::kKeptRecordSignaturePath, copy_record.second, 0644);
    // Written after place(), which clears the folders, and with its signature file beside it, so
    // that the older build is there complete before the launcher starts.
    sandbox::WriteFile(kPrevious, previous.tool, 0755);
    SetAge(kPrevious, 3 * kDay);
    sandbox::WriteFile(kPreviousSignature, previous.signature, 0644);
    sandbox::WriteFile("/etc/machine-id", sandbox::kMachineId);
  };
  // The previous copy runs: put back by the halt, or by the fallback from
  // the revoked copy when the halt's own steps failed.
  op.judge = [](const child::Outcome& outcome) {
    // JudgeLauncher does not serve here, since it asks for the sample tool's output. The old copy
    // may speak alone, after the download lines, or after the text of a failed fetch; in all three
    // the older build has run.
    const std::string runs = "old copy\n";
    if (outcome.status == 0 &&
        (outcome.out == runs || outcome.out == kDownloading + std::string(kBlank) + runs ||
         outcome.out == kDownloading + std::string(kFetchFailed) + runs))
      return Verdict::kSucceeded;
    const bool failed = outcome.status == 1 && outcome.out.starts_with(kDownloading) &&
                        LastLine(outcome.out) == "Error: Unable to download binaries: " &&
                        outcome.err.starts_with(kCause);
    return failed ? Verdict::kFailed : Verdict::kWrong;
  };
  const std::vector<Build> builds{copy, previous};
  op.check = [builds, floor = copy.timestamp, previous, keys = ChannelKeys()] {
    std::string problem = StateProblem(builds, floor);
    if (!problem.empty()) return problem;
    const bool put_back = sandbox::ReadFile(kCopy) == previous.tool;
    // Putting back moves the file and does not copy it, so .fwick.prev has to be gone once its
    // bytes are at kCopy. Until then it has to be whole, as it is the one copy left to return to.
    if (put_back && Exists(kPrevious)) return std::string(".fwick.prev is left beside the copy");
    if (!put_back) problem = CopyProblem(kPrevious, previous.tool, OutputOf(previous.tool));
    if (!problem.empty()) return problem;
    // The copy and its signature move one after the other. While .fwick.prev.minisig still exists,
    // its move is yet to come and the kept signature may be the revoked build's; once it is gone,
    // the kept file has to be the older build's signature.
    if (put_back && !Exists(kPreviousSignature) &&
        sandbox::ReadFile(ferrowick::kKeptSignaturePath) != previous.signature)
      return std::string("the kept signature file is not the copy's");
    // A fault that stops the halt's own steps leaves the fallback from the
    // revoked copy, which keeps no record of a failed refresh: the floor
    // stays where it was.
    return SequenceProblem(keys, 2);
  };
  // The record's, the state's and the status's writes are those of the
  // other refreshes: the matrix takes the put-back, from its first rename
  // through the state's.
  op.window = {R"(^renameat2?\(.*"\.fwick\.prev", )", R"(^renameat2?\(.*"\.fwick\.state"\))"};
  return {"channel launcher halt, the previous copy put back", op};
}

namespace {

// A run of ferrowick-publish over folder: its success line, or its failure
// on standard error alone with status 1.
Verdict JudgePublisher(const std::string& folder, const child::Outcome& outcome) {
  if (outcome.status == 0 &&
      outcome.out.starts_with("ferrowick-publish: " + folder + "/fwick.release: sequence "))
    return Verdict::kSucceeded;
  if (outcome.status == 1 && outcome.out.empty() && outcome.err.starts_with("ferrowick-publish: "))
    return Verdict::kFailed;
  return Verdict::kWrong;
}

// The record a publisher run left at record (its signature at signature),
// when it is not old_record: verified with channel into *verified. Returns
// "" when it is old_record or verifies, otherwise the problem.
std::string NewRecordProblem(const std::string& folder, const std::string& record,
                             const std::string& signature, const std::string& old_record,
                             const fetch::PublicKey& channel, fetch::VerifiedRecord* verified) {
  const std::string text = sandbox::ReadFile(record);
  // With the old record still in place, the signature is not looked at and *verified stays as it
  // was. A new signature beside the old record therefore passes, while a new record beside the old
  // signature does not: the publisher has to put the signature in place first.
  if (text == old_record) return std::string();
  std::string fault;
  if (!fetch::VerifyReleaseRecord(folder, text, sandbox::ReadFile(signature), {channel}, verified,
                                  &fault))
    return "the new record stands without its signature: " + fault;
  return std::string();
}

}  // namespace

// Publishes a first record for real and keeps its bytes as the old state that each run of --renew
// starts from. On false, *error holds the cause and *path is not set.
bool PublishRenew(WritePath* path, std::string* error) {
  const std::string folder = sandbox::Scratch() + "/publish-matrix";
  const std::string keys = kKeysDir;
  const std::string record = folder + "/fwick.release";
  const std::string signature = record + ".minisig";
  const fetch::PublicKey channel = KeyOfFile(keys + "/c.pub");
  std::string release_line = sandbox::ReadFile(keys + "/a.pub");
  release_line = release_line.substr(release_line.find('\n') + 1);
  // The publisher takes the bare key as an argument, so the line feed left by the file goes.
  release_line.pop_back();

  if (sandbox::Shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'") != 0) {
    *error = "Unable to make " + folder;
    return false;
  }
  sandbox::WriteFile(folder + "/fwick", kSampleTool, 0755);
  std::string build_signature;
  if (!signing::SignFile(kMinisign, keys + "/a.sec", folder + "/fwick", {}, &build_signature,
                         error))
    return false;
  // This run makes the record that --renew needs to find; both files are read into memory below so
  // that place_before can restore them at will.
  child::Outcome first =
      child::Exec({QV_PUBLISH_PATH, "--build", folder + "/fwick", "--key", keys + "/c.sec",
                   "--release-key", release_line, "--out", folder});
  if (first.status != 0) {
    *error = "the first record: " + Describe(first);
    return false;
  }
  const std::string old_record = sandbox::ReadFile(record);
  const std::string old_signature = sandbox::ReadFile(signature);

  // A record of the same build with a higher sequence; a signature file
  // other than the old one.
  auto newer = [old_record](const std::string& text) {
    fetch::ReleaseRecord earlier, now;
    std::string ignored;
    return fetch::ParseReleaseRecord(old_record, &earlier, &ignored) &&
           fetch::ParseReleaseRecord(text, &now, &ignored) && now.sequence > earlier.sequence &&
           now.sha256 == earlier.sha256 && now.size == earlier.size;
  };
  auto other_signature = [old_signature](const std::string& text) {
    // Being well formed and different from the old one is enough here. Whether the signature fits
    // the record beside it is settled by op.check, which looks at both files together.
    fetch::Signature parsed;
    std::string ignored;
    return text != old_signature && fetch::ParseSignature(text, &parsed, &ignored);
  };
  Operation op;
  op.argv = {QV_PUBLISH_PATH, "--renew", "--key", keys + "/c.sec", "--out", folder};
  op.folders = {folder};
  op.place_before = [=] {
    // The pattern stands outside the quotes so that the shell expands it. It clears the temporary
    // files of a run cut short, which would otherwise show up as leftovers of the next.
    sandbox::Shell("rm -f '" + folder + "'/.fwick.release*");
    sandbox::WriteFile(record, old_record, 0644);
    sandbox::WriteFile(signature, old_signature, 0644);
  };
  // The new texts cannot be known beforehand, as the publisher sets the sequence, times and
  // signature at each run. The empty contents are not compared: is_new tells the new files, and of
  // these versions the mode 0644 is what counts.
  op.files = {{record, Plain(old_record, 0644), Plain("", 0644)},
              {signature, Plain(old_signature, 0644), Plain("", 0644)}};
  op.is_new = [=](const std::string& file, const std::string& content) {
    return file == record ? newer(content) : other_signature(content);
  };
  op.judge = [folder](const child::Outcome& outcome) { return JudgePublisher(folder, outcome); };
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  op.check = [=] {
    fetch::VerifiedRecord verified;
    return NewRecordProblem(folder, record, signature, old_record, channel, &verified);
  };
  *path = {"ferrowick-publish --renew", op};
  return true;
}

// Publishes one build, then takes the publishing of the next as the operation, which writes four
// files: the delta, the kept build, the signature and the record. The same command line serves the
// first run, the reference run and the operation; what changes is the content of the build file it
// names.
bool PublishNewBuildWithDelta(WritePath* path, std::string* error) {
  const std::string folder = sandbox::Scratch() + "/publish-delta-matrix";
  const std::string keys = kKeysDir;
  // The build given lies outside the folder, which the power-cut suite
  // mounts over.
  const std::string build = folder + "-in/fwick";
  const std::string record = folder + "/fwick.release";
  const std::string signature = record + ".minisig";
  const fetch::PublicKey channel = KeyOfFile(keys + "/c.pub");
  std::string release_line = sandbox::ReadFile(keys + "/a.pub");
  release_line = release_line.substr(release_line.find('\n') + 1);
  release_line.pop_back();
  const std::vector<std::string> argv = {QV_PUBLISH_PATH, "--build",       build,
                                         "--key",         keys + "/c.sec", "--release-key",
                                         release_line,    "--out",         folder};
  // Writes the build and signs it afresh, as a signature of the earlier content would not fit the
  // new one.
  auto sign = [&](const std::string& content) {
    sandbox::WriteFile(build, content, 0755);
    std::string made;
    return signing::SignFile(kMinisign, keys + "/a.sec", build, {}, &made, error);
  };

  if (sandbox::Shell("rm -rf '" + folder + "' '" + folder + "-in' && mkdir -p '" + folder + "' '" +
                     folder + "-in'") != 0) {
    *error = "Unable to make " + folder;
    return false;
  }
  if (!sign(kSampleTool)) return false;
  child::Outcome first = child::Exec(argv);
  if (first.status != 0) {
    *error = "the first record: " + Describe(first);
    return false;
  }
  const std::string old_record = sandbox::ReadFile(record);
  const std::string old_signature = sandbox::ReadFile(signature);
  const std::string next_tool = kSampleTool + std::string("echo the next build\n");
  // From here on the build file holds next_tool and is not written again, so the reference run and
  // all runs of the operation publish the same bytes.
  if (!sign(next_tool)) return false;
  // A delta is named after the build it starts from, a kept build after its own digest.
  const std::string delta = folder + "/fwick.delta-" + Sha256Hex(kSampleTool);
  const std::string kept = folder + "/builds/" + Sha256Hex(next_tool);
  const std::string kept_before = folder + "/builds/" + Sha256Hex(kSampleTool);
  auto place_before = [=] {
    // The files the operation is to make are removed along with temporary ones, since the
    // reference run below has already made them once. The earlier build is written back under
    // builds/, so that each run starts with it kept.
    sandbox::Shell("rm -f '" + folder + "'/.fwick.* '" + folder + "'/fwick.delta-* '" + kept +
                   "' '" + folder + "'/builds/.build.new-*");
    sandbox::WriteFile(record, old_record, 0644);
    sandbox::WriteFile(signature, old_signature, 0644);
    sandbox::Shell("mkdir -p '" + folder + "/builds'");
    sandbox::WriteFile(kept_before, kSampleTool, 0644);
  };
  // A reference run: the delta it makes is the same at every run.
  child::Outcome reference = child::Exec(argv);
  if (reference.status != 0) {
    *error = "the reference run: " + Describe(reference);
    return false;
  }
  // Read before place_before clears the folder again; afterwards these bytes exist in memory
  // alone.
  const std::string delta_bytes = sandbox::ReadFile(delta);
  place_before();

  auto is_record = [=](const std::string& text) {
    fetch::ReleaseRecord earlier, now;
    std::string ignored;
    // Unlike a renewal, the digest has to be that of the next build, so a new record that still
    // names the earlier build is not taken for the new version.
    return fetch::ParseReleaseRecord(old_record, &earlier, &ignored) &&
           fetch::ParseReleaseRecord(text, &now, &ignored) && now.sequence > earlier.sequence &&
           now.sha256 == Sha256Hex(next_tool);
  };
  Operation op;
  op.argv = argv;
  // builds is listed by itself because Entries does not look into subfolders, and a temporary file
  // left there would go unnoticed.
  op.folders = {folder, folder + "/builds"};
  op.place_before = place_before;
  op.files = {{record, Plain(old_record, 0644), Plain("", 0644)},
              {signature, Plain(old_signature, 0644), Plain("", 0644)},
              {delta, std::nullopt, Plain(delta_bytes, 0644)},
              {kept, std::nullopt, Plain(next_tool, 0644)}};
  // Once set, is_new decides for all four files, so the delta and the kept build, whose bytes are
  // known, have to be compared here too.
  op.is_new = [=](const std::string& file, const std::string& content) {
    if (file == record) return is_record(content);
    if (file == signature) return content != old_signature;
    return content == (file == delta ? delta_bytes : next_tool);
  };
  op.judge = [folder](const child::Outcome& outcome) { return JudgePublisher(folder, outcome); };
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  op.check = [=] {
    // While the old record stands, nothing refers to the new files yet, so a delta or kept build
    // already in place is no fault.
    if (sandbox::ReadFile(record) == old_record) return std::string();
    fetch::VerifiedRecord verified;
    const std::string problem =
        NewRecordProblem(folder, record, signature, old_record, channel, &verified);
    if (!problem.empty()) return problem;
    // The record is what leads a launcher to a delta, so the delta has to be in place, with the
    // size and digest given, before the record is. A run that ends between the two the wrong way
    // round is caught here.
    for (const fetch::Delta& line : verified.record.deltas) {
      std::string bytes = sandbox::ReadFile(folder + "/fwick.delta-" + line.from_sha256);
      if (bytes.size() != line.size || Sha256Hex(bytes) != line.sha256)
        return "the new record names a delta that is not in place: " + line.from_sha256;
    }
    // A record without a delta line passes the loop above untested, so it is refused here;
    // otherwise a publisher that stopped making deltas would go unnoticed.
    if (verified.record.deltas.empty()) return std::string("the new record names no delta");
    return std::string();
  };
  *path = {"ferrowick-publish of a new build with its delta", op};
  return true;
}
