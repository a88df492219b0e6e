// Whose address a request counts for: the PROXY header and X-Forwarded-For of trusted proxies, the key an
// address is counted by, and the limit on guesses per client.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/ClientAddress.h"
#include "server/GuessLimit.h"

namespace korvanta {
namespace {

using Outcome = ProxyHeader::Outcome;
using namespace std::chrono_literals;

boost::asio::ip::address Address(const char* text) {
  return boost::asio::ip::make_address(text);
}

std::string V2(unsigned char version_command, unsigned char family, std::string addresses) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(version_command);
  header += static_cast<char>(family);
  header += static_cast<char>(addresses.size() >> 8);
  header += static_cast<char>(addresses.size() & 0xff);
  return header + addresses;
}

const std::string kV2Ipv4Addresses("\xcb\x00\x71\x05\xc0\x00\x02\x01\xa0\x12\x01\xbb", 12);

struct ProxyCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
  std::size_t length = 0;
  const char* source = nullptr;  // nullptr: no address stated
};

TEST(ProxyHeaderTest, ReadsVersionsOneAndTwo) {
  const std::string v1 = "PROXY TCP4 203.0.113.5 192.0.2.1 41234 8160\r\n";
  const std::string v2 = V2(0x21, 0x11, kV2Ipv4Addresses);
  std::string v6_addresses(36, '\0');
  v6_addresses[0] = '\x20';
  v6_addresses[1] = '\x01';
  v6_addresses[2] = '\x0d';
  v6_addresses[3] = '\xb8';
  v6_addresses[15] = '\x07';
  const ProxyCase cases[] = {
      {"plain request", "GET /v1/index HTTP/1.1\r\n", Outcome::kNone},
      {"plain request after an empty line", "\r\nGET / HTTP/1.1\r\n", Outcome::kNone},
      {"nothing yet", "", Outcome::kNeedMore},
      {"v1 begun", "PROX", Outcome::kNeedMore},
      {"v1 without its end", "PROXY TCP4 203.0.113.5 192.0.2.1 4", Outcome::kNeedMore},
      {"v1 TCP4", v1 + "GET / HTTP/1.1\r\n", Outcome::kRead, v1.size(), "203.0.113.5"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 41234 8160\r\n", Outcome::kRead, 47, "2001:db8::7"},
      // A dual-stack proxy writes an IPv4 client in IPv6: made plain, as version 2 makes it.
      {"v1 TCP6 carrying IPv4", "PROXY TCP6 ::ffff:198.51.100.41 ::ffff:10.0.0.1 5000 8160\r\n",
       Outcome::kRead, 59, "198.51.100.41"},
      {"v1 TCP4 naming IPv4 in IPv6", "PROXY TCP4 ::ffff:198.51.100.41 10.0.0.1 5000 8160\r\n",
       Outcome::kBad},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Outcome::kRead, 15},
      {"v1 TCP4 naming an IPv6 address", "PROXY TCP4 2001:db8::7 192.0.2.1 1 2\r\n", Outcome::kBad},
      {"v1 not an address", "PROXY TCP4 phone 192.0.2.1 1 2\r\n", Outcome::kBad},
      {"v1 missing ports", "PROXY TCP4 203.0.113.5 192.0.2.1\r\n", Outcome::kBad},
      {"v1 longer than allowed", "PROXY TCP4 " + std::string(120, '1'), Outcome::kBad},
      {"v2 begun", v2.substr(0, 10), Outcome::kNeedMore},
      {"v2 addresses still to come", v2.substr(0, 20), Outcome::kNeedMore},
      {"v2 IPv4", v2 + "GET", Outcome::kRead, v2.size(), "203.0.113.5"},
      {"v2 IPv6", V2(0x21, 0x21, v6_addresses), Outcome::kRead, 52, "2001:db8::7"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), Outcome::kRead, 16},
      {"v2 UNIX family", V2(0x21, 0x31, std::string(216, '\0')), Outcome::kRead, 232},
      {"v2 wrong version", V2(0x11, 0x11, kV2Ipv4Addresses), Outcome::kBad},
      {"v2 unknown command", V2(0x22, 0x11, kV2Ipv4Addresses), Outcome::kBad},
      {"v2 IPv4 too short", V2(0x21, 0x11, kV2Ipv4Addresses.substr(0, 8)), Outcome::kBad},
  };
  for (const ProxyCase& test : cases) {
    SCOPED_TRACE(test.name);
    const ProxyHeader header = ProxyHeader::Parse(test.bytes);
    EXPECT_EQ(header.outcome, test.outcome);
    if (test.outcome != Outcome::kRead) continue;
    EXPECT_EQ(header.length, test.length);
    EXPECT_EQ(header.has_source, test.source != nullptr);
    if (test.source != nullptr) {
      EXPECT_EQ(header.source, Address(test.source));
    }
  }
}

TEST(TrustedProxiesTest, AddressesAndNetworks) {
  const TrustedProxies trusted("127.0.0.1, 10.0.0.0/8 2001:db8::/32");
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.0.0.2", false},   {"10.1.2.3", true},        {"11.0.0.1", false},
      {"2001:db8::5", true}, {"2001:db9::5", false}, {"::ffff:10.9.9.9", true},  // IPv4 in IPv6, as a
                                                                                 // dual-stack socket shows it
  };
  for (const auto& [address, contained] : cases)
    EXPECT_EQ(trusted.Contains(Address(address)), contained) << address;
  EXPECT_TRUE(TrustedProxies("").Empty());
  for (const char* wrong : {"10.0.0.0/33", "proxy.local", "10.0.0.1/8x"})
    EXPECT_THROW(TrustedProxies{wrong}, std::invalid_argument) << wrong;
}

TEST(TrustedProxiesTest, TheClientIsTheLastUntrustedHop) {
  const TrustedProxies trusted("127.0.0.1,10.0.0.0/8");
  struct Case {
    const char* hop;
    std::vector<std::string_view> forwarded_for;
    const char* client;
  };
  const Case cases[] = {
      {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      // A client may write anything at the left; only what trusted proxies appended is believed.
      {"127.0.0.1", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {"198.51.100.1, 203.0.113.5, 10.0.0.7"}, "203.0.113.5"},
      {"127.0.0.1", {"198.51.100.1", "203.0.113.5 , 10.0.0.7"}, "203.0.113.5"},  // two headers
      {"127.0.0.1", {"10.0.0.8, 10.0.0.7"}, "10.0.0.8"},                         // all trusted: the leftmost
      {"127.0.0.1", {"phone, 10.0.0.7"}, "10.0.0.7"},                            // not an address: stops
      {"127.0.0.1", {}, "127.0.0.1"},
      {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},  // not a trusted hop: the header says nothing
  };
  for (const Case& test : cases) {
    EXPECT_EQ(trusted.ClientBehind(Address(test.hop), test.forwarded_for), Address(test.client))
        << test.client;
  }
}

// Whom the rules per address count a request for: an IPv4 client, itself; an IPv6 client, its network.
TEST(ClientKeyTest, AnIpv6ClientIsItsNetwork) {
  struct Case {
    const char* client;
    int ipv6_prefix;
    const char* name;  // the key as the guessing lines name it
  };
  const Case cases[] = {
      {"203.0.113.5", 64, "203.0.113.5"},
      {"203.0.113.5", 1, "203.0.113.5"},  // the prefix is for IPv6 alone
      {"::ffff:198.51.100.41", 64, "198.51.100.41"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2ff:1::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2ff:1::1", 61, "2001:db8:1:2f8::/61"},  // a prefix within a group of 16 bits
      {"2001:db8:1:2::1", 128, "2001:db8:1:2::1"},
      {"ffff::1", 1, "8000::/1"},
      {"2001:db8::1", 0, "::/1"},  // held to 1 to 128
      {"2001:db8::1", 200, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " /" + std::to_string(c.ipv6_prefix));
    EXPECT_EQ(KeyOf(Address(c.client), c.ipv6_prefix).Name(), c.name);
  }
  // Two addresses share a key exactly when they share the network.
  const auto same = [](const char* a, const char* b, int prefix) {
    return KeyOf(Address(a), prefix) == KeyOf(Address(b), prefix);
  };
  EXPECT_TRUE(same("2001:db8:1:2::a", "2001:db8:1:2:ffff::b", 64));
  EXPECT_FALSE(same("2001:db8:1:2::a", "2001:db8:1:3::a", 64));
  EXPECT_TRUE(same("2001:db8:1:2::a", "2001:db8:1:3::a", 56));
  EXPECT_FALSE(same("2001:db8:1:2::a", "2001:db8:1:2::b", 128));
  EXPECT_FALSE(same("10.0.0.1", "10.0.0.2", 1));
  EXPECT_TRUE(same("10.0.0.1", "::ffff:10.0.0.1", 64));
  EXPECT_FALSE(same("::", "0.0.0.0", 32));  // an IPv6 network is no IPv4 address
}

TEST(GuessLimitTest, AnAddressIsRefusedOnlyPastItsBurstAndRecoversAtItsRate) {
  GuessLimit limit(3, 60, 64);  // 3 at once, then one a second
  const auto start = GuessLimit::Clock::now();
  const auto phone = Address("203.0.113.5"), other = Address("203.0.113.6");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.Allows(phone, GuessKind::kSignIn, start));
    limit.Failed(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin", start);
  }
  EXPECT_FALSE(limit.Allows(phone, GuessKind::kSignIn, start));
  limit.Refused(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin");
  // Another kind and another address are not touched.
  EXPECT_TRUE(limit.Allows(phone, GuessKind::kCredentials, start));
  EXPECT_TRUE(limit.Allows(other, GuessKind::kSignIn, start));
  // One more failure a second after.
  EXPECT_FALSE(limit.Allows(phone, GuessKind::kSignIn, start + 900ms));
  EXPECT_TRUE(limit.Allows(phone, GuessKind::kSignIn, start + 1s));
  limit.Failed(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin", start + 1s);
  EXPECT_FALSE(limit.Allows(phone, GuessKind::kSignIn, start + 1s));

  const std::vector<GuessLimit::Report> reports = limit.TakeReports(start + 2s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].address, "203.0.113.5");
  EXPECT_EQ(reports[0].route, "/v1/acesso/efetuarlogin");
  EXPECT_EQ(reports[0].failed, 4u);
  EXPECT_EQ(reports[0].refused, 1u);
  EXPECT_TRUE(limit.TakeReports(start + 3s).empty());
  // A full bucket is forgotten; the address starts over with its whole burst.
  (void)limit.TakeReports(start + 10s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.Allows(phone, GuessKind::kSignIn, start + 10s));
    limit.Failed(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin", start + 10s);
  }
  EXPECT_FALSE(limit.Allows(phone, GuessKind::kSignIn, start + 10s));
}

// Sign-ins in flight at once take their tokens when let in: they cannot pass the limit together, and those
// that were no failure give their tokens back.
TEST(GuessLimitTest, GuessesInFlightTakeTheirTokensFirst) {
  GuessLimit limit(3, 1, 64);
  const auto start = GuessLimit::Clock::now();
  const auto phone = Address("203.0.113.5");
  int let_in = 0;
  for (int i = 0; i < 10; ++i) {
    if (!limit.Allows(phone, GuessKind::kSignIn, start)) continue;
    limit.Take(phone, GuessKind::kSignIn, start);
    ++let_in;
  }
  EXPECT_EQ(let_in, 3);
  limit.Settle(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin", false, start);  // signed in
  EXPECT_TRUE(limit.Allows(phone, GuessKind::kSignIn, start));
  limit.Settle(phone, GuessKind::kSignIn, "/v1/acesso/efetuarlogin", true, start);  // refused: kept
  limit.Take(phone, GuessKind::kSignIn, start);
  EXPECT_FALSE(limit.Allows(phone, GuessKind::kSignIn, start));
  const std::vector<GuessLimit::Report> reports = limit.TakeReports(start);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].failed, 1u);
}

TEST(GuessLimitTest, ABurstOfZeroTurnsTheLimitOff) {
  GuessLimit limit(0, 60, 64);
  const auto phone = Address("203.0.113.5");
  for (int i = 0; i < 100; ++i)
    limit.Failed(phone, GuessKind::kCredentials, "/v1/fazenda");
  EXPECT_TRUE(limit.Allows(phone, GuessKind::kCredentials));
  ASSERT_EQ(limit.TakeReports().size(), 1u);  // still reported
}

}  // namespace
}  // namespace korvanta
