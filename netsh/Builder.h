// SPDX-License-Identifier: GPL-3.0-or-later
// Building configurations from commands: the commands of a script, run in order over the
// interfaces they name, give each interface the state it is to have.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Model.h"
#include "Parser.h"

namespace netsh {

struct BuiltConfig {
  NetConfig config;
  std::vector<Diagnostic> errors;
};

// What the commands mean. A script resets an interface with "set address ... source=": such an
// interface gets exactly what the script lists (as every dump resets each interface it lists),
// and when the script resets any interface, its routes through no interface and its rules are
// all the machine is to have of them (it describes the whole machine). Any other interface, and
// the machine-wide part of a script that resets nothing, keep what the script does not name: its
// lines add and delete. A single command on the command line always starts from the machine.
enum class Meaning : std::uint8_t { Script, Command };

// Where the commands start from: the machine's configuration of an interface, and the machine's
// routes through no interface and rules (put into the NetConfig given). Either may be empty:
// nothing known.
struct Start {
  std::function<InterfaceConfig(const std::string&)> interface;
  std::function<void(NetConfig&)> machine;
};

// The interfaces that a script resets ("set address ... source=").
std::set<std::string> resetInterfaces(const std::vector<Command>& commands);

// Runs the commands, in order, over the interfaces they name and the machine.
BuiltConfig buildConfig(const std::vector<Command>& commands, const Start& start,
                        Meaning meaning = Meaning::Script);
// The same, from nothing: a script's own picture of the machine (what a dump describes).
BuiltConfig buildConfig(const std::vector<Command>& commands);

}  // namespace netsh
