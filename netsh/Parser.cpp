// SPDX-License-Identifier: GPL-3.0-or-later
#include "Parser.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

namespace netsh {
namespace {

// Turns netsh scripts and command lines into Command values, with errors and warnings tied to
// their source lines. parseScript() splits each line with splitWords() and feeds it to one
// LineParser, whose context, pushd stack and set of reported skips carry over, so lines must
// arrive in order; parseWords() sends a single command line through the same class.
// LineParser::command() finds the verb and object, then one method per object reads the words into
// Parameters against a table of keys and fills the Command. A command is kept only when its line
// added no error, and reading goes on after a bad line. decodeScript() turns a script's raw bytes
// into UTF-8.
std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    // Only ASCII letters change. The bytes of longer UTF-8 characters are all 0x80 or above and
    // pass through, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; splitWords() tests for it before it computes a
  // byte.
  return -1;
}

bool isBlank(char c) {
  // A carriage return is a blank, so lines with CRLF ends leave nothing behind on their last word.
  // NUL is not one; parseScript() refuses it separately.
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Printable text for error messages: control bytes escaped, long values cut.
std::string shown(std::string_view text) {
  // The cut comes before quoting, so the limit counts raw bytes and an escape such as \x1b is
  // never split in half.
  std::string result = quote(text.size() > 60 ? text.substr(0, 60) : text);
  // The result ends with its closing quote, so inserting one place before the end puts the dots
  // inside the quotes.
  if (text.size() > 60) result.insert(result.size() - 1, "...");
  return result;
}

std::string join(const std::vector<std::string>& words, std::size_t first = 0) {
  std::string result;
  // `first` lets a caller leave out the context words at the start of a line; past the end the
  // result is empty.
  for (std::size_t i = first; i < words.size(); ++i) result += (i > first ? " " : "") + words[i];
  return result;
}

// A word of a line, with where its first "=" outside quotes stands: `name="a b"` is a key and a
// value, `"a=b"` a plain value.
struct Word {
  std::string text;
  // An index into `text` as it stands after quotes and escapes are gone. npos means that there is
  // no such "="; 0 means that the word begins with it, as the "=x" of "name =x" does.
  std::size_t equals = std::string::npos;
};

// Walks the line once with two states: inside quotes blanks and "=" are ordinary characters,
// outside them blanks end a word. Quotes may open and close in the middle of a word, so `name="a
// b"c` is one word. `error` may be null.
std::optional<std::vector<Word>> splitWords(std::string_view line, std::string* error) {
  std::vector<Word> words;
  Word word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        // The closing quote ends the quoted part but not the word, which goes on until a blank or
        // the end of the line.
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.text += line[++i];
      } else if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
                 hexDigit(line[i + 2]) >= 0 && hexDigit(line[i + 3]) >= 0) {
        // "\x1b" becomes 1 * 16 + 11 = 27. The bounds test above keeps both digits inside the
        // line, and the loop's own step passes the last one.
        word.text += static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3]));
        i += 3;
      } else {
        word.text += c;
      }
      continue;
    }
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from word has unspecified text and keeps its old `equals`, so it must be reset
      // before the next one.
      word = Word{};
      inWord = false;
      continue;
    }
    // Set before looking at the quote, so that `""` makes an empty word instead of none.
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else {
      // Recorded before the character is added, so `equals` is the index of the "=" itself: 4 in
      // "name=x". Later ones belong to the value.
      if (c == '=' && word.equals == std::string::npos) word.equals = word.text.size();
      word.text += c;
    }
  }
  if (quoted) {
    if (error) *error = "unterminated quote";
    return std::nullopt;
  }
  // The last word has no blank after it to end it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The one name in `names` that `word` names, in full or as an abbreviation (a unique prefix);
// an exact match wins. Empty when none, "?" when several.
std::string match(std::string_view word, std::initializer_list<const char*> names) {
  const auto w = lower(word);
  std::string found;
  for (const char* name : names) {
    // Returning at once lets an exact match win whatever its place in the list: "ip" is found
    // although it also begins "ipv4" and "ipv6". The names must be in lower case, as `w` is.
    if (w == name) return name;
    if (!w.empty() && std::string_view(name).substr(0, w.size()) == w) {
      // A second name that fits turns the result into "?", and it stays so: "ipv" fits both "ipv4"
      // and "ipv6".
      found = found.empty() ? name : "?";
    }
  }
  return found;
}

// ---- contexts

struct Context {
  // Other stands for a context that is recognised but whose lines are skipped, which is not the
  // same as an unknown one, which is an error.
  enum class Kind : std::uint8_t { Top, Interface, Ip, Ipv6, Other };
  Kind kind = Kind::Top;
  std::string path;  // for messages: "netsh", "interface ip", "interface portproxy"...

  // True for the two contexts whose commands become Command values.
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
// Sub-contexts of "interface ipv6" in the platform's early IPv6 stack (its dumps push them).
constexpr const char* kOtherIpv6Contexts[] = {"6to4", "isatap", "teredo"};

bool isOneOf(const std::string& word, const auto& names) {
  // Compares exactly, so callers lower the word first.
  return std::find_if(std::begin(names), std::end(names),
                      [&](const char* name) { return word == name; }) != std::end(names);
}

// A sub-context of "interface": ip, ipv4 and ipv6 (abbreviations allowed), or one that is skipped.
std::optional<Context> interfaceChild(const std::string& word) {
  const auto family = match(word, {"ip", "ipv4", "ipv6"});
  // "ip" and "ipv4" name the same context. An ambiguous "?" equals none of the three and, not
  // being in the list below either, ends as no context.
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
  // A result of 0 leaves *result untouched. Callers fill it with the current context beforehand,
  // so that a line without a path runs in that context.
  if (words.empty()) return 0;
  // "isatap" after "interface ipv6" (or inside it): another context.
  auto ipv6Child = [&](std::size_t at) {
    // These are matched in full only, and `at` may lie past the end when the path stops at "ipv6".
    if (at >= words.size() || !isOneOf(lower(words[at]), kOtherIpv6Contexts)) return false;
    *result = makeContext(Context::Kind::Other, "interface ipv6 " + lower(words[at]));
    return true;
  };
  // Tested first and against a single name, so "int" works from within any context and paths that
  // begin with it do not depend on where the script stands.
  if (match(words[0], {"interface"}) == "interface") {
    if (words.size() > 1) {
      if (auto child = interfaceChild(words[1])) {
        *result = *child;
        // "interface ipv6 isatap" must be looked at one word further, or "isatap" would be taken
        // for the verb of a command.
        if (child->kind == Context::Kind::Ipv6 && ipv6Child(2)) return words.size();
        return child->kind == Context::Kind::Other ? words.size() : 2;
      }
    }
    *result = makeContext(Context::Kind::Interface, "interface");
    // One word taken: what follows is no sub-context and is read as a command of "interface"
    // itself.
    return 1;
  }
  const auto w = lower(words[0]);
  if (isOneOf(w, kOtherContexts)) {
    *result = makeContext(Context::Kind::Other, w);
    // With every word taken, parse() sees a line that only names a context and enters it.
    return words.size();
  }
  if (current.kind == Context::Kind::Ipv6 && ipv6Child(0)) return words.size();
  // Short paths such as "ip" or "ipv6" count only from within "interface" or one of its handled
  // children. At the top "ip" is no context, and the line is reported as an unknown command.
  if (current.kind != Context::Kind::Top && current.kind != Context::Kind::Other) {
    if (auto child = interfaceChild(words[0])) {
      *result = *child;
      if (child->kind == Context::Kind::Ipv6 && ipv6Child(1)) return words.size();
      return child->kind == Context::Kind::Other ? words.size() : 1;
    }
  }
  return 0;
}

// ---- keywords of the commands

// A keyword of a command: its name, the parameter it sets, and whether a plain value (no "=")
// may stand for it, in this order (the platform's order of positional values).
struct Key {
  // Compared with the lower-cased word of the script, so it must be in lower case here.
  const char* word;
  // Several keywords may set one parameter. "name" and "interface" both set "name", so giving both
  // counts as giving it twice.
  const char* parameter;
  bool positional = true;
  // A keyword of ours beside the platform's: an abbreviation means it only when it fits none of
  // the platform's, so that abbreviations that scripts already use keep their meaning.
  bool ours = false;
};

// Settings that mean nothing here (persistence, validation, publication...): accepted with
// their documented values and left aside.
struct Ignored {
  // This is the parameter, not the keyword. The key tables use that to opt out: "type" of a route
  // sets "routetype" and so escapes the check against "unicast", and an address's
  // "preferredlifetime" sets "preferred".
  const char* parameter;
  std::initializer_list<const char*> values;  // empty: any
};
// The values are checked in Parameters::read() for every command. Those with an empty list take
// anything, a number as well as a word.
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
    {"subinterfacestate", {"enabled"}},
};

const std::vector<Key> kSetAddress4 = {{"name", "name"},
                                       {"source", "source"},
                                       {"address", "addr"},
                                       {"mask", "mask"},
                                       {"gateway", "gateway"},
                                       {"gwmetric", "gwmetric"},
                                       {"type", "type"},
                                       {"subinterface", "subinterface"},
                                       {"store", "store"},
                                       {"interface", "name", false},
                                       {"addr", "addr", false},
                                       {"peer", "peer", false},
                                       {"noprefixroute", "noprefixroute", false, true},
                                       {"metric", "addrmetric", false, true},
                                       {"label", "label", false, true},
                                       {"broadcast", "broadcast", false, true},
                                       {"preferredlifetime", "preferred", false, true}};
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
                                       {"peer", "peer", false},
                                       {"noprefixroute", "noprefixroute", false, true},
                                       {"metric", "addrmetric", false, true},
                                       {"label", "label", false, true},
                                       {"broadcast", "broadcast", false, true},
                                       {"preferredlifetime", "preferred", false, true}};
// The third plain value is a gateway, not a mask; a mask can be given only by name.
const std::vector<Key> kDeleteAddress4 = {
    {"name", "name"},       {"address", "addr"},          {"gateway", "gateway"},
    {"store", "store"},     {"interface", "name", false}, {"addr", "addr", false},
    {"mask", "mask", false}};
// Serves both add and delete. The length is part of the address, as in 2001:db8::1/64, so there is
// no mask.
const std::vector<Key> kAddress6 = {{"interface", "name"},
                                    {"address", "addr"},
                                    {"type", "type"},
                                    {"validlifetime", "validlifetime"},
                                    {"preferredlifetime", "preferred"},
                                    {"store", "store"},
                                    {"skipassource", "skipassource"},
                                    {"name", "name", false},
                                    {"addr", "addr", false},
                                    {"peer", "peer", false},
                                    {"noprefixroute", "noprefixroute", false, true},
                                    {"metric", "addrmetric", false, true},
                                    {"nodad", "nodad", false, true},
                                    {"home", "home", false, true}};
// "register" is checked in dns() and "search" and "options" in dnsLists(); "validate", "ddns" and
// "suffix" are checked against kIgnored alone.
const std::vector<Key> kSetDns = {{"name", "name"},
                                  {"source", "source"},
                                  {"address", "addr"},
                                  {"register", "register"},
                                  {"validate", "validate"},
                                  {"ddns", "ddns"},
                                  {"suffix", "suffix"},
                                  {"interface", "name", false},
                                  {"addr", "addr", false},
                                  {"search", "search", false, true},
                                  {"options", "options", false, true}};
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
// Shared by add and delete; the set form has a table of its own because its second plain value is
// the source.
const std::vector<Key> kOtherWins = {{"name", "name"},
                                     {"address", "addr"},
                                     {"index", "index"},
                                     {"interface", "name", false},
                                     {"addr", "addr", false}};
// The metric is the fifth plain value, after siteprefixlength, so a metric is clearer by name.
// "validlifetime" sets "routelifetime" so that seconds are accepted here, where kIgnored would
// allow "infinite" alone.
const std::vector<Key> kAddRoute = {{"prefix", "prefix"},
                                    {"interface", "name"},
                                    {"nexthop", "nexthop"},
                                    {"siteprefixlength", "siteprefixlength"},
                                    {"metric", "metric"},
                                    {"publish", "publish"},
                                    {"validlifetime", "routelifetime"},
                                    {"preferredlifetime", "preferredlifetime"},
                                    {"store", "store"},
                                    {"name", "name", false},
                                    {"src", "src", false},
                                    {"proto", "proto", false, true},
                                    {"onlink", "onlink", false},
                                    {"type", "routetype", false, true},
                                    {"table", "table", false, true},
                                    {"tos", "tos", false, true},
                                    {"mtu", "mtu", false, true},
                                    {"advmss", "advmss", false, true},
                                    {"initcwnd", "initcwnd", false, true},
                                    {"pref", "pref", false, true},
                                    {"weight", "weight", false, true}};
// Here the fourth plain value is the store, unlike in kAddRoute; the metric has to be named.
const std::vector<Key> kDeleteRoute = {{"prefix", "prefix"},
                                       {"interface", "name"},
                                       {"nexthop", "nexthop"},
                                       {"store", "store"},
                                       {"name", "name", false},
                                       {"metric", "metric", false},
                                       {"type", "routetype", false, true},
                                       {"table", "table", false, true},
                                       {"tos", "tos", false, true}};
// The further nexthops of a multipath route: each nexthop= with the words after it.
const std::vector<Key> kNextHop = {{"nexthop", "nexthop", false},
                                   {"weight", "weight", false},
                                   {"interface", "name", false},
                                   {"onlink", "onlink", false}};
// No entry is positional, so every value of a rule needs its keyword and a bare word is an error.
const std::vector<Key> kRule = {
    {"priority", "priority", false}, {"from", "from", false},   {"to", "to", false},
    {"iif", "iif", false},           {"oif", "oif", false},     {"fwmark", "fwmark", false},
    {"tos", "tos", false},           {"not", "not", false},     {"table", "table", false},
    {"action", "action", false},     {"store", "store", false}, {"interface", "name", false}};
// The second plain value is the MTU: "set subinterface eth0 1400".
const std::vector<Key> kSetSubinterface = {{"interface", "name"},
                                           {"mtu", "mtu"},
                                           {"subinterfacestate", "subinterfacestate"},
                                           {"store", "store"},
                                           {"name", "name", false}};
// Apart from the interface every setting must be named.
const std::vector<Key> kSetInterface6 = {{"interface", "name"},
                                         {"routerdiscovery", "routerdiscovery", false},
                                         {"ipv6", "ipv6", false},
                                         {"store", "store", false},
                                         {"name", "name", false}};

// The key that `word` names among `keys` (in full or abbreviated): nothing when none, and an
// empty parameter when it is ambiguous.
std::optional<std::string> findKey(std::string_view word, const std::vector<Key>& keys) {
  const auto w = lower(word);
  // The sets hold parameters rather than keywords, so "ad" in kSetAddress4 is not ambiguous: it
  // fits "address" and "addr", which both set "addr".
  std::set<std::string> platforms;
  std::set<std::string> ours;
  for (const auto& key : keys) {
    if (w == key.word) return std::string(key.parameter);
    if (!w.empty() && std::string_view(key.word).substr(0, w.size()) == w) {
      (key.ours ? ours : platforms).insert(key.parameter);
    }
  }
  // In kSetAddress4 "m" fits the platform's "mask" and our "metric" and means the mask; "me" fits
  // "metric" alone and means that.
  const auto& found = platforms.empty() ? ours : platforms;
  if (found.empty()) return std::nullopt;
  // "g" fits both "gateway" and "gwmetric", which set different parameters, so the result is the
  // empty string that callers report as ambiguous.
  return found.size() == 1 ? *found.begin() : std::string();
}

// The key=value (and positional) words of one command, checked against the keys it accepts.
class Parameters {
 public:
  // Errors go straight into the caller's list, which must outlive this object.
  // LineParser::command() compares the list's size to see whether a line was good.
  Parameters(const SourceRef& at, std::vector<Diagnostic>& errors) : at_(at), errors_(errors) {}

  // Reads the words; false (with errors) on an unknown, ambiguous or repeated key, a value too
  // many, or a bad value of a setting that is left aside.
  bool read(std::vector<Word> words, const std::string& command, const std::vector<Key>& keys) {
    // Runs first, so that the loop below finds each key and its value in one word.
    joinBlanksAroundEquals(words, keys);
    bool ok = true;
    // An error does not end the loop, so one line can report several bad words at once.
    for (const auto& word : words) {
      std::string parameter;
      std::string value;
      // A word that begins with "=" has no key before it and is taken as a plain value.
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
      // The map is keyed by parameter, so this also catches two keywords for one thing, such as
      // name= and interface=, or a plain value repeated by name.
      if (!values_.emplace(parameter, value).second) {
        fail("parameter \"" + parameter + "\" given twice");
        ok = false;
        continue;
      }
      for (const auto& ignored : kIgnored) {
        // An empty list means that any value will do.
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
    // Null means that the parameter was not given; "key=" gives a pointer to an empty string. The
    // pointer is good as long as this object lives.
    return it == values_.end() ? nullptr : &it->second;
  }
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  void fail(std::string reason) { errors_.push_back({at_, std::move(reason)}); }

  // A required value; an error when missing or empty.
  const std::string* require(const std::string& key, const std::string& command) {
    const auto* value = get(key);
    // "mask=" with nothing after it is no better than a missing one when the command needs the
    // value.
    if (!value || value->empty()) {
      fail("\"" + command + "\" needs " + key + "=");
      return nullptr;
    }
    return value;
  }

 private:
  // "name = x", "name =x" and "name= x" read as "name=x" when `name` is one of the keys.
  static void joinBlanksAroundEquals(std::vector<Word>& words, const std::vector<Key>& keys) {
    // An ambiguous abbreviation does not count, so a plain value in front of a stray "=" is not
    // glued to it.
    auto isKey = [&](const std::string& text) {
      const auto key = findKey(text, keys);
      return key && !key->empty();
    };
    std::vector<Word> result;
    for (std::size_t i = 0; i < words.size(); ++i) {
      Word word = words[i];
      const bool hasNext = i + 1 < words.size();
      // The next word begins with "=": both "=x" and a lone "=" do.
      if (word.equals == std::string::npos && hasNext && words[i + 1].equals == 0 &&
          isKey(word.text)) {
        // "name =x" or "name = x"
        word.equals = word.text.size();
        word.text += words[++i].text;
        // Nothing follows the "=" yet, so the value is the next word, but not when that one has an
        // "=" of its own: in "addr = mask=x" the address stays empty and "mask=x" is read by
        // itself.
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
    // The words are replaced as a whole, since joining makes the list shorter than the one being
    // walked.
    words = std::move(result);
  }

  SourceRef at_;
  std::vector<Diagnostic>& errors_;
  std::map<std::string, std::string> values_;
};

std::optional<std::uint32_t> parseNumber(const std::string& text) {
  std::uint32_t value = 0;
  // For an unsigned type from_chars takes no sign and no leading blanks and reports overflow.
  // Comparing `end` refuses text after the digits, so "12x" and "0x10" are no numbers.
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
                                         "state",
                                         "v6v4tunnel",
                                         "6over4tunnel",
                                         "mobility"};

// Whether a word of the line, from `first` on, sets one of the keys (in full).
bool saysAnyOf(const std::vector<Word>& line, std::size_t first,
               std::initializer_list<const char*> keys) {
  // Called before the parameters are read, to tell a line that netsh carries out from one that it
  // skips, so it reports nothing itself.
  for (std::size_t i = first; i < line.size(); ++i) {
    const auto& word = line[i];
    if (word.equals == std::string::npos) continue;
    const auto key = lower(word.text.substr(0, word.equals));
    for (const char* wanted : keys) {
      if (key == wanted) return true;
    }
  }
  return false;
}

// A yes/no value; nothing (with an error) otherwise.
std::optional<bool> yesNo(Parameters& params, const std::string& key) {
  const auto* text = params.get(key);
  // A missing parameter means no. Nothing is returned for a bad value only, so callers must test
  // the optional before they look at the answer.
  if (!text) return false;
  const auto value = lower(*text);
  if (value == "yes" || value == "enabled" || value == "true") return true;
  if (value == "no" || value == "disabled" || value == "false") return false;
  params.fail("bad " + key + " " + shown(*text) + " (yes or no)");
  return std::nullopt;
}

// A number of a parameter, when given, within [low, high]; false (with an error) when bad.
template <typename T>
bool numberOf(Parameters& params, const std::string& key, std::uint32_t low, std::uint32_t high,
              T* result) {
  const auto* text = params.get(key);
  // A missing parameter is fine and leaves *result as it was, which makes the caller's initial
  // value the default.
  if (!text) return true;
  const auto value = parseNumber(*text);
  // Both ends belong to the range. The caller must choose `high` to fit T, because the cast below
  // does not check.
  if (!value || *value < low || *value > high) {
    params.fail("bad " + key + " " + shown(*text) + " (a number from " + std::to_string(low) +
                " to " + std::to_string(high) + ")");
    return false;
  }
  *result = static_cast<T>(*value);
  return true;
}

// A comma-separated list of words without blanks or controls; nothing (with an error) when bad.
std::optional<std::vector<std::string>> listOf(Parameters& params, const std::string& key) {
  const auto* text = params.get(key);
  std::vector<std::string> result;
  // A missing parameter and "none" both give an empty list; a caller that must tell them apart
  // asks has() first.
  if (!text || lower(*text) == "none") return result;
  std::size_t start = 0;
  // "<=" gives one more round after a trailing comma: "a,b," has length 4, the last round starts
  // at 4, finds an empty item and refuses the list. An empty value is refused the same way.
  while (start <= text->size()) {
    auto end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    const auto item = text->substr(start, end - start);
    const bool bad =
        item.empty() || item.size() > 253 || std::any_of(item.begin(), item.end(), [](char c) {
          // The cast matters where char is signed: bytes of 0x80 and above would be negative and
          // count as controls.
          return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '"';
        });
    if (bad) {
      params.fail("bad " + key + " " + shown(*text) + " (a comma-separated list)");
      return std::nullopt;
    }
    result.push_back(item);
    start = end + 1;
  }
  return result;
}

// An interface name as a rule names it: at most 15 bytes, no blank, slash or control.
bool isInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) {
           // The cast keeps bytes of 0x80 and above from comparing as negative, and so from being
           // refused as controls.
           return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == 0x7f;
         });
}

// Reads lines one after another and adds to the ParsedScript it was given, which the caller owns
// and must keep alive. The current context, the pushd stack and the kinds of line already warned
// about last from line to line.
class LineParser {
 public:
  explicit LineParser(ParsedScript& out) : out_(out) {}

  // Enters the context that the words name; false when they name none.
  bool enter(const std::vector<std::string>& words) {
    Context next = context_;
    // The words must be a context path and nothing else. On failure the current context stays as
    // it was.
    if (readContext(words, context_, &next) != words.size()) return false;
    context_ = next;
    return true;
  }

  // Handles one line's words in the current context.
  void parse(const std::vector<Word>& line, const SourceRef& at) {
    // Kept as a member so that fail() and skip() can name the line without having it passed
    // through every method.
    at_ = at;
    if (line.empty()) return;
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    // "pushd" and "popd" are recognised in full only, in any case, before any context or verb is
    // looked for.
    const auto first = lower(words[0]);
    if (first == "pushd") {
      std::vector<std::string> rest(words.begin() + 1, words.end());
      Context next = context_;
      const auto taken = readContext(rest, context_, &next);
      // A bare "pushd" needs a test of its own: readContext() takes 0 of 0 words, which would look
      // like success.
      if (rest.empty() || taken != rest.size()) {
        fail("pushd: unknown context " + shown(join(rest)));
        return;
      }
      // The context being left is saved only now that the new one is known, so a refused pushd
      // changes neither the stack nor the context.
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
    // Works on a copy: the path in "interface ip add route ..." holds for this line alone, and
    // context_ changes only when the line is nothing but a path.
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
    // A single command has no lines after it, so pushd and popd are not looked for and a bare
    // context path is an error, not a change of context.
    at_ = at;
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    Context context = context_;
    const auto taken = readContext(words, context_, &context);
    // True for no words at all as well, which keeps command() from reading past the end.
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
    // The first line of a kind gives the warning its position. Lines that share a kind must
    // therefore share a warning that suits them all.
    if (skipped_.insert(kind).second) out_.warnings.push_back({at_, reason});
  }

  // Parses a verb, an object and its parameters into one command, or reports why not.
  void command(const std::vector<Word>& line, std::size_t start, const Context& context) {
    // `start` is the index of the verb. Both callers have returned already when the path used up
    // the line, so words[start] exists. The tests below run from what is skipped to what is
    // refused, and their order decides between a warning and an error.
    std::vector<std::string> words;
    for (const auto& word : line) words.push_back(word.text);
    // Comes before the verb is looked at, because other contexts have verbs unknown here that must
    // not become errors.
    if (context.kind == Context::Kind::Other) {
      skip(context.path, "warning: skipped the lines of the \"" + context.path +
                             "\" context: netsh sets only addresses, gateways, routes and DNS");
      return;
    }
    // The list holds more verbs than netsh carries out, which also settles abbreviations: "a" is
    // add, while "s" fits set and show and "d" fits delete and dump, so both are ambiguous.
    const auto verb = match(
        words[start], {"add", "delete", "set", "reset", "show", "dump", "install", "uninstall"});
    if ((verb == "install" || verb == "uninstall") && context.handled()) {
      skip(context.path + " install",
           "warning: skipped \"" + verb + "\" in \"" + context.path +
               "\": netsh neither installs nor removes a protocol; the interfaces that the "
               "script names get what it lists");
      return;
    }
    // At the top "reset" is not skipped but falls through to the unknown commands.
    if (verb == "reset" && context.kind != Context::Kind::Top) {
      skip(context.path + " reset", "warning: skipped \"reset\" in \"" + context.path +
                                        "\": netsh resets nothing; the " +
                                        "interfaces that the script names get what it lists");
      return;
    }
    // Other verbs in this context go on and are reported as unknown.
    if (context.kind == Context::Kind::Interface &&
        (verb == "add" || verb == "delete" || verb == "set")) {
      skip(context.path,
           "warning: skipped the lines of the \"interface\" context itself: netsh "
           "sets only addresses, gateways, routes and DNS");
      return;
    }
    // The size test comes first, since words[start + 1] is read below. "show" and "dump" end here
    // too: they are known as verbs but are no commands of a script.
    if (words.size() < start + 2 || verb.empty() || verb == "?" ||
        (verb != "add" && verb != "delete" && verb != "set")) {
      fail("unknown command " + shown(join(words, start).substr(0, 40)));
      return;
    }
    const auto objectWord = words[start + 1];
    auto object = match(objectWord, {"address", "dnsservers", "winsservers", "route"});
    // "rule" is outside the list above and must be written in full, so "r" goes on meaning
    // "route".
    if (object.empty() && lower(objectWord) == "rule") object = "rule";
    if (object.empty() && context.handled() && verb == "set") {
      // The platform's "set subinterface" (IPv4: the link's MTU) and "set interface" (IPv6:
      // router discovery), when they say something that netsh sets.
      const auto other = lower(objectWord);
      const bool v6 = context.kind == Context::Kind::Ipv6;
      // In any other combination `object` stays empty and the line is skipped below as one of
      // kOtherObjects.
      if ((other == "subinterface" && !v6) ||
          (other == "interface" && v6 && saysAnyOf(line, start + 2, {"routerdiscovery", "ipv6"}))) {
        object = other;
      }
    }
    // The full name serves in messages even when the script abbreviates: "add dns" is reported as
    // "add dnsservers".
    const std::string name =
        verb + " " + (object.empty() || object == "?" ? lower(objectWord) : object);
    if (object.empty() || object == "?") {
      const auto other = lower(objectWord);
      // A known object that netsh does not set gives one warning per context and command; an
      // object that nobody knows is an error.
      if (context.handled() && isOneOf(other, kOtherObjects)) {
        skip(context.path + " " + name, "warning: skipped \"" + name +
                                            "\" lines: netsh sets only addresses, gateways, "
                                            "routes and DNS");
        return;
      }
      fail("unknown command " + shown(words[start] + " " + objectWord));
      return;
    }
    // Only commands at the top get here, since the "interface" context and the skipped ones have
    // returned above.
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
    // Leaves out the context path, the verb and the object, so that only parameters remain.
    const std::vector<Word> rest(line.begin() + static_cast<long>(start) + 2, line.end());
    // Some checks report an error and still go on, as the one for mask= beside addr=none does.
    // Counting the errors catches those that the result alone would miss.
    const std::size_t errorsBefore = out_.errors.size();
    bool ok = false;
    if (object == "rule") {
      if (verb == "set") {
        // fail() is used without reading the parameters, so that the advice is the line's only
        // error.
        fail("unknown command \"set rule\"; use delete rule and add rule");
        return;
      }
      ok = rule(cmd, params, rest, name, verb == "add");
    } else if (object == "subinterface") {
      ok = subinterface(cmd, params, rest, name);
    } else if (object == "interface") {
      ok = ipv6Interface(cmd, params, rest, name);
    } else if (object == "route") {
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
    // The one place that adds a command: a line with any error leaves nothing behind, however far
    // it was filled in.
    if (ok && out_.errors.size() == errorsBefore) out_.commands.push_back(std::move(cmd));
  }

  bool interfaceName(Command& cmd, Parameters& params, const std::string& command) {
    const auto* name = params.require("name", command);
    if (!name) return false;
    // The name is taken as written; whether such an interface exists is not asked here.
    cmd.name = *name;
    return true;
  }

  bool familyAddress(Parameters& params, Family family, const IpAddress& address,
                     const std::string& text) {
    // `text` is the address as the script wrote it, so that the message shows the user's own
    // spelling.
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
    // The tables for IPv6 have no mask=, so this is null in that context.
    const auto* mask = params.get("mask");
    std::optional<IpPrefix> result;
    if (text.find('/') != std::string::npos) {
      result = IpPrefix::parse(text);
      // A mask beside a good prefix is refused even when the two agree. A bad prefix falls through
      // to the message for bad addresses.
      if (result && mask) {
        params.fail("give either a prefix length or mask=, not both");
        return std::nullopt;
      }
    } else if (auto address = IpAddress::parse(text)) {
      if (deleting && !mask) {
        // The full length only fills the field; anyLength says that it is not to be compared. With
        // a mask or a "/n" the deletion is for that length.
        result = IpPrefix{*address, address->maxPrefix()};
        cmd.anyLength = true;
      } else if (address->family == Family::V6) {
        // An IPv6 address without a length gets 64. One that was written in the IPv4 context also
        // passes here and is refused by familyAddress() below.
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
    // Reached for a malformed "x/n" and for text that is no address at all; the errors about masks
    // have returned before.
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
    // True with *result untouched means not given, so callers look at the optional itself
    // afterwards.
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
    // Set for any value, "none" included, so that callers can tell "gateway=none" from no gateway=
    // at all. The first is a complete "set address" command.
    cmd.gatewayGiven = true;
    const auto value = lower(*text);
    if (value == "none") return true;
    // address() allows "all" for deletions; elsewhere the word is tried as an address and refused.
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
    // The unspecified address works like "none": given, but with no gateway set.
    if (!gateway->isAny()) cmd.gateway = gateway;
    return true;
  }

  bool metricValue(Command& cmd, Parameters& params, const std::string& key) {
    const auto* text = params.get(key);
    if (!text) return true;
    // A metric that is not given leaves cmd.metric empty, which is not the same as a metric of 0.
    cmd.metric = parseNumber(*text);
    if (!cmd.metric) {
      params.fail("bad " + key + " " + shown(*text) + " (a number from 0 to 4294967295)");
      return false;
    }
    return true;
  }

  bool source(Command& cmd, Parameters& params) {
    const auto* text = params.get("source");
    // cmd.dhcp has three states: empty when source= is missing, true for dhcp and false for
    // static. In the callers "!cmd.dhcp" therefore asks whether it is missing, and "cmd.dhcp ==
    // false" whether it is static.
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
    // The stages build on each other: the keys are read, then the values shared with other
    // commands, then the address, then its settings, and last comes the test whether the
    // combination makes sense for the verb.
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
    // These readers may ask for keys that the table in use lacks, such as gwmetric in
    // kDeleteAddress4. get() then gives null and they do nothing, so one sequence serves all
    // verbs.
    if (!interfaceName(cmd, params, command) || !source(cmd, params) ||
        !gatewayValue(cmd, params, "gateway", verb == "delete") ||
        !metricValue(cmd, params, "gwmetric") ||
        !plainAddress(params, "peer", cmd.family, &cmd.peer)) {
      return false;
    }
    const auto* addr = params.get("addr");
    // "none" is a word for set alone; with add or delete it goes to hostAddress() and is refused
    // as a bad address.
    if (addr && lower(*addr) == "none" && verb == "set") {
      cmd.addressNone = true;
      // Does not return: the error just added is enough for command() to drop the line.
      if (params.has("mask")) params.fail("addr=none takes no mask=");
    } else if (addr) {
      cmd.address = hostAddress(cmd, params, *addr, verb == "delete");
      if (!cmd.address) return false;
    } else if (params.has("mask")) {
      params.fail("mask= without addr=");
      return false;
    }
    // A peer is the far end of an address, so one beside addr=none or without addr= has nothing to
    // belong to.
    if (cmd.peer && !cmd.address) {
      params.fail("peer= without addr=");
      return false;
    }
    if (!addressFlags(cmd, params)) return false;
    // gatewayGiven is set by gatewayValue() above, which must therefore run before this test.
    if (params.has("gwmetric") && !cmd.gatewayGiven) {
      params.fail("gwmetric= without gateway=");
      return false;
    }
    // Three forms of "set address" pass: source=dhcp with no address or gateway, source=static
    // with addr= and perhaps a gateway, and gateway= alone without source=.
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

  // The flags, metric, label, broadcast and preferred lifetime of an address being set or added.
  bool addressFlags(Command& cmd, Parameters& params) {
    const bool v4 = cmd.family == Family::V4;
    Address flags;
    // All three are read before any is tested, so that a line with several bad values reports each
    // of them.
    const auto noPrefixRoute = yesNo(params, "noprefixroute");
    const auto noDad = yesNo(params, "nodad");
    const auto home = yesNo(params, "home");
    if (!noPrefixRoute || !noDad || !home) return false;
    flags.noPrefixRoute = *noPrefixRoute;
    flags.noDad = *noDad;
    flags.home = *home;
    if (!numberOf(params, "addrmetric", 0, 0xffffffffu, &flags.metric)) return false;
    if (const auto* preferred = params.get("preferred")) {
      const auto value = lower(*preferred);
      if (value != "0" && value != "infinite") {
        params.fail("bad preferredlifetime " + shown(*preferred) +
                    " (0: never chosen as a source, or infinite)");
        return false;
      }
      // A preferred lifetime of 0 marks the address as deprecated; "infinite" is the default and
      // leaves the flag off.
      flags.deprecated = value == "0";
    }
    if (const auto* label = params.get("label")) {
      // The length and characters allowed are those of an interface name, so the same test serves
      // both.
      if (!v4 || !isInterfaceName(*label)) {
        params.fail("bad label " + shown(*label) + " (an IPv4 address's label, 15 bytes at most)");
        return false;
      }
      flags.label = *label;
    }
    if (!plainAddress(params, "broadcast", Family::V4, &flags.broadcast)) return false;
    // Goes by what is written, not by its value: "noprefixroute=no" fills cmd.flags too, with the
    // default, while a line without any of these leaves cmd.flags empty.
    const bool any = params.has("noprefixroute") || params.has("nodad") || params.has("home") ||
                     params.has("addrmetric") || params.has("preferred") || params.has("label") ||
                     params.has("broadcast");
    if (any && !cmd.address) {
      params.fail("an address's settings (noprefixroute=, metric=, ...) need addr=");
      return false;
    }
    if (any) cmd.flags = std::move(flags);
    return true;
  }

  // set/add/delete dns: servers of either family, none/all, or source=dhcp. In the
  // "interface ipv6" context (as early IPv6 dumps have it) the servers are IPv6 ones.
  bool dns(Command& cmd, Parameters& params, const std::vector<Word>& words,
           const std::string& command, const std::string& verb) {
    // The three verbs differ in their key tables; the checks after them are shared, and keys that
    // a table lacks simply count as not given.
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
    if (!interfaceName(cmd, params, command) || !source(cmd, params) || !dnsLists(cmd, params)) {
      return false;
    }
    // The value is checked and then left aside; nothing of it goes into the command.
    if (const auto* reg = params.get("register")) {
      const auto value = lower(*reg);
      if (value != "primary" && value != "none" && value != "both") {
        params.fail("bad register " + shown(*reg) + " (primary, none or both)");
        return false;
      }
    }
    // The index counts from 1, and anything above 1000 is refused, so the cast to int cannot
    // overflow.
    if (const auto* index = params.get("index")) {
      const auto value = parseNumber(*index);
      if (!value || *value == 0 || *value > 1000) {
        params.fail("bad index " + shown(*index) + " (a number from 1)");
        return false;
      }
      cmd.index = static_cast<int>(*value);
    }
    const auto* addr = params.get("addr");
    // Add and delete have no source= key, so cmd.dhcp is always empty there and only set may ask
    // for it.
    if (verb == "set" && !cmd.dhcp) {
      params.fail("\"set dns\" needs source=static or source=dhcp");
      return false;
    }
    if (cmd.dhcp == true) {
      if (addr) {
        params.fail("source=dhcp takes no addr=");
        return false;
      }
      // No server is needed, but search= and options= were stored by dnsLists() above and stay
      // with the command.
      return true;
    }
    addr = params.require("addr", command);
    if (!addr) return false;
    const auto value = lower(*addr);
    // "set ... none" and "delete ... all" share one flag; cmd.kind tells them apart.
    if ((verb == "set" && value == "none") || (verb == "delete" && value == "all")) {
      cmd.dnsAll = true;
      return true;
    }
    if (!isValidDnsServer(*addr) ||
        (cmd.family == Family::V6 && addr->find(':') == std::string::npos)) {
      params.fail("bad DNS server address " + shown(*addr) +
                  (cmd.family == Family::V6 ? " (an IPv6 one in \"interface ipv6\")" : ""));
      return false;
    }
    cmd.dnsServer = *addr;
    return true;
  }

  // The search domains and options of "set dns".
  bool dnsLists(Command& cmd, Parameters& params) {
    if (params.has("search")) {
      // "search=none" stores an empty list, while a line without search= leaves the optional
      // empty. Testing has() first keeps that difference.
      cmd.dnsSearch = listOf(params, "search");
      if (!cmd.dnsSearch) return false;
    }
    if (params.has("options")) {
      cmd.dnsOptions = listOf(params, "options");
      if (!cmd.dnsOptions) return false;
    }
    return true;
  }

  // interface ip set subinterface: the link's MTU.
  bool subinterface(Command& cmd, Parameters& params, const std::vector<Word>& words,
                    const std::string& command) {
    cmd.kind = Command::Kind::SetSubinterface;
    if (!params.read(words, command, kSetSubinterface) || !interfaceName(cmd, params, command)) {
      return false;
    }
    std::uint32_t mtu = 0;
    // require() comes first because numberOf() accepts a missing parameter, and the MTU would then
    // stay 0.
    if (!params.require("mtu", command) || !numberOf(params, "mtu", 68, 65535, &mtu)) return false;
    cmd.mtu = mtu;
    return true;
  }

  // interface ipv6 set interface: router discovery on or off, or IPv6 off.
  bool ipv6Interface(Command& cmd, Parameters& params, const std::vector<Word>& words,
                     const std::string& command) {
    // command() gets here only when the line spells out routerdiscovery= or ipv6=, so one of the
    // two blocks below sets cmd.ipv6 or fails.
    cmd.kind = Command::Kind::SetInterface;
    if (!params.read(words, command, kSetInterface6) || !interfaceName(cmd, params, command)) {
      return false;
    }
    if (const auto* text = params.get("routerdiscovery")) {
      const auto value = lower(*text);
      // "dhcp" is accepted as well and counts as router discovery switched on.
      if (value != "enabled" && value != "disabled" && value != "dhcp") {
        params.fail("bad routerdiscovery " + shown(*text) + " (enabled or disabled)");
        return false;
      }
      cmd.ipv6 = value == "disabled" ? InterfaceConfig::Ipv6::Static
                                     : InterfaceConfig::Ipv6::RouterDiscovery;
    }
    // Must follow the block above, since it tests what that one stored.
    if (const auto* text = params.get("ipv6")) {
      const auto value = lower(*text);
      if (value != "enabled" && value != "disabled") {
        params.fail("bad ipv6 " + shown(*text) + " (enabled or disabled)");
        return false;
      }
      if (value == "disabled") {
        // Beside routerdiscovery=disabled the two agree, and Disabled replaces Static; with router
        // discovery on they contradict each other.
        if (cmd.ipv6 == InterfaceConfig::Ipv6::RouterDiscovery) {
          params.fail("ipv6=disabled takes no routerdiscovery=enabled");
          return false;
        }
        cmd.ipv6 = InterfaceConfig::Ipv6::Disabled;
      } else if (!cmd.ipv6) {
        params.fail("ipv6=enabled needs routerdiscovery=enabled or disabled");
        return false;
      }
    }
    return true;
  }

  // add/delete rule: a policy routing rule of the context's family.
  bool rule(Command& cmd, Parameters& params, const std::vector<Word>& words,
            const std::string& command, bool add) {
    // Add and delete accept the same words. They differ at the end, where add insists on a table
    // or an action.
    cmd.kind = add ? Command::Kind::AddRule : Command::Kind::DeleteRule;
    if (!params.read(words, command, kRule)) return false;
    auto& rule = cmd.rule.edit();
    rule.family = cmd.family;
    rule.at = cmd.at;
    // interface=: the interface whose configuration holds the rule (a NetworkManager
    // connection); without it the rule is the machine's.
    if (const auto* name = params.get("name")) cmd.name = *name;
    // The priority is required for deletions too. The range leaves out 0, 32766 and 32767, where
    // Linux keeps its own default rules.
    if (!params.require("priority", command) ||
        !numberOf(params, "priority", 1, 32765, &rule.priority) ||
        !numberOf(params, "tos", 0, 255, &rule.tos)) {
      return false;
    }
    const auto invert = yesNo(params, "not");
    if (!invert) return false;
    rule.invert = *invert;
    for (const char* key : {"from", "to"}) {
      const auto* text = params.get(key);
      if (!text) continue;
      auto prefix = IpPrefix::parse(*text);
      if (!prefix) {
        if (auto address = IpAddress::parse(*text))
          prefix = IpPrefix{*address, address->maxPrefix()};
      }
      if (!prefix || prefix->family() != cmd.family || prefix->hasHostBits()) {
        params.fail("bad " + std::string(key) + " " + shown(*text) +
                    " (a prefix of the context's family, no bits past its length)");
        return false;
      }
      (std::string(key) == "from" ? rule.from : rule.to) = prefix;
    }
    for (const char* key : {"iif", "oif"}) {
      const auto* text = params.get(key);
      if (!text) continue;
      // Only the form of the name is checked. A rule may name an interface that does not exist
      // yet.
      if (!isInterfaceName(*text)) {
        params.fail("bad " + std::string(key) + " " + shown(*text) + " (an interface name)");
        return false;
      }
      (std::string(key) == "iif" ? rule.iif : rule.oif) = *text;
    }
    if (const auto* text = params.get("fwmark")) {
      const auto slash = text->find('/');
      // Without a slash, substr() up to npos takes the whole text. "16/255" gives mark 16 and mask
      // 255; "16" compares all 32 bits.
      const auto mark = parseNumber(text->substr(0, slash));
      const auto mask = slash == std::string::npos ? std::optional<std::uint32_t>(0xffffffffu)
                                                   : parseNumber(text->substr(slash + 1));
      if (!mark || !mask) {
        params.fail("bad fwmark " + shown(*text) + " (MARK or MARK/MASK, in decimal)");
        return false;
      }
      rule.fwmark = *mark;
      rule.fwmask = *mask;
    }
    const auto* action = params.get("action");
    const auto* table = params.get("table");
    // A rule either looks up a table or ends the search with an action, so the two exclude each
    // other.
    if (action && table) {
      params.fail("give either table= or action=, not both");
      return false;
    }
    if (action) {
      const auto value = lower(*action);
      if (value == "blackhole")
        rule.action = Rule::Action::Blackhole;
      else if (value == "unreachable")
        rule.action = Rule::Action::Unreachable;
      else if (value == "prohibit")
        rule.action = Rule::Action::Prohibit;
      else {
        params.fail("bad action " + shown(*action) + " (blackhole, unreachable or prohibit)");
        return false;
      }
    } else if (table) {
      if (!numberOf(params, "table", 1, 0xffffffffu, &rule.table)) return false;
      // The range above lets 255 through, so it needs a test with a message of its own.
      if (rule.table == 255) {
        params.fail("table 255 is the kernel's local table, which netsh leaves alone");
        return false;
      }
    } else if (add) {
      params.fail("\"add rule\" needs table= or action=");
      return false;
    }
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
    // "none" and "all" pass for every verb, and so does a line without addr=. The result is a
    // command of kind Wins that carries no server.
    if (addr && lower(*addr) != "none" && lower(*addr) != "all") {
      params.fail("WINS servers are not supported on Linux (only addr=none is accepted)");
      return false;
    }
    return true;
  }

  // add/delete route with a prefix that has no host bits, an optional nexthop and metric, and
  // (add) a preferred source, onlink, a type, a table, limits and further nexthops. A route of
  // another type than unicast goes through no interface.
  bool route(Command& cmd, Parameters& params, const std::vector<Word>& words,
             const std::string& command, bool add) {
    // The words before the second nexthop= describe the route and its first nexthop and are read
    // here; each further group goes to nextHop(). Checks that involve several values come after
    // both.
    cmd.kind = add ? Command::Kind::AddRoute : Command::Kind::DeleteRoute;
    const auto& keys = add ? kAddRoute : kDeleteRoute;
    // A multipath route: every nexthop= after the first starts a nexthop of its own, with the
    // weight=, interface= and onlink= that follow it.
    std::vector<std::size_t> hopStarts;
    for (std::size_t i = 0; add && i < words.size(); ++i) {
      const auto& word = words[i];
      if (word.equals == std::string::npos || word.equals == 0) continue;
      // findKey() also accepts abbreviations, so "next=" starts a nexthop as well. For a deletion
      // the loop does not run, and a second nexthop= is refused by read() as given twice.
      if (findKey(word.text.substr(0, word.equals), keys) == "nexthop") hopStarts.push_back(i);
    }
    const auto headEnd = hopStarts.size() > 1 ? hopStarts[1] : words.size();
    if (!params.read({words.begin(), words.begin() + static_cast<long>(headEnd)}, command, keys)) {
      return false;
    }
    const auto* prefix = params.require("prefix", command);
    // The order matters: routeExtras() stores the type that is tested next, and gatewayValue()
    // fills the gateway that onlink= and the multipath checks look at.
    if (!prefix || !gatewayValue(cmd, params, "nexthop", false) ||
        !metricValue(cmd, params, "metric") ||
        !plainAddress(params, "src", cmd.family, &cmd.source) || !routeExtras(cmd, params)) {
      return false;
    }
    // A unicast route needs an interface. The other types go through none, so there a name is
    // optional and a gateway or source is an error.
    if (cmd.route->type == RouteType::Unicast) {
      if (!interfaceName(cmd, params, command)) return false;
    } else if (cmd.gatewayGiven || cmd.source) {
      params.fail(std::string("a route of type ") + routeTypeName(cmd.route->type) +
                  " goes through no interface (no nexthop= or src=)");
      return false;
    } else if (const auto* name = params.get("name")) {
      cmd.name = *name;  // the interface whose configuration holds it (a NetworkManager connection)
    }
    if (const auto* onlink = params.get("onlink")) {
      const auto value = lower(*onlink);
      if (value != "yes" && value != "no") {
        params.fail("bad onlink " + shown(*onlink) + " (yes or no)");
        return false;
      }
      cmd.onlink = value == "yes";
      // "onlink" says that the gateway is reached directly although no route covers it, which
      // means nothing without a gateway.
      if (cmd.onlink && !cmd.gateway) {
        params.fail("onlink=yes needs nexthop=");
        return false;
      }
    }
    // Starts at 1 because the first nexthop was read with the route. Each group runs up to the
    // next nexthop= or the end of the line.
    for (std::size_t h = 1; h < hopStarts.size(); ++h) {
      const auto end = h + 1 < hopStarts.size() ? hopStarts[h + 1] : words.size();
      if (!nextHop(cmd, {words.begin() + static_cast<long>(hopStarts[h]),
                         words.begin() + static_cast<long>(end)})) {
        return false;
      }
    }
    // nextHop() has already insisted on a gateway for each further nexthop, so only the first one,
    // in cmd.gateway, is left to check.
    if (!cmd.route->nexthops.empty() && (cmd.family != Family::V4 || !cmd.gateway)) {
      params.fail(cmd.family != Family::V4
                      ? "several nexthop= are for IPv4 routes (IPv6 gives each its own line)"
                      : "a route with several nexthops needs a gateway for each");
      return false;
    }
    // A weight is a share among several nexthops. This looks at the first one's words; the others
    // keep theirs in their own NextHop.
    if (params.has("weight") && cmd.route->nexthops.empty()) {
      params.fail("weight= belongs to a route with several nexthop=");
      return false;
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

  // A route's type, table, type of service, limits, preference and first weight.
  bool routeExtras(Command& cmd, Parameters& params) {
    // Filled on the side and stored at the end only when something differs from a plain route, so
    // that ordinary routes leave cmd.route as it is.
    Route route;
    if (const auto* text = params.get("routetype")) {
      const auto type = routeTypeNamed(lower(*text));
      if (!type) {
        params.fail("bad type " + shown(*text) +
                    " (unicast, blackhole, unreachable, prohibit or throw)");
        return false;
      }
      route.type = *type;
      // "type=unicast" equals the default and would leave no trace in the route, so the command
      // notes that it was written. tableGiven does the same for the table.
      cmd.typeGiven = true;
    }
    cmd.tableGiven = params.has("table");
    // numberOf() leaves the defaults in place for what is not given, so they need no handling of
    // their own.
    if (!numberOf(params, "table", 1, 0xffffffffu, &route.table) ||
        !numberOf(params, "tos", 0, 255, &route.tos) ||
        !numberOf(params, "mtu", 68, 65535, &route.mtu) ||
        !numberOf(params, "advmss", 1, 65535, &route.advmss) ||
        !numberOf(params, "initcwnd", 1, 1024, &route.initcwnd) ||
        !numberOf(params, "weight", 1, 256, &route.weight)) {
      return false;
    }
    if (route.table == 255) {
      params.fail("table 255 is the kernel's local table, which netsh leaves alone");
      return false;
    }
    if (const auto* text = params.get("pref")) {
      const auto preference = routePreferenceNamed(lower(*text));
      // The family is tested together with the word, so a valid preference on an IPv4 route gets
      // the same message, which names both conditions.
      if (!preference || cmd.family != Family::V6) {
        params.fail("bad pref " + shown(*text) + " (low, medium or high; IPv6 routes only)");
        return false;
      }
      route.preference = *preference;
    }
    if (const auto* text = params.get("proto")) {
      const auto protocol = routeProtocolNamed(lower(*text));
      if (!protocol) {
        params.fail("bad proto " + shown(*text) +
                    " (static, or 5 to 255 but 9 and 16: the tags 1, 2, 9 and 16 are other "
                    "programs' routes, and boot is written static)");
        return false;
      }
      route.protocol = *protocol;
    }
    // The add table maps "validlifetime" to this key. The delete table does not have it, so a
    // deletion never sets an expiry.
    if (const auto* text = params.get("routelifetime"); text && lower(*text) != "infinite") {
      // The seconds left of an IPv6 route's lifetime: the kernel removes the route then.
      const auto seconds = parseNumber(*text);
      if (!seconds || *seconds < 1 || *seconds > 0x7fffffffu || cmd.family != Family::V6) {
        params.fail("bad validlifetime " + shown(*text) +
                    " (infinite, or seconds from 1 to 2147483647 for an IPv6 route)");
        return false;
      }
      route.expires = static_cast<std::uint32_t>(*seconds);
    }
    // Compares with a default Route. The protocol, table and type of service are tested beside
    // sameExtras(), so that a route that sets one of them alone is stored too.
    if (!route.sameExtras(Route{}) || route.protocol != 0 || route.table != kMainTable ||
        route.tos != 0) {
      cmd.route = std::move(route);
    }
    return true;
  }

  // One further nexthop of a multipath route: nexthop=G [weight=N] [interface=IF] [onlink=yes].
  bool nextHop(Command& cmd, const std::vector<Word>& words) {
    // Every nexthop has a Parameters object of its own, so weight= or interface= may come again
    // for each without counting as given twice.
    Parameters params(at_, out_.errors);
    if (!params.read(words, "add route", kNextHop)) return false;
    NextHop hop;
    // gatewayValue() writes into a Command. A scratch one, with the family it checks against,
    // keeps the first nexthop's gateway in `cmd` from being overwritten.
    Command scratch;
    scratch.family = cmd.family;
    if (!gatewayValue(scratch, params, "nexthop", false)) return false;
    // "none" and the unspecified address pass gatewayValue() without setting a gateway, but a
    // further nexthop is nothing without one.
    if (!scratch.gateway) {
      params.fail("each further nexthop= needs a gateway");
      return false;
    }
    if (!numberOf(params, "weight", 1, 256, &hop.weight)) return false;
    hop.gateway = scratch.gateway;
    // The interface is optional here, and the field stays at its default when it is not named.
    if (const auto* name = params.get("name")) hop.interface = *name;
    const auto onlink = yesNo(params, "onlink");
    if (!onlink) return false;
    hop.onlink = *onlink;
    cmd.route.edit().nexthops.push_back(std::move(hop));
    return true;
  }

  ParsedScript& out_;
  SourceRef at_;
  // Scripts and command lines start at the top; enter() can move a parser elsewhere before its
  // first line.
  Context context_{Context::Kind::Top, "netsh"};
  // The contexts that pushd left, the latest at the end, where popd takes them from.
  std::vector<Context> stack_;
  // The kinds of line that skip() has warned about already.
  std::set<std::string> skipped_;
};

// Accepts exactly the well-formed sequences, because decodeScript() uses the answer to choose
// between UTF-8 and another encoding. The lead byte gives the length and the first bits, and each
// following byte adds six more.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    // ASCII passes straight through. Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only
    // begin a needlessly long form of an ASCII character.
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
    // A character cut off at the end is invalid; the test also keeps the loop below inside the
    // text.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // E4 BD A0 starts as 4, becomes 4 * 64 + 0x3D = 317 and then 317 * 64 + 0x20 = 20320, which
      // is U+4F60.
      value = (value << 6) | (next & 0x3F);
    }
    // Refuses values that a shorter sequence can hold, such as E0 80 80, as well as surrogates and
    // anything past U+10FFFF.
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
  // An encoding that this system's iconv does not know ends like invalid input, with nothing.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Only a first guess at the size; the loop doubles the buffer when it runs out. The fixed part
  // gives short input some room.
  std::string out(bytes.size() * 2 + 16, '\0');
  auto* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t done = 0;
  bool ok = true;
  while (inLeft > 0) {
    // Worked out anew in each round, since resize() may have moved the buffer. `in` and `inLeft`
    // keep their place between rounds, so the conversion goes on where it stopped.
    char* next = out.data() + done;
    std::size_t outLeft = out.size() - done;
    const auto result = iconv(cd, &in, &inLeft, &next, &outLeft);
    done = out.size() - outLeft;
    if (result != static_cast<std::size_t>(-1)) break;
    // E2BIG only means that the output is full. Any other error is an invalid or incomplete
    // sequence and ends the conversion.
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  // Comes before the returns below, so the descriptor is closed on success and failure alike.
  iconv_close(cd);
  // Bytes left over are an incomplete character at the end.
  if (!ok || inLeft != 0) return std::nullopt;
  // Cuts off the unused part of the buffer, which would otherwise stay in the text as NUL bytes.
  out.resize(done);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> tokenize(std::string_view line, std::string* error) {
  // The same splitting as for scripts, but the places of the "=" are dropped, so a caller cannot
  // tell a quoted "=" from a plain one.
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
    // Unsigned, so that bytes of 0x80 and above are not taken for controls and the shift below
    // gives a valid index.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      result += "\\x";
      // Always two digits, high half first, as splitWords() expects: byte 0x1b becomes \x1b.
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
  // An odd length leaves half a unit at the end, and the loop reads two bytes at a time.
  if (bytes.size() % 2 != 0) return false;
  bool expectLow = false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned unit =
        static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // One comparison covers both faults: a low surrogate with no high one before it, and a high
    // one followed by anything but a low one.
    if (low != expectLow) return false;
    expectLow = high;
  }
  // A high surrogate as the last unit still waits for its partner.
  return !expectLow;
}

std::optional<std::string> decodeScript(std::string_view bytes, std::string* error) {
  // The byte order marks come first because they settle the encoding. `error` must point to a
  // string; its text is worded to follow the script's name.
  if (bytes.substr(0, 2) == "\xFF\xFE") {
    auto text =
        isValidUtf16le(bytes.substr(2)) ? convert(bytes.substr(2), "UTF-16LE") : std::nullopt;
    if (!text) *error = "is not valid UTF-16 text, though it begins with its byte order mark";
    return text;
  }
  // Recognised only to give a message that helps; without this the bytes would go on to the
  // guesses below.
  if (bytes.substr(0, 2) == "\xFE\xFF") {
    *error = "is UTF-16 big-endian text; save it as UTF-8, UTF-16LE or code page 936";
    return std::nullopt;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // UTF-8 is tried before GB18030, because UTF-8 text can often be read as GB18030 too, as quite
  // different characters, while text in code page 936 is seldom valid UTF-8.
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
  // A command a line at most: room for them all at once, so that none is moved as they come.
  out.commands.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int number = 0;
  std::size_t start = 0;
  // A script saved by a Windows editor may begin with a UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may have no newline; `start` then goes past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    // Counted before anything is skipped, so positions match what an editor shows.
    ++number;
    const SourceRef at{file, number};
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    // "#" starts a comment only as the first character after blanks. Further on it is part of a
    // word, so a name may contain it.
    if (first == line.size() || line[first] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      out.errors.push_back({at, "line holds a NUL byte"});
      continue;
    }
    std::string error;
    auto words = splitWords(line, &error);
    if (!words) {
      // An unterminated quote costs this line alone, because quotes do not reach across lines.
      out.errors.push_back({at, error});
      continue;
    }
    parser.parse(*words, at);
  }
  return out;
}

bool isDumpCommand(const std::vector<std::string>& words) {
  // "dump" must be the last word and written in full, in any case.
  if (words.empty() || lower(words.back()) != "dump") return false;
  const std::vector<std::string> path(words.begin(), words.end() - 1);
  Context context{Context::Kind::Top, "netsh"};
  // The words before it must all belong to a path. "dump" alone passes, as 0 of 0 words are taken
  // and the context stays at the top; "wlan dump" does not, as that context is not handled.
  return readContext(path, context, &context) == path.size() &&
         context.kind != Context::Kind::Other;
}

ParsedScript parseWords(const std::vector<std::string>& words, const std::string& origin) {
  ParsedScript out;
  LineParser parser(out);
  // The shell has removed the quotes already; a value still wrapped in them had them escaped.
  std::vector<Word> cleaned;
  for (auto word : words) {
    // Without the original quotes the first "=" is the separator, wherever it came from.
    const auto equals = word.find('=');
    // At least `=""` must follow the key. For `name="a b"`, with length 10 and the "=" at 4, the
    // parts kept are "name=" and the 10 - 4 - 3 = 3 characters from index 6.
    if (equals != std::string::npos && word.size() >= equals + 3 && word[equals + 1] == '"' &&
        word.back() == '"') {
      word = word.substr(0, equals + 1) + word.substr(equals + 2, word.size() - equals - 3);
    }
    // The index still holds after the quotes are removed, since they stood behind the "=".
    cleaned.push_back(Word{word, equals});
  }
  parser.parseSingle(cleaned, SourceRef{origin, 0});
  return out;
}

}  // namespace netsh
