#include "fetch/rollout.hpp"

#include <algorithm>

namespace fetch {
namespace {

bool Holds(const std::vector<std::string>& builds, const std::optional<std::string>& build) {
  return build && std::find(builds.begin(), builds.end(), *build) != builds.end();
}

}  // namespace

bool TakesRollout(RolloutMode mode, const std::optional<Rollout>& rollout, const HostId& host) {
  const int basis_points = rollout ? rollout->basis_points : kFullRollout;
  switch (mode) {
    case RolloutMode::kEarly: return basis_points > 0;
    case RolloutMode::kLate: return basis_points >= kFullRollout;
    case RolloutMode::kFollow: break;
  }
  return InRollout(rollout, host);
}

HostJudgment JudgeForHost(const ReleaseRecord& record, RolloutMode mode,
                          const std::optional<HostId>& host, const HostCopies& copies,
                          const std::vector<std::string>& bad_builds) {
  HostJudgment judgment;
  judgment.copy_revoked = Holds(record.revoked, copies.copy);
  judgment.previous_revoked = Holds(record.revoked, copies.previous);
  if (record.rollout) {
    judgment.basis_points = record.rollout->basis_points;
    if (host) judgment.bucket = RolloutBucket(record.rollout->salt, *host);
  }
  const bool build_revoked = Holds(record.revoked, record.sha256);
  if (copies.copy_named && !judgment.copy_revoked) {
    judgment.action = HostAction::kCurrent;
    return judgment;
  }
  // What the host may run without the record's build.
  const bool has_runnable =
      copies.copy && (!judgment.copy_revoked || (copies.previous && !judgment.previous_revoked));
  if (build_revoked) {
    judgment.action = has_runnable ? HostAction::kHeldBack : HostAction::kRevokedBuild;
    return judgment;
  }
  if (has_runnable && host && !TakesRollout(mode, record.rollout, *host)) {
    judgment.action = HostAction::kHeldBack;
  } else if (Holds(bad_builds, record.sha256)) {
    judgment.action = HostAction::kBadBuild;
  } else if (copies.previous && *copies.previous == record.sha256 && !judgment.previous_revoked) {
    judgment.action = HostAction::kPutBackPrevious;
  } else {
    judgment.action = HostAction::kFetch;
  }
  return judgment;
}

}  // namespace fetch
