// The answer-reading rules of the controller version and release metadata
// operations: no network access, no messages.
#ifndef REG_COMMON_RELEASE_INTERNAL_HPP_
#define REG_COMMON_RELEASE_INTERNAL_HPP_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace reg_common {

// The JSON value of text; nothing when text is not JSON. Lets no exception
// out.
std::optional<nlohmann::json> ParseJson(std::string_view text);

// The version that a controller's answer body reports: the text at
// body["data"]["version"], cut by CutVersion. Nothing when the body is not
// JSON, holds no such text, or the text holds no "v".
std::optional<std::string> ControllerVersion(std::string_view body);

// The version a controller reports, cut at lower-case "v": the text between
// the first "v" and the next one (or the end). nullopt when reported holds
// no "v".
std::optional<std::string> CutVersion(std::string_view reported);

// The member "jsonNode" of the only element of the gateway's answer; nothing
// when the answer is not a one-element array of an object with that member.
std::optional<nlohmann::json> NetworkVersionRecord(const nlohmann::json& answer);

// The bundle key to read: "yultBinaryBundleLinuxAMD64" becomes
// "yultBinaryBundleLinuxARM" on ARM; every other key stays as given.
std::string BundleKey(bool arm_machine, const std::string& key_name);

// The text under key in a release record; nothing when the record is not an
// object or its member key is missing or no text.
std::optional<std::string> BundleAddress(const nlohmann::json& record, const std::string& key);

}  // namespace reg_common

#endif  // REG_COMMON_RELEASE_INTERNAL_HPP_
