#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/lan_addresses.h"

namespace corvala {

std::vector<InterfaceAddress> system_interface_addresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress address;
    address.interface_name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in ipv4{};
      std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &ipv4.sin_addr.s_addr, 4);
      address.ipv4 = bytes;
    }
    result.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace corvala
