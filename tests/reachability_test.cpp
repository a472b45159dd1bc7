// TCP reachability probes and the controller certificate check, against
// real listeners and TLS servers on the sandbox's loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/messages.hpp"
#include "reg_common.hpp"
#include "reg_common/reachability_internal.hpp"
#include "testing/child.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"

namespace {

using base::ScopedFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The records written since the last call, debug records without their
// level.
std::vector<std::string> TakeRecords() { return records::TakeTexts(); }

// Accepted fills this in. The connection count tells whether a probe reached the listener at all,
// and the byte total tells whether it sent something once connected.
struct Seen {
  int connections = 0;
  size_t bytes = 0;  // data the client sent over all of them
};

// Accepts what is queued on a listening socket, waiting up to wait_ms for
// the first connection, and reads each to its end.
Seen Accepted(int listen_fd, int wait_ms) {
  Seen seen;
  // Each pass waits for one queued connection, accepts it and drains it. The normal way out is the
  // poll running into its timeout, so a test that expects no connection spends the whole of
  // wait_ms here.
  for (;;) {
    pollfd entry{listen_fd, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return seen;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return seen;
    ++seen.connections;
    char buffer[256];
    // read gives 0 once the client has closed its end, and that ends the drain. The socket is
    // blocking, so a client that kept its connection open would hold the test here; call this
    // after the probe has returned.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      seen.bytes += static_cast<size_t>(n);
    close(fd);
    // The callers' probes have finished by now, so further connections are already in the queue
    // and a short wait is enough to find that it is empty.
    wait_ms = 100;
  }
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the whole text a fatal check prints: the red prefix, the message and one line feed. Tests
// compare it with a child's entire output, so anything extra that is printed fails them too.
std::string Red(const std::string& text) {
  return std::string(base::kRedErrorPrefix) + text + "\n";
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// Base fixture that keeps tests independent of each other. The bypass variable is cleared before a
// test, in case the environment had it, and again afterwards, because a test that stops at a
// failed assertion may leave it set. Capturing starts in SetUp, so TakeRecords gives the records
// of the current test.
class Reachability : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QV_PORT_BYPASS");
    records::Capture();
  }
  void TearDown() override { unsetenv("QV_PORT_BYPASS"); }
};

// ---- Pure parts --------------------------------------------------------------

TEST(PortText, DigitsUpTo65535Only) {
  // The value decides, not the length: a long run of leading zeros before 80 is still 80, while
  // 65536 is one more than 16 bits hold and the row of nines must not overflow into the range. The
  // last row is built with an explicit length of 3, so its NUL byte is part of the text; as a
  // plain literal it would end at "80" and be accepted.
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"443", 443},
      {"0443", 443},
      {"0", 0},
      {"65535", 65535},
      {"000000000000000000000080", 80},
      {"", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8 0", std::nullopt},
      {"0x50", std::nullopt},
      {"80.0", std::nullopt},
      {"http", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {std::string("80\0", 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_common::ParsePort(c.text), c.port) << c.text;
}

TEST(IpAddressText, DottedQuadOrIpv6) {
  struct Case {
    std::string host;
    bool ip;
  } cases[] = {
      {"127.0.0.1", true},
      {"10.20.30.40", true},
      {"::1", true},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"controller.test", false},
      {"127.1", false},
      {"1.2.3.256", false},
      {"[::1]", false},
      {"", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_common::IsIpAddress(c.host), c.ip) << c.host;
}

// A host matches when it equals one of the DNS names byte for byte, or else when it occurs
// somewhere within the common name. Wildcards are not expanded: edge.example.test fails against
// *.example.test, while example.test passes because it is a substring of that common name. Letter
// case and a trailing dot both count as differences.
TEST(NameDecision, ExactDnsNameThenCommonNameSubstring) {
  struct Case {
    std::string host;
    std::vector<std::string> dns_names;
    std::string common_name;
    bool match;
  } cases[] = {
      {"controller.test", {"a.test", "controller.test"}, "unrelated", true},
      {"controller.test", {"controller.test"}, "", true},
      {"controller.test", {}, "controller.test", true},
      {"controller", {"controller.example.test"}, "controller.example.test", true},
      {"example.test", {"*.example.test"}, "*.example.test", true},
      {"edge.example.test", {"*.example.test"}, "*.example.test", false},
      {"edge.example.test", {"*.example.test"}, "", false},
      {"*.example.test", {"*.example.test"}, "", true},
      {"controller.test", {"Controller.Test"}, "Controller.Test", false},
      {"controller.test", {"controller.test."}, "", false},
      {"controller.test", {"controller.tes"}, "controller.tes", false},
      {"127.0.0.3", {"controller.test"}, "controller.test", false},
      {"127.0.0.3", {}, "127.0.0.3", true},
      {"controller.test", {}, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::NamesMatch(c.host, c.dns_names, c.common_name), c.match)
        << c.host << " / " << c.common_name;
}

// Rounding up keeps a poll from waking before its deadline: 300 microseconds become 1 ms, and
// 1500.2 ms become 1501. A deadline already past gives 0, since poll takes a negative timeout as
// no limit. A year is 31,536,000,000 ms, more than an int holds, so it is capped at INT_MAX.
TEST(PollWait, RoundsUpAndCaps) {
  // The same instant serves as the base of the deadline and as the current time, so the expected
  // values are exact however slowly the test runs.
  Clock::time_point now = Clock::now();
  struct Case {
    Clock::duration left;
    int timeout;
  } cases[] = {
      {-std::chrono::seconds(1), 0},
      {Clock::duration::zero(), 0},
      {std::chrono::microseconds(300), 1},
      {milliseconds(1500), 1500},
      {std::chrono::microseconds(1500200), 1501},
      {std::chrono::hours(24 * 365), INT_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::PollTimeout(now + c.left, now), c.timeout) << c.left.count();
}

// Turns the made certificate's PEM text back into an X509 object and reads the names from that.
// The memory BIO reads straight from pair.cert_pem without a copy, so pair has to live until the
// BIO is freed, and the names have to be read before X509_free.
reg_common::CertificateNames NamesOf(const certs::CertFields& fields) {
  certs::KeyPair pair = certs::MakeCert(nullptr, fields);
  BIO* bio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  reg_common::CertificateNames names = reg_common::ReadCertificateNames(cert);
  X509_free(cert);
  BIO_free(bio);
  return names;
}

// IP entries of the subjectAltName do not show up among the DNS names, and a common name outside
// ASCII comes back as the same UTF-8 bytes.
TEST(CertificateNames, DnsEntriesInOrderAndFirstCommonName) {
  reg_common::CertificateNames names =
      NamesOf({"Kontrolle.Test ü", {"b.test", "*.a.test"}, {"127.0.0.3", "::1"}, true});
  EXPECT_EQ(names.dns_names, (std::vector<std::string>{"b.test", "*.a.test"}));
  EXPECT_EQ(names.common_name, "Kontrolle.Test ü");

  // The last field, false here, leaves the subjectAltName out of the certificate, so ignored.test
  // must not be found even though it is listed.
  names = NamesOf({"only.cn.test", {"ignored.test"}, {}, false});
  EXPECT_TRUE(names.dns_names.empty());
  EXPECT_EQ(names.common_name, "only.cn.test");

  names = NamesOf({"", {"no-cn.test"}, {"127.0.0.3"}, true});
  EXPECT_EQ(names.dns_names, std::vector<std::string>{"no-cn.test"});
  EXPECT_EQ(names.common_name, "");
}

// Writes one byte into a pipe whose reading end is closed.
ssize_t WriteToClosedPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) _exit(9);
  // With no reader left, the write below raises SIGPIPE and, if the process survives that, fails
  // with EPIPE. Closing this end after the write would let the byte go into the pipe's buffer and
  // succeed.
  close(fds[0]);
  ssize_t n = write(fds[1], "x", 1);
  // close may overwrite errno, and the caller tells the expected failure from others by it, so it
  // is kept across the call.
  int error = errno;
  close(fds[1]);
  errno = error;
  return n;
}

// Both halves run in children, because they change the signal action and the second is meant to be
// killed. The first shows that the write merely fails under the guard; the second shows that the
// same write without the guard ends the process, so the first result is the guard's doing.
TEST(SigpipeGuard, BrokenWriteFailsWithoutEndingTheProcess) {
  child::Outcome outcome = child::Run([] {
    // An ignored SIGPIPE would be inherited from the parent, and then the write would fail quietly
    // even without the guard. The default action makes the signal deadly again.
    signal(SIGPIPE, SIG_DFL);
    {
      reg_common::SigpipeBlock quiet;
      if (WriteToClosedPipe() != -1 || errno != EPIPE) _exit(2);
    }
    sigset_t mask;
    // With a null set, pthread_sigmask changes nothing and just reports the current mask; the
    // first argument is then ignored.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE)) _exit(3);  // the mask is restored
  });
  EXPECT_EQ(outcome.status, 0);

  outcome = child::Run([] {
    signal(SIGPIPE, SIG_DFL);
    WriteToClosedPipe();
  });
  // A child ended by a signal is reported as the negated signal number, which keeps it apart from
  // the exit codes 2, 3 and 9 used above.
  EXPECT_EQ(outcome.status, -SIGPIPE);
}

// ---- check_port ---------------------------------------------------------------

TEST_F(Reachability, ListeningPortSeesAConnectionWithoutData) {
  // Port 0 lets the kernel choose a free port, which PortOf reads back. The kernel completes
  // connections to a listening socket by itself, so both probes succeed before anyone accepts
  // them, and they wait in the queue until Accepted counts them.
  ScopedFd listener = BoundSocket(sandbox::kControllerIp, 0, 16);
  std::string port = std::to_string(PortOf(listener.get()));
  EXPECT_TRUE(reg_common::check_port(sandbox::kControllerIp, port, 2));
  EXPECT_TRUE(reg_common::check_port(sandbox::kControllerHost, port, 2));  // by name
  Seen seen = Accepted(listener.get(), 2000);
  EXPECT_EQ(seen.connections, 2);
  EXPECT_EQ(seen.bytes, 0u);
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(Reachability, FailuresGiveFalseAndWriteNothing) {
  // Holding the port without listening makes the refusal dependable: no other process can take the
  // number and start answering on it during the test.
  ScopedFd bound = BoundSocket("127.0.0.1", 0, -1);  // bound, not listening: refuses
  std::string refused = std::to_string(PortOf(bound.get()));
  // The probes are wrapped up to be run twice: here, for their results and records, and then in a
  // child, whose standard output and error can be checked to be empty.
  auto probes = [&] {
    return std::vector<bool>{
        reg_common::check_port("127.0.0.1", refused, 2),
        reg_common::check_port("no-such-host.invalid", "443", 2),
        reg_common::check_port("127.0.0.1", "65536", 2),
        reg_common::check_port("127.0.0.1", "http", 2),
        reg_common::check_port("127.0.0.1", "", 2),
        reg_common::check_port("127.0.0.1", " " + refused, 2),
        reg_common::check_port("127.0.0.1", "-1", 2),
        reg_common::check_port("127.0.0.1", refused, 0),
        reg_common::check_port(std::string("127.0.0.1\0", 10), refused, 2),
    };
  };
  for (bool result : probes()) EXPECT_FALSE(result);
  EXPECT_TRUE(TakeRecords().empty());

  child::Outcome outcome = child::Run([&] { probes(); });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Reachability, PortAboveTheRangeIsNotWrappedOntoAListener) {
  ScopedFd listener = BoundSocket("127.0.0.1", 0, 16);
  int port = PortOf(listener.get());
  // Cutting the number to 16 bits would give the listener's port again: for port 40000 the text is
  // 105536, and 105536 - 65536 is 40000. The result alone could be false for another reason, so
  // the listener is also checked for connections.
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", std::to_string(port + 65536), 2));
  EXPECT_EQ(Accepted(listener.get(), 200).connections, 0);
}

TEST_F(Reachability, Ipv6IsNeverProbed) {
  sandbox::AddHost("::1", "v6only.test");
  // A listener really waits on the IPv6 loopback, so false comes from the address family and not
  // from a refused connection, both for the literal address and for a name that has just that
  // address.
  ScopedFd listener = BoundSocket("::1", 0, 16);
  std::string port = std::to_string(PortOf(listener.get()));
  EXPECT_FALSE(reg_common::check_port("::1", port, 2));
  EXPECT_FALSE(reg_common::check_port("v6only.test", port, 2));
  EXPECT_EQ(Accepted(listener.get(), 200).connections, 0);
}

TEST_F(Reachability, ConnectionAttemptIsBoundedByTheTimeout) {
  // A listener whose queue is full drops new connection requests unanswered.
  ScopedFd listener = BoundSocket("127.0.0.1", 0, 0);
  int port = PortOf(listener.get());
  ASSERT_TRUE(reg_common::check_port("127.0.0.1", std::to_string(port), 2));  // fills it
  Clock::time_point start = Clock::now();
  // The first probe's connection is still in the queue because nobody accepts it, so this request
  // gets no answer. The lower bound below shows that the probe waited its fractional 0.3 seconds
  // instead of being refused at once; the upper bound is wide to leave room for a busy machine.
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", std::to_string(port), 0.3));
  double elapsed = SecondsSince(start);
  EXPECT_GE(elapsed, 0.3);
  EXPECT_LT(elapsed, 30);  // not the kernel's own limit of about two minutes
}

TEST_F(Reachability, BypassComparesThePortText) {
  ScopedFd bound = BoundSocket("127.0.0.1", 443, -1);  // 443 refuses
  setenv("QV_PORT_BYPASS", "443", 1);
  EXPECT_TRUE(reg_common::check_port("127.0.0.1", "443", 2));
  // A host that does not resolve still gives true, so the bypass does not depend on the name
  // lookup or on a connection.
  EXPECT_TRUE(reg_common::check_port("no-such-host.invalid", "443", 2));
  EXPECT_EQ(TakeRecords(), (std::vector<std::string>{"Bypassing port check for port: 443",
                                                     "Bypassing port check for port: 443"}));
  // "0443" parses to port 443 but is not the same text as the variable, so a real probe is made,
  // and the bound socket refuses it. The trailing space in the next line also breaks the equality,
  // and that text is no valid port either.
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", "0443", 2));
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", "443 ", 2));

  setenv("QV_PORT_BYPASS", "0443", 1);  // read again on every call
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", "443", 2));
  unsetenv("QV_PORT_BYPASS");
  EXPECT_FALSE(reg_common::check_port("127.0.0.1", "443", 2));
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(Reachability, BypassOfAnotherTextStillConnects) {
  ScopedFd listener = BoundSocket("127.0.0.1", 443, 16);
  setenv("QV_PORT_BYPASS", "443", 1);
  // Here 443 does listen, so the two spellings can be told apart by their effect: "0443" leaves
  // one connection in the queue and no record, while "443" leaves a record and no connection.
  EXPECT_TRUE(reg_common::check_port("127.0.0.1", "0443", 2));
  EXPECT_EQ(Accepted(listener.get(), 2000).connections, 1);
  EXPECT_TRUE(reg_common::check_port("127.0.0.1", "443", 2));
  EXPECT_EQ(Accepted(listener.get(), 200).connections, 0);
  EXPECT_EQ(TakeRecords(), std::vector<std::string>{"Bypassing port check for port: 443"});
}

// ---- check_host ----------------------------------------------------------------

TEST_F(Reachability, HostCheckTriesTwiceWithAPauseAfterEach) {
  ScopedFd bound = BoundSocket("127.0.0.1", 0, -1);
  std::string port = std::to_string(PortOf(bound.get()));
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(reg_common::check_host("127.0.0.1", port));
  // Both attempts are refused immediately, so the two seconds can only come from the pauses of one
  // second, and the second pause comes after the last attempt. The failed attempts add no record
  // to the starting one.
  EXPECT_GE(SecondsSince(start), 2.0);
  EXPECT_EQ(TakeRecords(),
            std::vector<std::string>{"Starting hostcheck for host/port 127.0.0.1/" + port});
}

TEST_F(Reachability, HostCheckSecondAttemptCanSucceed) {
  ScopedFd bound = BoundSocket("127.0.0.1", 0, -1);
  std::string port = std::to_string(PortOf(bound.get()));
  // The port starts listening during the pause after the first attempt: a
  // process shares the socket and makes it listen (the test program keeps
  // to one thread).
  pid_t later = fork();
  ASSERT_GE(later, 0);
  // The child inherits the descriptor of the same socket, so its listen call opens the parent's
  // port. 500 ms falls between the first attempt, at the start, and the second, about a second
  // later.
  if (later == 0) {
    std::this_thread::sleep_for(milliseconds(500));
    // _exit leaves without running the test program's exit handlers or flushing its copied output
    // buffers a second time. The code carries listen's result to the parent, which checks it
    // below.
    _exit(listen(bound.get(), 16) == 0 ? 0 : 1);
  }
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(reg_common::check_host("127.0.0.1", port));
  // One second proves that the first attempt failed and was followed by its pause; a success at
  // the first attempt would have returned at once.
  EXPECT_GE(SecondsSince(start), 1.0);
  int status = 0;
  while (waitpid(later, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(child::DecodeStatus(status), 0);
  // A single connection is in the queue, the second attempt's, as the first was refused before the
  // socket listened.
  EXPECT_EQ(Accepted(bound.get(), 2000).connections, 1);
}

TEST_F(Reachability, HostCheckStopsAtTheFirstSuccess) {
  ScopedFd listener = BoundSocket(sandbox::kControllerIp, 0, 16);
  std::string port = std::to_string(PortOf(listener.get()));
  EXPECT_TRUE(reg_common::check_host(sandbox::kControllerHost, port));
  EXPECT_EQ(Accepted(listener.get(), 2000).connections, 1);
  EXPECT_EQ(TakeRecords(), std::vector<std::string>{"Starting hostcheck for host/port "
                                                    "controller.test/" +
                                                    port});
}

TEST_F(Reachability, HostCheckHonoursTheBypassOnce) {
  // The host cannot be resolved, so success can come only from the bypass. One bypass record after
  // the starting record shows that the second attempt was not made.
  setenv("QV_PORT_BYPASS", "8443", 1);
  EXPECT_TRUE(reg_common::check_host("no-such-host.invalid", "8443"));
  EXPECT_EQ(TakeRecords(),
            (std::vector<std::string>{"Starting hostcheck for host/port no-such-host.invalid/8443",
                                      "Bypassing port check for port: 8443"}));
}

// ---- check_controller_certificate ------------------------------------------------

const char kMismatch[] = "Controller certificate doesn't match, Are you behind a proxy?";

// Gives the certificate tests their host names. Most point at the controller address, where a test
// may or may not start a server on port 443, and dual.test has one address of each family.
class ControllerCertificate : public Reachability {
 protected:
  static void SetUpTestSuite() {
    static bool added = false;  // once, also when the tests repeat
    if (std::exchange(added, true)) return;
    for (const char* name : {"edge.example.test", "example.test", "controller", "nolistener.test",
                             "closing.test", "silent.test"})
      sandbox::AddHost(sandbox::kControllerIp, name);
    sandbox::AddHost("::1", "v6only.test");
    sandbox::AddHost("::1", "dual.test");
    sandbox::AddHost("127.0.0.9", "dual.test");
  }
};

// Each row gets its own server with its own certificate, and the check runs in a child because a
// mismatch ends the process with status 1. The two address rows show that an IP entry in the
// subjectAltName does not count: the address has to be in the common name.
TEST_F(ControllerCertificate, NamesDecideWithServerNameUnlessAnAddress) {
  struct Case {
    const char* what;
    std::string host;
    certs::CertFields cert;
    bool match;
  } cases[] = {
      {"DNS name equal",
       "controller.test",
       {"unrelated.test", {"a.test", "controller.test"}, {}},
       true},
      {"DNS name equal, no CN", "controller.test", {"", {"controller.test"}, {}}, true},
      {"wildcard does not cover", "edge.example.test", {"", {"*.example.test"}, {}}, false},
      {"wildcard CN holds the host",
       "example.test",
       {"*.example.test", {"*.example.test"}, {}},
       true},
      {"CN's first label", "controller", {"controller.example.test", {"x.test"}, {}}, true},
      {"case differs", "controller.test", {"Controller.Test", {"Controller.Test"}, {}}, false},
      {"no subjectAltName, CN equal", "controller.test", {"controller.test", {}, {}, false}, true},
      {"no subjectAltName, CN other", "controller.test", {"other.test", {}, {}, false}, false},
      {"no CN, no DNS match", "controller.test", {"", {"other.test"}, {}}, false},
      {"address among IP entries only",
       sandbox::kControllerIp,
       {"controller.test", {"controller.test"}, {sandbox::kControllerIp}},
       false},
      {"address in the CN",
       sandbox::kControllerIp,
       {sandbox::kControllerIp, {"controller.test"}, {sandbox::kControllerIp}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsListener server(sandbox::kControllerIp, certs::MakeCert(nullptr, c.cert));
    child::Outcome outcome = child::Run([&] { reg_common::check_controller_certificate(c.host); });
    EXPECT_EQ(outcome.status, c.match ? 0 : 1);
    EXPECT_EQ(outcome.out, c.match ? "" : Red(kMismatch));
    // TLS server names are for host names, not address literals, so for an address the server
    // should see none, which the listener reports as an empty string.
    std::string sent = reg_common::IsIpAddress(c.host) ? "" : c.host;
    // One entry for each completed handshake. Mismatches are listed too, because the names are
    // compared after the handshake has completed.
    EXPECT_EQ(server.Stop(), std::vector<std::string>{sent});
  }
}

TEST_F(ControllerCertificate, MatchReturnsTrueAfterItsRecord) {
  TlsListener server(sandbox::kControllerIp,
                     certs::MakeCert(nullptr, {"", {"controller.test"}, {}}));
  // A match returns to its caller, so this can run in the test process itself, where the captured
  // records can be read. A mismatch here would end the whole test program.
  EXPECT_TRUE(reg_common::check_controller_certificate(sandbox::kControllerHost));
  EXPECT_EQ(TakeRecords(), std::vector<std::string>{
                               "Starting controller certificate check for host controller.test"});
}

TEST_F(ControllerCertificate, ConnectsOverIpv6) {
  TlsListener server("::1", certs::MakeCert(nullptr, {"", {"v6only.test"}, {}}));
  EXPECT_EQ(child::Run([] { reg_common::check_controller_certificate("v6only.test"); }).status, 0);
  // The certificate holds just the DNS name, so the literal address cannot match. Ending in the
  // mismatch message, not a connection error, shows that the connection over IPv6 worked.
  EXPECT_EQ(child::Run([] { reg_common::check_controller_certificate("::1"); }).out,
            Red(kMismatch));
  EXPECT_EQ(server.Stop(), (std::vector<std::string>{"v6only.test", ""}));
}

// The check starts OpenSSL without its configuration file, in a program
// where it is the first TLS: this configuration breaks every handshake of
// a program that reads it, as curl's shows, and the check still completes
// its own.
TEST_F(ControllerCertificate, ReadsNoOpensslConfiguration) {
  const std::string curl = "/usr/bin/curl";
  if (access(curl.c_str(), X_OK) != 0)
    GTEST_SKIP() << curl
                 << " is missing (scripts/setup.sh installs it): without it nothing shows "
                    "that the configuration breaks TLS here";
  const std::string config = sandbox::WriteTlsBreakingOpensslConfig();
  child::Options options;
  options.env_extra = {"OPENSSL_CONF=" + config};
  TlsListener server(sandbox::kControllerIp,
                     certs::MakeCert(nullptr, {"", {"controller.test"}, {}}));
  // The control run: -k turns off curl's certificate verification, so the self-made certificate is
  // not what makes it fail. If curl succeeded, the configuration would be harmless and the check's
  // success would prove nothing.
  child::Outcome broken =
      child::Exec({curl, "-sSk", "-o", "/dev/null", "https://controller.test/"}, options);
  EXPECT_NE(broken.status, 0);
  child::Outcome checked = child::Exec({QV_CERTIFICATE_CHECK_PATH, "controller.test"}, options);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "");
  // Only the check's handshake completed.
  EXPECT_EQ(server.Stop(), std::vector<std::string>{"controller.test"});
}

// The addresses of host for port 443, in the order the resolver gives them.
std::vector<std::string> AddressesOf(const std::string& host) {
  addrinfo hints{};
  // Asking for stream sockets gives one entry per address; without it the resolver may list the
  // same address once for each socket type. The family is left open so that IPv4 and IPv6 both
  // come back. A failed lookup gives an empty list, which the callers' comparisons then reject.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    addresses.push_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

TEST_F(ControllerCertificate, TriesEveryAddressInTurn) {
  // The server listens on the address tried last; the others refuse.
  std::vector<std::string> addresses = AddressesOf("dual.test");
  ASSERT_EQ(addresses.size(), 2u);
  // The resolver's order is looked up rather than assumed, so whichever family comes first has no
  // listener and refuses, and success requires moving on to the second address.
  TlsListener server(addresses.back(), certs::MakeCert(nullptr, {"", {"dual.test"}, {}}));
  child::Outcome outcome =
      child::Run([] { reg_common::check_controller_certificate("dual.test"); });
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(server.Stop(), std::vector<std::string>{"dual.test"});
}

// An IPv6 address that never answers: it is routed through a veth adapter to
// a neighbour whose link-layer address nobody has, so the connection request
// is neither accepted nor refused, just lost.
constexpr const char* kUnansweringIpv6 = "fd00:5::2";

// The controller name resolves to the unanswering address first and to a
// working IPv4 one after it. The check must not spend its whole time limit
// on the first: the second starts after a short head start and wins.
TEST_F(ControllerCertificate, ReachesAWorkingAddressBehindOneThatNeverAnswers) {
  static bool made = false;  // once, also when the tests repeat
  if (!std::exchange(made, true)) {
    // The /64 on qv6lost makes fd00:5::2 a direct neighbour, and the permanent neighbour entry
    // spares the kernel a neighbour discovery, which would fail and report the host unreachable.
    // nodad makes the address usable at once, without waiting for duplicate detection.
    for (const char* command :
         {"ip link add qv6lost type veth peer name qv6peer", "ip link set qv6lost addrgenmode none",
          "ip link set qv6peer addrgenmode none", "ip link set qv6lost up",
          "ip link set qv6peer up", "ip -6 addr add fd00:5::1/64 dev qv6lost nodad",
          "ip -6 neigh add fd00:5::2 lladdr 02:00:00:00:05:02 dev qv6lost nud permanent"})
      ASSERT_EQ(sandbox::Shell(command), 0) << command;
    sandbox::AddHost(kUnansweringIpv6, "eyeballs.test");
    sandbox::AddHost(sandbox::kControllerIp, "eyeballs.test");
  }
  // If the IPv4 address came first, the check would succeed without ever meeting the lost one, so
  // the order has to be right before the result means anything.
  ASSERT_EQ(AddressesOf("eyeballs.test"),
            (std::vector<std::string>{kUnansweringIpv6, sandbox::kControllerIp}))
      << "the resolver's order of the addresses (see /etc/gai.conf)";
  {
    SCOPED_TRACE("the first address neither accepts nor refuses");
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* lost = nullptr;
    ASSERT_EQ(getaddrinfo(kUnansweringIpv6, "443", &hints, &lost), 0);
    ScopedFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Tries the lost address without the code under test. A non-blocking connect has to stay in
    // progress, and half a second later poll has to report neither success nor error; otherwise
    // the test would be exercising an ordinary refusal.
    int result = connect(probe.get(), lost->ai_addr, lost->ai_addrlen);
    // Kept before freeaddrinfo, which could change errno ahead of the assertion.
    int error_number = errno;
    freeaddrinfo(lost);
    ASSERT_EQ(result, -1);
    ASSERT_EQ(error_number, EINPROGRESS);
    pollfd entry{probe.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&entry, 1, 500), 0);
  }
  TlsListener server(sandbox::kControllerIp, certs::MakeCert(nullptr, {"", {"eyeballs.test"}, {}}));
  Clock::time_point start = Clock::now();
  child::Outcome outcome =
      child::Run([] { reg_common::check_controller_certificate("eyeballs.test"); });
  double elapsed = SecondsSince(start);
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(server.Stop(), std::vector<std::string>{"eyeballs.test"});
  EXPECT_LT(elapsed, 5);  // not the ten seconds of the time limit
}

// Runs the certificate check for host in a child that must end with status
// 1, and returns what it wrote.
std::string FatalOutput(const std::string& host) {
  child::Outcome outcome = child::Run([&] { reg_common::check_controller_certificate(host); });
  EXPECT_EQ(outcome.status, 1) << host;
  return outcome.out;
}

TEST_F(ControllerCertificate, NoListenerNamesHostAndPort) {
  // The name resolves to the controller address, where nothing listens on port 443 during this
  // test, so the whole message is known. For the host that does not resolve, the reason comes from
  // the resolver and can differ by system, so just the text before it is compared.
  EXPECT_EQ(FatalOutput("nolistener.test"),
            Red("Unable to connect to controller nolistener.test on port 443: Connection refused"));
  std::string out = FatalOutput("no-such-host.invalid");
  EXPECT_TRUE(StartsWith(out, std::string(base::kRedErrorPrefix) +
                                  "Unable to connect to controller no-such-host.invalid on port "
                                  "443: "))
      << out;
}

TEST_F(ControllerCertificate, ServerClosingBeforeTheHandshakeEnds) {
  // The connection is accepted and then closed, so the failure belongs to the handshake and gets a
  // different message from a refused connection. An empty key pair will do, since no certificate
  // is ever sent.
  TlsListener server(sandbox::kControllerIp, certs::KeyPair{}, 443, TlsListener::kCloseAtOnce);
  std::string out = FatalOutput("closing.test");
  EXPECT_TRUE(StartsWith(out, std::string(base::kRedErrorPrefix) +
                                  "TLS handshake with controller closing.test on port 443 "
                                  "failed: "))
      << out;
}

// Takes the whole ten seconds that bound connection and handshake.
TEST_F(ControllerCertificate, SilentServerEndsAtTheTimeLimit) {
  // The kernel accepts the TCP connection into the queue, so connecting succeeds and the client's
  // first TLS message goes unanswered. That is why running out of time is reported as a handshake
  // failure and not as a failure to connect.
  ScopedFd listener = BoundSocket(sandbox::kControllerIp, 443, 16);  // never answers
  EXPECT_EQ(FatalOutput("silent.test"),
            Red("TLS handshake with controller silent.test on port 443 failed: "
                "Connection timed out"));
}

}  // namespace
