// The files the built launcher opens: a refresh answered with a 304, seen
// through strace, opens the copy once (the file judged is the file renewed
// and run) and the refresh state once; the download module is opened
// through folders root's alone, as the copy is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "ferrowick/module_path.hpp"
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
                                        "signal=none", "-o", trace, QV_FERROWICK_PATH});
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

// A module in a folder that others can write is refused before anything
// is fetched, the folder named (as reached), as a folder on the way to the
// copy is: the launcher and its module copied into a scratch tree laid out
// as the build tree is, the module's folder then opened to all.
TEST_F(Launcher, ModuleInAFolderOthersCanWriteIsRefused) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  const std::string built = QV_FERROWICK_PATH;
  const std::string tree = sandbox::Scratch() + "/open-tree";
  const std::string launcher = tree + "/bin/ferrowick";
  const std::string module = tree + "/bin/" FERROWICK_MODULE_PATH;
  const std::string folder = module.substr(0, module.rfind('/'));
  ASSERT_EQ(sandbox::Shell("rm -rf '" + tree + "' && mkdir -p '" + tree + "/bin' '" + folder +
                           "' && cp '" + built + "' '" + launcher + "' && cp '" +
                           built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH + "' '" +
                           module + "'"),
            0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  // The folder as the walk reaches it: the ".." of the module's path taken.
  const std::string reached = tree + folder.substr(folder.find("/../") + 3);
  const std::string refusal =
      reached + " must be owned by root and not writable by group or others\n";
  child::Outcome outcome = child::Exec({launcher, "x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + ("ERROR: " + refusal));
  EXPECT_EQ(outcome.err, kCause + refusal);
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
}

}  // namespace
