// The library's part of the demonstration: examples/front_end run for real
// in the sandbox against a local controller, management gateway and
// artifact repository (HTTPS, certificates of the run's CA), on a veth
// adapter made for the demo, with the real ufw on a copy of its rules.
// systemd cannot run here: a stand-in systemctl records what it is asked.
#include "tests/demo_library.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "testing/archives.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace demo {
namespace {

const char kVersion[] = "0.27.5";
const char kBundlePath[] = "/bundles/yult-0.27.5.tar.gz";
const char kLoginMessagePath[] = "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
const char kSystemctlLog[] = "/systemctl.log";

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Runs a shell command line and shows its output indented.
void Show(const std::string& title, const std::string& command_line) {
  Say(title);
  child::Outcome outcome = child::Exec({"/bin/sh", "-c", command_line + " 2>&1 | sed 's/^/    /'"});
  std::fputs(outcome.out.c_str(), stdout);
  std::fflush(stdout);
}

std::string Bundle() {
  return archives::Build({
      archives::File("yult-0.27.5/yult", "#!/bin/sh\necho yult 0.27.5\n", 0755),
      archives::File("yult-0.27.5/yult-router", "#!/bin/sh\necho yult-router 0.27.5\n", 0755),
      archives::File("yult-0.27.5/yult-tunnel", "#!/bin/sh\necho yult-tunnel 0.27.5\n", 0750),
      archives::File("yult-0.27.5/README", "not extracted\n", 0644),
  });
}

struct Servers {
  std::unique_ptr<HttpsServer> controller, gateway, repository;
};

Servers StartServers() {
  Servers s;
  s.controller = std::make_unique<HttpsServer>(sandbox::kControllerIp, sandbox::kControllerHost);
  s.controller->http().Get("/edge/v1/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"version":"v0.27.5"}})", "application/json");
  });
  s.gateway = std::make_unique<HttpsServer>(sandbox::kGatewayIp, sandbox::GatewayHost());
  s.gateway->http().Get(
      "/core/v2/network-versions", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("yultVersion") != kVersion) {
          res.set_content("[]", "application/json");
          return;
        }
        std::string bundle = std::string(QV_ARTIFACT_BASE_URL) + kBundlePath;
        res.set_content(R"([{"jsonNode":{"yultBinaryBundleLinuxAMD64":")" + bundle +
                            R"(","yultBinaryBundleLinuxARM":")" + bundle + R"("}}])",
                        "application/json");
      });
  s.repository = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  const std::string bundle = Bundle();
  s.repository->http().Get(kBundlePath, [bundle](const httplib::Request&, httplib::Response& res) {
    res.set_content(bundle, "application/gzip");
  });
  s.repository->http().Get(kLoginMessagePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("#!/bin/sh\necho 'This host is part of a Yult overlay network.'\n",
                    "text/x-shellscript");
  });
  s.controller->Start();
  s.gateway->Start();
  s.repository->Start();
  return s;
}

// One veth adapter with one address, its peer in a second namespace so
// that it is not an adapter of this one.
bool MakeAdapter() {
  return sandbox::Shell(
             "ip netns add demo-peer && "
             "ip link add yult0 type veth peer name yult0-peer netns demo-peer && "
             "ip link set yult0 addrgenmode none && "
             "ip addr add 192.0.2.57/24 dev yult0 && ip link set yult0 up") == 0;
}

// ufw reads its rules from a copy of /etc/ufw; as a mapped root (a user
// namespace) the rule files, root's own and mode 0640, cannot be read.
bool UfwUsable() {
  sandbox::Overlay("/etc/ufw");
  return sandbox::ReadFile("/etc/ufw/user.rules").size() > 0;
}

void StandInSystemctl() {
  sandbox::Overlay("/usr/lib/systemd");
  sandbox::InstallCommand("systemctl", "#!/bin/sh\necho \"systemctl $*\" >>" + sandbox::Scratch() +
                                           kSystemctlLog + "\nexit 0\n");
}

}  // namespace

int RunLibraryDemo(const std::string& front_end_path) {
  Say("=== reg_common at work: examples/front_end ===");
  Servers servers = StartServers();
  Say("Controller https://" + std::string(sandbox::kControllerHost) + " on " +
      sandbox::kControllerIp + ":443, management gateway " QV_GATEWAY_BASE_URL " on " +
      sandbox::kGatewayIp + ":443, artifact repository " QV_ARTIFACT_BASE_URL " on " +
      sandbox::kArtifactIp + ":443");
  if (!MakeAdapter()) {
    Say("cannot make the demo's veth adapter");
    return 1;
  }
  Say("Adapter yult0 (veth) with 192.0.2.57/24, the only one besides lo");
  sandbox::Shell("mkdir -p /opt/quorvane/yult/yult-router");
  Say("/opt/quorvane/yult/yult-router/ exists and yult-tunnel/ does not: of the bundle's programs "
      "yult and yult-router are extracted, yult-tunnel is not");
  const bool ufw = UfwUsable();
  StandInSystemctl();
  Say("Stand-ins: systemctl (systemd cannot run in the sandbox) records its arguments; " +
      std::string(
          ufw ? "ufw is the real one, on a copy of /etc/ufw"
              : "ufw is the real one, on a copy of /etc/ufw whose rule files are root's "
                "only: the firewall step runs it all the same, and it stores no rule here"));
  Say("");

  std::vector<std::string> argv{front_end_path, "https://" + std::string(sandbox::kControllerHost)};
  Say("# front_end https://" + std::string(sandbox::kControllerHost));
  child::Outcome outcome = child::Exec(argv);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stdout);
  Say("[exit status " + std::to_string(outcome.status) + "]");
  Say("");

  Show("Files in /opt/quorvane/yult/ (mode, owner and group ids, size, time from the archive):",
       "ls -lnR /opt/quorvane/yult");
  Show("The login-message script:", "ls -ln /etc/profile.d/qv_login_msg.sh");
  if (ufw) Show("ufw show added:", "ufw show added");
  Show("The resolved drop-in it wrote:", "cat /usr/lib/systemd/resolved.conf.d/01-quorvane.conf");
  Show("The commands it ran through systemctl:", "cat " + sandbox::Scratch() + kSystemctlLog);
  return outcome.status;
}

}  // namespace demo
