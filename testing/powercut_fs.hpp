// The power-cut tester: a FUSE file system (libfuse3's low-level API) over
// a backing folder, mounted over a path of the sandbox for the life of a
// FileSystem, that serves the model of testing/powercut_model.hpp: what
// programs write is in the page cache until a sync makes it durable by the
// model's rule, and a cut, at "after the Nth sync or rename", leaves only
// what the disk may hold, in each of the ways the model allows. Each of
// them is then served to the next start, on the same mount, so that the
// device and inode numbers of what survived are the ones written before.
//
// The backing folder is the disk as power comes on: its tree (files,
// folders, links; modes, owners, times; hard links) is read at each PowerOn
// and all of it is durable. From then on the disk and the cache are kept in
// the file system's process, which runs as the test servers do
// (testing/server_process.hpp) and answers the test over a socket.
//
// Unnamed files (O_TMPFILE): this libfuse (3.14) has no operation for
// them. With unnamed_files the file system answers the kernel's request
// itself, and programs open unnamed files and link them (base::TempFile's
// first way); without, the kernel gets ENOSYS, the open fails with
// EOPNOTSUPP and programs use named temporary files (its fallback).
#ifndef TESTING_POWERCUT_FS_HPP_
#define TESTING_POWERCUT_FS_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.hpp"
#include "testing/server_process.hpp"

namespace powercut {

class FileSystem {
 public:
  // Mounts the file system over path, an existing folder, whose own
  // entries are hidden meanwhile, and powers it on with backing's tree;
  // with unnamed_files it has unnamed files (O_TMPFILE). Check mounted()
  // and skip with reason() when it is false (no FUSE in this sandbox).
  FileSystem(const std::string& path, const std::string& backing, bool unnamed_files);
  // Unmounts it and waits for its process to end.
  ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  bool mounted() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // Powers on with the disk as the backing folder holds it now, all of it
  // durable and the count of syncs and renames at 0. Returns false with
  // *error set when the folder cannot be read.
  bool PowerOn(std::string* error);
  // Makes all that programs wrote so far durable, as a clean unmount does,
  // and the count of syncs and renames 0 again: what a test puts in place
  // before the run it cuts.
  void Settle();
  // Cuts the power right after the nth sync or rename from now on (the
  // file system goes on serving what the programs do after it, which the
  // cut drops); 0: nowhere.
  void CutAfter(int n);
  // The syncs and renames since PowerOn or Settle.
  int Events();
  // Takes the power away at the point CutAfter set, when it was reached,
  // now otherwise, and returns how many disks the model leaves: all of them
  // when there are at most limit ways to choose, else limit ways drawn with
  // seed (Model::CutStates).
  size_t Cut(size_t limit, uint64_t seed);
  // Whether the last Cut came at the point CutAfter set.
  bool reached() const { return reached_; }
  // Powers on with the disk left as the last Cut's state number state.
  void PowerOnWith(size_t state);
  // The tree of state number state of the last Cut, as Model::Listing
  // writes it; of the file system as programs see it now for state -1.
  std::string Listing(long state = -1);

 private:
  std::string Ask(const std::string& command);

  std::string reason_;
  bool reached_ = false;
  base::ScopedFd control_;
  ServerProcess process_;
};

}  // namespace powercut

#endif  // TESTING_POWERCUT_FS_HPP_
