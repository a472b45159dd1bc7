#include "testing/sandbox.hpp"

#include "base/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "base/fd.hpp"

namespace sandbox {
namespace {

std::string g_scratch;
certs::KeyPair g_ca;
bool g_user_namespace = false;

// Reports errno, so it must be called before anything else can change it. In the sandbox's child,
// status 2 reaches the caller through the waiting parent.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(2);
}

void WriteProc(const std::string& path, const std::string& text) {
  base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid() ||
      ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    Die("write " + path);
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const std::string& data = "") {
  if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    Die("mount " + target);
}

// An existing folder is accepted, and chmod gives it the mode too, free of the umask.
void MakeDir(const std::string& path, mode_t mode = 0755) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + path);
  ::chmod(path.c_str(), mode);
}

// Fills the folder to (a tmpfs of the sandbox's) with the entries of the
// folder from but those named in skipped: folders and files bound there
// with what is mounted below them, links made again.
void BindEntries(const std::string& from_folder, const std::string& to_folder,
                 const std::set<std::string>& skipped = {}) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from_folder.c_str()), ::closedir);
  if (!dir) Die("opendir " + from_folder);
  const std::string from_prefix = from_folder == "/" ? "/" : from_folder + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || skipped.count(name) > 0) continue;
    const std::string from = from_prefix + name;
    const std::string to = to_folder + "/" + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = ::readlink(from.c_str(), target, sizeof target - 1);
      if (length < 0) Die("readlink " + from);
      target[length] = '\0';
      if (::symlink(target, to.c_str()) != 0) Die("symlink " + to);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      MakeDir(to);
    } else {
      base::ScopedFd made(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!made.valid()) Die("create " + to);
    }
    Mount(from.c_str(), to, nullptr, MS_BIND | MS_REC);
  }
}

// Replaces the folder at path with a tmpfs of the sandbox's (root's, 0755)
// that holds its entries (BindEntries) but those named in skipped, so that
// new names can be made in it: built at a scratch path, then moved over
// path. For /dev, terminals come from a devpts instance of the sandbox's
// own, /dev/ptmx leading to its pts/ptmx: the kernel finds the instance of
// a bound ptmx node beside the node's own folder, which a bind of the node
// alone does not reach.
void FolderOfItsOwn(const std::string& path, const std::string& scratch_name,
                    std::set<std::string> skipped) {
  const std::string view = g_scratch + "/" + scratch_name;
  MakeDir(view);
  Mount("tmpfs", view, "tmpfs", 0, "mode=0755");
  const bool dev = path == "/dev";
  if (dev) skipped.insert({"pts", "ptmx"});
  BindEntries(path, view, skipped);
  if (dev) {
    MakeDir(view + "/pts");
    Mount("devpts", view + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620");
    if (::symlink("pts/ptmx", (view + "/ptmx").c_str()) != 0) Die("symlink " + view + "/ptmx");
  }
  Mount(view.c_str(), path, nullptr, MS_MOVE);
}

// Inside a user namespace the host's own files belong to users that it
// does not map, root among them, so that "/" shows as another user's and
// the launcher, rightly, trusts no path. The sandbox then gets a root of
// its own, as root's 0755 as a host's: a tmpfs (mounted at the scratch
// folder's path for the moment) holding the host's top-level entries,
// folders and files bound there, links made again, the working folder
// kept.
void RootOfItsOwn() {
  const std::string root = g_scratch;
  Mount("tmpfs", root, "tmpfs", 0, "mode=0755");
  BindEntries("/", root);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) Die("getcwd");
  // The old root goes under the new one, and is then taken away.
  if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir(cwd) != 0)
    Die("pivot_root " + root);
  // The bound /tmp shows the new root again at the scratch folder's path.
  if (::umount2(g_scratch.c_str(), MNT_DETACH) != 0) Die("umount " + g_scratch);
}

void EnterNamespaces() {
  // The ids must be read before unshare: in a new user namespace without a map they show as the
  // overflow id.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET;
  g_user_namespace = uid != 0;
  if (g_user_namespace) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) Die("unshare");
  if (uid != 0) {
    // An unprivileged process may write gid_map only after setgroups is denied. The map lines read
    // inside, outside, length: for user 1000, "0 1000 1" makes that one user root inside.
    WriteProc("/proc/self/setgroups", "deny");
    WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Mounts made from here on must not propagate to the host, so the whole tree is made private
  // before the first of them.
  Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
  if (g_user_namespace) RootOfItsOwn();
}

void BringUpLoopback() {
  base::ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  // The flags were read first so that setting IFF_UP keeps the others. A new network namespace
  // starts with lo down.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
}

std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

// The target must exist already. The mount hides it inside the sandbox and leaves the host's file
// untouched.
void BindFile(const std::string& content, const std::string& scratch_name,
              const std::string& target) {
  std::string path = g_scratch + "/" + scratch_name;
  WriteFile(path, content);
  Mount(path.c_str(), target, nullptr, MS_BIND);
}

}  // namespace

void Enter() {
  char scratch_template[] = "/tmp/qv-sandbox-XXXXXX";
  if (!::mkdtemp(scratch_template)) Die("mkdtemp");
  g_scratch = scratch_template;
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(g_scratch.c_str());
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  EnterNamespaces();
  Mount("tmpfs", g_scratch, "tmpfs", 0, "mode=0755");
  MakeDir(g_scratch + "/bin");
  // /etc gets /etc/quorvane, /dev a place for /dev/log; both are then the
  // sandbox's own, before anything is mounted in them. A host's own
  // /etc/quorvane (its settings) and /dev/log (its journal's socket, or a
  // link to it) are left out: what the programs write there, and what the
  // folder resets remove, stay in the sandbox.
  FolderOfItsOwn("/etc", "etc", {"quorvane", "machine-id"});
  MakeDir("/etc/quorvane");
  // A machine id of the sandbox's own, which tests change or remove.
  WriteFile("/etc/machine-id", kMachineId);
  FolderOfItsOwn("/dev", "dev", {"log"});
  Mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755");
  MakeDir("/opt/quorvane");
  Mount("tmpfs", "/etc/profile.d", "tmpfs", 0, "mode=0755");
  if (::access("/run/netns", F_OK) != 0) {
    Mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MakeDir("/run/netns");
  }
  Mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755");
  BringUpLoopback();

  g_ca = certs::MakeCa("Quorvane test CA");
  BindFile(g_ca.cert_pem, "ca-certificates.crt", "/etc/ssl/certs/ca-certificates.crt");
  std::string hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
  hosts += std::string(kArtifactIp) + " " + ArtifactHost() + "\n";
  hosts += std::string(kGatewayIp) + " " + GatewayHost() + "\n";
  hosts += std::string(kControllerIp) + " " + kControllerHost + "\n";
  BindFile(hosts, "hosts", "/etc/hosts");

  std::string path =
      g_scratch + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  // Proxies of the machine would send loopback requests elsewhere.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "QV_PORT_BYPASS"})
    ::unsetenv(name);
}

const std::string& Scratch() { return g_scratch; }
const certs::KeyPair& Ca() { return g_ca; }

certs::KeyPair CertFor(const std::string& ip, const std::string& host_name) {
  certs::CertFields fields;
  fields.common_name = host_name;
  fields.dns_names = {host_name};
  fields.ip_addresses = {ip};
  return certs::MakeCert(&g_ca, fields);
}
std::string ArtifactHost() { return HostOf(QV_ARTIFACT_BASE_URL); }
std::string GatewayHost() { return HostOf(QV_GATEWAY_BASE_URL); }

// A path given again returns at once. The set's size after the insert numbers the folders, so the
// first path gets overlay1. upper and work lie side by side because overlayfs wants both on one
// file system.
void Overlay(const std::string& path) {
  static std::set<std::string> done;
  if (!done.insert(path).second) return;
  std::string base = g_scratch + "/overlay" + std::to_string(done.size());
  MakeDir(base);
  MakeDir(base + "/upper");
  MakeDir(base + "/work");
  Mount("overlay", path, "overlay", 0,
        "lowerdir=" + path + ",upperdir=" + base + "/upper,workdir=" + base + "/work" +
            // Inside a user namespace overlayfs keeps whiteouts and opaque
            // folders in user.* attributes.
            (g_user_namespace ? ",userxattr" : ""));
}

void AddHost(const std::string& ip, const std::string& name) {
  // The file is extended in place because /etc/hosts is a mount point, which WriteFile could not
  // unlink and replace.
  std::ofstream hosts("/etc/hosts", std::ios::app);
  hosts << ip << " " << name << "\n";
}

// Unlinking first makes a new file, so a link at path is replaced, not written through, and other
// names of the old file keep their content. fchmod then sets mode in full, as open applies the
// umask.
void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  ::unlink(path.c_str());
  base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) Die("open " + path);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    Die("write " + path);
  ::fchmod(fd.get(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void InstallCommand(const std::string& name, const std::string& script) {
  WriteFile(g_scratch + "/bin/" + name, script, 0755);
}

int Shell(const std::string& command_line) {
  std::fflush(nullptr);
  int status = std::system(command_line.c_str());
  // A shell ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SmallFileSystem::SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "cannot make " + path + ": " + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
    error_ = "cannot mount a small file system here: " + std::string(std::strerror(errno));
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted()) ::umount2(path_.c_str(), MNT_DETACH);
}

void ResetFolders() {
  Shell(
      "rm -rf /opt/* /opt/.[!.]* /etc/profile.d/* /etc/profile.d/.[!.]* /etc/quorvane "
      "2>/dev/null");
  MakeDir("/etc/quorvane");
  if (::chown("/etc/quorvane", 0, 0) != 0) Die("chown /etc/quorvane");
  MakeDir("/opt");
  if (::chown("/opt", 0, 0) != 0) Die("chown /opt");
  MakeDir("/opt/quorvane");
  if (::chown("/opt/quorvane", 0, 0) != 0) Die("chown /opt/quorvane");
}

std::string WriteTlsBreakingOpensslConfig() {
  const std::string config = Scratch() + "/breaks-tls.cnf";
  // The sections are chained by name from openssl_conf down to tls_defaults. CipherString governs
  // TLS up to 1.2 and Ciphersuites TLS 1.3, so both are set.
  WriteFile(config,
            "openssl_conf = openssl_init\n"
            "[openssl_init]\nssl_conf = ssl_section\n"
            "[ssl_section]\nsystem_default = tls_defaults\n"
            "[tls_defaults]\nCipherString = eNULL\n"
            "Ciphersuites = TLS_AES_128_CCM_8_SHA256\n");
  return config;
}

}  // namespace sandbox
