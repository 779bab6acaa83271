// Building configurations from commands: the commands of a script, run in order over the
// interfaces they name, give each interface the state it is to have.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Model.h"
#include "Parser.h"

namespace netsh {

struct BuiltConfig {
  NetConfig config;
  std::vector<Diagnostic> errors;
};

// Runs the commands, in order, over the interfaces they name. An interface starts as
// `start(name)` gives it: empty for a script (full state), the machine's for a single command.
BuiltConfig buildConfig(const std::vector<Command>& commands,
                        const std::function<InterfaceConfig(const std::string&)>& start);

}  // namespace netsh
