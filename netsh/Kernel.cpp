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
#include <netlink/socket.h>
#include <sys/socket.h>

#include <algorithm>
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

// The address in a libnl address, or nothing when absent or of another family.
std::optional<IpAddress> fromNl(nl_addr* address) {
  if (!address) return std::nullopt;
  IpAddress result;
  const int family = nl_addr_get_family(address);
  if (family == AF_INET) {
    result.family = Family::V4;
  } else if (family == AF_INET6) {
    result.family = Family::V6;
  } else {
    return std::nullopt;
  }
  const auto length = std::min<std::size_t>(nl_addr_get_len(address), result.size());
  std::memcpy(result.bytes.data(), nl_addr_get_binary_addr(address), length);
  return result;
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

// Plain-data copies of what libnl parsed.
KernelAddress toState(rtnl_addr* address) {
  KernelAddress result;
  result.ifindex = rtnl_addr_get_ifindex(address);
  if (auto local = fromNl(rtnl_addr_get_local(address))) result.local.address = *local;
  result.local.length = static_cast<int>(rtnl_addr_get_prefixlen(address));
  const auto flags = static_cast<unsigned>(rtnl_addr_get_flags(address));
  result.permanent = flags & IFA_F_PERMANENT;
  result.secondary = flags & IFA_F_SECONDARY;
  result.scope = rtnl_addr_get_scope(address);
  result.peer = fromNl(rtnl_addr_get_peer(address));
  return result;
}

// One entry per nexthop of the route (see KernelRoute).
std::vector<KernelRoute> toState(rtnl_route* route) {
  KernelRoute base;
  if (auto destination = fromNl(rtnl_route_get_dst(route))) {
    base.destination.address = *destination;
  } else {
    base.destination.address =
        IpAddress::any(rtnl_route_get_family(route) == AF_INET6 ? Family::V6 : Family::V4);
  }
  base.destination.length = static_cast<int>(nl_addr_get_prefixlen(rtnl_route_get_dst(route)));
  base.nexthops = std::max(1, rtnl_route_get_nnexthops(route));
  base.metric = rtnl_route_get_priority(route);
  base.table = static_cast<int>(rtnl_route_get_table(route));
  base.protocol = rtnl_route_get_protocol(route);
  base.type = rtnl_route_get_type(route);
  base.tos = rtnl_route_get_tos(route);
  base.source = fromNl(rtnl_route_get_pref_src(route));
  std::vector<KernelRoute> result;
  const int count = rtnl_route_get_nnexthops(route);
  if (count == 0) result.push_back(base);
  for (int n = 0; n < count; ++n) {
    auto* nexthop = rtnl_route_nexthop_n(route, n);
    KernelRoute entry = base;
    entry.nexthop = n;
    entry.ifindex = rtnl_route_nh_get_ifindex(nexthop);
    entry.gateway = fromNl(rtnl_route_nh_get_gateway(nexthop));
    entry.onlink = (rtnl_route_nh_get_flags(nexthop) & RTNH_F_ONLINK) != 0;
    entry.foreignGateway = rtnl_route_nh_get_via(nexthop) != nullptr ||
                           (entry.gateway && entry.gateway->family != entry.destination.family());
    result.push_back(std::move(entry));
  }
  return result;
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

// Where a dump's replies go: every object that libnl parses from them.
struct Collected {
  std::vector<ObjectRef> objects;
};

void collect(nl_object* object, void* arg) {
  static_cast<Collected*>(arg)->objects.push_back(hold(object));
}

int parseReply(nl_msg* message, void* arg) {
  const int error = nl_msg_parse(message, collect, arg);
  return error < 0 ? error : NL_OK;
}

bool isRouteFamily(int family) {
  return family == AF_INET || family == AF_INET6;
}

// The outcome of one request: the kernel's errno and its extended message, if it sent one.
struct Answer {
  bool pending = true;
  int error = 0;
  std::string message;
};

// Records the kernel's answer: its errno and the NLMSGERR_ATTR_MSG text of an extended ack.
int onError(sockaddr_nl*, nlmsgerr* error, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  answer->pending = false;
  answer->error = -error->error;
  auto* header = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(error) - NLMSG_HDRLEN);
  if (!(header->nlmsg_flags & NLM_F_ACK_TLVS)) return NL_STOP;
  std::size_t offset = sizeof(nlmsgerr);
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) offset += error->msg.nlmsg_len - NLMSG_HDRLEN;
  offset = NLMSG_ALIGN(offset);
  const std::size_t total = header->nlmsg_len - NLMSG_HDRLEN;
  auto* base = reinterpret_cast<char*>(error);
  while (offset + NLA_HDRLEN <= total) {
    auto* attribute = reinterpret_cast<nlattr*>(base + offset);
    if (attribute->nla_len < NLA_HDRLEN || offset + attribute->nla_len > total) break;
    if ((attribute->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* text = base + offset + NLA_HDRLEN;
      answer->message.assign(text, strnlen(text, attribute->nla_len - NLA_HDRLEN));
    }
    offset += NLA_ALIGN(attribute->nla_len);
  }
  return NL_STOP;
}

// A plain acknowledgement: the request was done.
int onAck(nl_msg*, void* arg) {
  static_cast<Answer*>(arg)->pending = false;
  return NL_STOP;
}

}  // namespace

class Kernel::Snapshot {
 public:
  std::vector<int> ifindexes;
  std::vector<ObjectRef> addresses;
  std::vector<KernelAddress> addressState;
  std::vector<ObjectRef> routes;
  std::vector<KernelRoute> routeState;

  bool covers(int ifindex) const {
    return std::find(ifindexes.begin(), ifindexes.end(), ifindex) != ifindexes.end();
  }
};

struct Kernel::Impl {
  nl_sock* socket = nullptr;
  KernelState state;
  std::vector<ObjectRef> addressObjects;  // parallel to state.addresses
  std::vector<ObjectRef> routeObjects;    // parallel to state.routes

  // Sends one request and waits for its acknowledgement; throws KernelError on a refusal.
  void transact(nl_msg* message, const std::string& what) {
    Answer answer;
    nl_cb* base = nl_socket_get_cb(socket);
    nl_cb* callbacks = nl_cb_clone(base);
    nl_cb_put(base);
    if (!callbacks) throw KernelError(what + ": out of memory", ENOMEM);
    nl_cb_err(callbacks, NL_CB_CUSTOM, onError, &answer);
    nl_cb_set(callbacks, NL_CB_ACK, NL_CB_CUSTOM, onAck, &answer);
    int status = nl_send_auto(socket, message);
    while (status >= 0 && answer.pending) status = nl_recvmsgs(socket, callbacks);
    nl_cb_put(callbacks);
    if (answer.pending) throw KernelError(what + ": " + nl_geterror(status), 0);
    if (answer.error != 0) {
      std::string reason = std::strerror(answer.error);
      if (!answer.message.empty()) reason += " (" + answer.message + ")";
      throw KernelError(what + ": " + reason, answer.error);
    }
  }

  // Asks the kernel for every object of a kind (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) and
  // parses each reply on its own. libnl's caches would fold objects that they take for one
  // (routes of the same destination and metric through different interfaces), so none is used.
  std::vector<ObjectRef> dump(int type, const char* what) {
    auto check = [what](int error) {
      if (error < 0) {
        throw KernelError(std::string("cannot read the ") + what + ": " + nl_geterror(error), 0);
      }
    };
    Collected collected;
    nl_cb* base = nl_socket_get_cb(socket);
    nl_cb* callbacks = nl_cb_clone(base);
    nl_cb_put(base);
    if (!callbacks) throw KernelError("out of memory", ENOMEM);
    nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, parseReply, &collected);
    int status = nl_rtgen_request(socket, type, AF_UNSPEC, NLM_F_DUMP);
    if (status >= 0) status = nl_recvmsgs(socket, callbacks);
    nl_cb_put(callbacks);
    check(status);
    return std::move(collected.objects);
  }

  void send(int (*build)(struct rtnl_addr*, int, struct nl_msg**), rtnl_addr* object, int flags,
            const std::string& what) {
    Message message;
    if (const int error = build(object, flags, &message.ptr); error < 0) {
      throw KernelError(what + ": " + nl_geterror(error), 0);
    }
    transact(message.ptr, what);
  }

  void send(int (*build)(struct rtnl_route*, int, struct nl_msg**), rtnl_route* object, int flags,
            const std::string& what) {
    Message message;
    if (const int error = build(object, flags, &message.ptr); error < 0) {
      throw KernelError(what + ": " + nl_geterror(error), 0);
    }
    transact(message.ptr, what);
  }

  // Deletes the route entry of the last read: of an IPv6 route with several nexthops, only that
  // nexthop (the others are routes of their own to the kernel); of any other, the whole route.
  void deleteRoute(std::size_t index, const std::string& what) {
    const auto& entry = state.routes.at(index);
    const int keep = entry.destination.family() == Family::V6 ? entry.nexthop : -1;
    const auto copy = requestCopy(routeObjects.at(index).get(), keep);
    send(rtnl_route_build_del_request, reinterpret_cast<rtnl_route*>(copy.get()), 0, what);
  }

  // Builds and sends one new address or route; throws KernelError with the kernel's reason.
  void addAddress(const Change& change) {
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
    send(rtnl_addr_build_add_request, address.get(), NLM_F_EXCL, "cannot " + change.describe());
  }

  void addRoute(const Change& change) {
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
    send(rtnl_route_build_add_request, route.get(), addRouteFlags(change.prefix.family()),
         "cannot " + change.describe());
  }
};

Kernel::Kernel() : impl_(std::make_unique<Impl>()) {
  impl_->socket = nl_socket_alloc();
  if (!impl_->socket) throw KernelError("cannot open a netlink socket: out of memory", ENOMEM);
  if (const int error = nl_connect(impl_->socket, NETLINK_ROUTE); error < 0) {
    nl_socket_free(impl_->socket);
    impl_->socket = nullptr;
    throw KernelError(std::string("cannot open a netlink socket: ") + nl_geterror(error), 0);
  }
  // Ask for the kernel's own words with every refusal, without the echo of our request.
  const int on = 1;
  setsockopt(nl_socket_get_fd(impl_->socket), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  setsockopt(nl_socket_get_fd(impl_->socket), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
}

Kernel::~Kernel() {
  if (impl_->socket) nl_socket_free(impl_->socket);
}

const KernelState& Kernel::state() const {
  return impl_->state;
}

const KernelState& Kernel::read(unsigned parts) {
  auto& impl = *impl_;
  KernelState state;
  std::vector<ObjectRef> addressObjects;
  std::vector<ObjectRef> routeObjects;
  if (!(parts & kLinks)) state.links = impl.state.links;
  if (!(parts & kAddresses)) {
    state.addresses = impl.state.addresses;
    addressObjects = impl.addressObjects;
  }
  if (!(parts & kRoutes)) {
    state.routes = impl.state.routes;
    routeObjects = impl.routeObjects;
  }
  if (parts & kLinks) {
    for (const auto& object : impl.dump(RTM_GETLINK, "interfaces")) {
      auto* link = reinterpret_cast<rtnl_link*>(object.get());
      const char* name = rtnl_link_get_name(link);
      state.links.push_back({rtnl_link_get_ifindex(link), name ? name : "",
                             (rtnl_link_get_flags(link) & IFF_LOOPBACK) != 0});
    }
  }
  if (parts & kAddresses) {
    for (auto& object : impl.dump(RTM_GETADDR, "addresses")) {
      auto* address = reinterpret_cast<rtnl_addr*>(object.get());
      const int family = rtnl_addr_get_family(address);
      if (family != AF_INET && family != AF_INET6) continue;
      state.addresses.push_back(toState(address));
      addressObjects.push_back(std::move(object));
    }
  }
  if (parts & kRoutes) {
    for (auto& object : impl.dump(RTM_GETROUTE, "routes")) {
      auto* route = reinterpret_cast<rtnl_route*>(object.get());
      if (!isRouteFamily(rtnl_route_get_family(route))) continue;
      for (auto& entry : toState(route)) {
        state.routes.push_back(std::move(entry));
        routeObjects.push_back(object);
      }
    }
  }

  impl.state = std::move(state);
  impl.addressObjects = std::move(addressObjects);
  impl.routeObjects = std::move(routeObjects);
  return impl.state;
}

void Kernel::apply(const Change& change) {
  auto& impl = *impl_;
  const auto what = "cannot " + change.describe();
  switch (change.kind) {
    case Change::Kind::DeleteAddress:
      impl.send(rtnl_addr_build_delete_request,
                reinterpret_cast<rtnl_addr*>(impl.addressObjects.at(change.stateIndex).get()), 0,
                what);
      break;
    case Change::Kind::AddAddress:
      impl.addAddress(change);
      break;
    case Change::Kind::DeleteRoute:
      impl.deleteRoute(change.stateIndex, what);
      break;
    case Change::Kind::AddRoute:
      impl.addRoute(change);
      break;
  }
}

std::shared_ptr<const Kernel::Snapshot> Kernel::snapshot(const std::vector<int>& ifindexes) const {
  auto result = std::make_shared<Snapshot>();
  result->ifindexes = ifindexes;
  const auto& impl = *impl_;
  for (std::size_t i = 0; i < impl.state.addresses.size(); ++i) {
    if (!result->covers(impl.state.addresses[i].ifindex)) continue;
    result->addresses.push_back(impl.addressObjects[i]);
    result->addressState.push_back(impl.state.addresses[i]);
  }
  for (std::size_t i = 0; i < impl.state.routes.size(); ++i) {
    const auto& route = impl.state.routes[i];
    // The local table follows the addresses by itself.
    if (!result->covers(route.ifindex) || route.table == RT_TABLE_LOCAL) continue;
    result->routes.push_back(impl.routeObjects[i]);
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
  const auto addressObjects = impl.addressObjects;
  for (const bool secondaryPass : {true, false}) {
    for (std::size_t i = 0; i < state.addresses.size(); ++i) {
      const auto& address = state.addresses[i];
      if (!snapshot.covers(address.ifindex) || address.secondary != secondaryPass) continue;
      if (oldAddresses.count(rankedKey(address))) continue;
      attempt(
          [&] {
            impl.send(rtnl_addr_build_delete_request,
                      reinterpret_cast<rtnl_addr*>(addressObjects[i].get()), 0,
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
          impl.send(rtnl_addr_build_add_request,
                    reinterpret_cast<rtnl_addr*>(snapshot.addresses[i].get()), NLM_F_EXCL,
                    describeAddress(old, "restore"));
        },
        {EEXIST});
  }
  if (!reread()) return failures;
  std::set<decltype(routeKey(KernelRoute{}))> presentRoutes;
  for (const auto& route : impl.state.routes) presentRoutes.insert(routeKey(route));
  std::set<const nl_object*> restored;
  for (const bool gatewayPass : {false, true}) {
    for (std::size_t i = 0; i < snapshot.routeState.size(); ++i) {
      const auto& old = snapshot.routeState[i];
      if (old.gateway.has_value() != gatewayPass || presentRoutes.count(routeKey(old))) continue;
      // IPv6 takes the nexthops one by one; an IPv4 route goes back whole, once.
      const bool v6 = old.destination.family() == Family::V6;
      if (!v6 && !restored.insert(snapshot.routes[i].get()).second) continue;
      attempt(
          [&] {
            const auto copy = requestCopy(snapshot.routes[i].get(), v6 ? old.nexthop : -1);
            impl.send(rtnl_route_build_add_request, reinterpret_cast<rtnl_route*>(copy.get()),
                      addRouteFlags(old.destination.family()), describeRoute(old, "restore"));
          },
          {EEXIST});
    }
  }
  return failures;
}

}  // namespace netsh
