/*
 * Makes reproducible benchmark files, a padded executable and a gzipped tar, and sizes, hashes and
 * serves files over HTTP. Tar bytes go from AddEntry through libarchive to WriteToGzip, which
 * deflates them into the output file, so the compression level can follow the entry being written.
 * Seeded generators and fixed metadata keep the contents the same between runs. A failure to open
 * or write an output ends the process with status 2, while a file that cannot be opened during a
 * request gives a 404.
 */
#include "bench/data.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "testing/https_server.hpp"

namespace bench {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kServeBlock = 256 * 1024;
constexpr size_t kProgramSize = 8 << 20;
constexpr size_t kHelperSize = 4 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// splitmix64: fast, and the same stream for the same seed.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Fills block; with compressible, each byte holds 4 random bits (about
  // what machine code compresses to).
  void Fill(std::vector<char>* block, bool compressible) {
    // Works in whole 8-byte words, so a tail shorter than 8 bytes would keep its old content;
    // kBlock is a multiple of 8.
    for (size_t i = 0; i + 8 <= block->size(); i += 8) {
      uint64_t v = Next();
      // Keeps the low half of each byte and sets the high half to 4: 0xAB becomes 0x4B, so the
      // bytes range from 0x40 to 0x4F.
      if (compressible) v = (v & 0x0f0f0f0f0f0f0f0fULL) | 0x4040404040404040ULL;
      std::memcpy(block->data() + i, &v, 8);
    }
  }
};

// Loops because write may take only part of the data: if 300000 of 1048576 bytes are taken, the
// next call starts there with 748576 left. An interrupted call is repeated, and a result of 0
// counts as failure so the loop cannot spin.
void WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write " + path);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

using Writer = base::CPtr<archive, archive_write_free>;
using EntryHeader = base::CPtr<archive_entry, archive_entry_free>;

// libarchive's codes fall with severity, so OK, RETRY and WARN pass here and only FAILED and FATAL
// end the process.
void Check(archive* a, int status, const char* what) {
  if (status < ARCHIVE_WARN) {
    std::fprintf(stderr, "bench: bundle %s: %s\n", what, archive_error_string(a));
    std::exit(2);
  }
}

// The gzip stream under the tar writer, written to a file. Its level can
// change between entries: incompressible data is stored, as zlib itself
// would choose for it at any level, without the time of searching it.
struct GzipFile {
  // Must start zeroed: null allocator fields make deflateInit2 use zlib's own allocator.
  z_stream z{};
  // Opened and closed by WriteBundle; the struct has no destructor that would do it.
  int fd = -1;
  std::string path;
  std::vector<unsigned char> out = std::vector<unsigned char>(kBlock);

  void Deflate(const void* data, size_t size, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(size);
    // A full output buffer may mean that zlib holds more, so the loop runs until a call leaves
    // room. If the data ended exactly at the buffer's end, the extra call returns Z_BUF_ERROR with
    // nothing written, which is why only Z_STREAM_ERROR is fatal.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (::deflate(&z, flush) == Z_STREAM_ERROR) Die("deflate " + path);
      WriteAll(fd, reinterpret_cast<char*>(out.data()), out.size() - z.avail_out, path);
    } while (z.avail_out == 0 || z.avail_in > 0);
  }
  void SetLevel(int level) {
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Changing the level can first push out data taken in at the old level, so the call needs
    // output space and its result must be written before the buffer is reused.
    if (::deflateParams(&z, level, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateParams " + path);
    WriteAll(fd, reinterpret_cast<char*>(out.data()), out.size() - z.avail_out, path);
  }
};

la_ssize_t WriteToGzip(archive*, void* user, const void* data, size_t size) {
  static_cast<GzipFile*>(user)->Deflate(data, size, Z_NO_FLUSH);
  // Reports the whole block as consumed, which holds because Deflate returns only once zlib has
  // taken all the input.
  return static_cast<la_ssize_t>(size);
}

void AddEntry(archive* a, GzipFile* gz, const char* name, size_t size, bool compressible,
              Random* random) {
  EntryHeader entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0755);
  // The size goes into the tar header, ahead of the data, so it must be known now and match the
  // bytes written below.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  // A fixed time; the current time would make each run's archive differ.
  archive_entry_set_mtime(entry.get(), 1600000000, 0);
  Check(a, archive_write_header(a, entry.get()), "header");
  gz->SetLevel(compressible ? Z_DEFAULT_COMPRESSION : Z_NO_COMPRESSION);
  std::vector<char> block(kBlock);
  for (size_t done = 0; done < size; done += block.size()) {
    random->Fill(&block, compressible);
    // Fill always makes a full block, but the last write is cut to what remains: for 2.5 MiB the
    // writes are 1, 1 and 0.5 MiB.
    size_t n = std::min(block.size(), size - done);
    // The result is a byte count when not negative, so any negative value is passed on as
    // ARCHIVE_FATAL to make Check exit.
    if (archive_write_data(a, block.data(), n) < 0) Check(a, ARCHIVE_FATAL, "data");
  }
}

}  // namespace

void WriteTool(const std::string& path, size_t size) {
  int in = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (in < 0 || out < 0) Die("open /bin/true or " + path);
  std::vector<char> block(kBlock);
  size_t written = 0;
  for (ssize_t n; (n = ::read(in, block.data(), block.size())) > 0;) {
    WriteAll(out, block.data(), static_cast<size_t>(n), path);
    written += static_cast<size_t>(n);
  }
  // The padding follows the end of the ELF image, which the loader ignores, so the program still
  // runs. If /bin/true is already size bytes or longer, nothing is added or cut.
  Random random{64};
  while (written < size) {
    random.Fill(&block, false);
    size_t n = std::min(block.size(), size - written);
    WriteAll(out, block.data(), n, path);
    written += n;
  }
  ::close(in);
  if (::close(out) != 0) Die("close " + path);
}

void WriteBundle(const std::string& path, size_t size) {
  // Declared before the archive writer, which keeps a pointer to it for WriteToGzip, so it is
  // destroyed after the writer.
  GzipFile gz;
  gz.path = path;
  gz.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (gz.fd < 0) Die("open " + path);
  // 15 selects a 32 KiB window, and adding 16 asks zlib for a gzip header and trailer instead of
  // its own format.
  if (::deflateInit2(&gz.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    Die("deflateInit2 " + path);
  Writer a(archive_write_new());
  Check(a.get(), archive_write_set_format_pax_restricted(a.get()), "format");
  Check(a.get(), archive_write_open(a.get(), &gz, nullptr, WriteToGzip, nullptr), "open");
  // The programs compress to about half; the rest of the size is the other
  // file, which does not compress.
  size_t programs = (kProgramSize + 2 * kHelperSize) / 2;
  // The programs hold 16 MiB and count as 8 MiB compressed, so a size of 64 MiB leaves 56 MiB
  // here. At 8 MiB or less this entry is empty and the bundle stays near 8 MiB.
  size_t other = size > programs ? size - programs : 0;
  Random random{size};
  AddEntry(a.get(), &gz, "yult-assets.bin", other, false, &random);
  AddEntry(a.get(), &gz, "yult", kProgramSize, true, &random);
  AddEntry(a.get(), &gz, "yult-router", kHelperSize, true, &random);
  AddEntry(a.get(), &gz, "yult-tunnel", kHelperSize, true, &random);
  // Closing sends the tar's end marker through WriteToGzip, so it must come before Z_FINISH ends
  // the gzip stream.
  Check(a.get(), archive_write_close(a.get()), "close");
  gz.Deflate(nullptr, 0, Z_FINISH);
  ::deflateEnd(&gz.z);
  if (::close(gz.fd) != 0) Die("close " + path);
}

std::string FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(kBlock);
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;)
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  // Two hex digits and the terminating null; a SHA-256 digest of 32 bytes gives 64 characters.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

size_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Die("stat " + path);
  return static_cast<size_t>(st.st_size);
}

void ServeFile(httplib::Server& server, const std::string& route, const std::string& path,
               const std::string& sha256, const std::string& etag) {
  // The strings are captured by value because the handler runs after ServeFile has returned.
  server.Get(route, [path, sha256, etag](const httplib::Request& req, httplib::Response& res) {
    // A missing If-None-Match reads as an empty string, which would equal an empty etag and give a
    // false 304 without this test.
    if (!etag.empty()) {
      res.set_header("ETag", etag);
      if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
      }
    }
    // Opened for each request and shared with the content provider, which must be copyable and
    // outlives this handler; the descriptor closes with its last owner.
    auto fd = std::make_shared<base::ScopedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd->valid()) {
      res.status = 404;
      return;
    }
    if (!sha256.empty()) res.set_header("X-Checksum-Sha256", sha256);
    auto block = std::make_shared<std::vector<char>>(kServeBlock);
    res.set_content_provider(FileSize(path), "application/octet-stream",
                             [fd, block](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Called again with a higher offset until everything is sent: a 1
                               // MiB file takes at least four calls. pread takes the offset
                               // directly, so no file position has to be kept.
                               ssize_t n = ::pread(fd->get(), block->data(),
                                                   std::min(length, block->size()),
                                                   static_cast<off_t>(offset));
                               // Returning false aborts the transfer, as when the file has become
                               // shorter than the announced length.
                               if (n <= 0) return false;
                               sink.write(block->data(), static_cast<size_t>(n));
                               return true;
                             });
  });
}

}  // namespace bench
