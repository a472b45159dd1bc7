// The release record's parse: any bytes are refused with a cause or give a
// record that the publisher's form writes back as a record of at most 4096
// bytes, read again as the same record; and the rollout bucket of its salt
// lies in 0 to 9999.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fetch/release_record.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string text(reinterpret_cast<const char*>(data), size);
  fetch::ReleaseRecord record;
  std::string error;
  if (!fetch::ParseReleaseRecord(text, &record, &error)) {
    Require(!error.empty(), "a refusal has a cause");
    return 0;
  }
  Require(text.size() <= fetch::kMaxReleaseRecordSize, "a record is at most 4096 bytes");
  Require(record.sequence >= 1, "the sequence is at least 1");
  Require(record.expires > record.issued, "a record expires after it is issued");
  std::string written = fetch::FormatReleaseRecord(record);
  Require(written.size() <= text.size(), "the written form drops only unknown lines");
  fetch::ReleaseRecord again;
  Require(fetch::ParseReleaseRecord(written, &again, &error), "the written form parses");
  Require(fetch::FormatReleaseRecord(again) == written, "the written form reads back the same");
  if (record.rollout) {
    std::optional<int> bucket = fetch::RolloutBucket(record.rollout->salt, fetch::HostId{});
    Require(bucket && *bucket >= 0 && *bucket < fetch::kFullRollout, "a bucket is 0 to 9999");
  }
  return 0;
}
