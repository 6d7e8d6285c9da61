// Which addresses a public page may send the prefetcher to.
#include <gtest/gtest.h>

#include <string>

#include "platform/net_address.h"

namespace velonix {
namespace {

struct ScopeCase {
  const char* literal;
  AddressScope scope;
};

using enum AddressScope;

constexpr ScopeCase kScopes[] = {
    // IPv4
    {"8.8.8.8", Public},
    {"198.51.100.1", Public},
    {"172.15.255.255", Public},
    {"172.32.0.1", Public},
    {"100.63.255.255", Public},
    {"100.128.0.1", Public},
    {"169.253.1.1", Public},
    {"11.0.0.1", Public},
    {"127.0.0.1", Loopback},
    {"127.255.255.254", Loopback},
    {"10.0.0.1", Private},
    {"10.255.255.255", Private},
    {"172.16.0.1", Private},
    {"172.31.255.255", Private},
    {"192.168.1.1", Private},
    {"100.64.0.1", Private},
    {"100.127.255.255", Private},
    {"169.254.169.254", LinkLocal},
    {"0.0.0.0", Unspecified},
    {"0.1.2.3", Unspecified},
    // IPv6
    {"2001:db8::1", Public},
    {"2606:4700::1111", Public},
    {"::1", Loopback},
    {"[::1]", Loopback},
    {"::", Unspecified},
    {"[::]", Unspecified},
    {"fc00::1", Private},
    {"fd12:3456::1", Private},
    {"fec0::1", Private},
    {"fe80::1", LinkLocal},
    {"fe80::1%eth0", LinkLocal},
    {"[fe80::abcd%25lo]", LinkLocal},
    {"febf::1", LinkLocal},
    {"ff02::1", Public},
    // IPv6 forms of IPv4 addresses take the IPv4 address's scope.
    {"::ffff:127.0.0.1", Loopback},
    {"::FFFF:7f00:1", Loopback},
    {"[::ffff:192.168.1.1]", Private},
    {"::ffff:c0a8:101", Private},
    {"::ffff:169.254.1.1", LinkLocal},
    {"::ffff:0.0.0.0", Unspecified},
    {"::ffff:8.8.8.8", Public},
    {"::127.0.0.1", Loopback},
    {"64:ff9b::10.0.0.1", Private},
    {"64:ff9b::8.8.8.8", Public},
    {"2002:c0a8:101::1", Private},
    {"2002:0808:0808::1", Public},
    // Not literals: nothing is known until the name is resolved.
    {"localhost", Public},
    {"router.lan", Public},
    {"", Public},
    {"192.168.1", Public},
    {"0x7f.0.0.1", Public},
};

TEST(AddressScope, EveryLiteralHasItsScope) {
  for (const auto& c : kScopes) {
    EXPECT_EQ(ScopeOf(c.literal), c.scope) << c.literal;
  }
}

TEST(AddressScope, APublicPageReachesOnlyPublicAddresses) {
  constexpr AddressScope kAll[] = {Public, Private, Loopback, LinkLocal, Unspecified};
  for (AddressScope page : kAll) {
    for (AddressScope target : kAll) {
      const bool expected = target == Public || page != Public;
      EXPECT_EQ(PageMayReach(page, target), expected) << ScopeName(page) << " -> " << ScopeName(target);
    }
  }
  EXPECT_FALSE(PageMayReach(ScopeOf("203.0.113.7"), ScopeOf("192.168.1.1")));
  EXPECT_TRUE(PageMayReach(ScopeOf("192.168.1.20"), ScopeOf("192.168.1.1")));
  EXPECT_TRUE(PageMayReach(ScopeOf("127.0.0.1"), ScopeOf("127.0.0.1")));
}

TEST(AddressScope, NamesForLogs) {
  EXPECT_STREQ(ScopeName(Public), "public");
  EXPECT_STREQ(ScopeName(Private), "private");
  EXPECT_STREQ(ScopeName(Loopback), "loopback");
  EXPECT_STREQ(ScopeName(LinkLocal), "link-local");
  EXPECT_STREQ(ScopeName(Unspecified), "unspecified");
}

}  // namespace
}  // namespace velonix
