#include "Transaction.h"

#include <signal.h>

#include <algorithm>
#include <ostream>
#include <utility>

namespace netsh {
namespace {

// Holds the termination signals while the interfaces change, so that an interrupted exec can put
// everything back before the signal takes its course (on destruction, with the old mask).
class TerminationHeld {
 public:
  TerminationHeld() {
    sigemptyset(&held_);
    for (int signal : kSignals) sigaddset(&held_, signal);
    sigprocmask(SIG_BLOCK, &held_, &previous_);
  }
  ~TerminationHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

  // Throws ApplyError once one of the held signals has arrived.
  void check() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    for (int signal : kSignals) {
      if (sigismember(&pending, signal) == 1) throw ApplyError("interrupted by a signal");
    }
  }

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  sigset_t held_;
  sigset_t previous_;
};

std::string where(const SourceRef& at) {
  return at.file.empty() ? "netsh" : at.toString();
}

}  // namespace

int applyConfig(const NetConfig& config,
                const std::function<Backend&(const InterfaceConfig&)>& choose, DnsChange& dns,
                std::ostream& err) {
  const TerminationHeld termination;
  const auto checkpoint = [&termination] { termination.check(); };
  // Each backend with its interfaces, in the order of their first interface.
  std::vector<std::pair<Backend*, std::vector<const InterfaceConfig*>>> groups;
  for (const auto& interface : config.interfaces) {
    auto* backend = &choose(interface);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& group) { return group.first == backend; });
    if (it == groups.end()) it = groups.insert(groups.end(), {backend, {}});
    it->second.push_back(&interface);
  }
  std::vector<Backend*> started;
  bool dnsWritten = false;
  try {
    for (auto& [backend, interfaces] : groups) {
      started.push_back(backend);
      backend->apply(interfaces, checkpoint);
    }
    checkpoint();
    const auto failure = dns.apply();
    if (!failure.empty()) throw ApplyError(failure);
    dnsWritten = true;
    checkpoint();
  } catch (const std::exception& error) {
    // A refusal names its line; anything else (out of memory...) is put back the same way.
    const auto* refusal = dynamic_cast<const ApplyError*>(&error);
    err << where(refusal ? refusal->at() : SourceRef{}) << ": " << error.what() << "\n";
    std::vector<std::string> failures;
    if (dnsWritten) {
      if (auto undone = dns.undo(); !undone.empty()) failures.push_back(undone);
    }
    for (auto* backend : started) {
      const auto left = backend->rollback();
      failures.insert(failures.end(), left.begin(), left.end());
    }
    if (failures.empty()) {
      err << "netsh: nothing was changed: the interfaces were put back as they were\n";
    } else {
      err << "netsh: the interfaces could not all be put back as they were:\n";
      for (const auto& failure : failures) err << "netsh: " << failure << "\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace netsh
