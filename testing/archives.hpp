// Real tar archives for the tests, written with libarchive's writer.
#ifndef TESTING_ARCHIVES_HPP_
#define TESTING_ARCHIVES_HPP_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace archives {

enum class Compression { kNone, kGzip, kBzip2, kXz };
enum class Format { kPax, kGnu, kUstar };
enum class Kind { kFile, kFolder, kSymlink, kHardlink };

struct Entry {
  std::string name;
  std::string content;  // a file's data
  Kind kind = Kind::kFile;
  unsigned mode = 0755;  // the twelve permission bits
  std::string link;      // target of a symbolic or hard link
  std::string uname = "root";
  std::string gname = "root";
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 1600000000;
  long mtime_nsec = 0;
};

// Entries of each kind with the defaults otherwise.
Entry File(const std::string& name, const std::string& content, unsigned mode = 0755);
Entry Folder(const std::string& name);
Entry Symlink(const std::string& name, const std::string& target);
Entry Hardlink(const std::string& name, const std::string& target);

// Writes the archive to path. Aborts the test program on failure.
void Write(const std::string& path, const std::vector<Entry>& entries,
           Compression compression = Compression::kGzip, Format format = Format::kPax);

// The archive's bytes.
std::string Build(const std::vector<Entry>& entries, Compression compression = Compression::kGzip,
                  Format format = Format::kPax);

const char* Name(Compression compression);

}  // namespace archives

#endif  // TESTING_ARCHIVES_HPP_
