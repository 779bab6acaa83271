// SPDX-License-Identifier: GPL-3.0-or-later
// The network shell: "netsh interface ip dump", "netsh exec FILE" and single commands.
#include <iostream>

#include "Shell.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return netsh::runShell(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
