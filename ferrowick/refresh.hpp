// One start's refresh of the copy, carried through in one value (Refresh)
// from the start to the run: the copy judged, the refresh state read once,
// the module's answer and what came of it. The refresh plans the request,
// asks the download module, then applies the answer (installs a new copy
// or renews the one in place); a failed attempt has one end.
#ifndef FERROWICK_REFRESH_HPP_
#define FERROWICK_REFRESH_HPP_

#include <optional>
#include <string>
#include <vector>

#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/journal.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/state.hpp"

namespace ferrowick {

struct Settings;

// What came of a refresh attempt.
// With channel keys also: kCurrent (the release record names the copy),
// kExpired (no acceptable record, and one expired or a replay),
// kRefused (run-copy ran the copy after a refusal), kHeldBack (the
// rollout held the host back: the copy kept, made fresh) and kRevoked (the
// record revokes the copy, whose previous copy was put back in its place).
enum class RefreshResult {
  kFetched,
  kNotModified,
  kFailed,
  kRanStaleCopy,
  kCurrent,
  kExpired,
  kRefused,
  kHeldBack,
  kRevoked
};

// The result as the status and its readers name it: "fetched",
// "not-modified", "failed", "ran-stale-copy", "current", "expired",
// "refused", "held-back" or "revoked".
const char* ResultName(RefreshResult result);

// A start of the launcher, from the copy's first judgment to its run.
struct Refresh {
  // The copy judged at the start (OpenCopy) and again under the refresh
  // lock; a refresh renews it in place or puts a new one there, and this is
  // then that file, open: the file run.
  Copy copy;
  const Settings* settings = nullptr;
  // The addresses the refresh may ask: the built-in origin, then the
  // settings' mirrors, each followed by path.
  std::vector<std::string> origins;
  std::string path;
  // The refresh state, read once when the refresh begins, and replaced by
  // the one written when it is written: the state on disk as this start
  // knows it. Nothing when there is none to trust; state_unreadable when one
  // is there that could not be read (its floor unknown, not written over).
  std::optional<RefreshState> state;
  bool state_unreadable = false;
  // Set once the module was asked, with its answer.
  bool asked = false;
  FetchAnswer answer;
  RefreshResult result = RefreshResult::kFailed;
  // The SHA-256 of the build this start put in place (kFetched); "" else.
  std::string build;
  // With channel keys, the previous good copy as the refresh judged it (not
  // open: none), and whether the refresh put it back in the copy's place
  // (the record named its build, or revoked the copy).
  Copy previous;
  bool put_back = false;
  // False for a refresh alone (ferrowickctl refresh): a failed one then
  // never runs the stale copy, and no line announces a run.
  bool runs_tool = true;
  // The refresh lock, held from before the refresh until its status is
  // kept, then released before the journal line is sent.
  base::ScopedFd lock;
};

// One journal line as "ferrowick" at priority, sent without waiting
// (ferrowick/journal.hpp); dropped when it cannot go at once. Returns
// which.
JournalOutcome JournalLine(int priority, const std::string& line);

// True when releases must be signed: the launcher was built with release
// keys (base::kReleasePublicKeys). Without them, releases are taken
// unsigned.
bool SignedReleases();

// True when the refresh asks for release records: the launcher was built
// with channel keys (base::kChannelPublicKeys), which come only with
// release keys.
bool ReleaseRecords();

// Refreshes refresh->copy from build_path at the built-in origin (and, with
// the settings' mirrors, the same path at each of them after it, the
// refresh's proxy, no_proxy, CA file and retries from settings). Reads the
// refresh state; when the copy in place is the one it describes, asks with
// its validators (at the origin they came from), and a 304 renews the
// copy's modification time through the descriptor judged, then the state
// (for the copy's new change time; nothing else is named in
// /opt/quorvane). Otherwise the build is fetched into an unnamed file in
// /opt/quorvane, checked to be a program, given mode 0755 and renamed over
// the copy only when complete (with signed releases, after its signature
// file is kept beside it); the state is then rewritten, and refresh->copy
// is the file put in place. Every attempt ends with the status in
// /opt/quorvane/.fwick.status and one journal line (journal.hpp, never
// waiting; sent once refresh->lock is released, and dropped when it cannot
// go at once, which the status then says), which also names a status that
// could not be stored. Ends the process
// with status 1 when /opt/quorvane is missing, when the download module is
// refused (an "ERROR: " line naming it, before anything is fetched), when
// the CA file is not root's alone (the same) or when the refresh fails,
// leaving the copy as it was and nothing of the fetch behind; each of these
// also writes the cause as one line on standard error. With on_failure =
// run-copy, a refresh that reached no trustworthy answer at all (the module
// says so), or with channel keys one refused or without an acceptable
// release record, while a trusted copy no older than stale_limit is in
// place (with signed releases, one that verifies against its kept
// signature file then) writes the failure's lines, then "ferrowick:
// refresh failed (<cause>); running the copy of <its modification time,
// UTC>" on standard error, and returns: that copy is run (not with
// refresh->runs_tool false). With on_failure = run-copy, a copy too old
// for stale_limit adds "; the copy of <time> is older than stale_limit
// (<n> seconds), not run" to the cause. With channel keys, each origin's
// release record is asked first: one that names the copy renews its time,
// the kept record and the state ("current"); a build is taken only when it
// is the one its record names, the record kept beside it
// (/opt/quorvane/.fwick.release and .fwick.release.minisig) before it is
// put in place.
void download_file(const std::string& build_path, const Settings& settings, Refresh* refresh);

// With refresh = never: returns when copy is open and trusted (it runs,
// whatever its age); otherwise ends the process with status 1, "Error:
// Unable to download binaries: " and the cause "refresh = never and no
// copy" on standard error, recorded by EndNotRun. Nothing is asked.
void RefuseWithoutCopy(const Copy& copy);

}  // namespace ferrowick

#endif  // FERROWICK_REFRESH_HPP_
