// SPDX-License-Identifier: GPL-3.0-or-later
// Where an interface's IP state is read and changed. The kernel backend talks netlink directly;
// another one (a network manager holding the interface's connection) can take the interfaces it
// manages: the transaction and the dump choose a backend per interface.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Model.h"
#include "State.h"

namespace netsh {

// A failure while applying, with the script line that it concerns (none: no particular line).
class ApplyError : public std::runtime_error {
 public:
  explicit ApplyError(const std::string& message, SourceRef at = {})
      : std::runtime_error(message), at_(std::move(at)) {}
  const SourceRef& at() const { return at_; }

 private:
  SourceRef at_;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The configuration that the interface holds now (no DNS), in the dump's canonical order.
  virtual InterfaceConfig read(const KernelLink& link) = 0;

  // Makes each interface hold exactly its configuration (addresses, gateways and routes; DNS is
  // the transaction's), remembering first what it held. `checkpoint` is called between changes
  // and throws to stop (a signal came). Throws ApplyError when a change is refused or does not
  // hold; what was done so far stays until rollback().
  virtual void apply(const std::vector<const InterfaceConfig*>& interfaces,
                     const std::function<void()>& checkpoint) = 0;

  // Makes the machine hold exactly the machine-wide part that `wanted` lists (its rules and
  // routes through no interface; see machineWanted), remembering first what it held; what
  // `leave` names stays as it is. Throws ApplyError as apply() does. A backend that has no
  // machine-wide part of its own changes nothing.
  virtual void applyMachine(const NetConfig& /*wanted*/, const LeaveAlone& /*leave*/,
                            const std::function<void()>& /*checkpoint*/) {}

  // Puts back what the interfaces (and the machine) held before apply() and applyMachine(); the
  // failures (one line each), empty when everything is back.
  virtual std::vector<std::string> rollback() = 0;

  // Whether apply() or applyMachine() changed anything since the last keep() or rollback(),
  // even when it failed afterwards: false when the very first change was refused (or nothing
  // needed one).
  virtual bool changedAnything() const = 0;

  // After a successful apply(): has the interfaces put back `seconds` from now by whoever runs
  // them, without this process, unless keep() or rollback() comes first. False when the backend
  // has no such way (then only this process can put them back).
  virtual bool revertOnItsOwn(int /*seconds*/) { return false; }

  // Keeps what apply() did for good: rollback() has nothing more to put back.
  virtual void keep() {}
};

class Kernel;

// The kernel's own state, changed through netlink (Kernel), change by change in order.
std::unique_ptr<Backend> makeKernelBackend(Kernel& kernel);

}  // namespace netsh
