// Bundle and login-message downloads against a real HTTPS artifact server,
// with real tar archives written by libarchive in every compression.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/release_keys.hpp"
#include "fetch/naming.hpp"
#include "reg_common.hpp"
#include "reg_common/downloads_internal.hpp"
#include "testing/archives.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "testing/tls_listener.hpp"

extern char** environ;

// The download operations built with a test release key, that key and
// minisign (tests/CMakeLists.txt); absent when minisign was not found.
#ifndef QV_SIGNED_DOWNLOADS_PATH
#define QV_SIGNED_DOWNLOADS_PATH ""
#define QV_LIBRARY_KEY_DIR ""
#define QV_MINISIGN_PATH ""
#endif

namespace {

using archives::Compression;
using archives::Entry;
using archives::Format;

const std::string kYult = "/opt/quorvane/yult/";
const std::string kRouter = "/opt/quorvane/yult/yult-router/";
const std::string kTunnel = "/opt/quorvane/yult/yult-tunnel/";
const std::string kScript = "/etc/profile.d/qv_login_msg.sh";
const std::string kScriptTemp = "/etc/profile.d/qv_login_msg.sh.tmp";
const std::string kScriptPath = "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
const std::string kDownloaded = "Downloading bundle\n\n\n";
const std::string kOpened = "DEBUG:Download sucessful, opening tar file\n";
const std::string kFailed = "Error: Unable to download binaries:  ";

// The artifact host: answers each path it was given, 404 for the rest. The
// bodies are files under a scratch folder, which the server's process reads
// at each request.
class ArtifactServer {
 public:
  ArtifactServer() : server_(sandbox::kArtifactIp, sandbox::ArtifactHost()) {
    server_.http().Get(".*", [root = root_](const httplib::Request& req, httplib::Response& res) {
      struct stat st;
      std::string file = root + req.path;
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(sandbox::ReadFile(file), "application/octet-stream");
    });
    server_.Start();
  }
  // Serves body at path; returns the address.
  std::string Put(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    sandbox::WriteFile(root_ + path, body);
    return "https://" + sandbox::ArtifactHost() + path;
  }
  void Clear() { std::filesystem::remove_all(root_); }
  // The paths of every request so far, oldest first.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const HttpsServer::Request& request : server_.Received()) paths.push_back(request.path);
    return paths;
  }
  // The targets (path and query, as sent) of every request so far.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const HttpsServer::Request& request : server_.Received())
      targets.push_back(request.target);
    return targets;
  }
  // The paths of the requests after the first `skip`.
  std::vector<std::string> PathsSince(size_t skip) {
    std::vector<std::string> paths = Paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(skip));
    return paths;
  }

 private:
  const std::string root_ = sandbox::Scratch() + "/artifacts";
  HttpsServer server_;
};

ArtifactServer* g_server = nullptr;

struct Info {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
  timespec atime{};
  timespec mtime{};
  blkcnt_t blocks = 0;
};

Info InfoOf(const std::string& path) {
  Info info;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  if (S_ISREG(st.st_mode)) info.content = sandbox::ReadFile(path);
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.inode = st.st_ino;
  info.atime = st.st_atim;
  info.mtime = st.st_mtim;
  info.blocks = st.st_blocks;
  return info;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// True when files can be given other owners: the sandbox runs as real root,
// not in a user namespace that maps the caller alone.
bool OwnersCanBeSet() {
  std::string probe = sandbox::Scratch() + "/owner-probe";
  sandbox::WriteFile(probe, "");
  bool can = ::chown(probe.c_str(), 1, 1) == 0;
  ::unlink(probe.c_str());
  return can;
}

void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// The names in folder, sorted, dot files included: what a run left there.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// Puts an earlier program at path; Intact then tells whether it is still
// there as it was, byte for byte, with its mode and times, as the same file.
struct OldProgram {
  explicit OldProgram(const std::string& program_path, const std::string& content = "old program\n")
      : path(program_path) {
    sandbox::WriteFile(path, content, 0751);
    timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    before = InfoOf(path);
  }
  void ExpectIntact() const {
    SCOPED_TRACE("old program " + path);
    Info now = InfoOf(path);
    ASSERT_TRUE(now.exists);
    EXPECT_TRUE(now.content == before.content) << now.content.size() << " bytes";
    EXPECT_EQ(now.mode, before.mode);
    EXPECT_EQ(now.inode, before.inode);
    EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec);
  }
  std::string path;
  Info before;
};

class DownloadsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { g_server = new ArtifactServer(); }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    g_server->Clear();
    records::Capture();
  }

  // Serves the archive of entries under /bundles/name; returns its address.
  static std::string ServeBundle(const std::vector<Entry>& entries,
                                 Compression compression = Compression::kGzip,
                                 Format format = Format::kPax,
                                 const std::string& name = "yult-bundle.tar.gz") {
    return g_server->Put("/bundles/" + name, archives::Build(entries, compression, format));
  }

  // Runs download_bundle in a child whose records go to its standard error.
  // A child that hangs is ended by SIGALRM (status -14) instead of holding up
  // the suite.
  static child::Outcome Download(const std::string& url, mode_t mask = 022) {
    return records::InChild([&] {
      ::alarm(kHangGuardSeconds);
      ::umask(mask);
      reg_common::download_bundle(url);
    });
  }

  static child::Outcome DownloadQvhelp() {
    return records::InChild([] {
      ::alarm(kHangGuardSeconds);
      reg_common::download_qvhelp();
    });
  }

  static constexpr unsigned kHangGuardSeconds = 30;
};

// ---- which entries are taken ---------------------------------------------------

TEST(BundleNames, LastComponentAndTarget) {
  struct Case {
    const char* path_name;
    bool router;
    bool tunnel;
    const char* folder;
  } cases[] = {
      {"yult", false, false, "/opt/quorvane/yult/"},
      {"bundle/bin/yult", false, false, "/opt/quorvane/yult/"},
      {"x/yult-router/yult", true, true, "/opt/quorvane/yult/"},
      {"yult-router", true, false, "/opt/quorvane/yult/yult-router/"},
      {"./a/yult-router", false, true, ""},
      {"yult-tunnel", false, true, "/opt/quorvane/yult/yult-tunnel/"},
      {"yult-tunnel", true, false, ""},
      {"yult/", true, true, ""},
      {"Yult", true, true, ""},
      {"yult.sig", true, true, ""},
      {"", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_name);
    std::string_view name = reg_common::LastComponent(c.path_name);
    EXPECT_EQ(reg_common::TargetFolder(name, c.router, c.tunnel).value_or(""), c.folder);
  }
}

// The signature file of an artifact is the artifact's path with ".minisig"
// added; its query and fragment stay as they are, after it.
TEST(SignatureAddress, MinisigGoesOnThePath) {
  struct Case {
    std::string url;
    std::string signature;
  } cases[] = {
      {"https://h/b/yult.tar.gz", "https://h/b/yult.tar.gz.minisig"},
      {"https://h/yult.tar.gz?token=abc", "https://h/yult.tar.gz.minisig?token=abc"},
      {"https://h/yult.tar.gz?a=1&b=x.tar.gz", "https://h/yult.tar.gz.minisig?a=1&b=x.tar.gz"},
      {"https://h/yult.tar.gz?", "https://h/yult.tar.gz.minisig?"},
      {"https://h/yult.tar.gz#part", "https://h/yult.tar.gz.minisig#part"},
      {"https://h/yult.tar.gz?token=a#part", "https://h/yult.tar.gz.minisig?token=a#part"},
      {"https://h/yult.tar.gz#part?not=query", "https://h/yult.tar.gz.minisig#part?not=query"},
      {"https://h/", "https://h/.minisig"},
      // libcurl's address ends at a NUL: the signature's must end there too.
      {std::string("https://h/y.tgz") + '\0' + "?x",
       std::string("https://h/y.tgz.minisig") + '\0' + "?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch::SignatureUrl(c.url), c.signature);
  }
}

// What /bin/sh -n said of a new login-message script, as the warning gives
// it: nothing when it passed, else its first line, control characters
// escaped, or its status when it said nothing.
TEST(LoginScriptCheck, ShellVerdict) {
  const std::string fails = "The new script fails /bin/sh -n: ";
  struct Case {
    int status;
    std::string output;
    std::optional<std::string> refusal;
  } cases[] = {
      {0, "", std::nullopt},
      {0, "/bin/sh: 4: a warning only\n", std::nullopt},
      {2, "/bin/sh: 1: Syntax error: redirection unexpected\n",
       fails + "/bin/sh: 1: Syntax error: redirection unexpected"},
      {2, "/bin/sh: 3: Syntax error: end of file unexpected (expecting \"fi\")",
       fails + "/bin/sh: 3: Syntax error: end of file unexpected (expecting \"fi\")"},
      {2, "first line\nsecond line\n", fails + "first line"},
      {2, "/bin/sh: 1: Syntax error: \"\x1b[2J\r\x7f\" unexpected\n",
       fails + "/bin/sh: 1: Syntax error: \"\\x1b[2J\\x0d\\x7f\" unexpected"},
      {2, "", fails + "exit status 2"},
      {1, "\nsecond line\n", fails + "exit status 1"},
      {-9, "", fails + "ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(reg_common::ScriptSyntaxRefusal(c.status, c.output), c.refusal);
  }
}

TEST_F(DownloadsTest, NameRulesPickRegularFilesByLastComponent) {
  Entry router_yult = archives::File("x/yult-router/yult", "second", 0700);
  router_yult.mtime = 1700000000;
  std::string url = ServeBundle({
      archives::Folder("bundle"),
      archives::File("bundle/bin/yult", "first"),
      archives::File("notes/yult.txt", "notes"),
      archives::File("yult-router", "router, but no router folder"),
      router_yult,
      archives::Symlink("yult", "/etc/hostname"),
      archives::Hardlink("other/yult", "bundle/bin/yult"),
      archives::Folder("d/yult"),
  });
  child::Outcome outcome = Download(url);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloaded);
  EXPECT_EQ(outcome.err, kOpened + "DEBUG:Extracting: yult\nDEBUG:Extracting: yult\n");
  Info yult = InfoOf(kYult + "yult");
  EXPECT_EQ(yult.content, "second");
  EXPECT_EQ(yult.mode, 0700u);
  EXPECT_EQ(yult.mtime.tv_sec, 1700000000);
  EXPECT_FALSE(InfoOf(kYult + "yult-router").exists);
  EXPECT_FALSE(InfoOf(kYult + "yult.txt").exists);
  // The archive stays, readable by all as a downloaded file is; the
  // temporary file of the first yult went with it.
  EXPECT_EQ(InfoOf(kYult + "yult-bundle.tar.gz").mode, 0644u);
  EXPECT_EQ(Listing(kYult), (Names{"yult", "yult-bundle.tar.gz"}));
}

TEST_F(DownloadsTest, LongAndUnicodeNamesFromExtendedHeaders) {
  std::string deep = std::string(120, 'd') + "/" + std::string(60, 'e') + "/yult";
  for (Format format : {Format::kPax, Format::kGnu}) {
    SCOPED_TRACE(format == Format::kPax ? "pax" : "gnu");
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    MakeFolder(kRouter);
    std::string url = ServeBundle(
        {archives::File(deep, "deep"), archives::File("b\xc3\xbcndle/yult-router", "router")},
        Compression::kNone, format, "bundle.tar");
    child::Outcome outcome = Download(url);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(outcome.err, kOpened + "DEBUG:Extracting: yult\nDEBUG:Extracting: yult-router\n");
    EXPECT_EQ(InfoOf(kYult + "yult").content, "deep");
    EXPECT_EQ(InfoOf(kRouter + "yult-router").content, "router");
  }
}

TEST_F(DownloadsTest, EveryCompressionAndFormat) {
  for (Compression compression :
       {Compression::kNone, Compression::kGzip, Compression::kBzip2, Compression::kXz}) {
    for (Format format : {Format::kPax, Format::kGnu, Format::kUstar}) {
      SCOPED_TRACE(archives::Name(compression) + std::string(" ") + std::to_string(int(format)));
      sandbox::ResetFolders();
      MakeFolder("/opt/quorvane/yult");
      MakeFolder(kRouter);
      MakeFolder(kTunnel);
      std::string big = RandomBytes(160 * 1024, 7);
      std::string url =
          ServeBundle({archives::Folder("bundle/"), archives::File("bundle/yult-tunnel", "tunnel"),
                       archives::File("bundle/filler", big), archives::File("bundle/yult", big),
                       archives::File("bundle/yult-router", "router")},
                      compression, format, "bundle.archive");
      child::Outcome outcome = Download(url);
      EXPECT_EQ(outcome.status, 0) << outcome.out;
      EXPECT_EQ(outcome.out, kDownloaded);
      EXPECT_EQ(outcome.err, kOpened +
                                 "DEBUG:Extracting: yult-tunnel\nDEBUG:Extracting: yult\n"
                                 "DEBUG:Extracting: yult-router\n");
      EXPECT_EQ(InfoOf(kTunnel + "yult-tunnel").content, "tunnel");
      EXPECT_TRUE(InfoOf(kYult + "yult").content == big);
      EXPECT_EQ(InfoOf(kRouter + "yult-router").content, "router");
    }
  }
}

TEST_F(DownloadsTest, RouterAndTunnelFoldersDecide) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool router_plain_file;
    std::string router_target;  // where yult-router must land; "" for nowhere
    std::string tunnel_target;
  } cases[] = {
      {"both absent", [] {}, false, "", ""},
      {"router folder only", [] { MakeFolder(kRouter); }, false, kRouter + "yult-router", ""},
      {"router a plain file, tunnel folder",
       [] {
         sandbox::WriteFile(kYult + "yult-router", "plain");
         MakeFolder(kTunnel);
       },
       true, "", kTunnel + "yult-tunnel"},
      {"tunnel a dangling link, router folder",
       [] {
         MakeFolder(kRouter);
         ASSERT_EQ(::symlink("/opt/quorvane/missing", (kYult + "yult-tunnel").c_str()), 0);
       },
       false, kRouter + "yult-router", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    c.prepare();
    std::string url =
        ServeBundle({archives::File("yult-router", "router"),
                     archives::File("yult-tunnel", "tunnel"), archives::File("yult", "yult")});
    child::Outcome outcome = Download(url);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    std::string expected = kOpened;
    if (!c.router_target.empty()) expected += "DEBUG:Extracting: yult-router\n";
    if (!c.tunnel_target.empty()) expected += "DEBUG:Extracting: yult-tunnel\n";
    EXPECT_EQ(outcome.err, expected + "DEBUG:Extracting: yult\n");
    EXPECT_EQ(InfoOf(kYult + "yult").content, "yult");
    if (!c.router_target.empty()) {
      EXPECT_EQ(InfoOf(c.router_target).content, "router");
    }
    if (!c.tunnel_target.empty()) {
      EXPECT_EQ(InfoOf(c.tunnel_target).content, "tunnel");
    }
    if (c.router_plain_file) {
      EXPECT_EQ(InfoOf(kYult + "yult-router").content, "plain");
    }
  }
}

TEST_F(DownloadsTest, ArchiveWithoutKnownNamesExtractsNothing) {
  std::string url =
      ServeBundle({archives::File("README", "read me"), archives::File("lib/libyult.so", "lib")});
  child::Outcome outcome = Download(url);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloaded);
  EXPECT_EQ(outcome.err, kOpened);
  EXPECT_FALSE(InfoOf(kYult + "README").exists);
  EXPECT_FALSE(InfoOf(kYult + "libyult.so").exists);
}

// ---- attributes of extracted files ---------------------------------------------

TEST_F(DownloadsTest, ModeOwnerAndTimesComeFromTheEntry) {
  MakeFolder(kRouter);
  MakeFolder(kTunnel);
  Entry yult = archives::File("yult", "setuid program", 04750);
  yult.uname = "daemon";
  yult.gname = "daemon";
  yult.uid = 4242;
  yult.gid = 4343;
  yult.mtime = 1234567890;
  yult.mtime_nsec = 123456789;
  Entry router = archives::File("yult-router", "router", 0750);
  router.uname = "qv-no-such-user";
  router.gname = "qv-no-such-group";
  router.uid = 4242;
  router.gid = 4343;
  Entry tunnel = archives::File("yult-tunnel", "tunnel", 07777);
  tunnel.uname = "";
  tunnel.gname = "";
  tunnel.uid = 77;
  tunnel.gid = 78;
  child::Outcome outcome = Download(ServeBundle({yult, router, tunnel}), 077);
  ASSERT_EQ(outcome.status, 0) << outcome.out;

  Info y = InfoOf(kYult + "yult");
  Info r = InfoOf(kRouter + "yult-router");
  Info t = InfoOf(kTunnel + "yult-tunnel");
  EXPECT_EQ(y.mode, 04750u);  // the owner was set first, or the bit would be gone
  EXPECT_EQ(r.mode, 0750u);   // under a mask of 0077
  EXPECT_EQ(t.mode, 07777u);
  EXPECT_EQ(y.mtime.tv_sec, 1234567890);
  EXPECT_EQ(y.atime.tv_sec, 1234567890);
  EXPECT_EQ(y.atime.tv_nsec, y.mtime.tv_nsec);
  EXPECT_NEAR(static_cast<double>(y.mtime.tv_nsec), 123456789,
              1000);  // pax keeps microseconds or better

  if (!OwnersCanBeSet()) GTEST_SKIP() << "owners: this sandbox maps the caller's id alone";
  EXPECT_EQ(y.uid, 1u);  // daemon in the sandbox's /etc/passwd
  EXPECT_EQ(y.gid, 1u);
  EXPECT_EQ(r.uid, 4242u);  // names unknown: the numeric ids
  EXPECT_EQ(r.gid, 4343u);
  EXPECT_EQ(t.uid, 77u);  // no names at all
  EXPECT_EQ(t.gid, 78u);
}

TEST_F(DownloadsTest, OtherUserKeepsOwnershipButGetsModeAndTimes) {
  Entry yult = archives::File("yult", "program", 0751);
  yult.uname = "daemon";
  yult.uid = 1;
  yult.mtime = 1111111111;
  std::string url = ServeBundle({yult});
  // Another user writes only where it may: its folders need not be root-only.
  ASSERT_EQ(::chmod(kYult.c_str(), 0775), 0);
  child::Outcome outcome = child::RunAsOtherUser([&] {
    records::EchoToStderr();
    reg_common::download_bundle(url);
    Info info = InfoOf(kYult + "yult");
    std::printf("uid=%u euid=%u mode=%o mtime=%ld\n", static_cast<unsigned>(info.uid),
                static_cast<unsigned>(::geteuid()), static_cast<unsigned>(info.mode),
                static_cast<long>(info.mtime.tv_sec));
  });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloaded + "uid=1000 euid=1000 mode=751 mtime=1111111111\n");
  EXPECT_EQ(InfoOf(kYult + "yult").content, "program");
}

// A program is replaced by a new file, never written in place: another name
// of the old file keeps the old program.
TEST_F(DownloadsTest, ExistingFileIsReplacedByANewOne) {
  std::string target = kYult + "yult";
  sandbox::WriteFile(target, std::string(100000, 'o'), 0600);
  ASSERT_EQ(::link(target.c_str(), "/opt/quorvane/yult-second-name"), 0);
  ino_t inode = InfoOf(target).inode;
  child::Outcome outcome = Download(ServeBundle({archives::File("yult", "new", 0755)}));
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  Info after = InfoOf(target);
  EXPECT_NE(after.inode, inode);
  EXPECT_EQ(after.content, "new");
  EXPECT_EQ(after.mode, 0755u);
  EXPECT_TRUE(InfoOf("/opt/quorvane/yult-second-name").content == std::string(100000, 'o'));
  EXPECT_EQ(Listing(kYult), (Names{"yult", "yult-bundle.tar.gz"}));
}

// libarchive's writer keeps no sparse map, so GNU tar writes these archives
// from a sparse file, in its pax and its own format.
TEST_F(DownloadsTest, SparseEntryKeepsItsHoles) {
  std::string source = sandbox::Scratch() + "/sparse";
  sandbox::Shell("rm -rf " + source + " && mkdir " + source);
  std::string expected(2 << 20, '\0');  // two data regions, ending in a hole
  expected.replace(4096, 4, "aaaa");
  expected.replace(1 << 20, 4, "bbbb");
  ASSERT_EQ(sandbox::Shell("cd " + source +
                           " && truncate -s 2M yult && "
                           "printf aaaa | dd of=yult bs=1 seek=4096 conv=notrunc status=none && "
                           "printf bbbb | dd of=yult bs=1 seek=1048576 conv=notrunc status=none"),
            0);
  for (const char* format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    ::unlink((kYult + "yult").c_str());
    std::string tar = source + "/bundle.tar";
    ASSERT_EQ(sandbox::Shell("tar -C " + source + " --sparse --format=" + format + " -cf " + tar +
                             " yult"),
              0);
    child::Outcome outcome = Download(g_server->Put("/bundles/sparse.tar", sandbox::ReadFile(tar)));
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    Info info = InfoOf(kYult + "yult");
    EXPECT_TRUE(info.content == expected) << info.content.size();
    EXPECT_LT(info.blocks, 100);  // 512-byte blocks: the holes hold no data
  }
}

// ---- failures --------------------------------------------------------------------

TEST_F(DownloadsTest, DownloadFailuresEndBeforeTheEmptyLine) {
  {
    SCOPED_TRACE("error status");
    child::Outcome outcome = Download("https://" + sandbox::ArtifactHost() + "/bundles/none.tgz");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              "Downloading bundle\n" + kFailed + "The requested URL returned error: 404\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(InfoOf(kYult + "none.tgz").exists);
  }
  {
    SCOPED_TRACE("product folder missing");
    ASSERT_EQ(::rmdir("/opt/quorvane/yult"), 0);
    child::Outcome outcome = Download(ServeBundle({archives::File("yult", "x")}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Downloading bundle\n" + kFailed +
                               "Unable to open /opt/quorvane/yult/: No such file or directory\n");
  }
}

// An archive that fails at any point changes no program: each is written
// under a temporary name and put in place only once the whole archive was
// read.
TEST_F(DownloadsTest, UnreadableArchivesChangeNoProgram) {
  std::string tar = archives::Build({archives::File("readme", std::string(512, 'r')),
                                     archives::File("yult", RandomBytes(64 * 1024, 3))},
                                    Compression::kNone, Format::kUstar);
  std::string damaged_header = tar;
  damaged_header[1024 + 10] ^= 0x55;  // in the second entry's name: checksum fails
  std::string router_first = archives::Build({archives::File("yult-router", "new router"),
                                              archives::File("yult", RandomBytes(64 * 1024, 9))},
                                             Compression::kNone, Format::kUstar);
  std::string gzip = archives::Build({archives::File("yult", RandomBytes(200 * 1024, 4))});
  // bzip2 and xz check their data; libarchive's gzip reader checks no CRC,
  // so a gzip stream that still decodes is not found damaged.
  std::string bzip2 =
      archives::Build({archives::File("yult", RandomBytes(200 * 1024, 6))}, Compression::kBzip2);
  std::string xz =
      archives::Build({archives::File("yult", RandomBytes(200 * 1024, 8))}, Compression::kXz);
  for (std::string* damaged : {&bzip2, &xz})
    for (size_t i = damaged->size() / 2; i < damaged->size() / 2 + 64; ++i) (*damaged)[i] ^= 0x5a;
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"not an archive", std::string(2000, 'x')},
      {"empty", ""},
      {"compressed text", archives::Build({}, Compression::kGzip).substr(0, 10) + "garbage"},
      {"damaged header", damaged_header},
      {"tar cut off in yult", tar.substr(0, tar.size() / 2 + 700)},
      {"router whole, then cut off in yult", router_first.substr(0, router_first.size() / 2)},
      {"gzip cut off", gzip.substr(0, gzip.size() / 2)},
      {"bzip2 damaged", bzip2},
      {"xz damaged", xz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    MakeFolder(kRouter);
    OldProgram yult(kYult + "yult", RandomBytes(70 * 1024, 11));
    OldProgram router(kRouter + "yult-router");
    std::string url = g_server->Put("/bundles/broken.tar", c.body);
    child::Outcome outcome = Download(url);
    std::string prefix = kDownloaded + kFailed + "Unable to read /opt/quorvane/yult/broken.tar: ";
    EXPECT_EQ(outcome.status, 1);
    ASSERT_EQ(outcome.out.rfind(prefix, 0), 0u) << outcome.out;
    std::string description = outcome.out.substr(prefix.size());
    EXPECT_GT(description.size(), 1u);
    EXPECT_EQ(description.find('\n'), description.size() - 1) << description;
    yult.ExpectIntact();
    router.ExpectIntact();
    EXPECT_EQ(Listing(kYult), (Names{"broken.tar", "yult", "yult-router"}));
    EXPECT_EQ(Listing(kRouter), (Names{"yult-router"}));
  }
}

// A tmpfs of the given size over the product folder for the scope.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", "/opt/quorvane/yult", "tmpfs", 0, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "mount a tmpfs over /opt/quorvane/yult";
  }
  ~SmallDisk() {
    if (mounted_) {
      EXPECT_EQ(::umount2("/opt/quorvane/yult", MNT_DETACH), 0);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Bytes free on it.
  static uint64_t Free() {
    struct statvfs st;
    if (::statvfs("/opt/quorvane/yult", &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  bool mounted_ = false;
};

TEST_F(DownloadsTest, FullFileSystem) {
  {
    SCOPED_TRACE("extraction: 32 MiB of zeros from a few KiB of gzip onto 4 MiB");
    SmallDisk disk("4m");
    ASSERT_TRUE(disk.mounted());
    OldProgram old(kYult + "yult");
    std::string bomb = archives::Build({archives::File("yult", std::string(32 << 20, '\0'))});
    ASSERT_LT(bomb.size(), 256u * 1024);
    uint64_t free_before = SmallDisk::Free();
    child::Outcome outcome = Download(g_server->Put("/bundles/bomb.tar.gz", bomb));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              kDownloaded + kFailed +
                  "Unable to write /opt/quorvane/yult/yult: No space left on device\n");
    old.ExpectIntact();
    EXPECT_EQ(Listing(kYult), (Names{"bomb.tar.gz", "yult"}));
    // The space the extraction took is free again: only the archive stays.
    EXPECT_GE(SmallDisk::Free() + bomb.size() + 8192, free_before);
  }
  {
    SCOPED_TRACE("download");
    SmallDisk disk("64k");
    ASSERT_TRUE(disk.mounted());
    std::string url = g_server->Put("/bundles/large.tar", RandomBytes(200 * 1024, 5));
    child::Outcome outcome = Download(url);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Downloading bundle\n" + kFailed +
                               "Unable to store the download: No space left on device\n");
    EXPECT_EQ(Listing(kYult), Names{});
  }
}

// A running program is replaced all the same: it goes on running from the
// old file, which its new name no longer reaches.
TEST_F(DownloadsTest, RunningProgramIsReplaced) {
  std::string target = kYult + "yult";
  sandbox::WriteFile(target, sandbox::ReadFile("/bin/sleep"), 0755);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(target.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  child::Outcome outcome = Download(ServeBundle({archives::File("yult", "new", 0750)}));
  bool still_running = ::kill(pid, 0) == 0;
  std::string image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, kDownloaded);
  EXPECT_EQ(outcome.err, kOpened + "DEBUG:Extracting: yult\n");
  EXPECT_TRUE(still_running);
  EXPECT_EQ(image, target + " (deleted)");
  Info yult = InfoOf(target);
  EXPECT_TRUE(yult.content == "new") << yult.content.size() << " bytes";
  EXPECT_EQ(yult.mode, 0750u);
  EXPECT_EQ(Listing(kYult), (Names{"yult", "yult-bundle.tar.gz"}));
}

TEST_F(DownloadsTest, BundleStoredAsYultIsNotWrittenOverItself) {
  std::string bundle = archives::Build({archives::File("yult", "program")});
  child::Outcome outcome = Download(g_server->Put("/bundles/yult", bundle));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloaded + kFailed +
                             "Unable to write /opt/quorvane/yult/yult: "
                             "it is the downloaded bundle itself\n");
  EXPECT_TRUE(InfoOf(kYult + "yult").content == bundle);
  EXPECT_EQ(Listing(kYult), Names{"yult"});
}

// ---- files and folders planted in the way --------------------------------------

const std::string kVictim = "/opt/quorvane/victim";
const std::string kElsewhere = "/opt/quorvane/elsewhere/";

void PlantLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void PlantFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// Nothing is written through a link, into a FIFO or outside the product
// folder: what is in the way is refused before anything is fetched or put
// in place, and the earlier yult stays.
TEST_F(DownloadsTest, PlantedFilesAreRefused) {
  const std::string after_download = "\n\n" + kFailed;
  const std::string before_download = kFailed;
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool old_yult;    // an earlier yult is in place, to be left as it was
    std::string out;  // after "Downloading bundle\n"
  } cases[] = {
      {"yult a link to a file elsewhere", [] { PlantLink(kVictim, kYult + "yult"); }, false,
       after_download +
           "Unable to write /opt/quorvane/yult/yult: it is a symbolic link, not a regular file\n"},
      {"yult a FIFO", [] { PlantFifo(kYult + "yult"); }, false,
       after_download +
           "Unable to write /opt/quorvane/yult/yult: it is a FIFO, not a regular file\n"},
      {"yult a folder", [] { MakeFolder(kYult + "yult"); }, false,
       after_download +
           "Unable to write /opt/quorvane/yult/yult: it is a folder, not a regular file\n"},
      {"the archive's name a link", [] { PlantLink(kVictim, kYult + "bundle.tgz"); }, true,
       before_download +
           "Unable to write /opt/quorvane/yult/bundle.tgz: it is a symbolic link, not a regular "
           "file\n"},
      {"the archive's name a FIFO", [] { PlantFifo(kYult + "bundle.tgz"); }, true,
       before_download +
           "Unable to write /opt/quorvane/yult/bundle.tgz: it is a FIFO, not a regular file\n"},
      {"router folder a link to a folder elsewhere",
       [] { PlantLink(kElsewhere, kYult + "yult-router"); }, true,
       after_download +
           "Unable to open /opt/quorvane/yult/yult-router/: it is a symbolic link, not a folder\n"},
      {"router program a link",
       [] {
         MakeFolder(kRouter);
         PlantLink(kVictim, kRouter + "yult-router");
       },
       true,
       after_download +
           "Unable to write /opt/quorvane/yult/yult-router/yult-router: it is a symbolic link, "
           "not a regular file\n"},
      {"product folder a link to a folder elsewhere",
       [] {
         ASSERT_EQ(::rmdir("/opt/quorvane/yult"), 0);
         PlantLink(kElsewhere, "/opt/quorvane/yult");
       },
       false,
       before_download +
           "Unable to open /opt/quorvane/yult/: it is a symbolic link, not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    MakeFolder(kElsewhere);
    sandbox::WriteFile(kVictim, "precious\n", 0600);
    std::unique_ptr<OldProgram> old;
    if (c.old_yult) old = std::make_unique<OldProgram>(kYult + "yult");
    c.plant();
    // yult comes first: its staged file must go when the router fails.
    std::string url =
        ServeBundle({archives::File("yult", "new"), archives::File("yult-router", "new router")},
                    Compression::kGzip, Format::kPax, "bundle.tgz");
    child::Outcome outcome = Download(url);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Downloading bundle\n" + c.out);
    Info victim = InfoOf(kVictim);
    EXPECT_EQ(victim.content, "precious\n");
    EXPECT_EQ(victim.mode, 0600u);
    EXPECT_EQ(Listing(kElsewhere), Names{});
    if (old) old->ExpectIntact();
    for (const std::string& folder : {kYult, kRouter})
      for (const std::string& name : Listing(folder))
        EXPECT_NE(name[0], '.') << "a temporary file left: " << folder << name;
  }
}

// An earlier archive of the same name is replaced once the new one is
// complete: another name of it keeps what it held, and a download that
// fails leaves it as it was.
TEST_F(DownloadsTest, EarlierArchiveOfTheSameNameIsReplacedWhole) {
  sandbox::WriteFile(kVictim, "precious\n", 0600);
  const std::string stored = kYult + "bundle.tgz";
  ASSERT_EQ(::link(kVictim.c_str(), stored.c_str()), 0);
  std::string archive = archives::Build({archives::File("yult", "new")});
  child::Outcome outcome = Download(g_server->Put("/bundles/bundle.tgz", archive));
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_TRUE(InfoOf(stored).content == archive);
  EXPECT_EQ(InfoOf(kVictim).content, "precious\n");

  g_server->Clear();
  outcome = Download("https://" + sandbox::ArtifactHost() + "/bundles/bundle.tgz");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "Downloading bundle\n" + kFailed + "The requested URL returned error: 404\n");
  EXPECT_TRUE(InfoOf(stored).content == archive);
  EXPECT_EQ(Listing(kYult), (Names{"bundle.tgz", "yult"}));
}

// As root, a product folder that anyone else can change is refused before
// anything is written into it.
TEST_F(DownloadsTest, FoldersOthersCanWriteAreRefused) {
  const std::string refused = " must be owned by root and not writable by group or others\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string out;
  } cases[] = {
      {"product folder writable by its group", [] { ::chmod(kYult.c_str(), 0775); },
       "Downloading bundle\n" + kFailed + kYult + refused},
      {"product folder writable by all, sticky", [] { ::chmod(kYult.c_str(), 01777); },
       "Downloading bundle\n" + kFailed + kYult + refused},
      {"router folder writable by its group",
       [] {
         MakeFolder(kRouter);
         ::chmod(kRouter.c_str(), 0770);
       },
       kDownloaded + kFailed + kRouter + refused},
      {"tunnel folder writable by others",
       [] {
         MakeFolder(kTunnel);
         ::chmod(kTunnel.c_str(), 0757);
       },
       kDownloaded + kFailed + kTunnel + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    OldProgram old(kYult + "yult");
    c.prepare();
    child::Outcome outcome =
        Download(ServeBundle({archives::File("yult", "new"), archives::File("yult-router", "r"),
                              archives::File("yult-tunnel", "t")}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.out);
    old.ExpectIntact();
  }
}

TEST_F(DownloadsTest, FoldersOfAnotherOwnerAreRefused) {
  if (!OwnersCanBeSet()) GTEST_SKIP() << "owners: this sandbox maps the caller's id alone";
  const std::string refused = " must be owned by root and not writable by group or others\n";
  for (const std::string& folder : {kYult, kRouter}) {
    SCOPED_TRACE(folder);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    MakeFolder(kRouter);
    ASSERT_EQ(::chown(folder.c_str(), 1000, 0), 0);
    child::Outcome outcome =
        Download(ServeBundle({archives::File("yult", "new"), archives::File("yult-router", "r")}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, (folder == kYult ? "Downloading bundle\n" : kDownloaded) + kFailed +
                               folder + refused);
    EXPECT_FALSE(InfoOf(kYult + "yult").exists);
  }
}

// ---- download_qvhelp -------------------------------------------------------------

TEST_F(DownloadsTest, QvhelpReplacesTheScript) {
  sandbox::WriteFile(kScript, "echo old\n", 0600);
  g_server->Put(kScriptPath, "echo 'Welcome'\n");
  child::Outcome outcome = DownloadQvhelp();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Downloading latest qvhelp\n\n\n");
  EXPECT_EQ(outcome.err, "");
  Info script = InfoOf(kScript);
  EXPECT_EQ(script.content, "echo 'Welcome'\n");
  EXPECT_EQ(script.mode, 0755u);
  EXPECT_FALSE(InfoOf(kScriptTemp).exists);
}

TEST_F(DownloadsTest, QvhelpDownloadFailureWarnsAndKeepsTheOldScript) {
  sandbox::WriteFile(kScript, "echo old\n", 0644);
  child::Outcome outcome = DownloadQvhelp();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  "
            "The requested URL returned error: 404\n");
  EXPECT_EQ(InfoOf(kScript).content, "echo old\n");
  EXPECT_EQ(InfoOf(kScript).mode, 0644u);
  EXPECT_FALSE(InfoOf(kScriptTemp).exists);
}

TEST_F(DownloadsTest, QvhelpRenameFailureWarnsAndLeavesTheTemporaryFile) {
  MakeFolder(kScript);
  sandbox::WriteFile(kScript + "/inside", "x");
  g_server->Put(kScriptPath, "echo new\n");
  child::Outcome outcome = DownloadQvhelp();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Downloading latest qvhelp\nWARN: Unable to remove file\n"
            "Warning: Unable to download qvhelp:  Unable to rename "
            "/etc/profile.d/qv_login_msg.sh.tmp: Is a directory\n");
  EXPECT_EQ(InfoOf(kScriptTemp).content, "echo new\n");
}

TEST_F(DownloadsTest, QvhelpRefusesWhatIsPlantedAtItsTemporaryName) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* kind;
  } cases[] = {
      {"a link to a file elsewhere", [] { PlantLink(kVictim, kScriptTemp); }, "a symbolic link"},
      {"a FIFO", [] { PlantFifo(kScriptTemp); }, "a FIFO"},
      {"a folder", [] { MakeFolder(kScriptTemp); }, "a folder"},
  };
  g_server->Put(kScriptPath, "echo new\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    sandbox::WriteFile(kScript, "echo old\n", 0755);
    sandbox::WriteFile(kVictim, "precious\n", 0600);
    c.plant();
    child::Outcome outcome = DownloadQvhelp();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  "
              "Unable to write /etc/profile.d/qv_login_msg.sh.tmp: it is " +
                  std::string(c.kind) + ", not a regular file\n");
    EXPECT_EQ(InfoOf(kScript).content, "echo old\n");
    EXPECT_EQ(InfoOf(kVictim).content, "precious\n");
    EXPECT_EQ(InfoOf(kVictim).mode, 0600u);
  }
}

// What is not a shell script never replaces the login-message script: a
// proxy's page answered with 200 would make every login shell fail. The
// check parses the script and runs nothing of it.
TEST_F(DownloadsTest, QvhelpReplacesTheScriptOnlyWithOneTheShellParses) {
  const std::string ran = "/opt/quorvane/script-ran";
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
    std::string reason;  // for a NUL byte; the shell's own words otherwise
  } cases[] = {
      {"a proxy's HTML page",
       "<!DOCTYPE html>\n<html><head><title>Blocked</title></head>\n"
       "<body><p>Access to this site is denied by policy.</p></body></html>\n",
       false, ""},
      {"a NUL byte", std::string("echo 'Welcome'\n") + '\0' + "echo more\n", false,
       "The new script holds a NUL byte"},
      {"a syntax error", "if true; then\n  echo 'Welcome'\n", false, ""},
      {"an unbalanced quote", "echo 'Welcome\n", false, ""},
      {"a script", "#!/bin/sh\necho 'Welcome'\n", true, ""},
      {"a script that would fail when run", "false\nexit 3\n", true, ""},
      {"a script that would write a file when run", "echo x > " + ran + "\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    sandbox::WriteFile(kScript, "echo old\n", 0644);
    Info old = InfoOf(kScript);
    g_server->Put(kScriptPath, c.body);
    std::string reason = c.reason;
    if (!c.accepted && reason.empty()) {
      // The shell's first line on this body, as /bin/sh -n reads it.
      std::string body_file = sandbox::Scratch() + "/script-body";
      std::string said_file = sandbox::Scratch() + "/script-said";
      sandbox::WriteFile(body_file, c.body);
      EXPECT_NE(sandbox::Shell("/bin/sh -n < " + body_file + " > " + said_file + " 2>&1"), 0);
      std::string said = sandbox::ReadFile(said_file);
      ASSERT_EQ(said.rfind("/bin/sh: ", 0), 0u) << said;
      reason = "The new script fails /bin/sh -n: " + said.substr(0, said.find('\n'));
    }
    child::Outcome outcome = DownloadQvhelp();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    Info now = InfoOf(kScript);
    if (c.accepted) {
      EXPECT_EQ(outcome.out, "Downloading latest qvhelp\n\n\n");
      EXPECT_TRUE(now.content == c.body);
      EXPECT_EQ(now.mode, 0755u);
    } else {
      EXPECT_EQ(outcome.out,
                "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  " + reason + "\n");
      EXPECT_EQ(now.content, old.content);
      EXPECT_EQ(now.inode, old.inode);
      EXPECT_EQ(now.mode, 0644u);
    }
    EXPECT_EQ(Listing("/etc/profile.d"), Names{"qv_login_msg.sh"});
    EXPECT_FALSE(InfoOf(ran).exists);
  }
}

// A temporary file left by an earlier call whose rename failed is replaced,
// not written through: another name of it keeps what it held.
TEST_F(DownloadsTest, QvhelpReplacesATemporaryFileLeftBehind) {
  sandbox::WriteFile(kScriptTemp, "left behind\n", 0600);
  ASSERT_EQ(::link(kScriptTemp.c_str(), "/etc/profile.d/keep.txt"), 0);
  g_server->Put(kScriptPath, "echo new\n");
  child::Outcome outcome = DownloadQvhelp();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Downloading latest qvhelp\n\n\n");
  Info script = InfoOf(kScript);
  EXPECT_EQ(script.content, "echo new\n");
  EXPECT_EQ(script.mode, 0755u);
  EXPECT_EQ(InfoOf("/etc/profile.d/keep.txt").content, "left behind\n");
  EXPECT_EQ(Listing("/etc/profile.d"), (Names{"keep.txt", "qv_login_msg.sh"}));
}

// ---- signed releases -----------------------------------------------------------

// A build without release keys fetches no signature file, and its output is
// that of every unsigned download.
TEST_F(DownloadsTest, WithoutReleaseKeysNoSignatureIsFetched) {
  if (!std::string_view(base::kReleasePublicKeys).empty())
    GTEST_SKIP() << "this build pins release keys (QV_RELEASE_PUBLIC_KEYS)";
  std::string url = ServeBundle({archives::File("yult", "new")});
  g_server->Put("/bundles/yult-bundle.tar.gz.minisig", "not a signature\n");
  g_server->Put(kScriptPath, "echo new\n");
  g_server->Put(kScriptPath + ".minisig", "not a signature\n");
  size_t before = g_server->Paths().size();
  child::Outcome bundle = Download(url);
  EXPECT_EQ(bundle.status, 0);
  EXPECT_EQ(bundle.out, kDownloaded);
  EXPECT_EQ(InfoOf(kYult + "yult").content, "new");
  child::Outcome qvhelp = DownloadQvhelp();
  EXPECT_EQ(qvhelp.out, "Downloading latest qvhelp\n\n\n");
  EXPECT_EQ(InfoOf(kScript).content, "echo new\n");
  EXPECT_EQ(g_server->PathsSince(before), (Names{"/bundles/yult-bundle.tar.gz", kScriptPath}));
}

const std::string kLibraryKeyDir = QV_LIBRARY_KEY_DIR;
const std::string kMinisign = QV_MINISIGN_PATH;

// A minisign key pair: the secret key's path and the key id as minisign
// prints it.
struct SigningKey {
  std::string secret;
  std::string id;
};

// The key id from the public key file's comment line.
std::string KeyIdOf(const std::string& public_key_path) {
  const std::string comment = "untrusted comment: minisign public key ";
  std::string pub = sandbox::ReadFile(public_key_path);
  EXPECT_EQ(pub.rfind(comment, 0), 0u) << pub;
  return pub.substr(comment.size(), pub.find('\n') - comment.size());
}

// The key the signed build pins, made when the build was configured.
SigningKey LibraryKey() {
  return {kLibraryKeyDir + "/library.sec", KeyIdOf(kLibraryKeyDir + "/library.pub")};
}

// A key of the run that the signed build does not know.
const SigningKey& StrangerKey() {
  static const SigningKey key = [] {
    std::string base = sandbox::Scratch() + "/stranger";
    child::Outcome made =
        child::Exec({kMinisign, "-G", "-f", "-W", "-p", base + ".pub", "-s", base + ".sec"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return SigningKey{base + ".sec", KeyIdOf(base + ".pub")};
  }();
  return key;
}

// The signature file minisign makes with key for content as a file named
// name (extra: its -l for the legacy form).
std::string Sign(const std::string& content, const std::string& name, const SigningKey& key,
                 const std::vector<std::string>& extra = {}) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(kMinisign, key.secret, content, name, extra, &signature, &error))
      << error;
  return signature;
}

// What the signature cases serve beside the artifact: a signature file made
// from the artifact's content and name, or none; and how the check fails.
struct SignatureCase {
  const char* what;
  std::function<std::optional<std::string>(const std::string& content, const std::string& name)>
      signature;
  // The description after the failure message, for an artifact named name;
  // none when the check passes.
  std::function<std::string(const std::string& name)> failure;
};

std::vector<SignatureCase> SignatureCases() {
  auto fixed = [](const std::string& text) { return [text](const std::string&) { return text; }; };
  return {
      {"a good signature",
       [](const std::string& content, const std::string& name) {
         return Sign(content, name, LibraryKey());
       },
       nullptr},
      {"the artifact changed after it was signed",
       [](const std::string& content, const std::string& name) {
         return Sign(content + "signed, then changed", name, LibraryKey());
       },
       fixed("signature: file signature does not verify")},
      {"signed for another file name",
       [](const std::string& content, const std::string&) {
         return Sign(content, "older-release", LibraryKey());
       },
       [](const std::string& name) { return "signature: signed for older-release, not " + name; }},
      {"no signature file",
       [](const std::string&, const std::string&) { return std::optional<std::string>(); },
       fixed("signature: no signature file (HTTP status 404)")},
      {"garbage",
       [](const std::string&, const std::string&) {
         return std::optional<std::string>("not a signature\n");
       },
       fixed("signature: the first line is not an untrusted comment")},
      {"the legacy Ed form",
       [](const std::string& content, const std::string& name) {
         return Sign(content, name, LibraryKey(), {"-l"});
       },
       fixed("signature: legacy Ed algorithm refused")},
      {"a key the build does not pin",
       [](const std::string& content, const std::string& name) {
         return Sign(content, name, StrangerKey());
       },
       [](const std::string&) { return "signature: unknown key id " + StrangerKey().id; }},
  };
}

// The operations of a build that pins the test key, run as a program.
class SignedDownloadsTest : public DownloadsTest {
 protected:
  void SetUp() override {
    if (std::string_view(QV_SIGNED_DOWNLOADS_PATH).empty())
      GTEST_SKIP() << "minisign was not found when the build was configured, so no library "
                      "with a test release key was built";
    DownloadsTest::SetUp();
  }
  static child::Outcome SignedDownload(const std::string& url) {
    return child::Exec({QV_SIGNED_DOWNLOADS_PATH, "bundle", url});
  }
  static child::Outcome SignedQvhelp() { return child::Exec({QV_SIGNED_DOWNLOADS_PATH, "qvhelp"}); }
};

// The fetched archive is checked before it is stored or anything is
// extracted: a bundle that fails the check changes no program, and the
// archive stored before stays as it was.
TEST_F(SignedDownloadsTest, BundleIsStoredAndExtractedOnlyWithAGoodSignature) {
  const std::string name = "yult-bundle.tar.gz";
  const std::string path = "/bundles/" + name;
  std::string archive =
      archives::Build({archives::File("yult", "new"), archives::File("yult-router", "new router")});
  for (const SignatureCase& c : SignatureCases()) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    MakeFolder(kRouter);
    OldProgram yult(kYult + "yult");
    OldProgram router(kRouter + "yult-router");
    OldProgram earlier(kYult + name, "the archive of an earlier release\n");
    g_server->Clear();
    std::string url = g_server->Put(path, archive);
    if (std::optional<std::string> signature = c.signature(archive, name))
      g_server->Put(path + ".minisig", *signature);
    size_t before = g_server->Paths().size();
    child::Outcome outcome = SignedDownload(url);
    EXPECT_EQ(g_server->PathsSince(before), (Names{path, path + ".minisig"}));
    if (!c.failure) {
      EXPECT_EQ(outcome.status, 0) << outcome.out;
      EXPECT_EQ(outcome.out, kDownloaded);
      EXPECT_EQ(outcome.err, kOpened + "DEBUG:Extracting: yult\nDEBUG:Extracting: yult-router\n");
      EXPECT_EQ(InfoOf(kYult + "yult").content, "new");
      EXPECT_EQ(InfoOf(kRouter + "yult-router").content, "new router");
      EXPECT_TRUE(InfoOf(kYult + name).content == archive);
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kDownloaded + kFailed + c.failure(name) + "\n");
      EXPECT_EQ(outcome.err, kOpened);
      yult.ExpectIntact();
      router.ExpectIntact();
      earlier.ExpectIntact();
    }
    EXPECT_EQ(Listing(kYult), (Names{"yult", name, "yult-router"}));
    EXPECT_EQ(Listing(kRouter), Names{"yult-router"});
  }
}

// A bundle address with a query (a token, say) has its signature file at
// the path with ".minisig" added, the query kept; the stored archive, and
// the name the signature must give, have no query.
TEST_F(SignedDownloadsTest, BundleAddressWithAQuery) {
  const std::string name = "yult-bundle.tar.gz";
  const std::string path = "/bundles/" + name;
  std::string archive = archives::Build({archives::File("yult", "new")});
  std::string url = g_server->Put(path, archive) + "?token=a1b2";
  g_server->Put(path + ".minisig", Sign(archive, name, LibraryKey()));
  size_t before = g_server->Targets().size();
  child::Outcome outcome = SignedDownload(url);
  std::vector<std::string> targets = g_server->Targets();
  targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(targets, (Names{path + "?token=a1b2", path + ".minisig?token=a1b2"}));
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, kDownloaded);
  EXPECT_EQ(outcome.err, kOpened + "DEBUG:Extracting: yult\n");
  EXPECT_EQ(InfoOf(kYult + "yult").content, "new");
  EXPECT_EQ(Listing(kYult), (Names{"yult", name}));
}

// The new script is checked under its temporary name: one that fails the
// check is removed, and the old script stays.
TEST_F(SignedDownloadsTest, QvhelpReplacesTheScriptOnlyWithAGoodSignature) {
  const std::string script = "echo 'Welcome'\n";
  for (const SignatureCase& c : SignatureCases()) {
    SCOPED_TRACE(c.what);
    sandbox::ResetFolders();
    sandbox::WriteFile(kScript, "echo old\n", 0644);
    g_server->Clear();
    g_server->Put(kScriptPath, script);
    if (std::optional<std::string> signature = c.signature(script, "qv_login_msg.sh"))
      g_server->Put(kScriptPath + ".minisig", *signature);
    size_t before = g_server->Paths().size();
    child::Outcome outcome = SignedQvhelp();
    EXPECT_EQ(g_server->PathsSince(before), (Names{kScriptPath, kScriptPath + ".minisig"}));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    Info now = InfoOf(kScript);
    if (!c.failure) {
      EXPECT_EQ(outcome.out, "Downloading latest qvhelp\n\n\n");
      EXPECT_EQ(now.content, script);
      EXPECT_EQ(now.mode, 0755u);
    } else {
      EXPECT_EQ(outcome.out, "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  " +
                                 c.failure("qv_login_msg.sh") + "\n");
      EXPECT_EQ(now.content, "echo old\n");
      EXPECT_EQ(now.mode, 0644u);
    }
    EXPECT_EQ(Listing("/etc/profile.d"), Names{"qv_login_msg.sh"});
  }
}

// ---- answers that cannot be taken as sent ----------------------------------------

const std::string kUnproven =
    "Unable to tell whether the download is whole: the answer has neither a Content-Length nor "
    "chunked encoding, and no checksum";
const std::string kGzipRefused =
    "The answer is coded (Content-Encoding: gzip), though only identity was accepted";
const std::string kBundlePath = "/bundles/yult-bundle.tar.gz";

// The downloads from an artifact host that writes each answer as scripted
// and drops the connection without the TLS close alert, or through a
// proxy. The suite's own artifact server does not run meanwhile: the host's
// address is the scripted server's.
class ScriptedDownloadsTest : public DownloadsTest {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override { records::Capture(); }
  // Empties the folders, then puts the product folder and an old login
  // script in place.
  static void FreshFolders() {
    sandbox::ResetFolders();
    MakeFolder("/opt/quorvane/yult");
    sandbox::WriteFile(kScript, "echo old\n", 0644);
  }
  // Serves answers (by path) from the artifact host until it goes.
  static std::unique_ptr<ScriptedServer> Artifacts(ScriptedServer::Answers answers) {
    static const certs::KeyPair cert =
        sandbox::CertFor(sandbox::kArtifactIp, sandbox::ArtifactHost());
    return std::make_unique<ScriptedServer>(sandbox::kArtifactIp, 443, &cert, std::move(answers));
  }
  static std::string Ok(const std::vector<std::string>& headers, const std::string& body) {
    return RawAnswer("200 OK", headers, body);
  }
  static std::string Length(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size());
  }
  static std::string BundleUrl() { return "https://" + sandbox::ArtifactHost() + kBundlePath; }
  // What a bundle download and a login-script download left: with failure
  // empty, the new yult and script in place; otherwise the bundle's fatal
  // end, its standard output bundle_out, the script's warning naming
  // failure, and the old program and script as they were.
  static void ExpectDownloads(const child::Outcome& bundled, const child::Outcome& scripted,
                              const std::string& failure, const std::string& bundle_out,
                              const OldProgram& yult, const std::string& script) {
    EXPECT_EQ(scripted.status, 0);
    if (failure.empty()) {
      EXPECT_EQ(bundled.status, 0) << bundled.out;
      EXPECT_EQ(bundled.out, kDownloaded);
      EXPECT_EQ(InfoOf(kYult + "yult").content, "new");
      EXPECT_EQ(scripted.out, "Downloading latest qvhelp\n\n\n");
      EXPECT_EQ(InfoOf(kScript).content, script);
      return;
    }
    EXPECT_EQ(bundled.status, 1);
    EXPECT_EQ(bundled.out, bundle_out);
    yult.ExpectIntact();
    EXPECT_EQ(scripted.out,
              "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  " + failure + "\n");
    EXPECT_EQ(InfoOf(kScript).content, "echo old\n");
  }
};

// A bundle or login script whose end the answer does not frame is taken
// only when its announced checksum proves it whole; a coded one is refused
// naming its coding, its control characters shown escaped; either way
// nothing is extracted and the old script stays.
TEST_F(ScriptedDownloadsTest, DownloadThatCannotBeTakenAsSentChangesNothing) {
  if (!std::string_view(base::kReleasePublicKeys).empty())
    GTEST_SKIP() << "this build pins release keys (QV_RELEASE_PUBLIC_KEYS)";
  const std::string bundle = archives::Build({archives::File("yult", "new")});
  const std::string script = "echo new\n";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& body)> answer;
    std::string cause;  // "" for a download that succeeds
  } cases[] = {
      {"no length framing", [](const std::string& body) { return Ok({"Connection: close"}, body); },
       kUnproven},
      {"no length framing, the checksum matches",
       [](const std::string& body) { return Ok({"X-Checksum-Sha256: " + Sha256Hex(body)}, body); },
       ""},
      {"coded with gzip unasked",
       [](const std::string& body) {
         return Ok({Length(body), "Content-Encoding: gzip"}, body);
       },
       kGzipRefused},
      {"a coding holding an escape character",
       [](const std::string& body) {
         return Ok({Length(body), "Content-Encoding: \x1b[2Jgzip"}, body);
       },
       "The answer is coded (Content-Encoding: \\x1b[2jgzip), though only identity was "
       "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshFolders();
    OldProgram yult(kYult + "yult");
    auto server = Artifacts({{kBundlePath, c.answer(bundle)}, {kScriptPath, c.answer(script)}});
    child::Outcome bundled = Download(BundleUrl());
    child::Outcome scripted = DownloadQvhelp();
    ExpectDownloads(bundled, scripted, c.cause, "Downloading bundle\n" + kFailed + c.cause + "\n",
                    yult, script);
    if (!c.cause.empty()) {
      EXPECT_EQ(bundled.err, "");
      EXPECT_EQ(Listing(kYult), Names{"yult"});
      EXPECT_EQ(Listing("/etc/profile.d"), Names{"qv_login_msg.sh"});
    }
  }
}

// A proxy that refuses the tunnel, or cannot be reached, is named in the
// description of both downloads, without its user information.
TEST_F(ScriptedDownloadsTest, ProxyFailureIsNamedInBothDownloads) {
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  struct Case {
    const char* proxy;
    const char* cause;
  } cases[] = {
      {"http://127.0.0.1:3128",
       "The proxy refused the connection to the server: it asks for authentication (HTTP status "
       "407)"},
      {"http://no-such-proxy.test:3128",
       "The proxy cannot be reached: Could not resolve proxy: no-such-proxy.test"},
      {"http://127.0.0.1:3130",
       "The proxy cannot be reached: Failed to connect to 127.0.0.1 port 3130 after N ms: "
       "Couldn't connect to server"},
      {"http://alice:S3cret@proxy.test:99999",
       "The proxy cannot be reached: Unsupported proxy syntax in 'http://***@proxy.test:99999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    FreshFolders();
    auto through_proxy = [&c](const std::function<void()>& download) {
      return records::InChild([&] {
        ::alarm(kHangGuardSeconds);
        ::setenv("https_proxy", c.proxy, 1);
        download();
      });
    };
    child::Outcome bundled = through_proxy([] { reg_common::download_bundle(BundleUrl()); });
    EXPECT_EQ(bundled.status, 1);
    EXPECT_EQ(WithoutElapsedTime(bundled.out), "Downloading bundle\n" + kFailed + c.cause + "\n");
    child::Outcome scripted = through_proxy([] { reg_common::download_qvhelp(); });
    EXPECT_EQ(scripted.status, 0);
    EXPECT_EQ(WithoutElapsedTime(scripted.out),
              "Downloading latest qvhelp\nWarning: Unable to download qvhelp:  " +
                  std::string(c.cause) + "\n");
    EXPECT_EQ(InfoOf(kScript).content, "echo old\n");
  }
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// With release keys, the signature proves a bundle or script whole: one
// whose end the answer does not frame is taken when it verifies, and
// refused when it was cut short.
TEST_F(ScriptedDownloadsTest, SignatureProvesADownloadWithoutLengthFramingWhole) {
  if (std::string_view(QV_SIGNED_DOWNLOADS_PATH).empty())
    GTEST_SKIP() << "minisign was not found when the build was configured, so no library "
                    "with a test release key was built";
  const std::string bundle = archives::Build(
      {archives::File("yult", "new"), archives::File("filler", RandomBytes(4096, 7))});
  const std::string script = "echo 'Welcome'\n";
  const std::string bundle_signature = Sign(bundle, "yult-bundle.tar.gz", LibraryKey());
  const std::string script_signature = Sign(script, "qv_login_msg.sh", LibraryKey());
  struct Case {
    const char* name;
    bool cut;  // only the first half of each body is sent
    std::string failure;
  } cases[] = {
      {"whole", false, ""},
      {"cut short", true, "signature: file signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshFolders();
    OldProgram yult(kYult + "yult");
    auto sent = [&c](const std::string& body) {
      return Ok({"Connection: close"}, c.cut ? body.substr(0, body.size() / 2) : body);
    };
    auto server = Artifacts({
        {kBundlePath, sent(bundle)},
        {kBundlePath + ".minisig", Ok({Length(bundle_signature)}, bundle_signature)},
        {kScriptPath, sent(script)},
        {kScriptPath + ".minisig", Ok({Length(script_signature)}, script_signature)},
    });
    child::Outcome bundled = child::Exec({QV_SIGNED_DOWNLOADS_PATH, "bundle", BundleUrl()});
    child::Outcome scripted = child::Exec({QV_SIGNED_DOWNLOADS_PATH, "qvhelp"});
    // The signature is checked once the bundle is stored, after the empty line.
    ExpectDownloads(bundled, scripted, c.failure, kDownloaded + kFailed + c.failure + "\n", yult,
                    script);
  }
}

}  // namespace
