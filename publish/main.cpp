// ferrowick-publish: writes and signs the release record (fwick.release and
// fwick.release.minisig, see fetch/release_record.hpp) for a build that the
// release keys signed, run where the online channel key is kept. Exit
// status 0 once both files are in place, 1 when publishing fails, 2 for a
// fault of the command line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/temp_file.hpp"
#include "fetch/release_record.hpp"
#include "fetch/sha256.hpp"
#include "fetch/signature.hpp"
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
bool CheckBuild(const Options& options, std::int64_t now, Build* build, std::string* error) {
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
  return true;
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
// the record last. Sets *key_id to the signer's.
bool WriteSigned(const Options& options, int folder, const fetch::ReleaseRecord& record,
                 std::string* key_id, std::string* error) {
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
  return line + ", signed by key " + key_id;
}

bool Publish(const Options& options, std::string* error) {
  const std::int64_t now = ::time(nullptr);
  base::ScopedFd folder(::open(options.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return base::ErrnoFailure("Unable to open", options.out, errno, error);
  if (!LockFolder(folder.get(), options.out, error)) return false;
  base::SweepTemporaryNames(folder.get(), kRecordPrefix);
  base::SweepTemporaryNames(folder.get(), kSignaturePrefix);

  Next next;
  next.now = now;
  if (!ReadPrevious(folder.get(), options.out, &next.previous, error)) return false;
  if (!options.build.empty()) {
    Build build;
    if (!CheckBuild(options, now, &build, error)) return false;
    next.build = build;
  }
  if (options.rollout && !options.salt && !RandomSalt(&next.fresh_salt, error)) return false;
  fetch::ReleaseRecord record;
  std::string key_id;
  if (!NextRecord(options, next, &record, error) ||
      !WriteSigned(options, folder.get(), record, &key_id, error))
    return false;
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
