// Power cuts at every sync and rename of every write path. The power-cut
// file system (testing/powercut_fs.hpp) is mounted over the folders a path
// writes; the files before it are put in place and made durable; then the
// path runs once for each of its syncs and renames, the power cut right
// after it, and once more with the power cut after its end. Each disk the
// model (testing/powercut_model.hpp) leaves after a cut is served in turn:
// on each, the files the path replaces are the old or the new ones, whole
// and with their modes (the new ones after the end, which the path
// reported as done), the refresh state names no other build than the one
// in place and keeps the rollback floor, and the next run succeeds and
// leaves what a run without a cut leaves.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/powercut_fs.hpp"
#include "testing/powercut_model.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"
#include "tests/signed_launcher.hpp"
#include "tests/write_paths.hpp"

namespace {

using powercut::Model;
using powercut::Record;

// ---- The model ----

Record FileRecord(unsigned mode) { return {S_IFREG | mode, 0, 0, {}, {}, {}}; }

// Each state's root folder as "name mode data;" items, data of more than
// 16 bytes as its size.
std::set<std::string> Summaries(const std::vector<Model>& states) {
  std::set<std::string> summaries;
  for (const Model& state : states) {
    std::string summary;
    for (const auto& [name, id] : state.Find(powercut::kRoot)->entries) {
      const powercut::Inode& inode = *state.Find(id);
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", inode.record.mode & 07777);
      summary +=
          name + " " + mode + " " +
          (inode.data.size() > 16 ? std::to_string(inode.data.size()) + " bytes" : inode.data) +
          ";";
    }
    summaries.insert(summary);
  }
  return summaries;
}

// Writes data into a new file name of mode in the root, flushed when
// synced.
uint64_t NewFile(Model* model, const std::string& name, const std::string& data, unsigned mode,
                 bool synced) {
  uint64_t id = 0;
  EXPECT_EQ(model->Create(powercut::kRoot, name, FileRecord(mode), "", &id), 0);
  EXPECT_EQ(model->Write(id, 0, data, {}), 0);
  if (synced) {
    EXPECT_EQ(model->Sync(id, false), 0);
  }
  return id;
}

Model WithOldFile() {
  Model model({S_IFDIR | 0755, 0, 0, {}, {}, {}}, 2);
  NewFile(&model, "f", "old", 0644, true);
  model.Settle();
  return model;
}

TEST(PowercutModel, LeavesWhatTheRuleAllows) {
  const std::string pages(2 * powercut::kPageSize + 100, 'x');
  struct Case {
    const char* what;
    std::function<void(Model*)> steps;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"a flushed file renamed over the old one, its folder not flushed",
       [](Model* m) {
         NewFile(m, "t", "new", 0644, true);
         m->Rename(powercut::kRoot, "t", powercut::kRoot, "f", 0);
       },
       {"f 644 old;", "f 644 old;t 644 new;", "f 644 new;"}},
      {"the same, its folder flushed",
       [](Model* m) {
         NewFile(m, "t", "new", 0644, true);
         m->Rename(powercut::kRoot, "t", powercut::kRoot, "f", 0);
         m->Sync(powercut::kRoot, false);
       },
       {"f 644 new;"}},
      {"a new file flushed: its name is not",
       [](Model* m) { NewFile(m, "n", "data", 0600, true); },
       {"f 644 old;", "f 644 old;n 600 data;"}},
      {"a file renamed in place unflushed: its data may be lost",
       [](Model* m) {
         NewFile(m, "t", "new", 0644, false);
         m->Rename(powercut::kRoot, "t", powercut::kRoot, "f", 0);
         m->Sync(powercut::kRoot, false);
       },
       {"f 644 ;", "f 644 new;"}},
      {"unflushed data is kept a page at a time",
       [pages](Model* m) {
         uint64_t id = 0;
         m->Lookup(powercut::kRoot, "f", &id);
         m->Truncate(id, 0, {});
         m->Write(id, 0, pages, {});
       },
       {"f 644 old;", "f 644 4096 bytes;", "f 644 8192 bytes;", "f 644 8292 bytes;"}},
      {"a mode set after the file's flush may be lost, though the rename is not",
       [](Model* m) {
         uint64_t id = NewFile(m, "t", "new", 0600, true);
         m->SetRecord(id, FileRecord(0755));
         m->Rename(powercut::kRoot, "t", powercut::kRoot, "f", 0);
         m->Sync(powercut::kRoot, false);
       },
       {"f 600 new;", "f 755 new;"}},
      {"two renames not flushed, kept in any subset",
       [](Model* m) {
         NewFile(m, "a", "1", 0644, true);
         NewFile(m, "c", "2", 0644, true);
         m->Sync(powercut::kRoot, false);
         m->Rename(powercut::kRoot, "a", powercut::kRoot, "b", 0);
         m->Rename(powercut::kRoot, "c", powercut::kRoot, "d", 0);
       },
       {"a 644 1;c 644 2;f 644 old;", "b 644 1;c 644 2;f 644 old;", "a 644 1;d 644 2;f 644 old;",
        "b 644 1;d 644 2;f 644 old;"}},
      {"an unlink not flushed",
       [](Model* m) { m->Remove(powercut::kRoot, "f", false); },
       {"", "f 644 old;"}},
  };
  for (const Case& c : cases) {
    Model model = WithOldFile();
    c.steps(&model);
    EXPECT_EQ(Summaries(model.CutStates(64, 1)), c.expected) << c.what;
  }
}

// Past the limit, a sample drawn with the seed: the same for the same seed,
// and holding the disk as it is and everything kept.
TEST(PowercutModel, SamplesManyWaysWithItsSeed) {
  Model model = WithOldFile();
  for (int i = 0; i < 12; ++i) NewFile(&model, "n" + std::to_string(i), "x", 0644, true);
  std::vector<Model> states = model.CutStates(16, 7);
  EXPECT_LE(states.size(), 16u);
  EXPECT_GE(states.size(), 8u);
  EXPECT_EQ(Summaries(states), Summaries(model.CutStates(16, 7)));
  std::set<std::string> summaries = Summaries(states);
  EXPECT_TRUE(summaries.count("f 644 old;"));
  std::string all;
  for (int i : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) all += "n" + std::to_string(i) + " 644 x;";
  EXPECT_TRUE(summaries.count("f 644 old;" + all));
}

TEST(PowercutModel, CutsDataAtPageBoundaries) {
  struct Case {
    std::string disk, cache;
    std::vector<std::string> expected;
  };
  const std::string a(powercut::kPageSize, 'a'), b(powercut::kPageSize, 'b');
  const Case cases[] = {
      {"same", "same", {"same"}},
      {"", "new", {"", "new"}},
      {"", a + b + "c", {"", a, a + b, a + b + "c"}},
      {a + a, b, {a + a, b + a, b}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (size_t i = 0; i < powercut::DataChoices(c.disk, c.cache); ++i)
      found.push_back(powercut::DataChoice(c.disk, c.cache, i));
    EXPECT_EQ(found, c.expected) << c.cache.size();
  }
}

// ---- The file system ----

// A scratch folder, root's and 0755, empty, for a file system's disk.
std::string NewBacking() {
  static int made = 0;
  std::string path = sandbox::Scratch() + "/powercut-disk-" + std::to_string(++made);
  EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
  ::chmod(path.c_str(), 0755);
  return path;
}

#define MOUNT_OR_SKIP(fs, path, unnamed_files)                  \
  powercut::FileSystem fs(path, NewBacking(), unnamed_files);   \
  if (!fs.mounted()) GTEST_SKIP() << fs.reason();               \
  do {                                                          \
    std::string power_on_error;                                 \
    ASSERT_TRUE(fs.PowerOn(&power_on_error)) << power_on_error; \
  } while (false)

// A folder of the scratch folder to mount a file system over.
std::string NewMountPoint() {
  static int made = 0;
  std::string path = sandbox::Scratch() + "/powercut-mount-" + std::to_string(++made);
  EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
  return path;
}

TEST(PowercutFileSystem, ForgetsWhatWasNotMadeDurable) {
  const std::string mount = NewMountPoint();
  MOUNT_OR_SKIP(fs, mount, false);
  // No unnamed files: programs use named temporary files here.
  errno = 0;
  EXPECT_LT(::open(mount.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);

  sandbox::WriteFile(mount + "/kept", "kept\n", 0640);
  fs.Settle();
  struct stat kept = StatOf(mount + "/kept");
  const std::string file = mount + "/new";
  base::ScopedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "data\n", 5), 5);
  ASSERT_EQ(::fsync(fd.get()), 0);
  fd.Reset();
  EXPECT_EQ(fs.Events(), 1);
  ASSERT_EQ(fs.Cut(64, 1), 2u);
  EXPECT_FALSE(fs.reached());
  // The disk as it was: the new name is gone, though the kernel saw it.
  fs.PowerOnWith(0);
  EXPECT_FALSE(Exists(file)) << fs.Listing();
  // The new name kept, with the data its fsync made durable.
  fs.PowerOnWith(1);
  EXPECT_EQ(sandbox::ReadFile(file), "data\n");
  // What was durable keeps its identity and record.
  struct stat after = StatOf(mount + "/kept");
  EXPECT_EQ(after.st_dev, kept.st_dev);
  EXPECT_EQ(after.st_ino, kept.st_ino);
  EXPECT_EQ(after.st_mode, kept.st_mode);
  EXPECT_EQ(after.st_ctim.tv_nsec, kept.st_ctim.tv_nsec);
  EXPECT_EQ(sandbox::ReadFile(mount + "/kept"), "kept\n");
}

// An unnamed file has no name until it is linked, and that name is durable
// with its folder's flush alone.
TEST(PowercutFileSystem, HasUnnamedFilesWhenAsked) {
  const std::string mount = NewMountPoint();
  MOUNT_OR_SKIP(fs, mount, true);
  base::ScopedFd fd(::open(mount.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), "data\n", 5), 5);
  ASSERT_EQ(::fsync(fd.get()), 0);
  base::ScopedFd unlinked(::open(mount.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(unlinked.valid());
  ASSERT_EQ(::fsync(unlinked.get()), 0);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const std::string file = mount + "/linked";
  ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW), 0)
      << std::strerror(errno);
  EXPECT_EQ(sandbox::ReadFile(file), "data\n");
  EXPECT_EQ(StatOf(file).st_nlink, 1u);
  ASSERT_EQ(fs.Cut(64, 1), 2u);
  fs.PowerOnWith(0);
  EXPECT_EQ(fs.Listing(), "/ inode 1 mode 40755 owner 0:0\n");
  fs.PowerOnWith(1);
  EXPECT_EQ(sandbox::ReadFile(file), "data\n");
}

// ---- The write paths ----

// The most disks a cut point is tried on: past it, a sample (seeded with
// the point's number, so that a run is repeated exactly).
constexpr size_t kStatesPerPoint = 48;

// The points and disks of one path.
struct Tally {
  int points = 0;
  size_t states = 0;
};

std::string CutProblem(const Operation& op, bool at_end, const std::set<std::string>& reference) {
  std::string problem = FilesProblem(op, at_end);
  if (!problem.empty()) return "after the cut, " + problem;
  return NextRunProblem(op, reference);
}

// Puts the files before op in place, durable.
void PlaceBefore(powercut::FileSystem* fs, const Operation& op) {
  std::string error;
  ASSERT_TRUE(fs->PowerOn(&error)) << error;
  op.place_before();
  fs->Settle();
}

void RunPowerCuts(powercut::FileSystem* fs, const WritePath& path, const char* way) {
  const Operation& op = path.op;
  PlaceBefore(fs, op);
  child::Outcome clean = child::Exec(op.argv);
  ASSERT_EQ(op.judge(clean), Verdict::kSucceeded) << Describe(clean);
  ASSERT_EQ(FilesProblem(op, true), "");
  const std::set<std::string> reference = Entries(op.folders);
  const int events = fs->Events();
  ASSERT_GT(events, 0);

  Tally tally;
  for (int point = 1; point <= events + 1; ++point) {
    const bool at_end = point > events;
    PlaceBefore(fs, op);
    fs->CutAfter(at_end ? 0 : point);
    child::Outcome ran = child::Exec(op.argv);
    if (op.judge(ran) != Verdict::kSucceeded) {
      ADD_FAILURE() << path.what << ", cut point " << point << ": the run failed " << Describe(ran);
      continue;
    }
    const size_t states = fs->Cut(kStatesPerPoint, static_cast<uint64_t>(point));
    if (fs->reached() == at_end) {
      ADD_FAILURE() << path.what << ", cut point " << point
                    << ": the run differs from the first one (" << fs->Events() << " events)";
      continue;
    }
    ++tally.points;
    tally.states += states;
    for (size_t state = 0; state < states; ++state) {
      const std::string listing = fs->Listing(static_cast<long>(state));
      fs->PowerOnWith(state);
      std::string problem = CutProblem(op, at_end, reference);
      if (!problem.empty())
        ADD_FAILURE() << path.what << ", cut "
                      << (at_end ? "after the end" : "after event " + std::to_string(point))
                      << ", disk " << state << " of " << states << ": " << problem
                      << "\nthe disk after the cut:\n"
                      << listing;
    }
  }
  std::printf("%s, %s: %d cut points, %zu cut states\n", path.what.c_str(), way, tally.points,
              tally.states);
  testing::Test::RecordProperty(std::string("cut_points_") + way, tally.points);
  testing::Test::RecordProperty(std::string("cut_states_") + way, static_cast<int>(tally.states));
}

// Runs the power cuts of path on a file system mounted over mount, with
// named temporary files, then with unnamed ones.
void RunPowerCutsBothWays(const std::string& mount, const WritePath& path) {
  for (bool unnamed : {false, true}) {
    const char* way = unnamed ? "unnamed temporaries" : "named temporaries";
    SCOPED_TRACE(way);
    powercut::FileSystem fs(mount, NewBacking(), unnamed);
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    RunPowerCuts(&fs, path, way);
  }
}

// The launcher's paths on a host it has refreshed before, whose refresh
// lock file that refresh made long before the cut. (Without it, a cut may
// keep a temporary name and lose the lock file made before it; a start
// with a fresh copy then leaves the name to the next refresh, which
// sweeps it.)
WritePath WithLockFile(WritePath path) {
  std::function<void()> place = path.op.place_before;
  path.op.place_before = [place] {
    place();
    sandbox::WriteFile("/opt/quorvane/.fwick.lock", "", 0600);
  };
  return path;
}

// The suite tells a sound order of writes from two that a power cut
// breaks: a rename of data never flushed (the name may lead to an empty
// file), and a rename whose folder is never flushed (success reported, the
// old file back after the cut).
TEST(PowerCutSuite, FindsAnOrderThatIsNotDurable) {
  const std::string mount = NewMountPoint();
  MOUNT_OR_SKIP(fs, mount, false);
  struct Case {
    const char* what;
    const char* script;
    const char* fault;  // "" for none
  };
  const Case cases[] = {
      {"flushed, renamed, folder flushed",
       "printf 'new\\n' >f.new && sync f.new && mv f.new f && sync .", ""},
      {"renamed unflushed", "printf 'new\\n' >f.new && mv f.new f", "holds neither version: \"\""},
      {"folder not flushed", "printf 'new\\n' >f.new && sync f.new && mv f.new f",
       "cut after the end"},
  };
  for (const Case& c : cases) {
    WritePath path{c.what, {}};
    Operation& op = path.op;
    op.argv = {"/bin/sh", "-c", "cd " + mount + " && " + c.script};
    op.folders = {mount};
    op.files = {
        {mount + "/f", Version{"old\n", 0644, std::nullopt}, Version{"new\n", 0644, std::nullopt}}};
    op.place_before = [mount] {
      for (const auto& entry : std::filesystem::directory_iterator(mount))
        std::filesystem::remove_all(entry.path());
      sandbox::WriteFile(mount + "/f", "old\n", 0644);
    };
    op.judge = [](const child::Outcome& outcome) {
      return outcome.status == 0 ? Verdict::kSucceeded : Verdict::kWrong;
    };
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      RunPowerCuts(&fs, path, "named temporaries");
    }
    std::string found;
    for (int i = 0; i < results.size(); ++i)
      found += results.GetTestPartResult(i).message() + std::string("\n");
    if (*c.fault == '\0')
      EXPECT_EQ(found, "") << c.what;
    else
      EXPECT_NE(found.find(c.fault), std::string::npos) << c.what << ": " << found;
  }
}

class PowerCut : public testing::Test {
 protected:
  void SetUp() override { sandbox::ResetFolders(); }
};

TEST_F(PowerCut, LauncherRefreshes) {
  Repository repository;
  for (const WritePath& path : UnsignedLauncherRefreshes(&repository)) {
    SCOPED_TRACE(path.what);
    RunPowerCutsBothWays("/opt/quorvane", WithLockFile(path));
  }
}

TEST_F(PowerCut, SignedLauncherFetchesANewBuild) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  Repository repository;
  RunPowerCutsBothWays("/opt/quorvane", WithLockFile(SignedLauncherRefresh(&repository)));
}

TEST_F(PowerCut, ChannelLauncherFetchesTheBuildItsRecordNames) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  if (kChannelLauncher[0] == '\0') GTEST_SKIP() << "no launcher with channel keys was built";
  Repository repository;
  RunPowerCutsBothWays("/opt/quorvane", WithLockFile(ChannelLauncherRefresh(&repository)));
}

TEST_F(PowerCut, PublishRenewsTheRecord) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  WritePath path;
  std::string error;
  ASSERT_TRUE(PublishRenew(&path, &error)) << error;
  RunPowerCutsBothWays(sandbox::Scratch() + "/publish-matrix", path);
}

TEST_F(PowerCut, PublishesANewBuildWithItsDelta) {
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  WritePath path;
  std::string error;
  ASSERT_TRUE(PublishNewBuildWithDelta(&path, &error)) << error;
  RunPowerCutsBothWays(sandbox::Scratch() + "/publish-delta-matrix", path);
}

TEST_F(PowerCut, DownloadBundleReplacesThePrograms) {
  std::unique_ptr<HttpsServer> server;
  RunPowerCutsBothWays("/opt/quorvane", DownloadBundle(&server));
}

TEST_F(PowerCut, DownloadQvhelpReplacesTheLoginScript) {
  std::unique_ptr<HttpsServer> server;
  RunPowerCutsBothWays("/etc/profile.d", DownloadQvhelp(&server));
}

// The file system stands for /usr/lib/systemd, the drop-in's folder inside
// it, as a folder made by create_directory is not flushed into its parent.
TEST_F(PowerCut, DnsSetupReplacesItsDropIn) {
  RunPowerCutsBothWays("/usr/lib/systemd", DnsSetup());
}

TEST_F(PowerCut, CreateFileReplacesAFile) { RunPowerCutsBothWays("/opt/quorvane", CreateFile()); }

}  // namespace
