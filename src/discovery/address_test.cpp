/*
 * Tests the virtual-interface prefix match, the conversion of an interface table into networks,
 * the three-pass address choice and the mask arithmetic of Network::Contains. All of them use
 * hand-built tables, so no live interfaces are read.
 */
#include "discovery/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace discovery {
namespace {

using platform::NetInterface;

// Builds an interface entry that is up and not loopback unless the caller says otherwise.
NetInterface iface(std::string name, std::vector<platform::InterfaceAddress> addrs, bool up = true,
                   bool loopback = false) {
  return NetInterface{.Name = std::move(name), .Up = up, .Loopback = loopback, .Addresses = std::move(addrs)};
}

std::vector<std::string> texts(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

TEST(IsVirtualIface, SkipsTheVirtualPrefixesCaseSensitively) {
  struct Case {
    const char* Name;
    bool isVirtual;
  };
  // tunnel9 counts as virtual because matching is by prefix ("tun"), while Docker0 and WG0 do not
  // because case matters.
  for (auto c : std::initializer_list<Case>{
           {"docker0", true}, {"br-4f2a91", true}, {"veth12ab", true}, {"virbr0", true}, {"tailscale0", true},
           {"tun0", true}, {"utun3", true}, {"wg0", true}, {"zt7nnig26", true}, {"tunnel9", true},
           {"Docker0", false}, {"WG0", false}, {"eth0", false}, {"enp3s0", false}, {"wlan0", false},
           {"bridge0", false}, {"cvlan0", false}, {"", false}}) {
    EXPECT_EQ(isVirtualIface(c.Name), c.isVirtual) << c.Name;
  }
}

TEST(LocalNetworks, KeepsIPv4NetworksOfEligibleInterfacesInInterfaceOrder) {
  std::vector<NetInterface> table = {
      iface("lo", {{"127.0.0.1", 8}, {"::1", 128}}, true, true),
      iface("eth0", {{"192.168.1.5", 24}, {"fe80::1c2b:3ff:fe4d:5e6f", 64}}),
      iface("docker0", {{"172.17.0.1", 16}}),
      iface("wg0", {{"10.8.0.2", 24}}),
      iface("Docker0", {{"10.9.0.1", 16}}),
      iface("eth1", {{"10.1.1.1", 24}}, /*up=*/false),
      iface("eth2", {{"::ffff:10.2.0.1", 120}, {"10.3.0.7", -1}}),
      iface("cvlan0", {{"10.254.0.1", 30}}),
  };

  // Traced: lo is loopback, docker0 and wg0 are virtual and eth1 is down, so all four are skipped,
  // while Docker0 stays because the match is case-sensitive. eth0's link-local IPv6 is not mapped
  // and is dropped. eth2's mapped /120 becomes /24 and its prefix of -1 is dropped. cvlan0 matches
  // no virtual prefix and is kept.
  EXPECT_THAT(texts(localNetworks(table)),
              testing::ElementsAre("192.168.1.5/24", "10.9.0.1/16", "10.2.0.1/24", "10.254.0.1/30"));
}

TEST(LocalNetworks, FailedListingGivesNoNetworks) {
  EXPECT_THAT(localNetworks(core::Result<std::vector<NetInterface>>(core::Fail("no netlink"))), testing::IsEmpty());
}

TEST(BestAddress, ChoosesByTheAddressRules) {
  auto lan = localNetworks(std::vector{iface("eth0", {{"192.168.1.7", 24}})});
  auto twoLans = localNetworks(std::vector{iface("eth0", {{"10.0.0.1", 8}}), iface("eth1", {{"192.168.1.7", 24}})});
  // A prefix of 0 gives a network that contains every IPv4 address, loopback included.
  auto everything = localNetworks(std::vector{iface("eth0", {{"10.0.0.1", 0}})});
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    std::vector<Network> networks;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"routable before link-local", {"169.254.10.2", "192.168.1.20"}, {}, "192.168.1.20"},
           {"link-local when alone", {"169.254.10.2"}, {}, "169.254.10.2"},
           {"never loopback", {"127.0.0.1"}, {}, ""},
           {"never loopback, even inside a network of this computer", {"127.5.0.1", "192.0.2.8"}, everything, "192.0.2.8"},
           {"link-local before loopback", {"127.0.0.1", "169.254.1.1"}, {}, "169.254.1.1"},
           {"never IPv6", {"fe80::1", "2001:db8::5"}, {}, ""},
           {"no candidates", {}, lan, ""},
           {"same subnet although second", {"10.0.0.5", "192.168.1.20"}, lan, "192.168.1.20"},
           {"first in order when no subnet matches", {"10.0.0.5", "172.16.4.4"}, lan, "10.0.0.5"},
           {"network order before candidate order", {"192.168.1.20", "10.0.0.5"}, twoLans, "10.0.0.5"},
           {"mapped IPv6 as IPv4", {"2001:db8::5", "::ffff:192.168.1.20"}, lan, "192.168.1.20"},
           {"mapped link-local", {"::ffff:169.254.3.3"}, {}, "169.254.3.3"},
           {"unparsable text skipped", {"server.local", "192.168.1.300", "10.0.0.5"}, {}, "10.0.0.5"},
       }) {
    EXPECT_EQ(bestAddress(c.candidates, c.networks), c.want) << c.what;
  }
}

TEST(Network, ContainsByMask) {
  Network slash30{0x0AFE0001, 30};  // 10.254.0.1/30
  EXPECT_TRUE(slash30.Contains(0x0AFE0002));
  EXPECT_FALSE(slash30.Contains(0x0AFE0004));
  EXPECT_TRUE((Network{0x0A000001, 0}).Contains(0xC0A80101));
  // A /32 network matches only its own address.
  EXPECT_FALSE((Network{0x0A000001, 32}).Contains(0x0A000002));
}

}  // namespace
}  // namespace discovery
