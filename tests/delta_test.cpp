// The delta reader against real zstd frames, made by the publisher's
// libzstd calls and by Debian's zstd program: a delta used, and each fault
// refused with its cause before a byte past the record's size is written;
// the publisher's deltas read back by the zstd program.
#include "fetch/delta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "fetch/sha256.hpp"
#include "publish/make_delta.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "tests/delta_support.hpp"

namespace {

constexpr const char* kZstd = "/usr/bin/zstd";
using delta_support::Changed;
using delta_support::Frame;
using delta_support::Noise;

std::string Sha256Text(const std::string& bytes) {
  fetch::Sha256Digest digest;
  std::string error;
  EXPECT_TRUE(fetch::Sha256Of(bytes, &digest, &error)) << error;
  return base::HexText(digest.data(), digest.size());
}

std::string Path(const std::string& name) { return sandbox::Scratch() + "/delta-" + name; }

base::ScopedFd OpenWritten(const std::string& name, const std::string& content) {
  sandbox::WriteFile(Path(name), content);
  base::ScopedFd fd(::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << name;
  return fd;
}

// The record of build with a line for delta from copy.
fetch::ReleaseRecord RecordOf(const std::string& build, const std::string& copy,
                              const std::string& delta) {
  fetch::ReleaseRecord record;
  record.sha256 = Sha256Text(build);
  record.size = build.size();
  record.deltas.push_back({Sha256Text(copy), Sha256Text(delta), delta.size()});
  return record;
}

struct Applied {
  bool ok = false;
  std::string cause;
  std::string result;  // what the output file holds afterwards
};

// ApplyDelta of delta to copy for record, through files as a host has them.
Applied Apply(const std::string& copy, const std::string& delta,
              const fetch::ReleaseRecord& record) {
  base::ScopedFd copy_fd = OpenWritten("copy", copy);
  base::ScopedFd delta_fd = OpenWritten("file", delta);
  base::ScopedFd out(::open(Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(out.valid());
  Applied applied;
  std::optional<fetch::Delta> line = fetch::FindDelta(record, Sha256Text(copy));
  if (!line) {
    applied.cause = "no delta from the copy";
    return applied;
  }
  applied.ok =
      fetch::ApplyDelta(copy_fd.get(), delta_fd.get(), *line, record, out.get(), &applied.cause);
  applied.result = sandbox::ReadFile(Path("out"));
  return applied;
}

std::string Made(const std::string& earlier, const std::string& build) {
  std::string delta, error;
  EXPECT_TRUE(publish::MakeDelta(earlier, build, &delta, &error)) << error;
  return delta;
}

// The builds of most cases: a copy and the next build, 256 KiB each.
struct Builds {
  std::string copy = Noise(256 * 1024, 1);
  std::string build = Changed(copy, 2);
};

TEST(DeltaReader, MakesTheBuildFromTheCopyWithDeltasOfTheLibraryAndOfZstd) {
  Builds b;
  sandbox::WriteFile(Path("old"), b.copy);
  sandbox::WriteFile(Path("new"), b.build);
  ASSERT_EQ(sandbox::Shell(std::string(kZstd) + " -qq -f --patch-from=" + Path("old") + " " +
                           Path("new") + " --long=27 -19 -o " + Path("zstd.zst")),
            0);
  const std::string by_zstd = sandbox::ReadFile(Path("zstd.zst"));
  const std::string by_library = Made(b.copy, b.build);
  for (const std::string& delta : {by_library, by_zstd}) {
    SCOPED_TRACE(delta == by_zstd ? "zstd --patch-from" : "publish::MakeDelta");
    EXPECT_LT(delta.size(), b.build.size() / 10);
    Applied applied = Apply(b.copy, delta, RecordOf(b.build, b.copy, delta));
    EXPECT_TRUE(applied.ok) << applied.cause;
    EXPECT_EQ(applied.result, b.build);
  }

  // The publisher's delta is what the zstd program reads with the same
  // prefix and window.
  sandbox::WriteFile(Path("library.zst"), by_library);
  ASSERT_EQ(sandbox::Shell(std::string(kZstd) + " -q -f -d --patch-from=" + Path("old") +
                           " --long=27 " + Path("library.zst") + " -o " + Path("decoded")),
            0);
  EXPECT_EQ(sandbox::ReadFile(Path("decoded")), b.build);

  // An empty copy is a prefix of nothing: the delta is the whole build.
  Applied whole = Apply("", Made("", b.build), RecordOf(b.build, "", Made("", b.build)));
  EXPECT_TRUE(whole.ok) << whole.cause;
  EXPECT_EQ(whole.result, b.build);
}

TEST(DeltaReader, RefusesEachFaultWithItsCauseAndWritesNothingPastTheSize) {
  Builds b;
  const std::string delta = Made(b.copy, b.build);
  const fetch::ReleaseRecord record = RecordOf(b.build, b.copy, delta);
  const std::string size = std::to_string(b.build.size());

  // A build of the same length with one byte else, and a delta to it.
  std::string other = b.build;
  other[other.size() / 3] ^= 0x5a;
  const std::string to_other = Made(b.copy, other);

  // A frame of a build twice the record's size whose header declares the
  // record's size: it would write past it; the same frame of the build
  // itself asking for a window of 2^28 bytes.
  const std::string bomb = delta_support::BombFrame(b.copy, b.build);
  const std::string wide = delta_support::WideFrame(b.copy, b.build);

  std::string flipped = delta;
  flipped[flipped.size() / 2] ^= 1;

  struct Case {
    const char* name;
    std::string copy;
    std::string delta;
    fetch::ReleaseRecord record;
    std::string cause;  // its beginning
  } cases[] = {
      {"cut short", b.copy, delta.substr(0, delta.size() - 9), record,
       "delta of " + std::to_string(delta.size() - 9) + " bytes is not the record's " +
           std::to_string(delta.size())},
      {"of another length", b.copy, delta + "x", record,
       "delta of " + std::to_string(delta.size() + 1) + " bytes is not the record's " +
           std::to_string(delta.size())},
      {"another of the same length", b.copy, flipped, record,
       "the delta's SHA-256 " + Sha256Text(flipped) + " is not the record's " +
           record.deltas[0].sha256},
      {"the record's hash, not the build", b.copy, to_other, RecordOf(b.build, b.copy, to_other),
       "the result is not the record's build (SHA-256 " + Sha256Text(other) + ")"},
      {"from another base", b.copy, Made(Changed(b.copy, 9), b.build),
       RecordOf(b.build, b.copy, Made(Changed(b.copy, 9), b.build)), "decoding failed: "},
      {"a bomb past the size", b.copy, bomb, RecordOf(b.build, b.copy, bomb), "decoding failed: "},
      {"no declared length", b.copy, Frame(b.copy, b.build, 20, false),
       RecordOf(b.build, b.copy, Frame(b.copy, b.build, 20, false)),
       "the delta's frame does not declare its decoded length"},
      {"another declared length", b.copy, Made(b.copy, b.build + "!"),
       RecordOf(b.build, b.copy, Made(b.copy, b.build + "!")),
       "the delta's frame decodes to " + std::to_string(b.build.size() + 1) +
           " bytes, not the record's " + size},
      {"a window beyond the bound", b.copy, wide, RecordOf(b.build, b.copy, wide),
       "the delta's frame asks for a window larger than 134217728 bytes"},
      {"two frames", b.copy, delta + delta, RecordOf(b.build, b.copy, delta + delta),
       "the delta holds " + std::to_string(delta.size()) + " bytes after its frame"},
      {"garbage", b.copy, Noise(4000, 5), RecordOf(b.build, b.copy, Noise(4000, 5)),
       "the delta is not a zstd frame: "},
      {"a skippable frame", b.copy, std::string("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12),
       RecordOf(b.build, b.copy, std::string("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12)),
       "the delta's frame decodes to 0 bytes, not the record's " + size},
      {"empty", b.copy, "", RecordOf(b.build, b.copy, ""), "the delta is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Applied applied = Apply(c.copy, c.delta, c.record);
    EXPECT_FALSE(applied.ok);
    EXPECT_TRUE(applied.cause.starts_with(c.cause)) << applied.cause;
    EXPECT_LE(applied.result.size(), b.build.size());
  }
}

// The bound on the output holds whatever libzstd lets through: the decoded
// bytes stop at the size, and what the writer refuses stops the decoding.
TEST(DeltaReader, StopsAtTheSizeAndAtTheWritersRefusal) {
  Builds b;
  const std::string delta = Made(b.copy, b.build);
  std::string seen;
  auto keep = [&seen](std::string_view bytes, std::string*) {
    seen.append(bytes);
    return true;
  };
  std::string cause;
  EXPECT_TRUE(fetch::DecodeDeltaBytes(b.copy, delta, b.build.size(), keep, &cause)) << cause;
  EXPECT_EQ(seen, b.build);

  auto refuse = [](std::string_view, std::string* error) {
    *error = "Unable to write the result: No space left on device";
    return false;
  };
  EXPECT_FALSE(fetch::DecodeDeltaBytes(b.copy, delta, b.build.size(), refuse, &cause));
  EXPECT_EQ(cause, "Unable to write the result: No space left on device");
}

TEST(DeltaReader, FindsTheDeltaFromTheCopyAndNamesItsAddress) {
  fetch::ReleaseRecord record;
  record.deltas = {{std::string(64, 'a'), std::string(64, '1'), 10},
                   {std::string(64, 'b'), std::string(64, '2'), 20}};
  ASSERT_TRUE(fetch::FindDelta(record, std::string(64, 'b')));
  EXPECT_EQ(fetch::FindDelta(record, std::string(64, 'b'))->size, 20u);
  EXPECT_FALSE(fetch::FindDelta(record, std::string(64, 'c')));
  EXPECT_EQ(fetch::DeltaUrl("https://h/latest/fwick", std::string(64, 'a')),
            "https://h/latest/fwick.delta-" + std::string(64, 'a'));
}

}  // namespace
