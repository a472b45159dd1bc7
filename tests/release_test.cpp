// Controller version, release metadata and the bundle address, against real
// HTTPS servers for "controller.test" and the gateway host on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "reg_common.hpp"
#include "reg_common/release_internal.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"

namespace {

using nlohmann::json;
using Records = std::vector<std::string>;

const std::string kRed = "\x1b[0;31mERROR:\x1b[0m ";
const std::string kControllerUrl = "https://controller.test";
const std::string kVersionAddress = kControllerUrl + "/edge/v1/version";

// A server that answers every GET of path with status and body.
std::unique_ptr<HttpsServer> Serve(const char* ip, const std::string& host, const std::string& path,
                                   int status, const std::string& body,
                                   const std::string& type = "application/json") {
  auto server = std::make_unique<HttpsServer>(ip, host);
  server->http().Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
  server->Start();
  return server;
}

std::unique_ptr<HttpsServer> Controller(int status, const std::string& body,
                                        const std::string& type = "application/json") {
  return Serve(sandbox::kControllerIp, sandbox::kControllerHost, "/edge/v1/version", status, body,
               type);
}

std::unique_ptr<HttpsServer> Gateway(const std::string& body) {
  return Serve(sandbox::kGatewayIp, sandbox::GatewayHost(), "/core/v2/network-versions", 200,
               body);
}

class ReleaseTest : public testing::Test {
 protected:
  void SetUp() override { records::Capture(); }
};

// ---- get_yult_controller_version ---------------------------------------------

TEST(CutVersion, CutsAtLowerCaseV) {
  struct Case {
    const char* reported;
    const char* cut;
  } cases[] = {
      {"v0.27.5", "0.27.5"}, {"v1.2v3", "1.2"}, {"build v2.0", "2.0"},
      {"V9v1", "1"},         {"v", ""},         {"1.2v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    auto cut = reg_common::CutVersion(c.reported);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, c.cut);
  }
  EXPECT_FALSE(reg_common::CutVersion("1.2.3").has_value());
  EXPECT_FALSE(reg_common::CutVersion("V1.2").has_value());
}

TEST_F(ReleaseTest, ControllerVersionIsCut) {
  for (const char* reported : {"v0.27.5", "v1.2v3", "build v2.0"}) {
    SCOPED_TRACE(reported);
    json body = {{"data", {{"version", reported}, {"build", 7}}}};
    auto server = Controller(200, body.dump());
    std::string expected = *reg_common::CutVersion(reported);
    EXPECT_EQ(reg_common::get_yult_controller_version(kControllerUrl), expected);
    EXPECT_EQ(records::Take(),
              (Records{"DEBUG:Attempting to access " + kVersionAddress,
                       "DEBUG:HTTP Response STATUS CODE: 200", "DEBUG:Found version " + expected}));
  }
}

TEST_F(ReleaseTest, ControllerErrorStatusWithJsonStillGivesVersion) {
  auto server = Controller(404, R"({"data":{"version":"v3.1.4"}})");
  EXPECT_EQ(reg_common::get_yult_controller_version(kControllerUrl), "3.1.4");
  EXPECT_EQ(records::Take()[1], "DEBUG:HTTP Response STATUS CODE: 404");
}

TEST_F(ReleaseTest, ControllerAddressIsJoinedAsText) {
  HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"version":"v1"}})", "application/json");
  });
  server.Start();
  EXPECT_EQ(reg_common::get_yult_controller_version("https://controller.test:443/api"), "1");
  ASSERT_EQ(server.requests(), 1);
  EXPECT_EQ(server.Received()[0].target, "/api/edge/v1/version");
}

TEST_F(ReleaseTest, ControllerAnswerThatCannotBeReadIsFatal) {
  struct Case {
    const char* what;
    std::string body;
    const char* type;
  } cases[] = {
      {"empty body", "", "application/json"},
      {"HTML page", "<html><body>Bad gateway</body></html>", "text/html"},
      {"no data", R"({"version":"v1.0"})", "application/json"},
      {"no version", R"({"data":{}})", "application/json"},
      {"data not an object", R"({"data":"v1.0"})", "application/json"},
      {"version not a text", R"({"data":{"version":1.5}})", "application/json"},
      {"version without v", R"({"data":{"version":"1.5"}})", "application/json"},
      {"an array", R"([{"data":{"version":"v1.0"}}])", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Controller(200, c.body, c.type);
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kRed + "Unable to parse response from server\n");
    EXPECT_EQ(outcome.err, "DEBUG:Attempting to access " + kVersionAddress +
                               "\nDEBUG:HTTP Response STATUS CODE: 200\n");
  }
}

TEST_F(ReleaseTest, ControllerThatCannotBeReachedIsFatal) {
  std::string unreachable = kRed + "Unable to communicate with controller\n";
  {
    SCOPED_TRACE("no listener");
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    EXPECT_EQ(outcome.err, "DEBUG:Attempting to access " + kVersionAddress + "\n");
  }
  {
    SCOPED_TRACE("certificate by another CA");
    certs::CertFields fields;
    fields.common_name = sandbox::kControllerHost;
    fields.dns_names = {sandbox::kControllerHost};
    HttpsServer server(sandbox::kControllerIp, certs::MakeCert(nullptr, fields));
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"version":"v1"}})", "application/json");
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    EXPECT_EQ(server.requests(), 0);
  }
  {
    SCOPED_TRACE("endless redirects");
    HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://controller.test/edge/v1/version");
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
  }
  {
    SCOPED_TRACE("body cut off");
    HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("{\"data\"", 7);
                                 return false;
                               });
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
  }
  {
    SCOPED_TRACE("address the client refuses");
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version("http://controller.test"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
  }
}

// ---- get_oxa_product_metadata ------------------------------------------------

TEST_F(ReleaseTest, MetadataQuerySendsEncodedVersionAndAccept) {
  HttpsServer server(sandbox::kGatewayIp, sandbox::GatewayHost());
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":4,"jsonNode":{"yultBinaryBundleLinuxAMD64":"https://a/b.tgz"}}])",
                    "application/json");
  });
  server.Start();
  std::string version = "1.2 beta&x=y/\xc3\xa9#";
  json metadata = reg_common::get_oxa_product_metadata(version);
  EXPECT_EQ(metadata, json({{"yultBinaryBundleLinuxAMD64", "https://a/b.tgz"}}));
  ASSERT_EQ(server.requests(), 1);
  const HttpsServer::Request& seen = server.Received()[0];
  EXPECT_EQ(seen.path, "/core/v2/network-versions");
  EXPECT_EQ(seen.target, "/core/v2/network-versions?yultVersion=1.2%20beta%26x%3Dy%2F%C3%A9%23");
  EXPECT_EQ(seen.Param("yultVersion"), version);
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(records::Take(), Records{});
}

TEST_F(ReleaseTest, MetadataOfUnexpectedShapeIsFatal) {
  const char* bodies[] = {
      "[]",
      R"([{"jsonNode":{"a":"1"}},{"jsonNode":{"a":"2"}}])",
      R"({"jsonNode":{"a":"1"},"other":2})",
      R"({"jsonNode":{"a":"1"}})",
      R"("text")",
      "42",
      "null",
      "true",
      R"([{"other":{"a":"1"}}])",
      R"(["jsonNode"])",
      "[null]",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto server = Gateway(body);
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Unable to find version in OXA\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(ReleaseTest, MetadataThatIsNotJsonOnlyLeavesTheErrorRecord) {
  for (const char* body : {"<html>gateway error</html>", "", "[{\"jsonNode\":"}) {
    SCOPED_TRACE(body);
    auto server = Gateway(body);
    child::Outcome outcome = child::Run([] {
      records::UseDefault();
      reg_common::get_oxa_product_metadata("1.0");
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "ERROR:root:Failed to parse json response from OXA\n");
  }
}

TEST_F(ReleaseTest, GatewayThatCannotBeReachedIsFatal) {
  std::string prefix = kRed + "Unable to communicate with management gateway " +
                       QV_GATEWAY_BASE_URL + ": ";
  {
    SCOPED_TRACE("no listener");
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.rfind(prefix, 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  {
    SCOPED_TRACE("certificate by another CA");
    certs::CertFields fields;
    fields.common_name = sandbox::GatewayHost();
    fields.dns_names = {sandbox::GatewayHost()};
    HttpsServer server(sandbox::kGatewayIp, certs::MakeCert(nullptr, fields));
    server.Start();
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.rfind(prefix, 0), 0u) << outcome.out;
  }
}

// ---- parse_metadata ------------------------------------------------------------

TEST_F(ReleaseTest, BundleKeyFollowsTheArmFlag) {
  json metadata = {{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"},
                   {"yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
                   {"yultBinaryBundleWindows", "https://x/win.zip"}};
  struct Case {
    bool arm;
    const char* key;
    const char* url;
  } cases[] = {
      {true, "yultBinaryBundleLinuxAMD64", "https://x/arm.tgz"},
      {false, "yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"},
      {false, "yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
      {true, "yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
      {true, "yultBinaryBundleWindows", "https://x/win.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.arm ? " on ARM" : " on x86"));
    EXPECT_EQ(reg_common::parse_metadata(metadata, c.arm, c.key), c.url);
    EXPECT_EQ(records::Take(), Records{std::string("DEBUG:Download URL: ") + c.url});
  }
}

TEST_F(ReleaseTest, MissingBundleKeyIsFatal) {
  struct Case {
    json metadata;
    bool arm;
    const char* key;
  } cases[] = {
      {{{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"}}, true,
       "yultBinaryBundleLinuxARM"},
      {{{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"}}, true,
       "yultBinaryBundleLinuxAMD64"},
      {{{"yultBinaryBundleLinuxARM", 5}}, false, "yultBinaryBundleLinuxARM"},
      {json(nullptr), false, "yultBinaryBundleLinuxARM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    child::Outcome outcome =
        records::InChild([&] { reg_common::parse_metadata(c.metadata, c.arm, c.key); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              kRed + "No bundle address in the release metadata under yultBinaryBundleLinuxARM\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// The chain from controller to bundle address, as the front end runs it.
TEST_F(ReleaseTest, ChainGivesTheBundleAddress) {
  auto controller = Controller(200, R"({"data":{"version":"v0.27.5"}})");
  HttpsServer gateway(sandbox::kGatewayIp, sandbox::GatewayHost());
  gateway.http().Get("/core/v2/network-versions",
                     [](const httplib::Request& req, httplib::Response& res) {
                       json node = {{"yultBinaryBundleLinuxAMD64",
                                     "https://x/" + req.get_param_value("yultVersion") + ".tgz"}};
                       res.set_content(json::array({{{"jsonNode", node}}}).dump(),
                                       "application/json");
                     });
  gateway.Start();
  std::string version = reg_common::get_yult_controller_version(kControllerUrl);
  json metadata = reg_common::get_oxa_product_metadata(version);
  EXPECT_EQ(reg_common::parse_metadata(metadata, false, "yultBinaryBundleLinuxAMD64"),
            "https://x/0.27.5.tgz");
}

}  // namespace
