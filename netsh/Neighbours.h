// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's neighbour table: the link-layer address of a host on a link (the gateway), read
// over netlink (RTM_GETNEIGH), and, without any privilege, made to be resolved afresh: one UDP
// datagram sent to the host's discard port makes the kernel look for it (ARP or neighbour
// discovery), and the table's own change messages (RTNLGRP_NEIGH) tell when it has an answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Model.h"

namespace netsh {

struct Neighbour {
  enum class State { Reachable, Stale, Failed };
  State state = State::Failed;
  std::string lladdr;  // "00:11:22:33:44:55", lower case; empty when the kernel has none
};

// The link-layer address as the table gives it, in lower-case hexadecimal pairs.
std::string formatLinkLayerAddress(const unsigned char* bytes, std::size_t size);

// The entry for `host` on interface `ifindex` as the table holds it now: Reachable (or
// permanent), Stale (an address the kernel has not confirmed lately: delay, probe, stale), or
// Failed (incomplete, failed, or no entry). Throws KernelError when the table cannot be read.
Neighbour readNeighbour(int ifindex, const IpAddress& host);

// Asks the kernel to resolve `host` on `ifindex` by sending it one UDP datagram, unless the
// entry is reachable already, and waits until the entry is reachable or has failed, or until
// `limit` has passed; returns the entry as it then stands. A stale entry is confirmed afresh:
// with CAP_NET_RAW an ARP request goes out at once (IPv4), otherwise only the kernel's own probe,
// after its delay, can confirm it. An entry that only stayed stale keeps its last address (state
// Stale), which says nothing of where the host is now. Throws KernelError when the table cannot
// be read.
Neighbour resolveNeighbour(int ifindex, const IpAddress& host, std::chrono::milliseconds limit);

}  // namespace netsh
