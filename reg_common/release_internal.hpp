// The answer-reading rules of the controller version and release metadata
// operations: no network access, no messages (pure).
#ifndef REG_COMMON_RELEASE_INTERNAL_HPP_
#define REG_COMMON_RELEASE_INTERNAL_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace reg_common {

// The deepest nesting of arrays and objects an answer may have. Real answers
// are three or four levels deep; the JSON library copies, compares and
// prints values recursively, one stack frame per level, so an answer nested
// thousands of levels deep would overflow the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The JSON value of an answer. Nothing when text is not JSON, when it opens
// an array or object deeper than kMaxJsonDepth (refused as it opens, so no
// deeper value is ever built), or when its value does not fit in memory.
// Nothing in it recurses deeper than kMaxJsonDepth; it lets no exception out.
std::optional<nlohmann::json> ParseAnswer(const std::string& text);

// Empties value from its leaves up, freeing it without allocating: the JSON
// library's destructor allocates room for a container's children, which
// fails once memory has run out. Recurses as deep as value is nested.
void TakeApart(nlohmann::json& value);

// The version a controller reports, cut at lower-case "v": the text between
// the first "v" and the next one (or the end). nullopt when reported holds
// no "v".
std::optional<std::string> CutVersion(std::string_view reported);

// The member "jsonNode" of the only element of the gateway's answer, moved
// out of answer; nothing (answer untouched) when the answer is not a
// one-element array of an object with that member.
std::optional<nlohmann::json> NetworkVersionRecord(nlohmann::json& answer);

// The version a controller's answer body reports: the text at
// body["data"]["version"], cut by CutVersion. Nothing when the body cannot
// be read (ParseAnswer), holds no such text, or the text holds no "v".
std::optional<std::string> ControllerVersion(const std::string& body);

// The bundle address under key in a release record; nothing when the record
// is no object or the member is missing or no text.
std::optional<std::string> BundleAddress(const nlohmann::json& record, const std::string& key);

// The bundle key to read: "yultBinaryBundleLinuxAMD64" becomes
// "yultBinaryBundleLinuxARM" on ARM; every other key stays as given.
std::string BundleKey(bool arm_machine, const std::string& key_name);

}  // namespace reg_common

#endif  // REG_COMMON_RELEASE_INTERNAL_HPP_
