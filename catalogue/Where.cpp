// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Where.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Neighbours.h"
#include "catalogue/Common.h"
#include "catalogue/Status.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace where {
namespace {

using Clock = std::chrono::steady_clock;

// The word after `prefix` at the start of `setting`; empty when it does not start so.
std::string_view wordAfter(std::string_view setting, std::string_view prefix) {
  if (!setting.starts_with(prefix)) return {};
  setting.remove_prefix(prefix.size());
  return setting.substr(0, setting.find(' '));
}

// Never negative, and cut to whole milliseconds, so 0.9 ms left counts as none.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

SavedNetwork savedNetworkOf(const _NetConfig& config, std::string_view dump) {
  SavedNetwork saved;
  saved.config = config;
  // Recorded fingerprint lines win outright. The settings below are read only when there are none,
  // and fromDump then lowers the match's score.
  if (auto fingerprint = netsh::parseFingerprint(dump)) {
    saved.fingerprint = std::move(*fingerprint);
    return saved;
  }
  saved.fromDump = true;
  const status::NormalisedDump normalised = status::normaliseDump(dump, config.fileName);
  for (const auto& interface : normalised.interfaces) {
    LinkFingerprint link;
    link.interface = interface.name;
    std::optional<long> bestMetric;
    const std::vector<std::string>& settings = interface.settings;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      const std::string& setting = settings[i];
      if (const auto address = netsh::IpPrefix::parse(wordAfter(setting, "address "));
          address && address->family() == netsh::Family::V4 && !link.subnet) {
        link.subnet = netsh::IpPrefix{address->network(), address->length};
      }
      // Settings of other kinds give an empty word here and are skipped along with IPv6 gateways.
      // A gateway put in a routing table by name or number is skipped too, as it is not the
      // interface's ordinary one.
      const auto gateway = netsh::IpAddress::parse(wordAfter(setting, "gateway "));
      if (!gateway || gateway->family != netsh::Family::V4 ||
          setting.find(" table ") != std::string::npos)
        continue;
      // The 8 steps over " metric " to its digits. A gateway without a metric counts as 0, so it
      // beats one of metric 100 whichever comes first; on equal metrics the earlier line stays.
      const std::size_t at = setting.find(" metric ");
      const long metric =
          at == std::string::npos ? 0 : std::strtol(setting.c_str() + at + 8, nullptr, 10);
      if (!bestMetric || metric < *bestMetric) {
        bestMetric = metric;
        link.gateway = gateway;
      }
    }
    // An interface that yields neither has nothing to compare. The lladdr of a link built here
    // stays unset, so its gateway can only match by address.
    if (link.subnet || link.gateway) saved.fingerprint.links.push_back(std::move(link));
  }
  return saved;
}

Fingerprint currentFingerprint() {
  return netsh::parseFingerprint(NetshOutput({"interface", "ip", "show", "fingerprint"}))
      .value_or(Fingerprint{});
}

bool dnsAnswers(const IpAddress& server, std::chrono::milliseconds limit, std::string* why,
                std::uint16_t port) {
  // Fixed once, before the socket is made, so that all the waits below draw on the same limit.
  const auto deadline = Clock::now() + limit;
  // Each failure returns through this, so `why` names the server and the result is false; a null
  // `why` is allowed.
  const auto failed = [&](std::string reason) {
    if (why) *why = "DNS server " + server.toString() + " " + reason;
    return false;
  };
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    return failed("was not asked: no random query ID");
  // The header (ID, recursion desired, one question), then the root's NS records, class IN.
  const unsigned char query[] = {static_cast<unsigned char>(id >> 8),
                                 static_cast<unsigned char>(id & 0xFF),
                                 0x01,
                                 0x00,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 2,
                                 0,
                                 1};
  const bool v4 = server.family == netsh::Family::V4;
  files::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(std::string("was not asked: ") + std::strerror(errno));
  sockaddr_storage to{};
  socklen_t size;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, server.bytes.data(), 4);
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, server.bytes.data(), 16);
    size = sizeof *in6;
  }
  // Connecting a UDP socket sends nothing, but it fixes the peer: the kernel then drops datagrams
  // from other addresses, and reports a closed port as ECONNREFUSED on a later call.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), size) != 0 ||
      ::send(fd.get(), query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    return failed(std::string("cannot be reached: ") + std::strerror(errno));
  }
  // Only the first 17 bytes, the length of the query, are ever examined, so a longer reply being
  // cut does no harm.
  unsigned char reply[4096];
  // The time left is worked out afresh each round, so neither signals nor ignored datagrams can
  // stretch the limit.
  for (;;) {
    const auto left = leftUntil(deadline).count();
    if (left <= 0) {
      char seconds[32];
      // The whole limit is reported, not the time left: 2500 ms reads "2.5 s".
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(limit.count()) / 1000);
      return failed(std::string("did not answer within ") + seconds + " s");
    }
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR)
      return failed(std::string("cannot wait: ") + std::strerror(errno));
    // A timeout or an interrupted wait goes back to the top, where the deadline decides.
    if (polled <= 0) continue;
    // Readiness is only a hint: the kernel may discard the datagram after poll, for a bad checksum
    // say. A blocking read could then outlast the deadline, so EAGAIN just means another wait.
    const ssize_t got = ::recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNREFUSED) return failed("refused the query (nothing listens on port 53)");
      return failed(std::string("did not answer: ") + std::strerror(errno));
    }
    // Ours: our ID, a response, one question and that question; anything else is not ours.
    if (got < static_cast<ssize_t>(sizeof query) || reply[0] != query[0] || reply[1] != query[1] ||
        (reply[2] & 0x80) == 0 || reply[4] != 0 || reply[5] != 1 ||
        std::memcmp(reply + 12, query + 12, sizeof query - 12) != 0)
      continue;
    return true;
  }
}

bool networkWorks(const Fingerprint& expected, const std::vector<IpAddress>& dnsServers,
                  std::chrono::seconds limit, std::string* why) {
  // One deadline covers the gateways, asked one after another, and then the DNS servers; slow
  // gateways leave the servers less time.
  const auto deadline = Clock::now() + limit;
  const auto failed = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  for (const auto& link : expected.links) {
    // A link known only by its subnet or SSID asks nothing here, not even that its interface
    // exists.
    if (!link.gateway) continue;
    const std::string gateway = "gateway " + link.gateway->toString();
    // Looked up by name at each check, as an index may change when an interface is removed and
    // made again.
    const unsigned ifindex = ::if_nametoindex(link.interface.c_str());
    if (ifindex == 0) return failed("interface \"" + link.interface + "\" is not here");
    netsh::Neighbour neighbour;
    // An exception means that the question could not be put, which is reported apart from a
    // gateway that stays silent.
    try {
      neighbour =
          netsh::resolveNeighbour(static_cast<int>(ifindex), *link.gateway, leftUntil(deadline));
    } catch (const std::exception& e) {
      return failed("cannot tell whether the " + gateway + " answers: " + e.what());
    }
    if (neighbour.state != netsh::Neighbour::State::Reachable)
      return failed(gateway + " does not answer on \"" + link.interface + "\"");
    // A fingerprint made from a dump has no lladdr, so there any hardware answering at the
    // gateway's address will do.
    if (!link.lladdr.empty() && neighbour.lladdr != link.lladdr) {
      return failed(gateway + " answers from " + neighbour.lladdr + ", not from " + link.lladdr +
                    " as when captured");
    }
  }
  std::string reason;
  // With 9 s left and three servers the first gets 3 s. If it uses them all the next gets 6 / 2 =
  // 3 s; if it fails at once the next gets about 4.5 s.
  for (std::size_t i = 0; i < dnsServers.size(); ++i) {
    // The time left, shared among the servers still to ask.
    const auto share = leftUntil(deadline) / static_cast<long>(dnsServers.size() - i);
    // One answering server is enough. Each failure overwrites `reason`, so when none answers `why`
    // tells of the last one asked.
    if (dnsAnswers(dnsServers[i], share, &reason)) return true;
  }
  if (!dnsServers.empty()) return failed(reason);
  return true;
}

}  // namespace where
