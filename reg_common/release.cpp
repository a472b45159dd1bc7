// Controller version and release metadata: two HTTPS queries and the pick of
// the bundle address. Every failure is fatal.
#include <cstdlib>
#include <string>

#include "base/config.hpp"
#include "base/messages.hpp"
#include "fetch/fetch.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"
#include "reg_common/release_internal.hpp"

namespace reg_common {

using base::Fatal;
using base::FatalError;
using nlohmann::json;
namespace {

// The text at body["data"]["version"]; nothing when the shape differs.
std::optional<std::string> VersionField(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return std::nullopt;
  auto version = data->find("version");
  if (version == data->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace

std::optional<json> ParseJson(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> ControllerVersion(std::string_view body) {
  std::optional<json> answer = ParseJson(body);
  if (!answer) return std::nullopt;
  std::optional<std::string> reported = VersionField(*answer);
  if (!reported) return std::nullopt;
  return CutVersion(*reported);
}

std::optional<std::string> CutVersion(std::string_view reported) {
  size_t first = reported.find('v');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = reported.substr(first + 1);
  return std::string(rest.substr(0, rest.find('v')));
}

std::optional<json> NetworkVersionRecord(const json& answer) {
  if (!answer.is_array() || answer.size() != 1) return std::nullopt;
  const json& element = answer.front();
  if (!element.is_object()) return std::nullopt;
  auto record = element.find("jsonNode");
  if (record == element.end()) return std::nullopt;
  return *record;
}

std::string BundleKey(bool arm_machine, const std::string& key_name) {
  if (arm_machine && key_name == "yultBinaryBundleLinuxAMD64") return "yultBinaryBundleLinuxARM";
  return key_name;
}

std::optional<std::string> BundleAddress(const json& record, const std::string& key) {
  if (!record.is_object()) return std::nullopt;
  auto member = record.find(key);
  if (member == record.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string get_yult_controller_version(const std::string& controller_url) {
  std::string url = controller_url + "/edge/v1/version";
  LogDebug("Attempting to access %s", {url});
  fetch::Response response;
  std::string error;
  if (!fetch::HttpGet(url, {}, {}, &response, &error))
    FatalError("Unable to communicate with controller");
  LogDebug("HTTP Response STATUS CODE: %s", {std::to_string(response.status)});
  std::optional<std::string> version = ControllerVersion(response.body);
  if (!version) FatalError("Unable to parse response from server");
  LogDebug("Found version %s", {*version});
  return *version;
}

ProductMetadata get_oxa_product_metadata(const std::string& version) {
  fetch::Response response;
  std::string error;
  if (!fetch::HttpGet(QV_GATEWAY_BASE_URL "/core/v2/network-versions", {{"yultVersion", version}},
                      {"Accept: application/json"}, &response, &error))
    FatalError("Unable to communicate with management gateway " QV_GATEWAY_BASE_URL ": " + error);
  std::optional<json> answer = ParseJson(response.body);
  if (!answer) {
    // The one fatal end without a message on standard output: the error
    // record is all it writes.
    LogError("Failed to parse json response from OXA");
    std::exit(1);
  }
  std::optional<json> record = NetworkVersionRecord(*answer);
  // Exact on purpose: a plain line, without the red prefix.
  if (!record) Fatal("Unable to find version in OXA");
  return *std::move(record);
}

std::string parse_metadata(const ProductMetadata& product_metadata, bool arm_machine,
                           const std::string& key_name) {
  std::string key = BundleKey(arm_machine, key_name);
  std::optional<std::string> url = BundleAddress(product_metadata, key);
  if (!url) FatalError("No bundle address in the release metadata under " + key);
  LogDebug("Download URL: %s", {*url});
  return *url;
}

}  // namespace reg_common
