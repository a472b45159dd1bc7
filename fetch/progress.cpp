/*
 * Turns byte counts and elapsed time into one terminal line that is drawn over itself. Start notes
 * a monotonic time; Draw measures from it, skips the drawing when the last was too recent, and
 * otherwise formats the line and writes it to standard output. Start has to come before the first
 * Draw, or the rate is averaged over the clock's whole reading.
 */
#include "fetch/progress.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/io.hpp"

namespace fetch {
namespace {

// The line is drawn at most four times a second, and only on a terminal, so
// that drawing it stays out of the transfer's cost.
constexpr double kProgressInterval = 0.25;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes "1.5 KiB"; the bound on unit stops at TiB, so larger counts just grow there.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string ProgressLine(std::int64_t total, std::int64_t now, double elapsed) {
  double rate = elapsed > 0 ? static_cast<double>(now) / elapsed : 0;
  char line[96];
  // Also keeps the percentage from dividing by zero. The trailing blanks wipe the end of a
  // slightly longer line drawn before.
  if (total > 0) {
    std::snprintf(line, sizeof line, "\r%3d%% %s of %s  %s/s   ",
                  static_cast<int>(100.0 * static_cast<double>(now) / static_cast<double>(total)),
                  HumanBytes(static_cast<double>(now)).c_str(),
                  HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str());
  } else {
    std::snprintf(line, sizeof line, "\r%s  %s/s   ", HumanBytes(static_cast<double>(now)).c_str(),
                  HumanBytes(rate).c_str());
  }
  return line;
}

void Progress::Start() { started_ = Now(); }

void Progress::Draw(std::int64_t total, std::int64_t now, bool final) {
  double t = Now();
  // The final line skips the wait, so that the last count shows.
  if (!final && t - last_drawn_ < kProgressInterval) return;
  last_drawn_ = t;
  base::WriteAll(STDOUT_FILENO, ProgressLine(total, now, t - started_));
}

}  // namespace fetch
