// Which interfaces of a dump or a script go through NetworkManager and which go to the kernel:
// per interface, NetworkManager when it runs and manages that interface.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Model.h"
#include "nm/Backend.h"

namespace netsh::nm {

class Split {
 public:
  // Asks NetworkManager, when it may run at all, which of the interfaces it manages. Where it
  // should run but cannot be reached, *error says why and every interface goes to the kernel.
  static Split of(const std::vector<std::string>& interfaces, std::string* error);

  bool managed(const std::string& interface) const { return managed_.count(interface) != 0; }
  bool anyManaged() const { return !managed_.empty(); }
  // Whether NetworkManager runs and answered.
  bool reachable() const { return backend_ != nullptr; }
  // Whether NetworkManager writes the resolver file, which netsh then never writes.
  bool ownsResolver() const { return ownsResolver_; }
  // Only when reachable().
  Backend& backend() const { return *backend_; }

  // The configuration's interfaces that NetworkManager manages, taken out of it.
  std::vector<InterfaceConfig> takeManaged(NetConfig& config) const;

  // Replaces each managed interface of a dump by the settings NetworkManager applied to it (its
  // notes included); false, with the reason written to err, when one cannot be read.
  bool readManaged(NetConfig& config, std::ostream& err) const;

  // Applies the managed interfaces all or nothing; empty on success, else the message for the
  // one line that says why ("not authorized by NetworkManager: ..." for a refusal). What could
  // not be put back is written to err, one line each. `interrupted` stops it (all put back).
  std::string apply(const std::vector<InterfaceConfig>& interfaces, std::ostream& err,
                    const std::function<bool()>& interrupted) const;

 private:
  std::unique_ptr<Backend> backend_;
  std::set<std::string> managed_;
  bool ownsResolver_ = false;
};

// How long exec waits for NetworkManager to have activated the interfaces again.
inline constexpr int kActivationTimeoutSeconds = 30;

}  // namespace netsh::nm
