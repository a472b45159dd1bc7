// Platform and privilege checks: the machine-name rule by table, the
// privilege check in children of each kind of user, and the presence rules
// on overlays of the system folders.
#include "base/machine.hpp"
#include "reg_common/platform_internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"

namespace {

// The tests compare these texts with a child's whole output, so a missing newline or one extra
// character fails them. This one carries no colour codes, unlike the two below.
const std::string kPrivilegeMessage =
    "Error: This script must be run with root privileges, please use sudo or run as root\n";
// The hex escape ends at the bracket, which is no hex digit, so the string starts with the single
// ESC byte.
const std::string kSystemdMessage = "\x1b[0;31mERROR:\x1b[0m Systemd is required\n";
const std::string kUfwMessage = "\x1b[0;31mERROR:\x1b[0m UFW is required\n";

TEST(ArmCheck, MachineNameHoldingArmInLowerCase) {
  struct Case {
    const char* machine;
    bool arm;
  } cases[] = {
      {"armv7l", true},  {"armv6l", true},   {"armv5tel", true},    {"arm", true},
      {"xarmx", true},   {"aarch64", false}, {"aarch64_be", false}, {"arm64", true},
      {"x86_64", false}, {"i686", false},    {"", false},           {"ARMV7L", false},
      {"Arm", false},    {"aRm", false},     {"ar m", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::IsArmMachineName(c.machine), c.arm) << c.machine;
}

// The expected value comes from uname at run time, so the test holds on whatever machine runs it.
// The second call runs in a child only to show that the check prints nothing.
TEST(ArmCheck, ReadsThisMachinesName) {
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(reg_common::arm_check(), base::IsArmMachineName(name.machine));
  child::Outcome outcome = child::Run([] { reg_common::arm_check(); });
  EXPECT_EQ(outcome.out, "");
}

// The child keeps the test's own user, so this needs the tests to run as root. The second call
// shows that a passing check returns to its caller.
TEST(RootCheck, RootPassesSilentlyEveryTime) {
  child::Outcome outcome = child::Run([] {
    reg_common::root_check();
    reg_common::root_check();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
}

TEST(RootCheck, OtherUserGetsThePlainMessageAndStatusOne) {
  child::Outcome outcome = child::Run([] {
    child::BecomeOtherUser();
    reg_common::root_check();
    // If root_check returned, this text would join the captured output and break the comparison
    // below.
    std::printf("not reached\n");
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kPrivilegeMessage);
}

// Real and effective ids apart; needs uid 1000 to exist in the sandbox,
// which it does when the tests run as root.
struct Ids {
  uid_t real;
  uid_t effective;
  // The exit status and the output expected from the child.
  int status;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Ids.
void PrintTo(const Ids& ids, std::ostream* out) {
  *out << "real " << ids.real << ", effective " << ids.effective;
}

class RootCheckIds : public testing::TestWithParam<Ids> {};

TEST_P(RootCheckIds, OnlyTheEffectiveIdCounts) {
  // Must differ from 0 and 1, the statuses the cases expect, so that a failed switch is told apart
  // from a result of the check.
  constexpr int kCannotSwitch = 77;
  const Ids& c = GetParam();
  child::Outcome outcome = child::Run([&] {
    if (setresuid(c.real, c.effective, 0) != 0) std::_Exit(kCannotSwitch);
    reg_common::root_check();
  });
  if (outcome.status == kCannotSwitch) GTEST_SKIP() << "uid 1000 is not mapped here";
  EXPECT_EQ(outcome.status, c.status) << c.real << "/" << c.effective;
  EXPECT_EQ(outcome.out, c.out) << c.real << "/" << c.effective;
}

INSTANTIATE_TEST_SUITE_P(RootCheck, RootCheckIds,
                         testing::Values(Ids{1000, 0, 0, ""}, Ids{0, 1000, 1, kPrivilegeMessage}),
                         [](const testing::TestParamInfo<Ids>& case_info) {
                           return "real_" + std::to_string(case_info.param.real) + "_effective_" +
                                  std::to_string(case_info.param.effective);
                         });

// The order must match the array in Name, which is indexed by the enumerator's value.
enum class Entry {
  kNone,
  kFile,
  kLinkToFile,
  kLinkChain,
  kDangling,
  kLoop,
  kFolder,
  kLinkToFolder
};

const char* Name(Entry e) {
  const char* names[] = {"nothing",       "file",      "link to file", "chain of links",
                         "dangling link", "link loop", "folder",       "link to folder"};
  return names[static_cast<int>(e)];
}

// Puts an entry of the given kind at path (whatever was there removed).
void Make(const std::string& path, Entry e) {
  const std::string scratch = sandbox::Scratch();
  sandbox::Shell("rm -rf '" + path + "'");
  switch (e) {
    case Entry::kNone: break;
    case Entry::kFile: sandbox::WriteFile(path, "#!/bin/sh\n", 0755); break;
    case Entry::kLinkToFile:
      sandbox::WriteFile(scratch + "/target", "#!/bin/sh\n", 0755);
      ASSERT_EQ(symlink((scratch + "/target").c_str(), path.c_str()), 0);
      break;
    case Entry::kLinkChain:
      sandbox::WriteFile(scratch + "/target", "", 0644);
      sandbox::Shell("ln -sfn '" + scratch + "/target' '" + scratch + "/hop'");
      ASSERT_EQ(symlink((scratch + "/hop").c_str(), path.c_str()), 0);
      break;
    case Entry::kDangling:
      ASSERT_EQ(symlink((scratch + "/no-such-file").c_str(), path.c_str()), 0);
      break;
    case Entry::kLoop: ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0); break;
    case Entry::kFolder: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case Entry::kLinkToFolder: ASSERT_EQ(symlink(scratch.c_str(), path.c_str()), 0); break;
  }
}

// Present means that the path, with links followed, ends at a regular file; a folder does not
// count, directly or through a link.
bool CountsAsPresent(Entry e) {
  return e == Entry::kFile || e == Entry::kLinkToFile || e == Entry::kLinkChain;
}

class Presence : public testing::Test {
 protected:
  // Runs once, before the fixture's first test, because Make deletes and replaces entries in these
  // folders. The path /bin/systemd is covered through /usr/bin, which relies on /bin being a link
  // to it.
  static void SetUpTestSuite() {
    sandbox::Overlay("/usr/lib/systemd");
    sandbox::Overlay("/usr/bin");
    sandbox::Overlay("/usr/sbin");
  }
};

// Tries all 64 pairs. One present entry is enough: a folder in the first place and a file in the
// second gives status 0, and only the 25 pairs with neither present expect the message.
TEST_F(Presence, SystemdInEitherPlace) {
  const Entry kinds[] = {Entry::kNone,     Entry::kFile, Entry::kLinkToFile, Entry::kLinkChain,
                         Entry::kDangling, Entry::kLoop, Entry::kFolder,     Entry::kLinkToFolder};
  for (Entry first : kinds) {
    for (Entry second : kinds) {
      SCOPED_TRACE(std::string("/usr/lib/systemd/systemd: ") + Name(first) +
                   ", /bin/systemd: " + Name(second));
      Make("/usr/lib/systemd/systemd", first);
      Make("/bin/systemd", second);
      child::Outcome outcome = child::Run([] {
        reg_common::systemd_check();
        reg_common::systemd_check();
      });
      bool present = CountsAsPresent(first) || CountsAsPresent(second);
      EXPECT_EQ(outcome.status, present ? 0 : 1);
      EXPECT_EQ(outcome.out, present ? "" : kSystemdMessage);
    }
  }
}

TEST_F(Presence, Ufw) {
  const Entry kinds[] = {Entry::kNone,     Entry::kFile, Entry::kLinkToFile, Entry::kLinkChain,
                         Entry::kDangling, Entry::kLoop, Entry::kFolder,     Entry::kLinkToFolder};
  for (Entry e : kinds) {
    SCOPED_TRACE(std::string("/usr/sbin/ufw: ") + Name(e));
    Make("/usr/sbin/ufw", e);
    // On failure the first call must end the child, since a second message would break the
    // comparison of the output.
    child::Outcome outcome = child::Run([] {
      reg_common::ufw_check();
      reg_common::ufw_check();
    });
    EXPECT_EQ(outcome.status, CountsAsPresent(e) ? 0 : 1);
    EXPECT_EQ(outcome.out, CountsAsPresent(e) ? "" : kUfwMessage);
  }
}

}  // namespace
