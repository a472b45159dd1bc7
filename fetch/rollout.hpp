// What a host does with a release record it accepted (fetch/release_record.hpp):
// take the build it names, or keep what it has. A record rolls its build
// out to a share of hosts (its "rollout" line; every host without one): a
// host takes it only when the settings' rollout mode lets it, by its bucket
// (RolloutBucket) for the default mode. A host without a copy takes the
// build whatever its bucket, as it has nothing else to run, and so does a
// host whose copy is revoked and which has no previous good copy that is
// not. The record's "revoked" lines name builds that must not run: a
// revoked copy is neither current nor kept, a revoked build never taken.
// Everything here is pure: the copies' SHA-256 and the builds recorded bad
// are the caller's.
#ifndef FETCH_ROLLOUT_HPP_
#define FETCH_ROLLOUT_HPP_

#include <optional>
#include <string>
#include <vector>

#include "fetch/release_record.hpp"

namespace fetch {

// Which builds the host takes: by its bucket (kFollow), any build rolled
// out to some hosts (kEarly, a canary), or only one rolled out to every
// host (kLate).
enum class RolloutMode { kFollow, kEarly, kLate };

// True when a host of id host in mode takes a build rolled out as rollout
// (none: to every host): kFollow when InRollout, kEarly when its basis
// points are above 0, kLate when they are kFullRollout.
bool TakesRollout(RolloutMode mode, const std::optional<Rollout>& rollout, const HostId& host);

// The host's copies as the judgment needs them, each by its SHA-256 in
// lower-case hexadecimal: the copy in place and whether the record names
// it (its SHA-256 and its length), and the previous good copy (none: there
// is none, or it could not be read).
struct HostCopies {
  std::optional<std::string> copy;
  bool copy_named = false;
  std::optional<std::string> previous;
};

enum class HostAction {
  kCurrent,          // the record names the copy, which is not revoked
  kFetch,            // the host takes the record's build
  kPutBackPrevious,  // the host takes the record's build, which is its previous copy
  kHeldBack,         // the host keeps its copy: held back by the rollout, or the build revoked
  kBadBuild,         // the host would take the build, but it is recorded bad here
  kRevokedBuild,     // no copy the host may run, and the record's build revoked
};

// The judgment of one record for one host: what it does, which of its
// copies the record revokes, and its bucket (with a rollout line and a
// host id) and the rollout's basis points (kFullRollout without one).
struct HostJudgment {
  HostAction action = HostAction::kFetch;
  bool copy_revoked = false;
  bool previous_revoked = false;
  std::optional<int> bucket;
  int basis_points = kFullRollout;
};

// Judges record for a host in mode with id host (none: no rollout judged,
// every build taken), its copies and the builds recorded bad on it.
HostJudgment JudgeForHost(const ReleaseRecord& record, RolloutMode mode,
                          const std::optional<HostId>& host, const HostCopies& copies,
                          const std::vector<std::string>& bad_builds);

}  // namespace fetch

#endif  // FETCH_ROLLOUT_HPP_
