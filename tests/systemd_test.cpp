// The host chain and the launcher against a real systemd: containers
// (testing/container.hpp) boot the Debian root that scripts/make-test-root.sh
// keeps, one per group of cases, and every case is asserted from inside
// with the root's own tools (systemctl, resolvectl, ufw, iptables,
// journalctl). The library runs in-process in a child that has joined the
// container's namespaces, so that the code under test is this build's own
// objects and nothing but the launcher, which systemd itself starts, is
// copied in (with its download module and the libraries it links that the
// root lacks). Real root only: skipped elsewhere with the reason, failing
// under CI=true. The last case checks that the containers left nothing on
// the host: no process, mount, cgroup or changed file of the root.
//
// The stand-in systemctl of command_test and host_config_test (which
// records its arguments) stays for what a real systemd cannot be made to
// show: the exact commands and their order (enable before start, networkd
// before resolved), a systemctl that fails with a chosen status and text or
// is ended by a signal, and every run without systemd as PID 1 (the sandbox
// through a user namespace, as a user other than root).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reg_common.hpp"
#include "testing/container.hpp"
#include "testing/records.hpp"

namespace {

using container::Container;

const std::string& Root() {
  static const std::string root = container::RootPath(QV_TEST_ROOT_SCRIPT);
  return root;
}

// The sanitizers' settings of a sanitized build's run (empty otherwise):
// the container shares their log folder, so that a report of the library
// or of the launcher inside lands where scripts/test.sh looks.
std::vector<std::string> SanitizerSettings() {
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  return settings;
}

std::vector<std::string> SanitizerLogFolders() {
  std::vector<std::string> folders;
  for (const std::string& setting : SanitizerSettings()) {
    size_t at = setting.find("log_path=");
    if (at == std::string::npos) continue;
    std::string path = setting.substr(at + 9, setting.find(':', at) - at - 9);
    folders.push_back(path.substr(0, path.rfind('/')));
  }
  return folders;
}

// What the containers' ends could not remove, for the last case.
std::string g_stop_left;

// One container for the cases of a group (each fixture below).
class Booted : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_not_ = container::WhyNot(Root());
    if (why_not_.empty()) box_ = new Container(Root(), SanitizerLogFolders());
  }
  static void TearDownTestSuite() {
    if (box_) g_stop_left += box_->Stop();
    delete box_;
    box_ = nullptr;
  }
  void SetUp() override {
    if (!why_not_.empty()) {
      if (container::Required()) FAIL() << why_not_ << " (CI=true: the systemd suite must run)";
      GTEST_SKIP() << why_not_;
    }
    ASSERT_TRUE(box_->ready()) << box_->error();
  }

  // Runs a shell command line inside and returns its standard output,
  // failing the case (with its error output) when it ends with another
  // status than expected.
  static std::string Sh(const std::string& command_line, int expected = 0) {
    child::Outcome outcome = box_->Shell(command_line);
    EXPECT_EQ(outcome.status, expected) << command_line << "\n" << outcome.out << outcome.err;
    return outcome.out;
  }

  static Container* box_;
  static std::string why_not_;
};

Container* Booted::box_ = nullptr;
std::string Booted::why_not_;

// ---- Services ---------------------------------------------------------------

class Services : public Booted {};

// The outcome of manage_services inside, as "status\ntext".
std::string Manage(const Container& box, const std::string& unit, const std::string& action) {
  child::Outcome outcome = box.Run([&] {
    auto [status, text] = reg_common::manage_services(unit, action);
    std::printf("%d\n%s", status, text.c_str());
  });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return outcome.out;
}

TEST_F(Services, StartEnablesAndStartsARealUnitAndStopUndoesBoth) {
  Sh("cat >/etc/systemd/system/qv-probe.service <<'EOF'\n"
     "[Unit]\nDescription=A unit of the systemd suite\n"
     "[Service]\nExecStart=/bin/sleep infinity\n"
     "[Install]\nWantedBy=multi-user.target\nEOF\n"
     "systemctl daemon-reload");
  EXPECT_EQ(Manage(*box_, "qv-probe.service", "start"), "0\nAction Sucessful");
  EXPECT_EQ(Sh("systemctl is-enabled qv-probe.service; systemctl is-active qv-probe.service"),
            "enabled\nactive\n");
  // The unit's process is the one systemd started.
  EXPECT_EQ(Sh("ps -o args= -p \"$(systemctl show -P MainPID qv-probe.service)\""),
            "/bin/sleep infinity\n");

  EXPECT_EQ(Manage(*box_, "qv-probe.service", "stop"), "0\nAction Sucessful");
  EXPECT_EQ(Sh("systemctl is-enabled qv-probe.service", 1), "disabled\n");
  EXPECT_EQ(Sh("systemctl is-active qv-probe.service", 3), "inactive\n");
  EXPECT_EQ(Sh("pgrep -x sleep", 1), "");
}

// What systemctl really answers for a unit that does not exist: status 5 and
// its own text, which manage_services hands back as it is.
TEST_F(Services, AMissingUnitGivesSystemctlsStatusAndText) {
  EXPECT_EQ(Manage(*box_, "qv-missing.service", "start"),
            "5\nFailed to start qv-missing.service: Unit qv-missing.service not found.\n");
  EXPECT_EQ(Manage(*box_, "qv-missing.service", "stop"),
            "5\nFailed to stop qv-missing.service: Unit qv-missing.service not loaded.\n");
  // The first command failed too (systemctl enable: status 1) and was let
  // pass; the second's status is the one returned.
  child::Outcome outcome = box_->Run([] {
    records::EchoToStderr();
    reg_common::manage_services("qv-missing.service", "start");
  });
  EXPECT_NE(outcome.err.find("DEBUG:Command ['systemctl', 'enable', 'qv-missing.service'] failed "
                             "with exit status 1\nDEBUG:Running command: ['systemctl', 'start', "
                             "'qv-missing.service']\nDEBUG:Command ['systemctl', 'start', "
                             "'qv-missing.service'] failed with exit status 5\n"),
            std::string::npos)
      << outcome.err;
}

// A unit that cannot be enabled but starts (a transient one: systemctl
// enable refuses it with status 1): the first command's failure is let pass,
// as the contract says, and the action counts as done.
TEST_F(Services, AUnitThatCannotBeEnabledStillStarts) {
  Sh("mkdir -p /run/systemd/transient && "
     "printf '[Service]\\nExecStart=/bin/sleep infinity\\n' "
     ">/run/systemd/transient/qv-transient.service && systemctl daemon-reload");
  child::Outcome outcome = box_->Run([] {
    records::EchoToStderr();
    auto [status, text] = reg_common::manage_services("qv-transient.service", "start");
    std::printf("%d\n%s", status, text.c_str());
  });
  EXPECT_EQ(outcome.out, "0\nAction Sucessful");
  EXPECT_NE(outcome.err.find("DEBUG:Command ['systemctl', 'enable', 'qv-transient.service'] failed "
                             "with exit status 1\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(
      Sh("systemctl is-enabled qv-transient.service; systemctl is-active qv-transient.service"),
      "transient\nactive\n");
  Sh("systemctl stop qv-transient.service");
}

// The check of the last case sees a container that still runs: its
// processes and its cgroup.
TEST_F(Services, TheHostsCheckSeesARunningContainer) {
  const std::string left = container::Leftovers(Root());
  EXPECT_NE(left.find("process " + std::to_string(box_->pid()) + " of a container's PID namespace"),
            std::string::npos)
      << left;
  EXPECT_NE(left.find("\ncgroup "), std::string::npos) << left;
}

TEST_F(Services, SystemdCheckPassesOnABootedSystem) {
  child::Outcome outcome = box_->Run([] { reg_common::systemd_check(); });
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // The file it found is the one PID 1 runs.
  EXPECT_EQ(Sh("readlink /proc/1/exe"), "/usr/lib/systemd/systemd\n");
}

// ---- DNS ----------------------------------------------------------------------

class Dns : public Booted {};

const char kDropIn[] = "/usr/lib/systemd/resolved.conf.d/01-quorvane.conf";

// Runs dns_setup inside; returns its records of failed commands.
std::string SetUpDns(const Container& box, const std::string& address) {
  child::Outcome outcome = box.Run([&] {
    records::EchoToStderr();
    reg_common::dns_setup(address);
  });
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  std::string failed;
  size_t at = 0;
  while ((at = outcome.err.find("failed with exit status", at)) != std::string::npos)
    failed += outcome.err.substr(outcome.err.rfind('\n', at) + 1, 120), ++at;
  return failed;
}

TEST_F(Dns, ResolvedTakesTheDropInsServerAfterTheRestart) {
  ASSERT_EQ(Sh("resolvectl dns"), "Global:\n");
  for (const std::string address : {"192.0.2.53", "2001:db8::53"}) {
    EXPECT_EQ(SetUpDns(*box_, address), "");
    EXPECT_EQ(Sh("resolvectl dns"), "Global: " + address + "\n") << address;
    EXPECT_EQ(Sh(std::string("cat ") + kDropIn),
              "#Quorvane Added file\n[Resolve]\nDNS=" + address + "\n");
  }
  // Both services were restarted, networkd started by it.
  EXPECT_EQ(Sh("systemctl is-active systemd-networkd systemd-resolved"), "active\nactive\n");
}

TEST_F(Dns, AFolderRemovedIsMadeAgainAndAFileRemovedLeavesNoServer) {
  Sh("rm -rf /usr/lib/systemd/resolved.conf.d");
  EXPECT_EQ(SetUpDns(*box_, "192.0.2.54"), "");
  EXPECT_EQ(Sh("resolvectl dns"), "Global: 192.0.2.54\n");
  Sh(std::string("rm ") + kDropIn + " && systemctl restart systemd-resolved");
  EXPECT_EQ(Sh("resolvectl dns"), "Global:\n");
}

// ---- Firewall ------------------------------------------------------------------

class Firewall : public Booted {};

TEST_F(Firewall, RulesOfTheLocalNetworkAndOfAnySourceReachTheKernelsChains) {
  EXPECT_EQ(Sh("ufw --force enable"), "Firewall is active and enabled on system startup\n");
  struct Rule {
    std::string address;
    int prefix;
    std::string port, source, shown;
  } rules[] = {
      {"192.0.2.57", 24, "443", "local",
       "Adding firewall rule to allow inbound 443 from local network\n"
       "-Running command: ufw allow from 192.0.2.0/24 to any port 443 proto tcp\n"},
      {"2001:db8:1:2::57", 64, "443", "local",
       "Adding firewall rule to allow inbound 443 from local network\n"
       "-Running command: ufw allow from 2001:db8:1:2::/64 to any port 443 proto tcp\n"},
      {"192.0.2.57", 24, "8443", "any",
       "Adding firewall rule to allow inbound 8443 from anywhere\n"
       "-Running command: ufw allow 8443/tcp\n"},
  };
  for (const Rule& rule : rules) {
    child::Outcome outcome = box_->Run([&] {
      reg_common::ufw_add_rules(rule.address, rule.prefix, rule.port, "tcp", rule.source);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, rule.shown);
  }
  EXPECT_EQ(Sh("ufw status | sed 's/ *$//'"),
            "Status: active\n"
            "\n"
            "To                         Action      From\n"
            "--                         ------      ----\n"
            "443/tcp                    ALLOW       192.0.2.0/24\n"
            "8443/tcp                   ALLOW       Anywhere\n"
            "443/tcp                    ALLOW       2001:db8:1:2::/64\n"
            "8443/tcp (v6)              ALLOW       Anywhere (v6)\n"
            "\n");
  EXPECT_EQ(Sh("iptables -S ufw-user-input"),
            "-N ufw-user-input\n"
            "-A ufw-user-input -s 192.0.2.0/24 -p tcp -m tcp --dport 443 -j ACCEPT\n"
            "-A ufw-user-input -p tcp -m tcp --dport 8443 -j ACCEPT\n");
  EXPECT_EQ(Sh("ip6tables -S ufw6-user-input"),
            "-N ufw6-user-input\n"
            "-A ufw6-user-input -s 2001:db8:1:2::/64 -p tcp -m tcp --dport 443 -j ACCEPT\n"
            "-A ufw6-user-input -p tcp -m tcp --dport 8443 -j ACCEPT\n");
}

// ---- The launcher from units ----------------------------------------------------

// The tool the launcher runs: it says how many arguments it got and keeps
// them, one a line, in /run/fwick.args.
const char kTool[] =
    "#!/bin/sh\n"
    "echo \"fwick: started with $# arguments\"\n"
    "printf '%s\\n' \"$@\" >/run/fwick.args\n";

// The arguments of the units, as systemd splits ExecStart's quoted words.
const char kArguments[] = "register --name \"edge host 1\" -o \"\"";
const char kArgumentLines[] = "register\n--name\nedge host 1\n-o\n\n";

class Launcher : public Booted {
 protected:
  static void SetUpTestSuite() {
    Booted::SetUpTestSuite();
    if (!box_ || !box_->ready()) return;
    std::string error;
    if (!box_->CopyIn(QV_FERROWICK_PATH, &error) || !box_->CopyIn(QV_FETCH_MODULE_PATH, &error))
      copy_error_ = error;
    std::string unit = "[Service]\nType=oneshot\nExecStart=" + std::string(QV_FERROWICK_PATH) +
                       " " + kArguments + "\n";
    for (const std::string& setting : SanitizerSettings())
      unit += "Environment=\"" + setting + "\"\n";
    child::Outcome made = box_->Shell(
        "install -d -m 0755 /opt/quorvane /etc/quorvane && "
        "cat >/etc/systemd/system/fwick-register.service <<'EOF'\n[Unit]\n"
        "Description=Quorvane registration\n" +
        unit +
        "EOF\n"
        "cat >/etc/systemd/system/fwick-timed.service <<'EOF'\n[Unit]\n"
        "Description=Quorvane registration, from its timer\n" +
        unit +
        "EOF\n"
        "cat >/etc/systemd/system/fwick-timed.timer <<'EOF'\n[Unit]\n"
        "Description=Quorvane registration's timer\n"
        "[Timer]\nOnActiveSec=200ms\nAccuracySec=1ms\nEOF\n"
        "systemctl daemon-reload");
    if (made.status != 0) copy_error_ += made.out + made.err;
  }
  void SetUp() override {
    Booted::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(copy_error_, "");
    // A copy of the tool, fresh or aged by each case; no status, settings,
    // arguments or journal lines of an earlier case.
    child::Outcome reset = box_->Shell(
        "rm -f /opt/quorvane/.fwick* /etc/quorvane/ferrowick.conf /run/fwick.args && "
        "cat >/opt/quorvane/.fwick <<'EOF'\n" +
        std::string(kTool) +
        "EOF\n"
        "chmod 0755 /opt/quorvane/.fwick && journalctl --rotate --vacuum-files=1 -q");
    ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
  }

  // The journal's messages that match (journalctl's own selection). A unit's
  // output is kept under the name of the program it starts, so that
  // "-t ferrowick" alone also shows what the launcher and the tool write:
  // the launcher's own line is the one of the syslog transport.
  static std::string Journal(const std::string& selector) {
    return Sh("journalctl --sync && journalctl -q -o cat " + selector);
  }

  static std::string copy_error_;
};

std::string Launcher::copy_error_;

TEST_F(Launcher, AOneshotServiceRunsTheFreshCopyWithItsArguments) {
  EXPECT_EQ(Sh("systemctl start fwick-register.service"), "");
  EXPECT_EQ(Sh("systemctl show -P Result fwick-register.service"), "success\n");
  EXPECT_EQ(Sh("cat /run/fwick.args"), kArgumentLines);
  EXPECT_NE(Journal("-u fwick-register.service").find("fwick: started with 5 arguments\n"),
            std::string::npos);
  // A start with a fresh copy makes no refresh: no status, no journal line.
  EXPECT_EQ(Sh("test -e /opt/quorvane/.fwick.status", 1), "");
  EXPECT_EQ(Journal("-t ferrowick _TRANSPORT=syslog"), "");
}

TEST_F(Launcher, ARefreshFailsInTheContainersEmptyNetwork) {
  Sh("touch -d '2 days ago' /opt/quorvane/.fwick");
  child::Outcome start = box_->Shell("systemctl start fwick-register.service");
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(Sh("systemctl show -P Result fwick-register.service"), "exit-code\n");
  EXPECT_EQ(Sh("systemctl show -P ExecMainStatus fwick-register.service"), "1\n");
  EXPECT_EQ(Sh("test -e /run/fwick.args", 1), "");
  // One line of the launcher's own: the cause, which the unit's error output
  // and the status hold too.
  const std::string journal = Journal("-t ferrowick _TRANSPORT=syslog -p err");
  ASSERT_EQ(journal.rfind("refresh failed: ", 0), 0u) << journal;
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
  const std::string cause = journal.substr(16, journal.size() - 17);
  EXPECT_NE(cause, "");
  // Standard output and error as the journal keeps them, interleaved, each
  // line without its last blank.
  const std::string unit_lines = Journal("-u fwick-register.service");
  for (const std::string& line : std::vector<std::string>{
           "Downloading latest version before executing\n", "Error: Unable to download binaries:\n",
           "ferrowick: refresh failed: " + cause + "\n"})
    EXPECT_NE(("\n" + unit_lines).find("\n" + line), std::string::npos) << line << "in\n"
                                                                        << unit_lines;
  const std::string status = Sh("cat /opt/quorvane/.fwick.status");
  EXPECT_NE(status.find("\"last_success\":null,\"result\":\"failed\",\"cause\":\"" + cause + "\""),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\"http_status\":null,"), std::string::npos) << status;
  EXPECT_EQ(Sh("stat -c '%a %u' /opt/quorvane/.fwick.status"), "644 0\n");
}

// From a timer, with on_failure = run-copy: the refresh fails in the empty
// network, the copy (two days old, within the stale limit) runs all the same.
TEST_F(Launcher, ATimerRunsItAndAFailedRefreshRunsTheCopy) {
  Sh("touch -d '2 days ago' /opt/quorvane/.fwick && "
     "echo 'on_failure = run-copy' >/etc/quorvane/ferrowick.conf && "
     "systemctl start fwick-timed.timer");
  // The oneshot service has run once its exit time is set.
  std::string exited;
  for (int attempt = 0; attempt < 200; ++attempt) {
    exited = Sh("systemctl show -P ExecMainExitTimestampMonotonic fwick-timed.service");
    if (exited != "0\n" && exited != "\n") break;
    usleep(50 * 1000);
  }
  ASSERT_NE(exited, "0\n") << "the timer did not start the service within 10 s";
  EXPECT_NE(Sh("systemctl show -P LastTriggerUSecMonotonic fwick-timed.timer"), "0\n");
  EXPECT_EQ(Sh("systemctl show -P Result fwick-timed.service"), "success\n");
  EXPECT_EQ(Sh("cat /run/fwick.args"), kArgumentLines);
  const std::string unit_lines = Journal("-u fwick-timed.service");
  EXPECT_NE(unit_lines.find("fwick: started with 5 arguments\n"), std::string::npos) << unit_lines;
  EXPECT_NE(unit_lines.find("ferrowick: refresh failed ("), std::string::npos) << unit_lines;
  const std::string journal = Journal("-t ferrowick _TRANSPORT=syslog");
  EXPECT_EQ(journal.rfind("refresh failed (", 0), 0u) << journal;
  EXPECT_NE(journal.find("); running the copy of "), std::string::npos) << journal;
  EXPECT_NE(Sh("cat /opt/quorvane/.fwick.status").find("\"result\":\"ran-stale-copy\""),
            std::string::npos);
}

// ---- The host, last ---------------------------------------------------------------

TEST(Host, KeepsNothingOfTheContainers) {
  if (!container::WhyNot(Root()).empty()) GTEST_SKIP() << container::WhyNot(Root());
  EXPECT_EQ(g_stop_left, "");
  EXPECT_EQ(container::Leftovers(Root()), "");
}

}  // namespace
