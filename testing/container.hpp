// A booted systemd for the tests: the Debian root that
// scripts/make-test-root.sh keeps, booted with systemd as PID 1 of new PID,
// mount, UTS, IPC, network and cgroup namespaces. The root is the lower
// layer of an overlay whose upper layer is a tmpfs of the container's mount
// namespace, so that it stays as it was; /dev, /run and /dev/pts are the
// container's own, /sys and /proc/sys read-only (/proc/sys/net, the network
// namespace's, writable), the network only a loopback adapter, and a few
// capabilities (modules, raw I/O, clock, syslog, MAC) dropped. Its cgroup is
// made under the test program's own in the cgroup2 hierarchy and removed
// when it ends. Code runs inside through a child that joins every namespace
// of PID 1 (the PID namespace too, then forks again: systemctl needs both).
// Real root only (the sandbox as root); the test program must have one
// thread, as for child::Run.
#ifndef TESTING_CONTAINER_HPP_
#define TESTING_CONTAINER_HPP_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/child.hpp"

namespace container {

// Why no container can be booted here (not real root, no cgroup2
// hierarchy, the root missing), or empty when one can. root is the root's
// folder.
std::string WhyNot(const std::string& root);

// True under CI=true, where a suite that boots containers must run: a case
// that cannot fails with WhyNot's reason rather than skipping.
bool Required();

// Runs scripts/make-test-root.sh --path (the script at script) and returns
// the folder it names, or empty when it names none.
std::string RootPath(const std::string& script);

class Container {
 public:
  // Boots root and waits, at most 30 s, for systemd to reach the state
  // "running" or "degraded". ready() is false, error() saying why (with the
  // end of the console's output), when it could not. Each folder of shared
  // (the sanitizers' log folder, say) is bound inside at its own path,
  // writable.
  explicit Container(const std::string& root, const std::vector<std::string>& shared = {});
  // Stops the container when it still runs (Stop()).
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // PID 1 of the container, as the host numbers it.
  pid_t pid() const { return pid_; }

  // Runs body in a child inside the container (every namespace of PID 1
  // joined, its root and "/" as the working folder, an environment of
  // PATH, LANG=C.UTF-8 and SYSTEMD_COLORS=0, and the sanitizers' settings
  // when set), its output captured as child::Run captures it.
  child::Outcome Run(const std::function<void()>& body) const;

  // Runs command_line with /bin/sh -c inside.
  child::Outcome Shell(const std::string& command_line) const;

  // Runs body in this process with the container's network namespace
  // entered, then enters this process's own again: a server started in body
  // (its process forked there) listens on the container's loopback.
  // Returns false with *error set, body not run, when the container's
  // namespace cannot be entered; aborts the program when its own cannot be
  // entered again.
  bool InNetwork(const std::function<void()>& body, std::string* error) const;

  // Copies the host's file at path to the same path inside (its folders
  // made 0755, its mode kept), with every shared library that ldd lists for
  // it and that the root lacks. Returns false with *error set.
  bool CopyIn(const std::string& path, std::string* error) const;

  // The console's output (systemd's own lines) so far.
  std::string Console() const;

  // Ends the container: SIGRTMIN+4 to PID 1 (systemd's poweroff), SIGKILL
  // after 10 s; waits for it, then removes its cgroups and its folder in the
  // scratch folder. Returns what could not be removed, or empty. Safe to
  // call twice.
  std::string Stop();

 private:
  std::string Boot(const std::string& root, const std::vector<std::string>& shared);
  std::string WaitForSystem();

  std::string folder_;   // the overlay's tmpfs, in the scratch folder
  std::string console_;  // PID 1's standard output and error, /dev/console
  std::string cgroup_;   // its cgroup in the cgroup2 hierarchy
  pid_t pid_ = -1;
  std::string error_;
};

// What the containers booted by this program left on the host: a process
// in one of their PID namespaces, a mount (of the host's or of the
// sandbox's mount table) that names root or the scratch folder's container
// folders, one of their cgroups, a file under root changed since this
// program began. Empty when nothing.
std::string Leftovers(const std::string& root);

}  // namespace container

#endif  // TESTING_CONTAINER_HPP_
