#include "nm/Split.h"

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

}  // namespace netsh::nm
