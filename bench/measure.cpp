/*
 * Times commands in two ways: through hyperfine, whose JSON exports are read back and merged per
 * side, and by spawning one child and collecting its resource use. Hyperfine builds one command
 * line per round, runs it with Spawn and fetches each side's times by name with ReadTimes.
 * CommandLine quotes the words that hyperfine later splits again. Failing to start a child, a
 * failed hyperfine run or missing times end the process with status 2.
 */
#include "bench/measure.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

extern char** environ;

namespace bench {
namespace {

// The monotonic clock is not moved by changes to the system time; only differences between two
// readings mean anything.
double Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pointers refer to the strings in argv, which must outlive the result and stay unchanged. The
// closing null marks the end of the list for the spawn call.
std::vector<char*> CArgv(const Argv& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv, standard output and error to /dev/null when quiet, and waits
// for it with its resource use.
Usage Spawn(const Argv& argv, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Must follow the open above: the actions run in order, and this one copies the new standard
    // output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> args = CArgv(argv);
  pid_t pid = 0;
  // Taken before the spawn, so the measured time includes starting the process.
  double started = Now();
  // Returns the error number itself, so the message below uses it and not errno.
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "bench: cannot start %s: %s\n", args[0], std::strerror(error));
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait; without the retry, status and usage would be read before the
  // child had ended.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Usage result;
  result.seconds = Now() - started;
  result.max_rss_kib = usage.ru_maxrss;
  // A child ended by signal 9 gives -9, which cannot be confused with an exit status of 0 to 255.
  result.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}

}  // namespace

std::vector<std::vector<double>> Hyperfine(const std::vector<Side>& sides,
                                           const HyperfineOptions& options) {
  std::vector<std::vector<double>> times(sides.size());
  for (int round = 0; round < options.rounds; ++round) {
    std::string json = options.json_base + std::to_string(round) + ".json";
    Argv argv = {"hyperfine",     "--shell=none",
                 "--style",       "none",
                 "--warmup",      std::to_string(options.warmup),
                 "--runs",        std::to_string(options.runs),
                 "--export-json", json};
    std::vector<size_t> order(sides.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Odd rounds run the sides backwards, so a slow drift of the machine does not always burden
    // the same side.
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    // hyperfine takes one --prepare for all commands, or one for each in
    // their order.
    bool per_side = std::any_of(sides.begin(), sides.end(),
                                [](const Side& side) { return !side.prepare.empty(); });
    for (size_t i : order) {
      const Argv& prepare = sides[i].prepare.empty() ? options.prepare : sides[i].prepare;
      // With no prepare of any side's own, the common one is added once, at the first side.
      // Otherwise each side needs an entry, and "true" fills in where there is nothing to run.
      if (per_side || (i == order[0] && !prepare.empty())) {
        argv.push_back("--prepare");
        argv.push_back(prepare.empty() ? "true" : CommandLine(prepare));
      }
    }
    for (size_t i : order) {
      argv.push_back("--command-name");
      argv.push_back(sides[i].name);
      argv.push_back(CommandLine(sides[i].argv));
    }
    Usage usage = Spawn(argv, false);
    if (usage.status != 0) {
      std::fprintf(stderr, "bench: hyperfine failed (status %d)\n", usage.status);
      std::exit(2);
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      // Looked up by name, so the swapped order does not matter, but names must be distinct: the
      // first match wins. With 2 rounds of 5 runs each side collects 10 times.
      std::vector<double> more = ReadTimes(json, sides[i].name);
      times[i].insert(times[i].end(), more.begin(), more.end());
    }
  }
  return times;
}

Usage RunChild(const Argv& argv, bool quiet) { return Spawn(argv, quiet); }

std::vector<double> ReadTimes(const std::string& json_path, const std::string& name) {
  std::ifstream in(json_path);
  // Parsing without exceptions gives a discarded value for a missing or broken file, which then
  // ends in the message below.
  nlohmann::json export_data = nlohmann::json::parse(in, nullptr, false);
  if (!export_data.is_discarded() && export_data.contains("results")) {
    for (const auto& result : export_data["results"])
      if (result.value("command", "") == name && result.contains("times"))
        return result["times"].get<std::vector<double>>();
  }
  std::fprintf(stderr, "bench: no times for %s in %s\n", name.c_str(), json_path.c_str());
  std::exit(2);
}

// Takes a copy, so the caller's order is kept. 3, 1, 2 gives 2; 1, 2, 3, 4 gives 2.5; no values
// give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string CommandLine(const Argv& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : arg) {
      // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
      // opens them again: it's becomes 'it'\''s'. An empty argument still yields a word, ''.
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

std::string Seconds(double seconds) {
  char text[32];
  // The unit is chosen before rounding: 1.5 gives "1.500 s", 0.0123 gives "12.3 ms" and 0.00456
  // gives "4.560 ms".
  if (seconds >= 1)
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  else if (seconds >= 0.01)
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  else
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
  return text;
}

}  // namespace bench
