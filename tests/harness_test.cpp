// The sandbox itself: fixed folders are private, the trust store holds the
// run's CA, and the base-address hosts answer over HTTPS on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config.hpp"
#include "fetch/fetch.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

TEST(Harness, FixedFoldersAreScratch) {
  struct stat st;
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
  EXPECT_TRUE(fetch::HttpGet(std::string(QV_ARTIFACT_BASE_URL) + "/hello", {}, {}, &response,
                             &error))
      << error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hi");
}

TEST(Harness, OtherUserHasItsOwnId) {
  sandbox::WriteFile(sandbox::Scratch() + "/id.sh", "#!/bin/sh\nid -u\n", 0755);
  child::Options options;
  options.as_other_user = true;
  child::Outcome outcome = child::Exec({"/bin/sh", sandbox::Scratch() + "/id.sh"}, options);
  EXPECT_EQ(outcome.out, "1000\n") << outcome.err;
}
