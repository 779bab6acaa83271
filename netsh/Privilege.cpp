#include "Privilege.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace netsh {

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string pkexecPath() {
  // Fixed places, not $PATH: what gets the user's password must be the system's pkexec.
  for (const char* path : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

int execPrivileged(const std::string& file, std::ostream& err) {
  const auto pkexec = pkexecPath();
  if (pkexec.empty()) {
    err << "netsh: changing interfaces that NetworkManager does not manage needs root, and "
           "pkexec is not installed; nothing was changed\n";
    return 1;
  }
  char self[PATH_MAX];
  if (!realpath("/proc/self/exe", self)) {
    err << "netsh: cannot tell where netsh is installed: " << std::strerror(errno) << "\n";
    return 1;
  }
  const int script = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (script < 0) {
    err << "netsh: cannot open " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(script);
    err << "netsh: cannot start pkexec: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    if (dup2(script, STDIN_FILENO) < 0) _exit(127);
    execl(pkexec.c_str(), "pkexec", "--keep-cwd", self, "exec", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(script);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    err << "netsh: the privileged netsh ended abnormally\n";
    return 1;
  }
  // pkexec's own codes: 126 the dialog was dismissed, 127 not authorized (or no agent to ask).
  switch (WEXITSTATUS(status)) {
    case 126:
      err << "netsh: not authorized to change the network (the authentication was dismissed); "
             "nothing was changed\n";
      return 1;
    case 127:
      err << "netsh: not authorized to change the network (polkit refused, or no "
             "authentication agent could ask); nothing was changed\n";
      return 1;
    default:
      return WEXITSTATUS(status);
  }
}

}  // namespace netsh
