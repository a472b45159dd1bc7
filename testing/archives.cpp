#include "testing/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/c_ptr.hpp"
#include "testing/sandbox.hpp"

namespace archives {
namespace {

using Writer = base::CPtr<archive, archive_write_free>;
using EntryHeader = base::CPtr<archive_entry, archive_entry_free>;

[[noreturn]] void Die(archive* a, const char* what) {
  std::fprintf(stderr, "archives: %s: %s\n", what, a ? archive_error_string(a) : "");
  std::abort();
}

// Libarchive's failures are negative and grow worse downwards: ARCHIVE_WARN is -20 and passes,
// ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) abort.
void Check(archive* a, int status, const char* what) {
  if (status < ARCHIVE_WARN) Die(a, what);
}

// Must run before the archive is opened, since libarchive takes its filter and format only on a
// new writer.
void SetUp(archive* a, Compression compression, Format format) {
  switch (compression) {
    case Compression::kNone: Check(a, archive_write_add_filter_none(a), "none"); break;
    case Compression::kGzip: Check(a, archive_write_add_filter_gzip(a), "gzip"); break;
    case Compression::kBzip2: Check(a, archive_write_add_filter_bzip2(a), "bzip2"); break;
    case Compression::kXz: Check(a, archive_write_add_filter_xz(a), "xz"); break;
  }
  switch (format) {
    case Format::kPax: Check(a, archive_write_set_format_pax(a), "pax"); break;
    case Format::kGnu: Check(a, archive_write_set_format_gnutar(a), "gnutar"); break;
    case Format::kUstar: Check(a, archive_write_set_format_ustar(a), "ustar"); break;
  }
}

void Add(archive* a, const Entry& e) {
  EntryHeader entry(archive_entry_new());
  archive_entry* h = entry.get();
  archive_entry_copy_pathname(h, e.name.c_str());
  archive_entry_set_perm(h, e.mode & 07777);
  archive_entry_set_uname(h, e.uname.c_str());
  archive_entry_set_gname(h, e.gname.c_str());
  archive_entry_set_uid(h, e.uid);
  archive_entry_set_gid(h, e.gid);
  archive_entry_set_mtime(h, e.mtime, e.mtime_nsec);
  switch (e.kind) {
    case Kind::kFile:
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_size(h, static_cast<int64_t>(e.content.size()));
      break;
    case Kind::kFolder: archive_entry_set_filetype(h, AE_IFDIR); break;
    case Kind::kSymlink:
      archive_entry_set_filetype(h, AE_IFLNK);
      archive_entry_set_symlink(h, e.link.c_str());
      break;
    case Kind::kHardlink:
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_hardlink(h, e.link.c_str());
      break;
  }
  Check(a, archive_write_header(a, h), "header");
  if (e.kind == Kind::kFile && !e.content.empty() &&
      archive_write_data(a, e.content.data(), e.content.size()) < 0)
    Die(a, "data");
}

}  // namespace

Entry File(const std::string& name, const std::string& content, unsigned mode) {
  Entry e;
  e.name = name;
  e.content = content;
  e.mode = mode;
  return e;
}

Entry Folder(const std::string& name) {
  Entry e;
  e.name = name;
  e.kind = Kind::kFolder;
  return e;
}

Entry Symlink(const std::string& name, const std::string& target) {
  Entry e;
  e.name = name;
  e.kind = Kind::kSymlink;
  e.link = target;
  return e;
}

Entry Hardlink(const std::string& name, const std::string& target) {
  // Symlink already fills name and link, so only the kind differs.
  Entry e = Symlink(name, target);
  e.kind = Kind::kHardlink;
  return e;
}

void Write(const std::string& path, const std::vector<Entry>& entries, Compression compression,
           Format format) {
  Writer a(archive_write_new());
  SetUp(a.get(), compression, format);
  Check(a.get(), archive_write_open_filename(a.get(), path.c_str()), "open");
  for (const Entry& e : entries) Add(a.get(), e);
  // Closing flushes the compressor and writes the end of the archive, so a full disk may show up
  // only here; the status is checked before the writer is freed.
  Check(a.get(), archive_write_close(a.get()), "close");
}

std::string Build(const std::vector<Entry>& entries, Compression compression, Format format) {
  // Write needs a path, so the archive passes through a file that is read back and removed. The
  // name is fixed, so two builds that share a scratch directory must not overlap.
  std::string path = sandbox::Scratch() + "/archive.build";
  Write(path, entries, compression, format);
  std::string bytes = sandbox::ReadFile(path);
  ::unlink(path.c_str());
  return bytes;
}

const char* Name(Compression compression) {
  switch (compression) {
    case Compression::kNone: return "none";
    case Compression::kGzip: return "gzip";
    case Compression::kBzip2: return "bzip2";
    case Compression::kXz: return "xz";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace archives
