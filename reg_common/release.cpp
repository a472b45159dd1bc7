// Controller version and release metadata: two HTTPS queries and the pick of
// the bundle address. Every failure is fatal.
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/escape.hpp"
#include "base/messages.hpp"
#include "fetch/fetch.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"
#include "reg_common/release_internal.hpp"

namespace reg_common {

using base::Fatal;
using base::FatalError;
namespace {

using nlohmann::json;

// The one fatal end without a message on standard output: the error record
// is all it writes.
[[noreturn]] void EndUnparsedMetadata() {
  LogError("Failed to parse json response from OXA");
  std::exit(1);
}

// Builds the value of a JSON text from the parser's events into a root that
// the caller owns, refusing an array or object that would open deeper than
// kMaxJsonDepth. A failed allocation leaves a whole, partly filled value
// behind.
struct AnswerBuilder {
  json* root;
  std::vector<json*> open;  // the arrays and objects being filled, innermost last
  json* member = nullptr;   // where the value of the open object's last key goes

  // Puts value where the next value goes and returns where it is now.
  json* Place(json&& value) {
    if (!open.empty() && open.back()->is_array()) {
      json::array_t& items = open.back()->get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    json* slot = open.empty() ? root : member;
    *slot = std::move(value);
    return slot;
  }
  bool Open(json&& container) {
    if (open.size() == kMaxJsonDepth) return false;
    open.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open.pop_back();
    return true;
  }

  bool Put(json&& value) {
    Place(std::move(value));
    return true;
  }

  // The parser's events; false stops the parse.
  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Put(value); }
  bool string(json::string_t& value) { return Put(std::move(value)); }
  bool binary(json::binary_t& value) { return Put(json::binary(std::move(value))); }
  bool start_object(size_t) { return Open(json::object()); }
  bool start_array(size_t) { return Open(json::array()); }
  bool key(json::string_t& name) {
    member = &open.back()->get_ref<json::object_t&>()[std::move(name)];
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const json::exception&) { return false; }
};

// The text at body["data"]["version"]; null when the shape differs.
const std::string* VersionField(const json& body) {
  if (!body.is_object()) return nullptr;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return nullptr;
  auto version = data->find("version");
  if (version == data->end() || !version->is_string()) return nullptr;
  return version->get_ptr<const std::string*>();
}

// The release record of the gateway's answer to version; every failure is
// fatal. Allocation failures are left to the caller.
ProductMetadata NetworkVersionMetadata(const std::string& version) {
  fetch::Response response;
  std::string error;
  fetch::GetOutcome outcome =
      fetch::HttpGet(QV_GATEWAY_BASE_URL "/core/v2/network-versions", {{"yultVersion", version}},
                     {"Accept: application/json"}, &response, &error);
  if (outcome != fetch::GetOutcome::kAnswered && outcome != fetch::GetOutcome::kTooLarge)
    FatalError("Unable to communicate with management gateway " QV_GATEWAY_BASE_URL ": " +
               base::EscapeControls(error));
  std::optional<json> answer;
  if (outcome == fetch::GetOutcome::kAnswered) answer = ParseAnswer(response.body);
  if (!answer) EndUnparsedMetadata();
  std::optional<json> record = NetworkVersionRecord(*answer);
  // Exact on purpose: a plain line, without the red prefix.
  if (!record) Fatal("Unable to find version in OXA");
  TakeApart(*answer);  // what is left of it besides the record
  return *std::move(record);
}

}  // namespace

std::optional<json> ParseAnswer(const std::string& text) {
  json value;
  std::optional<json> parsed;
  try {
    AnswerBuilder builder{&value, {}};
    builder.open.reserve(kMaxJsonDepth);
    if (json::sax_parse(text, &builder)) parsed = std::move(value);
  } catch (const std::bad_alloc&) {
    TakeApart(value);
  }
  return parsed;
}

// Leaves first, so that every value destroyed is empty or a scalar.
void TakeApart(json& value) {
  if (value.is_array()) {
    json::array_t& items = value.get_ref<json::array_t&>();
    while (!items.empty()) {
      TakeApart(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    json::object_t& members = value.get_ref<json::object_t&>();
    while (!members.empty()) {
      auto last = std::prev(members.end());
      TakeApart(last->second);
      members.erase(last);
    }
  }
}

std::optional<std::string> CutVersion(std::string_view reported) {
  size_t first = reported.find('v');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = reported.substr(first + 1);
  return std::string(rest.substr(0, rest.find('v')));
}

std::optional<json> NetworkVersionRecord(json& answer) {
  if (!answer.is_array() || answer.size() != 1) return std::nullopt;
  json& element = answer.front();
  if (!element.is_object()) return std::nullopt;
  auto record = element.find("jsonNode");
  if (record == element.end()) return std::nullopt;
  return std::move(*record);
}

std::string BundleKey(bool arm_machine, const std::string& key_name) {
  if (arm_machine && key_name == "yultBinaryBundleLinuxAMD64") return "yultBinaryBundleLinuxARM";
  return key_name;
}

std::optional<std::string> ControllerVersion(const std::string& body) {
  std::optional<json> answer = ParseAnswer(body);
  if (!answer) return std::nullopt;
  std::optional<std::string> version;
  try {
    if (const std::string* reported = VersionField(*answer)) version = CutVersion(*reported);
  } catch (const std::bad_alloc&) {
    version.reset();
  }
  TakeApart(*answer);
  return version;
}

std::optional<std::string> BundleAddress(const json& record, const std::string& key) {
  if (!record.is_object()) return std::nullopt;
  auto member = record.find(key);
  if (member == record.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// An allocation failure anywhere in the two queries ends them as an answer
// that cannot be read.
std::string get_yult_controller_version(const std::string& controller_url) {
  try {
    std::string url = controller_url + "/edge/v1/version";
    LogDebug("Attempting to access %s", {url});
    fetch::Response response;
    std::string error;
    fetch::GetOutcome outcome = fetch::HttpGet(url, {}, {}, &response, &error);
    // The messages name no cause; a record keeps it.
    auto keep_cause = [&error] {
      LogDebug("Controller query failed: %s", {base::EscapeControls(error)});
    };
    if (outcome != fetch::GetOutcome::kAnswered && outcome != fetch::GetOutcome::kTooLarge) {
      keep_cause();
      FatalError("Unable to communicate with controller");
    }
    LogDebug("HTTP Response STATUS CODE: %s", {std::to_string(response.status)});
    if (outcome == fetch::GetOutcome::kTooLarge) keep_cause();
    std::optional<std::string> version;
    if (outcome == fetch::GetOutcome::kAnswered) version = ControllerVersion(response.body);
    if (!version) FatalError("Unable to parse response from server");
    LogDebug("Found version %s", {*version});
    return *std::move(version);
  } catch (const std::bad_alloc&) {
    FatalError("Unable to parse response from server");
  }
}

ProductMetadata get_oxa_product_metadata(const std::string& version) {
  try {
    return NetworkVersionMetadata(version);
  } catch (const std::bad_alloc&) {
    EndUnparsedMetadata();
  }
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
