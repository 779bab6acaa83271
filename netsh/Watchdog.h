// SPDX-License-Identifier: GPL-3.0-or-later
// The way back of a trial on the kernel path that outlives the netsh holding it. Before the
// first change, netsh forks a watchdog that keeps what the interfaces held (the kernel's
// snapshot) and the resolver file's text, and waits on a pipe. netsh dismisses it once the
// trial has ended either way (kept, or put back by netsh itself). Should netsh die first, even
// by SIGKILL, the pipe ends without a word: the watchdog puts the interfaces and the resolver
// file back, says "reverted: ..." on the trial's standard output, and ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "Kernel.h"

namespace netsh {

class Watchdog {
 public:
  // Forks the watchdog, in a session of its own so that what ends netsh's process group does not
  // end it. `resolver` is the resolver file to put back (empty: none, as with the resolver
  // service); its text is read now, before anything changes. Throws KernelError when it cannot
  // be started.
  Watchdog(std::shared_ptr<const Kernel::Snapshot> snapshot, const std::string& resolver);
  // Dismisses it.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The trial has ended and this process settled it: the watchdog goes without doing anything.
  void dismiss();

 private:
  int pipe_ = -1;  // our end; closing it without a word sends the watchdog to work
  pid_t pid_ = -1;
};

}  // namespace netsh
