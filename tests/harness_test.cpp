// The sandbox itself: fixed folders are private, the trust store holds the
// run's CA, and the base-address hosts answer over HTTPS on loopback from
// servers in processes of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/config.hpp"
#include "fetch/fetch.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

// The trust store is compared whole, so a CA beside the run's own would fail the test as well.
TEST(Harness, FixedFoldersAreScratch) {
  struct stat st;
  // ASSERT, since a failed stat leaves st unset and the checks below would read it.
  ASSERT_EQ(stat("/opt/quorvane", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(sandbox::ReadFile("/etc/ssl/certs/ca-certificates.crt"), sandbox::Ca().cert_pem);
}

TEST(Harness, HttpsOnLoopbackVerifiesAgainstTheRunsCa) {
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  server.Start();
  fetch::Response response;
  std::string error;
  EXPECT_EQ(fetch::HttpGet(std::string(QV_ARTIFACT_BASE_URL) + "/hello", {}, {}, &response, &error),
            fetch::GetOutcome::kAnswered)
      << error;
  // kAnswered says only that an answer came (the /none request further down gets it with a 404),
  // so the status is checked apart.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hi");
}

// The number of threads of the test program.
int Threads() {
  std::string status = sandbox::ReadFile("/proc/self/status");
  // Skips the 8 characters of "Threads:"; stoi then passes over the tab and stops at the line end,
  // so "Threads:\t1" gives 1.
  return std::stoi(status.substr(status.find("Threads:") + 8));
}

TEST(Harness, ServerAnswersFromItsOwnProcessAndReportsEachRequest) {
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get("/pid", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(getpid()), "text/plain");
  });
  server.Start();
  // A count above 1 would mean that a thread of the server lives in the test program.
  EXPECT_EQ(Threads(), 1);
  EXPECT_EQ(server.requests(), 0);
  fetch::Response response;
  std::string error;
  // The repeated name and the blank test the query's order and coding; the tab and the backslash
  // must reach the server unchanged.
  ASSERT_EQ(fetch::HttpGet(std::string(QV_ARTIFACT_BASE_URL) + "/pid", {{"a", "b c"}, {"a", "2"}},
                           {"X-Extra: tab\tand \\"}, &response, &error),
            fetch::GetOutcome::kAnswered)
      << error;
  EXPECT_NE(response.body, std::to_string(getpid()));
  EXPECT_EQ(fetch::HttpGet(std::string(QV_ARTIFACT_BASE_URL) + "/none", {}, {}, &response, &error),
            fetch::GetOutcome::kAnswered);
  EXPECT_EQ(response.status, 404);

  ASSERT_EQ(server.requests(), 2);
  const HttpsServer::Request& first = server.Received()[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/pid");
  // target keeps the query as sent, params holds the decoded values, and Param() gives the first
  // of the two.
  EXPECT_EQ(first.target, "/pid?a=b%20c&a=2");
  EXPECT_EQ(first.params.count("a"), 2u);
  EXPECT_EQ(first.Param("a"), "b c");
  // Sent as X-Extra and looked up in lower case: the case of a header name does not matter.
  EXPECT_EQ(first.Header("x-extra"), "tab\tand \\");
  EXPECT_EQ(first.Header("Host"), sandbox::ArtifactHost());
  EXPECT_EQ(server.Received()[1].path, "/none");
}

TEST(Harness, OtherUserHasItsOwnId) {
  // Mode 0755 lets a user other than the file's owner read the script.
  sandbox::WriteFile(sandbox::Scratch() + "/id.sh", "#!/bin/sh\nid -u\n", 0755);
  child::Options options;
  options.as_other_user = true;
  child::Outcome outcome = child::Exec({"/bin/sh", sandbox::Scratch() + "/id.sh"}, options);
  EXPECT_EQ(outcome.out, "1000\n") << outcome.err;
}
