// Discovery of the machine's IPv4 address text.
#include "ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

char ip_address[kIpAddressSize] = {};

namespace {

// The walk over the interface list; used only while ipaddr runs.
struct ifaddrs* ifap = nullptr;
struct ifaddrs* ifa = nullptr;
struct sockaddr_in* sa = nullptr;

}  // namespace

int ipaddr() {
  if (getifaddrs(&ifap) == -1) {
    std::perror("getifaddrs() error");
    return -1;
  }
  // A later IPv4 entry overwrites an earlier one: the last one in the list wins.
  for (ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    sa = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr);
    inet_ntop(AF_INET, &sa->sin_addr, ip_address, kIpAddressSize);
  }
  std::printf("ip:%s\n", ip_address);
  freeifaddrs(ifap);
  ifap = nullptr;
  ifa = nullptr;
  sa = nullptr;
  return 0;
}
