// The download module's rule for the wait between rounds of attempts over
// the build's addresses. Pure: the random draw is the caller's.
#ifndef FERROWICK_RETRY_POLICY_HPP_
#define FERROWICK_RETRY_POLICY_HPP_

#include <cmath>
#include <cstdint>
#include <optional>

namespace ferrowick {

// The most rounds after the first that a call may ask for.
inline constexpr unsigned long kMaxRetries = 5;
// The longest Retry-After honoured: a server that asks for more is not
// asked again in this refresh, which a start would otherwise wait out.
inline constexpr std::int64_t kMaxRetryAfterSeconds = 30;

// The wait in seconds before the round after round (0: the first) whose
// every attempt failed transiently: exponential backoff from 1 s (1, 2, 4
// ... s) with full jitter, uniform (in [0, 1]) scaling it, or the largest
// Retry-After of that round when that is longer. Nothing when the retries
// end: a Retry-After above kMaxRetryAfterSeconds.
inline std::optional<double> RetryDelaySeconds(unsigned long round, double uniform,
                                               std::optional<std::int64_t> largest_retry_after) {
  if (largest_retry_after && *largest_retry_after > kMaxRetryAfterSeconds) return std::nullopt;
  double wait = uniform * std::ldexp(1.0, static_cast<int>(round));
  if (largest_retry_after && static_cast<double>(*largest_retry_after) > wait)
    wait = static_cast<double>(*largest_retry_after);
  return wait;
}

}  // namespace ferrowick

#endif  // FERROWICK_RETRY_POLICY_HPP_
