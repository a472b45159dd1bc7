// The code beneath the library and the launcher (base/): the fd owner, the
// root-only rule and the file kinds, the temporary-file owner in a folder
// with unnamed files and in one without, the read and write loops against
// short transfers, signals, the end of a file and a limit, and the failure
// texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "testing/child.hpp"
#include "testing/fuse_view.hpp"
#include "testing/sandbox.hpp"

namespace {

// The fd owner the file helpers write through: handed the number it holds,
// it keeps that descriptor open and closes it once, when it goes.
TEST(ScopedFd, ResetToItsOwnNumberKeepsItOpen) {
  int number = -1;
  {
    base::ScopedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    number = fd.get();
    fd.Reset(number);
    EXPECT_EQ(fd.get(), number);
    EXPECT_EQ(::fcntl(number, F_GETFD), FD_CLOEXEC) << "closed by Reset";
  }
  EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "left open";
}

// ---- the safe-file rules -----------------------------------------------------

TEST(SafeFileRules, FileKindsAndRootOnlyFolders) {
  struct Kind {
    mode_t mode;
    const char* kind;
  } kinds[] = {
      {S_IFREG | 0644, "a regular file"},  {S_IFDIR | 0755, "a folder"},
      {S_IFLNK | 0777, "a symbolic link"}, {S_IFIFO | 0600, "a FIFO"},
      {S_IFSOCK | 0755, "a socket"},       {S_IFCHR | 0666, "a device"},
      {S_IFBLK | 0660, "a device"},
  };
  for (const Kind& k : kinds) EXPECT_EQ(base::FileKind(k.mode), k.kind) << std::oct << k.mode;
  struct Folder {
    uid_t owner;
    mode_t mode;
    bool root_only;
  } folders[] = {
      {0, 0755, true},  {0, 0700, true},     {0, 0555, true},   {0, 04755, true},
      {0, 0775, false}, {0, 0757, false},    {0, 01777, false}, {0, 0770, false},
      {0, 0722, false}, {1000, 0755, false}, {1, 0700, false},
  };
  for (const Folder& f : folders) {
    struct stat st {};
    st.st_uid = f.owner;
    st.st_mode = S_IFDIR | f.mode;
    EXPECT_EQ(base::IsRootOnly(st), f.root_only)
        << "owner " << f.owner << " mode " << std::oct << f.mode;
    // A folder is never a root-only file.
    EXPECT_FALSE(base::IsRootOnlyFile(st));
  }
}

// ---- the temporary-file owner -------------------------------------------------

TEST(TempFileRules, TemporaryNamesAreThePrefixAndSixLettersOrDigits) {
  struct Made {
    uint64_t number;
    const char* name;
  } made[] = {
      {0, ".x.aaaaaa"},
      {1, ".x.baaaaa"},
      {25, ".x.zaaaaa"},
      {26, ".x.Aaaaaa"},
      {61, ".x.9aaaaa"},
      {62, ".x.abaaaa"},
      {62ull * 62 * 62 * 62 * 62 * 62, ".x.aaaaaa"},
  };
  for (const Made& m : made) {
    EXPECT_EQ(base::TemporaryName(".x.", m.number), m.name) << m.number;
    EXPECT_TRUE(base::IsTemporaryName(m.name, ".x."));
  }
  EXPECT_TRUE(base::IsTemporaryName(base::TemporaryName(".x.", UINT64_MAX), ".x."));
  struct Name {
    const char* name;
    bool temporary;
  } names[] = {
      {".x.Ab3dE9", true},        {".x.000000", true},  {".x.Ab3dE", false},
      {".x.Ab3dE90", false},      {".x.Ab3d_9", false}, {".x.Ab3d.9", false},
      {".x.Ab3d\xc3\xa9", false}, {".x.", false},       {"x.Ab3dE9", false},
      {"..x.Ab3dE9", false},      {".y.Ab3dE9", false}, {"", false},
  };
  for (const Name& n : names)
    EXPECT_EQ(base::IsTemporaryName(n.name, ".x."), n.temporary) << n.name;
}

TEST(TempFileRules, OnlyAFolderWithoutUnnamedFilesGetsANamedOne) {
  struct Case {
    int error_number;
    bool named;
  } cases[] = {
      {EOPNOTSUPP, true}, {EISDIR, true},  {EINVAL, true},  {ENOENT, false},
      {ENOTDIR, false},   {EACCES, false}, {EPERM, false},  {ENOSPC, false},
      {EROFS, false},     {EMFILE, false}, {EDQUOT, false}, {EINTR, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::RefusesUnnamedFiles(c.error_number), c.named) << strerror(c.error_number);
}

// A full file system and a full quota alone count as no space: not a
// read-only one, no permission, an I/O error or a file too large.
TEST(TempFileRules, OnlyAFullFileSystemOrQuotaIsNoSpace) {
  struct Case {
    int error_number;
    bool no_space;
  } cases[] = {
      {ENOSPC, true},  {EDQUOT, true}, {EROFS, false}, {EACCES, false},
      {EPERM, false},  {EIO, false},   {EFBIG, false}, {EMFILE, false},
      {ENOENT, false}, {EINTR, false}, {0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::IsNoSpace(c.error_number), c.no_space) << strerror(c.error_number);
}

// The names in folder, sorted, dot files included.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

std::string ReadAll(int fd) {
  std::string text(4096, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

void Write(int fd, const std::string& text) {
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

constexpr char kPrefix[] = ".target.";

// The owner in a scratch folder: on the sandbox's tmpfs, which has unnamed
// files, or on a FUSE view of one, which has none and gets named files.
class TempFileTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_path_ = sandbox::Scratch() + "/temp-files";
    sandbox::Shell("rm -rf " + folder_path_);
    ASSERT_EQ(::mkdir(folder_path_.c_str(), 0755), 0);
    if (named()) {
      view_ = std::make_unique<fuse_view::View>(folder_path_);
      if (!view_->mounted()) GTEST_SKIP() << "no folder without unnamed files: " << view_->reason();
    }
    folder_.Reset(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    folder_.Reset();
    view_.reset();
  }

  bool named() const { return GetParam(); }
  std::string Path(const std::string& name) const { return folder_path_ + "/" + name; }
  Names Entries() const { return Listing(folder_path_); }
  // What the folder holds while a file that has not been put in place is
  // open, besides others: its temporary name where it has one.
  void ExpectPending(const Names& others) const {
    Names entries = Entries();
    Names rest;
    int temporary = 0;
    for (const std::string& name : entries) {
      if (base::IsTemporaryName(name, kPrefix))
        ++temporary;
      else
        rest.push_back(name);
    }
    EXPECT_EQ(temporary, named() ? 1 : 0) << testing::PrintToString(entries);
    EXPECT_EQ(rest, others);
  }
  base::TempFile Opened(mode_t mode = 0600) {
    base::TempFile file;
    std::string error;
    EXPECT_TRUE(file.Open(folder_.get(), kPrefix, mode, &error)) << error;
    return file;
  }

  std::string folder_path_;
  std::unique_ptr<fuse_view::View> view_;
  base::ScopedFd folder_;
  mode_t old_mask_ = 022;
};

INSTANTIATE_TEST_SUITE_P(Folders, TempFileTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& case_info) {
                           return case_info.param ? "WithoutUnnamedFiles" : "WithUnnamedFiles";
                         });

TEST_P(TempFileTest, FileNeverPutInPlaceLeavesNothing) {
  {
    base::TempFile file = Opened();
    Write(file.fd(), "partial");
    ExpectPending({});
  }
  EXPECT_EQ(Entries(), Names{});
}

// Put in place, the file replaces what stood at the name (another name of
// the old file keeps the old content), with its own mode less the mask, and
// stays open.
TEST_P(TempFileTest, LinkReplacesTheFileAtTheNameAndKeepsItOpen) {
  sandbox::WriteFile(Path("target"), "old", 0644);
  ASSERT_EQ(::link(Path("target").c_str(), Path("other").c_str()), 0);
  base::TempFile file = Opened(0666);
  Write(file.fd(), "new");
  ExpectPending({"other", "target"});
  std::string error;
  ASSERT_TRUE(file.Link("target", &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(Path("target")), "new");
  EXPECT_EQ(sandbox::ReadFile(Path("other")), "old");
  struct stat st;
  ASSERT_EQ(::stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Entries(), (Names{"other", "target"}));
  Write(file.fd(), "NEW");
  EXPECT_EQ(sandbox::ReadFile(Path("target")), "NEW");
  EXPECT_EQ(ReadAll(file.fd()), "NEW");
}

// A rename that fails leaves the name as it was and the file as before the
// call, gone once its owner goes.
TEST_P(TempFileTest, FailedLinkLeavesTheNameAlone) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  sandbox::WriteFile(Path("target") + "/inside", "kept", 0600);
  {
    base::TempFile file = Opened();
    Write(file.fd(), "new");
    std::string error;
    EXPECT_FALSE(file.Link("target", &error));
    EXPECT_EQ(error, "Is a directory");
    ExpectPending({"target"});
    EXPECT_EQ(ReadAll(file.fd()), "new");
  }
  EXPECT_EQ(Entries(), Names{"target"});
  EXPECT_EQ(sandbox::ReadFile(Path("target") + "/inside"), "kept");
}

// The owner moves (as into a vector) without losing the file; assigned
// over, an owner gives up what it held first.
TEST_P(TempFileTest, MovedOwnerKeepsTheFile) {
  std::vector<base::TempFile> files;
  {
    base::TempFile first = Opened();
    Write(first.fd(), "first");
    files.push_back(std::move(first));
  }
  ExpectPending({});
  base::TempFile second = Opened();
  Write(second.fd(), "second");
  second = std::move(files[0]);
  ExpectPending({});
  std::string error;
  ASSERT_TRUE(second.Link("target", &error)) << error;
  EXPECT_EQ(sandbox::ReadFile(Path("target")), "first");
  files.clear();
  EXPECT_EQ(Entries(), Names{"target"});
}

// However a process ends, an unnamed file leaves nothing; a named one stays
// for the folder's owner to sweep.
TEST_P(TempFileTest, KilledProcessLeavesOnlyANamedFile) {
  child::Outcome outcome = child::Run([&] {
    base::TempFile file = Opened();
    Write(file.fd(), "partial");
    ::raise(SIGKILL);
  });
  EXPECT_EQ(outcome.status, -SIGKILL);
  ExpectPending({});
}

// The sweep takes the regular files of the prefix's temporary names away,
// and leaves everything else: other names, and a link or a folder of such
// a name.
TEST_P(TempFileTest, SweepRemovesOnlyRegularFilesOfTemporaryNames) {
  const std::string temporary = base::TemporaryName(kPrefix, 12345);
  sandbox::WriteFile(Path(temporary), "left by a kill");
  sandbox::WriteFile(Path(".target.short"), "kept");
  sandbox::WriteFile(Path(".other.abcdef"), "kept");
  sandbox::WriteFile(Path("target"), "kept");
  const std::string link = base::TemporaryName(kPrefix, 67890);
  ASSERT_EQ(::symlink("target", Path(link).c_str()), 0);
  const std::string folder = base::TemporaryName(kPrefix, 424242);
  ASSERT_EQ(::mkdir(Path(folder).c_str(), 0755), 0);
  base::SweepTemporaryNames(folder_.get(), kPrefix);
  Names expected{".other.abcdef", ".target.short", folder, link, "target"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
}

// ---- reads and writes that finish their job ---------------------------------

// A child that does one read or write under test while the test drives the
// other end, each step once the child waits in its system call. It reports
// through a file, as the test program's output is the test's.
class IoChild {
 public:
  // Forks a child that runs body and ends; body's result goes to Report().
  explicit IoChild(const std::function<std::string()>& body)
      : report_(sandbox::Scratch() + "/io-report") {
    ::unlink(report_.c_str());
    child::RequireSingleThreaded("an I/O child");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A signal interrupts the call in progress rather than resuming it.
      struct sigaction action {};
      action.sa_handler = [](int) {};
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGUSR1, &action, nullptr);
      sandbox::WriteFile(report_, body());
      std::_Exit(0);
    }
  }
  // A child still running (a step of the test failed) is ended first.
  ~IoChild() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  // Waits until the child sleeps in system call number (<sys/syscall.h>): a
  // read or write with nothing it can do. False when it has ended instead.
  bool WaitUntilBlockedIn(long number) {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_)
        return false;
      // "running", or the number of the call it sleeps in and its arguments.
      std::string line = sandbox::ReadFile(path);
      if (!line.empty() && line[0] >= '0' && line[0] <= '9' && std::stol(line) == number)
        return true;
      ::sched_yield();
    }
  }
  // Sends SIGUSR1 once the child sleeps in system call number.
  void Interrupt(long number) {
    ASSERT_TRUE(WaitUntilBlockedIn(number)) << "the child ended first";
    ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  }
  // Waits for the child's end and returns what its body returned.
  std::string Report() {
    Wait();
    return sandbox::ReadFile(report_);
  }

 private:
  void Wait() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::string report_;
  pid_t pid_ = -1;
};

// What a read or write under test gave: its text, or the description of
// its errno.
std::string Result(bool ok, const std::string& text = "") {
  return ok ? "ok " + text : "failed: " + base::ErrnoText(errno);
}

// Bytes that tell their place: byte i is i modulo 251.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Everything left to read on fd, by the test's own loop.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.Reset(fds[0]);
      write.Reset(fds[1]);
    }
  }
  base::ScopedFd read, write;
};

constexpr char kSignal[] = "(a signal)";

// Each piece written while the reader waits comes back in a read of its
// own; a signal while it waits interrupts the read; the limit counts the
// whole.
TEST(Io, ReadAtMostGoesOnAfterShortReadsAndSignalsUpToItsLimit) {
  const std::string large = Pattern(10000);
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // pieces written, or kSignal
    size_t limit;
    std::string outcome;
  } cases[] = {
      {"the end at once", {}, 10, "ok "},
      {"one short read per piece", {"ab", "cd", "ef"}, 10, "ok abcdef"},
      {"signals while nothing is there", {kSignal, "ab", kSignal, kSignal, "cd"}, 10, "ok abcd"},
      {"exactly the limit", {"ab", "cd"}, 4, "ok abcd"},
      {"one byte over the limit", {"ab", "cde"}, 4, "failed: File too large"},
      {"a limit of nothing and nothing there", {}, 0, "ok "},
      {"a limit of nothing and a byte there", {"a"}, 0, "failed: File too large"},
      {"more than one buffer at once", {large}, 10000, "ok " + large},
      {"more than one buffer and over the limit", {large}, 9999, "failed: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_TRUE(pipe.write.valid());
    IoChild reader([&] {
      pipe.write.Reset();
      std::string text = "left over";
      bool ok = base::ReadAtMost(pipe.read.get(), c.limit, &text);
      return Result(ok, text);
    });
    pipe.read.Reset();
    for (const std::string& step : c.steps) {
      if (step == kSignal) {
        reader.Interrupt(SYS_read);
        continue;
      }
      ASSERT_TRUE(reader.WaitUntilBlockedIn(SYS_read));
      ASSERT_EQ(::write(pipe.write.get(), step.data(), step.size()),
                static_cast<ssize_t>(step.size()));
    }
    pipe.write.Reset();
    EXPECT_EQ(reader.Report(), c.outcome);
  }
}

// A write into a full pipe that a signal interrupts returns what it wrote,
// or fails when it wrote nothing; WriteAll goes on either way.
TEST(Io, WriteAllGoesOnAfterWritesCutShortBySignals) {
  struct Case {
    const char* name;
    int signals;
  } cases[] = {
      {"no signal", 0},
      {"one write cut short", 1},
      {"and one interrupted before its first byte", 2},
      {"several", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_TRUE(pipe.write.valid());
    // One page of room: a write of three blocks with a page written.
    int room = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    const std::string data = Pattern(3 * static_cast<size_t>(room));
    IoChild writer([&] {
      pipe.read.Reset();
      return Result(base::WriteAll(pipe.write.get(), data));
    });
    pipe.write.Reset();
    for (int i = 0; i < c.signals; ++i) writer.Interrupt(SYS_write);
    EXPECT_EQ(ReadToEnd(pipe.read.get()), data);
    EXPECT_EQ(writer.Report(), "ok ");
  }
}

// Under a file size limit, a write that crosses it writes up to it and the
// next one fails: both write loops go on after the short write and report
// the failure, the bytes before the limit written where they belong.
TEST(Io, WritesGoOnAfterAShortWriteAndReportTheWriteRefused) {
  constexpr off_t kSizeLimit = 5000;
  const std::string data = Pattern(8192);
  struct Case {
    const char* name;
    off_t at;  // WriteAllAt's offset; -1: WriteAll from the file offset 0
    off_t offset_after;
  } cases[] = {
      {"WriteAll", -1, kSizeLimit},
      {"WriteAllAt the start", 0, 0},
      {"WriteAllAt an offset", 1000, 0},
  };
  const std::string path = sandbox::Scratch() + "/io-limited";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    child::Outcome outcome = child::Run([&] {
      base::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(kSizeLimit);
      if (!fd.valid() || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return;
      ::signal(SIGXFSZ, SIG_IGN);
      bool ok = c.at < 0 ? base::WriteAll(fd.get(), data) : base::WriteAllAt(fd.get(), data, c.at);
      std::string report = Result(ok);
      base::StdoutLine(report + ", offset " + std::to_string(::lseek(fd.get(), 0, SEEK_CUR)));
    });
    EXPECT_EQ(outcome.out,
              "failed: File too large, offset " + std::to_string(c.offset_after) + "\n");
    off_t start = c.at < 0 ? 0 : c.at;
    std::string expected(static_cast<size_t>(start), '\0');
    expected += data.substr(0, static_cast<size_t>(kSizeLimit - start));
    EXPECT_EQ(sandbox::ReadFile(path), expected);
  }
}

// ReadFullAt reads what is asked or up to the end of the file, and leaves
// the file offset alone.
TEST(Io, ReadFullAtStopsOnlyAtTheEndOfTheFile) {
  const std::string path = sandbox::Scratch() + "/io-ten";
  sandbox::WriteFile(path, "0123456789");
  base::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  struct Case {
    off_t offset;
    size_t size;
    std::string read;
  } cases[] = {
      {0, 4, "0123"}, {0, 10, "0123456789"}, {0, 64, "0123456789"}, {6, 8, "6789"},
      {9, 1, "9"},    {10, 4, ""},           {20, 4, ""},           {3, 0, ""},
  };
  for (const Case& c : cases) {
    std::string buffer(c.size, '#');
    ssize_t n = base::ReadFullAt(file.get(), buffer.data(), buffer.size(), c.offset);
    ASSERT_GE(n, 0) << c.offset << " " << c.size;
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), c.read) << c.offset << " " << c.size;
  }
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);

  // A descriptor that cannot be read at an offset gives the call's failure.
  base::ScopedFd folder(::open(sandbox::Scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipe pipe;
  struct Refused {
    int fd;
    int error_number;
  } refused[] = {{folder.get(), EISDIR}, {pipe.read.get(), ESPIPE}};
  for (const Refused& r : refused) {
    char byte;
    errno = 0;
    EXPECT_EQ(base::ReadFullAt(r.fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, r.error_number) << base::ErrnoText(errno);
  }
}

// ---- failures as text and the launcher's lines ----------------------------

TEST(Messages, FailuresCarryTheirContextAndTheErrnoGiven) {
  struct Case {
    std::function<bool(std::string*)> fail;
    std::string text;
  } cases[] = {
      {[](std::string* e) { return base::Failure("signature: more than four lines", e); },
       "signature: more than four lines"},
      {[](std::string* e) { return base::ErrnoFailure("Unable to read the download", EISDIR, e); },
       "Unable to read the download: Is a directory"},
      {[](std::string* e) { return base::ErrnoFailure("Unable to write", "/etc/x", ENOSPC, e); },
       "Unable to write /etc/x: No space left on device"},
      {[](std::string* e) { return base::ErrnoFailure(ETIMEDOUT, e); }, "Connection timed out"},
  };
  for (const Case& c : cases) {
    std::string error = "earlier text";
    errno = EPERM;  // not the errno given
    EXPECT_FALSE(c.fail(&error));
    EXPECT_EQ(error, c.text);
  }
}

TEST(Messages, StderrLineIsTheTextAndALineFeedOnStandardError) {
  child::Outcome outcome = child::Run([] {
    base::StderrLine("ferrowick: refresh failed: cause");
    base::StderrLine("");
  });
  EXPECT_EQ(outcome.err, "ferrowick: refresh failed: cause\n\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
