// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>

#include "Backend.h"
#include "Kernel.h"
#include "Parser.h"

namespace netsh {
namespace {

class KernelBackend : public Backend {
 public:
  explicit KernelBackend(Kernel& kernel) : kernel_(kernel), madeBefore_(kernel.changesMade()) {}

  InterfaceConfig read(const KernelLink& link) override {
    return interfaceFromState(kernel_.state(), link);
  }

  void apply(const std::vector<const InterfaceConfig*>& interfaces,
             const std::function<void()>& checkpoint) override {
    std::vector<int> ifindexes;
    for (const auto* interface : interfaces) {
      ifindexes.push_back(kernel_.state().link(interface->name)->index);
    }
    snapshot_ = kernel_.snapshot(ifindexes);
    const auto leases = dhcpLeases(interfaces);
    // The line of the change that failed, or none when what failed is no particular change.
    SourceRef at;
    try {
      bool changed = false;
      // Each step is planned on what the one before left: the link's settings take addresses
      // and routes with them (IPv6 off), deleting an address takes its routes, and an address
      // brings its subnet route.
      auto step = [&](std::vector<Change> (*plan)(const std::vector<const InterfaceConfig*>&,
                                                  const KernelState&),
                      unsigned reread) {
        const auto changes = plan(interfaces, kernel_.state());
        applyChanges(changes, checkpoint, at);
        if (!changes.empty()) {
          changed = true;
          kernel_.read(reread);
        }
      };
      step(planLinks, Kernel::kLinks | Kernel::kAddresses | Kernel::kRoutes);
      step(planAddresses, Kernel::kAddresses | Kernel::kRoutes);
      step(planPrefixRoutes, Kernel::kRoutes);
      step(planRoutes, Kernel::kRoutes);
      // The kernel may take back what it granted (a route through an address that went):
      // what it holds now must be what the script says.
      if (changed) {
        // (A subnet route that the kernel did not make again is no reason to fail: a gateway
        // through it fails with its own reason.)
        const auto& after = kernel_.read(Kernel::kLinks | Kernel::kAddresses | Kernel::kRoutes);
        auto left = planLinks(interfaces, after);
        for (auto&& part : {planAddresses(interfaces, after), planRoutes(interfaces, after)}) {
          left.insert(left.end(), part.begin(), part.end());
        }
        if (!left.empty()) {
          throw ApplyError("the kernel did not keep the change: " + left.front().describe(),
                           left.front().at);
        }
      }
      checkLeases(leases);
    } catch (const KernelError& error) {
      throw ApplyError(error.what(), at);
    }
  }

  void applyMachine(const NetConfig& wanted, const LeaveAlone& leave,
                    const std::function<void()>& checkpoint) override {
    SourceRef at;
    try {
      kernel_.read(Kernel::kLinks | Kernel::kRoutes | Kernel::kRules);
      const auto changes = planMachine(wanted, kernel_.state(), leave);
      if (changes.empty()) return;
      machineSnapshot_ = kernel_.snapshot({}, true, leave);
      applyChanges(changes, checkpoint, at);
      const auto& after = kernel_.read(Kernel::kRoutes | Kernel::kRules);
      const auto left = planMachine(wanted, after, leave);
      if (!left.empty()) {
        throw ApplyError("the kernel did not keep the change: " + left.front().describe(),
                         left.front().at);
      }
    } catch (const KernelError& error) {
      throw ApplyError(error.what(), at);
    }
  }

  std::vector<std::string> rollback() override {
    std::vector<std::string> failures;
    if (machineSnapshot_) failures = kernel_.restore(*machineSnapshot_);
    if (snapshot_) {
      const auto more = kernel_.restore(*snapshot_);
      failures.insert(failures.end(), more.begin(), more.end());
    }
    madeBefore_ = kernel_.changesMade();
    return failures;
  }

  bool changedAnything() const override { return kernel_.changesMade() != madeBefore_; }

  void keep() override {
    snapshot_.reset();
    machineSnapshot_.reset();
    madeBefore_ = kernel_.changesMade();
  }

 private:
  void applyChanges(const std::vector<Change>& changes, const std::function<void()>& checkpoint,
                    SourceRef& at) {
    try {
      kernel_.apply(changes, checkpoint);
    } catch (const ChangeError& error) {
      at = changes.at(error.index()).at;
      throw;
    }
  }

  struct Lease {
    const InterfaceConfig* interface;
    KernelAddress address;
  };

  // The DHCP leases of source=dhcp interfaces: netsh does not touch them, but deleting a static
  // primary address takes the secondaries of its subnet with it unless the kernel promotes them.
  std::vector<Lease> dhcpLeases(const std::vector<const InterfaceConfig*>& interfaces) {
    std::vector<Lease> leases;
    for (const auto* interface : interfaces) {
      if (!interface->dhcp4) continue;
      const int index = kernel_.state().link(interface->name)->index;
      for (const auto& address : kernel_.state().addresses) {
        if (address.ifindex == index && address.leased) {
          leases.push_back({interface, address});
        }
      }
    }
    return leases;
  }

  void checkLeases(const std::vector<Lease>& leases) {
    const auto& now = kernel_.state().addresses;
    for (const auto& lease : leases) {
      if (std::none_of(now.begin(), now.end(), [&](const KernelAddress& a) {
            return a.ifindex == lease.address.ifindex && a.local == lease.address.local;
          })) {
        throw ApplyError(quote(lease.interface->name) + " lost its DHCP lease " +
                             lease.address.local.toString() +
                             " with the static primary address of its subnet",
                         lease.interface->dhcpAt);
      }
    }
  }

  Kernel& kernel_;
  std::uint64_t madeBefore_;  // the kernel's changesMade() since the last keep() or rollback()
  std::shared_ptr<const Kernel::Snapshot> snapshot_;
  std::shared_ptr<const Kernel::Snapshot> machineSnapshot_;
};

}  // namespace

std::unique_ptr<Backend> makeKernelBackend(Kernel& kernel) {
  return std::make_unique<KernelBackend>(kernel);
}

}  // namespace netsh
