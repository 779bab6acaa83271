#include "nm/Split.h"

#include <ostream>

namespace netsh::nm {

Split Split::of(const std::vector<std::string>& interfaces, std::string* error) {
  Split split;
  if (interfaces.empty() || !mayBeRunning()) return split;
  split.backend_ = connect(error);
  if (!split.backend_) return split;
  for (const auto& name : interfaces) {
    if (split.backend_->manages(name)) split.managed_.insert(name);
  }
  split.ownsResolver_ = split.backend_->runsResolver();
  return split;
}

std::vector<InterfaceConfig> Split::takeManaged(NetConfig& config) const {
  std::vector<InterfaceConfig> taken;
  std::vector<InterfaceConfig> kept;
  for (auto& interface : config.interfaces) {
    (managed(interface.name) ? taken : kept).push_back(std::move(interface));
  }
  config.interfaces = std::move(kept);
  return taken;
}

bool Split::readManaged(NetConfig& config, std::ostream& err) const {
  for (auto& interface : config.interfaces) {
    if (!managed(interface.name)) continue;
    std::string error;
    auto reading = backend_->read(interface.name, &error);
    if (!reading) {
      err << "netsh: " << error << "\n";
      return false;
    }
    interface = std::move(reading->config);
    interface.notes = std::move(reading->notes);
  }
  return true;
}

std::string Split::apply(const std::vector<InterfaceConfig>& interfaces, std::ostream& err,
                         const std::function<bool()>& interrupted) const {
  if (interfaces.empty()) return {};
  const auto outcome = backend_->apply(interfaces, kActivationTimeoutSeconds, interrupted);
  for (const auto& line : outcome.notPutBack) err << "netsh: " << line << "\n";
  switch (outcome.status) {
    case Outcome::Status::Applied:
      return {};
    case Outcome::Status::NotAuthorized:
      return "not authorized by NetworkManager: " + outcome.message;
    case Outcome::Status::Failed:
      break;
  }
  return outcome.message;
}

}  // namespace netsh::nm
