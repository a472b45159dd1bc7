// The refresh as a fleet's settings shape it, the built launcher run
// against the artifact repository and its mirrors on loopback: the mirrors
// tried after the built-in origin, the settings' proxy, their CA file as
// the trust store, and the retries after a transient failure. Output is
// compared byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reg_common.hpp"
#include "testing/certs.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"
#include "tests/launcher_support.hpp"

namespace {

// The mirror's host, on an address of its own.
constexpr char kMirrorIp[] = "127.0.0.4";
constexpr char kMirrorHost[] = "mirror.test";
const std::string kMirror = std::string("https://") + kMirrorHost;

void AddMirrorHost() {
  static bool added = false;
  if (!added) sandbox::AddHost(kMirrorIp, kMirrorHost);
  added = true;
}

// The mirrors are tried after the built-in origin, with the same path; the
// validators go to the origin they came from alone.
TEST_F(Launcher, MirrorServesTheBuildWhenTheRepositoryIsDown) {
  AddMirrorHost();
  JournalSocket journal;
  Repository mirror(std::make_unique<HttpsServer>(kMirrorIp, kMirrorHost));
  mirror.ServeWithValidators(kSampleTool, kValidators);
  WriteSettings("mirrors = https://no-such-mirror.test " + kMirror + "/\n");
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy(kSampleTool);
  EXPECT_EQ(StatusShape(), SuccessShape("fetched", kMirror, 200, kSampleTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]), "fetched a new copy from " + kMirror + " (HTTP 200)");
  EXPECT_NE(sandbox::ReadFile(kState).find("\norigin " + kMirror + "\n"), std::string::npos);

  // The mirror's validators are sent to the mirror.
  AgeKnownCopy(2 * kDay);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ASSERT_EQ(mirror.hits(), 2);
  EXPECT_EQ(Conditions(mirror.builds()[1]), *kValidators.etag + "|" + *kValidators.last_modified);

  // A mirror no longer listed: its validators are sent nowhere.
  Repository repository;
  repository.ServeTool();
  WriteSettings("");
  AgeKnownCopy(2 * kDay);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(repository.hits(), 1);
  EXPECT_EQ(Conditions(repository.builds()[0]), "|");
}

// The settings' proxy carries the refresh (the environment has none); its
// credentials are shown nowhere.
TEST_F(Launcher, ProxyFromTheSettingsCarriesTheRefresh) {
  JournalSocket journal;
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  Repository repository;
  repository.ServeTool();
  WriteSettings("proxy = http://fleet:s3cret@127.0.0.1:3128\n", 0600);
  PlaceCopy(kOldTool, 2 * kDay);
  const std::string cause =
      "The proxy refused the connection to the server: it asks for authentication (HTTP status "
      "407)";
  ExpectRefreshOutcome(RunLauncher({"x"}), cause);
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1"});
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kStatus).find("s3cret"), std::string::npos);
  for (const std::string& line : journal.Lines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// An https:// proxy pointed at a port that speaks plain HTTP fails the TLS
// handshake; the cause names the proxy (its credentials hidden) and says
// what to check.
TEST_F(Launcher, HttpsProxyOnAPlainPortIsNamedInTheCause) {
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  WriteSettings("proxy = https://fleet:s3cret@127.0.0.1:3128\n", 0600);
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(
      outcome.err.find("(through the https:// proxy https://***@127.0.0.1:3128: does it speak "
                       "TLS on its port? A plain HTTP proxy is given as http://)\n"),
      std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
}

// An environment's proxy with its user information in it is masked in
// every text the launcher writes: standard error, the status, the journal.
TEST_F(Launcher, ProxyCredentialsFromTheEnvironmentAreShownNowhere) {
  JournalSocket journal;
  PlaceCopy(kOldTool, 2 * kDay);
  child::Options options;
  options.env_extra = {"https_proxy=http://alice:S3cret@proxy.test:99999"};
  child::Outcome outcome = RunLauncher({"x"}, options);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            kCause + std::string("The proxy cannot be reached: Unsupported proxy syntax "
                                 "in 'http://***@proxy.test:99999'\n"));
  EXPECT_EQ(sandbox::ReadFile(kStatus).find("S3cret"), std::string::npos)
      << sandbox::ReadFile(kStatus);
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("S3cret"), std::string::npos) << lines[0];
}

// The settings' CA file is the refresh's trust store, and must be root's
// alone like the settings.
TEST_F(Launcher, CaFileIsTheRefreshsTrustStoreAndMustBeRootsAlone) {
  certs::KeyPair other_ca = certs::MakeCa("Fleet CA");
  certs::CertFields fields;
  fields.common_name = sandbox::ArtifactHost();
  fields.dns_names = {sandbox::ArtifactHost()};
  fields.ip_addresses = {sandbox::kArtifactIp};
  Repository repository(
      std::make_unique<HttpsServer>(sandbox::kArtifactIp, certs::MakeCert(&other_ca, fields)));
  repository.ServeTool();
  const std::string ca_file = "/etc/quorvane/fleet-ca.pem";
  WriteSettings("ca_file = " + ca_file + "\n");

  sandbox::WriteFile(ca_file, other_ca.cert_pem, 0666);
  PlaceCopy(kOldTool, 2 * kDay);
  const std::string refusal =
      ca_file + " must be owned by root and not writable by group or others";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + ("ERROR: " + refusal + "\n"));
  EXPECT_EQ(outcome.err, kCause + refusal + "\n");
  EXPECT_EQ(repository.hits(), 0);

  // A file that holds no certificate is named by its own path.
  sandbox::WriteFile(ca_file, "not a certificate\n", 0644);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find(ca_file), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("/proc/self/fd/"), std::string::npos) << outcome.err;
  EXPECT_NE(sandbox::ReadFile(kStatus).find(ca_file), std::string::npos);

  sandbox::WriteFile(ca_file, other_ca.cert_pem, 0644);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
}

// retries: a round of transient failures is tried again, as many times as
// the settings say, and then fails as one refresh.
TEST_F(Launcher, RetriesAskAgainAfterATransientFailure) {
  struct Case {
    const char* settings;
    size_t requests;
  } cases[] = {{"", 1}, {"retries = 0\n", 1}, {"retries = 2\n", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    sandbox::ResetFolders();
    auto repository = ScriptedRepository(
        {{BuildPath(reg_common::arm_check()),
          RawAnswer("503 Service Unavailable", {"Retry-After: 0", "Content-Length: 0"}, "")}});
    WriteSettings(c.settings);
    PlaceCopy(kOldTool, 2 * kDay);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(repository->Requests().size(), c.requests);
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  }
}

}  // namespace
