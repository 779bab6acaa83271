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
  return result;
}

KernelRoute toState(rtnl_route* route) {
  KernelRoute result;
  if (auto destination = fromNl(rtnl_route_get_dst(route))) {
    result.destination.address = *destination;
  } else {
    result.destination.address =
        IpAddress::any(rtnl_route_get_family(route) == AF_INET6 ? Family::V6 : Family::V4);
  }
  result.destination.length = static_cast<int>(nl_addr_get_prefixlen(rtnl_route_get_dst(route)));
  result.nexthops = rtnl_route_get_nnexthops(route);
  if (result.nexthops >= 1) {
    auto* nexthop = rtnl_route_nexthop_n(route, 0);
    result.ifindex = rtnl_route_nh_get_ifindex(nexthop);
    result.gateway = fromNl(rtnl_route_nh_get_gateway(nexthop));
    result.foreignGateway =
        rtnl_route_nh_get_via(nexthop) != nullptr ||
        (result.gateway && result.gateway->family != result.destination.family());
  }
  result.metric = rtnl_route_get_priority(route);
  result.table = static_cast<int>(rtnl_route_get_table(route));
  result.protocol = rtnl_route_get_protocol(route);
  result.type = rtnl_route_get_type(route);
  result.tos = rtnl_route_get_tos(route);
  return result;
}

auto addressKey(const KernelAddress& a) {
  return std::tuple(a.ifindex, a.local);
}
auto routeKey(const KernelRoute& r) {
  return std::tuple(r.table, r.destination, r.metric, r.tos, r.type, r.ifindex, r.gateway,
                    r.nexthops);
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

  // Builds and sends one new address or route; throws KernelError with the kernel's reason.
  void addAddress(const Change& change) {
    std::unique_ptr<rtnl_addr, void (*)(rtnl_addr*)> address(rtnl_addr_alloc(), rtnl_addr_put);
    if (!address) throw KernelError("out of memory", ENOMEM);
    NlAddr local(change.prefix.address, change.prefix.length);
    rtnl_addr_set_ifindex(address.get(), change.ifindex);
    rtnl_addr_set_family(address.get(), addressFamily(change.prefix.family()));
    rtnl_addr_set_local(address.get(), local.ptr);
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
    rtnl_nexthop* nexthop = rtnl_route_nh_alloc();
    if (!nexthop) throw KernelError("out of memory", ENOMEM);
    rtnl_route_nh_set_ifindex(nexthop, change.ifindex);
    if (change.gateway) {
      NlAddr gateway(*change.gateway, change.gateway->maxPrefix());
      rtnl_route_nh_set_gateway(nexthop, gateway.ptr);
    }
    rtnl_route_add_nexthop(route.get(), nexthop);
    send(rtnl_route_build_add_request, route.get(), NLM_F_EXCL, "cannot " + change.describe());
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
  auto check = [](int error, const char* what) {
    if (error < 0)
      throw KernelError(std::string("cannot read the ") + what + ": " + nl_geterror(error), 0);
  };
  nl_cache* cache = nullptr;
  if (parts & kLinks) {
    check(rtnl_link_alloc_cache(impl.socket, AF_UNSPEC, &cache), "interfaces");
    for (auto* object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
      auto* link = reinterpret_cast<rtnl_link*>(object);
      const char* name = rtnl_link_get_name(link);
      state.links.push_back({rtnl_link_get_ifindex(link), name ? name : "",
                             (rtnl_link_get_flags(link) & IFF_LOOPBACK) != 0});
    }
    nl_cache_free(cache);
  }

  if (parts & kAddresses) {
    cache = nullptr;
    check(rtnl_addr_alloc_cache(impl.socket, &cache), "addresses");
    for (auto* object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
      auto* address = reinterpret_cast<rtnl_addr*>(object);
      const int family = rtnl_addr_get_family(address);
      if (family != AF_INET && family != AF_INET6) continue;
      state.addresses.push_back(toState(address));
      addressObjects.push_back(hold(object));
    }
    nl_cache_free(cache);
  }

  if (parts & kRoutes) {
    cache = nullptr;
    check(rtnl_route_alloc_cache(impl.socket, AF_UNSPEC, 0, &cache), "routes");
    for (auto* object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
      auto* route = reinterpret_cast<rtnl_route*>(object);
      if (!isRouteFamily(rtnl_route_get_family(route))) continue;
      state.routes.push_back(toState(route));
      routeObjects.push_back(hold(object));
    }
    nl_cache_free(cache);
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
      impl.send(rtnl_route_build_del_request,
                reinterpret_cast<rtnl_route*>(impl.routeObjects.at(change.stateIndex).get()), 0,
                what);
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
  const auto routeObjects = impl.routeObjects;
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    const auto& route = state.routes[i];
    if (!snapshot.covers(route.ifindex) || route.table == RT_TABLE_LOCAL ||
        route.protocol == RTPROT_KERNEL) {
      continue;
    }
    const bool kept =
        std::any_of(snapshot.routeState.begin(), snapshot.routeState.end(),
                    [&](const auto& old) { return routeKey(old) == routeKey(route); });
    if (kept) continue;
    attempt(
        [&] {
          impl.send(rtnl_route_build_del_request,
                    reinterpret_cast<rtnl_route*>(routeObjects[i].get()), 0,
                    describeRoute(route, "delete"));
        },
        {ESRCH, ENOENT});
  }
  const auto addressObjects = impl.addressObjects;
  for (const bool secondaryPass : {true, false}) {
    for (std::size_t i = 0; i < state.addresses.size(); ++i) {
      const auto& address = state.addresses[i];
      if (!snapshot.covers(address.ifindex) || address.secondary != secondaryPass) continue;
      const bool kept =
          std::any_of(snapshot.addressState.begin(), snapshot.addressState.end(),
                      [&](const auto& old) { return addressKey(old) == addressKey(address); });
      if (kept) continue;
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
  for (const auto i : order) {
    const auto& old = snapshot.addressState[i];
    const bool present =
        std::any_of(impl.state.addresses.begin(), impl.state.addresses.end(),
                    [&](const auto& address) { return addressKey(old) == addressKey(address); });
    if (present) continue;
    attempt(
        [&] {
          impl.send(rtnl_addr_build_add_request,
                    reinterpret_cast<rtnl_addr*>(snapshot.addresses[i].get()), NLM_F_EXCL,
                    describeAddress(old, "restore"));
        },
        {EEXIST});
  }
  if (!reread()) return failures;
  for (const bool gatewayPass : {false, true}) {
    for (std::size_t i = 0; i < snapshot.routeState.size(); ++i) {
      const auto& old = snapshot.routeState[i];
      if (old.gateway.has_value() != gatewayPass) continue;
      const bool present =
          std::any_of(impl.state.routes.begin(), impl.state.routes.end(),
                      [&](const auto& route) { return routeKey(old) == routeKey(route); });
      if (present) continue;
      // A dumped route may carry the nexthop's state flags, which a request must not.
      std::unique_ptr<nl_object, void (*)(nl_object*)> copy(
          nl_object_clone(snapshot.routes[i].get()), nl_object_put);
      if (!copy) {
        failures.push_back(describeRoute(old, "restore") + ": out of memory");
        continue;
      }
      auto* route = reinterpret_cast<rtnl_route*>(copy.get());
      rtnl_route_unset_flags(route, RTNH_F_DEAD | RTNH_F_LINKDOWN);
      for (int n = 0; n < rtnl_route_get_nnexthops(route); ++n) {
        rtnl_route_nh_unset_flags(rtnl_route_nexthop_n(route, n), RTNH_F_DEAD | RTNH_F_LINKDOWN);
      }
      attempt(
          [&] {
            impl.send(rtnl_route_build_add_request, route, NLM_F_EXCL,
                      describeRoute(old, "restore"));
          },
          {EEXIST});
    }
  }
  return failures;
}

}  // namespace netsh
