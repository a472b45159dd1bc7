// The HTTPS module against real HTTPS servers on loopback: fetches into a
// file, checksums, failures, stored names and GET requests.
#include "fetch/fetch.hpp"
#include "base/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/escape.hpp"
#include "base/fd.hpp"
#include "fetch/headers.hpp"
#include "fetch/proxy.hpp"
#include "fetch/signature.hpp"
#include "fetch/space.hpp"
#include "testing/certs.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"

namespace {

// A std::string rather than the bare macro, so that routes can be joined to it with +. The
// redirects of /old and /loop are built from it as well, so it has to lead to the server the
// fixture starts.
const std::string kBase = QV_ARTIFACT_BASE_URL;
// Seventeen bytes, newline included. The cut-off answers below send the first 17 / 2 = 8 of them,
// "the stor", so the body has to stay long enough for its half to differ from both nothing and the
// whole.
const std::string kBody = "the stored bytes\n";
constexpr fetch::GetOutcome kAnswered = fetch::GetOutcome::kAnswered;

// Fetches url into the file at path, created or emptied first.
bool FetchToPath(const std::string& url, const std::string& path, std::string* error,
                 const fetch::FetchOptions& options = {}) {
  // O_TRUNC matters because many tests fetch into the same path again and again: bytes left by an
  // earlier round would otherwise show up in the next comparison. The descriptor closes on return,
  // before the caller reads the file back.
  base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = "cannot open " + path;
    return false;
  }
  // The null pointer stands where a FetchResult would go. A test that needs the result, such as
  // the 304 one, has to open its own file and call FetchToFd itself.
  return fetch::FetchToFd(url, fd.get(), options, nullptr, error);
}

// A server on the gateway host whose certificate no CA signed, serving
// /files/tool.
std::unique_ptr<HttpsServer> SelfSignedGateway() {
  auto server = std::make_unique<HttpsServer>(
      sandbox::kGatewayIp,
      certs::MakeCert(nullptr,
                      {sandbox::GatewayHost(), {sandbox::GatewayHost()}, {sandbox::kGatewayIp}}));
  server->http().Get("/files/tool", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "application/octet-stream");
  });
  server->Start();
  return server;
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
    // no Location whatever the status; with the Retry-After given.
    http.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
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
    // The body, sent with the Content-Encoding given (and empty when asked).
    http.Get("/coded", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Encoding", req.get_param_value("coding"));
      res.set_content(req.has_param("empty") ? "" : kBody, "application/octet-stream");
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
  // A new fixture object is made for each test, so this server's count of requests starts at zero
  // every time. The proxy tests rely on that when they compare requests() with an exact number.
  HttpsServer server_{sandbox::kArtifactIp, sandbox::ArtifactHost()};
};

TEST(StoredName, NeverLeavesItsFolder) {
  // The name is the last segment of the path, with query and fragment left out, so the slashes in
  // "?x=1&y=/etc/passwd" do not count. Percent escapes stay as written: decoding ..%2f..%2fetc
  // would bring slashes into the name. An empty segment, "." and ".." give "download", while "..."
  // is an ordinary file name and is kept.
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
      {"https://h.test/a/..\0/x"s, "download"},    {"https://h.test/a/.\0"s, "download"},
      {"https://h.test/a/\0yult"s, "download"},    {"https://h.test/a/yult\0.sig"s, "yult"},
      {"https://h.test/a/tool\0?x=/etc"s, "tool"}, {"https://h.test\0/a/yult"s, "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::StoredName(c.url), c.name) << c.url.c_str();
}

TEST_F(Fetch, FailedFetchesSayWhy) {
  std::unique_ptr<HttpsServer> self_signed = SelfSignedGateway();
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
  // The last three groups matter most for redirects: a 3xx without a Location gives libcurl
  // nothing to follow, so the 302 or 300 itself becomes the final answer and has to be turned down
  // by its status.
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
    // Compared as a whole, unlike in the test above: the status is the entire description.
    EXPECT_EQ(error, c.description);
    // For 201, 203, 206 and the 302 with a body, the server did send kBody. The empty file shows
    // that the status is judged before a byte is written, and not merely after the transfer.
    EXPECT_EQ(sandbox::ReadFile(path), "");
  }
}

// A caller that sent a conditional request takes a 304 as its answer, with
// nothing written; every other status but 200 still fails.
TEST_F(Fetch, NotModifiedIsAnAnswerOnlyWhenAccepted) {
  // The 200 case shows that accepting a 304 changes nothing for an ordinary answer, and the 204
  // and 302 cases that the option lets through no other status without content.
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
    // Opened here and not through FetchToPath, because that helper passes no FetchResult and
    // not_modified could not be read.
    base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    std::string error;
    fetch::FetchResult result;
    // Starts as the opposite of what is expected, so the check below passes only if FetchToFd sets
    // the field in both directions. A value left alone by the fetch would be caught.
    result.not_modified = !c.not_modified;
    EXPECT_EQ(fetch::FetchToFd(kBase + "/status?" + c.query, fd.get(), options, &result, &error),
              c.ok)
        << error;
    // The flag is compared after a success only; for a failed fetch this test expects nothing of
    // the result.
    if (c.ok) {
      EXPECT_EQ(result.not_modified, c.not_modified);
    }
    EXPECT_EQ(sandbox::ReadFile(path), c.content);
  }
}

TEST_F(Fetch, MatchingChecksumIsAccepted) {
  std::string upper = Sha256Hex(kBody);
  // Hex digits mean the same in either case, so a server that writes its sum in capitals has to be
  // accepted.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Three spellings of one sum: as Sha256Hex writes it, in capitals, and in capitals with two
  // blanks in front, which the address has to carry as %20%20.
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
  // With an empty body there are no bytes to hand over during the transfer, so a comparison made
  // only when data arrives would be skipped. The matching sum succeeds here, and the wrong one
  // below must still fail.
  EXPECT_TRUE(FetchToPath(kBase + "/checked-empty?sum=" + Sha256Hex(""), path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), "");
  EXPECT_FALSE(FetchToPath(kBase + "/checked-empty?sum=" + Sha256Hex("x"), path, &error));
  EXPECT_NE(error.find("Checksum mismatch"), std::string::npos) << error;
}

TEST_F(Fetch, RedirectsAreFollowed) {
  std::string path = folder_ + "/copy";
  std::string error;
  // The file must hold the final body and nothing from the first hop. The sum announced by /old
  // belongs to other text, so this also fails if headers of the redirect leak into the check.
  ASSERT_TRUE(FetchToPath(kBase + "/old", path, &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(path), kBody);
  fetch::Response response;
  ASSERT_EQ(fetch::HttpGet(kBase + "/old", {}, {}, &response, &error), kAnswered) << error;
  // The status reported is that of the last answer, not the 302 that led to it.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kBody);
}

TEST_F(Fetch, GetEncodesTheQueryAndSendsTheHeaders) {
  fetch::Response response;
  std::string error;
  // Names and values are both encoded, so "&", "=", "/" and "?" inside them cannot be taken for
  // the structure of the address: "beta&x=y" turns into beta%26x%3Dy, the blank into %20 and not
  // "+", and the two UTF-8 bytes c3 bc into %C3%BC. Digits and dots stay as they are.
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
  // The address has its "?" already, so the new pair has to be joined with "&"; a second "?" would
  // become part of the value of first.
  ASSERT_EQ(fetch::HttpGet(kBase + "/echo?first=1", {{"yultVersion", "7"}}, {}, &response, &error),
            kAnswered);
  // Only the first line of the echo is the request target; the lines after it repeat the parameter
  // and the headers.
  EXPECT_EQ(response.body.substr(0, response.body.find('\n')), "/echo?first=1&yultVersion=7");
}

TEST_F(Fetch, GetGivesAnErrorStatusWithItsBody) {
  fetch::Response response;
  std::string error;
  // A download from this same address fails, but for a GET any complete answer counts as answered,
  // and the caller is left to judge the status and read the server's explanation in the body.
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
    std::string url =
        kBase + "/sized?bytes=" + std::to_string(c.bytes) + (c.chunked ? "&chunked" : "");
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
  // No routes are registered: the client gives up during the TLS handshake, before it could send a
  // request.
  self_signed.Start();
  // Whatever stops the client before it can talk to the server counts as no connection: nobody
  // listening, a name without an address, a refused certificate. A scheme that is not allowed, an
  // endless redirect and a redirect to plain http are failures of another kind, although the last
  // two did reach a server.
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
  // Declared before the server and so destroyed after it, because the /first-hop handler keeps a
  // reference to this string.
  const std::string gateway = QV_GATEWAY_BASE_URL;
  HttpsServer server(sandbox::kGatewayIp, sandbox::GatewayHost());
  server.http().Get("/first-hop", [&gateway](const httplib::Request&, httplib::Response& res) {
    // Both validators differ from those of the final answer, which has another ETag and no
    // Last-Modified at all. A result that mixed the hops would show "first-hop" or this date.
    res.set_header("ETag", "first-hop");
    res.set_header("Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT");
    res.set_redirect(gateway + "/validated");
  });
  server.http().Get("/validated", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "W/\"a b\"");
    // The same address serves both cases: the tag in If-None-Match decides between a 304 and the
    // full body.
    if (req.get_header_value("If-None-Match") == "W/\"a b\"") {
      // This sum is that of the full body. Compared with the zero bytes that come with a 304 it
      // could not match, so the fetch succeeds only if the check is left out.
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
    // A reference, so plain and conditional have to stay alive for as long as the cases do.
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
    // O_APPEND without O_TRUNC keeps the text already in the file. After the redirect case it
    // reads "untouched" followed by the body once, so nothing of the first hop was written; after
    // the 304 it is just "untouched", so the file was neither written nor emptied.
    base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    fetch::FetchResult result;
    std::string error;
    ASSERT_TRUE(fetch::FetchToFd(c.url, fd.get(), c.options, &result, &error)) << error;
    EXPECT_EQ(result.not_modified, c.not_modified);
    // The quotes, the W/ prefix and the blank inside the tag all have to survive, because a server
    // compares the tag with what it sent.
    EXPECT_EQ(result.etag, std::optional<std::string>("W/\"a b\""));
    EXPECT_EQ(result.last_modified, std::nullopt);
    EXPECT_EQ(sandbox::ReadFile(path), c.file);
    // The last request received is the one for /validated in both cases, so for the redirect this
    // shows that the caller's header was sent on the second hop too.
    EXPECT_EQ(server.Received().back().Header(c.header), c.value);
  }
}

// ---- how a cause is shown ------------------------------------------------------

TEST(EscapeControls, WritesOutEveryControlCharacterAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain text: 200 OK", "plain text: 200 OK"},
      {"line\nbreak", "line\\x0abreak"},
      {"\r\n\t", "\\x0d\\x0a\\x09"},
      {"cut\0here"s, "cut\\x00here"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {" ~", " ~"},
      {"back\\slash", "back\\slash"},
      {"\\x00 as text", "\\x00 as text"},
      {"\xc3\xbc\xe2\x82\xac", "\xc3\xbc\xe2\x82\xac"},
      // C1 controls, raw or as UTF-8 (U+009B is a terminal's CSI), and
      // bytes that are not UTF-8.
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\xa0",
       "\\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
      {"\x9b"
       "31m \xff\xfe \xc3",
       "\\x9b31m \\xff\\xfe \\xc3"},
      {"\xe2\x82 \xc0\xaf \xed\xa0\x80", "\\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::EscapeControls(c.text), c.shown) << c.shown;
    EXPECT_EQ(base::EscapeControls(c.shown), c.shown) << "escaped twice: " << c.shown;
  }
}

// ---- what the header lines of an answer say ------------------------------------

TEST(AnswerHeaders, FramingCodingsAndValidatorsOfTheLastAnswer) {
  using namespace std::string_literals;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Each case feeds header lines one at a time, line end included. HTTP/2 and HTTP/3 frame the
  // body themselves and need no length; HTTP/1 needs a Content-Length that is a number, or chunked
  // as the last transfer coding. Thus "gzip, Chunked" is framed, while "chunked, gzip", an empty
  // length and "12x" are not.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool framed;
    // Codings are put in lower case, identity is left out, and several fields are joined in order:
    // "GZIP, identity" and then "br" give "gzip, br".
    std::string codings;
    std::string sha256;
    // Unlike the checksum, which is trimmed and put in lower case for comparing, the tag keeps its
    // case and quotes. A folded line joins its field with one blank, so "a" and " b" give "a b".
    std::optional<std::string> etag;
  } cases[] = {
      {"a length", {ok, "Content-Length: 17\r\n", "\r\n"}, true, "", "", {}},
      {"neither length nor chunks", {ok, "Connection: close\r\n", "\r\n"}, false, "", "", {}},
      {"HTTP/1.0 without a length", {"HTTP/1.0 200 OK\r\n", "\r\n"}, false, "", "", {}},
      {"HTTP/2", {"HTTP/2 200 \r\n", "content-type: text/plain\r\n"}, true, "", "", {}},
      {"HTTP/3", {"HTTP/3 200 \r\n"}, true, "", "", {}},
      {"chunks last", {ok, "transfer-encoding: gzip, Chunked\r\n"}, true, "", "", {}},
      {"chunks not last", {ok, "Transfer-Encoding: chunked, gzip\r\n"}, false, "", "", {}},
      {"chunks on a folded line",
       {ok, "Transfer-Encoding: gzip\r\n", " chunked\r\n"},
       true,
       "",
       "",
       {}},
      {"an empty length", {ok, "Content-Length: \r\n"}, false, "", "", {}},
      {"a length that is no number", {ok, "Content-Length: 12x\r\n"}, false, "", "", {}},
      {"a redirect's headers are not the answer's",
       {"HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "Content-Encoding: gzip\r\n",
        "ETag: old\r\n", "X-Checksum-Sha256: 00\r\n", "\r\n", ok, "\r\n"},
       false,
       "",
       "",
       {}},
      {"an interim answer before the final one",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", ok, "Content-Length: 3\r\n"},
       true,
       "",
       "",
       {}},
      {"identity",
       {ok, "Content-Length: 1\r\n", "Content-Encoding: identity\r\n"},
       true,
       "",
       "",
       {}},
      {"codings in two fields",
       {ok, "Content-Encoding: GZIP, identity\r\n", "content-encoding: br\r\n"},
       false,
       "gzip, br",
       "",
       {}},
      {"a coding on a folded line",
       {ok, "Content-Encoding:\r\n", "\tx-gzip\r\n"},
       false,
       "x-gzip",
       "",
       {}},
      {"a blank before the colon",
       {ok, "Content-Encoding : deflate\r\n"},
       false,
       "deflate",
       "",
       {}},
      {"a NUL in a coding", {ok, "Content-Encoding: g\0z\r\n"s}, false, "g\0z"s, "", {}},
      {"a folded line right after the status",
       {ok, " gzip\r\n", "Content-Length: 1\r\n"},
       true,
       "",
       "",
       {}},
      {"a line without a colon", {ok, "gzip\r\n"}, false, "", "", {}},
      {"the checksum, trimmed, in lower case",
       {ok, "X-Checksum-Sha256:  AbC \r\n"},
       false,
       "",
       "abc",
       {}},
      {"an ETag exactly as sent", {ok, "ETag: W/\"a b\"\r\n"}, false, "", "", "W/\"a b\""},
      {"a folded ETag", {ok, "ETag: a\r\n", " b\r\n"}, false, "", "", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::AnswerHeaders headers;
    // The lines share one AnswerHeaders because they depend on one another: a status line discards
    // what the answer before it said, and a line starting with a blank or a tab continues the
    // field before it. Right after a status line there is no field to continue, so such a line
    // adds nothing.
    for (const std::string& line : c.lines) fetch::ReadHeaderLine(line, &headers);
    EXPECT_EQ(fetch::LengthFramed(headers), c.framed);
    EXPECT_EQ(fetch::CodingsText(headers), c.codings);
    EXPECT_EQ(headers.announced_sha256, c.sha256);
    EXPECT_EQ(headers.etag, c.etag);
  }
}

// ---- answers that lie about their end or their coding --------------------------

// A repository on the gateway host that writes each answer as scripted and
// drops the connection without the TLS close alert, as a server that dies
// part-way does.
class Scripted : public Fetch {
 protected:
  // Writes a single chunk: the size in hex, the data, and a line end. For the 17 bytes of kBody
  // the size line is "11". The closing zero chunk is left to the caller, so that an answer can
  // also be made without one.
  static std::string Chunked(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }
  // The members are initialised from top to bottom, and scripted_ uses half_ and the address of
  // cert_, so both have to stay above it. They are also destroyed after it, which keeps the
  // certificate alive while the server runs.
  const std::string half_ = kBody.substr(0, kBody.size() / 2);
  const std::string base_ = std::string(QV_GATEWAY_BASE_URL);
  const certs::KeyPair cert_ = sandbox::CertFor(sandbox::kGatewayIp, sandbox::GatewayHost());
  // Listens on the gateway's address, so it can run beside the server that the base fixture starts
  // on the artifact host's. In /length-cut 17 bytes are announced and 8 sent; in /chunked-cut the
  // whole body arrives but the closing zero chunk does not.
  ScriptedServer scripted_{
      sandbox::kGatewayIp,
      443,
      &cert_,
      {
          {"/unframed-cut", RawAnswer("200 OK", {"Connection: close"}, half_)},
          {"/unframed-whole", RawAnswer("200 OK", {"Connection: close"}, kBody)},
          {"/unframed-checked",
           RawAnswer("200 OK", {"X-Checksum-Sha256: " + Sha256Hex(kBody)}, kBody)},
          {"/unframed-cut-checked",
           RawAnswer("200 OK", {"X-Checksum-Sha256: " + Sha256Hex(kBody)}, half_)},
          {"/http10", "HTTP/1.0 200 OK\r\n\r\n" + kBody},
          {"/length-cut",
           RawAnswer("200 OK", {"Content-Length: " + std::to_string(kBody.size())}, half_)},
          {"/chunked",
           RawAnswer("200 OK", {"Transfer-Encoding: chunked"}, Chunked(kBody) + "0\r\n\r\n")},
          {"/chunked-cut", RawAnswer("200 OK", {"Transfer-Encoding: chunked"}, Chunked(kBody))},
      }};
};

// A body whose end the answer does not frame is taken only when a checksum
// or the caller's own check proves it whole: an HTTP/1 answer without a
// length or chunks that is cut short looks whole to libcurl.
TEST_F(Scripted, BodyWithoutLengthFramingIsTakenOnlyWhenProvenWhole) {
  const std::string unproven =
      "Unable to tell whether the download is whole: the answer has neither a Content-Length nor "
      "chunked encoding, and no checksum";
  fetch::FetchOptions proven;
  // With this set the caller takes on the check, so even the 8 bytes of /unframed-cut count as a
  // success and are left in the file. It does not excuse an end that is visibly wrong: /length-cut
  // and /chunked-cut still fail, since the transfer itself is known to be incomplete.
  proven.proven_whole_by_caller = true;
  const fetch::FetchOptions plain;
  struct Case {
    const char* path;
    const fetch::FetchOptions& options;
    bool ok;
    std::string error;  // a part of the description
    std::string file;   // what the file holds afterwards, when ok
  } cases[] = {
      {"/unframed-cut", plain, false, unproven, ""},
      {"/unframed-whole", plain, false, unproven, ""},
      {"/http10", plain, false, unproven, ""},
      {"/unframed-whole", proven, true, "", kBody},
      {"/unframed-cut", proven, true, "", half_},
      {"/unframed-checked", plain, true, "", kBody},
      {"/unframed-cut-checked", plain, false, "Checksum mismatch", ""},
      {"/length-cut", plain, false, "transfer closed", ""},
      {"/length-cut", proven, false, "transfer closed", ""},
      {"/chunked", plain, true, "", kBody},
      {"/chunked-cut", proven, false, "transfer closed", ""},
  };
  for (const Case& c : cases) {
    // The options are told apart by address, so a case has to refer to proven itself; a copy of it
    // would be traced as plain.
    SCOPED_TRACE(std::string(c.path) + (&c.options == &proven ? ", proven whole" : ""));
    std::string path = folder_ + "/copy";
    std::string error;
    EXPECT_EQ(FetchToPath(base_ + c.path, path, &error, c.options), c.ok) << error;
    // The file is compared after a success only. For a failure the cases leave open what it holds
    // and check the cause instead.
    if (c.ok) {
      EXPECT_EQ(sandbox::ReadFile(path), c.file);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A GET says whether the body's length was framed; a signature file, which
// nothing else proves whole, must be.
TEST_F(Scripted, GetTellsWhetherTheLengthWasFramedAndSignatureFilesMustBe) {
  struct Case {
    const char* path;
    bool framed;
  } cases[] = {
      {"/unframed-whole", false},
      {"/http10", false},
      {"/chunked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fetch::Response response;
    std::string error;
    // An unframed answer is no failure for a GET: the body is handed over, and framed tells the
    // caller how far to rely on its end.
    ASSERT_EQ(fetch::HttpGet(base_ + c.path, {}, {}, &response, &error), kAnswered) << error;
    EXPECT_EQ(response.body, kBody);
    EXPECT_EQ(response.framed, c.framed);
    std::string text;
    // The same address that a GET accepts is refused here unless it is framed, so the expected
    // outcome is simply c.framed.
    EXPECT_EQ(fetch::FetchSignatureFile(base_ + c.path, &text, &error), c.framed) << error;
    if (!c.framed) {
      EXPECT_EQ(error, "signature: cannot fetch " + base_ + c.path +
                           ": the answer has neither a Content-Length nor chunked encoding, so a "
                           "signature file cut short would pass for whole");
    }
  }
  fetch::Response response;
  std::string error;
  // The httplib server announces a Content-Length for set_content, which gives an ordinary answer
  // to set against the scripted ones.
  ASSERT_EQ(fetch::HttpGet(kBase + "/files/tool", {}, {}, &response, &error), kAnswered) << error;
  EXPECT_TRUE(response.framed);
}

// Every request asks for the body as it is; an answer coded all the same is
// refused, naming its coding, and nothing of it is stored.
TEST_F(Fetch, CodedAnswersAreRefusedNamingTheCoding) {
  // The header alone decides. An answer marked gzip is refused even when its body is empty, and
  // GZIP is named in lower case. The value "x-gzip%2C%20identity" reaches the header as "x-gzip,
  // identity", and only x-gzip is named, because identity means no coding at all.
  struct Case {
    const char* query;
    bool ok;
    const char* codings;  // as the cause names them
  } cases[] = {
      {"coding=gzip", false, "gzip"},       {"coding=GZIP", false, "gzip"},
      {"coding=br", false, "br"},           {"coding=x-gzip%2C%20identity", false, "x-gzip"},
      {"coding=gzip&empty", false, "gzip"}, {"coding=identity", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string url = kBase + "/coded?" + c.query;
    std::string refused = "The answer is coded (Content-Encoding: " + std::string(c.codings) +
                          "), though only identity was accepted";
    std::string path = folder_ + "/copy";
    std::string error;
    EXPECT_EQ(FetchToPath(url, path, &error), c.ok) << error;
    // The server did send kBody with the refused codings, so the empty file shows that the answer
    // was turned down before its body was stored.
    EXPECT_EQ(sandbox::ReadFile(path), c.ok ? kBody : "");
    if (!c.ok) {
      EXPECT_EQ(error, refused);
    }
    EXPECT_EQ(server_.Received().back().Header("Accept-Encoding"), "identity");
    fetch::Response response;
    // Headers given by the caller are sent beside the request for identity and do not replace it,
    // as the two checks on the last request below confirm.
    EXPECT_EQ(fetch::HttpGet(url, {}, {"Accept: application/json"}, &response, &error),
              c.ok ? kAnswered : fetch::GetOutcome::kFailed);
    if (!c.ok) {
      EXPECT_EQ(error, refused);
    }
    EXPECT_EQ(server_.Received().back().Header("Accept-Encoding"), "identity");
    EXPECT_EQ(server_.Received().back().Header("Accept"), "application/json");
  }
}

// Sets the environment variable name to value while it lives.
class ScopedVariable {
 public:
  // setenv copies the value, but the name is kept as a pointer for the destructor, so it has to
  // outlive the object; a string literal does. The last argument, 1, replaces a value that is
  // already set.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  // Removes the variable whatever it held before, so a later case starts without it.
  ~ScopedVariable() { unsetenv(name_); }
  // A copy would unset the variable at its own end, while the original still counts on it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// A proxy that refuses the tunnel, or cannot be reached, is named in the
// cause of a download and of a GET, which counts as no connection; its user
// information is shown nowhere.
TEST_F(Fetch, ProxyFailuresAreNamedAsTheProxys) {
  ScriptedServer asks_for_login(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  ScriptedServer forbids(sandbox::kArtifactIp, 3129, nullptr,
                         {{"", RawAnswer("403 Forbidden", {"Content-Length: 0"}, "")}});
  struct Case {
    const char* proxy;
    const char* cause;
  } cases[] = {
      {"http://127.0.0.1:3128",
       "The proxy refused the connection to the server: it asks for authentication (HTTP status "
       "407)"},
      {"127.0.0.1:3129", "The proxy refused the connection to the server: HTTP status 403"},
      {"http://no-such-proxy.test:3128",
       "The proxy cannot be reached: Could not resolve proxy: no-such-proxy.test"},
      // libcurl names the whole address; its name and password are masked.
      {"http://alice:S3cret@proxy.test:99999",
       "The proxy cannot be reached: Unsupported proxy syntax in 'http://***@proxy.test:99999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    ScopedVariable proxy("https_proxy", c.proxy);
    std::string error;
    EXPECT_FALSE(FetchToPath(kBase + "/files/tool", folder_ + "/copy", &error));
    EXPECT_EQ(error, c.cause);
    fetch::Response response;
    EXPECT_EQ(fetch::HttpGet(kBase + "/echo", {}, {}, &response, &error),
              fetch::GetOutcome::kNoConnection);
    EXPECT_EQ(error, c.cause);
  }
  const std::string connect = "CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1";
  EXPECT_EQ(asks_for_login.Requests(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(forbids.Requests(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(server_.requests(), 0);
}

// The environment of the case under way, for ReadProxySettings.
const std::map<std::string, std::string>* current_environment = nullptr;

// Behaves like getenv on the map of the current case: null for a name that is not there, but a
// pointer to an empty string for a variable set to nothing. The cases need that difference. The
// pointer is good for as long as the map is.
const char* CaseVariable(const char* name) {
  auto found = current_environment->find(name);
  return found == current_environment->end() ? nullptr : found->second.c_str();
}

TEST(ProxySettings, ReadAsLibcurlReadsThemForHttps) {
  // The first variable that is not empty wins, in the order https_proxy, HTTPS_PROXY, all_proxy,
  // ALL_PROXY. With both https forms set to nothing, all_proxy "p:3" is taken. http_proxy is
  // passed over, as it does not concern https addresses. For the exceptions no_proxy goes before
  // NO_PROXY, again only when it is not empty.
  struct Case {
    std::map<std::string, std::string> environment;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:2"}}, "", ""},
      {{{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}}, "http://p:1", ""},
      {{{"HTTPS_PROXY", "http://p:2"}, {"all_proxy", "http://p:3"}}, "http://p:2", ""},
      {{{"all_proxy", "socks5://p:3"}, {"ALL_PROXY", "http://p:4"}}, "socks5://p:3", ""},
      {{{"ALL_PROXY", "p:4"}}, "p:4", ""},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", "p:3"}}, "p:3", ""},
      {{{"https_proxy", "p:1"}, {"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}}, "p:1", "a.test"},
      {{{"no_proxy", ""}, {"NO_PROXY", "b.test,c.test"}}, "", "b.test,c.test"},
  };
  for (const Case& c : cases) {
    // CaseVariable has room for a name only, so the map to look in is passed through this global
    // and has to be set before the settings are read.
    current_environment = &c.environment;
    fetch::ProxySettings settings = fetch::ReadProxySettings(CaseVariable);
    EXPECT_EQ(settings.proxy, c.proxy) << c.proxy;
    EXPECT_EQ(settings.no_proxy, c.no_proxy) << c.proxy;
  }
  // The maps end with this test, so the pointer must not be left aimed at one of them.
  current_environment = nullptr;
}

TEST(BypassesProxy, NamesHostsDomainsAndNetworks) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"", "a.test", false},
      {"*", "a.test", true},
      {"a.test", "a.test", true},
      {"a.test", "www.a.test", true},
      {"a.test", "wwwa.test", false},
      {"a.test", "a.test.other", false},
      {".a.test", "a.test", true},
      {".a.test", "x.y.a.test", true},
      {"A.Test", "www.a.TEST", true},
      {"a.test.", "a.test", true},
      {"a.test", "a.test.", true},
      {"b.test, \ta.test ,c.test", "a.test", true},
      {",,", "a.test", false},
      {"www.a.test", "a.test", false},
      {"test", "a.test", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.0/8", "127.200.0.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.7", true},
      {"::1", "[::1]", true},
      {"::1", "::1", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.1", "[::1]", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fetch::BypassesProxy(c.no_proxy, c.host), c.bypassed)
        << "[" << c.no_proxy << "] " << c.host;
}

// A proxy where nothing listens is named in the cause of a download and of
// a GET, whichever variable names it, unless the no_proxy list sends the
// request past it: then the server itself is reached, or named when it
// cannot be.
TEST_F(Fetch, UnreachableProxyIsNamedUnlessTheRequestBypassesIt) {
  // Port 3130 differs from the two that the scripted proxies of the test above listen on.
  const std::string nobody = "http://127.0.0.1:3130";
  // "N ms" stands for the time taken, which changes from run to run; WithoutElapsedTime brings the
  // actual text into this form before it is compared.
  const std::string refused_proxy =
      "The proxy cannot be reached: Failed to connect to 127.0.0.1 port 3130 after N ms: "
      "Couldn't connect to server";
  const std::string refused_server =
      "Failed to connect to 127.0.0.3 port 443 after N ms: Couldn't connect to server";
  const std::string tool = kBase + "/files/tool";
  const std::string absent = "https://127.0.0.3/files/tool";
  struct Case {
    std::vector<std::pair<const char*, std::string>> environment;
    std::string url;
    std::string cause;  // "" for success
  } cases[] = {
      {{{"https_proxy", nobody}}, tool, refused_proxy},
      {{{"HTTPS_PROXY", nobody}}, tool, refused_proxy},
      {{{"all_proxy", nobody}}, tool, refused_proxy},
      {{{"ALL_PROXY", "127.0.0.1:3130"}}, tool, refused_proxy},
      {{{"https_proxy", "socks5://127.0.0.1:3130"}}, tool, refused_proxy},
      {{{"https_proxy", nobody}, {"no_proxy", "other.test"}}, tool, refused_proxy},
      {{{"https_proxy", nobody}, {"no_proxy", sandbox::ArtifactHost()}}, tool, ""},
      {{{"https_proxy", nobody}, {"NO_PROXY", "*"}}, tool, ""},
      {{{"https_proxy", nobody}, {"no_proxy", "127.0.0.0/24"}}, absent, refused_server},
      {{}, absent, refused_server},
  };
  // Counts the requests that should get through to the artifact server: two for a case that
  // succeeds, none for one that fails.
  int answered = 0;
  for (const Case& c : cases) {
    std::string trace = c.url;
    for (const auto& [name, value] : c.environment) trace += std::string(" ") + name + "=" + value;
    SCOPED_TRACE(trace);
    // ScopedVariable can be neither copied nor moved, which a vector would need in order to grow;
    // a deque builds each one in place and leaves it there. It is emptied at the end of the round,
    // so no variable reaches the next case.
    std::deque<ScopedVariable> variables;
    for (const auto& [name, value] : c.environment) variables.emplace_back(name, value);
    std::string error;
    bool fetched = FetchToPath(c.url, folder_ + "/copy", &error);
    EXPECT_EQ(fetched, c.cause.empty());
    EXPECT_EQ(WithoutElapsedTime(error), c.cause);
    fetch::Response response;
    // Cleared so that the comparison after the GET sees only what the GET wrote, and not the cause
    // left by the download.
    error.clear();
    fetch::GetOutcome outcome = fetch::HttpGet(c.url, {}, {}, &response, &error);
    EXPECT_EQ(outcome, c.cause.empty() ? kAnswered : fetch::GetOutcome::kNoConnection);
    EXPECT_EQ(WithoutElapsedTime(error), c.cause);
    if (c.cause.empty()) answered += 2;
  }
  // The total proves both directions: bypassed requests did reach the server, and none of those
  // that failed at the proxy got to it by another way.
  EXPECT_EQ(server_.requests(), answered);
}

// Retry-After as delta-seconds or an HTTP-date of any of its three forms,
// as a wait from now; anything else is no wait at all.
TEST(RetryAfter, DeltaSecondsOrAnHttpDateAsAWaitFromNow) {
  // Sun, 06 Nov 1994 08:49:37 GMT.
  constexpr std::int64_t kDate = 784111777;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* value;
    std::int64_t now;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"0", kDate, 0},
      {"120", kDate, 120},
      {" 7 ", kDate, 7},
      {"99999999999999999999999", kDate, kMax},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 30, 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kDate - 30, 30},
      {"Sun Nov  6 08:49:37 1994", kDate - 30, 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate + 5, 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
      {"Tue, 29 Feb 2028 23:59:60 GMT", 1835481599, 1},
      {"Wed, 01 Mar 2051 00:00:00 GMT", 2561241600 - 60, 60},
      {"", kDate, std::nullopt},
      {"-5", kDate, std::nullopt},
      {"1.5", kDate, std::nullopt},
      {"12 s", kDate, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kDate, std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", kDate, std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", kDate, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", kDate, std::nullopt},
      {"soon", kDate, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fetch::RetryAfterSeconds(c.value, c.now), c.seconds) << "[" << c.value << "]";
}

// The blocks kept for root are never counted, root's downloads included; a
// body fits when its length is at most the room, and the refusal gives
// both figures.
TEST(FreeSpace, RootsReservedBlocksAreNeverCountedAndTheRefusalGivesBothFigures) {
  struct statvfs st = {};
  st.f_frsize = 4096;
  st.f_bfree = 100;
  st.f_bavail = 90;
  EXPECT_EQ(fetch::FreeBytes(st), 368640u);
  st.f_bavail = std::numeric_limits<decltype(st.f_bavail)>::max();
  EXPECT_EQ(fetch::FreeBytes(st), std::numeric_limits<std::uint64_t>::max());
  struct Case {
    std::uint64_t announced;
    std::uint64_t free_bytes;
    const char* error;  // "" when it fits
  } cases[] = {
      {0, 0, ""},
      {4096, 4096, ""},
      {4097, 4096,
       "Not enough free space for the download: the answer announces 4097 bytes, the file "
       "system has 4096 bytes free"},
      {1, 0,
       "Not enough free space for the download: the answer announces 1 bytes, the file system "
       "has 0 bytes free"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(fetch::RoomFor(c.announced, c.free_bytes, &error), c.error[0] == '\0');
    EXPECT_EQ(error, c.error);
  }
}

// A session's download and GET tell the kinds of failure apart, and report
// the final status and its Retry-After, whatever the outcome.
TEST_F(Fetch, SessionTellsKindsOfFailureWithTheStatusAndRetryAfter) {
  using fetch::FetchOutcome;
  std::unique_ptr<HttpsServer> self_signed = SelfSignedGateway();
  struct Case {
    std::string url;
    FetchOutcome download;
    FetchOutcome get;
    long status;
    std::optional<std::int64_t> retry_after;
  } cases[] = {
      {kBase + "/files/tool", FetchOutcome::kFetched, FetchOutcome::kFetched, 200, std::nullopt},
      {kBase + "/status?code=503&retry=7", FetchOutcome::kServerError, FetchOutcome::kServerError,
       503, 7},
      {kBase + "/status?code=500&empty", FetchOutcome::kServerError, FetchOutcome::kServerError,
       500, std::nullopt},
      {kBase + "/status?code=429&retry=Sun%2C%2006%20Nov%201994%2008%3A49%3A37%20GMT",
       FetchOutcome::kTooManyRequests, FetchOutcome::kTooManyRequests, 429, 0},
      {kBase + "/missing", FetchOutcome::kNotFound, FetchOutcome::kNotFound, 404, std::nullopt},
      {kBase + "/status?code=403", FetchOutcome::kFailed, FetchOutcome::kFailed, 403, std::nullopt},
      {kBase + "/status?code=204&empty", FetchOutcome::kFailed, FetchOutcome::kFailed, 204,
       std::nullopt},
      {kBase + "/checked?sum=" + Sha256Hex("other bytes"), FetchOutcome::kFailed,
       FetchOutcome::kFetched, 200, std::nullopt},
      {kBase + "/loop", FetchOutcome::kFailed, FetchOutcome::kFailed, 302, std::nullopt},
      {"http://" + sandbox::ArtifactHost() + "/files/tool", FetchOutcome::kFailed,
       FetchOutcome::kFailed, 0, std::nullopt},
      {"https://127.0.0.1:1/files/tool", FetchOutcome::kNoConnection, FetchOutcome::kNoConnection,
       0, std::nullopt},
      {"https://no-such-host.test/files/tool", FetchOutcome::kNoConnection,
       FetchOutcome::kNoConnection, 0, std::nullopt},
      {std::string(QV_GATEWAY_BASE_URL) + "/files/tool", FetchOutcome::kNoConnection,
       FetchOutcome::kNoConnection, 0, std::nullopt},
  };
  fetch::Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::ScopedFd fd(
        open((folder_ + "/copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    fetch::FetchResult result;
    std::string error;
    EXPECT_EQ(session.FetchToFd(c.url, fd.get(), {}, &result, &error), c.download) << error;
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.retry_after, c.retry_after);
    EXPECT_EQ(error.empty(), c.download == FetchOutcome::kFetched) << error;
    fetch::Response response;
    error.clear();
    EXPECT_EQ(session.Get(c.url, &response, &error), c.get) << error;
    EXPECT_EQ(response.retry_after, c.retry_after);
    // A redirect not followed to its end is no answer.
    if (c.status >= 200 && c.status != 302) {
      EXPECT_EQ(response.status, c.status);
      if (c.get != FetchOutcome::kFetched) {
        EXPECT_EQ(error, "HTTP status " + std::to_string(c.status));
      }
    }
  }
}

// The transfers of one session share its connection to a server; each
// transfer without a session makes its own.
TEST_F(Fetch, SessionTransfersShareOneConnection) {
  fetch::Session session;
  std::string error;
  fetch::Response response;
  ASSERT_EQ(session.Get(kBase + "/files/tool", &response, &error), fetch::FetchOutcome::kFetched)
      << error;
  base::ScopedFd fd(
      open((folder_ + "/copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(session.FetchToFd(kBase + "/files/tool", fd.get(), {}, nullptr, &error),
            fetch::FetchOutcome::kFetched)
      << error;
  ASSERT_EQ(session.FetchToFd(kBase + "/status?code=503", fd.get(), {}, nullptr, &error),
            fetch::FetchOutcome::kServerError);
  ASSERT_TRUE(FetchToPath(kBase + "/files/tool", folder_ + "/copy", &error)) << error;
  ASSERT_TRUE(FetchToPath(kBase + "/files/tool", folder_ + "/copy", &error)) << error;
  const std::vector<HttpsServer::Request>& received = server_.Received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_NE(received[0].remote_port, 0);
  EXPECT_EQ(received[1].remote_port, received[0].remote_port);
  EXPECT_EQ(received[2].remote_port, received[0].remote_port);
  EXPECT_NE(received[3].remote_port, received[0].remote_port);
  EXPECT_NE(received[4].remote_port, received[3].remote_port);
}

// A session's proxy and no_proxy list take the place of the environment's,
// and its CA file that of the platform's trust store, for its downloads
// and GETs alike.
TEST_F(Fetch, SessionProxyAndTrustStoreReplaceTheEnvironments) {
  const certs::KeyPair other_ca = certs::MakeCa("Other CA");
  HttpsServer other(sandbox::kGatewayIp, certs::MakeCert(&other_ca, {sandbox::GatewayHost(),
                                                                     {sandbox::GatewayHost()},
                                                                     {sandbox::kGatewayIp}}));
  other.http().Get("/files/tool", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "application/octet-stream");
  });
  other.Start();
  const std::string other_ca_file = folder_ + "/other-ca.pem";
  sandbox::WriteFile(other_ca_file, other_ca.cert_pem);
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  const std::string login =
      "The proxy refused the connection to the server: it asks for authentication (HTTP status "
      "407)";
  const std::string other_url = std::string(QV_GATEWAY_BASE_URL) + "/files/tool";
  const std::string tool = kBase + "/files/tool";
  ScopedVariable nobody("https_proxy", "http://127.0.0.1:3130");
  struct Case {
    const char* name;
    fetch::SessionSettings settings;
    std::string url;
    std::string cause;  // a part of the failure's description; "" for success
  } cases[] = {
      {"the environment's proxy", {}, tool, "The proxy cannot be reached"},
      {"no proxy", {"", std::nullopt, std::nullopt, std::nullopt}, tool, ""},
      {"a proxy of its own",
       {"http://127.0.0.1:3128", std::nullopt, std::nullopt, std::nullopt},
       tool,
       login},
      {"its no_proxy list",
       {"http://127.0.0.1:3128", sandbox::ArtifactHost(), std::nullopt, std::nullopt},
       tool,
       ""},
      {"the platform's trust store",
       {"", std::nullopt, std::nullopt, std::nullopt},
       other_url,
       "certificate"},
      {"a CA file of its own", {"", std::nullopt, other_ca_file, std::nullopt}, other_url, ""},
      {"a CA file in place of the platform's",
       {"", std::nullopt, other_ca_file, std::nullopt},
       tool,
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::Session session(c.settings);
    base::ScopedFd fd(
        open((folder_ + "/copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    std::string error;
    fetch::FetchOutcome outcome = session.FetchToFd(c.url, fd.get(), {}, nullptr, &error);
    EXPECT_EQ(outcome,
              c.cause.empty() ? fetch::FetchOutcome::kFetched : fetch::FetchOutcome::kNoConnection)
        << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    fetch::Response response;
    error.clear();
    outcome = session.Get(c.url, &response, &error);
    EXPECT_EQ(outcome,
              c.cause.empty() ? fetch::FetchOutcome::kFetched : fetch::FetchOutcome::kNoConnection)
        << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
  EXPECT_EQ(proxy.Requests(),
            (std::vector<std::string>(2, "CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1")));
}

// Where asked, a body whose length the answer announces must fit in the
// file system's free space before a byte of it is written; a body without
// one, or a download that does not ask, fills the disk, which is the same
// kind of failure.
TEST_F(Fetch, SpaceIsCheckedBeforeTheBodyWhereAsked) {
  const std::string small = folder_ + "/small";
  sandbox::SmallFileSystem file_system(small, "64k");
  if (!file_system.mounted()) GTEST_SKIP() << file_system.error();
  const std::string full = "Unable to store the download: No space left on device";
  struct statvfs st;
  ASSERT_EQ(statvfs(small.c_str(), &st), 0);
  const std::string free_bytes = std::to_string(st.f_bavail * st.f_frsize);
  const std::string past_bound = "bytes, the most the download may have";
  struct Case {
    const char* query;
    bool check_space;
    std::uint64_t max_size;
    fetch::FetchOutcome outcome;
    std::string error;  // "" for success
    bool refused_before_writing;
  } cases[] = {
      {"bytes=200000", true, 0, fetch::FetchOutcome::kNoSpace,
       "Not enough free space for the download: the answer announces 200000 bytes, the file "
       "system has " +
           free_bytes + " bytes free",
       true},
      // A body without a length stops where it passes the room it found.
      {"bytes=200000&chunked", true, 0, fetch::FetchOutcome::kNoSpace,
       "Not enough free space for the download: the answer, whose length was not announced, "
       "passed the " +
           free_bytes + " bytes the file system had free",
       false},
      {"bytes=200000", false, 0, fetch::FetchOutcome::kNoSpace, full, false},
      {"bytes=20000", true, 0, fetch::FetchOutcome::kFetched, "", false},
      // A body past the bound is refused, announced or not, room or not.
      {"bytes=20000", true, 10000, fetch::FetchOutcome::kFailed,
       "The answer announces 20000 bytes, more than 10000 " + past_bound, true},
      {"bytes=200000&chunked", false, 10000, fetch::FetchOutcome::kFailed,
       "The answer is longer than 10000 " + past_bound, false},
      {"bytes=20000", true, 20000, fetch::FetchOutcome::kFetched, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.check_space ? ", checked" : "") + ", bound " +
                 std::to_string(c.max_size));
    const std::string path = small + "/copy";
    base::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    fetch::FetchOptions options;
    options.check_space = c.check_space;
    options.max_size = c.max_size;
    fetch::Session session;
    std::string error;
    EXPECT_EQ(session.FetchToFd(kBase + "/sized?" + std::string(c.query), fd.get(), options,
                                nullptr, &error),
              c.outcome)
        << error;
    EXPECT_EQ(error, c.error);
    struct stat file;
    ASSERT_EQ(fstat(fd.get(), &file), 0);
    if (c.refused_before_writing) {
      EXPECT_EQ(file.st_size, 0);
    } else if (c.outcome == fetch::FetchOutcome::kFetched) {
      EXPECT_EQ(file.st_size, 20000);
    } else if (c.max_size != 0) {
      EXPECT_LE(static_cast<std::uint64_t>(file.st_size), c.max_size);
    } else {
      EXPECT_GT(file.st_size, 0);
    }
  }
}

}  // namespace
