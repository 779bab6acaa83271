/*
 * Turns netsh-style script text or command-line words into commands, then plays those commands
 * over interface configurations. parseScript and parseWords split the input and fill a
 * ParsedScript through LineParser, which keeps the current context and the pushd stack from line
 * to line. buildConfig hands the commands in order to a Builder, which fetches an interface's
 * starting configuration when a command first names it and edits it from then on. Both halves
 * record problems with their source position and carry on, so one run can report several. Builder
 * relies on checks made while parsing, such as set dns having a source.
 */
#include "Script.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

namespace netsh {
namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// Returns -1 for a character that is no hex digit; tokenize tests for that before it combines two
// digits into a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Carriage return counts as blank, so lines ending in CRLF need no special handling after
// parseScript splits them at the newline. The newline itself is not in the set.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Printable text for error messages: control bytes escaped, long values cut.
std::string shown(std::string_view text) {
  // The cut is made before quoting, so an escape sequence is never split. The result can still be
  // longer than 60 characters, because quote may turn one byte into four.
  std::string result = quote(text.size() > 60 ? text.substr(0, 60) : text);
  // Inserting at size - 1 puts the dots inside the closing quote that quote() has just added.
  if (text.size() > 60) result.insert(result.size() - 1, "...");
  return result;
}

// The place a command is read in. Netsh is the top level; address, dns, route and wins commands
// are accepted only in Ip and Ipv6, which also decide the address family of the command.
enum class Context : std::uint8_t { Netsh, Interface, Ip, Ipv6 };

const char* contextName(Context context) {
  switch (context) {
    case Context::Netsh:
      return "netsh";
    case Context::Interface:
      return "interface";
    case Context::Ip:
      return "interface ip";
    case Context::Ipv6:
      return "interface ipv6";
  }
  return "";
}

// Reads a context path ("interface", "interface ip", "ip" inside "interface"...) from the start of
// words; returns how many words it took (0 when words do not start with one).
std::size_t readContext(const std::vector<std::string>& words, Context current, Context* result) {
  // Maps the last word of a context path to its family; "ipv4" is another spelling of "ip".
  auto family = [](const std::string& word) -> std::optional<Context> {
    const auto w = lower(word);
    if (w == "ip" || w == "ipv4") return Context::Ip;
    if (w == "ipv6") return Context::Ipv6;
    return std::nullopt;
  };
  if (words.empty()) return 0;
  // "interface" starts from the top whatever the current context is. In "interface ip set address"
  // two words are taken, in "interface set address" one, and the caller reads the command from the
  // first word not taken.
  if (lower(words[0]) == "interface") {
    if (words.size() > 1) {
      if (auto context = family(words[1])) {
        *result = *context;
        return 2;
      }
    }
    *result = Context::Interface;
    return 1;
  }
  // A bare "ip" or "ipv6" works only once inside "interface" or one of its families, so "ipv6" can
  // switch straight over from Ip. At the top level it yields 0 and the word is then read as a
  // verb.
  if (current != Context::Netsh) {
    if (auto context = family(words[0])) {
      *result = *context;
      return 1;
    }
  }
  // *result is left untouched here, so callers set it to the current context beforehand.
  return 0;
}

// The key=value words of one command, checked against the keys it accepts.
class Parameters {
 public:
  Parameters(const SourceRef& at, std::vector<Diagnostic>& errors) : at_(at), errors_(errors) {}

  // Splits the words; false (with errors) on a word without "=", an unknown or repeated key.
  bool read(const std::vector<std::string>& words, std::size_t first, const std::string& command,
            std::initializer_list<const char*> accepted) {
    bool ok = true;
    // A bad word does not stop the loop, so one line can report several wrong parameters at once.
    for (std::size_t i = first; i < words.size(); ++i) {
      const auto& word = words[i];
      const auto equals = word.find('=');
      // Only the first "=" separates key and value; later ones belong to the value. A word
      // starting with "=" has an empty key and is refused like one without "=".
      if (equals == std::string::npos || equals == 0) {
        fail("expected key=value in \"" + command + "\", got " + shown(word));
        ok = false;
        continue;
      }
      auto key = lower(std::string_view(word).substr(0, equals));
      // Aliases are folded before the key is checked and stored, so callers look up "name" and
      // "addr" only, and "name=a interface=b" is caught as a repeated parameter.
      if (key == "interface") key = "name";
      if (key == "address") key = "addr";
      if (std::find_if(accepted.begin(), accepted.end(), [&](const char* k) { return key == k; }) ==
          accepted.end()) {
        fail("unknown parameter " + shown(word.substr(0, equals)) + " for \"" + command + "\"");
        ok = false;
        continue;
      }
      // emplace keeps the value already stored, so a repeated key never overwrites the first one.
      if (!values_.emplace(key, word.substr(equals + 1)).second) {
        fail("parameter \"" + key + "\" given twice");
        ok = false;
      }
    }
    return ok;
  }

  // The pointer refers into values_ and stays valid as long as this object, which lives for one
  // command. Null means the key was not given, while an empty string means it was given as "key=".
  const std::string* get(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  void fail(std::string reason) { errors_.push_back({at_, std::move(reason)}); }

  // A required value; an error when missing or empty.
  const std::string* require(const std::string& key, const std::string& command) {
    const auto* value = get(key);
    if (!value || value->empty()) {
      fail("\"" + command + "\" needs " + key + "=");
      return nullptr;
    }
    return value;
  }

 private:
  SourceRef at_;
  // The script's own error list, shared with LineParser; command() compares its size before and
  // after to see whether a command is clean.
  std::vector<Diagnostic>& errors_;
  std::map<std::string, std::string> values_;
};

// Accepts plain decimal digits that fill the whole text. "12a" stops early, "-1" and " 1" do not
// start with a digit, and "4294967296" overflows 32 bits; all of these, and empty text, give no
// value.
std::optional<std::uint32_t> parseNumber(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Holds the state that outlives a line: the current context and the contexts saved by pushd.
// Commands and errors go straight into the ParsedScript it refers to, which must therefore outlive
// the parser.
class LineParser {
 public:
  LineParser(ParsedScript& out) : out_(out) {}

  // Handles one line's words in the current context.
  void parse(const std::vector<std::string>& words, const SourceRef& at) {
    at_ = at;
    if (words.empty()) return;
    const auto first = lower(words[0]);
    if (first == "pushd") {
      std::vector<std::string> rest(words.begin() + 1, words.end());
      Context next = context_;
      const auto taken = readContext(rest, context_, &next);
      // The whole rest must be a context path. Bare "pushd" passes too, as 0 words taken equals 0
      // words left; it saves the current context and stays in it. On failure neither the stack nor
      // the context has changed.
      if (taken != rest.size()) {
        fail("pushd: unknown context " + shown(join(rest)));
        return;
      }
      stack_.push_back(context_);
      context_ = next;
      return;
    }
    if (first == "popd") {
      if (words.size() != 1) {
        fail("popd takes no arguments");
      } else if (stack_.empty()) {
        fail("popd without pushd");
      } else {
        context_ = stack_.back();
        stack_.pop_back();
      }
      return;
    }
    // A local copy, so that a context path in front of a command holds for that command only.
    // After "interface ip set address ..." the next line is still read in the old context_.
    Context context = context_;
    const auto taken = readContext(words, context_, &context);
    if (taken == words.size()) {
      context_ = context;  // a line naming only a context enters it
      return;
    }
    command(words, taken, context);
  }

  // The command line: an optional context path, then one command.
  void parseSingle(const std::vector<std::string>& words, const SourceRef& at) {
    at_ = at;
    Context context = Context::Netsh;
    // Starts at the top level and leaves context_ and stack_ alone, so pushd and popd have no
    // special meaning here. An empty word list also ends in "no command given", because 0 words
    // taken equals 0 words present.
    const auto taken = readContext(words, Context::Netsh, &context);
    if (taken == words.size()) {
      fail("no command given");
      return;
    }
    command(words, taken, context);
  }

 private:
  static std::string join(const std::vector<std::string>& words) {
    std::string result;
    for (const auto& word : words) result += (result.empty() ? "" : " ") + word;
    return result;
  }

  void fail(std::string reason) { out_.errors.push_back({at_, std::move(reason)}); }

  // Parses a verb, an object and its key=value words into one command, or reports why not.
  void command(const std::vector<std::string>& words, std::size_t start, Context context) {
    // A verb and an object are both needed, and checking the count first keeps the two index
    // accesses below in range.
    if (words.size() < start + 2) {
      fail("unknown command " +
           shown(join({words.begin() + static_cast<long>(start), words.end()})));
      return;
    }
    auto verb = lower(words[start]);
    auto object = lower(words[start + 1]);
    // Verb and object are reduced to one spelling each, so the comparisons below and the name used
    // in error messages need to know only that one.
    if (verb == "del") verb = "delete";
    if (object == "dnsserver" || object == "dnsservers") object = "dns";
    if (object == "winsserver" || object == "winsservers") object = "wins";
    const std::string name = verb + " " + object;
    const bool known =
        (verb == "set" || verb == "add" || verb == "delete") &&
        (object == "address" || object == "dns" || object == "route" || object == "wins");
    if (!known) {
      fail("unknown command " + shown(words[start] + " " + words[start + 1]));
      return;
    }
    // Checked after the verb and object are known, so that a correct command in the wrong context
    // gets a message naming the contexts it belongs to.
    if (context != Context::Ip && context != Context::Ipv6) {
      fail("\"" + name +
           "\" is a command of the \"interface ip\" and \"interface ipv6\" "
           "contexts, not of \"" +
           contextName(context) + "\"");
      return;
    }
    Command cmd;
    cmd.family = context == Context::Ip ? Family::V4 : Family::V6;
    cmd.at = at_;
    Parameters params(at_, out_.errors);
    // Some checks report an error and still return true, as addr=none together with mask= does.
    // Comparing the count with the one taken here keeps such a command out of the list as well.
    const std::size_t errorsBefore = out_.errors.size();
    bool ok = false;
    if (object == "route") {
      if (verb == "set") {
        fail("unknown command \"set route\"; use delete route and add route");
        return;
      }
      ok = route(cmd, params, words, start + 2, name, verb == "add");
    } else if (object == "address") {
      ok = address(cmd, params, words, start + 2, name, verb);
    } else if (object == "dns") {
      ok = dns(cmd, params, words, start + 2, name, verb);
    } else {
      ok = wins(cmd, params, words, start + 2, name);
    }
    if (ok && out_.errors.size() == errorsBefore) out_.commands.push_back(std::move(cmd));
  }

  // The interface is mandatory for each kind of command, since Builder::run looks up the
  // configuration by this name before it does anything else.
  bool interfaceName(Command& cmd, Parameters& params, const std::string& command) {
    const auto* name = params.require("name", command);
    if (!name) return false;
    cmd.name = *name;
    return true;
  }

  // An address with its length: "addr=a.b.c.d mask=m", "addr=a.b.c.d/n" or (IPv6) "x::y[/n]".
  std::optional<IpPrefix> hostAddress(Parameters& params, Family family, const std::string& text) {
    // Null when mask= is absent. In "interface ipv6" the key is not accepted at all, so read has
    // already refused it there.
    const auto* mask = params.get("mask");
    std::optional<IpPrefix> result;
    if (text.find('/') != std::string::npos) {
      result = IpPrefix::parse(text);
      if (result && mask) {
        params.fail("give either a prefix length or mask=, not both");
        return std::nullopt;
      }
    } else if (auto address = IpAddress::parse(text)) {
      if (address->family == Family::V6) {
        // An IPv6 address without a length gets /64. IPv4 has no such default and needs a mask or
        // a length, also when deleting.
        result = IpPrefix{*address, 64};
      } else if (!mask) {
        params.fail("address " + text + " needs mask=");
        return std::nullopt;
      } else if (auto length = maskToPrefix(*mask)) {
        result = IpPrefix{*address, *length};
      } else {
        params.fail("bad mask " + shown(*mask) + " (not a contiguous IPv4 mask)");
        return std::nullopt;
      }
    }
    if (!result) {
      params.fail("bad address " + shown(text));
      return std::nullopt;
    }
    // The text is parsed without regard to the context, so the family has to be compared
    // separately; an IPv6 address would otherwise end up in an "interface ip" command.
    if (result->family() != family) {
      params.fail("address " + text + " does not belong in the " +
                  (family == Family::V4 ? "\"interface ip\" (IPv4)" : "\"interface ipv6\"") +
                  " context");
      return std::nullopt;
    }
    if (result->address.isAny()) {
      params.fail("bad address " + shown(text));
      return std::nullopt;
    }
    return result;
  }

  // Reads gateway= or nexthop=. gatewayGiven records that the key was present, even when
  // cmd.gateway stays empty, which lets set address tell "gateway=none" (remove it) from no
  // gateway= at all (leave it). allowAll is set only for delete address.
  bool gatewayValue(Command& cmd, Parameters& params, const std::string& key, bool allowAll) {
    const auto* text = params.get(key);
    if (!text) return true;
    cmd.gatewayGiven = true;
    const auto value = lower(*text);
    if (value == "none") return true;
    if (allowAll && value == "all") {
      cmd.gatewayAll = true;
      return true;
    }
    auto gateway = IpAddress::parse(*text);
    if (!gateway) {
      params.fail("bad " + key + " " + shown(*text));
      return false;
    }
    if (gateway->family != cmd.family) {
      params.fail(key + " " + *text + " is not of the context's address family");
      return false;
    }
    // The unspecified address is treated like "none": given, but with no gateway stored.
    if (!gateway->isAny()) cmd.gateway = gateway;
    return true;
  }

  // An absent key leaves cmd.metric empty rather than 0. Delete route depends on the difference,
  // as an empty metric there matches routes of whatever metric.
  bool metricValue(Command& cmd, Parameters& params, const std::string& key) {
    const auto* text = params.get(key);
    if (!text) return true;
    cmd.metric = parseNumber(*text);
    if (!cmd.metric) {
      params.fail("bad " + key + " " + shown(*text) + " (a number from 0 to 4294967295)");
      return false;
    }
    return true;
  }

  // cmd.dhcp has three states: empty when source= is absent, true for dhcp, false for static.
  // Callers must not mistake "not given" for "static".
  bool source(Command& cmd, Parameters& params) {
    const auto* text = params.get("source");
    if (!text) return true;
    const auto value = lower(*text);
    if (value == "dhcp") {
      cmd.dhcp = true;
    } else if (value == "static") {
      cmd.dhcp = false;
    } else {
      params.fail("bad source " + shown(*text) + " (static or dhcp)");
      return false;
    }
    return true;
  }

  // set/add/delete address in either context; false (with errors) when the words do not make one.
  bool address(Command& cmd, Parameters& params, const std::vector<std::string>& words,
               std::size_t first, const std::string& command, const std::string& verb) {
    const bool v4 = cmd.family == Family::V4;
    if (verb == "set") {
      if (!v4) {
        fail("unknown command \"set address\" in \"interface ipv6\"; use add address");
        return false;
      }
      cmd.kind = Command::Kind::SetAddress;
      if (!params.read(words, first, command,
                       {"name", "source", "addr", "mask", "gateway", "gwmetric"})) {
        return false;
      }
    } else {
      cmd.kind = verb == "add" ? Command::Kind::AddAddress : Command::Kind::DeleteAddress;
      const bool withMetric = verb == "add";
      // The accepted keys do part of the checking: gwmetric= has no use when deleting, and IPv6
      // takes no mask= or gateway=. Gateways set through address commands are therefore IPv4,
      // which addGateway builds on.
      if (!params.read(words, first, command,
                       v4 ? (withMetric ? std::initializer_list<const char*>{"name", "addr", "mask",
                                                                             "gateway", "gwmetric"}
                                        : std::initializer_list<const char*>{"name", "addr", "mask",
                                                                             "gateway"})
                          : std::initializer_list<const char*>{"name", "addr"})) {
        return false;
      }
    }
    // Stops at the first of these that fails. "gateway=all" is understood for delete only; with
    // set or add it is parsed as an address.
    if (!interfaceName(cmd, params, command) || !source(cmd, params) ||
        !gatewayValue(cmd, params, "gateway", verb == "delete") ||
        !metricValue(cmd, params, "gwmetric")) {
      return false;
    }
    const auto* addr = params.get("addr");
    // "none" is a keyword for set only. It leaves cmd.address empty, so Builder clears the IPv4
    // addresses and adds nothing back.
    if (addr && lower(*addr) == "none" && verb == "set") {
      cmd.addressNone = true;
      if (params.has("mask")) params.fail("addr=none takes no mask=");
    } else if (addr) {
      cmd.address = hostAddress(params, cmd.family, *addr);
      if (!cmd.address) return false;
    } else if (params.has("mask")) {
      params.fail("mask= without addr=");
      return false;
    }
    // Tests gatewayGiven, not the gateway itself, so "gateway=none gwmetric=5" passes although no
    // route will carry the metric.
    if (params.has("gwmetric") && !cmd.gatewayGiven) {
      params.fail("gwmetric= without gateway=");
      return false;
    }
    // Three forms get through: source=dhcp alone, source=static with addr= and perhaps gateway=,
    // and gateway= without source=, which changes the gateway and keeps the addresses. Comparing
    // with true or false asks for a given source, while !cmd.dhcp asks whether source= is missing.
    if (verb == "set") {
      if (cmd.dhcp == true && (addr || cmd.gatewayGiven)) {
        params.fail("source=dhcp takes no addr=, mask= or gateway=");
        return false;
      }
      if (cmd.dhcp == false && !addr) {
        params.fail("source=static needs addr= (or addr=none)");
        return false;
      }
      if (!cmd.dhcp && addr) {
        params.fail("addr= needs source=static");
        return false;
      }
      if (!cmd.dhcp && !cmd.gatewayGiven) {
        params.fail("\"set address\" needs source= or gateway=");
        return false;
      }
    } else if (!addr && !cmd.gatewayGiven) {
      params.fail("\"" + command + "\" needs " + (v4 ? "addr= or gateway=" : "address="));
      return false;
    }
    return true;
  }

  // set/add/delete dns: servers of either family, none/all, or source=dhcp.
  bool dns(Command& cmd, Parameters& params, const std::vector<std::string>& words,
           std::size_t first, const std::string& command, const std::string& verb) {
    if (cmd.family != Family::V4) {
      fail("\"" + command +
           "\" belongs to the \"interface ip\" context (it takes IPv6 servers too)");
      return false;
    }
    if (verb == "set") {
      cmd.kind = Command::Kind::SetDns;
      if (!params.read(words, first, command, {"name", "source", "addr", "register"})) return false;
    } else if (verb == "add") {
      cmd.kind = Command::Kind::AddDns;
      if (!params.read(words, first, command, {"name", "addr", "index"})) return false;
    } else {
      cmd.kind = Command::Kind::DeleteDns;
      if (!params.read(words, first, command, {"name", "addr"})) return false;
    }
    if (!interfaceName(cmd, params, command) || !source(cmd, params)) return false;
    // register= is checked for its three known values, but nothing from it is stored in the
    // command.
    if (const auto* reg = params.get("register")) {
      const auto value = lower(*reg);
      if (value != "primary" && value != "none" && value != "both") {
        params.fail("bad register " + shown(*reg) + " (primary, none or both)");
        return false;
      }
    }
    if (const auto* index = params.get("index")) {
      const auto value = parseNumber(*index);
      // The upper bound also makes the conversion to int below lossless.
      if (!value || *value == 0 || *value > 1000) {
        params.fail("bad index " + shown(*index) + " (a number from 1)");
        return false;
      }
      cmd.index = static_cast<int>(*value);
    }
    const auto* addr = params.get("addr");
    // Only set accepts source=, so this is the one verb that must have it. Builder reads cmd.dhcp
    // for set dns without testing it first and depends on this check.
    if (verb == "set" && !cmd.dhcp) {
      params.fail("\"set dns\" needs source=static or source=dhcp");
      return false;
    }
    if (cmd.dhcp == true) {
      if (addr) {
        params.fail("source=dhcp takes no addr=");
        return false;
      }
      return true;
    }
    // Reached for add, delete and a static set, all of which need a server. An empty "addr=" is
    // refused as well as a missing one.
    addr = params.require("addr", command);
    if (!addr) return false;
    const auto value = lower(*addr);
    if ((verb == "set" && value == "none") || (verb == "delete" && value == "all")) {
      // One flag serves both keywords: "set ... none" builds a static list with no servers, and
      // "delete ... all" empties the existing list.
      cmd.dnsAll = true;
      return true;
    }
    if (!isValidDnsServer(*addr)) {
      params.fail("bad DNS server address " + shown(*addr));
      return false;
    }
    cmd.dnsServer = *addr;
    return true;
  }

  // WINS lines of Windows dumps: accepted when they ask for no server, which Linux has none of.
  bool wins(Command& cmd, Parameters& params, const std::vector<std::string>& words,
            std::size_t first, const std::string& command) {
    // The command is still emitted when accepted. Builder changes no setting for it, but its
    // interface does become part of the built configuration.
    cmd.kind = Command::Kind::Wins;
    if (!params.read(words, first, command, {"name", "source", "addr", "index"})) return false;
    if (!interfaceName(cmd, params, command) || !source(cmd, params)) return false;
    const auto* addr = params.get("addr");
    if (addr && lower(*addr) != "none" && lower(*addr) != "all") {
      params.fail("WINS servers are not supported on Linux (only addr=none is accepted)");
      return false;
    }
    return true;
  }

  // add/delete route with a prefix that has no host bits, an optional nexthop and metric.
  bool route(Command& cmd, Parameters& params, const std::vector<std::string>& words,
             std::size_t first, const std::string& command, bool add) {
    cmd.kind = add ? Command::Kind::AddRoute : Command::Kind::DeleteRoute;
    if (!params.read(
            words, first, command,
            add ? std::initializer_list<const char*>{"prefix", "name", "nexthop", "metric"}
                : std::initializer_list<const char*>{"prefix", "name", "nexthop", "metric"})) {
      return false;
    }
    const auto* prefix = params.require("prefix", command);
    // nexthop= is optional: absent or "none" leaves cmd.gateway empty, so an added route has no
    // gateway and a delete matches whatever gateway the route has.
    if (!prefix || !interfaceName(cmd, params, command) ||
        !gatewayValue(cmd, params, "nexthop", false) || !metricValue(cmd, params, "metric")) {
      return false;
    }
    // The destination is kept in cmd.address, the same field that address commands use for the
    // interface's own address.
    cmd.address = IpPrefix::parse(*prefix);
    if (!cmd.address) {
      params.fail("bad prefix " + shown(*prefix) + " (address/length)");
      return false;
    }
    if (cmd.address->family() != cmd.family) {
      params.fail("prefix " + *prefix + " is not of the context's address family");
      return false;
    }
    if (cmd.address->hasHostBits()) {
      params.fail("prefix " + *prefix + " has bits set past its length (did you mean " +
                  IpPrefix{cmd.address->network(), cmd.address->length}.toString() + "?)");
      return false;
    }
    // The kernel stores an IPv6 route of metric 0 with metric 1024; say so here so that
    // applying the same script twice finds the route it made the first time.
    if (cmd.family == Family::V6 && cmd.metric.value_or(0) == 0 && add) cmd.metric = 1024;
    return true;
  }

  ParsedScript& out_;
  SourceRef at_;
  Context context_ = Context::Netsh;
  std::vector<Context> stack_;
};

}  // namespace

// Quotes may open and close in the middle of a word, so name="Local Area" is the single word
// name=Local Area. Backslash escapes work only inside quotes; outside, a backslash is an ordinary
// character. An unclosed quote gives no words at all, and error may be null.
std::optional<std::vector<std::string>> tokenize(std::string_view line, std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
                 hexDigit(line[i + 2]) >= 0 && hexDigit(line[i + 3]) >= 0) {
        // Two hex digits make one byte: "\x41" is 4 * 16 + 1 = 65, the letter A. The index then
        // skips the three characters after the backslash.
        word += static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3]));
        i += 3;
      } else {
        word += c;
      }
      continue;
    }
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
      inWord = false;
      continue;
    }
    // Set before looking at the character, so that a pair of quotes with nothing between them
    // still yields an empty word.
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
  }
  if (quoted) {
    if (error) *error = "unterminated quote";
    return std::nullopt;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Writes the form that tokenize reads back to the same bytes. A tab, byte 9, becomes \x09, while
// bytes from 0x80 up are copied so that UTF-8 names stay readable.
std::string quote(std::string_view value) {
  static const char* digits = "0123456789abcdef";
  std::string result = "\"";
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
    // control byte test and give bad indexes into digits.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      result += "\\x";
      result += digits[byte >> 4];
      result += digits[byte & 15];
    } else {
      result += c;
    }
  }
  return result + "\"";
}

ParsedScript parseScript(std::string_view text, const std::string& file) {
  ParsedScript out;
  // One parser serves the whole text, because contexts entered on one line apply to the following
  // ones.
  LineParser parser(out);
  int number = 0;
  std::size_t start = 0;
  // A script saved by a Windows editor may begin with a UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack a newline. start then becomes size + 1 and the loop ends; text that
    // does end in a newline yields no extra empty line.
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that reported numbers match the file.
    ++number;
    const SourceRef at{file, number};
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    // "#" starts a comment only as the first non-blank character of a line; further on it is part
    // of a word.
    if (first == line.size() || line[first] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      out.errors.push_back({at, "line holds a NUL byte"});
      continue;
    }
    std::string error;
    auto words = tokenize(line, &error);
    if (!words) {
      out.errors.push_back({at, error});
      continue;
    }
    parser.parse(*words, at);
  }
  return out;
}

ParsedScript parseWords(const std::vector<std::string>& words, const std::string& origin) {
  ParsedScript out;
  LineParser parser(out);
  // The shell has removed the quotes already; a value still wrapped in them had them escaped.
  std::vector<std::string> cleaned;
  for (auto word : words) {
    const auto equals = word.find('=');
    // The length test ensures two separate quote characters, as a lone quote after "=" would
    // otherwise serve as both. For name="eth0" the "=" is at 4 and the size is 11, so 11 - 4 - 3 =
    // 4 characters are kept from position 6.
    if (equals != std::string::npos && word.size() >= equals + 3 && word[equals + 1] == '"' &&
        word.back() == '"') {
      word = word.substr(0, equals + 1) + word.substr(equals + 2, word.size() - equals - 3);
    }
    cleaned.push_back(std::move(word));
  }
  parser.parseSingle(cleaned, SourceRef{origin, 0});
  return out;
}

namespace {

// Applies commands one at a time to result_, where each interface is loaded once and then changed
// in place. A command that fails adds an error and does not stop the later ones.
class Builder {
 public:
  Builder(const std::function<InterfaceConfig(const std::string&)>& start) : start_(start) {}

  // Applies one command to the configuration of the interface it names.
  void run(const Command& cmd) {
    // Runs before the switch, so even a command that changes nothing brings its interface into the
    // result. The reference is used for this command only, since adding another interface may move
    // the stored ones.
    auto& interface = get(cmd.name, cmd.at);
    switch (cmd.kind) {
      case Command::Kind::SetAddress:
        setAddress(interface, cmd);
        break;
      case Command::Kind::AddAddress:
        if (cmd.address) addAddress(interface, *cmd.address, cmd.at);
        // "gateway=none" on add has no gateway value and so adds no route.
        if (cmd.gatewayGiven && cmd.gateway) addGateway(interface, cmd);
        break;
      case Command::Kind::DeleteAddress:
        deleteAddress(interface, cmd);
        break;
      case Command::Kind::SetDns:
        // Replaces the former DNS settings as a whole, servers included. With source=dhcp or
        // addr=none the new list stays empty.
        interface.dns = DnsConfig{*cmd.dhcp, {}, cmd.at};
        if (!cmd.dnsAll && !cmd.dhcp.value()) interface.dns->servers.push_back(cmd.dnsServer);
        break;
      case Command::Kind::AddDns:
        addDns(interface, cmd);
        break;
      case Command::Kind::DeleteDns:
        deleteDns(interface, cmd);
        break;
      case Command::Kind::AddRoute:
        addRoute(interface, Route{*cmd.address, cmd.gateway, cmd.metric.value_or(0), cmd.at});
        break;
      case Command::Kind::DeleteRoute:
        deleteRoute(interface, cmd);
        break;
      case Command::Kind::Wins:
        break;
    }
  }

  // The configuration, with the clashes that only all interfaces together show.
  BuiltConfig finish() {
    // Routes share one table: two with the same destination and metric clash in the kernel.
    std::map<std::tuple<IpPrefix, std::uint32_t>, const Route*> seen;
    for (const auto& interface : result_.config.interfaces) {
      for (const auto& route : interface.routes) {
        const auto [it, fresh] = seen.emplace(std::tuple{route.destination, route.metric}, &route);
        if (!fresh && route.at.line > 0) {
          fail(route.at, "route " + route.destination.toString() + " metric " +
                             std::to_string(route.metric) + " is already given at " +
                             it->second->at.toString());
        }
      }
    }
    return std::move(result_);
  }

 private:
  InterfaceConfig& get(const std::string& name, const SourceRef& at) {
    // Later commands for the same name continue from the state earlier ones left; start_ is asked
    // only the first time.
    if (auto* found = result_.config.find(name)) return *found;
    auto interface = start_(name);
    interface.name = name;
    interface.at = at;
    result_.config.interfaces.push_back(std::move(interface));
    return result_.config.interfaces.back();
  }

  void fail(const SourceRef& at, std::string reason) {
    result_.errors.push_back({at, std::move(reason)});
  }

  // Drops IPv4 default routes only; routes to other destinations and the IPv6 ones stay.
  static void removeGateways(InterfaceConfig& interface) {
    std::erase_if(interface.routes, [](const Route& route) {
      return route.family() == Family::V4 && route.isDefaultGateway();
    });
  }

  void setAddress(InterfaceConfig& interface, const Command& cmd) {
    // Asks whether source= was given, not whether DHCP is on. Without it only the gateway part
    // below runs and the addresses stay. IPv6 addresses are kept in both cases, as set address
    // exists only for IPv4.
    if (cmd.dhcp) {
      interface.dhcp4 = *cmd.dhcp;
      interface.dhcpAt = cmd.at;
      std::erase_if(interface.addresses,
                    [](const Address& address) { return address.prefix.family() == Family::V4; });
      // New addresses without gateway= mean no gateway, as in the platform's shell.
      removeGateways(interface);
      if (cmd.address) addAddress(interface, *cmd.address, cmd.at);
    }
    if (cmd.gatewayGiven) {
      // Needed for a line with gateway= alone, where the block above did not run. The old gateways
      // go before the new one is added, so the new route cannot clash with them; "gateway=none"
      // stops after the removal.
      removeGateways(interface);
      if (cmd.gateway) addGateway(interface, cmd);
    }
  }

  void addAddress(InterfaceConfig& interface, const IpPrefix& prefix, const SourceRef& at) {
    for (const auto& address : interface.addresses) {
      if (address.prefix == prefix) {
        fail(at, "address " + prefix.toString() + " is already given at " + address.at.toString());
        return;
      }
    }
    interface.addresses.push_back({prefix, at});
  }

  // A gateway is stored as an ordinary route to the IPv4 prefix of length 0. A second gateway with
  // the same metric is thus refused by addRoute, while one with another gwmetric= can stand beside
  // it.
  void addGateway(InterfaceConfig& interface, const Command& cmd) {
    addRoute(interface, Route{IpPrefix{IpAddress::any(Family::V4), 0}, cmd.gateway,
                              cmd.metric.value_or(0), cmd.at});
  }

  void deleteAddress(InterfaceConfig& interface, const Command& cmd) {
    if (cmd.address) {
      const auto before = interface.addresses.size();
      std::erase_if(interface.addresses,
                    [&](const Address& address) { return address.prefix == *cmd.address; });
      if (interface.addresses.size() == before) {
        fail(cmd.at,
             "address " + cmd.address->toString() + " is not set on " + quote(interface.name));
      }
    }
    // The address and gateway parts are independent, so a missing address does not keep the
    // gateway from being removed. "gateway=none" skips this block.
    if (cmd.gatewayGiven && (cmd.gateway || cmd.gatewayAll)) {
      const auto before = interface.routes.size();
      std::erase_if(interface.routes, [&](const Route& route) {
        return route.family() == Family::V4 && route.isDefaultGateway() &&
               (cmd.gatewayAll || route.gateway == cmd.gateway);
      });
      // "all" is content with finding nothing, while a gateway named by address must exist. Past
      // this test cmd.gateway holds a value, so the message can use it.
      if (interface.routes.size() == before && !cmd.gatewayAll) {
        fail(cmd.at,
             "gateway " + cmd.gateway->toString() + " is not set on " + quote(interface.name));
      }
    }
  }

  void addDns(InterfaceConfig& interface, const Command& cmd) {
    // Servers can be listed only in a static configuration, so absent or DHCP settings are first
    // replaced by an empty static list.
    if (!interface.dns || interface.dns->dhcp) interface.dns = DnsConfig{false, {}, cmd.at};
    auto& servers = interface.dns->servers;
    if (std::find(servers.begin(), servers.end(), cmd.dnsServer) != servers.end()) {
      fail(cmd.at,
           "DNS server " + cmd.dnsServer + " is already listed for " + quote(interface.name));
      return;
    }
    // index counts from 1 and is capped at the end of the list: with two servers, index=1 inserts
    // at 0 and index=5 gives min(4, 2) = 2, which appends. Without a positive index the server is
    // appended too.
    const auto position =
        cmd.index > 0 ? std::min<std::size_t>(cmd.index - 1, servers.size()) : servers.size();
    servers.insert(servers.begin() + static_cast<long>(position), cmd.dnsServer);
  }

  void deleteDns(InterfaceConfig& interface, const Command& cmd) {
    // Deleting also switches to a static list, so "addr=all" on a DHCP interface leaves it with no
    // servers rather than those from DHCP. A named server is then not found and is reported.
    if (!interface.dns || interface.dns->dhcp) interface.dns = DnsConfig{false, {}, cmd.at};
    auto& servers = interface.dns->servers;
    if (cmd.dnsAll) {
      servers.clear();
    } else if (std::erase(servers, cmd.dnsServer) == 0) {
      fail(cmd.at, "DNS server " + cmd.dnsServer + " is not listed for " + quote(interface.name));
    }
  }

  void addRoute(InterfaceConfig& interface, Route route) {
    for (const auto& other : interface.routes) {
      if (other.destination == route.destination && other.metric == route.metric) {
        fail(route.at, "route " + route.destination.toString() + " metric " +
                           std::to_string(route.metric) + " is already given at " +
                           other.at.toString());
        return;
      }
    }
    interface.routes.push_back(std::move(route));
  }

  void deleteRoute(InterfaceConfig& interface, const Command& cmd) {
    const auto before = interface.routes.size();
    std::erase_if(interface.routes, [&](const Route& route) {
      // A gateway or metric left out matches whatever the route has. Given routes to one prefix
      // with metrics 5 and 20, metric=5 removes the first, and no metric= removes both.
      return route.destination == *cmd.address && (!cmd.gateway || route.gateway == cmd.gateway) &&
             (!cmd.metric || route.metric == *cmd.metric);
    });
    if (interface.routes.size() == before) {
      fail(cmd.at, "route " + cmd.address->toString() + " is not set on " + quote(interface.name));
    }
  }

  // Held by reference, so the function passed to buildConfig has to outlive the builder; there
  // both last for the whole call.
  const std::function<InterfaceConfig(const std::string&)>& start_;
  BuiltConfig result_;
};

}  // namespace

BuiltConfig buildConfig(const std::vector<Command>& commands,
                        const std::function<InterfaceConfig(const std::string&)>& start) {
  Builder builder(start);
  // Order matters, since each command edits what the earlier ones left: an add followed by a
  // delete of the same address cancels out, while the reverse order reports an error if the
  // address was not there.
  for (const auto& cmd : commands) builder.run(cmd);
  return builder.finish();
}

}  // namespace netsh
