// The shared helpers of base/ that the layers above call in place of their
// own copies: the text rules (trim, lower case, split, decimal numbers,
// control characters and their escaping), child processes (argv, the wait,
// the exit status, the owner, the sleep), the trusted-file open and the
// whole-file replacement, on real files, FIFOs, links and a full file system
// in the sandbox. And the rules fetch/ took out of its transfers: the query's
// encoding, the progress line, and Retry-After as libcurl reads it from a
// real HTTPS server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/trusted_file.hpp"
#include "fetch/fetch.hpp"
#include "fetch/naming.hpp"
#include "fetch/progress.hpp"
#include "reg_common/command_internal.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

extern char** environ;

namespace {

using Pieces = std::vector<std::string_view>;

// ---- text ---------------------------------------------------------------------

TEST(TextRules, TrimDropsSpacesTabsAndLineEndsAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"value", "value"},
      {"  value\r\n", "value"},
      {"\tkey = value \t", "key = value"},
      {" a \t b ", "a \t b"},
      // Other control characters and bytes are no blanks.
      {"\vvalue\f", "\vvalue\f"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Trim(c.text), c.trimmed) << c.text;
}

TEST(TextRules, LowerChangesAsciiLettersAlone) {
  EXPECT_EQ(base::Lower("Content-Length: GZIP, Br"), "content-length: gzip, br");
  EXPECT_EQ(base::Lower("@[`{ 09 \xc3\x84"), "@[`{ 09 \xc3\x84");
  EXPECT_EQ(base::Lower(""), "");
}

TEST(TextRules, SplitKeepsEveryPieceEmptyOnesIncluded) {
  EXPECT_EQ(base::Split("", ','), (Pieces{""}));
  EXPECT_EQ(base::Split("a", ','), (Pieces{"a"}));
  EXPECT_EQ(base::Split("a,b", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(base::Split(",a,,b,", ','), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(base::Split("/opt//quorvane", '/'), (Pieces{"", "opt", "", "quorvane"}));
}

TEST(TextRules, DecimalNumbersAreDigitsAloneWithinSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"65535", 65535},
      {"18446744073709551615", UINT64_MAX},
      {"00000000000000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a digit of another script
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::ParseDecimal(c.text), c.value) << c.text;
    EXPECT_EQ(base::IsDecimalDigits(c.text),
              !c.text.empty() && c.text.find_first_not_of("0123456789") == std::string_view::npos)
        << c.text;
  }
  // Digits of any length are digits, whether the number fits or not.
  EXPECT_TRUE(base::IsDecimalDigits("99999999999999999999"));
}

TEST(TextRules, ConsumeDecimalNumberReadsTheLeadingDigitsAndMovesPastThem) {
  std::string_view in = "1700000200.5 rest";
  uint64_t value = 0;
  ASSERT_TRUE(base::ConsumeDecimalNumber(&in, &value));
  EXPECT_EQ(value, 1700000200u);
  EXPECT_EQ(in, ".5 rest");
  in.remove_prefix(1);
  ASSERT_TRUE(base::ConsumeDecimalNumber(&in, &value));
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(in, " rest");
  EXPECT_FALSE(base::ConsumeDecimalNumber(&in, &value));
  in = "";
  EXPECT_FALSE(base::ConsumeDecimalNumber(&in, &value));
  in = "18446744073709551616x";
  EXPECT_FALSE(base::ConsumeDecimalNumber(&in, &value));
}

TEST(TextRules, ControlCharactersAreTheLowThirtyTwoAndDelete) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(base::IsControl(c), byte < 0x20 || byte == 0x7f) << byte;
    EXPECT_EQ(base::HoldsControl(std::string("ab") + c), base::IsControl(c)) << byte;
  }
  EXPECT_FALSE(base::HoldsControl(""));
}

// A proxy's user information is found with or without a scheme, before
// the last "@" of the authority, and masked wherever it appears.
TEST(TextRules, UserInfoOfAnAddressIsMaskedWhereverItAppears) {
  struct Case {
    std::string_view url;
    std::string_view user_info;
    std::string_view text;
    std::string_view masked;
  } cases[] = {
      {"http://alice:S3cret@proxy.test:99999", "alice:S3cret",
       "Unsupported proxy syntax in 'http://alice:S3cret@proxy.test:99999'; alice:S3cret",
       "Unsupported proxy syntax in 'http://***@proxy.test:99999'; ***"},
      {"alice:p@ss@proxy.test:3128", "alice:p@ss", "x alice:p@ss@proxy.test", "x ***@proxy.test"},
      {"socks5://a@p.test/x@y", "a", "a failure at a@p.test", "a failure at ***@p.test"},
      {"http://proxy.test:3128", "", "at proxy.test:3128", "at proxy.test:3128"},
      {"", "", "text", "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::UserInfoOf(c.url), c.user_info) << c.url;
    EXPECT_EQ(base::WithoutUserInfo(std::string(c.text), c.url), c.masked) << c.url;
  }
}

TEST(TextRules, EscapingWritesOutControlCharactersOnceAndKeepsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"plain \\ text", "plain \\ text"},
      {"line\nnext\r", "line\\x0anext\\x0d"},
      {std::string_view("cut\0here", 8), "cut\\x00here"},
      {"\x1b[0;31mred\x7f", "\\x1b[0;31mred\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
      {"\xc2\x9b"
       "0m",
       "\\xc2\\x9b0m"},
  };
  for (const Case& c : cases) {
    const std::string shown = base::EscapeControls(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(base::HoldsControl(shown));
    EXPECT_EQ(base::EscapeControls(shown), shown) << "escaping twice changes " << c.shown;
  }
}

// ---- child processes ----------------------------------------------------------

// Starts args (args[0] a path) with the environment of the test.
pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv = base::ArgvOf(args);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(ProcessRules, ArgvPointsAtEachArgumentAndEndsInNull) {
  const std::vector<std::string> args = {"/bin/sh", "-c", "", "two words"};
  std::vector<char*> argv = base::ArgvOf(args);
  ASSERT_EQ(argv.size(), 5u);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i], args[i].c_str());
  EXPECT_EQ(argv.back(), nullptr);
  EXPECT_EQ(base::ArgvOf({}), std::vector<char*>{nullptr});
}

TEST(ProcessRules, TheExitStatusIsTheCodeOrTheSignalNegated) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const Case& c : cases) {
    pid_t pid = Start({"/bin/sh", "-c", c.script});
    ASSERT_GT(pid, 0);
    int wait_status = 0;
    ASSERT_EQ(base::WaitForChild(pid, &wait_status), pid);
    EXPECT_EQ(base::ExitStatus(wait_status), c.status) << c.script;
  }
}

// A handler that does nothing, so that a signal interrupts the call under
// way (EINTR) instead of ending the test program.
void Interrupt(int) {}

// Sets SIGALRM to interrupt, every interval microseconds, for the life of
// the object.
class Interruptions {
 public:
  explicit Interruptions(long interval) {
    struct sigaction action = {};
    action.sa_handler = Interrupt;
    ::sigaction(SIGALRM, &action, &saved_);
    itimerval timer = {{0, interval}, {0, interval}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~Interruptions() {
    itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved_, nullptr);
  }

 private:
  struct sigaction saved_;
};

TEST(ProcessRules, TheWaitAndTheSleepGoOnAfterSignals) {
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  {
    Interruptions interruptions(20 * 1000);
    pid_t pid = Start({"/bin/sh", "-c", "sleep 0.2; exit 7"});
    ASSERT_GT(pid, 0);
    int wait_status = 0;
    ASSERT_EQ(base::WaitForChild(pid, &wait_status), pid);
    EXPECT_EQ(base::ExitStatus(wait_status), 7);
    // Not a speed target: the sleep must last at least what was asked,
    // however many signals cut it.
    timespec before;
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    base::SleepSeconds(0.25);
    timespec after;
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const double slept = static_cast<double>(after.tv_sec - before.tv_sec) +
                         static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GE(slept, 0.25);
  }
  // Nothing, or a negative time, is no sleep at all (and no hang).
  base::SleepSeconds(0);
  base::SleepSeconds(-1e300);
  base::SleepFor(timespec{0, 0});
}

TEST(ProcessRules, WaitForChildWithoutWaitingTellsARunningChild) {
  base::ChildProcess child;
  *child.pid() = Start({"/bin/sh", "-c", "sleep 30"});
  ASSERT_GT(*child.pid(), 0);
  int wait_status = 0;
  EXPECT_EQ(base::WaitForChild(*child.pid(), &wait_status, WNOHANG), 0);
}  // the owner ends the sleeping child and waits for it

TEST(ProcessRules, TheChildOwnerEndsAnUnawaitedChildAndReadsAnAwaitedOne) {
  pid_t ended = -1;
  {
    base::ChildProcess child;
    *child.pid() = Start({"/bin/sh", "-c", "sleep 30"});
    ended = *child.pid();
    ASSERT_GT(ended, 0);
  }
  // Ended and reaped: nothing of it is left to wait for.
  int wait_status = 0;
  EXPECT_EQ(base::WaitForChild(ended, &wait_status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  base::ChildProcess child;
  *child.pid() = Start({"/bin/sh", "-c", "exit 4"});
  int status = 0;
  std::string error;
  ASSERT_TRUE(child.Wait(&status, &error)) << error;
  EXPECT_EQ(status, 4);
  EXPECT_EQ(*child.pid(), -1);
  // A child that cannot be read (reaped elsewhere) is a failure with its
  // reason, and the owner has nothing left to end.
  *child.pid() = Start({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(base::WaitForChild(*child.pid(), &wait_status), *child.pid());
  EXPECT_FALSE(child.Wait(&status, &error));
  EXPECT_EQ(error, "No child processes");
  EXPECT_EQ(*child.pid(), -1);
}

// The library's start of a program that reads a file: the file from its
// start whatever its offset, both streams on one pipe in the order written,
// the bytes as they are (a CR stays), the first `keep` of them kept while
// the rest is read to the end.
TEST(ProcessRules, AProgramReadsTheFileAndItsOutputIsKeptUpToTheLimit) {
  const std::string input = sandbox::Scratch() + "/input";
  sandbox::WriteFile(input, "line one\r\nline two\n", 0644);
  base::ScopedFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 19);
  struct Case {
    const char* script;
    size_t keep;
    int status;
    std::string output;
  } cases[] = {
      {"cat; echo err >&2; exit 3", 4096, 3, "line one\r\nline two\nerr\n"},
      {"cat", 8, 0, "line one"},
      {"head -c 100000 /dev/zero | tr '\\0' x; cat >/dev/null; exit 5", 3, 5, "xxx"},
      {"kill -TERM $$", 4096, -SIGTERM, ""},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string output = "left over", error;
    ASSERT_TRUE(reg_common::RunWithInput({"/bin/sh", "-c", c.script}, fd.get(), c.keep, &status,
                                         &output, &error))
        << c.script << ": " << error;
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(output, c.output) << c.script;
  }
  int status = 0;
  std::string output, error;
  EXPECT_FALSE(
      reg_common::RunWithInput({"/no/such/program"}, fd.get(), 10, &status, &output, &error));
  EXPECT_EQ(error, "No such file or directory");
}

// ---- the trusted-file open ----------------------------------------------------

constexpr char kTrustFolder[] = "/opt/quorvane/trust";
const std::string kRefusal = " must be owned by root and not writable by group or others";

class TrustedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::ResetFolders();
    ASSERT_EQ(::mkdir(kTrustFolder, 0755), 0);
  }

  // Makes path with mode (umask aside).
  static void Make(const std::string& path, mode_t mode) {
    sandbox::WriteFile(path, "trusted\n", mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST_F(TrustedFileTest, TheRuleOfTheFlagsJudgesTheFileItself) {
  const std::string root_only = std::string(kTrustFolder) + "/root_only";
  const std::string group_writable = std::string(kTrustFolder) + "/group_writable";
  const std::string fifo = std::string(kTrustFolder) + "/fifo";
  const std::string link = std::string(kTrustFolder) + "/link";
  const std::string missing = std::string(kTrustFolder) + "/missing";
  Make(root_only, 0644);
  Make(group_writable, 0664);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("root_only", link.c_str()), 0);
  struct Case {
    std::string path;
    unsigned flags;
    base::TrustOutcome outcome;
  } cases[] = {
      {root_only, base::kTrustRootOnly, base::TrustOutcome::kOpened},
      {root_only, base::kTrustRootOnlyAsRoot, base::TrustOutcome::kOpened},
      {group_writable, base::kTrustAnyFile, base::TrustOutcome::kOpened},
      {group_writable, base::kTrustRootOnly, base::TrustOutcome::kRefused},
      {group_writable, base::kTrustRootOnlyAsRoot, base::TrustOutcome::kRefused},
      // A FIFO is opened without waiting, and is no root-only file.
      {fifo, base::kTrustAnyFile, base::TrustOutcome::kOpened},
      {fifo, base::kTrustRootOnly, base::TrustOutcome::kRefused},
      // Root's link is walked, unless the last component is not followed.
      {link, base::kTrustRootOnly, base::TrustOutcome::kOpened},
      {link, base::kTrustRootOnly | base::kTrustNoFollowLast, base::TrustOutcome::kRefused},
      {missing, base::kTrustRootOnly, base::TrustOutcome::kMissing},
  };
  for (const Case& c : cases) {
    base::ScopedFd file;
    struct stat st = {};
    std::string error;
    base::TrustOutcome outcome =
        base::OpenTrustedFile(c.path, c.flags, O_RDONLY | O_NONBLOCK, &file, &st, &error);
    EXPECT_EQ(outcome, c.outcome) << c.path << " flags " << c.flags << ": " << error;
    EXPECT_EQ(file.valid(), c.outcome == base::TrustOutcome::kOpened) << c.path;
    if (outcome == base::TrustOutcome::kRefused) {
      EXPECT_EQ(error, c.path + kRefusal);
    }
    if (outcome == base::TrustOutcome::kOpened) {
      struct stat opened;
      ASSERT_EQ(::fstat(file.get(), &opened), 0);
      EXPECT_EQ(opened.st_ino, st.st_ino) << "*st is the stat result of what was opened";
    }
  }
}

TEST_F(TrustedFileTest, AFolderOthersCanChangeIsRefusedUnderItsOwnName) {
  const std::string open_folder = std::string(kTrustFolder) + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  Make(open_folder + "/file", 0644);
  for (unsigned flags : {base::kTrustAnyFile, base::kTrustRootOnly}) {
    base::ScopedFd file;
    struct stat st;
    std::string error;
    EXPECT_EQ(base::OpenTrustedFile(open_folder + "/file", flags, O_RDONLY, &file, &st, &error),
              base::TrustOutcome::kRefused);
    EXPECT_EQ(error, open_folder + kRefusal);
    EXPECT_FALSE(file.valid());
  }
  EXPECT_EQ(base::RootOnlyRefusal("/etc/quorvane/ferrowick.conf"),
            "/etc/quorvane/ferrowick.conf" + kRefusal);
}

// To anyone but root, root's folders are no safer than the caller's own:
// kTrustRootOnlyAsRoot then takes any regular file without the walk, while
// the walk itself refuses the first folder the caller does not see as root's.
TEST_F(TrustedFileTest, AsAnotherUserTheRootOnlyRuleAsRootTakesAnyRegularFile) {
  const std::string file_path = std::string(kTrustFolder) + "/group_writable";
  const std::string fifo = std::string(kTrustFolder) + "/fifo";
  const std::string link = std::string(kTrustFolder) + "/link";
  Make(file_path, 0664);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("group_writable", link.c_str()), 0);
  child::Outcome outcome = child::RunAsOtherUser([&] {
    auto show = [](const std::string& path, unsigned flags) {
      base::ScopedFd file;
      struct stat st;
      std::string error;
      base::TrustOutcome got =
          base::OpenTrustedFile(path, flags, O_RDONLY | O_NONBLOCK, &file, &st, &error);
      std::printf("%d %s\n", static_cast<int>(got), error.c_str());
    };
    show(file_path, base::kTrustRootOnlyAsRoot);
    show(fifo, base::kTrustRootOnlyAsRoot);
    show(link, base::kTrustRootOnlyAsRoot);
    show(std::string(kTrustFolder) + "/missing", base::kTrustRootOnlyAsRoot);
    show(file_path, base::kTrustRootOnly);
    std::fflush(stdout);
  });
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "0 \n2 " + fifo + kRefusal + "\n2 " + link + kRefusal + "\n1 \n2 /" + kRefusal + "\n");
}

TEST_F(TrustedFileTest, AFileOnTheWayIsAFailureNamingIt) {
  const std::string file_path = std::string(kTrustFolder) + "/plain";
  Make(file_path, 0644);
  base::ScopedFd file;
  struct stat st;
  std::string error;
  EXPECT_EQ(base::OpenTrustedFile(file_path + "/below", base::kTrustRootOnly, O_RDONLY, &file, &st,
                                  &error),
            base::TrustOutcome::kFailed);
  EXPECT_EQ(error, file_path + ": Not a directory");
  EXPECT_FALSE(file.valid());
}

// ---- the whole-file replacement -----------------------------------------------

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::ResetFolders();
    folder_.Reset(::open("/opt/quorvane", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }

  // The names in /opt/quorvane.
  static std::vector<std::string> Names(const std::string& folder = "/opt/quorvane") {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  base::ScopedFd folder_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

TEST_F(ReplaceFileTest, TheNewContentTakesTheNameWithTheModeAskedWhateverTheMask) {
  sandbox::WriteFile("/opt/quorvane/notes", "old notes, longer than the new ones\n", 0644);
  mode_t old_mask = ::umask(077);
  std::string error;
  EXPECT_EQ(base::ReplaceFileAt(folder_.get(), "notes", ".notes.", 0640, "new\n", &error),
            base::ReplaceOutcome::kReplaced)
      << error;
  EXPECT_EQ(base::ReplaceFileAt(folder_.get(), "fresh", ".fresh.", 04755, "", &error),
            base::ReplaceOutcome::kReplaced)
      << error;
  ::umask(old_mask);
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/notes"), "new\n");
  EXPECT_EQ(ModeOf("/opt/quorvane/notes"), 0640u);
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/fresh"), "");
  EXPECT_EQ(ModeOf("/opt/quorvane/fresh"), 04755u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh", "notes"}));
}

TEST_F(ReplaceFileTest, EachFailureLeavesTheOldFileAndNoNewOne) {
  sandbox::WriteFile("/opt/quorvane/notes", "old\n", 0644);
  ASSERT_EQ(::mkdir("/opt/quorvane/folder", 0755), 0);
  std::string error;
  // A folder cannot be replaced by a file.
  EXPECT_EQ(base::ReplaceFileAt(folder_.get(), "folder", ".folder.", 0644, "x", &error),
            base::ReplaceOutcome::kNotPlaced);
  EXPECT_EQ(error, "Is a directory");
  // A descriptor that is no folder holds no new file.
  base::ScopedFd not_folder(::open("/opt/quorvane/notes", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(base::ReplaceFileAt(not_folder.get(), "notes", ".notes.", 0644, "x", &error),
            base::ReplaceOutcome::kNotCreated);
  EXPECT_EQ(error, "Not a directory");
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/notes"), "old\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder", "notes"}));
}

TEST_F(ReplaceFileTest, AFullFileSystemFailsTheWriteAndKeepsTheOldFile) {
  const std::string small = "/opt/quorvane/small";
  sandbox::SmallFileSystem file_system(small, "64k");
  if (!file_system.mounted()) GTEST_SKIP() << "no small file system: " << file_system.error();
  sandbox::WriteFile(small + "/notes", "old\n", 0644);
  base::ScopedFd folder(::open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  std::string error;
  EXPECT_EQ(base::ReplaceFileAt(folder.get(), "notes", ".notes.", 0644, std::string(1 << 20, 'x'),
                                &error),
            base::ReplaceOutcome::kNotWritten);
  EXPECT_EQ(error, "No space left on device");
  EXPECT_EQ(sandbox::ReadFile(small + "/notes"), "old\n");
  EXPECT_EQ(Names(small), std::vector<std::string>{"notes"});
}

TEST_F(ReplaceFileTest, RenameInFolderMovesTheNameOverTheOldFile) {
  sandbox::WriteFile("/opt/quorvane/a.tmp", "new\n", 0644);
  sandbox::WriteFile("/opt/quorvane/a", "old\n", 0644);
  EXPECT_TRUE(base::RenameInFolder(folder_.get(), "a.tmp", "a"));
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/a"), "new\n");
  EXPECT_FALSE(base::RenameInFolder(folder_.get(), "a.tmp", "a"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
}

// ---- fetch's rules ------------------------------------------------------------

TEST(FetchRules, AQueryIsEncodedByteForByteAndJoinedAfterAnyQueryThere) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"1.2.3 beta&x=y", "1.2.3%20beta%26x%3Dy"},
      {"\xc3\xbc/?#%+", "%C3%BC%2F%3F%23%25%2B"},
      {std::string_view("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::QueryEncoded(c.text), c.encoded) << c.text;
  EXPECT_EQ(fetch::WithQuery("https://h/v", {}), "https://h/v");
  EXPECT_EQ(fetch::WithQuery("https://h/v", {{"a b", "1"}, {"c", ""}}), "https://h/v?a%20b=1&c=");
  EXPECT_EQ(fetch::WithQuery("https://h/v?first=1", {{"n", "2"}}), "https://h/v?first=1&n=2");
}

TEST(FetchRules, TheProgressLineGivesTheShareTheBytesAndTheRate) {
  struct Bytes {
    double bytes;
    const char* text;
  } sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {3.0 * (1 << 30), "3.0 GiB"},
      {1099511627776.0 * 2048, "2048.0 TiB"},
  };
  for (const Bytes& b : sizes) EXPECT_EQ(fetch::HumanBytes(b.bytes), b.text) << b.bytes;
  EXPECT_EQ(fetch::ProgressLine(2 << 20, 1 << 20, 2), "\r 50% 1.0 MiB of 2.0 MiB  512.0 KiB/s   ");
  EXPECT_EQ(fetch::ProgressLine(0, 1 << 20, 2), "\r1.0 MiB  512.0 KiB/s   ");
  EXPECT_EQ(fetch::ProgressLine(-1, 100, 0), "\r100 B  0 B/s   ");
  EXPECT_EQ(fetch::ProgressLine(100, 100, 1), "\r100% 100 B of 100 B  100 B/s   ");
}

// An IMF-fixdate seconds from now.
std::string DateFromNow(std::int64_t seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm parts;
  ::gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Retry-After as libcurl reads it: a delta, a date as a wait from now (a
// date past is 0), a delta past libcurl's range as the longest wait; none
// when the final answer has none, whatever a redirect before it said. The
// download and the small GET read it alike.
TEST(FetchRules, RetryAfterIsTheFinalAnswersAsLibcurlReadsIt) {
  sandbox::ResetFolders();
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get("/busy", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 503;
    if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
    res.set_content("busy", "text/plain");
  });
  server.http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/busy");
    res.set_header("Retry-After", "5");
  });
  server.Start();
  const std::string base = "https://" + sandbox::ArtifactHost();
  const std::string ahead = DateFromNow(3600);
  struct Case {
    std::string retry;  // "": no Retry-After
    std::string path;
    std::optional<std::int64_t> low, high;
  } cases[] = {
      {"7", "/busy", 7, 7},
      {"0", "/busy", 0, 0},
      {"", "/busy", std::nullopt, std::nullopt},
      {"99999999999999999999999", "/busy", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "/busy", 0, 0},
      {ahead, "/busy", 3500, 3600},
      {"", "/moved", std::nullopt, std::nullopt},
  };
  fetch::Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry + " " + c.path);
    std::string url = base + c.path;
    if (!c.retry.empty()) url += "?retry=" + fetch::QueryEncoded(c.retry);
    base::ScopedFd fd(::open("/opt/quorvane/busy", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    fetch::FetchResult result;
    std::string error;
    EXPECT_EQ(session.FetchToFd(url, fd.get(), {}, &result, &error),
              fetch::FetchOutcome::kServerError);
    fetch::Response response;
    EXPECT_EQ(session.Get(url, &response, &error), fetch::FetchOutcome::kServerError);
    for (const std::optional<std::int64_t>& wait : {result.retry_after, response.retry_after}) {
      ASSERT_EQ(wait.has_value(), c.low.has_value());
      if (!wait) continue;
      EXPECT_GE(*wait, *c.low);
      EXPECT_LE(*wait, *c.high);
    }
  }
}

}  // namespace
