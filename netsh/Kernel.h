// SPDX-License-Identifier: GPL-3.0-or-later
// The netlink conversation with the kernel: reading the links, addresses, routes and rules
// (parsed directly), making changes in order with the kernel's acknowledgement of each, and
// putting a snapshot back. An interface's IPv6 settings are its sysctls, read and written
// beside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "State.h"

namespace netsh {

// A refused request or a broken conversation; what() is "what failed: the kernel's reason".
class KernelError : public std::runtime_error {
 public:
  KernelError(const std::string& message, int error) : std::runtime_error(message), error_(error) {}
  // The errno that the kernel answered (0 when the failure was not the kernel's answer).
  int error() const { return error_; }

 private:
  int error_;
};

// A change of several that failed: which one (its index among them), and why.
class ChangeError : public KernelError {
 public:
  ChangeError(const std::string& message, int error, std::size_t index)
      : KernelError(message, error), index_(index) {}
  std::size_t index() const { return index_; }

 private:
  std::size_t index_;
};

class Kernel {
 public:
  // Opens the routing socket; throws KernelError.
  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  enum Part : unsigned { kLinks = 1, kAddresses = 2, kRoutes = 4, kRules = 8, kAll = 15 };
  // Reads the given parts (links with their IPv6 settings, addresses, routes, rules) afresh,
  // keeping the others as last read; throws KernelError.
  const KernelState& read(unsigned parts = kAll);
  const KernelState& state() const;
  // Looks for udhcpc where it counts (see lookForUdhcpc in State.h); the state, marked again.
  const KernelState& lookForUdhcpc();

  // Makes the changes in order (deletes refer to the last read), several to a message, and
  // reads the kernel's answers after each message; `checkpoint` is called before each message
  // and may throw to stop. Throws ChangeError for the first change refused, with the kernel's own
  // reason (errno text and extended message): the kernel has made those before it, and may have
  // made some after it in the same message.
  void apply(const std::vector<Change>& changes, const std::function<void()>& checkpoint);
  // How many of apply()'s changes the kernel has made so far, refused ones not counted (a batch
  // whose answers could not be read counts whole): whether a failed switch had changed anything.
  std::uint64_t changesMade() const;

  // What the named interfaces hold now (from the last read): addresses, routes, MTU and IPv6
  // settings; with `machine`, also the machine's rules and routes of another type than unicast,
  // but what `leave` names (other programs' part, which restore() neither deletes nor makes).
  // To be put back by restore().
  class Snapshot;
  std::shared_ptr<const Snapshot> snapshot(const std::vector<int>& ifindexes, bool machine = false,
                                           const LeaveAlone& leave = {}) const;
  // Makes those interfaces (and the machine) hold again what the snapshot holds; returns the
  // failures (one line each), empty when everything is back.
  std::vector<std::string> restore(const Snapshot& snapshot);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace netsh
