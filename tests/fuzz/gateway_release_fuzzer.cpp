// The gateway's release answer: any body as get_oxa_product_metadata reads
// it (JSON, the one element's "jsonNode"), then the bundle address picks of
// parse_metadata for both machine kinds and every key the record holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reg_common/release_internal.hpp"
#include "tests/fuzz/require.hpp"

namespace {

using fuzz::Require;
using nlohmann::json;

void CheckAddress(const json& record, const std::string& key) {
  std::optional<std::string> address = reg_common::BundleAddress(record, key);
  bool text_there = record.is_object() && record.contains(key) && record.at(key).is_string();
  Require(address.has_value() == text_there, "an address exactly when a text is under the key");
  if (address)
    Require(*address == record.at(key).get_ref<const std::string&>(),
            "the address is the text under the key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<json> answer = reg_common::ParseAnswer(std::string(body));
  if (!answer) return 0;
  // ParseAnswer refuses anything nested deeper than kMaxJsonDepth, so the
  // copy kept for the comparison recurses no deeper than that.
  const json parsed = *answer;
  std::optional<json> record = reg_common::NetworkVersionRecord(*answer);
  Require(record.has_value() == (parsed.is_array() && parsed.size() == 1 &&
                                 parsed.front().is_object() && parsed.front().contains("jsonNode")),
          "a record exactly from a one-element array of an object with jsonNode");
  if (!record) return 0;
  Require(*record == parsed.front().at("jsonNode"), "the record is the element's jsonNode");

  for (const char* key : {"yultBinaryBundleLinuxAMD64", "yultBinaryBundleLinuxARM", ""}) {
    for (bool arm : {false, true}) {
      std::string chosen = reg_common::BundleKey(arm, key);
      bool renamed = arm && std::string_view(key) == "yultBinaryBundleLinuxAMD64";
      Require(chosen == (renamed ? "yultBinaryBundleLinuxARM" : key),
              "only the AMD64 key on ARM is renamed");
      CheckAddress(*record, chosen);
    }
  }
  if (record->is_object())
    for (const auto& member : record->items()) CheckAddress(*record, member.key());
  return 0;
}
