// SPDX-License-Identifier: GPL-3.0-or-later
#include "Model.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>

#include <charconv>
#include <cstring>

namespace netsh {

std::string SourceRef::toString() const {
  return line > 0 ? file + ":" + std::to_string(line) : file;
}

std::string Diagnostic::toString() const {
  return at.toString() + ": " + reason;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, and an address is never longer than this.
  char buffer[INET6_ADDRSTRLEN + 1];
  // The size includes the terminator's place: buffer holds INET6_ADDRSTRLEN + 1 bytes, so the
  // longest text let through still leaves room for the final zero.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress result;
  // For IPv4, inet_pton fills only the first four bytes. The other twelve stay zero, which the
  // defaulted comparison relies on, since it looks at all sixteen whatever the family.
  if (inet_pton(AF_INET, buffer, result.bytes.data()) == 1) {
    result.family = Family::V4;
    return result;
  }
  if (inet_pton(AF_INET6, buffer, result.bytes.data()) == 1) {
    result.family = Family::V6;
    return result;
  }
  return std::nullopt;
}

IpAddress IpAddress::any(Family family) {
  IpAddress result;
  result.family = family;
  return result;
}

// Only the family's own size() bytes count: four for IPv4, sixteen for IPv6.
bool IpAddress::isAny() const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::toString() const {
  char buffer[INET6_ADDRSTRLEN];
  if (family == Family::V4) {
    // What inet_ntop writes, without its formatted printing (a dump prints thousands).
    char* end = buffer;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, buffer + sizeof buffer, bytes[i]).ptr;
    }
    return std::string(buffer, end);
  }
  inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto digits = text.substr(slash + 1);
  int length = -1;
  // from_chars stops at the first character that is no digit, so "24x" is caught by comparing end
  // with the end of the text. "-1" does parse, and is refused by the range check; "+24" does not
  // parse at all.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      length < 0 || length > address->maxPrefix()) {
    return std::nullopt;
  }
  return IpPrefix{*address, length};
}

IpAddress IpPrefix::network() const {
  IpAddress result = address;
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int bitsBefore = static_cast<int>(i) * 8;
    if (bitsBefore >= length) {
      result.bytes[i] = 0;
    } else if (length - bitsBefore < 8) {
      result.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (length - bitsBefore)));
    }
  }
  return result;
}

std::string IpPrefix::toString() const {
  return address.toString() + "/" + std::to_string(length);
}

std::optional<int> maskToPrefix(std::string_view mask) {
  const auto address = IpAddress::parse(mask);
  if (!address || address->family != Family::V4) return std::nullopt;
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | address->bytes[i];
  int length = 0;
  while (length < 32 && (bits & (0x80000000u >> length))) ++length;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t expected = length == 0 ? 0 : ~0u << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

std::string prefixToMask(int length) {
  const std::uint32_t bits = length == 0 ? 0 : ~0u << (32 - length);
  IpAddress mask;
  for (int i = 0; i < 4; ++i) mask.bytes[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
  return mask.toString();
}

// The pointers lead into this object's addresses vector, so they hold only until that vector
// changes.
std::vector<const Address*> InterfaceConfig::addressesOf(Family family) const {
  std::vector<const Address*> result;
  for (const auto& address : addresses) {
    if (address.prefix.family() == family) result.push_back(&address);
  }
  return result;
}

// The pointer leads into the interfaces vector: adding an interface may invalidate it. Names are
// compared exactly.
InterfaceConfig* NetConfig::find(std::string_view name) {
  for (auto& interface : interfaces) {
    if (interface.name == name) return &interface;
  }
  return nullptr;
}

const InterfaceConfig* NetConfig::find(std::string_view name) const {
  // The cast is sound because the other overload only reads, and its result becomes const again
  // here.
  return const_cast<NetConfig*>(this)->find(name);
}

namespace {

// The position of a word in the table is the enumerator's value, so each table below must list its
// words in the order of its enum.
template <typename T, std::size_t N>
std::optional<T> named(std::string_view word, const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == names[i]) return static_cast<T>(i);
  }
  return std::nullopt;
}

constexpr std::array<const char*, 5> kRouteTypes = {"unicast", "blackhole", "unreachable",
                                                    "prohibit", "throw"};
// This is the enum's order, with the default first, not a ranking.
constexpr std::array<const char*, 3> kPreferences = {"medium", "low", "high"};
constexpr std::array<const char*, 4> kRuleActions = {"table", "blackhole", "unreachable",
                                                     "prohibit"};

}  // namespace

const char* routeTypeName(RouteType type) {
  return kRouteTypes[static_cast<std::size_t>(type)];
}

std::optional<RouteType> routeTypeNamed(std::string_view word) {
  return named<RouteType>(word, kRouteTypes);
}

const char* routePreferenceName(RoutePreference preference) {
  return kPreferences[static_cast<std::size_t>(preference)];
}

std::optional<RoutePreference> routePreferenceNamed(std::string_view word) {
  return named<RoutePreference>(word, kPreferences);
}

std::string routeProtocolName(std::uint8_t protocol) {
  if (protocol == kProtocolStatic) return "static";
  return std::to_string(protocol);
}

std::optional<std::uint8_t> routeProtocolNamed(std::string_view word) {
  if (word == "static") return kProtocolStatic;
  // Wider than the result, so that 256 parses and is refused by the range check below instead of
  // being cut to 0.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // One spelling of each: no sign, no leading zero. Not redirect (1), kernel (2), ra (9) nor
  // dhcp (16): routes of those tags are other programs', never a script's; nor boot (3), which
  // DHCP clients give theirs (see isClientRoute), so that a route netsh makes never passes for
  // a client's.
  if (word.empty() || word.front() == '0' || error != std::errc() ||
      end != word.data() + word.size() || value > 255 || value == 1 || value == 2 || value == 3 ||
      value == 9 || value == 16) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

const char* ruleActionName(Rule::Action action) {
  return kRuleActions[static_cast<std::size_t>(action)];
}

std::uint8_t kernelRuleAction(Rule::Action action) {
  switch (action) {
    case Rule::Action::Table:
      break;
    case Rule::Action::Blackhole:
      return FR_ACT_BLACKHOLE;
    case Rule::Action::Unreachable:
      return FR_ACT_UNREACHABLE;
    case Rule::Action::Prohibit:
      return FR_ACT_PROHIBIT;
  }
  return FR_ACT_TO_TBL;
}

// Searches through kernelRuleAction(), so the two directions cannot disagree; a new action must
// also join this list to be recognised.
std::optional<Rule::Action> ruleActionOfKernel(unsigned action) {
  for (const auto known : {Rule::Action::Table, Rule::Action::Blackhole, Rule::Action::Unreachable,
                           Rule::Action::Prohibit}) {
    if (kernelRuleAction(known) == action) return known;
  }
  return std::nullopt;
}

bool hasMachineWideDnsNote(std::string_view text) {
  const std::string line = std::string("# ") + kMachineWideDnsNote;
  // A match inside a longer line does not count, so the search goes on from the next character.
  // The '\r' accepts files with Windows line ends.
  for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const auto end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') &&
        (end == text.size() || text[end] == '\n' || text[end] == '\r')) {
      return true;
    }
  }
  return false;
}

bool isValidDnsServer(std::string_view text) {
  const auto percent = text.find('%');
  if (percent == std::string_view::npos) return IpAddress::parse(text).has_value();
  const auto address = IpAddress::parse(text.substr(0, percent));
  const auto scope = text.substr(percent + 1);
  if (!address || address->family != Family::V6 || scope.empty()) return false;
  for (const char c : scope) {
    // The cast matters where char is signed: bytes of a non-ASCII interface name would be negative
    // and pass for control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace netsh
