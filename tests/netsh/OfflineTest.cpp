// SPDX-License-Identifier: GPL-3.0-or-later
// Offline tests of the network shell: script parsing, the model, the dump's text, plans and the
// resolver file. Nothing here touches the network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Builder.h"
#include "Compare.h"
#include "DhcpClients.h"
#include "Dns.h"
#include "Dump.h"
#include "Model.h"
#include "Networkd.h"
#include "Ownership.h"
#include "Parser.h"
#include "Privilege.h"
#include "Resolver.h"
#include "Shell.h"
#include "State.h"

namespace netsh {
namespace {

// Reads a file below NETSH_TEST_DATA whole and in binary mode, so that line ends and bytes outside
// ASCII reach the parser and the golden comparisons unchanged. A file that cannot be opened
// records a failure with its name but does not stop the test; the function then returns an empty
// string.
std::string readData(const std::string& name) {
  std::ifstream in(std::string(NETSH_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing test data " << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs both stages, parsing and building. Only parse errors are checked here; what buildConfig()
// refuses stays in the result's errors, so a caller has to look at those itself before it indexes
// interfaces. The file name ends up in each setting's position, as in "platform_dump.txt:10".
BuiltConfig build(const std::string& script, const std::string& file = "test.txt") {
  const auto parsed = parseScript(script, file);
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty list. The same pattern is used throughout these tests.
  EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front().toString();
  return buildConfig(parsed.commands);
}

// Returns the errors of both stages as one text, one per line. The commands that did parse are
// built even when other lines failed, so a single script can show errors of the parser and of the
// builder together. All positions carry the file name s.txt.
std::string errorsOf(const std::string& script) {
  const auto parsed = parseScript(script, "s.txt");
  auto built = buildConfig(parsed.commands);
  auto errors = parsed.errors;
  errors.insert(errors.end(), built.errors.begin(), built.errors.end());
  // The parser's errors stand ahead of the builder's in the list. Sorting by line brings them into
  // script order, and the stable sort keeps the parser's error first where both stages complain
  // about one line, so the text is the same on every run.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.at.line < b.at.line; });
  std::string result;
  for (const auto& error : errors) result += error.toString() + "\n";
  return result;
}

// Every interface but loopback, by name, as interfaceFromState reads it.
NetConfig configFromState(const KernelState& state) {
  // Pointers into the caller's state, so no link is copied. They stay valid because the state is
  // const and outlives this call.
  std::vector<const KernelLink*> links;
  for (const auto& link : state.links) {
    if (!link.loopback) links.push_back(&link);
  }
  // Sorting by name makes the order of interfaces independent of the order in which the state
  // lists its links. The canonical order test reverses that list and expects the same bytes.
  std::sort(links.begin(), links.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  NetConfig result;
  for (const auto* link : links) result.interfaces.push_back(interfaceFromState(state, *link));
  return result;
}

// Turns a literal of a test into a prefix. A literal that does not parse fails the test with its
// text and gives a default prefix, so that the function can be used inside initializers, where an
// ASSERT could not return.
IpPrefix prefix(const char* text) {
  auto result = IpPrefix::parse(text);
  EXPECT_TRUE(result) << text;
  return result.value_or(IpPrefix{});
}

// Same contract as prefix(), for an address without a length: a bad literal is recorded as a
// failure and a default address is returned.
IpAddress address(const char* text) {
  auto result = IpAddress::parse(text);
  EXPECT_TRUE(result) << text;
  return result.value_or(IpAddress{});
}

// Checks the tokenizer on fixed lines, on a line it must refuse, and then together with quote(),
// which has to be its exact inverse.
TEST(NetshTokenize, QuotesGroupAndEscapesRoundTrip) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const std::array<Case, 5> cases{{
      {"set address name=\"Local Area Connection\" source=dhcp",
       {"set", "address", "name=Local Area Connection", "source=dhcp"}},
      {"  add\taddress   name=eth0\r", {"add", "address", "name=eth0"}},
      {R"(x name="a\"b\\c")", {"x", "name=a\"b\\c"}},
      {R"(x "a\x01b" "")",
       {"x",
        std::string("a\x01"
                    "b"),
        ""}},
      {R"(x "C:\dir")", {"x", "C:\\dir"}},  // a lone backslash stays
  }};
  for (const auto& c : cases) {
    std::string error;
    const auto words = tokenize(c.line, &error);
    // An empty result means the line was refused. The check must end the test here, since the next
    // line dereferences the result.
    ASSERT_TRUE(words) << c.line << ": " << error;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  std::string error;
  // A quote that is still open at the end of the line refuses the whole line, rather than yielding
  // the words found so far; the reason comes back through the second argument.
  EXPECT_FALSE(tokenize("set dns name=\"eth0 source=dhcp", &error));
  EXPECT_EQ(error, "unterminated quote");

  // Whatever bytes an interface name holds, its quoted form reads back as the same name.
  for (const std::string& name :
       std::vector<std::string>{"eth0", "a\"b\\c", "tab\there", std::string("nul\x7f\x1b"),
                                "\xe7\xbd\x91\xe5\x8d\xa1", "x#y", "\\x41"}) {
    // The names hold what could break the round trip: a quote, a backslash, a tab, control bytes,
    // bytes above 0x7f, a # that could start a comment, and a literal \x41 that must not come back
    // as the letter A. Exactly one word must result, or a blank or # inside the name would have
    // cut it.
    const auto words = tokenize("name=" + quote(name), &error);
    ASSERT_TRUE(words) << name;
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0], "name=" + name);
  }
}

TEST(NetshModel, MasksAndPrefixes) {
  struct Case {
    const char* mask;
    int length;  // -1: refused
  };
  const std::array<Case, 7> cases{{{"255.255.255.0", 24},
                                   {"0.0.0.0", 0},
                                   {"255.255.255.255", 32},
                                   {"255.255.128.0", 17},
                                   {"255.0.255.0", -1},
                                   {"255.255.255.1", -1},
                                   {"::", -1}}};
  for (const auto& c : cases) {
    const auto length = maskToPrefix(c.mask);
    EXPECT_EQ(length.value_or(-1), c.length) << c.mask;
    if (length) {
      EXPECT_EQ(prefixToMask(*length), c.mask);
    }
  }
  // The length must be a whole number within the family's width: 33 exceeds the 32 bits of IPv4,
  // an empty length is no number, and in "2x" the trailing letter must not be ignored.
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/33"));
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/"));
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/2x"));
  EXPECT_EQ(prefix("2001:db8::1/64").network().toString(), "2001:db8::");
  // A length of 12 keeps the first octet and the upper four bits of the second. The second octet
  // here is 1, whose upper four bits are zero, so the network is 10.0.0.0.
  EXPECT_EQ(prefix("10.1.2.3/12").network().toString(), "10.0.0.0");
  // With length 15 the lowest bit of the second octet is a host bit. 10.1 has it set and 10.0 has
  // not, so only the first prefix has bits past its length.
  EXPECT_TRUE(prefix("10.1.0.0/15").hasHostBits());
  EXPECT_FALSE(prefix("10.0.0.0/15").hasHostBits());
}

// The representative dump of the platform's own shell reads as the configuration it describes.
TEST(NetshParse, ReadsThePlatformsDump) {
  // As a Windows editor may save it: CRLF line ends and a UTF-8 byte order mark.
  const auto built = build("\xEF\xBB\xBF" + readData("platform_dump.txt"), "platform_dump.txt");
  // build() looks at the parser's errors alone, so the builder's must be ruled out here before the
  // interfaces are indexed.
  ASSERT_TRUE(built.errors.empty()) << built.errors.front().toString();
  ASSERT_EQ(built.config.interfaces.size(), 2u);
  const auto& lan = built.config.interfaces[0];
  EXPECT_EQ(lan.name, "Local Area Connection");
  EXPECT_FALSE(lan.dhcp4);
  ASSERT_EQ(lan.addresses.size(), 2u);
  EXPECT_EQ(lan.addresses[0].prefix, prefix("192.168.10.20/24"));
  EXPECT_EQ(lan.addresses[1].prefix, prefix("192.168.10.21/24"));
  // Each setting remembers the line of the command that made it, so that a refusal by the kernel
  // later on can be reported at that line of the script.
  EXPECT_EQ(lan.addresses[1].at.toString(), "platform_dump.txt:10");
  ASSERT_EQ(lan.routes.size(), 2u);
  EXPECT_EQ(lan.routes[0].gateway, address("192.168.10.1"));
  EXPECT_EQ(lan.routes[0].metric, 0u);
  EXPECT_EQ(lan.routes[1].gateway, address("192.168.10.254"));
  EXPECT_EQ(lan.routes[1].metric, 2u);
  // The DNS settings are optional: an interface for which nothing was said about DNS has none. The
  // assertion has to come before the dereference below.
  ASSERT_TRUE(lan.dns);
  EXPECT_EQ(lan.dns->servers, (std::vector<std::string>{"192.168.10.1", "8.8.8.8"}));
  const auto& wlan = built.config.interfaces[1];
  EXPECT_TRUE(wlan.dhcp4);
  EXPECT_TRUE(wlan.addresses.empty());
  // The source of DNS servers is kept apart from the source of addresses, so dhcp4 being set says
  // nothing of dns->dhcp; both are checked.
  ASSERT_TRUE(wlan.dns);
  EXPECT_TRUE(wlan.dns->dhcp);
}

// Commands edit the configuration in order, as the platform's shell runs them one by one.
TEST(NetshParse, CommandsApplyInOrder) {
  const auto built = build(
      "interface ip\n"
      "set address name=e source=static addr=10.0.0.1 mask=255.255.255.0 gateway=10.0.0.9 "
      "gwmetric=3\n"
      "add address name=e addr=10.0.0.2/24\n"
      "add address name=e gateway=10.0.0.8\n"
      "delete address name=e addr=10.0.0.1 mask=255.255.255.0\n"
      "delete address name=e gateway=10.0.0.9\n"
      "add dns name=e addr=192.0.2.2\n"
      "add dns name=e addr=192.0.2.1 index=1\n"
      "add dns name=e addr=fe80::1%e index=9\n"
      "INTERFACE IPV6\n"
      "add address interface=e address=2001:db8::5\n"
      "add route prefix=::/0 interface=e nexthop=fe80::1\n"
      "add route prefix=2001:db8:9::/48 interface=e metric=7\n"
      "delete route prefix=2001:db8:9::/48 interface=e\n");
  ASSERT_TRUE(built.errors.empty()) << built.errors.front().toString();
  // at() throws on an empty list, which gtest reports as a failure, where an index would be
  // undefined behaviour.
  const auto& e = built.config.interfaces.at(0);
  ASSERT_EQ(e.addresses.size(), 2u);
  EXPECT_EQ(e.addresses[0].prefix, prefix("10.0.0.2/24"));
  // The command gave no length; an IPv6 address without one gets /64.
  EXPECT_EQ(e.addresses[1].prefix, prefix("2001:db8::5/64"));
  ASSERT_EQ(e.routes.size(), 2u);
  EXPECT_EQ(e.routes[0].gateway, address("10.0.0.8"));
  // A gateway added without gwmetric= has metric 0, not the 3 of the gateway that stood before it.
  EXPECT_EQ(e.routes[0].metric, 0u);
  EXPECT_EQ(e.routes[1].destination, prefix("::/0"));
  EXPECT_EQ(e.routes[1].metric, 1024u) << "IPv6 metric 0 is stored by the kernel as 1024";
  EXPECT_EQ(e.dns->servers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "fe80::1%e"}));

  // set address source=dhcp drops static IPv4 addresses and gateways, keeps IPv6.
  const auto dhcp = build(
      "pushd interface ip\nset address name=e source=static addr=10.0.0.1 mask=255.0.0.0 "
      "gateway=10.0.0.9\npushd interface ipv6\nadd address interface=e address=2001:db8::5/64\n"
      "popd\nset address name=e source=dhcp\npopd\n");
  ASSERT_TRUE(dhcp.errors.empty());
  const auto& d = dhcp.config.interfaces.at(0);
  EXPECT_TRUE(d.dhcp4);
  EXPECT_EQ(d.dhcpAt.line, 6);
  ASSERT_EQ(d.addresses.size(), 1u);
  EXPECT_EQ(d.addresses[0].prefix.family(), Family::V6);
  EXPECT_TRUE(d.routes.empty());
}

// What a script means: an interface it resets gets exactly what it lists; any other keeps what
// the script does not name, its lines adding and deleting; the machine's routes of no interface
// and rules are replaced when the script resets any interface, edited otherwise.
TEST(NetshParse, ScriptsThatOnlyAddOrDeleteKeepTheRest) {
  // What the machine holds on the interface before a script runs: one IPv4 and one IPv6 address, a
  // gateway and a plain route. The cases below show which of these survive.
  InterfaceConfig held;
  held.addresses = {{prefix("10.9.0.3/24"), {}}, {prefix("2001:db8::3/64"), {}}};
  held.routes = {{prefix("0.0.0.0/0"), address("10.9.0.1"), 0, {}},
                 {prefix("10.8.0.0/16"), address("10.9.0.2"), 5, {}}};
  Rule heldRule;
  heldRule.priority = 50;
  heldRule.table = 50;
  // The first function answers what an interface holds, the second fills in the machine-wide part.
  // Both capture by reference, so held and heldRule must outlive each buildConfig() call that uses
  // machine. The interface is returned by value, so that one case's edits do not reach the next.
  const Start machine{[&](const std::string&) { return held; },
                      [&](NetConfig& config) { config.rules = {heldRule}; }};
  const std::string v4 = "pushd interface ip\n";
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> settings;  // of v0, settingsOf's words
    std::vector<std::string> machine;
  };
  const std::vector<Case> cases{
      {"an added address",
       v4 + "add address name=\"v0\" addr=10.9.0.4 mask=255.255.255.0\n",
       {"address 10.9.0.3/24", "address 10.9.0.4/24", "address 2001:db8::3/64",
        "gateway 10.9.0.1 metric 0", "primary of 10.9.0.0/24: 10.9.0.3",
        "route 10.8.0.0/16 via 10.9.0.2 metric 5"},
       {"rule priority 50 table 50"}},
      {"a deleted address, with its mask or without",
       v4 + "delete address name=\"v0\" addr=10.9.0.3\n",
       {"address 2001:db8::3/64", "gateway 10.9.0.1 metric 0",
        "route 10.8.0.0/16 via 10.9.0.2 metric 5"},
       {"rule priority 50 table 50"}},
      {"an added route and rule",
       v4 + "add route prefix=10.7.0.0/16 interface=\"v0\" nexthop=10.9.0.2 table=7\n"
            "add rule priority=60 from=10.9.0.0/24 table=7\n",
       {"address 10.9.0.3/24", "address 2001:db8::3/64", "gateway 10.9.0.1 metric 0",
        "route 10.7.0.0/16 via 10.9.0.2 metric 0 table 7",
        "route 10.8.0.0/16 via 10.9.0.2 metric 5"},
       {"rule priority 50 table 50", "rule priority 60 from 10.9.0.0/24 table 7"}},
      {"a deleted rule and gateway",
       v4 + "delete rule priority=50\ndelete address name=\"v0\" gateway=all\n",
       {"address 10.9.0.3/24", "address 2001:db8::3/64", "route 10.8.0.0/16 via 10.9.0.2 metric 5"},
       {}},
      {"a reset: exactly what is listed, the machine's rules too",
       v4 + "set address name=\"v0\" source=static addr=10.9.0.5 mask=255.255.255.0\n"
            "add address name=\"v0\" addr=10.9.0.3 mask=255.255.255.0\n",
       {"address 10.9.0.3/24", "address 10.9.0.5/24", "primary of 10.9.0.0/24: 10.9.0.5"},
       {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseScript(c.script, "s.txt");
    ASSERT_TRUE(parsed.errors.empty()) << c.what << ": " << parsed.errors.front().toString();
    const auto built = buildConfig(parsed.commands, machine);
    ASSERT_TRUE(built.errors.empty()) << c.what << ": " << built.errors.front().toString();
    // Only the interface that the script names becomes part of the configuration; an interface it
    // does not mention is not pulled in from the machine.
    ASSERT_EQ(built.config.interfaces.size(), 1u) << c.what;
    EXPECT_EQ(settingsOf(built.config.interfaces[0]), c.settings) << c.what;
    // The machine-wide part is compared in each case, because a line about an interface can affect
    // it: the reset in the last case empties the rules although the script has no rule command.
    EXPECT_EQ(machineSettingsOf(built.config), c.machine) << c.what;
  }
  // Adding what the machine holds already is no error (the script applies twice alike); adding
  // it twice in one script is, as is deleting what the machine does not hold.
  const auto again = parseScript(
      v4 + "add address name=\"v0\" addr=10.9.0.3 mask=255.255.255.0\nadd rule priority=50 "
           "table=50\nadd address name=\"v0\" addr=10.9.0.4/24\n"
           "add address name=\"v0\" addr=10.9.0.4/24\n",
      "s.txt");
  const auto twice = buildConfig(again.commands, machine);
  ASSERT_EQ(twice.errors.size(), 1u);
  EXPECT_EQ(twice.errors[0].toString(), "s.txt:5: address 10.9.0.4/24 is already given at s.txt:4");
  // Deleting what the machine does not hold is still an error.
  const auto parsed = parseScript(v4 + "delete address name=\"v0\" addr=10.9.0.77\n", "s.txt");
  // The address was given without a mask, so the message names it without a length.
  EXPECT_EQ(buildConfig(parsed.commands, machine).errors.at(0).toString(),
            "s.txt:2: address 10.9.0.77 is not set on \"v0\"");
}

// Dumps of the platform's early IPv6 stack: its own contexts and "uninstall" are skipped with
// one warning each, and its DNS servers are read.
TEST(NetshParse, EarlyIpv6DumpsApply) {
  // The first DNS line uses the old spelling dnsserver with named parameters, the second the short
  // form with positional ones. Both must be read between a skipped command and two skipped
  // contexts, and the popd lines of those contexts must still balance, or the final set address
  // would be read in the wrong one.
  const auto parsed = parseScript(
      "pushd interface ipv6\nuninstall\nadd dnsserver interface=\"e\" address=2001:db8::53\n"
      "add dns \"e\" 2001:db8::54 index=1\npopd\npushd interface ipv6 isatap\n"
      "set router name=isatap.example state=enabled\npopd\npushd interface ipv6 6to4\n"
      "set relay name=6to4.example\npopd\n"
      "pushd interface ip\nset address name=\"e\" source=dhcp\npopd\n",
      "xp.txt");
  // Joining the errors and comparing with an empty string makes a failure print each of them,
  // where checking for an empty list would show none.
  std::string problems;
  for (const auto& e : parsed.errors) problems += e.toString() + "\n";
  EXPECT_EQ(problems, "");
  std::string warnings;
  for (const auto& w : parsed.warnings) warnings += w.toString() + "\n";
  EXPECT_EQ(warnings,
            "xp.txt:2: warning: skipped \"uninstall\" in \"interface ipv6\": netsh neither "
            "installs nor removes a protocol; the interfaces that the script names get what it "
            "lists\n"
            "xp.txt:7: warning: skipped the lines of the \"interface ipv6 isatap\" context: "
            "netsh sets only addresses, gateways, routes and DNS\n"
            "xp.txt:10: warning: skipped the lines of the \"interface ipv6 6to4\" context: "
            "netsh sets only addresses, gateways, routes and DNS\n");
  const auto built = buildConfig(parsed.commands);
  ASSERT_TRUE(built.errors.empty()) << built.errors.front().toString();
  // 2001:db8::53 was listed first, but index=1 on the next line puts 2001:db8::54 ahead of it.
  EXPECT_EQ(dnsSettingOf(built.config.interfaces.at(0)), "dns 2001:db8::54 2001:db8::53");
  // In "interface ipv6" a static list replaces the IPv6 servers only; IPv4 ones are refused.
  const auto mixed = build(
      "pushd interface ip\nset dns e static 192.0.2.1\nadd dns e 2001:db8::1\npopd\n"
      "pushd interface ipv6\nset dns e static 2001:db8::2\npopd\n");
  // The "interface ip" context accepts an IPv6 server, so the list holds one of each family when
  // the IPv6 context begins. Its static list takes out 2001:db8::1 only, and 2001:db8::2 follows
  // the IPv4 server that stayed.
  EXPECT_EQ(dnsSettingOf(mixed.config.interfaces.at(0)), "dns 192.0.2.1 2001:db8::2");
  EXPECT_NE(errorsOf("pushd interface ipv6\nadd dns e 192.0.2.1\n").find("an IPv6 one"),
            std::string::npos);
}

// Every bad line is reported, each with its file, line and a reason, and good lines in between
// do not hide the next bad one.
TEST(NetshParse, ReportsEveryBadLine) {
  // Both texts are data files. The expected one has to use the name s.txt and list the errors by
  // line, since errorsOf() parses under that name and sorts.
  EXPECT_EQ(errorsOf(readData("errors.txt")), readData("errors.expected"));
}

// One bad line per row, each run on its own, so that a row cannot pass because of another row's
// error.
TEST(NetshParse, BadLinesTable) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // The reason is a fragment of the message, enough to tell that the line was refused for the
  // intended cause and not for some other. errorsOf() joins both stages, so a row holds whichever
  // of them refuses the line. The last row, for instance, is well formed and fails only because no
  // such rule exists.
  const std::array<Case, 46> cases{{
      {"set address name=e source=static addr=10.0.0.1", "address 10.0.0.1 needs mask="},
      {"set address name=e source=static addr=10.0.0.1 mask=255.0.255.0", "bad mask"},
      {"set address name=e source=static addr=10.0.0.256 mask=255.0.0.0", "bad address"},
      {"set address name=e source=static addr=2001:db8::1", "does not belong"},
      {"set address name=e source=dhcp addr=10.0.0.1 mask=255.0.0.0", "takes no addr="},
      {"set address name=e source=static", "needs addr="},
      {"set address name=e", "needs source= or gateway="},
      {"set address source=dhcp", "needs name="},
      {"set address name=e source=maybe", "bad source"},
      {"set address name=e gateway=10.0.0.1 gwmetric=-1", "bad gwmetric"},
      {"set address name=e gwmetric=3 source=dhcp", "gwmetric= without gateway="},
      {"set address name=e name=f source=dhcp", "given twice"},
      {"set address name=e source=dhcp colour=red", "unknown parameter \"colour\""},
      {"delete dns e 192.0.2.1 no x", "unexpected value \"x\" in \"delete dnsservers\""},
      {"add route prefix=10.1.0.0/15 interface=e", "bits set past its length"},
      {"add route prefix=10.0.0.0 interface=e", "bad prefix"},
      {"add route prefix=10.0.0.0/8 interface=e nexthop=2001:db8::1", "not of the context"},
      {"add dns name=e addr=dns.example.org", "bad DNS server"},
      {"set dns name=e addr=192.0.2.1", "needs source=static or source=dhcp"},
      {"set wins name=e source=static addr=192.0.2.1", "WINS servers are not supported"},
      {"add wins e 192.0.2.1 index=1", "WINS servers are not supported"},
      {"show config", "unknown command"},
      {"set route prefix=10.0.0.0/8 interface=e", "unknown command \"set route\""},
      {"add route prefix=10.0.0.0/8 type=blackhole nexthop=10.0.0.1", "goes through no interface"},
      {"add route prefix=10.0.0.0/8 type=anycast", "bad type"},
      {"add route prefix=10.0.0.0/8 interface=e table=255", "local table"},
      {"add route prefix=10.0.0.0/8 interface=e nexthop=10.0.0.1 weight=2", "several nexthop="},
      {"add route prefix=10.0.0.0/8 interface=e pref=high", "IPv6 routes only"},
      {"add route prefix=10.0.0.0/8 interface=e mtu=20", "bad mtu"},
      // Tags of routes that are other programs' (redirect, kernel, boot, ra, dhcp), none and
      // other spellings of a number.
      {"add route prefix=10.0.0.0/8 interface=e proto=dhcp", "bad proto"},
      {"add route prefix=10.0.0.0/8 interface=e proto=16", "bad proto"},
      {"add route prefix=10.0.0.0/8 interface=e proto=boot", "bad proto"},
      {"add route prefix=10.0.0.0/8 interface=e proto=099", "bad proto"},
      {"add route prefix=10.0.0.0/8 interface=e proto=256", "bad proto"},
      {"add route prefix=10.0.0.0/8 interface=e validlifetime=600", "for an IPv6 route"},
      {"add route prefix=10.0.0.0/8 interface=e validlifetime=soon", "bad validlifetime"},
      {"add route prefix=10.0.0.0/8 interface=e nexthop=10.0.0.1 nexthop=none",
       "each further nexthop= needs a gateway"},
      {"add address name=e addr=10.0.0.1/8 label=\"far too long a label\"", "bad label"},
      {"add address name=e gateway=10.0.0.1 noprefixroute=yes", "need addr="},
      {"add address name=e addr=10.0.0.1/8 preferredlifetime=60", "bad preferredlifetime"},
      {"add rule priority=10 from=10.0.0.0/8", "needs table= or action="},
      {"add rule priority=0 table=5", "bad priority"},
      {"add rule priority=10 from=10.0.0.1/8 table=5", "bad from"},
      {"add rule priority=10 table=5 action=prohibit", "either table= or action="},
      {"set subinterface e mtu=9999999", "bad mtu"},
      {"delete rule priority=10", "rule priority 10 is not set"},
  }};
  for (const auto& c : cases) {
    const auto errors = errorsOf(std::string("pushd interface ip\n") + c.line + "\n");
    EXPECT_NE(errors.find("s.txt:2: "), std::string::npos) << c.line << " gave: " << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << c.line << " gave: " << errors;
    // Each error ends in a newline, so one newline means one error. A bad line must not cause a
    // second complaint about what it failed to set.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.line << " gave: " << errors;
  }
  // Commands outside their context, and clashes found once all lines are read.
  EXPECT_EQ(errorsOf("set address name=e source=dhcp\n"),
            "s.txt:1: \"set address\" is a command of the \"interface ip\" and \"interface ipv6\" "
            "contexts, not of \"netsh\"\n");
  EXPECT_EQ(errorsOf("pushd interface ip\nadd address name=e addr=10.0.0.1/8\n"
                     "add address name=e addr=10.0.0.1/8\n"),
            "s.txt:3: address 10.0.0.1/8 is already given at s.txt:2\n");
  EXPECT_EQ(errorsOf("pushd interface ip\nset address name=a gateway=10.0.0.1\n"
                     "add route prefix=0.0.0.0/0 interface=a nexthop=10.0.0.1 metric=0\n"),
            "s.txt:3: route 0.0.0.0/0 via 10.0.0.1 metric 0 is already given at s.txt:2\n");
  EXPECT_EQ(errorsOf("pushd interface ip\ndelete dns name=e addr=192.0.2.1\n"),
            "s.txt:2: DNS server 192.0.2.1 is not listed for \"e\"\n");
}

// The single-command form: the shell has removed the quotes, and the command edits what the
// interface holds now instead of starting from nothing.
TEST(NetshParse, SingleCommandStartsFromTheCurrentState) {
  const auto parsed = parseWords({"interface", "ip", "add", "address", "name=My Lan",
                                  "addr=\"10.0.0.2\"", "mask=255.255.255.0"},
                                 "netsh");
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().toString();
  auto built = buildConfig(parsed.commands,
                           {[](const std::string& name) {
                              InterfaceConfig current;
                              current.name = name;
                              current.addresses.push_back({prefix("10.0.0.1/24"), {}});
                              return current;
                            },
                            {}},
                           Meaning::Command);
  ASSERT_EQ(built.config.interfaces.size(), 1u);
  EXPECT_EQ(built.config.interfaces[0].name, "My Lan");
  // The address the interface held stays first and the new one follows. Order matters for IPv4,
  // where the first address of a subnet is its primary.
  ASSERT_EQ(built.config.interfaces[0].addresses.size(), 2u);
  EXPECT_EQ(built.config.interfaces[0].addresses[1].prefix, prefix("10.0.0.2/24"));

  // Words that only select a context do nothing, so they are an error and not a silent success.
  EXPECT_EQ(parseWords({"interface", "ip"}, "netsh").errors.at(0).toString(),
            "netsh: no command given");
}

// Scripts saved on the platform's own shell, in the forms people keep: each reads as the same
// configuration as its plain form.
TEST(NetshParse, PlatformFormsReadAsTheirPlainForm) {
  struct Case {
    const char* saved;
    const char* plain;
  };
  const std::array<Case, 10> cases{{
      {"interface ip\nset address \"Local Area Connection\" static 192.168.1.20 255.255.255.0 "
       "192.168.1.1 1\n",
       "pushd interface ip\nset address name=\"Local Area Connection\" source=static "
       "addr=192.168.1.20 mask=255.255.255.0 gateway=192.168.1.1 gwmetric=1\n"},
      {"int ip\nset addr \"LAN\" dhcp\nset dns \"LAN\" static 8.8.8.8 primary\n"
       "add dns \"LAN\" 8.8.4.4 index=2\n",
       "pushd interface ip\nset address name=LAN source=dhcp\n"
       "set dns name=LAN source=static addr=8.8.8.8\nadd dns name=LAN addr=8.8.4.4 index=2\n"},
      {"pushd int ip\nset address name=\"LAN\" static 10.0.0.2 255.0.0.0\n"
       "add addr LAN 10.0.0.3 255.0.0.0\nDel Address LAN 10.0.0.2\n",
       "pushd interface ip\nset address name=LAN source=static addr=10.0.0.3 mask=255.0.0.0\n"},
      {"pushd interface ip\nset address name = \"LAN\" source= static addr =10.0.0.2 "
       "mask=255.0.0.0\n",
       "pushd interface ip\nset address name=LAN source=static addr=10.0.0.2 mask=255.0.0.0\n"},
      // Two adapters, each with a default gateway of the same gwmetric: both stand.
      {"pushd interface ip\nset address name=a source=static addr=10.0.0.2 mask=255.0.0.0 "
       "gateway=10.0.0.1 gwmetric=0\nset address name=b source=static addr=10.1.0.2 "
       "mask=255.255.0.0 gateway=10.1.0.1 gwmetric=0\n",
       "pushd interface ip\nset address name=a source=static addr=10.0.0.2 mask=255.0.0.0\n"
       "add route prefix=0.0.0.0/0 interface=a nexthop=10.0.0.1\n"
       "set address name=b source=static addr=10.1.0.2 mask=255.255.0.0\n"
       "add route prefix=0.0.0.0/0 interface=b nexthop=10.1.0.1 metric=0\n"},
      // A later version's "interface ipv4" dump.
      {"# IPv4 Configuration\npushd interface ipv4\n\nreset\nset global icmpredirects=enabled\n"
       "add route prefix=0.0.0.0/0 interface=\"LAN\" nexthop=192.168.1.1 metric=0 "
       "publish=Yes store=persistent\n"
       "add address name=\"LAN\" address=192.168.1.20 mask=255.255.255.0 store=persistent\n"
       "set interface interface=\"LAN\" forwarding=enabled advertise=enabled\n"
       "set interface interface=\"Loopback Pseudo-Interface 1\" forwarding=disabled\n"
       "add dnsservers name=\"LAN\" address=8.8.8.8 index=1 validate=no\npopd\n"
       "pushd interface ipv6\nreset\nset privacy state=disabled\n"
       "add address interface=\"LAN\" address=2001:db8::20 type=unicast "
       "validlifetime=infinite preferredlifetime=infinite store=persistent\npopd\n",
       "pushd interface ip\nadd address name=LAN addr=192.168.1.20 mask=255.255.255.0\n"
       "add address name=LAN gateway=192.168.1.1 gwmetric=0\nadd dns name=LAN addr=8.8.8.8\n"
       "interface ipv6\nadd address interface=LAN address=2001:db8::20/64\n"},
      // A whole-machine dump: the IP part applies, the other contexts are skipped.
      {"pushd interface\n\nreset all\n\npopd\npushd interface portproxy\nreset\n"
       "add v4tov4 listenport=80 connectaddress=10.0.0.9\npopd\npushd interface isatap\n"
       "set state disabled\npopd\npushd routing ip\nset logging mode=error\npopd\n"
       "pushd interface ip\nset address name=LAN source=dhcp\npopd\n"
       "interface tcp set global rss=enabled\n",
       "pushd interface ip\nset address name=LAN source=dhcp\n"},
      // The extensions of the dump: src=, onlink=, peer=.
      {"pushd interface ip\nadd route prefix=10.9.0.0/16 int=e next=172.31.0.1 onl=yes "
       "src=10.0.0.2\n",
       "pushd interface ip\nadd route prefix=10.9.0.0/16 interface=e nexthop=172.31.0.1 "
       "metric=0 src=10.0.0.2 onlink=yes\n"},
      {"pushd interface ip\nset address e static 10.0.0.1 255.255.255.255\n"
       "set address e static 10.0.0.1 255.255.255.255 peer=10.0.0.2\n",
       "pushd interface ip\nset address name=e source=static addr=10.0.0.1 mask=255.255.255.255 "
       "peer=10.0.0.2\n"},
      {"pushd interface ipv6\nadd address e 2001:db8::1/64\nadd address e 2001:db8::2\n"
       "delete address e 2001:db8::1\n",
       "pushd interface ipv6\nadd address interface=e address=2001:db8::2/64\n"},
  }};
  for (const auto& c : cases) {
    const auto saved = parseScript(c.saved, "saved.txt");
    ASSERT_TRUE(saved.errors.empty()) << c.saved << "\n" << saved.errors.front().toString();
    const auto built = buildConfig(saved.commands);
    ASSERT_TRUE(built.errors.empty()) << c.saved << "\n" << built.errors.front().toString();
    // The dumps are compared and not the structures, because the two scripts have different file
    // names and line numbers, which a dump does not print. A failure then shows both
    // configurations as readable text.
    EXPECT_EQ(formatDump(built.config), formatDump(build(c.plain).config)) << c.saved;
  }
}

// Lines about something else are skipped with one warning per kind, naming it; everything else
// stays an error.
TEST(NetshParse, SkippedLinesWarnOncePerKind) {
  const auto parsed = parseScript(
      "pushd interface ipv4\nreset\nset global a=b\nset global c=d\nset interface x\npopd\n"
      "pushd interface portproxy\nreset\nadd v4tov4 a\npopd\npushd interface\nreset all\n"
      "popd\npushd interface ip\nset global x=y\nset adress name=e source=dhcp\n"
      "set address name=e source=dhcp store=forever\nshow config\npopd\npushd foo\n"
      "pushd interface ip\nset address name=e source=dhcp gw=1.2.3.4\n"
      "add route prefix=10.0.0.0/8 n=e\n",
      "w.txt");
  std::string warnings;
  for (const auto& w : parsed.warnings) warnings += w.toString() + "\n";
  EXPECT_EQ(warnings,
            "w.txt:2: warning: skipped \"reset\" in \"interface ip\": netsh resets nothing; the "
            "interfaces that the script names get what it lists\n"
            "w.txt:3: warning: skipped \"set global\" lines: netsh sets only addresses, gateways, "
            "routes and DNS\n"
            "w.txt:5: warning: skipped \"set interface\" lines: netsh sets only addresses, "
            "gateways, routes and DNS\n"
            "w.txt:8: warning: skipped the lines of the \"interface portproxy\" context: netsh "
            "sets only addresses, gateways, routes and DNS\n"
            "w.txt:12: warning: skipped \"reset\" in \"interface\": netsh resets nothing; the "
            "interfaces that the script names get what it lists\n");
  std::string errors;
  for (const auto& e : parsed.errors) errors += e.toString() + "\n";
  EXPECT_EQ(errors,
            "w.txt:16: unknown command \"set adress\"\n"
            "w.txt:17: bad store \"forever\" (active, persistent)\n"
            "w.txt:18: unknown command \"show config\"\n"
            "w.txt:20: pushd: unknown context \"foo\"\n"
            "w.txt:22: bad gwmetric \"1.2.3.4\" (a number from 0 to 4294967295)\n"
            "w.txt:23: ambiguous parameter \"n\" for \"add route\"\n");
  // Neither a skipped nor a refused line leaves a command behind, so buildConfig() cannot act on
  // one that was only half read.
  EXPECT_TRUE(parsed.commands.empty());
}

// UTF-16LE with its byte order mark and code page 936 read as the UTF-8 they mean.
TEST(NetshParse, ScriptEncodings) {
  // The same four characters in two encodings: three bytes each in UTF-8, two bytes each in code
  // page 936. They are written as escapes so that the test does not depend on the encoding of this
  // source.
  const std::string name = "\xe6\x9c\xac\xe5\x9c\xb0\xe8\xbf\x9e\xe6\x8e\xa5";  // in UTF-8
  const std::string gbk = "\xb1\xbe\xb5\xd8\xc1\xac\xbd\xd3";                   // in 936
  const std::string line = "set address name=\"" + name + "\" source=dhcp\r\n";
  std::string utf16 = "\xff\xfe";
  // The loop runs over the literal with its terminating zero, which the test on c drops. Following
  // each ASCII character with a zero byte gives its UTF-16LE form, after the byte order mark set
  // above.
  for (const char c : "pushd interface ip\r\n") {
    if (c) utf16 += std::string{c, '\0'};
  }
  utf16 += std::string("\x2c\x67\x30\x57\xde\x8f\xa5\x63", 8);  // the name in UTF-16LE
  std::string error;
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // Byte order marks are taken off, and text that is not valid UTF-8 is read as code page 936. The
  // opposite UTF-16 byte order is refused, and so is the unit D800, which needs a partner that
  // does not follow. The last two rows give their length explicitly, since they hold a zero byte
  // at which a plain literal would end.
  const std::vector<Case> cases{
      {"pushd interface ip\r\n" + line, "pushd interface ip\r\n" + line},
      {"\xef\xbb\xbf" + line, line},
      {"set address name=\"" + gbk + "\" source=dhcp\r\n", line},
      {utf16, "pushd interface ip\r\n" + name},
      {std::string("\xfe\xff\x00s", 4), std::nullopt},
      {std::string("\xff\xfe\x00\xd8", 4), std::nullopt},  // a lone surrogate
  };
  for (const auto& c : cases) {
    // A refused text compares as an empty optional, which differs from a script that decodes to an
    // empty string.
    EXPECT_EQ(decodeScript(c.bytes, &error), c.text) << c.bytes;
  }
}

// "delete address" without mask= (the documented form) deletes the address whatever its length.
TEST(NetshParse, DeleteAddressWithoutMask) {
  // The two addresses have lengths 24 and 16, and the deletes give neither: one names its
  // parameter, the other is positional. Both have to match on the address alone.
  const auto built = build(
      "pushd interface ip\nset address name=e source=static addr=10.0.0.1 mask=255.255.255.0\n"
      "add address name=e addr=10.1.0.1 mask=255.255.0.0\n"
      "delete address name=e addr=10.0.0.1\ndelete address e 10.1.0.1\n");
  ASSERT_TRUE(built.errors.empty()) << built.errors.front().toString();
  EXPECT_TRUE(built.config.interfaces.at(0).addresses.empty());
  // An interface that the script mentions for the first time in a delete holds nothing, so the
  // delete is an error rather than a command without effect.
  EXPECT_EQ(errorsOf("pushd interface ip\ndelete address name=e addr=10.0.0.1\n"),
            "s.txt:2: address 10.0.0.1 is not set on \"e\"\n");
}

// One configuration that uses nearly each setting a dump can express, for the golden text and the
// read back. A change here changes the dump, so sample_dump.txt has to change with it.
NetConfig sampleConfig() {
  NetConfig config;
  InterfaceConfig eth;
  eth.name = "eth0";
  eth.addresses = {{prefix("192.168.10.20/24"), {}},
                   {prefix("192.168.10.21/24"), {}},
                   {prefix("10.1.0.1/16"), {}},
                   {prefix("2001:db8::20/64"), {}},
                   {prefix("fd00:1::1/48"), {}}};
  // Two default gateways with different metrics, a route with a gateway, one directly on the link,
  // and IPv6 routes. The IPv6 default has 1024 because that is what the kernel stores where 0 is
  // asked for; with 0 here the read back would differ.
  eth.routes = {{prefix("0.0.0.0/0"), address("192.168.10.1"), 0, {}},
                {prefix("0.0.0.0/0"), address("192.168.10.254"), 2, {}},
                {prefix("10.9.0.0/16"), address("192.168.10.5"), 7, {}},
                {prefix("172.16.0.0/12"), std::nullopt, 0, {}},
                {prefix("::/0"), address("fe80::1"), 1024, {}},
                {prefix("2001:db8:1::/48"), address("2001:db8::5"), 20, {}}};
  eth.dns = DnsConfig{false, {"192.168.10.1", "2001:4860:4860::8888"}, {}};
  eth.dns->search = {"lan.example", "corp.example"};
  eth.dns->options = {"edns0", "ndots:2"};
  eth.mtu = 1400;
  eth.ipv6 = InterfaceConfig::Ipv6::Static;
  eth.addresses[2].noPrefixRoute = true;
  eth.addresses[2].metric = 50;
  eth.addresses[2].label = "eth0:lab";
  eth.addresses[2].broadcast = address("10.1.255.255");
  eth.addresses[4].noDad = true;
  eth.addresses[4].home = true;
  eth.addresses[4].deprecated = true;
  // The first nexthop of a multipath route lives in the route itself, with weight 3, and the
  // further ones in its list. One of those names no interface, the other names the second
  // interface of this sample, whose name holds quotes and must be escaped there as well.
  Route multipath{prefix("10.50.0.0/16"), address("192.168.10.5"), 0, {}};
  multipath.weight = 3;
  multipath.nexthops = {{"", address("192.168.10.6"), 1, false},
                        {"wl \"guest\"", address("10.7.0.1"), 2, true}};
  // Puts a table, a type of service and several limits on one route, so that each must find its
  // own parameter in the dump and come back from it.
  Route limits{prefix("10.60.0.0/16"), address("192.168.10.5"), 5, {}};
  limits.table = 100;
  limits.tos = 16;
  limits.mtu = 1300;
  limits.advmss = 1260;
  limits.initcwnd = 10;
  Route preferred{prefix("2001:db8:2::/48"), address("fe80::2"), 1024, {}};
  preferred.preference = RoutePreference::High;
  eth.routes.push_back(multipath);
  eth.routes.push_back(limits);
  eth.routes.push_back(preferred);
  // A note is printed as a comment, so it shows in the text but cannot come back from parsing it.
  eth.notes = {"something a script cannot say"};
  InterfaceConfig wlan;
  // A blank and quotes in the name exercise quote() wherever the dump writes it: in this
  // interface's own commands and in the multipath route of eth0.
  wlan.name = "wl \"guest\"";
  // DHCP together with a static address. As set address with source=dhcp drops the static IPv4
  // addresses before it, the dump must write that line first and the address after it, or reading
  // back would lose the address.
  wlan.dhcp4 = true;
  wlan.addresses = {{prefix("10.7.0.2/24"), {}}};
  InterfaceConfig bare;
  bare.name = "veth9";
  bare.ipv6 = InterfaceConfig::Ipv6::Disabled;
  config.interfaces = {eth, wlan, bare};
  // The four routes share a destination and differ in their type. Using the type's number as the
  // metric also gives each its own metric.
  for (const auto type :
       {RouteType::Blackhole, RouteType::Unreachable, RouteType::Prohibit, RouteType::Throw}) {
    Route route{prefix("10.66.0.0/16"), std::nullopt, static_cast<std::uint32_t>(type), {}};
    route.type = type;
    config.routes.push_back(route);
  }
  // An IPv6 route of this kind goes through no interface either, so it belongs to the machine-wide
  // list and needs the kernel's default metric 1024 to read back equal.
  Route unreachable6{prefix("2001:db8:66::/48"), std::nullopt, 1024, {}};
  unreachable6.type = RouteType::Unreachable;
  config.routes.push_back(unreachable6);
  Rule lookup;
  lookup.priority = 100;
  lookup.from = prefix("192.168.10.0/24");
  lookup.iif = "eth0";
  lookup.table = 100;
  // This rule selects by mark and type of service instead of by prefix, and refuses instead of
  // looking up a table. invert turns the whole selection round.
  Rule refuse;
  refuse.priority = 200;
  refuse.invert = true;
  refuse.fwmark = 7;
  refuse.fwmask = 255;
  refuse.tos = 8;
  refuse.action = Rule::Action::Prohibit;
  // The family is set by hand because the field has its own value beside the prefix, and the dump
  // has to put the rule into the right context.
  Rule six;
  six.family = Family::V6;
  six.priority = 300;
  six.to = prefix("2001:db8:9::/48");
  six.oif = "eth0";
  six.table = 200;
  config.rules = {lookup, refuse, six};
  return config;
}

// The dump's exact text, and that reading it back gives the same configuration.
TEST(NetshDump, GoldenTextAndReadBack) {
  const auto config = sampleConfig();
  const auto text = formatDump(config);
  // Compared byte for byte: order, quoting and the lines that are left out are all part of the
  // format.
  EXPECT_EQ(text, readData("sample_dump.txt"));

  const auto back = build(text);
  ASSERT_TRUE(back.errors.empty()) << back.errors.front().toString();
  // The loop below indexes both lists with the same i, so unequal lengths must stop the test here.
  ASSERT_EQ(back.config.interfaces.size(), config.interfaces.size());
  for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
    const auto& want = config.interfaces[i];
    const auto& got = back.config.interfaces[i];
    EXPECT_EQ(got.name, want.name);
    // Settings are compared as the words that status and diff use, not field by field, because
    // positions in the text that was read differ from those of the sample, which has none.
    EXPECT_EQ(settingsOf(got), settingsOf(want)) << want.name;
    EXPECT_EQ(dnsSettingOf(got), dnsSettingOf(want)) << want.name;
  }
  // A dump states each interface in full, so reading one must mark the configuration as a reset.
  // Applied, it then replaces what is there and does not merely add to it.
  EXPECT_TRUE(back.config.reset);
  EXPECT_EQ(machineSettingsOf(back.config), machineSettingsOf(config));
  // Each note once, where its interface starts.
  std::size_t notes = 0;
  // Each search starts one past the last hit, which makes the loop end; starting at the hit itself
  // would find the same note for ever.
  for (auto at = text.find("# something a script cannot say\n"); at != std::string::npos;
       at = text.find("# something a script cannot say\n", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u);
}

// A route's protocol tag and lifetime: printed, read back, and compared. None, boot and static
// are alike (a dump without proto= writes static, as it always did); another tag is not; a
// lifetime counts by its presence, the seconds left running down.
TEST(NetshDump, RouteTagsAndLifetimes) {
  InterfaceConfig e;
  e.name = "e";
  // The gateways are literals known to parse, so the results are dereferenced without a check.
  Route tagged{prefix("10.73.0.0/16"), *IpAddress::parse("10.0.0.9"), 0, {}};
  tagged.protocol = 99;
  Route gateway{prefix("0.0.0.0/0"), *IpAddress::parse("10.0.0.254"), 7, {}};
  gateway.protocol = 186;
  Route boot{prefix("10.74.0.0/16"), *IpAddress::parse("10.0.0.9"), 0, {}};
  boot.protocol = kProtocolBoot;
  Route expiring{prefix("2001:db8:73::/48"), *IpAddress::parse("2001:db8:a::9"), 1024, {}};
  expiring.expires = 540;
  e.routes = {tagged, gateway, boot, expiring};
  NetConfig config;
  config.interfaces = {e};
  const auto text = formatDump(config);
  // The third line ends at its metric: a route tagged boot is printed without proto=. The fourth
  // gives the seconds left at the time of the dump.
  for (const char* line :
       {"add route prefix=10.73.0.0/16 interface=\"e\" nexthop=10.0.0.9 metric=0 proto=99\n",
        "add route prefix=0.0.0.0/0 interface=\"e\" nexthop=10.0.0.254 metric=7 proto=186\n",
        "add route prefix=10.74.0.0/16 interface=\"e\" nexthop=10.0.0.9 metric=0\n",
        "add route prefix=2001:db8:73::/48 interface=\"e\" nexthop=2001:db8:a::9 metric=1024 "
        "validlifetime=540\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  const auto back = build(text);
  ASSERT_TRUE(back.errors.empty()) << back.errors.front().toString();
  ASSERT_EQ(back.config.interfaces.size(), 1u);
  // The boot route comes back tagged static, since its line had no proto=, and still has to count
  // as equal to the original.
  EXPECT_EQ(settingsOf(back.config.interfaces[0]), settingsOf(e));

  // What diff and status compare: the interface's settings.
  const auto routeText = [](const Route& route) {
    InterfaceConfig one;
    one.routes = {route};
    return settingsOf(one);
  };
  // Each row changes the route tagged 99. None and static are alike among themselves but both
  // differ from a tag of 99, and a lifetime makes a difference even where the tag is equal.
  const struct {
    const char* what;
    std::uint8_t protocol;
    std::uint32_t expires;
    bool same;
  } cases[] = {
      {"the same tag", 99, 0, true},           {"none", 0, 0, false},
      {"static", kProtocolStatic, 0, false},   {"another tag", 100, 0, false},
      {"a lifetime beside it", 99, 60, false},
  };
  for (const auto& c : cases) {
    Route other = tagged;
    other.protocol = c.protocol;
    other.expires = c.expires;
    // The comparison that plans use and the text that diff and status use must agree, or a route
    // could be shown as different and never be changed, or be changed without being shown.
    EXPECT_EQ(other.sameAs(tagged), c.same) << c.what;
    EXPECT_EQ(routeText(other) == routeText(tagged), c.same) << c.what;
  }
  Route plain = boot;
  plain.protocol = 0;
  EXPECT_TRUE(plain.sameAs(boot)) << "boot and none are alike";
  Route later = expiring;
  later.expires = 3;
  // 3 and 540 seconds are both a lifetime. If the number counted, a dump would differ from the
  // machine a second after it was taken.
  EXPECT_TRUE(later.sameAs(expiring)) << "the seconds left do not count";
  EXPECT_EQ(routeText(later), routeText(expiring));
}

// The canonical order: the same state read in any kernel order prints the same bytes, and each
// IPv4 subnet's primary address comes first so that applying the dump keeps it primary.
TEST(NetshDump, CanonicalOrderDoesNotDependOnTheKernelsOrder) {
  KernelState state;
  // The links are listed out of name order on purpose, with b ahead of a, so that sorting has
  // something to do even before the lists are reversed.
  state.links = {{1, "lo", true, {}, 0}, {3, "b", false, {}, 0}, {2, "a", false, {}, 0}};
  state.addresses = {
      {2, prefix("10.0.0.9/24"), true, false, 0},  // primary
      {2, prefix("10.0.0.1/24"), true, true, 0},   // secondary
      {2, prefix("10.0.0.5/24"), true, true, 0},   // secondary
      {2, prefix("9.0.0.1/8"), true, false, 0},
      {2, prefix("2001:db8::9/64"), true, false, 0},
      {2, prefix("2001:db8::1/64"), true, false, 0},
      {2, prefix("fe80::1/64"), true, false, 253},      // link-local: left out
      {2, prefix("2001:db8::77/64"), false, false, 0},  // autoconfigured: left out
      {1, prefix("127.0.0.1/8"), true, false, 254},
  };
  // The route that the kernel adds by itself with an address. It must not be dumped, since
  // applying the address makes it again.
  KernelRoute kernelMade;
  kernelMade.ifindex = 2;
  kernelMade.destination = prefix("10.0.0.0/24");
  kernelMade.protocol = 2;  // RTPROT_KERNEL
  KernelRoute gateway;
  gateway.ifindex = 2;
  gateway.destination = prefix("0.0.0.0/0");
  gateway.gateway = address("10.0.0.254");
  gateway.metric = 5;
  gateway.protocol = 4;
  // Copied from the gateway with its ordinary protocol, so only its table can exclude it: 255 is
  // the kernel's local table.
  KernelRoute local = gateway;
  local.table = 255;
  local.destination = prefix("10.0.0.9/32");
  local.gateway.reset();
  // The state holds a multipath route as one entry per nexthop, alike in destination and metric
  // and numbered from 0. The reader has to join the two entries into one route, in whichever order
  // they come.
  KernelRoute multipath = gateway;  // an IPv4 route with two nexthops
  multipath.nexthops = 2;
  multipath.metric = 9;
  KernelRoute secondHop = multipath;
  secondHop.nexthop = 1;
  secondHop.ifindex = 3;
  secondHop.gateway = address("10.9.9.9");
  state.routes = {kernelMade, gateway, local, multipath, secondHop};

  const auto text = formatDump(configFromState(state));
  auto reversed = state;
  // All three lists are reversed. In the reversed state the secondary addresses precede their
  // primary and the second nexthop precedes the first, so the reader must go by the flags and
  // numbers and not by the position.
  std::reverse(reversed.addresses.begin(), reversed.addresses.end());
  std::reverse(reversed.links.begin(), reversed.links.end());
  std::reverse(reversed.routes.begin(), reversed.routes.end());
  EXPECT_EQ(formatDump(configFromState(reversed)), text);

  const auto config = configFromState(state);
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[0].name, "a");
  std::vector<std::string> addresses;
  for (const auto& a : config.interfaces[0].addresses) addresses.push_back(a.prefix.toString());
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"9.0.0.1/8", "10.0.0.9/24", "10.0.0.1/24", "10.0.0.5/24",
                                      "2001:db8::1/64", "2001:db8::9/64"}));
  // The multipath route is one route, of the interface of its first nexthop.
  ASSERT_EQ(config.interfaces[0].routes.size(), 2u);
  EXPECT_EQ(config.interfaces[0].routes[0].metric, 5u);
  const auto& both = config.interfaces[0].routes[1];
  EXPECT_EQ(both.metric, 9u);
  // The first nexthop is the route's own gateway, so only the second is in the list. It names its
  // interface because that is not the one the route belongs to.
  ASSERT_EQ(both.nexthops.size(), 1u);
  EXPECT_EQ(both.nexthops[0].interface, "b");
  EXPECT_EQ(both.nexthops[0].gateway, address("10.9.9.9"));
  // The second nexthop leaves through b, yet the route must not be listed there as well, or
  // reading the dump back would make it twice.
  EXPECT_TRUE(config.interfaces[1].routes.empty());
}

// One row of the address planning test: what the kernel holds, what the script lists in its order,
// and the exact steps expected between them. An empty plan means that nothing may be done.
struct PlanCase {
  const char* title;
  std::vector<KernelAddress> current;
  std::vector<const char*> wanted;  // IPv4/IPv6 prefixes in script order
  bool dhcp4;
  std::vector<std::string> plan;
};

// Turns a plan into its readable steps and keeps their order, because the order of deletes and
// adds is part of what these tests check.
std::vector<std::string> describePlan(const std::vector<Change>& changes) {
  std::vector<std::string> result;
  for (const auto& change : changes) result.push_back(change.describe());
  return result;
}

TEST(NetshPlan, AddressesKeepTheScriptsPrimary) {
  const std::vector<PlanCase> cases{
      {"nothing to do when the state matches",
       {{2, prefix("10.0.0.1/24"), true, false, 0}, {2, prefix("10.0.0.2/24"), true, true, 0}},
       {"10.0.0.1/24", "10.0.0.2/24"},
       false,
       {}},
      {"a missing secondary is only added",
       {{2, prefix("10.0.0.1/24"), true, false, 0}},
       {"10.0.0.1/24", "10.0.0.2/24"},
       false,
       {"add address 10.0.0.2/24 to \"e\""}},
      {"the wrong primary rebuilds the subnet, secondaries deleted first",
       {{2, prefix("10.0.0.2/24"), true, false, 0}, {2, prefix("10.0.0.3/24"), true, true, 0}},
       {"10.0.0.1/24", "10.0.0.2/24"},
       false,
       {"delete address 10.0.0.3/24 from \"e\"", "delete address 10.0.0.2/24 from \"e\"",
        "add address 10.0.0.1/24 to \"e\"", "add address 10.0.0.2/24 to \"e\""}},
      {"an unlisted primary takes its listed secondaries with it",
       {{2, prefix("10.0.0.9/24"), true, false, 0}, {2, prefix("10.0.0.2/24"), true, true, 0}},
       {"10.0.0.2/24"},
       false,
       {"delete address 10.0.0.2/24 from \"e\"", "delete address 10.0.0.9/24 from \"e\"",
        "add address 10.0.0.2/24 to \"e\""}},
      {"other subnets and IPv6 are untouched by a rebuild",
       {{2, prefix("10.1.0.1/16"), true, false, 0},
        {2, prefix("2001:db8::1/64"), true, false, 0},
        {2, prefix("2001:db8::2/64"), true, false, 0}},
       {"10.1.0.1/16", "2001:db8::2/64", "10.2.0.1/16"},
       false,
       {"delete address 2001:db8::1/64 from \"e\"", "add address 10.2.0.1/16 to \"e\""}},
      {"source=dhcp leaves the lease alone and removes unlisted static addresses",
       {{2, prefix("10.0.0.50/24"), false, false, 0}, {2, prefix("10.0.0.7/24"), true, true, 0}},
       {},
       true,
       {"delete address 10.0.0.7/24 from \"e\""}},
      {"link-local and autoconfigured addresses are never touched",
       {{2, prefix("fe80::1/64"), true, false, 253},
        {2, prefix("2001:db8::99/64"), false, false, 0},
        {3, prefix("10.0.0.1/24"), true, false, 0}},
       {},
       false,
       {}},
  };
  for (const auto& c : cases) {
    KernelState state;
    state.links = {{2, "e", false, {}, 0}, {3, "other", false, {}, 0}};
    state.addresses = c.current;
    // Called once the addresses are in place, as it works on the state that they form. The case
    // with source=dhcp relies on it to tell the lease from a static address.
    markLeases(state);
    NetConfig wanted;
    InterfaceConfig e;
    e.name = "e";
    e.dhcp4 = c.dhcp4;
    for (const auto* text : c.wanted) e.addresses.push_back({prefix(text), {}});
    wanted.interfaces.push_back(e);
    // Only the interface named e is wanted. In the last case the address on the other link must
    // produce no step, since a plan covers just the interfaces of the configuration.
    EXPECT_EQ(describePlan(planAddresses(wanted, state)), c.plan) << c.title;
  }
}

TEST(NetshPlan, RoutesDeleteFirstAndAddDirectRoutesBeforeGateways) {
  KernelState state;
  state.links = {{2, "e", false, {}, 0}};
  KernelRoute old;
  old.ifindex = 2;
  old.destination = prefix("10.9.0.0/16");
  old.gateway = address("10.0.0.5");
  old.metric = 7;
  old.protocol = 3;
  // Shares the gateway, metric and tag with the route to be deleted and differs in its destination
  // alone. It is also in the wanted list, so it must cause neither a delete nor an add.
  KernelRoute same = old;
  same.destination = prefix("10.8.0.0/16");
  KernelRoute byRa = old;
  byRa.destination = prefix("2001:db8::/64");
  byRa.gateway = address("fe80::1");
  byRa.protocol = 9;  // RTPROT_RA: left alone
  state.routes = {old, same, byRa};

  NetConfig wanted;
  InterfaceConfig e;
  e.name = "e";
  e.routes = {{prefix("10.8.0.0/16"), address("10.0.0.5"), 7, {"f", 3}},
              {prefix("10.7.0.0/16"), address("10.2.0.1"), 0, {"f", 4}},
              {prefix("10.2.0.0/16"), std::nullopt, 0, {"f", 5}}};
  wanted.interfaces.push_back(e);
  const auto plan = planRoutes(wanted, state);
  EXPECT_EQ(describePlan(plan),
            (std::vector<std::string>{"delete route 10.9.0.0/16 via 10.0.0.5 metric 7 on \"e\"",
                                      "add route 10.2.0.0/16 metric 0 on \"e\"",
                                      "add route 10.7.0.0/16 via 10.2.0.1 metric 0 on \"e\""}));
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[2].at.toString(), "f:4") << "a refused route is reported at its line";
}

// The machine-wide part: what the kernel made, what looks like its default rules, rules that
// say more than a script can, and rules of interfaces that other programs run stay, even when
// an older dump lists them; everything else is made exactly what is wanted.
TEST(NetshPlan, MachineWidePartLeavesAloneWhatIsNotTheShells) {
  KernelState state;
  state.links = {{2, "e", false, {}, 0}, {3, "docker0", false, "bridge", 0}};
  // Builds a kernel rule from the three values that differ between the rows; the protocol is kept
  // beside the rule, because a written rule has no such field.
  auto rule = [](std::uint32_t priority, std::uint32_t table, int protocol) {
    KernelRule r;
    r.rule.priority = priority;
    r.rule.table = table;
    r.protocol = protocol;
    return r;
  };
  auto mine = rule(1000, 100, 0);
  mine.rule.from = prefix("10.0.0.0/24");
  auto docker = rule(1001, 100, 0);
  docker.rule.iif = "docker0";
  auto beyond = rule(1002, 100, 0);
  beyond.plain = false;  // a UID range, say
  // The first three have the priorities and tables of the kernel's own default rules: 0 for table
  // 255, 32766 for 254 and 32767 for 253. The third carries protocol 0 and must still be
  // recognised. Deleting one of these would break lookups for the whole machine.
  state.rules = {rule(0, 255, 2), rule(32766, 254, 2), rule(32767, 253, 0), mine, docker, beyond};
  auto typed = [](const char* destination, int type, int protocol) {
    KernelRoute r;
    r.destination = prefix(destination);
    r.type = type;
    r.protocol = protocol;
    return r;
  };
  // Of these three only the blackhole is a route that a script could have made. The second is
  // tagged with the kernel's protocol 2, and the third is an ordinary unicast route, which belongs
  // to no machine-wide list.
  state.routes = {typed("10.66.0.0/16", 6, 4), typed("10.65.0.0/16", 7, 2),
                  typed("10.64.0.0/16", 1, 4)};

  NetConfig wanted;
  Rule fresh = mine.rule;
  fresh.priority = 1003;
  fresh.from = prefix("10.1.0.0/16");
  fresh.at = {"f", 2};
  // The rule on docker0 is listed twice, as an older dump might do. Since that interface is left
  // alone, the plan must neither add the rule again nor delete the one that is there.
  wanted.rules = {fresh, docker.rule, docker.rule};
  Route unreachable{prefix("10.67.0.0/16"), std::nullopt, 0, {"f", 1}};
  unreachable.type = RouteType::Unreachable;
  wanted.routes = {unreachable};
  LeaveAlone leave;
  leave.interface = [](const std::string& name) { return name == "docker0"; };
  // Deletes come before adds, and within each the routes come before the rules. The rule with
  // priority 1000 goes because it is not listed, although it would be the shell's to make.
  EXPECT_EQ(describePlan(planMachine(wanted, state, leave)),
            (std::vector<std::string>{"delete route blackhole 10.66.0.0/16 metric 0",
                                      "delete rule 1000 from 10.0.0.0/24 table 100",
                                      "add route unreachable 10.67.0.0/16 metric 0",
                                      "add rule 1003 from 10.1.0.0/16 table 100"}));
  // What the machine holds, as a dump lists it.
  NetConfig dumped;
  // The same predicate decides what a dump lists and what a plan may touch. If the two differed,
  // applying a fresh dump could delete rules that the dump had left out.
  machineFromState(state, dumped, leave);
  ASSERT_EQ(dumped.rules.size(), 1u);
  EXPECT_TRUE(dumped.rules[0].sameAs(mine.rule));
  ASSERT_EQ(dumped.routes.size(), 1u);
  EXPECT_EQ(dumped.routes[0].type, RouteType::Blackhole);
  // Wanted as held: nothing to do.
  dumped.rules.push_back(docker.rule);
  EXPECT_EQ(describePlan(planMachine(dumped, state, leave)), std::vector<std::string>{});
}

// An address is held only with everything the script says of it: one whose metric or flags
// differ is made again (an IPv4 primary with its subnet); the interface's own label is none.
TEST(NetshPlan, AddressesDifferingInTheirDetailsAreMadeAgain) {
  KernelState state;
  state.links = {{2, "e", false, {}, 0}};
  KernelAddress primary{2, prefix("10.0.0.1/24"), true, false, 0};
  primary.label = "e";
  KernelAddress secondary{2, prefix("10.0.0.2/24"), true, true, 0};
  secondary.label = "e";
  KernelAddress v6{2, prefix("2001:db8::1/64"), true, false, 0};
  state.addresses = {primary, secondary, v6};
  struct Case {
    const char* title;
    // Edits the wanted interface after it was filled from the state, so each case differs from the
    // machine in exactly one detail.
    std::function<void(InterfaceConfig&)> change;
    std::vector<std::string> plan;
  };
  // Changing the primary costs four steps, because its secondary has to be taken down and put back
  // with it. Changing the secondary costs two, and so does the IPv6 address, which has no primary
  // to follow.
  const std::vector<Case> cases{
      {"the same, its own label written out",
       [](InterfaceConfig& e) { e.addresses[0].label = "e"; },
       {}},
      {"another metric for the primary rebuilds its subnet",
       [](InterfaceConfig& e) { e.addresses[0].metric = 5; },
       {"delete address 10.0.0.2/24 from \"e\"", "delete address 10.0.0.1/24 from \"e\"",
        "add address 10.0.0.1/24 to \"e\"", "add address 10.0.0.2/24 to \"e\""}},
      {"a secondary's label changes it alone",
       [](InterfaceConfig& e) { e.addresses[1].label = "e:1"; },
       {"delete address 10.0.0.2/24 from \"e\"", "add address 10.0.0.2/24 to \"e\""}},
      {"IPv6 without prefix route",
       [](InterfaceConfig& e) { e.addresses[2].noPrefixRoute = true; },
       {"delete address 2001:db8::1/64 from \"e\"", "add address 2001:db8::1/64 to \"e\""}},
  };
  for (const auto& c : cases) {
    InterfaceConfig e;
    e.name = "e";
    // Starting from the kernel's own view of each address means that without an edit the plan
    // would be empty, so the steps seen are due to the edit alone.
    for (const auto& held : state.addresses) e.addresses.push_back(held.toAddress());
    c.change(e);
    const auto plan = planAddresses({&e}, state);
    EXPECT_EQ(describePlan(plan), c.plan) << c.title;
    // The texts of the steps name only the prefix. This loop checks that each add also carries the
    // metric, label and flags that are wanted, including those of a secondary that is rebuilt only
    // because its primary changed.
    for (const auto& change : plan) {
      if (change.kind == Change::Kind::AddAddress) {
        const auto it = std::find_if(e.addresses.begin(), e.addresses.end(),
                                     [&](const Address& a) { return a.prefix == change.prefix; });
        EXPECT_TRUE(it != e.addresses.end() && change.address->sameAs(*it)) << c.title;
      }
    }
  }
}

// Gives each test a directory of its own below /tmp and removes it with its contents afterwards,
// so tests can make files, links and a FIFO without seeing each other's.
class NetshScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/netsh-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates the file, or replaces its contents if it exists, and returns its full path. The stream
  // is a temporary that is closed at the end of its statement, so the text is on disk before the
  // path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// exec reads a regular file and nothing else: a device, a FIFO (never waited on) or anything
// past 16 MiB gives one line and exit status 1 at once, before the network is looked at.
TEST_F(NetshScratch, ExecReadsOnlyRegularFilesOfSensibleSize) {
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  const auto fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto large = write("large.txt", "");
  // One byte past the limit: 16 << 20 is 16777216, and the file gets 16777217. truncate() extends
  // it without writing data, so the test stays quick.
  ASSERT_EQ(truncate(large.c_str(), (16 << 20) + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Both exec and -f are used, since either names a script to read. The directory gets its own
  // wording, and the last row passes on the system's reason.
  const std::vector<Case> cases{
      {{"exec", "/dev/zero"}, "netsh: cannot read /dev/zero: is not a regular file\n"},
      {{"exec", fifo}, "netsh: cannot read " + fifo + ": is not a regular file\n"},
      {{"-f", dir_}, "netsh: cannot read " + dir_ + ": is a directory, not a regular file\n"},
      {{"exec", large}, "netsh: cannot read " + large + ": is larger than 16 MiB\n"},
      {{"exec", dir_ + "/missing"},
       "netsh: cannot read " + dir_ + "/missing: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runShell(c.args, out, err), 1) << c.args.back();
    EXPECT_EQ(err.str(), c.error);
    // A failure speaks on the error stream only, so a caller that captures the output does not
    // take a message for data.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(NetshResolver, RewriteKeepsEveryOtherLine) {
  struct Case {
    const char* before;
    std::vector<std::string> servers;
    const char* after;
  };
  // New servers take the places of the old nameserver lines in order. With two old lines and three
  // servers, the third goes right after the second and ahead of "# end"; with two lines and one
  // server, the second line goes away. A file without such a line gets them at its end, after a
  // newline if the last line has none. A last line without a newline otherwise stays as it is, and
  // a commented nameserver line is not touched.
  const std::array<Case, 7> cases{{
      {"# generated\nsearch a.example\nnameserver 192.0.2.1\noptions edns0\nnameserver 192.0.2.2\n",
       {"198.51.100.1", "2001:db8::53"},
       "# generated\nsearch a.example\nnameserver 198.51.100.1\noptions edns0\n"
       "nameserver 2001:db8::53\n"},
      {"nameserver 192.0.2.1\noptions edns0\nnameserver 192.0.2.2\n# end\n",
       {"198.51.100.1", "198.51.100.2", "198.51.100.3"},
       "nameserver 198.51.100.1\noptions edns0\nnameserver 198.51.100.2\n"
       "nameserver 198.51.100.3\n# end\n"},
      {"nameserver 192.0.2.1\noptions edns0\nnameserver 192.0.2.2\n# end",
       {"198.51.100.1"},
       "nameserver 198.51.100.1\noptions edns0\n# end"},
      {"search a.example\n", {"192.0.2.1"}, "search a.example\nnameserver 192.0.2.1\n"},
      {"search a.example", {"192.0.2.1"}, "search a.example\nnameserver 192.0.2.1\n"},
      {"nameserver 192.0.2.1\n# nameserver 192.0.2.9\n  nameserver\t192.0.2.3\n",
       {},
       "# nameserver 192.0.2.9\n"},
      {"", {"192.0.2.1"}, "nameserver 192.0.2.1\n"},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteNameservers(c.before, c.servers), c.after) << c.before;
  }
  // A trailing comment and the carriage return are cut off, and leading blanks are allowed. The
  // keyword must match as a whole word, so neither "nameservers" nor "#nameserver" counts. A
  // scoped address keeps its interface.
  EXPECT_EQ(nameservers("nameserver 192.0.2.1 # x\n#nameserver 192.0.2.9\nnameservers 1\n"
                        "\tnameserver fe80::1%eth0\r\n"),
            (std::vector<std::string>{"192.0.2.1", "fe80::1%eth0"}));
  // Search domains and options: the resolver's reading, and one line each in place of the first.
  const std::string file =
      "domain old.example\nnameserver 192.0.2.1\nsearch a.example b.example # x\n"
      "options edns0\noptions ndots:2\n";
  // domain and search exclude each other and the later line wins, so old.example is gone.
  EXPECT_EQ(searchDomains(file), (std::vector<std::string>{"a.example", "b.example"}));
  // Options add up over several lines, unlike the search list.
  EXPECT_EQ(resolverOptions(file), (std::vector<std::string>{"edns0", "ndots:2"}));
  // Since a domain line sets the same thing as a search line, it is replaced too: the new line
  // takes its place as the first of the two, and the old search line goes away with its comment.
  EXPECT_EQ(rewriteList(file, "search", {"c.example"}),
            "search c.example\nnameserver 192.0.2.1\noptions edns0\noptions ndots:2\n");
  EXPECT_EQ(rewriteList(file, "options", {"rotate"}),
            "domain old.example\nnameserver 192.0.2.1\nsearch a.example b.example # x\n"
            "options rotate\n");
  EXPECT_EQ(rewriteList("nameserver 192.0.2.1", "options", {"rotate"}),
            "nameserver 192.0.2.1\noptions rotate\n");
  // An empty list removes the lines altogether and leaves no bare keyword behind.
  EXPECT_EQ(rewriteList(file, "search", {}),
            "nameserver 192.0.2.1\noptions edns0\noptions ndots:2\n");
}

TEST_F(NetshScratch, ReplaceIsAtomicKeepsModeAndFollowsALink) {
  const auto target = write("real.conf", "nameserver 192.0.2.1\n");
  // A mode other than the 0600 that temporary files usually get, so that the check below shows the
  // mode was carried over to the new file.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const auto link = dir_ + "/resolv.conf";
  // The link's target is relative. It has to be resolved from the directory of the link and not
  // from the current one.
  ASSERT_EQ(symlink("real.conf", link.c_str()), 0);

  // An empty string means success; otherwise the string is the reason.
  EXPECT_EQ(replaceFile(link, "nameserver 192.0.2.2\n"), "");
  struct stat st {};
  // lstat() looks at the link itself and the stat() below at the file behind it. Renaming a new
  // file over the link would pass the check of the contents and fail this one.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link must stay a link";
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string error;
  EXPECT_EQ(readFile(target, &error).value_or(""), "nameserver 192.0.2.2\n");
  EXPECT_FALSE(isStubLink(link));
  // Nothing but the two names is left in the directory: no temporary file.
  int entries = 0;
  // The iterator also returns names that begin with a dot, so a hidden temporary file would be
  // counted.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);

  // A directory that cannot take the temporary file: the old file stays whole.
  EXPECT_NE(replaceFile(dir_ + "/missing/resolv.conf", "x"), "");
}

// The DNS step can be taken back when a later step fails: the file gets its old text again,
// unless someone else has written it since, whose text then stays.
TEST_F(NetshScratch, DnsChangeIsUndone) {
  const std::string before = "search a.example\nnameserver 192.0.2.1\n";
  const auto path = write("resolv.conf", before);
  NetConfig config;
  InterfaceConfig e;
  e.name = "e";
  e.dns = DnsConfig{false, {"198.51.100.1"}, {}};
  config.interfaces.push_back(e);
  std::string error;

  // The object belongs to one file and one configuration. apply() writes and keeps what undo()
  // needs, so both calls have to be made on the same object.
  DnsChange change(DnsSource{path, false}, config);
  ASSERT_EQ(change.apply(), "");
  EXPECT_EQ(readFile(path, &error).value_or(""), "search a.example\nnameserver 198.51.100.1\n");
  EXPECT_EQ(change.undo(), "");
  EXPECT_EQ(readFile(path, &error).value_or(""), before);

  // A new object for the second round, made after the file has its old text again.
  DnsChange overtaken(DnsSource{path, false}, config);
  ASSERT_EQ(overtaken.apply(), "");
  write("resolv.conf", "nameserver 203.0.113.9\n");
  // Finding someone else's text is not a failure: undo() leaves it alone and still reports
  // success.
  EXPECT_EQ(overtaken.undo(), "");
  EXPECT_EQ(readFile(path, &error).value_or(""), "nameserver 203.0.113.9\n");

  // Search domains and options that a configuration gives replace the file's, and go back too.
  e.dns->search = {"b.example"};
  e.dns->options = {"rotate"};
  // The configuration holds a copy of e from before, so the edits above reach it only through this
  // assignment.
  config.interfaces = {e};
  write("resolv.conf", before);
  DnsChange lists(DnsSource{path, false}, config);
  EXPECT_TRUE(lists.wouldChange());
  ASSERT_EQ(lists.apply(), "");
  // search is rewritten in place, while options had no line before and is added at the end.
  EXPECT_EQ(readFile(path, &error).value_or(""),
            "search b.example\nnameserver 198.51.100.1\noptions rotate\n");
  // A fresh change from the same configuration reads the file as it is now and finds nothing to
  // do, so applying twice writes once.
  EXPECT_FALSE(DnsChange(DnsSource{path, false}, config).wouldChange());
  EXPECT_EQ(lists.undo(), "");
  EXPECT_EQ(readFile(path, &error).value_or(""), before);
}

TEST_F(NetshScratch, StubLinkIsRecognised) {
  // What counts is a link whose target is this file. The file reached directly is not a stub link,
  // and the link in the test above, which leads to real.conf, is not one either.
  write("stub-resolv.conf", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\n");
  const auto link = dir_ + "/resolv.conf";
  ASSERT_EQ(symlink("stub-resolv.conf", link.c_str()), 0);
  EXPECT_TRUE(isStubLink(link));
  EXPECT_FALSE(isStubLink(dir_ + "/stub-resolv.conf")) << "a regular file is written as usual";
}

// Which links' servers, as systemd-resolved holds them, are their manager's and which were set
// by hand: networkd's state file lists whatever the link holds, so only its lease tells.
TEST(NetshResolver, ServersFromTheManagerOrByHand) {
  const std::string networkd =
      "ADMIN_STATE=configured\nNETWORK_FILE=/etc/systemd/network/50-e.network\nDNS=192.0.2.9\n"
      "DHCP_LEASE=/run/systemd/netif/leases/3\n";
  const std::string unmanaged = "ADMIN_STATE=unmanaged\nNETWORK_FILE=\nDNS=\n";
  const std::string lease = "# private\nADDRESS=10.81.0.100\nDNS=10.81.0.53 10.81.0.54\n";
  const std::vector<std::string> leased{"10.81.0.53", "10.81.0.54"};
  struct Case {
    const char* what;
    std::vector<std::string> servers;
    // An empty optional means that the file does not exist, which differs from a file that has no
    // DNS= line.
    std::optional<std::string> state, lease;
    // The lists must match in order too: the lease's servers the other way round count as set by
    // hand. A link that holds none is its manager's unless its lease does offer some, in which
    // case somebody has cleared them. Without a managed state the lease is not consulted, so
    // servers held there count as set by hand even if the lease lists the same ones.
    bool fromManager;
  } cases[] = {
      {"the lease's servers", leased, networkd, lease, true},
      {"the lease's, in another order", {"10.81.0.54", "10.81.0.53"}, networkd, lease, false},
      {"set by hand", {"192.0.2.9"}, networkd, lease, false},
      {"none, set by hand", {}, networkd, lease, false},
      {"a lease without servers, none held", {}, networkd, "ADDRESS=10.81.0.100\n", true},
      {"networkd without a lease, none held", {}, networkd, std::nullopt, true},
      {"networkd without a lease, servers held", {"192.0.2.9"}, networkd, std::nullopt, false},
      {"no manager, none held", {}, unmanaged, std::nullopt, true},
      {"no manager, servers held", leased, unmanaged, lease, false},
      {"no state file, servers held", leased, std::nullopt, lease, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serversFromManager(c.servers, c.state, c.lease), c.fromManager) << c.what;
  }
}

// Which interfaces configurations hold: what the kernel and NetworkManager tell of each, and
// the file that overrides it.
TEST(NetshOwnership, ConfigurationsHoldWhatTheUserConfigures) {
  KernelState state;
  // The last number of a link is the index of the one it is a port of: veth1a2b points to docker0
  // with 3, nd1 to ndbr0 with 10, and 0 means none.
  state.links = {{1, "lo", true, {}, 0},
                 {2, "eth0", false, {}, 0},
                 {3, "docker0", false, "bridge", 0},
                 {4, "veth1a2b", false, "veth", 3},
                 {5, "eth1", false, "veth", 0},
                 {6, "wg0", false, "wireguard", 0},
                 {7, "tun0", false, "tun", 0},
                 {8, "eth0.7", false, "vlan", 0},
                 {9, "br-lan", false, "bridge", 0},
                 {10, "ndbr0", false, "bridge", 0},
                 {11, "nd1", false, "veth", 10},
                 {12, "ndtun", false, "tun", 0}};
  // What systemd-networkd configures from .network files: the server's bridge, its port, a tun.
  state.links[9].networkdFile = "/etc/systemd/network/20-ndbr0.network";
  // The list counts from 0 and the interface indexes from 1, so position 10 is the link with index
  // 11.
  state.links[10].networkdFile = "/etc/systemd/network/30-nd1.network";
  state.links[11].networkdFile = "/etc/systemd/network/40-ndtun.network";
  std::string warning;
  // Without any text there are no overrides, and the built-in judgement by kind, port and manager
  // applies alone.
  const auto none = Ownership::fromText("", "interfaces", &warning);
  const auto file = Ownership::fromText(
      "# ours after all\ninclude br-*\n\nexclude eth1\ninclude eth*\nnonsense here\n", "interfaces",
      &warning);
  // Comments and blank lines count towards the line number, so the bad line is the sixth. It is
  // ignored with a warning, and the patterns before it stay in force.
  EXPECT_EQ(warning,
            "interfaces:6: not \"include PATTERN\", \"exclude PATTERN\", \"include table N\", "
            "\"exclude table N\", \"include rule N\" or \"exclude rule N\"; the line is ignored");
  using nm::Role;
  // For eth1 both "exclude eth1" and "include eth*" match, and the one written first decides. A
  // port is left out even when NetworkManager manages it or a .network file configures it, because
  // it follows its bridge. A .network file does make a bridge or a tun device held that its kind
  // alone would leave out.
  const struct {
    const char* name;
    Role role;
    const Ownership& rule;
    const char* why;  // nullptr: held
  } cases[] = {
      {"eth0", Role::Unknown, none, nullptr},
      {"eth0", Role::External, none, nullptr},  // found set up by another program: the kernel's
      {"lo", Role::Unknown, none, "the loopback interface"},
      {"docker0", Role::External, none, "a bridge that NetworkManager only watches"},
      {"docker0", Role::Unmanaged, none, "a bridge"},
      {"br-lan", Role::Managed, none, nullptr},  // a bridge the user made in NetworkManager
      {"br-lan", Role::Unknown, file, nullptr},
      {"veth1a2b", Role::Unknown, none, "a port of \"docker0\""},
      {"veth1a2b", Role::Managed, none, "a port of \"docker0\""},
      {"eth1", Role::Unknown, none, nullptr},  // a container's or namespace's way out
      {"eth1", Role::Unknown, file, "excluded in interfaces"},
      {"wg0", Role::Unknown, none, "a WireGuard tunnel"},
      {"tun0", Role::Unmanaged, none, "a tun/tap device"},
      {"eth0.7", Role::Unknown, none, nullptr},
      {"ndbr0", Role::Unknown, none, nullptr},  // systemd-networkd's, from a .network file
      {"ndbr0", Role::External, none, nullptr},
      {"nd1", Role::Unknown, none, "a port of \"ndbr0\""},
      {"ndtun", Role::Unmanaged, none, nullptr},
      {"ndbr0", Role::Unknown, file, nullptr},
  };
  for (const auto& c : cases) {
    const auto why = c.rule.leftOut(*state.link(c.name), state, c.role);
    // Held is an empty optional on one side and a null pointer on the other; turning both into the
    // word "held" allows one comparison and a readable failure.
    EXPECT_EQ(why.value_or("held"), c.why ? c.why : "held")
        << c.name << " as NetworkManager's " << static_cast<int>(c.role);
  }
}

// Who owns the machine-wide part, as a table of cases: the tunnels' tables and what looks them
// up are theirs, so are firewall-mark selectors, rules that say more than a script can and
// other programs' protocol tags; a user's table through a held interface stays the user's; the
// interfaces file decides first. A dump carries the judgement for its readers (status, diff).
TEST(NetshOwnership, MachineWidePartHasOwners) {
  KernelState state;
  state.links = {{1, "lo", true, {}, 0},
                 {2, "eth0", false, {}, 0},
                 {3, "wg0", false, "wireguard", 0},
                 {4, "tailscale0", false, "tun", 0}};
  // Makes a route of an interface in a table. The protocol is an ordinary one, so only the table
  // and the interface can decide who owns it.
  const auto through = [](int ifindex, int table, const char* destination) {
    KernelRoute r;
    r.ifindex = ifindex;
    r.table = table;
    r.destination = prefix(destination);
    r.protocol = 3;
    return r;
  };
  // Has no interface, so its owner can be told only from the other routes of table 52.
  auto throwRoute = through(0, 52, "127.0.0.0/8");
  throwRoute.type = 9;  // RTN_THROW
  // Table 200 has routes through both eth0 and wg0, and table 254 is the main table with a route
  // through wg0. Neither may be counted as a tunnel's, since the user's own routes live there too.
  state.routes = {through(3, 51820, "0.0.0.0/0"),
                  through(4, 52, "100.64.0.0/10"),
                  throwRoute,
                  through(2, 100, "0.0.0.0/0"),
                  through(2, 200, "10.8.0.0/16"),
                  through(3, 200, "10.9.0.0/16"),
                  through(3, 254, "10.10.0.0/16")};
  const auto leftOut = [](const std::string& name) {
    return name == "wg0" || name == "tailscale0";
  };
  std::string warning;
  const auto none = Ownership::fromText("", "f", &warning);
  const auto file = Ownership::fromText(
      "include table 52\nexclude table 100\ninclude rule 7\nexclude rule 8\n"
      "include table x\n",
      "f", &warning);
  EXPECT_EQ(warning.rfind("f:5: not ", 0), 0u) << warning;
  const MachineOwners plain(none, state, leftOut);
  const MachineOwners overridden(file, state, leftOut);
  // Only tables whose routes all go through interfaces that are left out have an owner. Table 100
  // goes through eth0 and table 200 partly does, and the main table is never given away, so 52 and
  // 51820 remain.
  EXPECT_EQ(plain.tables(),
            (std::map<std::uint32_t, std::string>{{52, "\"tailscale0\""}, {51820, "\"wg0\""}}));

  const auto rule = [](std::uint32_t priority, std::uint32_t table) {
    KernelRule r;
    r.rule.priority = priority;
    r.rule.table = table;
    r.protocol = 0;
    return r;
  };
  // This rule is both marked and looks up a tunnel's table. The expected reason names the table,
  // which shows that the table is examined ahead of the mark.
  auto inverted = rule(32765, 51820);
  inverted.rule.invert = true;
  inverted.rule.fwmark = 51820;
  auto marked = rule(5210, 254);
  marked.rule.fwmark = 0x80000;
  marked.rule.fwmask = 0xff0000;
  // plain is cleared to say that the kernel's rule has attributes that the rule structure cannot
  // hold. Such a rule cannot be written out and made again, so it must be left alone.
  auto suppress = rule(32764, 254);
  suppress.plain = false;
  auto fromUser = rule(1000, 100);
  fromUser.rule.from = prefix("10.1.0.0/16");
  auto named = rule(1001, 254);
  named.rule.iif = "wg0";
  auto daemon = rule(1002, 100);
  daemon.protocol = 12;  // bird
  auto ours = rule(1003, 100);
  ours.protocol = 4;  // what netsh gives the rules it makes
  // Would be left out for its mark. In the table below the line "include rule 7" overrides that,
  // as rules are named by their priority.
  auto markedSeven = rule(7, 100);
  markedSeven.rule.fwmark = 1;
  // The rows with overridden come in pairs with what would hold without the file: table 52 is a
  // tunnel's and is taken back, table 100 is the user's and is given away. Rule 8 looks up the
  // main table and would be the user's but for its exclusion.
  const struct {
    const char* title;
    const MachineOwners& owners;
    KernelRule rule;
    const char* why;  // nullptr: the configurations'
  } rules[] = {
      {"wg-quick's lookup", plain, inverted,
       "looks up table 51820, whose routes go through \"wg0\""},
      {"tailscale's lookup", plain, rule(5270, 52),
       "looks up table 52, whose routes go through \"tailscale0\""},
      {"a firewall mark", plain, marked, "selects by firewall mark"},
      {"suppress_prefixlength", plain, suppress, "says more than a script can"},
      {"the user's table through eth0", plain, fromUser, nullptr},
      {"a mixed table", plain, rule(1004, 200), nullptr},
      {"a tunnel's interface", plain, named, "names \"wg0\""},
      {"a routing daemon's tag", plain, daemon, "made by protocol 12"},
      {"netsh's own tag", plain, ours, nullptr},
      {"a table with no routes", plain, rule(1005, 300), nullptr},
      {"table 52 included", overridden, rule(5270, 52), nullptr},
      {"table 100 excluded", overridden, fromUser, "looks up table 100, excluded in f"},
      {"rule 7 included", overridden, markedSeven, nullptr},
      {"rule 8 excluded", overridden, rule(8, 254), "excluded in f"},
  };
  for (const auto& c : rules) {
    EXPECT_EQ(c.owners.rule(c.rule).value_or("theirs"), c.why ? c.why : "theirs") << c.title;
  }
  const struct {
    const char* title;
    const MachineOwners& owners;
    KernelRoute route;
    const char* why;
  } routes[] = {
      {"tailscale's throw route", plain, throwRoute,
       "in table 52, whose routes go through \"tailscale0\""},
      {"a blackhole of the main table", plain,
       [] {
         // The lambda is called on the spot, which allows a route to be filled in field by field
         // inside the table. It sets no interface and no table, so it stands for a blackhole of
         // the main table.
         KernelRoute r;
         r.destination = prefix("10.66.0.0/16");
         r.type = 6;
         r.protocol = 3;
         return r;
       }(),
       nullptr},
      {"a routing daemon's blackhole", plain,
       [] {
         KernelRoute r;
         r.destination = prefix("10.67.0.0/16");
         r.type = 6;
         r.protocol = 186;
         return r;
       }(),
       "made by protocol 186"},
      {"the throw route, table 52 included", overridden, throwRoute, nullptr},
  };
  for (const auto& c : routes) {
    EXPECT_EQ(c.owners.route(c.route).value_or("theirs"), c.why ? c.why : "theirs") << c.title;
  }

  // A dump's reader judges written rules as exec does, from the dump's line.
  EXPECT_EQ(overridden.dumpLine(),
            "# Owners: tables=52,51820; include table 52; exclude table 100; include rule 7; "
            "exclude rule 8");
  // The line is found among the commands of the dump, behind a pushd here. As it is a comment,
  // parsing the dump as a script ignores it.
  const auto read = MachineOwners::fromDump("pushd interface ip\n" + overridden.dumpLine() + "\n");
  for (const auto& c : rules) {
    // A written rule has neither a protocol nor the plain flag, and the line lists no interfaces,
    // so rules judged by those cannot be compared. Only rows of overridden count, because that is
    // the object whose line was read; the address comparison picks them out.
    if (c.rule.rule.iif.empty() && c.rule.plain && c.rule.protocol <= 4 &&
        &c.owners == &overridden) {
      EXPECT_EQ(read.rule(c.rule.rule).has_value(), overridden.rule(c.rule.rule).has_value())
          << c.title;
    }
  }
  // Table 51820 is named in the tables= part, so the judgement survives without the routes that
  // led to it.
  EXPECT_TRUE(read.rule(inverted.rule).has_value());
  // A text without an owners line gives nothing away, so each rule in it is taken as the
  // configurations'.
  EXPECT_FALSE(MachineOwners::fromDump("").rule(fromUser.rule).has_value());
  // With neither tables nor overrides there is nothing to say, and the line is left out instead of
  // being written empty.
  EXPECT_EQ(MachineOwners(none, KernelState{}, leftOut).dumpLine(), "");
}

// systemd-networkd's state files and .network files: which links it configures, and whether it
// runs router discovery there (it keeps the kernel's accept_ra at 0 and does it itself).
TEST(NetshNetworkd, StateAndNetworkFiles) {
  // As networkd 252 writes them.
  const auto link = networkd::parseLinkState(
      "# This is private data. Do not parse.\nADMIN_STATE=configured\nOPER_STATE=routable\n"
      "NETWORK_FILE=/etc/systemd/network/10-nd0.network\n"
      "NETWORK_FILE_DROPINS=\"/etc/systemd/network/10-nd0.network.d/a.conf "
      "/run/systemd/network/10-nd0.network.d/b.conf\"\nDNS=10.81.0.53\n"
      "DHCP_LEASE=/run/systemd/netif/leases/3\n");
  EXPECT_EQ(link.networkFile, "/etc/systemd/network/10-nd0.network");
  // The value is quoted as a whole and holds several paths parted by blanks. Their order is kept,
  // because a later drop-in overrides an earlier one.
  EXPECT_EQ(link.dropIns,
            (std::vector<std::string>{"/etc/systemd/network/10-nd0.network.d/a.conf",
                                      "/run/systemd/network/10-nd0.network.d/b.conf"}));
  EXPECT_TRUE(link.dhcp4Lease);
  EXPECT_TRUE(link.configured());
  // A link counts as configured while networkd is at work on it or has failed on it, since the
  // .network file still claims it. It does not once it lingers, even though a file is named.
  const struct {
    const char* text;
    bool configured;
  } states[] = {
      {"ADMIN_STATE=unmanaged\n", false},  // lo, and what no .network matches
      {"ADMIN_STATE=configuring\nNETWORK_FILE=/etc/systemd/network/a.network\n", true},
      {"ADMIN_STATE=failed\nNETWORK_FILE=/etc/systemd/network/a.network\n", true},
      {"ADMIN_STATE=linger\nNETWORK_FILE=/etc/systemd/network/a.network\n", false},  // gone
      {"ADMIN_STATE=pending\n", false},
  };
  for (const auto& c : states)
    EXPECT_EQ(networkd::parseLinkState(c.text).configured(), c.configured) << c.text;

  // The first text is the .network file and those after it are its drop-ins, read as one. Only the
  // [Network] section counts, a later value replaces an earlier one, and an empty value takes it
  // back. Link-local addressing without IPv6 means no router discovery even next to
  // IPv6AcceptRA=yes. An empty optional means that the files leave it to the default.
  const struct {
    std::vector<std::string> files;
    std::optional<bool> says;
  } files[] = {
      {{"[Match]\nName=nd0\n[Network]\nDHCP=yes\n"}, std::nullopt},
      {{"[Network]\nIPv6AcceptRA=yes\n"}, true},
      {{"[Network]\nIPv6AcceptRA = off\n"}, false},
      {{"[Network]\nIPv6AcceptRA=no\n", "[Network]\nIPv6AcceptRA=true\n"}, true},      // a drop-in
      {{"[Network]\nIPv6AcceptRA=no\n", "[Network]\nIPv6AcceptRA=\n"}, std::nullopt},  // reset
      {{"[IPv6AcceptRA]\nIPv6AcceptRA=no\n[Network]\n#IPv6AcceptRA=no\n"}, std::nullopt},
      {{"[Network]\nIPv6AcceptRA=yes\nLinkLocalAddressing=ipv4\n"}, false},  // no IPv6LL: none
      {{"[Network]\nLinkLocalAddressing=no\n"}, false},
  };
  for (const auto& c : files) {
    EXPECT_EQ(networkd::acceptRaOf(c.files), c.says) << c.files.front();
  }
  // The first argument is what the files say, the second whether the link acts as a router. The
  // default depends on the second, and an explicit yes wins over it.
  EXPECT_TRUE(networkd::runsRouterDiscovery(std::nullopt, false));
  EXPECT_FALSE(networkd::runsRouterDiscovery(std::nullopt, true));  // a router: none by default
  EXPECT_TRUE(networkd::runsRouterDiscovery(true, true));
}

// Where a daemon runs router discovery and DHCPv6 itself (accept_ra=0 in the kernel), the dump
// says what the daemon does, and what it got (addresses with a lifetime, routes of protocol ra)
// stays whatever routerdiscovery= says; the kernel's router discovery is the script's to change.
TEST(NetshPlan, RouterDiscoveryBelongsToWhoeverRunsIt) {
  KernelState base;
  base.links = {{2, "e", false, {}, 0}};
  // The kernel's switches as such a daemon leaves them: its own router discovery off, IPv6 itself
  // on. The same values also describe a machine where nobody runs router discovery, and
  // userSpaceRa tells the two apart.
  base.links[0].acceptRa = 0;
  base.links[0].disableIpv6 = 0;
  base.addresses = {{2, prefix("2001:db8:81::1f21/128"), false, false, 0},                 // DHCPv6
                    {2, prefix("2001:db8:81:0:d042:48ff:fea7:8677/64"), false, false, 0},  // SLAAC
                    {2, prefix("2001:db8:82::2/64"), true, false, 0}};                     // static
  KernelRoute prefixRoute;
  prefixRoute.ifindex = 2;
  prefixRoute.destination = prefix("2001:db8:81::/64");
  prefixRoute.protocol = 9;  // ra
  prefixRoute.metric = 1024;
  // Both routes carry the protocol of router advertisements, so they are what the daemon or the
  // kernel learned and not what a user wrote.
  auto defaultRoute = prefixRoute;
  defaultRoute.destination = prefix("::/0");
  defaultRoute.gateway = address("fe80::1");
  base.routes = {prefixRoute, defaultRoute};
  using Ipv6 = InterfaceConfig::Ipv6;
  // In the first row accept_ra is 0 already, so the four changes are deletes: two addresses with a
  // lifetime and two routes of protocol ra. The same wish under a daemon gives none. In the second
  // and the last row the one change is the switch in the kernel.
  const struct {
    const char* title;
    std::optional<bool> daemonRuns;  // KernelLink::userSpaceRa
    Ipv6 wanted;
    std::optional<Ipv6> dumped;
    std::size_t changes;
  } cases[] = {
      {"the kernel's: off, as accept_ra says; the leftovers of router discovery go", std::nullopt,
       Ipv6::Static, Ipv6::Static, 4},
      {"the kernel's: turning it on", std::nullopt, Ipv6::RouterDiscovery, Ipv6::Static, 1},
      {"networkd runs it: on, whatever accept_ra says; nothing to change", true,
       Ipv6::RouterDiscovery, Ipv6::RouterDiscovery, 0},
      {"networkd runs it: its addresses and routes stay, the sysctl is not fought", true,
       Ipv6::Static, Ipv6::RouterDiscovery, 0},
      {"networkd runs none: on is not forced through the sysctl", false, Ipv6::RouterDiscovery,
       Ipv6::Static, 0},
      {"IPv6 off is the kernel's, whoever runs router discovery", true, Ipv6::Disabled,
       Ipv6::RouterDiscovery, 1},
  };
  for (const auto& c : cases) {
    auto state = base;
    state.links[0].userSpaceRa = c.daemonRuns;
    const auto dumped = interfaceFromState(state, state.links[0]);
    EXPECT_EQ(dumped.ipv6, c.dumped) << c.title;
    EXPECT_EQ(dumped.addresses.size(), 1u) << c.title << ": only the static address is listed";
    // Starting from the dump makes the ipv6 setting the only difference, so each change counted is
    // due to it.
    auto wanted = dumped;
    wanted.ipv6 = c.wanted;
    EXPECT_EQ(planInterfaces({&wanted}, state).size(), c.changes) << c.title;
  }
}

// The clients that run on an interface, from their command lines as /proc shows them.
TEST(NetshDhcpClients, FoundFromTheirCommandLines) {
  const std::vector<std::string> links = {"eth0", "eth1", "wlan0"};
  // An interface is recognised only as an argument of its own or as the value of an interface
  // option, so the eth1 inside the path of the pid file does not count. dhcpcd rewrites its
  // command line into one text, which is searched for a name. Without an interface, dhclient and
  // dhcpcd serve all of them, while udhcpc falls back to eth0. The last row shows that the
  // program's name is checked and not just its arguments.
  const struct {
    ProcessInfo process;
    const char* found;  // "client: interfaces", "client: every", or "" for none
  } cases[] = {
      {{"dhclient",
        {"/sbin/dhclient", "-4", "-v", "-pf", "/run/dhclient.eth1.pid", "-lf",
         "/var/lib/dhcp/dhclient.eth1.leases", "eth1"}},
       "dhclient: eth1"},
      {{"dhclient", {"dhclient"}}, "dhclient: every"},
      {{"dhcpcd", {"dhcpcd: [manager] [ip4] [ip6]"}}, "dhcpcd: every"},
      {{"dhcpcd", {"dhcpcd: eth0 [ip4]"}}, "dhcpcd: eth0"},
      {{"dhcpcd", {"dhcpcd: [network proxy]"}}, ""},  // a helper of either
      {{"dhcpcd", {"/sbin/dhcpcd", "-B", "-4", "wlan0"}}, "dhcpcd: wlan0"},
      {{"udhcpc", {"udhcpc", "-f", "-i", "eth1", "-s", "/etc/udhcpc/default.script"}},
       "udhcpc: eth1"},
      {{"udhcpc", {"udhcpc", "-iwlan0"}}, "udhcpc: wlan0"},
      {{"udhcpc", {"udhcpc", "--interface=eth1"}}, "udhcpc: eth1"},
      {{"udhcpc", {"udhcpc", "-q"}}, "udhcpc: eth0"},
      {{"sshd", {"sshd:", "eth0"}}, ""},
  };
  for (const auto& c : cases) {
    const auto client = clientOf(c.process, links);
    // Builds one text from the client and its interfaces, which stays empty if the process is no
    // client, so that each row can be compared as a whole.
    std::string found;
    if (client) {
      found = clientName(client->client) + ":";
      if (client->everyInterface) found += " every";
      for (const auto& name : client->interfaces) found += " " + name;
    }
    EXPECT_EQ(found, c.found) << c.process.argv.front();
  }
}

// On an interface that holds a lease, the client's routes (its gateway, its classless static
// routes) are its own: not dumped, and kept by a script that leaves the interface to DHCP; a
// route set by hand (protocol static) stays the user's.
TEST(NetshDhcpClients, TheirRoutesStayTheirs) {
  KernelState state;
  state.links = {{2, "e", false, {}, 0}};
  KernelAddress lease{2, prefix("10.60.0.100/24"), false, false, 0};
  state.addresses = {lease};
  // Run once the address is there and before the interface is read, since recognising the client's
  // routes depends on knowing the lease.
  markLeases(state);
  auto route = [](const char* destination, const char* gateway, int protocol) {
    KernelRoute r;
    r.ifindex = 2;
    r.destination = prefix(destination);
    if (gateway) r.gateway = address(gateway);
    r.protocol = protocol;
    return r;
  };
  state.routes = {route("0.0.0.0/0", "10.60.0.1", 3),      // dhclient's default (boot)
                  route("10.61.0.0/16", "10.60.0.5", 3),   // its option 121 route
                  route("10.62.0.0/16", "10.60.0.6", 16),  // protocol dhcp
                  route("10.70.0.0/16", "10.60.0.9", 4),   // by hand, protocol static
                  route("10.80.0.0/16", "192.0.2.1", 3)};  // boot, but not through the lease
  state.routes.back().onlink = true;
  const auto dumped = interfaceFromState(state, state.links[0]);
  EXPECT_TRUE(dumped.dhcp4);
  std::string routes;
  for (const auto& r : dumped.routes) routes += r.destination.toString() + " ";
  // Of the five, the first two go through the lease's subnet with the plain tag and the third is
  // tagged dhcp, so they are the client's. The route tagged static and the one beyond the lease
  // remain.
  EXPECT_EQ(routes, "10.70.0.0/16 10.80.0.0/16 ");

  // Lists no routes at all, so whatever the plan does not delete is kept because it belongs to the
  // client.
  InterfaceConfig wanted;
  wanted.name = "e";
  wanted.dhcp4 = true;
  NetConfig config;
  config.interfaces = {wanted};
  EXPECT_EQ(describePlan(planRoutes(config, state)),
            (std::vector<std::string>{"delete route 10.70.0.0/16 via 10.60.0.9 metric 0 on \"e\"",
                                      "delete route 10.80.0.0/16 via 192.0.2.1 onlink metric 0 on "
                                      "\"e\""}));
  // Static: the routes the client made with a plain "ip route add" go too (those of protocol
  // dhcp the kernel path never touches).
  config.interfaces[0].dhcp4 = false;
  // Five routes less the one of protocol dhcp, number 16. The client's other two lose their
  // protection once the interface is no longer left to DHCP.
  EXPECT_EQ(describePlan(planRoutes(config, state)).size(), 4u);
}

}  // namespace
}  // namespace netsh

namespace netsh {
namespace {

// pkexec's outcomes through execPrivileged, with a stand-in pkexec: its refusals become one line
// in plain words (never its own), and whatever the privileged netsh says passes through with its
// exit status.
TEST(NetshPrivilege, PkexecOutcomesInPlainWords) {
  // 126 and 127 are the statuses with which pkexec reports its own refusals, and they become
  // status 1 with a message of netsh's. Any other status comes from the program that was started
  // and is returned unchanged, as with 3. The fourth script reads a line from its standard input
  // and repeats it, which shows that the configuration script arrives that way.
  const struct {
    const char* name;
    const char* pkexec;  // the stand-in's body
    int status;
    const char* err;
  } cases[] = {
      {"dismissed",
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", 1,
       "netsh: not authorized to change the network: the request for a password was dismissed; "
       "nothing was changed\n"},
      {"no agent",
       "echo \"Error creating textual authentication agent: Error opening current controlling "
       "terminal for the process (\\`/dev/tty'): No such device or address\" >&2; exit 127",
       1,
       "netsh: not authorized to change the network: no authentication agent is running to ask "
       "for the password (one comes with the desktop session; on a text console, run netsh from "
       "a terminal that polkit can use); nothing was changed\n"},
      {"refused", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", 1,
       "netsh: not authorized to change the network: polkit refused; nothing was changed\n"},
      {"the privileged netsh speaks",
       "read -r line; echo \"netsh: got $line\" >&2; echo 'file:1: bad' >&2; exit 3", 3,
       "netsh: got pushd interface ip\nfile:1: bad\n"},
      {"ended by a signal", "kill -KILL $$", 1,
       "netsh: the privileged netsh ended abnormally (it was ended by signal 9 (Killed))\n"},
  };
  // The process id in the name keeps test runs that go on at the same time from using one
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("netsh-pkexec-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.txt";
  std::ofstream(script) << "pushd interface ip\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pkexec = dir / "pkexec";
    std::filesystem::remove(pkexec);
    // The stream is closed at the end of this statement. That matters because Linux refuses to run
    // a file that is still open for writing.
    std::ofstream(pkexec) << "#!/bin/sh\n" << c.pkexec << "\n";
    // A new file has no execute permission, and without it the script could not be started.
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    std::ostringstream err;
    // The path of the program is passed in, so the test does not depend on polkit being installed
    // and never asks for a password.
    EXPECT_EQ(execPrivileged(script.string(), std::nullopt, err, pkexec.string()), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
  std::filesystem::remove_all(dir);
}

// polkit's word through a stand-in pkcheck: asked about netsh's action for this very process,
// its exit status read as pkcheck documents it, and what it prints read, never passed on to our
// own standard streams.
TEST(NetshPrivilege, PolkitsWordFromPkcheck) {
  // Statuses 0, 1 and 2 are answers and need no detail. All others mean that no answer was
  // obtained, and the detail then gives the cause: the last line printed, the bare status if
  // nothing was printed, or the signal.
  const struct {
    const char* name;
    const char* pkcheck;  // the stand-in's body, after it logged its arguments
    PolkitAnswer answer;
    const char* detail;
  } cases[] = {
      {"authorized", "exit 0", PolkitAnswer::Yes, ""},
      {"a password would be asked",
       "echo 'polkit.retains_authorization_after_challenge=true'; echo 'Authorization requires "
       "authentication but no agent is available.' >&2; exit 2",
       PolkitAnswer::Challenge, ""},
      {"refused", "echo 'Not authorized.' >&2; exit 1", PolkitAnswer::No, ""},
      {"polkitd is not there",
       "echo 'Error checking for authorization org.lanvane.netsh.exec:' >&2; echo 'Could not "
       "connect: No such file or directory' >&2; exit 127",
       PolkitAnswer::Unknown, "pkcheck: Could not connect: No such file or directory"},
      {"dismissed (it may not ask)", "exit 3", PolkitAnswer::Unknown,
       "pkcheck exited with status 3"},
      {"killed", "kill -KILL $$", PolkitAnswer::Unknown, "pkcheck was ended by signal 9 (Killed)"},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("netsh-pkcheck-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto pkcheck = dir / "pkcheck";
  const auto log = dir / "arguments";
  const auto ours = dir / "our-stderr";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pkcheck);
    // The script writes its arguments to a file before it does anything else, so they are recorded
    // even in the row where it kills itself.
    std::ofstream(pkcheck) << "#!/bin/sh\necho \"$*\" > '" << log.string() << "'\n"
                           << c.pkcheck << "\n";
    std::filesystem::permissions(pkcheck, std::filesystem::perms::owner_all);
    // Our own standard output and error, for the time of the question, go to a file.
    std::fflush(nullptr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    // Emptied for each case, so that one case's output cannot fail the next. The descriptor itself
    // closes on exec, and a child inherits only the two copies made below, which do not have that
    // flag.
    const int into = open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(into, 0);
    dup2(into, STDOUT_FILENO);
    dup2(into, STDERR_FILENO);
    const auto verdict = askPolkit(pkcheck.string());
    // The streams are restored before any result is checked, since gtest prints failures to
    // standard output and they would otherwise vanish into the file.
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(into);
    close(savedOut);
    close(savedErr);
    EXPECT_EQ(verdict.answer, c.answer);
    EXPECT_EQ(verdict.detail, c.detail);
    // Each case that printed something printed it in the child. An empty file proves that none of
    // it went through to the streams of this process.
    EXPECT_EQ(std::filesystem::file_size(ours), 0u);
    std::ifstream logged(log);
    std::string arguments;
    std::getline(logged, arguments);
    // The process asked about is the one that asks, so the number is that of this test.
    EXPECT_EQ(arguments,
              "--action-id org.lanvane.netsh.exec --process " + std::to_string(getpid()));
  }
  // An empty path says that no pkcheck was found. That gives no answer rather than a refusal, so
  // the caller can tell the two apart.
  EXPECT_EQ(askPolkit("").answer, PolkitAnswer::Unknown);
  EXPECT_EQ(askPolkit("").detail, "pkcheck is not installed");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netsh
