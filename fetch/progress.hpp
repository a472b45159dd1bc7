// The progress line of a download on a terminal: its text (pure) and its
// drawing, at most four times a second.
#ifndef FETCH_PROGRESS_HPP_
#define FETCH_PROGRESS_HPP_

#include <cstdint>
#include <string>

namespace fetch {

// bytes in the largest binary unit that keeps it at 1024 or more, up to
// TiB: "512 B", "1.5 KiB", "3.0 GiB".
std::string HumanBytes(double bytes);

// The line for now bytes of total (0 or less: not announced) after elapsed
// seconds, beginning with a carriage return so that it draws over the last:
// "\r 42% 1.0 MiB of 2.4 MiB  512.0 KiB/s   ", or without a total
// "\r1.0 MiB  512.0 KiB/s   ".
std::string ProgressLine(std::int64_t total, std::int64_t now, double elapsed);

// Draws the progress line of one download on standard output.
class Progress {
 public:
  // Takes the download's start as now.
  void Start();
  // Draws the line for now bytes of total, unless one was drawn less than a
  // quarter of a second ago and the line is not the final one. Write errors
  // are ignored.
  void Draw(std::int64_t total, std::int64_t now, bool final);

 private:
  double started_ = 0;
  double last_drawn_ = 0;
};

}  // namespace fetch

#endif  // FETCH_PROGRESS_HPP_
