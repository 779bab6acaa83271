#include "Kernel.h"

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
#include <cstring>
#include <set>
#include <tuple>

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
  result.validSeconds = result.permanent ? 0xffffffffu : 0u;
  if (const auto* cache = attributes[IFA_CACHEINFO];
      cache && RTA_PAYLOAD(cache) >= sizeof(ifa_cacheinfo)) {
    ifa_cacheinfo info;
    std::memcpy(&info, RTA_DATA(cache), sizeof info);
    result.validSeconds = info.ifa_valid;
  }
  return result;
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

  // The nexthops: those of RTA_MULTIPATH, or else the one that the route's own attributes make.
  struct Hop {
    int ifindex;
    unsigned flags;
    std::optional<IpAddress> gateway;
    bool via;
  };
  std::vector<Hop> hops;
  if (const auto* multipath = attributes[RTA_MULTIPATH]) {
    auto left = RTA_PAYLOAD(multipath);
    for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
         left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left;
         hop = RTNH_NEXT(hop)) {
      const Attributes<RTA_MAX> nested(RTNH_DATA(hop), hop->rtnh_len - sizeof(rtnexthop));
      hops.push_back({hop->rtnh_ifindex, hop->rtnh_flags, nested.address(RTA_GATEWAY, family),
                      nested.has(RTA_VIA)});
      left -= std::min<std::size_t>(left, RTNH_ALIGN(hop->rtnh_len));
    }
  } else if (attributes.has(RTA_OIF) || attributes.has(RTA_GATEWAY) || attributes.has(RTA_FLOW) ||
             attributes.has(RTA_VIA) || attributes.has(RTA_NEWDST) ||
             (attributes.has(RTA_ENCAP) && attributes.has(RTA_ENCAP_TYPE))) {
    hops.push_back({static_cast<int>(attributes.u32(RTA_OIF).value_or(0)),
                    message->rtm_flags & 0xffu, attributes.address(RTA_GATEWAY, family),
                    attributes.has(RTA_VIA)});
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
    out.push_back(std::move(entry));
  }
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
                    r.onlink, r.destination.family() == Family::V4 ? r.nexthops : 1);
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
  Messages addresses;  // parallel to addressState
  std::vector<KernelAddress> addressState;
  Messages routes;  // parallel to routeState
  std::vector<KernelRoute> routeState;

  bool covers(int ifindex) const {
    return std::find(ifindexes.begin(), ifindexes.end(), ifindex) != ifindexes.end();
  }
};

struct Kernel::Impl {
  int fd = -1;
  std::uint32_t sequence = 0;
  std::unique_ptr<char[]> buffer;  // for the kernel's answers
  KernelState state;
  Messages addressMessages;  // parallel to state.addresses
  Messages routeMessages;    // parallel to state.routes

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

  // Builds the request for one new address or route.
  void addAddressRequest(const Change& change, const std::string& what, Message& message) {
    std::unique_ptr<rtnl_addr, void (*)(rtnl_addr*)> address(rtnl_addr_alloc(), rtnl_addr_put);
    if (!address) throw KernelError("out of memory", ENOMEM);
    NlAddr local(change.prefix.address, change.prefix.length);
    rtnl_addr_set_ifindex(address.get(), change.ifindex);
    rtnl_addr_set_family(address.get(), addressFamily(change.prefix.family()));
    rtnl_addr_set_local(address.get(), local.ptr);
    if (change.peer) {
      NlAddr peer(*change.peer, change.prefix.length);
      rtnl_addr_set_peer(address.get(), peer.ptr);
    }
    rtnl_addr_set_prefixlen(address.get(), change.prefix.length);
    build(rtnl_addr_build_add_request, address.get(), NLM_F_EXCL, what, &message.ptr);
  }

  void addRouteRequest(const Change& change, const std::string& what, Message& message) {
    std::unique_ptr<rtnl_route, void (*)(rtnl_route*)> route(rtnl_route_alloc(), rtnl_route_put);
    if (!route) throw KernelError("out of memory", ENOMEM);
    NlAddr destination(change.prefix.address, change.prefix.length);
    rtnl_route_set_family(route.get(), addressFamily(change.prefix.family()));
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_scope(route.get(), change.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    rtnl_route_set_priority(route.get(), change.metric);
    rtnl_route_set_dst(route.get(), destination.ptr);
    if (change.source) {
      NlAddr source(*change.source, change.source->maxPrefix());
      rtnl_route_set_pref_src(route.get(), source.ptr);
    }
    rtnl_nexthop* nexthop = rtnl_route_nh_alloc();
    if (!nexthop) throw KernelError("out of memory", ENOMEM);
    rtnl_route_nh_set_ifindex(nexthop, change.ifindex);
    if (change.gateway) {
      NlAddr gateway(*change.gateway, change.gateway->maxPrefix());
      rtnl_route_nh_set_gateway(nexthop, gateway.ptr);
    }
    if (change.onlink) rtnl_route_nh_set_flags(nexthop, RTNH_F_ONLINK);
    rtnl_route_add_nexthop(route.get(), nexthop);
    build(rtnl_route_build_add_request, route.get(), addRouteFlags(change.prefix.family()), what,
          &message.ptr);
  }

  void request(const Change& change, const std::string& what, Message& message) {
    switch (change.kind) {
      case Change::Kind::DeleteAddress:
        deleteAddressRequest(change.stateIndex, what, message);
        break;
      case Change::Kind::AddAddress:
        addAddressRequest(change, what, message);
        break;
      case Change::Kind::DeleteRoute:
        deleteRouteRequest(change.stateIndex, what, message);
        break;
      case Change::Kind::AddRoute:
        addRouteRequest(change, what, message);
        break;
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
      if (auto link = linkOf(header)) links.push_back(std::move(*link));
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
  std::vector<std::string> whats;  // "cannot CHANGE", for each change of the batch
  std::string batch;
  for (std::size_t first = 0; first < changes.size(); first += kBatch) {
    checkpoint();
    const auto end = std::min(changes.size(), first + kBatch);
    batch.clear();
    whats.clear();
    const auto sequence = impl.sequence + 1;
    // Sends what the batch holds; throws for the first change that the kernel refused.
    auto flush = [&] {
      if (whats.empty()) return;
      std::vector<Answer> answers;
      try {
        answers = impl.exchange(batch, sequence, whats.size(), whats.front());
      } catch (const KernelError& error) {
        throw ChangeError(error.what(), error.error(), first);
      }
      for (std::size_t k = 0; k < answers.size(); ++k) {
        if (answers[k].error != 0) {
          throw ChangeError(whats[k] + ": " + reasonOf(answers[k]), answers[k].error, first + k);
        }
      }
    };
    for (auto i = first; i < end; ++i) {
      whats.push_back("cannot " + changes[i].describe());
      Message message;
      try {
        impl.request(changes[i], whats.back(), message);
      } catch (const KernelError& error) {
        // What comes before it is made first, as it would be one change at a time.
        whats.pop_back();
        flush();
        throw ChangeError(error.what(), error.error(), i);
      }
      impl.append(batch, message.ptr);
    }
    flush();
  }
}

std::shared_ptr<const Kernel::Snapshot> Kernel::snapshot(const std::vector<int>& ifindexes) const {
  auto result = std::make_shared<Snapshot>();
  result->ifindexes = ifindexes;
  const auto& impl = *impl_;
  result->addresses.replies = impl.addressMessages.replies;
  result->routes.replies = impl.routeMessages.replies;
  for (std::size_t i = 0; i < impl.state.addresses.size(); ++i) {
    if (!result->covers(impl.state.addresses[i].ifindex)) continue;
    result->addresses.headers.push_back(impl.addressMessages.headers[i]);
    result->addressState.push_back(impl.state.addresses[i]);
  }
  for (std::size_t i = 0; i < impl.state.routes.size(); ++i) {
    const auto& route = impl.state.routes[i];
    // The local table follows the addresses by itself.
    if (!result->covers(route.ifindex) || route.table == RT_TABLE_LOCAL) continue;
    result->routes.headers.push_back(impl.routeMessages.headers[i]);
    result->routeState.push_back(route);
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
  auto describeAddress = [&](const KernelAddress& address, const char* verb) {
    const auto* link = impl.state.link(address.ifindex);
    return std::string("cannot ") + verb + " address " + address.local.toString() + " on " +
           (link ? "\"" + link->name + "\"" : "interface " + std::to_string(address.ifindex)) +
           " while restoring";
  };
  auto describeRoute = [&](const KernelRoute& route, const char* verb) {
    return std::string("cannot ") + verb + " route " + route.destination.toString() +
           " while restoring";
  };

  if (!reread()) return failures;
  // Undo additions: routes first, then addresses (secondaries before primaries).
  const auto state = impl.state;
  std::set<decltype(routeKey(KernelRoute{}))> oldRoutes;
  for (const auto& old : snapshot.routeState) oldRoutes.insert(routeKey(old));
  // An IPv4 address counts as kept only in its old rank: one that became primary, or secondary,
  // goes and comes back in the old order, since the primary is the subnet's source address.
  const auto rankedKey = [](const KernelAddress& a) {
    return std::pair(addressKey(a), a.local.family() == Family::V4 && a.secondary);
  };
  std::set<decltype(rankedKey(KernelAddress{}))> oldAddresses;
  for (const auto& old : snapshot.addressState) oldAddresses.insert(rankedKey(old));
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    const auto& route = state.routes[i];
    if (!snapshot.covers(route.ifindex) || route.table == RT_TABLE_LOCAL ||
        route.protocol == RTPROT_KERNEL) {
      continue;
    }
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
  // they came, IPv6 lists the newest first.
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
          const auto object = objectOf(snapshot.addresses.at(i));
          impl.send(rtnl_addr_build_add_request, reinterpret_cast<rtnl_addr*>(object.get()),
                    NLM_F_EXCL, describeAddress(old, "restore"));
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
            const auto object = objectOf(snapshot.routes.at(i));
            const auto copy = requestCopy(object.get(), v6 ? old.nexthop : -1);
            impl.send(rtnl_route_build_add_request, reinterpret_cast<rtnl_route*>(copy.get()),
                      addRouteFlags(old.destination.family()), describeRoute(old, "restore"));
          },
          {EEXIST});
    }
  }
  return failures;
}

}  // namespace netsh
