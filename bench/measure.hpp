// Timing both sides of a benchmark row: hyperfine for whole commands, with
// the sides' order swapped from round to round, and single children timed
// with their peak memory.
#ifndef BENCH_MEASURE_HPP_
#define BENCH_MEASURE_HPP_

#include <string>
#include <vector>

namespace bench {

using Argv = std::vector<std::string>;

struct Side {
  std::string name;
  Argv argv;
  Argv prepare = {};  // run (untimed) before each of its runs instead of the options' prepare
};

struct HyperfineOptions {
  int rounds = 2;         // hyperfine runs; the sides' order is swapped each round
  int warmup = 1;         // untimed runs of each side per round
  int runs = 5;           // timed runs of each side per round
  Argv prepare;           // run (untimed) before every run of a side without its own
  std::string json_base;  // each round's export: json_base + round + ".json"
};

// Times the sides with hyperfine (no shell). Returns each side's wall times
// in seconds, all rounds together. Exits with a message when hyperfine
// fails (a side that exits non-zero fails it).
std::vector<std::vector<double>> Hyperfine(const std::vector<Side>& sides,
                                           const HyperfineOptions& options);

struct Usage {
  double seconds = 0;
  long max_rss_kib = 0;  // peak resident memory of the child (and its waited-for children)
  int status = 0;        // exit status, or the ending signal negated
};

// Starts argv (argv[0] a path or a name on PATH), with standard output and
// error to /dev/null when quiet, and waits for it. Exits with a message when
// it cannot start.
Usage RunChild(const Argv& argv, bool quiet = true);

// The wall times in seconds of the command named name in a hyperfine JSON
// export. Exits with a message when they are missing.
std::vector<double> ReadTimes(const std::string& json_path, const std::string& name);

double Median(std::vector<double> values);

// argv as one command line whose words survive shell-style splitting.
std::string CommandLine(const Argv& argv);

// Formats seconds as "1.234 s" or "12.3 ms".
std::string Seconds(double seconds);

}  // namespace bench

#endif  // BENCH_MEASURE_HPP_
