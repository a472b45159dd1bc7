// ferrowick-publish: writes and signs the release record (fwick.release and
// fwick.release.minisig, see fetch/release_record.hpp) for a build that the
// release keys signed, run where the online channel key is kept. Exit
// status 0 once both files are in place, 1 when publishing fails, 2 for a
// fault of the command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/temp_file.hpp"
#include "fetch/release_record.hpp"
#include "fetch/sha256.hpp"
#include "fetch/signature.hpp"
#include "publish/make_delta.hpp"
#include "publish/publish.hpp"
#include "publish/sign.hpp"

namespace publish {
namespace {

using base::Failure;

// The name a build is published under, which its signature's trusted
// comment must give: hosts take it at .../latest/fwick.
constexpr const char* kBuildName = "fwick";
constexpr const char* kSignatureName = "fwick.release.minisig";
constexpr const char* kRecordPrefix = ".fwick.release.new-";
constexpr const char* kSignaturePrefix = ".fwick.release.minisig.new-";
constexpr const char* kDeltaPrefix = ".fwick.delta.new-";
constexpr const char* kKeptPrefix = ".build.new-";
// A delta is published as fwick.delta-<the earlier build's SHA-256>.
constexpr const char* kDeltaName = "fwick.delta-";
// The largest build read into memory to make deltas: far past any build of
// the tool (docs/performance.md has its size).
constexpr std::size_t kMaxBuildSize = std::size_t{1} << 31;

using DirPtr = base::CPtr<DIR, closedir>;
// A secret key file is a few hundred bytes.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Reads the file at path (relative to the folder open on folder; shown as
// shown) into *text: at most limit bytes. Returns false with *error set for
// any failure, and *missing set when there is no such file.
bool ReadSmallFile(int folder, const std::string& path, const std::string& shown, std::size_t limit,
                   std::string* text, bool* missing, std::string* error) {
  *missing = false;
  base::ScopedFd fd(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int error_number = errno;
    *missing = error_number == ENOENT;
    return base::ErrnoFailure("Unable to open", shown, error_number, error);
  }
  if (!base::ReadAtMost(fd.get(), limit, text)) {
    int error_number = errno;
    if (error_number == EFBIG)
      return Failure(shown + " is larger than " + std::to_string(limit) + " bytes", error);
    return base::ErrnoFailure("Unable to read", shown, error_number, error);
  }
  return true;
}

// Reads the record published in the folder open on folder (out), if any.
bool ReadPrevious(int folder, const std::string& out, std::optional<fetch::ReleaseRecord>* previous,
                  std::string* error) {
  const std::string path = out + "/" + std::string(fetch::kReleaseRecordName);
  std::string text;
  bool missing = false;
  if (!ReadSmallFile(folder, std::string(fetch::kReleaseRecordName), path,
                     fetch::kMaxReleaseRecordSize, &text, &missing, error))
    return missing;
  fetch::ReleaseRecord record;
  std::string fault;
  if (!fetch::ParseReleaseRecord(text, &record, &fault))
    return Failure(path + " is not a release record (" + fault +
                       "): hosts keep the highest sequence they accepted, so the next record "
                       "must go on from it; restore or mend the file",
                   error);
  *previous = record;
  return true;
}

// Checks the build at options.build against its .minisig with the release
// keys, as hosts will, and sets *build to its SHA-256 and size.
// Reads the file open on fd, from its start, into *bytes (at most
// kMaxBuildSize bytes; shown as what). Returns false with *error set.
bool ReadWhole(int fd, const std::string& what, std::string* bytes, std::string* error) {
  if (::lseek(fd, 0, SEEK_SET) != 0 || !base::ReadAtMost(fd, kMaxBuildSize, bytes)) {
    int error_number = errno;
    if (error_number == EFBIG)
      return Failure(what + " is larger than " + std::to_string(kMaxBuildSize) + " bytes", error);
    return base::ErrnoFailure("Unable to read", what, error_number, error);
  }
  return true;
}

bool CheckBuild(const Options& options, std::int64_t now, Build* build, std::string* bytes,
                std::string* error) {
  const std::string& path = options.build;
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoFailure("Unable to open", path, errno, error);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoFailure("Unable to read", path, errno, error);
  if (!S_ISREG(st.st_mode)) return Failure(path + " is not a regular file", error);
  std::string signature;
  bool missing = false;
  if (!ReadSmallFile(AT_FDCWD, path + ".minisig", path + ".minisig", fetch::kMaxSignatureFileSize,
                     &signature, &missing, error))
    return false;
  std::vector<fetch::PublicKey> keys;
  std::int64_t signed_at = 0;
  std::string fault;
  if (!fetch::ParsePublicKeys(options.release_keys, &keys, &fault) ||
      !fetch::VerifyFileSignature(fd.get(), signature, keys, kBuildName, &signed_at, &fault))
    return Failure(path + ": " + fault + ": hosts would refuse the build", error);
  if (signed_at - fetch::kMaxRecordLeadSeconds > now)
    return Failure(path + ": signed at " + fetch::RecordTimeText(signed_at) +
                       ", more than a day ahead of the clock: hosts would refuse the build",
                   error);
  fetch::Sha256Digest digest;
  if (!fetch::Sha256OfFile(fd.get(), &digest, &build->size, &fault))
    return Failure(path + ": " + fault, error);
  build->sha256 = base::HexText(digest.data(), digest.size());
  if (!ReadWhole(fd.get(), path, bytes, error)) return false;
  if (bytes->size() != build->size) return Failure(path + " changed while it was read", error);
  return true;
}

// A file written whole and synced, to be put in place as name.
struct Pending {
  std::string name;
  base::TempFile file;
};

// Writes bytes into a new file of prefix in the folder open on folder,
// mode 0644, synced, to be put in place as name. Returns false with *error
// set.
bool WritePending(int folder, const std::string& name, const char* prefix, std::string_view bytes,
                  Pending* pending, std::string* error) {
  pending->name = name;
  base::TempFile& file = pending->file;
  if (!file.Open(folder, prefix, 0644, error)) return false;
  if (::fchmod(file.fd(), 0644) != 0 || !base::WriteAll(file.fd(), bytes) ||
      ::fsync(file.fd()) != 0)
    return base::ErrnoFailure("Unable to write", name, errno, error);
  return true;
}

// Opens the folder of kept builds in the folder open on folder (out),
// made first when create is set. Sets *kept, left invalid when there is
// none and create is not set.
bool OpenKept(int folder, const std::string& out, bool create, base::ScopedFd* kept,
              std::string* error) {
  const std::string shown = out + "/" + kKeptBuildsFolder;
  if (create && ::mkdirat(folder, kKeptBuildsFolder, 0755) != 0 && errno != EEXIST)
    return base::ErrnoFailure("Unable to make", shown, errno, error);
  kept->Reset(::openat(folder, kKeptBuildsFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!kept->valid() && (create || errno != ENOENT))
    return base::ErrnoFailure("Unable to open", shown, errno, error);
  return true;
}

// The builds kept in the folder open on kept (regular files only).
bool ListKept(int kept, std::vector<Kept>* builds, std::string* error) {
  DirPtr listing(::fdopendir(::fcntl(kept, F_DUPFD_CLOEXEC, 0)));
  if (!listing) return base::ErrnoFailure("Unable to list the kept builds", errno, error);
  while (struct dirent* entry = ::readdir(listing.get())) {
    struct stat st {};
    if (::fstatat(kept, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    builds->push_back({entry->d_name, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec});
  }
  return true;
}

// The earlier builds to make deltas from, each with its bytes: those
// --delta-from names, or the latest kDefaultDeltaCount kept in out.
bool EarlierBuilds(const Options& options, int folder, const Build& build,
                   std::vector<std::pair<std::string, std::string>>* earlier, std::string* error) {
  std::vector<std::pair<std::string, std::string>> paths;  // (path, shown)
  base::ScopedFd kept;
  if (options.delta_from.empty()) {
    if (!OpenKept(folder, options.out, false, &kept, error)) return false;
    if (!kept.valid()) return true;
    std::vector<Kept> builds;
    if (!ListKept(kept.get(), &builds, error)) return false;
    for (const std::string& sha : LatestKept(builds, build.sha256, kDefaultDeltaCount))
      paths.emplace_back(sha, options.out + "/" + kKeptBuildsFolder + "/" + sha);
  } else {
    for (const std::string& path : options.delta_from) paths.emplace_back(path, path);
  }
  for (const auto& [path, shown] : paths) {
    base::ScopedFd fd(
        ::openat(kept.valid() ? kept.get() : AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoFailure("Unable to open", shown, errno, error);
    std::string bytes;
    if (!ReadWhole(fd.get(), shown, &bytes, error)) return false;
    fetch::Sha256Digest digest;
    if (!fetch::Sha256Of(bytes, &digest, error)) return false;
    std::string sha = base::HexText(digest.data(), digest.size());
    if (sha == build.sha256) continue;  // the build itself: hosts that have it need nothing
    if (std::none_of(earlier->begin(), earlier->end(),
                     [&sha](const auto& e) { return e.first == sha; }))
      earlier->emplace_back(std::move(sha), std::move(bytes));
  }
  return true;
}

// Makes the deltas to the build (bytes) from the earlier builds and writes
// each into a new file in the folder open on folder, to be put in place as
// fwick.delta-<the earlier build's SHA-256> (*files); sets *deltas to their
// record lines.
bool WriteDeltas(const Options& options, int folder, const Build& build, std::string_view bytes,
                 std::vector<fetch::Delta>* deltas, std::vector<Pending>* files,
                 std::string* error) {
  std::vector<std::pair<std::string, std::string>> earlier;
  if (!EarlierBuilds(options, folder, build, &earlier, error)) return false;
  for (const auto& [from, old_bytes] : earlier) {
    std::string delta;
    fetch::Sha256Digest digest;
    files->emplace_back();
    if (!MakeDelta(old_bytes, bytes, &delta, error) || !fetch::Sha256Of(delta, &digest, error) ||
        !WritePending(folder, kDeltaName + from, kDeltaPrefix, delta, &files->back(), error))
      return false;
    deltas->push_back({from, base::HexText(digest.data(), digest.size()), delta.size()});
  }
  return true;
}

// Keeps the build (bytes) in out's kept builds as builds/<its SHA-256>,
// unless it is there already.
bool KeepBuild(const Options& options, int folder, const Build& build, std::string_view bytes,
               std::string* error) {
  base::ScopedFd kept;
  if (!OpenKept(folder, options.out, true, &kept, error)) return false;
  base::SweepTemporaryNames(kept.get(), kKeptPrefix);
  struct stat st {};
  if (::fstatat(kept.get(), build.sha256.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == build.size)
    return true;
  Pending pending;
  return WritePending(kept.get(), build.sha256, kKeptPrefix, bytes, &pending, error) &&
         pending.file.Link(pending.name.c_str(), error);
}

// Checks the signature minisign made, with the public half of the key when
// the key file holds it without a password, and sets *key_id to the
// signer's id as minisign prints it.
bool CheckMade(const Options& options, const std::string& text, const std::string& signature,
               std::string* key_id, std::string* error) {
  const std::string where = options.out + "/" + kSignatureName;
  fetch::Signature parsed;
  std::string fault;
  if (!fetch::ParseSignature(signature, &parsed, &fault))
    return Failure("minisign wrote no signature file as " + where + ": " + fault, error);
  *key_id = fetch::KeyIdText(parsed.key_id);
  std::string key_file;
  bool missing = false;
  if (!ReadSmallFile(AT_FDCWD, options.key, options.key, kMaxKeyFileSize, &key_file, &missing,
                     &fault))
    return true;  // minisign read it: the signature stands as made
  std::optional<fetch::PublicKey> key = PublicKeyOfSecretKey(key_file);
  if (!key) return true;  // a key with a password
  fetch::VerifiedRecord verified;
  if (!fetch::VerifyReleaseRecord(where, text, signature, {*key}, &verified, &fault))
    return Failure("the record minisign signed does not verify: " + fault, error);
  return true;
}

// Writes text and its signature by the channel key into the folder open on
// folder: both files whole and synced, the signature put in place first,
// the record last; the files of deltas (which the record names) before
// both. Sets *key_id to the signer's.
bool WriteSigned(const Options& options, int folder, const fetch::ReleaseRecord& record,
                 std::vector<Pending>* deltas, std::string* key_id, std::string* error) {
  const std::string text = fetch::FormatReleaseRecord(record);
  base::TempFile record_file;
  base::TempFile signature_file;
  if (!record_file.Open(folder, kRecordPrefix, 0644, error) ||
      !signature_file.Open(folder, kSignaturePrefix, 0644, error))
    return false;
  // Readable by whoever uploads them, whatever the file-creation mask.
  if (::fchmod(record_file.fd(), 0644) != 0 || ::fchmod(signature_file.fd(), 0644) != 0)
    return base::ErrnoFailure("Unable to set the mode of the new record", errno, error);
  if (!base::WriteAll(record_file.fd(), text))
    return base::ErrnoFailure("Unable to write the new record", errno, error);

  const std::string trusted = "timestamp:" + std::to_string(record.issued) +
                              "\tfile:" + std::string(fetch::kReleaseRecordName) + "\thashed";
  const std::string untrusted =
      "release record " + std::to_string(record.sequence) + " of fwick, by ferrowick-publish";
  if (!SignWithMinisign(options.key, record_file.fd(), signature_file.fd(), trusted, untrusted,
                        error))
    return false;
  std::string signature;
  if (::lseek(signature_file.fd(), 0, SEEK_SET) != 0 ||
      !base::ReadAtMost(signature_file.fd(), fetch::kMaxSignatureFileSize, &signature))
    return base::ErrnoFailure("Unable to read the signature minisign made", errno, error);
  if (!CheckMade(options, text, signature, key_id, error)) return false;

  if (::fsync(record_file.fd()) != 0 || ::fsync(signature_file.fd()) != 0)
    return base::ErrnoFailure("Unable to sync the new record", errno, error);
  for (Pending& delta : *deltas)
    if (!delta.file.Link(delta.name.c_str(), error)) return false;
  return signature_file.Link(kSignatureName, error) &&
         record_file.Link(std::string(fetch::kReleaseRecordName).c_str(), error);
}

// Takes the folder's lock, without waiting: a second publisher at work
// would give its record the same sequence.
bool LockFolder(int folder, const std::string& out, std::string* error) {
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return Failure("another ferrowick-publish is writing to " + out + ": try again", error);
    return base::ErrnoFailure("Unable to lock", out, errno, error);
  }
  return true;
}

std::string Summary(const Options& options, const fetch::ReleaseRecord& record,
                    const std::string& key_id) {
  std::string line = options.out + "/" + std::string(fetch::kReleaseRecordName) + ": sequence " +
                     std::to_string(record.sequence) + ", build " + record.sha256 + " (" +
                     std::to_string(record.size) + " bytes), issued " +
                     fetch::RecordTimeText(record.issued) + ", expires " +
                     fetch::RecordTimeText(record.expires);
  if (record.rollout)
    line += ", rollout " + std::to_string(record.rollout->basis_points) + " of 10000 hosts";
  if (!record.deltas.empty())
    line += ", deltas from " + std::to_string(record.deltas.size()) +
            (record.deltas.size() == 1 ? " earlier build" : " earlier builds");
  return line + ", signed by key " + key_id;
}

bool Publish(const Options& options, std::string* error) {
  const std::int64_t now = ::time(nullptr);
  base::ScopedFd folder(::open(options.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return base::ErrnoFailure("Unable to open", options.out, errno, error);
  if (!LockFolder(folder.get(), options.out, error)) return false;
  base::SweepTemporaryNames(folder.get(), kRecordPrefix);
  base::SweepTemporaryNames(folder.get(), kSignaturePrefix);
  base::SweepTemporaryNames(folder.get(), kDeltaPrefix);

  Next next;
  next.now = now;
  std::string bytes;  // the build's
  std::vector<Pending> delta_files;
  if (!ReadPrevious(folder.get(), options.out, &next.previous, error)) return false;
  if (!options.build.empty()) {
    Build build;
    if (!CheckBuild(options, now, &build, &bytes, error)) return false;
    next.build = build;
    // A new build gets deltas from earlier ones; the same build keeps its
    // own unless --delta-from asks for others.
    const bool same = next.previous && next.previous->sha256 == build.sha256;
    if (!same || !options.delta_from.empty()) {
      std::vector<fetch::Delta> deltas;
      if (!WriteDeltas(options, folder.get(), build, bytes, &deltas, &delta_files, error))
        return false;
      next.deltas = std::move(deltas);
    }
  }
  if (options.rollout && !options.salt && !RandomSalt(&next.fresh_salt, error)) return false;
  fetch::ReleaseRecord record;
  std::string key_id;
  if (!NextRecord(options, next, &record, error) ||
      !WriteSigned(options, folder.get(), record, &delta_files, &key_id, error))
    return false;
  // Kept for the deltas of the builds after it, once its record is out.
  if (next.build && !KeepBuild(options, folder.get(), *next.build, bytes, error)) {
    *error += " (the record is published; the build is not kept for later deltas)";
    return false;
  }
  base::StdoutLine("ferrowick-publish: " + Summary(options, record, key_id));
  return true;
}

int Run(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    base::StderrLine("ferrowick-publish: " + error);
    base::StderrLine(kUsage);
    return 2;
  }
  if (options.help) {
    base::StdoutLine(kUsage);
    return 0;
  }
  if (!Publish(options, &error)) {
    base::StderrLine("ferrowick-publish: " + error);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace publish

int main(int argc, char** argv) {
  try {
    return publish::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    base::StderrLine(std::string("ferrowick-publish: ") + e.what());
    return 1;
  }
}
