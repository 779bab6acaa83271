// SPDX-License-Identifier: GPL-3.0-or-later
// SwitchAsks: what the network shell's plan says of a switch, read from its last line, against
// stand-in network shells; and with the real netsh on a veth pair in a private network
// namespace, where the two must agree on that line.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "catalogue/Actions.h"

namespace {

using namespace testsupport;

class SwitchAsksTest : public TempDirTest {
 protected:
  // Configuration 0 with its dump in config/.
  _NetConfig filed() {
    fs::create_directory(work_ / "config");
    writeFile(work_ / "config/netconfig0.txt", kDump);
    return _NetConfig{0, "netconfig0.txt", "office"};
  }
};

// The answer is the plan's last line; what comes before it, and what netsh says on standard
// error, is not read as an answer.
TEST_F(SwitchAsksTest, ReadsTheAnswerFromThePlansLastLine) {
  struct Case {
    const char* name;
    std::string body;  // the stand-in netsh's, after it logged its call
    Asking asking;
    std::string why;
  };
  const std::string plan = "printf 'interface \"eth0\": kernel, changes\\n";
  const Case cases[] = {
      {"nothing to change", plan + "asks: nobody: nothing to change\\n'", Asking::Nobody,
       "nothing to change"},
      {"polkit would ask",
       plan + "asks: password (polkit): changing \"eth0\" runs netsh through pkexec\\n'",
       Asking::Password, "changing \"eth0\" runs netsh through pkexec"},
      {"NetworkManager would ask",
       plan + "asks: password (NetworkManager): NetworkManager would ask\\n'", Asking::Password,
       "NetworkManager would ask"},
      {"refused", plan + "asks: refused (polkit): polkit refuses\\n'", Asking::Refused,
       "polkit refuses"},
      {"unknown", plan + "asks: unknown: polkit could not be asked\\n'", Asking::Unknown,
       "polkit could not be asked"},
      {"a word it does not know", plan + "asks: maybe: who knows\\n'", Asking::Unknown,
       "who knows"},
      // An answer on standard error, or before the last line, is none.
      {"no answer last", "printf 'asks: nobody: nothing to change\\nmore\\n'", Asking::Unknown,
       "netsh exec --plan gave no answer"},
      {"answer on standard error", "echo 'asks: nobody: x' >&2", Asking::Unknown,
       "netsh exec --plan gave no answer"},
      {"the script is refused",
       "echo 'config/netconfig0.txt:3: unknown command' >&2; "
       "echo 'netsh: none of the interfaces is present' >&2; exit 1",
       Asking::Unknown,
       "netsh exec --plan config/netconfig0.txt failed: netsh: none of the interfaces is present"},
      {"killed", "kill -9 $$", Asking::Unknown, "netsh was ended by signal 9 (Killed)"},
  };
  const _NetConfig config = filed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "netsh.log");
    useNetsh("echo \"$PWD|$*\" >> '" + (bin_ / "netsh.log").string() + "'\n" + c.body + "\n");
    std::string why;
    EXPECT_EQ(SwitchAsks(config, &why), c.asking);
    EXPECT_EQ(why, c.why);
    // The switch's own question: the dump as the switch names it, from Lanvane's directory.
    EXPECT_EQ(netshLog(), work_.string() + "|exec --plan config/netconfig0.txt\n");
  }
}

// A network shell that does not answer is ended once the caller gives up (quitting never waits
// for it), and the answer is unknown.
TEST_F(SwitchAsksTest, GivesUpWhenTheCallerDoes) {
  const _NetConfig config = filed();
  useNetsh("exec sleep 600\n");
  const auto start = std::chrono::steady_clock::now();
  int asked = 0;
  std::string why;
  EXPECT_EQ(SwitchAsks(config, &why, [&] { return ++asked > 2; }), Asking::Unknown);
  EXPECT_EQ(why, "netsh was stopped");
  EXPECT_GT(asked, 2);
  // Far less than the 30 s that it would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A dump that the switch would refuse to run is refused before any network shell runs.
TEST_F(SwitchAsksTest, RefusesWhatTheSwitchRefusesWithoutRunningTheShell) {
  fs::create_directory(work_ / "config");
  writeFile(root_ / "elsewhere.txt", kDump);
  fs::create_symlink(root_ / "elsewhere.txt", work_ / "config/netconfig1.txt");
  struct Case {
    const char* name;
    _NetConfig config;
    std::string says;  // part of why
  };
  const Case cases[] = {
      {"not a bare name", {0, "../elsewhere.txt", "x"}, "not a bare file name"},
      {"an option", {0, "-x", "x"}, "not a bare file name"},
      {"the catalogue", {0, "config.ini", "x"}, "names the catalogue itself"},
      {"a link", {1, "netconfig1.txt", "x"}, "is a symbolic link; it is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(SwitchAsks(c.config, &why), Asking::Unknown);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  EXPECT_EQ(netshLog(), "");
}

// With the real netsh, as root, in a private network namespace: the plan of a dump taken there
// asks nobody, and says so in the words that SwitchAsks reads, whether or not it changes
// something (root has CAP_NET_ADMIN); a dump that exec refuses has no answer.
TEST_F(SwitchAsksTest, AgreesWithTheRealNetsh) {
#ifndef NETSH_PATH
  GTEST_SKIP() << "netsh is not part of this build";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace";
  if (runProgram({"unshare", "-n", "true"}, {}, root_ / "probe") != 0) {
    GTEST_SKIP() << "cannot make a private network namespace here: "
                 << readFile(root_ / "probe").value_or("");
  }
  setNetshDirectory(fs::path(NETSH_PATH).parent_path().string());
  fs::create_directory(work_ / "config");
  writeFile(root_ / "resolv.conf", "nameserver 10.200.1.1\n");
  // The child enters the namespace; what it found comes back on a pipe, one
  // "<Asking>|<why>" line per question.
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(results[0]);
    std::string said;
    const auto ask = [&](const char* fileName) {
      std::string why;
      const Asking asking = SwitchAsks(_NetConfig{0, fileName, "x"}, &why);
      said += std::to_string(static_cast<int>(asking)) + "|" + why + "\n";
    };
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    setenv("NETSH_RESOLV_CONF", (root_ / "resolv.conf").c_str(), 1);
    if (std::system("ip link set lo up && ip link add lvn0 type veth peer name lvn1 && "
                    "ip link set lvn0 up && ip link set lvn1 up && "
                    "ip addr add 10.200.1.2/24 dev lvn0") != 0) {
      _exit(3);
    }
    std::string dump;
    if (!RunNetsh({"interface", "ip", "dump"}, &dump).succeeded()) _exit(4);
    writeFile(work_ / "config/held.txt", dump);
    std::string moved = dump;
    moved.replace(moved.find("10.200.1.2"), 10, "10.200.1.3");
    writeFile(work_ / "config/moved.txt", moved);
    writeFile(work_ / "config/bad.txt",
              "pushd interface ip\nset address name=\"lvn0\" source=nowhere\npopd\n");
    ask("held.txt");
    ask("moved.txt");
    ask("bad.txt");
    // Nothing was applied: lvn0 still holds what it held.
    if (std::system("ip -4 -o addr show dev lvn0 | grep -q 10.200.1.2/24") != 0) said += "moved\n";
    (void)!write(results[1], said.data(), said.size());
    _exit(0);
  }
  close(results[1]);
  std::string said;
  char buffer[4096];
  ssize_t got;
  while ((got = read(results[0], buffer, sizeof buffer)) > 0) said.append(buffer, got);
  close(results[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto nobody = std::to_string(static_cast<int>(Asking::Nobody));
  const auto unknown = std::to_string(static_cast<int>(Asking::Unknown));
  EXPECT_EQ(said, nobody + "|nothing to change\n" + nobody + "|netsh has CAP_NET_ADMIN\n" +
                      unknown +
                      "|netsh exec --plan config/bad.txt failed: config/bad.txt:2: bad source "
                      "\"nowhere\" (static or dhcp)\n");
#endif
}

}  // namespace
