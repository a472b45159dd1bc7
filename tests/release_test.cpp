// Controller version, release metadata and the bundle address, against real
// HTTPS servers for "controller.test" and the gateway host on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "fetch/fetch.hpp"
#include "reg_common.hpp"
#include "reg_common/release_internal.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"

// ---- a memory budget for C++ allocations -----------------------------------
//
// This program's operator new counts the bytes it has handed out and not
// taken back. While a memory::Budget is in force, an allocation that would
// pass it throws std::bad_alloc, as one does when memory has run out; what is
// given back is available again. The C library's allocations (libcurl,
// OpenSSL) are not counted.
namespace memory {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_limit{0};  // 0: none

// The bytes allocated through operator new and not yet deleted.
size_t Live() { return g_live.load(); }

// In force for its lifetime: allocations may take room bytes beyond what is
// allocated when it starts (a start of 0 counts as 1 byte).
class Budget {
 public:
  explicit Budget(size_t room) { g_limit = g_live + std::max<size_t>(room, 1); }
  ~Budget() { g_limit = 0; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
};

// Each block starts with its size, in a header that keeps the alignment new
// promises.
constexpr size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* Allocate(size_t size) {
  size_t limit = g_limit.load();
  if (limit != 0 && g_live.load() + size > limit) throw std::bad_alloc();
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_live += size;
  return static_cast<char*>(block) + kHeader;
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  g_live -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}

}  // namespace memory

void* operator new(size_t size) { return memory::Allocate(size); }
void* operator new[](size_t size) { return memory::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return memory::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}
void operator delete(void* pointer) noexcept { memory::Free(pointer); }
void operator delete[](void* pointer) noexcept { memory::Free(pointer); }
void operator delete(void* pointer, size_t) noexcept { memory::Free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { memory::Free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { memory::Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { memory::Free(pointer); }

namespace {

using nlohmann::json;
using Records = std::vector<std::string>;

const std::string kRed = "\x1b[0;31mERROR:\x1b[0m ";
const std::string kControllerUrl = "https://controller.test";
const std::string kVersionAddress = kControllerUrl + "/edge/v1/version";

// A server that answers every GET of path with status and body.
std::unique_ptr<HttpsServer> Serve(const char* ip, const std::string& host, const std::string& path,
                                   int status, const std::string& body,
                                   const std::string& type = "application/json") {
  auto server = std::make_unique<HttpsServer>(ip, host);
  server->http().Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
  server->Start();
  return server;
}

std::unique_ptr<HttpsServer> Controller(int status, const std::string& body,
                                        const std::string& type = "application/json") {
  return Serve(sandbox::kControllerIp, sandbox::kControllerHost, "/edge/v1/version", status, body,
               type);
}

std::unique_ptr<HttpsServer> Gateway(const std::string& body) {
  return Serve(sandbox::kGatewayIp, sandbox::GatewayHost(), "/core/v2/network-versions", 200, body);
}

// A server that answers every GET of path with bytes of generated filler
// (never held in memory whole), announced by its length or sent in chunks.
std::unique_ptr<HttpsServer> ServeFiller(const char* ip, const std::string& host,
                                         const std::string& path, size_t bytes, bool chunked) {
  auto server = std::make_unique<HttpsServer>(ip, host);
  server->http().Get(path, [=](const httplib::Request&, httplib::Response& res) {
    static const std::string block(64 * 1024, ' ');
    if (!chunked) {
      res.set_content_provider(bytes, "application/json",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
      return;
    }
    res.set_chunked_content_provider(
        "application/json", [bytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= bytes) {
            sink.done();
            return true;
          }
          return sink.write(block.data(), std::min(block.size(), bytes - offset));
        });
  });
  server->Start();
  return server;
}

// Text nested depth levels deep in arrays: "[[...]]".
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A gateway answer whose record is nested depth levels deep in all.
std::string DeepGatewayAnswer(size_t depth) {
  return R"([{"id":1,"jsonNode":)" + Nested(depth - 2) + "}]";
}

// A controller answer with its version, nested depth levels deep in all.
std::string DeepControllerAnswer(size_t depth) {
  return R"({"data":{"version":"v1"},"extra":)" + Nested(depth - 1) + "}";
}

// Limits the address space of the calling process (a child) to what it has
// mapped now and extra bytes more; the child exits with status 125 when it
// cannot. AddressSanitizer reserves terabytes of address space and aborts
// instead of failing an allocation, so a sanitized build runs without the
// limit.
void LimitAddressSpace(size_t extra) {
#if defined(__SANITIZE_ADDRESS__)
  (void)extra;
#else
  std::ifstream status("/proc/self/status");
  size_t mapped_kib = 0;
  for (std::string field; status >> field;)
    if (field == "VmSize:" && status >> mapped_kib) break;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = mapped_kib * 1024 + extra;
  if (mapped_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
#endif
}

constexpr size_t kMiB = size_t{1} << 20;

const std::string kControllerReadDebug =
    "DEBUG:Attempting to access " + kVersionAddress + "\nDEBUG:HTTP Response STATUS CODE: 200\n";
const std::string kUnparsedMetadataRecord = "ERROR:Failed to parse json response from OXA\n";

class ReleaseTest : public testing::Test {
 protected:
  void SetUp() override { records::Capture(); }
};

// ---- answers that could hurt the process ---------------------------------------

// The answer parser against the JSON library's own: the same value for
// every JSON text up to the nesting limit, nothing beyond it or for a text
// that is not JSON.
TEST(ParseAnswer, GivesTheLibrarysValueUpToTheNestingLimit) {
  const std::string kDeepest = Nested(reg_common::kMaxJsonDepth);
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {"[]", true},
      {"  42 ", true},
      {R"("text")", true},
      {"null", true},
      {R"({"n":null,"t":true,"f":false,"i":-7,"u":18446744073709551615,"d":1.5e300,)"
       R"("s":"\u00fc\"[{","a":[{},[],[1,"2",{"3":[]}]],"o":{"k":{"k":{}}}})",
       true},
      {R"({"a":1,"a":2})", true},  // the last of a repeated key
      {kDeepest, true},
      {R"({"a":)" + Nested(reg_common::kMaxJsonDepth - 1) + "}", true},
      {"[" + std::string(5000, '{') + "]", false},
      {R"([")" + std::string(5000, '[') + R"("])", true},  // brackets in a string
      {Nested(reg_common::kMaxJsonDepth + 1), false},
      {R"({"a":)" + Nested(reg_common::kMaxJsonDepth) + "}", false},
      {"[" + kDeepest + "]", false},
      {Nested(75000), false},
      {"", false},
      {"<html></html>", false},
      {"[1] 2", false},
      {"[1,]", false},
      {R"({"a"})", false},
      {"[" + kDeepest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::optional<json> value = reg_common::ParseAnswer(c.text);
    ASSERT_EQ(value.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*value, json::parse(c.text));
    }
  }
}

TEST_F(ReleaseTest, AnswersNestedUpToTheLimitAreRead) {
  auto controller = Controller(200, DeepControllerAnswer(reg_common::kMaxJsonDepth));
  EXPECT_EQ(reg_common::get_yult_controller_version(kControllerUrl), "1");
  auto gateway = Gateway(DeepGatewayAnswer(reg_common::kMaxJsonDepth));
  EXPECT_EQ(reg_common::get_oxa_product_metadata("1.0"),
            json::parse(Nested(reg_common::kMaxJsonDepth - 2)));
}

// Deeper answers are refused as answers that are not JSON, before anything
// recursive runs on them (75,000 levels ended the process with SIGSEGV).
TEST_F(ReleaseTest, AnswersNestedDeeperThanTheLimitAreNotRead) {
  for (size_t depth : {reg_common::kMaxJsonDepth + 1, size_t{5000}, size_t{75000}}) {
    SCOPED_TRACE(depth);
    {
      auto server = Controller(200, DeepControllerAnswer(depth));
      child::Outcome outcome =
          records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kRed + "Unable to parse response from server\n");
      EXPECT_EQ(outcome.err, kControllerReadDebug);
    }
    {
      auto server = Gateway(DeepGatewayAnswer(depth));
      child::Outcome outcome =
          records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, kUnparsedMetadataRecord);
    }
  }
}

// A 2 GiB answer, with its length or in chunks, under a 1 GiB memory limit:
// it is cut off at the cap and refused as an answer that cannot be read
// (without the cap the process ran out of memory and aborted).
TEST_F(ReleaseTest, OversizedAnswersAreNotRead) {
  const size_t kAnswer = size_t{2} << 30;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "in chunks" : "with its length");
    {
      auto server = ServeFiller(sandbox::kControllerIp, sandbox::kControllerHost,
                                "/edge/v1/version", kAnswer, chunked);
      child::Outcome outcome = records::InChild([] {
        LimitAddressSpace(1024 * kMiB);
        reg_common::get_yult_controller_version(kControllerUrl);
      });
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, kRed + "Unable to parse response from server\n");
      EXPECT_EQ(outcome.err, kControllerReadDebug +
                                 "DEBUG:Controller query failed: The answer is longer than "
                                 "4194304 bytes\n");
    }
    {
      auto server = ServeFiller(sandbox::kGatewayIp, sandbox::GatewayHost(),
                                "/core/v2/network-versions", kAnswer, chunked);
      child::Outcome outcome = records::InChild([] {
        LimitAddressSpace(1024 * kMiB);
        reg_common::get_oxa_product_metadata("1.0");
      });
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, kUnparsedMetadataRecord);
    }
  }
}

// A valid answer, start and end around "[],[],..." up to the cap: it takes
// some 15 times its size once parsed.
std::string Filled(const std::string& start, const std::string& end) {
  std::string answer = start + "[]";
  while (answer.size() + 3 + end.size() <= fetch::kMaxAnswerBytes) answer += ",[]";
  return answer + end;
}

// 10,000 pieces, piece(0) to piece(9999), joined.
std::string Repeated(const std::function<std::string(int)>& piece) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += piece(i);
  return text;
}

// The JSON library's destructor allocates, and so ends the process where
// memory has run out; TakeApart frees the same values allocating nothing.
TEST(TakeApart, FreesAValueWithoutAllocating) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"wide array", "[[]" + Repeated([](int) { return ",[]"; }) + "]"},
      {"wide object",
       "{" + Repeated([](int i) { return "\"" + std::to_string(i) + "\":[1],"; }) + "\"end\":{}}"},
      {"deep", Nested(reg_common::kMaxJsonDepth)},
      {"mixed", R"({"a":[1,{"b":["c",{}]}],"d":{"e":null},"f":"g","h":1.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json value = json::parse(c.text);
    child::Outcome destroyed = child::Run([&] {
      memory::Budget none(0);
      value = nullptr;
    });
    EXPECT_EQ(destroyed.status, -SIGABRT);
    size_t before = memory::Live();
    {
      memory::Budget none(0);
      reg_common::TakeApart(value);
    }
    EXPECT_TRUE(value.empty());
    EXPECT_LT(memory::Live(), before);
  }
}

// Running out of memory while an answer is parsed leaves no exception and no
// allocation behind, whenever it happens.
TEST(ParseAnswer, RunningOutOfMemoryGivesNothing) {
  const std::string text = Filled(R"({"data":{"version":"v1"},"extra":[)", "]}");
  for (size_t room : {size_t{0}, size_t{100}, size_t{64} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(room);
    size_t before = memory::Live();
    std::optional<json> value;
    {
      memory::Budget budget(room);
      value = reg_common::ParseAnswer(text);
    }
    EXPECT_FALSE(value.has_value());
    EXPECT_EQ(memory::Live(), before);
  }
}

// An answer within the cap whose value needs more memory than there is.
// Wherever memory runs out, from the first allocation of the operation (room
// for its message is left) to the parse of the answer, the operation ends
// with its message instead of an abort.
TEST_F(ReleaseTest, RunningOutOfMemoryEndsWithTheMessage) {
  std::vector<size_t> rooms;
  for (size_t room = 1024; room <= 16 * kMiB; room *= 4) rooms.push_back(room);
  rooms.push_back(24 * kMiB);  // the transfer completes, the parse fails
  auto controller = Controller(200, Filled(R"({"data":{"version":"v1"},"extra":[)", "]}"));
  auto gateway = Gateway(Filled(R"([{"jsonNode":{"extra":[)", "]}}])"));
  for (size_t room : rooms) {
    SCOPED_TRACE(room);
    child::Outcome outcome = records::InChild([&] {
      memory::Budget budget(room);
      reg_common::get_yult_controller_version(kControllerUrl);
    });
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, kRed + "Unable to parse response from server\n");
    if (room == rooms.back()) {
      EXPECT_EQ(outcome.err, kControllerReadDebug);
    }
    outcome = records::InChild([&] {
      memory::Budget budget(room);
      reg_common::get_oxa_product_metadata("1.0");
    });
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // Where spdlog itself runs out of memory, it says so on standard error.
    EXPECT_NE(outcome.err.find(kUnparsedMetadataRecord), std::string::npos) << outcome.err;
    if (room == rooms.back()) {
      EXPECT_EQ(outcome.err, kUnparsedMetadataRecord);
    }
  }
}

// ---- get_yult_controller_version ---------------------------------------------

TEST(CutVersion, CutsAtLowerCaseV) {
  struct Case {
    const char* reported;
    const char* cut;
  } cases[] = {
      {"v0.27.5", "0.27.5"}, {"v1.2v3", "1.2"}, {"build v2.0", "2.0"},
      {"V9v1", "1"},         {"v", ""},         {"1.2v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    auto cut = reg_common::CutVersion(c.reported);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, c.cut);
  }
  EXPECT_FALSE(reg_common::CutVersion("1.2.3").has_value());
  EXPECT_FALSE(reg_common::CutVersion("V1.2").has_value());
}

TEST_F(ReleaseTest, ControllerVersionIsCut) {
  for (const char* reported : {"v0.27.5", "v1.2v3", "build v2.0"}) {
    SCOPED_TRACE(reported);
    json body = {{"data", {{"version", reported}, {"build", 7}}}};
    auto server = Controller(200, body.dump());
    std::string expected = *reg_common::CutVersion(reported);
    EXPECT_EQ(reg_common::get_yult_controller_version(kControllerUrl), expected);
    EXPECT_EQ(records::Take(),
              (Records{"DEBUG:Attempting to access " + kVersionAddress,
                       "DEBUG:HTTP Response STATUS CODE: 200", "DEBUG:Found version " + expected}));
  }
}

TEST_F(ReleaseTest, ControllerErrorStatusWithJsonStillGivesVersion) {
  auto server = Controller(404, R"({"data":{"version":"v3.1.4"}})");
  EXPECT_EQ(reg_common::get_yult_controller_version(kControllerUrl), "3.1.4");
  EXPECT_EQ(records::Take()[1], "DEBUG:HTTP Response STATUS CODE: 404");
}

TEST_F(ReleaseTest, ControllerAddressIsJoinedAsText) {
  HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"version":"v1"}})", "application/json");
  });
  server.Start();
  EXPECT_EQ(reg_common::get_yult_controller_version("https://controller.test:443/api"), "1");
  ASSERT_EQ(server.requests(), 1);
  EXPECT_EQ(server.Received()[0].target, "/api/edge/v1/version");
}

TEST_F(ReleaseTest, ControllerAnswerThatCannotBeReadIsFatal) {
  struct Case {
    const char* what;
    std::string body;
    const char* type;
  } cases[] = {
      {"empty body", "", "application/json"},
      {"HTML page", "<html><body>Bad gateway</body></html>", "text/html"},
      {"no data", R"({"version":"v1.0"})", "application/json"},
      {"no version", R"({"data":{}})", "application/json"},
      {"data not an object", R"({"data":"v1.0"})", "application/json"},
      {"version not a text", R"({"data":{"version":1.5}})", "application/json"},
      {"version without v", R"({"data":{"version":"1.5"}})", "application/json"},
      {"an array", R"([{"data":{"version":"v1.0"}}])", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Controller(200, c.body, c.type);
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kRed + "Unable to parse response from server\n");
    EXPECT_EQ(outcome.err, "DEBUG:Attempting to access " + kVersionAddress +
                               "\nDEBUG:HTTP Response STATUS CODE: 200\n");
  }
}

// The records of a controller query of address that failed: the address,
// then the cause, which holds fragment.
void ExpectCauseRecord(const std::string& records, const std::string& fragment,
                       const std::string& address = kVersionAddress) {
  const std::string head =
      "DEBUG:Attempting to access " + address + "\nDEBUG:Controller query failed: ";
  EXPECT_EQ(records.rfind(head, 0), 0u) << records;
  EXPECT_NE(records.find(fragment, head.size()), std::string::npos) << records;
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
}

TEST_F(ReleaseTest, ControllerThatCannotBeReachedIsFatal) {
  std::string unreachable = kRed + "Unable to communicate with controller\n";
  {
    SCOPED_TRACE("no listener");
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    ExpectCauseRecord(outcome.err, "Couldn't connect to server");
  }
  {
    SCOPED_TRACE("certificate by another CA");
    certs::CertFields fields;
    fields.common_name = sandbox::kControllerHost;
    fields.dns_names = {sandbox::kControllerHost};
    HttpsServer server(sandbox::kControllerIp, certs::MakeCert(nullptr, fields));
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"version":"v1"}})", "application/json");
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    ExpectCauseRecord(outcome.err, "certificate");
    EXPECT_EQ(server.requests(), 0);
  }
  {
    SCOPED_TRACE("endless redirects");
    HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://controller.test/edge/v1/version");
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    ExpectCauseRecord(outcome.err, "redirect");
  }
  {
    SCOPED_TRACE("body cut off");
    HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("{\"data\"", 7);
                                 return false;
                               });
    });
    server.Start();
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    ExpectCauseRecord(outcome.err, "transfer closed");
  }
  {
    SCOPED_TRACE("address the client refuses");
    child::Outcome outcome =
        records::InChild([] { reg_common::get_yult_controller_version("http://controller.test"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, unreachable);
    ExpectCauseRecord(outcome.err, "\"http\"", "http://controller.test/edge/v1/version");
  }
}

// A proxy that refuses the tunnel, or cannot be reached, and an answer
// coded unasked are named: in the controller query's record (its message
// names no cause) and in the gateway's message.
TEST_F(ReleaseTest, ProxyFailureAndCodedAnswerAreNamedInBothQueries) {
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  const std::string controller_body = R"({"data":{"version":"v1.2"}})";
  const std::string gateway_body = R"([{"jsonNode":{"a":"1"}}])";
  struct Case {
    const char* name;
    const char* proxy;   // https_proxy; "" for none
    const char* coding;  // the answers' Content-Encoding; "" for none
    std::string cause;
  } cases[] = {
      {"a proxy asking for authentication", "http://127.0.0.1:3128", "",
       "The proxy refused the connection to the server: it asks for authentication (HTTP status "
       "407)"},
      {"a proxy whose name does not resolve", "http://no-such-proxy.test:3128", "",
       "The proxy cannot be reached: Could not resolve proxy: no-such-proxy.test"},
      {"answers coded with gzip unasked", "", "gzip",
       "The answer is coded (Content-Encoding: gzip), though only identity was accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer controller(sandbox::kControllerIp, sandbox::kControllerHost);
    HttpsServer gateway(sandbox::kGatewayIp, sandbox::GatewayHost());
    for (auto [server, body] :
         {std::pair{&controller, controller_body}, {&gateway, gateway_body}}) {
      server->http().Get(".*", [body = body, coding = std::string(c.coding)](
                                   const httplib::Request&, httplib::Response& res) {
        if (!coding.empty()) res.set_header("Content-Encoding", coding);
        res.set_content(body, "application/json");
      });
      server->Start();
    }
    auto query = [&c](const std::function<void()>& body) {
      return records::InChild([&] {
        if (c.proxy[0] != '\0') ::setenv("https_proxy", c.proxy, 1);
        body();
      });
    };
    child::Outcome version = query([] { reg_common::get_yult_controller_version(kControllerUrl); });
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.out, kRed + "Unable to communicate with controller\n");
    EXPECT_EQ(version.err, "DEBUG:Attempting to access " + kVersionAddress +
                               "\nDEBUG:Controller query failed: " + c.cause + "\n");
    child::Outcome metadata = query([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(metadata.status, 1);
    EXPECT_EQ(metadata.out, kRed + "Unable to communicate with management gateway " +
                                QV_GATEWAY_BASE_URL + ": " + c.cause + "\n");
    EXPECT_EQ(metadata.err, "");
  }
  EXPECT_EQ(proxy.Requests(),
            (std::vector<std::string>{"CONNECT controller.test:443 HTTP/1.1",
                                      "CONNECT " + sandbox::GatewayHost() + ":443 HTTP/1.1"}));
}

// A controller that sends its answer two bytes a second, for ever: the
// query's overall limit (fetch::kQueryTimeoutSeconds) ends it, with the
// operation's message. This test waits for that limit, about a minute; the
// alarm ends the child should the limit ever be lost, so the test fails
// rather than hangs.
TEST_F(ReleaseTest, TricklingControllerIsCutOffByTheQueryLimit) {
  HttpsServer server(sandbox::kControllerIp, sandbox::kControllerHost);
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return sink.write(" ", 1);
    });
  });
  server.Start();
  child::Outcome outcome = records::InChild([] {
    alarm(fetch::kQueryTimeoutSeconds + 30);
    reg_common::get_yult_controller_version(kControllerUrl);
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kRed + "Unable to communicate with controller\n");
}

// ---- get_oxa_product_metadata ------------------------------------------------

TEST_F(ReleaseTest, MetadataQuerySendsEncodedVersionAndAccept) {
  HttpsServer server(sandbox::kGatewayIp, sandbox::GatewayHost());
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":4,"jsonNode":{"yultBinaryBundleLinuxAMD64":"https://a/b.tgz"}}])",
                    "application/json");
  });
  server.Start();
  std::string version = "1.2 beta&x=y/\xc3\xa9#";
  json metadata = reg_common::get_oxa_product_metadata(version);
  EXPECT_EQ(metadata, json({{"yultBinaryBundleLinuxAMD64", "https://a/b.tgz"}}));
  ASSERT_EQ(server.requests(), 1);
  const HttpsServer::Request& seen = server.Received()[0];
  EXPECT_EQ(seen.path, "/core/v2/network-versions");
  EXPECT_EQ(seen.target, "/core/v2/network-versions?yultVersion=1.2%20beta%26x%3Dy%2F%C3%A9%23");
  EXPECT_EQ(seen.Param("yultVersion"), version);
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(records::Take(), Records{});
}

TEST_F(ReleaseTest, MetadataOfUnexpectedShapeIsFatal) {
  const char* bodies[] = {
      "[]",
      R"([{"jsonNode":{"a":"1"}},{"jsonNode":{"a":"2"}}])",
      R"({"jsonNode":{"a":"1"},"other":2})",
      R"({"jsonNode":{"a":"1"}})",
      R"("text")",
      "42",
      "null",
      "true",
      R"([{"other":{"a":"1"}}])",
      R"(["jsonNode"])",
      "[null]",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto server = Gateway(body);
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Unable to find version in OXA\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(ReleaseTest, MetadataThatIsNotJsonOnlyLeavesTheErrorRecord) {
  for (const char* body : {"<html>gateway error</html>", "", "[{\"jsonNode\":"}) {
    SCOPED_TRACE(body);
    auto server = Gateway(body);
    child::Outcome outcome = child::Run([] {
      records::UseDefault();
      reg_common::get_oxa_product_metadata("1.0");
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "ERROR:root:Failed to parse json response from OXA\n");
  }
}

TEST_F(ReleaseTest, GatewayThatCannotBeReachedIsFatal) {
  std::string prefix =
      kRed + "Unable to communicate with management gateway " + QV_GATEWAY_BASE_URL + ": ";
  {
    SCOPED_TRACE("no listener");
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.rfind(prefix, 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  {
    SCOPED_TRACE("certificate by another CA");
    certs::CertFields fields;
    fields.common_name = sandbox::GatewayHost();
    fields.dns_names = {sandbox::GatewayHost()};
    HttpsServer server(sandbox::kGatewayIp, certs::MakeCert(nullptr, fields));
    server.Start();
    child::Outcome outcome = records::InChild([] { reg_common::get_oxa_product_metadata("1.0"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.rfind(prefix, 0), 0u) << outcome.out;
  }
}

// ---- parse_metadata ------------------------------------------------------------

TEST_F(ReleaseTest, BundleKeyFollowsTheArmFlag) {
  json metadata = {{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"},
                   {"yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
                   {"yultBinaryBundleWindows", "https://x/win.zip"}};
  struct Case {
    bool arm;
    const char* key;
    const char* url;
  } cases[] = {
      {true, "yultBinaryBundleLinuxAMD64", "https://x/arm.tgz"},
      {false, "yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"},
      {false, "yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
      {true, "yultBinaryBundleLinuxARM", "https://x/arm.tgz"},
      {true, "yultBinaryBundleWindows", "https://x/win.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.arm ? " on ARM" : " on x86"));
    EXPECT_EQ(reg_common::parse_metadata(metadata, c.arm, c.key), c.url);
    EXPECT_EQ(records::Take(), Records{std::string("DEBUG:Download URL: ") + c.url});
  }
}

TEST_F(ReleaseTest, MissingBundleKeyIsFatal) {
  struct Case {
    json metadata;
    bool arm;
    const char* key;
  } cases[] = {
      {{{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"}}, true, "yultBinaryBundleLinuxARM"},
      {{{"yultBinaryBundleLinuxAMD64", "https://x/amd64.tgz"}}, true, "yultBinaryBundleLinuxAMD64"},
      {{{"yultBinaryBundleLinuxARM", 5}}, false, "yultBinaryBundleLinuxARM"},
      {json(nullptr), false, "yultBinaryBundleLinuxARM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    child::Outcome outcome =
        records::InChild([&] { reg_common::parse_metadata(c.metadata, c.arm, c.key); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              kRed + "No bundle address in the release metadata under yultBinaryBundleLinuxARM\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// The chain from controller to bundle address, as the front end runs it.
TEST_F(ReleaseTest, ChainGivesTheBundleAddress) {
  auto controller = Controller(200, R"({"data":{"version":"v0.27.5"}})");
  HttpsServer gateway(sandbox::kGatewayIp, sandbox::GatewayHost());
  gateway.http().Get(
      "/core/v2/network-versions", [](const httplib::Request& req, httplib::Response& res) {
        json node = {{"yultBinaryBundleLinuxAMD64",
                      "https://x/" + req.get_param_value("yultVersion") + ".tgz"}};
        res.set_content(json::array({{{"jsonNode", node}}}).dump(), "application/json");
      });
  gateway.Start();
  std::string version = reg_common::get_yult_controller_version(kControllerUrl);
  json metadata = reg_common::get_oxa_product_metadata(version);
  EXPECT_EQ(reg_common::parse_metadata(metadata, false, "yultBinaryBundleLinuxAMD64"),
            "https://x/0.27.5.tgz");
}

}  // namespace
