#include "ferrowick/module.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.hpp"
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

int Fetch(ferrowick_fetch_call* call) {
  fetch::FetchOptions options;
  if (call->if_none_match) options.headers.push_back(std::string("If-None-Match: ") + call->if_none_match);
  if (call->if_modified_since)
    options.headers.push_back(std::string("If-Modified-Since: ") + call->if_modified_since);
  options.accept_not_modified = !options.headers.empty();
  options.sync = true;
  std::string description;

  // The signature file is fetched first, so that a release without one
  // fails before its body moves; a conditional fetch, which a 304 most
  // often answers, fetches it only when a body came.
  std::vector<fetch::PublicKey> keys;
  const bool signed_releases = call->public_keys && call->public_keys[0] != '\0';
  if (signed_releases && !fetch::ParsePublicKeys(call->public_keys, &keys, &description))
    return Failed("QV_RELEASE_PUBLIC_KEYS: " + description, call);
  const std::string url = call->url;
  const std::string signature_url = url + ".minisig";
  const std::string file_name = fetch::StoredName(url);
  std::string signature;
  const bool signature_first = signed_releases && !options.accept_not_modified;
  if (signature_first && !fetch::FetchSignatureFile(signature_url, &signature, &description))
    return Failed(description, call);
  fetch::Blake2bDigest digest;
  if (signed_releases) {
    options.blake2b = &digest;
    // The signature, verified below, proves the body whole.
    options.proven_whole_by_caller = true;
  }

  fetch::FetchResult result;
  if (!fetch::FetchToFd(url, call->fd, options, &result, &description))
    return Failed(description, call);
  std::int64_t timestamp = 0;
  if (result.not_modified && signed_releases) {
    std::string_view kept;
    if (call->copy_signature) kept = std::string_view(call->copy_signature, call->copy_signature_size);
    if (call->copy_fd < 0 || !call->copy_signature ||
        !fetch::VerifyFileSignature(call->copy_fd, kept, keys, file_name, &timestamp,
                                    &description)) {
      call->copy_unverified = 1;
      return Failed("the copy does not verify against its signature: " + description, call);
    }
  }
  if (!result.not_modified && signed_releases) {
    if (!signature_first && !fetch::FetchSignatureFile(signature_url, &signature, &description))
      return Failed(description, call);
    if (!fetch::VerifySignature(signature, digest, keys, file_name, &timestamp, &description))
      return Failed(description, call);
    std::memcpy(call->signature, signature.data(), signature.size());
    call->signature_size = signature.size();
    call->signature_timestamp = timestamp;
    call->has_signature = 1;
  }
  call->not_modified = result.not_modified ? 1 : 0;
  call->has_etag = CopyValidator(result.etag, call->etag);
  call->has_last_modified = CopyValidator(result.last_modified, call->last_modified);
  return FERROWICK_FETCH_OK;
}

}  // namespace

// Nothing may leave through the C caller: every exception, whatever its
// type, becomes a failure with a description.
extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    ferrowick_fetch_call* call) {
  if (call->size != sizeof(ferrowick_fetch_call)) return FERROWICK_FETCH_MISMATCH;
  call->not_modified = call->has_etag = call->has_last_modified = 0;
  call->copy_unverified = call->has_signature = 0;
  call->signature_timestamp = 0;
  call->signature_size = 0;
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
