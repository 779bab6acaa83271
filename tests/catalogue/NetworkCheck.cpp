// SPDX-License-Identifier: GPL-3.0-or-later
// where::networkWorks from the command line, for the namespace tests, which run it inside the
// namespaces they make: network_check INTERFACE GATEWAY LLADDR|- [DNS-SERVER...]. Prints
// "works", or "fails: WHY" and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/Where.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: network_check INTERFACE GATEWAY LLADDR|- [DNS-SERVER...]\n");
    return 2;
  }
  netsh::LinkFingerprint link;
  link.interface = argv[1];
  link.gateway = netsh::IpAddress::parse(argv[2]);
  if (std::string(argv[3]) != "-") link.lladdr = argv[3];
  std::vector<netsh::IpAddress> servers;
  for (int i = 4; i < argc; ++i) {
    if (const auto server = netsh::IpAddress::parse(argv[i])) servers.push_back(*server);
  }
  std::string why;
  if (where::networkWorks(netsh::Fingerprint{{link}}, servers, where::kCheckLimit, &why)) {
    std::printf("works\n");
    return 0;
  }
  std::printf("fails: %s\n", why.c_str());
  return 1;
}
