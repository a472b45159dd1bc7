// The Debian packages: built once with dpkg-buildpackage (debian/) from a
// copy of the source tree, with this build's repository address and release
// keys and its kind of library, and checked with lintian --pedantic; their
// contents and control fields read back with dpkg-deb; then installed with
// dpkg into a scratch root, whose ferrowick fetches and runs a tool from the
// sandbox's artifact repository, reads the example settings file, and
// whose library a program is built against; and the launcher's package
// removed and purged from a scratch root of its own. Last, the launcher's
// package installed, run by its timer, removed and purged in a booted
// systemd (the systemd suite's root, testing/container.hpp), which must be
// left as it was. The manual page, as packaged and as built in the build
// tree, is read back too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/release_keys.hpp"
#include "base/text.hpp"
#include "testing/child.hpp"
#include "testing/container.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace {

const std::string kToolPath = "/artifactory/ferrowick/fwick/release/linux/latest/fwick";

// Runs a program found on PATH; the outcome's err names the command when it
// fails, for the assertion message.
child::Outcome RunTool(std::vector<std::string> argv, const child::Options& options = {}) {
  argv.insert(argv.begin(), "/usr/bin/env");
  child::Outcome outcome = child::Exec(argv, options);
  if (outcome.status != 0) {
    std::string line;
    for (size_t i = 1; i < argv.size(); ++i) line += argv[i] + " ";
    outcome.err =
        line + "ended with " + std::to_string(outcome.status) + ":\n" + outcome.out + outcome.err;
  }
  return outcome;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Debian's name for the machine's library folder below /usr/lib.
const std::string& Multiarch() {
  static const std::string name =
      FirstLine(RunTool({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out);
  return name;
}

// "./usr/lib/<multiarch>/" + path, as dpkg-deb -c lists it.
std::string LibPath(const std::string& path) { return "./usr/lib/" + Multiarch() + "/" + path; }

struct Packages {
  std::string error;                        // empty when dpkg-buildpackage made packages
  std::string changes;                      // the build's .changes file
  std::map<std::string, std::string> file;  // package name -> .deb or .ddeb
};

// dpkg-buildpackage writes into the tree it builds (debian/, obj-*/) and
// puts the packages beside it, so it builds a copy of the source tree in
// the scratch folder, without the version control data and the build
// folders. The build's settings reach debian/rules through the
// environment; a build of the shared library builds the profile that
// packages it. It runs up to 6 jobs and no suite (nocheck: the suites run
// from scripts/test.sh): 40 to 50 s on 6 CPUs, about 100 s on 2.
const Packages& Built() {
  static const Packages packages = [] {
    Packages p;
    std::string folder = sandbox::Scratch() + "/packages";
    std::string source = folder + "/source";
    RunTool({"mkdir", "-p", source});
    child::Outcome copied =
        RunTool({"sh", "-c",
                 "tar -C \"$0\" --exclude-vcs --exclude='./build*' --exclude=./packages "
                 "--exclude='./obj-*' -cf - . | tar -C \"$1\" -xf -",
                 QV_SOURCE_DIR, source});
    if (copied.status != 0) {
      p.error = copied.err;
      return p;
    }
    long cpus = std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, 6L);
    std::vector<std::string> argv = {"dpkg-buildpackage", "-b", "-us", "-uc",
                                     "-j" + std::to_string(cpus)};
    if (!QV_REG_COMMON_STATIC) argv.push_back("-Ppkg.quorvane.shared");
    child::Options options;
    options.cwd = source;
    options.env_extra = {"DEB_BUILD_OPTIONS=nocheck", "QV_ARTIFACT_BASE_URL=" QV_ARTIFACT_BASE_URL,
                         "QV_GATEWAY_BASE_URL=" QV_GATEWAY_BASE_URL,
                         std::string("QV_RELEASE_PUBLIC_KEYS=") + base::kReleasePublicKeys,
                         std::string("QV_CHANNEL_PUBLIC_KEYS=") + base::kChannelPublicKeys};
    child::Outcome built = RunTool(argv, options);
    if (built.status != 0) {
      p.error = built.err;
      return p;
    }
    child::Outcome found = RunTool({"sh", "-c", "cd \"$0\" && ls *.deb *.ddeb *.changes", folder});
    std::istringstream names(found.out);
    for (std::string name; std::getline(names, name);) {
      std::string path = folder + "/" + name;
      if (name.ends_with(".changes")) {
        p.changes = path;
        continue;
      }
      p.file[FirstLine(RunTool({"dpkg-deb", "-f", path, "Package"}).out)] = path;
    }
    if (p.file.empty()) p.error = "dpkg-buildpackage made no package:\n" + found.out;
    return p;
  }();
  return packages;
}

// The package's file, or "" (and a test failure) when the build did not
// make it.
std::string Deb(const std::string& name) {
  auto it = Built().file.find(name);
  if (it == Built().file.end()) {
    ADD_FAILURE() << "no package " << name;
    return "";
  }
  return it->second;
}

// The package's files and links (folders left out), or its folders alone,
// with their mode strings and owners and, for links, " -> target" after them.
std::map<std::string, std::string> Contents(const std::string& package, bool folders = false) {
  std::map<std::string, std::string> files;
  std::istringstream lines(RunTool({"dpkg-deb", "-c", package}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    fields >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    if (mode.empty() || (mode[0] == 'd') != folders) continue;
    files[path] = mode + " " + owner + (arrow == "->" ? " -> " + target : "");
  }
  return files;
}

// The folder dh_installsystemd put the system units in, as dpkg-deb -c
// lists it: "./usr/lib/systemd/system/" where debhelper has moved them
// below /usr, "./lib/systemd/system/" before.
std::string UnitFolder() {
  const std::string usr = "./usr/lib/systemd/system/";
  return Contents(Deb("ferrowick")).count(usr + "ferrowick-refresh.timer")
             ? usr
             : "./lib/systemd/system/";
}

std::string Field(const std::string& package, const std::string& name) {
  std::string value = RunTool({"dpkg-deb", "-f", package, name}).out;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string Architecture() { return FirstLine(RunTool({"dpkg", "--print-architecture"}).out); }

// The package unpacked (dpkg-deb -x) into a scratch folder of its own, once.
std::string Unpacked(const std::string& name) {
  static std::map<std::string, std::string> folders;
  auto it = folders.find(name);
  if (it != folders.end()) return it->second;
  std::string folder = sandbox::Scratch() + "/unpacked/" + name;
  RunTool({"mkdir", "-p", folder});
  child::Outcome unpacked = RunTool({"dpkg-deb", "-x", Deb(name), folder});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  return folders[name] = folder;
}

// The names of the ELF file's sections (of every member, for an archive).
std::set<std::string> Sections(const std::string& path) {
  std::set<std::string> names;
  std::istringstream lines(RunTool({"readelf", "-SW", path}).out);
  for (std::string line; std::getline(lines, line);) {
    size_t open = line.find("] ");
    if (line.find("  [") != 0 || open == std::string::npos) continue;
    std::istringstream fields(line.substr(open + 2));
    std::string name;
    fields >> name;
    names.insert(name);
  }
  return names;
}

std::string BuildId(const std::string& path) {
  std::string notes = RunTool({"readelf", "-n", path}).out;
  size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return "";
  return FirstLine(notes.substr(at + 10));
}

std::set<std::string> ExpectedPackages() {
  std::set<std::string> names = {"ferrowick", "ferrowick-dbgsym", "ferrowick-publish",
                                 "ferrowick-publish-dbgsym", "libreg-common-dev"};
  if (!QV_REG_COMMON_STATIC) names.insert({"libreg-common0", "libreg-common0-dbgsym"});
  return names;
}

// The files every package has of its own in /usr/share/doc: a native
// package's changelog is changelog.gz.
std::map<std::string, std::string> DocFiles(const std::string& package) {
  return {
      {"./usr/share/doc/" + package + "/changelog.gz", "-rw-r--r-- root/root"},
      {"./usr/share/doc/" + package + "/copyright", "-rw-r--r-- root/root"},
  };
}

TEST(Package, DpkgBuildpackageMakesEachPackageAndItsDebugSymbols) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::set<std::string> names;
  for (const auto& [name, file] : p.file) names.insert(name);
  EXPECT_EQ(names, ExpectedPackages());
}

// Every tag shown with --pedantic and --display-info fails, whatever its
// severity; the overrides that the packages carry state their reasons.
TEST(Package, LintianFindsNothingEvenPedantic) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  ASSERT_NE(p.changes, "");
  child::Options options;
  options.env_extra = {"TMPDIR=" + sandbox::Scratch()};
  child::Outcome lintian = RunTool({"lintian", "--pedantic", "--display-info", "--fail-on",
                                    "error,warning,info,pedantic", p.changes},
                                   options);
  EXPECT_EQ(lintian.status, 0) << lintian.err;
  EXPECT_EQ(lintian.out, "");
}

TEST(Package, LauncherPackageHoldsLauncherModuleManualPageAndDocs) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> expected = DocFiles("ferrowick");
  expected.insert({
      {"./usr/sbin/ferrowick", "-rwxr-xr-x root/root"},
      {"./usr/sbin/ferrowickctl", "-rwxr-xr-x root/root"},
      {LibPath("ferrowick/ferrowick-fetch.so"), "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/ferrowick.8.gz", "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/ferrowickctl.8.gz", "lrwxrwxrwx root/root -> ferrowick.8.gz"},
      {UnitFolder() + "ferrowick-refresh.service", "-rw-r--r-- root/root"},
      {UnitFolder() + "ferrowick-refresh.timer", "-rw-r--r-- root/root"},
      {"./usr/share/doc/ferrowick/examples/ferrowick.conf", "-rw-r--r-- root/root"},
  });
  EXPECT_EQ(Contents(Deb("ferrowick")), expected);
}

// The refresh's units: a oneshot service running ferrowickctl refresh, not
// started at install, and its timer, every 6 hours spread over an hour and
// caught up after a stop, enabled and started by the package's postinst.
TEST(Package, LauncherPackageShipsTheRefreshTimerEnabled) {
  ASSERT_EQ(Built().error, "");
  const std::string root = Unpacked("ferrowick") + UnitFolder().substr(1);
  const std::string service = sandbox::ReadFile(root + "ferrowick-refresh.service");
  EXPECT_TRUE(Contains(service, "\nType=oneshot\n")) << service;
  EXPECT_TRUE(Contains(service, "\nExecStart=/usr/sbin/ferrowickctl refresh\n")) << service;
  const std::string timer = sandbox::ReadFile(root + "ferrowick-refresh.timer");
  for (const char* line : {"\nOnCalendar=00/6:00\n", "\nRandomizedDelaySec=1h\n",
                           "\nPersistent=true\n", "\nWantedBy=timers.target\n"})
    EXPECT_TRUE(Contains(timer, line)) << line << timer;
  std::string control = sandbox::Scratch() + "/control/units";
  RunTool({"mkdir", "-p", control});
  ASSERT_EQ(RunTool({"dpkg-deb", "-e", Deb("ferrowick"), control}).status, 0);
  const std::string postinst = sandbox::ReadFile(control + "/postinst");
  EXPECT_TRUE(Contains(postinst, "deb-systemd-helper enable 'ferrowick-refresh.timer'") ||
              Contains(postinst, "deb-systemd-helper enable ferrowick-refresh.timer"))
      << postinst;
  EXPECT_TRUE(Contains(postinst, "ferrowick-refresh.timer")) << postinst;
  EXPECT_FALSE(Contains(postinst, "start 'ferrowick-refresh.service'")) << postinst;
  if (!RunTool({"sh", "-c", "command -v systemd-analyze"}).out.empty()) {
    child::Outcome verified =
        child::Exec({"/usr/bin/env", "systemd-analyze", "verify", "--man=no",
                     root + "ferrowick-refresh.timer", root + "ferrowick-refresh.service"});
    // ferrowickctl is not installed on the machine that builds.
    std::string found =
        std::regex_replace(verified.out + verified.err,
                           std::regex(".*/usr/sbin/ferrowickctl is not executable.*\n"), "");
    EXPECT_FALSE(Contains(found, "ferrowick-refresh")) << found;
  }
}

// The publisher of release records, for the machine that keeps the channel
// key: its program, which runs Debian's minisign, and its manual page.
TEST(Package, PublishPackageHoldsTheProgramAndItsManualPageAndNeedsMinisign) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  const std::string publish = Deb("ferrowick-publish");
  std::map<std::string, std::string> expected = DocFiles("ferrowick-publish");
  expected.insert({
      {"./usr/bin/ferrowick-publish", "-rwxr-xr-x root/root"},
      {"./usr/share/man/man1/ferrowick-publish.1.gz", "-rw-r--r-- root/root"},
  });
  EXPECT_EQ(Contents(publish), expected);
  EXPECT_EQ(Field(publish, "Section"), "admin");
  std::string depends = Field(publish, "Depends");
  for (const char* name : {"minisign", "libc6", "libssl3", "libzstd1"})
    EXPECT_TRUE(Contains(depends, name)) << name << " missing from: " << depends;
  EXPECT_FALSE(Contains(Field(Deb("ferrowick"), "Depends"), "minisign"));

  std::string root = Unpacked("ferrowick-publish");
  child::Outcome page =
      RunTool({"gzip", "-dc", root + "/usr/share/man/man1/ferrowick-publish.1.gz"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(std::regex_search(
      page.out, std::regex("\n\\.TH FERROWICK-PUBLISH 1 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" ")))
      << FirstLine(page.out.substr(page.out.find(".TH")));
  EXPECT_FALSE(Contains(page.out, "@QV_")) << "a template value was left unfilled";
}

TEST(Package, LauncherControlDeclaresRunTimeDependencies) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string launcher = Deb("ferrowick");
  EXPECT_EQ(Field(launcher, "Package"), "ferrowick");
  EXPECT_EQ(Field(launcher, "Architecture"), Architecture());
  EXPECT_EQ(Field(launcher, "Section"), "admin");
  // Found by dpkg-shlibdeps: the C library for the launcher, libcurl and
  // OpenSSL for its download module.
  std::string depends = Field(launcher, "Depends");
  for (const char* name : {"libc6", "libcurl4", "libssl3"})
    EXPECT_TRUE(Contains(depends, name)) << name << " missing from: " << depends;
  EXPECT_EQ(Field(launcher, "Recommends"), "ca-certificates");
}

// The first control character of text other than the line feed, as
// "line N: byte \xNN", or "" when it has none: in roff source a form feed
// or a tab is a byte the writer meant as an escape or a blank, and renders
// as neither.
std::string ControlCharacter(const std::string& text) {
  int line = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
    } else if (base::IsControl(c)) {
      return "line " + std::to_string(line) + ": byte " + base::EscapeControls(std::string(1, c));
    }
  }
  return "";
}

// The page's text as a reader gets it: its template filled in, dated, with
// no byte of the template left that roff would render as something else.
void CheckManualPage(const std::string& page, const std::string& module_path) {
  // Dated the day the build was configured.
  EXPECT_TRUE(
      std::regex_search(page, std::regex("\n\\.TH FERROWICK 8 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" ")))
      << FirstLine(page.substr(page.find(".TH")));
  EXPECT_TRUE(Contains(page, std::string(QV_ARTIFACT_BASE_URL) + kToolPath));
  EXPECT_TRUE(Contains(page, module_path)) << module_path;
  EXPECT_FALSE(Contains(page, "@QV_")) << "a template value was left unfilled";
  EXPECT_EQ(ControlCharacter(page), "");
}

TEST(Package, ManualPageNamesTheBuildsRepositoryAndModule) {
  EXPECT_EQ(ControlCharacter(sandbox::ReadFile(QV_SOURCE_DIR "/docs/ferrowick.8.in")), "")
      << "docs/ferrowick.8.in";
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string root = Unpacked("ferrowick");
  child::Outcome page = RunTool({"gzip", "-dc", root + "/usr/share/man/man8/ferrowick.8.gz"});
  ASSERT_EQ(page.status, 0) << page.err;
  CheckManualPage(page.out, LibPath("ferrowick/ferrowick-fetch.so").substr(1));
}

// The page in the build tree, for reading before an install, names the
// module where this build's configured prefix puts it, whatever other
// prefixes the tree was installed into since.
TEST(Package, BuiltManualPageNamesTheConfiguredModulePath) {
  CheckManualPage(sandbox::ReadFile(QV_BUILT_MANUAL_PAGE), QV_INSTALLED_MODULE_PATH);
}

TEST(Package, DevPackageHoldsHeaderLibraryAndPackageFiles) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> files = Contents(Deb("libreg-common-dev"));
  std::vector<std::string> expected = {
      "./usr/include/reg_common.hpp",
      LibPath("cmake/reg_common/reg_commonConfig.cmake"),
      LibPath("cmake/reg_common/reg_commonConfigVersion.cmake"),
      LibPath("cmake/reg_common/reg_commonTargets.cmake"),
      LibPath("pkgconfig/reg_common.pc"),
      LibPath(QV_REG_COMMON_STATIC ? "libreg_common.a" : "libreg_common.so"),
  };
  for (const auto& [path, mode] : DocFiles("libreg-common-dev")) expected.push_back(path);
  for (const std::string& path : expected) EXPECT_EQ(files.count(path), 1u) << path;
  // The targets file for the build type, and nothing of the launcher.
  EXPECT_EQ(files.size(), expected.size() + 1);
  EXPECT_EQ(files.count("./usr/sbin/ferrowick"), 0u);
  if (!QV_REG_COMMON_STATIC) {
    EXPECT_TRUE(Contains(files[LibPath("libreg_common.so")], "-> libreg_common.so."));
  }
}

TEST(Package, DevControlDependsOnTheDevelopmentPackagesItNeeds) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string dev = Deb("libreg-common-dev");
  EXPECT_EQ(Field(dev, "Package"), "libreg-common-dev");
  EXPECT_EQ(Field(dev, "Section"), "libdevel");
  std::string depends = Field(dev, "Depends");
  std::vector<std::string> needed = {"nlohmann-json3-dev"};
  if (QV_REG_COMMON_STATIC) {
    needed.insert(needed.end(),
                  {"libcurl4-openssl-dev | libcurl-dev", "libssl-dev", "libarchive-dev",
                   "libspdlog-dev", "libpcre2-dev", "pkgconf | pkg-config"});
  } else {
    needed.push_back("libreg-common0 (=");
  }
  for (const std::string& name : needed)
    EXPECT_TRUE(Contains(depends, name)) << name << " missing from: " << depends;
}

TEST(Package, SharedLibraryPackageHoldsTheLibraryAndItsLoaderName) {
  if (QV_REG_COMMON_STATIC) GTEST_SKIP() << "a static build has no shared library package";
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string lib = Deb("libreg-common0");
  std::map<std::string, std::string> expected = DocFiles("libreg-common0");
  expected.insert({
      {LibPath("libreg_common.so." QV_PROJECT_VERSION), "-rw-r--r-- root/root"},
      {LibPath("libreg_common.so.0"),
       "lrwxrwxrwx root/root -> libreg_common.so." QV_PROJECT_VERSION},
      {"./usr/share/lintian/overrides/libreg-common0", "-rw-r--r-- root/root"},
  });
  EXPECT_EQ(Contents(lib), expected);
  EXPECT_EQ(Field(lib, "Section"), "libs");
  EXPECT_TRUE(Contains(Field(lib, "Depends"), "libc6")) << Field(lib, "Depends");
}

// The lines of text that are not comments ("#" first), as debhelper heads
// the files it writes with one.
std::string WithoutComments(const std::string& text) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("#")) kept += line + "\n";
  return kept;
}

// What each package's control archive holds besides control and md5sums.
// The launcher's package has one maintainer script, the postrm that a purge
// runs (its work: PurgeRemovesTheLaunchersFiles); the shared library's
// package brings the loader's cache up to date through the ldconfig
// trigger, and the launcher's module is no library of the loader's.
TEST(Package, ControlMembersAreTheDebianOnes) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  struct Case {
    std::string package;
    std::map<std::string, std::optional<std::string>> extra;  // member -> its text, if fixed
  };
  std::vector<Case> cases = {{"ferrowick",
                              {{"postinst", std::nullopt},
                               {"postrm", std::nullopt},
                               {"preinst", std::nullopt},
                               {"prerm", std::nullopt}}},
                             {"ferrowick-publish", {}},
                             {"libreg-common-dev", {}}};
  if (!QV_REG_COMMON_STATIC) {
    std::string version = Field(Deb("libreg-common0"), "Version");
    cases.push_back({"libreg-common0",
                     {{"shlibs", "libreg_common 0 libreg-common0 (= " + version + ")\n"},
                      {"triggers", "activate-noawait ldconfig\n"}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    std::string control = sandbox::Scratch() + "/control/" + c.package;
    RunTool({"mkdir", "-p", control});
    ASSERT_EQ(RunTool({"dpkg-deb", "-e", Deb(c.package), control}).status, 0);
    std::string listed = RunTool({"ls", "-A", control}).out;
    std::string expected = "control\nmd5sums\n";
    for (const auto& [member, text] : c.extra) expected += member + "\n";
    EXPECT_EQ(listed, expected);
    for (const auto& [member, text] : c.extra) {
      if (text) {
        EXPECT_EQ(WithoutComments(sandbox::ReadFile(control + "/" + member)), *text) << member;
      }
    }
  }
}

// Programs and shared libraries are packaged stripped, with a link to their
// debug information, which the -dbgsym package holds under its build id.
// The static library is packaged without any.
TEST(Package, DebugInformationIsInTheDbgsymPackagesOnly) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  struct Case {
    std::string package;
    std::string path;    // below the package's root
    std::string dbgsym;  // "" for a file packaged without debug information
  };
  std::vector<Case> cases = {
      {"ferrowick", "/usr/sbin/ferrowick", "ferrowick-dbgsym"},
      {"ferrowick", "/usr/sbin/ferrowickctl", "ferrowick-dbgsym"},
      {"ferrowick", LibPath("ferrowick/ferrowick-fetch.so").substr(1), "ferrowick-dbgsym"},
      {"ferrowick-publish", "/usr/bin/ferrowick-publish", "ferrowick-publish-dbgsym"},
  };
  if (QV_REG_COMMON_STATIC) {
    cases.push_back({"libreg-common-dev", LibPath("libreg_common.a").substr(1), ""});
  } else {
    cases.push_back({"libreg-common0", LibPath("libreg_common.so." QV_PROJECT_VERSION).substr(1),
                     "libreg-common0-dbgsym"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::set<std::string> sections = Sections(Unpacked(c.package) + c.path);
    ASSERT_EQ(sections.count(".text"), 1u) << "not read as ELF";
    EXPECT_EQ(sections.count(".debug_info"), 0u);
    if (c.dbgsym.empty()) continue;
    EXPECT_EQ(sections.count(".symtab"), 0u);
    EXPECT_EQ(sections.count(".gnu_debuglink"), 1u);
    std::string id = BuildId(Unpacked(c.package) + c.path);
    ASSERT_GT(id.size(), 2u);
    EXPECT_TRUE(Contains(Field(Deb(c.dbgsym), "Build-Ids"), id));
    std::string debug =
        Unpacked(c.dbgsym) + "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2);
    EXPECT_EQ(Sections(debug + ".debug").count(".debug_info"), 1u) << "built without -g?";
  }
}

TEST(Package, DbgsymPackagesDependOnTheirPackageAndShareItsDocs) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  for (const std::string& name : ExpectedPackages()) {
    if (!name.ends_with("-dbgsym")) continue;
    SCOPED_TRACE(name);
    std::string base = name.substr(0, name.size() - 7);
    EXPECT_EQ(Field(Deb(name), "Depends"), base + " (= " + Field(Deb(base), "Version") + ")");
    EXPECT_EQ(Field(Deb(name), "Section"), "debug");
    std::map<std::string, std::string> files = Contents(Deb(name));
    EXPECT_EQ(files["./usr/share/doc/" + name], "lrwxrwxrwx root/root -> " + base);
  }
}

// A scratch root for dpkg --root: a database of its own, so that the
// packages' dependencies (the host's libraries) are not found there and are
// forced.
void MakeDpkgRoot(const std::string& root) {
  std::string admin = root + "/var/lib/dpkg";
  for (const char* folder : {"/info", "/updates", "/triggers"})
    RunTool({"mkdir", "-p", admin + folder, root + "/var/log"});
  sandbox::WriteFile(admin + "/status", "");
}

// Runs dpkg on the scratch root with these arguments after its own. With
// chrootless, the maintainer scripts run in the sandbox rather than in a
// chroot of the root (which has no shell), with DPKG_ROOT naming the root,
// as dpkg runs them for a root of a foreign system. What debhelper's
// snippets do in the root (deb-systemd-helper) honours DPKG_ROOT; what
// they ask of the running system does not, and goes to stand-ins on PATH
// that do nothing: systemctl (daemon-reload) and deb-systemd-invoke (start,
// stop), which the sandbox's /run may let reach the host's systemd.
child::Outcome Dpkg(const std::string& root, std::vector<std::string> args,
                    bool chrootless = false) {
  std::vector<std::string> argv = {"dpkg", "--root=" + root, "--log=" + root + "/var/log/dpkg.log",
                                   "--force-depends"};
  if (chrootless) {
    for (const char* command : {"systemctl", "deb-systemd-invoke"})
      sandbox::InstallCommand(command, "#!/bin/sh\nexit 0\n");
    argv.push_back("--force-script-chrootless");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

// The scratch root every package but the -dbgsym ones is installed into.
struct Installed {
  std::string error;  // empty when dpkg installed every package
  std::string root;
};

const Installed& InstalledRoot() {
  static const Installed installed = [] {
    Installed i;
    i.root = sandbox::Scratch() + "/root";
    MakeDpkgRoot(i.root);
    std::vector<std::string> args = {"--install"};
    for (const auto& [name, file] : Built().file)
      if (!name.ends_with("-dbgsym")) args.push_back(file);
    // Chrootless: the launcher's package has maintainer scripts (its units').
    child::Outcome dpkg = Dpkg(i.root, args, true);
    if (dpkg.status != 0) i.error = dpkg.err;
    return i;
  }();
  return installed;
}

// The installed launcher finds its module by its path from its own folder,
// fetches the tool from the repository, and runs it; a second start runs
// the fresh copy without a request.
TEST(Package, InstalledLauncherFetchesAndRunsTheTool) {
  ASSERT_EQ(Built().error, "");
  const Installed& installed = InstalledRoot();
  ASSERT_EQ(installed.error, "");
  sandbox::ResetFolders();

  const std::string tool = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"tool: $a\"; done\n";
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get(kToolPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tool, "application/octet-stream");
  });
  server.Start();

  // The package's postinst made the folder of the copy.
  struct stat folder;
  ASSERT_EQ(::lstat((installed.root + "/opt/quorvane").c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, 0u);

  std::string launcher = installed.root + "/usr/sbin/ferrowick";
  child::Outcome first = child::Exec({launcher, "--id", "two words"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Downloading latest version before executing\n \n"
            "tool: /opt/quorvane/.fwick\ntool: --id\ntool: two words\n");
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/.fwick"), tool);
  struct stat st;
  ASSERT_EQ(::stat("/opt/quorvane/.fwick", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(server.requests(), 1);

  child::Outcome second = child::Exec({launcher});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "tool: /opt/quorvane/.fwick\n");
  EXPECT_EQ(server.requests(), 1);

  // The installed ferrowickctl: the project's version, and a refresh with
  // the installed module that runs nothing.
  std::string ctl = installed.root + "/usr/sbin/ferrowickctl";
  child::Outcome version = child::Exec({ctl, "--version"});
  EXPECT_EQ(version.out, "ferrowickctl " QV_PROJECT_VERSION "\n");
  child::Outcome refresh = child::Exec({ctl, "refresh", "--now"});
  EXPECT_EQ(refresh.status, 0) << refresh.err;
  EXPECT_EQ(refresh.out, " \nferrowickctl: fetched\n");
  EXPECT_EQ(server.requests(), 2);
}

// The example settings file, as shipped (every line a comment) and with
// each of its settings taken in, is one a start reads without a complaint:
// a start with a fresh copy writes nothing on standard error and runs it.
// Taken in, its settings are the launcher's every key.
TEST(Package, ExampleSettingsFileIsReadWithoutAComplaint) {
  ASSERT_EQ(Built().error, "");
  const Installed& installed = InstalledRoot();
  ASSERT_EQ(installed.error, "");
  std::string example =
      sandbox::ReadFile(installed.root + "/usr/share/doc/ferrowick/examples/ferrowick.conf");
  ASSERT_NE(example, "");
  std::string taken;
  std::set<std::string> keys;
  std::istringstream lines(example);
  static const std::regex kSetting("#([a-z_]+) = .*");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kSetting)) {
      keys.insert(match[1]);
      line = line.substr(1);
    }
    taken += line + "\n";
  }
  EXPECT_EQ(keys, (std::set<std::string>{"refresh", "max_age", "on_failure", "stale_limit",
                                         "mirrors", "proxy", "no_proxy", "ca_file", "retries",
                                         "exit_status", "deadline", "rollout"}));

  for (const std::string& text : {example, taken}) {
    SCOPED_TRACE(text == example ? "as shipped" : "every setting taken in");
    sandbox::ResetFolders();
    sandbox::WriteFile("/etc/quorvane/ferrowick.conf", text, 0644);
    sandbox::WriteFile("/opt/quorvane/.fwick", "#!/bin/sh\necho \"tool: $0\"\n", 0755);
    child::Outcome start = child::Exec({installed.root + "/usr/sbin/ferrowick"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, "tool: /opt/quorvane/.fwick\n");
    EXPECT_EQ(start.err, "");
  }
}

// A remove leaves what the launcher keeps in /opt/quorvane, so that the
// copy runs again once the package is back; a purge removes the copy, its
// state and every other file of the launcher's there, leftover temporary
// names included, and the folder itself unless it holds anything else,
// which stays as it was. Each case purges a root of its own, the postrm
// working on it through DPKG_ROOT.
TEST(Package, PurgeRemovesTheLaunchersFiles) {
  ASSERT_EQ(Built().error, "");
  const std::vector<std::string> launchers = {".fwick",
                                              ".fwick.lock",
                                              ".fwick.state",
                                              ".fwick.status",
                                              ".fwick.minisig",
                                              ".fwick.release",
                                              ".fwick.release.minisig",
                                              ".fwick.prev",
                                              ".fwick.prev.minisig",
                                              ".fwick.bad",
                                              ".fwick.id",
                                              ".fwick.new-a1B2c3",
                                              ".fwick.state.new-ZZ9zz9",
                                              ".fwick.minisig.new-000000",
                                              ".fwick.status.new-qwerty",
                                              ".fwick.release.new-r3c0rd",
                                              ".fwick.release.minisig.new-s1gned",
                                              ".fwick.prev.new-pr3v10",
                                              ".fwick.prev.minisig.new-pr3vs1",
                                              ".fwick.bad.new-b4dbad",
                                              ".fwick.delta.new-d3lt4s"};
  struct Case {
    std::string name;
    std::vector<std::string> others;  // files of others, "yult/" a folder
    std::string left;                 // ls -A of /opt/quorvane after the purge, or "gone"
  };
  const std::vector<Case> cases = {
      {"the launcher's files alone", {}, "gone"},
      {"a bundle and an operator's files beside them",
       {"yult/", "yult/yult", "notes", ".fwick.new-short", ".fwick.old"},
       ".fwick.new-short\n.fwick.old\nnotes\nyult\n"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::string root = sandbox::Scratch() + "/purged-" + std::to_string(n);
    std::string folder = root + "/opt/quorvane";
    MakeDpkgRoot(root);
    child::Outcome installed = Dpkg(root, {"--install", Deb("ferrowick")}, true);
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const std::string& name : launchers) sandbox::WriteFile(folder + "/" + name, "x", 0600);
    for (const std::string& name : c.others) {
      if (name.ends_with("/")) {
        RunTool({"mkdir", folder + "/" + name});
      } else {
        sandbox::WriteFile(folder + "/" + name, "kept", 0644);
      }
    }

    child::Outcome removed = Dpkg(root, {"--remove", "ferrowick"}, true);
    ASSERT_EQ(removed.status, 0) << removed.err;
    // Kept until the purge, which runs its postrm.
    EXPECT_TRUE(Contains(sandbox::ReadFile(root + "/var/lib/dpkg/status"),
                         "Package: ferrowick\nStatus: deinstall ok config-files\n"));
    struct stat st;
    EXPECT_NE(::lstat((root + "/usr/sbin/ferrowick").c_str(), &st), 0);
    for (const std::string& name : launchers)
      EXPECT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name << " gone on a remove";

    child::Outcome purged = Dpkg(root, {"--purge", "ferrowick"}, true);
    ASSERT_EQ(purged.status, 0) << purged.err;
    if (c.left == "gone") {
      EXPECT_NE(::lstat(folder.c_str(), &st), 0) << RunTool({"ls", "-A", folder}).out;
    } else {
      EXPECT_EQ(RunTool({"ls", "-A", folder}).out, c.left);
      for (const std::string& name : c.others) {
        if (!name.ends_with("/")) {
          EXPECT_EQ(sandbox::ReadFile(folder + "/" + name), "kept");
        }
      }
    }
    EXPECT_FALSE(
        Contains(sandbox::ReadFile(root + "/var/lib/dpkg/status"), "Package: ferrowick\n"));
  }
}

// The launcher never makes the folder of its copy: the package's postinst
// does, root's and writable by root alone, so that the first start after
// the install fetches the tool; a folder already there is the operator's
// and keeps its mode. No package ships the folder or /opt itself, which
// dpkg would then take away with the package (the booted system's purge
// below shows /opt kept).
TEST(Package, TheInstallMakesTheCopysFolderAndNoPackageShipsOpt) {
  ASSERT_EQ(Built().error, "");
  for (const auto& [name, file] : Built().file)
    EXPECT_EQ(Contents(file, true).count("./opt/"), 0u) << name;
  for (unsigned mode : {0u, 0700u}) {
    SCOPED_TRACE(mode == 0 ? "no folder" : "a folder of mode 0700");
    std::string root = sandbox::Scratch() + "/folder-" + std::to_string(mode);
    MakeDpkgRoot(root);
    if (mode != 0) RunTool({"install", "-d", "-m", "0700", root + "/opt/quorvane"});
    child::Outcome installed = Dpkg(root, {"--install", Deb("ferrowick")}, true);
    ASSERT_EQ(installed.status, 0) << installed.err;
    struct stat folder;
    ASSERT_EQ(::lstat((root + "/opt/quorvane").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, mode == 0 ? 0755u : mode);
    EXPECT_EQ(folder.st_uid, 0u);
  }
}

// examples/probe.cpp built against the installed library, the ways a
// consumer builds it, with the scratch root's /usr as the prefix: through
// the CMake package and through the pkg-config file. In the sandbox lo is
// the only adapter, which the library does not list, and nothing listens
// on port 0.
TEST(Package, ProgramBuildsAgainstTheInstalledLibrary) {
  ASSERT_EQ(Built().error, "");
  const Installed& installed = InstalledRoot();
  ASSERT_EQ(installed.error, "");
  std::string prefix = installed.root + "/usr";
  std::string libdir = prefix + "/lib/" + Multiarch();
  std::string examples = std::string(QV_SOURCE_DIR) + "/examples";
  std::string out = sandbox::Scratch() + "/probe";

  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> steps;
    std::string program;
  };
  std::vector<Case> cases = {
      {"CMake package",
       {{QV_CMAKE_COMMAND, "-S", examples, "-B", out + "-cmake", "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix},
        {QV_CMAKE_COMMAND, "--build", out + "-cmake"}},
       out + "-cmake/probe"},
      {"pkg-config file",
       {{"sh", "-c",
         "PKG_CONFIG_PATH=\"$1/pkgconfig\" && export PKG_CONFIG_PATH && "
         "c++ -std=c++20 -o \"$2\" \"$3/probe.cpp\" "
         "$(pkg-config --define-variable=prefix=\"$0\" --cflags --libs reg_common)",
         prefix, libdir, out + "-pc", examples}},
       out + "-pc"},
  };
  child::Options run;
  run.env_extra = {"LD_LIBRARY_PATH=" + libdir};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& step : c.steps) {
      child::Outcome built = RunTool(step);
      ASSERT_EQ(built.status, 0) << built.err;
    }
    child::Outcome probe = RunTool({"-u", "QV_PORT_BYPASS", c.program, "127.0.0.1", "0", "1"}, run);
    EXPECT_EQ(probe.status, 1) << probe.err;
    EXPECT_EQ(probe.out, "127.0.0.1 port 0: not reachable\n");
  }
  // The CMake package found is the scratch root's, not one on the host.
  EXPECT_TRUE(Contains(sandbox::ReadFile(out + "-cmake/CMakeCache.txt"),
                       "reg_common_DIR:PATH=" + libdir + "/cmake/reg_common\n"));
}

// ---- In a booted systemd ----------------------------------------------------

// The names below / in the booted container, but for what its own services
// and timers make and log at any time (/tmp, /var/tmp, /var/log and
// /var/backups), one a line, sorted.
const char kNamesOfTheSystem[] =
    "find / -xdev \\( -path /tmp -o -path /var/tmp -o -path /var/log -o -path /var/backups \\) "
    "-prune -o -print | sort";

// The lines of after that before lacks ("+" first) and those of before that
// after lacks ("-" first), each set of names sorted.
std::string Changed(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::set<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
  };
  const std::set<std::string> old_names = lines(before), new_names = lines(after);
  std::string changed;
  for (const std::string& name : new_names)
    if (!old_names.count(name)) changed += "+" + name + "\n";
  for (const std::string& name : old_names)
    if (!new_names.count(name)) changed += "-" + name + "\n";
  return changed;
}

// The launcher's package in a booted Debian with systemd as PID 1: the root
// of scripts/make-test-root.sh, which holds the package's dependencies and
// ca-certificates (which it recommends), in a container
// (testing/container.hpp) with the packages' folder bound inside, and this
// suite's HTTPS repository on the container's own loopback under the
// build's repository name, the run's CA added to the container's trust
// store the Debian way. dpkg installs the package: the timer enabled and
// started, the service left alone, as the package says. The timer starts
// the service by its catch-up of a missed run (Persistent=true, from a
// stamp of a day ago; a drop-in takes away its random delay alone), which
// fetches the tool and records it. A remove stops the timer and keeps the
// copy; the purge then leaves the system as it was before the install:
// not a name more or less below /, /opt included, no unit, no timer,
// nothing of the package in dpkg's database.
TEST(Package, InABootedSystemTheTimerRefreshesTheCopyAndAPurgeLeavesNothing) {
  const std::string root = container::RootPath(QV_TEST_ROOT_SCRIPT);
  const std::string why_not = container::WhyNot(root);
  if (!why_not.empty()) {
    if (container::Required()) FAIL() << why_not << " (CI=true: this case must run)";
    GTEST_SKIP() << why_not;
  }
  ASSERT_EQ(Built().error, "");
  const std::string deb = Deb("ferrowick");
  container::Container box(root, {deb.substr(0, deb.rfind('/'))});
  ASSERT_TRUE(box.ready()) << box.error();
  auto sh = [&](const std::string& command_line, int expected = 0) {
    child::Outcome outcome = box.Shell(command_line);
    EXPECT_EQ(outcome.status, expected) << command_line << "\n" << outcome.out << outcome.err;
    return outcome.out;
  };

  const std::string tool = "#!/bin/sh\necho fwick\n";
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get(kToolPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tool, "application/octet-stream");
  });
  std::string error;
  ASSERT_TRUE(box.InNetwork([&] { server.Start(); }, &error)) << error;
  sh("echo '" + std::string(sandbox::kArtifactIp) + " " + sandbox::ArtifactHost() +
     "' >>/etc/hosts && cat >/usr/local/share/ca-certificates/quorvane-test.crt <<'EOF'\n" +
     sandbox::Ca().cert_pem + "EOF\nupdate-ca-certificates >/dev/null");
  const std::string before = sh(kNamesOfTheSystem);

  {
    SCOPED_TRACE("installed");
    sh("dpkg --install " + deb);
    EXPECT_EQ(sh("stat -c '%a %U' /opt/quorvane && ls -A /opt/quorvane"), "755 root\n");
    EXPECT_EQ(sh("systemctl is-enabled ferrowick-refresh.timer"), "enabled\n");
    EXPECT_EQ(sh("systemctl is-active ferrowick-refresh.timer"), "active\n");
    EXPECT_EQ(sh("systemctl is-enabled ferrowick-refresh.service"), "static\n");
    EXPECT_EQ(sh("systemctl is-active ferrowick-refresh.service", 3), "inactive\n");
    EXPECT_EQ(sh("systemctl show -P FragmentPath ferrowick-refresh.timer"),
              UnitFolder().substr(1) + "ferrowick-refresh.timer\n");
    // The timer as systemd reads it.
    EXPECT_EQ(sh("systemctl show -P TimersCalendar ferrowick-refresh.timer")
                  .rfind("{ OnCalendar=*-*-* 00/6:00:00 ; next_elapse=", 0),
              0u);
    EXPECT_EQ(sh("systemctl show -P RandomizedDelayUSec ferrowick-refresh.timer"), "1h\n");
    EXPECT_EQ(sh("systemctl show -P Persistent ferrowick-refresh.timer"), "yes\n");
    EXPECT_TRUE(Contains(sh("systemctl list-timers --no-legend ferrowick-refresh.timer"),
                         " ferrowick-refresh.timer ferrowick-refresh.service\n"));
  }

  {
    SCOPED_TRACE("the timer's run");
    sh("mkdir /run/systemd/system/ferrowick-refresh.timer.d && "
       "printf '[Timer]\\nRandomizedDelaySec=0\\n' "
       ">/run/systemd/system/ferrowick-refresh.timer.d/no-delay.conf && "
       "touch -d '1 day ago' /var/lib/systemd/timers/stamp-ferrowick-refresh.timer && "
       "systemctl daemon-reload && systemctl restart ferrowick-refresh.timer");
    // The oneshot service has run once its exit time is set: 10 s at most.
    sh("for i in $(seq 200); do "
       "[ \"$(systemctl show -P ExecMainExitTimestampMonotonic ferrowick-refresh.service)\" = 0 ] "
       "|| exit 0; sleep 0.05; done; echo 'the timer did not start the service'; exit 1");
    sh("rm -r /run/systemd/system/ferrowick-refresh.timer.d && systemctl daemon-reload");
    EXPECT_NE(sh("systemctl show -P LastTriggerUSecMonotonic ferrowick-refresh.timer"), "0\n");
    EXPECT_EQ(sh("systemctl show -P Result ferrowick-refresh.service"), "success\n");
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(server.Received()[0].path, kToolPath);
    EXPECT_EQ(sh("cat /opt/quorvane/.fwick"), tool);
    EXPECT_EQ(sh("stat -c '%a %U' /opt/quorvane/.fwick"), "755 root\n");
    const std::string status = sh("cat /opt/quorvane/.fwick.status");
    for (const std::string& field :
         {std::string("\"result\":\"fetched\""), std::string("\"http_status\":200"),
          std::string("\"origin\":\"" QV_ARTIFACT_BASE_URL "\""),
          "\"copy_size\":" + std::to_string(tool.size()), std::string("\"journal\":\"sent\"")})
      EXPECT_TRUE(Contains(status, field)) << field << " missing from " << status;
    sh("journalctl --sync");
    EXPECT_EQ(sh("journalctl -q -o cat -t ferrowick _TRANSPORT=syslog"),
              "fetched a new copy from " QV_ARTIFACT_BASE_URL " (HTTP 200)\n");
    EXPECT_TRUE(Contains(sh("journalctl -q -o cat -u ferrowick-refresh.service"),
                         "\nferrowickctl: fetched\n"));
  }

  {
    SCOPED_TRACE("removed");
    sh("dpkg --remove ferrowick");
    EXPECT_EQ(sh("systemctl is-active ferrowick-refresh.timer", 3), "inactive\n");
    EXPECT_EQ(sh("cat /opt/quorvane/.fwick"), tool);
    EXPECT_EQ(sh("dpkg-query -W -f '${db:Status-Abbrev}' ferrowick"), "rc ");
  }

  {
    SCOPED_TRACE("purged");
    sh("dpkg --purge ferrowick");
    EXPECT_EQ(sh("ls -A /opt"), "");
    EXPECT_EQ(sh("systemctl list-unit-files --no-legend 'ferrowick*'", 1), "");
    EXPECT_FALSE(Contains(sh("systemctl list-timers --all"), "ferrowick")) << "a timer left";
    child::Outcome listed = box.Shell("dpkg -l ferrowick");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "dpkg-query: no packages found matching ferrowick\n");
    EXPECT_EQ(Changed(before, sh(kNamesOfTheSystem)), "");
  }
  EXPECT_EQ(box.Stop(), "");
  EXPECT_EQ(container::Leftovers(root), "");
}

}  // namespace
