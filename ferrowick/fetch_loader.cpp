#include "ferrowick/fetch_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/trusted_file.hpp"
#include "ferrowick/module_path.hpp"

namespace ferrowick {
namespace {

// The module's full path: FERROWICK_MODULE_PATH (relative) from the folder of
// the launcher's own file, symbolic links resolved, as in the build tree and
// the installation alike. Found this way rather than through a run path,
// which every start would search for the C library first. Returns false with
// *error set when the launcher's own path cannot be read.
bool ModulePath(std::string* path, std::string* error) {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof self)) {
    return base::ErrnoFailure("Unable to find the launcher's own path",
                              length < 0 ? errno : ENAMETOOLONG, error);
  }
  std::string own(self, static_cast<size_t>(length));
  *path = own.substr(0, own.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  return true;
}

// One of the call's text fields, up to its NUL or its end.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, sizeof field));
}

// One of the caller's kept texts, as the call hands it over.
ferrowick_fetch_bytes BytesOf(const std::optional<std::string>& text) {
  if (!text) return {nullptr, 0};
  return {text->data(), text->size()};
}

// The bytes of one of the answer's buffers, size of them when that fits.
template <size_t N>
std::optional<std::string> Bytes(const char (&field)[N], unsigned long size) {
  if (size > N) return std::nullopt;
  return std::string(field, size);
}

// The failure's part of the answer out: what an address refused, a stale
// record, the copy's check, every address's cause.
void TakeFailure(const ferrowick_fetch_out& out, FetchAnswer* answer) {
  answer->unreachable = out.unreachable == 1;
  answer->refused = out.refused == 1;
  answer->stale = out.stale == 1;
  answer->copy_verifies = out.copy_verifies == 1;
  const unsigned long count = std::min<unsigned long>(out.cause_count, FERROWICK_FETCH_MAX_CAUSES);
  for (unsigned long i = 0; i < count; ++i)
    answer->causes.push_back({out.causes[i].url, Text(out.causes[i].cause)});
}

}  // namespace

bool OpenFetchModule(base::ScopedFd* file, std::string* path, std::string* error, bool* refused) {
  *refused = false;
  if (!ModulePath(path, error)) return false;
  // Opened without waiting, so that a FIFO or a device in its place is
  // refused at once rather than hold up the refresh (and the lock) for
  // ever; only a regular file is taken.
  file->Reset(base::OpenAt(AT_FDCWD, path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!file->valid() || ::fstat(file->get(), &st) != 0)
    return base::ErrnoFailure("Unable to open", *path, errno, error);
  bool trusted = ::geteuid() == 0 ? base::IsRootOnlyFile(st) : S_ISREG(st.st_mode);
  if (!trusted) {
    *refused = true;
    *error = base::RootOnlyRefusal(*path);
    return false;
  }
  return true;
}

bool LoadFetchModule(ferrowick_fetch_fn* fetch, std::string* error, bool* refused) {
  // Checked and loaded through one open file, so that what is checked is
  // what is loaded.
  std::string path;
  base::ScopedFd file;
  if (!OpenFetchModule(&file, &path, error, refused)) return false;
  // Never closed: the module's libraries register exit handlers of their own.
  // Bound lazily: the module itself is linked to bind every reference at
  // load (and was linked with none undefined), and its libraries bind as
  // each was built to, as in any program linked with them; binding every
  // lazy reference of libcurl's thirty-odd libraries up front costs most
  // of a millisecond of each refresh.
  std::string opened = "/proc/self/fd/" + std::to_string(file.get());
  void* module = ::dlopen(opened.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    *error = reason ? reason : "Unable to load " + path;
    return false;
  }
  *fetch = reinterpret_cast<ferrowick_fetch_fn>(::dlsym(module, FERROWICK_FETCH_SYMBOL));
  if (!*fetch) {
    *error = "Unable to find " FERROWICK_FETCH_SYMBOL " in " + path;
    return false;
  }
  return true;
}

bool FetchWithModule(ferrowick_fetch_fn fetch, const FetchRequest& request, FetchAnswer* answer,
                     std::string* error) {
  // The repository's address, then each mirror's.
  std::vector<const char*> urls = {request.url.c_str()};
  for (const std::string& mirror : request.mirror_urls) urls.push_back(mirror.c_str());
  ferrowick_fetch_call call{};
  call.version = FERROWICK_FETCH_VERSION;
  call.size = sizeof call;
  ferrowick_fetch_in& in = call.in;
  in.urls = urls.data();
  in.url_count = urls.size();
  in.validators_from = request.validators_from;
  in.fd = request.fd;
  in.if_none_match = request.if_none_match ? request.if_none_match->c_str() : nullptr;
  in.if_modified_since = request.if_modified_since ? request.if_modified_since->c_str() : nullptr;
  in.public_keys = request.public_keys.c_str();
  in.rollback_floor = request.rollback_floor;
  in.copy_fd = request.copy_fd;
  if (request.copy_signature) {
    in.copy_signature = request.copy_signature->data();
    in.copy_signature_size = request.copy_signature->size();
  }
  in.proxy = request.proxy ? request.proxy->c_str() : nullptr;
  in.no_proxy = request.no_proxy ? request.no_proxy->c_str() : nullptr;
  in.ca_file = request.ca_file ? request.ca_file->c_str() : nullptr;
  in.retries = request.retries > 0 ? static_cast<unsigned long>(request.retries) : 0;
  in.max_size = request.max_size;
  in.deadline = request.deadline > 0 ? static_cast<unsigned long>(request.deadline) : 0;
  in.channel_keys = request.channel_keys.c_str();
  in.state_record = BytesOf(request.state_record);
  in.state_record_signature = BytesOf(request.state_record_signature);
  in.kept_record = BytesOf(request.kept_record);
  in.kept_record_signature = BytesOf(request.kept_record_signature);
  in.copy_sha256 = request.copy_sha256 ? request.copy_sha256->c_str() : nullptr;
  if (request.host_id) {
    std::copy(request.host_id->begin(), request.host_id->end(), in.host_id);
    in.has_host_id = 1;
  }
  in.rollout = request.rollout;
  in.previous_fd = request.previous_fd;
  if (request.previous_signature) {
    in.previous_signature = request.previous_signature->data();
    in.previous_signature_size = request.previous_signature->size();
  }
  in.bad_builds = request.bad_builds.c_str();
  int code = fetch(&call);
  if (code == FERROWICK_FETCH_MISMATCH) {
    *error = "The download module was built for another version of the launcher";
    return false;
  }
  const ferrowick_fetch_out& out = call.out;
  if (out.fetched_whole == 1) answer->copy_refused = Text(out.whole_cause);
  answer->answered = out.answered;
  answer->http_status = out.http_status;
  answer->release_sequence = out.release_sequence;
  answer->release_expires = out.release_expires;
  answer->copy_revoked = out.copy_revoked == 1;
  answer->previous_revoked = out.previous_revoked == 1;
  if (code != FERROWICK_FETCH_OK) {
    TakeFailure(out, answer);
    *error = Text(out.error);
    if (error->empty()) *error = "The download failed";
    return false;
  }
  answer->not_modified = out.not_modified == 1;
  if (out.has_etag == 1) answer->etag = Text(out.etag);
  if (out.has_last_modified == 1) answer->last_modified = Text(out.last_modified);
  if (out.has_signature == 1 && out.signature_size <= sizeof out.signature) {
    answer->signature = std::string(out.signature, out.signature_size);
    answer->signature_timestamp = out.signature_timestamp;
  }
  if (out.has_record == 1) {
    answer->current = out.current == 1;
    answer->record = Bytes(out.record, out.record_size);
    answer->record_signature = Bytes(out.record_signature, out.record_signature_size);
    if (out.copy_sha256[0] != '\0') answer->copy_sha256 = Text(out.copy_sha256);
    if (out.delta[0] != '\0') answer->delta = Text(out.delta);
    answer->held_back = out.held_back == 1;
    answer->previous_current = out.previous_current == 1;
    if (out.has_rollout_bucket == 1) answer->rollout_bucket = out.rollout_bucket;
    answer->rollout_bp = out.rollout_bp;
  }
  return true;
}

}  // namespace ferrowick
