// File helpers on a scratch folder: modes under a file-creation mask, what
// counts as present, name joining and the failure reports. The code beneath
// them (base/) has a suite of its own, base_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"

namespace {

using Records = std::vector<std::string>;

// Prefix expected before an error on standard output: "ERROR:" in red, then a colour reset and one
// blank. Comparing against it checks the escape bytes too.
const std::string kRed = "\x1b[0;31mERROR:\x1b[0m ";

// Gives each test an empty folder and a known file-creation mask. The mask belongs to the whole
// process, so a test may change it freely only because TearDown puts the old one back.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = sandbox::Scratch() + "/files";
    // Leftovers of an earlier test would make the mkdir below fail with EEXIST.
    sandbox::Shell("rm -rf " + base_);
    ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
    // Pins the mask, so default modes don't depend on the caller's shell: 0777 less 022 gives
    // 0755.
    old_mask_ = ::umask(022);
    records::Capture();
  }
  void TearDown() override { ::umask(old_mask_); }

  std::string base_;
  // TearDown also runs when the assertion in SetUp fails before the mask was read, so this needs a
  // usable value from the start.
  mode_t old_mask_ = 022;
};

// Permission bits including setuid, setgid and sticky, without the file type. lstat reports a link
// itself, not its target. The failure value lies outside 07777, so it can't equal a real mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Unlike a test that follows links, this counts a dangling link as present, which the removal
// tests rely on.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- create_directory ------------------------------------------------------

TEST_F(FilesTest, DirectoryGetsModeParentsKeepDefault) {
  ASSERT_EQ(::mkdir((base_ + "/a").c_str(), 0755), 0);
  std::string path = base_ + "/a/b/c";
  // The mask set in the child dies with it, so the parent keeps 022.
  child::Outcome outcome = records::InChild([&] {
    ::umask(077);
    reg_common::create_directory(path, 0750);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  // Only the folder asked for is named; the parent b is created without a record.
  EXPECT_EQ(outcome.err, "DEBUG:Creating directory: " + path +
                             "\nDEBUG:Updating permissions of directory: " + path + "\n");
  EXPECT_EQ(ModeOf(base_ + "/a/b"), 0700u);  // 0777 less the mask
  // mkdir alone would give 0750 less 077, that is 0700, so the mode must be set again after
  // creation.
  EXPECT_EQ(ModeOf(path), 0750u);
}

TEST_F(FilesTest, DirectoryDefaultModeIgnoresMask) {
  ::umask(077);
  reg_common::create_directory(base_ + "/d");
  EXPECT_EQ(ModeOf(base_ + "/d"), 0755u);
  // A trailing "/" and doubled separators name the same folders.
  reg_common::create_directory(base_ + "//e//f/", 0711);
  EXPECT_EQ(ModeOf(base_ + "/e"), 0700u);
  // The parent e keeps the masked default, while f gets 0711 although the mask would cut it to
  // 0700.
  EXPECT_EQ(ModeOf(base_ + "/e/f"), 0711u);
}

TEST_F(FilesTest, DirectoryPresentEntryIsLeftAlone) {
  ASSERT_EQ(::mkdir((base_ + "/kept").c_str(), 0700), 0);
  sandbox::WriteFile(base_ + "/plain", "data", 0600);
  ASSERT_EQ(::symlink("kept", (base_ + "/link").c_str()), 0);
  // A folder, a plain file and a link to a folder each count as present: no output, and the 0755
  // asked for is not applied.
  for (const char* name : {"/kept", "/plain", "/link"}) {
    SCOPED_TRACE(name);
    child::Outcome outcome =
        records::InChild([&] { reg_common::create_directory(base_ + name, 0755); });
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  // Asked for twice, directly and through the link, and still 0700.
  EXPECT_EQ(ModeOf(base_ + "/kept"), 0700u);
  EXPECT_EQ(ModeOf(base_ + "/plain"), 0600u);
  EXPECT_EQ(sandbox::ReadFile(base_ + "/plain"), "data");
}

// The error on standard output leaves out the path, which only the debug record carries. The call
// still returns normally, and no permissions record follows.
TEST_F(FilesTest, DirectoryFailureIsReportedWithoutPath) {
  sandbox::WriteFile(base_ + "/plain", "data");
  ASSERT_EQ(::symlink("missing", (base_ + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string records;
  } cases[] = {
      // A parent that is a plain file.
      {base_ + "/plain/sub", "DEBUG:Creating directory: " + base_ + "/plain/sub\n"},
      // A dangling link counts as absent, and then stands in the way.
      {base_ + "/dangling", "DEBUG:Creating directory: " + base_ + "/dangling\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    child::Outcome outcome = records::InChild([&] { reg_common::create_directory(c.path); });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kRed + "Unable to create directory\n");
    EXPECT_EQ(outcome.err, c.records);
  }
  EXPECT_EQ(sandbox::ReadFile(base_ + "/plain"), "data");
}

// ---- create_file -------------------------------------------------------------

TEST_F(FilesTest, FileJoinsPathAndNameWithoutSeparator) {
  // Blank lines, a CRLF, a control byte and a byte that isn't valid UTF-8 must all arrive
  // unchanged.
  std::string content = "nameserver 1.2.3.4\n\nline\r\n\x01\xff";
  // The name comes first and the folder second; without a trailing "/", "/x" and "y" become "/xy".
  std::string returned = reg_common::create_file("y", base_ + "/x", content);
  EXPECT_EQ(returned, base_ + "/xy");
  EXPECT_EQ(sandbox::ReadFile(base_ + "/xy"), content);
  EXPECT_EQ(ModeOf(base_ + "/xy"), 0644u);
  EXPECT_EQ(records::Take(),
            (Records{"DEBUG:Writing file y", "DEBUG:Updating permissions of file: y"}));
}

TEST_F(FilesTest, FileOverwriteLeavesOnlyNewContentAndMode) {
  std::string path = base_ + "/f.conf";
  // Much longer than the new content, so any leftover tail would show. The 0600 start shows that
  // the old mode isn't inherited.
  sandbox::WriteFile(path, std::string(5000, 'o'), 0600);
  struct stat st;
  ::umask(077);

  EXPECT_EQ(reg_common::create_file("f.conf", base_ + "/", "short"), path);
  EXPECT_EQ(sandbox::ReadFile(path), "short");
  EXPECT_EQ(ModeOf(path), 0644u);

  // Without a content argument the file is emptied, not left as it was.
  EXPECT_EQ(reg_common::create_file("f.conf", base_ + "/"), path);
  EXPECT_EQ(sandbox::ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0644u);

  // The setuid bit must survive, though the mask of 077 would strip the group bits.
  EXPECT_EQ(reg_common::create_file("f.conf", base_ + "/", "x", 04750), path);
  EXPECT_EQ(ModeOf(path), 04750u);
  // Each content took the old file's place whole, as a file of its own,
  // and nothing else is left in the folder.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 1u);
  // A count of one rules out a temporary file left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FilesTest, FileInMissingFolderOnlyLeavesARecord) {
  std::string folder = base_ + "/missing/";
  child::Outcome outcome = records::InChild([&] {
    std::string returned = reg_common::create_file("01.conf", folder, "x");
    // Carries the comparison out of the child as its exit status: 3 means the wrong path was
    // returned. The path comes back even though nothing was written.
    std::_Exit(returned == folder + "01.conf" ? 0 : 3);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "DEBUG:Writing file 01.conf\nDEBUG:FAILED: writing file to disk\n");
  EXPECT_FALSE(Exists(base_ + "/missing"));
}

TEST_F(FilesTest, FileOnAFolderFails) {
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0700), 0);
  // The returned path is no sign of success; only the record tells of the failure.
  EXPECT_EQ(reg_common::create_file("dir", base_ + "/", "x"), base_ + "/dir");
  EXPECT_EQ(records::Take(),
            (Records{"DEBUG:Writing file dir", "DEBUG:FAILED: writing file to disk"}));
  EXPECT_EQ(ModeOf(base_ + "/dir"), 0700u);
}

// ---- remove_file -------------------------------------------------------------

TEST_F(FilesTest, RemoveDeletesFileAndLinkNeverTarget) {
  sandbox::WriteFile(base_ + "/target", "t");
  sandbox::WriteFile(base_ + "/plain", "p");
  ASSERT_EQ(::symlink("target", (base_ + "/link").c_str()), 0);
  child::Outcome outcome = records::InChild([&] {
    reg_common::remove_file(base_ + "/plain");
    reg_common::remove_file(base_ + "/link");
  });
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(Exists(base_ + "/plain"));
  EXPECT_FALSE(Exists(base_ + "/link"));
  // Removing the link must not follow it.
  EXPECT_EQ(sandbox::ReadFile(base_ + "/target"), "t");
}

TEST_F(FilesTest, RemoveAbsentOrDanglingDoesNothing) {
  ASSERT_EQ(::symlink("missing", (base_ + "/dangling").c_str()), 0);
  child::Outcome outcome = records::InChild([&] {
    reg_common::remove_file(base_ + "/absent");
    reg_common::remove_file(base_ + "/dangling");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  // The link itself stays: its missing target makes it count as absent, so nothing is removed or
  // reported.
  EXPECT_TRUE(Exists(base_ + "/dangling"));
}

TEST_F(FilesTest, RemoveFolderWarns) {
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
  child::Outcome outcome = records::InChild([&] { reg_common::remove_file(base_ + "/dir"); });
  EXPECT_EQ(outcome.status, 0);
  // Even an empty folder is refused, with a plain warning that names no path, and the call returns
  // normally.
  EXPECT_EQ(outcome.out, "WARN: Unable to remove file\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(Exists(base_ + "/dir"));
}

}  // namespace
