// SPDX-License-Identifier: GPL-3.0-or-later
#include "Transaction.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace netsh {
namespace {

constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::string where(const SourceRef& at) {
  return at.file.empty() ? "netsh" : at.toString();
}

}  // namespace

TerminationHeld::TerminationHeld() {
  sigemptyset(&held_);
  for (int signal : kTerminationSignals) sigaddset(&held_, signal);
  sigprocmask(SIG_BLOCK, &held_, &previous_);
}

TerminationHeld::~TerminationHeld() {
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool TerminationHeld::arrived() const {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  // An ignored signal (a hang-up under nohup, or during a trial) would be dropped once unblocked:
  // it stops nothing.
  return std::any_of(std::begin(kTerminationSignals), std::end(kTerminationSignals), [&](int s) {
    struct sigaction action {};
    return sigismember(&pending, s) == 1 &&
           !(sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN);
  });
}

void TerminationHeld::check() const {
  if (arrived()) throw ApplyError("interrupted by a signal");
}

Transaction::Transaction(std::function<Backend&(const InterfaceConfig&)> choose, DnsChange& dns,
                         std::ostream& err)
    : choose_(std::move(choose)), dns_(dns), err_(err) {}

void Transaction::setMachine(Backend& backend, NetConfig wanted, LeaveAlone leave) {
  machine_ = &backend;
  machineWanted_ = std::move(wanted);
  machineLeave_ = std::move(leave);
}

int Transaction::apply(const NetConfig& config) {
  const auto checkpoint = [this] { termination_.check(); };
  // The resolver file's lock comes before the first change, and is waited for a bounded time:
  // a switch never stops half-way for it.
  if (const auto busy = dns_.lock([this] { return termination_.arrived(); }); !busy.empty()) {
    err_ << "netsh: " << busy << "; nothing was changed\n";
    return 1;
  }
  // Each backend with its interfaces, in the order of their first interface.
  std::vector<std::pair<Backend*, std::vector<const InterfaceConfig*>>> groups;
  for (const auto& interface : config.interfaces) {
    auto* backend = &choose_(interface);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& group) { return group.first == backend; });
    if (it == groups.end()) it = groups.insert(groups.end(), {backend, {}});
    it->second.push_back(&interface);
  }
  bool dnsWritten = false;
  try {
    for (auto& [backend, interfaces] : groups) {
      started_.push_back(backend);
      backend->apply(interfaces, checkpoint);
    }
    if (machine_) {
      if (std::find(started_.begin(), started_.end(), machine_) == started_.end()) {
        started_.push_back(machine_);
      }
      checkpoint();
      machine_->applyMachine(machineWanted_, machineLeave_, checkpoint);
    }
    checkpoint();
    const auto failure = dns_.apply();
    if (!failure.empty()) throw ApplyError(failure);
    dnsWritten = true;
    checkpoint();
    dns_.unlock();
  } catch (const std::exception& error) {
    // A refusal names its line; anything else (out of memory...) is put back the same way.
    const auto* refusal = dynamic_cast<const ApplyError*>(&error);
    err_ << where(refusal ? refusal->at() : SourceRef{}) << ": " << error.what() << "\n";
    const bool changed = dns_.changedAnything() ||
                         std::any_of(started_.begin(), started_.end(),
                                     [](auto* backend) { return backend->changedAnything(); });
    const auto failures = putBack(dnsWritten);
    dns_.unlock();
    if (failures.empty()) {
      // A refusal of the very first change has nothing to put back, and says no more.
      err_ << (changed ? "netsh: nothing was changed: the interfaces were put back as they were\n"
                       : "netsh: nothing was changed\n");
    } else {
      err_ << "netsh: the interfaces could not all be put back as they were:\n";
      for (const auto& failure : failures) err_ << "netsh: " << failure << "\n";
    }
    return 1;
  }
  applied_ = true;
  return 0;
}

bool Transaction::revertOnItsOwn(int seconds) {
  // Nothing changed, nothing to put back: nobody holds a way back then.
  if (!applied_ || started_.empty()) return false;
  bool all = true;
  for (auto* backend : started_) all = backend->revertOnItsOwn(seconds) && all;
  return all;
}

void Transaction::keep() {
  if (!applied_) return;
  applied_ = false;
  for (auto* backend : started_) backend->keep();
  started_.clear();
}

std::vector<std::string> Transaction::revert() {
  if (!applied_) return {};
  applied_ = false;
  return putBack(true);
}

std::vector<std::string> Transaction::putBack(bool dnsWritten) {
  std::vector<std::string> failures;
  if (dnsWritten) {
    if (auto undone = dns_.undo(); !undone.empty()) failures.push_back(undone);
  }
  for (auto* backend : std::exchange(started_, {})) {
    const auto left = backend->rollback();
    failures.insert(failures.end(), left.begin(), left.end());
  }
  return failures;
}

}  // namespace netsh
