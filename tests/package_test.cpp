// The Debian packages: built once with cpack from the built tree and checked
// with lintian; their contents and control fields read back with dpkg-deb;
// then installed with dpkg into a scratch root, whose ferrowick fetches and
// runs a tool from the sandbox's artifact repository and whose library a
// program is built against.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "testing/child.hpp"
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
  std::string error;                        // empty when cpack made packages
  std::map<std::string, std::string> file;  // package name -> .deb or .ddeb
};

// Builds the packages into the scratch folder on first use.
const Packages& Built() {
  static const Packages packages = [] {
    Packages p;
    std::string folder = sandbox::Scratch() + "/packages";
    child::Outcome cpack = RunTool({QV_CPACK_COMMAND, "--config", QV_CPACK_CONFIG, "-B", folder});
    if (cpack.status != 0) {
      p.error = cpack.err;
      return p;
    }
    child::Outcome found = RunTool({"sh", "-c", "cd \"$0\" && ls *.deb *.ddeb", folder});
    std::istringstream names(found.out);
    for (std::string name; std::getline(names, name);) {
      std::string path = folder + "/" + name;
      p.file[FirstLine(RunTool({"dpkg-deb", "-f", path, "Package"}).out)] = path;
    }
    if (p.file.empty()) p.error = "cpack made no package:\n" + found.out;
    return p;
  }();
  return packages;
}

// The package's file, or "" (and a test failure) when cpack did not make it.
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

// The files every package has of its own in /usr/share.
std::map<std::string, std::string> DocFiles(const std::string& package) {
  return {
      {"./usr/share/doc/" + package + "/changelog.Debian.gz", "-rw-r--r-- root/root"},
      {"./usr/share/doc/" + package + "/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/lintian/overrides/" + package, "-rw-r--r-- root/root"},
  };
}

TEST(Package, CpackMakesEachPackageAndItsDebugSymbols) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::set<std::string> names;
  for (const auto& [name, file] : p.file) names.insert(name);
  EXPECT_EQ(names, ExpectedPackages());
}

// Every tag of severity warning or error fails; the overrides that the
// packages carry state their reasons.
TEST(Package, LintianFindsNoErrorOrWarning) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::vector<std::string> argv = {"lintian", "--fail-on", "error,warning"};
  for (const auto& [name, file] : p.file) argv.push_back(file);
  child::Options options;
  options.env_extra = {"TMPDIR=" + sandbox::Scratch()};
  child::Outcome lintian = RunTool(argv, options);
  EXPECT_EQ(lintian.status, 0) << lintian.err;
}

TEST(Package, LauncherPackageHoldsLauncherModuleManualPageAndDocs) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> expected = DocFiles("ferrowick");
  expected.insert({
      {"./usr/sbin/ferrowick", "-rwxr-xr-x root/root"},
      {LibPath("ferrowick/ferrowick-fetch.so"), "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/ferrowick.8.gz", "-rw-r--r-- root/root"},
  });
  EXPECT_EQ(Contents(Deb("ferrowick")), expected);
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
  for (const char* name : {"minisign", "libc6", "libssl3"})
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

// The launcher never makes the folder of its copy: its package ships it,
// root's and writable by root alone, so that the first start after the
// install fetches the tool. No other package has it.
TEST(Package, LauncherPackageShipsTheCopysFolder) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> folders = Contents(Deb("ferrowick"), true);
  EXPECT_EQ(folders["./opt/"], "drwxr-xr-x root/root");
  EXPECT_EQ(folders["./opt/quorvane/"], "drwxr-xr-x root/root");
  EXPECT_EQ(Contents(Deb("libreg-common-dev"), true).count("./opt/"), 0u);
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

TEST(Package, ManualPageNamesTheBuildsRepositoryAndModule) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string root = Unpacked("ferrowick");
  child::Outcome page = RunTool({"gzip", "-dc", root + "/usr/share/man/man8/ferrowick.8.gz"});
  ASSERT_EQ(page.status, 0) << page.err;
  // Dated the day the build was configured.
  EXPECT_TRUE(std::regex_search(page.out,
                                std::regex("\n\\.TH FERROWICK 8 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" ")))
      << FirstLine(page.out.substr(page.out.find(".TH")));
  EXPECT_TRUE(Contains(page.out, std::string(QV_ARTIFACT_BASE_URL) + kToolPath));
  EXPECT_TRUE(Contains(page.out, LibPath("ferrowick/ferrowick-fetch.so").substr(1)));
  EXPECT_FALSE(Contains(page.out, "@QV_")) << "a template value was left unfilled";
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
      {LibPath("libreg_common.so.0.1.0"), "-rw-r--r-- root/root"},
      {LibPath("libreg_common.so.0"), "lrwxrwxrwx root/root -> libreg_common.so.0.1.0"},
  });
  EXPECT_EQ(Contents(lib), expected);
  EXPECT_EQ(Field(lib, "Section"), "libs");
  EXPECT_TRUE(Contains(Field(lib, "Depends"), "libc6")) << Field(lib, "Depends");
}

// What each package's control archive holds besides control and md5sums.
// No package has maintainer scripts: the shared library's package brings
// the loader's cache up to date through the ldconfig trigger, and the
// launcher's module is no library of the loader's.
TEST(Package, ControlMembersAreTheDebianOnes) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  struct Case {
    std::string package;
    std::map<std::string, std::string> extra;  // member -> its text
  };
  std::vector<Case> cases = {
      {"ferrowick", {}}, {"ferrowick-publish", {}}, {"libreg-common-dev", {}}};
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
    for (const auto& [member, text] : c.extra)
      EXPECT_EQ(sandbox::ReadFile(control + "/" + member), text) << member;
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
      {"ferrowick", LibPath("ferrowick/ferrowick-fetch.so").substr(1), "ferrowick-dbgsym"},
      {"ferrowick-publish", "/usr/bin/ferrowick-publish", "ferrowick-publish-dbgsym"},
  };
  if (QV_REG_COMMON_STATIC) {
    cases.push_back({"libreg-common-dev", LibPath("libreg_common.a").substr(1), ""});
  } else {
    cases.push_back(
        {"libreg-common0", LibPath("libreg_common.so.0.1.0").substr(1), "libreg-common0-dbgsym"});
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

// The scratch root the packages are installed into, with dpkg --root: a
// database of its own, so that the packages' dependencies (the host's
// libraries) are not found there and are forced.
struct Installed {
  std::string error;  // empty when dpkg installed every package
  std::string root;
};

const Installed& InstalledRoot() {
  static const Installed installed = [] {
    Installed i;
    i.root = sandbox::Scratch() + "/root";
    std::string admin = i.root + "/var/lib/dpkg";
    for (const char* folder : {"/info", "/updates", "/triggers"})
      RunTool({"mkdir", "-p", admin + folder, i.root + "/var/log"});
    sandbox::WriteFile(admin + "/status", "");
    std::vector<std::string> argv = {"dpkg", "--root=" + i.root,
                                     "--log=" + i.root + "/var/log/dpkg.log", "--force-depends",
                                     "--install"};
    for (const auto& [name, file] : Built().file)
      if (!name.ends_with("-dbgsym")) argv.push_back(file);
    child::Outcome dpkg = RunTool(argv);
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

  // dpkg made the folder of the copy, as the package has it.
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
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_CXX_FLAGS=" QV_CONSUMER_FLAGS},
        {QV_CMAKE_COMMAND, "--build", out + "-cmake"}},
       out + "-cmake/probe"},
      {"pkg-config file",
       {{"sh", "-c",
         "PKG_CONFIG_PATH=\"$1/pkgconfig\" && export PKG_CONFIG_PATH && "
         "c++ -std=c++20 $4 -o \"$2\" \"$3/probe.cpp\" "
         "$(pkg-config --define-variable=prefix=\"$0\" --cflags --libs reg_common)",
         prefix, libdir, out + "-pc", examples, QV_CONSUMER_FLAGS}},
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

}  // namespace
