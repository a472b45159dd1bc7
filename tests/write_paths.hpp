// The write paths of docs/write-order.md as operations that the crash and
// fault matrix (tests/crash_matrix_test.cpp) and the power-cut suite
// (tests/powercut_test.cpp) run: the program each runs, the files it
// replaces (each, after any fault, the old or the new one, whole and with
// its mode), how its outcome is judged, and what else must hold after it
// (the refresh state never names another build than the one in place, nor
// lowers the rollback floor).
#ifndef TESTS_WRITE_PATHS_HPP_
#define TESTS_WRITE_PATHS_HPP_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "tests/launcher_support.hpp"

// What a file holds and its mode; output is what it writes when run, for a
// program that is run.
struct Version {
  std::string content;
  unsigned mode = 0644;
  std::optional<std::string> output;
};

// A file an operation replaces: the one before it (none: absent) and the
// one it puts in place.
struct Watched {
  std::string path;
  std::optional<Version> before;
  Version after;
};

enum class Verdict { kSucceeded, kFailed, kWrong };

struct Operation {
  std::vector<std::string> argv;
  // The folders whose calls count and whose entries are compared.
  std::vector<std::string> folders;
  // Puts the files as they are before the operation in place.
  std::function<void()> place_before;
  std::vector<Watched> files;
  // Whether an outcome is the operation's success, its failure with its
  // specified message and status, or neither.
  std::function<Verdict(const child::Outcome&)> judge;
  // Whether an outcome shows a failure: its message, a note, a record.
  std::function<bool(const child::Outcome&)> reported;
  // What else must hold after every run: "" when it does, else the fault.
  std::function<std::string()> check = [] { return std::string(); };
  // What a failure leaves as specified, for the next run to take away.
  std::set<std::string> left_by_failure;
  // For files whose new bytes vary from run to run (a record of the time it
  // was made): whether content is a new version of the file at path, in
  // place of the comparison with its after.content.
  std::function<bool(const std::string& path, const std::string& content)> is_new;
  // For an operation whose other steps other operations cover: the matrix
  // takes only the calls from the first whose traced line matches the
  // regular expression first through the next that matches last (every
  // call when first is empty).
  struct Window {
    std::string first;
    std::string last;
  } window;
};

// An operation and what reports call it.
struct WritePath {
  std::string what;
  Operation op;
};

std::string Describe(const child::Outcome& outcome);

// The previous copy and its signature file, beside the copy.
inline constexpr char kPrevious[] = "/opt/quorvane/.fwick.prev";
inline constexpr char kPreviousSignature[] = "/opt/quorvane/.fwick.prev.minisig";

// "" when the file at path holds tool, is a regular file of mode 0755 and
// runs writing output; otherwise what is wrong with it.
std::string CopyProblem(const std::string& path, const std::string& tool,
                        const std::string& output);

// The entries of folders, each as its path.
std::set<std::string> Entries(const std::vector<std::string>& folders);

// "" when each file of op is the old or the new version (the new one alone
// when new_only), whole, with its mode, and runs as it should, and op.check
// holds; the fault otherwise.
std::string FilesProblem(const Operation& op, bool new_only);

// After a fault: the next run succeeds and leaves what a run without
// faults leaves (reference, the entries of op.folders after it). "" when it
// does, the fault otherwise.
std::string NextRunProblem(const Operation& op, const std::set<std::string>& reference);

// The unsigned launcher's refreshes, with repository serving the sample
// tool and its validators: a new build; a 304, which renews the copy and
// rewrites the state; and a state of the earlier version, which holds the
// floor alone: the build is fetched whole and the state written anew,
// keeping that floor.
std::vector<WritePath> UnsignedLauncherRefreshes(Repository* repository);

// The launcher with test release keys (tests/signed_launcher.hpp) fetching
// a new build from repository, which the call sets to serve it and its
// signature: the kept signature file replaced, and the floor with it.
WritePath SignedLauncherRefresh(Repository* repository);

// The launcher with channel keys (QV_FERROWICK_CHANNEL_PATH, "" when none
// was built) fetching the new build its release record names from
// repository, which the call sets to serve the build, its signature, the
// record and the delta from the copy the record lists: the build made from
// the delta (a fault of it fetching the build whole, reported in the
// status), the record kept beside the copy before the copy is replaced,
// so that no kill or fault lowers the sequence floor or the rollback floor.
// /etc/machine-id holds no id, so the host id is made and kept beside the
// copy: absent, or whole and root's alone.
extern const char kChannelLauncher[];
WritePath ChannelLauncherRefresh(Repository* repository);

// The launcher with channel keys halting a release: repository serves a
// record that names the previous copy's build and revokes the copy's, and
// the previous copy is put back without a download, the record kept;
// neither floor falls, and the kept signature file is the copy's.
WritePath ChannelLauncherPutsThePreviousCopyBack(Repository* repository);

// ferrowick-publish --renew over the record it made before in a folder of
// the scratch area: the record and its signature are each the old or the
// new one, a new record always stands with its own signature (put in
// place first), and the next run goes on from whichever record is in
// place. Returns false with *error set when the first record could not be
// made.
bool PublishRenew(WritePath* path, std::string* error);

// ferrowick-publish of a new build over the record of the build before it,
// which it keeps: the delta from that build is in place before the record
// that names it, a new record always stands with its signature and its
// delta, and the new build is kept in builds/ once its record is out.
// Returns false with *error set when the first record could not be made.
bool PublishNewBuildWithDelta(WritePath* path, std::string* error);

// download_bundle replacing yult and its two programs in their folders,
// from *server (an artifact host the call starts).
WritePath DownloadBundle(std::unique_ptr<HttpsServer>* server);

// download_qvhelp replacing the login script, from *server (started by the
// call).
WritePath DownloadQvhelp(std::unique_ptr<HttpsServer>* server);

// dns_setup replacing its drop-in in /usr/lib/systemd/resolved.conf.d, which
// the caller makes writable; systemctl is a command that succeeds.
WritePath DnsSetup();

// create_file replacing a file in /opt/quorvane.
WritePath CreateFile();

#endif  // TESTS_WRITE_PATHS_HPP_
