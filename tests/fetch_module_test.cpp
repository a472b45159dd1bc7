// The download module's refresh over the build's addresses, called through
// its C entry as the launcher calls it (FetchWithModule): mirrors asked in
// order, the failures that end the refresh at once, validators for their own
// address alone, rounds of retries and their wait, the refresh's own proxy
// and trust store, one connection for a signed refresh, and the room for the
// build.
#include "ferrowick/fetch_loader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/retry_policy.hpp"
#include "testing/certs.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "testing/tls_listener.hpp"
#include "tests/launcher_support.hpp"

namespace {

using base::ScopedFd;
using ferrowick::FetchAnswer;
using ferrowick::FetchRequest;

#if defined(QV_MINISIGN_PATH)
constexpr char kKeysDir[] = QV_TEST_KEYS_DIR;
constexpr char kMinisign[] = QV_MINISIGN_PATH;
#else
constexpr char kKeysDir[] = "";
constexpr char kMinisign[] = "";
#endif

#define SKIP_WITHOUT_TEST_KEYS()                                                       \
  if (kMinisign[0] == '\0')                                                            \
  GTEST_SKIP() << "minisign was not found at configure time, so there are no release " \
                  "keys for the tests"

// The build's path at every address; its file name is the one its
// signatures name.
constexpr char kPath[] = "/repo/fwick";
const std::string kBuild = "#!/bin/sh\necho the build\n";
// What the file held before the call, which no attempt may leave behind.
const std::string kLeftOver = "left over from an earlier attempt, longer than the build\n";

// The repository's address, a mirror's (another host) and one where nothing
// listens.
std::string Primary() { return "https://" + sandbox::ArtifactHost() + kPath; }
std::string Mirror() { return "https://" + sandbox::GatewayHost() + kPath; }
std::string Refused() { return std::string("https://127.0.0.1:1") + kPath; }

// How one server answers the build's path: a status (a body with 200 and
// 304 aside), its extra header lines, and the body for 200. With
// fail_first set, the first fail_first requests get status instead and the
// rest the build.
struct Script {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = kBuild;
  int fail_first = 0;
  std::string signature;  // served at kPath + ".minisig" unless empty
  // A 304 to a request whose If-None-Match is this (unless empty).
  std::string not_modified_for;
  bool chunked = false;  // the build's body without a length, in chunks
  bool trickle = false;  // the body 2 KiB a second, without end
};

// A server for host on ip that answers as script says.
std::unique_ptr<HttpsServer> Serve(const std::string& ip, const std::string& host,
                                   const Script& script) {
  auto server = std::make_unique<HttpsServer>(ip, host);
  auto served = std::make_shared<int>(0);
  server->http().Get(kPath, [script, served](const httplib::Request& req, httplib::Response& res) {
    const bool failing = script.fail_first == 0 || (*served)++ < script.fail_first;
    if (!script.not_modified_for.empty() &&
        req.get_header_value("If-None-Match") == script.not_modified_for) {
      res.status = 304;
      return;
    }
    if (failing && script.status != 200) {
      res.status = script.status;
      for (const auto& [name, value] : script.headers) res.set_header(name, value);
      res.set_content("not now\n", "text/plain");
      return;
    }
    if (script.trickle) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         static const std::string block(2048, '#');
                                         std::this_thread::sleep_for(std::chrono::seconds(1));
                                         return sink.write(block.data(), block.size());
                                       });
      return;
    }
    if (!script.chunked) {
      res.set_content(script.body, "application/octet-stream");
      return;
    }
    res.set_chunked_content_provider(
        "application/octet-stream", [body = script.body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset,
                            std::min<size_t>(16 * 1024, body.size() - offset));
        });
  });
  if (!script.signature.empty()) {
    server->http().Get(
        std::string(kPath) + ".minisig",
        [signature = script.signature](const httplib::Request&, httplib::Response& res) {
          res.set_content(signature, "text/plain");
        });
  }
  server->Start();
  return server;
}

std::unique_ptr<HttpsServer> ServePrimary(const Script& script) {
  return Serve(sandbox::kArtifactIp, sandbox::ArtifactHost(), script);
}
std::unique_ptr<HttpsServer> ServeMirror(const Script& script) {
  return Serve(sandbox::kGatewayIp, sandbox::GatewayHost(), script);
}

// The requests a server read for the build itself.
std::vector<HttpsServer::Request> BuildRequests(HttpsServer* server) {
  std::vector<HttpsServer::Request> builds;
  if (!server) return builds;
  for (const HttpsServer::Request& request : server->Received())
    if (request.path == kPath) builds.push_back(request);
  return builds;
}

// What a call of the module gave.
struct Outcome {
  bool fetched = false;
  std::string error;
  FetchAnswer answer;
  std::string file;  // the file's bytes afterwards
};

// Calls the module with request, its fd a new file in folder that holds
// kLeftOver.
Outcome Call(FetchRequest request, const std::string& folder = sandbox::Scratch()) {
  Outcome outcome;
  ferrowick_fetch_fn entry = ModuleEntry();
  if (!entry) return outcome;
  ScopedFd file(open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid()) << strerror(errno);
  EXPECT_EQ(write(file.get(), kLeftOver.data(), kLeftOver.size()),
            static_cast<ssize_t>(kLeftOver.size()));
  request.fd = file.get();
  outcome.fetched = ferrowick::FetchWithModule(entry, request, &outcome.answer, &outcome.error);
  struct stat st;
  EXPECT_EQ(fstat(file.get(), &st), 0);
  outcome.file.resize(static_cast<size_t>(st.st_size));
  EXPECT_EQ(pread(file.get(), outcome.file.data(), outcome.file.size(), 0), st.st_size);
  return outcome;
}

FetchRequest Request(const std::vector<std::string>& mirrors = {Mirror()}) {
  FetchRequest request;
  request.url = Primary();
  request.mirror_urls = mirrors;
  return request;
}

// The launcher's test keys "a" and "b", as the launcher is given them.
std::string TestKeys() {
  std::string keys;
  for (const char* name : {"a", "b"}) {
    std::ifstream file(std::string(kKeysDir) + "/" + name + ".pub");
    std::string comment, key;
    std::getline(file, comment);
    std::getline(file, key);
    keys += (keys.empty() ? "" : ";") + key;
  }
  return keys;
}

// build signed with the test key key at timestamp, as the release "fwick".
std::string SignAt(const std::string& build, long timestamp, const std::string& key = "a") {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(
      kMinisign, std::string(kKeysDir) + "/" + key + ".sec", build, "fwick",
      {"-t", "timestamp:" + std::to_string(timestamp) + "\tfile:fwick"}, &signature, &error))
      << error;
  return signature;
}

const long kNow = static_cast<long>(std::time(nullptr));

}  // namespace

// The wait between rounds: exponential backoff from 1 s with full jitter,
// or a longer Retry-After of at most 30 s; a longer one ends the retries.
TEST(RetryPolicy, BackoffWithFullJitterOrTheRetryAfterUpToThirtySeconds) {
  struct Case {
    unsigned long round;
    double uniform;
    std::optional<std::int64_t> retry_after;
    std::optional<double> wait;
  } cases[] = {
      {0, 1.0, std::nullopt, 1.0}, {1, 1.0, std::nullopt, 2.0},  {2, 1.0, std::nullopt, 4.0},
      {4, 0.5, std::nullopt, 8.0}, {3, 0.0, std::nullopt, 0.0},  {0, 0.25, 1, 1.0},
      {2, 0.75, 1, 3.0},           {1, 0.5, 30, 30.0},           {0, 0.0, 0, 0.0},
      {0, 0.5, 31, std::nullopt},  {5, 1.0, 3600, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::RetryDelaySeconds(c.round, c.uniform, c.retry_after), c.wait)
        << c.round << " " << c.uniform;
}

// An address that refuses the connection or answers 503, 429 or 404 is
// passed over for the next; the file holds the build alone, and the answer
// names the mirror.
TEST(ModuleMirrors, MirrorAnswersWhenTheFirstAddressCannot) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens at the first address
  } cases[] = {{"refused", 0}, {"503", 503}, {"429", 429}, {"404", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script first;
    first.status = c.status;
    std::unique_ptr<HttpsServer> primary = c.status != 0 ? ServePrimary(first) : nullptr;
    std::unique_ptr<HttpsServer> mirror = ServeMirror({});
    FetchRequest request = Request();
    if (c.status == 0) request.url = Refused();
    Outcome outcome = Call(request);
    EXPECT_TRUE(outcome.fetched) << outcome.error;
    EXPECT_EQ(outcome.file, kBuild);
    EXPECT_EQ(outcome.answer.answered, 1u);
    EXPECT_EQ(outcome.answer.http_status, 200);
    EXPECT_EQ(BuildRequests(primary.get()).size(), c.status != 0 ? 1u : 0u);
    EXPECT_EQ(BuildRequests(mirror.get()).size(), 1u);
  }
}

// When every address fails, the description names each address's cause,
// "; " between; the call is unreachable only when no address gave an
// answer to trust (a 404 is one).
TEST(ModuleMirrors, FailureAtEveryAddressNamesEachCause) {
  struct Case {
    const char* name;
    int first;  // 0: nothing listens there
    int mirror;
    bool unreachable;
    std::string first_cause, cause;
  } cases[] = {
      {"refused, then 503", 0, 503, true, "Failed to connect to",
       "The requested URL returned error: 503"},
      {"503, then 404", 503, 404, false, "The requested URL returned error: 503",
       "The requested URL returned error: 404"},
      {"404, then 429", 404, 429, false, "The requested URL returned error: 404",
       "The requested URL returned error: 429"},
      {"429, then refused", 429, 0, true, "The requested URL returned error: 429",
       "Failed to connect to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script first, second;
    first.status = c.first;
    second.status = c.mirror;
    std::unique_ptr<HttpsServer> primary = c.first != 0 ? ServePrimary(first) : nullptr;
    std::unique_ptr<HttpsServer> mirror = c.mirror != 0 ? ServeMirror(second) : nullptr;
    FetchRequest request = Request({c.mirror != 0 ? Mirror() : Refused()});
    if (c.first == 0) request.url = Refused();
    Outcome outcome = Call(request);
    EXPECT_FALSE(outcome.fetched);
    const std::string expected_first =
        (c.first != 0 ? "https://" + sandbox::ArtifactHost() : std::string("https://127.0.0.1:1")) +
        ": " + c.first_cause;
    const std::string expected_last =
        "; " +
        (c.mirror != 0 ? "https://" + sandbox::GatewayHost() : std::string("https://127.0.0.1:1")) +
        ": " + c.cause;
    EXPECT_EQ(outcome.error.substr(0, expected_first.size()), expected_first) << outcome.error;
    EXPECT_NE(outcome.error.find(expected_last), std::string::npos) << outcome.error;
    ASSERT_EQ(outcome.answer.causes.size(), 2u);
    EXPECT_EQ(outcome.answer.causes[1].cause.substr(0, c.cause.size()), c.cause);
    EXPECT_EQ(outcome.answer.unreachable, c.unreachable);
    EXPECT_EQ(outcome.answer.answered, 1u);
    EXPECT_EQ(outcome.answer.http_status, c.mirror);
  }
}

// A refusal of what an address gave moves on to the next address, as an
// unreachable one does: a stale mirror, a forgotten or half-uploaded
// signature file must not keep a host from the next address's good
// release, while the floor and the keys still apply to every address. A
// missing signature file is a 404, which moved on before too. When every
// address refuses, the failure names each address's cause.
TEST(ModuleMirrors, RefusalAtAnAddressMovesOnToTheNext) {
  SKIP_WITHOUT_TEST_KEYS();
  const long floor = kNow - 1000;
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string cause;  // the first address's
  } cases[] = {
      {"signed with a key it does not know", kBuild, SignAt(kBuild, kNow, "c"),
       "signature: unknown key id"},
      {"a build other than the signed one", "#!/bin/sh\necho other\n", SignAt(kBuild, kNow),
       "signature: file signature does not verify"},
      {"signed before the floor", kBuild, SignAt(kBuild, floor - 10),
       "signature: timestamp " + std::to_string(floor - 10) + " is older than " +
           std::to_string(floor) + ", the last accepted: a downgrade, refused"},
      {"signed two days ahead", kBuild, SignAt(kBuild, kNow + 2 * 86400),
       "signature: timestamp " + std::to_string(kNow + 2 * 86400) +
           " is more than a day ahead of the clock, refused"},
      {"no signature file", kBuild, "", ""},
  };
  for (const Case& c : cases) {
    for (bool mirror_good : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (mirror_good ? ", the mirror good" : ", the mirror old"));
      Script first, second;
      first.body = c.body;
      first.signature = c.signature;
      second.signature = SignAt(kBuild, mirror_good ? kNow - 10 : floor - 20);
      std::unique_ptr<HttpsServer> primary = ServePrimary(first);
      std::unique_ptr<HttpsServer> mirror = ServeMirror(second);
      FetchRequest request = Request();
      request.public_keys = TestKeys();
      request.rollback_floor = static_cast<std::uint64_t>(floor);
      Outcome outcome = Call(request);
      EXPECT_EQ(outcome.fetched, mirror_good) << outcome.error;
      EXPECT_FALSE(outcome.answer.unreachable);
      EXPECT_EQ(outcome.answer.answered, 1u);
      EXPECT_EQ(mirror->requests(), 2);
      if (mirror_good) {
        EXPECT_EQ(outcome.file, kBuild);
        EXPECT_EQ(outcome.answer.signature, second.signature);
        continue;
      }
      const std::string mirror_cause = "signature: timestamp " + std::to_string(floor - 20) +
                                       " is older than " + std::to_string(floor) +
                                       ", the last accepted: a downgrade, refused";
      EXPECT_TRUE(outcome.answer.refused);
      ASSERT_EQ(outcome.answer.causes.size(), 2u);
      EXPECT_EQ(outcome.answer.causes[1].address, 1u);
      EXPECT_EQ(outcome.answer.causes[1].cause, mirror_cause);
      if (!c.cause.empty()) {
        EXPECT_EQ(outcome.answer.causes[0].cause.substr(0, c.cause.size()), c.cause);
        EXPECT_EQ(outcome.error.find("https://" + sandbox::ArtifactHost() + ": " + c.cause), 0u)
            << outcome.error;
      }
      EXPECT_NE(outcome.error.find("; https://" + sandbox::GatewayHost() + ": " + mirror_cause),
                std::string::npos)
          << outcome.error;
    }
  }
}

// The validators go to the address they belong to alone, and only that
// address's 304 counts; every other address is asked for the whole build.
TEST(ModuleMirrors, ValidatorsGoOnlyToTheirAddress) {
  const std::string etag = "\"v1\"";
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    const char* name;
    size_t validators_from;
    int first;  // the first address's status for any request
    bool fetched;
    bool not_modified;
    size_t mirror_requests;
  } cases[] = {
      {"the mirror's validators, the first address down", 1, 503, true, true, 1},
      {"the mirror's validators, a 304 from the first address", 1, 304, false, false, 0},
      {"the first address's validators, the first address down", 0, 503, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script first, second;
    first.status = c.first;
    second.not_modified_for = etag;
    std::unique_ptr<HttpsServer> primary = ServePrimary(first);
    std::unique_ptr<HttpsServer> mirror = ServeMirror(second);
    FetchRequest request = Request();
    request.if_none_match = etag;
    request.if_modified_since = date;
    request.validators_from = c.validators_from;
    Outcome outcome = Call(request);
    EXPECT_EQ(outcome.fetched, c.fetched) << outcome.error;
    EXPECT_EQ(outcome.answer.not_modified, c.not_modified);
    if (!c.fetched) {
      EXPECT_EQ(outcome.error, "HTTP status 304");
    }
    if (c.fetched) {
      EXPECT_EQ(outcome.file, c.not_modified ? "" : kBuild);
    }
    std::vector<HttpsServer::Request> asked = BuildRequests(primary.get());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Header("If-None-Match"), c.validators_from == 0 ? etag : "");
    EXPECT_EQ(asked[0].Header("If-Modified-Since"), c.validators_from == 0 ? date : "");
    std::vector<HttpsServer::Request> mirrored = BuildRequests(mirror.get());
    ASSERT_EQ(mirrored.size(), c.mirror_requests);
    if (!mirrored.empty()) {
      EXPECT_EQ(mirrored[0].Header("If-None-Match"), c.validators_from == 1 ? etag : "");
      EXPECT_EQ(mirrored[0].Header("If-Modified-Since"), c.validators_from == 1 ? date : "");
    }
  }
}

// A round of transient failures alone is followed by another while retries
// remain: a server that fails twice with 503 then answers is asked three
// times; with one retry, twice, and the call is unreachable. A Retry-After
// above 30 s ends the retries, and a 404 is never retried.
TEST(ModuleRetries, RoundsOfTransientFailuresAreRetried) {
  struct Case {
    const char* name;
    int status;
    std::string retry_after;
    int fail_first;  // 0: every request
    int retries;
    bool fetched;
    size_t requests;
    bool unreachable;
  } cases[] = {
      {"503 twice, two retries", 503, "1", 2, 2, true, 3, false},
      {"503 twice, one retry", 503, "1", 2, 1, false, 2, true},
      {"429 once, one retry", 429, "1", 1, 1, true, 2, false},
      {"Retry-After above 30 s", 503, "31", 0, 5, false, 1, true},
      {"404", 404, "", 0, 3, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.status = c.status;
    script.fail_first = c.fail_first;
    if (!c.retry_after.empty()) script.headers = {{"Retry-After", c.retry_after}};
    std::unique_ptr<HttpsServer> primary = ServePrimary(script);
    FetchRequest request = Request({});
    request.retries = c.retries;
    Outcome outcome = Call(request);
    EXPECT_EQ(outcome.fetched, c.fetched) << outcome.error;
    EXPECT_EQ(BuildRequests(primary.get()).size(), c.requests);
    if (!c.fetched) {
      // One address: the description as it stands.
      EXPECT_EQ(outcome.error, "The requested URL returned error: " + std::to_string(c.status));
      EXPECT_EQ(outcome.answer.unreachable, c.unreachable);
      EXPECT_EQ(outcome.answer.http_status, c.status);
    }
  }
}

// The call's proxy takes the place of the environment's, and its CA file
// that of the platform's trust store; a proxy that asks for a login makes
// the call unreachable.
TEST(ModuleSettings, ProxyAndCaFileOfTheCall) {
  const certs::KeyPair other_ca = certs::MakeCa("Mirror CA");
  auto other = std::make_unique<HttpsServer>(
      sandbox::kGatewayIp,
      certs::MakeCert(&other_ca,
                      {sandbox::GatewayHost(), {sandbox::GatewayHost()}, {sandbox::kGatewayIp}}));
  other->http().Get(kPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBuild, "application/octet-stream");
  });
  other->Start();
  const std::string ca_file = sandbox::Scratch() + "/mirror-ca.pem";
  sandbox::WriteFile(ca_file, other_ca.cert_pem);
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
    std::optional<std::string> ca_file;
    std::string cause;  // a part of the failure's description; "" for success
  } cases[] = {
      {"the platform's trust store", std::nullopt, std::nullopt, std::nullopt, "certificate"},
      {"the call's CA file", std::nullopt, std::nullopt, ca_file, ""},
      {"the call's proxy", "http://127.0.0.1:3128", std::nullopt, ca_file,
       "The proxy refused the connection to the server: it asks for authentication"},
      {"the call's no_proxy list", "http://127.0.0.1:3128", sandbox::GatewayHost(), ca_file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRequest request;
    request.url = Mirror();
    request.proxy = c.proxy;
    request.no_proxy = c.no_proxy;
    request.ca_file = c.ca_file;
    Outcome outcome = Call(request);
    EXPECT_EQ(outcome.fetched, c.cause.empty()) << outcome.error;
    EXPECT_NE(outcome.error.find(c.cause), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.answer.unreachable, !c.cause.empty());
  }
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"CONNECT " + sandbox::GatewayHost() + ":443 HTTP/1.1"});
}

// A signed refresh fetches the signature file and the build over one
// connection: one TLS handshake.
TEST(ModuleSettings, SignedRefreshMakesOneConnection) {
  SKIP_WITHOUT_TEST_KEYS();
  Script script;
  script.signature = SignAt(kBuild, kNow - 10);
  std::unique_ptr<HttpsServer> primary = ServePrimary(script);
  FetchRequest request = Request({});
  request.public_keys = TestKeys();
  Outcome outcome = Call(request);
  EXPECT_TRUE(outcome.fetched) << outcome.error;
  EXPECT_EQ(outcome.file, kBuild);
  const std::vector<HttpsServer::Request>& received = primary->Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, std::string(kPath) + ".minisig");
  EXPECT_EQ(received[1].path, kPath);
  EXPECT_EQ(received[1].remote_port, received[0].remote_port);
}

// A build larger than the room left is refused before a byte of it is
// written, giving both figures; a full disk makes the call unreachable,
// and no mirror is asked, as none has a smaller build.
TEST(ModuleSettings, BuildLargerThanTheRoomIsRefusedBeforeWriting) {
  const std::string small = sandbox::Scratch() + "/small";
  sandbox::SmallFileSystem file_system(small, "64k");
  if (!file_system.mounted()) GTEST_SKIP() << file_system.error();
  Script script;
  script.body = std::string(200 * 1024, '#');
  std::unique_ptr<HttpsServer> primary = ServePrimary(script);
  std::unique_ptr<HttpsServer> mirror = ServeMirror({});
  struct statvfs st;
  ASSERT_EQ(statvfs(small.c_str(), &st), 0);
  Outcome outcome = Call(Request(), small);
  EXPECT_FALSE(outcome.fetched);
  EXPECT_EQ(outcome.error, "Not enough free space for the download: the answer announces " +
                               std::to_string(script.body.size()) + " bytes, the file system has " +
                               std::to_string(st.f_bavail * st.f_frsize) + " bytes free");
  EXPECT_EQ(outcome.file, "");
  EXPECT_TRUE(outcome.answer.unreachable);
  EXPECT_EQ(outcome.answer.http_status, 200);
  EXPECT_EQ(mirror->requests(), 0);
}

// A body without a length may not pass the call's bound, nor the room the
// file system leaves to all: past the bound it is a refusal (not
// unreachable, so that a stale copy is not run for it, and no mirror is
// asked); past the room, a full disk.
TEST(ModuleSettings, BodyPastItsBoundIsARefusalAndPastTheRoomAFullDisk) {
  const std::string small = sandbox::Scratch() + "/small-bound";
  sandbox::SmallFileSystem file_system(small, "64k");
  if (!file_system.mounted()) GTEST_SKIP() << file_system.error();
  struct statvfs st;
  ASSERT_EQ(statvfs(small.c_str(), &st), 0);
  const std::uint64_t room = st.f_bavail * st.f_frsize;
  struct Case {
    const char* name;
    bool chunked;
    std::uint64_t max_size;
    std::string folder;
    std::string error;
    bool unreachable;
  } cases[] = {
      {"past the bound, no length", true, 32768, sandbox::Scratch(),
       "The answer is longer than 32768 bytes, the most the download may have", false},
      {"past the bound, announced", false, 32768, sandbox::Scratch(),
       "The answer announces 204800 bytes, more than 32768 bytes, the most the download may have",
       false},
      {"past the room, no length", true, 0, small,
       "Not enough free space for the download: the answer, whose length was not announced, "
       "passed the " +
           std::to_string(room) + " bytes the file system had free",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.body = std::string(200 * 1024, '#');
    script.chunked = c.chunked;
    std::unique_ptr<HttpsServer> primary = ServePrimary(script);
    std::unique_ptr<HttpsServer> mirror = ServeMirror({});
    FetchRequest request = Request();
    request.max_size = c.max_size;
    Outcome outcome = Call(request, c.folder);
    EXPECT_FALSE(outcome.fetched);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.answer.unreachable, c.unreachable);
    EXPECT_LE(outcome.file.size(), c.max_size != 0 ? c.max_size : room);
    EXPECT_EQ(mirror->requests(), 0);
  }
}

// The call's deadline ends a body that trickles in just above the rate a
// stalled transfer is cut off under, and no wait between rounds begins that
// would end past it; either way the call names the deadline, and is
// unreachable, as no address gave an answer to trust.
TEST(ModuleSettings, DeadlineEndsATrickleAndTheRetries) {
  Script trickle;
  trickle.trickle = true;
  Script unavailable;
  unavailable.status = 503;
  struct Case {
    const char* name;
    Script script;
    int retries;
  } cases[] = {
      {"a trickle", trickle, 0},
      {"503 again and again", unavailable, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HttpsServer> primary = ServePrimary(c.script);
    FetchRequest request = Request({});
    request.deadline = 3;
    request.retries = c.retries;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = Call(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome.fetched);
    EXPECT_TRUE(
        outcome.error.starts_with("The refresh did not end within its deadline of 3 "
                                  "seconds: "))
        << outcome.error;
    EXPECT_TRUE(outcome.answer.unreachable);
    // A hang guard, far above the deadline: the stall limit alone is 120 s.
    EXPECT_LT(took, std::chrono::seconds(60));
  }
}
