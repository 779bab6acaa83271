// SPDX-License-Identifier: GPL-3.0-or-later
// NetworkManager as a way to apply a configuration: what it manages, the settings it has applied
// to an interface (in the script's terms), and applying several interfaces' settings all or
// nothing. The talk with the daemon lives in a module of its own (libnm), loaded only once
// NetworkManager is known to run, so that netsh starts as fast as ever where it does not; no
// GLib type crosses this wall.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Model.h"

namespace netsh::nm {

// An interface's applied settings as a script says them, and what the script syntax cannot say
// (one line each, printed as comments beside the dump).
struct Reading {
  InterfaceConfig config;
  std::vector<std::string> notes;
};

// How NetworkManager runs an interface: not at all (it does not know it, or leaves it
// unmanaged), only watching what another program set up ("connected (externally)": a
// container's bridge, a VPN's tunnel), or with a connection of its own.
enum class Role : std::uint8_t { Unknown, Unmanaged, External, Managed };

// NetworkManager's word, for the process that asks, on what a switch of its interfaces uses: yes
// without asking, only after authentication (a password, asked by the desktop's polkit agent), no,
// or no answer.
enum class Permission : std::uint8_t { Yes, Auth, No, Unknown };

struct Outcome {
  enum class Status : std::uint8_t { Applied, NotAuthorized, Failed };
  Status status = Status::Applied;
  // Why it failed, with NetworkManager's own reason; empty when applied.
  std::string message;
  // What could not be put back after a failure (one line each); empty when all is back.
  std::vector<std::string> notPutBack;
  // Whether anything was changed (settings written, a connection made), even when a failure
  // then put it back: false when NetworkManager refused the first change.
  bool changed = false;
};

// What NetworkManager knows of the network an interface is on.
struct Attachment {
  std::optional<std::string> ssid;      // the Wi-Fi access point's, raw bytes; nothing off Wi-Fi
  std::string bssid;                    // its, lower case
  std::string dhcpServer;               // the DHCP server identifier of the IPv4 lease
  std::optional<long long> leaseStart;  // when that lease began (seconds since the epoch)
};

class Daemon {
 public:
  virtual ~Daemon() = default;

  // How NetworkManager runs the interface of this name in this network namespace.
  virtual Role role(const std::string& interface) = 0;
  // Whether NetworkManager writes the resolver file (then nobody else should).
  virtual bool runsResolver() = 0;
  // The settings applied to the interface now; nothing, with the reason in *error, when they
  // cannot be read. An interface with no active connection reads as holding nothing.
  virtual std::optional<Reading> read(const std::string& interface, std::string* error) = 0;
  // The Wi-Fi network and the DHCP server of the interface, where NetworkManager knows them
  // (empty where it knows neither, or not the interface).
  virtual Attachment attachment(const std::string& interface) = 0;
  // What of the wanted configuration NetworkManager cannot hold, one diagnostic each, before
  // anything changes.
  virtual std::vector<Diagnostic> check(const InterfaceConfig& wanted) = 0;
  // Gives each interface exactly the wanted configuration through the connection active on it
  // (made when there is none), persisted, reapplied, and waited for (a DHCP lease obtained) for
  // at most timeoutSeconds in all; on any refusal, time-out or mismatch, or once `interrupted`
  // says so (polled while it waits), every touched interface gets its previous settings and
  // activation back.
  // After success, undo() can still put them back (until the backend is destroyed).
  virtual Outcome apply(const std::vector<InterfaceConfig>& wanted, int timeoutSeconds,
                        const std::function<bool()>& interrupted) = 0;
  // Puts back what the last successful apply() changed; what could not be put back, one line
  // each.
  virtual std::vector<std::string> undo() = 0;
  // After a successful apply(): has NetworkManager itself put everything back `seconds` from now
  // (its checkpoint's rollback timeout), unless keep() or undo() comes first. False when there is
  // no checkpoint (NetworkManager does not let this user make one) or it refused.
  virtual bool rollBackAfter(int seconds) = 0;
  // Keeps what the last successful apply() changed for good: undo() can no longer, and
  // NetworkManager's checkpoint is let go (destroying the Daemon does the same).
  virtual void keep() = 0;
  // Before a switch is planned: puts back, through NetworkManager's checkpoint, every trial
  // that a netsh killed outright left unanswered (its record unheld, see Client.cpp), which
  // NetworkManager would otherwise roll back by itself only later, over whatever was switched
  // meanwhile. One line each of what was done or failed.
  virtual std::vector<std::string> settleLeftTrials() = 0;
  // Whether NetworkManager lets this process make a switch of its interfaces: change system
  // connections (settings.modify.system) and reapply or activate them (network-control), as its
  // GetPermissions says (which asks polkit without interaction). No when either is refused, else
  // Auth when either needs authentication, else Unknown when either cannot be read.
  virtual Permission switchPermission() = 0;
};

// True when NetworkManager's runtime directory exists: a single stat, so that netsh pays
// nothing more where NetworkManager does not run. A stopped NetworkManager leaves the directory
// behind; connect() then tells.
bool mayBeRunning();

// Loads the NetworkManager module and connects when NetworkManager owns its name on the system
// bus. Nothing when it does not; nothing with *error set when it should be there but cannot be
// reached (the module is missing, the bus refuses).
std::unique_ptr<Daemon> connect(std::string* error);

}  // namespace netsh::nm
