// DNS and firewall configuration: the network arithmetic and the text checks
// by table, dns_setup on the sandbox's copy of /usr/lib/systemd with a
// stand-in systemctl, and ufw_add_rules with the real ufw (never enabled) on a
// copy of /etc/ufw.
#include "reg_common/host_config_internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"

namespace {

// Checks the DNS and firewall configuration from outside, by what it prints, records and leaves on
// disk. Pure text and network rules run as tables in the test process. dns_setup and ufw_add_rules
// mostly run through InChild, whose outcome separates the lines for the user (out) from the debug
// records (err). Two fixtures bring the sandboxed folders back to a known state before each test:
// DnsSetup removes the resolved folder and the call log, UfwRules writes back the rule files it
// read at the start. What a child changes on disk outlives it, so the parent reads the effect
// afterwards through Log, ReadFile or Added.
const std::string kRed(base::kRedErrorPrefix);
// What `ufw show added` lists when no rule has been added.
const std::string kNone = "(None)\n";

// Runs body in a child with its records on standard error.
template <typename Fn>
child::Outcome InChild(Fn body) {
  // The echo is switched on inside the child and before body, so that body's records land in the
  // outcome's err and the test process's own standard error stays as it was.
  return child::Run([&] {
    records::EchoToStderr();
    body();
  });
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A path that
// cannot be read gives 0, which fails a comparison with a real mode such as 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LocalNetwork, ClearsTheHostBits) {
  struct Case {
    std::string address;
    int prefix;
    std::string network;
  } cases[] = {
      {"192.0.2.57", 24, "192.0.2.0/24"},
      {"192.0.2.57", 32, "192.0.2.57/32"},
      {"192.0.2.57", 0, "0.0.0.0/0"},
      {"192.0.2.57", 31, "192.0.2.56/31"},
      {"10.201.3.4", 12, "10.192.0.0/12"},
      {"255.255.255.255", 1, "128.0.0.0/1"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6/128"},
      {"2001:db8::1", 0, "::/0"},
      {"fe80::1:2", 10, "fe80::/10"},
      {"2001:db8:abcd:12ff::1", 52, "2001:db8:abcd:1000::/52"},
      {"2001:db8:0:0:1::", 79, "2001:db8::/79"},
      // Not an interface address: no network.
      {"192.0.2.57", 33, ""},
      {"192.0.2.57", -1, ""},
      {"2001:db8::1", 129, ""},
      {"", 24, ""},
      {"controller.example", 24, ""},
      {"192.0.2.057", 24, ""},
      {"192.0.2", 24, ""},
      {"192.0.2.57 ", 24, ""},
      {"192.0.2.57\n", 24, ""},
      {"fe80::1%eth0", 64, ""},
      {"192.0.2.0/24", 24, ""},
      {std::string("192.0.2.57\0x", 12), 24, ""},
  };
  // value_or folds a refusal into the empty string, which is how the table writes "no network".
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::LocalNetwork(c.address, c.prefix).value_or(""), c.network)
        << c.address << "/" << c.prefix;
}

// Control bytes are those below 0x20 and 0x7f. Bytes from 0x80 up must pass: where char is signed
// they are negative, so a plain "less than 0x20" comparison would wrongly catch them and refuse
// UTF-8 text.
TEST(HoldsControlCharacter, FindsEveryControlByteAndNothingElse) {
  struct Case {
    std::string text;
    bool holds;
  } cases[] = {
      {"", false},
      {"443", false},
      {"tcp", false},
      {"a b", false},
      {"~", false},
      {"\x80", false},
      {"\xc2\xa0", false},  // a non-breaking space in UTF-8
      {"\xff", false},
      {std::string("\0", 1), true},
      {std::string("443\0", 4), true},
      {"\x01", true},
      {"\t", true},
      {"443\n", true},
      {"\r443", true},
      {"\x1b[2K", true},
      {"\x1f", true},
      {"\x7f", true},
  };
  // PrintToString escapes control bytes, so a failing case can be read in the test output.
  for (const Case& c : cases)
    EXPECT_EQ(base::HoldsControl(c.text), c.holds) << testing::PrintToString(c.text);
}

// The rule is only about staying one entry on one line. It accepts the empty text and a host name,
// while a blank is refused even at the start or end, where it would split off no second address.
TEST(IsOneDnsEntry, RefusesControlCharactersAndBlanks) {
  struct Case {
    std::string address;
    bool one;
  } cases[] = {
      {"", true},  // leaves "DNS=" alone on its line
      {"192.0.2.57", true},
      {"2001:db8::53", true},
      {"192.0.2.57:53#dns.example", true},
      {"controller.example", true},  // no test of the address's form
      {"192.0.2.57 198.51.100.53", false},
      {"192.0.2.57 ", false},
      {" 192.0.2.57", false},
      {" ", false},
      {"192.0.2.57\n", false},
      {"192.0.2.57\r", false},
      {std::string("192.0.2.57\0x", 12), false},
      {"192.0.2.57\t198.51.100.53", false},
      {"192.0.2.57\x0b", false},
      {"192.0.2.57\x0c", false},
      {"\x1b[2K192.0.2.57", false},
      {"192.0.2.57\x7f", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::IsOneDnsEntry(c.address), c.one) << testing::PrintToString(c.address);
}

// ---- dns_setup ------------------------------------------------------------

const char* const kFolder = "/usr/lib/systemd/resolved.conf.d";
// kRestarts and the expected records spell this path and its file name out again, so a change here
// has to be made there too.
const char* const kFile = "/usr/lib/systemd/resolved.conf.d/01-quorvane.conf";

class DnsSetup : public testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox::Overlay("/usr/lib/systemd"); }
  void SetUp() override {
    // Removes a plain file as well as a folder, since one test puts a file at this path.
    sandbox::Shell(std::string("rm -rf ") + kFolder);
    InstallSystemctl(0);
  }

  // One line per systemctl call, its arguments joined by single spaces, so both the number and the
  // order of the calls can be compared.
  std::string Log() { return sandbox::ReadFile(log_); }

  // A systemctl on PATH that appends its arguments to the log and ends with
  // `networkd_status` for systemd-networkd and 0 otherwise.
  void InstallSystemctl(int networkd_status) {
    // The call is logged before the script can fail, so a restart that fails still shows in the
    // log. The path stands in single quotes and so must hold none itself.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n";
    // $1 is the verb "restart" and $2 the unit, so only the networkd call takes this exit; the
    // resolved call goes on to the end of the script.
    if (networkd_status != 0)
      script += "[ \"$2\" = systemd-networkd ] && { echo 'no networkd' >&2; exit " +
                std::to_string(networkd_status) + "; }\n";
    sandbox::InstallCommand("systemctl", script + "exit 0\n");
    ::unlink(log_.c_str());
  }

  // Set when the fixture is constructed, before SetUp, because InstallSystemctl writes the path
  // into the script.
  const std::string log_ = sandbox::Scratch() + "/systemctl.log";
};

const std::vector<std::string> kRestarts = {
    "DEBUG:Successfully created /usr/lib/systemd/resolved.conf.d/01-quorvane.conf",
    "DEBUG:Restarting network service to apply dns changes",
    "DEBUG:Running command: ['systemctl', 'restart', 'systemd-networkd']",
    "DEBUG:Standard Output:",
    "DEBUG:Error Output:",
    "DEBUG:Running command: ['systemctl', 'restart', 'systemd-resolved']",
    "DEBUG:Standard Output:",
    "DEBUG:Error Output:",
};

// Every line gets its line feed, the last one too, as the records are written; an empty list gives
// an empty text.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(DnsSetup, CreatesTheFolderThenWritesTheFileAndRestarts) {
  ::umask(077);
  // The child inherits umask 077, under which a new folder could get at most 0700 and a new file
  // 0600. The modes 0755 and 0644 expected below therefore show that permissions are set
  // explicitly after creation.
  child::Outcome outcome = InChild([] { reg_common::dns_setup("192.0.2.57"); });
  ::umask(022);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  std::vector<std::string> expected = {
      "DEBUG:Creating directory: /usr/lib/systemd/resolved.conf.d",
      "DEBUG:Updating permissions of directory: /usr/lib/systemd/resolved.conf.d",
      "DEBUG:Writing file 01-quorvane.conf",
      "DEBUG:Updating permissions of file: 01-quorvane.conf",
  };
  expected.insert(expected.end(), kRestarts.begin(), kRestarts.end());
  // The whole text is compared, so an extra, missing or reordered record fails the test.
  EXPECT_EQ(outcome.err, Lines(expected));
  EXPECT_EQ(ModeOf(kFolder), 0755u);
  EXPECT_EQ(ModeOf(kFile), 0644u);
  EXPECT_EQ(sandbox::ReadFile(kFile), "#Quorvane Added file\n[Resolve]\nDNS=192.0.2.57\n");
  EXPECT_EQ(Log(), "restart systemd-networkd\nrestart systemd-resolved\n");
}

TEST_F(DnsSetup, RunTwiceKeepsOnlyTheSecondAddress) {
  // Mode 0700 differs from the 0755 that dns_setup gives a folder it creates, so a changed mode
  // would show.
  ASSERT_EQ(::mkdir(kFolder, 0700), 0);
  // Runs in the test process, as only its file matters: the second call must replace that file,
  // not append another DNS= line.
  reg_common::dns_setup("192.0.2.57");
  child::Outcome outcome = InChild([] { reg_common::dns_setup("2001:db8::53"); });
  EXPECT_EQ(outcome.out, "");
  std::vector<std::string> expected = {
      "DEBUG:Writing file 01-quorvane.conf",
      "DEBUG:Updating permissions of file: 01-quorvane.conf",
  };
  expected.insert(expected.end(), kRestarts.begin(), kRestarts.end());
  EXPECT_EQ(outcome.err, Lines(expected));  // no folder records
  EXPECT_EQ(ModeOf(kFolder), 0700u);        // a folder present keeps its mode
  EXPECT_EQ(sandbox::ReadFile(kFile), "#Quorvane Added file\n[Resolve]\nDNS=2001:db8::53\n");

  // An empty address is accepted and still writes the file, with nothing after "DNS=".
  reg_common::dns_setup("");
  EXPECT_EQ(sandbox::ReadFile(kFile), "#Quorvane Added file\n[Resolve]\nDNS=\n");
}

TEST_F(DnsSetup, RestartsResolvedWhenNetworkdFails) {
  InstallSystemctl(1);
  child::Outcome outcome = InChild([] { reg_common::dns_setup("192.0.2.57"); });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("DEBUG:Command ['systemctl', 'restart', 'systemd-networkd'] failed "
                             "with exit status 1\n"),
            std::string::npos)
      << outcome.err;
  // The second line is the point: resolved is restarted although the restart before it failed, and
  // the child still ends with 0.
  EXPECT_EQ(Log(), "restart systemd-networkd\nrestart systemd-resolved\n");
}

TEST_F(DnsSetup, RestartsEvenWhenTheFileCannotBeWritten) {
  // A plain file where the folder belongs makes the write below it fail. Since the path exists, no
  // folder is created and no folder records are expected.
  sandbox::WriteFile(kFolder, "not a folder\n");
  child::Outcome outcome = InChild([] { reg_common::dns_setup("192.0.2.57"); });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  std::vector<std::string> expected = {
      "DEBUG:Writing file 01-quorvane.conf",
      "DEBUG:FAILED: writing file to disk",
  };
  expected.insert(expected.end(), kRestarts.begin(), kRestarts.end());
  EXPECT_EQ(outcome.err, Lines(expected));
  EXPECT_EQ(Log(), "restart systemd-networkd\nrestart systemd-resolved\n");
  ::unlink(kFolder);
}

// Whatever breaks the address out of its one entry on the DNS= line: a line
// break, a NUL (a line end to resolved's parser), any other control
// character, or a blank (which starts another server).
TEST_F(DnsSetup, RefusesAnAddressThatIsNotOneEntry) {
  // Texts with a NUL pass their length, as a construction from the literal alone would stop at the
  // NUL. Here 29 is 10 for the address, 1 for the NUL and 18 for "DNSStubListener=no".
  const std::string cases[] = {
      "192.0.2.57\nDNSStubListener=no",
      "192.0.2.57\r",
      "\n",
      "1.2.3.4\r\n[Resolve]",
      std::string("192.0.2.57\0DNSStubListener=no", 29),
      std::string("\0", 1),
      "192.0.2.57\tDNSStubListener=no",
      "192.0.2.57\x0b",
      "192.0.2.57\x0c",
      "\x1b[2K192.0.2.57",
      "192.0.2.57\x1f",
      "192.0.2.57\x7f",
      "192.0.2.57 198.51.100.53",
      "192.0.2.57 ",
      " 192.0.2.57",
      " ",
  };
  for (const std::string& address : cases) {
    child::Outcome outcome = InChild([&] { reg_common::dns_setup(address); });
    EXPECT_EQ(outcome.status, 0);
    // One fixed message serves every case, blanks included, and does not repeat the address, so
    // its control characters never reach the terminal.
    EXPECT_EQ(outcome.out,
              kRed + "The DNS server address holds a line break; DNS is left unchanged\n")
        << testing::PrintToString(address);
    EXPECT_EQ(outcome.err, "") << testing::PrintToString(address);
    // No folder and no log together show that the refusal comes before the first change. No case
    // resets the fixture, so a trace left by one would fail the later ones too.
    EXPECT_EQ(::access(kFolder, F_OK), -1) << testing::PrintToString(address);
    EXPECT_EQ(::access(log_.c_str(), F_OK), -1) << testing::PrintToString(address);
  }
}

// ---- ufw_add_rules ----------------------------------------------------------

class UfwRules : public testing::Test {
 protected:
  // Reads the rule files once, before a test can add to them; SetUp restores from these texts.
  static void SetUpTestSuite() {
    sandbox::Overlay("/etc/ufw");
    user_rules_ = sandbox::ReadFile("/etc/ufw/user.rules");
    user6_rules_ = sandbox::ReadFile("/etc/ufw/user6.rules");
  }
  // Also called by hand inside the loops below, to give each case a rule set without additions.
  void SetUp() override {
    // Without real root the rule files (0640, root's) cannot be read.
    if (::access("/usr/sbin/ufw", X_OK) != 0 || user_rules_.empty())
      GTEST_SKIP() << "ufw or its rule files are not usable here";
    // Both files are restored because one ufw call may change both: a rule that names no address
    // is added for IPv4 and IPv6.
    sandbox::WriteFile("/etc/ufw/user.rules", user_rules_, 0640);
    sandbox::WriteFile("/etc/ufw/user6.rules", user6_rules_, 0640);
    ASSERT_EQ(Added(), kNone);
  }

  // The rules added so far, one a line, as `ufw show added` lists them.
  static std::string Added() {
    child::Outcome outcome = child::Exec({"/usr/sbin/ufw", "show", "added"});
    const std::string heading = "Added user rules (see 'ufw status' for running firewall):\n";
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(outcome.out.rfind(heading, 0), 0u) << outcome.out;
    // Output shorter than the heading is returned whole, since substr throws when its start lies
    // past the end.
    return outcome.out.size() >= heading.size() ? outcome.out.substr(heading.size()) : outcome.out;
  }

  // Static because SetUpTestSuite is static and because the texts must outlive the fixture object,
  // which is made anew for each test.
  static std::string user_rules_, user6_rules_;
};
std::string UfwRules::user_rules_, UfwRules::user6_rules_;

// The cases fill this by position, so the order of the fields matters. The port is text, which
// lets a case carry control characters in it.
struct Rule {
  std::string address;
  int prefix;
  std::string port, protocol, source;
};

child::Outcome AddRule(const Rule& r) {
  return InChild(
      [&] { reg_common::ufw_add_rules(r.address, r.prefix, r.port, r.protocol, r.source); });
}

std::string LocalLines(const std::string& port, const std::string& network,
                       const std::string& protocol) {
  return "Adding firewall rule to allow inbound " + port + " from local network\n" +
         "-Running command: ufw allow from " + network + " to any port " + port + " proto " +
         protocol + "\n";
}

TEST_F(UfwRules, LocalNetworkRule) {
  child::Outcome outcome = AddRule({"192.0.2.57", 24, "443", "tcp", "local"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Adding firewall rule to allow inbound 443 from local network\n"
            "-Running command: ufw allow from 192.0.2.0/24 to any port 443 proto tcp\n");
  // The "Rules updated" line is ufw's own output, recorded line by line under its heading; the
  // echoed command above goes to standard output instead.
  EXPECT_EQ(outcome.err,
            "DEBUG:Local subnet: 192.0.2.0/24\n"
            "DEBUG:Running command: ['ufw', 'allow', 'from', '192.0.2.0/24', 'to', 'any', "
            "'port', '443', 'proto', 'tcp']\n"
            "DEBUG:Standard Output:\n"
            "DEBUG:Rules updated\n"
            "DEBUG:Error Output:\n");
  // Asks ufw itself, so the rule is known to be stored and not merely announced.
  EXPECT_EQ(Added(), "ufw allow from 192.0.2.0/24 to any port 443 proto tcp\n");
}

TEST_F(UfwRules, AnySourceRule) {
  child::Outcome outcome = AddRule({"192.0.2.57", 24, "80", "udp", "any"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Adding firewall rule to allow inbound 80 from anywhere\n"
            "-Running command: ufw allow 80/udp\n");
  // The short form 80/udp names no address, so ufw adds it for both address families and reports
  // twice.
  EXPECT_EQ(outcome.err,
            "DEBUG:Running command: ['ufw', 'allow', '80/udp']\n"
            "DEBUG:Standard Output:\n"
            "DEBUG:Rules updated\n"
            "DEBUG:Rules updated (v6)\n"
            "DEBUG:Error Output:\n");
  EXPECT_EQ(Added(), "ufw allow 80/udp\n");
  // The address and prefix length are not looked at.
  EXPECT_EQ(AddRule({"not an address", 999, "8080", "tcp", "any"}).out,
            "Adding firewall rule to allow inbound 8080 from anywhere\n"
            "-Running command: ufw allow 8080/tcp\n");
}

TEST_F(UfwRules, LocalNetworksOfEveryWidth) {
  struct Case {
    Rule rule;
    std::string network;
    std::string added;  // as ufw lists the rule
  } cases[] = {
      {{"192.0.2.57", 32, "22", "tcp", "local"},
       "192.0.2.57/32",
       "ufw allow from 192.0.2.57 to any port 22 proto tcp\n"},
      {{"192.0.2.57", 0, "8443", "tcp", "local"}, "0.0.0.0/0", "ufw allow 8443/tcp\n"},
      {{"2001:db8:1:2:3:4:5:6", 64, "443", "tcp", "local"},
       "2001:db8:1:2::/64",
       "ufw allow from 2001:db8:1:2::/64 to any port 443 proto tcp\n"},
  };
  for (const Case& c : cases) {
    // Without this reset, Added would also list the rules of the cases before.
    SetUp();
    child::Outcome outcome = AddRule(c.rule);
    EXPECT_EQ(outcome.out, LocalLines(c.rule.port, c.network, c.rule.protocol));
    EXPECT_EQ(outcome.err.rfind("DEBUG:Local subnet: " + c.network + "\n", 0), 0u) << outcome.err;
    EXPECT_EQ(Added(), c.added);
  }
}

TEST_F(UfwRules, FailingUfwIsRecordedOnly) {
  // "bogus" holds no control character, so it passes the check of the pieces and is left for ufw
  // to refuse.
  child::Outcome outcome = AddRule({"192.0.2.57", 24, "443", "bogus", "local"});
  EXPECT_EQ(outcome.status, 0);
  // The announcing lines are the same as for a rule that succeeds, as they do not depend on ufw's
  // result; the failure shows only in the records.
  EXPECT_EQ(outcome.out, LocalLines("443", "192.0.2.0/24", "bogus"));
  EXPECT_EQ(outcome.err,
            "DEBUG:Local subnet: 192.0.2.0/24\n"
            "DEBUG:Running command: ['ufw', 'allow', 'from', '192.0.2.0/24', 'to', 'any', "
            "'port', '443', 'proto', 'bogus']\n"
            "DEBUG:Command ['ufw', 'allow', 'from', '192.0.2.0/24', 'to', 'any', 'port', '443', "
            "'proto', 'bogus'] failed with exit status 1\n");
  EXPECT_EQ(Added(), kNone);
}

TEST_F(UfwRules, OtherSourcesDoNothing) {
  // The source must match "local" or "any" exactly: another case, a trailing blank or a longer
  // word selects neither rule, and nothing is printed or recorded.
  for (const std::string source : {"Local", "ANY", "", "anywhere", "local "}) {
    child::Outcome outcome = AddRule({"192.0.2.57", 24, "443", "tcp", source});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "") << source;
    EXPECT_EQ(outcome.err, "") << source;
  }
  EXPECT_EQ(Added(), kNone);
}

TEST_F(UfwRules, LocalSourceRefusesWhatIsNoInterfaceAddress) {
  // 33 and 129 are one past the widest prefix of IPv4 and IPv6; the other cases fail by a negative
  // prefix or by the address text.
  struct Case {
    std::string address;
    int prefix;
  } cases[] = {{"300.1.1.1", 24}, {"192.0.2.57", 33}, {"2001:db8::1", 129},
               {"", 24},          {"192.0.2.57", -1}, {"eth0", 24}};
  for (const Case& c : cases) {
    child::Outcome outcome = AddRule({c.address, c.prefix, "443", "tcp", "local"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kRed + "Address " + c.address + " with prefix length " +
                               std::to_string(c.prefix) +
                               " is not an interface address; no firewall rule added\n");
    // Not even the "Local subnet" record appears, so the refusal comes before ufw is run.
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(Added(), kNone);
}

// A control character in any piece of the command is refused before a line
// is written or ufw is run: a line feed in the port would otherwise forge an
// echoed "-Running command:" line, and a NUL cuts the argument ufw is given.
// The piece is named, its text is not written. The address is a piece of the
// "local" rule only.
TEST_F(UfwRules, RefusesAControlCharacterInAnyPiece) {
  const std::string forged = "\n-Running command: ufw allow 22/tcp";
  // Two cases spoil several pieces at once and so fix the order of the checks for a "local" rule:
  // the address is named before the port, and the port before the protocol.
  struct Case {
    Rule rule;
    std::string piece;  // named in the message; empty: the rule is added
  } cases[] = {
      {{"192.0.2.57", 24, "443" + forged, "tcp", "local"}, "port"},
      {{"192.0.2.57", 24, "443" + forged, "tcp", "any"}, "port"},
      {{"192.0.2.57", 24, "443", "tcp" + forged, "local"}, "protocol"},
      {{"192.0.2.57", 24, "443", "tcp" + forged, "any"}, "protocol"},
      {{"192.0.2.57" + forged, 24, "443", "tcp", "local"}, "address"},
      {{"192.0.2.57", 24, std::string("443\0", 4), "tcp", "any"}, "port"},
      {{"192.0.2.57", 24, std::string("443\0", 4), "tcp", "local"}, "port"},
      {{"192.0.2.57", 24, "443", std::string("tcp\0", 4), "local"}, "protocol"},
      {{std::string("192.0.2.57\0", 11), 24, "443", "tcp", "local"}, "address"},
      {{"192.0.2.57", 24, "443\r", "tcp", "any"}, "port"},
      {{"192.0.2.57", 24, "\x1b[1A443", "tcp", "any"}, "port"},
      {{"192.0.2.57", 24, "443", "\ttcp", "local"}, "protocol"},
      {{"192.0.2.57", 24, "443\x1f", "tcp", "any"}, "port"},
      {{"192.0.2.57", 24, "443", "tcp\x7f", "any"}, "protocol"},
      {{"192.0.2.57\x01", 24, "443\n", "tcp\n", "local"}, "address"},
      {{"192.0.2.57", 24, "443\n", "tcp\n", "local"}, "port"},
      // The "any" rule does not look at the address.
      {{"192.0.2.57" + forged, 24, "8080", "tcp", "any"}, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    child::Outcome outcome = AddRule(c.rule);
    // The texts are escaped for failure messages. The prefix is left out because it is 24 in every
    // case.
    const std::string shown = testing::PrintToString(c.rule.address) + " " +
                              testing::PrintToString(c.rule.port) + " " +
                              testing::PrintToString(c.rule.protocol) + " " + c.rule.source;
    EXPECT_EQ(outcome.status, 0) << shown;
    // The one case that is accepted: the forged text sits in the address, which an "any" rule
    // neither checks nor prints.
    if (c.piece.empty()) {
      EXPECT_EQ(outcome.out,
                "Adding firewall rule to allow inbound 8080 from anywhere\n"
                "-Running command: ufw allow 8080/tcp\n")
          << shown;
      EXPECT_EQ(Added(), "ufw allow 8080/tcp\n") << shown;
      continue;
    }
    EXPECT_EQ(outcome.out,
              kRed + "The " + c.piece + " holds a control character; no firewall rule added\n")
        << shown;
    // Running ufw would leave a "Running command" record, so empty records show that it was not
    // started.
    EXPECT_EQ(outcome.err, "") << shown;
    EXPECT_EQ(Added(), kNone) << shown;
  }
}

}  // namespace
