// SPDX-License-Identifier: GPL-3.0-or-later
// Which saved configurations are in effect: the comparison offline on small dumps, the digest
// cache, the fresh dump through a stand-in netsh, and lanvanectl status and diff, with the
// stand-in and end to end with the real netsh in a private network namespace.
#include "catalogue/Status.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/SysUtils.h"

// Compares saved network dumps with the current one at three levels. The offline cases normalise
// two text dumps and ask CurrentConfig both whether the saved one is in effect, from its digests,
// and what applying it would change. The cache test runs the same question over files under
// config/ and counts how often they are read. The command tests start a copy of lanvanectl beside
// a scripted netsh and check exit status, output and messages, and the last test repeats status
// and diff against a real interface. The file-based tests rely on TempDirTest having made the work
// directory current.
extern char** environ;

namespace {

using namespace testsupport;

// The machine in the offline cases: two interfaces, DNS from a resolver file (listed under the
// first interface only, as netsh dumps it, and said so).
const std::string kNow = R"(pushd interface ip
# DNS: the resolver file's servers are machine-wide; exec writes them whatever interface names them
set address name="lv0" source=static addr=10.0.0.1 mask=255.255.255.0
add address name="lv0" addr=10.0.0.7 mask=255.255.255.0
set address name="lv0" gateway=10.0.0.254 gwmetric=5
add route prefix=10.9.0.0/16 interface="lv0" nexthop=10.0.0.5 metric=7
set dns name="lv0" source=static addr=192.0.2.53 register=PRIMARY
add dns name="lv0" addr=192.0.2.54 index=2
set address name="lv1" source=dhcp
popd
pushd interface ipv6
add address interface="lv0" address=2001:db8::1/64
popd
)";

// lv0 of kNow, as a saved dump gives it (without its DNS lines).
const std::string kLv0 = R"(pushd interface ip
set address name="lv0" source=static addr=10.0.0.1 mask=255.255.255.0
add address name="lv0" addr=10.0.0.7 mask=255.255.255.0
set address name="lv0" gateway=10.0.0.254 gwmetric=5
add route prefix=10.9.0.0/16 interface="lv0" nexthop=10.0.0.5 metric=7
popd
pushd interface ipv6
add address interface="lv0" address=2001:db8::1/64
popd
)";

// One saved dump to compare with kNow. inEffect and changes are separate expectations, because one
// does not follow from the other: a dump that also names an absent wl0 is in effect and still
// reports "wl0: missing", while a dump naming no interface is not in effect and reports nothing.
struct Case {
  const char* name;
  std::string saved;
  bool inEffect;
  std::string changes;  // as lanvanectl diff words them: "IF: -x +y" per interface, "; " between
};

std::string describe(const std::vector<status::InterfaceChanges>& changes) {
  std::string text;
  for (const auto& interface : changes) {
    if (!text.empty()) text += "; ";
    text += interface.name + ":";
    if (interface.missing) text += " missing";
    for (const auto& setting : interface.removed) text += " -" + setting;
    for (const auto& setting : interface.added) text += " +" + setting;
  }
  return text;
}

// Replaces the first occurrence of `from` and leaves later ones alone. If the text is not found it
// records a test failure and returns the input unchanged, so an edit to kNow or kLv0 cannot
// silently turn a derived case into a copy of the original.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const Case kCases[] = {
    {"the same dump", kNow, true, ""},
    {"CR LF, comments, blank lines and another order of lines",
     "# saved on Monday\r\npushd interface ipv6\r\nadd address interface=\"lv0\" "
     "address=2001:db8::1/64\r\npopd\r\n\r\npushd interface ip\r\n"
     "set address name=\"lv1\" source=dhcp\r\n"
     "add route prefix=10.9.0.0/16 interface=\"lv0\" nexthop=10.0.0.5 metric=7\r\n"
     "set address name=\"lv0\" source=static addr=10.0.0.1 mask=255.255.255.0\r\n"
     "add address name=\"lv0\" addr=10.0.0.7 mask=255.255.255.0\r\n"
     "set address name=\"lv0\" gateway=10.0.0.254 gwmetric=5\r\npopd\r\n",
     true, ""},
    {"one interface of two: the other is left alone", kLv0, true, ""},
    {"the machine-wide DNS servers, under another interface",
     kLv0 + "pushd interface ip\nset address name=\"lv1\" source=dhcp\n"
            "set dns name=\"lv1\" source=static addr=192.0.2.53\n"
            "add dns name=\"lv1\" addr=192.0.2.54\npopd\n",
     true, ""},
    {"DNS servers left to a DHCP client",
     kLv0 + "pushd interface ip\nset dns name=\"lv0\" source=dhcp\npopd\n", true, ""},
    {"other DNS servers", replaced(kNow, "192.0.2.53", "192.0.2.99"), false,
     "lv0: -dns 192.0.2.53 192.0.2.54 +dns 192.0.2.99 192.0.2.54"},
    {"an address fewer", replaced(kLv0, "add address name=\"lv0\" addr=10.0.0.7", "#"), false,
     "lv0: -address 10.0.0.7/24"},
    {"another primary address in a subnet",
     "pushd interface ip\n"
     "set address name=\"lv0\" source=static addr=10.0.0.7 mask=255.255.255.0\n"
     "add address name=\"lv0\" addr=10.0.0.1 mask=255.255.255.0\n"
     "set address name=\"lv0\" gateway=10.0.0.254 gwmetric=5\n"
     "add route prefix=10.9.0.0/16 interface=\"lv0\" nexthop=10.0.0.5 metric=7\npopd\n"
     "pushd interface ipv6\nadd address interface=\"lv0\" address=2001:db8::1/64\npopd\n",
     false, "lv0: -primary of 10.0.0.0/24: 10.0.0.1 +primary of 10.0.0.0/24: 10.0.0.7"},
    {"another gateway metric and no IPv6",
     replaced(kNow.substr(0, kNow.find("popd")) + "popd\n", "gwmetric=5", "gwmetric=6"), false,
     "lv0: -address 2001:db8::1/64 -gateway 10.0.0.254 metric 5 +gateway 10.0.0.254 metric 6"},
    {"DHCP instead of static addresses",
     "pushd interface ip\nset address name=\"lv1\" source=static addr=10.1.0.2 "
     "mask=255.255.0.0\npopd\n",
     false, "lv1: -IPv4 from DHCP +address 10.1.0.2/16"},
    // exec leaves out what is not here, but gives the resolver file the servers it names
    {"an interface that is not there",
     kLv0 + "pushd interface ip\nset address name=\"wl0\" source=dhcp\npopd\n", true,
     "wl0: missing"},
    {"the DNS servers of an interface that is not there",
     kLv0 + "pushd interface ip\nset dns name=\"wl0\" source=static addr=192.0.2.99\npopd\n", false,
     "wl0: missing -dns 192.0.2.53 192.0.2.54 +dns 192.0.2.99"},
    {"only interfaces that are not there",
     "pushd interface ip\nset address name=\"wl0\" source=dhcp\npopd\n", false, "wl0: missing"},
    {"a dump naming no interface", "# nothing\n", false, ""},
};

class StatusComparison : public ::testing::TestWithParam<Case> {};

// Where NetworkManager (or the resolver service) keeps each interface's servers, DHCP's servers
// are a setting like any other: servers set by hand differ from them.
TEST(StatusComparisonManaged, DnsFromDhcpIsASettingOfItsOwn) {
  const std::string now =
      "pushd interface ip\nset address name=\"nm0\" source=dhcp\n"
      "set dns name=\"nm0\" source=static addr=1.1.1.1\npopd\n";
  const std::string saved =
      "pushd interface ip\nset address name=\"nm0\" source=dhcp\n"
      "set dns name=\"nm0\" source=dhcp\npopd\n";
  const status::CurrentConfig current(status::normaliseDump(now, "netsh"));
  EXPECT_FALSE(current.inEffect(status::digestsOf(status::normaliseDump(saved, "saved.txt"))));
  EXPECT_EQ(describe(current.changes(status::normaliseDump(saved, "saved.txt"))),
            "nm0: -dns 1.1.1.1 +dns from DHCP");
  // The opposite check: DHCP servers on both sides do match, so the mismatch above comes from the
  // server set by hand and not from the DHCP setting itself.
  const status::CurrentConfig same(status::normaliseDump(saved, "netsh"));
  EXPECT_TRUE(same.inEffect(status::digestsOf(status::normaliseDump(saved, "saved.txt"))));
}

// Puts both answers to the same saved dump side by side: inEffect works from digests, changes from
// the normalised settings. A change to how one of them treats a setting has to be matched in the
// other, or a case fails here.
TEST_P(StatusComparison, InEffectExactlyWhenApplyingChangesNothing) {
  const Case& c = GetParam();
  const status::CurrentConfig current(status::normaliseDump(kNow, "netsh"));
  const status::NormalisedDump saved = status::normaliseDump(c.saved, "saved.txt");
  // A dump with errors is never in effect, so a mistyped case that expects false would otherwise
  // pass for the wrong reason.
  ASSERT_EQ(saved.errors, std::vector<std::string>{});
  EXPECT_EQ(current.inEffect(status::digestsOf(saved)), c.inEffect);
  EXPECT_EQ(describe(current.changes(saved)), c.changes);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusComparison, ::testing::ValuesIn(kCases),
                         [](const auto& param) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so other
                           // characters become underscores: "an address fewer" gives
                           // an_address_fewer. Names must also be unique, so two cases may not
                           // differ in punctuation alone. The cast keeps isalnum defined for
                           // negative char values.
                           for (const char* p = param.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(StatusComparisonErrors, ADumpThatCannotBeAppliedIsNeverInEffect) {
  // Every interface of kNow, plus a line netsh refuses.
  const status::NormalisedDump saved = status::normaliseDump(
      replaced(kNow, "addr=10.0.0.7 mask", "addr=300.0.0.7 mask"), "saved.txt");
  // Fatal on a mismatch, because the next line indexes the first error.
  ASSERT_EQ(saved.errors.size(), 1u);
  // Lines count from 1 and comment lines count too: pushd is 1, the DNS remark 2, "set address" 3
  // and the altered "add address" 4. The prefix is the name given to normaliseDump.
  EXPECT_TRUE(saved.errors[0].starts_with("saved.txt:4: ")) << saved.errors[0];
  const status::CurrentConfig current(status::normaliseDump(kNow, "netsh"));
  // The remaining lines still agree with kNow, so it is the recorded error that must carry over
  // into the digests and rule the dump out.
  EXPECT_FALSE(current.inEffect(status::digestsOf(saved)));
}

TEST(StatusComparisonErrors, UnknownServersCannotMatchGivenOnes) {
  // A resolver service that could not be asked: the dump lists no servers at all.
  const status::CurrentConfig current(status::normaliseDump(kLv0, "netsh"));
  const status::NormalisedDump saved = status::normaliseDump(kNow, "saved.txt");
  // The absent lv1 alone would not prevent a match, as the wl0 case in kCases shows. The servers
  // decide it: with none known on the current side, the difference has an added dns setting and no
  // removed one.
  EXPECT_FALSE(current.inEffect(status::digestsOf(saved)));
  EXPECT_EQ(describe(current.changes(saved)), "lv0: +dns 192.0.2.53 192.0.2.54; lv1: missing");
}

class DigestCacheTest : public TempDirTest {};

// Uses the read counter to tell a cached answer from a fresh one, since the ids found would be the
// same either way. The counts are cumulative, so the steps depend on their order.
TEST_F(DigestCacheTest, ReadsEachDumpOnceUntilItChanges) {
  fs::create_directory(work_ / "config");
  writeFile(work_ / "config/netconfig0.txt", kNow);
  writeFile(work_ / "config/netconfig1.txt", kLv0);
  writeFile(work_ / "config/netconfig2.txt", "set address name=\"lv0\" source=nonsense\n");
  // The first three have a dump that can be read, although the third cannot be applied. The last
  // two yield no dump and must neither match nor add to the read count.
  const std::vector<_NetConfig> configs = {{0, "netconfig0.txt", "now"},
                                           {1, "netconfig1.txt", "lv0"},
                                           {2, "netconfig2.txt", "broken"},
                                           {3, "netconfig3.txt", "no dump"},
                                           {4, "../netconfig0.txt", "outside config/"}};
  const status::CurrentConfig current(status::normaliseDump(kNow, "netsh"));
  status::DigestCache cache;
  const auto ids = [](const std::vector<_NetConfig>& found) {
    std::vector<int> result;
    for (const auto& config : found) result.push_back(config.id);
    return result;
  };
  EXPECT_EQ(ids(status::configsInEffect(configs, current, cache)), (std::vector<int>{0, 1}));
  // The second pass must not read again. That includes netconfig2.txt: a dump with errors is
  // remembered too, otherwise the count would be 4 here.
  EXPECT_EQ(ids(status::configsInEffect(configs, current, cache)), (std::vector<int>{0, 1}));
  EXPECT_EQ(cache.reads(), 3u);

  // Rewritten in place with the same size: the change time tells.
  writeFile(work_ / "config/netconfig1.txt", replaced(kLv0, "10.0.0.7", "10.0.0.8"));
  EXPECT_EQ(ids(status::configsInEffect(configs, current, cache)), (std::vector<int>{0}));
  EXPECT_EQ(cache.reads(), 4u);
  // Replaced by another file (a new inode), as an atomic rewrite does.
  writeFile(work_ / "config/new.txt", kLv0);
  fs::rename(work_ / "config/new.txt", work_ / "config/netconfig1.txt");
  EXPECT_EQ(ids(status::configsInEffect(configs, current, cache)), (std::vector<int>{0, 1}));
  EXPECT_EQ(cache.reads(), 5u);
  // Read as the catalogue reads dumps: not a directory, not through a link, not from a FIFO
  // (which would block the check).
  EXPECT_EQ(cache.digests((work_ / "config").string()), std::nullopt);
  // The link points at a dump that is valid and already cached, so an empty result can only come
  // from refusing the link itself.
  fs::create_symlink(work_ / "config/netconfig0.txt", work_ / "config/link.txt");
  EXPECT_EQ(cache.digests((work_ / "config/link.txt").string()), std::nullopt);
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo((work_ / "config/fifo.txt").c_str(), 0600), 0);
  EXPECT_EQ(cache.digests((work_ / "config/fifo.txt").string()), std::nullopt);
  EXPECT_EQ(cache.reads(), 5u);
}

// A finished run of lanvanectl (a copy beside the stand-in netsh).
struct Finished {
  // Stays -1 when the program could not be started, and is -1 as well when a signal ended it, so
  // it cannot be mistaken for an exit status.
  int status = -1;
  std::string out;
  std::string err;
};

class StatusCommandTest : public TempDirTest {
 protected:
  // The base SetUp must come first: it creates bin_ and work_, makes work_ current and installs
  // the scripted netsh.
  void SetUp() override {
    TempDirTest::SetUp();
    // lanvanectl runs the netsh found beside it, so the program is copied next to the scripted
    // one; started from its build location it would not use it.
    fs::copy_file(LANVANECTL_PATH, bin_ / "lanvanectl");
    fs::copy_file(COLLATION_MODULE_PATH, bin_ / "lanvane-collation.so");
    fs::create_directory(work_ / "config");
    // Title 0 is stored as code page 936 bytes, while the status test expects it printed as UTF-8,
    // so the conversion is covered as well.
    writeFile(work_ / "config/config.ini",
              "[GLOBAL]\r\ncount=3\r\n[CONFFILELIST]\r\n0=netconfig0.txt\r\n1=netconfig1.txt\r\n"
              "2=netconfig2.txt\r\n[CONFTITLELIST]\r\n0=\xb0\xec\xb9\xab\xca\xd2\r\n1=home\r\n"
              "2=lab\r\n");
    // Two of them as the stand-in's dump says, one not.
    writeFile(work_ / "config/netconfig0.txt", kDump);
    // The scripted dump has eth0 on DHCP, so this static address is the one that differs. The
    // leading comment in netconfig2.txt must not count as a difference.
    writeFile(work_ / "config/netconfig1.txt",
              "pushd interface ip\r\nset address name=\"eth0\" source=static addr=10.0.0.2 "
              "mask=255.255.255.0\r\npopd\r\n");
    writeFile(work_ / "config/netconfig2.txt", "# lab\n" + kDump);
  }

  // Runs the copied lanvanectl to completion with no input and with output and errors kept apart.
  // It takes the arguments by value because argv points into these strings; the vector must not
  // grow once the pointers have been collected.
  Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), "lanvanectl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (root_ / "out").string();
    const std::string err = (root_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncates, unlike runProgram, which appends: a test that calls run several times sees just
    // the latest output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string locale = "LC_ALL=C.UTF-8";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(locale.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    Finished result;
    const std::string program = (bin_ / "lanvanectl").string();
    // Starts exactly this path, with no search of PATH. Failure is reported through the return
    // value, and the file actions are released on that path as well as on the normal one.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ADD_FAILURE() << "cannot start lanvanectl";
      return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A signal may interrupt the wait before the child has ended; giving up then would read
    // incomplete output and leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out).value_or("");
    result.err = readFile(err).value_or("");
    return result;
  }
};

TEST_F(StatusCommandTest, StatusListsTheConfigurationsInEffectInTheWindowsOrder) {
  const Finished shown = run({"status"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Configuration 2 comes before 0, so the list follows the titles and not the numbers.
  EXPECT_EQ(shown.out, "2\tlab\n0\t办公室\n");
  EXPECT_EQ(shown.err, "");
  // The dump ran directly: no batch file, from the current directory.
  EXPECT_EQ(netshLog(), work_.string() + "|interface ip dump\n");
  EXPECT_FALSE(fs::exists(work_ / "getconfig.bat"));

  // config.ini still lists both configurations, but a dump that is gone simply does not match.
  // What remains is configuration 1, which differs, and status reports that nothing is in effect
  // by exit status 3 with no text on either stream.
  fs::remove(work_ / "config/netconfig0.txt");
  fs::remove(work_ / "config/netconfig2.txt");
  const Finished none = run({"status"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
}

TEST_F(StatusCommandTest, DiffTellsWhatApplyingWouldChange) {
  const Finished changes = run({"diff", "1"});
  EXPECT_EQ(changes.status, 0) << changes.err;
  EXPECT_EQ(changes.out, "\"eth0\":\n  - IPv4 from DHCP\n  + address 10.0.0.2/24\n");
  const Finished none = run({"diff", "2"});
  EXPECT_EQ(none.out, "configuration 2 is in effect: applying it changes nothing\n");
  EXPECT_EQ(none.status, 0);

  // There is no pushd line, so the command is refused for its context before the odd source value
  // matters. The refusal goes to the error stream and leaves the output empty.
  writeFile(work_ / "config/netconfig1.txt", "set address name=\"eth0\" source=nonsense\n");
  const Finished refused = run({"diff", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "lanvanectl: configuration 1 cannot be applied as it stands:\n"
            "  config/netconfig1.txt:1: \"set address\" is a command of the \"interface ip\" and "
            "\"interface ipv6\" contexts, not of \"netsh\"\n");
}

TEST_F(StatusCommandTest, FailuresAndUsage) {
  // Wrong usage gives 2, while a well-formed number that is not in the catalogue gives 1.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"status", "1"}, 2, "lanvanectl: status takes no argument (see lanvanectl --help)\n"},
      {{"diff"}, 2, "lanvanectl: diff takes one argument (see lanvanectl --help)\n"},
      {{"diff", "x"}, 2, "lanvanectl: 'x' is not a configuration number (see lanvanectl --help)\n"},
      {{"diff", "7"},
       1,
       "lanvanectl: no configuration 7 in " + (work_ / "config/config.ini").string() + "\n"},
  };
  for (const auto& c : cases) {
    const Finished result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.err, c.err);
  }
  // Must be checked before the failing netsh is installed, since that one writes to the same log.
  // An empty log shows that all four mistakes were found without running a dump.
  EXPECT_EQ(netshLog(), "");

  // netsh's own reason, when the dump fails.
  useNetsh(failingNetsh(bin_));
  for (const char* command : {"status", "diff"}) {
    std::vector<std::string> args{command};
    // Configuration 1 exists, so the failure can only come from the dump. The failing script
    // prints the start of a dump first, and none of it may reach the output.
    if (args[0] == "diff") args.push_back("1");
    const Finished failed = run(args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "lanvanectl: netsh interface ip dump failed: netsh: failed\n");
  }
}

TEST_F(StatusCommandTest, FreshDumpReadsWhatNetshPrintsAndNothingElse) {
  // Large enough to fill a pipe many times while netsh also writes its messages.
  useNetsh(
      "i=0; while [ $i -lt 3000 ]; do echo \"# line $i of the dump\"; echo \"warning $i\" "
      ">&2; i=$((i+1)); done\n");
  const std::string dump = status::freshDump();
  // The loop counts from 0 to 2999, so 3000 line ends and an intact last line mean that nothing
  // was lost and no warning was mixed in.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3000);
  EXPECT_TRUE(dump.ends_with("# line 2999 of the dump\n"));

  useNetsh(
      "echo partial; echo first >&2; echo second >&2; echo third >&2; echo last >&2; "
      "exit 4\n");
  try {
    // The script prints "partial" before exiting with 4, and an incomplete dump must not be
    // returned as if it were the network's state. Of the four messages the last three are kept,
    // joined by "; ", so "first" is dropped.
    status::freshDump();
    ADD_FAILURE() << "a failed dump must throw";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "netsh interface ip dump failed: second; third; last");
  }
  // A netsh that cannot be started is reported differently from one that fails: with its full path
  // and the system's reason. TearDown clears the directory again, so the setting does not reach
  // later tests.
  setNetshDirectory((root_ / "nowhere").string());
  try {
    status::freshDump();
    ADD_FAILURE() << "a missing netsh must throw";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot run " + (root_ / "nowhere/netsh").string() + ": No such file or directory");
  }
}

// Everything that changes the network runs in here, inside the namespaces.
constexpr const char* kNamespaceScript = R"(set -eu
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
ip link set lo up
ip link add lvs0 type veth peer name lvs1
ip link set lvs0 up
ip link set lvs1 up
ip addr add 10.202.1.2/24 dev lvs0
cd "$WORK"
"$CTL" capture one > /dev/null
ip addr add 10.202.1.3/24 dev lvs0
ip route add 10.202.50.0/24 via 10.202.1.1 dev lvs0
"$CTL" capture two > /dev/null
"$CTL" status > "$ROOT/status-two"
"$CTL" diff 0 > "$ROOT/diff-0"
"$CTL" apply 0
"$CTL" status > "$ROOT/status-one"
ip link del lvs0
set +e
"$CTL" status > "$ROOT/status-none"
echo $? > "$ROOT/status-none-exit"
"$CTL" diff 1 > "$ROOT/diff-1"
)";

// Uses the plain base fixture because the script calls lanvanectl where it was built, beside the
// real netsh, and not a copy in bin_.
TEST_F(TempDirTest, StatusAndDiffFollowTheRealNetwork) {
#ifndef NETSH_PATH
  GTEST_SKIP() << "netsh is not part of this build; nothing to run end to end";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace (unshare -n)";
  // Being root is not enough everywhere, for example in a restricted container, so namespaces are
  // tried with a harmless command before anything depends on them.
  if (runProgram({"unshare", "-n", "-m", "true"}, {}, root_ / "probe") != 0) {
    GTEST_SKIP() << "cannot make private namespaces here: "
                 << readFile(root_ / "probe").value_or("");
  }
  const fs::path log = root_ / "log";
  const int status = runNamespaceScript(root_, work_, kNamespaceScript, "nameserver 10.202.1.1\n",
                                        LANVANECTL_PATH, log);
  // Up to "set +e" any failing step ends the script with its status. After that the result is that
  // of the last command, so this also requires "diff 1" to exit with 0 although it reports that
  // applying would fail.
  ASSERT_EQ(status, 0) << readFile(log).value_or("");
  EXPECT_EQ(readFile(root_ / "status-two"), "1\ttwo\n");
  // Configuration 0 was captured before the second address and the route were added, so applying
  // it would remove both. The route was added without a metric and is shown with metric 0.
  EXPECT_EQ(readFile(root_ / "diff-0"),
            "\"lvs0\":\n  - address 10.202.1.3/24\n"
            "  - route 10.202.50.0/24 via 10.202.1.1 metric 0\n");
  EXPECT_EQ(readFile(root_ / "status-one"), "0\tone\n");
  // With lvs0 deleted, neither saved configuration names an interface that exists, so nothing is
  // in effect and the exit status is 3.
  EXPECT_EQ(readFile(root_ / "status-none"), "");
  EXPECT_EQ(readFile(root_ / "status-none-exit"), "3\n");
  EXPECT_EQ(readFile(root_ / "diff-1"),
            "none of the interfaces that configuration 1 names is here: applying it fails\n");
#endif
}

}  // namespace
