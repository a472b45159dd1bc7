/*
 * Keeps a file tree twice per inode, once as programs see it and once as the disk holds it, and
 * works out what may be left when the two differ. Calls that change names edit the cached entries
 * at once and queue the same change as pending; writes and record changes touch the cached side
 * alone. Sync copies an inode's side to the disk and retires the queued effects of a folder.
 * CutStates combines the disk side with choices among what is still queued or unsynced, and
 * settles each result into a model of its own. Inodes are not erased, so a name in either tree
 * leads to an inode that exists.
 */
#include "testing/powercut_model.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include "base/escape.hpp"

namespace powercut {
namespace {

// The longest name a folder holds, as on ext4 and XFS.
constexpr size_t kNameMax = 255;

bool IsFolder(const Inode& inode) { return S_ISDIR(inode.record.mode); }

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Erasing a name that is not there does nothing. CutStates needs that: it may keep the removal of
// a name whose creation it lost.
void SetEntry(std::map<std::string, uint64_t>* entries, const Effect& effect) {
  if (effect.inode == 0)
    entries->erase(effect.name);
  else
    (*entries)[effect.name] = effect.inode;
}

// Rounds up: 0 bytes take 0 pages, 4096 take 1 and 4097 take 2.
size_t Pages(size_t size) { return (size + kPageSize - 1) / kPageSize; }

}  // namespace

bool operator==(const Record& a, const Record& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.atime == b.atime &&
         a.mtime == b.mtime && a.ctime == b.ctime;
}

// Counts the choices DataChoice takes, from 0 up. An empty disk and a cache of 10000 bytes span 3
// pages, which gives 4: nothing, 4096 bytes, 8192 bytes, or all 10000. The longer of the two sizes
// counts, so a shortened file has choices for its old pages too.
size_t DataChoices(const std::string& disk, const std::string& cache) {
  if (disk == cache) return 1;
  return std::max<size_t>(Pages(std::max(disk.size(), cache.size())), 1) + 1;
}

std::string DataChoice(const std::string& disk, const std::string& cache, size_t choice) {
  if (choice == 0) return disk;
  // The last choice must give the cache exactly, its length included; the splice below would leave
  // the disk's tail on a file that was made shorter.
  if (choice + 1 >= DataChoices(disk, cache)) return cache;
  const size_t cut = choice * kPageSize;
  std::string data = cache.substr(0, std::min(cut, cache.size()));
  // With 8192 bytes on the disk and 5000 in the cache, choice 1 takes 4096 new bytes and then the
  // disk's from 4096 on, so the file keeps its old length of 8192.
  if (disk.size() > data.size()) data += disk.substr(data.size());
  return data;
}

Model::Model(const powercut::Record& root, uint64_t first_id) : next_id_(first_id) {
  Inode& inode = inodes_[kRoot];
  inode.record = root;
  inode.disk_record = root;
  // Keeps new inodes off the root's number when first_id is 0 or 1; a larger first_id stands.
  RaiseNextId(kRoot + 1);
}

const Inode* Model::Find(uint64_t id) const {
  auto found = inodes_.find(id);
  return found == inodes_.end() ? nullptr : &found->second;
}

Inode* Model::Get(uint64_t id) {
  auto found = inodes_.find(id);
  return found == inodes_.end() ? nullptr : &found->second;
}

void Model::RaiseNextId(uint64_t id) { next_id_ = std::max(next_id_, id); }

// Counts names in the cache, not on the disk. For anything but a folder it walks the entries of
// the whole model, so its cost grows with the tree; an unnamed or fully unlinked file gives 0.
uint32_t Model::Links(uint64_t id) const {
  const Inode* inode = Find(id);
  if (!inode) return 0;
  uint32_t links = 0;
  if (IsFolder(*inode)) {
    links = 2;
    for (const auto& [name, child] : inode->entries) {
      const Inode* found = Find(child);
      if (found && IsFolder(*found)) ++links;
    }
    return links;
  }
  for (const auto& [number, folder] : inodes_)
    for (const auto& [name, child] : folder.entries)
      if (child == id) ++links;
  return links;
}

// Callers go on only when this returns 0, and *folder is then a folder that exists. Apply relies
// on that check, since it uses the folder without testing for null.
int Model::Folder(uint64_t id, Inode** folder) {
  *folder = Get(id);
  if (!*folder) return ENOENT;
  return IsFolder(**folder) ? 0 : ENOTDIR;
}

int Model::Lookup(uint64_t folder, const std::string& name, uint64_t* id) const {
  const Inode* inode = Find(folder);
  if (!inode) return ENOENT;
  if (!IsFolder(*inode)) return ENOTDIR;
  auto found = inode->entries.find(name);
  if (found == inode->entries.end()) return ENOENT;
  *id = found->second;
  return 0;
}

// Numbers only go up and are not given out again after a removal, so a number in a pending change
// or an old disk entry still means the same inode. The disk record is set here because the first
// record travels with the entry: once the folder is synced, a file that was never synced can
// appear with its mode and owner but no data.
uint64_t Model::NewInode(const powercut::Record& record, const std::string& data) {
  uint64_t id = next_id_++;
  Inode& inode = inodes_[id];
  inode.record = record;
  inode.disk_record = record;
  inode.data = data;
  // A link's target is written with it; a file starts empty.
  inode.disk_data = data;
  return id;
}

// The effects must name existing folders. The queue stays in the order of the calls, which both
// Sync and CutStates depend on when one name changes more than once.
void Model::Apply(const Change& change) {
  for (const Effect& effect : change.effects) SetEntry(&Get(effect.folder)->entries, effect);
  pending_.push_back(change);
}

int Model::Create(uint64_t folder, const std::string& name, const powercut::Record& record,
                  const std::string& data, uint64_t* id) {
  Inode* parent;
  if (int error = Folder(folder, &parent)) return error;
  if (name.size() > kNameMax) return ENAMETOOLONG;
  if (parent->entries.count(name)) return EEXIST;
  *id = NewInode(record, data);
  Apply({{{folder, name, *id, false}}});
  return 0;
}

// The folder is only checked, not changed, and nothing is queued. The inode has no name until Link
// gives it one, so before that CutStates offers no choices for it.
int Model::CreateUnnamed(uint64_t folder, const powercut::Record& record, uint64_t* id) {
  Inode* parent;
  if (int error = Folder(folder, &parent)) return error;
  if (!S_ISREG(record.mode)) return EINVAL;
  *id = NewInode(record, "");
  return 0;
}

int Model::Place(uint64_t folder, const std::string& name, const powercut::Record& record,
                 const std::string& data, uint64_t* id) {
  Inode* parent;
  if (int error = Folder(folder, &parent)) return error;
  if (parent->entries.count(name)) return EEXIST;
  *id = NewInode(record, data);
  // The parent pointer is still good after NewInode has inserted into the map, because std::map
  // does not move its elements. Writing both sides is what leaves nothing pending.
  parent->entries[name] = *id;
  parent->disk_entries[name] = *id;
  return 0;
}

int Model::Link(uint64_t id, uint64_t folder, const std::string& name) {
  Inode* parent;
  if (int error = Folder(folder, &parent)) return error;
  const Inode* inode = Find(id);
  if (!inode) return ENOENT;
  if (IsFolder(*inode)) return EPERM;
  if (name.size() > kNameMax) return ENAMETOOLONG;
  if (parent->entries.count(name)) return EEXIST;
  Apply({{{folder, name, id, false}}});
  return 0;
}

void Model::Settle() {
  for (auto& [id, inode] : inodes_) {
    inode.disk_record = inode.record;
    inode.disk_data = inode.data;
    inode.disk_entries = inode.entries;
    inode.records.clear();
  }
  pending_.clear();
}

int Model::Remove(uint64_t folder, const std::string& name, bool is_folder) {
  Inode* parent;
  if (int error = Folder(folder, &parent)) return error;
  auto found = parent->entries.find(name);
  if (found == parent->entries.end()) return ENOENT;
  // The inode itself stays in the model after its name goes: an open file can still be read, and
  // the disk may still hold the name until the folder is synced.
  const Inode& inode = *Find(found->second);
  if (is_folder && !IsFolder(inode)) return ENOTDIR;
  if (!is_folder && IsFolder(inode)) return EISDIR;
  if (is_folder && !inode.entries.empty()) return ENOTEMPTY;
  Apply({{{folder, name, 0, false}}});
  return 0;
}

int Model::Rename(uint64_t folder, const std::string& name, uint64_t new_folder,
                  const std::string& new_name, unsigned flags) {
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if ((flags & ~kNoReplace) != 0) return EINVAL;
  Inode* from;
  Inode* to;
  if (int error = Folder(folder, &from)) return error;
  if (int error = Folder(new_folder, &to)) return error;
  auto found = from->entries.find(name);
  if (found == from->entries.end()) return ENOENT;
  if (new_name.size() > kNameMax) return ENAMETOOLONG;
  const uint64_t moved = found->second;
  const bool moved_folder = IsFolder(*Find(moved));
  auto replaced = to->entries.find(new_name);
  if (replaced != to->entries.end()) {
    if (flags & kNoReplace) return EEXIST;
    // Two names of one inode: rename(2) does nothing and succeeds, so no change is queued and no
    // event is counted.
    if (replaced->second == moved) return 0;
    const Inode& old = *Find(replaced->second);
    if (moved_folder && !IsFolder(old)) return ENOTDIR;
    if (!moved_folder && IsFolder(old)) return EISDIR;
    if (IsFolder(old) && !old.entries.empty()) return ENOTEMPTY;
  }
  // A folder cannot move below itself.
  if (moved_folder) {
    // Walks every folder at or under the moved one. Moving /a to /a/b/c starts at a, reaches b and
    // finds it is the new parent, so the call fails before anything has changed.
    std::vector<uint64_t> below{moved};
    while (!below.empty()) {
      uint64_t id = below.back();
      below.pop_back();
      if (id == new_folder) return EINVAL;
      for (const auto& [entry, child] : Find(id)->entries)
        if (IsFolder(*Find(child))) below.push_back(child);
    }
  }
  ++events_;
  // Both effects sit in one change, so a cut before either folder is synced keeps the rename whole
  // or loses it whole. A replaced file needs no effect of its own, as setting new_name overwrites
  // its entry.
  Apply({{{folder, name, 0, false}, {new_folder, new_name, moved, false}}});
  return 0;
}

int Model::Write(uint64_t id, uint64_t offset, std::string_view bytes, const timespec& now) {
  Inode* inode = Get(id);
  if (!inode) return ENOENT;
  if (!S_ISREG(inode->record.mode)) return IsFolder(*inode) ? EISDIR : EINVAL;
  const size_t end = static_cast<size_t>(offset) + bytes.size();
  // A write past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make it 7
  // long, with bytes 3 and 4 zero.
  if (inode->data.size() < end) inode->data.resize(end, '\0');
  inode->data.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  inode->record.mtime = now;
  inode->record.ctime = now;
  return 0;
}

int Model::Truncate(uint64_t id, uint64_t size, const timespec& now) {
  Inode* inode = Get(id);
  if (!inode) return ENOENT;
  if (!S_ISREG(inode->record.mode)) return IsFolder(*inode) ? EISDIR : EINVAL;
  inode->data.resize(static_cast<size_t>(size), '\0');
  inode->record.mtime = now;
  inode->record.ctime = now;
  return 0;
}

void Model::Remember(Inode* inode) { inode->records.push_back(inode->record); }

int Model::SetRecord(uint64_t id, const powercut::Record& record) {
  Inode* inode = Get(id);
  if (!inode) return ENOENT;
  inode->record = record;
  Remember(inode);
  return 0;
}

int Model::Sync(uint64_t id, bool data_only) {
  Inode* inode = Get(id);
  if (!inode) return ENOENT;
  // Counts each sync of an existing inode, even one that finds nothing to flush, so a cut point
  // can fall there too.
  ++events_;
  if (!IsFolder(*inode)) {
    inode->disk_data = inode->data;
    // The size is the length of disk_data, so fdatasync has already made it durable; the mode,
    // owner and times stay open to a cut.
    if (!data_only) {
      inode->disk_record = inode->record;
      inode->records.clear();
    }
    return 0;
  }
  inode->disk_record = inode->record;
  inode->records.clear();
  // Applies this folder's effects oldest first, so the latest change of a name wins. Afterwards
  // none of its effects is left pending, and a later cut cannot put an older one over a newer one.
  for (Change& change : pending_)
    for (Effect& effect : change.effects)
      if (effect.folder == id && !effect.on_disk) {
        SetEntry(&inode->disk_entries, effect);
        effect.on_disk = true;
      }
  // A rename between two folders stays queued until both are synced. If only the old folder was, a
  // cut that loses the rest leaves the file with neither name; if only the new one was, with both.
  std::erase_if(pending_, [](const Change& change) {
    return std::all_of(change.effects.begin(), change.effects.end(),
                       [](const Effect& effect) { return effect.on_disk; });
  });
  return 0;
}

std::vector<Model> Model::CutStates(size_t limit, uint64_t seed) const {
  // Every inode that a name leads to, on the disk, in the cache or in a
  // change not yet made durable: the others cannot show after a cut.
  std::set<uint64_t> named{kRoot};
  for (const auto& [id, inode] : inodes_) {
    for (const auto& [name, child] : inode.entries) named.insert(child);
    for (const auto& [name, child] : inode.disk_entries) named.insert(child);
  }
  for (const Change& change : pending_)
    for (const Effect& effect : change.effects)
      if (effect.inode) named.insert(effect.inode);
  // The ways to choose: each change kept or lost; each inode's record, the
  // disk's or one it had since; each file's data (DataChoices).
  struct Way {
    // Inode numbers start at kRoot, so 0 is free to mark a change.
    uint64_t inode;                         // 0 for a change
    size_t change;                          // its index, for a change
    bool record;                            // a record rather than data
    std::vector<powercut::Record> records;  // the records to choose from
    size_t choices;
  };
  std::vector<Way> ways;
  // Changes come first and in queue order, and the loop that builds a state follows the order of
  // ways; this is how the kept ones are applied in the order they were made.
  for (size_t i = 0; i < pending_.size(); ++i) ways.push_back({0, i, false, {}, 2});
  for (uint64_t id : named) {
    const Inode* inode = Find(id);
    if (!inode) continue;
    std::vector<powercut::Record> records{inode->disk_record};
    for (const powercut::Record& record : inode->records)
      if (!(record == records.back())) records.push_back(record);
    // Write and Truncate set times without calling Remember, so the present record may be missing
    // from the list and is added as the last choice.
    if (!(inode->record == records.back())) records.push_back(inode->record);
    if (records.size() > 1) ways.push_back({id, 0, true, records, records.size()});
    size_t data = DataChoices(inode->disk_data, inode->data);
    if (data > 1) ways.push_back({id, 0, false, {}, data});
  }
  size_t total = 1;
  // Stops multiplying once past limit, so a long queue does not wrap the product round. With no
  // ways the total is 1: a single empty pick, the disk as it is.
  for (const Way& way : ways) total = total > limit ? total : total * way.choices;
  std::vector<std::vector<size_t>> picks;
  if (total <= limit) {
    for (size_t index = 0; index < total; ++index) {
      std::vector<size_t> pick;
      size_t rest = index;
      // Reads index as a number with a different base for each way. With choices 2 and 3, index 5
      // gives 5 % 2 = 1, then 2 % 3 = 2; indexes 0 to 5 give each pair once.
      for (const Way& way : ways) {
        pick.push_back(rest % way.choices);
        rest /= way.choices;
      }
      picks.push_back(pick);
    }
  } else {
    // The standard fixes this engine's output, and taking the remainder avoids the library's
    // distributions, whose results may differ between implementations. Draws may repeat, so fewer
    // states than limit can come back.
    std::mt19937_64 random(seed);
    std::vector<size_t> none(ways.size(), 0);
    std::vector<size_t> all;
    for (const Way& way : ways) all.push_back(way.choices - 1);
    picks = {none, all};
    while (picks.size() < limit) {
      std::vector<size_t> pick;
      for (const Way& way : ways) pick.push_back(random() % way.choices);
      picks.push_back(pick);
    }
  }
  std::vector<Model> states;
  std::set<std::string> seen;
  for (const std::vector<size_t>& pick : picks) {
    Model state = *this;
    // Starts the names from the disk; data and records still hold the cache until a way replaces
    // them. An inode that has no way for one of these has it equal on both sides already.
    for (auto& [id, inode] : state.inodes_) inode.entries = inode.disk_entries;
    for (size_t w = 0; w < ways.size(); ++w) {
      const Way& way = ways[w];
      if (way.inode == 0) {
        if (pick[w] == 0) continue;
        for (const Effect& effect : pending_[way.change].effects)
          if (!effect.on_disk) SetEntry(&state.Get(effect.folder)->entries, effect);
      } else if (way.record) {
        state.Get(way.inode)->record = way.records[pick[w]];
      } else {
        Inode* inode = state.Get(way.inode);
        inode->data = DataChoice(inode->disk_data, inode->data, pick[w]);
      }
    }
    // These inodes were given no ways, so their cache goes back to the disk's here; otherwise
    // Settle would turn their unsynced data into durable data.
    for (auto& [id, inode] : state.inodes_) {
      if (named.count(id)) continue;
      inode.record = inode.disk_record;
      inode.data = inode.disk_data;
    }
    state.Settle();
    // Different picks can leave the same tree, as when only one page of a file differs, and the
    // first is kept. The listing leaves out atime, so states that differ in that alone count as
    // one.
    if (seen.insert(state.Listing(true)).second) states.push_back(std::move(state));
  }
  return states;
}

std::string Model::Listing(bool whole) const {
  // How much of a file's data a listing shows when not whole.
  constexpr size_t kShown = 48;
  std::string text;
  std::vector<std::pair<std::string, uint64_t>> stack{{"/", kRoot}};
  std::set<uint64_t> listed;
  while (!stack.empty()) {
    auto [path, id] = stack.back();
    stack.pop_back();
    const Inode* inode = Find(id);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", inode->record.mode);
    text += path + " inode " + std::to_string(id) + " mode " + mode + " owner " +
            std::to_string(inode->record.uid) + ":" + std::to_string(inode->record.gid);
    if (whole)
      text += " mtime " + std::to_string(inode->record.mtime.tv_sec) + "." +
              std::to_string(inode->record.mtime.tv_nsec) + " ctime " +
              std::to_string(inode->record.ctime.tv_sec) + "." +
              std::to_string(inode->record.ctime.tv_nsec);
    if (!IsFolder(*inode)) {
      text += " size " + std::to_string(inode->data.size()) + " \"" +
              base::EscapeControls(whole ? inode->data : inode->data.substr(0, kShown)) +
              (!whole && inode->data.size() > kShown ? "\"..." : "\"");
    }
    text += "\n";
    // A folder's entries are listed once, though its line appears for each name. A cut can make a
    // loop: move /a/b to /b, then /a to /b/a, and sync the root only. If the rest of the first
    // move is lost and the second kept, b holds a and a still holds b.
    if (!IsFolder(*inode) || !listed.insert(id).second) continue;
    // Reversed, so that names come off the stack in order.
    for (auto it = inode->entries.rbegin(); it != inode->entries.rend(); ++it)
      stack.push_back({(path == "/" ? "/" : path + "/") + it->first, it->second});
  }
  return text;
}

}  // namespace powercut
