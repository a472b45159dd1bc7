// Adapter discovery: the pure parts by table, and the operations on real
// veth adapters in the sandbox's network namespace (each peer end lives in a
// second namespace, so only the near end counts as an adapter).
#include "reg_common/adapters_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/records.hpp"
#include "testing/sandbox.hpp"

using reg_common::Adapter;
using reg_common::AdapterAddress;
using Records = std::vector<std::string>;

namespace reg_common {
// These operators sit in the types' own namespace so that GoogleTest's templates find them by
// argument-dependent lookup, also when they compare or print whole vectors.
bool operator==(const AdapterAddress& a, const AdapterAddress& b) {
  return a.ip == b.ip && a.network_prefix == b.network_prefix;
}
// The order of addresses counts here: the same addresses listed in another order make two adapters
// unequal.
bool operator==(const Adapter& a, const Adapter& b) { return a.name == b.name && a.ips == b.ips; }
std::ostream& operator<<(std::ostream& out, const Adapter& a) {
  out << a.name << "{";
  for (const AdapterAddress& ip : a.ips) out << " " << ip.ip << "/" << ip.network_prefix;
  return out << " }";
}
std::ostream& operator<<(std::ostream& out, const AdapterAddress& a) {
  return out << a.ip << "/" << a.network_prefix;
}
}  // namespace reg_common

namespace {

Records Texts() { return records::TakeTexts(); }

const std::string kRed(base::kRedErrorPrefix);

// ---- pure parts -----------------------------------------------------------

TEST(PrefixLength, CountsTheLeadingOneBits) {
  // Masks of 4 and of 16 bytes go through the same call. As examples, 255, 128 gives 8 + 1 = 9,
  // and six bytes of 255 followed by 224 (binary 11100000) give 48 + 3 = 51.
  struct Case {
    std::vector<unsigned char> mask;
    int prefix;
  } cases[] = {
      {{255, 255, 255, 0}, 24},
      {{0, 0, 0, 0}, 0},
      {{255, 255, 255, 255}, 32},
      {{255, 255, 255, 254}, 31},
      {{255, 128, 0, 0}, 9},
      {{128, 0, 0, 0}, 1},
      {{255, 0, 255, 0}, 8},  // not contiguous: the ones after the first zero do not count
      {{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
      {std::vector<unsigned char>(16, 255), 128},
      {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 254}, 127},
      {std::vector<unsigned char>(16, 0), 0},
      {{255, 255, 255, 255, 255, 255, 224, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 51},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_common::PrefixLength(c.mask), c.prefix) << c.prefix;
}

TEST(MergeAdapters, OrdersByIndexWithIpv4First) {
  using reg_common::Interface;
  using reg_common::ListedAddress;
  // The interfaces are out of index order on purpose, so that a result in order shows they were
  // sorted.
  std::vector<Interface> interfaces = {{3, "eth1"}, {1, "lo"}, {2, "eth0"}, {7, "empty"}};
  std::vector<ListedAddress> addresses = {
      {2, "eth0", true, {"2001:db8::2", 64}},
      {1, "lo", false, {"127.0.0.1", 8}},
      {2, "eth0", false, {"192.0.2.2", 24}},
      {2, "eth0:1", false, {"192.0.2.3", 32}},  // a label of eth0
      {0, "vip", false, {"198.51.100.1", 24}},  // a label naming no interface
      {3, "eth1", true, {"fe80::1", 64}},
      {2, "eth0", true, {"fe80::2", 64}},
      {5, "late0", false, {"203.0.113.5", 24}},  // an interface that came after the listing
      {0, "vip", true, {"2001:db8::9", 128}},
      {3, "eth1", false, {"10.0.0.1", 8}},
  };
  std::vector<Adapter> expected = {
      {"lo", {{"127.0.0.1", 8}}},
      {"eth0", {{"192.0.2.2", 24}, {"192.0.2.3", 32}, {"2001:db8::2", 64}, {"fe80::2", 64}}},
      {"eth1", {{"10.0.0.1", 8}, {"fe80::1", 64}}},
      {"late0", {{"203.0.113.5", 24}}},
      {"empty", {}},
      {"vip", {{"198.51.100.1", 24}, {"2001:db8::9", 128}}},
  };
  EXPECT_EQ(reg_common::MergeAdapters(interfaces, addresses), expected);
  EXPECT_EQ(reg_common::MergeAdapters({}, {}), std::vector<Adapter>{});
}

TEST(WithoutLoopback, RemovesOnlyTheExactName) {
  // Both "lo" entries must go, not just the first, while a longer name or other letter case stays.
  // The rest keep their order.
  std::vector<Adapter> all = {{"lo", {}}, {"lo0", {}}, {"LO", {}}, {"eth0", {}}, {"lo", {}}};
  EXPECT_EQ(reg_common::WithoutLoopback(all),
            (std::vector<Adapter>{{"lo0", {}}, {"LO", {}}, {"eth0", {}}}));
}

TEST(CountCheckFailure, AppliesBothLimits) {
  const std::string router =
      "Found more than one Adapter or IP:\nPlease provide the flags -e/b and -i for manual "
      "configuration";
  const std::string tunnel =
      "Found more than one Adapter or IP\nPlease provide the flag -o for manual configuration";
  const Adapter one{"eth0", {{"192.0.2.1", 24}}};
  const Adapter two{"eth0", {{"192.0.2.1", 24}, {"2001:db8::1", 64}}};
  const Adapter three{"eth0", {{"192.0.2.1", 24}, {"2001:db8::1", 64}, {"192.0.2.9", 24}}};
  const Adapter three_v6{"eth0", {{"2001:db8::1", 64}, {"2001:db8::2", 64}, {"fe80::1", 64}}};
  const Adapter none{"eth0", {}};
  // One adapter may hold two addresses but not three, of either family, and two adapters are too
  // many even when neither has an address. An unknown type such as "bridge" is not refused by
  // itself: it only changes the message once a limit is passed, as the "Router" row shows.
  struct Case {
    std::vector<Adapter> adapters;
    std::string reg_type;
    std::string failure;
  } cases[] = {
      {{one}, "router", ""},
      {{two}, "tunnel", ""},
      {{two}, "bridge", ""},
      {{three}, "router", router},
      {{three_v6}, "tunnel", tunnel},
      {{one, one}, "router", router},
      {{one, one}, "tunnel", tunnel},
      {{none, none}, "router", router},
      {{three},
       "Router",
       "Found more than one Adapter or IP\nUnknown registration type Router: expected router or "
       "tunnel"},
      {{}, "router", "No network adapter found besides lo"},
      {{none}, "tunnel", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_common::CountCheckFailure(c.adapters, c.reg_type).value_or(""), c.failure)
        << c.reg_type << " " << c.adapters.size();
}

TEST(AddressMatches, FindsEveryExactMatchInOrder) {
  std::vector<Adapter> adapters = {{"lo", {{"127.0.0.1", 8}}},
                                   {"a0", {{"10.0.0.1", 24}, {"10.0.0.10", 24}}},
                                   {"b0", {{"10.0.0.1", 16}}}};
  using Matches = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(reg_common::AddressMatches(adapters, "10.0.0.1"), (Matches{{1, 0}, {2, 0}}));
  EXPECT_EQ(reg_common::AddressMatches(adapters, "127.0.0.1"), (Matches{{0, 0}}));
  EXPECT_EQ(reg_common::AddressMatches(adapters, "10.0.0"), Matches{});
  EXPECT_EQ(reg_common::AddressMatches(adapters, ""), Matches{});
}

// Each of the four parts takes one to three digits with a value up to 255, so leading zeros pass
// in "001" but "0255" has a digit too many. The row built with an explicit length of 8 keeps its
// zero byte inside the string, which checks that the value is not cut off there.
TEST(IpCheck, AcceptsDottedQuadsOnly) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"001.002.003.004", true},
      {"00.007.099.0", true},
      {"192.0.2.57", true},
      {"192.0.2.57\n", true},  // "$" matches before one final line feed
      {"192.0.2.57\n\n", false},
      {"192.0.2.57\r\n", false},
      {"192.0.2.57\r", false},
      {"192.0.2.57 ", false},
      {" 192.0.2.57", false},
      {"\n192.0.2.57", false},
      {"192.0.2.57\nx", false},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"0255.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.", false},
      {"", false},
      {"\n", false},
      {"a.b.c.d", false},
      {"controller.example.com", false},
      {"::1", false},
      {std::string("1.2.3.4\0", 8), false},
      {"\xd9\xa1.2.3.4", false},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(reg_common::ip_check(c.value), c.valid) << c.value;
}

// ---- real adapters -----------------------------------------------------

int Ip(const std::string& args) { return sandbox::Shell("ip " + args + " >/dev/null"); }

// The second namespace is made once for all these tests, while adapters are made by each test and
// removed after it. Every test therefore starts with lo alone and its standard addresses, which
// the checks on an empty adapter list depend on.
class RealAdapters : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Ip("netns add peerns"), 0); }
  static void TearDownTestSuite() { Ip("netns del peerns"); }

  void SetUp() override { records::Capture(); }
  void TearDown() override {
    // Deleting a veth adapter also removes its addresses and its peer end. Addresses added to lo
    // need their own removal, since lo stays for the next test.
    for (const std::string& name : links_) Ip("link del " + name);
    for (const std::string& address : lo_addresses_) Ip("addr del " + address + " dev lo");
  }

  // A veth adapter `name` with `addresses` (IPv6 ones without duplicate
  // detection), up; its peer end goes to the second namespace.
  void AddAdapter(const std::string& name, const std::vector<std::string>& addresses) {
    // The peers are named p0, p1 and so on by the number of adapters made so far, which keeps them
    // distinct in the second namespace. A failed ASSERT here returns from this helper only; the
    // calling test goes on.
    ASSERT_EQ(Ip("link add " + name + " type veth peer name p" + std::to_string(links_.size()) +
                 " netns peerns"),
              0);
    // Noted before the steps that may still fail, so that TearDown removes the adapter even when
    // one of them does.
    links_.push_back(name);
    // Keeps the kernel from adding a link-local fe80:: address of its own when the adapter comes
    // up, which would upset the address counts and lists expected below. It must therefore come
    // before the link is set up.
    ASSERT_EQ(Ip("link set " + name + " addrgenmode none"), 0);
    for (const std::string& address : addresses) AddAddress(name, address);
    ASSERT_EQ(Ip("link set " + name + " up"), 0);
  }
  void AddAddress(const std::string& name, const std::string& address) {
    // Only an IPv6 address contains a colon. Without nodad it would stay tentative while the
    // kernel looks for duplicates.
    bool v6 = address.find(':') != std::string::npos;
    ASSERT_EQ(Ip("addr add " + address + " dev " + name + (v6 ? " nodad" : "")), 0) << address;
  }
  void AddLoopbackAddress(const std::string& address) {
    ASSERT_EQ(Ip("addr add " + address + " dev lo"), 0);
    lo_addresses_.push_back(address);
  }

  std::vector<std::string> links_;
  std::vector<std::string> lo_addresses_;
};

// Runs a check in a child, its records on standard error.
template <typename Fn>
child::Outcome InChild(Fn check) {
  // A failed check ends its process with status 1, so it runs in a child to leave the test program
  // alive. The outcome then holds the message in out and the records in err.
  return child::Run([&] {
    records::EchoToStderr();
    check();
  });
}

TEST_F(RealAdapters, ListsEveryAdapterButLoInIndexOrder) {
  EXPECT_EQ(reg_common::get_adapter_list(), std::vector<Adapter>{});
  // The name zz0 sorts last but is made first, so its place at the front shows that the index
  // decides and not the name. The addresses mix both families to show that IPv4 is moved ahead.
  AddAdapter("zz0", {"2001:db8:1::5/64", "10.1.0.5/24", "fe80::5/64", "10.1.0.6/32"});
  AddAdapter("aa0", {});
  // A name that merely begins with "lo" must still be listed.
  AddAdapter("lo1", {"10.3.0.1/8"});
  std::vector<Adapter> adapters = reg_common::get_adapter_list();
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].name, "zz0");
  ASSERT_EQ(adapters[0].ips.size(), 4u);
  EXPECT_EQ(adapters[0].ips[0], (AdapterAddress{"10.1.0.5", 24}));
  EXPECT_EQ(adapters[0].ips[1], (AdapterAddress{"10.1.0.6", 32}));
  // The IPv6 addresses follow, in the kernel's order, with no zone.
  std::vector<AdapterAddress> v6(adapters[0].ips.begin() + 2, adapters[0].ips.end());
  EXPECT_TRUE((v6 == std::vector<AdapterAddress>{{"2001:db8:1::5", 64}, {"fe80::5", 64}}) ||
              (v6 == std::vector<AdapterAddress>{{"fe80::5", 64}, {"2001:db8:1::5", 64}}))
      << adapters[0];
  EXPECT_EQ(adapters[1], (Adapter{"aa0", {}}));
  EXPECT_EQ(adapters[2], (Adapter{"lo1", {{"10.3.0.1", 8}}}));
  // Stable between calls.
  EXPECT_EQ(reg_common::get_adapter_list(), adapters);
  // Listing adapters leaves no records, not even across several calls.
  EXPECT_EQ(Texts(), Records{});
}

TEST_F(RealAdapters, LabelledAddressesStayWithTheirAdapter) {
  AddAdapter("a0", {"10.4.0.1/24"});
  // The kernel reports this address under the label a0:vip instead of the plain interface name,
  // yet it must not appear as an adapter of its own.
  ASSERT_EQ(Ip("addr add 10.4.1.1/24 dev a0 label a0:vip"), 0);
  EXPECT_EQ(reg_common::get_adapter_list(),
            (std::vector<Adapter>{{"a0", {{"10.4.0.1", 24}, {"10.4.1.1", 24}}}}));
}

TEST_F(RealAdapters, CountCheckLimits) {
  const std::string router = kRed +
                             "Found more than one Adapter or IP:\n"
                             "Please provide the flags -e/b and -i for manual configuration\n";
  const std::string tunnel = kRed +
                             "Found more than one Adapter or IP\n"
                             "Please provide the flag -o for manual configuration\n";
  // Each call forks anew, so the check sees the adapters as they stand at that moment. The steps
  // below build on each other and their order matters.
  auto check = [](const std::string& reg_type) {
    return InChild([&] { reg_common::adapter_count_check(reg_type); });
  };
  auto expect = [](const child::Outcome& outcome, int status, const std::string& out) {
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");  // no records
  };

  expect(check("router"), 1, kRed + "No network adapter found besides lo\n");
  // An adapter without any address is enough to pass: the check sets no lower limit on addresses.
  AddAdapter("a0", {});
  expect(check("tunnel"), 0, "");
  AddAddress("a0", "10.5.0.1/24");
  AddAddress("a0", "2001:db8:5::1/64");
  // "lo" never counts, whatever it holds.
  AddLoopbackAddress("10.99.0.1/8");
  // Together with a0's two addresses, these would pass the limit if lo were counted.
  AddLoopbackAddress("10.98.0.1/32");
  expect(check("router"), 0, "");
  expect(check("tunnel"), 0, "");
  expect(check("other"), 0, "");
  // The third address on a0 is the one that crosses the limit, now for all three types, each with
  // its own message.
  AddAddress("a0", "10.5.0.2/24");
  expect(check("router"), 1, router);
  expect(check("tunnel"), 1, tunnel);
  expect(check("other"), 1,
         kRed +
             "Found more than one Adapter or IP\n"
             "Unknown registration type other: expected router or tunnel\n");
}

TEST_F(RealAdapters, CountCheckRefusesTwoAdapters) {
  AddAdapter("a0", {"10.6.0.1/24"});
  AddAdapter("b0", {"10.6.1.1/24"});
  // Each adapter has a single address, so it is the number of adapters alone that is refused.
  for (const std::string reg_type : {"router", "tunnel"}) {
    child::Outcome outcome = InChild([&] { reg_common::adapter_count_check(reg_type); });
    EXPECT_EQ(outcome.status, 1);
    // A result of 0 from rfind with start 0 means that the output begins with this text. Only the
    // shared beginning is compared, since the router message goes on with a colon and the tunnel
    // one with a line feed.
    EXPECT_EQ(outcome.out.rfind(kRed + "Found more than one Adapter or IP", 0), 0u) << outcome.out;
  }
}

TEST_F(RealAdapters, WithoutOverrideTakesTheFirstAddressOfTheFirstAdapter) {
  AddAdapter("a0", {"10.7.0.1/24", "2001:db8:7::1/64"});
  AddAdapter("b0", {"10.7.1.1/16"});
  // Although lo comes first by index, this address must not be picked without an override.
  AddLoopbackAddress("10.97.0.1/8");
  using Choice = std::tuple<std::string, std::string, int>;
  // The choice holds the address, the adapter's name and the prefix length, here all from the
  // first entry of a0.
  EXPECT_EQ(reg_common::tunnler_adapter_check(), (Choice{"10.7.0.1", "a0", 24}));
  EXPECT_EQ(Texts(),
            (Records{"Determine Tunnel Adapter", "Using adapter: a0", "Using IP: 10.7.0.1"}));
}

TEST_F(RealAdapters, WithoutOverrideAFirstIpv6AddressIsTaken) {
  // No IPv4 address exists here to come first, so the choice falls on IPv6 instead of failing.
  AddAdapter("v6only", {"2001:db8:8::1/56"});
  using Choice = std::tuple<std::string, std::string, int>;
  // Passing nullopt outright counts as giving no override, like the call without an argument
  // above.
  EXPECT_EQ(reg_common::tunnler_adapter_check(std::nullopt),
            (Choice{"2001:db8:8::1", "v6only", 56}));
}

TEST_F(RealAdapters, WithoutOverrideNothingToChooseIsFatal) {
  child::Outcome outcome = InChild([] { reg_common::tunnler_adapter_check(); });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kRed + "No network adapter found besides lo\n");
  // The records show how far the choice got: with no adapter it ends before one is named, while
  // below it names a0 and then fails for want of an address.
  EXPECT_EQ(outcome.err, "DEBUG:Determine Tunnel Adapter\n");

  AddAdapter("a0", {});
  outcome = InChild([] { reg_common::tunnler_adapter_check(); });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kRed + "Adapter a0 has no IP address\n");
  EXPECT_EQ(outcome.err, "DEBUG:Determine Tunnel Adapter\nDEBUG:Using adapter: a0\n");
}

TEST_F(RealAdapters, OverrideMayNameAnAddressOfLo) {
  // With a0 present there is another adapter to choose, so the results show that an override
  // searches lo too, although the automatic choice passes over it.
  AddAdapter("a0", {"10.9.0.1/24"});
  using Choice = std::tuple<std::string, std::string, int>;
  EXPECT_EQ(reg_common::tunnler_adapter_check("127.0.0.1"), (Choice{"127.0.0.1", "lo", 8}));
  EXPECT_EQ(reg_common::tunnler_adapter_check("::1"), (Choice{"::1", "lo", 128}));
}

TEST_F(RealAdapters, OverrideHeldTwiceTakesTheLaterAdapter) {
  // The same address with prefixes 24 and 16 makes the result tell which adapter was taken.
  AddAdapter("a0", {"10.10.0.1/24"});
  AddAdapter("b0", {"10.10.0.1/16", "2001:db8:10::1/64"});
  using Choice = std::tuple<std::string, std::string, int>;
  EXPECT_EQ(reg_common::tunnler_adapter_check("10.10.0.1"), (Choice{"10.10.0.1", "b0", 16}));
  // Both matches are recorded in adapter order, each one replacing the choice before it, so the
  // last match wins.
  EXPECT_EQ(Texts(), (Records{"Determine Tunnel Adapter", "Using override adapter: a0",
                              "Using override IP: 10.10.0.1", "Using override adapter: b0",
                              "Using override IP: 10.10.0.1"}));
  EXPECT_EQ(reg_common::tunnler_adapter_check("2001:db8:10::1"),
            (Choice{"2001:db8:10::1", "b0", 64}));
}

TEST_F(RealAdapters, OverrideMatchingNothingIsFatal) {
  AddAdapter("a0", {"10.11.0.1/24", "2001:db8:11::1/64"});
  // The override is compared as text, not as an address: a missing last part, a trailing space, a
  // leading zero in "0db8" and a zone suffix each prevent a match, even where the value means an
  // address that a0 holds.
  struct Case {
    std::string value;
  } cases[] = {{"10.11.0"}, {""}, {"10.11.0.1 "}, {"2001:0db8:11::1"}, {"2001:db8:11::1%a0"}};
  for (const Case& c : cases) {
    child::Outcome outcome = InChild([&] { reg_common::tunnler_adapter_check(c.value); });
    EXPECT_EQ(outcome.status, 1);
    // The two spaces before the value belong to the expected message.
    EXPECT_EQ(outcome.out,
              kRed + "Was unable to find a matching adapter with IP:  " + c.value + "\n");
    // No "Using override" record appears, because those are written only for a match.
    EXPECT_EQ(outcome.err, "DEBUG:Determine Tunnel Adapter\n");
  }
}

}  // namespace
