// The download module's rule for the moment a release was signed. Pure: the
// clock and the floor are the caller's.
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

}  // namespace ferrowick

#endif  // FERROWICK_RELEASE_POLICY_HPP_
