// SPDX-License-Identifier: GPL-3.0-or-later
#include "Neighbours.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Kernel.h"
#include "platform/Files.h"

namespace netsh {
namespace {

using Clock = std::chrono::steady_clock;

// The discard port: whatever answers there (nothing, usually) drops the datagram.
constexpr std::uint16_t kDiscardPort = 9;

// How long an ARP request of ours goes unanswered before it is asked again: the kernel's own
// default interval between requests (retrans_time_ms).
constexpr std::chrono::milliseconds kArpRetry{1000};

[[noreturn]] void fail(const std::string& what) {
  const int error = errno;
  throw KernelError(what + ": " + std::strerror(error), error);
}

// A routing socket; subscribed to the neighbour table's changes when `events`.
files::UniqueFd routingSocket(bool events) {
  files::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) fail("cannot open a routing socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = events ? RTMGRP_NEIGH : 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    fail("cannot bind a routing socket");
  return fd;
}

// What one neighbour message says about `host` on `ifindex`: nothing when it is about another.
struct Entry {
  std::uint16_t state = 0;  // NUD_*
  std::string lladdr;
  bool removed = false;  // RTM_DELNEIGH
};

std::optional<Entry> entryOf(const nlmsghdr* message, int ifindex, const IpAddress& host) {
  if (message->nlmsg_type != RTM_NEWNEIGH && message->nlmsg_type != RTM_DELNEIGH) return {};
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return {};
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(message));
  const int family = host.family == Family::V4 ? AF_INET : AF_INET6;
  if (nd->ndm_family != family || nd->ndm_ifindex != ifindex) return {};
  Entry entry;
  entry.state = nd->ndm_state;
  entry.removed = message->nlmsg_type == RTM_DELNEIGH;
  bool matches = false;
  int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (const rtattr* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) +
                                                                 NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == NDA_DST) {
      matches = size == host.size() && std::memcmp(data, host.bytes.data(), size) == 0;
    } else if (attribute->rta_type == NDA_LLADDR) {
      entry.lladdr = formatLinkLayerAddress(data, size);
    }
  }
  if (!matches) return {};
  return entry;
}

// Calls `each` with every netlink message in the bytes received.
template <typename F>
void forEachMessage(const char* buffer, ssize_t received, F&& each) {
  int left = static_cast<int>(received);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    each(message);
  }
}

Neighbour neighbourOf(const std::optional<Entry>& entry) {
  Neighbour neighbour;
  if (!entry || entry->removed) return neighbour;
  neighbour.lladdr = entry->lladdr;
  if ((entry->state & (NUD_REACHABLE | NUD_PERMANENT | NUD_NOARP)) != 0 && !entry->lladdr.empty()) {
    neighbour.state = Neighbour::State::Reachable;
  } else if ((entry->state & (NUD_STALE | NUD_DELAY | NUD_PROBE)) != 0 && !entry->lladdr.empty()) {
    neighbour.state = Neighbour::State::Stale;
  } else {
    neighbour.lladdr.clear();
  }
  return neighbour;
}

// The table's entry for the host now (a dump of the family's table).
std::optional<Entry> dumpEntry(int ifindex, const IpAddress& host) {
  files::UniqueFd fd = routingSocket(false);
  struct {
    nlmsghdr header;
    ndmsg nd;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.nd.ndm_family = host.family == Family::V4 ? AF_INET : AF_INET6;
  if (::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0)
    fail("cannot ask for the neighbour table");
  std::optional<Entry> found;
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      fail("cannot read the neighbour table");
    }
    bool done = received == 0;
    forEachMessage(buffer.data(), received, [&](const nlmsghdr* message) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) done = true;
      if (auto entry = entryOf(message, ifindex, host)) found = std::move(entry);
    });
    if (done) return found;
  }
}

// One ARP request for `host` (IPv4), asked by `source` from interface `ifindex`'s own hardware
// address and sent to every station on the link, as the kernel's own first request is. The
// host's answer is a reply to this machine, which the kernel takes as proof that the host is
// reachable at the address it answers from, whatever the entry held: so a stale entry is
// confirmed (or corrected) at once rather than after the kernel's delay before it probes
// (delay_first_probe_time, 5 s). Needs CAP_NET_RAW; false when nothing could be sent.
bool askArp(int ifindex, const IpAddress& host, const IpAddress& source) {
  if (host.family != Family::V4 || source.family != Family::V4) return false;
  files::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (!fd) return false;
  ifreq request{};
  if (!::if_indextoname(static_cast<unsigned>(ifindex), request.ifr_name)) return false;
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0 ||
      request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
    return false;
  struct {
    arphdr header;
    unsigned char senderHardware[ETH_ALEN];
    unsigned char senderAddress[4];
    unsigned char targetHardware[ETH_ALEN];
    unsigned char targetAddress[4];
  } __attribute__((packed)) packet{};
  packet.header.ar_hrd = htons(ARPHRD_ETHER);
  packet.header.ar_pro = htons(ETH_P_IP);
  packet.header.ar_hln = ETH_ALEN;
  packet.header.ar_pln = 4;
  packet.header.ar_op = htons(ARPOP_REQUEST);
  std::memcpy(packet.senderHardware, request.ifr_hwaddr.sa_data, ETH_ALEN);
  std::memcpy(packet.senderAddress, source.bytes.data(), 4);
  std::memcpy(packet.targetAddress, host.bytes.data(), 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifindex;
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xFF, ETH_ALEN);
  return ::sendto(fd.get(), &packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(sizeof packet);
}

// One datagram to the host's discard port, out of `ifindex`: the kernel resolves the host's
// link-layer address to send it (true when an ARP request went instead, see below). Whatever
// becomes of it does not matter. Where the entry is stale, the kernel would only look again after
// its delay: an ARP request goes instead, from the address the datagram would go from. Not both:
// the datagram marks the entry as just updated, and for a second after that (locktime) the kernel
// takes no answer from other hardware.
bool nudge(int ifindex, const IpAddress& host, bool stale) {
  const bool v4 = host.family == Family::V4;
  files::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (v4) {
    const std::uint32_t index = htonl(static_cast<std::uint32_t>(ifindex));
    ::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscardPort);
    std::memcpy(&to.sin_addr, host.bytes.data(), 4);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  } else {
    const int index = ifindex;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_IF, &index, sizeof index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kDiscardPort);
    to.sin6_scope_id = static_cast<std::uint32_t>(ifindex);
    std::memcpy(&to.sin6_addr, host.bytes.data(), 16);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  }
  if (stale && v4) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&from), &size) == 0) {
      IpAddress source;
      source.family = Family::V4;
      std::memcpy(source.bytes.data(), &from.sin_addr, 4);
      if (askArp(ifindex, host, source)) return true;
    }
  }
  const char nothing = 0;
  (void)!::send(fd.get(), &nothing, 0, MSG_DONTWAIT);
  return false;
}

}  // namespace

std::string formatLinkLayerAddress(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : ":%02x", bytes[i]);
    text += pair;
  }
  return text;
}

Neighbour readNeighbour(int ifindex, const IpAddress& host) {
  return neighbourOf(dumpEntry(ifindex, host));
}

Neighbour resolveNeighbour(int ifindex, const IpAddress& host, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Subscribed before the table is read, so that no change between the two is missed.
  files::UniqueFd events = routingSocket(true);
  const Neighbour before = readNeighbour(ifindex, host);
  if (before.state == Neighbour::State::Reachable) return before;
  // Our own ARP request is asked once more after a second unanswered, as the kernel repeats its
  // own (retrans_time): one lost request or answer is then no loss.
  auto askAgain = Clock::time_point::max();  // max: not asked by ARP, or asked again already
  if (nudge(ifindex, host, before.state == Neighbour::State::Stale))
    askAgain = Clock::now() + kArpRetry;
  std::vector<char> buffer(32768);
  for (;;) {
    const auto at = Clock::now();
    if (at >= deadline) break;
    if (at >= askAgain) {
      askAgain = Clock::time_point::max();
      nudge(ifindex, host, true);
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(askAgain, deadline) - at).count();
    pollfd fd{events.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) fail("cannot wait for the neighbour table");
    if (ready <= 0) continue;
    const ssize_t received = ::recv(events.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
      if (errno == ENOBUFS) {
        // Changes were lost: the table itself says where the entry stands.
        const Neighbour now = readNeighbour(ifindex, host);
        if (now.state == Neighbour::State::Reachable) return now;
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      fail("cannot read the neighbour table's changes");
    }
    std::optional<Neighbour> settled;
    forEachMessage(buffer.data(), received, [&](const nlmsghdr* message) {
      const auto entry = entryOf(message, ifindex, host);
      if (!entry) return;
      if ((entry->state & NUD_FAILED) != 0) settled = Neighbour{};
      const Neighbour now = neighbourOf(entry);
      if (now.state == Neighbour::State::Reachable) settled = now;
    });
    if (settled) return *settled;
  }
  return readNeighbour(ifindex, host);
}

}  // namespace netsh
