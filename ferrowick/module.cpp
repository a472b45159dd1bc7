#include "ferrowick/module.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.hpp"
#include "ferrowick/release_policy.hpp"
#include "fetch/fetch.hpp"
#include "fetch/signature.hpp"

namespace {

static_assert(FERROWICK_FETCH_SIGNATURE_SIZE >= fetch::kMaxSignatureFileSize,
              "the call must hold any signature file fetched");

// Copies text into one of the call's buffers, cut to fit.
void CopyOut(const char* text, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  std::snprintf(out, sizeof out, "%s", text);
}

// Copies a validator into out and returns 1, or returns 0 when there is none
// or it does not fit whole.
int CopyValidator(const std::optional<std::string>& value, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  if (!value || value->size() >= sizeof out) return 0;
  CopyOut(value->c_str(), out);
  return 1;
}

// Sets the call's error to description, its control characters escaped:
// the error crosses as a C string, which a NUL would cut.
int Failed(const std::string& description, ferrowick_fetch_call* call) {
  CopyOut(base::EscapeControls(description).c_str(), call->error);
  return FERROWICK_FETCH_FAILED;
}

// What one fetch of the build brought: the answer and, with keys and a
// body, its verified signature file and the timestamp it was signed at.
struct Build {
  fetch::FetchResult result;
  std::string signature;
  std::int64_t timestamp = 0;
};

// Fetches call->url into call->fd, with the call's validators when
// conditional; with keys (none: releases unsigned), a body must verify
// against its signature file. Returns false with *description set.
bool FetchBuild(const ferrowick_fetch_call* call, const std::vector<fetch::PublicKey>* keys,
                bool conditional, Build* build, std::string* description) {
  fetch::FetchOptions options;
  if (conditional && call->if_none_match)
    options.headers.push_back(std::string("If-None-Match: ") + call->if_none_match);
  if (conditional && call->if_modified_since)
    options.headers.push_back(std::string("If-Modified-Since: ") + call->if_modified_since);
  options.accept_not_modified = !options.headers.empty();
  options.sync = true;

  // The signature file is fetched first, so that a release without one
  // fails before its body moves; a conditional fetch, which a 304 most
  // often answers, fetches it only when a body came.
  const std::string url = call->url;
  const std::string signature_url = url + ".minisig";
  const bool signature_first = keys && !options.accept_not_modified;
  if (signature_first && !fetch::FetchSignatureFile(signature_url, &build->signature, description))
    return false;
  fetch::Blake2bDigest digest;
  if (keys) {
    options.blake2b = &digest;
    // The signature, verified below, proves the body whole.
    options.proven_whole_by_caller = true;
  }

  if (!fetch::FetchToFd(url, call->fd, options, &build->result, description))
    return false;
  if (!keys || build->result.not_modified) return true;
  if (!signature_first && !fetch::FetchSignatureFile(signature_url, &build->signature, description))
    return false;
  return fetch::VerifySignature(build->signature, digest, *keys, fetch::StoredName(url),
                                &build->timestamp, description);
}

// True when the copy in place still verifies against the signature kept for
// it; otherwise false with *description set.
bool CopyVerifies(const ferrowick_fetch_call* call, const std::vector<fetch::PublicKey>& keys,
                  std::string* description) {
  if (call->copy_fd < 0 || !call->copy_signature) {
    *description = "signature: none is kept for the copy";
    return false;
  }
  std::string_view kept(call->copy_signature, call->copy_signature_size);
  std::int64_t timestamp = 0;
  return fetch::VerifyFileSignature(call->copy_fd, kept, keys, fetch::StoredName(call->url),
                                    &timestamp, description);
}

// The timestamp that the trusted comment of signature_file claims for
// file_name, read without checking any signature: only to tell whether
// checking the copy could raise the floor. Nothing when the file or its
// comment is not of their form, which the check would refuse too.
std::optional<std::int64_t> ClaimedTimestamp(std::string_view signature_file,
                                             std::string_view file_name) {
  fetch::Signature signature;
  std::string ignored;
  std::int64_t timestamp = 0;
  if (!fetch::ParseSignature(signature_file, &signature, &ignored) ||
      !fetch::CheckTrustedComment(signature.trusted_comment, file_name, &timestamp, &ignored))
    return std::nullopt;
  return timestamp;
}

// The rollback floor for a build signed at timestamp: the launcher's, raised
// to the timestamp of the signature kept for the copy in place when the copy
// verifies against it, so that the floor outlives a state that was lost.
// The copy is hashed only when its signature would refuse the build.
unsigned long long Floor(const ferrowick_fetch_call* call,
                         const std::vector<fetch::PublicKey>& keys, std::int64_t timestamp) {
  const unsigned long long floor = call->rollback_floor;
  if (call->copy_fd < 0 || !call->copy_signature) return floor;
  const std::string_view kept(call->copy_signature, call->copy_signature_size);
  const std::string name = fetch::StoredName(call->url);
  std::optional<std::int64_t> claimed = ClaimedTimestamp(kept, name);
  if (!claimed || *claimed <= timestamp || *claimed < 0 ||
      static_cast<unsigned long long>(*claimed) <= floor)
    return floor;
  std::int64_t verified = 0;
  std::string ignored;
  if (!fetch::VerifyFileSignature(call->copy_fd, kept, keys, name, &verified, &ignored))
    return floor;
  return std::max(floor, static_cast<unsigned long long>(verified));
}

int Fetch(ferrowick_fetch_call* call) {
  // The keys are parsed once for the call, whole fetch included.
  std::string description;
  std::vector<fetch::PublicKey> parsed;
  const bool signed_releases = call->public_keys && call->public_keys[0] != '\0';
  if (signed_releases && !fetch::ParsePublicKeys(call->public_keys, &parsed, &description))
    return Failed("QV_RELEASE_PUBLIC_KEYS: " + description, call);
  const std::vector<fetch::PublicKey>* keys = signed_releases ? &parsed : nullptr;

  Build build;
  if (!FetchBuild(call, keys, true, &build, &description)) return Failed(description, call);
  if (build.result.not_modified && keys && !CopyVerifies(call, *keys, &description)) {
    // The copy was changed where it lies: nothing was written to fd, and
    // the build is fetched whole instead.
    call->fetched_whole = 1;
    CopyOut(("the copy does not verify against its signature: " + description).c_str(),
            call->whole_cause);
    build = Build();
    if (!FetchBuild(call, keys, false, &build, &description)) return Failed(description, call);
  }
  if (!build.result.not_modified && keys) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!ferrowick::IsAcceptableSigningTime(build.timestamp, Floor(call, *keys, build.timestamp),
                                            now, &description))
      return Failed(description, call);
    std::memcpy(call->signature, build.signature.data(), build.signature.size());
    call->signature_size = build.signature.size();
    call->signature_timestamp = static_cast<unsigned long long>(build.timestamp);
    call->has_signature = 1;
  }
  call->not_modified = build.result.not_modified ? 1 : 0;
  call->has_etag = CopyValidator(build.result.etag, call->etag);
  call->has_last_modified = CopyValidator(build.result.last_modified, call->last_modified);
  return FERROWICK_FETCH_OK;
}

}  // namespace

// Nothing may leave through the C caller: every exception, whatever its
// type, becomes a failure with a description.
extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    ferrowick_fetch_call* call) {
  if (call->version != FERROWICK_FETCH_VERSION) return FERROWICK_FETCH_MISMATCH;
  if (call->size != sizeof(ferrowick_fetch_call)) return FERROWICK_FETCH_MISMATCH;
  call->not_modified = call->fetched_whole = call->has_signature = 0;
  call->has_etag = call->has_last_modified = 0;
  call->signature_timestamp = 0;
  call->signature_size = 0;
  call->whole_cause[0] = call->signature[0] = call->etag[0] = call->last_modified[0] = '\0';
  call->error[0] = '\0';
  try {
    return Fetch(call);
  } catch (const std::exception& e) {
    CopyOut(e.what(), call->error);
  } catch (...) {
    CopyOut("The download failed with an unknown exception", call->error);
  }
  return FERROWICK_FETCH_FAILED;
}
