// SPDX-License-Identifier: GPL-3.0-or-later
#include "nm/ManagedBackend.h"

#include <utility>

namespace netsh::nm {
namespace {

// Carries the transaction's calls to the Split's daemon and turns a failed Outcome into an
// ApplyError. apply() leaves behind whether it succeeded, whether anything changed and what could
// not be put back; rollback(), revertOnItsOwn() and keep() act on that state. The Split is held by
// reference and must outlive this object.
class ManagedBackend : public netsh::Backend {
 public:
  explicit ManagedBackend(const Split& split) : split_(split) {}

  InterfaceConfig read(const KernelLink& link) override {
    std::string error;
    auto reading = split_.daemon().read(link.name, &error);
    if (!reading) throw ApplyError(error);
    reading->config.notes = std::move(reading->notes);
    return std::move(reading->config);
  }

  void apply(const std::vector<const InterfaceConfig*>& interfaces,
             const std::function<void()>& checkpoint) override {
    std::vector<InterfaceConfig> wanted;
    for (const auto* interface : interfaces) wanted.push_back(*interface);
    // The transaction's checkpoint throws when a signal came; NetworkManager's side polls.
    const auto interrupted = [&checkpoint] {
      // The callback reports an interruption by throwing, while the daemon polls for a bool. Only
      // ApplyError is translated; an exception of another type passes through.
      try {
        checkpoint();
        return false;
      } catch (const ApplyError&) {
        return true;
      }
    };
    auto outcome = split_.daemon().apply(wanted, kActivationTimeoutSeconds, interrupted);
    // Once true, this stays true over further apply() calls until rollback() or keep() clears it.
    changed_ = changed_ || outcome.changed;
    switch (outcome.status) {
      case Outcome::Status::Applied:
        applied_ = true;
        return;
      case Outcome::Status::NotAuthorized:
        notPutBack_ = std::move(outcome.notPutBack);
        throw ApplyError("not authorized by NetworkManager: " + outcome.message);
      case Outcome::Status::Failed:
        break;
    }
    notPutBack_ = std::move(outcome.notPutBack);
    throw ApplyError(outcome.message);
  }

  // A failed apply() has put its interfaces back itself; a successful one is undone.
  std::vector<std::string> rollback() override {
    changed_ = false;
    // After a failed apply() there is nothing to undo, only leftovers to report. The exchange
    // hands them out once, so a second rollback() returns an empty list.
    if (!applied_) return std::exchange(notPutBack_, {});
    applied_ = false;
    return split_.daemon().undo();
  }

  bool changedAnything() const override { return changed_; }

  bool revertOnItsOwn(int seconds) override {
    return applied_ && split_.daemon().rollBackAfter(seconds);
  }

  void keep() override {
    // The flag is cleared as it is read, so a repeated keep() does not reach the daemon and a
    // later rollback() no longer calls undo().
    if (std::exchange(applied_, false)) split_.daemon().keep();
    changed_ = false;
  }

 private:
  const Split& split_;
  bool applied_ = false;
  bool changed_ = false;  // see changedAnything()
  std::vector<std::string> notPutBack_;
};

}  // namespace

std::unique_ptr<netsh::Backend> makeManagedBackend(const Split& split) {
  return std::make_unique<ManagedBackend>(split);
}

}  // namespace netsh::nm
