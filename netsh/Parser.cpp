#include "Parser.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

namespace netsh {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Printable text for error messages: control bytes escaped, long values cut.
std::string shown(std::string_view text) {
  std::string result = quote(text.size() > 60 ? text.substr(0, 60) : text);
  if (text.size() > 60) result.insert(result.size() - 1, "...");
  return result;
}

std::string join(const std::vector<std::string>& words, std::size_t first = 0) {
  std::string result;
  for (std::size_t i = first; i < words.size(); ++i) result += (i > first ? " " : "") + words[i];
  return result;
}

// A word of a line, with where its first "=" outside quotes stands: `name="a b"` is a key and a
// value, `"a=b"` a plain value.
struct Word {
  std::string text;
  std::size_t equals = std::string::npos;
};

std::optional<std::vector<Word>> splitWords(std::string_view line, std::string* error) {
  std::vector<Word> words;
  Word word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.text += line[++i];
      } else if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
                 hexDigit(line[i + 2]) >= 0 && hexDigit(line[i + 3]) >= 0) {
        word.text += static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3]));
        i += 3;
      } else {
        word.text += c;
      }
      continue;
    }
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word = Word{};
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else {
      if (c == '=' && word.equals == std::string::npos) word.equals = word.text.size();
      word.text += c;
    }
  }
  if (quoted) {
    if (error) *error = "unterminated quote";
    return std::nullopt;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The one name in `names` that `word` names, in full or as an abbreviation (a unique prefix);
// an exact match wins. Empty when none, "?" when several.
std::string match(std::string_view word, std::initializer_list<const char*> names) {
  const auto w = lower(word);
  std::string found;
  for (const char* name : names) {
    if (w == name) return name;
    if (!w.empty() && std::string_view(name).substr(0, w.size()) == w) {
      found = found.empty() ? name : "?";
    }
  }
  return found;
}

// ---- contexts

struct Context {
  enum class Kind : std::uint8_t { Top, Interface, Ip, Ipv6, Other };
  Kind kind = Kind::Top;
  std::string path;  // for messages: "netsh", "interface ip", "interface portproxy"...

  bool handled() const { return kind == Kind::Ip || kind == Kind::Ipv6; }
};

Context makeContext(Context::Kind kind, std::string path) {
  return Context{kind, std::move(path)};
}

// The platform's other contexts, as whole-machine dumps name them. Their lines are skipped with
// a warning; they are matched only in full, so that an abbreviation never lands in one.
constexpr const char* kOtherContexts[] = {
    "advfirewall", "branchcache", "bridge",  "dhcpclient", "dnsclient", "firewall",
    "http",        "ipsec",       "lan",     "mbn",        "namespace", "nap",
    "netio",       "p2p",         "ras",     "routing",    "rpc",       "trace",
    "wcn",         "wfp",         "winhttp", "winsock",    "wlan"};
constexpr const char* kOtherInterfaceContexts[] = {"6to4", "httpstunnel", "isatap", "portproxy",
                                                   "tcp",  "teredo",      "udp"};

bool isOneOf(const std::string& word, const auto& names) {
  return std::find_if(std::begin(names), std::end(names),
                      [&](const char* name) { return word == name; }) != std::end(names);
}

// A sub-context of "interface": ip, ipv4 and ipv6 (abbreviations allowed), or one that is skipped.
std::optional<Context> interfaceChild(const std::string& word) {
  const auto family = match(word, {"ip", "ipv4", "ipv6"});
  if (family == "ip" || family == "ipv4") return makeContext(Context::Kind::Ip, "interface ip");
  if (family == "ipv6") return makeContext(Context::Kind::Ipv6, "interface ipv6");
  const auto w = lower(word);
  if (isOneOf(w, kOtherInterfaceContexts)) {
    return makeContext(Context::Kind::Other, "interface " + w);
  }
  return std::nullopt;
}

// Reads a context path ("interface ip", "int ipv6", "ip" inside "interface"...) from the start of
// words; returns how many words it took (0 when words do not start with one). Another context's
// path takes every word: nothing of it is read anyway.
std::size_t readContext(const std::vector<std::string>& words, const Context& current,
                        Context* result) {
  if (words.empty()) return 0;
  if (match(words[0], {"interface"}) == "interface") {
    if (words.size() > 1) {
      if (auto child = interfaceChild(words[1])) {
        *result = *child;
        return child->kind == Context::Kind::Other ? words.size() : 2;
      }
    }
    *result = makeContext(Context::Kind::Interface, "interface");
    return 1;
  }
  const auto w = lower(words[0]);
  if (isOneOf(w, kOtherContexts)) {
    *result = makeContext(Context::Kind::Other, w);
    return words.size();
  }
  if (current.kind != Context::Kind::Top && current.kind != Context::Kind::Other) {
    if (auto child = interfaceChild(words[0])) {
      *result = *child;
      return child->kind == Context::Kind::Other ? words.size() : 1;
    }
  }
  return 0;
}

// ---- keywords of the commands

// A keyword of a command: its name, the parameter it sets, and whether a plain value (no "=")
// may stand for it, in this order (the platform's order of positional values).
struct Key {
  const char* word;
  const char* parameter;
  bool positional = true;
};

// Settings that mean nothing here (persistence, validation, publication...): accepted with
// their documented values and left aside.
struct Ignored {
  const char* parameter;
  std::initializer_list<const char*> values;  // empty: any
};
const Ignored kIgnored[] = {
    {"store", {"active", "persistent"}},
    {"validate", {"yes", "no"}},
    {"publish", {"no", "age", "yes"}},
    {"type", {"unicast"}},
    {"subinterface", {}},
    {"skipassource", {"true", "false"}},
    {"siteprefixlength", {}},
    {"validlifetime", {"infinite"}},
    {"preferredlifetime", {"infinite"}},
    {"ddns", {"enabled", "disabled"}},
    {"suffix", {"interface", "primary"}},
};

const std::vector<Key> kSetAddress4 = {{"name", "name"},        {"source", "source"},
                                       {"address", "addr"},     {"mask", "mask"},
                                       {"gateway", "gateway"},  {"gwmetric", "gwmetric"},
                                       {"type", "type"},        {"subinterface", "subinterface"},
                                       {"store", "store"},      {"interface", "name", false},
                                       {"addr", "addr", false}, {"peer", "peer", false}};
const std::vector<Key> kAddAddress4 = {{"name", "name"},
                                       {"address", "addr"},
                                       {"mask", "mask"},
                                       {"gateway", "gateway"},
                                       {"gwmetric", "gwmetric"},
                                       {"type", "type"},
                                       {"subinterface", "subinterface"},
                                       {"store", "store"},
                                       {"skipassource", "skipassource"},
                                       {"interface", "name", false},
                                       {"addr", "addr", false},
                                       {"peer", "peer", false}};
const std::vector<Key> kDeleteAddress4 = {
    {"name", "name"},       {"address", "addr"},          {"gateway", "gateway"},
    {"store", "store"},     {"interface", "name", false}, {"addr", "addr", false},
    {"mask", "mask", false}};
const std::vector<Key> kAddress6 = {{"interface", "name"},
                                    {"address", "addr"},
                                    {"type", "type"},
                                    {"validlifetime", "validlifetime"},
                                    {"preferredlifetime", "preferredlifetime"},
                                    {"store", "store"},
                                    {"skipassource", "skipassource"},
                                    {"name", "name", false},
                                    {"addr", "addr", false},
                                    {"peer", "peer", false}};
const std::vector<Key> kSetDns = {
    {"name", "name"},         {"source", "source"},         {"address", "addr"},
    {"register", "register"}, {"validate", "validate"},     {"ddns", "ddns"},
    {"suffix", "suffix"},     {"interface", "name", false}, {"addr", "addr", false}};
const std::vector<Key> kAddDns = {
    {"name", "name"},         {"address", "addr"},          {"index", "index"},
    {"validate", "validate"}, {"interface", "name", false}, {"addr", "addr", false}};
const std::vector<Key> kDeleteDns = {{"name", "name"},
                                     {"address", "addr"},
                                     {"validate", "validate"},
                                     {"interface", "name", false},
                                     {"addr", "addr", false}};
const std::vector<Key> kSetWins = {{"name", "name"},
                                   {"source", "source"},
                                   {"address", "addr"},
                                   {"interface", "name", false},
                                   {"addr", "addr", false}};
const std::vector<Key> kOtherWins = {{"name", "name"},
                                     {"address", "addr"},
                                     {"index", "index"},
                                     {"interface", "name", false},
                                     {"addr", "addr", false}};
const std::vector<Key> kAddRoute = {{"prefix", "prefix"},
                                    {"interface", "name"},
                                    {"nexthop", "nexthop"},
                                    {"siteprefixlength", "siteprefixlength"},
                                    {"metric", "metric"},
                                    {"publish", "publish"},
                                    {"validlifetime", "validlifetime"},
                                    {"preferredlifetime", "preferredlifetime"},
                                    {"store", "store"},
                                    {"name", "name", false},
                                    {"src", "src", false},
                                    {"onlink", "onlink", false}};
const std::vector<Key> kDeleteRoute = {{"prefix", "prefix"},    {"interface", "name"},
                                       {"nexthop", "nexthop"},  {"store", "store"},
                                       {"name", "name", false}, {"metric", "metric", false}};

// The key that `word` names among `keys` (in full or abbreviated): nothing when none, and an
// empty parameter when it is ambiguous.
std::optional<std::string> findKey(std::string_view word, const std::vector<Key>& keys) {
  const auto w = lower(word);
  std::set<std::string> found;
  for (const auto& key : keys) {
    if (w == key.word) return std::string(key.parameter);
    if (!w.empty() && std::string_view(key.word).substr(0, w.size()) == w) {
      found.insert(key.parameter);
    }
  }
  if (found.empty()) return std::nullopt;
  return found.size() == 1 ? *found.begin() : std::string();
}

// The key=value (and positional) words of one command, checked against the keys it accepts.
class Parameters {
 public:
  Parameters(const SourceRef& at, std::vector<Diagnostic>& errors) : at_(at), errors_(errors) {}

  // Reads the words; false (with errors) on an unknown, ambiguous or repeated key, a value too
  // many, or a bad value of a setting that is left aside.
  bool read(std::vector<Word> words, const std::string& command, const std::vector<Key>& keys) {
    joinBlanksAroundEquals(words, keys);
    bool ok = true;
    for (const auto& word : words) {
      std::string parameter;
      std::string value;
      if (word.equals != std::string::npos && word.equals > 0) {
        const auto name = word.text.substr(0, word.equals);
        const auto key = findKey(name, keys);
        if (!key || key->empty()) {
          fail(std::string(key ? "ambiguous" : "unknown") + " parameter " + shown(name) +
               " for \"" + command + "\"");
          ok = false;
          continue;
        }
        parameter = *key;
        value = word.text.substr(word.equals + 1);
      } else {
        const auto next = std::find_if(keys.begin(), keys.end(), [&](const Key& key) {
          return key.positional && !values_.count(key.parameter);
        });
        if (next == keys.end()) {
          fail("unexpected value " + shown(word.text) + " in \"" + command + "\"");
          ok = false;
          continue;
        }
        parameter = next->parameter;
        value = word.text;
      }
      if (!values_.emplace(parameter, value).second) {
        fail("parameter \"" + parameter + "\" given twice");
        ok = false;
        continue;
      }
      for (const auto& ignored : kIgnored) {
        if (parameter != ignored.parameter || ignored.values.size() == 0) continue;
        const auto v = lower(value);
        if (std::none_of(ignored.values.begin(), ignored.values.end(),
                         [&](const char* allowed) { return v == allowed; })) {
          std::string allowed;
          for (const char* a : ignored.values)
            allowed += (allowed.empty() ? "" : ", ") + std::string(a);
          fail("bad " + parameter + " " + shown(value) + " (" + allowed + ")");
          ok = false;
        }
      }
    }
    return ok;
  }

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
  // "name = x", "name =x" and "name= x" read as "name=x" when `name` is one of the keys.
  static void joinBlanksAroundEquals(std::vector<Word>& words, const std::vector<Key>& keys) {
    auto isKey = [&](const std::string& text) {
      const auto key = findKey(text, keys);
      return key && !key->empty();
    };
    std::vector<Word> result;
    for (std::size_t i = 0; i < words.size(); ++i) {
      Word word = words[i];
      const bool hasNext = i + 1 < words.size();
      if (word.equals == std::string::npos && hasNext && words[i + 1].equals == 0 &&
          isKey(word.text)) {
        // "name =x" or "name = x"
        word.equals = word.text.size();
        word.text += words[++i].text;
        if (word.text.size() == word.equals + 1 && i + 1 < words.size() &&
            words[i + 1].equals == std::string::npos) {
          word.text += words[++i].text;
        }
      } else if (word.equals != std::string::npos && word.equals + 1 == word.text.size() &&
                 hasNext && words[i + 1].equals == std::string::npos &&
                 isKey(word.text.substr(0, word.equals))) {
        word.text += words[++i].text;  // "name= x"
      }
      result.push_back(std::move(word));
    }
    words = std::move(result);
  }

  SourceRef at_;
  std::vector<Diagnostic>& errors_;
  std::map<std::string, std::string> values_;
};

std::optional<std::uint32_t> parseNumber(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The commands of the "interface ip" and "interface ipv6" contexts that are about something
// else than addresses, gateways, routes and DNS (as later versions' dumps have them): skipped
// with one warning per kind.
constexpr const char* kOtherObjects[] = {"arpcache",
                                         "compartment",
                                         "destinationcache",
                                         "dynamicportrange",
                                         "excludedportrange",
                                         "global",
                                         "interface",
                                         "ipnettomedia",
                                         "joins",
                                         "neighbors",
                                         "potentialrouters",
                                         "prefixpolicy",
                                         "privacy",
                                         "siteprefix",
                                         "subinterface",
                                         "teredo",
                                         "6to4",
                                         "isatap",
                                         "state"};

class LineParser {
 public:
  explicit LineParser(ParsedScript& out) : out_(out) {}

  // Enters the context that the words name; false when they name none.
  bool enter(const std::vector<std::string>& words) {
    Context next = context_;
    if (readContext(words, context_, &next) != words.size()) return false;
    context_ = next;
    return true;
  }

  // Handles one line's words in the current context.
  void parse(const std::vector<Word>& line, const SourceRef& at) {
    at_ = at;
    if (line.empty()) return;
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    const auto first = lower(words[0]);
    if (first == "pushd") {
      std::vector<std::string> rest(words.begin() + 1, words.end());
      Context next = context_;
      const auto taken = readContext(rest, context_, &next);
      if (rest.empty() || taken != rest.size()) {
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
    Context context = context_;
    const auto taken = readContext(words, context_, &context);
    if (taken == words.size()) {
      context_ = context;  // a line naming only a context enters it
      return;
    }
    command(line, taken, context);
  }

  // The command line: an optional context path, then one command.
  void parseSingle(const std::vector<Word>& line, const SourceRef& at) {
    at_ = at;
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    Context context = context_;
    const auto taken = readContext(words, context_, &context);
    if (taken == words.size()) {
      fail("no command given");
      return;
    }
    command(line, taken, context);
  }

 private:
  void fail(std::string reason) { out_.errors.push_back({at_, std::move(reason)}); }

  // Warns once per kind of skipped line.
  void skip(const std::string& kind, const std::string& reason) {
    if (skipped_.insert(kind).second) out_.warnings.push_back({at_, reason});
  }

  // Parses a verb, an object and its parameters into one command, or reports why not.
  void command(const std::vector<Word>& line, std::size_t start, const Context& context) {
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    if (context.kind == Context::Kind::Other) {
      skip(context.path, "warning: skipped the lines of the \"" + context.path +
                             "\" context: netsh sets only addresses, gateways, routes and DNS");
      return;
    }
    const auto verb = match(
        words[start], {"add", "delete", "set", "reset", "show", "dump", "install", "uninstall"});
    if (verb == "reset" && context.kind != Context::Kind::Top) {
      skip(context.path + " reset", "warning: skipped \"reset\" in \"" + context.path +
                                        "\": netsh resets nothing; the " +
                                        "interfaces that the script names get what it lists");
      return;
    }
    if (context.kind == Context::Kind::Interface &&
        (verb == "add" || verb == "delete" || verb == "set")) {
      skip(context.path,
           "warning: skipped the lines of the \"interface\" context itself: netsh "
           "sets only addresses, gateways, routes and DNS");
      return;
    }
    if (words.size() < start + 2 || verb.empty() || verb == "?" ||
        (verb != "add" && verb != "delete" && verb != "set")) {
      fail("unknown command " + shown(join(words, start).substr(0, 40)));
      return;
    }
    const auto objectWord = words[start + 1];
    const auto object = match(objectWord, {"address", "dnsservers", "winsservers", "route"});
    const std::string name =
        verb + " " + (object.empty() || object == "?" ? lower(objectWord) : object);
    if (object.empty() || object == "?") {
      const auto other = lower(objectWord);
      if (context.handled() && isOneOf(other, kOtherObjects)) {
        skip(context.path + " " + name, "warning: skipped \"" + name +
                                            "\" lines: netsh sets only addresses, gateways, "
                                            "routes and DNS");
        return;
      }
      fail("unknown command " + shown(words[start] + " " + objectWord));
      return;
    }
    if (!context.handled()) {
      fail("\"" + name +
           "\" is a command of the \"interface ip\" and \"interface ipv6\" "
           "contexts, not of \"" +
           context.path + "\"");
      return;
    }
    Command cmd;
    cmd.family = context.kind == Context::Kind::Ip ? Family::V4 : Family::V6;
    cmd.at = at_;
    Parameters params(at_, out_.errors);
    const std::vector<Word> rest(line.begin() + static_cast<long>(start) + 2, line.end());
    const std::size_t errorsBefore = out_.errors.size();
    bool ok = false;
    if (object == "route") {
      if (verb == "set") {
        fail("unknown command \"set route\"; use delete route and add route");
        return;
      }
      ok = route(cmd, params, rest, name, verb == "add");
    } else if (object == "address") {
      ok = address(cmd, params, rest, name, verb);
    } else if (object == "dnsservers") {
      ok = dns(cmd, params, rest, name, verb);
    } else {
      ok = wins(cmd, params, rest, name, verb);
    }
    if (ok && out_.errors.size() == errorsBefore) out_.commands.push_back(std::move(cmd));
  }

  bool interfaceName(Command& cmd, Parameters& params, const std::string& command) {
    const auto* name = params.require("name", command);
    if (!name) return false;
    cmd.name = *name;
    return true;
  }

  bool familyAddress(Parameters& params, Family family, const IpAddress& address,
                     const std::string& text) {
    if (address.family == family) return true;
    params.fail("address " + text + " does not belong in the " +
                (family == Family::V4 ? "\"interface ip\" (IPv4)" : "\"interface ipv6\"") +
                " context");
    return false;
  }

  // An address with its length: "addr=a.b.c.d mask=m", "addr=a.b.c.d/n" or (IPv6) "x::y[/n]".
  // Without a length, a deletion takes the address whatever its length.
  std::optional<IpPrefix> hostAddress(Command& cmd, Parameters& params, const std::string& text,
                                      bool deleting) {
    const auto* mask = params.get("mask");
    std::optional<IpPrefix> result;
    if (text.find('/') != std::string::npos) {
      result = IpPrefix::parse(text);
      if (result && mask) {
        params.fail("give either a prefix length or mask=, not both");
        return std::nullopt;
      }
    } else if (auto address = IpAddress::parse(text)) {
      if (deleting && !mask) {
        result = IpPrefix{*address, address->maxPrefix()};
        cmd.anyLength = true;
      } else if (address->family == Family::V6) {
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
    if (!familyAddress(params, cmd.family, result->address, text)) return std::nullopt;
    if (result->address.isAny()) {
      params.fail("bad address " + shown(text));
      return std::nullopt;
    }
    return result;
  }

  // An address value of the context's family (peer=, src=); false when malformed.
  bool plainAddress(Parameters& params, const std::string& key, Family family,
                    std::optional<IpAddress>* result) {
    const auto* text = params.get(key);
    if (!text) return true;
    const auto address = IpAddress::parse(*text);
    if (!address || address->isAny()) {
      params.fail("bad " + key + " " + shown(*text));
      return false;
    }
    if (address->family != family) {
      params.fail(key + " " + *text + " is not of the context's address family");
      return false;
    }
    *result = address;
    return true;
  }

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
    if (!gateway->isAny()) cmd.gateway = gateway;
    return true;
  }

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
  bool address(Command& cmd, Parameters& params, const std::vector<Word>& words,
               const std::string& command, const std::string& verb) {
    const bool v4 = cmd.family == Family::V4;
    if (verb == "set") {
      if (!v4) {
        fail("unknown command \"set address\" in \"interface ipv6\"; use add address");
        return false;
      }
      cmd.kind = Command::Kind::SetAddress;
      if (!params.read(words, command, kSetAddress4)) return false;
    } else {
      cmd.kind = verb == "add" ? Command::Kind::AddAddress : Command::Kind::DeleteAddress;
      const auto& keys = !v4 ? kAddress6 : verb == "add" ? kAddAddress4 : kDeleteAddress4;
      if (!params.read(words, command, keys)) return false;
    }
    if (!interfaceName(cmd, params, command) || !source(cmd, params) ||
        !gatewayValue(cmd, params, "gateway", verb == "delete") ||
        !metricValue(cmd, params, "gwmetric") ||
        !plainAddress(params, "peer", cmd.family, &cmd.peer)) {
      return false;
    }
    const auto* addr = params.get("addr");
    if (addr && lower(*addr) == "none" && verb == "set") {
      cmd.addressNone = true;
      if (params.has("mask")) params.fail("addr=none takes no mask=");
    } else if (addr) {
      cmd.address = hostAddress(cmd, params, *addr, verb == "delete");
      if (!cmd.address) return false;
    } else if (params.has("mask")) {
      params.fail("mask= without addr=");
      return false;
    }
    if (cmd.peer && !cmd.address) {
      params.fail("peer= without addr=");
      return false;
    }
    if (params.has("gwmetric") && !cmd.gatewayGiven) {
      params.fail("gwmetric= without gateway=");
      return false;
    }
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
  bool dns(Command& cmd, Parameters& params, const std::vector<Word>& words,
           const std::string& command, const std::string& verb) {
    if (cmd.family != Family::V4) {
      fail("\"" + command +
           "\" belongs to the \"interface ip\" context (it takes IPv6 servers too)");
      return false;
    }
    if (verb == "set") {
      cmd.kind = Command::Kind::SetDns;
      if (!params.read(words, command, kSetDns)) return false;
    } else if (verb == "add") {
      cmd.kind = Command::Kind::AddDns;
      if (!params.read(words, command, kAddDns)) return false;
    } else {
      cmd.kind = Command::Kind::DeleteDns;
      if (!params.read(words, command, kDeleteDns)) return false;
    }
    if (!interfaceName(cmd, params, command) || !source(cmd, params)) return false;
    if (const auto* reg = params.get("register")) {
      const auto value = lower(*reg);
      if (value != "primary" && value != "none" && value != "both") {
        params.fail("bad register " + shown(*reg) + " (primary, none or both)");
        return false;
      }
    }
    if (const auto* index = params.get("index")) {
      const auto value = parseNumber(*index);
      if (!value || *value == 0 || *value > 1000) {
        params.fail("bad index " + shown(*index) + " (a number from 1)");
        return false;
      }
      cmd.index = static_cast<int>(*value);
    }
    const auto* addr = params.get("addr");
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
    addr = params.require("addr", command);
    if (!addr) return false;
    const auto value = lower(*addr);
    if ((verb == "set" && value == "none") || (verb == "delete" && value == "all")) {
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

  // WINS lines of the platform's dumps: accepted when they ask for no server, which Linux has
  // none of.
  bool wins(Command& cmd, Parameters& params, const std::vector<Word>& words,
            const std::string& command, const std::string& verb) {
    cmd.kind = Command::Kind::Wins;
    if (!params.read(words, command, verb == "set" ? kSetWins : kOtherWins)) return false;
    if (!interfaceName(cmd, params, command) || !source(cmd, params)) return false;
    const auto* addr = params.get("addr");
    if (addr && lower(*addr) != "none" && lower(*addr) != "all") {
      params.fail("WINS servers are not supported on Linux (only addr=none is accepted)");
      return false;
    }
    return true;
  }

  // add/delete route with a prefix that has no host bits, an optional nexthop and metric, and
  // (add) a preferred source and onlink.
  bool route(Command& cmd, Parameters& params, const std::vector<Word>& words,
             const std::string& command, bool add) {
    cmd.kind = add ? Command::Kind::AddRoute : Command::Kind::DeleteRoute;
    if (!params.read(words, command, add ? kAddRoute : kDeleteRoute)) return false;
    const auto* prefix = params.require("prefix", command);
    if (!prefix || !interfaceName(cmd, params, command) ||
        !gatewayValue(cmd, params, "nexthop", false) || !metricValue(cmd, params, "metric") ||
        !plainAddress(params, "src", cmd.family, &cmd.source)) {
      return false;
    }
    if (const auto* onlink = params.get("onlink")) {
      const auto value = lower(*onlink);
      if (value != "yes" && value != "no") {
        params.fail("bad onlink " + shown(*onlink) + " (yes or no)");
        return false;
      }
      cmd.onlink = value == "yes";
      if (cmd.onlink && !cmd.gateway) {
        params.fail("onlink=yes needs nexthop=");
        return false;
      }
    }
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
  Context context_{Context::Kind::Top, "netsh"};
  std::vector<Context> stack_;
  std::set<std::string> skipped_;
};

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

// Converts with iconv; nothing when the input is not valid in `from`.
std::optional<std::string> convert(std::string_view bytes, const char* from) {
  const iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  auto* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t done = 0;
  bool ok = true;
  while (inLeft > 0) {
    char* next = out.data() + done;
    std::size_t outLeft = out.size() - done;
    const auto result = iconv(cd, &in, &inLeft, &next, &outLeft);
    done = out.size() - outLeft;
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  // Bytes left over are an incomplete character at the end.
  if (!ok || inLeft != 0) return std::nullopt;
  out.resize(done);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> tokenize(std::string_view line, std::string* error) {
  auto words = splitWords(line, error);
  if (!words) return std::nullopt;
  std::vector<std::string> result;
  for (auto& word : *words) result.push_back(std::move(word.text));
  return result;
}

std::string quote(std::string_view value) {
  static const char* digits = "0123456789abcdef";
  std::string result = "\"";
  for (const char c : value) {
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

// Whether UTF-16LE units pair their surrogates (iconv drops a high one left at the very end).
bool isValidUtf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return false;
  bool expectLow = false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned unit =
        static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (low != expectLow) return false;
    expectLow = high;
  }
  return !expectLow;
}

std::optional<std::string> decodeScript(std::string_view bytes, std::string* error) {
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    auto text =
        isValidUtf16le(bytes.substr(2)) ? convert(bytes.substr(2), "UTF-16LE") : std::nullopt;
    if (!text) *error = "is not valid UTF-16 text, though it begins with its byte order mark";
    return text;
  }
  if (bytes.substr(0, 2) == "\xFE\xFF") {
    *error = "is UTF-16 big-endian text; save it as UTF-8, UTF-16LE or code page 936";
    return std::nullopt;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (isValidUtf8(bytes)) return std::string(bytes);
  auto text = convert(bytes, "GB18030");
  if (!text) *error = "is neither UTF-8 nor code page 936 text";
  return text;
}

ParsedScript parseScript(std::string_view text, const std::string& file,
                         const std::vector<std::string>& context) {
  ParsedScript out;
  LineParser parser(out);
  if (!context.empty() && !parser.enter(context)) {
    out.errors.push_back({{file, 0}, "unknown context " + shown(join(context))});
    return out;
  }
  int number = 0;
  std::size_t start = 0;
  // A script saved by a Windows editor may begin with a UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const SourceRef at{file, number};
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      out.errors.push_back({at, "line holds a NUL byte"});
      continue;
    }
    std::string error;
    auto words = splitWords(line, &error);
    if (!words) {
      out.errors.push_back({at, error});
      continue;
    }
    parser.parse(*words, at);
  }
  return out;
}

bool isDumpCommand(const std::vector<std::string>& words) {
  if (words.empty() || lower(words.back()) != "dump") return false;
  const std::vector<std::string> path(words.begin(), words.end() - 1);
  Context context{Context::Kind::Top, "netsh"};
  return readContext(path, context, &context) == path.size() &&
         context.kind != Context::Kind::Other;
}

ParsedScript parseWords(const std::vector<std::string>& words, const std::string& origin) {
  ParsedScript out;
  LineParser parser(out);
  // The shell has removed the quotes already; a value still wrapped in them had them escaped.
  std::vector<Word> cleaned;
  for (auto word : words) {
    const auto equals = word.find('=');
    if (equals != std::string::npos && word.size() >= equals + 3 && word[equals + 1] == '"' &&
        word.back() == '"') {
      word = word.substr(0, equals + 1) + word.substr(equals + 2, word.size() - equals - 3);
    }
    cleaned.push_back(Word{word, equals});
  }
  parser.parseSingle(cleaned, SourceRef{origin, 0});
  return out;
}

}  // namespace netsh
