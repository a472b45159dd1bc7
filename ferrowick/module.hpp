// The download module the launcher loads with dlopen when the copy needs a
// refresh; a C entry so that the launcher needs none of libcurl. The module
// fetches the build, from the repository or a mirror, and decides whether
// it may replace the copy: with release keys, it verifies the signature,
// refuses a downgrade and a signature from the future, and checks the copy
// again on a 304.
//
// The rules of the boundary:
// - One call, ferrowick_fetch_to_fd(call), with one struct. The caller
//   owns the struct and every buffer and descriptor it names; the module
//   keeps none of them past its return, and closes neither descriptor.
// - The first field is version, then size, read before anything else: a
//   call whose version is not FERROWICK_FETCH_VERSION, or whose size is not
//   the module's sizeof(struct ferrowick_fetch_call), is answered
//   FERROWICK_FETCH_MISMATCH, and nothing else of it is read or written.
//   Any change of the struct's fields, their order included, takes a new
//   version.
// - The part in is the caller's, read and never written; the part out is
//   the module's answer, cleared as a whole on entry (every number 0, every
//   text empty), then filled as each return code below says. Texts out are
//   NUL-terminated.
// - Nothing is thrown across the boundary: every exception inside the
//   module becomes FERROWICK_FETCH_FAILED with a description.
//
// This header is where the call's fields are described; the launcher's
// C++ side (fetch_loader.hpp) and the module (module.cpp) refer to it.
#ifndef FERROWICK_MODULE_HPP_
#define FERROWICK_MODULE_HPP_

// The entry point's name, for dlsym. The module's path is in the generated
// ferrowick/module_path.hpp.
#define FERROWICK_FETCH_SYMBOL "ferrowick_fetch_to_fd"

extern "C" {

// The version of struct ferrowick_fetch_call below, and of what its fields
// mean: since 8, the call carries the host id, the rollout mode, the
// previous good copy and the builds recorded bad, and the answer whether
// the host was held back (with its bucket), whether the accepted record
// revokes the copy or the previous copy, and whether it names the previous
// copy, and whether a delta from the copy made the build (delta);
// since 7, the call carries the release record's fields (channel
// keys, the kept records, the copy's SHA-256) and the answer a refusal, a
// stale record, the record's sequence and expiry and every address's cause;
// since 6, the build has a bound on its size and the call a deadline;
// since 5, the caller's fields and the answer are the parts in and
// out; since 4, the build has several addresses (mirrors), the refresh its
// own proxy and trust store and rounds of retries, and the answer says
// which address answered and whether any could be reached; since 3, the
// copy and its kept signature also raise the rollback floor, and are given
// for any fetch. The first layout, which began with its size, had none.
#define FERROWICK_FETCH_VERSION 8UL

// Room for one validator (ETag or Last-Modified) or a failure's description,
// terminating NUL included. A validator that does not fit is reported as
// absent: the next refresh is then a full one.
#define FERROWICK_FETCH_TEXT_SIZE 1024
// Room for a signature file: the largest one fetched
// (fetch::kMaxSignatureFileSize).
#define FERROWICK_FETCH_SIGNATURE_SIZE 4096
// Room for a release record (fetch::kMaxReleaseRecordSize), and for the
// causes of a failed call, one per address.
#define FERROWICK_FETCH_RECORD_SIZE 4096
#define FERROWICK_FETCH_MAX_CAUSES 8
// A SHA-256 in lower-case hexadecimal, terminating NUL included.
#define FERROWICK_FETCH_SHA256_SIZE 65

// The host id's length (base/host_id.hpp), and the rollout modes of
// in.rollout (the settings' rollout = follow, early or late).
#define FERROWICK_FETCH_HOST_ID_SIZE 16
#define FERROWICK_ROLLOUT_FOLLOW 0
#define FERROWICK_ROLLOUT_EARLY 1
#define FERROWICK_ROLLOUT_LATE 2

// A text the caller hands over with its length: a kept record or its
// signature file (null: none).
struct ferrowick_fetch_bytes {
  const char* data;
  unsigned long size;
};

// One address's cause of a failed call: its index in urls and the cause.
struct ferrowick_fetch_cause {
  unsigned long url;
  char cause[FERROWICK_FETCH_TEXT_SIZE];
};

// What the launcher asks.
struct ferrowick_fetch_in {
  // The build's addresses, in the order they are tried: the repository's,
  // then each mirror's (the same path at another origin). One round asks
  // each in turn: an attempt that fails to connect, times out, or is
  // answered 404, 429 or 5xx moves on to the next, and so does a refusal
  // (a signature, a downgrade, a clock check, a release record, a build
  // that is not its record's); any other failure ends the call with it. A round of connection
  // failures, time-outs, 429s and 5xx alone is followed by another while retries remain, after a
  // wait (ferrowick/retry_policy.hpp). The file is emptied before each attempt, the signature file
  // fetched from the build's own address, and every transfer of the call goes over one connection
  // to each server.
  const char* const* urls;
  unsigned long url_count;        // at least 1
  unsigned long validators_from;  // the index in urls of the address the validators are for
  int fd;                         // the open temporary file the build goes to
  // Sent to urls[validators_from] alone, as If-None-Match and
  // If-Modified-Since, unless null (an ETag from one server means nothing
  // to another); a 304 counts from that address only.
  const char* if_none_match;
  const char* if_modified_since;
  // The release keys (base::kReleasePublicKeys). Unless null or empty, the
  // build must come with a signature file (<url>.minisig) that one of them
  // verifies, signed no earlier than the rollback floor
  // (ferrowick/release_policy.hpp: rollback_floor, raised to the kept
  // signature's timestamp when the copy verifies against it) and no more
  // than a day ahead of the clock, and a 304 counts only when the copy
  // still verifies against the signature kept for it; otherwise the build
  // is fetched whole (out.fetched_whole).
  const char* public_keys;
  unsigned long long rollback_floor;  // the last accepted signature's timestamp (0: none)
  int copy_fd;                        // the copy in place, open (-1: none)
  const char* copy_signature;         // the signature file kept for it (null: none)
  unsigned long copy_signature_size;
  // The refresh's own proxy, no_proxy list and CA file (the only
  // certificates trusted); null: the environment's proxy settings and the
  // platform's trust store.
  const char* proxy;
  const char* no_proxy;
  const char* ca_file;
  unsigned long retries;  // rounds after the first (at most 5; more count as 5)
  // The most bytes the build may have (0: the build-time bound,
  // QV_MAX_BUILD_SIZE): a longer announced length is refused before the
  // body, a body without one where it passes the bound, and either is a
  // failure with unreachable 0 (a refusal, not a full disk). The body may
  // not take the file system's last free blocks either: only those left to
  // all (f_bavail), never root's reserve.
  unsigned long long max_size;
  // The seconds the whole call may take (0: no deadline): every transfer
  // ends once they have passed, and no round or wait begins after; the
  // call then fails, unreachable saying whether any address gave an answer
  // to trust before.
  unsigned long deadline;
  // The channel keys (base::kChannelPublicKeys), given only with public
  // keys. Unless null or empty, each address is first asked for the build's
  // release record (<url>.release and its .minisig), verified with them and
  // judged against the sequence floor of the kept records (the state's and
  // the files beside the copy; fetch/release_record.hpp) and the clock; a
  // record naming the copy (copy_sha256, or the SHA-256 of copy_fd) makes
  // the copy current and nothing more is asked; otherwise the build and its
  // signature file are fetched from the same address without validators,
  // and taken only when its length and SHA-256 are the record's. When the
  // record lists a delta from the copy (copy_fd, its SHA-256 as above), the
  // signature file and that delta come first, and the build is made from
  // the delta and the copy, then checked exactly as a whole build; any
  // failure of it fetches the whole build from the same address (delta).
  const char* channel_keys;
  struct ferrowick_fetch_bytes state_record;
  struct ferrowick_fetch_bytes state_record_signature;
  struct ferrowick_fetch_bytes kept_record;
  struct ferrowick_fetch_bytes kept_record_signature;
  const char* copy_sha256;  // the copy's, when the state still describes it (null: hashed)
  // With channel keys, what the host does with an accepted record that
  // does not name the copy (fetch/rollout.hpp): with has_host_id, it takes
  // the record's build only as rollout (FERROWICK_ROLLOUT_*) lets a host of
  // id host_id, or when it has no copy it may run; otherwise it is held
  // back (out.held_back), nothing else asked. A record's revoked lines
  // naming the copy (out.copy_revoked) make it neither current nor a copy
  // to keep. previous_fd (-1: none; only with copy_fd) is the previous good
  // copy, previous_signature the signature file kept for it: a record that
  // names its build (its SHA-256, and with public keys a signature that
  // verifies, the floor not asked: it was accepted before) is taken without
  // a download (out.previous_current). bad_builds, SHA-256 texts each ended
  // by a line feed (null: none), are the builds recorded bad: a record that
  // names one fails the call before the build is asked.
  unsigned char host_id[FERROWICK_FETCH_HOST_ID_SIZE];
  int has_host_id;
  int rollout;
  int previous_fd;
  const char* previous_signature;
  unsigned long previous_signature_size;
  const char* bad_builds;
};

// What the module answers.
struct ferrowick_fetch_out {
  int not_modified;   // 1: the answer was a 304 (only when a validator was sent)
  int fetched_whole;  // 1: a 304 refused, the build fetched whole instead
  char whole_cause[FERROWICK_FETCH_TEXT_SIZE];  // with fetched_whole: why the 304 was refused
  int has_signature;                       // 1: signature holds the build's verified signature file
  unsigned long long signature_timestamp;  // with has_signature: its trusted comment's timestamp
  unsigned long signature_size;
  char signature[FERROWICK_FETCH_SIGNATURE_SIZE];
  // The index in urls of the address that answered (on success the one the
  // build or the 304 came from), or tried last.
  unsigned long answered;
  long http_status;  // its final HTTP status; 0 when none arrived
  // With FAILED: 1 when no address gave an answer to trust, every attempt
  // having failed to connect, timed out, or been answered 429 or 5xx, or
  // the file system being full, so that a copy in place may still be run;
  // 0 for any other failure (a 404, a refused signature or downgrade among
  // them).
  int unreachable;
  int has_etag;  // 1: etag holds the answer's ETag, exactly as sent
  int has_last_modified;
  char etag[FERROWICK_FETCH_TEXT_SIZE];
  char last_modified[FERROWICK_FETCH_TEXT_SIZE];
  char error[FERROWICK_FETCH_TEXT_SIZE];  // the description of a failure, cut to fit
  // With FAILED: 1 when an address refused what it answered (see urls);
  // stale: 1 when no address gave an acceptable release record and one
  // gave an expired one or a replay (error then begins with that cause).
  int refused;
  int stale;
  // With FAILED and public keys: 1 when the copy in place verifies against
  // copy_signature at the call's end, and the call did not find it not to.
  int copy_verifies;
  // Every address's cause, in the order tried (its last one), when a call
  // with several addresses failed.
  unsigned long cause_count;
  struct ferrowick_fetch_cause causes[FERROWICK_FETCH_MAX_CAUSES];
  // With channel keys. current: 1 when the accepted record names the copy
  // (OK; in.fd untouched). has_record: record and record_signature hold the
  // accepted record (OK). release_sequence and release_expires: those of
  // the accepted record, or on failure of the highest kept (0: none).
  // copy_sha256: the SHA-256 of the copy when current, of the build when
  // one was fetched ("" otherwise).
  int current;
  int has_record;
  unsigned long record_size;
  char record[FERROWICK_FETCH_RECORD_SIZE];
  unsigned long record_signature_size;
  char record_signature[FERROWICK_FETCH_SIGNATURE_SIZE];
  long long release_sequence;
  long long release_expires;
  char copy_sha256[FERROWICK_FETCH_SHA256_SIZE];
  // With channel keys and a build fetched (OK, neither current nor
  // not_modified): "used (N of M bytes)" when a delta of N bytes made the
  // build of M, "not used: <cause>" when one listed from the copy failed
  // and the build was fetched whole, "none from the copy" when the record
  // lists none (or there is no copy); "" otherwise.
  char delta[FERROWICK_FETCH_TEXT_SIZE];
  // With channel keys (OK): held_back 1 when the host keeps its copy, the
  // accepted record's build not taken (in.fd untouched; copy_sha256 the
  // copy's), for the rollout or a build the record revokes;
  // previous_current 1 when the record names the previous copy (in.fd
  // untouched; copy_sha256 the record's build). With a rollout line and a
  // host id, has_rollout_bucket 1 and rollout_bucket the host's bucket;
  // rollout_bp the record's basis points (10000 without a rollout line).
  // With OK and FAILED: copy_revoked and previous_revoked 1 when an
  // accepted record revokes the copy or the previous copy.
  int held_back;
  int previous_current;
  int has_rollout_bucket;
  long rollout_bucket;
  long rollout_bp;
  int copy_revoked;
  int previous_revoked;
};

// One fetch: what the launcher asks (in) and what the module answers (out).
struct ferrowick_fetch_call {
  unsigned long version;  // FERROWICK_FETCH_VERSION
  unsigned long size;     // sizeof(struct ferrowick_fetch_call)
  struct ferrowick_fetch_in in;
  struct ferrowick_fetch_out out;
};

// What the call returns, and the answer each leaves in out:
// FERROWICK_FETCH_OK: the build is in in.fd, synced, verified with keys
//   (has_signature, signature, signature_size, signature_timestamp), or
//   not_modified is 1 and in.fd is untouched, or (channel keys) current,
//   held_back or previous_current is 1 and in.fd is untouched; with channel keys has_record is 1;
//   has_etag, etag, has_last_modified and last_modified say what the answer carried.
// FERROWICK_FETCH_FAILED: error holds the description; in.fd holds
//   whatever part arrived; unreachable says whether any address gave an
//   answer to trust.
// FERROWICK_FETCH_MISMATCH: nothing was read or written.
// With OK and FAILED, fetched_whole is 1 when a 304 was refused because
// the copy does not verify against its kept signature (whole_cause says
// why): the build was then fetched whole, unconditionally, and the outcome
// is that fetch's; answered and http_status name the address that answered
// (on failure, the last one tried) and its final status.
#define FERROWICK_FETCH_OK 0
#define FERROWICK_FETCH_FAILED 1    // out.error is set
#define FERROWICK_FETCH_MISMATCH 2  // another version or size: nothing else read or written

// Streams the build from the first of call->in.urls that gives it into
// call->in.fd (see fetch::FetchToFd), checking first that the file system has
// room for the length announced and bounding the body as it arrives
// (in.max_size), within in.deadline, and syncs it, or accepts a 304 when a
// validator was sent. With public keys, fetches the signature file first
// (after the body when validators were sent, as a 304 needs none) and
// verifies the body, hashed as it streams, against it for the file name
// that ends the address; any fault is a refusal, and so is a build signed
// before the floor or more than a day ahead of the clock. With channel keys,
// the address's release record comes first (see in.channel_keys). A 304 for a copy
// that no longer verifies against in.copy_signature writes nothing and fetches
// the build whole. Returns one of the codes above.
int ferrowick_fetch_to_fd(struct ferrowick_fetch_call* call);
using ferrowick_fetch_fn = int (*)(struct ferrowick_fetch_call*);
}

#endif  // FERROWICK_MODULE_HPP_
