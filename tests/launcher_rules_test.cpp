// The launcher's pure rules, called directly: the copy's age limit, the
// files and folders it trusts, its temporary names, signing times and what
// starts a program, the signals it takes while the tool runs, and the text
// of its refresh state. Then the download module's C entry, opened as the
// launcher opens it and called directly.
#include "ferrowick/launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/safe_file.hpp"
#include "base/safe_path.hpp"
#include "ferrowick/module.hpp"
#include "ferrowick/release_policy.hpp"
#include "ferrowick/signals.hpp"
#include "ferrowick/state.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

using base::ScopedFd;

// Age is now minus mtime with the nanoseconds counted, and only an age above max_age is too old.
// The second case shows why whole seconds are not enough: the seconds differ by exactly 86400, but
// the age is 86400.000000001 s, so the copy is too old. A time in the future gives a negative age,
// which is under the limit.
TEST(LauncherRules, AgeLimitIsStrictAndCountsFractions) {
  // The half second lets a case put its nanoseconds on either side of the clock's, so a
  // subtraction that has to borrow a second is covered too.
  const timespec now{1700000000, 500000000};
  struct Case {
    timespec mtime;
    // In seconds. The last case passes 3153600000, which does not fit in 32 bits; cut to an int it
    // would turn negative and make the copy of time 0 too old.
    long max_age;
    bool too_old;
  } cases[] = {
      {{1700000000 - 86400, 500000000}, 86400, false},  // exactly 86400 s back
      {{1700000000 - 86400, 499999999}, 86400, true},   // one nanosecond more
      {{1700000000 - 86400, 500000001}, 86400, false},
      {{1700000000 - 86401, 999999999}, 86400, true},
      {{1700000000 - 86399, 0}, 86400, false},  // 23:59:59.5
      {{1700000000 + 3600, 0}, 86400, false},   // in the future
      {{0, 0}, 86400, true},
      // Another max_age from the settings.
      {{1700000000 - 60, 500000000}, 60, false},
      {{1700000000 - 60, 499999999}, 60, true},
      {{1700000000 - 86401, 0}, 172800, false},
      {{1700000000 - 172801, 0}, 172800, true},
      {{0, 0}, 3153600000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::IsTooOld(c.mtime, now, c.max_age), c.too_old)
        << c.mtime.tv_sec << "." << c.mtime.tv_nsec << " " << c.max_age;
}

// A copy is due once too old, or once its time lies more than a day ahead.
TEST(LauncherRules, CopyIsDueWhenTooOldOrMoreThanADayAhead) {
  // The two directions count differently. Ahead of the clock only whole seconds are compared:
  // 86400 s and 999999999 ns ahead is really 86400.499999999 s ahead of now and still not due,
  // while 86401 s and 0 ns is 86400.5 s ahead and is due.
  const timespec now{1700000000, 500000000};
  struct Case {
    timespec mtime;
    bool due;
  } cases[] = {
      {{1700000000 - 86401, 0}, true},          {{1700000000, 500000000}, false},
      {{1700000000 + 86400, 999999999}, false},  // a day ahead, to the second
      {{1700000000 + 86401, 0}, true},          {{1700000000 + 3153600000, 0}, true},
  };
  // The maximum age passed here is the same 86400 as the day allowed ahead, so 86401 s on either
  // side of the clock makes a copy due.
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::IsDue(c.mtime, now, 86400), c.due)
        << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
}

// Three things must hold together: the type is a regular file, the owner is uid 0, and neither
// group nor others may write. 0775 fails on the group's write bit (020) and 0757 on the others'
// (002). Execute permission is not part of the rule, as 0644 passes, and a folder or FIFO fails on
// its type whatever its permissions.
TEST(LauncherRules, OnlyRootOnlyWritableRegularFilesAreTrusted) {
  struct Case {
    // Type and permission bits in one value, as stat gives them in st_mode.
    mode_t mode;
    uid_t uid;
    bool trusted;
  } cases[] = {
      {S_IFREG | 0755, 0, true},  {S_IFREG | 0700, 0, true},  {S_IFREG | 0644, 0, true},
      {S_IFREG | 0775, 0, false}, {S_IFREG | 0757, 0, false}, {S_IFREG | 0755, 1000, false},
      {S_IFDIR | 0755, 0, false}, {S_IFIFO | 0755, 0, false},
  };
  for (const Case& c : cases) {
    // Zero-filled, so a field the case does not set reads as 0. If the rule came to look at
    // another field, such as the group, these cases would have to set it.
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(base::IsRootOnlyFile(st), c.trusted) << std::oct << c.mode << " " << c.uid;
  }
}

// A temporary name is one of four prefixes, ending in ".new-", followed by exactly six ASCII
// letters or digits, and the whole name must match. The case with \xc3\xa9 has six bytes after the
// prefix, so its length is right and only the check of each character refuses it. The launcher's
// lasting files, such as .fwick.lock and .fwick.state, must never match, or a sweep would take
// them.
TEST(LauncherRules, OnlyTheLaunchersOwnTemporaryNamesAreSwept) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".fwick.new-Ab3dE9", true},
      {".fwick.new-000000", true},
      {".fwick.new-XXXXXX", true},  // the random part may hold X's
      {".fwick.state.new-zZ9yY8", true},
      {".fwick.minisig.new-0aZ9bY", true},
      {".fwick.status.new-Qw3rT9", true},
      {".fwick.new-Ab3dE", false},  // five characters
      {".fwick.new-Ab3dE90", false},
      {".fwick.new-Ab3d_9", false},
      {".fwick.new-Ab3d.9", false},
      {".fwick.new-Ab3d\xc3\xa9", false},
      {".fwick.new-", false},
      {".fwick.state.new-Ab3dE", false},
      {".fwick.state.new-Ab3dE9x", false},
      {".fwick", false},
      {".fwick.lock", false},
      {".fwick.state", false},
      {".fwick.minisig", false},
      {".fwick.minisig.new-0aZ9b", false},
      {".fwick.status", false},
      {".fwick.status.new-Qw3rT", false},
      {"fwick.new-Ab3dE9", false},
      {"x.fwick.new-Ab3dE9", false},
      {".fwick.old-Ab3dE9", false},
      {".fwick.new.Ab3dE9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ferrowick::IsTemporaryName(c.name), c.temporary) << c.name;
}

// The fast path's look for temporary names, on the records the kernel
// gives for real folders; a record cut short by the end of the buffer is
// not read past it.
TEST(Launcher, FolderRecordsNameTemporaryFiles) {
  struct Case {
    // Files to create in the folder. The kernel adds records for "." and ".." by itself, so the
    // case without names still has something to read.
    std::vector<std::string> names;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{".fwick", ".fwick.lock", ".fwick.state", ".fwick.status", "yult"}, false},
      {{".fwick", ".fwick.state.new-Ab3dE9"}, true},
      {{".fwick.status.new-Qw3rT9"}, true},
      {{".fwick.new-Ab3dE"}, false},
  };
  const std::string folder = sandbox::Scratch() + "/records";
  for (const Case& c : cases) {
    // The folder of the case before must go first: mkdir fails on one that exists, and a leftover
    // name would change the answer.
    sandbox::Shell("rm -rf " + folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& name : c.names) sandbox::WriteFile(folder + "/" + name, "x");
    ScopedFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    // Aligned because the bytes are read as dirent64 records. A record is 19 bytes of header, the
    // name and its NUL, rounded up to a multiple of 8, so the longest list here fits many times
    // over and a single getdents64 call returns the whole folder.
    alignas(struct dirent64) char records[4096];
    ssize_t n = getdents64(dir.get(), records, sizeof records);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ferrowick::NamesTemporaryFile(records, static_cast<size_t>(n)), c.temporary)
        << c.names.size();
    // Only the folder with a single temporary file is cut. With one name besides "." and "..", the
    // bytes before its record can be counted by walking at most two records.
    if (c.temporary && c.names.size() == 1) {
      // Only "." and ".." whole, the temporary name's record cut.
      size_t whole = 0;
      // The file system chooses the order of records, so the temporary name may come before,
      // between or after "." and "..". The loop stops at it, leaving in whole the length of the
      // records ahead of it.
      for (int i = 0; i < 2; ++i) {
        auto* record = reinterpret_cast<struct dirent64*>(records + whole);
        if (std::string_view(record->d_name).starts_with(".fwick")) break;
        // d_reclen is the distance to the next record, padding included; the length of the name
        // alone would not lead there.
        whole += record->d_reclen;
      }
      // The 24 extra bytes hold the 19-byte header and ".fwic", while the full record for
      // .fwick.status.new-Qw3rT9 takes 19 + 24 + 1 = 44 bytes, rounded up to 48. The rest of the
      // name is still in the buffer behind the given size, so code that trusted d_reclen over that
      // size would find it and answer true.
      EXPECT_FALSE(ferrowick::NamesTemporaryFile(records, whole + 24));
    }
  }
}

// A release may be signed no earlier than the floor, the last one accepted,
// and no more than a day ahead of the clock.
TEST(LauncherRules, SigningTimeIsNoOlderThanTheFloorNorADayAheadOfTheClock) {
  // The clock is an argument of the rule, so a fixed value keeps the cases true whenever the test
  // runs.
  constexpr std::int64_t kNow = 1700000000;
  constexpr unsigned long long kFloor = 1600000000;
  // Names the floor kFloor in its text, so the two refusals against another floor spell out their
  // whole message.
  const std::string older = " is older than 1600000000, the last accepted: a downgrade, refused";
  const std::string ahead = " is more than a day ahead of the clock, refused";
  struct Case {
    const char* name;
    std::int64_t timestamp;
    // Unsigned, while the timestamp is signed. Compared carelessly, -1 would turn into the largest
    // unsigned number and pass any floor; the case before the epoch holds the rule to refusing it
    // even at floor 0.
    unsigned long long floor;
    // Gives both expectations: an empty cause means the time is accepted, any other text means it
    // is refused with exactly that message.
    std::string cause;  // "" when accepted
  } cases[] = {
      {"now", kNow, kFloor, ""},
      {"the floor itself: the same release again", 1600000000, kFloor, ""},
      {"a second below the floor", 1599999999, kFloor, "signature: timestamp 1599999999" + older},
      {"exactly a day ahead", kNow + 86400, kFloor, ""},
      {"a day and a second ahead", kNow + 86401, kFloor, "signature: timestamp 1700086401" + ahead},
      {"years ahead, which would raise the floor past every later release", 2000000000, kFloor,
       "signature: timestamp 2000000000" + ahead},
      {"the largest timestamp", INT64_MAX, kFloor,
       "signature: timestamp " + std::to_string(INT64_MAX) + ahead},
      {"the epoch with no floor", 0, 0, ""},
      {"before the epoch", -1, 0,
       "signature: timestamp -1 is older than 0, the last accepted: a downgrade, refused"},
      {"a floor ahead of the clock, taken before the clock was checked", kNow, kNow + 3 * 86400,
       "signature: timestamp 1700000000 is older than 1700259200, the last accepted: a "
       "downgrade, refused"},
  };
  // The last case shows that the floor is not lowered to the clock: with a floor three days ahead,
  // 1700000000 + 259200 = 1700259200, even a release signed right now is refused as a downgrade.
  for (const Case& c : cases) {
    // New for each case, so that a message left by an earlier refusal cannot show up under an
    // accepted time.
    std::string cause;
    EXPECT_EQ(ferrowick::IsAcceptableSigningTime(c.timestamp, c.floor, kNow, &cause),
              c.cause.empty())
        << c.name;
    EXPECT_EQ(cause, c.cause) << c.name;
  }
}

// Only the first bytes decide: the four of the ELF magic or the two of "#!", at the very start.
// Nothing after them is checked, so "#!" alone passes, and a blank or a byte-order mark ahead of
// them fails. Starts shorter than the magic, down to the empty string, are refused.
TEST(LauncherRules, OnlyAnElfHeaderOrAnInterpreterLineStartsAProgram) {
  struct Case {
    // The \x7f escape stands in a literal of its own because \x takes every hexadecimal digit that
    // follows, and the E of ELF is one. The case that ends in a NUL gives its length, 8, since a
    // string built from the literal alone would stop before that NUL.
    std::string start;
    bool program;
  } cases[] = {
      {"\x7f"
       "ELF",
       true},
      {std::string("\x7f"
                   "ELF\x02\x01\x01\0",
                   8),
       true},
      {"#!/bin/sh\n", true},
      {"#!", true},
      {"", false},
      {"#", false},
      {"\x7f"
       "EL",
       false},
      {"\x7f"
       "elf",
       false},
      {" #!/bin/sh", false},
      {"\xef\xbb\xbf#!/bin/sh", false},  // a byte-order mark first
      {"<!DOCTYPE html>", false},
      {"MZ\x90", false},
      {"PK\x03\x04", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::StartsAsProgram(c.start), c.program) << testing::PrintToString(c.start);
}

// A state as its text, for failure messages.
std::string Described(const std::optional<ferrowick::RefreshState>& state) {
  return state ? ferrowick::FormatState(*state) : "no state";
}

// Builds an expected state with only the fields a case names; the rest stay absent. It returns an
// optional so that it can stand beside the "no state" result in the parse table, and the format
// table dereferences it.
std::optional<ferrowick::RefreshState> State(std::optional<std::string> etag,
                                             std::optional<std::string> last_modified,
                                             ferrowick::CopyIdentity copy,
                                             std::optional<uint64_t> signature_timestamp = {},
                                             std::optional<std::string> signature = {},
                                             std::optional<std::string> origin = {}) {
  // Filled by position, so the order must follow the declaration of RefreshState: swapping two
  // optional strings would still compile. The last three, left empty, are the release record's
  // fields, which RecordState sets by name.
  return ferrowick::RefreshState{std::move(etag),
                                 std::move(last_modified),
                                 copy,
                                 signature_timestamp,
                                 std::move(signature),
                                 std::move(origin),
                                 {},
                                 {},
                                 {}};
}

// A state of version 4: one with the release record's fields.
std::optional<ferrowick::RefreshState> RecordState(ferrowick::CopyIdentity copy,
                                                   std::optional<std::string> record,
                                                   std::optional<std::string> record_signature,
                                                   std::optional<std::string> copy_sha256) {
  std::optional<ferrowick::RefreshState> state = State({}, {}, copy);
  state->record = std::move(record);
  state->record_signature = std::move(record_signature);
  state->copy_sha256 = std::move(copy_sha256);
  return state;
}

// Compares field by field. A field added to RefreshState has to be added here as well, or the
// parse and format tests would pass without looking at it.
bool SameState(const std::optional<ferrowick::RefreshState>& a,
               const std::optional<ferrowick::RefreshState>& b) {
  // With a state missing on either side the two are equal only if both are missing. This must come
  // before the comparison below, which dereferences both.
  if (!a || !b) return !a && !b;
  return a->etag == b->etag && a->last_modified == b->last_modified && a->copy == b->copy &&
         a->signature_timestamp == b->signature_timestamp && a->signature == b->signature &&
         a->origin == b->origin && a->record == b->record &&
         a->record_signature == b->record_signature && a->copy_sha256 == b->copy_sha256;
}

// Parsing is all or nothing: one bad line and there is no state at all, never a partial one. The
// version line comes first and must match exactly; the lines after it may come in any order, each
// a known name, one blank and a value, ended by a line feed, and no name twice. The version
// decides which names are known: origin from the third on, the record's names in the fourth. The
// first version has no change time, and only its signature timestamp is kept.
TEST(LauncherState, ParseTakesOnlyAWholeStateOfItsVersion) {
  const std::string head = "fwick-state 3\n";
  const std::string second = "fwick-state 2\n";
  // The identity lines that versions 2 to 4 need in full. The change time is seconds, a dot and
  // exactly nine digits, so .000000042 means 42 ns. A shorter fraction such as .00000004 is
  // refused, as it could be read as 4 ns or as 40.
  const std::string identity =
      "device 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000042\n";
  const std::string first = "fwick-state 1\n";
  const std::string first_identity = "device 2049\ninode 131\nsize 4096\n";
  // Lacks only the change time, so each case that adds a malformed one fails for that reason
  // alone.
  const std::string sized = head + "device 2049\ninode 131\nsize 4096\n";
  // In the order device, inode, size, then the change time's seconds and nanoseconds; the values
  // match the identity text above.
  const ferrowick::CopyIdentity copy{2049, 131, 4096, 1700000000, 42};
  const std::optional<ferrowick::RefreshState> none;
  struct Case {
    const char* name;
    // Numbers are plain decimal of up to 64 bits: 18446744073709551615 is read, and one more is
    // refused instead of wrapping round to 0. Signature and record values are lower-case
    // hexadecimal, two digits a byte, so "6677" becomes "fw" and "0ff" is refused. The copy's
    // SHA-256 stays as its 64 digits and is not turned into bytes.
    std::string text;
    std::optional<ferrowick::RefreshState> state;
  } cases[] = {
      {"everything",
       head + "etag 9f2c4e\nlast-modified Tue, 14 Nov 2023 22:13:20 GMT\n" + identity +
           "signature-timestamp 1700000000\n",
       State("9f2c4e", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000)},
      {"the identity alone", head + identity, State({}, {}, copy)},
      {"the fourth version: a release record, its signature and the copy's SHA-256",
       "fwick-state 4\n" + identity + "record 6677\nrecord-signature 0a\ncopy-sha256 " +
           std::string(64, 'e') + "\n",
       RecordState(copy, "fw", "\n", std::string(64, 'e'))},
      {"the fourth version without them", "fwick-state 4\n" + identity, State({}, {}, copy)},
      {"a release record in the third version", head + identity + "record 6677\n", none},
      {"a copy SHA-256 of 63 digits",
       "fwick-state 4\n" + identity + "copy-sha256 " + std::string(63, 'e') + "\n", none},
      {"a copy SHA-256 in capitals",
       "fwick-state 4\n" + identity + "copy-sha256 " + std::string(64, 'E') + "\n", none},
      {"the origin of the validators",
       head + "origin https://mirror.example:8443\netag 9f2c4e\n" + identity,
       State("9f2c4e", {}, copy, {}, {}, "https://mirror.example:8443")},
      {"the second version: its validators the built-in origin's",
       second + "etag 9f2c4e\n" + identity + "signature-timestamp 1700000000\n",
       State("9f2c4e", {}, copy, 1700000000)},
      {"the second version with an origin", second + "origin https://m.example\n" + identity, none},
      {"the first version with an origin", first + "origin https://m.example\n" + first_identity,
       none},
      {"a repeated origin",
       head + "origin https://a.example\norigin https://a.example\n" + identity, none},
      {"an empty origin", head + "origin \n" + identity, none},
      {"a signature file in hexadecimal", head + identity + "signature 00ff0a7e\n",
       State({}, {}, copy, {}, std::string("\0\xff\n~", 4))},
      {"any order, a quoted ETag kept as it is",
       head + "size 4096\nchange-time 1700000000.000000042\netag \"9f2c4e\"\ninode 131\n"
              "device 2049\n",
       State("\"9f2c4e\"", {}, copy)},
      {"a weak ETag with blanks and a tab", head + "etag W/\"a b\tc\"\n" + identity,
       State("W/\"a b\tc\"", {}, copy)},
      {"the largest numbers",
       head + "device 18446744073709551615\ninode 18446744073709551615\nsize 0\n"
              "change-time 18446744073709551615.999999999\n",
       State({}, {}, {UINT64_MAX, UINT64_MAX, 0, UINT64_MAX, 999999999})},
      {"a change time at the epoch", sized + "change-time 0.000000000\n",
       State({}, {}, {2049, 131, 4096, 0, 0})},
      {"the first version: its floor alone, nothing of the copy",
       first + "etag 9f2c4e\n" + first_identity +
           "signature-timestamp 1700000000\nsignature 00ff\n",
       State({}, {}, {}, 1700000000)},
      {"the first version without a floor", first + "etag 9f2c4e\n" + first_identity,
       State({}, {}, {})},
      {"the first version with a change time", first + identity, none},
      {"the first version, its identity incomplete", first + "device 2049\ninode 131\n", none},
      {"the first version, an unknown name", first + first_identity + "mtime 1\n", none},
      {"empty", "", none},
      {"the version line alone", head, none},
      {"another version", "fwick-state 9\n" + identity, none},
      {"no change time", sized, none},
      {"a repeated change time", head + identity + "change-time 1700000000.000000042\n", none},
      {"a change time without nanoseconds", sized + "change-time 1700000000\n", none},
      {"a change time with eight digits of nanoseconds",
       sized + "change-time 1700000000.00000004\n", none},
      {"a change time with ten digits of nanoseconds",
       sized + "change-time 1700000000.0000000420\n", none},
      {"a change time without seconds", sized + "change-time .000000042\n", none},
      {"a signed change time", sized + "change-time -1.000000042\n", none},
      {"a change time with two dots", sized + "change-time 1.7.000000042\n", none},
      {"a change time with a sign in its nanoseconds", sized + "change-time 1.+00000042\n", none},
      {"no version line", identity, none},
      {"the version line with a blank after it", "fwick-state 3 \n" + identity, none},
      {"the version line in capitals", "FWICK-STATE 2\n" + identity, none},
      {"no final line feed", head + identity.substr(0, identity.size() - 1), none},
      {"CR LF line ends",
       "fwick-state 3\r\ndevice 2049\r\ninode 131\r\nsize 4096\r\nchange-time 1.000000000\r\n",
       none},
      {"an empty line", head + "\n" + identity, none},
      {"no size", head + "device 2049\ninode 131\nchange-time 1700000000.000000042\n", none},
      {"a repeated ETag", head + "etag a\netag b\n" + identity, none},
      {"a repeated size", head + identity + "size 4096\n", none},
      {"an unknown name", head + identity + "mtime 1700000000\n", none},
      {"a name without a value", head + "etag\n" + identity, none},
      {"an empty value", head + "etag \n" + identity, none},
      {"a control character in a value", head + "etag a\x01z\n" + identity, none},
      {"a signed number", head + "device +2049\ninode 131\nsize 4096\nchange-time 1.000000000\n",
       none},
      {"a negative number", head + "device 2049\ninode 131\nsize -1\nchange-time 1.000000000\n",
       none},
      {"a hexadecimal number",
       head + "device 0x801\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a number past 64 bits",
       head + "device 18446744073709551616\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a number with a blank after it",
       head + "device 2049 \ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a blank before the name",
       head + " device 2049\ninode 131\nsize 4096\nchange-time 1.000000000\n", none},
      {"a signature of an odd number of digits", head + identity + "signature 0ff\n", none},
      {"a signature in upper-case hexadecimal", head + identity + "signature 0AFF\n", none},
      {"a signature that is not hexadecimal", head + identity + "signature 0g\n", none},
      {"a repeated signature", head + identity + "signature 00\nsignature 00\n", none},
  };
  // The parse in the message runs only when the check fails, so a passing case is parsed once.
  for (const Case& c : cases)
    EXPECT_TRUE(SameState(ferrowick::ParseState(c.text), c.state))
        << c.name << ": " << Described(ferrowick::ParseState(c.text));
}

// The writer puts the lines in one fixed order, leaves out absent fields, and names version 4 when
// the state has a release record, otherwise version 3. It must also drop any value the parser
// would refuse: an ETag "a\nb" written as it is would leave a line "b" without a value, and the
// next read would lose the whole state, signature timestamp included.
TEST(LauncherState, FormatIsReadBackAndLeavesOutWhatCannotBeSentBack) {
  const ferrowick::CopyIdentity copy{2049, 131, 4096, 1700000000, 42};
  const std::string identity =
      "device 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000042\n";
  struct Case {
    const char* name;
    ferrowick::RefreshState state;
    // Compared byte for byte. A signature of "ab", a line feed and a NUL appears as 61620a00,
    // which keeps bytes that would break a line out of the text.
    std::string text;
    // The same as the state given, except in the case with the broken ETag and empty
    // Last-Modified, where both are gone after reading back.
    ferrowick::RefreshState read_back;
  } cases[] = {
      {"everything", *State("e1", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000),
       "fwick-state 3\netag e1\nlast-modified Tue, 14 Nov 2023 22:13:20 GMT\n" + identity +
           "signature-timestamp 1700000000\n",
       *State("e1", "Tue, 14 Nov 2023 22:13:20 GMT", copy, 1700000000)},
      {"no validators", *State({}, {}, copy), "fwick-state 3\n" + identity, *State({}, {}, copy)},
      {"validators of a mirror", *State("e1", {}, copy, {}, {}, "https://[::1]:8443"),
       "fwick-state 3\norigin https://[::1]:8443\netag e1\n" + identity,
       *State("e1", {}, copy, {}, {}, "https://[::1]:8443")},
      {"a change time of whole seconds", *State({}, {}, {2049, 131, 4096, 1700000000, 0}),
       "fwick-state 3\ndevice 2049\ninode 131\nsize 4096\nchange-time 1700000000.000000000\n",
       *State({}, {}, {2049, 131, 4096, 1700000000, 0})},
      {"a signature file with a line feed and a NUL",
       *State({}, {}, copy, 1700000000, std::string("ab\n\0", 4)),
       "fwick-state 3\n" + identity + "signature-timestamp 1700000000\nsignature 61620a00\n",
       *State({}, {}, copy, 1700000000, std::string("ab\n\0", 4))},
      {"an ETag with a line break, an empty Last-Modified", *State("a\nb", "", copy),
       "fwick-state 3\n" + identity, *State({}, {}, copy)},
      {"a release record: the fourth version",
       *RecordState(copy, std::string("r\n\0", 3), "s", std::string(64, '0')),
       "fwick-state 4\n" + identity + "record 720a00\nrecord-signature 73\ncopy-sha256 " +
           std::string(64, '0') + "\n",
       *RecordState(copy, std::string("r\n\0", 3), "s", std::string(64, '0'))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ferrowick::FormatState(c.state), c.text) << c.name;
    // Parses the expected text, which the check above has just compared with the written one, so
    // together they cover the round trip.
    EXPECT_TRUE(SameState(ferrowick::ParseState(c.text), c.read_back)) << c.name;
  }
}

// Passing takes a real folder owned by uid 0 that group and others cannot write to, unless it has
// the sticky bit. With that bit (01000) users may add entries but not rename or delete those of
// root, so 01777 passes where 0777 does not. It does not help for a folder of uid 1000, whose
// owner may change any entry. A symbolic link fails on its type.
TEST(LauncherRules, FolderOnTheWayIsSafeWhenOnlyRootCanChangeItsRootEntries) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool safe;
  } cases[] = {
      {0, S_IFDIR | 0755, true},     {0, S_IFDIR | 0700, true},     {0, S_IFDIR | 0555, true},
      {0, S_IFDIR | 0775, false},    {0, S_IFDIR | 0757, false},    {0, S_IFDIR | 0777, false},
      {0, S_IFDIR | 01777, true},    {0, S_IFDIR | 01775, true},    {0, S_IFDIR | 01757, true},
      {0, S_IFDIR | 01755, true},    {1000, S_IFDIR | 0755, false}, {1000, S_IFDIR | 01777, false},
      {1000, S_IFDIR | 0700, false}, {0, S_IFREG | 0755, false},    {0, S_IFLNK | 0777, false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    // std::oct stays set on the stream, so std::dec has to come before the owner; otherwise uid
    // 1000 would be shown as 1750.
    EXPECT_EQ(base::IsSafeFolder(st), c.safe) << std::oct << c.mode << std::dec << " " << c.owner;
  }
}

// The set starts as five signals, and those ignored when the launcher started are taken out.
// SIGCHLD stays in even then, since it tells the launcher that the tool has ended. Ignoring a
// signal outside the five, such as SIGUSR1, changes nothing.
TEST(LauncherSignals, SignalsIgnoredAtTheStartAreLeftToTheKernelButSigchld) {
  struct Case {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> taken;
  } cases[] = {
      {"none ignored", {}, {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"SIGTERM ignored", {SIGTERM}, {SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"SIGHUP ignored", {SIGHUP}, {SIGTERM, SIGINT, SIGQUIT, SIGCHLD}},
      {"the interrupts ignored", {SIGINT, SIGQUIT}, {SIGTERM, SIGHUP, SIGCHLD}},
      {"SIGCHLD ignored, taken all the same",
       {SIGCHLD},
       {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
      {"all ignored", {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}, {SIGCHLD}},
      {"another signal ignored", {SIGUSR1}, {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t ignored;
    // A sigset_t has no defined content until it is emptied, so this must come before the first
    // sigaddset.
    sigemptyset(&ignored);
    for (int sig : c.ignored) sigaddset(&ignored, sig);
    sigset_t taken = ferrowick::ToolRunSignals(ignored);
    std::vector<int> members;
    // Every signal number is asked about, not just the five, so that an unexpected extra member
    // fails the comparison too.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&taken, sig) == 1) members.push_back(sig);
    // members comes out in ascending order, while the cases list signals in an order that is easy
    // to read, so a copy of the list is sorted before comparing.
    std::vector<int> expected = c.taken;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members, expected);
  }
}

}  // namespace

// directly.

namespace {

// A call whose every byte is 0xa5, so that any pointer or descriptor read
// from it is bad (a pointer that faults when followed), then version and
// size set as given: the first two words, as in every layout so far.
ferrowick_fetch_call Poisoned(unsigned long first, unsigned long second) {
  ferrowick_fetch_call call;
  // Must come before the two assignments, which it would otherwise overwrite. It fills the padding
  // as well, so the whole struct has known bytes for the comparison in the next test.
  std::memset(&call, 0xa5, sizeof call);
  call.version = first;
  call.size = second;
  return call;
}

}  // namespace

// A caller of another layout is refused before anything else of its call
// is read, and nothing of it is written: another version, the same version
// with another size, and a struct of the same size whose fields come in
// another order (the first layout began with its size).
TEST(DownloadModule, ACallOfAnotherLayoutIsRefusedUnread) {
  ferrowick_fetch_fn fetch = ModuleEntry();
  // Ends the test here if the entry was not found, since the calls below go through this pointer.
  ASSERT_NE(fetch, nullptr);
  constexpr unsigned long kSize = sizeof(ferrowick_fetch_call);
  struct Case {
    const char* name;
    // Called first and second, not version and size, because the last two cases put the size where
    // the version belongs. Read in this layout, their version is kSize, which does not match.
    unsigned long first;
    unsigned long second;
  } cases[] = {
      {"an older version", FERROWICK_FETCH_VERSION - 1, kSize},
      {"a later version", FERROWICK_FETCH_VERSION + 1, kSize},
      {"no version", 0, kSize},
      {"this version, a smaller struct", FERROWICK_FETCH_VERSION, kSize - 8},
      {"this version, a larger struct", FERROWICK_FETCH_VERSION, kSize + 8},
      {"the same size, the size first and the version second", kSize, FERROWICK_FETCH_VERSION},
      {"the same size, both first words the size", kSize, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrowick_fetch_call call = Poisoned(c.first, c.second);
    // The comparison with this copy covers the whole struct, so a single answer field written
    // before the refusal would show. Reading is caught differently: a poisoned pointer would fault
    // when followed.
    const ferrowick_fetch_call before = call;
    EXPECT_EQ(fetch(&call), FERROWICK_FETCH_MISMATCH);
    EXPECT_EQ(std::memcmp(&call, &before, sizeof call), 0);
  }
}

// A call of this layout is read, and every answer field set: a fetch
// that cannot connect fails with its description, nothing else reported.
TEST(DownloadModule, ACallOfThisLayoutIsAnswered) {
  ferrowick_fetch_fn fetch = ModuleEntry();
  ASSERT_NE(fetch, nullptr);
  // O_TMPFILE makes a file without a name in the scratch folder. It disappears when its descriptor
  // is closed, so there is nothing to clean up, whichever check ends the test.
  ScopedFd file(open(sandbox::Scratch().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid()) << strerror(errno);
  // Starting from poison makes the zeros checked below mean something: a field the module left
  // alone would still hold 0xa5 bytes. It also means each input has to be set here, as one that
  // was forgotten would reach the module as a bad pointer or number.
  ferrowick_fetch_call call = Poisoned(FERROWICK_FETCH_VERSION, sizeof(ferrowick_fetch_call));
  // Nothing listens on this port in the sandbox's network.
  const char* const urls[] = {"https://127.0.0.1:1/fwick"};
  call.in.urls = urls;
  call.in.url_count = 1;
  call.in.validators_from = 0;
  call.in.fd = file.get();
  call.in.if_none_match = call.in.if_modified_since = nullptr;
  call.in.public_keys = "";
  call.in.rollback_floor = 0;
  // Not a valid descriptor, so the call comes without a copy; its signature is null with size 0 to
  // match, and the previous copy below is left out the same way.
  call.in.copy_fd = -1;
  call.in.copy_signature = nullptr;
  call.in.copy_signature_size = 0;
  call.in.proxy = call.in.no_proxy = call.in.ca_file = nullptr;
  call.in.retries = 0;
  call.in.channel_keys = nullptr;
  call.in.state_record = call.in.state_record_signature = {nullptr, 0};
  call.in.kept_record = call.in.kept_record_signature = {nullptr, 0};
  call.in.copy_sha256 = nullptr;
  call.in.max_size = 0;
  call.in.deadline = 0;
  call.in.has_host_id = 0;
  call.in.rollout = FERROWICK_ROLLOUT_FOLLOW;
  call.in.previous_fd = -1;
  call.in.previous_signature = nullptr;
  call.in.previous_signature_size = 0;
  call.in.bad_builds = nullptr;
  EXPECT_EQ(fetch(&call), FERROWICK_FETCH_FAILED);
  // strnlen stops at the end of the array, so a description without a final NUL is not read past
  // it.
  const std::string error(call.out.error, strnlen(call.out.error, sizeof call.out.error));
  // Only the address and port are looked for, which leaves the rest of the wording free to change.
  EXPECT_NE(error.find("127.0.0.1 port 1"), std::string::npos) << error;
  EXPECT_EQ(call.out.not_modified, 0);
  EXPECT_EQ(call.out.fetched_whole, 0);
  // An empty text is one whose first byte is NUL; the poison there would have been 0xa5.
  EXPECT_EQ(call.out.whole_cause[0], '\0');
  EXPECT_EQ(call.out.has_signature, 0);
  EXPECT_EQ(call.out.signature_size, 0u);
  EXPECT_EQ(call.out.has_etag, 0);
  EXPECT_EQ(call.out.has_last_modified, 0);
  EXPECT_EQ(call.out.answered, 0u);
  EXPECT_EQ(call.out.http_status, 0);
  // The one flag that is 1. No server was reached, so answered and http_status stay 0, and refused
  // stays 0 as well: a failed connection is reported apart from a refusal.
  EXPECT_EQ(call.out.unreachable, 1);
  EXPECT_EQ(call.out.refused, 0);
  EXPECT_EQ(call.out.stale, 0);
  EXPECT_EQ(call.out.copy_verifies, 0);
  EXPECT_EQ(call.out.cause_count, 0u);
  EXPECT_EQ(call.out.current, 0);
  EXPECT_EQ(call.out.has_record, 0);
  EXPECT_EQ(call.out.release_sequence, 0);
  EXPECT_EQ(call.out.copy_sha256[0], '\0');
  EXPECT_EQ(call.out.held_back, 0);
  EXPECT_EQ(call.out.previous_current, 0);
  EXPECT_EQ(call.out.has_rollout_bucket, 0);
  EXPECT_EQ(call.out.rollout_bp, 0);
  EXPECT_EQ(call.out.copy_revoked, 0);
  EXPECT_EQ(call.out.previous_revoked, 0);
  struct stat st;
  ASSERT_EQ(fstat(file.get(), &st), 0);
  // The caller's file must still be empty, as a failed connection brings no bytes to write.
  EXPECT_EQ(st.st_size, 0);
}
