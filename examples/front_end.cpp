// front_end: walks the two chains of a registration front end with the
// library's operations, printing one line for each step.
//
//   front_end CONTROLLER_URL [RULE_PORT]        (rule port 443 by default)
//
// The release chain: the controller's version, the release record of that
// version from the management gateway, the bundle address for this machine,
// the bundle downloaded and extracted into /opt/quorvane/yult/, and the
// login-message script refreshed. The host chain: the adapter checks, the
// controller's reachability and certificate, the local network's firewall
// rule through ufw, and DNS pointed at the adapter's address.
//
// Run as root. An operation that cannot go on ends the program with its own
// message and status 1; a bad command line gives status 2.
#include <reg_common.hpp>

#include <cstdio>
#include <string>

namespace {

void Step(const std::string& text) {
  std::printf("== %s\n", text.c_str());
  std::fflush(stdout);
}

// The host part of an https:// address: what the certificate must name.
std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

void ReleaseChain(const std::string& controller_url) {
  std::string version = reg_common::get_yult_controller_version(controller_url);
  Step("controller version: " + version);
  reg_common::ProductMetadata record = reg_common::get_oxa_product_metadata(version);
  Step("release record of " + version +
       " from the management gateway: " + std::to_string(record.size()) + " entries");
  bool arm = reg_common::arm_check();
  std::string bundle = reg_common::parse_metadata(record, arm, "yultBinaryBundleLinuxAMD64");
  Step(std::string("bundle address for this ") + (arm ? "ARM" : "non-ARM") + " machine: " + bundle);
  reg_common::create_directory("/opt/quorvane/yult");
  reg_common::download_bundle(bundle);
  Step("bundle extracted into /opt/quorvane/yult/");
  reg_common::download_qvhelp();
  Step("login-message script refreshed: /etc/profile.d/qv_login_msg.sh");
}

void HostChain(const std::string& controller_url, const std::string& rule_port) {
  reg_common::adapter_count_check("tunnel");
  Step("adapter count check passed: one adapter besides lo");
  auto [ip, adapter, prefix] = reg_common::tunnler_adapter_check();
  Step("adapter " + adapter + ": " + ip + "/" + std::to_string(prefix) +
       (reg_common::ip_check(ip) ? " (an IPv4 address)" : " (not IPv4)"));
  std::string host = HostOf(controller_url);
  bool reachable = reg_common::check_host(host, "443");
  Step("controller " + host + " port 443: " + (reachable ? "reachable" : "not reachable"));
  reg_common::check_controller_certificate(host);
  Step("controller certificate names " + host);
  reg_common::ufw_add_rules(ip, prefix, rule_port, "tcp", "local");
  Step("ufw asked to allow port " + rule_port + " from the local network");
  reg_common::dns_setup(ip);
  Step("DNS pointed at " + ip);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: front_end CONTROLLER_URL [RULE_PORT]\n", stderr);
    return 2;
  }
  const std::string controller_url = argv[1];
  const std::string rule_port = argc == 3 ? argv[2] : "443";
  reg_common::root_check();
  reg_common::ufw_check();
  Step("running as root, ufw present");
  ReleaseChain(controller_url);
  HostChain(controller_url, rule_port);
  return 0;
}
