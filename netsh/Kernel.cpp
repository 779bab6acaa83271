// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kernel.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

#include "Networkd.h"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace netsh {
namespace {

using ObjectRef = std::shared_ptr<nl_object>;

// A counted reference that outlives the cache the object came from.
ObjectRef hold(nl_object* object) {
  nl_object_get(object);
  return ObjectRef(object, nl_object_put);
}

int addressFamily(Family family) {
  return family == Family::V4 ? AF_INET : AF_INET6;
}

struct NlAddr {
  explicit NlAddr(const IpAddress& address, int prefix)
      : ptr(nl_addr_build(addressFamily(address.family), address.bytes.data(), address.size())) {
    if (!ptr) throw KernelError("out of memory", ENOMEM);
    nl_addr_set_prefixlen(ptr, prefix);
  }
  ~NlAddr() { nl_addr_put(ptr); }
  NlAddr(const NlAddr&) = delete;
  NlAddr& operator=(const NlAddr&) = delete;
  nl_addr* ptr;
};

struct Message {
  Message() = default;
  Message(Message&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  Message& operator=(Message&&) = delete;
  ~Message() { nlmsg_free(ptr); }
  nl_msg* ptr = nullptr;
};

// The datagrams of a dump, kept as the kernel sent them.
using Replies = std::vector<std::unique_ptr<char[]>>;

// The messages that the entries of the state came from. Reading parses the messages into plain
// data directly; libnl parses one into an object only when a request is made from it (a delete,
// a restore).
struct Messages {
  std::shared_ptr<const Replies> replies = std::make_shared<const Replies>();
  std::vector<const nlmsghdr*> headers;  // one per entry (a message may give several)

  const nlmsghdr* at(std::size_t entry) const { return headers.at(entry); }
};

// The attributes that follow a message's fixed header, by type (the last of a type counts, as
// with libnl); absent ones are null.
template <std::size_t Max>
class Attributes {
 public:
  Attributes(const void* data, std::size_t length) {
    auto left = static_cast<int>(length);
    for (auto* attribute = static_cast<const rtattr*>(data); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
      const auto type = static_cast<std::size_t>(attribute->rta_type & NLA_TYPE_MASK);
      if (type <= Max) table_[type] = attribute;
    }
  }
  static Attributes after(const nlmsghdr* header, std::size_t fixed) {
    const auto start = NLMSG_ALIGN(fixed);
    const auto payload = static_cast<std::size_t>(NLMSG_PAYLOAD(header, 0));
    return Attributes(static_cast<const char*>(NLMSG_DATA(header)) + start,
                      payload > start ? payload - start : 0);
  }

  bool has(unsigned type) const { return table_[type] != nullptr; }
  // The address in an attribute, of the given family; nothing when absent.
  std::optional<IpAddress> address(unsigned type, int family) const {
    const auto* attribute = table_[type];
    if (!attribute || (family != AF_INET && family != AF_INET6)) return std::nullopt;
    IpAddress result;
    result.family = family == AF_INET ? Family::V4 : Family::V6;
    std::memcpy(result.bytes.data(), RTA_DATA(attribute),
                std::min<std::size_t>(RTA_PAYLOAD(attribute), result.size()));
    return result;
  }
  std::optional<std::uint32_t> u32(unsigned type) const {
    const auto* attribute = type <= Max ? table_[type] : nullptr;
    if (!attribute || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
  }
  const rtattr* operator[](unsigned type) const { return type <= Max ? table_[type] : nullptr; }

 private:
  std::array<const rtattr*, Max + 1> table_{};
};

bool hasFixedHeader(const nlmsghdr* header, std::size_t fixed) {
  return header->nlmsg_len >= NLMSG_LENGTH(fixed);
}

// An interface, from RTM_NEWLINK.
std::optional<KernelLink> linkOf(const nlmsghdr* header) {
  if (!hasFixedHeader(header, sizeof(ifinfomsg))) return std::nullopt;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  const auto attributes = Attributes<IFLA_MAX>::after(header, sizeof(ifinfomsg));
  KernelLink link;
  link.index = info->ifi_index;
  if (const auto* name = attributes[IFLA_IFNAME]) {
    const auto* text = static_cast<const char*>(RTA_DATA(name));
    link.name.assign(text, strnlen(text, std::min<std::size_t>(RTA_PAYLOAD(name), IFNAMSIZ - 1)));
  }
  link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  link.up = (info->ifi_flags & IFF_UP) != 0;
  // IFF_LOWER_UP, which <net/if.h> does not define (and <linux/if.h> clashes with it).
  constexpr unsigned kLowerUp = 1u << 16;
  link.lowerUp = (info->ifi_flags & kLowerUp) != 0;
  link.carrierUps = attributes.u32(IFLA_CARRIER_UP_COUNT);
  link.mtu = attributes.u32(IFLA_MTU).value_or(0);
  link.master = static_cast<int>(attributes.u32(IFLA_MASTER).value_or(0));
  if (const auto* linkInfo = attributes[IFLA_LINKINFO]) {
    const Attributes<IFLA_INFO_MAX> nested(RTA_DATA(linkInfo), RTA_PAYLOAD(linkInfo));
    if (const auto* kind = nested[IFLA_INFO_KIND]) {
      const auto* text = static_cast<const char*>(RTA_DATA(kind));
      link.kind.assign(text, strnlen(text, RTA_PAYLOAD(kind)));
    }
  }
  return link;
}

// An IPv4 or IPv6 address, from RTM_NEWADDR; nothing for other families. IPv4 sends the local
// address as IFA_LOCAL and the peer as IFA_ADDRESS (the same address without a peer), IPv6 only
// IFA_ADDRESS.
std::optional<KernelAddress> addressOf(const nlmsghdr* header) {
  if (!hasFixedHeader(header, sizeof(ifaddrmsg))) return std::nullopt;
  const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  const int family = message->ifa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  const auto attributes = Attributes<IFA_MAX>::after(header, sizeof(ifaddrmsg));
  KernelAddress result;
  result.ifindex = static_cast<int>(message->ifa_index);
  auto local = attributes.address(IFA_LOCAL, family);
  const auto address = attributes.address(IFA_ADDRESS, family);
  if (address) {
    if (!local || *local == *address) {
      local = address;
    } else {
      result.peer = address;
    }
  }
  if (local) result.local.address = *local;
  result.local.length = message->ifa_prefixlen;
  const auto flags = attributes.u32(IFA_FLAGS).value_or(message->ifa_flags);
  result.permanent = flags & IFA_F_PERMANENT;
  result.secondary = flags & IFA_F_SECONDARY;
  result.scope = message->ifa_scope;
  result.noPrefixRoute = flags & IFA_F_NOPREFIXROUTE;
  result.noDad = flags & IFA_F_NODAD;
  result.home = flags & IFA_F_HOMEADDRESS;
  result.metric = attributes.u32(IFA_RT_PRIORITY).value_or(0);
  result.validSeconds = result.permanent ? 0xffffffffu : 0u;
  std::uint32_t preferred = result.validSeconds;
  if (const auto* cache = attributes[IFA_CACHEINFO];
      cache && RTA_PAYLOAD(cache) >= sizeof(ifa_cacheinfo)) {
    ifa_cacheinfo info;
    std::memcpy(&info, RTA_DATA(cache), sizeof info);
    result.validSeconds = info.ifa_valid;
    preferred = info.ifa_prefered;
  }
  result.deprecated = result.permanent && (preferred == 0 || (flags & IFA_F_DEPRECATED));
  if (family == AF_INET) {
    result.broadcast = attributes.address(IFA_BROADCAST, family);
    if (const auto* label = attributes[IFA_LABEL]) {
      const auto* text = static_cast<const char*>(RTA_DATA(label));
      result.label.assign(text, strnlen(text, RTA_PAYLOAD(label)));
    }
  }
  return result;
}

// RTA_PREF's values (ICMPV6_ROUTER_PREF_*).
constexpr std::uint8_t kPreferenceHigh = 1;
constexpr std::uint8_t kPreferenceLow = 3;

// The seconds left of a route's lifetime from its RTA_CACHEINFO (in clock ticks there), rounded
// up; 0 for none.
std::uint32_t secondsLeft(const rtattr* cache) {
  if (!cache || RTA_PAYLOAD(cache) < sizeof(rta_cacheinfo)) return 0;
  rta_cacheinfo info{};
  std::memcpy(&info, RTA_DATA(cache), sizeof info);
  if (info.rta_expires <= 0) return 0;
  static const long ticks = std::max(sysconf(_SC_CLK_TCK), 1L);
  return static_cast<std::uint32_t>((static_cast<long>(info.rta_expires) + ticks - 1) / ticks);
}

// An IPv4 or IPv6 route, from RTM_NEWROUTE: one entry per nexthop (see KernelRoute); none for
// other families, and none for the local table, which the kernel fills and empties with the
// addresses (one route per address: they would double what is read, for nothing).
void routesOf(const nlmsghdr* header, std::vector<KernelRoute>& out) {
  if (!hasFixedHeader(header, sizeof(rtmsg))) return;
  const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
  const int family = message->rtm_family;
  if (family != AF_INET && family != AF_INET6) return;
  const auto attributes = Attributes<RTA_MAX>::after(header, sizeof(rtmsg));
  KernelRoute base;
  base.destination.address =
      attributes.address(RTA_DST, family)
          .value_or(IpAddress::any(family == AF_INET6 ? Family::V6 : Family::V4));
  base.destination.length = message->rtm_dst_len;
  base.metric = attributes.u32(RTA_PRIORITY).value_or(0);
  base.table = static_cast<int>(attributes.u32(RTA_TABLE).value_or(message->rtm_table));
  if (base.table == RT_TABLE_LOCAL) return;
  base.protocol = message->rtm_protocol;
  base.type = message->rtm_type;
  base.tos = message->rtm_tos;
  base.source = attributes.address(RTA_PREFSRC, family);
  if (const auto* metrics = attributes[RTA_METRICS]) {
    const Attributes<RTAX_MAX> nested(RTA_DATA(metrics), RTA_PAYLOAD(metrics));
    base.mtu = nested.u32(RTAX_MTU).value_or(0);
    base.advmss = nested.u32(RTAX_ADVMSS).value_or(0);
    base.initcwnd = nested.u32(RTAX_INITCWND).value_or(0);
  }
  // An IPv6 route's lifetime (IPv4 routes have none).
  if (family == AF_INET6) base.expires = secondsLeft(attributes[RTA_CACHEINFO]);
  if (const auto* pref = attributes[RTA_PREF]; pref && RTA_PAYLOAD(pref) >= 1) {
    switch (*static_cast<const std::uint8_t*>(RTA_DATA(pref))) {
      case kPreferenceHigh:
        base.preference = RoutePreference::High;
        break;
      case kPreferenceLow:
        base.preference = RoutePreference::Low;
        break;
      default:
        break;
    }
  }

  // The nexthops: those of RTA_MULTIPATH, or else the one that the route's own attributes make.
  struct Hop {
    int ifindex;
    unsigned flags;
    std::optional<IpAddress> gateway;
    bool via;
    std::uint32_t weight;
  };
  std::vector<Hop> hops;
  if (const auto* multipath = attributes[RTA_MULTIPATH]) {
    auto left = RTA_PAYLOAD(multipath);
    for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
         left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left;
         hop = RTNH_NEXT(hop)) {
      const Attributes<RTA_MAX> nested(RTNH_DATA(hop), hop->rtnh_len - sizeof(rtnexthop));
      hops.push_back({hop->rtnh_ifindex, hop->rtnh_flags, nested.address(RTA_GATEWAY, family),
                      nested.has(RTA_VIA), static_cast<std::uint32_t>(hop->rtnh_hops) + 1});
      left -= std::min<std::size_t>(left, RTNH_ALIGN(hop->rtnh_len));
    }
  } else if (attributes.has(RTA_OIF) || attributes.has(RTA_GATEWAY) || attributes.has(RTA_FLOW) ||
             attributes.has(RTA_VIA) || attributes.has(RTA_NEWDST) ||
             (attributes.has(RTA_ENCAP) && attributes.has(RTA_ENCAP_TYPE))) {
    hops.push_back({static_cast<int>(attributes.u32(RTA_OIF).value_or(0)),
                    message->rtm_flags & 0xffu, attributes.address(RTA_GATEWAY, family),
                    attributes.has(RTA_VIA), 1});
  }
  base.nexthops = std::max<int>(1, static_cast<int>(hops.size()));
  if (hops.empty()) out.push_back(base);
  for (std::size_t n = 0; n < hops.size(); ++n) {
    KernelRoute entry = base;
    entry.nexthop = static_cast<int>(n);
    entry.ifindex = hops[n].ifindex;
    entry.gateway = hops[n].gateway;
    entry.onlink = (hops[n].flags & RTNH_F_ONLINK) != 0;
    entry.foreignGateway = hops[n].via;
    entry.weight = hops[n].weight;
    out.push_back(std::move(entry));
  }
}

// A policy rule, from RTM_NEWRULE; nothing for other families than IPv4 and IPv6.
std::optional<KernelRule> ruleOf(const nlmsghdr* header) {
  if (!hasFixedHeader(header, sizeof(fib_rule_hdr))) return std::nullopt;
  const auto* message = static_cast<const fib_rule_hdr*>(NLMSG_DATA(header));
  const int family = message->family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  const auto attributes = Attributes<FRA_MAX>::after(header, sizeof(fib_rule_hdr));
  KernelRule result;
  auto& rule = result.rule;
  rule.family = family == AF_INET ? Family::V4 : Family::V6;
  rule.priority = attributes.u32(FRA_PRIORITY).value_or(0);
  rule.invert = (message->flags & FIB_RULE_INVERT) != 0;
  if (message->src_len > 0) {
    if (const auto from = attributes.address(FRA_SRC, family)) {
      rule.from = IpPrefix{*from, message->src_len};
    }
  }
  if (message->dst_len > 0) {
    if (const auto to = attributes.address(FRA_DST, family))
      rule.to = IpPrefix{*to, message->dst_len};
  }
  auto name = [&](unsigned type) {
    std::string text;
    if (const auto* attribute = attributes[type]) {
      const auto* chars = static_cast<const char*>(RTA_DATA(attribute));
      text.assign(chars, strnlen(chars, RTA_PAYLOAD(attribute)));
    }
    return text;
  };
  rule.iif = name(FRA_IIFNAME);
  rule.oif = name(FRA_OIFNAME);
  rule.fwmark = attributes.u32(FRA_FWMARK);
  rule.fwmask = attributes.u32(FRA_FWMASK).value_or(0xffffffffu);
  if (!rule.fwmark && attributes.has(FRA_FWMASK)) rule.fwmark = 0;
  rule.tos = message->tos;
  rule.table = attributes.u32(FRA_TABLE).value_or(message->table);
  if (const auto action = ruleActionOfKernel(message->action)) {
    rule.action = *action;
  } else {
    result.plain = false;
  }
  if (rule.action != Rule::Action::Table) rule.table = kMainTable;
  if (const auto* protocol = attributes[FRA_PROTOCOL]; protocol && RTA_PAYLOAD(protocol) >= 1) {
    result.protocol = *static_cast<const std::uint8_t*>(RTA_DATA(protocol));
  } else {
    result.protocol = -1;
  }
  const auto suppress = attributes.u32(FRA_SUPPRESS_PREFIXLEN);
  const auto suppressGroup = attributes.u32(FRA_SUPPRESS_IFGROUP);
  if ((suppress && *suppress != 0xffffffffu) || (suppressGroup && *suppressGroup != 0xffffffffu) ||
      attributes.has(FRA_GOTO) || attributes.has(FRA_FLOW) || attributes.has(FRA_TUN_ID) ||
      attributes.has(FRA_L3MDEV) || attributes.has(FRA_UID_RANGE) || attributes.has(FRA_IP_PROTO) ||
      attributes.has(FRA_SPORT_RANGE) || attributes.has(FRA_DPORT_RANGE)) {
    result.plain = false;
  }
  return result;
}

// The libnl object of one message (a read address or route), to build a request from.
ObjectRef objectOf(const nlmsghdr* header) {
  std::unique_ptr<nl_msg, void (*)(nl_msg*)> message(nlmsg_convert(const_cast<nlmsghdr*>(header)),
                                                     nlmsg_free);
  if (!message) throw KernelError("out of memory", ENOMEM);
  nlmsg_set_proto(message.get(), NETLINK_ROUTE);
  std::vector<ObjectRef> objects;
  const int error = nl_msg_parse(
      message.get(),
      [](nl_object* object, void* arg) {
        static_cast<std::vector<ObjectRef>*>(arg)->push_back(hold(object));
      },
      &objects);
  if (error < 0 || objects.size() != 1) {
    throw KernelError(std::string("cannot parse the kernel's message: ") +
                          nl_geterror(error < 0 ? error : -NLE_PARSE_ERR),
                      0);
  }
  return objects.front();
}

auto addressKey(const KernelAddress& a) {
  return std::tuple(a.ifindex, a.local, a.peer);
}
// A nexthop of a route. IPv6 keeps each nexthop as a route of its own, so the count does not
// tell them apart; an IPv4 multipath route is one route.
auto routeKey(const KernelRoute& r) {
  return std::tuple(r.table, r.destination, r.metric, r.tos, r.type, r.ifindex, r.gateway, r.source,
                    r.onlink, r.destination.family() == Family::V4 ? r.nexthops : 1, r.weight,
                    r.mtu, r.advmss, r.initcwnd, r.preference);
}

// The nexthop flags that describe a route's state: a request that sends a read route must not
// carry them.
constexpr unsigned kNexthopStateFlags = RTNH_F_DEAD | RTNH_F_LINKDOWN;

// The flags of a request that adds a route. IPv4 keeps a route of the same destination and
// metric through another interface or gateway beside the first only when asked to append; IPv6
// groups such routes by itself. Both still refuse an exact duplicate.
int addRouteFlags(Family family) {
  return family == Family::V4 ? NLM_F_APPEND : 0;
}

using RouteRef = std::unique_ptr<nl_object, void (*)(nl_object*)>;

// A copy of a read route fit for a request: without the nexthops' state flags and, when
// `keep` is not negative, with only that one of its nexthops.
RouteRef requestCopy(nl_object* object, int keep) {
  RouteRef copy(nl_object_clone(object), nl_object_put);
  if (!copy) throw KernelError("out of memory", ENOMEM);
  auto* route = reinterpret_cast<rtnl_route*>(copy.get());
  rtnl_route_unset_flags(route, kNexthopStateFlags);
  if (keep >= 0 && rtnl_route_get_nnexthops(route) > 1) {
    std::vector<rtnl_nexthop*> others;
    for (int n = 0; n < rtnl_route_get_nnexthops(route); ++n) {
      if (n != keep) others.push_back(rtnl_route_nexthop_n(route, n));
    }
    for (auto* nexthop : others) {
      rtnl_route_remove_nexthop(route, nexthop);
      rtnl_route_nh_free(nexthop);
    }
  }
  for (int n = 0; n < rtnl_route_get_nnexthops(route); ++n) {
    rtnl_route_nh_unset_flags(rtnl_route_nexthop_n(route, n), kNexthopStateFlags);
  }
  return copy;
}

// The outcome of one request: the kernel's errno and its extended message, if it sent one.
struct Answer {
  bool pending = true;
  int error = 0;
  std::string message;
};

// Reads an NLMSG_ERROR message (an acknowledgement when its error is 0) into an answer: the errno
// and the NLMSGERR_ATTR_MSG text of an extended acknowledgement.
void readAnswer(const nlmsghdr* header, Answer& answer) {
  answer.pending = false;
  if (!hasFixedHeader(header, sizeof(nlmsgerr))) {
    answer.error = EPROTO;
    return;
  }
  const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
  answer.error = -error->error;
  if (answer.error == 0 || !(header->nlmsg_flags & NLM_F_ACK_TLVS)) return;
  std::size_t offset = sizeof(nlmsgerr);
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) offset += error->msg.nlmsg_len - NLMSG_HDRLEN;
  offset = NLMSG_ALIGN(offset);
  const std::size_t total = header->nlmsg_len - NLMSG_HDRLEN;
  const auto* base = reinterpret_cast<const char*>(error);
  while (offset + NLA_HDRLEN <= total) {
    const auto* attribute = reinterpret_cast<const nlattr*>(base + offset);
    if (attribute->nla_len < NLA_HDRLEN || offset + attribute->nla_len > total) break;
    if ((attribute->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* text = base + offset + NLA_HDRLEN;
      answer.message.assign(text, strnlen(text, attribute->nla_len - NLA_HDRLEN));
    }
    offset += NLA_ALIGN(attribute->nla_len);
  }
}

std::string reasonOf(const Answer& answer) {
  std::string reason = std::strerror(answer.error);
  if (!answer.message.empty()) reason += " (" + answer.message + ")";
  return reason;
}

// An interface's IPv6 setting: /proc/sys/net/ipv6/conf/NAME/WHAT, as the current network
// namespace has it; -1 when there is none.
std::string sysctlPath(const std::string& name, const char* what) {
  return "/proc/sys/net/ipv6/conf/" + name + "/" + what;
}

int readSysctl(const std::string& name, const char* what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return -1;
  }
  const int fd = open(sysctlPath(name, what).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32];
  ssize_t got;
  while ((got = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (got <= 0) return -1;
  text[got] = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end == text ? -1 : static_cast<int>(value);
}

// Writes a setting; throws KernelError.
void writeSysctl(const std::string& name, const char* what, int value) {
  const auto path = sysctlPath(name, what);
  const auto failure = [&](int error) {
    return KernelError("cannot set " + std::string(what) + " of \"" + name + "\" to " +
                           std::to_string(value) + ": " + std::strerror(error),
                       error);
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw failure(ENODEV);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  const auto text = std::to_string(value) + "\n";
  ssize_t put;
  while ((put = write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  const int error = errno;
  close(fd);
  if (put != static_cast<ssize_t>(text.size())) throw failure(put < 0 ? error : EIO);
}

void readSysctls(KernelLink& link) {
  if (link.loopback) return;
  link.acceptRa = readSysctl(link.name, "accept_ra");
  link.autoconf = readSysctl(link.name, "autoconf");
  link.disableIpv6 = readSysctl(link.name, "disable_ipv6");
  // systemd-networkd's links: it runs router discovery itself, whatever accept_ra says.
  if (const auto networkd = networkd::linkOf(link.index); networkd && networkd->configured()) {
    link.networkdFile = networkd->networkFile;
    link.userSpaceRa = networkd::routerDiscoveryOn(*networkd, link.name);
  }
}

// Makes the link's IPv6 settings those of `old` (a snapshot's), where they differ from `now`;
// IPv6 goes on before its other settings and off after them.
void putSysctlsBack(const KernelLink& old, const KernelLink& now) {
  const bool enable = old.disableIpv6 == 0 && now.disableIpv6 != 0;
  if (enable) writeSysctl(old.name, "disable_ipv6", 0);
  if (old.acceptRa >= 0 && old.acceptRa != now.acceptRa) {
    writeSysctl(old.name, "accept_ra", old.acceptRa);
  }
  if (old.autoconf >= 0 && old.autoconf != now.autoconf) {
    writeSysctl(old.name, "autoconf", old.autoconf);
  }
  if (!enable && old.disableIpv6 >= 0 && old.disableIpv6 != now.disableIpv6) {
    writeSysctl(old.name, "disable_ipv6", old.disableIpv6);
  }
}

// Requests built by hand (libnl does not know every attribute that a script can set).
struct Request {
  explicit Request(int type, int flags, const void* header, std::size_t size)
      : ptr(nlmsg_alloc_simple(type, flags)) {
    if (!ptr || nlmsg_append(ptr, const_cast<void*>(header), size, NLMSG_ALIGNTO) < 0) {
      nlmsg_free(ptr);
      throw KernelError("out of memory", ENOMEM);
    }
  }
  void put(int type, const void* data, std::size_t size) {
    if (nla_put(ptr, type, static_cast<int>(size), data) < 0) {
      throw KernelError("out of memory", ENOMEM);
    }
  }
  void u32(int type, std::uint32_t value) { put(type, &value, sizeof value); }
  void u8(int type, std::uint8_t value) { put(type, &value, sizeof value); }
  void address(int type, const IpAddress& value) { put(type, value.bytes.data(), value.size()); }
  void text(int type, const std::string& value) { put(type, value.c_str(), value.size() + 1); }
  // Hands the message over to `out`.
  void release(nl_msg** out) {
    *out = ptr;
    ptr = nullptr;
  }
  ~Request() { nlmsg_free(ptr); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  nl_msg* ptr;
};

// An address as the kernel is to hold it: with `replace`, the request that changes a held one.
void addressRequest(const Address& address, int ifindex, bool replace, nl_msg** out) {
  ifaddrmsg header{};
  header.ifa_family = static_cast<std::uint8_t>(addressFamily(address.prefix.family()));
  header.ifa_prefixlen = static_cast<std::uint8_t>(address.prefix.length);
  header.ifa_index = static_cast<std::uint32_t>(ifindex);
  std::uint32_t flags = 0;
  if (address.noPrefixRoute) flags |= IFA_F_NOPREFIXROUTE;
  if (address.noDad) flags |= IFA_F_NODAD;
  if (address.home) flags |= IFA_F_HOMEADDRESS;
  header.ifa_flags = static_cast<std::uint8_t>(flags & 0xffu);
  Request request(RTM_NEWADDR, NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL), &header,
                  sizeof header);
  request.address(IFA_LOCAL, address.prefix.address);
  request.address(IFA_ADDRESS, address.peer.value_or(address.prefix.address));
  request.u32(IFA_FLAGS, flags);
  if (address.metric != 0) request.u32(IFA_RT_PRIORITY, address.metric);
  if (address.prefix.family() == Family::V4) {
    if (!address.label.empty()) request.text(IFA_LABEL, address.label);
    if (address.broadcast) request.address(IFA_BROADCAST, *address.broadcast);
  }
  if (address.deprecated) {
    ifa_cacheinfo lifetimes{};
    lifetimes.ifa_prefered = 0;
    lifetimes.ifa_valid = 0xffffffffu;
    request.put(IFA_CACHEINFO, &lifetimes, sizeof lifetimes);
  }
  request.release(out);
}

std::uint8_t kernelRouteType(RouteType type) {
  switch (type) {
    case RouteType::Unicast:
      break;
    case RouteType::Blackhole:
      return RTN_BLACKHOLE;
    case RouteType::Unreachable:
      return RTN_UNREACHABLE;
    case RouteType::Prohibit:
      return RTN_PROHIBIT;
    case RouteType::Throw:
      return RTN_THROW;
  }
  return RTN_UNICAST;
}

// The request that adds a route (nexthops through other interfaces already resolved to
// `hopIndexes`, one per Route::nexthops entry).
void routeRequest(const Route& route, int ifindex, const std::vector<int>& hopIndexes,
                  nl_msg** out) {
  const auto family = route.family();
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(addressFamily(family));
  header.rtm_dst_len = static_cast<std::uint8_t>(route.destination.length);
  header.rtm_tos = route.tos;
  header.rtm_table =
      route.table < 256 ? static_cast<std::uint8_t>(route.table) : std::uint8_t{RT_TABLE_UNSPEC};
  // The script's tag, else static (netsh's own).
  header.rtm_protocol = route.protocol != 0 ? route.protocol : std::uint8_t{RTPROT_STATIC};
  header.rtm_type = kernelRouteType(route.type);
  const bool viaGateway = route.gateway.has_value() || !route.nexthops.empty();
  header.rtm_scope =
      route.type == RouteType::Unicast && !viaGateway ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  Request request(RTM_NEWROUTE, NLM_F_CREATE | addRouteFlags(family), &header, sizeof header);
  request.address(RTA_DST, route.destination.address);
  request.u32(RTA_TABLE, route.table);
  request.u32(RTA_PRIORITY, route.metric);
  if (route.source) request.address(RTA_PREFSRC, *route.source);
  if (route.expires != 0 && family == Family::V6) request.u32(RTA_EXPIRES, route.expires);
  if (route.type == RouteType::Unicast && route.nexthops.empty()) {
    request.u32(RTA_OIF, static_cast<std::uint32_t>(ifindex));
    if (route.gateway) request.address(RTA_GATEWAY, *route.gateway);
    if (route.onlink) header.rtm_flags |= RTNH_F_ONLINK;
  } else if (route.type == RouteType::Unicast) {
    // Every nexthop in RTA_MULTIPATH: rtnexthop, then its gateway.
    std::string hops;
    auto hop = [&](int index, const std::optional<IpAddress>& gateway, std::uint32_t weight,
                   bool onlink) {
      rtnexthop nexthop{};
      const auto gatewaySize = gateway ? RTA_LENGTH(gateway->size()) : 0;
      nexthop.rtnh_len = static_cast<unsigned short>(sizeof nexthop + RTA_ALIGN(gatewaySize));
      nexthop.rtnh_flags = onlink ? RTNH_F_ONLINK : 0;
      nexthop.rtnh_hops = static_cast<unsigned char>(std::clamp<std::uint32_t>(weight, 1, 256) - 1);
      nexthop.rtnh_ifindex = index;
      hops.append(reinterpret_cast<const char*>(&nexthop), sizeof nexthop);
      if (gateway) {
        rtattr attribute{};
        attribute.rta_len = static_cast<unsigned short>(gatewaySize);
        attribute.rta_type = RTA_GATEWAY;
        hops.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
        hops.append(reinterpret_cast<const char*>(gateway->bytes.data()), gateway->size());
        hops.resize(hops.size() + RTA_ALIGN(gatewaySize) - gatewaySize);
      }
    };
    hop(ifindex, route.gateway, route.weight, route.onlink);
    for (std::size_t n = 0; n < route.nexthops.size(); ++n) {
      const auto& next = route.nexthops[n];
      hop(hopIndexes.at(n), next.gateway, next.weight, next.onlink);
    }
    request.put(RTA_MULTIPATH, hops.data(), hops.size());
  }
  if (route.mtu != 0 || route.advmss != 0 || route.initcwnd != 0) {
    std::string metrics;
    auto metric = [&](unsigned short type, std::uint32_t value) {
      if (value == 0) return;
      rtattr attribute{};
      attribute.rta_len = RTA_LENGTH(sizeof value);
      attribute.rta_type = type;
      metrics.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
      metrics.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    metric(RTAX_MTU, route.mtu);
    metric(RTAX_ADVMSS, route.advmss);
    metric(RTAX_INITCWND, route.initcwnd);
    request.put(RTA_METRICS, metrics.data(), metrics.size());
  }
  if (family == Family::V6 && route.preference != RoutePreference::Medium) {
    request.u8(RTA_PREF,
               route.preference == RoutePreference::High ? kPreferenceHigh : kPreferenceLow);
  }
  // The header's flags were set after it was copied in.
  static_cast<rtmsg*>(nlmsg_data(nlmsg_hdr(request.ptr)))->rtm_flags = header.rtm_flags;
  request.release(out);
}

void ruleRequest(const Rule& rule, nl_msg** out) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(addressFamily(rule.family));
  header.dst_len = static_cast<std::uint8_t>(rule.to ? rule.to->length : 0);
  header.src_len = static_cast<std::uint8_t>(rule.from ? rule.from->length : 0);
  header.tos = rule.tos;
  header.action = kernelRuleAction(rule.action);
  header.table = rule.action == Rule::Action::Table && rule.table < 256
                     ? static_cast<std::uint8_t>(rule.table)
                     : std::uint8_t{RT_TABLE_UNSPEC};
  header.flags = rule.invert ? FIB_RULE_INVERT : 0;
  Request request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
  request.u32(FRA_PRIORITY, rule.priority);
  if (rule.from) request.address(FRA_SRC, rule.from->address);
  if (rule.to) request.address(FRA_DST, rule.to->address);
  if (!rule.iif.empty()) request.text(FRA_IIFNAME, rule.iif);
  if (!rule.oif.empty()) request.text(FRA_OIFNAME, rule.oif);
  if (rule.fwmark) {
    request.u32(FRA_FWMARK, *rule.fwmark);
    request.u32(FRA_FWMASK, rule.fwmask);
  }
  if (rule.action == Rule::Action::Table) request.u32(FRA_TABLE, rule.table);
  request.u8(FRA_PROTOCOL, RTPROT_STATIC);
  request.release(out);
}

void mtuRequest(int ifindex, std::uint32_t mtu, nl_msg** out) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = ifindex;
  Request request(RTM_SETLINK, 0, &header, sizeof header);
  request.u32(IFLA_MTU, mtu);
  request.release(out);
}

// A message of the last read sent back as another request (a read rule, address or route
// deleted or put back): of `type`, with `flags`. A route loses the nexthop state flags that
// the kernel reports but refuses in a request; with `keepHop` not negative, a route with
// several nexthops keeps only that one (as a route of its own: IPv6 keeps them so).
void resendRequest(const nlmsghdr* read, int type, int flags, int keepHop, nl_msg** out) {
  const auto* payload = static_cast<const char*>(NLMSG_DATA(read));
  const auto length = static_cast<std::size_t>(NLMSG_PAYLOAD(read, 0));
  std::size_t fixed = 0;
  switch (read->nlmsg_type) {
    case RTM_NEWROUTE:
      fixed = sizeof(rtmsg);
      break;
    case RTM_NEWADDR:
      fixed = sizeof(ifaddrmsg);
      break;
    case RTM_NEWRULE:
      fixed = sizeof(fib_rule_hdr);
      break;
    default:
      throw KernelError("cannot send back a message of type " + std::to_string(read->nlmsg_type),
                        EINVAL);
  }
  if (length < fixed) throw KernelError("a short message of the kernel", EPROTO);
  std::string header(payload, fixed);
  if (read->nlmsg_type == RTM_NEWROUTE) {
    reinterpret_cast<rtmsg*>(header.data())->rtm_flags &= ~kNexthopStateFlags;
  }
  Request request(type, flags, header.data(), header.size());
  const auto start = NLMSG_ALIGN(fixed);
  auto left = static_cast<int>(length > start ? length - start : 0);
  bool hasPriority = false;
  for (auto* attribute = reinterpret_cast<const rtattr*>(payload + start); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    const auto kind = attribute->rta_type & NLA_TYPE_MASK;
    if (read->nlmsg_type == RTM_NEWRULE && kind == FRA_PRIORITY) hasPriority = true;
    if (read->nlmsg_type == RTM_NEWROUTE && kind == RTA_MULTIPATH) {
      // The nexthops without their state flags; or the one kept, as the route's own.
      std::string hops(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
      std::size_t offset = 0;
      int n = 0;
      std::string kept;
      while (offset + sizeof(rtnexthop) <= hops.size()) {
        auto* hop = reinterpret_cast<rtnexthop*>(hops.data() + offset);
        if (hop->rtnh_len < sizeof(rtnexthop) || offset + hop->rtnh_len > hops.size()) break;
        hop->rtnh_flags &= static_cast<unsigned char>(~kNexthopStateFlags);
        if (n == keepHop) {
          auto* route = static_cast<rtmsg*>(nlmsg_data(nlmsg_hdr(request.ptr)));
          route->rtm_flags = (route->rtm_flags & ~0xffu) | hop->rtnh_flags;
          request.u32(RTA_OIF, static_cast<std::uint32_t>(hop->rtnh_ifindex));
          // Its own attributes (the gateway) become the route's.
          auto nestedLeft = static_cast<int>(hop->rtnh_len - sizeof(rtnexthop));
          for (auto* nested = reinterpret_cast<const rtattr*>(RTNH_DATA(hop));
               RTA_OK(nested, nestedLeft); nested = RTA_NEXT(nested, nestedLeft)) {
            request.put(nested->rta_type, RTA_DATA(nested), RTA_PAYLOAD(nested));
          }
        }
        offset += RTNH_ALIGN(hop->rtnh_len);
        ++n;
      }
      if (keepHop < 0) request.put(RTA_MULTIPATH, hops.data(), hops.size());
      continue;
    }
    if (read->nlmsg_type == RTM_NEWROUTE && kind == RTA_CACHEINFO) {
      // What the kernel tells, not what it takes: an IPv6 route's lifetime goes back as the
      // seconds it had left.
      const auto seconds = secondsLeft(attribute);
      if (static_cast<const rtmsg*>(NLMSG_DATA(read))->rtm_family == AF_INET6 && seconds != 0) {
        request.u32(RTA_EXPIRES, seconds);
      }
      continue;
    }
    request.put(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
  }
  if (read->nlmsg_type == RTM_NEWRULE && !hasPriority) request.u32(FRA_PRIORITY, 0);
  request.release(out);
}

// How many requests go to the kernel in one message before their answers are read. The kernel
// handles them in order and answers each, so the answers of a batch must fit in the socket's
// receive buffer (an answer takes well under 1 KiB of it there).
constexpr std::size_t kBatch = 64;
// The receive buffer asked for: room for the answers of a batch, and for large dump parts.
constexpr int kReceiveBuffer = 1 << 20;

}  // namespace

class Kernel::Snapshot {
 public:
  std::vector<int> ifindexes;
  bool machine = false;           // the rules and typed routes too
  LeaveAlone leave;               // of those, what stays whoever's it is
  std::vector<KernelLink> links;  // the covered ones: MTU and IPv6 settings
  Messages addresses;             // parallel to addressState
  std::vector<KernelAddress> addressState;
  Messages routes;  // parallel to routeState
  std::vector<KernelRoute> routeState;
  Messages rules;  // parallel to ruleState
  std::vector<KernelRule> ruleState;

  bool covers(int ifindex) const {
    return std::find(ifindexes.begin(), ifindexes.end(), ifindex) != ifindexes.end();
  }
  // A route that the snapshot holds: one through a covered interface (but the local table's,
  // which follows the addresses by itself), or a typed route of the machine.
  bool covers(const KernelRoute& route) const {
    return route.table != RT_TABLE_LOCAL &&
           (covers(route.ifindex) || (machine && isManagedTypedRoute(route) && !leave(route)));
  }
  // A rule that the snapshot holds: every one but the kernel's own and what stays.
  bool covers(const KernelRule& rule) const {
    return machine && !isDefaultRule(rule) && !leave(rule);
  }
};

struct Kernel::Impl {
  int fd = -1;
  std::uint32_t sequence = 0;
  std::unique_ptr<char[]> buffer;  // for the kernel's answers
  std::uint64_t made = 0;          // see changesMade()
  KernelState state;
  Messages addressMessages;  // parallel to state.addresses
  Messages routeMessages;    // parallel to state.routes
  Messages ruleMessages;     // parallel to state.rules

  // Sends bytes holding one or more requests to the kernel.
  void sendRaw(const std::string& bytes, const std::string& what) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) throw KernelError(what + ": " + std::strerror(errno), 0);
  }

  // Receives one answer datagram and returns its length. An answer is a few hundred bytes at
  // most (an error, its extended message, and the request's header or, on kernels without
  // capped acknowledgements, the whole request), so one receive into a buffer that is far larger
  // takes it, without first asking for its length.
  std::size_t receive(const std::string& what) {
    constexpr std::size_t kAnswerRoom = 65536;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kAnswerRoom);
    for (;;) {
      const ssize_t length = recv(fd, buffer.get(), kAnswerRoom, MSG_TRUNC);
      if (length > static_cast<ssize_t>(kAnswerRoom)) {
        throw KernelError(what + ": the kernel's answer is too long", EMSGSIZE);
      }
      if (length >= 0) return static_cast<std::size_t>(length);
      if (errno != EINTR) throw KernelError(what + ": " + std::strerror(errno), 0);
    }
  }

  // Appends a request to a batch, numbered, asking for an acknowledgement.
  std::uint32_t append(std::string& batch, nl_msg* message) {
    const auto* header = nlmsg_hdr(message);
    const auto start = batch.size();
    batch.append(reinterpret_cast<const char*>(header), header->nlmsg_len);
    batch.resize(start + NLMSG_ALIGN(header->nlmsg_len));
    auto* copy = reinterpret_cast<nlmsghdr*>(batch.data() + start);
    copy->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    copy->nlmsg_pid = 0;
    copy->nlmsg_seq = ++sequence;
    return copy->nlmsg_seq;
  }

  // Sends a batch of requests numbered from `first` on and collects the kernel's answer to each.
  std::vector<Answer> exchange(const std::string& batch, std::uint32_t first, std::size_t count,
                               const std::string& what) {
    std::vector<Answer> answers(count);
    sendRaw(batch, what);
    for (std::size_t pending = count; pending > 0;) {
      auto left = static_cast<int>(receive(what));
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.get()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        const auto index = header->nlmsg_seq - first;
        if (header->nlmsg_type != NLMSG_ERROR || index >= count || !answers[index].pending) {
          continue;  // nothing of this batch (a late answer to an abandoned request)
        }
        readAnswer(header, answers[index]);
        --pending;
      }
    }
    return answers;
  }

  // Sends one request and waits for its acknowledgement; throws KernelError on a refusal.
  void transact(nl_msg* message, const std::string& what) {
    std::string batch;
    const auto first = append(batch, message);
    const auto answer = exchange(batch, first, 1, what).front();
    if (answer.error != 0) throw KernelError(what + ": " + reasonOf(answer), answer.error);
  }

  // Asks the kernel for every object of a kind (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE): the
  // datagrams that it sends, kept whole, and in them the messages of that kind.
  struct Dump {
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();
    std::vector<const nlmsghdr*> messages;
  };
  Dump dump(int type, int replyType, const char* what) {
    const auto failure = std::string("cannot read the ") + what;
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = static_cast<std::uint16_t>(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sendRaw(std::string(reinterpret_cast<const char*>(&request), request.header.nlmsg_len),
            failure);
    Dump result;
    bool interrupted = false;
    for (;;) {
      // Each datagram is received into memory of its own, and stays there. The kernel sizes
      // the parts of a dump after the largest buffer that a receive offered (up to 32 KiB).
      std::size_t length;
      for (;;) {
        const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) throw KernelError(failure + ": " + std::strerror(errno), 0);
        length = std::max<std::size_t>(static_cast<std::size_t>(size), 32768);
        result.replies->push_back(std::make_unique_for_overwrite<char[]>(length));
        const ssize_t got = recv(fd, result.replies->back().get(), length, 0);
        if (got >= 0) {
          length = static_cast<std::size_t>(got);
          break;
        }
        result.replies->pop_back();
        if (errno != EINTR) throw KernelError(failure + ": " + std::strerror(errno), 0);
      }
      auto left = static_cast<int>(length);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(result.replies->back().get());
           NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
        if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (header->nlmsg_type == NLMSG_DONE) {
          if (interrupted) {
            throw KernelError(failure + ": " + nl_geterror(NLE_DUMP_INTR), 0);
          }
          return result;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
          Answer answer;
          readAnswer(header, answer);
          if (answer.error != 0) throw KernelError(failure + ": " + reasonOf(answer), 0);
          continue;
        }
        if (header->nlmsg_type == replyType) result.messages.push_back(header);
      }
    }
  }

  // A request built by libnl, checked.
  template <typename Object>
  static nl_msg* build(int (*builder)(Object*, int, nl_msg**), Object* object, int flags,
                       const std::string& what, nl_msg** out) {
    if (const int error = builder(object, flags, out); error < 0) {
      throw KernelError(what + ": " + nl_geterror(error), 0);
    }
    return *out;
  }

  template <typename Object>
  void send(int (*builder)(Object*, int, nl_msg**), Object* object, int flags,
            const std::string& what) {
    Message message;
    transact(build(builder, object, flags, what, &message.ptr), what);
  }

  // The request that deletes the route entry of the last read: of an IPv6 route with several
  // nexthops, only that nexthop (the others are routes of their own to the kernel); of any
  // other, the whole route.
  void deleteRouteRequest(std::size_t index, const std::string& what, Message& message) {
    const auto& entry = state.routes.at(index);
    const int keep = entry.destination.family() == Family::V6 ? entry.nexthop : -1;
    const auto object = objectOf(routeMessages.at(index));
    const auto copy = requestCopy(object.get(), keep);
    build(rtnl_route_build_del_request, reinterpret_cast<rtnl_route*>(copy.get()), 0, what,
          &message.ptr);
  }

  void deleteRoute(std::size_t index, const std::string& what) {
    Message message;
    deleteRouteRequest(index, what, message);
    transact(message.ptr, what);
  }

  void deleteAddressRequest(std::size_t index, const std::string& what, Message& message) {
    const auto object = objectOf(addressMessages.at(index));
    build(rtnl_addr_build_delete_request, reinterpret_cast<rtnl_addr*>(object.get()), 0, what,
          &message.ptr);
  }

  // The interface index of each further nexthop of a route.
  std::vector<int> hopIndexes(const Change& change) const {
    std::vector<int> result;
    for (const auto& hop : change.route->nexthops) {
      if (hop.interface.empty()) {
        result.push_back(change.ifindex);
        continue;
      }
      const auto* link = state.link(hop.interface);
      if (!link) {
        throw KernelError(
            "cannot " + change.describe() + ": no interface \"" + hop.interface + "\"", ENODEV);
      }
      result.push_back(link->index);
    }
    return result;
  }

  // The request of a change made over netlink (all but SetIpv6).
  void request(const Change& change, const std::string& what, Message& message) {
    switch (change.kind) {
      case Change::Kind::DeleteAddress:
        deleteAddressRequest(change.stateIndex, what, message);
        break;
      case Change::Kind::AddAddress:
        addressRequest(*change.address, change.ifindex, false, &message.ptr);
        break;
      case Change::Kind::RenewPrefixRoute:
        renewRequest(change, message);
        break;
      case Change::Kind::DeleteRoute:
        deleteRouteRequest(change.stateIndex, what, message);
        break;
      case Change::Kind::AddRoute:
        routeRequest(*change.route, change.ifindex, hopIndexes(change), &message.ptr);
        break;
      case Change::Kind::SetMtu:
        mtuRequest(change.ifindex, change.mtu, &message.ptr);
        break;
      case Change::Kind::DeleteRule:
        resendRequest(ruleMessages.at(change.stateIndex), RTM_DELRULE, 0, -1, &message.ptr);
        break;
      case Change::Kind::AddRule:
        ruleRequest(*change.rule, &message.ptr);
        break;
      case Change::Kind::SetIpv6:
        throw KernelError("cannot " + change.describe() + ": not a netlink request", EINVAL);
    }
  }

  // The kernel makes an address's subnet route when the address comes, and again when its
  // metric changes: an IPv6 address that is replaced makes it again at once; an IPv4 one (see
  // fib_modify_prefix_metric) is replaced with another metric, and then with its own, which
  // leaves the route the kernel would have made. The second request is the change's own; the
  // first goes in the same batch, before it.
  void renewRequest(const Change& change, Message& message) {
    addressRequest(*change.address, change.ifindex, true, &message.ptr);
  }
  std::optional<Message> renewPrelude(const Change& change) {
    if (change.kind != Change::Kind::RenewPrefixRoute ||
        change.address->prefix.family() != Family::V4) {
      return std::nullopt;
    }
    auto other = *change.address;
    other.metric = other.metric == 0xffffffffu ? other.metric - 1 : other.metric + 1;
    std::optional<Message> message(std::in_place);
    addressRequest(other, change.ifindex, true, &message->ptr);
    return message;
  }

  // Sets an interface's IPv6 mode through its sysctls (see InterfaceConfig::Ipv6).
  void setIpv6(const Change& change) {
    const auto* link = state.link(change.ifindex);
    if (!link) throw KernelError("cannot " + change.describe() + ": no such interface", ENODEV);
    const auto set = [&](const char* what, int value) {
      writeSysctl(link->name, what, value);
      ++made;
    };
    switch (change.ipv6) {
      case InterfaceConfig::Ipv6::Disabled:
        set("disable_ipv6", 1);
        return;
      case InterfaceConfig::Ipv6::Static:
        if (link->disableIpv6 > 0) set("disable_ipv6", 0);
        set("accept_ra", 0);
        return;
      case InterfaceConfig::Ipv6::RouterDiscovery:
        if (link->disableIpv6 > 0) set("disable_ipv6", 0);
        // A daemon that runs router discovery itself keeps the kernel's off.
        if (link->userSpaceRa) return;
        if (link->acceptRa <= 0) set("accept_ra", 1);
        if (link->autoconf == 0) set("autoconf", 1);
        return;
    }
  }
};

Kernel::Kernel() : impl_(std::make_unique<Impl>()) {
  impl_->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (impl_->fd < 0) {
    throw KernelError(std::string("cannot open a netlink socket: ") + std::strerror(errno), 0);
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(impl_->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    close(impl_->fd);
    throw KernelError(std::string("cannot open a netlink socket: ") + std::strerror(error), 0);
  }
  // Ask for the kernel's own words with every refusal, without the echo of our request.
  const int on = 1;
  setsockopt(impl_->fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  setsockopt(impl_->fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  // Room for the answers of a batch; the system's limit caps it, which kBatch fits anyway.
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
}

Kernel::~Kernel() {
  if (impl_->fd >= 0) close(impl_->fd);
}

const KernelState& Kernel::state() const {
  return impl_->state;
}

const KernelState& Kernel::read(unsigned parts) {
  auto& impl = *impl_;
  // Everything asked for is read before any of it replaces the last read, so that a failure
  // leaves that whole.
  std::vector<KernelLink> links;
  std::vector<KernelAddress> addresses;
  std::vector<KernelRoute> routes;
  Messages addressMessages;
  Messages routeMessages;
  if (parts & kLinks) {
    const auto dump = impl.dump(RTM_GETLINK, RTM_NEWLINK, "interfaces");
    for (const auto* header : dump.messages) {
      if (auto link = linkOf(header)) {
        readSysctls(*link);
        links.push_back(std::move(*link));
      }
    }
  }
  if (parts & kAddresses) {
    auto dump = impl.dump(RTM_GETADDR, RTM_NEWADDR, "addresses");
    addresses.reserve(dump.messages.size());
    addressMessages.headers.reserve(dump.messages.size());
    for (const auto* header : dump.messages) {
      if (auto address = addressOf(header)) {
        addresses.push_back(std::move(*address));
        addressMessages.headers.push_back(header);
      }
    }
    addressMessages.replies = std::move(dump.replies);
  }
  if (parts & kRoutes) {
    auto dump = impl.dump(RTM_GETROUTE, RTM_NEWROUTE, "routes");
    routes.reserve(dump.messages.size());
    routeMessages.headers.reserve(dump.messages.size());
    for (const auto* header : dump.messages) {
      routesOf(header, routes);
      routeMessages.headers.resize(routes.size(), header);
    }
    routeMessages.replies = std::move(dump.replies);
  }
  std::vector<KernelRule> rules;
  Messages ruleMessages;
  if (parts & kRules) {
    auto dump = impl.dump(RTM_GETRULE, RTM_NEWRULE, "rules");
    for (const auto* header : dump.messages) {
      if (auto rule = ruleOf(header)) {
        rules.push_back(std::move(*rule));
        ruleMessages.headers.push_back(header);
      }
    }
    ruleMessages.replies = std::move(dump.replies);
  }
  if (parts & kRules) {
    impl.state.rules = std::move(rules);
    impl.ruleMessages = std::move(ruleMessages);
  }
  if (parts & kLinks) impl.state.links = std::move(links);
  if (parts & kAddresses) {
    impl.state.addresses = std::move(addresses);
    impl.addressMessages = std::move(addressMessages);
  }
  if (parts & kRoutes) {
    impl.state.routes = std::move(routes);
    impl.routeMessages = std::move(routeMessages);
  }
  if (parts & (kLinks | kAddresses)) markLeases(impl.state);
  return impl.state;
}

const KernelState& Kernel::lookForUdhcpc() {
  netsh::lookForUdhcpc(impl_->state);
  return impl_->state;
}

void Kernel::apply(const std::vector<Change>& changes, const std::function<void()>& checkpoint) {
  auto& impl = *impl_;
  std::vector<std::string> whats;    // "cannot CHANGE", for each request of the batch
  std::vector<std::size_t> indexes;  // the change of each request
  std::string batch;
  std::uint32_t sequence = 0;
  // Sends what the batch holds; throws for the first change that the kernel refused.
  auto flush = [&] {
    if (whats.empty()) return;
    std::vector<Answer> answers;
    try {
      answers = impl.exchange(batch, sequence, whats.size(), whats.front());
    } catch (const KernelError& error) {
      impl.made += whats.size();  // the kernel may have made them all
      throw ChangeError(error.what(), error.error(), indexes.front());
    }
    // A refused request does not stop the kernel from making the rest of its message.
    impl.made += static_cast<std::uint64_t>(std::count_if(
        answers.begin(), answers.end(), [](const Answer& answer) { return answer.error == 0; }));
    for (std::size_t k = 0; k < answers.size(); ++k) {
      if (answers[k].error != 0) {
        throw ChangeError(whats[k] + ": " + reasonOf(answers[k]), answers[k].error, indexes[k]);
      }
    }
    batch.clear();
    whats.clear();
    indexes.clear();
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (whats.size() >= kBatch) flush();
    if (whats.empty()) {
      checkpoint();
      sequence = impl.sequence + 1;
    }
    const auto& change = changes[i];
    const auto what = "cannot " + change.describe();
    try {
      if (change.kind == Change::Kind::SetIpv6) {
        // Not netlink: what comes before it is made first.
        flush();
        impl.setIpv6(change);
        continue;
      }
      if (auto prelude = impl.renewPrelude(change)) {
        whats.push_back(what);
        indexes.push_back(i);
        impl.append(batch, prelude->ptr);
      }
      Message message;
      impl.request(change, what, message);
      whats.push_back(what);
      indexes.push_back(i);
      impl.append(batch, message.ptr);
    } catch (const ChangeError&) {
      throw;
    } catch (const KernelError& error) {
      // What comes before it is made first, as it would be one change at a time.
      flush();
      throw ChangeError(error.what(), error.error(), i);
    }
  }
  flush();
}

std::uint64_t Kernel::changesMade() const {
  return impl_->made;
}

std::shared_ptr<const Kernel::Snapshot> Kernel::snapshot(const std::vector<int>& ifindexes,
                                                         bool machine,
                                                         const LeaveAlone& leave) const {
  auto result = std::make_shared<Snapshot>();
  result->ifindexes = ifindexes;
  result->machine = machine;
  result->leave = leave;
  const auto& impl = *impl_;
  for (const auto& link : impl.state.links) {
    if (result->covers(link.index)) result->links.push_back(link);
  }
  result->addresses.replies = impl.addressMessages.replies;
  result->routes.replies = impl.routeMessages.replies;
  result->rules.replies = impl.ruleMessages.replies;
  for (std::size_t i = 0; i < impl.state.addresses.size(); ++i) {
    if (!result->covers(impl.state.addresses[i].ifindex)) continue;
    result->addresses.headers.push_back(impl.addressMessages.headers[i]);
    result->addressState.push_back(impl.state.addresses[i]);
  }
  for (std::size_t i = 0; i < impl.state.routes.size(); ++i) {
    const auto& route = impl.state.routes[i];
    if (!result->covers(route)) continue;
    result->routes.headers.push_back(impl.routeMessages.headers[i]);
    result->routeState.push_back(route);
  }
  for (std::size_t i = 0; i < impl.state.rules.size(); ++i) {
    if (!result->covers(impl.state.rules[i])) continue;
    result->rules.headers.push_back(impl.ruleMessages.headers[i]);
    result->ruleState.push_back(impl.state.rules[i]);
  }
  return result;
}

std::vector<std::string> Kernel::restore(const Snapshot& snapshot) {
  std::vector<std::string> failures;
  auto& impl = *impl_;
  auto attempt = [&](auto&& action, std::initializer_list<int> harmless) {
    try {
      action();
    } catch (const KernelError& error) {
      if (std::find(harmless.begin(), harmless.end(), error.error()) == harmless.end()) {
        failures.push_back(error.what());
      }
    }
  };
  auto reread = [&]() -> bool {
    try {
      read();
      return true;
    } catch (const KernelError& error) {
      failures.push_back(error.what());
      return false;
    }
  };
  auto nameOf = [&](int ifindex) {
    const auto* link = impl.state.link(ifindex);
    return link ? "\"" + link->name + "\"" : "interface " + std::to_string(ifindex);
  };
  auto describeAddress = [&](const KernelAddress& address, const char* verb) {
    return std::string("cannot ") + verb + " address " + address.local.toString() + " on " +
           nameOf(address.ifindex) + " while restoring";
  };
  auto describeRoute = [&](const KernelRoute& route, const char* verb) {
    return std::string("cannot ") + verb + " route " + route.destination.toString() +
           " while restoring";
  };
  auto describeRule = [&](const KernelRule& rule, const char* verb) {
    return std::string("cannot ") + verb + " rule " + std::to_string(rule.rule.priority) +
           " while restoring";
  };
  // Sends a message of the last read, or of the snapshot, back as another request.
  auto resend = [&](const nlmsghdr* header, int type, int flags, int keepHop,
                    const std::string& what) {
    Message message;
    resendRequest(header, type, flags, keepHop, &message.ptr);
    impl.transact(message.ptr, what);
  };

  if (!reread()) return failures;
  // The links' MTU and IPv6 settings first: turning IPv6 back on (or off) takes its addresses
  // and routes with it.
  for (const auto& old : snapshot.links) {
    const auto* now = impl.state.link(old.index);
    if (!now) continue;
    if (old.mtu != 0 && now->mtu != old.mtu) {
      attempt(
          [&] {
            Message message;
            mtuRequest(old.index, old.mtu, &message.ptr);
            impl.transact(message.ptr, "cannot put the MTU of " + nameOf(old.index) + " back");
          },
          {});
    }
    attempt([&] { putSysctlsBack(old, *now); }, {});
  }
  if (!snapshot.links.empty() && !reread()) return failures;

  // Undo additions: rules, routes, then addresses (secondaries before primaries).
  const auto state = impl.state;
  for (std::size_t i = 0; i < state.rules.size(); ++i) {
    const auto& rule = state.rules[i];
    if (!snapshot.covers(rule)) continue;
    if (std::any_of(snapshot.ruleState.begin(), snapshot.ruleState.end(),
                    [&](const KernelRule& old) { return old.rule.sameAs(rule.rule); })) {
      continue;
    }
    attempt(
        [&] { resend(impl.ruleMessages.at(i), RTM_DELRULE, 0, -1, describeRule(rule, "delete")); },
        {ENOENT, ESRCH});
  }
  std::set<decltype(routeKey(KernelRoute{}))> oldRoutes;
  for (const auto& old : snapshot.routeState) oldRoutes.insert(routeKey(old));
  const auto missingSubnetRoute = [&](const KernelRoute& route) {
    return route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && !route.gateway &&
           std::none_of(snapshot.routeState.begin(), snapshot.routeState.end(),
                        [&](const KernelRoute& old) {
                          return old.ifindex == route.ifindex &&
                                 old.destination == route.destination &&
                                 old.protocol == RTPROT_KERNEL;
                        }) &&
           std::any_of(snapshot.addressState.begin(), snapshot.addressState.end(),
                       [&](const KernelAddress& old) {
                         return old.ifindex == route.ifindex && !old.secondary && !old.peer &&
                                IpPrefix{old.local.network(), old.local.length} ==
                                    route.destination;
                       });
  };
  // An IPv4 address counts as kept only in its old rank: one that became primary, or secondary,
  // goes and comes back in the old order, since the primary is the subnet's source address.
  // One whose flags, metric, label or lifetimes changed goes too.
  const auto rankedKey = [](const KernelAddress& a) {
    return std::tuple(addressKey(a), a.local.family() == Family::V4 && a.secondary, a.noPrefixRoute,
                      a.noDad, a.home, a.deprecated, a.metric, a.label, a.broadcast, a.permanent);
  };
  std::set<decltype(rankedKey(KernelAddress{}))> oldAddresses;
  for (const auto& old : snapshot.addressState) oldAddresses.insert(rankedKey(old));
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    const auto& route = state.routes[i];
    if (!snapshot.covers(route)) continue;
    // The kernel's own routes follow the addresses; but a subnet route that was missing before
    // (taken away by hand, and made again by the switch) goes again.
    if (route.protocol == RTPROT_KERNEL && !missingSubnetRoute(route)) continue;
    if (oldRoutes.count(routeKey(route))) continue;
    attempt([&] { impl.deleteRoute(i, describeRoute(route, "delete")); }, {ESRCH, ENOENT});
  }
  const auto addressMessages = impl.addressMessages;
  for (const bool secondaryPass : {true, false}) {
    for (std::size_t i = 0; i < state.addresses.size(); ++i) {
      const auto& address = state.addresses[i];
      if (!snapshot.covers(address.ifindex) || address.secondary != secondaryPass) continue;
      if (oldAddresses.count(rankedKey(address))) continue;
      attempt(
          [&] {
            const auto object = objectOf(addressMessages.at(i));
            impl.send(rtnl_addr_build_delete_request, reinterpret_cast<rtnl_addr*>(object.get()), 0,
                      describeAddress(address, "delete"));
          },
          {EADDRNOTAVAIL, ENOENT});
    }
  }

  // Put back what went, in the order the kernel had it: IPv4 lists primaries first in the order
  // they came, IPv6 lists the newest first. Each goes back as the kernel reported it.
  if (!reread()) return failures;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < snapshot.addressState.size(); ++i) {
    if (snapshot.addressState[i].local.family() == Family::V4) order.push_back(i);
  }
  for (std::size_t i = snapshot.addressState.size(); i-- > 0;) {
    if (snapshot.addressState[i].local.family() == Family::V6) order.push_back(i);
  }
  std::set<decltype(addressKey(KernelAddress{}))> presentAddresses;
  for (const auto& address : impl.state.addresses) presentAddresses.insert(addressKey(address));
  for (const auto i : order) {
    const auto& old = snapshot.addressState[i];
    if (presentAddresses.count(addressKey(old))) continue;
    attempt(
        [&] {
          resend(snapshot.addresses.at(i), RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, -1,
                 describeAddress(old, "restore"));
        },
        {EEXIST});
  }
  if (!reread()) return failures;
  std::set<decltype(routeKey(KernelRoute{}))> presentRoutes;
  for (const auto& route : impl.state.routes) presentRoutes.insert(routeKey(route));
  std::set<const nlmsghdr*> restored;  // the messages of the IPv4 routes put back
  for (const bool gatewayPass : {false, true}) {
    for (std::size_t i = 0; i < snapshot.routeState.size(); ++i) {
      const auto& old = snapshot.routeState[i];
      if (old.gateway.has_value() != gatewayPass || presentRoutes.count(routeKey(old))) continue;
      // IPv6 takes the nexthops one by one; an IPv4 route goes back whole, once.
      const bool v6 = old.destination.family() == Family::V6;
      if (!v6 && !restored.insert(snapshot.routes.headers[i]).second) continue;
      attempt(
          [&] {
            resend(snapshot.routes.at(i), RTM_NEWROUTE,
                   NLM_F_CREATE | addRouteFlags(old.destination.family()),
                   v6 && old.nexthops > 1 ? old.nexthop : -1, describeRoute(old, "restore"));
          },
          {EEXIST});
    }
  }
  for (std::size_t i = 0; i < snapshot.ruleState.size(); ++i) {
    const auto& old = snapshot.ruleState[i];
    if (std::any_of(impl.state.rules.begin(), impl.state.rules.end(),
                    [&](const KernelRule& now) { return now.rule.sameAs(old.rule); })) {
      continue;
    }
    attempt(
        [&] {
          resend(snapshot.rules.at(i), RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, -1,
                 describeRule(old, "restore"));
        },
        {EEXIST});
  }
  return failures;
}

}  // namespace netsh
