// The controller's version answer: any body as get_yult_controller_version
// reads it (JSON, data.version, the cut at "v"), and the cut rule on the raw
// text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reg_common/release_internal.hpp"
#include "tests/fuzz/require.hpp"

namespace {

using fuzz::Require;

// What CutVersion must give for reported: the text between its first "v"
// and the next one (or the end), and nothing without a "v".
void CheckCut(std::string_view reported, const std::optional<std::string>& cut) {
  size_t first = reported.find('v');
  Require(cut.has_value() == (first != std::string_view::npos), "a cut exactly when a v is there");
  if (!cut) return;
  Require(cut->find('v') == std::string::npos, "a cut version holds no v");
  std::string_view after = reported.substr(first + 1);
  Require(after.substr(0, cut->size()) == *cut, "the cut follows the first v");
  Require(cut->size() == after.size() || after[cut->size()] == 'v',
          "the cut ends at the next v or the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckCut(body, reg_common::CutVersion(body));

  std::optional<std::string> version = reg_common::ControllerVersion(std::string(body));
  if (!version) return 0;
  std::optional<nlohmann::json> answer = reg_common::ParseAnswer(std::string(body));
  Require(answer.has_value(), "a version only from a JSON body");
  const nlohmann::json& reported = answer->at("data").at("version");
  Require(reported.is_string(), "the version comes from a text");
  CheckCut(reported.get_ref<const std::string&>(), version);
  return 0;
}
