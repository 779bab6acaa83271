// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network: the fingerprint's stored form, a dump that carries one, the matching
// and ranking rules, and the automatic-switch setting beside the catalogue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "catalogue/Catalogue.h"
#include "catalogue/Status.h"
#include "catalogue/Where.h"

namespace {

using namespace testsupport;
using netsh::Fingerprint;
using netsh::IpAddress;
using netsh::IpPrefix;
using netsh::LinkFingerprint;

// Builds one link from text. Subnet, gateway and DHCP server go through the library's own parsers,
// which return optionals, so text that does not parse leaves its field unset and the test is not
// told. The SSID is an optional string, which keeps "no SSID" apart from an SSID that is empty.
LinkFingerprint link(std::string interface, std::string subnet, std::string gateway,
                     std::string lladdr = "", std::optional<std::string> ssid = std::nullopt,
                     std::string dhcp = "") {
  LinkFingerprint l;
  l.interface = std::move(interface);
  l.subnet = IpPrefix::parse(subnet);
  l.gateway = IpAddress::parse(gateway);
  l.lladdr = std::move(lladdr);
  l.ssid = std::move(ssid);
  l.dhcpServer = IpAddress::parse(dhcp);
  return l;
}

// A dump of commands with no fingerprint line. It ends in a newline, and tests rely on that: they
// append fingerprint lines straight after it, and each must start on a line of its own.
const std::string kDump =
    "pushd interface ip\n"
    "set address name=\"eth0\" source=static addr=10.1.0.5 mask=255.255.255.0 gateway=10.1.0.1 "
    "gwmetric=0\n"
    "set dns name=\"eth0\" source=static addr=10.1.0.53\n"
    "popd\n";

TEST(FingerprintTest, StoredFormReadsBackWhateverAnSsidOrANameHolds) {
  Fingerprint fingerprint;
  // The name holds a quote and a backslash, the two characters that could end or garble a quoted
  // value. The SSID's 11 bytes are "caf", two bytes for the accented letter, a space, the quoted x
  // (3 bytes), a newline and byte 1.
  LinkFingerprint odd = link("we\"ird\\", "10.1.0.0/24", "10.1.0.1", "00:11:22:33:44:55",
                             std::string("caf\xc3\xa9 \"x\"\n\x01", 11), "10.1.0.2");
  odd.bssid = "aa:bb:cc:dd:ee:ff";
  // The second link has nothing but its name, so the round trip also covers a line without any
  // optional field.
  fingerprint.links = {odd, link("eth1", "", "")};
  const std::string text = netsh::formatFingerprint(fingerprint);
  // Only the first line is compared, up to and including its newline. Each byte that is a quote, a
  // backslash or outside printable ASCII is written as \x and two hex digits, so the newline in
  // the SSID becomes \x0a and cannot split the line in two.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "# fingerprint interface=\"we\\x22ird\\x5c\" subnet=10.1.0.0/24 gateway=10.1.0.1 "
            "lladdr=00:11:22:33:44:55 ssid=\"caf\\xc3\\xa9 \\x22x\\x22\\x0a\\x01\" "
            "bssid=aa:bb:cc:dd:ee:ff dhcpserver=10.1.0.2\n");
  // The loop variable is unsigned because a plain char may be signed, and bytes from 0x80 up would
  // then compare as negative. The unary plus makes a failure print the byte's number, not the
  // character.
  for (const unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << +c;
  // Reading starts from the commands with the fingerprint after them, as in a saved dump, so the
  // parser has to pass over lines that are not its own.
  EXPECT_EQ(netsh::parseFingerprint(kDump + text), fingerprint);
  // No fingerprint line: nothing (not an empty fingerprint), which is how an older dump reads.
  EXPECT_EQ(netsh::parseFingerprint(kDump), std::nullopt);
}

TEST(FingerprintTest, FieldsThatDoNotReadAreLeftOutAndBrokenLinesSkipped) {
  // Three kinds of damage. On eth0 the gateway and hardware address do not read, but the link
  // stays with its subnet. On eth1 the quote never closes, so the whole line goes, even though its
  // name was readable. The last line names no interface and has nothing to be filed under.
  const auto read = netsh::parseFingerprint(
      "# fingerprint interface=\"eth0\" subnet=10.1.0.7/24 gateway=nonsense lladdr=00:11:zz\n"
      "# fingerprint interface=\"eth1\" ssid=\"unterminated\n"
      "# fingerprint subnet=10.2.0.0/24\n");
  // A fatal assertion, as the next lines dereference the optional and then index the vector.
  ASSERT_TRUE(read);
  ASSERT_EQ(read->links.size(), 1u);
  // The subnet is kept as its network, whatever host bits the line had.
  EXPECT_EQ(read->links[0], link("eth0", "10.1.0.0/24", ""));
}

TEST(FingerprintTest, OneLinkPerInterfaceWhateverADumpRepeats) {
  // Carrier count and lease start are part of the text form and of equality, so both must survive
  // the round trip for the comparison with this link to hold further down.
  LinkFingerprint live = link("eth0", "10.1.0.0/24", "10.1.0.1", "00:11:22:33:44:55");
  live.carrierUps = 7;
  live.leaseStart = 1799999999;
  const std::string first = netsh::formatFingerprint(Fingerprint{{live}});
  EXPECT_EQ(first,
            "# fingerprint interface=\"eth0\" subnet=10.1.0.0/24 gateway=10.1.0.1 "
            "lladdr=00:11:22:33:44:55 carrierups=7 leased=1799999999\n");
  std::string text = kDump + first;
  // Later lines for the same interface, however many and whatever they say, are ignored.
  for (int i = 0; i < 50000; ++i)
    text += "# fingerprint interface=\"eth0\" subnet=10.2.0.0/24 gateway=10.2.0.1\n";
  // A new interface after all the repeats, so reading must not stop at the first duplicate. The
  // bad values stand before the subnet, which shows that parsing goes on past a field it rejects.
  text += "# fingerprint interface=\"eth1\" carrierups=-1 leased=soon subnet=10.3.0.0/24\n";
  const auto read = netsh::parseFingerprint(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->links.size(), 2u);
  EXPECT_EQ(read->links[0], live);
  // Live fields that do not read are left out, the rest of the line stays.
  EXPECT_EQ(read->links[1], link("eth1", "10.3.0.0/24", ""));
}

// Normalises the same dump with and without a fingerprint and compares settings, DNS and digest.
// If fingerprint lines reached any of them, a configuration would seem to differ from an identical
// one merely for carrying a fingerprint.
TEST(FingerprintTest, DumpWithAFingerprintAppliesAndComparesAsWithout) {
  Fingerprint fingerprint;
  fingerprint.links = {link("eth0", "10.1.0.0/24", "10.1.0.1", "00:11:22:33:44:55", "office")};
  const std::string with = kDump + netsh::formatFingerprint(fingerprint);
  const status::NormalisedDump plain = status::normaliseDump(kDump, "plain");
  const status::NormalisedDump noted = status::normaliseDump(with, "noted");
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(noted.errors.empty()) << noted.errors.front();
  ASSERT_EQ(noted.interfaces.size(), plain.interfaces.size());
  EXPECT_EQ(noted.interfaces[0].settings, plain.interfaces[0].settings);
  EXPECT_EQ(noted.interfaces[0].dns, plain.interfaces[0].dns);
  const status::DumpDigests a = status::digestsOf(plain);
  const status::DumpDigests b = status::digestsOf(noted);
  ASSERT_EQ(a.interfaces.size(), b.interfaces.size());
  EXPECT_EQ(a.interfaces[0].digest, b.interfaces[0].digest);
}

TEST(FingerprintTest, DhclientLeaseGivesTheServerOfTheLastLeaseOfThatAddress) {
  const std::string leases =
      "lease {\n  interface \"eth0\";\n  fixed-address 10.1.0.50;\n"
      "  option dhcp-server-identifier 10.1.0.1;\n}\n"
      "lease {\n  interface \"eth1\";\n  fixed-address 10.1.0.50;\n"
      "  option dhcp-server-identifier 10.9.9.9;\n}\n"
      "lease {\n  interface \"eth0\";\n  fixed-address 10.7.0.50;\n"
      "  option dhcp-server-identifier 10.7.0.1;\n}\n"
      "lease {\n  interface \"eth0\";\n  fixed-address 10.1.0.50;\n"
      "  option dhcp-server-identifier 10.1.0.2;\n}\n";
  const auto address = *IpAddress::parse("10.1.0.50");
  EXPECT_EQ(netsh::dhclientServer(leases, "eth0", address), IpAddress::parse("10.1.0.2"));
  EXPECT_EQ(netsh::dhclientServer(leases, "eth1", address), IpAddress::parse("10.9.9.9"));
  EXPECT_EQ(netsh::dhclientServer(leases, "eth2", address), std::nullopt);
  // When the lease began: its end less its length, in either of dhclient's time formats.
  const std::string timed =
      "lease {\n  interface \"eth0\";\n  fixed-address 10.1.0.50;\n"
      "  option dhcp-lease-time 120;\n  option dhcp-server-identifier 10.1.0.1;\n"
      "  renew 1 2027/01/04 21:40:30;\n  expire 1 2027/01/04 21:42:00;\n}\n"
      "lease {\n  interface \"eth1\";\n  fixed-address 10.1.0.50;\n"
      "  option dhcp-lease-time 3600;\n  option dhcp-server-identifier 10.1.0.1;\n"
      "  expire epoch 1800003600; # Fri Jan 15 08:00:00 2027\n}\n";
  const netsh::DhclientLease eth0 = netsh::dhclientLease(timed, "eth0", address);
  EXPECT_EQ(eth0.server, IpAddress::parse("10.1.0.1"));
  EXPECT_EQ(eth0.start, 1799098800);  // 2027-01-04 21:42:00 UTC less 120 s
  // The end given as epoch seconds needs no date conversion: 1800003600 less the lease time of
  // 3600 is 1800000000.
  EXPECT_EQ(netsh::dhclientLease(timed, "eth1", address).start, 1800000000);
  // These leases give neither an end nor a length, so the start is unknown, although the server
  // could be read from the same blocks.
  EXPECT_EQ(netsh::dhclientLease(leases, "eth0", address).start, std::nullopt);
}

TEST(WhereTest, DumpWithoutFingerprintGivesItsStaticSubnetAndLowestMetricGateway) {
  const std::string dump =
      "pushd interface ip\n"
      "set address name=\"eth0\" source=static addr=10.1.0.5 mask=255.255.255.0\n"
      "add address name=\"eth0\" gateway=10.1.0.9 gwmetric=20\n"
      "add address name=\"eth0\" gateway=10.1.0.1 gwmetric=5\n"
      "set address name=\"eth1\" source=dhcp\n"
      "popd\n";
  const where::SavedNetwork saved = where::savedNetworkOf({3, "netconfig3.txt", "old"}, dump);
  EXPECT_TRUE(saved.fromDump);
  ASSERT_EQ(saved.fingerprint.links.size(), 1u);  // DHCP says nothing of the network
  EXPECT_EQ(saved.fingerprint.links[0], link("eth0", "10.1.0.0/24", "10.1.0.1"));
}

// The rules, as a table: what a configuration was captured with, what the machine sees now,
// and whether it is listed, with which evidence.
struct MatchCase {
  const char* name;
  std::vector<LinkFingerprint> saved;
  // Passed on to the matcher as the mark of a configuration without a fingerprint, and also the
  // value expected for the match's weak flag.
  bool fromDump;
  std::vector<LinkFingerprint> now;
  std::vector<std::string> evidence;  // empty: not listed
};

TEST(WhereTest, EvidenceAndContradictions) {
  const std::string mac = "00:11:22:33:44:55";
  const std::string other = "00:11:22:33:44:66";
  // Evidence is compared as a whole list, so its order counts too: SSID or gateway before DHCP
  // server, then subnet, and the note about a missing fingerprint last. A new case must list its
  // lines in that order.
  const std::vector<MatchCase> cases = {
      {"same gateway, same hardware",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       {"gateway 10.1.0.1 is at " + mac + " as when captured", "subnet 10.1.0.0/24"}},
      {"same gateway address on other hardware: another network",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", other)},
       {}},
      {"gateway silent now, static address kept: a subnet alone names nothing",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1")},
       {}},
      {"gateway silent now: the DHCP server may be the last network's lease",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac, std::nullopt, "10.1.0.2")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", "", std::nullopt, "10.1.0.2")},
       {}},
      {"no gateway at all: the DHCP server counts",
       {link("eth0", "10.1.0.0/24", "", "", std::nullopt, "10.1.0.2")},
       false,
       {link("eth0", "10.1.0.0/24", "", "", std::nullopt, "10.1.0.2")},
       {"DHCP server 10.1.0.2", "subnet 10.1.0.0/24"}},
      {"gateway confirmed on the same hardware with the same DHCP server",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac, std::nullopt, "10.1.0.2")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac, std::nullopt, "10.1.0.2")},
       {"gateway 10.1.0.1 is at " + mac + " as when captured", "DHCP server 10.1.0.2",
        "subnet 10.1.0.0/24"}},
      {"captured without the gateway's hardware, confirmed now: its address",
       {link("eth0", "10.1.0.0/24", "10.1.0.1")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", other)},
       {"gateway 10.1.0.1", "subnet 10.1.0.0/24"}},
      {"stale lease: the DHCP server matches, the gateway answers from other hardware",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac, std::nullopt, "10.1.0.1")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", other, std::nullopt, "10.1.0.1")},
       {}},
      {"a side interface the capture had but the machine does not count now says nothing",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac),
        link("br0", "10.99.0.0/24", "10.99.0.1", other, std::nullopt, "10.99.0.1")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1")},
       {}},
      {"a fingerprint that repeats its line counts it once",
       std::vector<LinkFingerprint>(1000, link("eth0", "10.1.0.0/24", "10.1.0.1", mac)),
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       {"gateway 10.1.0.1 is at " + mac + " as when captured", "subnet 10.1.0.0/24"}},
      {"the same evidence on two interfaces is shown once",
       {link("eth0", "", "", "", "office"), link("wlan0", "", "", "", "office")},
       false,
       {link("eth0", "", "", "", "office"), link("wlan0", "", "", "", "office")},
       {"SSID \"office\""}},
      {"another SSID contradicts the same subnet",
       {link("wlan0", "192.168.1.0/24", "", "", "office")},
       false,
       {link("wlan0", "192.168.1.0/24", "", "", "cafe")},
       {}},
      {"same SSID and DHCP server",
       {link("wlan0", "192.168.1.0/24", "", "", "office", "192.168.1.1")},
       false,
       {link("wlan0", "192.168.7.0/24", "", "", "office", "192.168.1.1")},
       {"SSID \"office\"", "DHCP server 192.168.1.1"}},
      {"another interface's network says nothing",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac)},
       false,
       {link("eth1", "10.1.0.0/24", "10.1.0.1", other)},
       {}},
      {"a contradiction on one interface outweighs evidence on another",
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac), link("wlan0", "", "", "", "office")},
       false,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", mac), link("wlan0", "", "", "", "cafe")},
       {}},
      {"old dump: subnet and gateway, marked weaker",
       {link("eth0", "10.1.0.0/24", "10.1.0.1")},
       true,
       {link("eth0", "10.1.0.0/24", "10.1.0.1", other)},
       {"gateway 10.1.0.1", "subnet 10.1.0.0/24",
        "(no fingerprint: subnet and gateway from the dump)"}},
      {"old dump on another subnet and gateway",
       {link("eth0", "10.1.0.0/24", "10.1.0.1")},
       true,
       {link("eth0", "10.2.0.0/24", "10.2.0.1", mac)},
       {}},
  };
  // Each case is matched alone, as the only saved configuration, so ranking plays no part here.
  // The links go in as they stand, without passing through the parser, so the case with 1,000
  // copies tests the matcher's own handling of repeats.
  for (const auto& c : cases) {
    where::SavedNetwork saved{{1, "netconfig1.txt", "one"}, {c.saved}, c.fromDump};
    const auto matches = where::matchNetwork({saved}, Fingerprint{c.now});
    // An empty list means the configuration is not returned at all, which is stricter than a match
    // that carries no evidence.
    if (c.evidence.empty()) {
      EXPECT_TRUE(matches.empty()) << c.name;
    } else {
      // Fatal, because the next lines index the first match. A failure here leaves the test, and
      // the cases after it do not run.
      ASSERT_EQ(matches.size(), 1u) << c.name;
      EXPECT_EQ(matches[0].evidence, c.evidence) << c.name;
      EXPECT_EQ(matches[0].weak, c.fromDump) << c.name;
    }
  }
}

TEST(WhereTest, StrongerEvidenceComesFirstAndTiesKeepTheirOrder) {
  const std::string mac = "00:11:22:33:44:55";
  const Fingerprint now{{link("eth0", "10.1.0.0/24", "10.1.0.1", mac)}};
  // Number 3 leads by the gateway's hardware, though its subnet differs. Numbers 4 and 2 both
  // match gateway and subnet, and 2 falls behind as the old dump yet stays ahead of a gateway
  // address alone. Numbers 1 and 5 tie and keep their input order. Number 6 shares only the subnet
  // and is left out.
  const std::vector<where::SavedNetwork> saved = {
      {{1, "netconfig1.txt", "gateway address only"},
       {{link("eth0", "10.7.0.0/24", "10.1.0.1")}},
       false},
      {{2, "netconfig2.txt", "old dump"}, {{link("eth0", "10.1.0.0/24", "10.1.0.1")}}, true},
      {{3, "netconfig3.txt", "hardware"}, {{link("eth0", "10.5.0.0/24", "10.1.0.1", mac)}}, false},
      {{4, "netconfig4.txt", "subnet too"}, {{link("eth0", "10.1.0.0/24", "10.1.0.1")}}, false},
      {{5, "netconfig5.txt", "gateway address, a tie"},
       {{link("eth0", "10.8.0.0/24", "10.1.0.1")}},
       false},
      {{6, "netconfig6.txt", "subnet only"}, {{link("eth0", "10.1.0.0/24", "10.9.0.1")}}, false},
  };
  std::vector<int> order;
  for (const auto& match : where::matchNetwork(saved, now)) order.push_back(match.config.id);
  EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 1, 5}));
}

// A DNS server on loopback that answers the first query with the replies a case gives, each
// made from the query: only a reply with our ID and our question counts.
TEST(DnsCheckTest, OnlyAReplyToOurQueryCounts) {
  enum Reply { WrongId, WrongQuestion, NotAResponse, Refused, Good };
  const struct {
    const char* name;
    // Sent in this order, all in answer to one query, so a rejected reply must leave the check
    // still listening for the next.
    std::vector<Reply> replies;
    // Also chooses the time limit below: 10 s where an answer is due, 500 ms where the check has
    // to run out.
    bool answers;
  } cases[] = {
      {"a reply", {Good}, true},
      {"a refusal is an answer", {Refused}, true},
      {"strangers first, then ours", {WrongId, WrongQuestion, NotAResponse, Good}, true},
      {"only strangers", {WrongId, WrongQuestion, NotAResponse}, false},
  };
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port stays 0 and bind picks a free one. getsockname then writes the chosen
    // port back into the same structure, where the call to dnsAnswers reads it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Started after bind, so a query sent at once is queued on the socket even if this thread has
    // not yet reached recvfrom.
    std::thread server([&] {
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got =
          ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      // The smallest DNS query is 17 bytes: a 12-byte header, one byte for the root name, and two
      // each for type and class. The test also catches a failed receive, which returns -1, before
      // the length is used as a size and an index.
      if (got < 17) return;
      for (const Reply reply : c.replies) {
        std::string bytes(reinterpret_cast<const char*>(query), static_cast<size_t>(got));
        bytes[2] = static_cast<char>(0x81);  // a response, recursion desired
        // Flips the lowest bit of the ID's second byte, so an ID of 0x1234 comes back as 0x1235
        // and differs whatever the query used.
        if (reply == WrongId) bytes[1] = static_cast<char>(bytes[1] ^ 1);
        if (reply == WrongQuestion) bytes[got - 1] = 3;  // another class
        // The top bit of this byte marks a response. Without it the packet is a query again,
        // though its ID and question are still ours.
        if (reply == NotAResponse) bytes[2] = 0x01;
        // The low four bits of this byte are the response code, and 5 is "refused". A server that
        // refuses is still there and talking, so the case expects success.
        if (reply == Refused) bytes[3] = 0x05;
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
      }
    });
    std::string why;
    // The port is stored in network byte order and converted for the call. The 500 ms limit is
    // what the expected text gives as 0.5 s, so the two must change together.
    const bool answered = where::dnsAnswers(*IpAddress::parse("127.0.0.1"),
                                            std::chrono::milliseconds(c.answers ? 10000 : 500),
                                            &why, ntohs(address.sin_port));
    // The thread uses the socket and the case by reference, so it has to end before the socket is
    // closed and the loop moves on.
    server.join();
    ::close(fd);
    EXPECT_EQ(answered, c.answers) << c.name << ": " << why;
    if (!c.answers) {
      // The reason is that of a server that stayed silent: replies that are not ours leave no
      // trace in it.
      EXPECT_EQ(why, "DNS server 127.0.0.1 did not answer within 0.5 s") << c.name;
    }
  }
}

class AutoSwitchTest : public TempDirTest {};

TEST_F(AutoSwitchTest, SettingLivesBesideTheCatalogueAndGoesWithItsConfiguration) {
  fs::create_directory("config");
  TIniFile ini(CatalogueFilePath(), kCatalogueOpenPath);
  AddConfig(ini, {0, "netconfig0.txt", "office"});
  AddConfig(ini, {1, "netconfig1.txt", "home"});
  // With nothing stored for a configuration the setting reads as off.
  EXPECT_FALSE(AutoSwitchOf(ini, 0));
  SetAutoSwitch(ini, 1, true);
  // Number 0 is turned on and then off again, while 1 stays on. This shows that the settings are
  // kept apart by number and sets up the check below on what turning off leaves in the file.
  SetAutoSwitch(ini, 0, true);
  SetAutoSwitch(ini, 0, false);
  EXPECT_FALSE(AutoSwitchOf(ini, 0));
  EXPECT_TRUE(AutoSwitchOf(ini, 1));
  // The lists the catalogue's readers know stay as they were.
  std::vector<std::string> titles;
  LoadCatalogue(ini, [&](std::unique_ptr<_NetConfig> c) { titles.push_back(c->title); });
  EXPECT_EQ(titles, (std::vector<std::string>{"office", "home"}));
  EXPECT_EQ(ini.ReadString("AUTOSWITCH", "1", ""), "1");
  // Turning the setting off removes the key and does not store a zero, as the default given here
  // comes back.
  EXPECT_EQ(ini.ReadString("AUTOSWITCH", "0", "<absent>"), "<absent>");
  // The setting must go with its configuration. If the key stayed, a later configuration given
  // number 1 would start with automatic switching on.
  RemoveConfig(ini, {1, "netconfig1.txt", "home"});
  EXPECT_EQ(ini.ReadString("AUTOSWITCH", "1", "<absent>"), "<absent>");
}

}  // namespace
