// SPDX-License-Identifier: GPL-3.0-or-later
// Applying a checked configuration all or nothing: each interface through its backend, then
// DNS; a refusal, a change the kernel did not keep or a termination signal puts everything back.
// A transaction that went through can still be put back until it is kept: a trial switch waits
// for its confirmation that way.
#pragma once

#include <csignal>
#include <functional>
#include <iosfwd>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Dns.h"
#include "Model.h"

namespace netsh {

// Holds the termination signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM) for its lifetime, so that an
// interrupted change can put everything back before the signal takes its course (with the old
// mask, on destruction).
class TerminationHeld {
 public:
  TerminationHeld();
  ~TerminationHeld();
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

  // Whether one of the held signals has arrived.
  bool arrived() const;
  // Throws ApplyError once one of the held signals has arrived.
  void check() const;

 private:
  sigset_t held_;
  sigset_t previous_;
};

class Transaction {
 public:
  // `choose` gives each interface its backend (the same backend gets all of its interfaces at
  // once); reasons and warnings go to err. Termination signals are held for the transaction's
  // lifetime and checked between steps.
  Transaction(std::function<Backend&(const InterfaceConfig&)> choose, DnsChange& dns,
              std::ostream& err);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Has apply() make the machine-wide part (rules, routes through no interface) through
  // `backend` too, after the interfaces: `wanted` as machineWanted gives it, `leave` what stays.
  void setMachine(Backend& backend, NetConfig wanted, LeaveAlone leave);

  // Applies the configuration: the interfaces, the machine-wide part (see setMachine), then the
  // DNS servers. On failure it reports the reason at its script line, puts everything back and
  // says whether that worked (or that nothing had changed yet). Returns the exit status.
  int apply(const NetConfig& config);

  // After a successful apply(): has the backends that can put their interfaces back by
  // themselves (NetworkManager's checkpoint) do so `seconds` from now, unless keep() or revert()
  // comes first, so that the way back does not depend on this process living. True when every
  // backend used can.
  bool revertOnItsOwn(int seconds);
  // Keeps what apply() did for good.
  void keep();
  // Puts back what apply() did, DNS included; the failures (one line each), empty when
  // everything is back.
  std::vector<std::string> revert();

  const TerminationHeld& termination() const { return termination_; }

 private:
  std::vector<std::string> putBack(bool dnsWritten);

  TerminationHeld termination_;
  std::function<Backend&(const InterfaceConfig&)> choose_;
  DnsChange& dns_;
  std::ostream& err_;
  std::vector<Backend*> started_;
  bool applied_ = false;
  Backend* machine_ = nullptr;
  NetConfig machineWanted_;
  LeaveAlone machineLeave_;
};

}  // namespace netsh
