// Runs a FUSE file system whose contents live in an in-memory Model, in a process of its own, so
// that a test can cut its power at a chosen event and go on from a disk the cut may leave. The
// kernel's requests arrive as libfuse callbacks, which reach the Daemon through the session's user
// data. The test's requests come as text over a socket pair: FileSystem::Ask sends one and Answer
// carries it out. Serve takes both kinds in turn in one poll loop, so the Daemon needs no lock.
// The backing folder is read by Load and not written here.
#define FUSE_USE_VERSION 34
#include "testing/powercut_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "testing/powercut_model.hpp"
#include "testing/sandbox.hpp"

namespace powercut {
namespace {

// The largest answer of the file system's process: a listing of a tree.
constexpr size_t kMessageMax = 1 << 20;

using DirPtr = base::CPtr<DIR, closedir>;
using SessionPtr = base::CPtr<fuse_session, fuse_session_destroy>;

timespec Now() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

Record RecordOf(const struct stat& st) {
  return {st.st_mode, st.st_uid, st.st_gid, st.st_atim, st.st_mtim, st.st_ctim};
}

// What the file system's process holds: the model as programs see it, the
// disk a cut was taken of, and the disks that cut may leave.
struct Daemon {
  std::string backing;
  std::unique_ptr<Model> model;
  // Empty until the armed count is reached. It is a copy, so what programs change after the cut
  // does not show in it.
  std::optional<Model> image;
  std::vector<Model> states;
  int armed = 0;               // the count of events at which to cut; 0: none
  int settled = 0;             // the count of events when last settled
  bool unnamed_files = false;  // whether O_TMPFILE is answered
  // Where the next model starts its inode numbers. It is carried on from model to model, so that a
  // number the kernel remembers from an old tree does not come to mean another file.
  uint64_t next_id = kRoot + 1;
};

Daemon& DaemonOf(fuse_req_t req) { return *static_cast<Daemon*>(fuse_req_userdata(req)); }
Model& ModelOf(fuse_req_t req) { return *DaemonOf(req).model; }

// Takes the cut when the events reached the armed count.
void AfterEvent(Daemon* daemon) {
  if (daemon->armed > 0 && !daemon->image && daemon->model->events() >= daemon->armed)
    daemon->image = *daemon->model;
}

// Reads the tree below the folder open on folder into model, under the
// inode parent; hard links found through seen. Returns false with *error
// set.
bool ReadTree(int folder, const std::string& shown, uint64_t parent, Model* model,
              std::map<std::pair<dev_t, ino_t>, uint64_t>* seen, std::string* error) {
  // Opened anew through "." because closedir closes the descriptor it was given, while folder
  // belongs to the caller and is still needed for the calls below.
  base::ScopedFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirPtr dir(listed.valid() ? ::fdopendir(listed.get()) : nullptr);
  if (!dir) {
    *error = "cannot list " + shown + ": " + std::strerror(errno);
    return false;
  }
  // From here dir closes the descriptor. Released any earlier, it would leak when fdopendir fails.
  listed.Release();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = "cannot stat " + path + ": " + std::strerror(errno);
      return false;
    }
    // A device and inode number met before mean a second name of a file already placed. It gets a
    // link, not a copy, so that a write through one name shows under the other.
    auto linked = seen->find({st.st_dev, st.st_ino});
    if (linked != seen->end() && !S_ISDIR(st.st_mode)) {
      model->Link(linked->second, parent, name);
      continue;
    }
    std::string data;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      if (n < 0) {
        *error = "cannot read the link " + path + ": " + std::strerror(errno);
        return false;
      }
      data.assign(target.data(), static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      data = sandbox::ReadFile(path);
    }
    uint64_t id;
    // A folder is placed before its entries are read, since they need its id as their parent. seen
    // serves the whole walk, so hard links across folders are found too.
    model->Place(parent, name, RecordOf(st), data, &id);
    (*seen)[{st.st_dev, st.st_ino}] = id;
    if (!S_ISDIR(st.st_mode)) continue;
    base::ScopedFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!below.valid()) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    if (!ReadTree(below.get(), path, id, model, seen, error)) return false;
  }
  return true;
}

// Builds the tree in a model of its own and hands it over only once everything was read, so a
// failed power-on leaves the old model, cut and states in use. backing must not lie under the
// mounted path: this process would wait for an answer that only it can give.
bool Load(Daemon* daemon, std::string* error) {
  base::ScopedFd root(::open(daemon->backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!root.valid() || ::fstat(root.get(), &st) != 0) {
    *error = "cannot open " + daemon->backing + ": " + std::strerror(errno);
    return false;
  }
  if (daemon->model) daemon->next_id = std::max(daemon->next_id, daemon->model->next_id());
  auto model = std::make_unique<Model>(RecordOf(st), daemon->next_id);
  std::map<std::pair<dev_t, ino_t>, uint64_t> seen;
  if (!ReadTree(root.get(), daemon->backing, kRoot, model.get(), &seen, error)) return false;
  // The hard links among them are changes like any other: all on the disk.
  model->Settle();
  daemon->next_id = model->next_id();
  daemon->model = std::move(model);
  // These belong to the old tree. The armed count goes too, so cut-after has to follow power-on,
  // not precede it.
  daemon->image.reset();
  daemon->states.clear();
  daemon->armed = 0;
  daemon->settled = 0;
  return true;
}

// ---- The FUSE operations ----

struct stat StatOf(const Model& model, uint64_t id) {
  // id must be in the model, as Find's result is used unchecked: callers look it up first or have
  // it from an operation that succeeded.
  const Inode& inode = *model.Find(id);
  struct stat st {};
  st.st_ino = id;
  st.st_mode = inode.record.mode;
  st.st_nlink = model.Links(id);
  st.st_uid = inode.record.uid;
  st.st_gid = inode.record.gid;
  st.st_size = S_ISDIR(inode.record.mode) ? 4096 : static_cast<off_t>(inode.data.size());
  st.st_blksize = kPageSize;
  // Counted in units of 512 bytes, rounded up: 1 byte gives 1, 4096 give 4607 / 512 = 8.
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_atim = inode.record.atime;
  st.st_mtim = inode.record.mtime;
  st.st_ctim = inode.record.ctime;
  return st;
}

// Every answer holds for no time: after a cut the kernel must ask again.
fuse_entry_param EntryOf(const Model& model, uint64_t id) {
  fuse_entry_param entry{};
  entry.ino = id;
  entry.generation = 1;
  entry.attr = StatOf(model, id);
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  return entry;
}

// Sends the one answer the request may have. id is looked at only when error is 0, so callers can
// pass it on as it is after a failure.
void ReplyEntry(fuse_req_t req, int error, uint64_t id) {
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_entry_param entry = EntryOf(ModelOf(req), id);
  fuse_reply_entry(req, &entry);
}

Record NewRecord(fuse_req_t req, mode_t mode) {
  const fuse_ctx* context = fuse_req_ctx(req);
  timespec now = Now();
  return {mode, context->uid, context->gid, now, now, now};
}

void Init(void*, fuse_conn_info* conn) {
  // Requests come in memory, for AnswerUnnamedFile to read.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
  // The kernel clears set-user-id on a write or a change of owner itself.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_HANDLE_KILLPRIV);
  // With the write-back cache the kernel would hold writes back and send them later in an order of
  // its own; without it the model gets each write call as it is made.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  uint64_t id = 0;
  int error = ModelOf(req).Lookup(parent, name, &id);
  ReplyEntry(req, error, id);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const Model& model = ModelOf(req);
  if (!model.Find(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = StatOf(model, ino);
  fuse_reply_attr(req, &st, 0);
}

// The size goes first, through Truncate, which may fail and end the request before anything else
// changed. The other attributes are gathered in a copy and stored by one SetRecord, so that a
// request for owner and mode together is a single change of the record.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Model& model = ModelOf(req);
  const Inode* inode = model.Find(ino);
  if (!inode) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const timespec now = Now();
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (int error = model.Truncate(ino, static_cast<uint64_t>(attr->st_size), now)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  Record record = inode->record;
  const Record before = record;
  if (to_set & FUSE_SET_ATTR_UID) record.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) record.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_MODE) record.mode = (record.mode & S_IFMT) | (attr->st_mode & 07777);
  if (to_set & FUSE_SET_ATTR_ATIME) record.atime = attr->st_atim;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) record.atime = now;
  if (to_set & FUSE_SET_ATTR_MTIME) record.mtime = attr->st_mtim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) record.mtime = now;
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_ATIME |
                FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    record.ctime = now;
    if (!(record == before)) model.SetRecord(ino, record);
  }
  struct stat st = StatOf(model, ino);
  fuse_reply_attr(req, &st, 0);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  const Inode* inode = ModelOf(req).Find(ino);
  if (!inode || !S_ISLNK(inode->record.mode)) {
    fuse_reply_err(req, inode ? EINVAL : ENOENT);
    return;
  }
  fuse_reply_readlink(req, inode->data.c_str());
}

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode) && !S_ISFIFO(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  uint64_t id = 0;
  int error = ModelOf(req).Create(parent, name, NewRecord(req, mode), "", &id);
  ReplyEntry(req, error, id);
}

void MakeFolder(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  uint64_t id = 0;
  int error = ModelOf(req).Create(parent, name, NewRecord(req, S_IFDIR | (mode & 07777)), "", &id);
  ReplyEntry(req, error, id);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, ModelOf(req).Remove(parent, name, false));
}

void RemoveFolder(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, ModelOf(req).Remove(parent, name, true));
}

void SymbolicLink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  uint64_t id = 0;
  int error = ModelOf(req).Create(parent, name, NewRecord(req, S_IFLNK | 0777), target, &id);
  ReplyEntry(req, error, id);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
            const char* new_name, unsigned flags) {
  // A reply ends the request: what it points to is read before.
  Daemon& daemon = DaemonOf(req);
  int error = daemon.model->Rename(parent, name, new_parent, new_name, flags);
  // A cut is taken only after a rename or a sync that succeeded, here and in Sync, and before the
  // program has its answer, so what it does next is not in the image.
  if (error == 0) AfterEvent(&daemon);
  fuse_reply_err(req, error);
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name) {
  ReplyEntry(req, ModelOf(req).Link(ino, new_parent, new_name), ino);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Model& model = ModelOf(req);
  if (!model.Find(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // The kernel can leave truncation to the open itself instead of sending a SetAttr for it. A file
  // opened only for reading keeps its data.
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
    if (int error = model.Truncate(ino, 0, Now())) {
      fuse_reply_err(req, error);
      return;
    }
  }
  // What the kernel cached of the file may be from before a cut.
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Model& model = ModelOf(req);
  uint64_t id = 0;
  if (int error = model.Create(parent, name, NewRecord(req, mode), "", &id)) {
    fuse_reply_err(req, error);
    return;
  }
  fi->keep_cache = 0;
  fuse_entry_param entry = EntryOf(model, id);
  fuse_reply_create(req, &entry, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  const Inode* inode = ModelOf(req).Find(ino);
  if (!inode) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Both ends are kept within the data. Of 10 bytes, offset 8 and size 4 give 2 bytes from 8;
  // offset 20 gives none from 10, which a program reads as the end of the file.
  const size_t from = std::min(static_cast<size_t>(offset), inode->data.size());
  const size_t count = std::min(size, inode->data.size() - from);
  fuse_reply_buf(req, inode->data.data() + from, count);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset,
           fuse_file_info*) {
  int error =
      ModelOf(req).Write(ino, static_cast<uint64_t>(offset), std::string_view(buffer, size), Now());
  if (error != 0)
    fuse_reply_err(req, error);
  else
    fuse_reply_write(req, size);
}

// Nothing is kept for an open file, as reads and writes go by inode number, so Flush and Release
// have nothing to do. In particular, a close does not sync.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void Sync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  Daemon& daemon = DaemonOf(req);
  int error = daemon.model->Sync(ino, datasync != 0);
  if (error == 0) AfterEvent(&daemon);
  fuse_reply_err(req, error);
}

// A folder's names as they were when it was opened, "." and ".." first.
struct Listed {
  std::string name;
  uint64_t id;
  mode_t mode;
};

void OpenFolder(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Model& model = ModelOf(req);
  const Inode* inode = model.Find(ino);
  if (!inode || !S_ISDIR(inode->record.mode)) {
    fuse_reply_err(req, inode ? ENOTDIR : ENOENT);
    return;
  }
  // Copying the names now keeps the offsets of ReadFolder steady while entries are made or removed
  // during the listing.
  auto listed = std::make_unique<std::vector<Listed>>();
  listed->push_back({".", ino, S_IFDIR});
  listed->push_back({"..", ino, S_IFDIR});
  for (const auto& [name, id] : inode->entries)
    listed->push_back({name, id, model.Find(id)->record.mode});
  // The handle owns the list from here on, until ReleaseFolder deletes it.
  fi->fh = reinterpret_cast<uint64_t>(listed.release());
  fuse_reply_open(req, fi);
}

void ReadFolder(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto& listed = *reinterpret_cast<const std::vector<Listed>*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  // The offset is the index of the next entry to give, which is why each entry is sent with i + 1.
  // When three of five entries fit, the kernel asks again with offset 3 and gets the fourth; at
  // offset 5 the empty answer ends the listing.
  for (size_t i = static_cast<size_t>(offset); i < listed.size(); ++i) {
    struct stat st {};
    st.st_ino = listed[i].id;
    st.st_mode = listed[i].mode;
    size_t length = fuse_add_direntry(req, buffer.data() + used, size - used,
                                      listed[i].name.c_str(), &st, static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the length the entry needs and writes nothing when that does not
    // fit, so the entry is left for the next call.
    if (length > size - used) break;
    used += length;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void ReleaseFolder(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<std::vector<Listed>*>(fi->fh);
  fuse_reply_err(req, 0);
}

void SyncFolder(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Sync(req, ino, datasync, fi);
}

void StatFileSystem(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = kPageSize;
  st.f_frsize = kPageSize;
  st.f_blocks = 1 << 18;
  st.f_bfree = 1 << 17;
  st.f_bavail = 1 << 17;
  st.f_files = 1 << 16;
  st.f_ffree = 1 << 15;
  st.f_favail = 1 << 15;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MakeNode;
  ops.mkdir = MakeFolder;
  ops.unlink = Unlink;
  ops.rmdir = RemoveFolder;
  ops.symlink = SymbolicLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Sync;
  ops.opendir = OpenFolder;
  ops.readdir = ReadFolder;
  ops.releasedir = ReleaseFolder;
  ops.fsyncdir = SyncFolder;
  ops.statfs = StatFileSystem;
  ops.create = Create;
  return ops;
}

fuse_attr AttrOf(const struct stat& st) {
  fuse_attr attr{};
  attr.ino = st.st_ino;
  attr.size = static_cast<uint64_t>(st.st_size);
  attr.blocks = static_cast<uint64_t>(st.st_blocks);
  attr.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  attr.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  attr.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  attr.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  attr.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  attr.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  attr.mode = st.st_mode;
  attr.nlink = static_cast<uint32_t>(st.st_nlink);
  attr.uid = st.st_uid;
  attr.gid = st.st_gid;
  attr.blksize = static_cast<uint32_t>(st.st_blksize);
  return attr;
}

// Answers the kernel's request for an unnamed file (O_TMPFILE), which this
// libfuse has no operation for, as libfuse answers a create: the entry and
// the open file. Returns false, leaving it to libfuse, for any other
// request.
bool AnswerUnnamedFile(Daemon* daemon, int fuse_fd, const fuse_buf& buffer) {
  fuse_in_header in;
  fuse_create_in create;
  // The length is checked before the copies, which would otherwise read past the end of a short
  // request. A request held in a pipe is not in memory at all, which Init rules out by turning
  // splicing off.
  if ((buffer.flags & FUSE_BUF_IS_FD) || buffer.size < sizeof in + sizeof create) return false;
  std::memcpy(&in, buffer.mem, sizeof in);
  if (in.opcode != FUSE_TMPFILE) return false;
  std::memcpy(&create, static_cast<const char*>(buffer.mem) + sizeof in, sizeof create);
  const timespec now = Now();
  uint64_t id = 0;
  int error =
      daemon->model->CreateUnnamed(in.nodeid, {create.mode, in.uid, in.gid, now, now, now}, &id);
  fuse_out_header out{};
  out.unique = in.unique;
  fuse_entry_out entry{};
  fuse_open_out open{};
  // A failure is answered by the header alone, a success by all three parts. The zeroes left in
  // entry and open mean no caching, as in EntryOf and Open.
  iovec parts[] = {{&out, sizeof out}, {&entry, sizeof entry}, {&open, sizeof open}};
  int count = 1;
  if (error != 0) {
    out.error = -error;
  } else {
    entry.nodeid = id;
    entry.generation = 1;
    entry.attr = AttrOf(StatOf(*daemon->model, id));
    count = 3;
  }
  out.len = 0;
  for (int i = 0; i < count; ++i) out.len += static_cast<uint32_t>(parts[i].iov_len);
  // The kernel takes one write as one whole answer, so the parts must go together.
  while (::writev(fuse_fd, parts, count) < 0 && errno == EINTR) {
  }
  return true;
}

// ---- The test's requests ----

std::string Answer(Daemon* daemon, const std::string& request) {
  std::istringstream in(request);
  std::string command;
  in >> command;
  if (command == "power-on") {
    std::string error;
    return Load(daemon, &error) ? "ok" : "error " + error;
  }
  if (command == "settle") {
    daemon->model->Settle();
    daemon->settled = daemon->model->events();
    return "ok";
  }
  if (command == "cut-after") {
    int n = 0;
    in >> n;
    // n counts from now: with 5 events so far, cut-after 2 arms 7. Zero, a negative or an
    // unreadable number disarms.
    daemon->armed = n > 0 ? daemon->model->events() + n : 0;
    daemon->image.reset();
    return "ok";
  }
  if (command == "events") return std::to_string(daemon->model->events() - daemon->settled);
  if (command == "cut") {
    size_t limit = 0;
    uint64_t seed = 0;
    in >> limit >> seed;
    const bool reached = daemon->image.has_value();
    // When the armed count was not reached, the cut is of the model as it is now, and the answer
    // says "end" instead of "reached".
    const Model& cut = reached ? *daemon->image : *daemon->model;
    daemon->states = cut.CutStates(limit, seed);
    return std::to_string(daemon->states.size()) + (reached ? " reached" : " end");
  }
  if (command == "power-on-with") {
    size_t state = 0;
    in >> state;
    if (state >= daemon->states.size()) return "error no such state";
    daemon->next_id = std::max(daemon->next_id, daemon->model->next_id());
    // A copy, so the states stay and the test can start from each of them in turn after one cut.
    daemon->model = std::make_unique<Model>(daemon->states[state]);
    // The copied state knows only the numbers given out up to the cut; files made since then had
    // higher ones, which must not be used again.
    daemon->model->RaiseNextId(daemon->next_id);
    daemon->image.reset();
    daemon->armed = 0;
    daemon->settled = daemon->model->events();
    return "ok";
  }
  if (command == "listing") {
    long state = -1;
    in >> state;
    if (state < 0) return daemon->model->Listing();
    if (static_cast<size_t>(state) >= daemon->states.size()) return "error no such state";
    return daemon->states[static_cast<size_t>(state)].Listing();
  }
  return "error unknown request " + request;
}

// On a SEQPACKET socket one send is one whole message. MSG_NOSIGNAL turns a closed far end into an
// error instead of a deadly SIGPIPE; that error is dropped, since the Receive that follows comes
// back empty.
void Send(int fd, const std::string& text) {
  while (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The buffer has the size of the largest message from the start, because a SEQPACKET socket throws
// away what does not fit. An end or an error gives an empty string, which both sides take for the
// other's end.
std::string Receive(int fd) {
  std::string buffer(kMessageMax, '\0');
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
  }
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

// Makes the FUSE session of daemon and mounts it over path. Returns false
// with *error set.
bool Mount(const std::string& path, Daemon* daemon, SessionPtr* session, std::string* error) {
  // default_permissions has the kernel check access by owner and mode, so the operations above
  // make no such checks.
  const char* argv[] = {"powercut", "-o", "default_permissions,fsname=powercut,subtype=powercut"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  static const fuse_lowlevel_ops ops = Operations();
  session->reset(fuse_session_new(&args, &ops, sizeof ops, daemon));
  fuse_opt_free_args(&args);
  if (!*session) {
    *error = "the FUSE session cannot be made";
    return false;
  }
  if (fuse_session_mount(session->get(), path.c_str()) != 0) {
    session->reset();
    *error = path + " cannot be mounted (is there FUSE in this sandbox?)";
    return false;
  }
  return true;
}

// The file system's process: mounts, then serves the kernel and the test
// until the test stops it.
void Serve(const std::string& path, const std::string& backing, bool unnamed_files, int control,
           const ServerProcess::Ends& ends) {
  Daemon daemon;
  daemon.backing = backing;
  daemon.unnamed_files = unnamed_files;
  std::string error;
  SessionPtr session;
  // The tree is loaded before the mount, so the first request from the kernel finds a model. After
  // a failure the process stays and writes its ready byte all the same: the reason waits in the
  // socket until the constructor reads it.
  if (!Load(&daemon, &error) || !Mount(path, &daemon, &session, &error))
    Send(control, "error " + error);
  else
    Send(control, "ok");
  char ready = 1;
  if (::write(ends.ready, &ready, 1) != 1) return;
  fuse_buf buffer{};
  for (;;) {
    // poll passes over a negative descriptor, so without a session only the test is served.
    pollfd fds[] = {{ends.stop, POLLIN, 0},
                    {control, POLLIN, 0},
                    {session ? fuse_session_fd(session.get()) : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      std::string request = Receive(control);
      if (request.empty()) break;
      Send(control, Answer(&daemon, request));
    }
    if (fds[2].revents) {
      // libfuse allocates buffer.mem on the first call and uses it again after that; it is freed
      // once, after the loop. Zero means that the session has ended.
      int n = fuse_session_receive_buf(session.get(), &buffer);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break;
      if (daemon.unnamed_files &&
          AnswerUnnamedFile(&daemon, fuse_session_fd(session.get()), buffer))
        continue;
      fuse_session_process_buf(session.get(), &buffer);
    }
  }
  std::free(buffer.mem);
  if (session) fuse_session_unmount(session.get());
}

}  // namespace

FileSystem::FileSystem(const std::string& path, const std::string& backing, bool unnamed_files) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    reason_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  control_.Reset(ends[0]);
  base::ScopedFd theirs(ends[1]);
  int their_end = theirs.get();
  process_.Start({their_end},
                 [path, backing, unnamed_files, their_end](const ServerProcess::Ends& server) {
                   Serve(path, backing, unnamed_files, their_end, server);
                 });
  // The far end must be closed on the test's side, or Receive would wait for ever when the daemon
  // has died.
  theirs.Reset();
  std::string answer = Receive(control_.get());
  if (answer != "ok") reason_ = answer.empty() ? "the file system's process ended" : answer;
}

// Each request has exactly one answer, and it is read even where the caller has no use for it;
// left unread, it would be taken for the answer to the next request.
std::string FileSystem::Ask(const std::string& command) {
  Send(control_.get(), command);
  return Receive(control_.get());
}

bool FileSystem::PowerOn(std::string* error) {
  std::string answer = Ask("power-on");
  if (answer == "ok") return true;
  *error = answer;
  return false;
}

void FileSystem::Settle() { Ask("settle"); }

void FileSystem::CutAfter(int n) { Ask("cut-after " + std::to_string(n)); }

int FileSystem::Events() { return std::atoi(Ask("events").c_str()); }

// An answer of "12 reached" gives 12, as strtoul stops at the space, and sets reached_.
size_t FileSystem::Cut(size_t limit, uint64_t seed) {
  std::string answer = Ask("cut " + std::to_string(limit) + " " + std::to_string(seed));
  reached_ = answer.ends_with(" reached");
  return static_cast<size_t>(std::strtoul(answer.c_str(), nullptr, 10));
}

// state must be below the count that the last Cut returned, and PowerOn empties that list;
// otherwise the daemon keeps the model it has.
void FileSystem::PowerOnWith(size_t state) { Ask("power-on-with " + std::to_string(state)); }

std::string FileSystem::Listing(long state) { return Ask("listing " + std::to_string(state)); }

}  // namespace powercut
