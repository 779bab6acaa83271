// Reading network-shell scripts: lines into commands (with their file and line), commands into
// the configuration of the interfaces they name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Model.h"

namespace netsh {

// One configuration command of the "interface ip" or "interface ipv6" context.
struct Command {
  enum class Kind : std::uint8_t {
    SetAddress,
    AddAddress,
    DeleteAddress,
    SetDns,
    AddDns,
    DeleteDns,
    AddRoute,
    DeleteRoute,
    Wins,  // accepted only when it asks for nothing (addr=none, source=dhcp)
  };
  Kind kind = Kind::SetAddress;
  Family family = Family::V4;  // the context: "interface ip" or "interface ipv6"
  std::string name;            // the interface
  SourceRef at;

  std::optional<bool> dhcp;         // source=dhcp / source=static
  bool addressNone = false;         // addr=none
  std::optional<IpPrefix> address;  // addr= with mask=, or address=x/n; a route's prefix=
  bool gatewayGiven = false;  // gateway= or nexthop= present (gateway may still be empty: none)
  bool gatewayAll = false;    // delete address gateway=all
  std::optional<IpAddress> gateway;
  std::optional<std::uint32_t> metric;  // gwmetric= or metric=
  std::string dnsServer;                // empty with dnsAll or addr=none
  bool dnsAll = false;
  int index = 0;  // add dns index=, 1-based; 0 when not given
};

struct ParsedScript {
  std::vector<Command> commands;
  std::vector<Diagnostic> errors;
};

// Splits one line into words: blanks separate, double quotes group (and are removed); inside
// quotes \" \\ and \xHH stand for a quote, a backslash and a byte. Nothing on an open quote.
std::optional<std::vector<std::string>> tokenize(std::string_view line, std::string* error);

// Quotes a value so that tokenize() gives it back unchanged.
std::string quote(std::string_view value);

// Parses a whole script; every bad line gives one error, and parsing goes on after it.
ParsedScript parseScript(std::string_view text, const std::string& file);

// Parses one command given as words (the command line after "netsh"); `origin` names it in errors.
ParsedScript parseWords(const std::vector<std::string>& words, const std::string& origin);

struct BuiltConfig {
  NetConfig config;
  std::vector<Diagnostic> errors;
};

// Runs the commands, in order, over the interfaces they name. An interface starts as
// `start(name)` gives it: empty for a script (full state), the machine's for a single command.
BuiltConfig buildConfig(const std::vector<Command>& commands,
                        const std::function<InterfaceConfig(const std::string&)>& start);

}  // namespace netsh
