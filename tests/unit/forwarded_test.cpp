// Trusted proxy ranges and what a trusted proxy says about the address the client used.
#include "hosts/http/forwarded.h"

#include <gtest/gtest.h>

#include <vector>

namespace agn {
namespace {

TEST(Forwarded, ReadsAddressRanges) {
  struct row {
    std::string text;
    bool valid;
    bool v6;
    // Prefix length in the terms of the resulting family, so an IPv4-mapped range counts from 0 to
    // 32. v6 and bits are not compared for rows that must be rejected.
    unsigned bits;
  };
  // A bare address is a range of one: 32 bits for IPv4, 128 for IPv6. The mapped prefix ::ffff:
  // takes 96 bits, so /104 becomes 104 - 96 = 8, while /95 is refused because it would reach
  // outside the mapped block.
  const row rows[] = {
      {"10.0.0.1", true, false, 32},
      {"10.0.0.0/8", true, false, 8},
      {"0.0.0.0/0", true, false, 0},
      {"::1", true, true, 128},
      {"fd00::/8", true, true, 8},
      {"::ffff:10.0.0.0/104", true, false, 8},  // IPv4-mapped: the IPv4 range
      {"::ffff:10.0.0.1", true, false, 32},
      {"10.0.0.0/33", false, false, 0},
      {"fd00::/129", false, false, 0},
      {"::ffff:10.0.0.0/95", false, false, 0},
      {"10.0.0.0/", false, false, 0},
      {"10.0.0.0/8x", false, false, 0},
      {"10.0.0.0/-1", false, false, 0},
      {"proxy.example", false, false, 0},
      {"", false, false, 0},
      {"[::1]", false, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto range = parse_address_range(r.text);
    ASSERT_EQ(range.has_value(), r.valid);
    // A rejected row ends here, as there is no range to look into.
    if (!range) continue;
    EXPECT_EQ(range->v6, r.v6);
    EXPECT_EQ(range->bits, r.bits);
  }
}

TEST(Forwarded, MatchesPeersAgainstTheRanges) {
  std::vector<address_range> ranges;
  for (const char* text : {"10.1.0.0/16", "192.168.7.9", "fd00:1::/32"}) {
    // Dereferenced without a check, so the texts in this list must be valid ranges.
    ranges.push_back(*parse_address_range(text));
  }
  struct row {
    std::string peer;
    bool trusted;
  };
  const row rows[] = {
      {"10.1.0.0", true},         {"10.1.255.255", true},   {"10.2.0.1", false},
      {"10.0.255.255", false},    {"192.168.7.9", true},    {"192.168.7.8", false},
      {"::ffff:10.1.2.3", true},  // an IPv4 client on an IPv6 socket
      {"::ffff:10.2.2.3", false}, {"fd00:1:ffff::1", true}, {"fd00:2::1", false},
      {"::a01:203", false},  // IPv4-compatible, not mapped: an IPv6 address
      {"not an address", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.peer);
    EXPECT_EQ(address_in_ranges(r.peer, ranges), r.trusted);
  }
  // With no ranges configured, no peer is trusted.
  EXPECT_FALSE(address_in_ranges("10.1.0.1", {}));
  // A zero-length IPv4 prefix covers the IPv4 addresses but does not extend to IPv6.
  const std::vector<address_range> everyone{*parse_address_range("0.0.0.0/0")};
  EXPECT_TRUE(address_in_ranges("203.0.113.5", everyone));
  EXPECT_FALSE(address_in_ranges("2001:db8::1", everyone));
}

// The per-address share's key: an IPv6 host holds a network, not one address.
TEST(Forwarded, CountsAPeerByItsNetwork) {
  struct row {
    std::string a;
    std::string b;
    // Applies to IPv6 addresses; the IPv4 rows keep different addresses apart although they pass
    // 64.
    unsigned v6_prefix;
    bool same;
  };
  // The second network differs from the first in its fourth group, bits 49 to 64, so the two are
  // one peer at /48 and two at /64. 2001:db8::1:0:0:1 has a 1 as its fifth group, whose last bit
  // is bit 80: /80 separates it from 2001:db8::1, and /79 does not, which needs a mask inside a
  // byte.
  const row rows[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 48, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
      {"2001:db8:1:2::1", "2001:db8:1:2::1", 128, true},
      {"2001:db8::1", "2001:db8::1:0:0:1", 80, false},  // the 80th bit differs
      {"2001:db8::1", "2001:db8::1:0:0:1", 79, true},
      {"10.0.0.1", "10.0.0.2", 64, false},  // IPv4: each address its own
      {"10.0.0.1", "::ffff:10.0.0.1", 64, true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", 64, false},
      {"10.0.0.1", "::a00:1", 64, false},  // IPv4-compatible is IPv6
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.a + " " + r.b + " /" + std::to_string(r.v6_prefix));
    const auto a = share_network(r.a, r.v6_prefix);
    const auto b = share_network(r.b, r.v6_prefix);
    // Both must be present before they are dereferenced; otherwise the test stops at this row.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, r.same);
  }
  // A host name has no network, so the result is empty.
  EXPECT_FALSE(share_network("host.example", 64));
}

TEST(Forwarded, TakesTheHostAndPortTheProxySays) {
  using o = std::optional<std::string>;
  // An expected std::nullopt means the proxy did not say it, which is different from an empty
  // string.
  struct row {
    std::string forwarded;
    std::string x_host;
    std::string x_port;
    o host;
    o port;
  };
  // The host keeps its port, and port repeats it: srv.example:8443 gives 8443. Without one,
  // Forwarded falls back on proto=, 443 for https and 80 otherwise, while X-Forwarded-Host alone
  // leaves the port unsaid. X-Forwarded-Port wins over a port in X-Forwarded-Host, so 9443 beats
  // 8443, and it still counts when the host is refused. Ports 0, 65536 and 99999 are out of range.
  // Commas separate elements and semicolons the pairs in one, so the first host= of the first
  // element is taken.
  const row rows[] = {
      // RFC 7239: the first element's host=, token or quoted; the port in it or by proto=.
      {"host=srv.example", "", "", "srv.example", "80"},
      {"host=srv.example:8443", "", "", "srv.example:8443", "8443"},
      {"for=192.0.2.60;proto=https;host=srv.example", "", "", "srv.example", "443"},
      {"Host=\"srv.example:444\";Proto=http", "", "", "srv.example:444", "444"},
      {"host=\"[2001:db8::1]:8443\"", "", "", "[2001:db8::1]:8443", "8443"},
      {"host=\"sr\\v\"", "", "", "srv", "80"},
      {"for=a; host=first.example, host=second.example", "", "", "first.example", "80"},
      {"host=a.example;host=b.example", "", "", "a.example", "80"},
      // A first element without host= leaves it to the X-Forwarded fields.
      {"for=192.0.2.60, host=second.example", "x.example", "", "x.example", std::nullopt},
      // Malformed or hostile: not said.
      {"host=\"srv.example", "", "", std::nullopt, std::nullopt},
      {"host=srv.example:0", "", "", std::nullopt, std::nullopt},
      {"host=srv.example:99999", "", "", std::nullopt, std::nullopt},
      {"host=\"a<b>\"", "", "", std::nullopt, std::nullopt},
      {"host=\"a b\"", "", "", std::nullopt, std::nullopt},
      {"host=\"[not-v6]\"", "", "", std::nullopt, std::nullopt},
      {"host=", "", "", std::nullopt, std::nullopt},
      {"host", "", "", std::nullopt, std::nullopt},
      {"host=a.example junk", "", "", std::nullopt, std::nullopt},
      // As a Host field must be (RFC 3986 host [":" port]), with a host and a usable port.
      {"host=\"u@srv.example\"", "", "", std::nullopt, std::nullopt},
      {"host=srv.example:x", "", "", std::nullopt, std::nullopt},
      {"host=\"srv.example:80:80\"", "", "", std::nullopt, std::nullopt},
      {"host=\"[fe80::1%eth0]\"", "", "", std::nullopt, std::nullopt},
      {"host=\"srv.example/x?y\"", "", "", std::nullopt, std::nullopt},
      {"host=\"srv.example:\"", "", "", std::nullopt, std::nullopt},
      {"host=\":8080\"", "", "", std::nullopt, std::nullopt},
      {"host=\"[v1.a]:8443\"", "", "", "[v1.a]:8443", "8443"},
      {"host=\"srv%2Dx.example\"", "", "", "srv%2Dx.example", "80"},
      // The X-Forwarded fields, the first value of each.
      {"", "pub.example", "443", "pub.example", "443"},
      {"", "pub.example, inner.example", "443, 8080", "pub.example", "443"},
      {"", " pub.example:8443 ", "", "pub.example:8443", "8443"},
      {"", "pub.example:8443", "9443", "pub.example:8443", "9443"},
      {"", "", "443", std::nullopt, "443"},
      {"", "pub.example", "", "pub.example", std::nullopt},
      {"", "pub.example/evil", "https", std::nullopt, std::nullopt},
      {"", "u@pub.example", "", std::nullopt, std::nullopt},
      {"", "pub.example:x", "443", std::nullopt, "443"},
      {"", "\"pub.example\"", "65536", std::nullopt, std::nullopt},
      {"", "", "", std::nullopt, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("Forwarded: " + r.forwarded + " | X-Forwarded-Host: " + r.x_host +
                 " | X-Forwarded-Port: " + r.x_port);
    const forwarded_address got = read_forwarded(r.forwarded, r.x_host, r.x_port);
    // Host and port are checked separately because one can be said without the other.
    EXPECT_EQ(got.host, r.host);
    EXPECT_EQ(got.port, r.port);
  }
}

}  // namespace
}  // namespace agn
