// The built launcher's file opens, seen through strace: a refresh answered
// with a 304 opens the copy once (the file judged is the file renewed and
// run) and the refresh state once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

// Empty when strace was not found at configure time.
constexpr char kStrace[] = QV_STRACE_PATH;

namespace {

// How often a trace (strace -y) opens name in /opt/quorvane: by its full
// path or from a descriptor of the folder.
int OpensOf(const std::string& trace, const std::string& name) {
  const std::string full = "\"/opt/quorvane/" + name + "\"";
  const std::string relative = "</opt/quorvane>, \"" + name + "\"";
  std::istringstream lines(trace);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("open") == std::string::npos) continue;
    if (line.find(full) != std::string::npos || line.find(relative) != std::string::npos) ++count;
  }
  return count;
}

// A start whose copy is two days old and whose build is unchanged: the
// 304 renews the copy through the descriptor it was judged on, which is
// the one run, and the state read for the request is the one renewed. The
// tool is a program (a copy of /bin/true), so that no interpreter opens it
// again by its name.
TEST_F(Launcher, A304StartOpensTheCopyAndTheStateOnce) {
  if (kStrace[0] == '\0') GTEST_SKIP() << "strace was not found at configure time";
  const std::string tool = sandbox::ReadFile("/bin/true");
  {
    Repository first;
    first.ServeWithValidators(tool, kValidators);
    child::Outcome fetched = RunLauncher();
    ASSERT_EQ(fetched.status, 0) << fetched.err;
  }
  Repository repository;
  repository.ServeWithValidators(tool, kValidators);
  AgeKnownCopy(2 * kDay);
  const std::string trace = sandbox::Scratch() + "/a304.trace";
  child::Outcome outcome = child::Exec({kStrace, "-f", "-qq", "-y", "-e", "trace=openat,open", "-e",
                                        "signal=none", "-o", trace, QV_FERROWICK_PATH},
                                       child::TracedOptions());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.out, kDownloading + std::string(kBlank));
  ASSERT_EQ(repository.builds().size(), 1u);
  const std::string text = sandbox::ReadFile(trace);
  const int copy_opens = OpensOf(text, ".fwick");
  const int state_opens = OpensOf(text, ".fwick.state");
  std::printf("a 304 start: the copy opened %d times, the state %d times\n", copy_opens,
              state_opens);
  EXPECT_EQ(copy_opens, 1) << text;
  EXPECT_EQ(state_opens, 1) << text;
}

}  // namespace
