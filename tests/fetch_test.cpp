// The HTTPS module against real HTTPS servers on loopback: fetches into a
// file, checksums, failures, stored names and GET requests.
#include "base/config.hpp"
#include "fetch/fetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace {

const std::string kBase = QV_ARTIFACT_BASE_URL;
const std::string kBody = "the stored bytes\n";
constexpr fetch::GetOutcome kAnswered = fetch::GetOutcome::kAnswered;

// Fetches url into the file at path, created or emptied first.
bool FetchToPath(const std::string& url, const std::string& path, std::string* error) {
  base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = "cannot open " + path;
    return false;
  }
  return fetch::FetchToFd(url, fd.get(), {}, nullptr, error);
}

// A repository on the artifact host with the routes every test here uses.
class Fetch : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = sandbox::Scratch() + "/fetch";
    sandbox::Shell("rm -rf " + folder_ + " && mkdir -p " + folder_);
    httplib::Server& http = server_.http();
    http.Get("/files/tool", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    });
    http.Get("/files/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    });
    http.Get("/checked", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Checksum-Sha256", req.get_param_value("sum"));
      res.set_content(kBody, "application/octet-stream");
    });
    http.Get("/checked-empty", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Checksum-Sha256", req.get_param_value("sum"));
      res.set_content("", "application/octet-stream");
    });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // Answers with the status given, with a body unless told otherwise, and
    // no Location whatever the status.
    http.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      if (!req.has_param("empty")) res.set_content(kBody, "application/octet-stream");
    });
    // A body of the given size, sent with its length or in chunks.
    http.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      size_t bytes = std::stoul(req.get_param_value("bytes"));
      if (!req.has_param("chunked")) {
        res.set_content(std::string(bytes, 'a'), "application/json");
        return;
      }
      res.set_chunked_content_provider(
          "application/json", [bytes](size_t offset, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'a');
            if (offset >= bytes) {
              sink.done();
              return true;
            }
            return sink.write(block.data(), std::min(block.size(), bytes - offset));
          });
    });
    http.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBody.size(), "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(kBody.data(), kBody.size() / 2);
                                 return true;
                               });
    });
    // The first hop announces a checksum of its own, which the final answer
    // does not carry.
    http.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Checksum-Sha256", Sha256Hex("not the body"));
      res.set_redirect(kBase + "/files/tool");
    });
    http.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(kBase + "/loop");
    });
    http.Get("/to-plain-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://" + sandbox::ArtifactHost() + "/files/tool");
    });
    http.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.has_param("status") ? 404 : 200;
      res.set_content(req.target + "\n" + req.get_param_value("yultVersion") + "\n" +
                          req.get_header_value("Accept") + "\n" + req.get_header_value("X-Extra"),
                      "text/plain");
    });
    server_.Start();
  }

  std::string folder_;
  HttpsServer server_{sandbox::kArtifactIp, sandbox::ArtifactHost()};
};

TEST(StoredName, NeverLeavesItsFolder) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h.test/a/b/yult.tar.gz", "yult.tar.gz"},
      {"https://h.test/a/tool?x=1&y=/etc/passwd", "tool"},
      {"https://h.test/a/tool#/../../etc", "tool"},
      {"https://h.test/a/..%2f..%2fetc", "..%2f..%2fetc"},
      {"https://h.test/a/%2e%2e", "%2e%2e"},
      {"https://h.test/a/b/", "download"},
      {"https://h.test/", "download"},
      {"https://h.test", "download"},
      {"https://h.test?q=a/b", "download"},
      {"https://h.test/a/..", "download"},
      {"https://h.test/a/.", "download"},
      {"https://h.test/...", "..."},
      {"", "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::StoredName(c.url), c.name) << c.url;
}

// The stored path goes to the system as a C string, which ends at a NUL: the
// name ends there too, so that what the system sees is never "." or "..".
TEST(StoredName, EndsAtANulAsTheAddressDoesForLibcurl) {
  using namespace std::string_literals;
  struct Case {
    std::string url;
    const char* name;
  } cases[] = {
      {"https://h.test/a/..\0/x"s, "download"},
      {"https://h.test/a/.\0"s, "download"},
      {"https://h.test/a/\0yult"s, "download"},
      {"https://h.test/a/yult\0.sig"s, "yult"},
      {"https://h.test/a/tool\0?x=/etc"s, "tool"},
      {"https://h.test\0/a/yult"s, "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::StoredName(c.url), c.name) << c.url.c_str();
}

TEST_F(Fetch, FailedFetchesSayWhy) {
  HttpsServer self_signed(sandbox::kGatewayIp, certs::MakeCert(nullptr, {sandbox::GatewayHost(),
                                                                         {sandbox::GatewayHost()},
                                                                         {sandbox::kGatewayIp}}));
  self_signed.http().Get("/files/tool", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "application/octet-stream");
  });
  self_signed.Start();
  struct Case {
    std::string url;
    std::string description;  // a part of the failure's description
  } cases[] = {
      {kBase + "/missing", "404"},
      {kBase + "/cut", "transfer closed"},
      {kBase + "/checked?sum=" + Sha256Hex("other bytes"), "Checksum mismatch"},
      {kBase + "/loop", "redirect"},
      {kBase + "/to-plain-http", "http"},
      {"http://" + sandbox::ArtifactHost() + "/files/tool", "http"},
      {std::string(QV_GATEWAY_BASE_URL) + "/files/tool", "certificate"},
      {"https://127.0.0.3/files/tool", "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    EXPECT_FALSE(FetchToPath(c.url, folder_ + "/copy", &error));
    EXPECT_NE(error.find(c.description), std::string::npos) << error;
  }
}

// Only a 200 is a body to keep: whatever else the final answer is, with a
// body or without, the download fails naming its status.
TEST_F(Fetch, EveryStatusButOkIsAFailedDownload) {
  struct Case {
    const char* query;
    const char* description;
  } cases[] = {
      {"code=204&empty", "HTTP status 204"},
      {"code=201", "HTTP status 201"},
      {"code=203", "HTTP status 203"},
      {"code=206", "HTTP status 206"},
      {"code=304&empty", "HTTP status 304"},
      {"code=302", "HTTP status 302"},  // no Location to follow
      {"code=302&empty", "HTTP status 302"},
      {"code=300", "HTTP status 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string path = folder_ + "/copy";
    std::string error;
    EXPECT_FALSE(FetchToPath(kBase + "/status?" + c.query, path, &error));
    EXPECT_EQ(error, c.description);
    EXPECT_EQ(sandbox::ReadFile(path), "");
  }
}

// A caller that sent a conditional request takes a 304 as its answer, with
// nothing written; every other status but 200 still fails.
TEST_F(Fetch, NotModifiedIsAnAnswerOnlyWhenAccepted) {
  struct Case {
    const char* query;
    bool ok;
    bool not_modified;
    std::string content;
  } cases[] = {
      {"code=304&empty", true, true, ""},
      {"code=200", true, false, kBody},
      {"code=204&empty", false, false, ""},
      {"code=302", false, false, ""},
  };
  fetch::FetchOptions options;
  options.accept_not_modified = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string path = folder_ + "/copy";
    base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    std::string error;
    fetch::FetchResult result;
    result.not_modified = !c.not_modified;
    EXPECT_EQ(fetch::FetchToFd(kBase + "/status?" + c.query, fd.get(), options, &result, &error),
              c.ok)
        << error;
    if (c.ok) {
      EXPECT_EQ(result.not_modified, c.not_modified);
    }
    EXPECT_EQ(sandbox::ReadFile(path), c.content);
  }
}

TEST_F(Fetch, MatchingChecksumIsAccepted) {
  std::string upper = Sha256Hex(kBody);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& sum : {Sha256Hex(kBody), upper, "%20%20" + upper}) {
    std::string path = folder_ + "/copy";
    std::string error;
    EXPECT_TRUE(FetchToPath(kBase + "/checked?sum=" + sum, path, &error)) << error;
    EXPECT_EQ(sandbox::ReadFile(path), kBody);
  }
}

TEST_F(Fetch, EmptyBodyIsCheckedAgainstItsChecksum) {
  std::string path = folder_ + "/copy";
  std::string error;
  EXPECT_TRUE(FetchToPath(kBase + "/checked-empty?sum=" + Sha256Hex(""), path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), "");
  EXPECT_FALSE(FetchToPath(kBase + "/checked-empty?sum=" + Sha256Hex("x"), path, &error));
  EXPECT_NE(error.find("Checksum mismatch"), std::string::npos) << error;
}

TEST_F(Fetch, RedirectsAreFollowed) {
  std::string path = folder_ + "/copy";
  std::string error;
  ASSERT_TRUE(FetchToPath(kBase + "/old", path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), kBody);
  fetch::Response response;
  ASSERT_EQ(fetch::HttpGet(kBase + "/old", {}, {}, &response, &error), kAnswered) << error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kBody);
}

TEST_F(Fetch, GetEncodesTheQueryAndSendsTheHeaders) {
  fetch::Response response;
  std::string error;
  ASSERT_EQ(
      fetch::HttpGet(kBase + "/echo", {{"yultVersion", "1.2.3 beta&x=y"}, {"a b", "\xc3\xbc/?"}},
                     {"Accept: application/json", "X-Extra: two words"}, &response, &error),
      kAnswered)
      << error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "/echo?yultVersion=1.2.3%20beta%26x%3Dy&a%20b=%C3%BC%2F%3F\n1.2.3 beta&x=y\n"
            "application/json\ntwo words");
}

TEST_F(Fetch, GetJoinsAQueryAlreadyInTheAddress) {
  fetch::Response response;
  std::string error;
  ASSERT_EQ(fetch::HttpGet(kBase + "/echo?first=1", {{"yultVersion", "7"}}, {}, &response, &error),
            kAnswered);
  EXPECT_EQ(response.body.substr(0, response.body.find('\n')), "/echo?first=1&yultVersion=7");
}

TEST_F(Fetch, GetGivesAnErrorStatusWithItsBody) {
  fetch::Response response;
  std::string error;
  ASSERT_EQ(fetch::HttpGet(kBase + "/missing", {}, {}, &response, &error), kAnswered);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such file");
}

TEST_F(Fetch, GetRefusesABodyLongerThanTheCap) {
  struct Case {
    size_t bytes;
    bool chunked;
  } cases[] = {
      {fetch::kMaxAnswerBytes, false},
      {fetch::kMaxAnswerBytes, true},
      {fetch::kMaxAnswerBytes + 1, false},  // refused by its announced length
      {fetch::kMaxAnswerBytes + 1, true},   // cut off where it passes the cap
      {size_t{2} << 30, true},
  };
  for (const Case& c : cases) {
    bool fits = c.bytes <= fetch::kMaxAnswerBytes;
    SCOPED_TRACE(std::to_string(c.bytes) + (c.chunked ? " bytes in chunks" : " bytes"));
    fetch::Response response;
    std::string error;
    std::string url = kBase + "/sized?bytes=" + std::to_string(c.bytes) +
                      (c.chunked ? "&chunked" : "");
    EXPECT_EQ(fetch::HttpGet(url, {}, {}, &response, &error),
              fits ? kAnswered : fetch::GetOutcome::kTooLarge)
        << error;
    if (fits) {
      EXPECT_EQ(response.body.size(), c.bytes);
    } else {
      EXPECT_EQ(error, "The answer is longer than 4194304 bytes");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST_F(Fetch, GetTellsNoConnectionFromOtherFailures) {
  using fetch::GetOutcome;
  HttpsServer self_signed(sandbox::kGatewayIp, certs::MakeCert(nullptr, {sandbox::GatewayHost(),
                                                                         {sandbox::GatewayHost()},
                                                                         {sandbox::kGatewayIp}}));
  self_signed.Start();
  struct Case {
    std::string url;
    GetOutcome outcome;
  } cases[] = {
      {"https://127.0.0.3/echo", GetOutcome::kNoConnection},                    // nobody listens
      {"https://no-such-host.test/echo", GetOutcome::kNoConnection},            // no address
      {std::string(QV_GATEWAY_BASE_URL) + "/echo", GetOutcome::kNoConnection},  // TLS
      {"http://" + sandbox::ArtifactHost() + "/echo", GetOutcome::kFailed},
      {"ftp://" + sandbox::ArtifactHost() + "/echo", GetOutcome::kFailed},
      {kBase + "/loop", GetOutcome::kFailed},
      {kBase + "/to-plain-http", GetOutcome::kFailed},
  };
  for (const Case& c : cases) {
    fetch::Response response;
    std::string error;
    EXPECT_EQ(fetch::HttpGet(c.url, {}, {}, &response, &error), c.outcome) << c.url;
    EXPECT_NE(error, "") << c.url;
  }
}

// Request headers reach the server; the validators reported are the final
// answer's, exactly as sent; a 304 is a success with no body, and no
// checksum to check, only when it was asked for.
TEST_F(Fetch, ConditionalFetchSendsHeadersAndReportsTheFinalAnswersValidators) {
  const std::string gateway = QV_GATEWAY_BASE_URL;
  HttpsServer server(sandbox::kGatewayIp, sandbox::GatewayHost());
  server.http().Get("/first-hop", [&gateway](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "first-hop");
    res.set_header("Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT");
    res.set_redirect(gateway + "/validated");
  });
  server.http().Get("/validated", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "W/\"a b\"");
    if (req.get_header_value("If-None-Match") == "W/\"a b\"") {
      res.set_header("X-Checksum-Sha256", Sha256Hex("the stored bytes\n"));
      res.status = 304;
      return;
    }
    res.set_content(kBody, "application/octet-stream");
  });
  server.Start();

  fetch::FetchOptions plain;
  plain.headers = {"X-Extra: one"};
  fetch::FetchOptions conditional;
  conditional.headers = {"If-None-Match: W/\"a b\""};
  conditional.accept_not_modified = true;
  struct Case {
    const char* name;
    std::string url;
    const fetch::FetchOptions& options;
    const char* header;  // the one the options send
    std::string value;
    bool not_modified;
    std::string file;  // the file afterwards
  } cases[] = {
      {"a redirect", gateway + "/first-hop", plain, "X-Extra", "one", false, "untouched" + kBody},
      {"a 304", gateway + "/validated", conditional, "If-None-Match", "W/\"a b\"", true,
       "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = folder_ + "/conditional";
    sandbox::WriteFile(path, "untouched");
    base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    fetch::FetchResult result;
    std::string error;
    ASSERT_TRUE(fetch::FetchToFd(c.url, fd.get(), c.options, &result, &error)) << error;
    EXPECT_EQ(result.not_modified, c.not_modified);
    EXPECT_EQ(result.etag, std::optional<std::string>("W/\"a b\""));
    EXPECT_EQ(result.last_modified, std::nullopt);
    EXPECT_EQ(sandbox::ReadFile(path), c.file);
    EXPECT_EQ(server.Received().back().Header(c.header), c.value);
  }
}

}  // namespace
