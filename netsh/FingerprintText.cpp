// SPDX-License-Identifier: GPL-3.0-or-later
// The fingerprint's lines: how they are written and read back (no system is asked here).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "Fingerprint.h"

namespace netsh {

// Writes a fingerprint as text, one tagged line per link, and reads such text back. Going out,
// formatFingerprint quotes the interface and ssid through quotedField and leaves out what a link
// lacks. Coming in, parseFingerprint picks the tagged lines, fieldsOf splits each into names and
// values and undoes the escapes, and the small checkers then test single values. A line that does
// not split is skipped whole, while a bad value costs only its own field.
std::string quotedField(std::string_view bytes) {
  std::string text = "\"";
  // Unsigned matters: a signed byte such as 0xC3 would be negative, pass as below 0x20 and print
  // with more than two digits.
  for (const unsigned char c : bytes) {
    // Escaping control bytes keeps a value on its line: a newline becomes \x0a, a quote \x22.
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields of one fingerprint line after its tag: name=value or name="quoted", separated by
// blanks; nothing when the line does not read.
std::optional<std::map<std::string, std::string>> fieldsOf(std::string_view line) {
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    const std::size_t equals = line.find('=', i);
    // Leftover text with no '=' after it rejects the whole line, including the fields already
    // read.
    if (equals == line.npos) return std::nullopt;
    std::string name(line.substr(i, equals - i));
    std::string value;
    i = equals + 1;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          value += c;
          continue;
        }
        // Here i is just past the backslash, and the x and two digits must still fit. This is the
        // one escape that reads: \x22 gives 2 * 16 + 2 = 34, the quote.
        if (i + 3 > line.size() || line[i] != 'x') return std::nullopt;
        const int high = hexDigit(line[i + 1]);
        const int low = hexDigit(line[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        value += static_cast<char>(high * 16 + low);
        i += 3;
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t end = line.find_first_of(" \t\r", i);
      value = std::string(line.substr(i, end == line.npos ? line.npos : end - i));
      i = end == line.npos ? line.size() : end;
    }
    // A name repeated within one line keeps its last value.
    fields[std::move(name)] = std::move(value);
  }
  return fields;
}

bool isLinkLayerAddress(std::string_view text) {
  // Two digits per byte with colons between make 3n - 1 characters: "aa:bb" has 5, and 5 + 1
  // divides by 3. Any number of bytes from one up passes.
  if (text.size() < 2 || (text.size() + 1) % 3 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : hexDigit(text[i]) < 0) return false;
  }
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A decimal number that fills `text` and fits T; nothing otherwise.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow as an error but stops quietly at a foreign character, so the end
  // check is what refuses "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The pointer leads into `links`, so it holds only until that vector changes; null when no link
// has the name.
const LinkFingerprint* Fingerprint::link(std::string_view interface) const {
  const auto it = std::find_if(links.begin(), links.end(),
                               [&](const LinkFingerprint& l) { return l.interface == interface; });
  return it == links.end() ? nullptr : &*it;
}

std::string formatFingerprint(const Fingerprint& fingerprint) {
  std::string text;
  for (const auto& link : fingerprint.links) {
    text += std::string(kFingerprintTag) + "interface=" + quotedField(link.interface);
    if (link.subnet) text += " subnet=" + link.subnet->toString();
    if (link.gateway) text += " gateway=" + link.gateway->toString();
    if (!link.lladdr.empty()) text += " lladdr=" + link.lladdr;
    // A present but empty ssid is still written, as ssid="", and so reads back as present.
    if (link.ssid) text += " ssid=" + quotedField(*link.ssid);
    if (!link.bssid.empty()) text += " bssid=" + link.bssid;
    if (link.dhcpServer) text += " dhcpserver=" + link.dhcpServer->toString();
    if (link.carrierUps) text += " carrierups=" + std::to_string(*link.carrierUps);
    if (link.leaseStart) text += " leased=" + std::to_string(*link.leaseStart);
    text += "\n";
  }
  return text;
}

std::optional<Fingerprint> parseFingerprint(std::string_view text) {
  std::optional<Fingerprint> fingerprint;
  // The interfaces read so far: the first line of an interface is its link, whatever repeats it.
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // On a last line without a newline this goes one past the size, which ends the loop.
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == line.npos || !line.substr(first).starts_with(kFingerprintTag)) continue;
    // Made before the line is split: one tagged line, even unreadable, gives an empty fingerprint,
    // and nothing is returned only when no line has the tag.
    if (!fingerprint) fingerprint.emplace();
    const auto fields = fieldsOf(line.substr(first + kFingerprintTag.size()));
    if (!fields) continue;
    const auto field = [&](const char* name) -> const std::string* {
      const auto it = fields->find(name);
      return it == fields->end() ? nullptr : &it->second;
    };
    const std::string* interface = field("interface");
    // The insert comes last, so only a line with a usable name claims its interface.
    if (!interface || interface->empty() || !seen.insert(*interface).second) continue;
    LinkFingerprint link;
    link.interface = *interface;
    if (const auto* subnet = field("subnet")) link.subnet = IpPrefix::parse(*subnet);
    if (link.subnet) link.subnet->address = link.subnet->network();
    if (const auto* gateway = field("gateway")) link.gateway = IpAddress::parse(*gateway);
    if (const auto* lladdr = field("lladdr"); lladdr && isLinkLayerAddress(*lladdr))
      link.lladdr = lowered(*lladdr);
    if (const auto* ssid = field("ssid")) link.ssid = *ssid;
    if (const auto* bssid = field("bssid"); bssid && isLinkLayerAddress(*bssid))
      link.bssid = lowered(*bssid);
    if (const auto* server = field("dhcpserver")) link.dhcpServer = IpAddress::parse(*server);
    if (const auto* ups = field("carrierups")) link.carrierUps = number<unsigned>(*ups);
    if (const auto* leased = field("leased")) link.leaseStart = number<long long>(*leased);
    fingerprint->links.push_back(std::move(link));
  }
  return fingerprint;
}

}  // namespace netsh
