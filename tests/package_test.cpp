// The Debian packages: built once with cpack from the built tree, their
// contents and control fields read back with dpkg-deb, and the launcher's
// package unpacked into a scratch root whose ferrowick then fetches and runs
// a tool from the sandbox's artifact repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace {

const std::string kToolPath = "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
const std::string kLibDir = QV_INSTALL_LIBDIR;

// Runs a program found on PATH; the outcome's err names the command when it
// fails, for the assertion message.
child::Outcome RunTool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "/usr/bin/env");
  child::Outcome outcome = child::Exec(argv);
  if (outcome.status != 0) {
    std::string line;
    for (size_t i = 1; i < argv.size(); ++i) line += argv[i] + " ";
    outcome.err = line + "ended with " + std::to_string(outcome.status) + ":\n" + outcome.out +
                  outcome.err;
  }
  return outcome;
}

struct Packages {
  std::string error;  // empty when cpack made both packages
  std::string launcher;
  std::string dev;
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
    child::Outcome found = RunTool({"sh", "-c", "cd \"$0\" && ls *.deb", folder});
    std::istringstream names(found.out);
    for (std::string name; std::getline(names, name);) {
      if (name.rfind("ferrowick_", 0) == 0) p.launcher = folder + "/" + name;
      if (name.rfind("libreg-common-dev_", 0) == 0) p.dev = folder + "/" + name;
    }
    if (p.launcher.empty() || p.dev.empty()) p.error = "cpack made only:\n" + found.out;
    return p;
  }();
  return packages;
}

// The package's files and links (folders left out) with their mode strings
// and, for links, " -> target" after the mode.
std::map<std::string, std::string> Contents(const std::string& package) {
  std::map<std::string, std::string> files;
  std::istringstream lines(RunTool({"dpkg-deb", "-c", package}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    fields >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    if (mode.empty() || mode[0] == 'd') continue;
    files[path] = mode + " " + owner + (arrow == "->" ? " -> " + target : "");
  }
  return files;
}

std::string Field(const std::string& package, const std::string& name) {
  std::string value = RunTool({"dpkg-deb", "-f", package, name}).out;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string Architecture() {
  std::string arch = RunTool({"dpkg", "--print-architecture"}).out;
  return arch.substr(0, arch.find('\n'));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Package, LauncherPackageHoldsLauncherModuleAndManualPage) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> expected = {
      {"./usr/sbin/ferrowick", "-rwxr-xr-x root/root"},
      {"./usr/" + kLibDir + "/ferrowick/ferrowick-fetch.so", "-rw-r--r-- root/root"},
      {"./usr/share/man/man8/ferrowick.8.gz", "-rw-r--r-- root/root"},
  };
  EXPECT_EQ(Contents(p.launcher), expected);
}

TEST(Package, LauncherControlDeclaresRunTimeDependencies) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(Field(p.launcher, "Package"), "ferrowick");
  EXPECT_EQ(Field(p.launcher, "Architecture"), Architecture());
  EXPECT_EQ(Field(p.launcher, "Section"), "admin");
  // Found by dpkg-shlibdeps: the C library for the launcher, libcurl and
  // OpenSSL for its download module.
  std::string depends = Field(p.launcher, "Depends");
  for (const char* name : {"libc6", "libcurl4", "libssl3"})
    EXPECT_TRUE(Contains(depends, name)) << name << " missing from: " << depends;
  EXPECT_EQ(Field(p.launcher, "Recommends"), "ca-certificates");
}

TEST(Package, ManualPageNamesTheBuildsRepositoryAndModule) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::string root = sandbox::Scratch() + "/man-root";
  ASSERT_EQ(RunTool({"dpkg-deb", "-x", p.launcher, root}).status, 0);
  child::Outcome page = RunTool({"gzip", "-dc", root + "/usr/share/man/man8/ferrowick.8.gz"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(Contains(page.out, "\n.TH FERROWICK 8 "));
  EXPECT_TRUE(Contains(page.out, std::string(QV_ARTIFACT_BASE_URL) + kToolPath));
  EXPECT_TRUE(Contains(page.out, "/usr/" + kLibDir + "/ferrowick/ferrowick-fetch.so"));
  EXPECT_FALSE(Contains(page.out, "@QV_")) << "a template value was left unfilled";
}

TEST(Package, DevPackageHoldsHeaderLibraryAndPackageFiles) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  std::map<std::string, std::string> files = Contents(p.dev);
  std::string lib = "./usr/" + kLibDir + "/";
  std::vector<std::string> expected = {
      "./usr/include/reg_common.hpp",
      lib + "cmake/reg_common/reg_commonConfig.cmake",
      lib + "cmake/reg_common/reg_commonConfigVersion.cmake",
      lib + "cmake/reg_common/reg_commonTargets.cmake",
      lib + "pkgconfig/reg_common.pc",
      lib + (QV_REG_COMMON_STATIC ? "libreg_common.a" : "libreg_common.so"),
  };
  for (const std::string& path : expected) EXPECT_EQ(files.count(path), 1u) << path;
  // The targets file for the build type, and nothing of the launcher.
  EXPECT_EQ(files.size(), expected.size() + 1);
  EXPECT_EQ(files.count("./usr/sbin/ferrowick"), 0u);
  if (!QV_REG_COMMON_STATIC) {
    EXPECT_TRUE(Contains(files[lib + "libreg_common.so"], "-> libreg_common.so."));
  }
}

TEST(Package, DevControlDependsOnTheDevelopmentPackagesItNeeds) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(Field(p.dev, "Package"), "libreg-common-dev");
  EXPECT_EQ(Field(p.dev, "Section"), "libdevel");
  std::string depends = Field(p.dev, "Depends");
  std::vector<std::string> needed = {"nlohmann-json3-dev"};
  if (QV_REG_COMMON_STATIC) {
    needed.insert(needed.end(), {"libcurl4-openssl-dev | libcurl-dev", "libssl-dev",
                                 "libarchive-dev", "libspdlog-dev", "libpcre2-dev",
                                 "pkgconf | pkg-config"});
  } else {
    needed.push_back("libreg-common0 (=");
  }
  for (const std::string& name : needed)
    EXPECT_TRUE(Contains(depends, name)) << name << " missing from: " << depends;
}

// The unpacked launcher finds its module beside it through its run path,
// fetches the tool from the repository, and runs it; a second start runs the
// fresh copy without a request.
TEST(Package, UnpackedLauncherFetchesAndRunsTheTool) {
  const Packages& p = Built();
  ASSERT_EQ(p.error, "");
  sandbox::ResetFolders();
  std::string root = sandbox::Scratch() + "/root";
  ASSERT_EQ(RunTool({"dpkg-deb", "-x", p.launcher, root}).status, 0);

  const std::string tool = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"tool: $a\"; done\n";
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server.http().Get(kToolPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tool, "application/octet-stream");
  });
  server.Start();

  child::Outcome first = child::Exec({root + "/usr/sbin/ferrowick", "--id", "two words"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Downloading latest version before executing\n \n"
            "tool: /opt/quorvane/.fwick\ntool: --id\ntool: two words\n");
  EXPECT_EQ(sandbox::ReadFile("/opt/quorvane/.fwick"), tool);
  struct stat st;
  ASSERT_EQ(::stat("/opt/quorvane/.fwick", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(server.requests(), 1);

  child::Outcome second = child::Exec({root + "/usr/sbin/ferrowick"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "tool: /opt/quorvane/.fwick\n");
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
