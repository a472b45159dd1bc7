// The command runner on real child processes, and service control through a
// stand-in systemctl that records its arguments.
#include "reg_common/command_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"

using reg_common::CommandResult;
using reg_common::run_cmd;
using Records = std::vector<std::string>;

namespace {

Records Texts() { return records::TakeTexts(); }

// Captures records with the debug level off.
void DebugOff() { records::Capture(spdlog::level::info); }

// The script is one argument of an explicit sh, so its shell syntax works although run_cmd itself
// starts no shell. Shown() must spell the same three arguments, or the record comparisons fail.
CommandResult Sh(const std::string& script) { return run_cmd({"sh", "-c", script}); }

// The text the records are expected to hold for Sh(script), put together without QuotedList.
// Quotes and backslashes within the script go in unescaped, so "printf 'a'" is shown as ['sh',
// '-c', 'printf 'a''].
std::string Shown(const std::string& script) { return "['sh', '-c', '" + script + "']"; }

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The second test is nested
// because a preprocessor without __has_feature could not parse the call even behind a defined() on
// the same line.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// As a size_t the unit keeps products such as 4096 * kMiB (2 to the power 32) out of int
// arithmetic, where they would overflow.
constexpr size_t kMiB = 1 << 20;

// The address space of this process (VmSize), in bytes.
size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line reads like "VmSize:    5000 kB": strtoull starts after the seven characters of the
  // label, skips the blanks and stops before the unit, so 5000 becomes 5120000 bytes.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  // Without a VmSize line the caller's limit would be its extra bytes alone.
  return 0;
}

// The number of open descriptors of this process.
int OpenDescriptors() {
  // The count takes in ".", ".." and the descriptor opendir itself holds. These are the same on
  // each call, so only a comparison of two counts means anything.
  int count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds)) ++count;
    ::closedir(fds);
  }
  return count;
}

// Runs body in a child (records on its standard error) whose address space
// may grow by `extra` bytes beyond what it holds at the start. A child that
// hangs is ended by SIGALRM (status -14) instead of holding up the suite.
child::Outcome WithAddressSpaceLimit(size_t extra, const std::function<void()>& body) {
  // The limit is set in a child because it lasts for the life of a process: the tests that follow
  // must not run under it. Commands the body starts inherit it.
  return records::InChild([&] {
    ::alarm(30);
    rlimit limit;
    // RLIMIT_AS counts what is already mapped, so the room wanted is added to the present size
    // rather than set on its own.
    limit.rlim_cur = limit.rlim_max = AddressSpace() + extra;
    // Ends with status 3 rather than running the body without a limit; the callers expect status 0
    // and so fail.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    body();
  });
}

}  // namespace

// The three sizes run from the most generous to the most modest, each at least what is wanted and
// held at SIZE_MAX where the product would overflow. From 16 KiB with 32 KiB wanted, eightfold
// gives 128 KiB, twice gives 32 KiB, and one and a half gives 24 KiB, which is raised to 32 KiB.
// From a capacity of 15 all three products fall short of 16 KiB, so each becomes 16 KiB.
TEST(GrowthSizes, EightfoldThenTwiceThenOneAndAHalf) {
  constexpr size_t kKiB = 1024;
  struct Case {
    size_t capacity, wanted;
    std::array<size_t, 3> sizes;
  } cases[] = {
      {15, 16 * kKiB, {16 * kKiB, 16 * kKiB, 16 * kKiB}},
      {16 * kKiB, 32 * kKiB, {128 * kKiB, 32 * kKiB, 32 * kKiB}},
      {64 * kMiB, 65 * kMiB, {512 * kMiB, 128 * kMiB, 96 * kMiB}},
      {512 * kMiB, 513 * kMiB, {4096 * kMiB, 1024 * kMiB, 768 * kMiB}},
      {SIZE_MAX / 4, SIZE_MAX / 4 + 1, {SIZE_MAX, SIZE_MAX / 4 * 2, SIZE_MAX / 4 * 3 / 2}},
      {SIZE_MAX - 1, SIZE_MAX, {SIZE_MAX, SIZE_MAX, SIZE_MAX}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::GrowthSizes(c.capacity, c.wanted), c.sizes)
        << c.capacity << " holding " << c.wanted;
}

// A CR directly before an LF merges with it; a CR anywhere else becomes an LF of its own. So
// "\r\r\n" gives two line feeds (a lone CR, then a pair), and so does "\n\r", where the LF comes
// first and there is no pair. The last case gives its lengths explicitly, as a string built from
// the bare literal would end at the NUL.
TEST(NormaliseLineEnds, TurnsEveryCarriageReturnIntoOneLineFeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"\r", "\n"},
      {"\r\n", "\n"},
      {"\r\r\n", "\n\n"},
      {"\n\r", "\n\n"},
      {"a\r\n\r\nb", "a\n\nb"},
      {std::string("x\r\0\r\n", 5), std::string("x\n\0\n", 4)},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    reg_common::NormaliseLineEnds(&text);
    EXPECT_EQ(text, c.out) << "input of " << c.in.size() << " bytes";
  }
}

// An empty argument stays visible as '', so it can be told from no argument at all.
TEST(QuotedList, WritesEachArgumentBetweenSingleQuotes) {
  EXPECT_EQ(reg_common::QuotedList({"ufw", "allow", "80/udp"}), "['ufw', 'allow', '80/udp']");
  EXPECT_EQ(reg_common::QuotedList({"true"}), "['true']");
  EXPECT_EQ(reg_common::QuotedList({"echo", ""}), "['echo', '']");
  EXPECT_EQ(reg_common::QuotedList({}), "[]");
}

// The heading of each stream is recorded even when the stream is empty.
TEST(RunCmd, SilentSuccessGivesThreeRecords) {
  records::Capture();
  CommandResult result = run_cmd({"true"});
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout, "");
  EXPECT_EQ(result.stderr, "");
  EXPECT_EQ(Texts(), (Records{"Running command: ['true']", "Standard Output:", "Error Output:"}));
}

// The empty line between a and b gets an empty record, while the line feed that ends b starts no
// further one. The unfinished last line e2 is recorded like a finished one.
TEST(RunCmd, RecordsEachLineOfBothStreams) {
  records::Capture();
  const std::string script = "printf 'a\\n\\nb\\n'; printf 'e1\\ne2' >&2";
  CommandResult result = Sh(script);
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout, "a\n\nb\n");
  EXPECT_EQ(result.stderr, "e1\ne2");
  EXPECT_EQ(Texts(), (Records{"Running command: " + Shown(script), "Standard Output:", "a", "", "b",
                              "Error Output:", "e1", "e2"}));
}

// The record of a failure is at debug level too, so even the command that exits with 4 leaves
// none. The result carries the status and output regardless.
TEST(RunCmd, WithDebugOffWritesNoRecords) {
  DebugOff();
  CommandResult result = Sh("echo one; echo two >&2; exit 4");
  EXPECT_EQ(result.returncode, 4);
  CommandResult ok = Sh("echo one; echo two >&2");
  EXPECT_EQ(ok.stdout, "one\n");
  EXPECT_EQ(ok.stderr, "two\n");
  EXPECT_EQ(Texts(), Records{});
}

// The LF that arrives after the pause belongs to the CR read before it: z and w must end up one
// line feed apart, not two, and the same holds for the e on standard error.
TEST(RunCmd, NormalisesCarriageReturnsOfBothStreams) {
  records::Capture();
  // The pause puts the CR and its LF into separate reads.
  CommandResult result = Sh(
      "printf 'x\\r\\ny\\rz\\r'; printf 'e\\r' >&2; sleep 0.05; printf '\\nw'; printf '\\n' >&2");
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout, "x\ny\nz\nw");
  EXPECT_EQ(result.stderr, "e\n");
  Records records = Texts();
  // Stepping past the first record, the one that shows the command, is undefined on an empty list.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Records(records.begin() + 1, records.end()),
            (Records{"Standard Output:", "x", "y", "z", "w", "Error Output:", "e"}));
}

TEST(RunCmd, NormalisesCarriageReturnsAfterMegabytesOfOutput) {
  DebugOff();
  // The CRs come in the last reads, after the capture has grown several
  // times.
  constexpr size_t kSize = 12u << 20;
  CommandResult result =
      Sh("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' a; printf 'b\\r\\nc\\r'");
  EXPECT_EQ(result.returncode, 0);
  // The tail "b\r\nc\r" is five bytes and becomes the four of "b\nc\n".
  ASSERT_EQ(result.stdout.size(), kSize + 4);
  EXPECT_TRUE(result.stdout == std::string(kSize, 'a') + "b\nc\n");
}

// The output of a failed command is not recorded line by line: one failure record stands in place
// of both headings, and the text is found only in the result.
TEST(RunCmd, FailedCommandGetsOneFailureRecordAndItsFullOutput) {
  records::Capture();
  const std::string script = "echo out; echo err >&2; exit 3";
  CommandResult result = Sh(script);
  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stdout, "out\n");
  EXPECT_EQ(result.stderr, "err\n");
  EXPECT_EQ(Texts(), (Records{"Running command: " + Shown(script),
                              "Command " + Shown(script) + " failed with exit status 3"}));
}

// $$ is the shell's own process number, so the direct child of the runner dies by the signal. What
// it wrote before that is kept.
TEST(RunCmd, KilledCommandGivesTheSignalNegated) {
  records::Capture();
  const std::string script = "echo before; kill -9 $$; echo after";
  CommandResult result = Sh(script);
  EXPECT_EQ(result.returncode, -9);
  EXPECT_EQ(result.stdout, "before\n");
  EXPECT_EQ(Texts(), (Records{"Running command: " + Shown(script),
                              "Command " + Shown(script) + " was ended by signal 9 (SIGKILL)"}));
}

TEST(RunCmd, DrainsBothStreamsTogether) {
  DebugOff();
  // 64 MiB to standard error first: a reader that waits for the end of
  // standard output before reading standard error never gets there.
  constexpr size_t kSize = 64u << 20;
  const std::string n = std::to_string(kSize);
  // The shell starts the second pipeline only when the first has ended, and the first blocks once
  // the pipe of standard error is full. A runner waiting on standard output would then wait for a
  // shell that waits for the runner.
  CommandResult result =
      Sh("head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o");
  EXPECT_EQ(result.returncode, 0);
  ASSERT_EQ(result.stdout.size(), kSize);
  ASSERT_EQ(result.stderr.size(), kSize);
  // Compared whole (memcmp), never printed.
  EXPECT_TRUE(result.stdout == std::string(kSize, 'o'));
  EXPECT_TRUE(result.stderr == std::string(kSize, 'e'));
}

// The output holds a NUL and bytes that are not valid UTF-8: \303 opens a two-byte sequence that
// "(" does not continue. The expected string needs its length of 5, or it would end at the NUL.
TEST(RunCmd, KeepsBytesThatAreNotText) {
  CommandResult result = Sh("printf '\\377\\376\\000\\200\\n'; printf '\\303(' >&2");
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout, std::string("\xff\xfe\0\x80\n", 5));
  EXPECT_EQ(result.stderr, "\xc3(");
}

// The printf program repeats its format for each argument, so every "|" marks the end of one:
// $HOME and * come through unexpanded, "a b" stays whole, and the empty argument gives the last
// "|" alone.
TEST(RunCmd, PassesArgumentsWithoutAShell) {
  CommandResult result = run_cmd({"printf", "%s|", "$HOME *", "a b", ""});
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout, "$HOME *|a b||");
}

// With no folder given the command runs in /, wherever the caller stands.
TEST(RunCmd, RunsInTheGivenFolderWithTheCallersEnvironment) {
  EXPECT_EQ(run_cmd({"pwd"}).stdout, "/\n");
  EXPECT_EQ(run_cmd({"pwd"}, sandbox::Scratch()).stdout, sandbox::Scratch() + "\n");
  ::setenv("QV_COMMAND_TEST", "inherited", 1);
  EXPECT_EQ(Sh("printf %s \"$QV_COMMAND_TEST\"").stdout, "inherited");
  ::unsetenv("QV_COMMAND_TEST");
}

TEST(RunCmd, InheritsStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Eleven bytes fit in the pipe's buffer, so the write does not wait for a reader. The write end
  // is closed next, as cat would otherwise never see the end of its input and run_cmd would not
  // return.
  ASSERT_EQ(::write(fds[1], "from stdin\n", 11), 11);
  ::close(fds[1]);
  // Kept so that the tests after this one in the same process get their own standard input back.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  CommandResult result = run_cmd({"cat"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(result.stdout, "from stdin\n");
}

// A command that never starts looks to the caller like one that failed: a status, a reason on
// standard error and the usual failure record. The status is 127 where the program or folder does
// not exist, or no command is given, and 126 where something is there but cannot be used.
TEST(RunCmd, CommandThatCannotStartGivesAResult) {
  // A PATH folder that cannot be searched turns "not found" into "cannot
  // run" (as execvp does); the machine's PATH may hold one for another user.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (sandbox::Scratch() + "/bin:/usr/bin:/bin").c_str(), 1);
  const std::string plain = sandbox::Scratch() + "/plain.txt";
  // Without any execute bit the file is refused even to root.
  sandbox::WriteFile(plain, "echo never\n", 0644);
  sandbox::InstallCommand("qv-not-executable", "#!/bin/sh\necho never\n");
  ::chmod((sandbox::Scratch() + "/bin/qv-not-executable").c_str(), 0644);
  // The last case is refused before it runs because arguments reach a program as C strings: "a\0b"
  // would arrive there as "a".
  struct Case {
    std::vector<std::string> cmd;
    std::string cwd;
    int status;
    std::string stderr_text;
  } cases[] = {
      {{"qv-no-such-program"},
       "/",
       127,
       "Cannot run qv-no-such-program: No such file or directory\n"},
      {{"/nonexistent/prog", "x"},
       "/",
       127,
       "Cannot run /nonexistent/prog: No such file or directory\n"},
      {{plain}, "/", 126, "Cannot run " + plain + ": Permission denied\n"},
      {{"qv-not-executable"}, "/", 126, "Cannot run qv-not-executable: Permission denied\n"},
      {{"/tmp"}, "/", 126, "Cannot run /tmp: Permission denied\n"},
      {{"true"},
       "/nonexistent-folder",
       127,
       "Cannot enter folder /nonexistent-folder: No such file or directory\n"},
      {{"true"}, plain, 126, "Cannot enter folder " + plain + ": Not a directory\n"},
      {{}, "/", 127, "No command given\n"},
      {{"echo", std::string("a\0b", 3)},
       "/",
       126,
       "Cannot run echo: an argument holds a NUL byte\n"},
  };
  for (const Case& c : cases) {
    records::Capture();
    CommandResult result = run_cmd(c.cmd, c.cwd);
    const std::string shown = reg_common::QuotedList(c.cmd);
    EXPECT_EQ(result.returncode, c.status) << shown;
    EXPECT_EQ(result.stdout, "") << shown;
    EXPECT_EQ(result.stderr, c.stderr_text) << shown;
    EXPECT_EQ(Texts(), (Records{"Running command: " + shown, "Command " + shown +
                                                                 " failed with exit status " +
                                                                 std::to_string(c.status)}));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

// ---- manage_services ----------------------------------------------------

namespace {

// The path is made on the first call, from within a test, and not during static initialisation
// before main.
const std::string& SystemctlLog() {
  static const std::string path = sandbox::Scratch() + "/systemctl.log";
  return path;
}

// The texts are pasted into a shell script: name serves as a case pattern and error_text stands
// between single quotes, so it must hold no single quote itself.
struct Verb {
  std::string name;
  int status;
  std::string error_text;
};

// Puts a systemctl on PATH that appends its arguments to SystemctlLog() and
// ends with the status (and standard error text) given for its verb.
void InstallSystemctl(const std::vector<Verb>& verbs) {
  // "$*" joins the arguments with blanks, so each call adds one line, such as "enable
  // yult.service", and the log shows the calls in order.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + SystemctlLog() + "'\n";
  script += "case \"$1\" in\n";
  for (const Verb& v : verbs)
    script += "  " + v.name + ") printf '%s' '" + v.error_text + "' >&2; exit " +
              std::to_string(v.status) + ";;\n";
  // A verb not listed ends silently with status 0, so a test names only the verbs whose outcome
  // matters.
  script += "esac\nexit 0\n";
  // The old log is removed along with each installation, so a log afterwards holds only the calls
  // made since, and its absence means there were none.
  sandbox::InstallCommand("systemctl", script);
  ::unlink(SystemctlLog().c_str());
}

}  // namespace

// The failure of enable is recorded but neither stops the start nor reaches the outcome, which
// comes from the second command alone.
TEST(ManageServices, StartEnablesThenStartsWhateverTheEnableGives) {
  InstallSystemctl({{"enable", 1, "cannot enable"}, {"start", 0, ""}});
  records::Capture();
  EXPECT_EQ(reg_common::manage_services("yult.service", "start"),
            (std::pair<int, std::string>{0, "Action Sucessful"}));
  EXPECT_EQ(sandbox::ReadFile(SystemctlLog()), "enable yult.service\nstart yult.service\n");
  EXPECT_EQ(Texts(),
            (Records{"Service: yult.service", "Action: start",
                     "Running command: ['systemctl', 'enable', 'yult.service']",
                     "Command ['systemctl', 'enable', 'yult.service'] failed with exit status 1",
                     "Running command: ['systemctl', 'start', 'yult.service']",
                     "Standard Output:", "Error Output:"}));
}

// Here stop disables first and then stops. The error text comes back byte for byte, with its final
// line feed, and an empty one stays empty: no text is made up for it.
TEST(ManageServices, FailedSecondCommandGivesItsStatusAndErrorText) {
  struct Case {
    std::string action;
    std::vector<Verb> verbs;
    std::string log;
    std::pair<int, std::string> outcome;
  } cases[] = {
      {"stop", {{"stop", 5, "E"}}, "disable yult\nstop yult\n", {5, "E"}},
      {"stop", {{"stop", 1, ""}}, "disable yult\nstop yult\n", {1, ""}},
      {"start",
       {{"enable", 1, "Failed to enable unit: Unit file yult.service does not exist.\n"},
        {"start", 5, "Failed to start yult.service: Unit yult.service not found.\n"}},
       "enable yult\nstart yult\n",
       {5, "Failed to start yult.service: Unit yult.service not found.\n"}},
  };
  for (const Case& c : cases) {
    InstallSystemctl(c.verbs);
    records::Capture();
    EXPECT_EQ(reg_common::manage_services("yult", c.action), c.outcome) << c.action;
    EXPECT_EQ(sandbox::ReadFile(SystemctlLog()), c.log);
    Records records = Texts();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "Action Failed");
  }
}

// Actions are matched exactly, letter case included, so "Start" is as unknown as "restart". The
// service and action are recorded before the refusal.
TEST(ManageServices, OtherActionRunsNothing) {
  InstallSystemctl({});
  for (const std::string action : {"Start", "STOP", "restart", ""}) {
    records::Capture();
    std::pair<int, std::string> outcome = reg_common::manage_services("yult", action);
    EXPECT_NE(outcome.first, 0);
    EXPECT_EQ(outcome.second, "Unknown action " + action + ": use start or stop");
    EXPECT_EQ(Texts(), (Records{"Service: yult", "Action: " + action}));
    EXPECT_EQ(::access(SystemctlLog().c_str(), F_OK), -1) << action;
  }
}

// ---- when memory runs out -------------------------------------------------

// Output that outgrows the memory allowed ends the command: the runner
// closes its pipes, ends and waits for the command (which may ignore the
// closed pipes) and gives status 126 with the reason, keeping no descriptor
// and leaving no child behind.
TEST(RunCmd, OutputBeyondTheMemoryAllowedEndsTheCommand) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space "
                    "limit leaves it room to run";
  // The third command ignores SIGPIPE: its yes ends on a write error once the pipes are closed,
  // but the sleep that follows writes nothing and would last 120 seconds. Only a runner that ends
  // the process itself returns before the 30-second alarm.
  const std::vector<std::vector<std::string>> commands = {
      {"yes"},
      {"sh", "-c", "yes >&2"},
      {"sh", "-c", "trap '' PIPE; yes; exec sleep 120"},
  };
  for (const std::vector<std::string>& cmd : commands) {
    const std::string shown = reg_common::QuotedList(cmd);
    SCOPED_TRACE(shown);
    child::Outcome outcome = WithAddressSpaceLimit(256 * kMiB, [&] {
      int descriptors = OpenDescriptors();
      CommandResult result = run_cmd(cmd);
      std::printf("status %d, %zu and %zu bytes captured\n", result.returncode,
                  result.stdout.size(), result.stderr.size());
      std::printf("descriptors %s\n", OpenDescriptors() == descriptors ? "as before" : "leaked");
      // waitpid sets errno only when it fails. A result of -1 with ECHILD means no child of any
      // kind; 0 would mean one still running, and a process number one that had ended without
      // being waited for.
      errno = 0;
      bool no_child = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
      std::printf("children %s\n", no_child ? "none" : "left");
      std::fputs(result.stderr.c_str(), stdout);
    });
    EXPECT_EQ(outcome.status, 0);
    std::string reason = "Cannot capture the output of " + cmd[0] + ": Cannot allocate memory\n";
    // What was captured up to the failure is dropped from both streams, even where yes wrote to
    // standard error: the reason is all that is left.
    EXPECT_EQ(outcome.out, "status 126, 0 and " + std::to_string(reason.size()) +
                               " bytes captured\ndescriptors as before\nchildren none\n" + reason);
    EXPECT_EQ(outcome.err, "DEBUG:Running command: " + shown + "\nDEBUG:Command " + shown +
                               " failed with exit status 126\n");
  }
}

// Where an eightfold reservation is refused, the capture still grows and
// holds the whole output.
TEST(RunCmd, CaptureGrowsWhereEightfoldIsRefused) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space "
                    "limit leaves it room to run";
  // Past 64 MiB the capture must grow: 512 MiB more are refused under the
  // limit, 128 MiB are not.
  constexpr size_t kSize = 96 * kMiB;
  child::Outcome outcome = WithAddressSpaceLimit(320 * kMiB, [] {
    // With debug on, the output, a single line of 96 MiB, would also become a record and use up
    // memory under the limit.
    DebugOff();
    CommandResult result = Sh("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' a");
    // Searched in place, which spares a second string of 96 MiB under the limit.
    bool whole =
        result.stdout.size() == kSize && result.stdout.find_first_not_of('a') == std::string::npos;
    std::printf("status %d, %zu bytes, %s\n", result.returncode, result.stdout.size(),
                whole ? "whole" : "damaged");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "status 0, " + std::to_string(kSize) + " bytes, whole\n");
}
