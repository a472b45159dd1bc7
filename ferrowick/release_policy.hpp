// The rules for the moment a release was signed, and the rollback floor it
// must reach. Pure: the clock, the floor and the checks of signatures are
// the callers'.
//
// The rollback floor (the timestamp a new release's signature must reach)
// is the higher of the floor the refresh state holds, when it is a state
// only root can have written, and the timestamp of the signature kept for
// the copy in place, when the copy verifies against it: the state's own
// signature file when the state describes the copy, otherwise the one kept
// beside the copy (/opt/quorvane/.fwick.minisig). The launcher gives the
// module both (refresh.cpp, the request's floor); the module raises the
// floor (module.cpp, Floor). Each new signature is kept beside the copy
// before the copy is replaced, and a state that cannot be written leaves
// the old one in place, so that no fault of the state lowers the floor:
// one lost, unreadable, not root-only or left behind by a failed write
// still leaves the floor at the copy's own signature. With neither a
// trusted state nor a copy that verifies against its kept signature, there
// is no floor.
#ifndef FERROWICK_RELEASE_POLICY_HPP_
#define FERROWICK_RELEASE_POLICY_HPP_

#include <cstdint>
#include <string>

namespace ferrowick {

// How far ahead of the clock a signature's timestamp may lie: a day, for a
// signer's clock and a host's that differ.
inline constexpr std::int64_t kMaxSignatureLeadSeconds = 86400;

// True when a release signed at timestamp may replace the copy at the time
// now: no more than a day ahead of now, so that a release signed in the
// future cannot raise the floor past every release after it, and no older
// than floor, the last one accepted (the same release again passes).
// Otherwise false with *cause set to a line beginning "signature: ".
inline bool IsAcceptableSigningTime(std::int64_t timestamp, unsigned long long floor,
                                    std::int64_t now, std::string* cause) {
  if (timestamp >= 0 && timestamp - kMaxSignatureLeadSeconds > now) {
    *cause = "signature: timestamp " + std::to_string(timestamp) +
             " is more than a day ahead of the clock, refused";
    return false;
  }
  if (timestamp >= 0 && static_cast<unsigned long long>(timestamp) >= floor) return true;
  *cause = "signature: timestamp " + std::to_string(timestamp) + " is older than " +
           std::to_string(floor) + ", the last accepted: a downgrade, refused";
  return false;
}

// True when the signature kept for the copy, whose trusted comment claims
// the timestamp claimed, could raise floor past a release signed at
// timestamp, so that the copy must be hashed to see whether it verifies:
// the claim lies after both.
inline bool KeptSignatureCouldRefuse(std::int64_t claimed, std::int64_t timestamp,
                                     unsigned long long floor) {
  return claimed > timestamp && claimed >= 0 && static_cast<unsigned long long>(claimed) > floor;
}

// The floor raised to verified, the timestamp of the kept signature that
// the copy verifies against.
inline unsigned long long RaisedFloor(unsigned long long floor, std::int64_t verified) {
  return verified >= 0 && static_cast<unsigned long long>(verified) > floor
             ? static_cast<unsigned long long>(verified)
             : floor;
}

}  // namespace ferrowick

#endif  // FERROWICK_RELEASE_POLICY_HPP_
