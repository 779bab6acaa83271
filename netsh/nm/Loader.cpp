// SPDX-License-Identifier: GPL-3.0-or-later
// Finding out cheaply whether NetworkManager may run, and loading its module only then.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "nm/Daemon.h"
#include "nm/Module.h"

namespace netsh::nm {
namespace {

// The module sits beside netsh's own executable, installed or in the build tree. Its place is
// taken from /proc/self/exe, never from the environment: a privileged netsh loads code only
// from where it was installed.
std::string modulePath() {
  char self[PATH_MAX];
  const auto length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string path(self, static_cast<std::size_t>(length));
  path.resize(path.rfind('/') + 1);
  return path + kModuleFile;
}

}  // namespace

bool mayBeRunning() {
  struct stat info {};
  return stat("/run/NetworkManager", &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<Daemon> connect(std::string* error) {
  const auto path = modulePath();
  // Never unloaded: GLib's type system cannot be unloaded once registered.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    *error = "cannot load the NetworkManager module: " + std::string(dlerror());
    return nullptr;
  }
  auto* entry = reinterpret_cast<ConnectFunction>(dlsym(module, kConnectSymbol));
  if (!entry) {
    *error = path + " is not netsh's NetworkManager module";
    return nullptr;
  }
  return std::unique_ptr<Daemon>(entry(error));
}

}  // namespace netsh::nm
