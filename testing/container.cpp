/*
 * Boots systemd in containers made directly from kernel namespaces, runs test code inside them and
 * checks that nothing stays behind. The constructor calls Boot, which clones a first process that
 * builds an overlay root and executes systemd, and then polls until the system is up; a failure
 * ends up in error_ with the console's tail. Run, and Shell and CopyIn through it, join the
 * namespaces of pid_ from a forked child, while InNetwork switches the calling process itself.
 * Stop undoes the boot. Leftovers relies on the program-wide records that Boot and the constructor
 * fill, and belongs after the containers have stopped.
 */
#include "testing/container.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/fd.hpp"
#include "testing/sandbox.hpp"

namespace container {
namespace {

using base::ScopedFd;
using Clock = std::chrono::steady_clock;

// Every container of the program: the PID namespaces, cgroups and folders
// that Leftovers looks for, and the time of the first boot.
std::set<ino_t> g_pid_namespaces;
std::vector<std::string> g_cgroups;
std::vector<std::string> g_folders;
// Zero seconds means that no container has been constructed yet.
timespec g_first_boot = {0, 0};

// A file that cannot be opened gives empty text, so callers that search it simply find nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With a limit of 4000, a text of 10000 bytes loses its first 6000.
std::string Tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The cgroup2 hierarchy's mount point, from mountinfo (the type follows
// " - "), or empty.
std::string Cgroup2Mount() {
  std::istringstream lines(ReadAll("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    // The line "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" has the root "/" and the
    // mount point "/sys/fs/cgroup".
    fields >> id >> parent >> numbers >> root >> point;
    // Another root means that only a part of the hierarchy is mounted there, and the path that
    // OwnCgroup appends would not fit below it.
    if (root == "/") return point;
  }
  return "";
}

// The folder of this process's own cgroup in the cgroup2 hierarchy
// ("0::<path>" in /proc/self/cgroup), or empty.
std::string OwnCgroup() {
  std::string mount = Cgroup2Mount();
  if (mount.empty()) return "";
  std::istringstream lines(ReadAll("/proc/self/cgroup"));
  std::string line;
  // With the mount at /sys/fs/cgroup, "0::/user.slice" gives /sys/fs/cgroup/user.slice.
  while (std::getline(lines, line))
    if (line.rfind("0::", 0) == 0) return mount + (line.size() > 3 ? line.substr(3) : "");
  return "";
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The initial user namespace maps all ids onto themselves, shown as "0 0 4294967295". User 0 in a
// nested namespace normally has a different map and so does not count as real root.
bool RealRoot() {
  std::istringstream map(ReadAll("/proc/self/uid_map"));
  long inside = -1, outside = -1, count = 0;
  map >> inside >> outside >> count;
  return ::geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295L;
}

// The inode number identifies the namespace: processes of one PID namespace give the same number.
// A process that is already gone gives 0.
ino_t PidNamespaceOf(pid_t pid) {
  struct stat st;
  std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- In the container's first process, before systemd ---------------------
// Each step returns false with errno set, or with *error set to what failed
// and its errno.

struct BootError {
  std::string what;
  int error = 0;
};

bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
  return ::mount(source, target.c_str(), type, flags, data) == 0;
}

// mknod's mode is cut by the umask, so chmod sets the full 0666 afterwards.
bool MakeNode(const std::string& path, unsigned major_number, unsigned minor_number) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(major_number, minor_number)) == 0 &&
         ::chmod(path.c_str(), 0666) == 0;
}

// Serves as the target of a bind mount, which has to exist beforehand.
bool MakeFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return fd.valid();
}

// The file has to exist. Everything must go out in one write, as the kernel's control files
// expect; a short write counts as failure.
bool WriteText(const std::string& path, const std::string& text) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() &&
         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// /dev: a tmpfs with the usual nodes, a devpts instance of its own, a
// shared-memory tmpfs and the console (a file).
bool MakeDev(const std::string& dev, const std::string& console, BootError* error) {
  // Takes errno as it stands, so it has to follow the failed call directly.
  auto fail = [&](const std::string& what) {
    *error = {what, errno};
    return false;
  };
  // MS_NODEV is left out on purpose, as it would make the device nodes below unusable.
  if (!Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755")) return fail("mount " + dev);
  struct Node {
    const char* name;
    unsigned major_number, minor_number;
  } nodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
               {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const Node& node : nodes)
    if (!MakeNode(dev + "/" + node.name, node.major_number, node.minor_number))
      return fail(std::string("mknod ") + node.name);
  // The instance has its own ptmx inside /dev/pts. The link leads programs that open /dev/ptmx to
  // it, so their terminals belong to this container and not to the host.
  if (::mkdir((dev + "/pts").c_str(), 0755) != 0 ||
      !Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620,gid=5") ||
      ::symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0)
    return fail("devpts");
  if (::mkdir((dev + "/shm").c_str(), 01777) != 0 ||
      !Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"))
    return fail("/dev/shm");
  const char* links[][2] = {{"/proc/self/fd", "fd"},
                            {"/proc/self/fd/0", "stdin"},
                            {"/proc/self/fd/1", "stdout"},
                            {"/proc/self/fd/2", "stderr"}};
  for (auto& link : links)
    if (::symlink(link[0], (dev + "/" + link[1]).c_str()) != 0) return fail("symlink /dev");
  // Binding works only while the host's files can still be reached, so this happens before
  // MakeRoot pivots. What the container writes to its console then lands in the host's file, where
  // Console reads it.
  if (!MakeFile(dev + "/console") || !Mount(console.c_str(), dev + "/console", nullptr, MS_BIND))
    return fail("/dev/console");
  return true;
}

// The overlay on a tmpfs at folder, and the kernel's file systems in it.
bool MakeRoot(const std::string& root, const std::string& folder, const std::string& console,
              const std::vector<std::string>& shared, BootError* error) {
  auto fail = [&](const std::string& what) {
    *error = {what, errno};
    return false;
  };
  // Holds the writable layer. overlayfs wants upper and work on the same file system, and both
  // vanish with this tmpfs when the container's mount namespace ends.
  if (!Mount("tmpfs", folder, "tmpfs", 0, "mode=0755")) return fail("mount " + folder);
  for (const char* name : {"/upper", "/work", "/root"})
    if (::mkdir((folder + name).c_str(), 0755) != 0) return fail("mkdir " + folder + name);
  const std::string top = folder + "/root";
  // root is only the lower layer: changes made in the container go to upper and leave the shared
  // Debian root as it was.
  const std::string layers =
      "lowerdir=" + root + ",upperdir=" + folder + "/upper,workdir=" + folder + "/work";
  if (!Mount("overlay", top, "overlay", 0, layers.c_str())) return fail("overlay on " + root);
  const unsigned long quiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (!Mount("proc", top + "/proc", "proc", quiet)) return fail("mount /proc");
  // /proc/sys read-only, but for the network namespace's own settings.
  const std::string sys = top + "/proc/sys";
  // The first bind makes /proc/sys a mount of its own, because a remount with MS_BIND changes the
  // flags of one mount only. Without it, there would be no separate mount to make read-only and
  // the rest of /proc would have to follow.
  if (!Mount(sys.c_str(), sys, nullptr, MS_BIND) ||
      !Mount(nullptr, top + "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | quiet) ||
      !Mount((top + "/proc/sys/net").c_str(), top + "/proc/sys/net", nullptr, MS_BIND))
    return fail("/proc/sys");
  if (!Mount("sysfs", top + "/sys", "sysfs", MS_RDONLY | quiet)) return fail("mount /sys");
  // Shows the container's own cgroup as the top, because BootChild has already entered a new
  // cgroup namespace. It is writable although /sys around it is not, since systemd creates its
  // cgroups here.
  if (!Mount("cgroup2", top + "/sys/fs/cgroup", "cgroup2", quiet))
    return fail("mount /sys/fs/cgroup");
  if (!MakeDev(top + "/dev", console, error)) return false;
  // Comes before the shared paths, so that a shared path below /run is not hidden by this tmpfs.
  if (!Mount("tmpfs", top + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
    return fail("mount /run");
  // Each path must be absolute, as it is appended to top without a separator, and it appears at
  // the same place inside.
  for (const std::string& path : shared) {
    std::error_code made;
    // A missing mount point is created in the overlay's upper layer. An error is not looked at
    // here, because the mount that follows then fails and reports it.
    std::filesystem::create_directories(top + path, made);
    if (!Mount(path.c_str(), top + path, nullptr, MS_BIND | MS_REC)) return fail("bind " + path);
  }
  // The new root goes over the old one, which is then taken away.
  if (::chdir(top.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
    return fail("pivot_root");
  return true;
}

// Capabilities no test needs and that reach past the container.
bool DropCapabilities() {
  // Only the bounding set shrinks here. It limits what a process of root gains at execve, so the
  // capabilities are gone once systemd starts, and its descendants cannot get them back by
  // executing a program.
  for (int capability :
       {CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_TIME, CAP_SYSLOG, CAP_WAKE_ALARM, CAP_MAC_ADMIN,
        CAP_MAC_OVERRIDE, CAP_SYS_PACCT, CAP_BLOCK_SUSPEND, CAP_AUDIT_CONTROL})
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  return true;
}

// The container's first process: its cgroup, its root, then systemd. On
// failure the reason goes to report and the process ends.
[[noreturn]] void BootChild(const std::string& root, const std::string& folder,
                            const std::string& console, const std::string& cgroup,
                            const std::vector<std::string>& shared, int report, int console_fd) {
  BootError error;
  auto fail = [&](const std::string& what) { error = {what, errno}; };
  // On a shared mount tree, the mounts made below would spread to the host's namespace, so this
  // has to come before the first of them.
  if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE)) {
    fail("make / private");
  } else if (!WriteText(cgroup + "/cgroup.procs", "0") || ::unshare(CLONE_NEWCGROUP) != 0) {
    // Writing 0 moves the writing process itself. The move has to precede unshare, because a new
    // cgroup namespace takes the cgroup its creator is in as its root.
    fail("enter " + cgroup);
  } else if (MakeRoot(root, folder, console, shared, &error)) {
    // When MakeRoot fails it has already filled error, so that case needs no branch of its own.
    if (::sethostname("quorvane-test", 13) != 0) {
      fail("sethostname");
    } else if (!DropCapabilities()) {
      fail("drop capabilities");
    } else {
      // Opened after the pivot, so this is the node that MakeDev made.
      ScopedFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      ::dup2(null.get(), STDIN_FILENO);
      ::dup2(console_fd, STDOUT_FILENO);
      ::dup2(console_fd, STDERR_FILENO);
      char init[] = "/usr/lib/systemd/systemd";
      char* argv[] = {init, nullptr};
      // systemd takes this variable as the sign that it runs in a container and leaves out work
      // meant for real hardware.
      char container_variable[] = "container=quorvane-test";
      char term[] = "TERM=dumb";
      // The environment is built from nothing, so the test program's own variables do not reach
      // systemd.
      char* env[] = {container_variable, term, nullptr};
      ::execve(init, argv, env);
      // Only a failed execve returns. On success the report pipe closes by itself, and Boot reads
      // its end as a start.
      fail("exec /usr/lib/systemd/systemd");
    }
  }
  std::string text = error.what + ": " + std::strerror(error.error);
  // A report that cannot be written leaves the parent with the end of the
  // pipe alone, which it takes for a boot: the wait for systemd then fails.
  if (::write(report, text.data(), text.size()) < 0) std::_Exit(2);
  std::_Exit(1);
}

// Removes folder and the cgroups below it, deepest first, retrying a
// moment while the kernel still counts the ended processes in them.
bool RemoveCgroup(const std::string& folder) {
  // A folder that does not exist gives an empty listing, and rmdir's ENOENT then counts as
  // removed.
  std::error_code ignored;
  std::vector<std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    if (entry.is_directory(ignored)) children.push_back(entry.path());
  bool removed = true;
  for (const std::string& child : children) removed = RemoveCgroup(child) && removed;
  // 200 attempts with pauses of 10 ms allow about two seconds for each folder. Only EBUSY is worth
  // another attempt; other errors end the loop at once.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return removed;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Returns the first obstacle found, or an empty string when containers can be booted.
std::string WhyNot(const std::string& root) {
  if (!RealRoot())
    return "the systemd suite boots containers and needs real root (the sandbox runs through "
           "a user namespace here)";
  if (OwnCgroup().empty()) return "no cgroup2 hierarchy is mounted, which systemd needs";
  struct stat st;
  if (root.empty() || ::stat((root + "/usr/lib/systemd/systemd").c_str(), &st) != 0)
    return "the Debian root " + root +
           " is not there: run scripts/make-test-root.sh (scripts/test.sh does)";
  return "";
}

bool Required() { return Variable("CI") == "true"; }

// Asks the script itself for the path and cuts the line ends off its output. A failing script
// gives an empty path, which WhyNot reports as a missing root.
std::string RootPath(const std::string& script) {
  child::Outcome outcome = child::Exec({"/bin/sh", script, "--path"});
  std::string path = outcome.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return outcome.status == 0 ? path : "";
}

Container::Container(const std::string& root, const std::vector<std::string>& shared) {
  // Together with the process id in the cgroup's name, the count keeps the containers of one run,
  // and runs side by side, apart.
  static int count = 0;
  const std::string name = "container-" + std::to_string(++count);
  folder_ = sandbox::Scratch() + "/" + name;
  console_ = folder_ + ".console";
  cgroup_ = OwnCgroup() + "/quorvane-test-" + std::to_string(::getpid()) + "-" + name;
  // Taken before the first boot, so that later changes to the root carry a change time that
  // Leftovers can recognise.
  if (g_first_boot.tv_sec == 0) ::clock_gettime(CLOCK_REALTIME, &g_first_boot);
  error_ = Boot(root, shared);
  if (error_.empty()) error_ = WaitForSystem();
  // Added while the console file still exists, since Stop deletes it.
  if (!error_.empty()) error_ += "\nconsole:\n" + Tail(Console(), 4000);
}

// Stop resets what it has dealt with, so after an explicit call this one finds nothing left to do.
Container::~Container() { Stop(); }

// Returns an empty string on success. An early return leaves what has been made so far for Stop to
// remove.
std::string Container::Boot(const std::string& root, const std::vector<std::string>& shared) {
  if (::mkdir(folder_.c_str(), 0755) != 0) return "mkdir " + folder_ + ": " + std::strerror(errno);
  // Recorded only once the folder exists, so Leftovers looks for things that this program created.
  g_folders.push_back(folder_);
  ScopedFd console(::open(console_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!console.valid()) return "create " + console_ + ": " + std::strerror(errno);
  if (::mkdir(cgroup_.c_str(), 0755) != 0) return "mkdir " + cgroup_ + ": " + std::strerror(errno);
  g_cgroups.push_back(cgroup_);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  ScopedFd report_read(ends[0]), report_write(ends[1]);
  // The clone below copies the process just as fork does, so the same two precautions apply: no
  // other thread, and no output left in the buffers.
  child::RequireSingleThreaded("a container");
  std::fflush(nullptr);
  // A clone that makes the namespaces at once, so that the child is PID 1
  // of its own and the host knows its number.
  long pid = ::syscall(
      SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | SIGCHLD,
      nullptr, nullptr, nullptr, nullptr);
  // Without CLONE_VM and with a null stack, the child continues from here on its own copy of the
  // memory, as after a fork.
  if (pid < 0) return std::string("clone: ") + std::strerror(errno);
  if (pid == 0)
    BootChild(root, folder_, console_, cgroup_, shared, report_write.get(), console.get());
  pid_ = static_cast<pid_t>(pid);
  // Noted while the process has not been waited for, so that its /proc entry is still there.
  g_pid_namespaces.insert(PidNamespaceOf(pid_));
  // With this copy open, the read below would never see the end of the pipe.
  report_write.Reset();
  // The report's end closes when systemd starts (close-on-exec).
  char text[512];
  ssize_t length;
  while ((length = ::read(report_read.get(), text, sizeof text)) < 0 && errno == EINTR) {
  }
  // A report longer than the buffer is cut at 512 bytes.
  if (length > 0) return "booting the container: " + std::string(text, static_cast<size_t>(length));
  return "";
}

std::string Container::WaitForSystem() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string state;
  while (Clock::now() < deadline) {
    child::Outcome outcome = Shell("systemctl is-system-running 2>&1");
    state = outcome.out;
    // "degraded" also means that the boot has finished, only with some unit failed, so tests can
    // start. An error from systemctl itself matches neither word and leads to another attempt.
    if (state == "running\n" || state == "degraded\n") return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "systemd did not come up within 30 s; systemctl is-system-running: " + state;
}

// Two forks are needed. The outer child joins the namespaces, but joining a PID namespace affects
// only children made later, so body runs in an inner one. The outer child then passes on the inner
// one's end as its own, which child::Run decodes.
child::Outcome Container::Run(const std::function<void()>& body) const {
  const std::string proc = "/proc/" + std::to_string(pid_) + "/ns/";
  return child::Run([&] {
    // Every descriptor is opened before the first change: the mount
    // namespace, joined last, hides the host's /proc.
    ScopedFd spaces[6];
    const char* names[6] = {"ipc", "uts", "net", "pid", "cgroup", "mnt"};
    for (int i = 0; i < 6; ++i)
      spaces[i].Reset(::open((proc + names[i]).c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 6; ++i) {
      if (!spaces[i].valid() || ::setns(spaces[i].get(), 0) != 0) {
        std::fprintf(stderr, "container: join %s: %s\n", names[i], std::strerror(errno));
        std::_Exit(125);
      }
    }
    std::fflush(nullptr);
    pid_t inside = ::fork();
    if (inside < 0) std::_Exit(125);
    if (inside == 0) {
      // Copied before the environment is cleared, so that sanitizer builds started by body keep
      // their options while the rest of the host's variables disappear.
      const std::string asan = Variable("ASAN_OPTIONS"), ubsan = Variable("UBSAN_OPTIONS");
      ::clearenv();
      if (!asan.empty()) ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      if (!ubsan.empty()) ::setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
      ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::setenv("SYSTEMD_COLORS", "0", 1);
      // Status 125 stands for a failure to set up the surroundings, before body has run.
      if (::chdir("/") != 0) std::_Exit(125);
      body();
      std::fflush(nullptr);
      // Ends here in every case, so the inner child never goes on into the waiting code below.
      std::exit(0);
    }
    int status = 0;
    while (::waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    std::fflush(nullptr);
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    // Ended by a signal: this child ends by the same one, so that the
    // outcome tells it as child::Run does.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
    // Reached only if the signal did not end this process; SIGKILL, number 9, would then give 137.
    std::_Exit(128 + WTERMSIG(status));
  });
}

child::Outcome Container::Shell(const std::string& command_line) const {
  return Run([&] {
    ::execl("/bin/sh", "sh", "-c", command_line.c_str(), static_cast<char*>(nullptr));
    // The shell replaces the process on success, so these lines run only when it could not be
    // started.
    std::fprintf(stderr, "exec /bin/sh: %s\n", std::strerror(errno));
    std::_Exit(127);
  });
}

// body runs in this process, not in a fork, so what it stores stays available to the test. A
// socket keeps the network namespace it was created in, and can be used after the return.
bool Container::InNetwork(const std::function<void()>& body, std::string* error) const {
  const std::string theirs = "/proc/" + std::to_string(pid_) + "/ns/net";
  // Opened before the switch, as the only way back.
  ScopedFd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  ScopedFd other(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!own.valid() || !other.valid() || ::setns(other.get(), CLONE_NEWNET) != 0) {
    *error = "enter " + theirs + ": " + std::strerror(errno);
    return false;
  }
  body();
  // Staying in the container's network would make later tests run in the wrong place, so the
  // program ends instead.
  if (::setns(own.get(), CLONE_NEWNET) != 0) {
    std::perror("container: enter this program's network namespace again");
    std::abort();
  }
  return true;
}

bool Container::CopyIn(const std::string& path, std::string* error) const {
  std::vector<std::string> files = {path};
  // ldd's lines: "name => /path (address)" or "/path (address)".
  child::Outcome listed = child::Exec({"/usr/bin/ldd", path});
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find("=> /");
    if (start != std::string::npos) {
      // Skips "=> " to land on the slash: in "\tlibc.so.6 => /lib/libc.so.6 (0x7f)" start moves
      // from 11 to 14, and the path runs to the next space.
      start += 3;
    } else {
      // Accepts the loader's line, which begins with its path. A line that begins with a bare
      // name, such as the vDSO's, has no file to copy and is skipped.
      start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] != '/') continue;
    }
    files.push_back(line.substr(start, line.find(' ', start) - start));
  }
  for (const std::string& file : files) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      *error = "stat " + file + ": " + std::strerror(errno);
      return false;
    }
    // Read on this side, since the joined mount namespace hides the host's file. The forked child
    // has the bytes in its copy of the memory.
    const std::string content = ReadAll(file);
    const bool always = file == path;
    child::Outcome copied = Run([&] {
      struct stat there;
      // A library that the container already has is kept, so its own programs go on using it; only
      // the file asked for is replaced.
      if (!always && ::stat(file.c_str(), &there) == 0) return;
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
      // Created with 0600 and given its final mode by fchmod after the data is written, which the
      // umask does not touch.
      ScopedFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!out.valid() ||
          ::write(out.get(), content.data(), content.size()) !=
              static_cast<ssize_t>(content.size()) ||
          ::fchmod(out.get(), st.st_mode & 07777) != 0) {
        // Goes to the child's standard error, from where it reaches the caller's message through
        // copied.err.
        std::perror(file.c_str());
        std::_Exit(1);
      }
    });
    if (copied.status != 0) {
      *error = "copy " + file + " into the container: " + copied.err;
      return false;
    }
  }
  return true;
}

std::string Container::Console() const { return ReadAll(console_); }

// Works in the reverse order of Boot: processes first, then the cgroup, which cannot be removed
// while occupied, then the folder. Returns a line for each thing that did not go as planned, or an
// empty string.
std::string Container::Stop() {
  std::string left;
  if (pid_ > 0) {
    ::kill(pid_, SIGRTMIN + 4);
    // SIGRTMIN+4 asks systemd to power off. It gets ten seconds, checked every 10 ms without
    // blocking.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Killing the first process of a PID namespace makes the kernel kill the others in it too. The
    // wait after that blocks, as SIGKILL cannot be ignored.
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      left += "PID 1 did not end within 10 s of SIGRTMIN+4 and was killed\n";
    }
    // Keeps a second call from signalling a number that may by then belong to another process.
    pid_ = -1;
  }
  if (!cgroup_.empty()) {
    if (!RemoveCgroup(cgroup_)) left += "cgroup " + cgroup_ + " could not be removed\n";
    cgroup_.clear();
  }
  if (!folder_.empty()) {
    // The tmpfs on this folder was mounted only in the container's mount namespace. Seen from here
    // the folder is empty, so a plain rmdir is enough.
    if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT)
      left += "folder " + folder_ + ": " + std::strerror(errno) + "\n";
    ::unlink(console_.c_str());
    folder_.clear();
  }
  return left;
}

namespace {

// Files and folders under the root whose change time is past the first boot.
std::vector<std::string> g_changed;
// Looks at the change time, which the kernel sets itself and which programs cannot put back as
// they can the modification time. The 0 makes nftw go on with the walk.
int NoteChanged(const char* path, const struct stat* st, int, FTW*) {
  const timespec& changed = st->st_ctim;
  if (changed.tv_sec > g_first_boot.tv_sec ||
      (changed.tv_sec == g_first_boot.tv_sec && changed.tv_nsec >= g_first_boot.tv_nsec))
    if (g_changed.size() < 10) g_changed.push_back(path);
  return 0;
}

}  // namespace

// Returns one line for each trace found, or an empty string when there is none. A container that
// still runs is listed too.
std::string Leftovers(const std::string& root) {
  std::string left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    // Only names made of digits are processes, which also keeps stol from throwing on the others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (g_pid_namespaces.count(PidNamespaceOf(pid)) > 0)
      left += "process " + name + " of a container's PID namespace\n";
  }
  // The table of process 1 shows the host's mounts even if this program has a mount namespace of
  // its own.
  for (const char* table : {"/proc/1/mountinfo", "/proc/self/mountinfo"}) {
    std::istringstream lines(ReadAll(table));
    std::string line;
    while (std::getline(lines, line)) {
      // The folder must be followed by a space or a slash, so that container-1 does not match a
      // line about container-10.
      bool names_folder = line.find(root) != std::string::npos;
      for (const std::string& folder : g_folders)
        names_folder = names_folder || line.find(folder + " ") != std::string::npos ||
                       line.find(folder + "/") != std::string::npos;
      if (names_folder) left += std::string("mount in ") + table + ": " + line + "\n";
    }
  }
  for (const std::string& cgroup : g_cgroups)
    if (std::filesystem::exists(cgroup, ignored)) left += "cgroup " + cgroup + "\n";
  for (const std::string& folder : g_folders)
    if (std::filesystem::exists(folder, ignored) ||
        std::filesystem::exists(folder + ".console", ignored))
      left += "folder " + folder + "\n";
  // Without a boot there is no time to compare with, and the whole root would look changed.
  if (g_first_boot.tv_sec != 0 && !root.empty()) {
    // Emptied first, because the callback can only hand over its results through this variable,
    // and an earlier call may have filled it. FTW_PHYS keeps the walk from following links out of
    // the root.
    g_changed.clear();
    ::nftw(root.c_str(), NoteChanged, 64, FTW_PHYS);
    for (const std::string& path : g_changed) left += "changed in the root: " + path + "\n";
  }
  return left;
}

}  // namespace container
