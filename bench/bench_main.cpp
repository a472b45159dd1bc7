// The benchmark driver: enters the test sandbox, makes the data, serves it
// over HTTPS on loopback as the artifact repository, and runs each row's two
// sides as child processes (which share the sandbox), printing both medians
// and their ratio. bench/run.sh builds and starts it:
//   bench_driver [ROW...]        (no rows: all of them; an unknown row is
//                                refused with status 2, as bench/run.sh does)
//   bench_driver --run LINE      runs the shell command LINE with the data
//                                served (to profile one side), then ends
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "bench/data.hpp"
#include "bench/measure.hpp"
#include "reg_common.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"

namespace bench {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr const char* kToolRoute = "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
constexpr const char* kProductFolder = "/opt/quorvane/yult/";
constexpr const char* kCompareFolder = "/opt/quorvane/compare/";

struct Result {
  std::string row;
  std::string what;
  std::string figure;  // ours against theirs, or the figure alone
  std::string ratio;
  std::string target;
  std::string verdict;  // "met", "missed", or "-" for a figure without a target
};

struct Context {
  std::string scratch;
  std::string tool;
  std::string bundle128;
  std::string bundle512;
  std::string tool_sha256;
  std::string bundle128_sha256;
  std::vector<Result> results;
};

double Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Url(const std::string& route) { return QV_ARTIFACT_BASE_URL + route; }

// The values printed through format, a printf format checked as such.
[[gnu::format(printf, 1, 2)]] std::string Fixed(const char* format, ...) {
  char text[64];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// Prints and keeps a row comparing two medians.
void Compare(Context* ctx, const std::string& row, const std::string& what,
             const std::vector<Side>& sides, const std::vector<std::vector<double>>& times,
             std::optional<double> target) {
  double ours = Median(times[0]);
  double theirs = Median(times[1]);
  double ratio = ours / theirs;
  bool met = !target || ratio <= *target;
  const std::string judged =
      target ? Fixed("target <= %.2f: ", *target) + (met ? "met" : "MISSED") : "no target";
  std::printf(
      "row %s  %s\n  %-34s median %s (%zu runs)\n  %-34s median %s (%zu runs)\n"
      "  ratio %.3f, %s\n\n",
      row.c_str(), what.c_str(), sides[0].name.c_str(), Seconds(ours).c_str(), times[0].size(),
      sides[1].name.c_str(), Seconds(theirs).c_str(), times[1].size(), ratio, judged.c_str());
  std::fflush(stdout);
  ctx->results.push_back({row, what, Seconds(ours) + " / " + Seconds(theirs), Fixed("%.3f", ratio),
                          target ? Fixed("<= %.2f", *target) : "-", target ? Verdict(met) : "-"});
}

void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(2);
  }
}

// Row 1: the launcher's fast path, by its own script (inside a mount
// namespace of its own, as it mounts over /opt), in four rounds that swap
// the order of the commands; then row 1s, the same with a small settings
// file in place, which every start reads. Row 1c is for reference: the
// minimal launcher in C++ linked as ferrowick is, against the C one, the
// part of the ratio that the C++ runtime alone takes; it comes with row 1.
// Without without_settings, row 1s alone (bench/run.sh 1s).
void RowFastPath(Context* ctx, bool without_settings) {
  const std::string json = std::string(QV_BENCH_BUILD) + "/launcher_fast_path.json";
  for (const char* settings : {"0", "1"}) {
    if (settings[0] == '0' && !without_settings) continue;
    std::vector<std::vector<double>> times(3);
    for (const char* reversed : {"0", "1", "0", "1"}) {
      ::setenv("QV_BENCH_INSIDE", "1", 1);
      ::setenv("BUILD", QV_BENCH_BUILD, 1);
      ::setenv("RUNS", "750", 1);
      ::setenv("REVERSED", reversed, 1);
      ::setenv("SETTINGS", settings, 1);
      Usage usage = RunChild({"unshare", "--mount", QV_BENCH_FAST_PATH}, false);
      for (const char* name : {"QV_BENCH_INSIDE", "BUILD", "RUNS", "REVERSED", "SETTINGS"})
        ::unsetenv(name);
      if (usage.status != 0) {
        std::fprintf(stderr, "bench: the fast-path script failed\n");
        std::exit(2);
      }
      std::vector<double> ours = ReadTimes(json, "ferrowick (fresh copy)");
      std::vector<double> theirs = ReadTimes(json, "minimal C launcher");
      std::vector<double> cxx = ReadTimes(json, "minimal C++ launcher");
      times[0].insert(times[0].end(), ours.begin(), ours.end());
      times[1].insert(times[1].end(), theirs.begin(), theirs.end());
      times[2].insert(times[2].end(), cxx.begin(), cxx.end());
    }
    std::printf("\n");
    if (settings[0] == '0') {
      Compare(ctx, "1", "ferrowick start with a fresh copy (the tool a copy of /bin/true)",
              {{"ferrowick (fresh copy)", {}}, {"minimal C launcher", {}}}, times, 1.25);
      double floor = Median(times[2]);
      double c_side = Median(times[1]);
      std::printf("  for reference, minimal C++ launcher: median %s, %.3f times the C one\n\n",
                  Seconds(floor).c_str(), floor / c_side);
      ctx->results.push_back(
          {"1c", "for reference: the minimal launcher in C++, linked as ferrowick is",
           Seconds(floor) + " / " + Seconds(c_side), Fixed("%.3f", floor / c_side), "-", "-"});
    } else {
      Compare(ctx, "1s", "the same with a settings file of six lines in place",
              {{"ferrowick (fresh copy)", {}}, {"minimal C launcher", {}}}, times, 1.05);
    }
  }
}

// The tool's ETag, unquoted as artifact repositories send it.
std::string ToolETag(const Context& ctx) { return ctx.tool_sha256.substr(0, 40); }

// The artifact repository serving the data; with announce, the tool and the
// 128 MiB bundle are answered with X-Checksum-Sha256. The tool carries an
// ETag, and a request naming it is answered with a 304. With nodelay, the
// server sets TCP_NODELAY.
std::unique_ptr<HttpsServer> Serve(const Context& ctx, bool announce, bool nodelay = false) {
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server->http().set_tcp_nodelay(nodelay);
  ServeFile(server->http(), kToolRoute, ctx.tool, announce ? ctx.tool_sha256 : "", ToolETag(ctx));
  ServeFile(server->http(), "/bench/bundle128.tar.gz", ctx.bundle128,
            announce ? ctx.bundle128_sha256 : "");
  ServeFile(server->http(), "/bench/bundle512.tar.gz", ctx.bundle512, "");
  server->Start();
  return server;
}

// The comparison side's check of a download when the server announces its
// SHA-256: the same implementation (OpenSSL) over the stored file.
std::string Verified(const std::string& file) {
  return " && openssl dgst -sha256 " + file + " >/dev/null";
}

// Row 2: a start of ferrowick whose copy is missing, so that it fetches the
// 64 MiB tool and runs it, against curl fetching the same file. With
// announce, the server sends X-Checksum-Sha256, which ferrowick checks; the
// other side then checks the file with OpenSSL.
void RowRefresh(Context* ctx, bool announce) {
  std::unique_ptr<HttpsServer> server = Serve(*ctx, announce);
  const std::string copy = std::string(kCompareFolder) + "fwick";
  Side curl = {"curl -sS -o", {"curl", "-sS", "-o", copy, Url(kToolRoute)}};
  if (announce)
    curl = {"curl -sS -o, openssl dgst", {"sh", "-c", CommandLine(curl.argv) + Verified(copy)}};
  std::vector<Side> sides = {{"ferrowick (refresh)", {QV_FERROWICK_PATH}}, curl};
  HyperfineOptions options;
  options.warmup = 2;
  options.runs = 6;
  options.prepare = {"rm", "-f", "/opt/quorvane/.fwick", copy};
  options.json_base = ctx->scratch + "/row2-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, announce ? "2b" : "2",
          announce ? "the same, X-Checksum-Sha256 announced and checked on both sides"
                   : "ferrowick refresh of a 64 MiB tool from the local HTTPS repository",
          sides, times, 1.15);
}

// The sandbox's loopback shaped to rate (tc's token bucket, as "1gbit") while
// it lives; the loopback as it is when rate is null. The bucket holds 256 KiB,
// so that a small answer goes out at once.
class LinkRate {
 public:
  explicit LinkRate(const char* rate) : shaped_(rate != nullptr) {
    if (shaped_ && sandbox::Shell(std::string("tc qdisc add dev lo root tbf rate ") + rate +
                                  " burst 256kb latency 50ms") != 0) {
      std::fprintf(stderr, "bench: tc could not shape the loopback\n");
      std::exit(2);
    }
  }
  ~LinkRate() {
    if (shaped_) sandbox::Shell("tc qdisc del dev lo root");
  }
  LinkRate(const LinkRate&) = delete;
  LinkRate& operator=(const LinkRate&) = delete;

 private:
  bool shaped_;
};

// Row 7: a start of ferrowick whose copy of the 64 MiB tool is a day old
// and unchanged in the repository, so that the refresh is answered with a
// 304, against a start that refreshes it in full (the copy missing). One
// full refresh first leaves the copy and the state; each full run leaves
// them again for the next 304 run. With announce, the full answer carries
// X-Checksum-Sha256, which ferrowick checks. The server sets TCP_NODELAY,
// as an artifact repository's does: without it, the small 304 answer waits
// for the client's delayed acknowledgement (about 40 ms). For reference,
// curl's own conditional GET of the tool: what any client built on libcurl
// pays for the 304 alone. With rate, the same on the loopback shaped to that
// rate, as a link to a repository is: a full refresh then takes what the
// link needs for 64 MiB.
void RowConditionalRefresh(Context* ctx, bool announce, const char* rate = nullptr) {
  std::unique_ptr<HttpsServer> server = Serve(*ctx, announce, true);
  LinkRate link(rate);
  const std::string copy = "/opt/quorvane/.fwick";
  ::unlink(copy.c_str());
  if (RunChild({QV_FERROWICK_PATH}).status != 0) {
    std::fprintf(stderr, "bench: the first refresh failed\n");
    std::exit(2);
  }
  // The 304 side's copy is set back in time, and the state's change time
  // moved along, as a day passing would leave them: setting the time moves
  // the copy's change time, which the launcher would take for a change by
  // someone else and fetch in full.
  const std::string age_copy = "touch -m -d @1000000000 " + copy +
                               " && sed -i \"s/^change-time .*/change-time $(stat -c %.9Z " + copy +
                               ")/\" /opt/quorvane/.fwick.state";
  std::vector<Side> sides = {
      {"ferrowick (304 refresh)", {QV_FERROWICK_PATH}, {"sh", "-c", age_copy}},
      {"ferrowick (full refresh)", {QV_FERROWICK_PATH}, {"rm", "-f", copy}},
      {"curl, conditional GET",
       {"curl", "-sS", "-o", "/dev/null", "-H", "If-None-Match: " + ToolETag(*ctx),
        Url(kToolRoute)},
       {"true"}}};
  HyperfineOptions options;
  options.warmup = 2;
  options.runs = 20;
  options.json_base = ctx->scratch + "/row7-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  if (rate) {
    Compare(ctx, "7l",
            std::string("row 7 with the sandbox's loopback shaped to ") + rate + "/s (tbf)", sides,
            times, 0.1);
    return;
  }
  Compare(ctx, announce ? "7b" : "7",
          announce ? "the same, X-Checksum-Sha256 announced with the full answer and checked"
                   : "ferrowick refresh of an unchanged 64 MiB tool: a 304 against a full refresh",
          sides, times, 0.1);
  if (announce) return;
  double floor = Median(times[2]);
  std::printf("  for reference, %s: median %s, %.3f times the full refresh\n\n",
              sides[2].name.c_str(), Seconds(floor).c_str(), floor / Median(times[1]));
  ctx->results.push_back({"7f", "for reference: curl's conditional GET answered with the 304",
                          Seconds(floor) + " / " + Seconds(Median(times[1])),
                          Fixed("%.3f", floor / Median(times[1])), "-", "-"});
}

// Row 9: a start of the launcher built with the test release keys
// (tests/CMakeLists.txt) whose copy is missing: it fetches the signature
// file and the 64 MiB tool, hashed as it streams, and verifies it; against
// one curl fetching both files, then minisign -V checking the tool.
void RowSignedRefresh(Context* ctx) {
#if defined(QV_BENCH_SIGNED_FERROWICK)
  const std::string keys = QV_BENCH_KEYS_DIR;
  const std::string signature = ctx->scratch + "/fwick.minisig";
  if (sandbox::Shell(std::string(QV_BENCH_MINISIGN) + " -S -W -s " + keys + "/a.sec -m " +
                     ctx->tool + " -x " + signature + " >/dev/null") != 0) {
    std::printf("row 9  skipped: minisign could not sign the tool\n");
    return;
  }
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  ServeFile(server->http(), kToolRoute, ctx->tool, "", ToolETag(*ctx));
  ServeFile(server->http(), std::string(kToolRoute) + ".minisig", signature, "");
  server->Start();
  const std::string copy = std::string(kCompareFolder) + "fwick";
  const std::string line = "curl -sS -o " + copy + " " + Url(kToolRoute) + " -o " + copy +
                           ".minisig " + Url(kToolRoute) + ".minisig && " + QV_BENCH_MINISIGN +
                           " -Vq -p " + keys + "/a.pub -m " + copy;
  std::vector<Side> sides = {{"ferrowick, signed (refresh)", {QV_BENCH_SIGNED_FERROWICK}},
                             {"curl -o, minisign -V", {"sh", "-c", line}}};
  HyperfineOptions options;
  options.warmup = 2;
  options.runs = 6;
  options.prepare = {
      "rm", "-f", "/opt/quorvane/.fwick", "/opt/quorvane/.fwick.state", copy, copy + ".minisig"};
  options.json_base = ctx->scratch + "/row9-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, "9", "signed refresh of the 64 MiB tool: its .minisig, then the tool verified",
          sides, times, 1.15);
#else
  (void)ctx;
  std::printf("row 9  skipped: minisign was not found at configure time (no signed launcher)\n");
#endif
}

// Row 9r: a start of the launcher with channel keys (tests/CMakeLists.txt)
// whose day-old copy of the 64 MiB tool its release record names current
// (the record and its .minisig asked, the kept record, the copy's time and
// the state renewed; the copy's SHA-256 taken from the state), against the
// signed launcher's refresh of the same copy answered with a 304, which
// hashes the copy again to check it against its kept signature (row 7 with
// release keys). One run; both launchers share the copy, each side's state
// put back before each of its runs with the copy's identity of then.
void RowRecordCurrent(Context* ctx) {
#if defined(QV_BENCH_CHANNEL_FERROWICK)
  const std::string keys = QV_BENCH_KEYS_DIR;
  const std::string dir = ctx->scratch + "/release";
  const std::string release_key = "$(tail -n 1 " + keys + "/a.pub)";
  if (sandbox::Shell("mkdir -p " + dir + " && cp " + ctx->tool + " " + dir + "/fwick && " +
                     QV_BENCH_MINISIGN + " -S -W -s " + keys + "/a.sec -m " + dir +
                     "/fwick >/dev/null && " + QV_BENCH_PUBLISH + " --build " + dir +
                     "/fwick --key " + keys + "/d.sec --release-key \"" + release_key +
                     "\" --out " + dir + " >/dev/null") != 0) {
    std::printf("row 9r skipped: the release could not be signed or published\n");
    return;
  }
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server->http().set_tcp_nodelay(true);
  ServeFile(server->http(), kToolRoute, ctx->tool, "", ToolETag(*ctx));
  for (const char* suffix : {".minisig", ".release", ".release.minisig"})
    ServeFile(server->http(), std::string(kToolRoute) + suffix, dir + "/fwick" + suffix, "");
  server->Start();
  const std::string copy = "/opt/quorvane/.fwick";
  const std::string state = "/opt/quorvane/.fwick.state";
  ::unlink(copy.c_str());
  ::unlink(state.c_str());
  // Each launcher's state, taken after a refresh of its own of the same
  // copy; put back, it is given the copy's identity of the moment.
  const std::string signed_state = ctx->scratch + "/signed.state";
  const std::string channel_state = ctx->scratch + "/channel.state";
  if (RunChild({QV_BENCH_SIGNED_FERROWICK}).status != 0 ||
      sandbox::Shell("cp " + state + " " + signed_state + " && touch -m -d @1000000000 " + copy) !=
          0 ||
      RunChild({QV_BENCH_CHANNEL_FERROWICK}).status != 0 ||
      sandbox::Shell("cp " + state + " " + channel_state) != 0) {
    std::fprintf(stderr, "bench: the first refreshes failed\n");
    std::exit(2);
  }
  auto put_back = [&](const std::string& saved) {
    return Argv{"sh", "-c",
                "cp " + saved + " " + state + " && touch -m -d @1000000000 " + copy +
                    " && sed -i \"s/^inode .*/inode $(stat -c %i " + copy +
                    ")/; s/^change-time .*/change-time $(stat -c %.9Z " + copy + ")/\" " + state};
  };
  std::vector<Side> sides = {
      {"ferrowick, channel keys (current)", {QV_BENCH_CHANNEL_FERROWICK}, put_back(channel_state)},
      {"ferrowick, signed (304 refresh)", {QV_BENCH_SIGNED_FERROWICK}, put_back(signed_state)}};
  HyperfineOptions options;
  options.warmup = 2;
  options.runs = 20;
  options.json_base = ctx->scratch + "/row9r-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, "9r",
          "the 64 MiB copy made current by its release record, against the signed 304 refresh",
          sides, times, 1.0);
#else
  (void)ctx;
  std::printf("row 9r skipped: minisign was not found at configure time (no channel launcher)\n");
#endif
}

// The next build of the tool at path, written to next: about 1 % of it
// changed past its first MiB (a 64-byte run in every 6,400 bytes) and 64 KiB
// inserted in its middle, so that it still runs; with seed another change.
void WriteNextBuild(const std::string& path, const std::string& next, std::uint32_t seed) {
  std::string bytes = sandbox::ReadFile(path);
  std::uint32_t x = seed * 2654435761u + 1;
  auto noise = [&x](std::size_t size) {
    std::string run(size, '\0');
    for (char& c : run) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return run;
  };
  for (std::size_t at = kMiB; at + 64 < bytes.size(); at += 6400) bytes.replace(at, 64, noise(64));
  bytes.insert(bytes.size() / 2, noise(64 * 1024));
  sandbox::WriteFile(next, bytes, 0755);
}

// Row 9d: a start of the launcher with channel keys whose day-old copy of
// the 64 MiB tool is the build before the one its release record names,
// which lists a delta from it (ferrowick-publish's, about 1 % of the
// build): the .minisig and the delta fetched, the build made from the copy
// and checked; against the same launcher whose copy is another build, for
// which the record lists none, so that it fetches the build whole. Neither
// has a state, so both hash their 64 MiB copy. With rate, the same on the
// loopback shaped to that rate (row 9dl, target 0.3 of the whole refresh).
void RowDeltaRefresh(Context* ctx, const char* rate) {
#if defined(QV_BENCH_CHANNEL_FERROWICK)
  const std::string keys = QV_BENCH_KEYS_DIR;
  const std::string dir = ctx->scratch + "/delta-release";
  const std::string base = ctx->scratch + "/delta-base";
  const std::string other = ctx->scratch + "/delta-other";
  const std::string release_key = "$(tail -n 1 " + keys + "/a.pub)";
  const std::string publish = std::string(QV_BENCH_MINISIGN) + " -S -W -s " + keys + "/a.sec -m " +
                              dir + "/fwick >/dev/null && " + QV_BENCH_PUBLISH + " --build " + dir +
                              "/fwick --key " + keys + "/d.sec --release-key \"" + release_key +
                              "\" --out " + dir + " >/dev/null";
  if (::access((dir + "/fwick.release").c_str(), F_OK) != 0) {
    // The build before, published first and kept; then the next build with
    // its delta from it (level 19 over 64 MiB: most of a minute).
    WriteNextBuild(ctx->tool, base, 1);
    WriteNextBuild(base, other, 3);
    if (sandbox::Shell("rm -rf " + dir + " && mkdir -p " + dir + " && cp " + base + " " + dir +
                       "/fwick && " + publish) != 0) {
      std::printf("row 9d skipped: the build before could not be published\n");
      return;
    }
    WriteNextBuild(base, dir + "/fwick", 2);
    if (sandbox::Shell(publish) != 0) {
      std::printf("row 9d skipped: the build and its delta could not be published\n");
      return;
    }
  }
  const std::string delta = dir + "/fwick.delta-" + FileSha256(base);
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  server->http().set_tcp_nodelay(true);
  ServeFile(server->http(), kToolRoute, dir + "/fwick", "");
  for (const char* suffix : {".minisig", ".release", ".release.minisig"})
    ServeFile(server->http(), std::string(kToolRoute) + suffix, dir + "/fwick" + suffix, "");
  ServeFile(server->http(), std::string(kToolRoute) + ".delta-" + FileSha256(base), delta, "");
  server->Start();
  LinkRate link(rate);
  // The copy put in place a day old, nothing else of the launcher's beside it.
  auto place = [](const std::string& copy) {
    return Argv{"sh", "-c",
                "rm -f /opt/quorvane/.fwick* && cp " + copy +
                    " /opt/quorvane/.fwick && touch -m -d @1000000000 /opt/quorvane/.fwick"};
  };
  std::vector<Side> sides = {
      {"ferrowick, channel keys (delta)", {QV_BENCH_CHANNEL_FERROWICK}, place(base)},
      {"ferrowick, channel keys (whole)", {QV_BENCH_CHANNEL_FERROWICK}, place(other)}};
  HyperfineOptions options;
  options.warmup = 1;
  options.runs = rate ? 3 : 6;
  options.json_base = ctx->scratch + (rate ? "/row9dl-" : "/row9d-");
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  const std::string sizes = " (delta " + std::to_string(FileSize(delta)) + " of " +
                            std::to_string(FileSize(dir + "/fwick")) + " bytes)";
  if (rate) {
    Compare(
        ctx, "9dl",
        std::string("row 9d with the sandbox's loopback shaped to ") + rate + "/s (tbf)" + sizes,
        sides, times, 0.3);
    return;
  }
  // The peak resident memory of one run of each side: the delta's counts the
  // decoder's buffer (the build's size) and the mapped copy's pages.
  for (const Side& side : sides) {
    RunChild(side.prepare);
    std::printf("  %-34s peak resident %ld KiB\n", side.name.c_str(),
                RunChild(side.argv).max_rss_kib);
  }
  // On loopback the bytes cost little: no target, the figure shows what the
  // delta's own work (decoding, the result's hashes) costs against moving them.
  Compare(
      ctx, "9d",
      "refresh of the 64 MiB tool through a delta from the copy, against the whole build" + sizes,
      sides, times, std::nullopt);
#else
  (void)ctx;
  (void)rate;
  std::printf("row 9d skipped: minisign was not found at configure time (no channel launcher)\n");
#endif
}

// Row 3: download_bundle of the 128 MiB bundle against curl then bsdtar
// extracting the same entry; with announce as in row 2.
void RowBundle(Context* ctx, bool announce) {
  std::unique_ptr<HttpsServer> server = Serve(*ctx, announce);
  const std::string url = Url("/bench/bundle128.tar.gz");
  const std::string copy = std::string(kCompareFolder) + "bundle128.tar.gz";
  std::string line = "curl -sS -o " + copy + " " + url + (announce ? Verified(copy) : "") +
                     " && bsdtar -xf " + copy + " -C " + kCompareFolder + " yult";
  std::vector<Side> sides = {
      {"download_bundle", {QV_BENCH_DOWNLOAD_BUNDLE, url}},
      {announce ? "curl -o, openssl dgst, bsdtar -x" : "curl -o, bsdtar -x", {"sh", "-c", line}}};
  HyperfineOptions options;
  options.warmup = 1;
  options.runs = 5;
  options.prepare = {"rm",
                     "-f",
                     std::string(kProductFolder) + "bundle128.tar.gz",
                     std::string(kProductFolder) + "yult",
                     copy,
                     std::string(kCompareFolder) + "yult"};
  options.json_base = ctx->scratch + "/row3-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, announce ? "3b" : "3",
          announce ? "the same, X-Checksum-Sha256 announced and checked on both sides"
                   : "download_bundle of a 128 MiB gzip bundle",
          sides, times, 1.15);
}

// Row 4: peak memory of download_bundle on the 512 MiB bundle.
void RowBundleMemory(Context* ctx) {
  std::unique_ptr<HttpsServer> server = Serve(*ctx, false);
  const std::string url = Url("/bench/bundle512.tar.gz");
  long peak = 0;
  double seconds = 0;
  for (int run = 0; run < 3; ++run) {
    ::unlink((std::string(kProductFolder) + "bundle512.tar.gz").c_str());
    Usage usage = RunChild({QV_BENCH_DOWNLOAD_BUNDLE, url});
    if (usage.status != 0) {
      std::fprintf(stderr, "bench: download_bundle of the 512 MiB bundle failed\n");
      std::exit(2);
    }
    peak = std::max(peak, usage.max_rss_kib);
    seconds = usage.seconds;
  }
  ::unlink((std::string(kProductFolder) + "bundle512.tar.gz").c_str());
  double mib = static_cast<double>(peak) / 1024;
  bool met = mib <= 64;
  std::printf(
      "row 4  peak memory of download_bundle on a %.0f MiB bundle\n"
      "  peak resident memory %.1f MiB (largest of 3 runs; last took %s)\n"
      "  target <= 64 MiB: %s\n\n",
      static_cast<double>(FileSize(ctx->bundle512)) / kMiB, mib, Seconds(seconds).c_str(),
      met ? "met" : "MISSED");
  ctx->results.push_back({"4", "peak memory of download_bundle on a 512 MiB bundle",
                          Fixed("%.1f MiB", mib), "-", "<= 64 MiB", Verdict(met)});
}

// Row 5: run_cmd capturing 128 MiB on each stream against the shell sending
// both streams to files; then the peak memory of the run_cmd side.
void RowRunCmd(Context* ctx) {
  const size_t bytes = 128 * kMiB;
  const std::string count = std::to_string(bytes);
  const std::string out = ctx->scratch + "/writer.out";
  const std::string err = ctx->scratch + "/writer.err";
  std::vector<Side> sides = {
      {"run_cmd", {QV_BENCH_RUN_CMD, count, QV_BENCH_WRITER, count}},
      {"shell redirection",
       {"sh", "-c", CommandLine({QV_BENCH_WRITER, count}) + " >" + out + " 2>" + err}},
      {"minimal capture in memory", {QV_BENCH_MIN_CAPTURE, count, QV_BENCH_WRITER, count}}};
  HyperfineOptions options;
  options.warmup = 1;
  options.runs = 5;
  options.prepare = {"rm", "-f", out, err};
  options.json_base = ctx->scratch + "/row5-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, "5", "run_cmd of a command writing 128 MiB to each stream", sides, times, 1.5);
  double floor = Median(times[2]);
  std::printf("  for reference, %s: median %s, %.3f times the shell's\n\n", sides[2].name.c_str(),
              Seconds(floor).c_str(), floor / Median(times[1]));
  ctx->results.push_back({"5f", "for reference: a minimal C capture into memory (the floor)",
                          Seconds(floor) + " / " + Seconds(Median(times[1])),
                          Fixed("%.3f", floor / Median(times[1])), "-", "-"});

  long peak = 0;
  for (int run = 0; run < 3; ++run) {
    Usage usage = RunChild(sides[0].argv);
    if (usage.status != 0) {
      std::fprintf(stderr, "bench: run_cmd lost output\n");
      std::exit(2);
    }
    peak = std::max(peak, usage.max_rss_kib);
  }
  double factor = static_cast<double>(peak) * 1024 / static_cast<double>(2 * bytes);
  bool met = factor <= 2.5;
  std::printf(
      "row 5m peak memory of run_cmd capturing 256 MiB in all\n"
      "  peak resident memory %.1f MiB (largest of 3 runs), %.2f times the bytes\n"
      "  target <= 2.5 times: %s\n\n",
      static_cast<double>(peak) / 1024, factor, met ? "met" : "MISSED");
  ctx->results.push_back({"5m", "peak memory of that run_cmd",
                          Fixed("%.1f MiB", static_cast<double>(peak) / 1024),
                          Fixed("%.2f", factor), "<= 2.5x the 256 MiB captured", Verdict(met)});
}

// Row 5l: run_cmd capturing 800 MiB on standard output under a 2 GiB
// address-space limit (prlimit), where growing the capture eightfold past
// 512 MiB is refused, against the same capture without a limit.
void RowRunCmdLimited(Context* ctx) {
  const size_t bytes = 800 * kMiB;
  const std::string count = std::to_string(bytes);
  const Argv capture = {QV_BENCH_RUN_CMD, count + ",0", "head", "-c", count, "/dev/zero"};
  Argv limited = {"prlimit", "--as=" + std::to_string(2048 * kMiB)};
  limited.insert(limited.end(), capture.begin(), capture.end());
  std::vector<Side> sides = {{"run_cmd under the limit", limited},
                             {"run_cmd without a limit", capture}};
  HyperfineOptions options;
  options.warmup = 1;
  options.runs = 3;
  options.json_base = ctx->scratch + "/row5l-";
  std::vector<std::vector<double>> times = Hyperfine(sides, options);
  Compare(ctx, "5l", "run_cmd capturing 800 MiB under a 2 GiB address-space limit", sides, times,
          1.5);
}

// Row 6: check_host on a port that refuses, timed in this process.
void RowCheckHost(Context* ctx) {
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    double started = Now();
    bool up = reg_common::check_host("127.0.0.1", "9");
    times.push_back(Now() - started);
    if (up) {
      std::fprintf(stderr, "bench: port 9 accepted a connection\n");
      std::exit(2);
    }
  }
  double median = Median(times);
  double worst = *std::max_element(times.begin(), times.end());
  bool met = worst <= 2.05;
  std::printf(
      "row 6  check_host on a refused port\n"
      "  median %s, slowest %s of 3 runs (the two pauses: 2.000 s)\n"
      "  target <= 2.05 s: %s\n\n",
      Seconds(median).c_str(), Seconds(worst).c_str(), met ? "met" : "MISSED");
  ctx->results.push_back({"6", "check_host on a refused port", Seconds(median),
                          Fixed("%.3f", median / 2.0), "<= 2.05 s", Verdict(met)});
}

// A route that answers with a chunk of bytes every second, count chunks in
// all, and stops when the client goes.
void Trickle(httplib::Server& server, const std::string& route, size_t bytes, int count) {
  server.Get(route, [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [=](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= bytes * static_cast<size_t>(count)) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string chunk(bytes, '#');
                                       if (!sink.write(chunk.data(), chunk.size())) return false;
                                       std::this_thread::sleep_for(std::chrono::seconds(1));
                                       return true;
                                     });
  });
}

struct Held {
  std::string what;
  std::function<void()> body;  // runs in a child, its output to a file
  std::string expected;        // the child's whole output
};

struct Ended {
  double seconds = 0;  // from the start of the row
  int status = -1;
  std::string output;
};

// Row 8: how long servers that trickle hold the library's JSON query and the
// launcher, against a slow but steady link: the time limits of
// fetch/fetch.hpp at work, which no test can wait for. The three run at
// once, each in a child.
void RowTrickle(Context* ctx) {
  HttpsServer controller(sandbox::kControllerIp, sandbox::kControllerHost);
  Trickle(controller.http(), "/edge/v1/version", 2, 1000);
  controller.Start();
  HttpsServer repository(sandbox::kArtifactIp, sandbox::ArtifactHost());
  Trickle(repository.http(), kToolRoute, 2, 1000);
  Trickle(repository.http(), "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh", 2048,
          130);
  repository.Start();
  ::unlink("/opt/quorvane/.fwick");
  std::vector<Held> held = {
      {"get_yult_controller_version, 2 bytes a second",
       [] { reg_common::get_yult_controller_version("https://controller.test"); },
       "\x1b[0;31mERROR:\x1b[0m Unable to communicate with controller\n"},
      {"ferrowick refresh, 2 bytes a second",
       [] {
         ::execl(QV_FERROWICK_PATH, QV_FERROWICK_PATH, static_cast<char*>(nullptr));
         std::_Exit(127);
       },
       // The child's standard error goes to the same file: the cause comes
       // between the two lines.
       "Downloading latest version before executing\n"
       "ferrowick: refresh failed: Operation too slow. Less than 1024 bytes/sec transferred the "
       "last 120 seconds\nError: Unable to download binaries: \n"},
      {"download_qvhelp, 2 KiB a second for 130 s", [] { reg_common::download_qvhelp(); },
       "Downloading latest qvhelp\n\n\n"},
  };
  std::vector<pid_t> pids;
  double started = Now();
  for (size_t i = 0; i < held.size(); ++i) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(2);
    }
    if (pid == 0) {
      std::string path = ctx->scratch + "/row7-" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(126);
      held[i].body();
      std::fflush(nullptr);
      std::_Exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<Ended> ended(held.size());
  for (size_t left = held.size(); left > 0; --left) {
    int status = 0;
    pid_t pid = ::wait(&status);
    if (pid < 0) {
      std::perror("wait");
      std::exit(2);
    }
    size_t i = static_cast<size_t>(std::find(pids.begin(), pids.end(), pid) - pids.begin());
    if (i == pids.size()) continue;
    ended[i].seconds = Now() - started;
    ended[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    ended[i].output = sandbox::ReadFile(ctx->scratch + "/row7-" + std::to_string(i));
  }
  std::printf("row 8  how long a trickling server holds a query and a refresh\n");
  for (size_t i = 0; i < held.size(); ++i) {
    bool as_expected = ended[i].output == held[i].expected;
    std::printf("  %-44s %s, exit status %d, output %s\n", held[i].what.c_str(),
                Seconds(ended[i].seconds).c_str(), ended[i].status,
                as_expected ? "as expected" : "UNEXPECTED:");
    if (!as_expected) std::printf("%s\n", ended[i].output.c_str());
  }
  std::printf("  limits: query 60 s in all; a transfer under 1 KiB/s for 120 s fails\n\n");
  const char* targets[] = {"<= 65 s", "<= 130 s", "> 120 s, succeeds"};
  bool met[] = {ended[0].seconds <= 65, ended[1].seconds <= 130,
                ended[2].seconds > 120 && ended[2].status == 0};
  for (size_t i = 0; i < held.size(); ++i)
    ctx->results.push_back({"8", held[i].what, Seconds(ended[i].seconds), "-", targets[i],
                            Verdict(met[i] && ended[i].output == held[i].expected)});
}

void PrintTable(const Context& ctx) {
  std::printf(
      "| row | what | ours / theirs (medians) | ratio | target | |\n"
      "| --- | --- | --- | --- | --- | --- |\n");
  for (const Result& r : ctx.results)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.row.c_str(), r.what.c_str(),
                r.figure.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
}

void MakeData(Context* ctx) {
  double started = Now();
  ctx->scratch = sandbox::Scratch();
  ctx->tool = ctx->scratch + "/fwick";
  ctx->bundle128 = ctx->scratch + "/bundle128.tar.gz";
  ctx->bundle512 = ctx->scratch + "/bundle512.tar.gz";
  WriteTool(ctx->tool, 64 * kMiB);
  WriteBundle(ctx->bundle128, 128 * kMiB);
  WriteBundle(ctx->bundle512, 512 * kMiB);
  MakeFolder(kProductFolder);
  MakeFolder(kCompareFolder);
  std::printf("data made in %s: tool %.1f MiB, bundles %.1f and %.1f MiB\n\n",
              Seconds(Now() - started).c_str(), static_cast<double>(FileSize(ctx->tool)) / kMiB,
              static_cast<double>(FileSize(ctx->bundle128)) / kMiB,
              static_cast<double>(FileSize(ctx->bundle512)) / kMiB);
}

// The rows that can be named: 1s, 5l, 7l and 9r run alone what rows 1, 5, 7
// and 9 also run; bench/run.sh checks its arguments against the same list.
constexpr const char* kRows[] = {"1", "1s", "2", "3", "4",  "5",  "5l", "6",
                                 "7", "7l", "8", "9", "9r", "9d", "9dl"};

bool KnownRow(const std::string& row) {
  return std::find(std::begin(kRows), std::end(kRows), row) != std::end(kRows);
}

void ClearEnvironment() {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
        "NO_PROXY", "QV_PORT_BYPASS", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::string run_line;
  if (argc == 3 && std::string(argv[1]) == "--run") run_line = argv[2];
  std::set<std::string> rows(argv + 1, argv + argc);
  auto wanted = [&rows](const char* row) { return rows.empty() || rows.count(row) > 0; };
  for (const std::string& row : rows) {
    if (!run_line.empty() || KnownRow(row)) continue;
    std::fprintf(stderr, "bench_driver: no row \"%s\"\n", row.c_str());
    return 2;
  }
  ClearEnvironment();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sandbox::Enter();

  Context ctx;
  MakeData(&ctx);
  ctx.tool_sha256 = FileSha256(ctx.tool);
  ctx.bundle128_sha256 = FileSha256(ctx.bundle128);
  if (!run_line.empty()) {
    std::unique_ptr<HttpsServer> server = Serve(ctx, false, true);
    return sandbox::Shell(run_line);
  }

  if (wanted("1") || wanted("1s")) RowFastPath(&ctx, wanted("1"));
  if (wanted("2")) {
    RowRefresh(&ctx, false);
    RowRefresh(&ctx, true);
  }
  if (wanted("3")) {
    RowBundle(&ctx, false);
    RowBundle(&ctx, true);
  }
  if (wanted("4")) RowBundleMemory(&ctx);
  if (wanted("5")) RowRunCmd(&ctx);
  if (wanted("5") || wanted("5l")) RowRunCmdLimited(&ctx);
  if (wanted("6")) RowCheckHost(&ctx);
  if (wanted("7")) {
    RowConditionalRefresh(&ctx, false);
    RowConditionalRefresh(&ctx, true);
  }
  if (wanted("7") || wanted("7l")) RowConditionalRefresh(&ctx, false, "1gbit");
  if (wanted("8")) RowTrickle(&ctx);
  if (wanted("9")) RowSignedRefresh(&ctx);
  if (wanted("9") || wanted("9r")) RowRecordCurrent(&ctx);
  if (wanted("9") || wanted("9d")) RowDeltaRefresh(&ctx, nullptr);
  if (wanted("9") || wanted("9d") || wanted("9dl")) RowDeltaRefresh(&ctx, "100mbit");
  PrintTable(ctx);
  return 0;
}
