// The file system of the power-cut tester as plain data: what the page
// cache holds (what programs see) and what the disk holds (what a power
// cut leaves), and the rule that moves a change from one to the other. No
// system calls: the FUSE layer (testing/powercut_fs.hpp) calls it, and
// each operation returns 0 or the errno value a file system gives, which
// that layer replies with.
//
// The rule (docs/write-order.md, "What power loss leaves"), the one that
// fsync(2) and POSIX promise, and no more:
//   - a file's data and size reach the disk with an fsync or fdatasync of
//     it; its record (mode, owner, times) with an fsync of it alone;
//   - a folder's entries (create, link, unlink, rename, mkdir, rmdir) reach
//     the disk with an fsync of that folder, and in no other way: an fsync
//     of a new file does not make its name durable;
//   - a new inode's first record (type, mode, owner and times at creation)
//     goes with its entry; a link's target too.
// Why no more: fsync(2) says an fsync of a file does not necessarily make
// its entry in its folder durable, that an fsync of the folder is needed;
// ext4 and XFS make a new file's name durable with its fsync and commit
// metadata in the order it was changed (one journal), but neither ext4(5)
// nor XFS's log design (the kernel's Documentation/filesystems/xfs)
// promises a program either: they describe the journal, and ext4(5)'s
// data=ordered and auto_da_alloc speak of data against the metadata that
// names it. A path that holds under this rule holds on both.
// A cut leaves the disk as it is, plus any subset of the entry changes not
// yet on it, each change whole and applied in the order it was made; each
// inode's record as it stood at any moment since it reached the disk; each
// file's data not yet on it lost, kept whole, or kept up to a page boundary
// (the pages before it new, those after it old).
#ifndef TESTING_POWERCUT_MODEL_HPP_
#define TESTING_POWERCUT_MODEL_HPP_

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

// The size of a page: unflushed data is kept or lost a page at a time.
inline constexpr size_t kPageSize = 4096;

// The inode number of the root folder.
inline constexpr uint64_t kRoot = 1;

// An inode's record: type and mode bits, owner, times.
struct Record {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
};

bool operator==(const Record& a, const Record& b);

struct Inode {
  // As the page cache holds them.
  Record record;
  std::string data;                         // a file's bytes, a link's target
  std::map<std::string, uint64_t> entries;  // a folder's names
  // As the disk holds them.
  Record disk_record;
  std::string disk_data;
  std::map<std::string, uint64_t> disk_entries;
  // The record after each change of it since it reached the disk.
  std::vector<Record> records;
};

// One name of an entry change: in folder, name now leads to inode (0: to
// nothing).
struct Effect {
  uint64_t folder = 0;
  std::string name;
  uint64_t inode = 0;
  bool on_disk = false;
};

// An entry change (a call), whole: its effects, one or two.
struct Change {
  std::vector<Effect> effects;
};

class Model {
 public:
  // A file system holding an empty root folder of record, all on the disk.
  // Inodes made later are numbered from first_id on.
  Model(const Record& root, uint64_t first_id);

  // The inode numbered id; nullptr for none.
  const Inode* Find(uint64_t id) const;
  // The number of names that lead to id (for a folder, 2 and one per
  // subfolder).
  uint32_t Links(uint64_t id) const;
  // The inode number the next new inode gets; raises it to at least id.
  uint64_t next_id() const { return next_id_; }
  void RaiseNextId(uint64_t id);

  // The syncs (fsync, fdatasync of a file or folder) and renames so far.
  int events() const { return events_; }

  int Lookup(uint64_t folder, const std::string& name, uint64_t* id) const;
  // Makes name in folder a new inode of record (its type in the mode bits)
  // holding data (a link's target; "" otherwise); its number in *id.
  int Create(uint64_t folder, const std::string& name, const Record& record,
             const std::string& data, uint64_t* id);
  // Makes a new file of record in folder without a name (O_TMPFILE); its
  // number in *id. It vanishes with a cut unless a flushed link names it.
  int CreateUnnamed(uint64_t folder, const Record& record, uint64_t* id);
  // Puts an inode in place already on the disk (the folder's tree read at
  // power-on): no change is pending after it.
  int Place(uint64_t folder, const std::string& name, const Record& record, const std::string& data,
            uint64_t* id);
  int Link(uint64_t id, uint64_t folder, const std::string& name);
  // Makes all that the cache holds durable, as after a clean unmount.
  void Settle();
  // Removes name (a folder, empty, when is_folder; anything else otherwise).
  int Remove(uint64_t folder, const std::string& name, bool is_folder);
  // rename(2) with renameat2's flags: 0 or RENAME_NOREPLACE.
  int Rename(uint64_t folder, const std::string& name, uint64_t new_folder,
             const std::string& new_name, unsigned flags);
  int Write(uint64_t id, uint64_t offset, std::string_view bytes, const timespec& now);
  int Truncate(uint64_t id, uint64_t size, const timespec& now);
  // Gives id the record (chmod, chown, utimens; the caller sets its times).
  int SetRecord(uint64_t id, const Record& record);
  // fsync (data_only: fdatasync) of a file or a folder.
  int Sync(uint64_t id, bool data_only);

  // The disks a power cut may leave now, each a model whose cache is its
  // disk, told apart by what they hold (inode numbers included): all of
  // them when there are at most limit ways to choose, else limit ways drawn
  // with seed, the disk left as it is and everything kept always among
  // them. The order is the same for the same model, limit and seed.
  std::vector<Model> CutStates(size_t limit, uint64_t seed) const;

  // The tree from the root as its cache holds it, a line per name: path,
  // inode number, mode, owner, size and the data (a file's first bytes
  // escaped, all of them when whole is set).
  std::string Listing(bool whole = false) const;

 private:
  Inode* Get(uint64_t id);
  int Folder(uint64_t id, Inode** folder);
  uint64_t NewInode(const Record& record, const std::string& data);
  // Keeps inode's record as it stands now among those a cut may leave.
  void Remember(Inode* inode);
  void Apply(const Change& change);

  std::map<uint64_t, Inode> inodes_;
  std::vector<Change> pending_;
  uint64_t next_id_;
  int events_ = 0;
};

// The data a cut may leave of a file whose disk holds disk and whose cache
// holds cache: choice 0 the disk's, choice n the cache's first n pages over
// the disk's (the last choice, Choices() - 1, the cache's whole).
size_t DataChoices(const std::string& disk, const std::string& cache);
std::string DataChoice(const std::string& disk, const std::string& cache, size_t choice);

}  // namespace powercut

#endif  // TESTING_POWERCUT_MODEL_HPP_
