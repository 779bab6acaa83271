// SPDX-License-Identifier: GPL-3.0-or-later
// Reading network-shell scripts: a file's bytes into text, lines into commands (with their file
// and line). What the commands make of the interfaces is the builder's business (Builder.h).
#pragma once

#include <cstdint>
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
    Wins,             // accepted only when it asks for nothing (addr=none, source=dhcp)
    SetInterface,     // interface ipv6 set interface: router discovery, IPv6 on or off
    SetSubinterface,  // interface ip set subinterface: the link's MTU
    AddRule,
    DeleteRule,
  };
  Kind kind = Kind::SetAddress;
  Family family = Family::V4;  // the context: "interface ip" or "interface ipv6"
  std::string name;            // the interface
  SourceRef at;

  std::optional<bool> dhcp;         // source=dhcp / source=static
  bool addressNone = false;         // addr=none
  std::optional<IpPrefix> address;  // addr= with mask=, or address=x/n; a route's prefix=
  bool anyLength = false;           // delete address without a length: whatever it has
  std::optional<IpAddress> peer;    // peer= of an address
  bool gatewayGiven = false;  // gateway= or nexthop= present (gateway may still be empty: none)
  bool gatewayAll = false;    // delete address gateway=all
  std::optional<IpAddress> gateway;
  std::optional<std::uint32_t> metric;  // gwmetric= or metric=
  std::optional<IpAddress> source;      // a route's src=
  bool onlink = false;                  // a route's onlink=yes
  std::string dnsServer;                // empty with dnsAll or addr=none
  bool dnsAll = false;
  int index = 0;  // add dns index=, 1-based; 0 when not given
  // A route's type, table, limits and further nexthops (add/delete route); an address's flags,
  // metric, label and broadcast (set/add address): the rest of Route and Address as the line
  // gives them.
  Boxed<Route> route;                // empty: a plain route
  Boxed<Address> flags;              // empty: none
  bool tableGiven = false;           // delete route: table= given (otherwise the main table)
  bool typeGiven = false;            // delete route: type= given
  Boxed<Rule> rule;                  // add/delete rule
  std::optional<std::uint32_t> mtu;  // set subinterface mtu=
  std::optional<InterfaceConfig::Ipv6> ipv6;           // set interface routerdiscovery=, ipv6=
  std::optional<std::vector<std::string>> dnsSearch;   // set dns search=
  std::optional<std::vector<std::string>> dnsOptions;  // set dns options=
};

struct ParsedScript {
  std::vector<Command> commands;
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;  // lines skipped on purpose: other contexts, other settings
};

// Splits one line into words: blanks separate, double quotes group (and are removed); inside
// quotes \" \\ and \xHH stand for a quote, a backslash and a byte. Nothing on an open quote.
std::optional<std::vector<std::string>> tokenize(std::string_view line, std::string* error);

// Quotes a value so that tokenize() gives it back unchanged.
std::string quote(std::string_view value);

// A script file's bytes as UTF-8 text: UTF-16LE with its byte order mark (what the platform's
// newer shell writes on redirection) is converted, and text that is not valid UTF-8 is read as
// code page 936 (GB18030), so that Chinese interface names match. Nothing, with the reason in
// *error, when the bytes are neither.
std::optional<std::string> decodeScript(std::string_view bytes, std::string* error);

// Parses a whole script, starting in the context that the words `context` name (none: the
// top); every bad line gives one error, and parsing goes on after it.
ParsedScript parseScript(std::string_view text, const std::string& file,
                         const std::vector<std::string>& context = {});

// Whether the words are a context path followed by "dump" ("interface ip dump", "dump").
bool isDumpCommand(const std::vector<std::string>& words);

// Parses one command given as words (the command line after "netsh", or after the context of
// "netsh -c"); `origin` names it in errors.
ParsedScript parseWords(const std::vector<std::string>& words, const std::string& origin);

}  // namespace netsh
