// The HTTPS module against real HTTPS servers on loopback: downloads to a
// file and into a folder, checksums, failures, and GET requests.
#include "base/config.hpp"
#include "fetch/fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace {

const std::string kBase = QV_ARTIFACT_BASE_URL;
const std::string kBody = "the stored bytes\n";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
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

TEST_F(Fetch, DownloadsToAFile) {
  std::string path = folder_ + "/copy";
  sandbox::WriteFile(path, "an older, longer content that must go\n");
  std::string error;
  ASSERT_TRUE(fetch::DownloadToFile(kBase + "/files/tool", path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), kBody);
}

TEST_F(Fetch, DownloadsIntoAFolderUnderTheLastSegment) {
  struct Case {
    std::string url;
    std::string folder;
    std::string stored;
  } cases[] = {
      {kBase + "/files/tool", folder_, folder_ + "/tool"},
      {kBase + "/files/tool", folder_ + "/", folder_ + "/tool"},
      {kBase + "/files/tool?version=2#top", folder_, folder_ + "/tool"},
      {kBase + "/files/", folder_, folder_ + "/download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " into " + c.folder);
    std::string stored, error;
    EXPECT_TRUE(fetch::DownloadToFolder(c.url, c.folder, &stored, &error)) << error;
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(sandbox::ReadFile(c.stored), kBody);
    unlink(c.stored.c_str());
  }
}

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

TEST_F(Fetch, FailedDownloadsLeaveNothingAndSayWhy) {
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
    std::string path = folder_ + "/copy";
    sandbox::WriteFile(path, "earlier content\n");
    std::string error;
    EXPECT_FALSE(fetch::DownloadToFile(c.url, path, &error));
    EXPECT_NE(error.find(c.description), std::string::npos) << error;
    EXPECT_FALSE(Exists(path));
    std::string stored;
    EXPECT_FALSE(fetch::DownloadToFolder(c.url, folder_, &stored, &error));
    EXPECT_FALSE(Exists(folder_ + "/" + fetch::StoredName(c.url)));
  }
}

TEST_F(Fetch, MatchingChecksumIsAccepted) {
  std::string upper = Sha256Hex(kBody);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& sum : {Sha256Hex(kBody), upper, "%20%20" + upper}) {
    std::string path = folder_ + "/copy";
    std::string error;
    EXPECT_TRUE(fetch::DownloadToFile(kBase + "/checked?sum=" + sum, path, &error)) << error;
    EXPECT_EQ(sandbox::ReadFile(path), kBody);
  }
}

TEST_F(Fetch, EmptyBodyIsCheckedAgainstItsChecksum) {
  std::string path = folder_ + "/copy";
  std::string error;
  EXPECT_TRUE(fetch::DownloadToFile(kBase + "/checked-empty?sum=" + Sha256Hex(""), path, &error))
      << error;
  EXPECT_EQ(sandbox::ReadFile(path), "");
  EXPECT_FALSE(fetch::DownloadToFile(kBase + "/checked-empty?sum=" + Sha256Hex("x"), path,
                                       &error));
  EXPECT_NE(error.find("Checksum mismatch"), std::string::npos) << error;
}

TEST_F(Fetch, RedirectsAreFollowed) {
  std::string path = folder_ + "/copy";
  std::string error;
  ASSERT_TRUE(fetch::DownloadToFile(kBase + "/old", path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), kBody);
  fetch::Response response;
  ASSERT_TRUE(fetch::HttpGet(kBase + "/old", {}, {}, &response, &error)) << error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kBody);
}

TEST_F(Fetch, DownloadIntoAMissingFolderNamesThePath) {
  std::string error;
  EXPECT_FALSE(fetch::DownloadToFile(kBase + "/files/tool", folder_ + "/no/copy", &error));
  EXPECT_EQ(error, "Unable to open " + folder_ + "/no/copy: No such file or directory");
}

TEST_F(Fetch, GetEncodesTheQueryAndSendsTheHeaders) {
  fetch::Response response;
  std::string error;
  ASSERT_TRUE(
      fetch::HttpGet(kBase + "/echo", {{"yultVersion", "1.2.3 beta&x=y"}, {"a b", "\xc3\xbc/?"}},
                       {"Accept: application/json", "X-Extra: two words"}, &response, &error))
      << error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "/echo?yultVersion=1.2.3%20beta%26x%3Dy&a%20b=%C3%BC%2F%3F\n1.2.3 beta&x=y\n"
            "application/json\ntwo words");
}

TEST_F(Fetch, GetJoinsAQueryAlreadyInTheAddress) {
  fetch::Response response;
  std::string error;
  ASSERT_TRUE(
      fetch::HttpGet(kBase + "/echo?first=1", {{"yultVersion", "7"}}, {}, &response, &error));
  EXPECT_EQ(response.body.substr(0, response.body.find('\n')), "/echo?first=1&yultVersion=7");
}

TEST_F(Fetch, GetGivesAnErrorStatusWithItsBody) {
  fetch::Response response;
  std::string error;
  ASSERT_TRUE(fetch::HttpGet(kBase + "/missing", {}, {}, &response, &error));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such file");
}

TEST_F(Fetch, GetTellsNoConnectionFromOtherFailures) {
  HttpsServer self_signed(sandbox::kGatewayIp, certs::MakeCert(nullptr, {sandbox::GatewayHost(),
                                                                         {sandbox::GatewayHost()},
                                                                         {sandbox::kGatewayIp}}));
  self_signed.Start();
  struct Case {
    std::string url;
    bool no_connection;
  } cases[] = {
      {"https://127.0.0.3/echo", true},                        // nobody listens
      {"https://no-such-host.test/echo", true},                // no address
      {std::string(QV_GATEWAY_BASE_URL) + "/echo", true},      // TLS
      {"http://" + sandbox::ArtifactHost() + "/echo", false},
      {"ftp://" + sandbox::ArtifactHost() + "/echo", false},
      {kBase + "/loop", false},
      {kBase + "/to-plain-http", false},
  };
  for (const Case& c : cases) {
    fetch::Response response;
    std::string error;
    bool no_connection = !c.no_connection;
    EXPECT_FALSE(fetch::HttpGet(c.url, {}, {}, &response, &error, &no_connection)) << c.url;
    EXPECT_EQ(no_connection, c.no_connection) << c.url;
    EXPECT_NE(error, "") << c.url;
  }
}

}  // namespace
