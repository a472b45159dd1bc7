// ferrowickctl, the operator's command: check on good and bad settings and
// folders, status in words, as JSON and in the Prometheus text format (read
// back by a strict parser of that format), refresh without running the
// tool, and --version; and the launcher's own record of a start that ran
// nothing, and its exit status with exit_status = tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "ferrowick/exit_status.hpp"
#include "ferrowick/report.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

child::Outcome RunCtl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(QV_FERROWICK_PATH) + "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return child::Exec(argv);
}

// One sample of the text format: its metric name, labels and value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Parses text as the Prometheus text exposition format, version 0.0.4,
// strictly: every line a "# HELP name text", a "# TYPE name gauge|counter|
// ...", or a sample "name{label="value",...} value" whose name is the one
// the TYPE line before it declared (no name given two TYPE lines, no
// sample before its TYPE, no name of its samples split by another's),
// names and label names of the allowed characters, label values escaped
// as the format has it, values numbers, the text ending with a line feed.
// A problem is an ADD_FAILURE naming the line.
std::vector<Sample> ParseExposition(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kLabel("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\\\n]|\\\\[\\\\\"n])*)\"");
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;
  std::set<std::string> ended;
  std::string current;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "no line feed at the end";
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    SCOPED_TRACE("line " + std::to_string(number) + ": " + line);
    std::smatch m;
    if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.*)"))) {
      EXPECT_TRUE(std::regex_match(m[1].str(), kName));
      continue;
    }
    if (std::regex_match(line, m,
                         std::regex("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)"))) {
      EXPECT_TRUE(std::regex_match(m[1].str(), kName));
      EXPECT_EQ(types.count(m[1]), 0u) << "a second TYPE line";
      types[m[1]] = m[2];
      if (!current.empty()) ended.insert(current);
      current = m[1];
      continue;
    }
    if (line.starts_with("#") ||
        !std::regex_match(line, m, std::regex("([^{ ]+)(?:\\{([^}]*)\\})? ([^ ]+)"))) {
      ADD_FAILURE() << "neither a HELP, a TYPE nor a sample line";
      continue;
    }
    Sample sample;
    sample.name = m[1];
    EXPECT_TRUE(std::regex_match(sample.name, kName));
    EXPECT_EQ(sample.name, current) << "a sample outside its metric's group";
    EXPECT_EQ(ended.count(sample.name), 0u);
    std::string labels = m[2];
    while (!labels.empty()) {
      std::smatch label;
      if (!std::regex_search(labels, label, kLabel, std::regex_constants::match_continuous)) {
        ADD_FAILURE() << "a bad label: " << labels;
        break;
      }
      EXPECT_EQ(sample.labels.count(label[1]), 0u) << "a label given twice";
      sample.labels[label[1]] = label[2];
      labels = labels.substr(static_cast<size_t>(label.length(0)));
      if (labels.starts_with(",")) labels = labels.substr(1);
    }
    const std::string value = m[3];
    size_t used = 0;
    EXPECT_NO_THROW(sample.value = std::stod(value, &used));
    EXPECT_EQ(used, value.size()) << "not a number: " << value;
    samples.push_back(sample);
  }
  return samples;
}

// The one sample of name with labels, or a failure.
double ValueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::map<std::string, std::string>& labels = {}) {
  for (const Sample& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  ADD_FAILURE() << "no sample " << name;
  return -1;
}

bool Has(const std::vector<Sample>& samples, const std::string& name) {
  for (const Sample& s : samples)
    if (s.name == name) return true;
  return false;
}

// check lists every problem of the settings file, as a start would judge
// it, with status 1; a good file and host give "ok" and 0.
TEST_F(Launcher, CheckListsEveryProblemOfTheSettingsAndTheHost) {
  struct Case {
    const char* name;
    std::string settings;
    std::string out;
    int status;
  } cases[] = {
      {"no settings file", "", "ok\n", 0},
      {"a good file", "max_age = 3600\nretries = 2\n", "ok\n", 0},
      {"a warning only", "colour = red\n",
       "warning: /etc/quorvane/ferrowick.conf: line 1: unknown key colour, ignored\nok\n", 0},
      {"every bad line",
       "max_age = 59\nmirrors = https://a.example,https://b.example\nexit_status = 0\n",
       "error: /etc/quorvane/ferrowick.conf: line 1: max_age: must be a whole number of seconds "
       "from 60 to 3153600000\n"
       "error: /etc/quorvane/ferrowick.conf: line 2: mirrors: mirror 1 is not an https origin "
       "(\"https://host[:port]\"); mirrors are separated by blanks, not commas\n"
       "error: /etc/quorvane/ferrowick.conf: line 3: exit_status: must be launcher or tool\n",
       1},
      {"the stale_limit warning", "on_failure = run-copy\nstale_limit = 3600\n",
       "warning: /etc/quorvane/ferrowick.conf: stale_limit (3600) is not above max_age (86400): "
       "on_failure = run-copy never finds a copy young enough to run\nok\n",
       0},
      {"a CA file missing", "ca_file = /etc/quorvane/none.pem\n",
       "error: ca_file /etc/quorvane/none.pem: No such file or directory\n", 1},
  };
  PlaceCopy(kOldTool, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kSettings);
    if (!c.settings.empty()) WriteSettings(c.settings);
    child::Outcome outcome = RunCtl({"check"});
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, c.status);
  }

  // A settings file others can write, a folder of the copy others can
  // write, and refresh = never without a copy: all three at once.
  WriteSettings("refresh = never\n", 0666);
  ASSERT_EQ(unlink(kCopy), 0);
  ASSERT_EQ(chmod("/opt/quorvane", 0777), 0);
  child::Outcome outcome = RunCtl({"check"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "error: /etc/quorvane/ferrowick.conf must be owned by root and not writable by group "
            "or others\n"
            "error: /opt/quorvane must be owned by root and not writable by group or others\n");
  ASSERT_EQ(chmod("/opt/quorvane", 0755), 0);
  WriteSettings("refresh = never\n");
  outcome = RunCtl({"check"});
  EXPECT_EQ(outcome.out, "error: refresh = never and no copy\n");

  // A candidate file, read as it stands before it is pushed, its own
  // settings judged against the host.
  sandbox::WriteFile(sandbox::Scratch() + "/candidate.conf", "retries = 9\n", 0600);
  outcome = RunCtl({"check", sandbox::Scratch() + "/candidate.conf"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "error: " + sandbox::Scratch() +
                "/candidate.conf: line 1: retries: must be a whole number from 0 to 5\n");
}

// A bad settings file stops the tool; the start is recorded: a journal
// line always, the status where /opt/quorvane is safe to write.
TEST_F(Launcher, BadSettingsAreRecordedWhereTheFolderIsSafe) {
  JournalSocket journal;
  PlaceCopy(kOldTool, 0);
  WriteSettings("max_age = 1h\n");
  const std::string problem =
      "/etc/quorvane/ferrowick.conf: line 1: max_age: must be a whole number of seconds from 60 "
      "to 3153600000";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "ferrowick: " + problem + "\n");
  // The settings are read before the copy is judged: no copy named.
  EXPECT_EQ(StatusShape(), NotRunShape(problem));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]), "not run: " + problem);

  // /opt/quorvane others can write: the journal line alone.
  ASSERT_EQ(unlink(kStatus), 0);
  ASSERT_EQ(chmod("/opt/quorvane", 0777), 0);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(Exists(kStatus));
  EXPECT_EQ(journal.Lines().size(), 1u);

  // The folder itself refused once the settings are good.
  WriteSettings("max_age = 3600\n");
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "ERROR: /opt/quorvane must be owned by root and not writable by group or others\n");
  EXPECT_FALSE(Exists(kStatus));
  lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]),
            "not run: /opt/quorvane must be owned by root and not writable by group or others");
}

// exit_status = tool: the tool's own status, 128 plus a signal's number,
// 75 after a stale copy ran; launcher (the default) keeps 0.
TEST_F(Launcher, ExitStatusToolEndsWithTheToolsStatus) {
  struct Case {
    const char* name;
    std::string settings;
    std::string tool;
    int status;
  } cases[] = {
      {"launcher, the default", "", "#!/bin/sh\nexit 3\n", 0},
      {"the tool's status", "exit_status = tool\n", "#!/bin/sh\nexit 3\n", 3},
      {"0", "exit_status = tool\n", "#!/bin/sh\nexit 0\n", 0},
      {"a signal", "exit_status = tool\n", "#!/bin/sh\nkill -TERM $$\n", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    PlaceCopy(c.tool, 0);
    EXPECT_EQ(RunLauncher({"x"}).status, c.status);
  }
  // The repository unreachable, a stale copy run.
  WriteSettings("exit_status = tool\non_failure = run-copy\n");
  PlaceCopy("#!/bin/sh\nexit 0\n", 2 * kDay);
  EXPECT_EQ(RunLauncher({"x"}).status, ferrowick::kRanStaleCopyStatus);
  PlaceCopy("#!/bin/sh\nexit 4\n", 2 * kDay);
  EXPECT_EQ(RunLauncher({"x"}).status, 4);
}

// refresh fetches when due and never runs the tool, nor the stale copy;
// --now refreshes a fresh copy too.
TEST_F(Launcher, RefreshFetchesWithoutRunningTheTool) {
  Repository repository;
  repository.ServeWithValidators(kSampleTool, kValidators);
  child::Outcome outcome = RunCtl({"refresh"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string(kBlank) + "ferrowickctl: fetched\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(repository.hits(), 1);

  outcome = RunCtl({"refresh"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with("ferrowickctl: the copy is fresh (modified ")) << outcome.out;
  EXPECT_EQ(repository.hits(), 1);

  outcome = RunCtl({"refresh", "--now"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string(kBlank) + "ferrowickctl: not-modified\n");
  EXPECT_EQ(repository.hits(), 2);
  EXPECT_EQ(StatusShape(),
            SuccessShape("not-modified", QV_ARTIFACT_BASE_URL, 304, kSampleTool.size()));

  // Unreachable with run-copy: a failure, and nothing run.
  repository.server.reset();
  WriteSettings("on_failure = run-copy\n");
  outcome = RunCtl({"refresh", "--now"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kFetchFailed);
  EXPECT_NE(StatusShape().find("\"result\":\"failed\""), std::string::npos) << StatusShape();

  EXPECT_EQ(RunCtl({"refresh", "--later"}).status, 2);
}

// status in words, as the file's JSON, and as Prometheus metrics that a
// strict parser of the text format reads.
TEST_F(Launcher, StatusInWordsJsonAndPrometheus) {
  EXPECT_EQ(RunCtl({"status"}).status, 1);
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(RunLauncher({"x"}).status, 0);

  child::Outcome json = RunCtl({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, sandbox::ReadFile(kStatus));

  child::Outcome words = RunCtl({"status"});
  EXPECT_EQ(words.status, 0);
  EXPECT_NE(words.out.find("\nresult: fetched\n"), std::string::npos) << words.out;
  EXPECT_NE(words.out.find("\ncopy: " + std::to_string(kSampleTool.size()) + " bytes, modified "),
            std::string::npos)
      << words.out;

  child::Outcome metrics = RunCtl({"status", "--prometheus"});
  EXPECT_EQ(metrics.status, 0);
  std::vector<Sample> samples = ParseExposition(metrics.out);
  const double now = Seconds(Now());
  EXPECT_NEAR(ValueOf(samples, "ferrowick_last_attempt_timestamp_seconds"), now, 60);
  EXPECT_NEAR(ValueOf(samples, "ferrowick_last_success_timestamp_seconds"), now, 60);
  EXPECT_EQ(ValueOf(samples, "ferrowick_result", {{"result", "fetched"}}), 1);
  EXPECT_EQ(ValueOf(samples, "ferrowick_result", {{"result", "failed"}}), 0);
  EXPECT_EQ(ValueOf(samples, "ferrowick_http_status"), 200);
  EXPECT_LE(ValueOf(samples, "ferrowick_copy_age_seconds"), 60);
  EXPECT_EQ(ValueOf(samples, "ferrowick_copy_size_bytes"), static_cast<double>(kSampleTool.size()));
  EXPECT_FALSE(Has(samples, "ferrowick_release_sequence"));
}

// The fields other parts of the status may hold (the release record, the
// copy that runs) become their metrics; a result not known is one series
// more; a text that is not JSON is refused.
TEST(LauncherReport, PrometheusTakesEveryFieldItKnows) {
  const std::string status =
      "{\"last_attempt\":\"2026-12-19T01:02:03Z\",\"last_success\":null,\"result\":\"expired\","
      "\"cause\":\"x\",\"origin\":\"\",\"http_status\":null,\"signature_timestamp\":null,"
      "\"copy_size\":0,\"release_sequence\":42,\"release_expires\":\"2027-01-19T00:00:00Z\","
      "\"running\":\"previous\"}\n";
  std::string metrics;
  std::string error;
  ASSERT_TRUE(ferrowick::StatusForPrometheus(status, std::nullopt, 0, &metrics, &error));
  std::vector<Sample> samples = ParseExposition(metrics);
  EXPECT_EQ(ValueOf(samples, "ferrowick_last_attempt_timestamp_seconds"), 1797642123);
  EXPECT_FALSE(Has(samples, "ferrowick_last_success_timestamp_seconds"));
  EXPECT_FALSE(Has(samples, "ferrowick_http_status"));
  EXPECT_FALSE(Has(samples, "ferrowick_copy_age_seconds"));
  EXPECT_EQ(ValueOf(samples, "ferrowick_result", {{"result", "expired"}}), 1);
  EXPECT_EQ(ValueOf(samples, "ferrowick_result", {{"result", "not-run"}}), 0);
  EXPECT_EQ(ValueOf(samples, "ferrowick_release_sequence"), 42);
  EXPECT_EQ(ValueOf(samples, "ferrowick_release_expires_timestamp_seconds"), 1800316800);
  EXPECT_EQ(ValueOf(samples, "ferrowick_running", {{"copy", "previous"}}), 1);
  EXPECT_FALSE(ferrowick::StatusForPrometheus("not json", std::nullopt, 0, &metrics, &error));
  EXPECT_FALSE(ferrowick::StatusForPrometheus("[1]", std::nullopt, 0, &metrics, &error));
  EXPECT_EQ(ferrowick::UtcTimeOf("2026-02-31T00:00:00Z"), std::nullopt);
}

TEST(LauncherCtl, VersionIsTheProjectsAndUsageIsStatus2) {
  child::Outcome outcome = RunCtl({"--version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "ferrowickctl " QV_PROJECT_VERSION "\n");
  EXPECT_EQ(RunCtl({}).status, 2);
  EXPECT_EQ(RunCtl({"run"}).status, 2);
}

}  // namespace
